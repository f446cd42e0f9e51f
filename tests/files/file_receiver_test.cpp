/*
 * Drives FileReceiver through its JSON operations and its raw write call, then compares the reply
 * or Error, and the staging folder, with what is expected. The large table runs in a single
 * receiver, so the order of its rows matters: each row starts in the state the rows before it
 * left. The other tests use receivers of their own for raw writes, unusable directories,
 * destruction and a full disk. Files are checked from outside, by listing the folder and reading
 * them back, so an ended transfer shows as a missing file and a stale id.
 */
#include "files/file_receiver.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The files in the staging folder, none when it does not exist.
std::vector<fs::path> parts_in(const fs::path& folder) {
    std::vector<fs::path> parts;
    // With an error_code the iterator of a missing folder is simply the end iterator, so the loop
    // runs zero times instead of throwing. Entries come in no fixed order, which is why callers
    // use front() only where one file is expected.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) parts.push_back(entry.path());
    return parts;
}

// One call and what must hold afterwards. "@" as "directory" stands for the
// test's staging folder, and as "path" for the one staging file.
struct Step {
    std::string operation;
    // Any JSON value, not just an object: the idle "abort" row passes the bare number 42.
    Json args;
    std::string code;     // empty: the call succeeds
    // On success this text is parsed, so a row with an empty reply still needs "{}"; an empty
    // string would not parse.
    std::string message;  // of the Error, or the expected result as JSON text
    // Checked after a success and after a failure alike. A value of 1 also turns on the checks of
    // the file's name and bytes.
    int parts;            // files in the staging folder afterwards
    std::string content;  // when parts is 1: the staging file's bytes
};

// size is unsigned here, so rows that need a negative, floating-point or missing size build their
// JSON by hand.
Json begin_args(const std::string& id, std::uint64_t size) {
    return Json{{"transferId", id}, {"size", size}, {"directory", "@"}};
}

// offset counts bytes while hex has two digits per byte: after "0a0b" at offset 0 the next good
// offset is 2, not 4.
Json write_args(const std::string& id, std::uint64_t offset, const std::string& hex) {
    return Json{{"transferId", id}, {"offset", offset}, {"hex", hex}};
}

// Enough for "finish" and "abort". The "t9" row uses it for a "write" on purpose: offset and hex
// are both missing then, and the error names offset, so that one is read first.
Json id_args(const std::string& id) { return Json{{"transferId", id}}; }

// 32 lower-case hex digits and ".part".
bool staging_name(const std::string& name) {
    // 37 is 32 digits plus the 5 characters of ".part". The length is tested first, so that
    // substr(32) cannot throw on a short name and the loop below stays within the string.
    if (name.size() != 37 || name.substr(32) != ".part") return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Must stay above kSteps: both are built at run time in order of definition, and the table copies
// this string.
const std::string kTooLongId(129, 'a');
// 4 idle rows and 7 refused "begin" rows, indexes 0 to 10. Adjust it when rows are added or
// removed there: too large and the folder check hits a "begin" that succeeds, too small and the
// last refused rows go unchecked.
constexpr std::size_t kArgumentSteps = 11;  // the steps before the first good "begin"

// Walks the error list in one receiver, step by step.
const std::vector<Step> kSteps = {
    // Idle: every operation but "begin" is stale, and its arguments are not read.
    {"write", write_args("t1", 0, "00"), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    {"finish", Json::object(), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    {"abort", Json(42), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    {"rename", id_args("t1"), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    // Argument errors of "begin" create nothing.
    {"begin", Json{{"size", 1}, {"directory", "@"}}, "INVALID_ARGUMENT",
     "Expected string: transferId", 0, ""},
    {"begin", Json{{"transferId", kTooLongId}, {"size", 1}, {"directory", "@"}}, "INVALID_ARGUMENT",
     "Invalid string: transferId", 0, ""},
    {"begin", Json{{"transferId", "t1"}, {"size", -1}, {"directory", "@"}}, "INVALID_ARGUMENT",
     "Negative integer: size", 0, ""},
    {"begin", Json{{"transferId", "t1"}, {"size", 9223372036854775808ULL}, {"directory", "@"}},
     "INVALID_ARGUMENT", "Integer exceeds limit: size", 0, ""},
    {"begin", Json{{"transferId", "t1"}, {"size", 1.0}, {"directory", "@"}}, "INVALID_ARGUMENT",
     "Expected integer: size", 0, ""},
    {"begin", Json{{"transferId", "t1"}, {"size", 1}}, "INVALID_ARGUMENT",
     "Expected string: directory", 0, ""},
    {"begin", Json{{"transferId", "t1"}, {"size", 1}, {"directory", ""}}, "INVALID_ARGUMENT",
     "Invalid string: directory", 0, ""},
    // Size 0: an empty file, finished at once; busy until aborted.
    {"begin", begin_args("t1", 0), "", R"({"received":0})", 1, ""},
    {"begin", begin_args("t2", 0), "BUSY", "A file is already being received", 1, ""},
    {"finish", id_args("other"), "STALE_TRANSFER", "Unknown file transfer", 1, ""},
    {"finish", Json::object(), "INVALID_ARGUMENT", "Expected string: transferId", 1, ""},
    {"finish", Json{{"transferId", kTooLongId}}, "INVALID_ARGUMENT", "Invalid string: transferId",
     1, ""},
    {"finish", id_args("t1"), "", R"({"path":"@","size":0})", 1, ""},
    {"begin", begin_args("t2", 0), "BUSY", "A file is already being received", 1, ""},
    // After finish a write is an offset error and aborts, deleting the file.
    {"write", write_args("t1", 0, "00"), "INVALID_OFFSET", "Unexpected file offset", 0, ""},
    {"write", write_args("t1", 0, "00"), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    // Offsets.
    {"begin", begin_args("t2", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t2", 0, "0a0b"), "", R"({"received":2,"size":4})", 1, "\x0a\x0b"},
    {"write", write_args("other", 0, "0c"), "STALE_TRANSFER", "Unknown file transfer", 1,
     "\x0a\x0b"},
    {"write", write_args("t2", 0, "0c"), "INVALID_OFFSET", "Unexpected file offset", 0, ""},
    {"write", write_args("t2", 2, "0c"), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    // Hex rules.
    {"begin", begin_args("t3", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t3", 0, "0A"), "INVALID_DATA", "Invalid file bytes", 0, ""},
    {"begin", begin_args("t4", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t4", 0, "zz"), "INVALID_DATA", "Invalid file bytes", 0, ""},
    {"begin", begin_args("t5", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t5", 0, "abc"), "INVALID_SIZE", "Unexpected file data size", 0, ""},
    {"begin", begin_args("t6", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t6", 0, "0a0b"), "", R"({"received":2,"size":4})", 1, "\x0a\x0b"},
    {"write", write_args("t6", 2, "010203"), "INVALID_SIZE", "Unexpected file data size", 0, ""},
    {"begin", begin_args("t7", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t7", 0, ""), "INVALID_ARGUMENT", "Invalid string: hex", 0, ""},
    {"begin", begin_args("t8", 20000), "", R"({"received":0})", 1, ""},
    {"write", write_args("t8", 0, std::string(32770, '0')), "INVALID_ARGUMENT",
     "Invalid string: hex", 0, ""},
    {"begin", begin_args("t9", 4), "", R"({"received":0})", 1, ""},
    {"write", id_args("t9"), "INVALID_ARGUMENT", "Expected integer: offset", 0, ""},
    {"begin", begin_args("t10", 4), "", R"({"received":0})", 1, ""},
    {"write", Json{{"transferId", "t10"}, {"offset", 0}}, "INVALID_ARGUMENT",
     "Expected string: hex", 0, ""},
    // Finish rules.
    {"begin", begin_args("t11", 4), "", R"({"received":0})", 1, ""},
    {"write", write_args("t11", 0, "010203"), "", R"({"received":3,"size":4})", 1, "\x01\x02\x03"},
    {"finish", id_args("t11"), "INCOMPLETE", "File is incomplete", 0, ""},
    {"begin", begin_args("t12", 2), "", R"({"received":0})", 1, ""},
    {"write", write_args("t12", 0, "ff00"), "", R"({"received":2,"size":2})", 1,
     std::string("\xff\x00", 2)},
    {"finish", id_args("t12"), "", R"({"path":"@","size":2})", 1, std::string("\xff\x00", 2)},
    {"finish", id_args("t12"), "INCOMPLETE", "File is incomplete", 0, ""},
    // Unknown names: stale with another id, an abort with the right one.
    {"begin", begin_args("t13", 1), "", R"({"received":0})", 1, ""},
    {"rename", id_args("other"), "STALE_TRANSFER", "Unknown file transfer", 1, ""},
    {"rename", id_args("t13"), "UNKNOWN_OPERATION", "Unknown receive operation", 0, ""},
    // Abort.
    {"begin", begin_args("t14", 1), "", R"({"received":0})", 1, ""},
    {"abort", id_args("other"), "STALE_TRANSFER", "Unknown file transfer", 1, ""},
    {"abort", id_args("t14"), "", "{}", 0, ""},
    {"abort", id_args("t14"), "STALE_TRANSFER", "Unknown file transfer", 0, ""},
    // A finished file is deleted by an abort as well.
    {"begin", begin_args("t15", 1), "", R"({"received":0})", 1, ""},
    {"write", write_args("t15", 0, "41"), "", R"({"received":1,"size":1})", 1, "A"},
    {"finish", id_args("t15"), "", R"({"path":"@","size":1})", 1, "A"},
    {"abort", id_args("t15"), "", "{}", 0, ""},
    {"begin", begin_args("t16", 0), "", R"({"received":0})", 1, ""},
};

// In the rows, a failure under the current id ends the transfer and deletes its file, so a new
// "begin" must follow. Another id, a bad id or a second "begin" leaves the transfer alone. Sizes
// are chosen to hit one rule at a time: "t6" has 2 of 4 bytes and sends 3 more at the right
// offset, which would make 5; "t8" sends 32770 digits, or 16385 bytes, which fits its size of
// 20000, so the refusal concerns the string and not the size.
TEST(FileReceiver, ErrorListStepByStep) {
    TempDir dir;
    // Neither level exists at first, so a good "begin" has to create both, and a missing "nested"
    // shows that nothing was created.
    const fs::path staging = dir / "nested" / ".incoming";
    FileReceiver receiver;
    std::string current_part;

    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        const Step& step = kSteps[i];
        // Names the row in every failure reported during this pass of the loop. The cut at 120
        // characters keeps the row with 32770 hex digits from flooding the output.
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.operation + " " +
                     step.args.dump().substr(0, 120));
        Json args = step.args;
        // Works on a copy, so the table keeps its "@". contains comes before [] because [] would
        // add a null "directory" to the row that leaves it out, and the object test keeps the bare
        // 42 away from [].
        if (args.is_object() && args.contains("directory") && args["directory"] == "@") {
            args["directory"] = staging.string();
        }
        try {
            const Json result = receiver.handle(step.operation, args);
            // ASSERT ends the whole walk, since the later rows depend on the state this one should
            // have left.
            ASSERT_TRUE(step.code.empty()) << "expected " << step.code << ", got " << result;
            Json expected = Json::parse(step.message);
            // The file's name is known only at run time, so the "@" is swapped for the one file
            // found in the folder. This also shows that "finish" reports the staging file itself.
            if (expected.contains("path")) {
                ASSERT_EQ(parts_in(staging).size(), 1u);
                expected["path"] = parts_in(staging).front().string();
            }
            EXPECT_EQ(result, expected);
        } catch (const Error& error) {
            // An Error where success was expected lands here too: step.code is then empty and does
            // not match, which ends the walk.
            ASSERT_EQ(error.code(), step.code) << error.what();
            EXPECT_EQ(std::string(error.what()), step.message);
        }
        const auto parts = parts_in(staging);
        // Has to be an ASSERT, as front() below needs a non-empty list.
        ASSERT_EQ(parts.size(), static_cast<std::size_t>(step.parts));
        if (step.parts == 1) {
            EXPECT_TRUE(staging_name(parts.front().filename().string())) << parts.front();
            // Read by path while the transfer is still open, so received bytes must be visible in
            // the file before "finish".
            EXPECT_EQ(testing::read_file(parts.front()), step.content);
            // A BUSY "begin" also leaves one file, but that is the earlier transfer's with its old
            // name, so only successful ones are compared.
            if (step.operation == "begin" && step.code.empty()) {
                EXPECT_NE(parts.front().string(), current_part) << "a new name per transfer";
                // Only the previous name is kept: a name used twice in a row is caught, a later
                // repeat is not.
                current_part = parts.front().string();
            }
        }
        // Refused arguments touch nothing: not even the folder exists yet.
        if (i < kArgumentSteps) {
            EXPECT_FALSE(fs::exists(dir / "nested"));
        }
    }
}

// A raw write carries neither id nor offset; the bytes go to the end of the open transfer. With
// size 3, writing 2 and then 0 bytes leaves room for 1, so the next 2 would make 4 and are
// refused.
TEST(FileReceiver, RawWritesFollowTheSizeAndStateRules) {
    TempDir dir;
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    FileReceiver receiver;
    try {
        receiver.write(bytes, 1);
        FAIL() << "a raw write while idle must fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "INVALID_SIZE");
        EXPECT_STREQ(error.what(), "Unexpected file data");
    }

    // Begun three times with the same id, which works because an id may be used again once its
    // transfer has ended.
    const Json begin = {{"transferId", "r"}, {"size", 3}, {"directory", dir.path().string()}};
    receiver.handle("begin", begin);
    receiver.write(bytes, 2);
    // Zero bytes are accepted and change nothing, as the read below shows.
    receiver.write(bytes, 0);
    EXPECT_EQ(testing::read_file(parts_in(dir.path()).front()), std::string("\x01\x02"));
    // Beyond the size: refused and aborted.
    EXPECT_THROW(receiver.write(bytes, 2), Error);
    EXPECT_TRUE(parts_in(dir.path()).empty());
    // The refused write has already ended the transfer, so "finish" finds none.
    EXPECT_THROW(receiver.handle("finish", {{"transferId", "r"}}), Error);

    // After finish: refused, and the finished file goes.
    receiver.handle("begin", begin);
    receiver.write(bytes, 3);
    const Json finished = receiver.handle("finish", {{"transferId", "r"}});
    EXPECT_EQ(testing::read_file(finished.at("path").get<std::string>()),
              std::string("\x01\x02\x03"));
    try {
        // All 3 bytes are in, so even one more is too many. The error equals the idle one, but
        // here a file exists and is deleted.
        receiver.write(bytes, 1);
        FAIL() << "a raw write after finish must fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "INVALID_SIZE");
        EXPECT_STREQ(error.what(), "Unexpected file data");
    }
    EXPECT_TRUE(parts_in(dir.path()).empty());
    // The call itself is the check: a BUSY would escape as an exception and fail the test.
    receiver.handle("begin", begin);  // idle again
}

// An unusable directory must end in a std::exception that is not an Error, unlike the missing or
// empty directory in the table, which gives INVALID_ARGUMENT.
TEST(FileReceiver, DirectoryFailuresAreNotErrorsAndLeaveTheReceiverIdle) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence whose second byte
    // is missing here. In the third case no folder can be made below a regular file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not UTF-8", (dir / "bad\xff\xfe").string()},
        {"cut-off sequence", (dir / "bad\xc3").string()},
        {"a file in the way", (dir / "file" / "sub").string()},
    };
    // Shared by all cases: if a failed "begin" kept its transfer, the next one would be BUSY,
    // which is an Error, and error_type would show it.
    FileReceiver receiver;
    for (const auto& [name, directory] : cases) {
        SCOPED_TRACE(name);
        bool error_type = false;
        bool other = false;
        try {
            receiver.handle("begin", {{"transferId", "d"}, {"size", 1}, {"directory", directory}});
        } catch (const Error&) {
            error_type = true;
        } catch (const std::exception&) {
            other = true;
        }
        EXPECT_FALSE(error_type);
        EXPECT_TRUE(other);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        // Exactly the file written above: no folder was made under a bad name, not even a partial
        // one.
        EXPECT_EQ(names, std::vector<std::string>{"file"});
        // Idle: the refused transfer was not kept.
        try {
            receiver.handle("abort", {{"transferId", "d"}});
            // Records the failure and goes on, so the remaining cases still run; FAIL would leave
            // the test.
            ADD_FAILURE() << "the refused transfer must not be kept";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), "STALE_TRANSFER");
        }
    }
}

// The size of 1 is reached by the single byte "7f", so the first round destroys a receiver whose
// file has all its bytes but was not finished, and the second one whose file was.
TEST(FileReceiver, DestructionDeletesPartialAndFinishedFiles) {
    TempDir dir;
    for (const bool finish : {false, true}) {
        {
            FileReceiver receiver;
            receiver.handle("begin",
                            {{"transferId", "x"}, {"size", 1}, {"directory", dir.path().string()}});
            receiver.handle("write", {{"transferId", "x"}, {"offset", 0}, {"hex", "7f"}});
            if (finish) receiver.handle("finish", {{"transferId", "x"}});
            // Checked while the receiver is alive, so that the empty folder after the block can
            // only come from its destruction.
            EXPECT_EQ(parts_in(dir.path()).size(), 1u);
        }
        EXPECT_TRUE(parts_in(dir.path()).empty()) << "finish " << finish;
    }
}

// A full disk: a tiny tmpfs in a private mount namespace of a child process.
// Writes end "FILE_IO" "Cannot write receive file" and the staging file goes.
TEST(FileReceiver, FullDiskIsAWriteErrorAndLeavesNothing) {
    // Unsharing the mount namespace and mounting both need root rights.
    VL_REQUIRE_ROOT();
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the test program a
    // second time. Its exit code names the outcome: 10 to 12 for the setup, 20 for no failure, 21
    // for a wrong error, 22 for a file left behind, 0 for success.
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        // A new mount namespace may still share mount events with the old one. Making everything
        // private, recursively, keeps the tmpfs below out of the parent's view.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(12);
        int code = 20;  // no failure seen
        {
            // The block ends the receiver before the unmount, which a file still open on the tmpfs
            // would block.
            FileReceiver receiver;
            receiver.handle(
                "begin",
                {{"transferId", "full"}, {"size", 1 << 20}, {"directory", dir.path().string()}});
            // 64 chunks of 16384 bytes are exactly the announced 1048576, so no write is refused
            // for its size. The 64k disk has room for four chunks at most, so the failure comes
            // early in the loop.
            std::vector<std::uint8_t> chunk(16384, 0x5a);
            for (int i = 0; i < 64; ++i) {
                try {
                    receiver.write(chunk.data(), chunk.size());
                } catch (const Error& error) {
                    const bool right = error.code() == "FILE_IO" &&
                                       std::string(error.what()) == "Cannot write receive file";
                    code = right ? 0 : 21;
                    break;
                }
            }
            // Looked at while the receiver still exists, so the failed write must have deleted the
            // file, not the destructor.
            if (code == 0 && !parts_in(dir.path()).empty()) code = 22;
        }
        ::umount(dir.path().c_str());
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal killed the child; the exit code would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velvane

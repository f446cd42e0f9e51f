/*
 * Saves storage profiles to disk, reads them back and spoils them, to pin down the file format,
 * the file modes and the refusals. A profile file shows name, host and protocol in clear and holds
 * the sealed endpoint as an array of byte values; load answers from the sealed part and needs the
 * key file for it. The key's place follows XDG_DATA_HOME, which belongs to the whole process, so
 * these tests must not run side by side in one process. Where a system call must fail or another
 * user must try, a separate tool does the work.
 */
#include "files/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "files/credential_sealer.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Tests search the stored file and the tool's output for this text, so it has to be something that
// would not turn up there by chance.
const std::string kPassword = "pw-Secret-4711";

// The root is left unnormalized on purpose: what load returns must equal parse_storage_endpoint of
// this object, with "/srv/media", and not the object itself.
Json endpoint() {
    return Json{{"protocol", "sftp"},
                {"host", "files.example"},
                {"port", 2222},
                {"root", "//srv//media/"},
                {"username", "alice"},
                {"password", kPassword},
                {"hostKeySha256", "SHA256:" + std::string(43, 'Q')}};
}

// Puts a space between code and message and gives "none" when nothing was thrown; the expected
// texts below are written in that form.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.code() + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "none";
}

// Also true for an empty text, so callers must check the length themselves.
bool only_of(const std::string& text, const std::string& allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

// lstat looks at a symbolic link itself and not at its target. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Hidden files and folders are listed too,
// so a forgotten temporary file shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every case gets its own key folder through XDG_DATA_HOME.
class StorageProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        data_home = temp.path() / "xdg";
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        // Neither this folder nor its parent exists yet; constructing the store has to create
        // both.
        store_dir = temp.path() / "data" / "storage";
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // Must name the same place that the store derives from XDG_DATA_HOME, since tests read,
    // replace and delete the key here.
    fs::path key_file() const { return data_home / "velvane" / "seal.key"; }
    // VL_BUILD_DIR must be set in the environment, because a std::string cannot be built from the
    // null pointer that getenv otherwise returns.
    std::string tool() const {
        return std::string(std::getenv("VL_BUILD_DIR")) + "/tests/files/storage_profile_tool";
    }

    TempDir temp;
    fs::path data_home;
    fs::path store_dir;
};

TEST_F(StorageProfiles, FileFormatModesAndRoundTrip) {
    StorageProfileStore store(store_dir);
    // Checked before the first save: the constructor alone makes the folder and closes it to other
    // users.
    EXPECT_EQ(mode_of(store_dir), 0700u);
    // An empty id asks for a new profile, and the store answers with 32 lowercase hex digits that
    // also form the file name.
    const auto id = store.save("", "Holiday films", endpoint());
    EXPECT_TRUE(id.size() == 32 && only_of(id, "0123456789abcdef")) << id;

    const auto file = store_dir / (id + ".json");
    const auto text = read_file(file);
    // The comparison is on raw text, so it also fixes the alphabetical order of the members and
    // the absence of blanks.
    const std::string head = R"({"host":"files.example","name":"Holiday films","protected":[)";
    const std::string tail = R"(],"protocol":"sftp"})";
    // Has to stop the test when it fails: the sizes are unsigned, and the subtractions below would
    // wrap on a shorter text.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_TRUE(only_of(text.substr(head.size(), text.size() - head.size() - tail.size()),
                        "0123456789,"))
        << text;
    const Json stored = Json::parse(text);
    // The text check above admits digits and commas only, which would still allow 256 or more, so
    // each value is checked against the range of a byte.
    for (const auto& byte : stored.at("protected")) {
        EXPECT_TRUE(byte.is_number_unsigned() && byte.get<unsigned>() <= 255) << byte;
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("alice"), std::string::npos) << "the user name is sealed too";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(data_home / "velvane"), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(fs::file_size(key_file()), 32u);

    EXPECT_EQ(store.load(id), parse_storage_endpoint(endpoint()));
    EXPECT_EQ(store.list(), (Json::array({Json{{"id", id},
                                               {"name", "Holiday films"},
                                               {"protocol", "sftp"},
                                               {"host", "files.example"}}})));

    // The same id again replaces the file; the stored clear members are not
    // what load reads.
    Json changed = endpoint();
    changed["port"] = 22;
    EXPECT_EQ(store.save(id, "Renamed", changed), id);
    auto doc = Json::parse(read_file(file));
    EXPECT_EQ(doc.at("name"), "Renamed");
    // The clear members now contradict the sealed ones; load must still give the saved host.
    doc["host"] = "elsewhere";
    doc["protocol"] = "ftp";
    write_file(file, doc.dump());
    EXPECT_EQ(store.load(id).at("port"), 22);
    EXPECT_EQ(store.load(id).at("host"), "files.example");
    // One name is left after two saves, so the second neither added a profile nor left a temporary
    // file.
    EXPECT_EQ(names_in(store_dir), std::vector<std::string>{id + ".json"});

    store.remove(id);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(store.remove(id)) << "a missing profile is not an error";
}

TEST_F(StorageProfiles, IdsNamesAndEndpointsAreCheckedBeforeWriting) {
    StorageProfileStore store(store_dir);
    const std::string invalid_id = "INVALID_ARGUMENT Invalid storage profile ID";
    const std::string invalid_name = "INVALID_ARGUMENT Invalid profile name";
    struct Case {
        std::string id;
        std::string name;
        Json endpoint;
        std::string outcome;  // "ok" or the error
    };
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    // The id rows each miss the rule in one way: capital letters, 31 digits, 33 digits, and a "g"
    // at the end. A name may have 1 to 250 bytes. The last row gives only the code, which is
    // enough because outcomes are compared as prefixes.
    const std::vector<Case> cases = {
        {hex32, "n", endpoint(), "ok"},
        {"0123456789ABCDEF0123456789abcdef", "n", endpoint(), invalid_id},
        {hex32.substr(1), "n", endpoint(), invalid_id},
        {hex32 + "0", "n", endpoint(), invalid_id},
        {"0123456789abcdef0123456789abcdeg", "n", endpoint(), invalid_id},
        {"", std::string(250, 'x'), endpoint(), "ok"},
        {"", std::string(251, 'x'), endpoint(), invalid_name},
        {"", "", endpoint(), invalid_name},
        {"", "n", Json{{"protocol", "gopher"}, {"host", "h"}, {"port", 1}}, "STORAGE_FAILED"},
    };
    std::size_t saved = 0;
    for (const auto& c : cases) {
        const auto outcome = error_of([&] { store.save(c.id, c.name, c.endpoint); });
        if (c.outcome == "ok") {
            EXPECT_EQ(outcome, "none") << c.id << " " << c.name.size();
            ++saved;
        } else {
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // outcome begins with the expected text.
            EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.id << " " << c.name.size() << outcome;
        }
    }
    // Two rows succeed, so two files must exist: a refused save leaves nothing behind.
    EXPECT_EQ(names_in(store_dir).size(), saved);
    // remove accepts a well-formed id without a file in silence, so a malformed id has to be
    // refused before the file is looked for.
    for (const auto& id : {std::string("notanid"), hex32.substr(0, 31)}) {
        EXPECT_EQ(error_of([&] { store.load(id); }), invalid_id);
        EXPECT_EQ(error_of([&] { store.remove(id); }), invalid_id);
    }
}

TEST_F(StorageProfiles, ListSkipsEveryFileThatIsNotAProfile) {
    StorageProfileStore store(store_dir);
    const auto id = store.save("", "good", endpoint());
    const std::string other = "ffffffffffffffffffffffffffffffff";
    // From here each addition misses one condition: a name that is no id, text that is not JSON,
    // no host member, an extension in capitals, a second extension, and a folder in place of a
    // file. None of them may make list throw or hide the good profile.
    write_file(store_dir / "notes.json", R"({"host":"h","name":"n","protocol":"ftp"})");
    write_file(store_dir / (other + ".json"), "{not json");
    write_file(store_dir / "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json", R"({"name":"n","protocol":"ftp"})");
    write_file(store_dir / "dddddddddddddddddddddddddddddddd.JSON", R"({"host":"h","name":"n","protocol":"ftp"})");
    write_file(store_dir / (id + ".json.tmp"), "{}");
    fs::create_directory(store_dir / "cccccccccccccccccccccccccccccccc.json");
    const auto listed = store.list();
    // Must stop on failure, since the next line reads the first element.
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0].at("id"), id);
}

TEST_F(StorageProfiles, TamperedBlobsOtherKeysAndUnsafeKeyFilesAreRefused) {
    // The cases below all expect this one text, so the message does not tell a changed profile
    // from a missing or unsuitable key.
    const std::string refused = "CREDENTIAL_UNAVAILABLE Cannot read storage profile credentials";
    StorageProfileStore store(store_dir);
    const auto id = store.save("", "n", endpoint());
    const auto file = store_dir / (id + ".json");
    const auto original = read_file(file);
    // Read only after the save, because the first save is what creates the key.
    const auto key = read_file(key_file());

    struct Case {
        std::string name;
        std::function<void()> spoil;
    };
    // The lambdas refer to the locals above and run inside this test, one after another, each
    // starting from the restored state.
    const std::vector<Case> cases = {
        {"one protected byte changed",
         [&] {
             auto doc = Json::parse(original);
             auto& bytes = doc.at("protected");
             const auto middle = bytes.size() / 2;
             // Adding 1 modulo 256 always changes the value and keeps it a valid byte, with 255
             // becoming 0. The refusal must therefore come from unsealing and not from a range
             // check.
             bytes[middle] = (bytes[middle].get<unsigned>() + 1) % 256;
             write_file(file, doc.dump());
         }},
        {"tag cut off",
         [&] {
             auto doc = Json::parse(original);
             // Only the last byte goes; everything before it is still as sealed.
             doc.at("protected").erase(doc.at("protected").size() - 1);
             write_file(file, doc.dump());
         }},
        {"protected is a string", [&] { write_file(file, R"({"protected":"abc"})"); }},
        {"another key", [&] { write_file(key_file(), std::string(32, '\x5a')); }},
        {"key readable by the group", [&] { fs::permissions(key_file(), fs::perms(0640)); }},
        {"key of 31 bytes", [&] { write_file(key_file(), key.substr(0, 31)); }},
        {"key is a symbolic link",
         [&] {
             // The target holds the right key with mode 0600, so the link itself is the only
             // ground left for a refusal.
             write_file(temp.path() / "elsewhere.key", key);
             fs::permissions(temp.path() / "elsewhere.key", fs::perms(0600));
             fs::remove(key_file());
             fs::create_symlink(temp.path() / "elsewhere.key", key_file());
         }},
        {"no key at all", [&] { fs::remove(key_file()); }},
        {"another user's folder",
         [&] { ::setenv("XDG_DATA_HOME", (temp.path() / "other").c_str(), 1); }},
    };
    for (const auto& c : cases) {
        c.spoil();
        EXPECT_EQ(error_of([&] { store.load(id); }), refused) << c.name;
        // Back to the sound state for the next case.
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        // Removed first because the key may be a symbolic link by now, and writing would then go
        // through it to the target. After the cases that left no key this does nothing.
        fs::remove(key_file());
        write_file(key_file(), key);
        // Needed after each rewrite: a key that the group can read is refused, as one case above
        // shows.
        fs::permissions(key_file(), fs::perms(0600));
        write_file(file, original);
        // Proves that the state is restored, so the next refusal can only come from the next
        // change. Going on without that would make the later rows meaningless.
        ASSERT_EQ(store.load(id), parse_storage_endpoint(endpoint())) << c.name;
    }
}

TEST_F(StorageProfiles, SealingNeedsAUsableKeyFolder) {
    const std::string refused =
        "CREDENTIAL_UNAVAILABLE Storage credentials unavailable for this user";
    // Built while the environment is still good. The later saves react to each change of the
    // variables, so the key folder is looked up when sealing and not fixed by the constructor.
    StorageProfileStore store(store_dir);
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may become invalid once the environment
    // changes.
    const std::string saved_home = home ? home : "";
    ::unsetenv("HOME");
    EXPECT_EQ(error_of([&] { store.save("", "n", endpoint()); }), refused)
        << "a relative XDG_DATA_HOME is ignored, and there is no HOME";
    ::setenv("HOME", (temp.path() / "home").c_str(), 1);
    // With HOME set, the key goes to .local/share below it, and the missing folders on the way are
    // created.
    EXPECT_EQ(error_of([&] { store.save("", "n", endpoint()); }), "none");
    EXPECT_TRUE(fs::exists(temp.path() / "home" / ".local" / "share" / "velvane" / "seal.key"));
    if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);

    // A key folder that is a file cannot hold a key.
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    fs::create_directories(data_home);
    write_file(data_home / "velvane", "");
    EXPECT_EQ(error_of([&] { store.save("", "n", endpoint()); }), refused);
    // Only the save with the usable HOME left a file; the refused ones wrote no profile.
    EXPECT_EQ(names_in(store_dir).size(), 1u);
}

TEST_F(StorageProfiles, FirstSealsRacingAgreeOnOneKey) {
    // Works on the sealer directly. No key exists yet, so all eight threads may find it missing
    // and try to create it.
    CredentialSealer sealer(key_file());
    const std::vector<std::uint8_t> plain = {'a', 'b', 'c'};
    // Sized before the threads start, so no element moves and each thread writes only its own.
    std::vector<SealedBytes> blobs(8);
    std::vector<std::thread> threads;
    for (auto& blob : blobs) threads.emplace_back([&] { blob = sealer.seal(plain); });
    // The joins must come before the blobs are read, or the reads would race with the writes.
    for (auto& t : threads) t.join();
    // A blob sealed with a key that another thread then replaced would fail to open here.
    for (const auto& blob : blobs) EXPECT_EQ(sealer.unseal(blob), plain);
    EXPECT_EQ(names_in(data_home / "velvane"), std::vector<std::string>{"seal.key"})
        << "no temporary key file stays";
    EXPECT_NE(blobs[0], blobs[1]) << "every seal has its own nonce";
}

TEST_F(StorageProfiles, FailedWriteAndFailedMoveKeepTheOldProfile) {
    StorageProfileStore store(store_dir);
    const auto id = store.save("", "old", endpoint());
    const auto file = store_dir / (id + ".json");
    const auto before = read_file(file);
    struct Case {
        std::string inject;
        std::string outcome;
    };
    // The message tells the step that failed: the move into place gives "publish", flushing the
    // data to disk gives "save". In both cases the old file must stay byte for byte.
    const std::vector<Case> cases = {
        {"rename,renameat,renameat2:error=EACCES", "error CONFIG_IO Cannot publish storage profile"},
        {"fsync:error=EIO", "error CONFIG_IO Cannot save storage profile"},
    };
    for (const auto& c : cases) {
        // strace makes the named calls fail inside the traced program, hence the separate tool.
        // The trace goes to /dev/null, so the output holds the tool's own text. Leak detection is
        // off because LeakSanitizer does not work under ptrace.
        const auto run = run_command(
            {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o", "/dev/null", "-e",
             "trace=rename,renameat,renameat2,fsync", "-e", "inject=" + c.inject, tool(), "save",
             store_dir.string(), id, "new", endpoint().dump()});
        EXPECT_NE(run.output.find(c.outcome), std::string::npos) << c.inject << ": " << run.output;
        EXPECT_EQ(read_file(file), before) << c.inject;
        EXPECT_EQ(names_in(store_dir), std::vector<std::string>{id + ".json"})
            << c.inject << ": no temporary file stays";
    }
    // The same arguments without injected errors must succeed, which shows that the failures above
    // came from the injection.
    const auto run = run_command({tool(), "save", store_dir.string(), id, "new", endpoint().dump()});
    EXPECT_EQ(run.output, "ok " + id + "\n");
    EXPECT_EQ(Json::parse(read_file(file)).at("name"), "new");
}

TEST_F(StorageProfiles, AnotherUserCannotUnseal) {
    // Changing the owner of a folder and starting a program as another user both need root.
    VL_REQUIRE_ROOT();
    StorageProfileStore store(store_dir);
    const auto id = store.save("", "n", endpoint());
    // The profile itself is readable by everyone here: only the key keeps
    // the other user out.
    const auto shared = temp.path() / "shared";
    fs::create_directories(shared);
    fs::copy_file(store_dir / (id + ".json"), shared / (id + ".json"));
    fs::permissions(temp.path(), fs::perms(0755));
    fs::permissions(shared, fs::perms(0755));
    fs::permissions(shared / (id + ".json"), fs::perms(0644));
    // Opens only the outer folder. The velvane folder inside keeps mode 0700 and the key 0600, so
    // the other user can get as far as the key folder and no further.
    fs::permissions(data_home, fs::perms(0755));
    // The store makes its folder private, so the other user owns this copy.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);

    // The counterpart to the refusal below: the copied profile opens for the key's owner, so the
    // copy itself is sound.
    const auto as_root = run_command({"env", "XDG_DATA_HOME=" + data_home.string(), tool(), "load",
                                      shared.string(), id});
    EXPECT_EQ(as_root.output.rfind("ok ", 0), 0u) << as_root.output;
    // The build tree may be out of nobody's reach: it runs a copy.
    const TempDir tool_folder;
    const auto tool_copy = testing::copy_for_other_users(tool(), tool_folder);
    // Changing the user alone would keep root's groups, which might still grant access, so the
    // group is changed and the supplementary groups are cleared as well.
    const auto as_nobody = run_command(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
         "XDG_DATA_HOME=" + data_home.string(),
         "LD_LIBRARY_PATH=" + tool_folder.path().string(), "ASAN_OPTIONS=detect_leaks=0",
         tool_copy.string(), "load", shared.string(), id});
    EXPECT_EQ(as_nobody.output,
              "error CREDENTIAL_UNAVAILABLE Cannot read storage profile credentials\n");
    // Still runs when the comparison above fails, and then tells whether the unexpected output
    // contains the password.
    EXPECT_EQ(as_nobody.output.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace velvane

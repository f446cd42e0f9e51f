/*
 * Builds Application objects on temporary directories and checks what they accept, what they
 * refuse with which text, and what they leave on disk. Refusals are compared as strings through
 * outcome_of, where "ok" stands for a construction that succeeded. The directory lock is observed
 * from outside by running the flock utility, so the answers do not depend on the application's own
 * view. An Application holds the lock for its whole life, so tests that reuse a directory must
 * destroy the earlier object first.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/airplay_receiver_double.hpp"
#include "tests/fakes/dlna_receiver_double.hpp"
#include "tests/fakes/mirror_playback_double.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;
using desktop::Application;

// Returns 0 when the lock was free and 1 when someone holds it, which is the utility's exit status
// for a conflict under `-n`. A successful probe holds the lock only while `true` runs.
int probe_lock(const fs::path& lock) {
    return run_command({"flock", "-n", lock.string(), "true"}).status;
}

// Waits until something outside holds the lock (bounded).
bool wait_until_held(const fs::path& lock) {
    // At most 200 rounds with 25 ms pauses, about 5 s plus the time of the probes. The existence
    // check comes first because the flock utility would create a missing file.
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(lock) && probe_lock(lock) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

Json read_json(const fs::path& path) { return Json::parse(read_file(path)); }

class AppDirectory : public FacadeTest {};

// Neither `new` nor `data` exists beforehand, so the constructor has to make the whole path. The
// inner block ends the first application before the second part reuses `options` for another
// folder.
TEST_F(AppDirectory, FreshDirectoryGetsLockAndDurableRecord) {
    auto options = receiver_options();
    options.directory = temp.path() / "new" / "data";
    {
        Application app(1, options);
        const auto dir = temp.path() / "new" / "data";
        EXPECT_TRUE(fs::exists(dir / "application.lock"));
        EXPECT_FALSE(fs::exists(dir / "device.json.tmp"));
        struct stat info {};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        const std::string bytes = read_file(dir / "device.json");
        // jq prints the record with sorted keys, two-space indentation and a final newline.
        // Comparing bytes therefore pins the file's exact layout, not only its values.
        const auto jq =
            run_command({"jq", "-S", "--indent", "2", ".", (dir / "device.json").string()});
        ASSERT_EQ(jq.status, 0) << jq.output;
        EXPECT_EQ(bytes, jq.output);
        const Json record = Json::parse(bytes);
        EXPECT_EQ(record.at("role"), "dst");
        EXPECT_EQ(record.at("channel"), "cast");
        EXPECT_EQ(record.at("name"), "Desk");
        const auto id = record.at("deviceId").get<std::string>();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(app.identity(), record);
    }
    // An existing folder the user named keeps its mode.
    const auto mine = temp.path() / "mine";
    fs::create_directory(mine);
    // Sets the mode explicitly, because the mode create_directory gives depends on the umask.
    fs::permissions(mine, fs::perms(0755));
    options.directory = mine;
    // With an empty name in the options, the record gets a default that ends in the role.
    options.name.clear();
    Application app(1, options);
    EXPECT_EQ(read_json(mine / "device.json").at("name"), "Velvane-dst");
    EXPECT_EQ(static_cast<unsigned>(fs::status(mine).permissions()), 0755u);
}

// Each row writes its own `device.json` and then opens the folder in role 1, which is "dst" in the
// record. Wrong roles and channels are refused, while a missing channel, an unknown key or text
// after the JSON value is accepted.
TEST_F(AppDirectory, StoredRecords) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string id = R"("deviceId": "0123456789abcdef0123456789abcdef")";
    const Row rows[] = {
        {"role src", R"({"role": "src", "channel": "cast", )" + id + R"(, "name": "A"})",
         "WRONG_ROLE: Use a separate application directory for each role"},
        {"role number", R"({"role": 1, "channel": "cast", )" + id + R"(, "name": "A"})",
         "WRONG_ROLE: Use a separate application directory for each role"},
        {"channel files", R"({"role": "dst", "channel": "files", )" + id + R"(, "name": "A"})",
         "WRONG_CHANNEL: Use a separate directory for each channel"},
        {"no channel", R"({"role": "dst", )" + id + R"(, "name": "A"})", "ok"},
        {"251-byte name",
         R"({"role": "dst", )" + id + R"(, "name": ")" + std::string(251, 'n') + "\"}",
         "INVALID_ARGUMENT: Invalid string: name"},
        {"no deviceId", R"({"role": "dst", "name": "A"})",
         "INVALID_ARGUMENT: Expected string: deviceId"},
        {"text after the value", R"({"role": "dst", )" + id + R"(, "name": "A"} trailing {)", "ok"},
        {"extra key", R"({"role": "dst", )" + id + R"(, "name": "A", "extra": [1, 2]})", "ok"},
    };
    int index = 0;
    for (const auto& row : rows) {
        auto options = receiver_options();
        options.directory = temp.path() / ("stored" + std::to_string(index++));
        fs::create_directories(options.directory);
        write_file(options.directory / "device.json", row.text);
        // The application lives only inside the lambda, so its lock is released before the folder
        // is used again below.
        const std::string result = outcome_of([&] { Application app(1, options); });
        EXPECT_EQ(result, row.expected) << row.name;
        if (result == "ok") {
            // The stored record is not rewritten, whatever the options' name.
            EXPECT_EQ(read_file(options.directory / "device.json"), row.text) << row.name;
        }
    }
    // The extra key survives a rename.
    auto options = receiver_options();
    // Folders are numbered by row from 0, so `stored7` belongs to the eighth row, "extra key".
    // Adding or moving rows before it means changing this number.
    options.directory = temp.path() / "stored7";
    Application app(1, options);
    app.rename("Renamed");
    const Json saved = read_json(options.directory / "device.json");
    EXPECT_EQ(saved.at("extra"), Json::array({1, 2}));
    EXPECT_EQ(saved.at("name"), "Renamed");
}

// Each row spoils one condition. The role 0 rows supply the other back ends their message asks
// for, so only the role can be the reason, and the role 1 rows leave out a single required part.
TEST_F(AppDirectory, BackEndRulesRunBeforeTheDirectoryIsTouched) {
    struct Row {
        const char* name;
        int role;
        bool airplay, dlna, player, mirror;
        const char* expected;
    };
    const char* airplay = "INVALID_ARGUMENT: AirPlay requires receiver, player and mirror backends";
    const char* dlna = "INVALID_ARGUMENT: DLNA requires a receiver with a player";
    const Row rows[] = {
        {"airplay in role 0", 0, true, false, true, true, airplay},
        {"airplay without mirror", 1, true, false, true, false, airplay},
        {"airplay without player", 1, true, false, false, true, airplay},
        {"dlna in role 0", 0, false, true, true, false, dlna},
        {"dlna without player", 1, false, true, false, false, dlna},
    };
    for (const auto& row : rows) {
        auto options = receiver_options();
        if (row.airplay) options.airplay = std::make_shared<AirPlayReceiverDouble>();
        if (row.dlna) options.dlna = std::make_shared<DlnaReceiverDouble>();
        if (row.player) options.player = player;
        if (row.mirror) options.mirror = std::make_shared<MirrorPlaybackDouble>();
        EXPECT_EQ(outcome_of([&] { Application app(row.role, options); }), row.expected)
            << row.name;
        // The folder must still be absent, which shows the refusal came before any directory or
        // lock file was created.
        EXPECT_FALSE(fs::exists(options.directory)) << row.name;
    }
    // Options are built afresh before each of the remaining cases, so one bad setting cannot hide
    // behind another. The bitrate refusal is the one whose text has no code in front.
    auto options = receiver_options();
    options.cast.bitrate = 1;
    EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
              "Invalid or unsupported screen cast settings");
    options = receiver_options();
    options.directory.clear();
    EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
              "INVALID_ARGUMENT: A private application directory is required");
    options = receiver_options();
    options.files = true;
    EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
              "WRONG_ROLE: File exchange requires the sender role");
}

TEST_F(AppDirectory, LockIsExclusiveAcrossProcessesAndWithinOne) {
    auto options = receiver_options();
    fs::create_directories(options.directory);
    const auto lock = options.directory / "application.lock";
    {
        // The utility keeps the lock for as long as its `sleep` runs, playing another process that
        // uses the directory.
        Process holder({{"flock", "-n", lock.string(), "sleep", "30"}, {}, {}, "holder"});
        ASSERT_TRUE(wait_until_held(lock));
        EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
                  "DIRECTORY_BUSY: Application directory is already in use");
        holder.stop();
    }
    {
        auto first = std::make_unique<Application>(1, options);
        EXPECT_EQ(probe_lock(lock), 1);
        // A flock lock belongs to the open file, not to the process, so a second open conflicts
        // even within the same program.
        EXPECT_EQ(outcome_of([&] { Application second(1, options); }),
                  "DIRECTORY_BUSY: Application directory is already in use");
        first.reset();
        // The lock file stays after release. If it were deleted, one process could hold the old
        // file while another locked a new one under the same path.
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(probe_lock(lock), 0);
        Application third(1, options);
        EXPECT_EQ(probe_lock(lock), 1);
    }
}

TEST_F(AppDirectory, ChildProcessDoesNotInheritTheLock) {
    auto options = receiver_options();
    auto app = std::make_unique<Application>(1, options);
    const auto lock = options.directory / "application.lock";
    // Started while the application holds the lock: a plain fork and exec,
    // which keeps every descriptor not marked close-on-exec.
    Process child({{"sleep", "30"}, {}, {}, "child"});
    // Until the exec the child still holds every descriptor of the fork.
    const std::string proc = "/proc/" + std::to_string(child.pid());
    // The kernel changes `comm` at the exec, so this name shows that close-on-exec has already
    // taken effect.
    ASSERT_TRUE(wait_until([&] { return read_file(proc + "/comm") == "sleep\n"; }));
    // The lock's descriptor itself did not go along (the application's own
    // unlock on reset would hide a shared one from the probe below).
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
        EXPECT_NE(fs::read_symlink(entry.path(), error), lock) << entry.path();
    }
    // If the descriptor folder cannot be opened, the loop above runs zero times and would pass
    // unnoticed; the error code catches that.
    EXPECT_FALSE(error) << error.message();
    app.reset();
    // The status is taken while the child is alive and judged only after it is stopped. Probing
    // after the stop would prove nothing, since a leaked descriptor would be gone by then.
    const int status_while_child_lives = probe_lock(lock);
    EXPECT_TRUE(child.running());
    child.stop();
    EXPECT_EQ(status_while_child_lives, 0);
}

TEST_F(AppDirectory, FailedRenameKeepsTheOldNameAndDiscovery) {
    auto options = receiver_options();
    Application app(1, options);
    app.start();
    app.refresh_discovery();
    const auto record = options.directory / "device.json";
    fs::remove(record);
    // A non-empty folder now sits where the record was, so the final rename of the temporary file
    // onto it must fail.
    fs::create_directories(record / "inside");
    clear_call_log();
    EXPECT_THROW(app.rename("Other"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(options.directory / "device.json.tmp"));
    EXPECT_EQ(app.identity().at("name"), "Desk");
    // The log was cleared just before the attempt, so these entries come from the rename alone: a
    // second discovery is built and then destroyed when saving fails. One instance remains, and
    // the transport is never told of the new name.
    EXPECT_EQ(call_log("Discovery::"),
              (std::vector<std::string>{"Discovery::make_discovery", "Discovery::Discovery:2",
                                        "Discovery::~Discovery:2"}));
    EXPECT_EQ(service_control("Discovery").instances, 1);
    EXPECT_EQ(transport_calls("rename"), 0);
    app.stop();
}

TEST_F(AppDirectory, NonUtf8DirectoriesAreRefused) {
    auto options = receiver_options();
    // The byte 0xff cannot occur in UTF-8. The length of 4 counts it after the three letters.
    options.directory = temp.path() / std::string("bad\xff", 4);
    EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
              "INVALID_ARGUMENT: Path is not valid UTF-8");
    EXPECT_FALSE(fs::exists(options.directory));

    options = receiver_options();
    // The bytes c0 af are an overlong form of `/`: they have the shape of a two-byte sequence but
    // are invalid, so a check of lead and continuation bytes alone would let them through.
    const auto bad_receive = temp.path() / std::string("recv\xc0\xaf", 6);
    // The folder really exists, so only its name can be the reason for the refusal.
    fs::create_directories(bad_receive);
    options.receive_directory = bad_receive;
    EXPECT_EQ(outcome_of([&] { Application app(1, options); }),
              "INVALID_ARGUMENT: Invalid receive directory");
    // An empty receive directory is accepted at construction; the setter then has to apply the
    // same rule to a live application.
    options.receive_directory.clear();
    Application app(1, options);
    EXPECT_EQ(outcome_of([&] { app.set_receive_directory(bad_receive); }),
              "INVALID_ARGUMENT: Invalid receive directory");
}

}  // namespace
}  // namespace velvane::testing

// Remote-storage batches end to end: a sending-role facade hands storage
// items to a receiving-role facade over the real control link on 127.0.0.1;
// the receiver copies them from the real storage servers into its receive
// folder.
#include "files/remote_storage_tasks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/facade/two_facades.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/file_digest.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;

// Keeps two sets of storage servers for the whole suite and a fresh pair of connected facades for
// each test. A test starts a batch on pair.src, then follows "storage.batch" there and
// "file.status" on pair.dst.
class RemoteStorageLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root no server starts and both pointers stay null; TearDownTestSuite can still
        // run, since deleting null does nothing.
        if (::geteuid() != 0) return;
        servers_ = new StorageServers();
        for (int i = 0; i < 3; ++i) {
            const auto path = servers_->data() / "batch" / ("item" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            // Sizes and seeds differ per item (item2.bin has 402,000 bytes and seed 22), so
            // mixed-up contents show in the digests.
            write_seeded_file(path, 400'000 + 1000 * i, 20 + i);
            ::chmod(path.c_str(), 0644);
        }
        // A 4,000,000-byte file behind a rate_kib of 128 keeps the copy going long enough for a
        // test to see bytes arrive and then cancel.
        StorageServersOptions slow;
        slow.servers = {StorageServer::apache_webdav};
        slow.rate_kib = 128;
        // SSL_CERT_FILE names one CA file, that of servers_, so the second set has to share its
        // keys to be accepted through the same file.
        slow.same_keys_as = servers_;
        throttled_ = new StorageServers(slow);
        write_seeded_file(throttled_->data() / "slow.bin", 4'000'000, 3);
        ::chmod((throttled_->data() / "slow.bin").c_str(), 0644);
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete throttled_;
        delete servers_;
        throttled_ = servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override {
        VL_REQUIRE_ROOT();
        // 6000 rounds of 10 ms make 60 seconds. These settings and the receive folder have to be
        // in place before start_both().
        pair.interval = std::chrono::milliseconds(10);
        pair.rounds = 6000;
        pair.dst.options.receive_directory = temp.path() / "received";
        pair.start_both();
        session = pair.pair().src.at("sessionId");
    }

    // Describes the first `count` files that SetUpTestSuite wrote. The size formula must stay the
    // same as there, and count may not pass 3.
    static Json files_of(const std::string& folder, int count) {
        Json files = Json::array();
        for (int i = 0; i < count; ++i) {
            const std::string name = "item" + std::to_string(i) + ".bin";
            files.push_back(Json{{"path", folder + "/" + name}, {"name", name},
                                 {"size", 400'000 + 1000 * i}, {"mimeType", "application/octet-stream"}});
        }
        return files;
    }
    // Waits for any state outside the three running ones, so an unexpected ending such as
    // "rejected" comes back to the assertion instead of using up the wait.
    Json batch_end(const std::string& batch) {
        return pair.wait_for(pair.src, "storage.batch", [&](const Json& data) {
            const auto state = data.at("state").get<std::string>();
            return data.at("batchId") == batch && state != "probing" && state != "waiting" &&
                   state != "active";
        });
    }
    Json incoming(const std::string& state) {
        return pair.wait_for(pair.dst, "file.status", [&](const Json& data) {
            return data.at("direction") == "incoming" && data.at("state") == state;
        });
    }

    static StorageServers* servers_;
    static StorageServers* throttled_;
    // Declared before pair, whose initializer reads temp.path(); it is also destroyed after pair,
    // so the folder outlasts the facades.
    TempDir temp;
    FacadePair pair{temp.path()};
    std::string session;
};

StorageServers* RemoteStorageLoopback::servers_ = nullptr;
StorageServers* RemoteStorageLoopback::throttled_ = nullptr;

TEST_F(RemoteStorageLoopback, BatchesOfEveryProtocolLandInTheReceiveFolder) {
    const std::vector<std::pair<const char*, StorageAccess>> accesses = {
        {"webdav", StorageAccess::apache_webdav}, {"ftp", StorageAccess::ftp},
        {"sftp", StorageAccess::openssh_sftp},    {"smb", StorageAccess::smb}};
    for (const auto& [name, access] : accesses) {
        SCOPED_TRACE(name);
        const Json endpoint = servers_->endpoint(access);
        const std::string batch =
            pair.src.app->storage("sendRemoteFiles", Json{{"config", endpoint}, {"files", files_of("/batch", 3)}})
                .at("batchId");
        EXPECT_EQ(batch_end(batch).at("state"), "complete");
        for (int i = 0; i < 3; ++i) {
            // The items are matched by the name in the event, so the order in which they finish
            // does not matter.
            const Json done = incoming("complete");
            ASSERT_TRUE(done.is_object());
            const fs::path saved = done.at("path").get<std::string>();
            EXPECT_EQ(saved.parent_path(), temp.path() / "received");
            EXPECT_EQ(file_sha256(saved),
                      file_sha256(servers_->data() / "batch" / done.at("name").get<std::string>()));
            // The next protocol sends the same three names into this folder.
            fs::remove(saved);
        }
    }
    // The receiver's interface sees the commands without their endpoints.
    int commands = 0;
    for (const auto& event : pair.dst.events) {
        if (event.at("type") != "transport.message") continue;
        // Checked before the filter on kind, so the password is looked for in every transport
        // message among the receiver's events.
        EXPECT_EQ(event.dump().find(servers_->password()), std::string::npos);
        const Json& body = event.at("data").at("body");
        if (body.value("kind", "") != "command") continue;
        const Json& packet = body.at("packet");
        if (packet.at("type") == "FILE_REMOTE") {
            EXPECT_EQ(packet.at("payload").at("storage"), (Json{{"redacted", true}}));
            ++commands;
        }
    }
    // Four protocols times three items; the count also proves that the redaction check above
    // really ran.
    EXPECT_EQ(commands, 12);
}

TEST_F(RemoteStorageLoopback, AWrongPasswordFailsTheItemOnBothSides) {
    Json endpoint = servers_->endpoint(StorageAccess::openssh_sftp);
    endpoint["password"] = "not-the-password";
    const std::string batch =
        pair.src.app->storage("sendRemoteFiles", Json{{"config", endpoint}, {"files", files_of("/batch", 1)}})
            .at("batchId");
    // The copy runs on the receiver, so the bad login shows up there and reaches the sender
    // through the receiver's report.
    const Json failed = incoming("failed");
    EXPECT_EQ(failed.at("reason"), "DOWNLOAD_FAILED");
    EXPECT_EQ(batch_end(batch).at("state"), "failed");
    // is_empty() throws for a missing folder, so this also requires that .incoming exists.
    EXPECT_TRUE(fs::is_empty(temp.path() / "received" / ".incoming"));
}

TEST_F(RemoteStorageLoopback, CancelDuringAThrottledCopyLeavesNothing) {
    const Json endpoint = throttled_->endpoint(StorageAccess::apache_webdav);
    const Json files = Json::array({Json{{"path", "/slow.bin"}, {"name", "slow.bin"},
                                         {"size", 4'000'000}, {"mimeType", "video/mp4"}}});
    const std::string batch =
        pair.src.app->storage("sendRemoteFiles", Json{{"config", endpoint}, {"files", files}}).at("batchId");
    pair.wait_for(pair.dst, "file.status", [](const Json& data) {
        return data.at("state") == "receiving" && data.value("received", 0) > 0;
    });
    pair.src.app->storage("cancelRemote", Json::object());
    EXPECT_EQ(batch_end(batch).at("state"), "cancelled");
    EXPECT_EQ(incoming("failed").at("reason"), "CANCELLED");
    const auto staging = temp.path() / "received" / ".incoming";
    // Polled, because the staging file may go only after the "CANCELLED" status is out.
    EXPECT_TRUE(pair.wait_until([&] { return fs::is_empty(staging); }, ".incoming empty"));
    EXPECT_FALSE(fs::exists(temp.path() / "received" / "slow.bin"));
}

}  // namespace
}  // namespace velvane::testing

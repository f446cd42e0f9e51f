// RemoteDownload against the real storage servers: every protocol copies a
// file byte for byte, a changed or cut file fails, and destruction is the
// bounded cancel that leaves no staging file behind.
#include "files/remote_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/file_digest.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::StorageAccess;
using testing::StorageServer;
using testing::StorageServers;
using testing::TempDir;
namespace fs = std::filesystem;

// At 262,144 bytes a step, this gives eleven full steps and a remainder.
constexpr std::uint64_t kFileSize = 3'000'000;  // several 256 KiB status steps

// Staging is created by the download itself, so a folder that does not exist yet counts as empty
// instead of throwing.
std::size_t entries_in(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// When listing /proc/self/fd, the iterator's own descriptor is counted too, but equally in each
// call, so comparing two results stays valid.
std::size_t count_in(const char* folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::string state_of(RemoteDownload& download) {
    return download.status().at("state").get<std::string>();
}

// Waits for an end state; "timeout" when none came.
std::string wait_end(RemoteDownload& download, std::chrono::milliseconds limit = 60s) {
    std::string state;
    // The predicate stores each state it polls, so the last one seen is what comes back, without
    // another status() call.
    testing::wait_until([&] { return (state = state_of(download)) != "receiving"; }, limit);
    return state;
}

class RemoteDownloads : public ::testing::Test {
protected:
    // One set of servers serves the whole suite. The big file is made readable for everyone
    // because a server may run under another user, and SSL_CERT_FILE points OpenSSL's default
    // trust at the test CA.
    static void SetUpTestSuite() {
        // Without root no server is started and servers_ stays null, so SetUp has to stop each
        // test before it uses the pointer.
        if (::geteuid() != 0) return;
        servers_ = new StorageServers();
        testing::write_seeded_file(servers_->data() / "big.bin", kFileSize, 11);
        ::chmod((servers_->data() / "big.bin").c_str(), 0644);
        servers_->put_file("empty.bin", "");
        servers_->put_directory("folder");
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when setup returned early.
        delete servers_;
        servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override { VL_REQUIRE_ROOT(); }

    // The size is what the download must find on the server; a value that differs from the real
    // one plays the part of a file changed since it was listed.
    static RemoteMedia item(StorageAccess access, const std::string& path, std::uint64_t size) {
        return RemoteMedia{servers_->endpoint(access), path, size};
    }

    static StorageServers* servers_;
    TempDir temp;
    // Only names the path. Nothing creates it here, so tests can tell whether a download did.
    fs::path staging() const { return temp.path() / "in" / ".incoming"; }
};

StorageServers* RemoteDownloads::servers_ = nullptr;

TEST_F(RemoteDownloads, EveryProtocolCopiesTheFileExactly) {
    const auto source = testing::file_sha256(servers_->data() / "big.bin");
    const std::vector<std::pair<const char*, StorageAccess>> accesses = {
        {"apache webdav", StorageAccess::apache_webdav}, {"rclone webdav", StorageAccess::rclone_webdav},
        {"ftp", StorageAccess::ftp},                     {"ftps explicit", StorageAccess::ftps_explicit},
        {"ftps implicit", StorageAccess::ftps_implicit}, {"ftp anonymous", StorageAccess::ftp_anonymous},
        {"openssh sftp", StorageAccess::openssh_sftp},   {"rclone sftp", StorageAccess::rclone_sftp},
        {"smb", StorageAccess::smb},
    };
    for (const auto& [name, access] : accesses) {
        // Lives for one pass of the loop, so each copy is deleted before the next protocol starts.
        RemoteDownload download(item(access, "/big.bin", kFileSize), staging());
        ASSERT_EQ(wait_end(download), "complete") << name;
        const Json status = download.status();
        EXPECT_EQ(status.at("received"), kFileSize) << name;
        EXPECT_GT(status.at("speed").get<double>(), 0.0) << name;
        const fs::path copy = status.at("path").get<std::string>();
        EXPECT_EQ(copy.parent_path(), staging()) << name;
        const auto file = copy.filename().string();
        // The staging name has 32 characters before ".part", 37 in all.
        EXPECT_EQ(file.size(), 32u + 5u) << file;
        EXPECT_EQ(file.substr(32), ".part");
        EXPECT_EQ(testing::file_sha256(copy), source) << name;
    }
    EXPECT_EQ(entries_in(staging()), 0u) << "destruction deletes every unmoved copy";

    // Size 0 must still end as "complete" with a real file of zero length.
    RemoteDownload empty(item(StorageAccess::smb, "/empty.bin", 0), staging());
    ASSERT_EQ(wait_end(empty), "complete");
    EXPECT_EQ(empty.status().at("received"), 0);
    EXPECT_EQ(fs::file_size(empty.status().at("path").get<std::string>()), 0u);
}

TEST_F(RemoteDownloads, AChangedItemFailsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        RemoteMedia item;
    };
    // "grown" expects 2,999,999 bytes and "shrunk" 3,000,001, while the server holds 3,000,000:
    // one byte either way is enough to fail.
    const std::vector<Case> cases = {
        {"grown", item(StorageAccess::apache_webdav, "/big.bin", kFileSize - 1)},
        {"shrunk", item(StorageAccess::openssh_sftp, "/big.bin", kFileSize + 1)},
        {"directory", item(StorageAccess::smb, "/folder", 0)},
        {"missing", item(StorageAccess::ftp, "/nothing.bin", 10)},
        {"wrong password", [] {
             // The lambda runs at once and alters its own item, so the right password stays in
             // place for the other cases.
             auto wrong = item(StorageAccess::rclone_webdav, "/big.bin", kFileSize);
             wrong.endpoint["password"] = "wrong";
             return wrong;
         }()},
    };
    for (const auto& c : cases) {
        RemoteDownload download(c.item, staging());
        EXPECT_EQ(wait_end(download), "failed") << c.name;
        // Checked while the download is alive, so the empty folder cannot be the work of its
        // destructor.
        EXPECT_EQ(entries_in(staging()), 0u) << c.name << ": no staging file was made";
        const Json status = download.status();
        // A failure adds no member to the status, so callers learn that it failed but not why.
        EXPECT_EQ(status.size(), 3u) << status << ": no reason is recorded";
        EXPECT_EQ(status.at("received"), 0);
    }
}

TEST_F(RemoteDownloads, RefusedItemsLeaveNothingBehind) {
    auto bad_path = item(StorageAccess::ftp, "relative.bin", 1);
    auto bad_endpoint = item(StorageAccess::ftp, "/big.bin", 1);
    bad_endpoint.endpoint["protocol"] = "gopher";
    // Counted before the attempts, so a worker thread left behind by a throwing constructor would
    // show as a difference.
    const std::size_t threads = count_in("/proc/self/task");
    for (const auto& refused : {bad_path, bad_endpoint}) {
        try {
            // Both items must be refused by the constructor, not through a later "failed" state.
            RemoteDownload download(refused, staging());
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "STORAGE_FAILED");
        }
    }
    EXPECT_FALSE(fs::exists(staging())) << "the folder is made only for a valid item";
    EXPECT_EQ(count_in("/proc/self/task"), threads);
    fs::create_directories(temp.path() / "in");
    // A plain file where the staging folder belongs makes its creation fail. The item itself is
    // valid, so the error is a filesystem_error and not STORAGE_FAILED.
    testing::write_file(temp.path() / "in" / ".incoming", "a file, not a folder");
    EXPECT_THROW(RemoteDownload(item(StorageAccess::ftp, "/big.bin", kFileSize), staging()),
                 fs::filesystem_error);
    EXPECT_EQ(count_in("/proc/self/task"), threads);
}

// Slow servers: apache2 and proftpd send at 256 KiB/s.
class ThrottledDownloads : public RemoteDownloads {
protected:
    // Hides the base function of the same name, so the base setup must be called explicitly, and
    // first, because the slow servers take their keys from servers_.
    static void SetUpTestSuite() {
        RemoteDownloads::SetUpTestSuite();
        // Still null without root; the tests are then stopped in the inherited SetUp.
        if (!servers_) return;
        testing::StorageServersOptions slow;
        slow.servers = {StorageServer::apache_webdav, StorageServer::proftpd};
        // At 256 KiB/s the 3,000,000 bytes take about 11 seconds, which leaves time to interfere
        // with a running copy.
        slow.rate_kib = 256;
        // Uses the keys of the first set, whose CA file is the one named in SSL_CERT_FILE.
        slow.same_keys_as = servers_;
        throttled_ = new StorageServers(slow);
    }
    static void TearDownTestSuite() {
        // Released before the set whose keys it was given, the reverse of the setup order.
        delete throttled_;
        throttled_ = nullptr;
        RemoteDownloads::TearDownTestSuite();
    }
    // Writes a new file on the slow server for each call, so a test may cut it without spoiling
    // another case.
    static RemoteMedia slow_item(StorageAccess access, const std::string& name) {
        testing::write_seeded_file(throttled_->data() / name, kFileSize, 5);
        ::chmod((throttled_->data() / name).c_str(), 0644);
        return RemoteMedia{throttled_->endpoint(access), "/" + name, kFileSize};
    }
    static StorageServers* throttled_;
};

StorageServers* ThrottledDownloads::throttled_ = nullptr;

TEST_F(ThrottledDownloads, AFileCutDuringTheCopyFails) {
    for (const auto& [name, access] : {std::pair{"webdav", StorageAccess::apache_webdav},
                                       std::pair{"ftp", StorageAccess::ftp}}) {
        const std::string file = std::string("cut-") + name + ".bin";
        RemoteDownload download(slow_item(access, file), staging());
        // Waiting for the first 262,144 bytes makes sure that the size check at the start has
        // passed and the copy is running.
        ASSERT_TRUE(testing::wait_until(
            [&] { return download.status().at("received").get<std::uint64_t>() >= 262144; }, 20s))
            << name;
        // The new length lies a little above the bytes awaited and far below the promised
        // 3,000,000, so the server runs out of data midway.
        fs::resize_file(throttled_->data() / file, 300'000);
        EXPECT_EQ(wait_end(download), "failed") << name;
        // Unlike an item refused before writing, a copy that breaks off keeps its file while the
        // object lives.
        EXPECT_EQ(entries_in(staging()), 1u) << name << ": the partial file stays until destruction";
    }
}

TEST_F(ThrottledDownloads, DestroyingAReceivingDownloadIsBoundedAndCleansUp) {
    // Thread and descriptor counts are taken before the first download, as the level to which both
    // must return.
    const std::size_t threads = count_in("/proc/self/task");
    const std::size_t descriptors = count_in("/proc/self/fd");
    for (const auto& [name, access] : {std::pair{"webdav", StorageAccess::apache_webdav},
                                       std::pair{"ftps", StorageAccess::ftps_explicit}}) {
        auto download =
            std::make_unique<RemoteDownload>(slow_item(access, std::string("slow-") + name), staging());
        // Data must be flowing first, otherwise this would only test cancelling a connection
        // attempt.
        ASSERT_TRUE(testing::wait_until(
            [&] { return download->status().at("received").get<std::uint64_t>() > 0; }, 20s))
            << name;
        EXPECT_EQ(state_of(*download), "receiving");
        const auto before = std::chrono::steady_clock::now();
        download.reset();
        // Well under the 11 seconds of a full transfer, so the destructor cannot have waited for
        // the copy to end.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms) << name;
        // Polled because the file may disappear shortly after the destructor has returned.
        EXPECT_TRUE(testing::wait_until([&] { return entries_in(staging()) == 0; }, 10s)) << name;
    }
    EXPECT_TRUE(testing::wait_until([&] { return count_in("/proc/self/task") == threads; }, 10s));
    // Allows fewer descriptors than before, since others in the process may have been closed
    // meanwhile; only a surplus counts as a leak.
    EXPECT_TRUE(testing::wait_until([&] { return count_in("/proc/self/fd") <= descriptors; }, 10s));
}

}  // namespace
}  // namespace velvane

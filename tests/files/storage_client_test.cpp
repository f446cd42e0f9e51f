// StorageClient against real servers of every protocol: stat, list, ranged
// and sequential reads against the file's bytes, the error codes, trust,
// cancellation, the entry limit and the trace line.
#include "files/storage.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane {
namespace {

using testing::StorageAccess;
using testing::StorageServer;
using testing::StorageServers;

// Larger than the 262144-byte ceiling of one read, and large enough for a full 65536-byte read at
// offset 1,000,000.
constexpr std::uint64_t kClipSize = 1'500'000;

using testing::failure_of;
using testing::Outcome;

// The servers, their files and the clip in memory are made once and shared; each test creates its
// own clients. Tests that alter SSL_CERT_FILE or VL_STORAGE_TRACE have to put them back, because
// both hold for the whole process.
class StorageClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        servers_ = new StorageServers();
        testing::write_seeded_file(servers_->data() / "clip.bin", kClipSize, 7);
        ::chmod((servers_->data() / "clip.bin").c_str(), 0644);
        // Read straight from disk, so what comes through a server is compared with bytes that
        // passed through none.
        clip_ = testing::read_file(servers_->data() / "clip.bin");
        // The listing test counts on exactly these three entries in /dir and on 6 bytes in each of
        // the two files.
        servers_->put_file("dir/inner.txt", "inner\n");
        servers_->put_directory("dir/sub");
        servers_->put_file("dir/name with space.txt", "spaced");
        for (const auto& [folder, count] : {std::pair{"many10000", 10000}, {"many10001", 10001}}) {
            servers_->put_directory(folder);
            for (int i = 0; i < count; ++i) {
                // The unnamed stream creates an empty file and closes it at the end of the
                // statement, so the 20,001 files need just one descriptor at a time.
                std::ofstream(servers_->data() / folder / ("f" + std::to_string(i)));
            }
        }
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override { VL_REQUIRE_ROOT(); }

    static StorageClient client(StorageAccess access,
                                std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        return StorageClient::create(servers_->endpoint(access), std::move(cancel));
    }

    static StorageServers* servers_;
    static std::string clip_;
};

StorageServers* StorageClientTest::servers_ = nullptr;
std::string StorageClientTest::clip_;

struct Access {
    const char* name;
    StorageAccess access;
};

// One entry per way in, not per server: FTP comes as plain, explicit TLS, implicit TLS and
// anonymous.
const std::vector<Access> kAll = {
    {"apache-webdav", StorageAccess::apache_webdav}, {"rclone-webdav", StorageAccess::rclone_webdav},
    {"ftp", StorageAccess::ftp},                     {"ftps-explicit", StorageAccess::ftps_explicit},
    {"ftps-implicit", StorageAccess::ftps_implicit}, {"ftp-anonymous", StorageAccess::ftp_anonymous},
    {"openssh-sftp", StorageAccess::openssh_sftp},   {"rclone-sftp", StorageAccess::rclone_sftp},
    {"smb", StorageAccess::smb},
};

bool is_smb(StorageAccess a) { return a == StorageAccess::smb; }
bool is_webdav(StorageAccess a) {
    return a == StorageAccess::apache_webdav || a == StorageAccess::rclone_webdav;
}

TEST_F(StorageClientTest, StatListAndReadMatchTheFileOnEveryServer) {
    for (const auto& [name, access] : kAll) {
        SCOPED_TRACE(name);
        auto c = client(access);
        const Json entry = c.stat("/clip.bin");
        EXPECT_EQ(entry["path"], "/clip.bin");
        EXPECT_EQ(entry["name"], "clip.bin");
        EXPECT_EQ(entry["directory"], false);
        EXPECT_EQ(entry["size"], kClipSize);

        const Json listing = c.list("/dir");
        std::map<std::string, Json> by_name;
        // Servers may list in an order of their own, so entries are looked up by name. Exactly 3
        // also shows that "." and ".." are left out.
        for (const auto& e : listing) by_name[e["name"].get<std::string>()] = e;
        ASSERT_EQ(by_name.size(), 3u) << listing.dump();
        EXPECT_EQ(by_name["inner.txt"]["path"], "/dir/inner.txt");
        EXPECT_EQ(by_name["inner.txt"]["size"], 6u);
        EXPECT_EQ(by_name["inner.txt"]["directory"], false);
        EXPECT_EQ(by_name["sub"]["directory"], true);
        EXPECT_EQ(by_name["name with space.txt"]["size"], 6u);
        const auto modified = by_name["inner.txt"]["modifiedMs"].get<std::uint64_t>();
        // The time must lie between an hour ago and a day ahead. A value in seconds rather than
        // milliseconds would be a thousand times too small and fail.
        const auto now_ms = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
        EXPECT_GT(modified, now_ms - 3'600'000);
        EXPECT_LT(modified, now_ms + 86'400'000);

        const Json top = c.list("/");
        bool saw_clip = false;
        // The path has a single slash at the root, not "//clip.bin"; other entries beside it are
        // allowed.
        for (const auto& e : top) saw_clip = saw_clip || e["path"] == "/clip.bin";
        EXPECT_TRUE(saw_clip) << top.dump();

        // As big as the ceiling: the request for 1,000,000 bytes below relies on the client not
        // writing past 262144.
        std::vector<std::uint8_t> buffer(262144);
        // 123457 falls on no block boundary, and 1,000,000 + 65,536 is still inside the clip, so
        // each read must be filled completely.
        for (const std::uint64_t offset : {0ull, 123457ull, 1000000ull}) {
            const auto n = c.read("/clip.bin", offset, buffer.data(), 65536);
            ASSERT_EQ(n, 65536) << offset;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 65536),
                      clip_.substr(offset, 65536));
        }
        // The ceiling: a larger request gets at most 262144 bytes.
        const auto big = c.read("/clip.bin", 0, buffer.data(), 1'000'000);
        EXPECT_GT(big, 0);
        EXPECT_LE(big, 262144);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), std::size_t(big)),
                  clip_.substr(0, std::size_t(big)));

        std::string copied;
        std::uint64_t offset = 1000;
        // One call may deliver less than asked, so the caller goes on from offset plus the
        // returned count. The assertion on a positive count keeps this loop from spinning forever.
        while (offset < kClipSize) {
            const auto got = c.read_sequential(
                "/clip.bin", offset, kClipSize - offset,
                [&](const std::uint8_t* bytes, std::size_t size) {
                    copied.append(reinterpret_cast<const char*>(bytes), size);
                });
            ASSERT_GT(got, 0u);
            offset += got;
        }
        // Compared as a boolean, so a failure prints the size and not 1.5 MB of binary data.
        EXPECT_TRUE(copied == clip_.substr(1000)) << copied.size();
        // A sequential read stops at its length even where the file goes on.
        std::string part;
        EXPECT_EQ(c.read_sequential("/clip.bin", 10, 5000,
                                    [&](const std::uint8_t* b, std::size_t s) {
                                        part.append(reinterpret_cast<const char*>(b), s);
                                    }),
                  5000u);
        EXPECT_TRUE(part == clip_.substr(10, 5000));
    }
}

// Only 100 of the 65,536 bytes asked for are left at offset 1,499,900. Over WebDAV the shorter
// answer is refused as a broken range, elsewhere the read returns 100; a caller that must work
// with both has to cap the length at the file's end.
TEST_F(StorageClientTest, ShortReadsAtTheEndExceptOnWebDav) {
    for (const auto& [name, access] : kAll) {
        SCOPED_TRACE(name);
        auto c = client(access);
        std::vector<std::uint8_t> buffer(65536);
        if (is_webdav(access)) {
            const auto outcome = failure_of([&] { c.read("/clip.bin", kClipSize - 100, buffer.data(), 65536); });
            EXPECT_EQ(outcome.message, "Storage server does not honor byte ranges");
        } else {
            EXPECT_EQ(c.read("/clip.bin", kClipSize - 100, buffer.data(), 65536), 100);
        }
    }
}

TEST_F(StorageClientTest, MissingPathsAndWrongPasswords) {
    for (const auto& [name, access] : kAll) {
        SCOPED_TRACE(name);
        auto c = client(access);
        std::vector<std::uint8_t> buffer(16);
        // "/no/such.bin" lacks its folder as well, "/no-such.bin" only the file; outside SMB both
        // give STORAGE_PATH.
        const auto missing = failure_of([&] { c.read("/no/such.bin", 0, buffer.data(), 16); });
        const auto missing_stat = failure_of([&] { c.stat("/no-such.bin"); });
        if (is_smb(access)) {
            EXPECT_EQ(missing.message, "SMB file unavailable");
            EXPECT_EQ(missing_stat.message, "SMB path not found or inaccessible");
            EXPECT_EQ(missing_stat.code, "STORAGE_FAILED");
        } else {
            EXPECT_EQ(missing.code, "STORAGE_PATH") << missing.message;
            EXPECT_EQ(missing_stat.code, "STORAGE_PATH") << missing_stat.message;
        }
        // An anonymous login has no password to get wrong.
        if (access == StorageAccess::ftp_anonymous) continue;
        Json endpoint = servers_->endpoint(access);
        endpoint["password"] = "wrong-" + servers_->password();
        auto wrong = StorageClient::create(endpoint, nullptr);
        // The second try on the same client must report the same error as the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto outcome = failure_of([&] { wrong.stat("/clip.bin"); });
            if (is_smb(access)) {
                EXPECT_EQ(outcome.code, "STORAGE_FAILED");
                EXPECT_EQ(outcome.message, "SMB connection or authentication failed");
            } else {
                EXPECT_EQ(outcome.code, "STORAGE_AUTH") << outcome.message;
                EXPECT_EQ(outcome.message, "Storage authentication or permission denied");
            }
        }
    }
}

TEST_F(StorageClientTest, UntrustedCertificatesAndWrongHostKeys) {
    ::unsetenv("SSL_CERT_FILE");
    // With SSL_CERT_FILE unset the test CA is unknown, so each of these TLS accesses must fail at
    // the certificate. The variable is set again right after the loop, as later tests need it.
    for (const auto access : {StorageAccess::apache_webdav, StorageAccess::rclone_webdav,
                              StorageAccess::ftps_explicit, StorageAccess::ftps_implicit}) {
        auto c = client(access);
        const auto outcome = failure_of([&] { c.stat("/clip.bin"); });
        EXPECT_EQ(outcome.code, "STORAGE_TRUST") << outcome.message;
        EXPECT_EQ(outcome.message, "Storage certificate or host key verification failed");
    }
    ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    for (const auto access : {StorageAccess::openssh_sftp, StorageAccess::rclone_sftp}) {
        Json endpoint = servers_->endpoint(access);
        // A SHA-256 digest in base64 without padding has 43 characters, so this has the shape of a
        // real fingerprint but does not match the server's key.
        endpoint["hostKeySha256"] = "SHA256:" + std::string(43, 'A');
        auto c = StorageClient::create(endpoint, nullptr);
        EXPECT_EQ(failure_of([&] { c.list("/"); }).code, "STORAGE_TRUST");
        // The fingerprint with its "=" of padding matches too.
        endpoint["hostKeySha256"] = servers_->host_key_sha256() + "=";
        auto padded = StorageClient::create(endpoint, nullptr);
        EXPECT_EQ(padded.stat("/clip.bin")["size"], kClipSize);
    }
}

TEST_F(StorageClientTest, TenThousandEntriesListedOneMoreRefused) {
    for (const auto access : {StorageAccess::ftp, StorageAccess::openssh_sftp, StorageAccess::smb}) {
        auto c = client(access);
        // The limit is inclusive, and the larger folder fails as a whole instead of being cut to
        // 10,000 entries.
        EXPECT_EQ(c.list("/many10000").size(), 10000u);
        const auto outcome = failure_of([&] { c.list("/many10001"); });
        EXPECT_EQ(outcome.message, "Directory exceeds entry limit");
    }
}

TEST_F(StorageClientTest, CancelFromAnotherThreadEndsATransferWithinASecond) {
    // A sparse gigabyte: large enough that no copy ends on its own in time.
    {
        std::ofstream(servers_->data() / "huge.bin");
        std::filesystem::resize_file(servers_->data() / "huge.bin", 1ull << 30);
        ::chmod((servers_->data() / "huge.bin").c_str(), 0644);
    }
    testing::StorageServersOptions slow;
    // Only WebDAV and FTP are slowed down; SFTP and SMB use the ordinary servers and rely on the
    // size of huge.bin.
    slow.servers = {StorageServer::apache_webdav, StorageServer::proftpd};
    slow.rate_kib = 64;
    slow.same_keys_as = servers_;
    StorageServers throttled(slow);
    // A hard link gives the second set of servers the same bytes and file mode without a copy;
    // both data folders must be on one file system.
    std::filesystem::create_hard_link(servers_->data() / "clip.bin", throttled.data() / "clip.bin");
    struct Case {
        const char* name;
        Json endpoint;
        const char* path;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"webdav", throttled.endpoint(StorageAccess::apache_webdav), "/clip.bin", kClipSize},
        {"ftp", throttled.endpoint(StorageAccess::ftp), "/clip.bin", kClipSize},
        {"sftp", servers_->endpoint(StorageAccess::openssh_sftp), "/huge.bin", 1ull << 30},
        {"smb", servers_->endpoint(StorageAccess::smb), "/huge.bin", 1ull << 30},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto c = StorageClient::create(test.endpoint, flag);
        std::uint64_t received = 0;
        // A request ended by cancellation writes no trace line.
        ::setenv("VL_STORAGE_TRACE", "1", 1);
        ::testing::internal::CaptureStderr();
        // Fixed before the thread starts, so the delay measured below counts from the planned
        // moment and includes the thread's own lateness.
        const auto cancel_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        std::thread canceller([&] {
            std::this_thread::sleep_until(cancel_at);
            flag->store(true);
        });
        const auto outcome = failure_of([&] {
            // No end condition: the loop should be left by the exception. A count of 0 breaks out
            // without one, and the check on the message then fails.
            for (std::uint64_t offset = 0;;) {
                const auto got = c.read_sequential(test.path, offset, test.size - offset,
                                                   [&](const std::uint8_t*, std::size_t s) {
                                                       received += s;
                                                   });
                if (got == 0) break;
                offset += got;
            }
        });
        // Taken before join(), so waiting for the thread is not counted. The join itself is needed
        // because the thread refers to flag, which ends with this round.
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        const std::string traced = ::testing::internal::GetCapturedStderr();
        ::unsetenv("VL_STORAGE_TRACE");
        EXPECT_EQ(traced.find("[storage]"), std::string::npos) << traced;
        EXPECT_EQ(outcome.message, "Storage operation cancelled");
        // Some bytes must have come, or the cancel would have hit the connection phase and not a
        // transfer.
        EXPECT_GT(received, 0u);
        EXPECT_LT(ended - cancel_at, std::chrono::milliseconds(1500));
        // A cancelled client refuses everything after.
        EXPECT_EQ(failure_of([&] { c.stat(test.path); }).message, "Storage operation cancelled");
    }
}

TEST_F(StorageClientTest, TraceLineNamesTheRequestAndNeverTheCredentials) {
    ::setenv("VL_STORAGE_TRACE", "", 1);
    ::testing::internal::CaptureStderr();
    {
        // The inner scope destroys the clients before the captured output is read, so anything
        // they write on closing is in it too.
        auto c = client(StorageAccess::apache_webdav);
        std::vector<std::uint8_t> buffer(65536);
        c.read("/clip.bin", 0, buffer.data(), 65536);
        c.stat("/clip.bin");
        for (const auto access : {StorageAccess::ftp, StorageAccess::openssh_sftp}) {
            Json endpoint = servers_->endpoint(access);
            auto good = StorageClient::create(endpoint, nullptr);
            good.list("/dir");
            // The wrong password contains the real one, so the single search at the end covers
            // both.
            endpoint["password"] = "wrong-" + servers_->password();
            auto bad = StorageClient::create(endpoint, nullptr);
            failure_of([&] { bad.stat("/clip.bin"); });
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("VL_STORAGE_TRACE");
    // 206 is Partial Content, the answer to a ranged request. The newline in the needle fixes
    // where the line ends.
    EXPECT_NE(err.find("[storage] protocol=webdav operation=read curl=0 status=206 bytes=65536 "
                       "overflow=0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[storage] protocol=webdav operation=stat-propfind curl=0 status=207 "),
              std::string::npos);
    EXPECT_NE(err.find("[storage] protocol=ftp operation=list curl=0 status=226"), std::string::npos)
        << err;
    // 67 is libcurl's code for a denied login, so this shows that a failed request is traced too.
    EXPECT_NE(err.find("[storage] protocol=sftp operation=stat-head curl=67 "), std::string::npos)
        << err;
    EXPECT_EQ(err.find(servers_->password()), std::string::npos);
}

TEST_F(StorageClientTest, WithoutTraceNothingIsWritten) {
    ::unsetenv("VL_STORAGE_TRACE");
    ::testing::internal::CaptureStderr();
    {
        auto c = client(StorageAccess::ftp);
        c.stat("/clip.bin");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[storage]"), std::string::npos);
}

// For /proc/self/fd the count includes the descriptor that the iterator itself has open. It is the
// same in each call, so differences stay exact.
std::size_t entries_in(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST_F(StorageClientTest, ClientsLeaveNoDescriptorsOrThreads) {
    // One round first: libraries' one-time state (libcurl, libsmbclient's
    // configuration) is not the clients' to release.
    const auto round = [&] {
        // Each access gets a client with its proper login and one with a wrong password, since the
        // error path must release its resources too.
        for (const auto& [name, access] : kAll) {
            auto c = client(access);
            c.stat("/clip.bin");
            c.list("/dir");
            Json endpoint = servers_->endpoint(access);
            endpoint["password"] = "wrong";
            auto bad = StorageClient::create(endpoint, nullptr);
            failure_of([&] { bad.stat("/clip.bin"); });
        }
    };
    round();
    const auto descriptors = entries_in("/proc/self/fd");
    const auto threads = entries_in("/proc/self/task");
    // Three rounds more, so even one descriptor left per round shows.
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
    EXPECT_TRUE(testing::threads_back_to(threads))
        << testing::thread_count() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace velvane

// The pinned reader's storage route against real WebDAV, FTP and SMB
// servers: clipped reads, a changed or vanished item, a file cut on the
// server and cancellation.
#include "media/remote_media_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "files/media_storage_route.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane {
namespace {

using testing::StorageAccess;
using testing::StorageServers;

// Larger than two full reads of 262144 bytes, so reading a whole file takes at least three: 262144
// + 262144 + 75712 = 600000.
constexpr std::uint64_t kSize = 600'000;

std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// Standard error of `action`, caught through a file.
std::string stderr_of(const std::function<void()>& action) {
    testing::TempDir temp;
    const auto path = temp.path() / "stderr";
    // Text already buffered has to go out through the old descriptor 2, or it would land in the
    // capture file.
    std::fflush(stderr);
    // This duplicate is the only way back to the real standard error. The restore below runs only
    // when `action` returns normally, so callers wrap throwing code in failure_of.
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    action();
    // Flushed while descriptor 2 still points at the file; anything left in the buffer would miss
    // the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return testing::read_file(path);
}

// Turns the outcome of `action` into text that a test can compare: "Error " plus the code for an
// Error, what() for other standard exceptions, and "none" when nothing was thrown.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return "Error " + e.code();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "none";
}

// One set of servers is started for the whole suite, and all three protocols see the same data
// directory. A file written there once can therefore be read through each of them.
class MediaReaderStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root nothing is started and servers_ stays null, so a test body must not run;
        // SetUp checks for root before each one.
        if (::geteuid() != 0) return;
        testing::StorageServersOptions options;
        options.servers = {testing::StorageServer::apache_webdav, testing::StorageServer::proftpd,
                           testing::StorageServer::samba};
        servers_ = new StorageServers(options);
        servers_->put_directory("folder");
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
        // The opener is process-wide state. It stays installed for each test of this suite until
        // TearDownTestSuite clears it.
        install_media_storage_route();
    }
    static void TearDownTestSuite() {
        // Cleared before the servers go, so that no later test can open storage through this
        // route. After an early return from SetUpTestSuite, servers_ is null and the delete does
        // nothing.
        install_storage_opener(nullptr);
        delete servers_;
        servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override { VL_REQUIRE_ROOT(); }

    // A fresh file per case, so a case that cuts it spoils no other.
    static std::string put(const std::string& name, std::uint64_t size = kSize) {
        // Mode 0644 lets a server process that runs under another account read the file, whatever
        // umask the test has.
        testing::write_seeded_file(servers_->data() / name, size, 9);
        ::chmod((servers_->data() / name).c_str(), 0644);
        // Read back from disk, so the expected bytes are the ones the servers have to deliver.
        return testing::read_file(servers_->data() / name);
    }
    // `size` is what the request claims, not what the server holds; tests pass a wrong value to
    // imitate an item that changed after it was listed.
    static MediaRequest request(StorageAccess access, const std::string& path, std::uint64_t size) {
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.remoteMedia =
            std::make_shared<RemoteMedia>(RemoteMedia{servers_->endpoint(access), path, size});
        return request;
    }

    static StorageServers* servers_;
};

StorageServers* MediaReaderStorage::servers_ = nullptr;

// The name goes into file names and failure messages, which tells the protocols apart when one
// iteration fails.
const std::vector<std::pair<const char*, StorageAccess>> kAccesses = {
    {"webdav", StorageAccess::apache_webdav},
    {"ftp", StorageAccess::ftp},
    {"smb", StorageAccess::smb},
};

TEST_F(MediaReaderStorage, ReadsAreClippedAtAQuarterMebibyteAndAtTheEnd) {
    for (const auto& [name, access] : kAccesses) {
        const std::string file = std::string("clip-") + name + ".bin";
        const std::string bytes = put(file);
        RemoteMediaReader reader(request(access, "/" + file, kSize), flag());
        EXPECT_EQ(reader.size, kSize) << name;
        // Four times the clip limit, so a result of at most 262144 comes from the reader and not
        // from the buffer size.
        std::vector<std::uint8_t> buffer(1 << 20);
        std::string all;
        while (true) {
            const auto n = reader.read(buffer.data(), buffer.size());
            ASSERT_GE(n, 0) << name;
            if (n == 0) break;
            EXPECT_LE(n, 262144) << name;
            all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(all == bytes) << name;
        EXPECT_EQ(reader.position, kSize);

        // Assigning `position` is how a caller seeks. From 599000 only 1000 bytes are left, so the
        // 1 MiB request is clipped to them.
        reader.position = kSize - 1000;
        EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 1000) << name;
        // A seek backwards to an odd offset, which shows that reads need neither sequential order
        // nor alignment.
        reader.position = 123457;
        ASSERT_EQ(reader.read(buffer.data(), 10), 10) << name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 10), bytes.substr(123457, 10));
        EXPECT_EQ(reader.read(buffer.data(), 0), 0);
    }
}

TEST_F(MediaReaderStorage, AChangedOrMissingItemIsRefusedAtOpen) {
    put("changed.bin");
    ::setenv("VL_STORAGE_TRACE", "1", 1);
    for (const auto& [name, access] : kAccesses) {
        std::string error;
        // The init-capture makes an ordinary variable of `access`, because C++17 does not allow a
        // structured binding to be captured directly.
        const auto traced = stderr_of([&, access = access] {
            // Claims 600001 bytes for a file of 600000; a difference of one byte must already be
            // refused in the constructor.
            error = failure_of([&] { RemoteMediaReader(request(access, "/changed.bin", kSize + 1), flag()); });
        });
        EXPECT_EQ(error, "Remote media size changed") << name;
        EXPECT_NE(traced.find("[storage] media-metadata-mismatch expected=600001 actual=600000 directory=0\n"),
                  std::string::npos)
            << name << ": " << traced;
        // The trace goes to standard error, so the server password must not appear in it.
        EXPECT_EQ(traced.find(servers_->password()), std::string::npos) << name;
    }
    // Only SMB and WebDAV report directories; a directory stat is refused.
    for (const auto access : {StorageAccess::smb, StorageAccess::apache_webdav}) {
        std::string error;
        const auto traced = stderr_of([&] {
            error = failure_of([&] { RemoteMediaReader(request(access, "/folder", 0), flag()); });
        });
        EXPECT_EQ(error, "Remote media size changed");
        EXPECT_NE(traced.find("directory=1\n"), std::string::npos) << traced;
    }
    ::unsetenv("VL_STORAGE_TRACE");
    // Size 1 is a mismatch as before, but with the variable unset the refusal must leave no trace
    // line.
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(failure_of([&] {
                                RemoteMediaReader(request(StorageAccess::smb, "/changed.bin", 1), flag());
                            }),
                            "Remote media size changed");
              }).find("media-metadata-mismatch"),
              std::string::npos)
        << "no trace line without VL_STORAGE_TRACE";
    // The client's own errors pass unchanged.
    for (const auto& [name, access] : kAccesses) {
        const auto outcome = failure_of([&, access = access] {
            RemoteMediaReader(request(access, "/missing.bin", 1), flag());
        });
        // rfind with position 0 is a prefix test, so the rest of the code may differ between
        // protocols.
        EXPECT_EQ(outcome.rfind("Error STORAGE_", 0), 0u) << name << ": " << outcome;
    }
}

TEST_F(MediaReaderStorage, AFileCutOnTheServerFailsTheReadAndKeepsThePosition) {
    for (const auto& [name, access] : kAccesses) {
        const std::string file = std::string("cut-") + name + ".bin";
        put(file);
        RemoteMediaReader reader(request(access, "/" + file, kSize), flag());
        // Cut to 300000 bytes only after the reader has accepted the size of 600000.
        std::filesystem::resize_file(servers_->data() / file, kSize / 2);
        // 450000 lies past the cut but inside the size the reader knows. Clipping alone therefore
        // cannot answer the read, and the server has to be asked.
        reader.position = kSize * 3 / 4;
        std::vector<std::uint8_t> buffer(65536);
        const auto outcome = failure_of([&] { reader.read(buffer.data(), buffer.size()); });
        // Protocols report the missing range differently: either the reader notices the short data
        // or the client raises its own storage error.
        EXPECT_TRUE(outcome == "Remote media truncated" || outcome.rfind("Error STORAGE_", 0) == 0)
            << name << ": " << outcome;
        // A failed read must not advance, so the caller can retry from the same offset.
        EXPECT_EQ(reader.position, kSize * 3 / 4) << name;
        reader.position = 0;
        EXPECT_EQ(reader.read(buffer.data(), 100), 100) << name << ": the reader stays usable";
    }
}

TEST_F(MediaReaderStorage, CancelledReaderReturnsMinusOne) {
    put("cancel.bin");
    for (const auto& [name, access] : kAccesses) {
        auto cancel = flag();
        RemoteMediaReader reader(request(access, "/cancel.bin", kSize), cancel);
        std::vector<std::uint8_t> buffer(4096);
        EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 4096) << name;
        cancel->store(true);
        // With the flag set before the call, read reports cancellation as -1 instead of throwing,
        // and the position stays at the 4096 bytes already delivered.
        EXPECT_EQ(reader.read(buffer.data(), buffer.size()), -1) << name;
        EXPECT_EQ(reader.position, 4096u);
    }
}

TEST(MediaReaderStorageRoute, WithoutAnOpenerStorageItemsAreRefused) {
    // Makes the result independent of whether another test installed an opener earlier. The test
    // needs no servers, so it stands outside the fixture and runs without root.
    install_storage_opener(nullptr);
    MediaRequest request;
    request.remoteMedia = std::make_shared<RemoteMedia>();
    EXPECT_EQ(failure_of([&] { RemoteMediaReader(request, flag()); }), "Remote storage is not available");
}

}  // namespace
}  // namespace velvane

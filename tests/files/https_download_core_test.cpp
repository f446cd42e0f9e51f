/*
 * Sends download requests to a Core and fetches a 300000-byte item over loopback from an HTTPS
 * server in the same process. Server prepares the item and the values a request needs, start_args
 * builds a valid request from them, and wait_for_end polls until the download has ended. The
 * single test keeps one Core and one staging folder throughout, so its steps depend on each other:
 * a download that is not released makes the next start BUSY.
 */
#include "files/https_download.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "facade/core.hpp"
#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "tests/facade/core_client.hpp"
#include "tests/support/harness.hpp"
#include "transport/identity.hpp"

// The core's download family over the real download and a real media server:
// one download at a time, BUSY even once it finished, STALE_TRANSFER for a
// missing download or another id, and the release deleting what is left.

namespace velvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ok;
using testing::outcome;

// The default member initializers below run before the constructor body, so store already exists
// when the body registers the item.
struct Server {
    explicit Server(const fs::path& folder) {
        fs::create_directories(folder / "identity");
        // Called for the identity.pem it leaves in the folder, which the next line reads.
        load_or_create_identity((folder / "identity").string());
        const std::string pem = testing::read_file(folder / "identity" / "identity.pem");
        // The BIO reads from pem's memory without copying it, so pem must outlive it. The
        // certificate belongs to this code and is freed once the fingerprint is taken.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        fingerprint = certificate_fingerprint(certificate);
        X509_free(certificate);
        BIO_free(bio);
        testing::write_file(folder / "item.bin", std::string(300000, 'v'));
        const Json item = store->register_media(make_file_source((folder / "item.bin").string()),
                                                "application/octet-stream", "item");
        // The path from the grant becomes the "target" of the download requests.
        target = store
                     ->grant(item.at("mediaId").get<std::string>(), "session", 3600,
                             MediaStore::Clock::now())
                     .at("path")
                     .get<std::string>();
        server = std::make_unique<HttpsServer>(store);
        // Port 0 lets the system pick a free port, so the real one has to be taken from the return
        // value.
        port = server->start("127.0.0.1", 0, pem, pem);
    }
    std::shared_ptr<MediaStore> store = std::make_shared<MediaStore>();
    std::unique_ptr<HttpsServer> server;
    std::string fingerprint;
    std::string target;
    std::uint16_t port = 0;
};

// A request that should succeed; failing cases change one field of the result. size must equal the
// length of item.bin written by Server.
Json start_args(const Server& server, const std::string& id, const fs::path& staging) {
    return Json{{"transferId", id},
                {"size", 300000},
                {"host", "127.0.0.1"},
                {"target", server.target},
                {"fingerprint", server.fingerprint},
                {"port", server.port},
                {"directory", staging.string()}};
}

// After 60 seconds it returns the last status, still "receiving", so a stuck download fails the
// caller's check of the state instead of hanging the test.
Json wait_for_end(Core& core, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json status = ok(core, "file.download.status", {{"transferId", id}});
    while (status.at("state") == "receiving" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        status = ok(core, "file.download.status", {{"transferId", id}});
    }
    return status;
}

// A missing folder gives the end iterator too, so it counts as empty.
bool empty_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::directory_iterator(folder, ec) == fs::directory_iterator();
}

TEST(HttpsDownloadCore, OneDownloadAtATimeAgainstARealServer) {
    testing::TempDir dir;
    // Declared before the core and so destroyed after it: the server outlasts any download the
    // core still holds.
    Server server(dir / "server");
    const fs::path staging = dir / "staging";
    Core core(testing::config("dst"));

    EXPECT_EQ(outcome(core, "file.download.start", start_args(server, "a", staging)),
              "NO_SESSION: File receive requires a receiver session");
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    // The start refused for want of a session left nothing behind: "a" is still unknown now that
    // there is one.
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "a"}}),
              "STALE_TRANSFER: Unknown file transfer");

    const Json started = ok(core, "file.download.start", start_args(server, "a", staging));
    EXPECT_EQ(started.at("transferId"), "a");
    EXPECT_EQ(started.at("size"), 300000);
    // Does not depend on timing: "a" may be running or already complete, and both hold the place.
    EXPECT_EQ(outcome(core, "file.download.start", start_args(server, "b", staging)),
              "BUSY: A download is already active");
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "b"}}),
              "STALE_TRANSFER: Unknown file transfer");
    // Naming another id must not disturb "a", which still completes below.
    EXPECT_EQ(outcome(core, "file.download.release", {{"transferId", "b"}}),
              "STALE_TRANSFER: Unknown file transfer");

    const Json done = wait_for_end(core, "a");
    ASSERT_EQ(done.at("state"), "complete") << done;
    const fs::path path = done.at("path").get<std::string>();
    EXPECT_EQ(testing::read_file(path), std::string(300000, 'v'));
    // Finished, not released: still busy.
    EXPECT_EQ(outcome(core, "file.download.start", start_args(server, "b", staging)),
              "BUSY: A download is already active");
    // An unknown operation is refused without ending the download, as the release of "a" still
    // succeeds afterwards.
    EXPECT_EQ(outcome(core, "file.download.rewind", {{"transferId", "a"}}),
              "UNSUPPORTED: Unknown download operation");

    // The release deletes a finished file that was not moved away.
    EXPECT_EQ(ok(core, "file.download.release", {{"transferId", "a"}}), Json::object());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "a"}}),
              "STALE_TRANSFER: Unknown file transfer");

    // A failed download holds the place as well until released.
    Json wrong_pin = start_args(server, "c", staging);
    wrong_pin["fingerprint"] = std::string(64, '0');
    // The start itself is accepted; the wrong fingerprint shows only later, as the state "failed".
    ok(core, "file.download.start", wrong_pin);
    EXPECT_EQ(wait_for_end(core, "c").at("state"), "failed");
    EXPECT_EQ(outcome(core, "file.download.start", start_args(server, "d", staging)),
              "BUSY: A download is already active");
    ok(core, "file.download.release", {{"transferId", "c"}});

    // A host that is no address literal is the core's internal error.
    Json name = start_args(server, "e", staging);
    name["host"] = "localhost";
    // A start that fails like this takes no place: the next one succeeds without a release.
    EXPECT_EQ(outcome(core, "file.download.start", name), "INTERNAL_ERROR: Operation failed");

    // Closing the session releases a running download and its staging file.
    ok(core, "file.download.start", start_args(server, "f", staging));
    // There is no wait before the close, so the download is normally still under way. The folder
    // is checked right after, so the file must be gone by the time the close returns.
    ok(core, "session.close");
    EXPECT_TRUE(empty_folder(staging));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "T"}});
    // A new session does not take over the old one's download.
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "f"}}),
              "STALE_TRANSFER: Unknown file transfer");
}

}  // namespace
}  // namespace velvane

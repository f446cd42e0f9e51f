// WebDAV replies shaped to hurt the XML reader (nesting tens of thousands
// deep, document types, entities, element floods), from a certificate-
// verified server, through every user of the reply reader: the storage
// client's stat and list, the remote download and the pinned media reader.
// Each must end in a clean storage failure, and the process must live on.
#include "files/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "files/media_storage_route.hpp"
#include "files/remote_download.hpp"
#include "media/remote_media_reader.hpp"
#include "tests/files/canned_https_server.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::CannedHttpsServer;
using testing::CannedReply;
namespace fs = std::filesystem;

// Exceptions that are not Error come back with the prefix "other", so a stray one, such as an
// allocation failure, shows as a mismatch in the comparison instead of passing for a storage
// failure.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.code() + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "none";
}

std::string multistatus(const std::string& inside) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" + inside +
           "</D:multistatus>";
}

// A valid response for /d/f (a 10-byte file), so only the hostile part of a
// reply can make it fail.
std::string file_response() {
    return "<D:response><D:href>/d/f</D:href><D:propstat><D:prop><D:resourcetype/>"
           "<D:getcontentlength>10</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK"
           "</D:status></D:propstat></D:response>";
}

// The reply that ended the program: 30,000 nested elements, about 210 KB.
std::string nested_30000() {
    std::string deep;
    // Each level costs seven bytes, three for the opening tag and four for the closing one, which
    // makes 210,000 in all.
    deep.reserve(30000 * 7);
    for (int i = 0; i < 30000; ++i) deep += "<x>";
    for (int i = 0; i < 30000; ++i) deep += "</x>";
    return multistatus(file_response() + deep);
}

// The reply itself is only about 45 KB: a 20,000-byte entity and 5,000 references of five bytes.
// Expanded, the href would grow to 100 MB, so a limit on the received size alone would not stop
// it.
std::string entity_flood() {
    std::string refs;
    for (int i = 0; i < 5000; ++i) refs += "&big;";
    return "<!DOCTYPE D:multistatus [<!ENTITY big \"" + std::string(20000, 'x') + "\">]>" +
           multistatus("<D:response><D:href>/d/f" + refs + "</D:href></D:response>");
}

// The 300,000 elements are siblings and take 1.2 MB. Nothing is nested deeply, so a depth bound
// alone would let them through.
std::string element_flood() {
    std::string many;
    for (int i = 0; i < 300000; ++i) many += "<e/>";
    return multistatus(file_response() + many);
}

// Content-Length matches the body exactly, so the reply arrives complete and a failure cannot be
// blamed on a truncated transfer.
CannedReply reply_207(const std::string& body) {
    return {"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
            body};
}

struct Hostile {
    const char* name;
    std::string body;
};

// The bodies are built on the first call and then shared by reference, so the three tests do not
// build the large strings again.
const std::vector<Hostile>& hostile_replies() {
    static const std::vector<Hostile> replies = {
        {"nested 30000", nested_30000()},
        {"entity flood", entity_flood()},
        {"undeclared entity", multistatus("<D:response><D:href>/d/&e;</D:href></D:response>")},
        {"element flood", element_flood()},
        {"parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]>" +
                                 multistatus(file_response())},
    };
    return replies;
}

// No storage server runs here. The fixture supplies a certificate and key for the canned servers
// and points SSL_CERT_FILE at the matching authority, so that the clients can verify them.
class StorageWebDavHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::StorageServersOptions keys_only;
        // An empty server set leaves just the key material in use.
        keys_only.servers = {};
        keys_ = new testing::StorageServers(keys_only);
        ::setenv("SSL_CERT_FILE", keys_->ca_file().c_str(), 1);
        install_media_storage_route();
    }
    static void TearDownTestSuite() {
        // The opener is process-wide state, so it is cleared here and does not outlast the suite.
        install_storage_opener(nullptr);
        delete keys_;
        keys_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    // Root "/d" makes the client's "/f" the same resource as the href /d/f in file_response.
    static Json endpoint(const CannedHttpsServer& server) {
        return {{"protocol", "webdav"}, {"host", "127.0.0.1"}, {"port", server.port()},
                {"root", "/d"},         {"username", "u"},     {"password", "p"}};
    }
    static testing::StorageServers* keys_;
};
testing::StorageServers* StorageWebDavHostile::keys_ = nullptr;

TEST_F(StorageWebDavHostile, StatAndListRefuseEveryHostileReply) {
    for (const auto& hostile : hostile_replies()) {
        SCOPED_TRACE(hostile.name);
        CannedHttpsServer server(keys_->certificate_and_key(), reply_207(hostile.body));
        auto client = StorageClient::create(endpoint(server), nullptr);
        // Stat and list report different messages, so each is checked against its own text.
        EXPECT_EQ(failure_of([&] { client.stat("/f"); }),
                  "STORAGE_FAILED Invalid WebDAV properties response");
        EXPECT_EQ(failure_of([&] { client.list("/"); }), "STORAGE_FAILED Invalid WebDAV response");
    }
    // Nesting up to the bound is still read.
    std::string allowed;
    // The 62 levels sit inside multistatus, which makes 63 open elements at the deepest point.
    // Keep this below the reader's bound if either changes.
    for (int i = 0; i < 62; ++i) allowed += "<x>";
    for (int i = 0; i < 62; ++i) allowed += "</x>";
    CannedHttpsServer server(keys_->certificate_and_key(),
                             reply_207(multistatus(file_response() + allowed)));
    auto client = StorageClient::create(endpoint(server), nullptr);
    EXPECT_EQ(client.stat("/f").at("size"), 10);
    // The nested elements beside the response are not responses themselves, so the listing still
    // has one entry.
    EXPECT_EQ(client.list("/").size(), 1u);
}

TEST_F(StorageWebDavHostile, TheDownloadFailsCleanly) {
    testing::TempDir temp;
    const fs::path staging = temp.path() / ".incoming";
    for (const auto& hostile : hostile_replies()) {
        SCOPED_TRACE(hostile.name);
        CannedHttpsServer server(keys_->certificate_and_key(), reply_207(hostile.body));
        // The size 10 agrees with the length in file_response, so a size mismatch cannot be what
        // fails the download.
        RemoteDownload download(RemoteMedia{endpoint(server), "/f", 10}, staging);
        std::string state;
        // The predicate stores each state it sees. If the wait runs out after 30 seconds, state
        // still holds "receiving" and the check below fails showing it.
        testing::wait_until(
            [&] { return (state = download.status().at("state").get<std::string>()) != "receiving"; },
            30s);
        EXPECT_EQ(state, "failed");
        EXPECT_EQ(download.status().at("received"), 0);
    }
    // Each download was destroyed at the end of its loop pass, so this looks at what remains after
    // all of them. A staging directory that was never created is as good as an empty one.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << "no staging file is left";
}

TEST_F(StorageWebDavHostile, ThePinnedReaderRefusesToOpen) {
    for (const auto& hostile : hostile_replies()) {
        SCOPED_TRACE(hostile.name);
        CannedHttpsServer server(keys_->certificate_and_key(), reply_207(hostile.body));
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.remoteMedia = std::make_shared<RemoteMedia>(RemoteMedia{endpoint(server), "/f", 10});
        // The flag stays false throughout, so cancellation cannot be the reason for the failure.
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        // The constructor itself must throw. The message is the one stat gives, not the one for a
        // listing.
        EXPECT_EQ(failure_of([&] { RemoteMediaReader reader(request, cancel); }),
                  "STORAGE_FAILED Invalid WebDAV properties response");
    }
}

}  // namespace
}  // namespace velvane

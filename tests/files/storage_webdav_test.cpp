// WebDAV stat and list through StorageClient: against apache2 and rclone,
// and against canned replies no real server sends.
#include "files/storage.hpp"

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/files/canned_https_server.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/failure_of.hpp"

namespace velvane {
namespace {

using testing::CannedHttpsServer;
using testing::CannedReply;
using testing::StorageAccess;
using testing::StorageServer;
using testing::StorageServers;

using testing::failure_of;
using testing::Outcome;

// Both real servers are started once for the suite. The tests with canned replies take only the
// certificate and key from this object, and SSL_CERT_FILE makes the client accept that certificate
// for real and canned servers alike.
class StorageWebDavTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::StorageServersOptions options;
        options.servers = {StorageServer::apache_webdav, StorageServer::rclone_webdav};
        servers_ = new StorageServers(options);
        servers_->put_file("media/a.bin", std::string(1234, 'a'));
        // Storing a file below sub also brings the directory into being, so the media folder has
        // exactly two entries, a.bin and sub.
        servers_->put_file("media/sub/b.bin", "b");
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete servers_;
        ::unsetenv("SSL_CERT_FILE");
    }
    static StorageServers* servers_;
};
StorageServers* StorageWebDavTest::servers_ = nullptr;

TEST_F(StorageWebDavTest, StatAndListOnBothServers) {
    for (const auto access : {StorageAccess::apache_webdav, StorageAccess::rclone_webdav}) {
        // The two roots reach the same files by different paths: with "/" the folder is "/media",
        // with "/media" it is "/". Results must be given relative to the root in both cases.
        for (const std::string root : {"/", "/media"}) {
            Json endpoint = servers_->endpoint(access);
            endpoint["root"] = root;
            auto client = StorageClient::create(endpoint, nullptr);
            const std::string dir = root == "/" ? "/media" : "/";
            const std::string file = root == "/" ? "/media/a.bin" : "/a.bin";
            const Json a = client.stat(file);
            // Whole objects are compared, so an extra or missing key fails too. Stat gives
            // modifiedMs as 0 here, while the listing below carries real times.
            EXPECT_EQ(a, (Json{{"path", file}, {"name", "a.bin"}, {"directory", false},
                               {"size", 1234}, {"modifiedMs", 0}}));
            const Json folder = client.stat(dir == "/" ? "/sub" : "/media/sub");
            EXPECT_EQ(folder["directory"], true);
            EXPECT_EQ(folder["size"], 0);
            const Json listing = client.list(dir);
            // A WebDAV listing at depth 1 also returns the folder itself. Two entries mean that
            // this one has been left out.
            ASSERT_EQ(listing.size(), 2u) << listing.dump();
            for (const auto& entry : listing) {
                const bool is_sub = entry["name"] == "sub";
                EXPECT_EQ(entry["directory"], is_sub);
                EXPECT_EQ(entry["size"], is_sub ? 0 : 1234);
                // A dir of "/" contributes nothing to the join; otherwise the expected path would
                // be "//sub" instead of "/sub".
                EXPECT_EQ(entry["path"], (dir == "/" ? "" : dir) + "/" +
                                             entry["name"].get<std::string>());
                // The bound is a moment in 2020 in milliseconds. A time left in seconds would be
                // about a thousand times too small and fail.
                EXPECT_GT(entry["modifiedMs"].get<std::uint64_t>(), 1'600'000'000'000ull);
            }
            EXPECT_EQ(failure_of([&] { client.stat(dir + "/missing"); }).code, "STORAGE_PATH");
        }
    }
}

std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" +
           responses + "</D:multistatus>";
}

// The status goes inside the propstat, where it applies to those properties only. A status for the
// whole response has to be written by hand, as one case below does. The href is inserted as it is,
// without escaping.
std::string response(const std::string& href, const std::string& props,
                     const std::string& status = "HTTP/1.1 200 OK") {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>" + status + "</D:status></D:propstat></D:response>";
}

// The empty resourcetype marks a plain file. Its length of 10 is the size that the successful stat
// cases expect.
const std::string kFile = "<D:resourcetype/><D:getcontentlength>10</D:getcontentlength>";
const std::string kFolder = "<D:resourcetype><D:collection/></D:resourcetype>";

// The extra text goes between the other headers, so it must end its own line with CRLF. An
// eight-byte body without the port marker gets "Content-Length: 8".
CannedReply reply(const std::string& status, const std::string& body,
                  const std::string& extra = "") {
    // A body naming the server's port changes length when the server fills
    // it in: such a body ends with the connection instead.
    const std::string length = body.find("@PORT@") == std::string::npos
                                   ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                   : "";
    return {"HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\n" + length + extra +
                "Connection: close\r\n\r\n",
            body};
}

// The operation can also be "stream", a sequential read of the first 8 bytes of /d/f. For a
// success, message holds the byte count for a read, and "directory" for a stat that should find a
// folder.
struct CannedCase {
    const char* name;
    CannedReply reply;
    const char* operation;  // "stat" of /d/f, "list" of /d, "read" of /d/f (8 bytes)
    std::string code;       // "" for success
    std::string message;    // error message, or the listing's size for a success
};

TEST_F(StorageWebDavTest, CannedRepliesGiveTheirMessages) {
    const std::string ms = "207 Multi-Status";
    // The same properties come twice, first under a 404 and then under a 200. A listing looks at
    // the first propstat only, so /d/f is dropped and just the /d/g added beside it is counted,
    // which gives "1".
    const std::string two_propstats =
        "<D:response><D:href>/d/f</D:href><D:propstat><D:prop>" + kFile +
        "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat><D:propstat><D:prop>" +
        kFile + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    // Here the 404 block is empty and the 200 block has the properties. Stat goes on to the later
    // propstat and must find size 10 there.
    const std::string later_propstat =
        "<D:response><D:href>/d/f</D:href><D:propstat><D:prop></D:prop><D:status>HTTP/1.1 404 "
        "Not Found</D:status></D:propstat><D:propstat><D:prop>" +
        kFile + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    // In the origin cases @PORT@ becomes the server's own port, so "elsewhere" differs in the host
    // alone. The href without a port stands for 443 and differs in the port alone. The check
    // covers every href in the reply, even one whose path is not the one asked for. The size
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    const std::vector<CannedCase> cases = {
        {"other-origin-host", reply(ms, multistatus(response("https://elsewhere:@PORT@/d/f", kFile))),
         "stat", "STORAGE_FAILED", "WebDAV property origin changed"},
        {"absolute-href-without-port-is-443",
         reply(ms, multistatus(response("https://127.0.0.1/d/f", kFile))), "stat", "STORAGE_FAILED",
         "WebDAV property origin changed"},
        {"origin-checked-for-other-paths-too",
         reply(ms, multistatus(response("https://other:@PORT@/x", kFile) + response("/d/f", kFile))),
         "stat", "STORAGE_FAILED", "WebDAV property origin changed"},
        {"same-origin-absolute-href",
         reply(ms, multistatus(response("https://127.0.0.1:@PORT@/d/f", kFile))), "stat", "", ""},
        {"doctype-stat", reply(ms, "<!DOCTYPE x>" + multistatus(response("/d/f", kFile))), "stat",
         "STORAGE_FAILED", "Invalid WebDAV properties response"},
        {"entity-stat", reply(ms, "<!ENTITY x \"y\">" + multistatus(response("/d/f", kFile))),
         "stat", "STORAGE_FAILED", "Invalid WebDAV properties response"},
        {"comment-list", reply(ms, "<!-- c -->" + multistatus(response("/d/f", kFile))), "list",
         "STORAGE_FAILED", "Invalid WebDAV response"},
        {"not-207-stat", reply("200 OK", multistatus(response("/d/f", kFile))), "stat",
         "STORAGE_FAILED", "Invalid WebDAV properties response"},
        {"no-multistatus-stat", reply(ms, "<?xml version=\"1.0\"?><x/>"), "stat", "STORAGE_PATH",
         "WebDAV properties do not contain the requested path"},
        {"no-multistatus-list", reply(ms, "<?xml version=\"1.0\"?><x/>"), "list", "", "0"},
        {"200-for-a-range-fitting", reply("200 OK", "12345678"), "read", "STORAGE_FAILED",
         "Storage server does not honor byte ranges"},
        {"200-for-a-range-longer", reply("200 OK", std::string(100, 'x')), "read", "STORAGE_FAILED",
         "Storage operation failed: Failed writing received data to disk/application"},
        {"200-for-a-sequential-range", reply("200 OK", "12345678"), "stream", "STORAGE_FAILED",
         "Storage server does not honor byte ranges"},
        {"206-other-range",
         reply("206 Partial Content", "12345678", "Content-Range: bytes 1-8/100\r\n"), "read",
         "STORAGE_FAILED", "Storage server does not honor byte ranges"},
        {"206-right-range",
         reply("206 Partial Content", "12345678", "Content-Range: bytes 0-7/100\r\n"), "read", "",
         "8"},
        {"redirect-stat", reply("301 Moved", "", "Location: https://127.0.0.1/x\r\n"), "stat",
         "STORAGE_FAILED", "Invalid WebDAV properties response"},
        {"redirect-list", reply("302 Found", "", "Location: https://127.0.0.1/x\r\n"), "list",
         "STORAGE_FAILED", "Invalid WebDAV response"},
        {"first-propstat-only-in-list", reply(ms, multistatus(two_propstats + response("/d/g", kFile))),
         "list", "", "1"},
        {"any-propstat-in-stat", reply(ms, multistatus(later_propstat)), "stat", "", ""},
        {"entry-outside-folder",
         reply(ms, multistatus(response("/d/", kFolder) + response("/e/f", kFile))), "list",
         "STORAGE_FAILED", "WebDAV entry outside requested directory"},
        {"white-space-href-list", reply(ms, multistatus(response(" /d/f ", kFile))), "list",
         "STORAGE_FAILED", "Invalid remote path"},
        {"white-space-href-stat", reply(ms, multistatus(response("\n /d/f\t", kFile))), "stat", "",
         ""},
        {"collection-stat-ignores-length",
         reply(ms, multistatus(response("/d/f/", kFolder + "<D:getcontentlength>99</D:getcontentlength>"))),
         "stat", "", "directory"},
        {"no-size", reply(ms, multistatus(response("/d/f", "<D:resourcetype/>"))), "stat",
         "STORAGE_FAILED", "WebDAV file size unavailable"},
        {"bad-size", reply(ms, multistatus(response("/d/f", "<D:getcontentlength>1e3</D:getcontentlength>"))),
         "stat", "STORAGE_FAILED", "Invalid WebDAV file size"},
        {"huge-size",
         reply(ms, multistatus(response(
                       "/d/f", "<D:getcontentlength>9223372036854775808</D:getcontentlength>"))),
         "stat", "STORAGE_FAILED", "WebDAV file is too large"},
        {"failed-response-status-skipped",
         reply(ms, multistatus("<D:response><D:href>/d/f</D:href><D:status>HTTP/1.1 404 x</D:status>"
                               "</D:response>")),
         "stat", "STORAGE_PATH", "WebDAV properties do not contain the requested path"},
        {"401", reply("401 Unauthorized", ""), "stat", "STORAGE_AUTH",
         "Storage authentication or permission denied"},
        {"404-list", reply("404 Not Found", ""), "list", "STORAGE_PATH",
         "Storage path not found or inaccessible"},
    };
    const std::string pem = servers_->certificate_and_key();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case has its own server, whose port is known only once it has been constructed, so
        // the endpoint is built after it.
        CannedHttpsServer server(pem, test.reply);
        const Json endpoint = {{"protocol", "webdav"}, {"host", "127.0.0.1"},
                               {"port", server.port()}, {"root", "/d"},
                               {"username", "u"},       {"password", "p"}};
        auto client = StorageClient::create(endpoint, nullptr);
        const std::string op = test.operation;
        Json result;
        std::string streamed;
        // Only the operation runs inside failure_of. Result is assigned when the call returns, so
        // it stays null after a failure and must be examined only in the success branch.
        const auto outcome = failure_of([&] {
            // Stat trims white space around an href, so "\n /d/f\t" is found. Redirects are not
            // followed: a 301 is simply not the 207 that stat requires.
            if (op == "stat") result = client.stat("/f");
            // A listing does not trim, so " /d/f " is an invalid path. One entry outside the
            // folder, such as /e/f under /d, fails the whole listing rather than being skipped.
            if (op == "list") result = client.list("/");
            if (op == "read") {
                std::uint8_t buffer[8];
                // Eight bytes from offset 0 must be answered by a 206 for bytes 0-7; one for 1-8
                // is refused although its length fits. With status 200, a body of 8 bytes is
                // refused for ignoring the range, while one of 100 bytes fails earlier, when it
                // overruns the buffer during the transfer.
                result = client.read("/f", 0, buffer, 8);
            }
            if (op == "stream") {
                result = client.read_sequential("/f", 0, 8,
                                                [&](const std::uint8_t* b, std::size_t n) {
                                                    // Whatever reaches the sink is recorded, so the
                                                    // check after the branches can tell whether bytes
                                                    // were handed over before the refusal.
                                                    streamed.append(reinterpret_cast<const char*>(b), n);
                                                });
            }
        });
        // An empty expected code stands for success, which the shared failure_of reports as
        // "(none)".
        if (test.code.empty()) {
            ASSERT_EQ(outcome.code, "(none)") << outcome.message;
            if (op == "list") {
                EXPECT_EQ(std::to_string(result.size()), test.message);
            }
            if (op == "read") {
                // The byte count was stored as a JSON number, so its dump is plain digits, "8" for
                // a full read.
                EXPECT_EQ(result.dump(), test.message);
            }
            // The folder case must be tested first, since the other stat successes expect a file
            // of 10 bytes. Its reply claims a length of 99, which has to be ignored in favour of
            // 0.
            if (op == "stat" && test.message == "directory") {
                EXPECT_EQ(result["directory"], true);
                EXPECT_EQ(result["size"], 0);
            } else if (op == "stat") {
                EXPECT_EQ(result["size"], 10);
                // The path is the one the client asked for, whether the href was absolute, had
                // white space around it or came in a later propstat.
                EXPECT_EQ(result["path"], "/f");
            }
        } else {
            EXPECT_EQ(outcome.code, test.code) << outcome.message;
            EXPECT_EQ(outcome.message, test.message);
        }
        // A refused range hands nothing to the sink.
        EXPECT_TRUE(streamed.empty());
    }
}

// The folder's own response comes first, so the reply holds count + 1 responses. With 10,000 files
// the listing must still succeed, which shows that the folder is not counted against the limit.
std::string many_entries(std::size_t count) {
    std::string responses = response("/d/", kFolder);
    for (std::size_t i = 0; i < count; ++i) responses += response("/d/f" + std::to_string(i), kFile);
    return multistatus(responses);
}

TEST_F(StorageWebDavTest, TenThousandCannedEntriesListedOneMoreRefused) {
    const std::string pem = servers_->certificate_and_key();
    // The two counts lie on either side of the limit. With 10,001 files the listing fails as a
    // whole; it is not cut to the first 10,000.
    for (const std::size_t count : {10000u, 10001u}) {
        CannedHttpsServer server(pem, reply("207 Multi-Status", many_entries(count)));
        auto client = StorageClient::create({{"protocol", "webdav"}, {"host", "127.0.0.1"},
                                             {"port", server.port()}, {"root", "/d"}},
                                            nullptr);
        if (count == 10000) {
            EXPECT_EQ(client.list("/").size(), 10000u);
        } else {
            EXPECT_EQ(failure_of([&] { client.list("/"); }).message, "Directory exceeds entry limit");
        }
    }
}

TEST_F(StorageWebDavTest, ServedOverIpv6Too) {
    // The href has the address in brackets, as a URL requires, while the endpoint below gives it
    // bare. The origin check must take the two for the same host.
    CannedHttpsServer server(servers_->certificate_and_key(),
                             reply("207 Multi-Status",
                                   multistatus(response("https://[::1]:@PORT@/d/f", kFile))),
                             "::1");
    auto client = StorageClient::create(
        {{"protocol", "webdav"}, {"host", "::1"}, {"port", server.port()}, {"root", "/d"}}, nullptr);
    EXPECT_EQ(client.stat("/f")["size"], 10);
    // This has to stop the test when nothing was recorded, because front() on an empty vector is
    // undefined.
    ASSERT_FALSE(server.requests().empty());
    // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
    // request begins with this line.
    EXPECT_EQ(server.requests().front().rfind("PROPFIND /d/f HTTP/1.1\r\n", 0), 0u)
        << server.requests().front();
}

TEST_F(StorageWebDavTest, OversizedRepliesFailAtTheirCeiling) {
    const std::string pem = servers_->certificate_and_key();
    // 4 MiB and a bit of white space inside an otherwise valid listing.
    const std::string flood = multistatus(std::string(4 * 1024 * 1024 + 10, ' '));
    for (const std::string op : {"stat", "list"}) {
        CannedHttpsServer server(pem, reply("207 Multi-Status", flood));
        auto client = StorageClient::create(
            {{"protocol", "webdav"}, {"host", "127.0.0.1"}, {"port", server.port()}}, nullptr);
        const auto outcome = failure_of([&] {
            if (op == "stat") client.stat("/f");
            if (op == "list") client.list("/");
        });
        // This is the transfer's own write failure, not a message about an invalid reply, so the
        // download was broken off before any XML was looked at.
        EXPECT_EQ(outcome.message,
                  "Storage operation failed: Failed writing received data to disk/application")
            << op;
    }
}

TEST_F(StorageWebDavTest, SilentServersTimeOutAndCancelEndsTheWait) {
    const std::string pem = servers_->certificate_and_key();
    // The headers promise 100 bytes for the range 0-99 and none follow. The clients therefore get
    // a plausible start and then wait for data that does not come.
    CannedReply silent{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n"
                       "Content-Length: 100\r\n\r\n",
                       "", true};
    CannedHttpsServer server(pem, silent);
    const Json endpoint = {{"protocol", "webdav"}, {"host", "127.0.0.1"}, {"port", server.port()}};
    // Each thread writes only its own string and duration, and the test reads them after the
    // joins, so no lock is needed.
    std::string stat_outcome, stream_outcome, cancel_outcome;
    std::chrono::steady_clock::duration stat_took{}, stream_took{};
    // The two 15 s limits run side by side.
    std::thread stat_thread([&] {
        auto client = StorageClient::create(endpoint, nullptr);
        const auto start = std::chrono::steady_clock::now();
        stat_outcome = failure_of([&] { client.stat("/f"); }).message;
        stat_took = std::chrono::steady_clock::now() - start;
    });
    std::thread stream_thread([&] {
        auto client = StorageClient::create(endpoint, nullptr);
        const auto start = std::chrono::steady_clock::now();
        stream_outcome = failure_of([&] {
            // The sink ignores its input, since no byte is expected to arrive before the timeout.
            client.read_sequential("/f", 0, 100, [](const std::uint8_t*, std::size_t) {});
        }).message;
        stream_took = std::chrono::steady_clock::now() - start;
    });
    // The client and the canceller share this flag. It is set from another thread because the
    // test's own thread is blocked in read.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto client = StorageClient::create(endpoint, flag);
    std::thread canceller([&] {
        // Half a second gives the read time to connect and begin waiting, so the flag interrupts a
        // running transfer rather than one not yet started.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        flag->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t buffer[100];
    cancel_outcome = failure_of([&] { client.read("/f", 0, buffer, 100); }).message;
    const auto cancel_took = std::chrono::steady_clock::now() - start;
    // All threads are joined before the first check. They use locals of this test, and destroying
    // a thread that is still joinable would end the process.
    canceller.join();
    stat_thread.join();
    stream_thread.join();
    EXPECT_EQ(cancel_outcome, "Storage operation cancelled");
    // The limit includes the 500 ms before the flag is set, which leaves about 1.5 s to notice it.
    // It is far below the 15 s timeout, so a read that merely timed out cannot pass.
    EXPECT_LT(cancel_took, std::chrono::milliseconds(2000));
    // Only the beginning of the message is compared, so details that may follow it do not matter.
    EXPECT_EQ(stat_outcome.rfind("Storage operation failed: Timeout was reached", 0), 0u) << stat_outcome;
    EXPECT_EQ(stream_outcome.rfind("Storage operation failed: Timeout was reached", 0), 0u)
        << stream_outcome;
    // One second of slack below the 15 s limit allows for timer differences and still rules out a
    // call that gave up early.
    EXPECT_GE(stat_took, std::chrono::seconds(14));
    EXPECT_GE(stream_took, std::chrono::seconds(14));
}

TEST_F(StorageWebDavTest, RequestUrlsAreEncodedBelowTheRoot) {
    // Every request gets a 404, because only what the client sends matters here. The failures are
    // caught and their outcomes dropped.
    CannedHttpsServer server(servers_->certificate_and_key(), reply("404 Not Found", ""));
    auto client = StorageClient::create({{"protocol", "webdav"}, {"host", "127.0.0.1"},
                                         {"port", server.port()}, {"root", "/media"}},
                                        nullptr);
    failure_of([&] { client.stat("/a b/c\xc3\xa9~_-.x"); });
    failure_of([&] { client.list("/"); });
    auto top = StorageClient::create(
        {{"protocol", "webdav"}, {"host", "127.0.0.1"}, {"port", server.port()}}, nullptr);
    failure_of([&] { top.list("/"); });
    const auto requests = server.requests();
    // Three operations must make exactly three requests, so a 404 is not retried. The indexes
    // below depend on that order.
    ASSERT_EQ(requests.size(), 3u);
    // The space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9. Slashes stay as
    // separators, and the characters ~ _ - . are left alone.
    EXPECT_EQ(requests[0].rfind("PROPFIND /media/a%20b/c%C3%A9~_-.x HTTP/1.1\r\n", 0), 0u) << requests[0];
    // Depth 0 asks about the resource itself, which is what stat needs. The listing below sends
    // depth 1 to include the folder's direct children.
    EXPECT_NE(requests[0].find("\r\nDepth: 0\r\n"), std::string::npos);
    // A listing adds a slash after the folder, so root "/media" and path "/" give "/media/".
    EXPECT_EQ(requests[1].rfind("PROPFIND /media/ HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_NE(requests[1].find("\r\nDepth: 1\r\n"), std::string::npos);
    // Without a root the path is "/" already, and the slash added for a listing makes it "//".
    EXPECT_EQ(requests[2].rfind("PROPFIND // HTTP/1.1\r\n", 0), 0u) << requests[2];
    // The Basic header is sent even though this endpoint names neither a user nor a password.
    EXPECT_NE(requests[2].find("Authorization: Basic "), std::string::npos);
}

}  // namespace
}  // namespace velvane

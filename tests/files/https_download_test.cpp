/*
 * Runs HttpsDownload over loopback TLS, first against the project's own media server and then
 * against a canned server that replays fixed bytes. A typical test builds the JSON arguments,
 * constructs a download, which starts the transfer, and polls status() until the state leaves
 * "receiving". The download owns its file in the staging folder, so a test that wants to keep the
 * bytes must move them out before destroying the object. Identities are generated in each test's
 * temporary folder, so the pin given to the client can match the server's certificate or miss it
 * on purpose.
 */
#include "files/https_download.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/error.hpp"
#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "tests/files/canned_https_server.hpp"
#include "tests/support/file_digest.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"
#include "transport/identity.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A device identity made in its own folder: the PEM text and its pin.
struct Identity {
    // The PEM text is read back from the file that load_or_create_identity leaves in the folder.
    // PEM_read_bio_X509 passes over blocks of other types until it finds the certificate, so the
    // text may hold more than that one block.
    explicit Identity(const fs::path& folder) {
        fs::create_directories(folder);
        load_or_create_identity(folder.string());
        pem = testing::read_file(folder / "identity.pem");
        // A memory BIO reads straight from the string without copying it, so pem must stay
        // unchanged until BIO_free.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        fingerprint = certificate_fingerprint(certificate);
        // Both OpenSSL objects are owned here and may go only once the fingerprint string has been
        // derived.
        X509_free(certificate);
        BIO_free(bio);
    }
    // The whole file text: HttpsServer::start takes it for two of its arguments, the canned server
    // for one.
    std::string pem;
    // Compared exactly by the client; a change of letter case alone is enough to make a download
    // fail.
    std::string fingerprint;
};

// The error_code overload turns a folder that cannot be opened into an empty list instead of an
// exception. An empty result therefore means "nothing in it" or "no such folder", and the checks
// below accept both.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
    return found;
}

// Values go in unchecked, so a test can pass a wrong pin or size. The host is the bare address,
// with no brackets or port. The transfer id is constant, which lets a later test check that
// status() echoes it.
Json download_args(const std::string& host, std::uint16_t port, const std::string& target,
                   const std::string& fingerprint, std::uint64_t size, const fs::path& directory) {
    return Json{{"transferId", "0123456789abcdef0123456789abcdef"},
                {"size", size},
                {"host", host},
                {"target", target},
                {"fingerprint", fingerprint},
                {"port", port},
                {"directory", directory.string()}};
}

// Polls until the download leaves "receiving" (bounded).
Json wait_for_end(const HttpsDownload& download, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Read once before the loop, so a download that has already ended returns without a sleep.
    Json status = download.status();
    while (status.at("state") == "receiving" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        status = download.status();
    }
    // After the deadline this is the last snapshot, still "receiving", so the caller's state check
    // fails instead of the test hanging.
    return status;
}

// Our own media server with one published file.
struct MediaServer {
    // The default member initializers have already created the store when this body runs.
    // Destruction goes in reverse order of declaration, so the server ends before the store and
    // the identity.
    explicit MediaServer(const fs::path& folder) : identity(folder / "identity") {
        server = std::make_unique<HttpsServer>(store);
        // Port 0 lets the system choose a free port; the returned number is the one clients must
        // use.
        port = server->start("127.0.0.1", 0, identity.pem, identity.pem);
    }
    // Publishes the file and grants it to a test session; returns the target.
    std::string publish(const fs::path& file) {
        // Registering yields a mediaId, and the grant for that id yields the path. The client
        // requests this path, not the file's own location.
        const Json item = store->register_media(make_file_source(file.string()),
                                                "application/octet-stream", "item");
        const Json grant = store->grant(item.at("mediaId").get<std::string>(), "session", 3600,
                                        MediaStore::Clock::now());
        return grant.at("path").get<std::string>();
    }
    Identity identity;
    std::shared_ptr<MediaStore> store = std::make_shared<MediaStore>();
    std::unique_ptr<HttpsServer> server;
    std::uint16_t port = 0;
};

TEST(HttpsDownload, LargeFileFromOurMediaServerArrivesIntact) {
    TempDir dir;
    MediaServer media(dir / "server");
    // 100 shifted left by 20 is 104,857,600 bytes, enough for many reads and progress updates.
    const std::uint64_t size = std::uint64_t{100} << 20;
    const fs::path source = dir / "source.bin";
    testing::write_seeded_file(source, size, 7);
    const std::string target = media.publish(source);
    // Neither "received" nor ".incoming" exists yet, so the download has to create both levels.
    const fs::path staging = dir / "received" / ".incoming";

    // Held by pointer so the test decides when the release happens, after the file has been moved
    // out.
    auto download = std::make_unique<HttpsDownload>(
        download_args("127.0.0.1", media.port, target, media.identity.fingerprint, size, staging));
    const Json status = wait_for_end(*download);
    ASSERT_EQ(status.at("state"), "complete") << status;
    EXPECT_EQ(status.at("received"), size);
    EXPECT_EQ(status.at("size"), size);
    EXPECT_GT(status.at("speed").get<double>(), 0.0);
    const fs::path path = status.at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), staging);
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(testing::file_sha256(path), testing::file_sha256(source));

    // A finished file has to be moved away before the release.
    fs::rename(path, dir / "kept.bin");
    // Destruction deletes what is still in staging. The renamed file survives because it is no
    // longer at the path the download knows.
    download.reset();
    EXPECT_TRUE(entries(staging).empty());
    EXPECT_EQ(fs::file_size(dir / "kept.bin"), size);
}

TEST(HttpsDownload, OnlyTheExactLeafPinIsAccepted) {
    TempDir dir;
    MediaServer media(dir / "server");
    const fs::path source = dir / "source.bin";
    testing::write_seeded_file(source, 100000, 3);
    const std::string target = media.publish(source);
    const Identity other(dir / "other");
    // The upper-case pin spells the same hash value, so accepting it would mean the comparison
    // ignores case.
    std::string upper = media.identity.fingerprint;
    // std::toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A fingerprint made only of digits would not change, and the "upper case" entry would then be
    // the right pin.
    ASSERT_NE(upper, media.identity.fingerprint);

    // All three pins are 64 characters long, so they pass the constructor's length check and must
    // fail during the transfer, not at the start.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"another identity", other.fingerprint},
        {"upper case", upper},
        {"not hex", std::string(64, 'z')},
    };
    for (const auto& [name, pin] : cases) {
        SCOPED_TRACE(name);
        // to_string gets an integer here, so 'z' gives "staging-122". Pins with the same first
        // character would share a folder, which does not matter because each case must leave it
        // empty.
        const fs::path staging = dir / ("staging-" + std::to_string(pin[0]));
        {
            // The inner scope separates two checks: the failure itself must remove the file while
            // the object still lives, and destruction must not bring anything back.
            HttpsDownload download(
                download_args("127.0.0.1", media.port, target, pin, 100000, staging));
            const Json status = wait_for_end(download);
            EXPECT_EQ(status.at("state"), "failed");
            EXPECT_EQ(status.at("path"), "");
            EXPECT_TRUE(entries(staging).empty()) << "no staging file after a failure";
        }
        EXPECT_TRUE(entries(staging).empty());
    }
    // The same server with the right pin works, so the refusals were the pin's.
    const fs::path staging = dir / "good";
    HttpsDownload download(download_args("127.0.0.1", media.port, target,
                                         media.identity.fingerprint, 100000, staging));
    EXPECT_EQ(wait_for_end(download).at("state"), "complete");
}

// One scripted reply and the outcome it must produce.
struct CannedCase {
    std::string name;
    std::string head;
    std::string body;
    // The size the client is told to expect, which may disagree with the Content-Length in head.
    std::uint64_t size;
    // When set, the server goes silent after its bytes, so the client's step expiry has to end the
    // transfer.
    bool stall;
    std::string state;    // expected end state
    std::string content;  // the file's bytes when complete
};

TEST(HttpsDownload, RepliesACorrectServerNeverSendsFailTheDownload) {
    TempDir dir;
    const Identity identity(dir / "identity");
    // The line is 10 + 9000 + 2 = 9012 bytes, which alone exceeds the limit of 8192.
    const std::string big_header = "X-Filler: " + std::string(9000, 'a') + "\r\n";
    // Success needs status 200, a Content-Length equal to the expected size, and that many body
    // bytes. With size 5, a length of 4 fails although the body "hell" matches its own header, and
    // a length of 5 with only "hel" sent fails as well. Size 0 with length 0 is a valid empty
    // file.
    const std::vector<CannedCase> cases = {
        {"200 with the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", 5, false,
         "complete", "hello"},
        {"empty file", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0, false, "complete",
         ""},
        {"206",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nContent-Length: 5\r\n\r\n",
         "hello", 5, false, "failed", ""},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", "hello", 5, false, "failed",
         ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n", 5, false, "failed", ""},
        {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "hello", 5, false, "failed",
         ""},
        {"shorter length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "hell", 5, false,
         "failed", ""},
        {"longer length", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "hello!", 5, false,
         "failed", ""},
        {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", 5, false, "failed",
         ""},
        {"header over 8 KiB", "HTTP/1.1 200 OK\r\n" + big_header + "Content-Length: 5\r\n\r\n",
         "hello", 5, false, "failed", ""},
        {"stall in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he", 5, true,
         "failed", ""},
        {"stall before the header", "", "", 5, true, "failed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps requests() down to what this one download sent.
        testing::CannedHttpsServer server(identity.pem, {c.head, c.body, c.stall});
        const fs::path staging = dir / "staging";
        // Path and query must reach the request line unchanged, which the comparison at the end of
        // the loop checks.
        const std::string target =
            "/media/" + std::string(32, 'a') + "?token=" + std::string(64, 'b');
        {
            // The 300 ms step expiry replaces the 15 s default, so the two stalling cases end
            // quickly.
            HttpsDownload download(download_args("127.0.0.1", server.port(), target,
                                                 identity.fingerprint, c.size, staging),
                                   300ms);
            const Json status = wait_for_end(download);
            ASSERT_EQ(status.at("state"), c.state) << status;
            if (c.state == "complete") {
                const fs::path path = status.at("path").get<std::string>();
                EXPECT_EQ(testing::read_file(path), c.content);
                EXPECT_EQ(status.at("received"), c.size);
            } else {
                EXPECT_EQ(status.at("path"), "");
                EXPECT_TRUE(entries(staging).empty()) << "no staging file after a failure";
            }
        }
        EXPECT_TRUE(entries(staging).empty()) << "the release deletes what is left";
        const auto requests = server.requests();
        // Exactly one request, also after a failure: the download does not retry.
        ASSERT_EQ(requests.size(), 1u);
        // The whole request is compared byte for byte. Host carries no port although the server
        // listens on a chosen one, and "identity" asks for an unencoded body, so its length can be
        // held against the file size.
        EXPECT_EQ(requests[0], "GET " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: "
                                   "identity\r\n\r\n");
    }
}

TEST(HttpsDownload, AnIpv6HostIsBracketedWithoutItsZone) {
    TempDir dir;
    const Identity identity(dir / "identity");
    std::unique_ptr<testing::CannedHttpsServer> server;
    try {
        // Built inside the try because a machine without "::1" cannot bind the address; that case
        // skips the test instead of failing it.
        server = std::make_unique<testing::CannedHttpsServer>(
            identity.pem,
            testing::CannedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", false},
            "::1");
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    HttpsDownload download(
        download_args("::1", server->port(), "/media/x", identity.fingerprint, 2, dir / "staging"));
    EXPECT_EQ(wait_for_end(download).at("state"), "complete");
    // Must stop the test on a mismatch, since the next check indexes the first request.
    ASSERT_EQ(server->requests().size(), 1u);
    // The line breaks on both sides are part of the search, so a port after the bracket would not
    // match.
    EXPECT_NE(server->requests()[0].find("\r\nHost: [::1]\r\n"), std::string::npos)
        << server->requests()[0];
}

TEST(HttpsDownload, StartErrorsComeBackBeforeAnythingIsCreated) {
    TempDir dir;
    const fs::path staging = dir / "staging";
    // A complete set of valid arguments. Each case spoils one member of it, so the expected
    // message belongs to that member alone.
    const Json good =
        download_args("127.0.0.1", 443, "/media/x?token=y", std::string(64, 'a'), 1, staging);
    struct Case {
        std::string name;
        std::string key;
        Json value;        // null: the member is removed
        std::string code;  // empty: the failure is not an Error
        std::string message;
    };
    // The limits are tested one step outside: 2^63 for the size, 63 and 65 digits for the pin,
    // 65536 for the port. Port 0 is a valid integer and so gets a message of its own. A host must
    // be a numeric address: "localhost" and an address with a port are refused by an exception
    // that is not an Error.
    const std::vector<Case> cases = {
        {"no transfer id", "transferId", nullptr, "INVALID_ARGUMENT",
         "Expected string: transferId"},
        {"negative size", "size", -1, "INVALID_ARGUMENT", "Negative integer: size"},
        {"size beyond 2^63-1", "size", 9223372036854775808ULL, "INVALID_ARGUMENT",
         "Integer exceeds limit: size"},
        {"no host", "host", nullptr, "INVALID_ARGUMENT", "Expected string: host"},
        {"long host", "host", std::string(257, '1'), "INVALID_ARGUMENT", "Invalid string: host"},
        {"no target", "target", nullptr, "INVALID_ARGUMENT", "Expected string: target"},
        {"other prefix", "target", "/files/x", "INVALID_ARGUMENT", "Invalid file endpoint"},
        {"space in target", "target", "/media/a b", "INVALID_ARGUMENT", "Invalid file endpoint"},
        {"CR in target", "target", "/media/a\rb", "INVALID_ARGUMENT", "Invalid file endpoint"},
        {"LF in target", "target", "/media/a\nb", "INVALID_ARGUMENT", "Invalid file endpoint"},
        {"63-digit pin", "fingerprint", std::string(63, 'a'), "INVALID_ARGUMENT",
         "Invalid file endpoint"},
        {"65-digit pin", "fingerprint", std::string(65, 'a'), "INVALID_ARGUMENT",
         "Invalid file endpoint"},
        {"port 0", "port", 0, "INVALID_ARGUMENT", "Invalid file port"},
        {"port 65536", "port", 65536, "INVALID_ARGUMENT", "Integer exceeds limit: port"},
        {"no port", "port", nullptr, "INVALID_ARGUMENT", "Expected integer: port"},
        {"host name", "host", "localhost", "", ""},
        {"host with port", "host", "127.0.0.1:443", "", ""},
        {"no directory", "directory", nullptr, "INVALID_ARGUMENT", "Expected string: directory"},
        {"directory not UTF-8", "directory", (dir / "a\xff").string(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = good;
        if (c.value.is_null()) {
            args.erase(c.key);
        } else {
            args[c.key] = c.value;
        }
        try {
            HttpsDownload download(args);
            ADD_FAILURE() << "the start must fail";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const std::exception& error) {
            // Reaching this handler is right only for cases with an empty code; one that expected
            // an Error fails here.
            EXPECT_EQ(c.code, "") << error.what();
        }
        EXPECT_FALSE(fs::exists(staging));
        // Looks at the whole temporary folder because the non-UTF-8 case names a directory other
        // than staging.
        EXPECT_EQ(entries(dir.path()).size(), 0u);
    }
}

TEST(HttpsDownload, ReleaseMidWayReturnsPromptlyAndLeavesNothing) {
    TempDir dir;
    const Identity identity(dir / "identity");
    // Header and two of five bytes, then silence: only the release ends it
    // before the default 15 s step expiry.
    testing::CannedHttpsServer server(identity.pem,
                                      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he", true});
    const fs::path staging = dir / "staging";
    auto download = std::make_unique<HttpsDownload>(
        download_args("127.0.0.1", server.port(), "/media/x", identity.fingerprint, 5, staging));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Two received bytes prove that the header was accepted and the body has begun, so the release
    // hits a read that is waiting for more.
    while (download->status().at("received") != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const Json status = download->status();
    ASSERT_EQ(status.at("received"), 2) << status;
    EXPECT_EQ(status.at("state"), "receiving");
    // The partial file must exist now, otherwise the empty folder after the release would prove
    // nothing.
    EXPECT_EQ(entries(staging).size(), 1u);

    const auto before = std::chrono::steady_clock::now();
    download.reset();
    // Far below the 15 s expiry that would otherwise end the stalled read.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(entries(staging).empty());
}

TEST(HttpsDownload, StatusBeforeAnyByteShowsNothingReceived) {
    TempDir dir;
    const Identity identity(dir / "identity");
    testing::CannedHttpsServer server(identity.pem, {"", "", true});
    // Declared after the server and so destroyed before it, while the transfer is still stalled.
    HttpsDownload download(download_args("127.0.0.1", server.port(), "/media/x",
                                         identity.fingerprint, 5, dir / "staging"));
    const Json status = download.status();
    EXPECT_EQ(status.at("transferId"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(status.at("state"), "receiving");
    EXPECT_EQ(status.at("received"), 0);
    // Comes from the arguments, as no response header has arrived.
    EXPECT_EQ(status.at("size"), 5);
    EXPECT_EQ(status.at("speed"), 0.0);
    EXPECT_EQ(status.at("path"), "");
}

}  // namespace
}  // namespace velvane

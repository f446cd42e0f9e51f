// The core's "media.*" and "server.*" operations over the real media catalog
// and HTTPS media server, on 127.0.0.1 with a port chosen by the system.
#include "facade/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/support/harness.hpp"
#include "transport/identity.hpp"

namespace velvane {
namespace {

using testing::call;
using testing::config;
using testing::ok;
using testing::outcome;

// Gathers six bits per character and emits a byte as soon as eight are there. "TWE=" gives 19, 22
// and 4: after two characters 12 bits yield 'M', after the third 10 bits yield 'a', and '=' ends
// the loop with two bits unused. The input has to be plain base64 without line breaks, as other
// characters are not detected.
std::string decode_base64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        // Old bits are never cleared. They move up and fall off the unsigned value, and the mask
        // below picks just the current byte.
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return bytes;
}

// Gives each test its own directory with a TLS identity and a media file whose content is also
// kept in memory for comparison.
class CoreMediaRows : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_fakes();
        std::filesystem::create_directories(temp.path() / "identity");
        identity = load_or_create_identity((temp.path() / "identity").string());
        // The fixed seed gives the same content on every run. 100000 bytes is more than one
        // 65536-byte chunk, so a full read takes two: 65536 and 34464.
        std::mt19937 random(7);
        bytes.resize(100000);
        for (auto& byte : bytes) byte = static_cast<char>(random());
        testing::write_file(file, bytes);
    }

    // Needs the identity from SetUp. Port 0 leaves the choice to the system, and server.start
    // reports the real port.
    Json server_args(std::uint16_t port = 0) const {
        return Json{{"bind", "127.0.0.1"},
                    {"port", port},
                    {"certificatePem", identity.certificate_pem},
                    {"privateKeyPem", identity.private_key_pem}};
    }

    // The body curl receives for a URL on our server (written to a file, as
    // the command runner's output is text).
    std::string fetch(std::uint16_t port, const std::string& path,
                      const std::string& range = "") const {
        const auto body = temp.path() / "body";
        // An old body from an earlier fetch would otherwise pass for the result of a request that
        // wrote nothing.
        std::filesystem::remove(body);
        // -k skips certificate verification, so no root has to be installed, and --max-time ends a
        // hanging transfer after 20 seconds. Without -f, curl also exits with 0 on an HTTP error
        // status, so callers must compare the body.
        std::vector<std::string> argv{"curl", "-sk", "--max-time", "20", "-o", body.string()};
        if (!range.empty()) argv.insert(argv.end(), {"-r", range});
        argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
        const auto result = testing::run_command(argv);
        EXPECT_EQ(result.status, 0) << result.output;
        return std::filesystem::exists(body) ? testing::read_file(body) : std::string();
    }

    // Must be declared before `file`, whose initializer uses it.
    testing::TempDir temp;
    DeviceIdentity identity;
    std::filesystem::path file = temp.path() / "clip.bin";
    std::string bytes;
};

// Follows one item from registration to removal. The session is attached first because a grant is
// tied to it and is refused without one.
TEST_F(CoreMediaRows, RegisterGrantReadServeRemove) {
    Core core(config("src", "cast", "src-device"));
    ok(core, "session.attach", {{"peerId", "dst-device"}, {"sessionId", "session-1"}});

    const Json item =
        ok(core, "media.registerFile",
           {{"path", file.string()}, {"name", "clip.bin"}, {"mimeType", "video/mp4"}});
    const std::string media_id = item.at("mediaId");
    EXPECT_EQ(item.at("size"), bytes.size());
    const Json grant = ok(core, "media.grant", {{"mediaId", media_id}, {"ttlSeconds", 60}});
    const std::string token = grant.at("token");
    EXPECT_EQ(grant.at("path"), "/media/" + media_id + "?token=" + token);

    // In-process chunks: the 64 KiB limit, then the rest.
    const Json first = ok(core, "media.read", {{"mediaId", media_id}, {"token", token}});
    EXPECT_EQ(first.at("status"), 200);
    EXPECT_EQ(first.at("nextOffset"), 65536);
    EXPECT_EQ(first.at("done"), false);
    const Json rest =
        ok(core, "media.read", {{"mediaId", media_id}, {"token", token}, {"offset", 65536}});
    EXPECT_EQ(rest.at("done"), true);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 100000 binary bytes.
    EXPECT_TRUE(decode_base64(first.at("bodyBase64")) + decode_base64(rest.at("bodyBase64")) ==
                bytes);
    // Both ends of an HTTP range count, so 10-19 is ten bytes, the same as substr(10, 10).
    const Json ranged =
        ok(core, "media.read", {{"mediaId", media_id}, {"token", token}, {"range", "bytes=10-19"}});
    EXPECT_EQ(ranged.at("status"), 206);
    EXPECT_EQ(ranged.at("contentRange"), "bytes 10-19/100000");
    EXPECT_TRUE(decode_base64(ranged.at("bodyBase64")) == bytes.substr(10, 10));
    // A wrong token and an unknown item are refused alike.
    EXPECT_NE(outcome(core, "media.read", {{"mediaId", media_id}, {"token", std::string(64, '0')}}),
              "ok");
    EXPECT_EQ(outcome(core, "media.read", {{"mediaId", media_id}, {"token", std::string(64, '0')}}),
              outcome(core, "media.read",
                      {{"mediaId", std::string(32, '0')}, {"token", std::string(64, '0')}}));

    // The HTTPS server serves the same grant; one server at a time.
    const auto port = ok(core, "server.start", server_args()).at("port").get<std::uint16_t>();
    // The rest of the test needs a usable port, so it stops here if there is none.
    ASSERT_NE(port, 0);
    EXPECT_EQ(outcome(core, "server.start", server_args()),
              "SERVER_RUNNING: Media server is already running");
    EXPECT_TRUE(fetch(port, grant.at("path")) == bytes) << "served bytes differ";
    // An open range runs to the end of the file: from 99990 that is the last ten bytes.
    EXPECT_TRUE(fetch(port, grant.at("path"), "99990-") == bytes.substr(99990));

    // Removing the item ends its grant; stopping the server closes the port.
    ok(core, "media.remove", {{"mediaId", media_id}});
    // Session and token are unchanged and the server still runs, so the removal alone causes the
    // refusal.
    EXPECT_FALSE(
        call(core, "media.read", {{"mediaId", media_id}, {"token", token}}).at("ok").get<bool>());
    ok(core, "server.stop");
    EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port));
    // A second stop finds no server and still succeeds, so callers may repeat it.
    ok(core, "server.stop");
    // And a new server starts.
    const auto again = ok(core, "server.start", server_args()).at("port").get<std::uint16_t>();
    EXPECT_TRUE(testing::tcp_port_accepts("127.0.0.1", again));
}

TEST_F(CoreMediaRows, RefusedRows) {
    // The arguments are valid in both requests, which leaves the role as the reason for the
    // refusal.
    Core receiver(config("dst", "cast", "dst-device"));
    EXPECT_EQ(outcome(receiver, "server.start", server_args()),
              "WRONG_ROLE: Only a sender starts a media server");
    EXPECT_EQ(outcome(receiver, "media.registerFile",
                      {{"path", file.string()}, {"name", "clip.bin"}, {"mimeType", "video/mp4"}}),
              "WRONG_ROLE: Only a sender publishes media");

    Core core(config("src", "cast", "src-device"));
    // bind is given as a host name here; the same arguments with the numeric address work below.
    EXPECT_FALSE(call(core, "server.start",
                      Json{{"bind", "localhost"},
                           {"port", 0},
                           {"certificatePem", identity.certificate_pem},
                           {"privateKeyPem", identity.private_key_pem}})
                     .at("ok")
                     .get<bool>());
    // A failed start leaves no server behind: the next one starts.
    EXPECT_TRUE(ok(core, "server.start", server_args()).at("port").is_number());
    const Json item =
        ok(core, "media.registerFile",
           {{"path", file.string()}, {"name", "clip.bin"}, {"mimeType", "video/mp4"}});
    // The TTL of 60 is within its range. The refusal comes from the missing session, which shares
    // its message with a bad TTL.
    EXPECT_EQ(outcome(core, "media.grant", {{"mediaId", item.at("mediaId")}, {"ttlSeconds", 60}}),
              "INVALID_ARGUMENT: Grant requires a session and TTL between 1 and 86400 seconds");
    EXPECT_EQ(outcome(core, "media.registerFile",
                      {{"path", (temp.path() / "absent").string()},
                       {"name", "absent"},
                       {"mimeType", "video/mp4"}}),
              "MEDIA_IO: Cannot open media file");
    // A directory exists but is answered with the same code and message as an absent file.
    EXPECT_EQ(outcome(core, "media.registerFile",
                      {{"path", temp.path().string()}, {"name", "dir"}, {"mimeType", "video/mp4"}}),
              "MEDIA_IO: Cannot open media file");
}

}  // namespace
}  // namespace velvane

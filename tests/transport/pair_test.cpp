#include "transport/control_transport.hpp"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "tests/transport/transport_sides.hpp"

namespace velvane {
namespace {

using testing::identity_fingerprint;
using testing::read_file;
using testing::Side;

bool host_has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct Paired {
    Json src_connected;
    Json dst_connected;
};

std::uint16_t listen_on(Side& dst, const std::string& bind) {
    return static_cast<std::uint16_t>(
        dst.call("listen", Json{{"bind", bind}, {"port", 0}})["port"].get<int>());
}

// Connects src to dst, confirms the code on both sides when asked, and waits
// for both "transport.connected" records.
Paired pair_up(Side& src, Side& dst, const std::string& host, std::uint16_t port,
               bool expect_prompts = true) {
    const Json connection =
        src.call("connect", Json{{"host", host}, {"port", port}, {"peerId", dst.id()}});
    if (expect_prompts) {
        const auto src_prompt = src.next("transport.pairing");
        const auto dst_prompt = dst.next("transport.pairing");
        EXPECT_TRUE(src_prompt && dst_prompt);
        if (src_prompt && dst_prompt) {
            EXPECT_EQ((*src_prompt)["code"], (*dst_prompt)["code"]);
            EXPECT_EQ((*src_prompt)["code"].get<std::string>().size(), 4u);
            EXPECT_EQ((*src_prompt)["connectionId"], connection["connectionId"]);
            EXPECT_EQ((*src_prompt)["peerId"], dst.id());
            EXPECT_EQ((*dst_prompt)["peerId"], src.id());
            EXPECT_EQ((*dst_prompt)["name"], "Name of " + src.id());
            EXPECT_EQ(src.phase(), "pairing");
            src.call("confirm",
                     Json{{"connectionId", (*src_prompt)["connectionId"]}, {"accept", true}});
            dst.call("confirm",
                     Json{{"connectionId", (*dst_prompt)["connectionId"]}, {"accept", true}});
        }
    }
    Paired paired;
    const auto a = src.next("transport.connected");
    const auto b = dst.next("transport.connected");
    EXPECT_TRUE(a && b);
    if (a && b) {
        paired.src_connected = *a;
        paired.dst_connected = *b;
    }
    return paired;
}

void check_paired(Side& src, Side& dst, const Paired& paired, const std::string& host) {
    const Json& s = paired.src_connected;
    const Json& d = paired.dst_connected;
    ASSERT_TRUE(s.is_object() && d.is_object());
    EXPECT_EQ(s["sessionId"], d["sessionId"]);
    EXPECT_EQ(s["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(s["fingerprint"], identity_fingerprint(dst.dir()));
    EXPECT_EQ(d["fingerprint"], identity_fingerprint(src.dir()));
    EXPECT_EQ(s["peerId"], dst.id());
    EXPECT_EQ(d["peerId"], src.id());
    EXPECT_EQ(s["localHost"], host);
    EXPECT_EQ(s["remoteHost"], host);
    EXPECT_EQ(d["localHost"], host);
    EXPECT_EQ(d["remoteHost"], host);
    EXPECT_EQ(src.phase(), "connected");
    EXPECT_EQ(dst.phase(), "connected");

    // Bodies travel unchanged both ways, non-ASCII text included.
    const Json body{{"text", "Grüße, 你好, ☃"}, {"n", 7}, {"list", {1, 2, 3}}};
    src.call("send", Json{{"connectionId", s["connectionId"]}, {"body", body}});
    dst.call("send", Json{{"connectionId", d["connectionId"]}, {"body", body}});
    const auto at_dst = dst.next("transport.message");
    const auto at_src = src.next("transport.message");
    ASSERT_TRUE(at_dst && at_src);
    EXPECT_EQ((*at_dst)["body"], body);
    EXPECT_EQ((*at_src)["body"], body);
    EXPECT_EQ((*at_dst)["sessionId"], d["sessionId"]);
    EXPECT_EQ((*at_dst)["connectionId"], d["connectionId"]);

    // Each side remembers the other.
    const Json src_peers = parse_json(read_file(src.dir() / "peers.json"));
    const Json dst_peers = parse_json(read_file(dst.dir() / "peers.json"));
    EXPECT_EQ(src_peers[dst.id()], identity_fingerprint(dst.dir()));
    EXPECT_EQ(dst_peers[src.id()], identity_fingerprint(src.dir()));
    EXPECT_EQ(src.call("peers"), Json::array({dst.id()}));
}

TEST(TransportPair, PairsOverIpv4AndReconnectsWithoutPrompt) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    const auto port = listen_on(dst, "127.0.0.1");
    const Paired paired = pair_up(src, dst, "127.0.0.1", port);
    check_paired(src, dst, paired, "127.0.0.1");

    src.call("disconnect");
    EXPECT_EQ(src.next_reason(), "LOCAL_DISCONNECT");
    EXPECT_EQ(dst.next_reason(), "DISCONNECTED");
    EXPECT_EQ(dst.phase(), "idle");

    // Trusted on both sides: no prompt anywhere.
    const Paired again = pair_up(src, dst, "127.0.0.1", port, false);
    EXPECT_EQ(again.src_connected["fingerprint"], identity_fingerprint(dst.dir()));
    EXPECT_NE(again.src_connected["sessionId"], paired.src_connected["sessionId"]);
    EXPECT_EQ(src.count("transport.pairing"), 1u);
    EXPECT_EQ(dst.count("transport.pairing"), 1u);
}

TEST(TransportPair, PairsOverIpv6WhenTheHostHasIt) {
    if (!host_has_ipv6_loopback()) {
        GTEST_SKIP() << "this host has no ::1";
    }
    Side src("src", "src-six");
    Side dst("dst", "dst-six");
    const auto port = listen_on(dst, "::1");
    const Paired paired = pair_up(src, dst, "::1", port);
    check_paired(src, dst, paired, "::1");
}

TEST(TransportPair, NewCertificateIsRefusedUntilForgotten) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    const auto port = listen_on(dst, "127.0.0.1");
    check_paired(src, dst, pair_up(src, dst, "127.0.0.1", port), "127.0.0.1");
    src.call("disconnect");
    EXPECT_EQ(dst.next_reason(), "DISCONNECTED");

    src.stop();
    std::filesystem::remove(src.dir() / "identity.pem");
    src.start();
    src.call("connect", Json{{"host", "127.0.0.1"}, {"port", port}, {"peerId", dst.id()}});
    EXPECT_EQ(dst.next_reason(), "CERTIFICATE_CHANGED");
    EXPECT_EQ(src.next_reason(), "DISCONNECTED");
    EXPECT_EQ(dst.count("transport.pairing"), 1u);  // only the first pairing

    // Forgetting on both sides asks again.
    src.call("forget", Json{{"peerId", dst.id()}});
    dst.call("forget", Json{{"peerId", src.id()}});
    EXPECT_EQ(dst.call("peers"), Json::array());
    check_paired(src, dst, pair_up(src, dst, "127.0.0.1", port), "127.0.0.1");
}

TEST(TransportPair, AutoPairPromptsOnlyTheReceiver) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    const auto port = listen_on(dst, "127.0.0.1");
    src.call("connect",
             Json{{"host", "127.0.0.1"}, {"port", port}, {"peerId", dst.id()}, {"autoPair", true}});
    const auto prompt = dst.next("transport.pairing");
    ASSERT_TRUE(prompt);
    // The receiver's prompt can come before the sender's transport has read
    // the step that moves it on; give it a bounded moment.
    std::string phase = src.phase();
    for (int i = 0; i < 100 && phase == "connecting"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        phase = src.phase();
    }
    EXPECT_EQ(phase, "authorizing");
    EXPECT_FALSE(src.next("transport.connected", std::chrono::milliseconds(300)));
    dst.call("confirm", Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", true}});
    EXPECT_TRUE(src.next("transport.connected"));
    EXPECT_TRUE(dst.next("transport.connected"));
    EXPECT_EQ(src.count("transport.pairing"), 0u);
}

TEST(TransportPair, DualStackListenerReportsMappedAddress) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        Side src("src", "src-device");
        Side dst("dst", "dst-device");
        const Json listened = dst.call("listen");
        EXPECT_EQ(listened["port"], 49628);
        const Paired paired = pair_up(src, dst, "127.0.0.1", 49628);
        EXPECT_EQ(paired.dst_connected["remoteHost"], "::ffff:127.0.0.1");
        EXPECT_EQ(paired.dst_connected["localHost"], "::ffff:127.0.0.1");
        EXPECT_EQ(paired.src_connected["remoteHost"], "127.0.0.1");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane

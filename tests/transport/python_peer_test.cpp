#include "transport/control_transport.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/transport/python_peer.hpp"
#include "tests/transport/transport_sides.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::identity_fingerprint;
using testing::PeerCertificate;
using testing::PythonPeer;
using testing::Side;

// One run of the python sender against `dst`: pairs (confirming on the dst
// when it asks), exchanges data both ways, and returns whether the dst asked.
bool run_python(Side& dst, std::uint16_t port, const PeerCertificate& certificate,
                std::vector<std::string> args) {
    PythonPeer peer(certificate, port, args);
    const auto tls = peer.event("tls");
    EXPECT_TRUE(tls);
    if (!tls) {
        return false;
    }
    EXPECT_EQ((*tls)["fingerprint"], identity_fingerprint(dst.dir()));

    bool prompted = false;
    std::optional<Json> connected;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        if (const auto prompt = dst.next("transport.pairing", 50ms)) {
            prompted = true;
            EXPECT_EQ((*prompt)["code"], (*tls)["code"]);
            EXPECT_EQ((*prompt)["peerId"], "python-src");
            EXPECT_EQ((*prompt)["name"], "Python sender");
            dst.call("confirm",
                     Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", true}});
        }
        connected = dst.next("transport.connected", 50ms);
    }
    EXPECT_TRUE(connected);
    if (!connected) {
        return prompted;
    }
    EXPECT_EQ((*connected)["fingerprint"], certificate.fingerprint());
    EXPECT_EQ((*connected)["peerId"], "python-src");
    const auto python_connected = peer.event("connected");
    EXPECT_TRUE(python_connected);
    if (python_connected) {
        EXPECT_EQ((*python_connected)["sessionId"], (*connected)["sessionId"]);
    }

    const auto message = dst.next("transport.message");
    EXPECT_TRUE(message);
    if (message) {
        EXPECT_EQ((*message)["body"], Json({{"from", "python"}, {"text", "Grüße ☃"}}));
    }
    const Json body{{"reply", "ok"}, {"text", "日本"}};
    dst.call("send", Json{{"connectionId", (*connected)["connectionId"]}, {"body", body}});
    const auto data = peer.event("data");
    EXPECT_TRUE(data);
    if (data) {
        EXPECT_EQ((*data)["body"], body);
        EXPECT_EQ((*data)["sessionId"], (*connected)["sessionId"]);
    }
    dst.call("disconnect");
    EXPECT_EQ(dst.next_reason(), "LOCAL_DISCONNECT");
    EXPECT_TRUE(peer.event("closed"));
    return prompted;
}

TEST(TransportPythonPeer, PairsOverTls13AndTls12WithEms) {
    for (const std::string version : {"1.3", "1.2"}) {
        SCOPED_TRACE("TLS " + version);
        PeerCertificate certificate;
        Side dst("dst", "dst-device");
        const auto port = static_cast<std::uint16_t>(
            dst.call("listen", Json{{"bind", "127.0.0.1"}, {"port", 0}})["port"].get<int>());
        EXPECT_TRUE(run_python(dst, port, certificate, {"--tls", version}));
        EXPECT_EQ(dst.call("peers"), Json::array({"python-src"}));

        // Second run: the python side trusts the dst's fingerprint and the
        // dst has stored the python certificate, so nobody is asked.
        EXPECT_FALSE(run_python(dst, port, certificate,
                                {"--tls", version, "--trusted", identity_fingerprint(dst.dir())}));
        EXPECT_EQ(dst.count("transport.pairing"), 1u);
    }
}

}  // namespace
}  // namespace velvane

#include "transport/control_transport.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "tests/transport/python_peer.hpp"
#include "tests/transport/transport_sides.hpp"

// The receiver's one pending slot belongs to a stranger whose hello has
// arrived; the paired sender gets through while that stranger's prompt is
// open, a silent connection takes nothing, and a rejected stranger waits the
// accept interval before it is heard again. Each case runs in a namespace of
// its own, over its loopback.

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::identity_fingerprint;
using testing::PeerCertificate;
using testing::PythonPeer;
using testing::Side;

// A receiver with the default two-second accept interval that already
// trusts `paired` as "python-src".
std::unique_ptr<Side> receiver(const PeerCertificate& paired) {
    auto dst = std::make_unique<Side>("dst", "dst-device", "cast", TransportTimings{});
    testing::write_file(dst->dir() / "peers.json",
                        "{\"python-src\":\"" + paired.fingerprint() + "\"}");
    dst->restart();
    return dst;
}

std::uint16_t listen_on(Side& dst) {
    return static_cast<std::uint16_t>(
        dst.call("listen", Json{{"bind", "127.0.0.1"}, {"port", 0}})["port"].get<int>());
}

std::vector<std::string> stranger_args() {
    return {"--device-id", "stranger", "--name", "Stranger", "--timeout", "30"};
}

void in_namespace(const std::function<void()>& step) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(velvane::testing::run_in_new_netns(step), 0);
}

TEST(TransportPendingSlot, PairedSenderConnectsWhileAStrangersPromptIsOpen) {
    in_namespace([] {
        PeerCertificate paired, strange;
        auto dst = receiver(paired);
        const auto port = listen_on(*dst);
        PythonPeer stranger(strange, port, stranger_args());
        const auto prompt = dst->next("transport.pairing");
        ASSERT_TRUE(prompt) << "the stranger's hello was not heard";
        EXPECT_EQ((*prompt)["peerId"], "stranger");
        EXPECT_EQ(dst->phase(), "pairing");

        const auto started = std::chrono::steady_clock::now();
        PythonPeer sender(paired, port, {"--trusted", identity_fingerprint(dst->dir())});
        const auto connected = dst->next("transport.connected", 3s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::printf("paired sender connected: %s after %lld ms\n", connected ? "yes" : "no",
                    static_cast<long long>(took.count()));
        ASSERT_TRUE(connected) << "the paired sender was locked out";
        EXPECT_EQ((*connected)["peerId"], "python-src");
        EXPECT_LT(took, 3s);
        EXPECT_EQ(dst->phase(), "connected");
        // The stranger's prompt is still open and can still be answered.
        EXPECT_NO_THROW(
            dst->call("confirm", Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", false}}));
        EXPECT_EQ(dst->next_reason(), "PAIRING_REJECTED");
    });
}

TEST(TransportPendingSlot, SilentConnectionTakesNoSlot) {
    in_namespace([] {
        PeerCertificate paired, strange;
        auto dst = receiver(paired);
        const auto port = listen_on(*dst);
        // Opens TLS and the WebSocket, then says nothing until its time-out.
        PythonPeer silent(strange, port, {"--case", "no-hello", "--device-id", "silent"});
        ASSERT_TRUE(silent.event("tls"));
        std::this_thread::sleep_for(300ms);
        PythonPeer stranger(strange, port, stranger_args());
        const auto prompt = dst->next("transport.pairing", 5s);
        ASSERT_TRUE(prompt) << "a silent connection held the pending slot";
        EXPECT_EQ((*prompt)["peerId"], "stranger");
    });
}

TEST(TransportPendingSlot, RejectedStrangerWaitsTheAcceptInterval) {
    in_namespace([] {
        PeerCertificate paired, strange;
        auto dst = receiver(paired);
        const auto port = listen_on(*dst);
        {
            PythonPeer stranger(strange, port, stranger_args());
            const auto prompt = dst->next("transport.pairing");
            ASSERT_TRUE(prompt);
            // Rejected well after the connection came in.
            std::this_thread::sleep_for(2500ms);
            dst->call("confirm",
                      Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", false}});
            EXPECT_EQ(dst->next_reason(), "PAIRING_REJECTED");
            EXPECT_TRUE(stranger.event("closed"));
        }
        {
            PythonPeer again(strange, port, stranger_args());
            EXPECT_TRUE(again.event("closed", 5s)) << "reconnecting at once is refused";
            EXPECT_FALSE(dst->next("transport.pairing", 200ms));
            EXPECT_EQ(dst->count("transport.disconnected"), 1u) << "refused without an event";
        }
        std::this_thread::sleep_for(2100ms);
        PythonPeer later(strange, port, stranger_args());
        const auto prompt = dst->next("transport.pairing", 5s);
        ASSERT_TRUE(prompt) << "after the interval the stranger is heard again";
    });
}

}  // namespace
}  // namespace velvane

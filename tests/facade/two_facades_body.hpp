#pragma once
// The one body of the two-facade test: a sending-role facade drives a
// receiving-role facade over one control link. It runs over any transport
// that links facades of one process; each test binary supplies the
// transport's particulars.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "facade/application.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/player_double.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

// What the body needs of the transport under test.
struct TransportKind {
    std::function<void()> install;
    // The fingerprint a peer sees for the facade in that directory.
    std::function<std::string(const std::filesystem::path& directory, const std::string& device_id)>
        fingerprint;
    // Runs before a second device connects to the receiving side.
    std::function<void()> before_next_connect = [] {};
    // The transport remembers paired devices across a restart.
    bool keeps_trust = false;
};

class TwoFacades : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fakes();
        pair.interval = std::chrono::milliseconds(10);
        pair.rounds = 1500;
        pair.src.options.capture = capture;
        auto& receiving = pair.dst.options;
        receiving.cast_receiver = cast;
        receiving.player = player;
        receiving.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return open_answer;
        };
        third.role = 0;
        third.options = loopback_options(temp.path() / "third", "Third");
    }

    void run(const TransportKind& kind);

    TempDir temp;
    FacadePair pair{temp.path()};
    FacadeSide third;
    std::shared_ptr<CastReceiverDouble> cast = std::make_shared<CastReceiverDouble>();
    std::shared_ptr<PlayerDouble> player = std::make_shared<PlayerDouble>();
    std::shared_ptr<CastSenderDouble> capture = std::make_shared<CastSenderDouble>();
    std::vector<std::string> opened;
    bool open_answer = true;
};

inline void TwoFacades::run(const TransportKind& kind) {
    kind.install();
    FacadeSide& sender = pair.src;
    FacadeSide& receiver = pair.dst;
    pair.start_both();
    const std::string receiver_id = receiver.device_id();
    const std::string sender_id = sender.device_id();

    // Pairing: one code on both sides, both confirm.
    sender.app->connect({receiver_id, "127.0.0.1", receiver.port}, 5000);
    const Json sender_pairing = pair.wait_for(sender, "transport.pairing");
    const Json receiver_pairing = pair.wait_for(receiver, "transport.pairing");
    ASSERT_FALSE(sender_pairing.is_null() || receiver_pairing.is_null());
    EXPECT_EQ(sender_pairing.at("code"), receiver_pairing.at("code"));
    EXPECT_EQ(sender_pairing.at("code").get<std::string>().size(), 4u);
    EXPECT_EQ(receiver_pairing.at("peerId"), sender_id);
    sender.app->confirm_pairing(sender_pairing.at("connectionId"), true);
    receiver.app->confirm_pairing(receiver_pairing.at("connectionId"), true);
    const Json sender_link = pair.wait_for(sender, "transport.connected");
    const Json receiver_link = pair.wait_for(receiver, "transport.connected");
    ASSERT_FALSE(sender_link.is_null() || receiver_link.is_null());
    EXPECT_EQ(sender_link.at("peerId"), receiver_id);
    EXPECT_EQ(receiver_link.at("peerId"), sender_id);
    EXPECT_EQ(sender_link.at("sessionId"), receiver_link.at("sessionId"));
    EXPECT_EQ(receiver_link.at("fingerprint"),
              kind.fingerprint(sender.options.directory, sender_id));
    EXPECT_EQ(sender_link.at("fingerprint"),
              kind.fingerprint(receiver.options.directory, receiver_id));

    // Commands: accepted, and refused by the receiver's handler.
    const auto play = sender.app->control("PLAY", Json::object());
    EXPECT_EQ(pair.completion_of(sender, play).value("accepted", Json()), true);
    open_answer = false;
    const std::string url = "https://example.invalid/page?x=1";
    const auto open = sender.app->control("OPEN_URL", Json{{"url", url}});
    EXPECT_EQ(pair.completion_of(sender, open).value("accepted", Json()), false);
    EXPECT_EQ(opened, std::vector<std::string>{url});

    // A screen cast reaches the receiver's cast receiver with the link's data.
    const auto cast_start = sender.app->start_screen_cast("webrtc", desktop::CastSettings{});
    EXPECT_EQ(pair.completion_of(sender, cast_start).value("accepted", Json()), true);
    ASSERT_EQ(cast->started.size(), 1u);
    const CastSource source = cast->started[0];
    EXPECT_EQ(source.mode, "webrtc");
    EXPECT_EQ(source.streamId, capture->started.at(0).streamId);
    EXPECT_EQ(source.sessionId, receiver_link.at("sessionId"));
    EXPECT_EQ(source.remoteHost, receiver_link.at("remoteHost"));
    EXPECT_EQ(source.fingerprint, receiver_link.at("fingerprint"));
    EXPECT_EQ(source.identityFile, receiver.options.directory / "identity" / "identity.pem");
    EXPECT_EQ(source.port, capture->port);
    const int stops = cast->stops;
    sender.app->stop_screen_cast();
    pair.wait_until([&] { return cast->stops != stops; }, "the cast stopped");
    EXPECT_EQ(cast->stops, stops + 1);

    // A command in flight when the sender disconnects.
    const auto pause = sender.app->control("PAUSE", Json::object());
    sender.app->disconnect();
    EXPECT_EQ(pair.completion_of(sender, pause).value("reason", Json()), "DISCONNECTED");
    EXPECT_EQ(pair.wait_for(sender, "transport.disconnected").value("reason", Json()),
              "LOCAL_DISCONNECT");
    EXPECT_EQ(pair.wait_for(receiver, "transport.disconnected").value("reason", Json()),
              "DISCONNECTED");

    // A third facade whose pairing the receiver refuses.
    pair.others.push_back(&third);
    third.build();
    third.start();
    kind.before_next_connect();
    third.app->connect({receiver_id, "127.0.0.1", receiver.port}, 5000);
    pair.wait_for(third, "transport.pairing");
    const Json refused = pair.wait_for(receiver, "transport.pairing");
    ASSERT_FALSE(refused.is_null());
    receiver.app->confirm_pairing(refused.at("connectionId"), false);
    EXPECT_EQ(pair.wait_for(receiver, "transport.disconnected").value("reason", Json()),
              "PAIRING_REJECTED");
    EXPECT_EQ(pair.wait_for(third, "transport.disconnected").value("reason", Json()),
              "DISCONNECTED");
    EXPECT_FALSE(third.saw("transport.connected"));

    // The receiver keeps its identity across a restart on the same folder.
    receiver.destroy();
    receiver.events.clear();
    receiver.matched.clear();
    receiver.build();
    receiver.start();
    EXPECT_EQ(receiver.device_id(), receiver_id);
    if (!kind.keeps_trust) return;

    // And its trust: the sender comes back without a prompt on either side
    // and sees the same certificate as before.
    const auto again = pair.reconnect(sender);
    ASSERT_FALSE(again.src.is_null() || again.dst.is_null());
    EXPECT_EQ(again.src.at("peerId"), receiver_id);
    EXPECT_EQ(again.dst.at("peerId"), sender_id);
    EXPECT_EQ(again.src.at("fingerprint"), sender_link.at("fingerprint"));
    EXPECT_EQ(again.dst.at("fingerprint"), receiver_link.at("fingerprint"));
}

}  // namespace velvane::testing

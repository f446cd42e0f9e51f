// Two facades of our own talking over one control link: a sending-role
// facade drives a receiving-role facade. The body runs over any transport
// that links facades of one process; here over the paired scripted
// transport.
#include "core/application.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/core/facade_fixture.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/paired_transport.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

// One facade and every event its polls returned.
struct Side {
    std::unique_ptr<Application> app;
    std::vector<Json> events;
    std::vector<bool> matched;  // events already returned by wait_for
};

// What the body needs of the transport under test.
struct TransportKind {
    std::function<void()> install;
    // The fingerprint a peer sees for the facade in that directory.
    std::function<std::string(const std::filesystem::path& directory, const std::string& device_id)>
        fingerprint;
};

class TwoFacades : public FacadeTest {
protected:
    void poll_all() {
        for (Side* side : {&sender, &receiver, &third}) {
            if (!side->app) continue;
            for (auto& event : side->app->poll()) side->events.push_back(std::move(event));
        }
    }

    // Polls every 10 ms until `side` shows an event of `type` matching
    // `match` that no earlier wait returned; bounded.
    Json wait_for(
        Side& side, const std::string& type,
        const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
        for (int round = 0; round < 500; ++round) {
            side.matched.resize(side.events.size(), false);
            for (std::size_t i = 0; i < side.events.size(); ++i) {
                const Json& event = side.events[i];
                if (!side.matched[i] && event.at("type") == type && match(event.at("data"))) {
                    side.matched[i] = true;
                    return event.at("data");
                }
            }
            poll_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no " << type;
        return Json();
    }

    Json completion_of(Side& side, const std::string& request_id) {
        return wait_for(side, "control.completed",
                        [&](const Json& data) { return data.at("requestId") == request_id; });
    }

    std::unique_ptr<Application> make_sender(const std::string& folder) {
        auto options = receiver_options();
        options.directory = temp.path() / folder;
        options.bind = "127.0.0.1";
        options.capture = capture;
        return std::make_unique<Application>(0, std::move(options));
    }

    std::unique_ptr<Application> make_receiving() {
        auto options = receiver_options();
        options.directory = temp.path() / "receiver";
        options.bind = "127.0.0.1";
        options.cast_receiver = cast;
        options.player = player;
        options.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return open_answer;
        };
        return std::make_unique<Application>(1, std::move(options));
    }

    void run(const TransportKind& kind);

    Side sender, receiver, third;
    std::shared_ptr<CastSenderDouble> capture = std::make_shared<CastSenderDouble>();
};

void TwoFacades::run(const TransportKind& kind) {
    kind.install();
    receiver.app = make_receiving();
    sender.app = make_sender("sender");
    const Json receiver_start = receiver.app->start();
    sender.app->start();
    const std::string receiver_id = receiver.app->identity().at("deviceId");
    const std::string sender_id = sender.app->identity().at("deviceId");
    const auto port = receiver_start.at("port").get<std::uint16_t>();

    // Pairing: one code on both sides, both confirm.
    sender.app->connect({receiver_id, "127.0.0.1", port}, 5000);
    const Json sender_pairing = wait_for(sender, "transport.pairing");
    const Json receiver_pairing = wait_for(receiver, "transport.pairing");
    EXPECT_EQ(sender_pairing.at("code"), receiver_pairing.at("code"));
    EXPECT_EQ(sender_pairing.at("code").get<std::string>().size(), 4u);
    EXPECT_EQ(receiver_pairing.at("peerId"), sender_id);
    sender.app->confirm_pairing(sender_pairing.at("connectionId"), true);
    receiver.app->confirm_pairing(receiver_pairing.at("connectionId"), true);
    const Json sender_link = wait_for(sender, "transport.connected");
    const Json receiver_link = wait_for(receiver, "transport.connected");
    EXPECT_EQ(sender_link.at("peerId"), receiver_id);
    EXPECT_EQ(receiver_link.at("peerId"), sender_id);
    EXPECT_EQ(sender_link.at("sessionId"), receiver_link.at("sessionId"));
    EXPECT_EQ(receiver_link.at("fingerprint"), kind.fingerprint(temp.path() / "sender", sender_id));

    // Commands: accepted, and refused by the receiver's handler.
    const auto play = sender.app->control("PLAY", Json::object());
    EXPECT_EQ(completion_of(sender, play).at("accepted"), true);
    open_answer = false;
    const std::string url = "https://example.invalid/page?x=1";
    const auto open = sender.app->control("OPEN_URL", Json{{"url", url}});
    EXPECT_EQ(completion_of(sender, open).at("accepted"), false);
    EXPECT_EQ(opened, std::vector<std::string>{url});

    // A screen cast reaches the receiver's cast receiver with the link's data.
    const auto cast_start = sender.app->start_screen_cast("webrtc", desktop::CastSettings{});
    EXPECT_EQ(completion_of(sender, cast_start).at("accepted"), true);
    ASSERT_EQ(cast->started.size(), 1u);
    const CastSource source = cast->started[0];
    EXPECT_EQ(source.mode, "webrtc");
    EXPECT_EQ(source.streamId, capture->started.at(0).streamId);
    EXPECT_EQ(source.sessionId, receiver_link.at("sessionId"));
    EXPECT_EQ(source.remoteHost, receiver_link.at("remoteHost"));
    EXPECT_EQ(source.fingerprint, receiver_link.at("fingerprint"));
    EXPECT_EQ(source.identityFile, temp.path() / "receiver" / "identity" / "identity.pem");
    EXPECT_EQ(source.port, capture->port);
    const int stops = cast->stops;
    sender.app->stop_screen_cast();
    for (int round = 0; round < 500 && cast->stops == stops; ++round) {
        poll_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(cast->stops, stops + 1);

    // A command in flight when the sender disconnects.
    const auto pause = sender.app->control("PAUSE", Json::object());
    sender.app->disconnect();
    EXPECT_EQ(completion_of(sender, pause).at("reason"), "DISCONNECTED");
    EXPECT_EQ(wait_for(sender, "transport.disconnected").at("reason"), "LOCAL_DISCONNECT");
    EXPECT_EQ(wait_for(receiver, "transport.disconnected").at("reason"), "DISCONNECTED");

    // A third facade whose pairing the receiver refuses.
    third.app = make_sender("third");
    third.app->start();
    third.app->connect({receiver_id, "127.0.0.1", port}, 5000);
    wait_for(third, "transport.pairing");
    const Json refused = wait_for(receiver, "transport.pairing");
    receiver.app->confirm_pairing(refused.at("connectionId"), false);
    EXPECT_EQ(wait_for(receiver, "transport.disconnected").at("reason"), "PAIRING_REJECTED");
    EXPECT_EQ(wait_for(third, "transport.disconnected").at("reason"), "DISCONNECTED");
    for (const auto& event : third.events) EXPECT_NE(event.at("type"), "transport.connected");

    // The receiver keeps its identity across a restart on the same folder.
    receiver.app->stop();
    receiver.app.reset();
    receiver.app = make_receiving();
    receiver.app->start();
    EXPECT_EQ(receiver.app->identity().at("deviceId"), receiver_id);
}

TEST_F(TwoFacades, Scripted) {
    run({[] { transport_script().paired = true; },
         [](const std::filesystem::path&, const std::string& device_id) {
             return paired_fingerprint(device_id);
         }});
}

}  // namespace
}  // namespace velvane::testing

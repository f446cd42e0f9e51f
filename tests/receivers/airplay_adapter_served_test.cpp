/*
 * Checks on a live AirPlay server, inside a network namespace of its own, that requests from a
 * second address leave a running cast as it was. A Python sender starts a URL session, and the
 * test polls the adapter until that session shows as media. It then notes the status and the
 * number of loads and stops, sends the foreign requests, polls on for a second and compares.
 */
#include "receivers/airplay_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receivers/airplay_receiver.hpp"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/receivers/recording_doubles.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using testing::CallLog;
using namespace std::chrono_literals;

std::string sender_script() {
    // getenv gives null when the variable is unset, and a std::string must not be built from null,
    // so the current folder stands in.
    const char* root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/peers/airplay_sender.py";
}

// The real adapter over the real receiver and server, with recording
// player and mirror; the test's thread polls as the facade does.
struct Served {
    testing::TempDir dir;
    CallLog log;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>(log);
    std::shared_ptr<testing::RecordingMirror> mirror = std::make_shared<testing::RecordingMirror>(log);
    std::unique_ptr<AirPlayAdapter> adapter;
    std::uint16_t port = 0;

    Served() {
        adapter = std::make_unique<AirPlayAdapter>(make_airplay_receiver(), player, mirror, [] {});
        adapter->start(testing::screen_config(dir.path()));
        // A status without a port reads as 0, which the test takes as a failed start.
        port = static_cast<std::uint16_t>(adapter->status().value("port", 0));
    }
    ~Served() { adapter.reset(); }

    // Checks the condition after each poll and returns false once the limit has passed. With a
    // condition that is never true it simply keeps the adapter polled for the whole time.
    bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            adapter->poll();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int count(const std::string& call) const { return static_cast<int>(std::count(log.begin(), log.end(), call)); }
};

// Any host on the network may send /pair-pin-start. The program runs no PIN
// mode, so the request must leave the session of whoever is casting alone:
// no error, the player neither stopped nor reloaded.
TEST(AirPlayAdapterServed, APinRequestFromAnotherHostLeavesAUrlSessionPlaying) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, testing::run_in_new_netns([] {
        Served served;
        ASSERT_NE(0, served.port);
        const auto play = testing::run_command(
            {testing::debian_python3(), sender_script(), "play", "--port", std::to_string(served.port),
             "--url", "http://192.0.2.10:8000/clip.mp4", "--session-id",
             "0E0F7A6B-1D2C-4B3A-9F8E-7D6C5B4A3921"});
        ASSERT_EQ(0, play.status) << play.output;
        ASSERT_TRUE(served.poll_until(
            [&] { return served.adapter->status().value("kind", "") == "media"; }, 10s))
            << served.adapter->status().dump();
        const Json before = served.adapter->status();
        const int loads = static_cast<int>(served.player->loaded.size());
        // A baseline, not an expected zero: starting the session may already have stopped a
        // backend.
        const int stops = served.count("player.stop") + served.count("mirror.stop");
        for (int i = 0; i < 3; ++i) {
            airplay_test::RtspSender other(served.port, "127.0.0.2");
            ASSERT_TRUE(other.connected());
            other.request("POST", "/pair-pin-start");
        }
        served.poll_until([] { return false; }, 1s);
        const Json after = served.adapter->status();
        // The fallbacks make a missing key fail: without "error" the value is "x", not "", and
        // without "generation" on both sides -1 is compared with -2.
        EXPECT_EQ("", after.value("error", "x")) << after.dump();
        EXPECT_NE("error", after.value("state", "")) << after.dump();
        EXPECT_EQ(before.value("state", ""), after.value("state", "")) << after.dump();
        EXPECT_EQ(before.value("generation", -1), after.value("generation", -2));
        EXPECT_EQ("media", after.value("kind", ""));
        EXPECT_EQ(loads, static_cast<int>(served.player->loaded.size()));
        EXPECT_EQ(stops, served.count("player.stop") + served.count("mirror.stop"));
    }));
}

}  // namespace
}  // namespace velvane

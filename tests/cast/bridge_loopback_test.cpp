#include "cast/cast_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cast/codec_table.hpp"
#include "tests/cast/cast_rtc_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// This library's sending side (cast_sender --bridge 1 pushes BGRA pictures
// and AAC packets through vl_webrtc with send_video) against the cast
// receiver's WebRTC mode over the real bridge, inside the namespace pair.

namespace velvane {
namespace {

using namespace std::chrono_literals;
using cast_session::CastTimeouts;
using rtc_testing::RtcNetns;
using rtc_testing::TestSession;
using testing::NetnsPair;

rtc_testing::Identities& identities() {
    static auto* shared = new rtc_testing::Identities();
    return *shared;
}

bool sender_said(rtc_testing::Sender& sender, const std::string& text) {
    for (const std::string& line : sender.process().lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

struct Outcome {
    std::string error;
    std::chrono::milliseconds answer_to_first_frame{-1};
};

// One session: the receiver in B, the sender in A, until `enough` or 25 s.
Outcome run_session(const RtcNetns& net, const std::vector<std::string>& sender_args,
                    TestSession& session, rtc_testing::Sender& sender,
                    const std::function<bool(TestSession&)>& enough) {
    Outcome outcome;
    std::atomic<bool> channel_stop{false};
    cast_transport::Channel channel(
        rtc_testing::source_for(identities(), net.pair.address(NetnsPair::A), sender.port()),
        channel_stop, false, "");
    session.negotiated = rtc_testing::negotiate_video(channel, true).audio;
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point answered{};
    std::chrono::steady_clock::time_point first{};
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 25s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (answered == std::chrono::steady_clock::time_point{} &&
                sender_said(sender, "ANSWER ")) {
                answered = now;
            }
            if (first == std::chrono::steady_clock::time_point{} && session.frames > 0) {
                first = now;
            }
            if (enough(session)) break;
            std::this_thread::sleep_for(10ms);
        }
        session.stop = true;
    });
    outcome.error = rtc_testing::error_of([&] {
        cast_session::receive_rtc(session, channel, false, CastTimeouts{},
                                  cast_session::real_rtc_bridge());
    });
    finished = true;
    watcher.join();
    (void)sender_args;
    if (answered != std::chrono::steady_clock::time_point{} &&
        first != std::chrono::steady_clock::time_point{}) {
        outcome.answer_to_first_frame =
            std::chrono::duration_cast<std::chrono::milliseconds>(first - answered);
    }
    return outcome;
}

// Counters readable and rising. The receiver keeps only the newest picture,
// so a gap may be a picture it skipped; a lost packet costs the pictures up
// to the next keyframe.
void check_counters(const std::vector<std::int64_t>& all) {
    std::vector<std::int64_t> counters;
    for (std::int64_t v : all) {
        if (v >= 0) counters.push_back(v);
    }
    std::string sample;
    for (std::size_t i = 0; i < all.size() && i < 40; ++i) sample += std::to_string(all[i]) + " ";
    ASSERT_GE(counters.size(), 100U) << "frame counters not readable of " << all.size() << ": "
                                     << sample;
    std::size_t rising = 0;
    for (std::size_t i = 1; i < counters.size(); ++i) rising += counters[i] > counters[i - 1];
    EXPECT_GE(rising * 10, (counters.size() - 1) * 9) << "frame counters do not rise";
    const std::int64_t span = counters.back() - counters.front() + 1;
    EXPECT_GE(static_cast<std::int64_t>(counters.size()) * 2, span)
        << "more than half of the pictures missing";
}

TEST(BridgeLoopback, ScreenTrackAndAudioReachTheCastReceiver) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    for (const char* codec : {"1", "2"}) {
        SCOPED_TRACE(std::string("codec ") + codec);
        const std::vector<std::string> args = {"--bridge", "1",      "--codec", codec,
                                               "--width",  "1280",   "--height", "720",
                                               "--fps",    "30",     "--bitrate", "3000000",
                                               "--audio",  "1"};
        rtc_testing::Sender sender(identities(), net.pair.address(NetnsPair::A), args,
                                   net.pair.command(NetnsPair::A, {}));
        EXPECT_EQ(net.pair.run_in(NetnsPair::B,
                                  [&] {
                                      register_codecs();
                                      TestSession session(true, true);
                                      const auto started = std::chrono::steady_clock::now();
                                      const Outcome outcome = run_session(
                                          net, args, session, sender, [&](TestSession&) {
                                              return std::chrono::steady_clock::now() - started >
                                                     12s;
                                          });
                                      EXPECT_EQ(outcome.error, "(no exception)");
                                      EXPECT_GE(session.frames.load(), 200);
                                      EXPECT_EQ(session.width(), 1280U);
                                      EXPECT_EQ(session.height(), 720U);
                                      check_counters(session.counters());
                                      const AudioPlaybackStatus audio = session.audio_status();
                                      EXPECT_TRUE(audio.error.empty()) << audio.error;
                                      EXPECT_GT(audio.packets, 100U);
                                      EXPECT_GT(audio.nonSilentFrames, 0U);
                                      const auto pcm = session.recorded();
                                      ASSERT_GT(pcm.size(), 2U * 44100U * 3U);
                                      EXPECT_GT(rtc_testing::tone_share(pcm, 0, 440.0), 0.5);
                                  }),
                  0);
        EXPECT_FALSE(sender_said(sender, "PUSH FAILED")) << "a push was refused";
        EXPECT_FALSE(sender_said(sender, "BRIDGE ERROR"));
        EXPECT_TRUE(sender_said(sender, "CHANNEL OPEN"));
    }
}

}  // namespace
}  // namespace velvane

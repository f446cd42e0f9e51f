#include "bridge/vl_webrtc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer.hpp"
#include "bridge/video_sender.hpp"
#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// The sending side against an independent receiver (aiortc): this library's
// H.264 offer with the "vlp-aac-v1" channel, answered by aiortc in side A.

namespace {

using namespace velvane::testing;

std::string script() {
    const char* source = std::getenv("VL_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/peers/aiortc_receiver.py";
}

// The moving pattern with the counter in 32 blocks of 16x16 (black = 1).
void draw(std::vector<std::uint8_t>& bgra, int w, int h, std::int64_t n) {
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            const auto v = static_cast<std::uint8_t>(((x + 4 * n) ^ y) & 0xff);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    for (int bit = 0; bit < 32; ++bit) {
        const bool set = ((static_cast<std::uint64_t>(n) >> (31 - bit)) & 1U) != 0;
        for (int y = 0; y < 16; ++y) {
            std::memset(&bgra[(static_cast<std::size_t>(y) * w + bit * 16) * 4], set ? 0 : 255,
                        64);
        }
    }
}

TEST(BridgeAiortcSend, IndependentReceiverDecodesTheScreenTrackAndTheAudioChannel) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        FramedChild receiver(net.pair.command(NetnsPair::A, {debian_python3(), script()}));
        RtcConfig config{};
        config.size = VL_RTC_CONFIG_SIZE;
        config.send_video = 1;
        PeerDriver driver(&config);
        RtcPeer* peer = driver.peer();
        ASSERT_EQ(vl_rtc_set_video_codec(peer, 1), 0);
        ASSERT_EQ(vl_rtc_set_video_limits(peer, 30, 2000000), 0);
        ASSERT_EQ(vl_rtc_enable_audio(peer), 0);
        ASSERT_EQ(vl_rtc_create_offer(peer), 0);
        auto offer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
        ASSERT_TRUE(offer);
        ASSERT_TRUE(driver.wait_event(
            [](const RtcEvent& e) { return e.type == VL_RTC_EVENT_GATHERING && e.value == 2; }));
        std::vector<std::pair<int, std::string>> candidates;
        for (const auto& e : driver.events()) {
            if (e.type == VL_RTC_EVENT_ICE_CANDIDATE) candidates.emplace_back(e.value, e.text);
        }
        receiver.send("offer", with_candidates(offer->text, candidates));
        const auto answer = receiver.wait_for("answer", std::chrono::seconds(30));
        ASSERT_TRUE(answer) << "aiortc gave no answer";
        ASSERT_EQ(vl_rtc_set_remote_sdp(peer, "answer", answer->data.c_str()), 0);

        const int w = 640;
        const int h = 360;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
        bool open = false;
        int audio_sent = 0;
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < 300; ++n) {
            draw(bgra, w, h, n);
            ASSERT_EQ(vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4,
                                       static_cast<std::int64_t>(n) * 33333),
                      0);
            driver.drain();
            for (const auto& e : driver.events()) {
                open = open || (e.type == VL_RTC_EVENT_AUDIO_CHANNEL && e.value == 1);
            }
            if (open) {
                std::vector<std::uint8_t> message(16 + 200, static_cast<std::uint8_t>(n));
                const std::uint32_t words[4] = {htonl(3), 0, htonl(static_cast<std::uint32_t>(n)),
                                                htonl(200)};
                std::memcpy(message.data(), words, 16);
                if (vl_rtc_push_audio(peer, message.data(),
                                      static_cast<std::uint32_t>(message.size())) == 0) {
                    ++audio_sent;
                }
            }
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        receiver.send("quit", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        const auto& sender = peer->sender();
        std::printf("sender: %llu encoded, %llu dropped before the encoder\n",
                    static_cast<unsigned long long>(sender->frames_encoded()),
                    static_cast<unsigned long long>(sender->frames_dropped()));
        const auto frames = receiver.take_all("frame");
        std::vector<long long> counters;
        for (const auto& f : frames) {
            std::istringstream in(f.data);
            std::string size;
            long long counter = -1;
            in >> size >> counter;
            EXPECT_EQ(size, "640x360");
            if (counter >= 0) counters.push_back(counter);
        }
        std::string missing;
        for (std::size_t i = 1; i < counters.size(); ++i) {
            for (long long c = counters[i - 1] + 1; c < counters[i]; ++c) {
                missing += " " + std::to_string(c);
            }
        }
        std::printf("aiortc: %zu pictures decoded, %zu readable; missing:%s\n", frames.size(),
                    counters.size(), missing.c_str());
        // Alone, aiortc decodes all but the last picture, and the sender drops
        // at most a few while its encoder opens. Starved of CPU by a whole
        // parallel suite the python receiver falls behind, so the test runs
        // on its own (RUN_SERIAL).
        EXPECT_GE(counters.size(), 250u) << frames.size() << " frames";
        for (std::size_t i = 1; i < counters.size(); ++i) {
            EXPECT_LT(counters[i - 1], counters[i]) << i;
        }
        const auto channel = receiver.take_all("channel");
        ASSERT_EQ(channel.size(), 1u);
        // Unordered, no retransmissions.
        EXPECT_EQ(channel[0].data, "vlp-aac-v1 0 0");
        EXPECT_GT(audio_sent, 100);
        const auto audio = receiver.take_all("audio");
        EXPECT_GE(audio.size() * 10, static_cast<std::size_t>(audio_sent) * 9);
        for (const auto& a : audio) EXPECT_EQ(a.data, "216 200");
    });
}

}  // namespace

#include "bridge/vl_webrtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer.hpp"
#include "bridge/video_sender.hpp"
#include "cast/codec_table.hpp"
#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// H.265 from this library's sending side, encoded by the program's own x265
// through the codec table, against an independent receiver: aiortc, given an
// H.265 depacketiser over FFmpeg by the test peer (--h265).

namespace {

using namespace velvane::testing;

std::string script() {
    const char* source = std::getenv("VL_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/peers/aiortc_receiver.py";
}

const CodecTable& host_codec_table() {
    static const CodecTable table = {
        VL_CODEC_TABLE_VERSION,
        VL_CODEC_TABLE_SIZE,
        velvane::vl_video_gpu_create,
        velvane::vl_video_gpu_destroy,
        velvane::vl_video_gpu_rates,
        velvane::vl_video_gpu_encode,
        velvane::vl_video_decoder_create,
        velvane::vl_video_decoder_destroy,
        velvane::vl_video_decoder_push,
        velvane::vl_hevc_create,
        velvane::vl_hevc_decode,
        velvane::vl_hevc_destroy,
        velvane::vl_hevc_encoder_available,
        velvane::vl_hevc_encoder_hardware,
        velvane::vl_hevc_encoder_create,
        velvane::vl_hevc_encoder_rates,
        velvane::vl_hevc_encode,
        velvane::vl_hevc_encoder_destroy,
        velvane::vl_h264_hw_create,
        velvane::vl_h264_hw_rates,
        velvane::vl_h264_hw_encode,
        velvane::vl_h264_hw_destroy,
    };
    return table;
}

// The counter in 32 blocks of 16x16 in the top rows (black = 1), as the
// receiver reads it.
void draw_counter(std::vector<std::uint8_t>& bgra, int w, std::int64_t n) {
    for (int bit = 0; bit < 32; ++bit) {
        const bool set = ((static_cast<std::uint64_t>(n) >> (31 - bit)) & 1U) != 0;
        for (int y = 0; y < 16; ++y) {
            std::memset(&bgra[(static_cast<std::size_t>(y) * w + bit * 16) * 4], set ? 0 : 255,
                        64);
        }
    }
}

// A moving pattern, the kind of screen the other sending tests use.
void draw_pattern(std::vector<std::uint8_t>& bgra, int w, int h, std::int64_t n) {
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            const auto v = static_cast<std::uint8_t>(((x + 4 * n) ^ y) & 0xff);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    draw_counter(bgra, w, n);
}

// A noisy screen: fixed noise (the most detailed keyframe there is) with a
// moving bar. The noise is made once; each picture copies it.
void draw_noisy(std::vector<std::uint8_t>& bgra, int w, int h, std::int64_t n) {
    static std::vector<std::uint8_t> noise;
    if (noise.size() != bgra.size()) {
        noise.resize(bgra.size());
        std::uint32_t state = 2463534242u;
        for (std::size_t i = 0; i < noise.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            noise[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state);
        }
    }
    std::memcpy(bgra.data(), noise.data(), bgra.size());
    const int bar_x = static_cast<int>((8 * n) % (w - 64));
    for (int y = 16; y < h; ++y) {
        std::memset(&bgra[(static_cast<std::size_t>(y) * w + bar_x) * 4], 255, 64 * 4);
    }
    draw_counter(bgra, w, n);
}

struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, int, int, std::int64_t)> draw;
};

// 1280x720 at 30 pictures per second and 4 Mbit/s: at least 57 of 60
// pictures reach the receiver whole and in order, every one the sender
// encoded among them. The noisy screen used to give nothing at all: its
// first keyframe took most of a second's budget, more packets than aiortc
// assembles into one picture (128), and every later picture refers to it.
// Pictures the sender drops before its encoder are not the receiver's: the
// newest picture wins while x265 is busy, so each such drop lowers the bound
// by one. The test pushes the next picture only once the encoder is at most
// two behind, so drops are rare; a starved machine makes the run longer.
TEST(BridgeAiortcHevcSend, IndependentReceiverDecodesH265At720p) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(vl_rtc_set_codecs(&host_codec_table()), 0);
    const Case cases[] = {
        {"moving pattern", draw_pattern},
        {"noisy screen", draw_noisy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcNetns net;
        run_in_b(net, [&] {
            FramedChild receiver(
                net.pair.command(NetnsPair::A, {debian_python3(), script(), "--h265"}));
            RtcConfig config{};
            config.size = VL_RTC_CONFIG_SIZE;
            config.send_video = 1;
            PeerDriver driver(&config);
            RtcPeer* peer = driver.peer();
            ASSERT_EQ(vl_rtc_set_video_codec(peer, 2), 0);
            ASSERT_EQ(vl_rtc_set_video_limits(peer, 30, 4000000), 0);
            ASSERT_EQ(vl_rtc_create_offer(peer), 0);
            auto offer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
            ASSERT_TRUE(offer);
            ASSERT_NE(std::string(offer->text).find("H265/90000"), std::string::npos)
                << offer->text;
            ASSERT_TRUE(driver.wait_gathering_complete());
            receiver.send("offer", with_candidates(offer->text, driver.local_candidates()));
            const auto answer = receiver.wait_for("answer", std::chrono::seconds(30));
            ASSERT_TRUE(answer) << "aiortc gave no answer";
            ASSERT_NE(answer->data.find("H265/90000"), std::string::npos) << answer->data;
            ASSERT_EQ(vl_rtc_set_remote_sdp(peer, "answer", answer->data.c_str()), 0);
            ASSERT_TRUE(driver.wait_event([](const RtcEvent& e) {
                return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2;
            })) << "not connected";

            const int w = 1280;
            const int h = 720;
            constexpr int pictures = 60;
            std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
            const auto& sender = peer->sender();
            auto next = std::chrono::steady_clock::now();
            // The last counted picture stays on screen a little longer: the
            // receiver completes a picture when the next one starts. A
            // picture is pushed once the encoder is at most two behind (its
            // second frame thread holds one back), so a machine too busy for
            // x265 in real time slows the test down instead of starving the
            // encoder; the pushed timestamps keep the 30 fps spacing the
            // limit counts.
            for (int n = 0; n < pictures + 4; ++n) {
                driver.wait_encoder(static_cast<std::uint64_t>(n));
                c.draw(bgra, w, h, std::min(n, pictures - 1));
                ASSERT_EQ(vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4,
                                           static_cast<std::int64_t>(n) * 33333),
                          0);
                driver.drain();
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            receiver.send("quit", "");
            const auto stats = receiver.wait_for("stats", std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto encoded = sender->frames_encoded();
            const auto dropped = sender->frames_dropped();

            const auto frames = receiver.take_all("frame");
            std::vector<long long> counters;
            for (const auto& f : frames) {
                std::istringstream in(f.data);
                std::string size;
                long long counter = -1;
                in >> size >> counter;
                EXPECT_EQ(size, "1280x720");
                if (counter >= 0 && (counters.empty() || counters.back() != counter)) {
                    counters.push_back(counter);
                }
            }
            std::string missing;
            long long previous = -1;
            for (long long k : counters) {
                for (long long m = previous + 1; m < k; ++m) missing += " " + std::to_string(m);
                previous = k;
            }
            std::printf("%s: sender %llu encoded, %llu dropped before the encoder; aiortc %zu "
                        "decoded, %zu distinct; missing:%s; packets received/lost: %s\n",
                        c.name, static_cast<unsigned long long>(encoded),
                        static_cast<unsigned long long>(dropped), frames.size(),
                        counters.size(), missing.c_str(), stats ? stats->data.c_str() : "?");
            // Whatever was encoded arrives: the last picture only completes
            // with the next one, and the four repeats of the last counter
            // at the end may leave one more unfinished at the quit.
            EXPECT_GE(frames.size() + 2, static_cast<std::size_t>(encoded));
            EXPECT_GE(counters.size() + static_cast<std::size_t>(dropped), 57u)
                << "missing:" << missing;
            EXPECT_GE(encoded, 20u) << "the encoder keeps up at least in part";
            for (std::size_t i = 1; i < counters.size(); ++i) {
                EXPECT_LT(counters[i - 1], counters[i]) << i;
            }
            for (long long k : counters) EXPECT_LT(k, pictures);
        });
    }
}

}  // namespace

#include "bridge/vl_webrtc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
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

// Only the counter blocks (over whatever the picture holds).
void draw_counter(std::vector<std::uint8_t>& bgra, int w, std::int64_t n) {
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
        ASSERT_TRUE(driver.wait_gathering_complete());
        receiver.send("offer", with_candidates(offer->text, driver.local_candidates()));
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
        std::printf("sender: %llu encoded, %llu re-sent, %llu dropped before the encoder\n",
                    static_cast<unsigned long long>(sender->frames_encoded()),
                    static_cast<unsigned long long>(sender->frames_repeated()),
                    static_cast<unsigned long long>(sender->frames_dropped()));
        const auto frames = receiver.take_all("frame");
        // A push that comes three frame periods late (this thread starved on
        // a loaded machine) lets the sender re-send the last picture, which
        // arrives as a second picture with the same counter: one of each
        // counter is kept, and there are no more of those than re-sends.
        std::vector<long long> counters;
        std::uint64_t again = 0;
        for (const auto& f : frames) {
            std::istringstream in(f.data);
            std::string size;
            long long counter = -1;
            in >> size >> counter;
            EXPECT_EQ(size, "640x360");
            if (counter < 0) continue;
            if (!counters.empty() && counters.back() == counter) {
                ++again;
            } else {
                counters.push_back(counter);
            }
        }
        EXPECT_LE(again, sender->frames_repeated());
        std::string missing;
        for (std::size_t i = 1; i < counters.size(); ++i) {
            for (long long c = counters[i - 1] + 1; c < counters[i]; ++c) {
                missing += " " + std::to_string(c);
            }
        }
        std::printf("aiortc: %zu pictures decoded, %zu readable, %llu again; missing:%s\n",
                    frames.size(), counters.size(), static_cast<unsigned long long>(again),
                    missing.c_str());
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


// ---- the sending side's promises, each against the same receiver ----

struct Picture {
    std::string size;
    long long counter = -1;
    long long rtp = -1;
};

std::vector<Picture> pictures(FramedChild& receiver) {
    std::vector<Picture> out;
    for (const auto& f : receiver.take_all("frame")) {
        std::istringstream in(f.data);
        Picture p;
        in >> p.size >> p.counter >> p.rtp;
        out.push_back(p);
    }
    return out;
}

// A sending peer answered by aiortc in side A; `before_offer` runs first
// (pushes made before connecting). Returns false when signalling failed.
bool connect_to_aiortc(FramedChild& receiver, PeerDriver& driver) {
    RtcPeer* peer = driver.peer();
    if (vl_rtc_create_offer(peer) != 0) return false;
    auto offer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
    if (!offer) {
        ADD_FAILURE() << "no offer";
        return false;
    }
    if (!driver.wait_gathering_complete()) {
        ADD_FAILURE() << "gathering did not complete";
        return false;
    }
    receiver.send("offer", with_candidates(offer->text, driver.local_candidates()));
    const auto answer = receiver.wait_for("answer", std::chrono::seconds(30));
    if (!answer) {
        ADD_FAILURE() << "aiortc gave no answer";
        return false;
    }
    return vl_rtc_set_remote_sdp(peer, "answer", answer->data.c_str()) == 0;
}

bool wait_connected(PeerDriver& driver) {
    auto connected = [](const RtcEvent& e) {
        return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2;
    };
    const auto& seen = driver.events();
    return std::any_of(seen.begin(), seen.end(), connected) ||
           driver.wait_event(connected).has_value();
}

RtcConfig sending_config() {
    RtcConfig config{};
    config.size = VL_RTC_CONFIG_SIZE;
    config.send_video = 1;
    return config;
}

// Sizes the encoders do not take as they are: odd sides are cut to even,
// short ones padded, for a picture pushed as it is and one fitted into an
// odd output.
TEST(BridgeAiortcSend, OddAndTinySizesArriveAtTheEncodersAlignment) {
    VL_REQUIRE_ROOT();
    struct Case {
        const char* name;
        int width, height;                // pushed picture
        int output_width, output_height;  // 0: vl_rtc_push_bgra
        const char* arrives;
        bool counter;  // the counter blocks survive
    };
    const Case cases[] = {
        {"odd picture", 801, 601, 0, 0, "800x600", true},
        {"odd output", 640, 360, 801, 601, "800x600", false},
        {"small picture", 24, 24, 0, 0, "24x24", false},
        {"tiny odd picture", 7, 5, 0, 0, "16x16", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcNetns net;
        run_in_b(net, [&] {
            FramedChild receiver(net.pair.command(NetnsPair::A, {debian_python3(), script()}));
            const RtcConfig config = sending_config();
            PeerDriver driver(&config);
            RtcPeer* peer = driver.peer();
            ASSERT_TRUE(connect_to_aiortc(receiver, driver));
            ASSERT_TRUE(wait_connected(driver));
            std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) * c.height * 4);
            auto next = std::chrono::steady_clock::now();
            int accepted = 0;
            for (int n = 0; n < 45; ++n) {
                if (c.width >= 512) {
                    draw(bgra, c.width, c.height, n);
                } else {
                    std::fill(bgra.begin(), bgra.end(), static_cast<std::uint8_t>(40 + 4 * n));
                }
                const std::int64_t t = static_cast<std::int64_t>(n) * 33333;
                const int rc =
                    c.output_width == 0
                        ? vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), c.width, c.height,
                                           c.width * 4, t)
                        : vl_rtc_push_bgra_fit(peer, bgra.data(), bgra.size(), c.width, c.height,
                                               c.width * 4, t, c.output_width, c.output_height);
                if (rc == 0) ++accepted;
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
            }
            EXPECT_EQ(accepted, 45);
            // Judged by what the sender sent, not by a rate: a starved
            // encoding thread on a loaded machine encodes fewer pictures
            // (a later push replaces one it never took), and aiortc decodes
            // what came late. Every push is encoded, replaced or over the
            // rate, and a re-sent still picture is encoded once more. Given,
            // by the clock, until the sender has accounted for every push
            // and aiortc has shown all it encoded but the last two (the last
            // pushed and its re-sent copy, which only a next picture would
            // complete; aiortc shows one of them at times).
            const auto& sender = peer->sender();
            const auto accounted = [&] {
                return sender->frames_encoded() - sender->frames_repeated() +
                       sender->frames_dropped() + sender->frames_over_rate();
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline &&
                   (accounted() < 45 || static_cast<std::uint64_t>(receiver.count("frame")) + 2 <
                                            sender->frames_encoded())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            receiver.send("quit", "");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto got = pictures(receiver);
            const std::uint64_t encoded = sender->frames_encoded();
            std::printf("%s: %llu encoded (%llu re-sent), %llu replaced before the encoder, %llu "
                        "over the rate; aiortc decoded %zu\n",
                        c.name, static_cast<unsigned long long>(encoded),
                        static_cast<unsigned long long>(sender->frames_repeated()),
                        static_cast<unsigned long long>(sender->frames_dropped()),
                        static_cast<unsigned long long>(sender->frames_over_rate()), got.size());
            EXPECT_EQ(accounted(), 45u);
            ASSERT_GT(encoded, 0u);
            // Two of three pictures sent arrive, as before on an idle
            // machine (30 of 45).
            EXPECT_GE(got.size() * 3, encoded * 2);
            int readable = 0;
            for (const auto& p : got) {
                EXPECT_EQ(p.size, c.arrives);
                if (p.counter >= 0) ++readable;
            }
            if (c.counter) {
                EXPECT_GE(static_cast<std::uint64_t>(readable) * 3, encoded * 2);
            }
        });
    }
}

// Pushed at 60 fps under a 30 fps / 2 Mbit/s limit: about 30 pictures a
// second leave, and the bit rate stays near the limit. The picture is noise,
// so the encoder spends all the rate it is given.
TEST(BridgeAiortcSend, VideoLimitsCapFrameRateAndBitRate) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        FramedChild receiver(net.pair.command(NetnsPair::A, {debian_python3(), script()}));
        const RtcConfig config = sending_config();
        PeerDriver driver(&config);
        RtcPeer* peer = driver.peer();
        ASSERT_EQ(vl_rtc_set_video_limits(peer, 30, 2000000), 0);
        ASSERT_TRUE(connect_to_aiortc(receiver, driver));
        ASSERT_TRUE(wait_connected(driver));
        const int w = 640;
        const int h = 360;
        std::mt19937 random(7);
        std::vector<std::vector<std::uint8_t>> noise(6);
        for (auto& n : noise) {
            n.resize(static_cast<std::size_t>(w) * h * 4);
            for (auto& b : n) b = static_cast<std::uint8_t>(random());
        }
        const auto& sender = peer->sender();
        const int pushes = 300;  // 5 s at 60 fps
        std::uint64_t bytes_at_1s = 0;
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < pushes; ++n) {
            auto& picture = noise[static_cast<std::size_t>(n) % noise.size()];
            draw_counter(picture, w, n);
            ASSERT_EQ(vl_rtc_push_bgra(peer, picture.data(), picture.size(), w, h, w * 4,
                                       static_cast<std::int64_t>(n) * 16667),
                      0);
            if (n == 60) {
                bytes_at_1s = sender->bytes_encoded();
            }
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        const std::uint64_t bytes = sender->bytes_encoded() - bytes_at_1s;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        receiver.send("quit", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto got = pictures(receiver);
        // The rate the limit lets through over all pushes (5 s): the pictures
        // encoded and those a later one replaced while the encoder was still
        // busy (a starved encoding thread on a loaded machine, not the
        // limit's doing). The bit rate after the first second, when the
        // first keyframe and the rate control's start are behind.
        const double fps = static_cast<double>(sender->frames_encoded() -
                                               sender->frames_repeated() +
                                               sender->frames_dropped()) /
                           (pushes / 60.0);
        const double bps = static_cast<double>(bytes) * 8 / ((pushes - 60) / 60.0);
        std::printf("taken %.1f fps, %.0f bit/s; %llu over the rate, %llu replaced before the "
                    "encoder; aiortc decoded %zu\n",
                    fps, bps, static_cast<unsigned long long>(sender->frames_over_rate()),
                    static_cast<unsigned long long>(sender->frames_dropped()), got.size());
        EXPECT_GE(fps, 28.0);
        EXPECT_LE(fps, 31.0);
        EXPECT_LE(bps, 2200000.0);
        EXPECT_GE(sender->frames_over_rate(), 140u);
        // What left arrives: at most the limit's rate, and most of it.
        EXPECT_LE(got.size(), 160u);
        EXPECT_GE(got.size(), 120u);
        // Every second picture: the counters step by 2.
        int steps_of_two = 0;
        for (std::size_t i = 1; i < got.size(); ++i) {
            if (got[i].counter >= 0 && got[i].counter - got[i - 1].counter == 2) ++steps_of_two;
        }
        EXPECT_GE(steps_of_two, 100);
    });
}

// A screen that does not change: one picture pushed while connecting, and
// none after, still arrives once the peer is connected.
TEST(BridgeAiortcSend, OnePushBeforeConnectingGivesOnePicture) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        FramedChild receiver(net.pair.command(NetnsPair::A, {debian_python3(), script()}));
        const RtcConfig config = sending_config();
        PeerDriver driver(&config);
        RtcPeer* peer = driver.peer();
        const int w = 640;
        const int h = 360;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
        // Two before the offer; only the newest is kept.
        draw(bgra, w, h, 6);
        ASSERT_EQ(vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4, 1000), 0);
        draw(bgra, w, h, 7);
        ASSERT_EQ(vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4, 2000), 0);
        ASSERT_TRUE(connect_to_aiortc(receiver, driver));
        ASSERT_TRUE(wait_connected(driver));
        for (int i = 0; i < 300 && receiver.count("frame") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        receiver.send("quit", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto got = pictures(receiver);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size, "640x360");
        EXPECT_EQ(got[0].counter, 7);
    });
}

// RTP timestamps are the pushed ones: pictures pushed with uneven
// timestamps at uneven moments arrive spaced as their timestamps are, not
// as they were pushed.
TEST(BridgeAiortcSend, RtpTimestampsFollowThePushedTimestamps) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        FramedChild receiver(net.pair.command(NetnsPair::A, {debian_python3(), script()}));
        const RtcConfig config = sending_config();
        PeerDriver driver(&config);
        RtcPeer* peer = driver.peer();
        ASSERT_TRUE(connect_to_aiortc(receiver, driver));
        ASSERT_TRUE(wait_connected(driver));
        const int w = 640;
        const int h = 360;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
        // Steps of 20 to 50 ms in the timestamps; each push comes 0 to 20 ms
        // after its timestamp, independently.
        std::mt19937 random(11);
        std::vector<std::int64_t> stamps;
        std::int64_t t = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 90; ++n) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(t) +
                                          std::chrono::milliseconds(random() % 21));
            draw(bgra, w, h, n);
            ASSERT_EQ(vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4, t), 0);
            stamps.push_back(t);
            t += 20000 + static_cast<std::int64_t>(random() % 30001);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        receiver.send("quit", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto got = pictures(receiver);
        // A picture re-sent after a pause comes one tick after the first of
        // its counter: the first of each counter is compared.
        got.erase(std::unique(got.begin(), got.end(),
                              [](const Picture& a, const Picture& b) {
                                  return a.counter >= 0 && a.counter == b.counter;
                              }),
                  got.end());
        ASSERT_GE(got.size(), 60u);
        int compared = 0;
        for (std::size_t i = 1; i < got.size(); ++i) {
            const auto& a = got[i - 1];
            const auto& b = got[i];
            if (a.counter < 0 || b.counter < 0 || a.rtp < 0 || b.rtp < 0) continue;
            if (a.counter >= 90 || b.counter >= 90 || b.counter <= a.counter) continue;
            const long long pushed = (stamps[static_cast<std::size_t>(b.counter)] -
                                      stamps[static_cast<std::size_t>(a.counter)]) *
                                     90 / 1000;
            const long long sent = static_cast<long long>(
                static_cast<std::uint32_t>(b.rtp - a.rtp));
            EXPECT_NEAR(sent, pushed, 2) << "pictures " << a.counter << " and " << b.counter;
            ++compared;
        }
        EXPECT_GE(compared, 50);
    });
}

}  // namespace

#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cast/cast_rtc_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// This library's sending side (cast_sender --bridge 1 pushes BGRA pictures
// and AAC packets through vl_webrtc with send_video) against the program's
// own cast receiver in its WebRTC mode, inside the namespace pair: the
// receiver is the one make_cast_receiver builds, its sound goes into a sink
// that only records.

namespace velvane {
namespace {

using namespace std::chrono_literals;
using rtc_testing::RtcNetns;
using testing::NetnsPair;
using Clock = std::chrono::steady_clock;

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

// The audio output of the receiver: takes every frame at once and keeps it.
class RecordingSink final : public PcmOutput {
public:
    struct Store {
        std::mutex mutex;  // guards samples
        std::vector<std::int16_t> samples;
    };
    explicit RecordingSink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    std::uint32_t write(const std::int16_t* frames, std::uint32_t count) override {
        std::lock_guard lock(store_->mutex);
        store_->samples.insert(store_->samples.end(), frames,
                               frames + 2 * static_cast<std::size_t>(count));
        return count;
    }

private:
    std::shared_ptr<Store> store_;
};

std::shared_ptr<CastReceiver> start_receiver(const RtcNetns& net, rtc_testing::Sender& sender,
                                             std::uint32_t codec_setting,
                                             std::shared_ptr<RecordingSink::Store> store) {
    if (!store) store = std::make_shared<RecordingSink::Store>();
    CastReceiverOptions options;
    options.audio_output = [store] { return std::make_unique<RecordingSink>(store); };
    options.timeouts.channel = 10s;
    auto receiver = make_cast_receiver({}, options);
    CastSource source =
        rtc_testing::source_for(identities(), net.pair.address(NetnsPair::A), sender.port());
    source.settings.codec = codec_setting;
    receiver->start(source);
    return receiver;
}

// How far a picture is from what the sender drew for `counter` (its moving
// pattern below the counter rows, green channel): the mean absolute
// difference over a grid of samples. A picture decoded from a complete
// reference chain stays near the coding noise; one predicted from pictures
// that were lost does not.
double pattern_error(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                     std::uint32_t height, std::int64_t counter) {
    const int shift = static_cast<int>(counter * 4);
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 32; y < height; y += 7) {
        for (std::uint32_t x = 0; x < width; x += 5) {
            const auto v = static_cast<std::uint8_t>(
                ((static_cast<int>(x) + shift) ^ static_cast<int>(y)) & 0xff);
            sum +=
                std::abs(static_cast<int>(bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 1]) -
                         static_cast<int>(v));
            ++n;
        }
    }
    return n == 0 ? 255.0 : sum / static_cast<double>(n);
}

// How much of the sender's pattern each of `bands` horizontal bands below
// the counter rows holds: the lowest correlation (green channel, a grid of
// samples) of a band with what was drawn. Coarse coding keeps it high; a
// band that was never decoded, or predicted from one that was not, has
// none of the pattern.
double worst_band(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                  std::uint32_t height, std::int64_t counter, std::uint32_t bands) {
    const int shift = static_cast<int>(counter * 4);
    double worst = 1;
    for (std::uint32_t band = 0; band < bands; ++band) {
        const std::uint32_t top = 32 + band * (height - 32) / bands;
        const std::uint32_t bottom = 32 + (band + 1) * (height - 32) / bands;
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = 0;
        for (std::uint32_t y = top; y < bottom; y += 7) {
            for (std::uint32_t x = 0; x < width; x += 5) {
                const double want = ((static_cast<int>(x) + shift) ^ static_cast<int>(y)) & 0xff;
                const double got = bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 1];
                sx += want;
                sy += got;
                sxx += want * want;
                syy += got * got;
                sxy += want * got;
                n += 1;
            }
        }
        const double cov = sxy - sx * sy / n;
        const double var = (sxx - sx * sx / n) * (syy - sy * sy / n);
        worst = std::min(worst, var > 0 ? cov / std::sqrt(var) : 0.0);
    }
    return worst;
}

// What the test took from the receiver's newest-picture slot.
struct Taken {
    std::vector<std::int64_t> counters;  // read from each picture, -1 unreadable
    std::int64_t last_counter = -1;      // the last readable one
    std::size_t count = 0;
    double last_error = 255;  // pattern_error of the last readable one
    std::vector<double> bands;   // worst_band (four bands) of each readable one
    std::vector<std::uint8_t> pixels;
};

// Takes pictures as they come until `done` holds (true) or `limit` passed
// or the session failed (false).
bool take_until(CastReceiver& receiver, Taken& taken, std::chrono::milliseconds limit,
                const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (receiver.status().state == "error") return false;
        const CastFrame frame = receiver.take_frame();
        if (frame.storage) {
            taken.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
            std::int64_t counter = -1;
            if (frame.storage->read_bgra(taken.pixels.data(), frame.width * 4)) {
                counter = rtc_testing::read_counter(taken.pixels, frame.width);
            }
            taken.counters.push_back(counter);
            ++taken.count;
            if (counter >= 0) {
                taken.last_counter = counter;
                taken.last_error = pattern_error(taken.pixels, frame.width, frame.height, counter);
                taken.bands.push_back(
                    worst_band(taken.pixels, frame.width, frame.height, counter, 4));
            }
        }
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Counters readable and rising. The receiver keeps only the newest picture,
// so a gap may be a picture the test did not take in time, and the same
// picture may be taken twice under load; a lost packet costs the pictures up
// to the next keyframe.
void check_counters(const std::vector<std::int64_t>& all) {
    std::vector<std::int64_t> counters;
    for (std::int64_t v : all) {
        if (v >= 0) counters.push_back(v);
    }
    std::string sample;
    for (std::size_t i = 0; i < all.size() && i < 40; ++i) sample += std::to_string(all[i]) + " ";
    ASSERT_GE(counters.size(), 100U)
        << "frame counters not readable of " << all.size() << ": " << sample;
    std::size_t rising = 0;
    for (std::size_t i = 1; i < counters.size(); ++i) rising += counters[i] > counters[i - 1];
    EXPECT_GE(rising * 10, (counters.size() - 1) * 9) << "frame counters do not rise";
    const std::int64_t span = counters.back() - counters.front() + 1;
    EXPECT_GE(static_cast<std::int64_t>(counters.size()) * 2, span)
        << "more than half of the pictures missing";
}

std::vector<std::string> sender_args(const char* codec, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--bridge",  "1",        "--codec", codec,   "--width",
                                     "1280",      "--height", "720",     "--fps", "30",
                                     "--bitrate", "3000000",  "--audio", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct CodecCase {
    const char* name;
    const char* sender_codec;  // cast_sender --codec
    std::uint32_t codec;       // as the status gives it
    std::uint32_t setting;     // the receiver's codec setting
};

const CodecCase kCodecs[] = {
    {"H.264", "1", 1, 1},
    {"H.265", "2", 2, 0},
};

TEST(BridgeLoopback, ScreenTrackAndAudioReachTheCastReceiver) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        rtc_testing::Sender sender(identities(), net.pair.address(NetnsPair::A),
                                   sender_args(c.sender_codec), net.pair.command(NetnsPair::A, {}));
        // Kept apart from the check: a failed EXPECT_EQ would print the
        // whole lambda as its expression.
        const int status = net.pair.run_in(NetnsPair::B, [&] {
            auto store = std::make_shared<RecordingSink::Store>();
            auto receiver = start_receiver(net, sender, c.setting, store);
            Taken taken;
            take_until(*receiver, taken, 12s, [] { return false; });
            const CastStatus status = receiver->status();
            receiver->stop();
            EXPECT_EQ(status.state, "receiving") << status.error;
            EXPECT_EQ(status.mode, "webrtc");
            EXPECT_EQ(status.codec, c.codec);
            EXPECT_EQ(status.width, 1280U);
            EXPECT_EQ(status.height, 720U);
            // 12 s at 30 pictures per second; the floor only says the
            // track keeps flowing: a starved machine encodes 1280x720 in
            // the sanitizer build at well under half the rate (140 seen),
            // and speed is the benchmarks' to measure.
            EXPECT_GE(status.frames, 90U);
            check_counters(taken.counters);
            EXPECT_EQ(status.audioState, "aac") << status.audioError;
            EXPECT_GT(status.audioPackets, 100U);
            EXPECT_GT(status.audioNonSilentFrames, 0U);
            std::lock_guard lock(store->mutex);
            ASSERT_GT(store->samples.size(), 2U * 44100U * 3U);
            EXPECT_GT(rtc_testing::tone_share(store->samples, 0, 440.0), 0.5);
        });
        EXPECT_EQ(status, 0) << sender.process().output();
        EXPECT_FALSE(sender_said(sender, "PUSH FAILED")) << "a push was refused";
        EXPECT_FALSE(sender_said(sender, "BRIDGE ERROR"));
        EXPECT_TRUE(sender_said(sender, "CHANNEL OPEN"));
    }
}

// Above 1280x720 the sender's software encoder cuts each picture into
// slices (one per encoder thread). Every slice of a keyframe has to reach
// the receiver in the one access unit of its picture: a keyframe that
// arrives cut up decodes with parts of the picture missing, and every
// picture predicted from it until the next keyframe (itself cut up the same
// way) keeps them missing. So the pictures are checked whole, by the
// pattern below the counter rows, from top to bottom.
TEST(BridgeLoopback, MultiSlicePicturesArriveWhole) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    rtc_testing::Sender sender(identities(), net.pair.address(NetnsPair::A),
                               {"--bridge", "1", "--codec", "1", "--width", "1920", "--height",
                                "1080", "--fps", "30", "--bitrate", "6000000"},
                               net.pair.command(NetnsPair::A, {}));
    const int status = net.pair.run_in(NetnsPair::B, [&] {
        auto receiver = start_receiver(net, sender, 1, nullptr);
        Taken taken;
        // Five of the sender's two-second GOPs, and the keyframes the
        // receiver asks for at the start.
        take_until(*receiver, taken, 10s, [] { return false; });
        const CastStatus status = receiver->status();
        receiver->stop();
        EXPECT_EQ(status.state, "receiving") << status.error;
        EXPECT_EQ(status.width, 1920U);
        EXPECT_EQ(status.height, 1080U);
        // Speed is the benchmarks' to measure, and so is the coding noise: a
        // starved sanitizer build encodes coarse pictures now and then and
        // may even lose the counter of one. What a keyframe cut up does is
        // far from either: its first slice (the counter rows) or the bands
        // below it are missing, and so they are in every picture predicted
        // from it; at most a tenth of the pictures came out readable, and
        // none whole.
        std::string sample;
        for (std::size_t i = 0; i < taken.counters.size() && i < 60; ++i) {
            sample += std::to_string(taken.counters[i]) + " ";
        }
        ASSERT_GE(taken.count, 30U);
        EXPECT_GE(taken.bands.size() * 2, taken.count)
            << taken.bands.size() << " readable of " << taken.count << ": " << sample;
        // Four bands, one per slice of the sender's encoder.
        std::size_t whole = 0;
        std::string bands;
        for (std::size_t i = 0; i < taken.bands.size(); ++i) {
            whole += taken.bands[i] > 0.5;
            if (i < 60) bands += std::to_string(static_cast<int>(taken.bands[i] * 100)) + " ";
        }
        EXPECT_GE(whole, 30U) << "whole of " << taken.bands.size()
                              << "; worst band correlation (%): " << bands;
    });
    EXPECT_EQ(status, 0) << sender.process().output();
    EXPECT_FALSE(sender_said(sender, "PUSH FAILED")) << "a push was refused";
    EXPECT_FALSE(sender_said(sender, "BRIDGE ERROR"));
}

// Incoming UDP of namespace B dropped by a routing rule ahead of the local
// table (moved behind it once), so the sender's own sends still succeed.
void let_b_drop_udp(const RtcNetns& net) {
    const std::string ns = net.pair.name(NetnsPair::B);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "-n", ns, "rule", "add", "pref", "100", "table", "local"},
          std::vector<std::string>{"ip", "-n", ns, "rule", "del", "pref", "0"}}) {
        ASSERT_EQ(testing::run_command(argv).status, 0);
    }
}

std::vector<std::string> drop_udp_into_b(const RtcNetns& net, bool drop) {
    return {"ip",
            "-n",
            net.pair.name(NetnsPair::B),
            "rule",
            drop ? "add" : "del",
            "pref",
            "10",
            "iif",
            "rtc0",
            "ipproto",
            "udp",
            "blackhole"};
}

// Pictures the receiver has lost, keyframe and all, come back at once: the
// receiver asks for a keyframe, the sender's encoder is told to make one,
// and a clean picture returns long before the next keyframe of the sender's
// own two-second GOP would come. The loss is every UDP datagram that reaches
// namespace B (media, not the cast channel's TCP) for 1.5 s, four times, so
// that the outages end at different points of the GOP. A picture predicted
// from lost ones shows as a pattern error far above the coding noise.
//
// (A receiver that merely joins late is no such case: the sender's appsrc
// keeps its last second of access units, so a queued keyframe often reaches
// the late receiver first anyway.)
TEST(BridgeLoopback, LostPicturesComeBackWithARequestedKeyframe) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    let_b_drop_udp(net);
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        rtc_testing::Sender sender(identities(), net.pair.address(NetnsPair::A),
                                   sender_args(c.sender_codec), net.pair.command(NetnsPair::A, {}));
        const int status = net.pair.run_in(NetnsPair::B, [&] {
            auto receiver = start_receiver(net, sender, c.setting, nullptr);
            Taken taken;
            ASSERT_TRUE(take_until(*receiver, taken, 15s, [&] { return taken.count >= 60; }))
                << receiver->status().state << " " << receiver->status().error;
            for (int outage = 0; outage < 4; ++outage) {
                ASSERT_EQ(testing::run_command(drop_udp_into_b(net, true)).status, 0);
                take_until(*receiver, taken, 1500ms, [] { return false; });
                const std::int64_t before = taken.last_counter;
                ASSERT_EQ(testing::run_command(drop_udp_into_b(net, false)).status, 0);
                const auto lifted = Clock::now();
                // The first clean picture drawn after the outage began.
                const bool back = take_until(*receiver, taken, 5s, [&] {
                    return taken.last_counter > before + 30 && taken.last_error < 12;
                });
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lifted);
                std::printf(
                    "%s outage %d: clean pictures back after %lld ms (counter %lld "
                    "-> %lld, pattern error %.1f)\n",
                    c.name, outage, static_cast<long long>(waited.count()),
                    static_cast<long long>(before), static_cast<long long>(taken.last_counter),
                    taken.last_error);
                EXPECT_TRUE(back);
                EXPECT_LT(waited, 1000ms);
                // A steady stretch of its own length each time: the
                // next outage then ends at another point of the GOP,
                // whatever the recovery took.
                take_until(*receiver, taken, 2300ms + outage * 450ms, [] { return false; });
            }
            EXPECT_EQ(receiver->status().state, "receiving") << receiver->status().error;
            receiver->stop();
        });
        EXPECT_EQ(status, 0) << sender.process().output();
        EXPECT_FALSE(sender_said(sender, "BRIDGE ERROR"));
    }
}

}  // namespace
}  // namespace velvane

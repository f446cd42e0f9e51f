#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cast/cast_rtc_support.hpp"
#include "tests/cast/receiver_fixture.hpp"
#include "tests/support/netns.hpp"

// The receiver's WebRTC sessions in a namespace pair: the sender listens in
// namespace A, the receiver connects from namespace B, and the receiver's own
// hello and negotiation lead into the WebRTC mode.

namespace velvane {
namespace {

using namespace std::chrono_literals;

// A stop ends the session within 2 s; ThreadSanitizer runs the bridge's
// teardown several times slower, and the tsan tree shares a busy machine.
#if defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 6s;
#else
constexpr auto kStopLimit = 2s;
#endif
using testing::NetnsPair;

using rtc_testing::RtcNetns;

struct WebrtcCase {
    const char* name;
    bool audio_only;
    std::vector<std::string> sender;
    std::function<bool(const CastStatus&)> flowing;
    const char* hello;
};

TEST(CastReceiverWebrtc, SessionsReachReceivingThroughTheWebrtcMode) {
    VL_REQUIRE_ROOT();
    static rtc_testing::Identities* ids = new rtc_testing::Identities();
    RtcNetns net;
    const std::vector<WebrtcCase> cases = {
        {"video",
         false,
         {"--codec", "1", "--width", "640", "--height", "360", "--fps", "30", "--bitrate",
          "1500000", "--audio", "1"},
         [](const CastStatus& s) { return s.frames >= 10 && s.audioPackets > 0; },
         "HELLO VLCW 1 session-1 stream-1"},
        {"audio only",
         true,
         {},
         [](const CastStatus& s) { return s.audioPackets > 0; },
         "HELLO VLCA 1 session-1 stream-1 1"},
    };
    for (const WebrtcCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--mode", "webrtc"};
        args.insert(args.end(), c.sender.begin(), c.sender.end());
        // The sender starts inside the child: a thread of the parent alive at
        // the fork (the sender's output reader) would leave the child's new
        // threads on its stack, which ThreadSanitizer takes for one thread
        // started twice.
        EXPECT_EQ(net.pair.run_in(NetnsPair::B,
                                  [&] {
                                      rtc_testing::Sender sender(
                                          *ids, net.pair.address(NetnsPair::A), args,
                                          net.pair.command(NetnsPair::A, {}));
                                      CastReceiverOptions options;
                                      options.audio_output = cast_testing::taking_output();
                                      options.timeouts.channel = 10s;
                                      auto receiver = make_cast_receiver({}, options);
                                      CastSource source = rtc_testing::source_for(
                                          *ids, net.pair.address(NetnsPair::A), sender.port());
                                      source.mode = "webrtc";
                                      source.settings.codec = 1;
                                      source.settings.audio_only = c.audio_only;
                                      receiver->start(source);
                                      CastStatus status;
                                      const bool flowed = cast_testing::wait_until(
                                          [&] {
                                              status = receiver->status();
                                              return status.state == "error" || c.flowing(status);
                                          },
                                          60s);
                                      EXPECT_TRUE(flowed) << status.state;
                                      EXPECT_EQ(status.state, "receiving") << status.error;
                                      EXPECT_EQ(status.mode, "webrtc");
                                      EXPECT_EQ(status.audioState, "aac") << status.audioError;
                                      EXPECT_EQ(status.audioOnly, c.audio_only);
                                      if (!c.audio_only) {
                                          EXPECT_EQ(status.codec, 1u);
                                          EXPECT_EQ(status.width, 640u);
                                          EXPECT_EQ(status.decoderBackend, "software");
                                      }
                                      const auto begin = std::chrono::steady_clock::now();
                                      receiver->stop();
                                      EXPECT_LT(std::chrono::steady_clock::now() - begin,
                                                kStopLimit);
                                      EXPECT_EQ(receiver->status().state, "stopped");
                                      EXPECT_TRUE(sender.process().wait_for_line(c.hello))
                                          << sender.process().output();
                                  }),
                  0);
    }
}

// Casts as the program runs them, one after another into one receiver in
// one process (so the second finds GStreamer's pooled threads from the
// first): the frame-ready notification wakes an owner thread that takes each
// frame and reads its pixels while the session thread decodes the next, and
// the owner polls the status meanwhile, for a few seconds of each codec. In
// the ThreadSanitizer tree this is the receive path's whole set of threads:
// webrtcbin's, the decoder's, the session thread, the audio playback and the
// owner.
TEST(CastReceiverWebrtc, CastsInARowWithAnOwnerReadingFrames) {
    VL_REQUIRE_ROOT();
    static rtc_testing::Identities* ids = new rtc_testing::Identities();
    RtcNetns net;
    struct LiveCase {
        const char* name;
        std::uint32_t codec;    // the sender's profile codec and the expected one
        std::uint32_t setting;  // the receiver's codec setting
    };
    const LiveCase cases[] = {{"H.264", 1, 1}, {"H.265", 2, 0}, {"H.264 again", 1, 1}};
    EXPECT_EQ(net.pair.run_in(NetnsPair::B, [&] {
        std::mutex mutex;
        std::condition_variable ready;
        bool pending = false;  // guarded by mutex
        bool quit = false;     // guarded by mutex
        CastReceiverOptions options;
        options.audio_output = cast_testing::taking_output();
        options.timeouts.channel = 10s;
        auto receiver = make_cast_receiver(
            [&] {
                {
                    std::lock_guard lock(mutex);
                    pending = true;
                }
                ready.notify_one();
            },
            options);
        std::atomic<int> read{0};
        std::atomic<int> unreadable{0};
        // The owner: takes frames as the notification asks and reads them as
        // the interface does.
        std::thread owner([&] {
            std::vector<std::uint8_t> pixels;
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    ready.wait_for(lock, 50ms, [&] { return pending || quit; });
                    if (quit) return;
                    pending = false;
                }
                CastFrame frame = receiver->take_frame();
                (void)receiver->status();
                if (!frame.storage) continue;
                pixels.resize(std::size_t{frame.width} * frame.height * 4);
                frame.storage->lock();
                (void)frame.storage->texture();
                frame.storage->unlock();
                if (frame.storage->read_bgra(pixels.data(), frame.width * 4)) {
                    ++read;
                } else {
                    ++unreadable;
                }
            }
        });
        for (const LiveCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<std::string> args = {
                "--mode",   "webrtc", "--codec",   std::to_string(c.codec), "--width", "640",
                "--height", "360",    "--fps",     "30",  "--bitrate",         "1500000",
                "--audio",  "1"};
            rtc_testing::Sender sender(*ids, net.pair.address(NetnsPair::A), args,
                                       net.pair.command(NetnsPair::A, {}));
            read = 0;
            CastSource source =
                rtc_testing::source_for(*ids, net.pair.address(NetnsPair::A), sender.port());
            source.mode = "webrtc";
            source.settings.codec = c.setting;
            receiver->start(source);
            CastStatus status;
            const bool flowed = cast_testing::wait_until(
                [&] {
                    status = receiver->status();
                    return status.state == "error" ||
                           (read.load() >= 60 && status.audioPackets > 20);
                },
                60s);
            EXPECT_TRUE(flowed) << status.state << ", " << read.load() << " frames read";
            EXPECT_EQ(status.state, "receiving") << status.error;
            EXPECT_EQ(status.codec, c.codec);
            receiver->stop();
            EXPECT_EQ(receiver->status().state, "stopped");
        }
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        ready.notify_one();
        owner.join();
        EXPECT_EQ(unreadable.load(), 0);
    }),
              0);
}

}  // namespace
}  // namespace velvane

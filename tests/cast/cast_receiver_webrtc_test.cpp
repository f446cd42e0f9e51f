#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace velvane

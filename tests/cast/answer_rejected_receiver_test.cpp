#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/cast/cast_rtc_support.hpp"
#include "tests/cast/receiver_fixture.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// The cast receiver's WebRTC mode when its answer refuses a section of the
// sender's offer, in the namespace pair: a refused data channel section (the
// form older senders write, or one nobody speaks) leaves the video playing,
// "receiving", with the audio either carried or "not-negotiated"; a refused
// video section ends the session with its error.

namespace velvane {
namespace {

using namespace std::chrono_literals;
using rtc_testing::RtcNetns;
using testing::NetnsPair;

struct AnswerCase {
    const char* name;
    std::vector<std::string> sender;  // cast_sender switches after the common ones
    bool answered;                    // the receiver sends its answer
    // Checks the status once frames flowed (or the session failed) and the
    // answer the receiver sent.
    std::function<void(const CastStatus&, const std::string& answer)> check;
};

std::string line_of(const std::string& sdp, const std::string& start) {
    const auto at = sdp.find("\n" + start);
    if (at == std::string::npos) return {};
    return sdp.substr(at + 1, sdp.find('\r', at + 1) - at - 1);
}

TEST(BridgeAnswerRejectedReceiver, RefusedDataSectionLeavesTheVideoReceiving) {
    VL_REQUIRE_ROOT();
    static rtc_testing::Identities* ids = new rtc_testing::Identities();
    RtcNetns net;
    testing::TempDir dir;
    const std::vector<AnswerCase> cases = {
        {"data section in a protocol nobody speaks",
         {"--audio", "1", "--data-section", "unknown"},
         true,
         [](const CastStatus& s, const std::string& answer) {
             EXPECT_NE(line_of(answer, "m=application 0 "), "") << answer;
             EXPECT_EQ(s.state, "receiving") << s.error;
             EXPECT_GE(s.frames, 30U);
             EXPECT_EQ(s.audioState, "not-negotiated") << s.audioError;
             EXPECT_EQ(s.audioPackets, 0U);
         }},
        {"data section in the older DTLS/SCTP form",
         {"--audio", "1", "--data-section", "older"},
         true,
         [](const CastStatus& s, const std::string& answer) {
             // The bridge speaks that form: the channel is accepted and the
             // sound arrives.
             const std::string data = line_of(answer, "m=application ");
             EXPECT_NE(data, "") << answer;
             EXPECT_EQ(data.find("m=application 0 "), std::string::npos) << data;
             EXPECT_EQ(s.state, "receiving") << s.error;
             EXPECT_GE(s.frames, 30U);
             EXPECT_EQ(s.audioState, "aac") << s.audioError;
             EXPECT_GT(s.audioPackets, 0U);
         }},
        {"bundled data section with ICE credentials of its own",
         {"--audio", "1", "--data-section", "own-credentials"},
         true,
         [](const CastStatus& s, const std::string& answer) {
             // Answered as one bundle on the video section's transport,
             // which the sender uses for both.
             EXPECT_NE(line_of(answer, "a=group:BUNDLE "), "") << answer;
             EXPECT_EQ(line_of(answer, "m=application 0 "), "") << answer;
             EXPECT_EQ(s.state, "receiving") << s.error;
             EXPECT_GE(s.frames, 30U);
             EXPECT_EQ(s.audioState, "aac") << s.audioError;
             EXPECT_GT(s.audioPackets, 0U);
         }},
        {"video in a codec the bridge refuses",
         {"--audio", "1", "--fault", "vp8"},
         false,
         [](const CastStatus& s, const std::string&) {
             // Such an answer is never sent: the session ends at once.
             EXPECT_EQ(s.state, "error");
             EXPECT_EQ(s.error, "WebRTC has no compatible video codec");
         }},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer_file = (dir / "answer.sdp").string();
        std::vector<std::string> args = {"--codec",   "1",       "--width",       "640",
                                         "--height",  "360",     "--fps",         "30",
                                         "--bitrate", "1500000", "--answer-file", answer_file};
        args.insert(args.end(), c.sender.begin(), c.sender.end());
        // The sender starts inside the child, as in the receiver's WebRTC
        // tests, so that no thread of the parent is alive at the fork.
        EXPECT_EQ(net.pair.run_in(
                      NetnsPair::B,
                      [&] {
                          rtc_testing::Sender sender(*ids, net.pair.address(NetnsPair::A), args,
                                                     net.pair.command(NetnsPair::A, {}));
                          CastReceiverOptions options;
                          options.audio_output = cast_testing::taking_output();
                          options.timeouts.channel = 10s;
                          auto receiver = make_cast_receiver({}, options);
                          CastSource source = rtc_testing::source_for(
                              *ids, net.pair.address(NetnsPair::A), sender.port());
                          source.settings.codec = 1;
                          receiver->start(source);
                          // Thirty pictures show the video playing, not their
                          // rate: a ThreadSanitizer build on a loaded machine
                          // decodes a few a second, so they are waited for by
                          // the clock, well inside the test's own time limit. A
                          // session that gets no video fails after its 20 s,
                          // which ends the wait as well.
                          const auto started = std::chrono::steady_clock::now();
                          CastStatus status;
                          cast_testing::wait_until(
                              [&] {
                                  status = receiver->status();
                                  return status.state == "error" ||
                                         (status.frames >= 30 &&
                                          (status.audioState != "aac" || status.audioPackets > 0));
                              },
                              45s);
                          std::printf("%s: %s after %lld ms, audio %s, %llu pictures\n", c.name,
                                      status.state.c_str(),
                                      static_cast<long long>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()),
                                      status.audioState.c_str(),
                                      static_cast<unsigned long long>(status.frames));
                          receiver->stop();
                          std::string answer;
                          if (c.answered) {
                              ASSERT_TRUE(sender.process().wait_for_line("ANSWER ", 20s))
                                  << sender.process().output();
                              answer = testing::read_file(answer_file);
                          }
                          c.check(status, answer);
                      }),
                  0);
    }
}

}  // namespace
}  // namespace velvane

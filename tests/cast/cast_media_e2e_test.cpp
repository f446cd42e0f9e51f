/*
 * Checks the cast receiver by starting a sender process with chosen switches, pointing the
 * receiver at its port, and comparing the receiver's status with the lines the sender prints. The
 * printed lines are the clock of these tests: a status is read only after a line or a state shows
 * that the session got that far. Tests that expect a live session afterwards mostly pass "--linger
 * 1", because otherwise the sender may end the connection before the status is read.
 * VL_CAST_E2E_SLOW selects one of two sets of tests, while the helpers at the top are compiled
 * into both binaries.
 */
#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast/codec_table.hpp"
#include "tests/cast/pulse_sink.hpp"
#include "tests/cast/receiver_fixture.hpp"

// Framed casts end to end on 127.0.0.1: cast_sender encodes and streams, the
// receiver decodes. Built twice: the long full-HD run with sound alone
// (VL_CAST_E2E_SLOW), everything else in the quick binary.

namespace velvane {
namespace {

using namespace std::chrono_literals;
using cast_testing::Sender;
using cast_testing::source_for;
using cast_testing::wait_for_state;
using cast_testing::wait_until;

// The error text a session ends with when a packet breaks the wire rules. Only the quick tests
// compare against it, hence maybe_unused here and on the helpers below: the slow build compiles
// them without a caller.
[[maybe_unused]] constexpr const char* kWire = "Invalid cast wire data";

// Joins switch lists so that a case can add its own switches to a common set. The left list is
// taken by value and extended, so the caller's list stays unchanged and the right-hand switches
// come last on the command line.
[[maybe_unused]] std::vector<std::string> operator+(std::vector<std::string> a,
                                                    const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

[[maybe_unused]] std::vector<std::string> small_video(int frames) {
    return {"--width", "640", "--height", "360", "--frames", std::to_string(frames)};
}

// Options for the quick tests: a 5 s channel deadline keeps a stuck session short, and the
// fixture's audio output replaces the default one, so these tests need no PulseSink.
[[maybe_unused]] CastReceiverOptions quick_options() {
    CastReceiverOptions options;
    options.timeouts.channel = 5s;
    options.audio_output = cast_testing::taking_output();
    return options;
}

// The sender has streamed everything (and with --linger 1 keeps the
// connection, so the session is still running).
void wait_for_sent(Sender& sender) {
    // A fatal failure in a void helper returns from the helper only. The calling test goes on, and
    // its own status checks then report what the receiver had reached.
    ASSERT_TRUE(sender.process().wait_for_line("SENT ", 60s)) << sender.process().output();
}

// The sender streamed everything, every packet acknowledged, and ended.
[[maybe_unused]] void wait_for_sender(Sender& sender) {
    wait_for_sent(sender);
    ASSERT_TRUE(sender.process().wait_for_line("DONE", 20s)) << sender.process().output();
}

#ifdef VL_CAST_E2E_SLOW

TEST(CastMediaE2e, TenSecondsOfFullHdH264WithSound) {
    testing::TempDir dir;
    // The sink comes first: its environment must be in place before the receiver opens an audio
    // output, and recording must run before the first sound. Being declared first, it is also
    // destroyed after the sender and the receiver.
    testing::PulseSink sink(dir.path());
    sink.apply_environment();
    sink.start_recording();

    // Encoded ahead, so the rate is the receiver's and not the sender's.
    Sender sender({"--frames", "300", "--pre-encode", "1", "--hold-ms", "3000", "--linger", "1"});
    // Default options on purpose: the sound has to take the real output path to reach the sink,
    // which the quick tests' output would bypass.
    auto receiver = make_cast_receiver({});
    receiver->start(source_for(sender.port()));
    EXPECT_EQ(receiver->status().state, "connecting");
    // The hold of 3000 ms keeps the session in "negotiating" long enough for the poll below to see
    // that state before media flows.
    ASSERT_TRUE(sender.process().wait_for_line("HOLDING", 30s)) << sender.process().output();
    EXPECT_TRUE(wait_for_state(*receiver, {"negotiating"}, 10s)) << receiver->status().state;
    ASSERT_TRUE(wait_for_state(*receiver, {"receiving", "error"})) << sender.process().output();

    std::vector<std::uint32_t> counters;
    std::vector<double> rates;
    auto next_rate = std::chrono::steady_clock::now() + 1500ms;
    // Samples the cast while it streams. The second condition ends the loop if the sender dies
    // early, so a crash fails in wait_for_sent instead of looping forever.
    while (!sender.saw("SENT ") && sender.process().running()) {
        const CastFrame frame = receiver->take_frame();
        // A frame without storage means there was nothing to take at this poll; it is skipped and
        // does not count as a failure.
        if (frame.storage) {
            EXPECT_EQ(frame.width, 1920u);
            EXPECT_EQ(frame.height, 1080u);
            if (auto counter = cast_testing::frame_counter(frame)) counters.push_back(*counter);
        }
        if (std::chrono::steady_clock::now() >= next_rate) {
            const CastStatus status = receiver->status();
            if (status.decodedFps > 0.0) rates.push_back(status.decodedFps);
            // Advancing from the previous due time, not from now, keeps the samples 1.5 s apart on
            // average despite the 200 ms sleep. Ten seconds of video give about six samples, and
            // three are required below.
            next_rate += 1500ms;
        }
        std::this_thread::sleep_for(200ms);
    }
    wait_for_sent(sender);

    const CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "receiving") << status.error;
    // Leaves room for 10 of the 300 frames to be missing from the count.
    EXPECT_GE(status.frames, 290u);
    EXPECT_GT(status.bytes, 0u);
    EXPECT_EQ(status.codec, 1u);
    EXPECT_EQ(status.decoderBackend, "software");
    EXPECT_EQ(status.audioState, "aac") << status.audioError;
    EXPECT_GT(status.audioPackets, 0u);
    EXPECT_GT(status.audioFrames, 0u);
    EXPECT_GT(status.audioNonSilentFrames, 0u);

    ASSERT_GE(rates.size(), 3u);
    // Sorting makes the middle element the median, so one slow start or one burst does not decide
    // the result. With six samples, index 6 / 2 = 3 is the fourth smallest.
    std::sort(rates.begin(), rates.end());
    std::printf("decoded rate median %.1f over %zu samples\n", rates[rates.size() / 2],
                rates.size());
    // The rate follows the sender's 30 frames a second; how close it comes
    // depends on the machine (a sanitizer build beside other tests decodes
    // full HD more slowly), so only a rate above the sender's is a fault.
    EXPECT_GT(rates[rates.size() / 2], 0.0);
    EXPECT_LE(rates[rates.size() / 2], 35.0);

    ASSERT_GE(counters.size(), 10u);
    // The increase must be strict: an equal counter would mean that take_frame handed out the same
    // picture twice, a smaller one that frames came out of order. Gaps are expected, since polling
    // every 200 ms at 30 frames a second sees about one frame in six.
    for (std::size_t i = 1; i < counters.size(); ++i) {
        EXPECT_GT(counters[i], counters[i - 1]) << "frame counter at sample " << i;
    }
    EXPECT_LT(counters.back(), 300u);

    // With "--linger 1" the sender keeps the connection, so the PEER CLOSED line below shows that
    // stop() closed it. The recording is ended only after that.
    receiver->stop();
    EXPECT_EQ(receiver->status().audioState, "stopped");
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED")) << sender.process().output();
    // Judged by the tones' power: with full HD decoded beside it in a
    // sanitizer build the sound can stutter, which moves a zero-crossing
    // estimate but not the power.
    std::string powers;
    EXPECT_TRUE(testing::sender_tones_present(sink.stop_recording(), powers))
        << powers << "\n" << sink.output();
}

#else

TEST(CastMediaE2e, H265WithEitherCodecSetting) {
    Sender sender(small_video(45) + std::vector<std::string>{"--codec", "2", "--linger", "1"});
    auto receiver = make_cast_receiver({}, quick_options());
    CastSource source = source_for(sender.port());
    // The receiver must ask for codec 2 as well; the sender's "--codec 2" alone only decides what
    // is offered.
    source.settings.codec = 2;
    receiver->start(source);
    wait_for_sent(sender);
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "receiving") << status.error;
    EXPECT_EQ(status.codec, 2u);
    EXPECT_GE(status.frames, 40u);
    EXPECT_EQ(status.width, 640u);
    EXPECT_EQ(status.audioState, "aac");
    EXPECT_GT(status.audioPackets, 0u);
    receiver->stop();
}

// What the decoder was given: the first NAL unit type of every input.
std::mutex recorded_mutex;
// Kept at namespace scope because the push hook is a plain function whose handle and context
// belong to the receiver. Access goes through recorded_mutex, and a test clears the list before it
// starts a session.
std::vector<int> recorded_first_nal;

int first_nal_type(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return data[i + 3] & 0x1f;
    }
    return -1;
}

// Stands in for the decoder's push, notes the input and passes everything on unchanged, so
// decoding works as usual. The lock covers only the note and is released before the decoder runs.
int recording_push(void* handle, const std::uint8_t* data, std::size_t size, std::int64_t timestamp,
                   vl_frame_callback callback, void* context) {
    {
        std::lock_guard lock(recorded_mutex);
        recorded_first_nal.push_back(first_nal_type(data, size));
    }
    return vl_video_decoder_push(handle, data, size, timestamp, callback, context);
}

TEST(CastMediaE2e, ConfigurationGoesInFrontOfTheNextAccessUnitOnly) {
    {
        std::lock_guard lock(recorded_mutex);
        recorded_first_nal.clear();
    }
    // A stray configuration first: only the second one may reach the decoder.
    Sender sender(small_video(60) +
                  std::vector<std::string>{"--audio", "0", "--fault", "config-twice"});
    CastReceiverOptions options = quick_options();
    options.decoder.push = recording_push;
    auto receiver = make_cast_receiver({}, options);
    receiver->start(source_for(sender.port()));
    wait_for_sender(sender);
    EXPECT_GE(receiver->status().frames, 55u);
    receiver->stop();

    std::lock_guard lock(recorded_mutex);
    // Exactly one push for each of the 60 access units: a configuration pushed as an input of its
    // own would make the count larger.
    ASSERT_EQ(recorded_first_nal.size(), 60u);
    // Type 7 is the H.264 sequence parameter set. Only the first unit may begin with it, so the
    // count over all units below must be 1.
    EXPECT_EQ(recorded_first_nal[0], 7) << "the parameter sets lead the first unit";
    const auto with_sets = std::count(recorded_first_nal.begin(), recorded_first_nal.end(), 7);
    EXPECT_EQ(with_sets, 1) << "no later unit carries the configuration";
    EXPECT_EQ(std::count(recorded_first_nal.begin(), recorded_first_nal.end(), 9), 0)
        << "the stray configuration was replaced";
}

// Going from 640x360 to 360x640 keeps the pixel count at 230400, so a change check that compared
// only the area or buffer size would miss it. The frame count covers both sizes: at least 25 of
// 30.
TEST(CastMediaE2e, ResizeToTheSwappedSizeRestartsTheDecoder) {
    Sender sender(small_video(30) + std::vector<std::string>{"--fault", "resize"});
    auto receiver = make_cast_receiver({}, quick_options());
    receiver->start(source_for(sender.port()));
    wait_for_sender(sender);
    EXPECT_TRUE(sender.saw("RESIZED 360x640"));
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.width, 360u);
    EXPECT_EQ(status.height, 640u);
    EXPECT_GE(status.frames, 25u);
    receiver->stop();
}

// One packet rule: the extra switches that provoke it and the expected outcome.
struct LimitCase {
    const char* name;
    std::vector<std::string> sender;
    bool accepted;  // else the session ends with "Invalid cast wire data"
};

class MediaPacketRules : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MediaPacketRules, AcceptOrEndTheSession) {
    const LimitCase& c = GetParam();
    Sender sender(small_video(15) + c.sender);
    auto receiver = make_cast_receiver({}, quick_options());
    receiver->start(source_for(sender.port()));
    if (c.accepted) {
        wait_for_sender(sender);
        EXPECT_GE(receiver->status().frames, 10u);
    } else {
        ASSERT_TRUE(wait_for_state(*receiver, {"error"})) << sender.process().output();
        EXPECT_EQ(receiver->status().error, kWire);
        // Checked before stop(), so the closing is the receiver's own reaction to the bad packet.
        EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED")) << sender.process().output();
    }
    receiver->stop();
}

// The first two cases sit on either side of the size limit: 2 * 1024 * 1024 = 2097152 bytes is
// still accepted, one byte more ends the session. The names become part of the test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaPacketRules,
    ::testing::Values(LimitCase{"access_unit_of_2097152", {"--fault", "big-au"}, true},
                      LimitCase{"access_unit_of_2097153", {"--fault", "oversize-au"}, false},
                      LimitCase{"aac_without_negotiated_audio",
                                {"--fault", "aac-no-audio", "--audio", "0"},
                                false},
                      LimitCase{"inband_parameter_sets", {"--config", "inband"}, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(CastMediaE2e, AudioStopThenAacIsAcknowledgedAndDropped) {
    Sender sender(small_video(30) +
                  std::vector<std::string>{"--fault", "audio-stop", "--linger", "1"});
    auto receiver = make_cast_receiver({}, quick_options());
    receiver->start(source_for(sender.port()));
    ASSERT_TRUE(sender.process().wait_for_line("AUDIO STOPPED", 30s)) << sender.process().output();
    wait_for_sent(sender);  // every later AAC packet was acknowledged
    const CastStatus status = receiver->status();
    // Stopping the audio must not end the session: video goes on, and the packet count from before
    // the stop is kept.
    EXPECT_EQ(status.state, "receiving") << status.error;
    EXPECT_EQ(status.audioState, "stopped");
    EXPECT_GT(status.audioPackets, 0u);
    EXPECT_GE(status.frames, 25u);
    receiver->stop();
}

TEST(CastMediaE2e, FramedAudioOnlyStreamPlays) {
    Sender sender({"--frames", "45", "--linger", "1"});
    auto receiver = make_cast_receiver({}, quick_options());
    CastSource source = source_for(sender.port());
    source.settings.audio_only = true;
    receiver->start(source);
    wait_for_sent(sender);
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "receiving") << status.error;
    EXPECT_TRUE(status.audioOnly);
    EXPECT_EQ(status.audioState, "aac");
    EXPECT_GT(status.audioPackets, 50u);
    EXPECT_GT(status.audioFrames, 0u);
    EXPECT_GT(status.audioNonSilentFrames, 0u);
    // Both video counters stay at zero in this mode, so progress has to be judged by the audio
    // counters.
    EXPECT_EQ(status.bytes, 0u) << "the audio-only stream counts no bytes";
    EXPECT_EQ(status.frames, 0u);
    receiver->stop();
    EXPECT_EQ(receiver->status().audioState, "stopped");
}

// An audio control packet that an ordinary framed session accepts, as the audio-stop test above
// shows, is a wire error in the audio-only stream.
TEST(CastMediaE2e, FramedAudioOnlyStreamRefusesOtherPackets) {
    Sender sender({"--fault", "audio-stop-only"});
    auto receiver = make_cast_receiver({}, quick_options());
    CastSource source = source_for(sender.port());
    source.settings.audio_only = true;
    receiver->start(source);
    ASSERT_TRUE(wait_for_state(*receiver, {"error"})) << sender.process().output();
    EXPECT_EQ(receiver->status().error, kWire);
}

// A point in the session at which stop() is called, given by the sender line that marks it.
struct StopCase {
    const char* name;
    std::vector<std::string> sender;
    const char* wait_line;  // the sender's line once the stop should come
    bool frames_first;      // and the first frames have arrived
};

class StopDuringSession : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringSession, ReturnsPromptlyAndClosesTheConnection) {
    const StopCase& c = GetParam();
    Sender sender(c.sender);
    CastReceiverOptions options = quick_options();
    // Replaces the short deadline from quick_options, so a stop() that waited for a deadline would
    // take far longer than the 2 s allowed below.
    options.timeouts = cast_session::CastTimeouts{};  // the program's 15 s deadlines
    auto receiver = make_cast_receiver({}, options);
    receiver->start(source_for(sender.port()));
    ASSERT_TRUE(sender.process().wait_for_line(c.wait_line, 30s)) << sender.process().output();
    if (c.frames_first) {
        // The sender's line only shows that the negotiation is over; waiting for a decoded frame
        // makes sure stop() interrupts running media.
        ASSERT_TRUE(wait_until([&] { return receiver->status().frames > 0; }));
    }
    const auto begin = std::chrono::steady_clock::now();
    receiver->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 2s) << "stop waited for a deadline";
    EXPECT_EQ(receiver->status().state, "stopped");
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 20s)) << sender.process().output();
}

// The stops fall in three different waits: amid 300 frames, about ten seconds of video; after the
// connection is accepted but with no handshake answer; and after the sender has reported its
// client but sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringSession,
    ::testing::Values(
        StopCase{"while_streaming", small_video(300), "CHOICE 0", true},
        StopCase{"in_the_tls_handshake", {"--fault", "no-handshake"}, "ACCEPTED", false},
        StopCase{"while_the_sender_is_silent", {"--fault", "silent"}, "CLIENT ", false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace velvane

/*
 * Checks how a cast receiver picks a video profile, runs a session and reports its state. The
 * first part calls the profile choice directly with tables of offers and settings. The rest builds
 * a CastReceiver, mostly points it at a sender process on a local port and compares two views of
 * the same session: the receiver's polled status and the lines the sender prints. Sessions run
 * asynchronously after start(), so the tests wait for a state, a frame count or a sender line
 * before they assert. The fake WebRTC bridge reads namespace-scope values, which a test must set
 * before it builds or starts a receiver.
 */
#include "cast/cast_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cast/wire/cast_wire.hpp"
#include "tests/cast/receiver_fixture.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using cast_testing::Sender;
using cast_testing::source_for;
using cast_testing::wait_for_state;
using cast_testing::wait_until;

// Shared by malformed wire data, several refused sources and a notification that throws a
// non-standard value, so this text alone does not tell which of them happened.
constexpr const char* kWire = "Invalid cast wire data";
// Expected when the offer was well formed but nothing in it fits; the choice function reports that
// as -1 rather than by throwing.
constexpr const char* kNoProfile = "No compatible video option for receiver settings";

// ---------------------------------------------------------------------------
// Profile choice

CastProfile profile(std::uint32_t height_class, std::uint32_t width, std::uint32_t height,
                    std::uint32_t fps, std::uint32_t codec) {
    // The last field is the same for every profile built here, so no choice case can depend on it.
    return CastProfile{height_class, width, height, fps, codec, 4000000};
}

// In these names the final argument is the codec: 1 is H.264 and 2 is H.265.
const CastProfile hd30_264 = profile(720, 1280, 720, 30, 1);
const CastProfile fhd30_264 = profile(1080, 1920, 1080, 30, 1);
const CastProfile fhd60_264 = profile(1080, 1920, 1080, 60, 1);
const CastProfile fhd30_265 = profile(1080, 1920, 1080, 30, 2);
const CastProfile hd30_265 = profile(720, 1280, 720, 30, 2);
// The class follows the shorter side, so 1080x1920 is class 1080 and has as many pixels as
// fhd30_264. That makes the two a true tie on size, rate and codec.
const CastProfile portrait30_264 = profile(1080, 1080, 1920, 30, 1);

// One call of the choice function with its expected answer.
struct ChoiceCase {
    // Becomes part of the test name, where GoogleTest accepts letters, digits and underscores and
    // requires names to be unique within the suite.
    const char* name;
    // The offer in the sender's order, which matters because a tie goes to the earlier entry.
    std::vector<CastProfile> profiles;
    // Upper limits: a profile above either this class or the frame rate below is passed over, not
    // scaled down.
    std::uint32_t largest_class;
    std::uint32_t largest_fps;
    // 0 chooses automatically, 1 accepts H.264 alone, 2 accepts either codec.
    std::uint32_t codec_setting;
    // Codecs the receiver can decode, as bits: 1 for H.264, 2 for H.265, so 3 means both.
    int mask;
    // Either empty or one entry per profile, in the same order; another length is an error, as
    // ProfileChoiceErrors shows. It affects the ranking under codec setting 0 but not under
    // setting 2.
    std::vector<bool> hardware;
    // Index into profiles, or -1 when none fits.
    int expected;
};

class ProfileChoice : public ::testing::TestWithParam<ChoiceCase> {};

// The cases pin down the ranking after unfit profiles are dropped. With setting 2, size comes
// before codec: {720p H.265, 1080p H.264} gives 1. With setting 0, codec comes before size: {1080p
// H.264, 720p H.265} gives 1 as well. Hardware bits rank above both under setting 0: {1080p H.265,
// 720p H.264} with bits {false, true} gives 1, the smaller picture.
TEST_P(ProfileChoice, PicksTheBestFittingProfile) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(cast_wire_select_profile(c.profiles, c.largest_class, c.largest_fps, c.codec_setting,
                                       c.mask, c.hardware),
              c.expected);
}

// For the first H.264 case, index 1 falls out by codec, index 0 loses on size, and index 3 beats
// index 2 by 60 to 30 frames per second. The two mask cases use setting 2, which allows both
// codecs, so the mask alone rules a profile out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileChoice,
    ::testing::Values(
        ChoiceCase{"no_profiles", {}, 1080, 60, 0, 3, {}, -1},
        ChoiceCase{"h264_only_takes_largest_fastest",
                   {hd30_264, fhd30_265, fhd30_264, fhd60_264},
                   1080,
                   60,
                   1,
                   3,
                   {},
                   3},
        ChoiceCase{"h264_only_refuses_h265_offer", {fhd30_265, hd30_265}, 1080, 60, 1, 3, {}, -1},
        ChoiceCase{"either_prefers_size_over_h265", {hd30_265, fhd30_264}, 1080, 30, 2, 3, {}, 1},
        ChoiceCase{
            "either_prefers_h265_between_equals", {fhd30_264, fhd30_265}, 1080, 30, 2, 3, {}, 1},
        ChoiceCase{"either_ignores_hardware_bits",
                   {fhd30_265, fhd30_264},
                   1080,
                   30,
                   2,
                   3,
                   {false, true},
                   0},
        ChoiceCase{
            "automatic_prefers_h265_over_size", {fhd30_264, hd30_265}, 1080, 30, 0, 3, {}, 1},
        ChoiceCase{
            "automatic_prefers_hardware", {fhd30_264, fhd30_265}, 1080, 30, 0, 3, {true, false}, 0},
        ChoiceCase{"automatic_hardware_then_h265",
                   {fhd30_264, fhd30_265},
                   1080,
                   30,
                   0,
                   3,
                   {true, true},
                   1},
        ChoiceCase{"automatic_hardware_over_size",
                   {fhd30_265, hd30_264},
                   1080,
                   30,
                   0,
                   3,
                   {false, true},
                   1},
        ChoiceCase{"tie_keeps_first", {fhd30_264, portrait30_264}, 1080, 30, 1, 3, {}, 0},
        ChoiceCase{
            "tie_with_bits_keeps_first", {fhd30_264, fhd30_264}, 1080, 30, 0, 3, {true, true}, 0},
        ChoiceCase{"fps_above_setting_skipped", {fhd60_264}, 1080, 30, 1, 3, {}, -1},
        ChoiceCase{"class_above_setting_skipped", {fhd30_264, hd30_264}, 720, 60, 1, 3, {}, 1},
        ChoiceCase{"mask_without_h265", {fhd30_265, hd30_264}, 1080, 30, 2, 1, {}, 1},
        ChoiceCase{"mask_without_h264", {fhd30_264}, 1080, 30, 2, 2, {}, -1}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// Broken input must throw, unlike an offer without a match, which returns -1.
TEST(ProfileChoiceErrors, BrokenInputIsInvalidWireData) {
    const std::vector<std::function<void()>> cases = {
        [] {
            // Two profiles with one hardware bit: the lengths disagree, although the bit could be
            // matched to the first profile.
            cast_wire_select_profile({fhd30_264, hd30_264}, 1080, 30, 0, 3, {true});
        },
        [] { cast_wire_select_profile({}, 1080, 30, 0, 3, {true}); },
        [] {
            // A height of 1088 does not agree with class 1080. The valid first profile does not
            // save the offer, so one bad entry makes the whole list invalid.
            cast_wire_select_profile({fhd30_264, profile(1080, 1920, 1088, 30, 1)}, 1080, 30, 1, 3,
                                     {});
        },
    };
    // The index goes into each message because the cases are unnamed lambdas.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i]();
            ADD_FAILURE() << "case " << i << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kWire) << "case " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// A bridge table that answers what the receiver asks before any WebRTC
// streaming; the streaming entries are never reached by these cases.

std::atomic<int> fake_codec_mask{3};
// The lambdas in fake_bridge capture nothing, so tests steer them through these globals. They
// outlive a single test, which is why a test that changes one sets it back at its end for those
// that follow.
std::atomic<int> fake_set_codecs_result{0};

// Returns the table by value. The options hold a pointer to it, so the caller has to keep its copy
// alive as long as a receiver uses it.
cast_session::RtcBridge fake_bridge() {
    cast_session::RtcBridge table{};
    table.abi_version = [] { return 1; };
    // Read at call time, not when the table is built, so a test may set the result after
    // fake_bridge() returns.
    table.set_codecs = [](const CodecTable*) { return fake_set_codecs_result.load(); };
    table.create = [](const RtcConfig*, RtcPeer**, char*, std::uint32_t) { return -1; };
    table.destroy = [](RtcPeer*) {};
    table.receiver_codecs = [] { return fake_codec_mask.load(); };
    table.create_answer = [](RtcPeer*) { return -1; };
    table.set_remote_sdp = [](RtcPeer*, const char*, const char*) { return -1; };
    table.poll_event = [](RtcPeer*, RtcEvent*) { return -1; };
    table.read_audio = [](RtcPeer*, void*, std::uint32_t, int*) { return -1; };
    table.read_video = [](RtcPeer*, RtcVideoFrame*) { return -1; };
    return table;
}

// Common starting point; a test overrides the bridge, the hardware probe or the audio output on
// its own copy.
CastReceiverOptions test_options() {
    CastReceiverOptions options;
    options.timeouts.channel = 5s;
    options.audio_output = cast_testing::taking_output();
    return options;
}

// By default the notification is an empty function, so most tests also cover a receiver that has
// nobody to notify.
std::shared_ptr<CastReceiver> make_receiver(std::function<void()> ready = {},
                                            CastReceiverOptions options = test_options()) {
    return make_cast_receiver(std::move(ready), std::move(options));
}

// A small picture keeps the encoder and decoder cheap under the sanitizers.
std::vector<std::string> small_video(int frames) {
    return {"--width", "640", "--height", "360", "--frames", std::to_string(frames)};
}

// Lets a test append sender arguments to small_video(). The first operand is taken by value so
// that a temporary is moved in and extended instead of copied.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns the outcome of start() into text so that one comparison covers both the refusal and its
// message. It sees what start() throws itself; errors of a running session appear in status()
// instead.
std::string start_error(CastReceiver& receiver, const CastSource& source) {
    try {
        receiver.start(source);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Differs from each expected message, so an unexpected success shows up as a readable
    // mismatch.
    return "(accepted)";
}

// stop() is valid without a prior start() and still moves the state from idle to stopped. An empty
// slot yields a frame whose storage is null, which is how callers tell that there is nothing to
// take.
TEST(CastReceiver, NewReceiverIsIdleAndStopsWithoutASession) {
    auto receiver = make_receiver();
    EXPECT_TRUE(receiver->supports("media"));
    EXPECT_TRUE(receiver->supports("webrtc"));
    EXPECT_FALSE(receiver->supports("airplay"));
    CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "idle");
    EXPECT_EQ(status.audioState, "disabled");
    receiver->stop();
    status = receiver->status();
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.frames, 0u);
    EXPECT_FALSE(receiver->take_frame().storage);
}

// The codec table is registered while the receiver is being made, so a refusal surfaces as an
// exception from the factory and not later from start().
TEST(CastReceiver, BridgeRefusingTheCodecTableFailsTheFactory) {
    const cast_session::RtcBridge bridge = fake_bridge();
    // Has to be set before the factory call below, which is where set_codecs is consulted.
    fake_set_codecs_result = -1;
    CastReceiverOptions options = test_options();
    options.bridge = &bridge;
    try {
        make_cast_receiver({}, options);
        ADD_FAILURE() << "created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WebRTC codec registration failed");
    }
    fake_set_codecs_result = 0;
}

// A source is validated before the running session is touched. If start() tore the old session
// down first, a bad request would cost the user a working picture.
TEST(CastReceiver, RefusedStartsLeaveTheRunningSessionAlone) {
    Sender sender(small_video(300) + std::vector<std::string>{"--audio", "0"});
    auto receiver = make_receiver();
    receiver->start(source_for(sender.port()));
    ASSERT_TRUE(wait_for_state(*receiver, {"receiving"})) << sender.process().output();
    EXPECT_TRUE(sender.process().wait_for_line("HELLO VLCM 3 session-1 stream-1"))
        << sender.process().output();

    // Each entry spoils one field of a source that is otherwise the one accepted above, so the
    // refusal can be put down to that field.
    struct Refusal {
        const char* name;
        std::function<void(CastSource&)> change;
        const char* error;
    };
    // Settings have their own message; the other faults share the wire error. The last letter of
    // the non-ASCII id is the two bytes c3 a9 in UTF-8.
    const std::vector<Refusal> refusals = {
        {"port 0", [](CastSource& s) { s.port = 0; }, kWire},
        {"unknown mode", [](CastSource& s) { s.mode = "rtsp"; }, kWire},
        {"invalid settings", [](CastSource& s) { s.settings.height = 500; },
         "Invalid or unsupported screen cast settings"},
        {"129-character stream id", [](CastSource& s) { s.streamId = std::string(129, 's'); },
         kWire},
        {"non-ASCII stream id", [](CastSource& s) { s.streamId = "caf\xc3\xa9"; }, kWire},
        {"empty session id", [](CastSource& s) { s.sessionId.clear(); }, kWire},
    };
    for (const Refusal& r : refusals) {
        CastSource source = source_for(sender.port());
        r.change(source);
        // Taken before the refused start, so the wait below needs the count to move on from here.
        // A state of receiving alone would not show that pictures still arrive.
        const std::uint64_t before = receiver->status().frames;
        EXPECT_EQ(start_error(*receiver, source), r.error) << r.name;
        ASSERT_TRUE(wait_until([&] { return receiver->status().frames > before; }, 20s)) << r.name;
        const CastStatus status = receiver->status();
        EXPECT_EQ(status.state, "receiving") << r.name;
        EXPECT_EQ(status.streamId, "stream-1") << r.name;
    }
    receiver->stop();
    EXPECT_EQ(receiver->status().state, "stopped");
    // Ending the session closes the connection, which the sender reports with this line.
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 20s)) << sender.process().output();
}

// Audio-only sessions use a different hello: VLCA version 1 instead of VLCM version 3, with a
// transport number at the end, 0 here for framed and 1 for WebRTC.
TEST(CastReceiver, AudioOnlyFramedSessionIsAccepted) {
    Sender sender({"--frames", "300"});
    auto receiver = make_receiver();
    CastSource source = source_for(sender.port());
    source.settings.audio_only = true;
    receiver->start(source);
    // Waiting for error as well lets a failed session end the wait at once, and the next check
    // then prints its error text.
    ASSERT_TRUE(wait_for_state(*receiver, {"receiving", "error"})) << sender.process().output();
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "receiving") << status.error;
    EXPECT_EQ(status.audioState, "aac");
    EXPECT_TRUE(status.audioOnly);
    EXPECT_TRUE(sender.process().wait_for_line("HELLO VLCA 1 session-1 stream-1 0"))
        << sender.process().output();
    EXPECT_TRUE(sender.process().wait_for_line("AUDIO READY 1")) << sender.process().output();
    receiver->stop();
}

struct DialogueCase {
    const char* name;
    std::vector<std::string> sender;
    // May be null, in which case the source from the fixture is used unchanged.
    std::function<void(CastSource&)> settings;
    const char* error;
    // Shows how far the dialogue got. CHOICE -1, for example, means the receiver told the sender
    // that nothing fitted before it ended the session.
    const char* sender_line;  // a line the sender must have printed
};

class BrokenDialogue : public ::testing::TestWithParam<DialogueCase> {};

// start() accepts each of these sources; the fault appears later in the dialogue, so it is read
// from status() and not caught as an exception.
TEST_P(BrokenDialogue, EndsTheSessionWithItsError) {
    const DialogueCase& c = GetParam();
    Sender sender(c.sender);
    // Declared before the receiver and therefore destroyed after it, which keeps the pointer in
    // the options valid for the receiver's whole life.
    const cast_session::RtcBridge bridge = fake_bridge();
    // The bridge now offers H.264 alone. The WebRTC case needs this: its codec setting 2 would
    // accept the offered H.265, so the mask is what leaves no profile.
    fake_codec_mask = 1;
    CastReceiverOptions options = test_options();
    options.bridge = &bridge;
    auto receiver = make_receiver({}, options);
    CastSource source = source_for(sender.port());
    if (c.settings) c.settings(source);
    receiver->start(source);
    ASSERT_TRUE(wait_for_state(*receiver, {"error"})) << receiver->status().state;
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.error, c.error);
    // All the faults strike during negotiation, before a picture can be decoded.
    EXPECT_EQ(status.frames, 0u);
    EXPECT_TRUE(sender.process().wait_for_line(c.sender_line)) << sender.process().output();
    fake_codec_mask = 3;
}

// The expected sender lines follow the order of the dialogue. A wrong echo fails after the hello,
// a bad profile list before any choice, and a wrong confirmation or second echo after CHOICE 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenDialogue,
    ::testing::Values(
        DialogueCase{
            "h265_offer_to_h264_only", {"--codec", "2"}, nullptr, kNoProfile, "CHOICE -1 AUDIO 0"},
        DialogueCase{"webrtc_bridge_without_h265",
                     {"--codec", "2"},
                     [](CastSource& s) {
                         s.mode = "webrtc";
                         s.settings.codec = 2;
                     },
                     kNoProfile,
                     "CHOICE -1 AUDIO 0"},
        DialogueCase{"wrong_echo", {"--fault", "wrong-echo"}, nullptr, kWire, "HELLO VLCM 3"},
        DialogueCase{
            "profile_count_0", {"--fault", "profile-count-0"}, nullptr, kWire, "PEER CLOSED"},
        DialogueCase{
            "profile_count_9", {"--fault", "profile-count-9"}, nullptr, kWire, "PEER CLOSED"},
        DialogueCase{
            "invalid_profile", {"--fault", "invalid-profile"}, nullptr, kWire, "PEER CLOSED"},
        DialogueCase{"audio_confirm_without_audio_ready",
                     {"--fault", "confirm-audio", "--audio", "0"},
                     nullptr,
                     kWire,
                     "CHOICE 0 AUDIO 0"},
        DialogueCase{"wrong_second_echo",
                     {"--fault", "wrong-second-echo"},
                     nullptr,
                     kWire,
                     "CHOICE 0 AUDIO 1"}),
    [](const ::testing::TestParamInfo<DialogueCase>& info) {
        return std::string(info.param.name);
    });

// The probe is asked once per profile that fits the settings and the mask,
// and its answers rank above the codec when the codec setting is automatic.
std::mutex probe_mutex;
// Guarded by probe_mutex, because the receiver may call the probe from a thread other than the
// test's.
std::vector<std::string> probe_calls;

// The offer is H.265 at 30, H.264 at 30 and H.264 at 60 frames per second, all 1920x1080. With
// H.264 in hardware, index 1 wins; without hardware, both remaining profiles rank equal there and
// H.265 at index 0 wins.
TEST(CastReceiver, HardwareProbeSteersTheAutomaticChoice) {
    struct Case {
        const char* name;
        bool h264_in_hardware;
        const char* choice;
    };
    for (const Case& c : {Case{"h264 decodable in hardware", true, "CHOICE 1 AUDIO 0"},
                          Case{"no hardware decoding", false, "CHOICE 0 AUDIO 0"}}) {
        {
            std::lock_guard lock(probe_mutex);
            // The log outlives one pass, so the second case must not inherit the calls of the
            // first.
            probe_calls.clear();
        }
        Sender sender({"--audio", "0", "--frames", "300", "--profiles",
                       "1080:1920:1080:30:2:4000000,1080:1920:1080:30:1:4000000,"
                       "1080:1920:1080:60:1:4000000"});
        CastReceiverOptions options = test_options();
        // A plain copy, so the probe holds its own value and no reference to the loop variable.
        const bool h264 = c.h264_in_hardware;
        options.hardware_probe = [h264](int codec, int width, int height) {
            std::lock_guard lock(probe_mutex);
            probe_calls.push_back(std::to_string(codec) + ":" + std::to_string(width) + "x" +
                                  std::to_string(height));
            return h264 && codec == 1;
        };
        auto receiver = make_receiver({}, options);
        CastSource source = source_for(sender.port());
        // Hardware answers count under the automatic setting, so the test sets it explicitly
        // instead of relying on the fixture.
        source.settings.codec = 0;
        receiver->start(source);
        EXPECT_TRUE(sender.process().wait_for_line(c.choice, 20s)) << c.name << "\n"
                                                                   << sender.process().output();
        receiver->stop();
        std::lock_guard lock(probe_mutex);
        // The exact list shows that the 60 frames per second profile was dropped before probing;
        // it would have added a second "1:1920x1080". The order is that of the offer.
        EXPECT_EQ(probe_calls, (std::vector<std::string>{"2:1920x1080", "1:1920x1080"})) << c.name;
    }
}

// Losing the audio device must not cost the picture. The receiver declines audio in its choice,
// hence AUDIO 0, and the video session goes on.
TEST(CastReceiver, FailedAudioOutputKeepsTheVideoSession) {
    Sender sender(small_video(300));
    CastReceiverOptions options = test_options();
    options.audio_output = []() -> std::unique_ptr<PcmOutput> {
        // The text must reach audioError unchanged, while the session's own state stays receiving.
        throw std::runtime_error("WASAPI playback failure: 4294967294");
    };
    auto receiver = make_receiver({}, options);
    receiver->start(source_for(sender.port()));
    // Ten frames show that video flows on after the audio failure, not merely that the session
    // opened.
    ASSERT_TRUE(wait_until([&] { return receiver->status().frames >= 10; }, 30s))
        << receiver->status().state << " " << receiver->status().error;
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.state, "receiving");
    EXPECT_EQ(status.audioState, "unavailable");
    EXPECT_EQ(status.audioError, "WASAPI playback failure: 4294967294");
    EXPECT_TRUE(sender.process().wait_for_line("CHOICE 0 AUDIO 0")) << sender.process().output();
    receiver->stop();
    EXPECT_EQ(receiver->status().state, "stopped");
}

// A notification means the slot went from empty to full. Later frames replace the waiting one
// silently until it is taken, so a slow owner is not flooded.
TEST(CastReceiver, DecodedRateAndOneNotificationPerTakenFrame) {
    Sender sender(small_video(300) + std::vector<std::string>{"--audio", "0"});
    // Declared before the receiver, which calls a lambda holding a reference to it.
    std::atomic<int> notifications{0};
    auto receiver = make_receiver([&] { ++notifications; });
    receiver->start(source_for(sender.port()));

    // The first status of a receiving session starts the rate window: 0.
    CastStatus first;
    // The predicate keeps the status it saw. Calling status() again after the wait would give a
    // second reading, which need not have the rate of 0 checked below.
    ASSERT_TRUE(wait_until([&] {
        first = receiver->status();
        return first.state == "receiving" || first.state == "error";
    }));
    ASSERT_EQ(first.state, "receiving") << first.error;
    EXPECT_EQ(first.decodedFps, 0.0);
    EXPECT_EQ(first.decoderBackend, "software");
    EXPECT_EQ(first.width, 640u);
    EXPECT_EQ(first.height, 360u);
    EXPECT_EQ(first.codec, 1u);

    // Frames pile up in the slot without a second notification.
    ASSERT_TRUE(wait_until([&] { return receiver->status().frames >= first.frames + 10; }));
    // At least ten more frames were decoded and none was taken, so the count stays at 1.
    EXPECT_EQ(notifications.load(), 1);

    // Puts more than a second between the two readings, giving the rate a real interval to be
    // measured over.
    std::this_thread::sleep_for(1100ms);
    const CastStatus later = receiver->status();
    EXPECT_GT(later.decodedFps, 0.0);
    EXPECT_LT(later.decodedFps, 1000.0);

    // Taking a frame empties the slot, so the next decoded frame notifies again: after the first
    // take the count goes from 1 to 2, after the third to 4.
    for (int taken = 1; taken <= 3; ++taken) {
        const CastFrame frame = receiver->take_frame();
        EXPECT_TRUE(frame.storage) << "take " << taken;
        EXPECT_EQ(frame.width, 640u);
        EXPECT_FALSE(receiver->take_frame().storage) << "a frame is taken only once";
        ASSERT_TRUE(wait_until([&] { return notifications.load() == taken + 1; }))
            << notifications.load();
    }
    receiver->stop();
    // The frame behind the fourth notification was not taken, so frames decoded since then, and
    // the stop itself, add none.
    EXPECT_EQ(notifications.load(), 4);
    EXPECT_FALSE(receiver->take_frame().storage) << "stop empties the slot";
}

// An int is not a std::exception, so the session has to catch it separately; escaping a thread, it
// would end the program. It is reported with the wire error.
TEST(CastReceiver, NotificationThrowingANonStandardValueEndsTheSession) {
    Sender sender(small_video(300) + std::vector<std::string>{"--audio", "0"});
    auto receiver = make_receiver([] { throw 42; });
    receiver->start(source_for(sender.port()));
    ASSERT_TRUE(wait_for_state(*receiver, {"error"})) << receiver->status().state;
    const CastStatus status = receiver->status();
    EXPECT_EQ(status.error, kWire);
    // The frame is counted before the notification runs, and the throw stops the session before a
    // second one.
    EXPECT_EQ(status.frames, 1u);
    EXPECT_FALSE(receiver->take_frame().storage) << "a failed session empties the slot";
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 20s)) << sender.process().output();
}

// Unlike a refused start, a valid one ends the running session and takes its place without a
// stop() in between.
TEST(CastReceiver, StartWhileRunningReplacesTheSession) {
    Sender first(small_video(300) + std::vector<std::string>{"--audio", "0"});
    Sender second(small_video(300) + std::vector<std::string>{"--audio", "0"});
    auto receiver = make_receiver();
    receiver->start(source_for(first.port()));
    ASSERT_TRUE(wait_for_state(*receiver, {"receiving"}));
    CastSource next = source_for(second.port());
    // A different id makes the second session recognisable in both the status and the sender's
    // hello line.
    next.streamId = "stream-2";
    receiver->start(next);
    EXPECT_TRUE(first.process().wait_for_line("PEER CLOSED", 20s)) << first.process().output();
    ASSERT_TRUE(wait_for_state(*receiver, {"receiving"}));
    EXPECT_EQ(receiver->status().streamId, "stream-2");
    EXPECT_TRUE(second.process().wait_for_line("HELLO VLCM 3 session-1 stream-2"))
        << second.process().output();
    receiver->stop();
}

}  // namespace
}  // namespace velvane

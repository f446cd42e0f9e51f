/*
 * Plays PCM and AAC packets into outputs that record, stall or throw, and once through ALSA into a
 * PulseAudio sink. A packet goes from push into the playback's queue, and the audio thread hands
 * it to PcmOutput::write, where RecordingOutput appends it to a Recording shared with the test.
 * Cases that depend on time put a FrozenClock in place of the steady clock; it is declared before
 * the playback, so that it outlives the audio thread. PCM packets carry their id as sample value,
 * which makes order and losses readable from the recording. Cases with an environment of their own
 * run AudioChild.Run in a new process.
 */
#include "cast/audio/audio_playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "tests/cast/pulse_sink.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Expected for bad sizes, timestamps and formats too, and for a foreign exception on the audio
// thread, not just for decoding errors.
constexpr const char* kDecoderFailure = "Invalid AAC-LC audio or decoder failure";
constexpr const char* kProfileLine =
    "[cast-audio-playback] non-silent PCM submitted to audio output, 44100 Hz stereo";
// The length of one AAC access unit, 1024 frames, rounded down: 1024000000 / 44100 = 23219
// microseconds.
constexpr std::int64_t kAacFrameMicros = 1024 * 1000000LL / 44100;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return testing::wait_until(done, limit, 2ms);
}

// ---------------------------------------------------------------------------
// A steady clock that moves only when the test moves it, so queue and
// lateness cases do not depend on how fast a loaded machine runs.

std::atomic<std::int64_t> frozen_nanos{0};
// The clock hook takes a plain function pointer, which cannot carry an object, so the time lives
// in a global. It is atomic because the audio thread may read it while the test advances it.
SteadyTime frozen_now() noexcept {
    return SteadyTime(std::chrono::nanoseconds(frozen_nanos.load()));
}

class FrozenClock {
public:
    FrozenClock() {
        // The time is stored before the hook is set, so no reader can see the initial zero.
        frozen_nanos.store(std::chrono::steady_clock::now().time_since_epoch().count());
        previous_ = testing::set_steady_clock(&frozen_now);
    }
    ~FrozenClock() { testing::set_steady_clock(previous_); }
    void advance(std::chrono::nanoseconds step) { frozen_nanos.fetch_add(step.count()); }
    // Packet timestamps are in microseconds of this same clock, which is why the cases build them
    // from this value.
    std::int64_t now_micros() const { return frozen_nanos.load() / 1000; }

private:
    testing::SteadyClockFunction previous_ = nullptr;
};

// ---------------------------------------------------------------------------
// Recording outputs.

struct Recording {
    // NeverDrain makes write report zero frames taken, like a device whose buffer stays full. The
    // mode is set without the lock, so it has to be chosen before the playback is made.
    enum class Mode { Accept, NeverDrain };
    std::mutex mutex;
    std::condition_variable changed;
    Mode mode = Mode::Accept;
    bool gate_open = true;  // when false, the next write waits for open()
    bool entered = false;   // a write has started
    std::vector<std::int16_t> samples;

    // The samples are interleaved stereo, two per frame. The lock is needed because the audio
    // thread may be appending at this moment.
    std::size_t frames() {
        std::lock_guard lock(mutex);
        return samples.size() / 2;
    }
    std::vector<std::int16_t> copy() {
        std::lock_guard lock(mutex);
        return samples;
    }
    void close_gate() {
        std::lock_guard lock(mutex);
        gate_open = false;
    }
    // Returns false if no write has begun within 20 s. The flag is never cleared, so this tells
    // about the first write only.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return entered; });
    }
    void open() {
        {
            // The inner scope releases the mutex before the notification, so a woken writer does
            // not run straight into a held lock.
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        changed.notify_all();
    }
};

class RecordingOutput final : public PcmOutput {
public:
    explicit RecordingOutput(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
    ~RecordingOutput() override { r_->open(); }

    // A write first reports that it has begun and then waits at the gate, so a test can tell when
    // the first packet has left the queue. One condition variable serves both directions, hence
    // notify_all. The wait gives up the lock, which lets the test push, read or open the gate
    // meanwhile. Its result is ignored: after 30 s the write goes on as if the gate were open.
    std::uint32_t write(const std::int16_t* frames, std::uint32_t count) override {
        std::unique_lock lock(r_->mutex);
        r_->entered = true;
        r_->changed.notify_all();
        // Bounded, so a failing test never hangs the playback's destructor.
        r_->changed.wait_for(lock, 30s, [this] { return r_->gate_open; });
        if (r_->mode == Recording::Mode::NeverDrain) return 0;
        r_->samples.insert(r_->samples.end(), frames, frames + std::size_t{count} * 2);
        return count;
    }

private:
    std::shared_ptr<Recording> r_;
};

// The factory and the output share ownership of the recording with the test, so the samples stay
// readable whichever of them goes first.
PcmOutputFactory recording_factory(const std::shared_ptr<Recording>& recording) {
    return [recording]() -> std::unique_ptr<PcmOutput> {
        return std::make_unique<RecordingOutput>(recording);
    };
}

// PCM packet of `frames` stereo frames, every sample equal to `value`.
std::vector<std::uint8_t> pcm_packet(std::size_t frames, std::int16_t value) {
    // A frame is two 16-bit samples, so 4 bytes.
    std::vector<std::uint8_t> bytes(frames * 4);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        // Going through the unsigned type keeps the shift well defined for negative values, and
        // the bytes come out low first on any host: -1001 is 0xFC17 and gives 17 FC.
        const auto v = static_cast<std::uint16_t>(value);
        bytes[i * 2] = static_cast<std::uint8_t>(v & 0xff);
        bytes[i * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return bytes;
}

// The packet ids (sample value - 1) in the order they were played.
std::vector<int> played_ids(const std::vector<std::int16_t>& samples) {
    // Looks at the left samples and folds runs of equal ones into one id: packets with the values
    // 1, 1 and 3 would read as 0, 2. Packets next to each other therefore need different values.
    std::vector<int> ids;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const int id = samples[i] - 1;
        if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
}

// ---------------------------------------------------------------------------
// AAC fixtures: ADTS written by ffmpeg, headers stripped into raw access units.

fs::path fixture_dir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return fs::path(build != nullptr ? build : fs::temp_directory_path().string()) / "fixtures" /
           "cast-audio";
}

std::vector<std::vector<std::uint8_t>> access_units(const fs::path& adts) {
    const std::string bytes = testing::read_file(adts);
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t at = 0;
    // Seven bytes is the shortest ADTS header; a shorter rest at the end of the file is ignored.
    while (at + 7 <= bytes.size()) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) throw std::runtime_error("bad ADTS sync");
        // The low bit of the second byte is set when there is no checksum. If it is clear, two CRC
        // bytes follow and the header has 9 bytes.
        const std::size_t header = (b(1) & 0x01) ? 7 : 9;
        // The frame length has 13 bits spread over three bytes and includes the header. With 0x80,
        // 0x2E and 0x7F it is 0 + 368 + 3 = 371, which leaves 364 bytes of payload after a 7-byte
        // header.
        const std::size_t length = ((b(3) & 0x03u) << 11) | (b(4) << 3) | (b(5) >> 5);
        // A length no greater than the header would give an empty unit, and a length of zero would
        // keep the loop at the same place for ever.
        if (length <= header || at + length > bytes.size()) throw std::runtime_error("bad ADTS");
        units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + header),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return units;
}

// 440 Hz left, 1000 Hz right, AAC-LC 44100 Hz stereo.
std::vector<std::vector<std::uint8_t>> tone_units(int seconds) {
    // The duration is part of the file name, so that the 2 s and 4 s tones do not share a fixture.
    const std::string d = std::to_string(seconds);
    return access_units(testing::ffmpeg_fixture(
        fixture_dir(), "tone-440-1000-" + d + "s.aac",
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d, "-f", "lavfi",
         "-i", "sine=frequency=1000:sample_rate=44100:duration=" + d, "-filter_complex",
         "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]", "-map", "[a]", "-c:a", "aac", "-b:a",
         "128k", "-f", "adts"}));
}

std::vector<std::vector<std::uint8_t>> silent_units() {
    return access_units(testing::ffmpeg_fixture(
        fixture_dir(), "silence-2s.aac",
        {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100", "-t", "2", "-c:a",
         "aac", "-b:a", "128k", "-f", "adts"}));
}

// Pushes every unit and waits until each has been written, so the untimed
// queue never overflows however slowly the machine runs.
void play_units(AudioPlayback& playback, const std::vector<std::vector<std::uint8_t>>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        playback.push(units[i], static_cast<std::int64_t>(i) * kAacFrameMicros);
        // Also ends on an error, so a failed playback is reported at once and not after the full
        // limit. The ASSERT macros return from this helper alone: the caller carries on, with the
        // failure already recorded.
        ASSERT_TRUE(wait_until([&] {
            const auto s = playback.status();
            return !s.error.empty() || s.frames >= (i + 1) * 1024;
        })) << "packet "
            << i;
        ASSERT_EQ(playback.status().error, "");
    }
}

// Sign changes per second of one channel: about twice its frequency.
double crossing_rate(const std::vector<std::int16_t>& samples, int channel) {
    // Compares each sample with the one before it in the same channel, two places back, so the
    // count starts at the second frame. Zero counts as positive.
    std::size_t crossings = 0;
    for (std::size_t i = 2 + channel; i < samples.size(); i += 2) {
        if ((samples[i - 2] < 0) != (samples[i] < 0)) ++crossings;
    }
    // An empty recording divides zero by zero, and EXPECT_NEAR fails on the resulting NaN.
    return static_cast<double>(crossings) / (static_cast<double>(samples.size() / 2) / 44100.0);
}

// ---------------------------------------------------------------------------

TEST(AudioPlayback, AacLcToneIsDecodedAt44100StereoFrames) {
    // With time standing still no packet grows old in the queue, so a slow machine cannot make the
    // playback drop one as late.
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatAacLc, false, recording_factory(recording));
    const auto units = tone_units(2);
    // Two seconds hold 2 * 44100 / 1024, about 86 access units. The check keeps a nearly empty
    // fixture from passing the comparisons below.
    ASSERT_GT(units.size(), 80u);
    play_units(*playback, units);

    const auto status = playback->status();
    EXPECT_EQ(status.packets, units.size());
    // Every access unit gives 1024 frames: no resampling happened.
    EXPECT_EQ(status.frames, units.size() * 1024);
    EXPECT_GT(status.nonSilentFrames, status.frames / 2);
    const auto samples = recording->copy();
    // Two sign changes per period: 440 Hz gives 880 and 1000 Hz gives 2000. Different tones left
    // and right also show that the channels are not swapped.
    EXPECT_NEAR(crossing_rate(samples, 0), 880.0, 60.0);
    EXPECT_NEAR(crossing_rate(samples, 1), 2000.0, 120.0);
}

TEST(AudioPlayback, SilentStreamCountsFramesButNoSound) {
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatAacLc, false, recording_factory(recording));
    play_units(*playback, silent_units());
    const auto status = playback->status();
    EXPECT_GT(status.frames, 0u);
    EXPECT_EQ(status.nonSilentFrames, 0u);
}

struct QueueCase {
    const char* name;
    bool timed;
    int waiting;  // packets pushed while the output holds the first one
    std::vector<int> played;
};

// Id 1 is the one missing: it is the oldest packet still waiting, while id 0 is already in the
// output's hands.
std::vector<int> ids_with_gap(int last) {
    std::vector<int> ids{0};
    for (int i = 2; i <= last; ++i) ids.push_back(i);
    return ids;
}

std::vector<int> all_ids(int last) {
    std::vector<int> ids;
    for (int i = 0; i <= last; ++i) ids.push_back(i);
    return ids;
}

class QueueBound : public ::testing::TestWithParam<QueueCase> {};

// The gate holds packet 0 inside write while the others pile up behind it. An untimed queue keeps
// 12 packets, a timed one 64, so one packet more than that pushes out id 1.
TEST_P(QueueBound, OverflowDropsTheOldestWaitingPacket) {
    const QueueCase& c = GetParam();
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    recording->close_gate();
    auto playback = make_audio_playback(kAudioFormatPcm, c.timed, recording_factory(recording));
    // One millisecond in the past, so even the last of the timed packets, at base + 65
    // microseconds, is already due and none waits for the frozen clock.
    const std::int64_t base = clock.now_micros() - 1000;
    playback->push(pcm_packet(64, 1), base);
    // Without this wait packet 0 could still be in the queue when the others arrive. It would then
    // count towards the limit and be the oldest one to drop.
    ASSERT_TRUE(recording->wait_entered());
    for (int id = 1; id <= c.waiting; ++id) {
        playback->push(pcm_packet(64, static_cast<std::int16_t>(id + 1)), base + id);
    }
    // The count covers accepted pushes, including the packet that is pushed out later: 13 waiting
    // packets give 14.
    EXPECT_EQ(playback->status().packets, static_cast<std::uint64_t>(c.waiting + 1));
    recording->open();
    ASSERT_TRUE(wait_until([&] { return recording->frames() >= c.played.size() * 64; }));
    EXPECT_EQ(played_ids(recording->copy()), c.played);
    EXPECT_EQ(playback->status().error, "");
}

// The middle case is the boundary: 12 waiting packets fit exactly and nothing is lost.
INSTANTIATE_TEST_SUITE_P(Cases, QueueBound,
                         ::testing::Values(QueueCase{"untimed_12", false, 13, ids_with_gap(13)},
                                           QueueCase{"untimed_twelve_fit", false, 12, all_ids(12)},
                                           QueueCase{"timed_64", true, 65, ids_with_gap(65)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimestampCase {
    const char* name;
    bool timed;
    std::vector<std::int64_t> offsets;  // packet i carries base + offsets[i]
    std::uint64_t accepted;
    std::vector<int> played;
};

class TimestampRule : public ::testing::TestWithParam<TimestampCase> {};

// Without timing, a timestamp must be greater than the last accepted one: of 100, 100, 50 and 101
// the two in the middle are refused, leaving ids 0 and 3. With timing the timestamp is raised past
// its predecessor, so all four packets are accepted and keep their order.
TEST_P(TimestampRule, StaleTimestampsAreDroppedOrRaised) {
    const TimestampCase& c = GetParam();
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, c.timed, recording_factory(recording));
    // A tenth of a second ago is early enough to be due at once, yet not so long ago that the
    // packets are dropped as late.
    const std::int64_t base = clock.now_micros() - 100000;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
        playback->push(pcm_packet(32, static_cast<std::int16_t>(i + 1)), base + c.offsets[i]);
    }
    EXPECT_EQ(playback->status().packets, c.accepted);
    ASSERT_TRUE(wait_until([&] { return recording->frames() >= c.played.size() * 32; }));
    EXPECT_EQ(played_ids(recording->copy()), c.played);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampRule,
    ::testing::Values(
        TimestampCase{"untimed_drops_same_and_older", false, {100, 100, 50, 101}, 2, {0, 3}},
        TimestampCase{"timed_raises_same_and_older", true, {100, 100, 50, 101}, 4, {0, 1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioPlayback, LatePacketsAreDropped) {
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        FrozenClock clock;
        auto recording = std::make_shared<Recording>();
        recording->close_gate();
        auto playback = make_audio_playback(kAudioFormatPcm, timed, recording_factory(recording));
        playback->push(pcm_packet(16, 1), clock.now_micros());
        // Packet 0 has to reach the output before the clock jumps, or it would be late as well.
        ASSERT_TRUE(recording->wait_entered());
        playback->push(pcm_packet(16, 2), clock.now_micros() + 1);
        // Packet 1 is now 300 ms behind and must be dropped when the output gets free. Packet 2 is
        // stamped with the new time and plays, which gives ids 0 and 2 in both modes.
        clock.advance(300ms);
        playback->push(pcm_packet(16, 3), clock.now_micros());
        recording->open();
        ASSERT_TRUE(wait_until([&] { return recording->frames() >= 2 * 16; }));
        EXPECT_EQ(played_ids(recording->copy()), (std::vector<int>{0, 2}));
    }
}

TEST(AudioPlayback, TimedPacketWaitsForItsTime) {
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, true, recording_factory(recording));
    playback->push(pcm_packet(16, 1), clock.now_micros() + 50000);
    // A sleep in real time, which gives the audio thread the chance to play too early if it went
    // by any other clock.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recording->frames(), 0u);  // the test clock has not reached it
    // 60 ms passes the 50 ms of the timestamp.
    clock.advance(60ms);
    ASSERT_TRUE(wait_until([&] { return recording->frames() == 16; }));
}

TEST(AudioPlayback, TimedTimestampAtTheEndOfTheRangeWaitsAndStops) {
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, true, recording_factory(recording));
    // The largest timestamp leaves no higher value to raise the second packet to, and it cannot be
    // converted to 64-bit nanoseconds without overflow. The wait has to cope with that and neither
    // play at once nor fail.
    const std::int64_t last = std::numeric_limits<std::int64_t>::max();
    playback->push(pcm_packet(16, 1), last);
    playback->push(pcm_packet(16, 2), last);  // cannot be raised: dropped
    EXPECT_EQ(playback->status().packets, 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recording->frames(), 0u);
    EXPECT_EQ(playback->status().error, "");
    // The frozen clock never gets to that moment, so this returns only if the destructor
    // interrupts the wait.
    playback.reset();  // the wait for its moment ends with the stop flag
}

struct GainCase {
    const char* name;
    double gain;
    std::vector<std::int16_t> expected;  // for the input below
};

// An odd negative value shows the direction of rounding, and the two ends of the 16-bit range show
// any overflow.
const std::vector<std::int16_t> kGainInput = {1000, -1001, 32767, -32768};

class Gain : public ::testing::TestWithParam<GainCase> {};

// Finite gains are limited to the range 0 to 1, and non-finite ones mute. At 0.5, -1001 becomes
// -500.5 and is cut to -500, and 32767 becomes 16383.5 and is cut to 16383.
TEST_P(Gain, ClampsAndTruncates) {
    const GainCase& c = GetParam();
    FrozenClock clock;
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, false, recording_factory(recording));
    playback->set_volume(c.gain);
    std::vector<std::uint8_t> bytes;
    for (const auto s : kGainInput) {
        const auto v = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    playback->push(bytes, 1);
    ASSERT_TRUE(wait_until([&] { return recording->frames() == 2; }));
    EXPECT_EQ(recording->copy(), c.expected);
    const bool silent =
        std::all_of(c.expected.begin(), c.expected.end(), [](std::int16_t s) { return s == 0; });
    // Silence is judged after the gain is applied: a muted packet counts no sounding frame
    // although its input was loud.
    EXPECT_EQ(playback->status().nonSilentFrames, silent ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gain,
    ::testing::Values(GainCase{"minus_one_is_silence", -1.0, {0, 0, 0, 0}},
                      GainCase{"two_is_full_scale", 2.0, {1000, -1001, 32767, -32768}},
                      GainCase{"nan_mutes", std::numeric_limits<double>::quiet_NaN(), {0, 0, 0, 0}},
                      GainCase{
                          "infinity_mutes", std::numeric_limits<double>::infinity(), {0, 0, 0, 0}},
                      GainCase{"half_truncates_toward_zero", 0.5, {500, -500, 16383, -16384}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioPlayback, BadPushesThrowAndQueueNothing) {
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, false, recording_factory(recording));
    struct Bad {
        std::size_t size;
        std::int64_t timestamp;
    };
    // An empty packet, one byte over the limit of 65536, and a negative timestamp. The refusal is
    // thrown to the caller of push, and the count stays at zero.
    for (const Bad& bad : {Bad{0, 1}, Bad{65537, 1}, Bad{4, -1}}) {
        try {
            playback->push(std::vector<std::uint8_t>(bad.size, 1), bad.timestamp);
            ADD_FAILURE() << "accepted size " << bad.size << " timestamp " << bad.timestamp;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kDecoderFailure);
        }
    }
    EXPECT_EQ(playback->status().packets, 0u);
    // The largest size that push takes. It holds 16384 stereo frames, more than the 4096 a PCM
    // packet may have, but that is found later on the audio thread and does not take back the
    // count.
    playback->push(std::vector<std::uint8_t>(65536, 0), 1);
    EXPECT_EQ(playback->status().packets, 1u);
}

TEST(AudioPlayback, OversizedPcmPacketFailsThePlayback) {
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, false, recording_factory(recording));
    // 4097 frames are 16388 bytes, which passes the size check in push. The failure therefore
    // arises on the audio thread and shows in the status, not as an exception here.
    playback->push(pcm_packet(4097, 5), 1);
    ASSERT_TRUE(wait_until([&] { return !playback->status().error.empty(); }));
    EXPECT_EQ(playback->status().error, kDecoderFailure);
    EXPECT_EQ(recording->frames(), 0u);
    playback->push(pcm_packet(16, 5), 2);  // ignored from now on
    EXPECT_EQ(playback->status().packets, 1u);
}

TEST(AudioPlayback, PcmPacketOf4096FramesPlays) {
    auto recording = std::make_shared<Recording>();
    auto playback = make_audio_playback(kAudioFormatPcm, false, recording_factory(recording));
    playback->push(pcm_packet(4096, 5), 1);
    ASSERT_TRUE(wait_until([&] { return recording->frames() == 4096; }));
    EXPECT_EQ(playback->status().error, "");
}

TEST(AudioPlayback, UnknownFormatsThrowFromTheConstructor) {
    for (const unsigned format : {0u, 2u, 3u, 5u, 16u}) {
        // The output would open without trouble, so the exception can come from the format alone.
        auto recording = std::make_shared<Recording>();
        try {
            make_audio_playback(format, false, recording_factory(recording));
            ADD_FAILURE() << "format " << format << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kDecoderFailure) << format;
        }
    }
}

TEST(AudioPlayback, AacEldDecoderOpens) {
    auto recording = std::make_shared<Recording>();
    EXPECT_NO_THROW(make_audio_playback(kAudioFormatAacEld, true, recording_factory(recording)));
}

TEST(AudioPlayback, OutputFactoryExceptionReachesTheCallerUnchanged) {
    // A type known to this test alone: if the exception were caught and thrown again as a plain
    // runtime_error, EXPECT_THROW would fail.
    struct Custom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(make_audio_playback(kAudioFormatAacLc, false,
                                     []() -> std::unique_ptr<PcmOutput> {
                                         throw Custom(pcm_output_failure_text(-2));
                                     }),
                 Custom);
    // An int is no std::exception, so this shows that foreign types get through to the caller as
    // well.
    try {
        make_audio_playback(kAudioFormatPcm, false,
                            []() -> std::unique_ptr<PcmOutput> { throw 7; });
        ADD_FAILURE() << "a non-standard exception was swallowed";
    } catch (int value) {
        EXPECT_EQ(value, 7);
    }
}

TEST(AudioPlayback, NonStandardExceptionOnTheAudioThreadIsRecorded) {
    // An exception that left the audio thread would end the process through std::terminate. It
    // must be caught there and turned into the error text, even when it is a plain int.
    struct Throwing final : PcmOutput {
        std::uint32_t write(const std::int16_t*, std::uint32_t) override { throw 42; }
    };
    auto playback = make_audio_playback(kAudioFormatPcm, false, []() -> std::unique_ptr<PcmOutput> {
        return std::make_unique<Throwing>();
    });
    playback->push(pcm_packet(16, 1), 1);
    ASSERT_TRUE(wait_until([&] { return !playback->status().error.empty(); }));
    EXPECT_EQ(playback->status().error, kDecoderFailure);
}

TEST(AudioPlayback, OutputThatNeverDrainsStalls) {
    auto recording = std::make_shared<Recording>();
    // Zero accepted frames is not a failure in itself; the playback has to notice the lack of
    // progress and stop, and the frame count stays at zero because nothing was taken.
    recording->mode = Recording::Mode::NeverDrain;
    auto playback = make_audio_playback(kAudioFormatPcm, false, recording_factory(recording));
    playback->push(pcm_packet(64, 1), 1);
    ASSERT_TRUE(wait_until([&] { return !playback->status().error.empty(); }));
    EXPECT_EQ(playback->status().error, "System audio output stalled");
    EXPECT_EQ(playback->status().frames, 0u);
}

TEST(PcmOutput, FailureTextWritesTheCodeUnsigned) {
    // The code is reduced modulo 2^32: 4294967296 - 2 = 4294967294.
    EXPECT_EQ(pcm_output_failure_text(-2), "WASAPI playback failure: 4294967294");
    EXPECT_EQ(pcm_output_failure_text(-19), "WASAPI playback failure: 4294967277");
}

// ---------------------------------------------------------------------------
// Cases that need their own environment (ALSA configuration, PulseAudio
// server, VL_CAST_PROFILE) run in a fresh copy of this binary.

const char* child_scenario() { return std::getenv("VL_AUDIO_TEST_CHILD"); }

testing::Process start_child(const std::string& scenario, std::map<std::string, std::string> env) {
    // The variable both marks the process as a child and picks the scenario for AudioChild.Run.
    env["VL_AUDIO_TEST_CHILD"] = scenario;
    // The link is resolved to the path of the running binary, so the child does not depend on the
    // working directory or on argv. The filter keeps it to the one case.
    return testing::Process(
        {{fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AudioChild.Run"},
         env,
         std::nullopt,
         "child-" + scenario});
}

TEST(AudioChild, Run) {
    const char* scenario = child_scenario();
    // In an ordinary run of all cases this one has no scenario and steps aside.
    if (scenario == nullptr) GTEST_SKIP() << "runs only as a child of the cases below";
    const std::string s = scenario;
    if (s == "tone" || s == "silence") {
        auto recording = std::make_shared<Recording>();
        auto playback = make_audio_playback(kAudioFormatAacLc, false, recording_factory(recording));
        play_units(*playback, s == "tone" ? tone_units(2) : silent_units());
        // Printed even if play_units gave up early, because its assertions return from the helper
        // alone. The parent therefore checks the exit status as well.
        std::fprintf(stderr, "child-done\n");
    } else if (s == "alsa-missing") {
        try {
            make_audio_playback(kAudioFormatAacLc, false);
            std::fprintf(stderr, "child-result: opened\n");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child-result: %s\n", e.what());
        }
    } else if (s == "alsa-play") {
        // No factory is passed, so the playback opens the system output, which the environment
        // given by the parent directs to the test's sink.
        auto playback = make_audio_playback(kAudioFormatAacLc, false);
        const auto units = tone_units(4);
        const auto start = std::chrono::steady_clock::now();
        // The units go out at the speed of the sound, as pushing all 4 s at once would overflow
        // the untimed queue of 12. Sleeping until an absolute time keeps small delays from adding
        // up.
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<std::int64_t>(i) * kAacFrameMicros));
            playback->push(units[i], static_cast<std::int64_t>(i) * kAacFrameMicros);
        }
        // Gives the packets still queued time to be played before the status is read.
        std::this_thread::sleep_for(500ms);
        const auto status = playback->status();
        std::fprintf(stderr, "child-status: error='%s' packets=%llu frames=%llu nonsilent=%llu\n",
                     status.error.c_str(), static_cast<unsigned long long>(status.packets),
                     static_cast<unsigned long long>(status.frames),
                     static_cast<unsigned long long>(status.nonSilentFrames));
        EXPECT_EQ(status.error, "");
        EXPECT_GT(status.nonSilentFrames, 0u);
    } else {
        FAIL() << "unknown scenario " << s;
    }
}

std::size_t count_lines(const testing::Process& p, const std::string& text) {
    const auto lines = p.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(AudioPlaybackProfile, LineOnceForSoundAndNeverForSilence) {
    // A process that is itself a child must not start more children if it is run without the
    // filter.
    if (child_scenario() != nullptr) GTEST_SKIP();
    for (const std::string scenario : {"tone", "silence"}) {
        auto child = start_child(scenario, {{"VL_CAST_PROFILE", "1"}});
        const auto status = child.wait_for_exit(120s);
        ASSERT_TRUE(status.has_value()) << child.output();
        ASSERT_EQ(*status, 0) << child.output();
        // Shows that the child got to the end, so a missing profile line for silence is not the
        // result of an early stop.
        EXPECT_EQ(count_lines(child, "child-done"), 1u) << child.output();
        EXPECT_EQ(count_lines(child, kProfileLine), scenario == "tone" ? 1u : 0u) << child.output();
    }
}

TEST(AlsaOutput, MissingDeviceMakesTheConstructorThrowWithTheCode) {
    if (child_scenario() != nullptr) GTEST_SKIP();
    testing::TempDir dir;
    const fs::path config = dir.path() / "asound.conf";
    // The default device points to a card number that is not expected to exist. ALSA_CONFIG_PATH
    // puts this file in place of the system's configuration, and the temporary HOME keeps a user's
    // own settings out.
    testing::write_file(config,
                        "pcm.!default { type hw card 29 device 0 }\n"
                        "ctl.!default { type hw card 29 }\n");
    auto child = start_child(
        "alsa-missing", {{"ALSA_CONFIG_PATH", config.string()}, {"HOME", dir.path().string()}});
    const auto status = child.wait_for_exit(60s);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 0) << child.output();
    const std::string prefix = "child-result: WASAPI playback failure: ";
    const std::string output = child.output();
    const auto at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string digits =
        output.substr(at + prefix.size(), output.find('\n', at) - at - prefix.size());
    ASSERT_FALSE(digits.empty()) << output;
    // Must come before stoull, which accepts a minus sign and wraps the value, so a code printed
    // as signed would otherwise pass the range check below.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << output;
    const unsigned long long code = std::stoull(digits);
    // A negative 32-bit code has its top bit set when written unsigned: -19 becomes 4294967277,
    // above 0x80000000 = 2147483648.
    EXPECT_GE(code, 0x80000000ull) << "a negative ALSA code written unsigned";
    EXPECT_LE(code, 0xFFFFFFFFull);
}

// End to end: ALSA "default" through the pulse plug-in into a null sink of
// a PulseAudio server of this test's own, recorded from the sink's monitor.

TEST(AlsaOutput, ToneReachesAPulseAudioNullSink) {
    if (child_scenario() != nullptr) GTEST_SKIP();
    testing::TempDir dir;
    testing::PulseSink sink(dir.path());
    // Recording has to run before the child starts, or the beginning of the tone would be lost.
    sink.start_recording();

    auto child = start_child("alsa-play", sink.environment());
    const auto status = child.wait_for_exit(120s);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 0) << child.output();
    // Lets the sound still on its way through the server reach the recording before it is stopped.
    std::this_thread::sleep_for(300ms);

    // Each channel is measured by itself, so swapped or mixed channels fail the comparisons with
    // 440 and 1000 Hz.
    const auto [left, right] = sink.stop_and_find_tones();
    ASSERT_TRUE(left.has_value() && right.has_value());
    EXPECT_NEAR(*left, 440.0, 25.0);
    EXPECT_NEAR(*right, 1000.0, 50.0);
}

}  // namespace
}  // namespace velvane

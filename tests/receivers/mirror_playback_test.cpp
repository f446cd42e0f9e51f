/*
 * Tests the playback of a mirrored screen from pushed packets to the frames, sound and status that
 * a panel reads. Most tests swap in a fake decoder whose entries work on one shared FakeDecoder,
 * so they can hold it, make it fail and count its calls; the others decode clips made by ffmpeg.
 * Packets go in through push(), the mirror's own thread decodes them and waits for their time, and
 * take_frame() hands each frame out. Since that happens on another thread, tests wait for a
 * condition before they judge it.
 */
#include "receivers/mirror_playback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cast/audio/audio_playback.hpp"
#include "core/clock.hpp"
#include "receivers/mirror_playback_options.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Reads the clock that frame timestamps are compared with, in their unit of microseconds.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(steady_now().time_since_epoch())
        .count();
}

std::filesystem::path fixture_dir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "mirror";
}

// Left half red, right half blue, 30 fps, as Annex B with access unit
// delimiters.
std::vector<Bytes> split_clip(int codec, int frames = 90, const std::string& size = "160x240") {
    // The size is that of one half: stacking two of 160x240 side by side gives a picture of
    // 320x240.
    const std::string graph = "color=c=red:s=" + size + ":r=30[a];color=c=blue:s=" + size +
                              ":r=30[b];[a][b]hstack,format=yuv420p";
    std::vector<std::string> args = {"-filter_complex", graph, "-frames:v",
                                     std::to_string(frames)};
    // Size, frame count and codec all enter the file name, so clips made with different arguments
    // do not share a fixture.
    std::string name = "split-" + size + "-" + std::to_string(frames);
    if (codec == 2) {
        args.insert(args.end(), {"-c:v", "libx265", "-tune", "zerolatency", "-x265-params",
                                 "keyint=30:log-level=error", "-bsf:v", "hevc_metadata=aud=insert",
                                 "-f", "hevc"});
        name += ".hevc";
    } else {
        // Zero latency tuning turns off B-frames, so pictures leave the decoder in the order
        // pushed. A key frame comes at least every 30 pictures, and the delimiters mark where each
        // access unit starts.
        args.insert(args.end(), {"-c:v", "libx264", "-tune", "zerolatency", "-g", "30", "-bsf:v",
                                 "h264_metadata=aud=insert", "-f", "h264"});
        name += ".h264";
    }
    const std::string text = testing::read_file(testing::ffmpeg_fixture(fixture_dir(), name, args));
    return testing::annex_b_access_units(Bytes(text.begin(), text.end()), codec);
}

// An audio output that keeps every sample it is given.
struct AudioRecord {
    // Guards samples, which the playback appends to while a test reads them.
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::atomic<int> outputs{0};

    std::size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// Accepts all it is offered at once, so the output never makes the playback wait for room.
class RecordingOutput final : public PcmOutput {
public:
    explicit RecordingOutput(AudioRecord& record) : record_(record) {}
    std::uint32_t write(const std::int16_t* frames, std::uint32_t count) override {
        std::lock_guard lock(record_.mutex);
        // The samples are interleaved stereo, two for each frame: 352 frames add 704 values.
        record_.samples.insert(record_.samples.end(), frames, frames + 2 * count);
        return count;
    }

private:
    AudioRecord& record_;
};

// The factory and its outputs hold a reference, so the record must outlive the mirror that uses
// them. Counting here shows how often a playback was opened.
PcmOutputFactory recording(AudioRecord& record) {
    return [&record] {
        ++record.outputs;
        return std::make_unique<RecordingOutput>(record);
    };
}

// A decoder of the entry table that decodes nothing: each push delivers one
// 64x48 frame stamped with the push's timestamp, or fails as told. Shared by
// the test thread and the mirror's decoder thread.
struct FakeDecoder {
    std::mutex mutex;
    std::condition_variable changed;
    int creates = 0;
    int destroys = 0;
    bool fail_create = false;
    int fail_pushes = 0;        // the next this many pushes return -1
    int width = 64;
    bool hold = false;          // push waits while true
    bool holding = false;       // a push is waiting
    std::vector<std::int64_t> timestamps;
    std::vector<void*> handles;  // handle of each push
};

// The create entry receives nothing but a codec, so the entries find their state through this
// global. It must be set for as long as a mirror with the fake exists.
FakeDecoder* fake = nullptr;
// Supplies addresses to serve as handles: they are not null, and they are distinct for the first
// 1024 creations, after which they repeat.
int fake_handle_storage[1024];

void* fake_create(int codec) {
    std::lock_guard lock(fake->mutex);
    // A refused creation is not counted, so creates and destroys can be compared even when
    // creation fails.
    if (fake->fail_create || (codec != 1 && codec != 2)) return nullptr;
    return &fake_handle_storage[fake->creates++ % 1024];
}

void fake_destroy(void* handle) {
    if (handle == nullptr) return;
    std::lock_guard lock(fake->mutex);
    ++fake->destroys;
}

int fake_push(void* handle, const std::uint8_t*, std::size_t, std::int64_t timestamp,
              vl_frame_callback callback, void* context) {
    int width = 0;
    {
        std::unique_lock lock(fake->mutex);
        // Announces the push before waiting, so a test can tell that this packet has left the
        // queue. With hold false the wait returns at once.
        fake->holding = true;
        fake->changed.notify_all();
        fake->changed.wait(lock, [] { return !fake->hold; });
        fake->holding = false;
        // Recorded before the failure is decided, so failed pushes count in timestamps and handles
        // too.
        fake->timestamps.push_back(timestamp);
        fake->handles.push_back(handle);
        if (fake->fail_pushes > 0) {
            --fake->fail_pushes;
            return -1;
        }
        width = fake->width;
    }
    // The lock is released by now, so the mirror's callback does not run with the fake's mutex
    // held and tests can inspect the fake meanwhile.
    RtcVideoFrame record{};
    record.width = width;
    record.height = 48;
    record.timestamp = timestamp;
    // The callback's answer becomes the result of the push, so a frame that the mirror rejects
    // counts as a failed push.
    return callback(context, &record);
}

class MirrorPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { fake = &decoder; }
    void TearDown() override {
        // The mirror goes first: its thread may still be inside an entry that uses the global, and
        // destroying the decoder uses it as well.
        mirror.reset();
        fake = nullptr;
    }

    // A mirror over the fake decoder and a recording audio output.
    void make_fake() {
        MirrorPlaybackOptions options;
        options.audio_output = recording(audio);
        options.decoder.create = fake_create;
        options.decoder.push = fake_push;
        options.decoder.destroy = fake_destroy;
        mirror = make_mirror_playback([this] { ++notified; }, options);
    }

    // A mirror over the codec table's software decoder.
    void make_real() {
        // Leaves the decoder entries at their defaults, which is all that differs from
        // make_fake().
        MirrorPlaybackOptions options;
        options.audio_output = recording(audio);
        mirror = make_mirror_playback([this] { ++notified; }, options);
    }

    // Polls each millisecond, and taking a frame removes it from the slot. After the limit the
    // returned frame has width 0, so callers must check that before using it.
    CastFrame wait_frame(std::chrono::milliseconds limit = 5s) {
        CastFrame frame;
        testing::wait_until(
            [&] {
                frame = mirror->take_frame();
                return frame.width != 0;
            },
            limit, 1ms);
        return frame;
    }

    void wait_state(const std::string& state, std::chrono::milliseconds limit = 10s) {
        // On failure the message shows the state and error reached instead.
        EXPECT_TRUE(testing::wait_until([&] { return mirror->status().state == state; }, limit))
            << "state " << mirror->status().state << " error " << mirror->status().error;
    }

    // The decoder, the audio record and the counter are declared before the mirror and so outlive
    // it; its callbacks refer to them.
    FakeDecoder decoder;
    AudioRecord audio;
    std::atomic<int> notified{0};
    std::shared_ptr<MirrorPlayback> mirror;
};

TEST_F(MirrorPlaybackTest, PresentationTimesFollowTheSenderClock120msBehind) {
    make_fake();
    // The mirror reads the clock itself somewhere inside push(). Readings before and after the
    // call bracket that moment, so the bounds hold however slow the machine is.
    const std::int64_t before = now_us();
    mirror->push(true, 1, Bytes{0, 0, 0, 1, 9}, 5000000);
    const std::int64_t after = now_us();
    CastFrame first = wait_frame();
    ASSERT_NE(first.width, 0u);
    EXPECT_GE(first.timestamp, before + 120000);
    EXPECT_LE(first.timestamp, after + 120000);
    // The frame never reaches the slot before its time.
    EXPECT_GE(now_us(), first.timestamp);

    mirror->push(true, 1, Bytes{0, 0, 0, 1, 9}, 5100000);
    CastFrame second = wait_frame();
    ASSERT_NE(second.width, 0u);
    // On the same anchor the distance between stamps carries over exactly: 5100000 - 5000000 is
    // 100000 microseconds.
    EXPECT_EQ(second.timestamp, first.timestamp + 100000);
    EXPECT_GE(now_us(), second.timestamp);

    // A jump of 2.5 s re-anchors: again 120 ms after the push.
    const std::int64_t jump_before = now_us();
    mirror->push(true, 1, Bytes{0, 0, 0, 1, 9}, 7600000);
    const std::int64_t jump_after = now_us();
    CastFrame third = wait_frame();
    ASSERT_NE(third.width, 0u);
    EXPECT_GE(third.timestamp, jump_before + 120000);
    EXPECT_LE(third.timestamp, jump_after + 120000);
    EXPECT_GE(now_us(), third.timestamp);
    EXPECT_GE(notified.load(), 3);

    // Hostile stamps are presented as if they had none; the anchor stays.
    for (std::int64_t pts : {std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::min(), std::int64_t{0}}) {
        const std::int64_t at = now_us();
        mirror->push(true, 1, Bytes{0, 0, 0, 1, 9}, pts);
        CastFrame frame = wait_frame();
        ASSERT_NE(frame.width, 0u);
        EXPECT_GE(frame.timestamp, at + 120000);
        // The frame was taken after its time had come, so the present is an upper bound for its
        // timestamp.
        EXPECT_LE(frame.timestamp, now_us());
    }
    mirror->push(true, 1, Bytes{0, 0, 0, 1, 9}, 7700000);
    // 7700000 is 100000 past the stamp that set the anchor, and the result is counted from the
    // third frame. Had one of the extreme stamps moved the anchor, this sum would not come out.
    EXPECT_EQ(wait_frame().timestamp, third.timestamp + 100000);
}

TEST_F(MirrorPlaybackTest, TheSplitClipReadsBackRedAndBlue) {
    for (int codec : {1, 2}) {
        SCOPED_TRACE(codec);
        make_real();
        const auto units = split_clip(codec, 10);
        ASSERT_FALSE(units.empty());
        // With -1 as its stamp a frame is due 120 ms after its push, whatever the clip's own
        // timing.
        for (const auto& unit : units) mirror->push(true, static_cast<unsigned>(codec), unit, -1);
        CastFrame frame = wait_frame();
        ASSERT_EQ(frame.width, 320u);
        ASSERT_EQ(frame.height, 240u);
        ASSERT_TRUE(frame.storage);
        std::vector<std::uint8_t> bgra(320 * 240 * 4);
        ASSERT_TRUE(frame.storage->read_bgra(bgra.data(), 320 * 4));
        // Rows are 320 * 4 bytes without padding, so pixel (40, 120) starts at byte (120 * 320 +
        // 40) * 4 = 153760. The bytes of a pixel are blue, green, red, alpha.
        const auto pixel = [&](int x, int y) { return &bgra[(y * 320 + x) * 4]; };
        const std::uint8_t* left = pixel(40, 120);
        const std::uint8_t* right = pixel(280, 120);
        // Both points lie far from the seam at x = 160, where halved colour resolution may mix the
        // sides. The limits are loose because encoding and colour conversion shift the values.
        EXPECT_GT(left[2], 200);  // red
        EXPECT_LT(left[0], 60);
        EXPECT_GT(right[0], 200);  // blue
        EXPECT_LT(right[2], 60);
        const CastStatus status = mirror->status();
        EXPECT_EQ(status.state, "receiving");
        EXPECT_EQ(status.mode, "airplay");
        EXPECT_EQ(status.decoderBackend, "software");
        EXPECT_EQ(status.codec, static_cast<std::uint32_t>(codec));
        // Ends this mirror and its decoder before the next codec starts.
        mirror.reset();
    }
}

TEST_F(MirrorPlaybackTest, AVideoResetDropsWaitingFramesAndRecreatesTheDecoder) {
    make_fake();
    mirror->push(true, 1, Bytes{1}, -1);
    // The frame waits its 120 ms; the reset drops it.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(decoder.mutex);
        return decoder.timestamps.size() == 1;
    }));
    mirror->reset_stream(true);
    // Well beyond the 120 ms, so a frame that survived the reset would have shown up and raised
    // the notification count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(mirror->take_frame().width, 0u);
    EXPECT_EQ(notified.load(), 0);

    mirror->push(true, 1, Bytes{1}, -1);
    EXPECT_NE(wait_frame().width, 0u);
    std::lock_guard lock(decoder.mutex);
    EXPECT_EQ(decoder.creates, 2);
    // The first decoder was destroyed by the reset; the second still belongs to the living mirror.
    EXPECT_EQ(decoder.destroys, 1);
}

TEST_F(MirrorPlaybackTest, QueueOverflowReportsAndTheNextFrameClearsIt) {
    make_fake();
    {
        std::lock_guard lock(decoder.mutex);
        // Stops the decoder inside its first push, so the queue fills by a known number and
        // nothing drains it.
        decoder.hold = true;
    }
    mirror->push(true, 1, Bytes{1}, -1);
    {
        std::unique_lock lock(decoder.mutex);
        // Until the first packet has left the queue it would take up one of the 128 places, and
        // the overflow would come one push early.
        ASSERT_TRUE(decoder.changed.wait_for(lock, 5s, [&] { return decoder.holding; }));
    }
    // The decoder holds the first packet; 128 more fit the queue.
    for (int i = 0; i < 128; ++i) mirror->push(true, 1, Bytes{1}, -1);
    EXPECT_EQ(mirror->status().error, "");
    mirror->push(true, 1, Bytes{1}, -1);
    CastStatus status = mirror->status();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.error, "AirPlay mirror queue overflow");
    {
        std::lock_guard lock(decoder.mutex);
        // Must be undone before the test ends, or the decoder thread would stay in its wait and
        // the mirror could not be torn down.
        decoder.hold = false;
    }
    decoder.changed.notify_all();
    EXPECT_NE(wait_frame().width, 0u);
    status = mirror->status();
    EXPECT_EQ(status.state, "receiving");
    EXPECT_EQ(status.error, "");
}

TEST_F(MirrorPlaybackTest, AByteLimitOverflowsToo) {
    make_fake();
    {
        std::lock_guard lock(decoder.mutex);
        decoder.hold = true;
    }
    mirror->push(true, 1, Bytes{1}, -1);
    {
        std::unique_lock lock(decoder.mutex);
        ASSERT_TRUE(decoder.changed.wait_for(lock, 5s, [&] { return decoder.holding; }));
    }
    // 16777206 bytes fit. The 11 that follow bring the waiting total to 16777217, one more than
    // 16777216, while the number of packets stays far below its own limit.
    mirror->push(true, 1, Bytes(16777216 - 10, 0), -1);
    EXPECT_EQ(mirror->status().error, "");
    mirror->push(true, 1, Bytes(11, 0), -1);
    EXPECT_EQ(mirror->status().error, "AirPlay mirror queue overflow");
    {
        std::lock_guard lock(decoder.mutex);
        // As in the test above, the decoder thread has to be let go before teardown.
        decoder.hold = false;
    }
    decoder.changed.notify_all();
}

TEST_F(MirrorPlaybackTest, AScrambledUnitDoesNotStopTheFramesThatFollow) {
    make_real();
    auto units = split_clip(1, 60);
    ASSERT_GT(units.size(), 40u);
    // Damage a predicted unit in its middle, as a broken NAL framing would.
    Bytes& damaged = units[20];
    for (std::size_t i = damaged.size() / 3; i < damaged.size() * 2 / 3; ++i) {
        // The cast keeps the low 8 bits, and no byte maps to itself: the change is 36 * b + 11,
        // which is odd and so not a multiple of 256. A 0 becomes 11, for example.
        damaged[i] = static_cast<std::uint8_t>(damaged[i] * 37 + 11);
    }
    // An Annex B start code opens with a zero byte, so a leading 1 spoils the front of the unit as
    // well.
    damaged[0] = 1;
    for (const auto& unit : units) mirror->push(true, 1, unit, -1);
    // With key frames 30 apart, damage at unit 20 can spoil units 20 to 29. That costs 10 of the
    // 60 pictures and leaves 50.
    ASSERT_TRUE(testing::wait_until([&] { return mirror->status().frames >= 50; }, 15s))
        << mirror->status().frames << " " << mirror->status().error;
    EXPECT_EQ(mirror->status().state, "receiving");
}

struct FailureCase {
    const char* name;
    bool fail_create;
    int fail_pushes;
    int width;
    const char* error;  // empty: decoding goes on
};

// The rows sit at both sides of the limit: 59 failed pushes in a row are forgiven, 60 are not. A
// frame of 1921 pixels fails although the push itself would have succeeded.
TEST_F(MirrorPlaybackTest, DecoderFailuresFollowTheTable) {
    const FailureCase cases[] = {
        {"one failed push is skipped", false, 1, 64, ""},
        {"59 failures in a row are still skipped", false, 59, 64, ""},
        {"60 failures in a row end decoding", false, 60, 64, "AirPlay video decode failed"},
        {"a failed creation", true, 0, 64, "AirPlay video decoder unavailable"},
        {"a frame wider than 1920", false, 0, 1921, "AirPlay video decode failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // One fake serves all rows, so counters and settings start afresh before the next
            // mirror can touch them.
            std::lock_guard lock(decoder.mutex);
            decoder.creates = 0;
            decoder.destroys = 0;
            decoder.fail_create = c.fail_create;
            decoder.fail_pushes = c.fail_pushes;
            decoder.width = c.width;
            decoder.timestamps.clear();
            decoder.handles.clear();
        }
        make_fake();
        // Two pushes more than are set to fail: with 59 failures the 60th and 61st deliver frames,
        // and with 60 the limit is reached before any push succeeds.
        const int units = c.fail_pushes + 2;
        for (int i = 0; i < units; ++i) mirror->push(true, 1, Bytes{1}, -1);
        if (std::string(c.error).empty()) {
            EXPECT_NE(wait_frame().width, 0u);
            // Failed pushes are recorded as well, so this count means that the whole row has gone
            // through the decoder.
            ASSERT_TRUE(testing::wait_until([&] {
                std::lock_guard lock(decoder.mutex);
                return decoder.handles.size() == static_cast<std::size_t>(units);
            }));
            std::lock_guard lock(decoder.mutex);
            EXPECT_EQ(decoder.creates, 1);
            // One handle throughout: a skipped failure does not lead to a new decoder.
            for (void* handle : decoder.handles) EXPECT_EQ(handle, decoder.handles.front());
        } else {
            wait_state("error");
            EXPECT_EQ(mirror->status().error, c.error);
            EXPECT_EQ(mirror->take_frame().width, 0u);
        }
        // The decoder may live as long as the mirror, so the counts can be compared after the
        // mirror is gone. When creation failed, both are 0.
        mirror.reset();
        std::lock_guard lock(decoder.mutex);
        EXPECT_EQ(decoder.destroys, decoder.creates);
    }
}

TEST_F(MirrorPlaybackTest, TheRealDecoderRefusesAClipWiderThan1920) {
    make_real();
    // Two 962-wide halves: 1924 pixels, above the 1920 limit (4:2:0 needs an
    // even width).
    const auto units = split_clip(1, 3, "962x240");
    ASSERT_FALSE(units.empty());
    for (const auto& unit : units) mirror->push(true, 1, unit, -1);
    wait_state("error");
    EXPECT_EQ(mirror->status().error, "AirPlay video decode failed");
    EXPECT_EQ(mirror->take_frame().width, 0u);
}

TEST_F(MirrorPlaybackTest, AnUnknownVideoCodecIsRefused) {
    make_fake();
    for (unsigned codec : {0u, 3u, 4u}) {
        // Caught by hand, so that the message can be checked and a missing exception names its
        // codec. The refusal comes from push() itself, before any decoder is made or the state
        // leaves idle.
        try {
            mirror->push(true, codec, Bytes{1}, -1);
            ADD_FAILURE() << "codec " << codec << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Unsupported AirPlay mirror codec");
        }
    }
    EXPECT_EQ(mirror->status().state, "idle");
    std::lock_guard lock(decoder.mutex);
    EXPECT_EQ(decoder.creates, 0);
}

// Builds interleaved 16-bit stereo in which both channels hold the same value, so each frame takes
// 4 bytes.
Bytes pcm_block(std::int16_t value, int frames) {
    Bytes data;
    for (int i = 0; i < frames * 2; ++i) {
        // The low byte goes first: 1000 is 0x03E8 and is stored as E8 03.
        data.push_back(static_cast<std::uint8_t>(value & 0xFF));
        data.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    return data;
}

TEST_F(MirrorPlaybackTest, PauseDropsFramesAndAudioAndResumeNeedsNothingElse) {
    make_fake();
    mirror->set_paused(true);
    mirror->push(true, 1, Bytes{1}, -1);
    mirror->push(false, kAudioFormatPcm, pcm_block(1000, 352), -1);
    // The decoder still gets the packet while paused. Waiting for it shows that the frame was
    // dropped after decoding and is not merely late.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(decoder.mutex);
        return decoder.timestamps.size() == 1;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(mirror->take_frame().width, 0u);
    EXPECT_EQ(mirror->status().frames, 0u);
    EXPECT_EQ(mirror->status().audioState, "disabled");
    // Sound that arrives during a pause does not even open an output.
    EXPECT_EQ(audio.outputs.load(), 0);

    mirror->set_paused(false);
    mirror->push(true, 1, Bytes{1}, -1);
    mirror->push(false, kAudioFormatPcm, pcm_block(1000, 352), -1);
    EXPECT_NE(wait_frame().width, 0u);
    // One block of 352 stereo frames makes 704 samples.
    EXPECT_TRUE(testing::wait_until([&] { return audio.size() >= 704; }));
    EXPECT_EQ(mirror->status().audioState, "playing");
}

TEST_F(MirrorPlaybackTest, AnAudioFormatChangeReplacesThePlaybackWithTheSameVolume) {
    make_fake();
    mirror->set_volume(0.5);
    // These few bytes serve to open a playback for the first format. The count is checked without
    // waiting, so push() has to open the output before it returns.
    mirror->push(false, kAudioFormatAacLc, Bytes{0x21, 0x10, 0x04}, -1);
    EXPECT_EQ(audio.outputs.load(), 1);
    mirror->push(false, kAudioFormatPcm, pcm_block(10000, 2048), -1);
    EXPECT_EQ(audio.outputs.load(), 2);
    // The block holds 2048 frames, or 4096 samples; half of them are enough to judge the volume.
    ASSERT_TRUE(testing::wait_until([&] { return audio.size() >= 2048; }));
    std::lock_guard lock(audio.mutex);
    int halved = 0;
    for (std::int16_t sample : audio.samples) {
        // Half of 10000 is 5000, give or take 100. Quieter samples, such as silence, are allowed,
        // but a block played at the volume of a new playback would break the upper bound.
        if (sample >= 4900 && sample <= 5100) ++halved;
        EXPECT_LE(sample, 5100);
    }
    EXPECT_GT(halved, 1000);
}

TEST_F(MirrorPlaybackTest, StopDuringAPresentationWaitReturnsPromptly) {
    make_fake();
    mirror->push(true, 1, Bytes{1}, 5000000);
    EXPECT_NE(wait_frame().width, 0u);
    // 1.9 s ahead stays on the same anchor: the frame waits about 2 s.
    mirror->push(true, 1, Bytes{1}, 6900000);
    // Once decoded, the second frame has nothing left but its wait, which is what stop() must cut
    // short.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(decoder.mutex);
        return decoder.timestamps.size() == 2;
    }));
    const auto before = std::chrono::steady_clock::now();
    mirror->stop();
    // Well under the 2 seconds of the wait, so a stop that sat it out would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_EQ(mirror->take_frame().width, 0u);
    const CastStatus status = mirror->status();
    EXPECT_EQ(status.state, "idle");
    EXPECT_EQ(status.mode, "airplay");
    EXPECT_EQ(status.frames, 0u);
    // A new stream after stop starts a new decoder thread.
    mirror->push(true, 1, Bytes{1}, -1);
    EXPECT_NE(wait_frame().width, 0u);
}

TEST_F(MirrorPlaybackTest, DecodedFpsMatchesTheClipRate) {
    make_real();
    const auto units = split_clip(1, 100);
    ASSERT_GE(units.size(), 100u);
    // The sender's pace: one unit every 1/30 s with matching time stamps.
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < 100; ++i) {
            // Sleeps until a time counted from the start, not for a fixed span, so small delays do
            // not add up and slow the rate.
            std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
            mirror->push(true, 1, units[i], 10000000 + static_cast<std::int64_t>(33333 * i));
        }
    });
    std::atomic<bool> done{false};
    std::thread consumer([&] {  // takes frames as the panel does
        while (!done.load()) {
            mirror->take_frame();
            std::this_thread::sleep_for(5ms);
        }
    });
    // EXPECT and not ASSERT: returning here would destroy threads that are still running, which
    // ends the whole program. Ten frames first let the stream settle.
    EXPECT_TRUE(testing::wait_until([&] { return mirror->status().frames >= 10; }, 10s));
    mirror->status();  // opens the measuring window
    // About 36 frames fall into this window, and the clip of 3.3 seconds is still being sent when
    // it closes.
    std::this_thread::sleep_for(1200ms);
    const CastStatus status = mirror->status();
    // The sender ends by itself after 100 units, while the consumer needs the flag before it can
    // be joined.
    sender.join();
    done.store(true);
    consumer.join();
    // A tolerance of 3 is a tenth of the rate, enough for frames that fall just inside or outside
    // the window.
    EXPECT_NEAR(status.decodedFps, 30.0, 3.0);
    EXPECT_NEAR(static_cast<double>(status.fps), 30.0, 3.0);
}

}  // namespace
}  // namespace velvane

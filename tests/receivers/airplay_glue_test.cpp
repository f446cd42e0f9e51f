/*
 * Checks the layer that turns the AirPlay server's callbacks into the five calls the program
 * receives. The handler cases build a detached glue, call the entries of its raop_callbacks table
 * directly and compare what a Recorder noted. The server cases start the real server in a network
 * namespace of their own, drive it with the Python sender or with plain sockets, and collect
 * records until the expected ones have come. Taking records empties the recorder, so a case that
 * needs earlier ones has to keep them itself. A recorder also has to outlive the glue that calls
 * it.
 */
#include "receivers/airplay_glue.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "airplay/session/raop.h"
#include "tests/airplay/support/packet_file.hpp"
#include "tests/support/harness.hpp"
#include "tests/receivers/rtsp_info.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the receiver's five callbacks were given.
struct Call {
    // Recorder sets one of event, video-media, audio-media, url or photo, and this decides which
    // of the other fields carry a value.
    std::string what;  // "event", "media", "video", "photo"
    // The event code, the media codec, the URL operation or the length of the photo, depending on
    // what.
    int code = 0;
    std::array<int, 3> params{};
    Bytes bytes;
    // Microseconds, while the server's packets carry nanoseconds: 5000000000 there is 5000000
    // here.
    std::int64_t pts = 0;
    std::string text;
    double value = 0;
    int flag = 0;
};

// Sets the fields that events need; the callbacks for media, URLs and photos add theirs
// afterwards.
Call make_call(std::string what, int code, std::array<int, 3> params = {}) {
    Call call;
    call.what = std::move(what);
    call.code = code;
    call.params = params;
    return call;
}

// The callbacks are static functions that get the recorder back from the context pointer, so the
// object must stay at its address for as long as a glue can call it. The list is locked because
// the real server calls from threads of its own.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    // The answer handed out by playback_status. A test fills it in before it queries, as no lock
    // covers it.
    AirPlayPlaybackStatus status;
    // Counts every callback including the status queries, which leave no record, so it can show
    // that nothing at all was called.
    std::atomic<int> total{0};
    bool photo_answer = true;

    std::vector<Call> take() {
        std::lock_guard lock(mutex);
        // The exchange leaves an empty list behind, so the next take() holds only what came later.
        return std::exchange(calls, {});
    }
    void add(Call call) {
        ++total;
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    static void on_event(void* c, int code, int p1, int p2, int p3) {
        Call call = make_call("event", code, {p1, p2, p3});
        static_cast<Recorder*>(c)->add(std::move(call));
    }
    static void on_media(void* c, int video, const std::uint8_t* data, int size, std::int64_t pts,
                         int codec) {
        Call call = make_call(video ? "video-media" : "audio-media", codec);
        // The bytes are copied, so the record does not depend on the caller's buffer after the
        // call returns.
        call.bytes.assign(data, data + size);
        call.pts = pts;
        static_cast<Recorder*>(c)->add(std::move(call));
    }
    static void on_video(void* c, int operation, const char* text, double value, int flag) {
        Call call = make_call("url", operation);
        // A std::string must not be built from a null pointer, and the marker lets a test tell
        // null from an empty text.
        call.text = text != nullptr ? text : "(null)";
        call.value = value;
        call.flag = flag;
        static_cast<Recorder*>(c)->add(std::move(call));
    }
    static char* on_photo(void* c, const char* action, const char* key, const char*,
                          const char*, int length) {
        auto* self = static_cast<Recorder*>(c);
        Call call = make_call("photo", length);
        call.text = std::string(action) + "/" + key;
        self->add(std::move(call));
        // The path is allocated with strdup, and whoever receives it has to free it. With
        // photo_answer off the callback returns null, but the photo is still recorded.
        return self->photo_answer ? strdup("/tmp/photo-1.jpg") : nullptr;
    }
    static void playback_status(void* c, AirPlayPlaybackStatus* out) {
        ++static_cast<Recorder*>(c)->total;
        *out = static_cast<Recorder*>(c)->status;
    }

    // The table carries this recorder's address as its context, so it is of use only while the
    // recorder lives.
    AirPlayCallbacks callbacks() {
        AirPlayCallbacks table;
        table.context = this;
        table.on_event = on_event;
        table.on_media = on_media;
        table.on_video = on_video;
        table.on_photo = on_photo;
        table.playback_status = playback_status;
        return table;
    }
};

// Standard error into a file for the life of the object.
class StderrCapture {
public:
    // Works on descriptor 2 itself, so it also catches output that does not go through the C++
    // streams. The flush first sends text that is already buffered to the old target.
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before it reads the file, so whatever is printed afterwards goes to the
    // real standard error again.
    std::string text() {
        restore();
        return testing::read_file(path_);
    }

private:
    void restore() {
        // -1 marks a capture that has already ended, which lets the destructor run after text()
        // without restoring twice.
        if (saved_ < 0) return;
        // Buffered text has to reach the file before descriptor 2 is switched back, or it would be
        // missing from the capture.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // Has to stand before path_, whose initialiser uses it. The destructor's body restores
    // standard error before the directory is removed.
    testing::TempDir dir_;
    std::string path_ = (dir_.path() / "stderr.txt").string();
    int saved_ = -1;
};

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// An uncompressed ALAC packet (escape mode, one channel pair) of `frames`
// stereo frames, and the PCM it decodes to.
struct AlacPacket {
    Bytes packet;
    Bytes pcm;
};

// Builds the packet as a list of single bits, since the fields do not end on byte boundaries, and
// packs them into bytes at the end. For 352 frames that is 23 header bits, 11264 sample bits and 3
// end bits, 11290 in all or 1412 bytes, against 1408 bytes of PCM.
AlacPacket alac_escape_packet(int frames) {
    AlacPacket out;
    std::vector<bool> bits;
    auto put = [&](std::uint32_t value, int count) {
        // Writes the highest bit first: put(1, 3) appends 0, 0, 1.
        for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
    };
    put(1, 3);   // a channel pair
    put(0, 4);   // instance tag
    put(0, 12);  // unused
    put(0, 1);   // full frame count
    put(0, 2);   // no shift
    put(1, 1);   // not compressed
    for (int k = 0; k < frames; ++k) {
        // A ramp in steps of 97 between -10000 and 9999, so neighbouring frames differ. The right
        // channel has the opposite sign at half the size, which makes swapped channels visible:
        // frame 0 is -10000 and 5000.
        const auto left = static_cast<std::int16_t>((k * 97) % 20000 - 10000);
        const auto right = static_cast<std::int16_t>(-left / 2);
        for (std::int16_t sample : {left, right}) {
            // The packet holds a sample with its high byte first, the expected PCM with its low
            // byte first: -10000 is 0xD8F0, so it goes into the packet as D8 F0 and into the PCM
            // as F0 D8.
            put(static_cast<std::uint16_t>(sample), 16);
            out.pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            out.pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    put(7, 3);  // end
    // Rounds up to whole bytes; the bits left over at the end stay zero.
    out.packet.assign((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // The first bit of the list becomes the top bit of the first byte, and bit 9 becomes 0x40
        // in byte 1.
        if (bits[i]) out.packet[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

// Runs the handlers on the test's own thread with no server behind them, so the records can be
// taken as soon as a call returns.
class AirPlayGlueTest : public ::testing::Test {
protected:
    // Replaces the glue made by SetUp when a case needs another hevc setting. The table is fetched
    // again because its context is the address of the glue.
    void make(int hevc) {
        if (glue != nullptr) airplay_server_destroy(glue);
        const AirPlayCallbacks callbacks = recorder.callbacks();
        glue = airplay_glue_testing::create_detached(hevc, &callbacks);
        ASSERT_NE(glue, nullptr);
        table = airplay_glue_testing::handlers(glue);
    }
    void SetUp() override { make(0); }
    void TearDown() override { airplay_server_destroy(glue); }

    // Passes on the handler's answer, which is 0 for an accepted format and -1 for a refused one.
    // The four values after the size are left at zero.
    int video_format(int codec, int width, int height) {
        return table.on_video_format(table.context, codec, static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(height), 0, 0, 0, 0);
    }
    // The handler takes all of these by pointer, so they need local variables; the last two keep
    // their defaults in every case here.
    void audio_format(std::uint8_t ct, std::uint16_t fpp, bool using_screen) {
        bool is_media = false;
        std::uint64_t format = 0;
        table.on_audio_format(table.context, &ct, &fpp, &using_screen, &is_media, &format);
    }
    // The time, the RTP time and the sequence number are fixed so that the trace case can compare
    // a full line. The packet's local time stays zero and shows there as localUs=0.
    void audio(std::uint8_t ct, const Bytes& data, std::uint64_t remote_ns = 7000000000ULL) {
        raop_audio_packet packet{};
        packet.data = data.data();
        packet.ct = ct;
        packet.data_len = static_cast<std::uint32_t>(data.size());
        packet.ntp_time_remote = remote_ns;
        packet.rtp_time = 352;
        packet.seqnum = 9;
        table.on_audio_packet(table.context, nullptr, &packet);
    }

    Recorder recorder;
    AirPlayGlue* glue = nullptr;
    raop_callbacks table{};
};

TEST_F(AirPlayGlueTest, TheTableLeavesTheUnusedSlotsEmpty) {
    EXPECT_EQ(table.context, glue);
    EXPECT_EQ(table.on_connection_opened, nullptr);
    EXPECT_EQ(table.on_metadata, nullptr);
    EXPECT_EQ(table.on_cover_art, nullptr);
    EXPECT_EQ(table.on_remote_ids, nullptr);
    EXPECT_EQ(table.on_progress, nullptr);
    EXPECT_EQ(table.on_remote_headers, nullptr);
    EXPECT_EQ(table.reserved1, nullptr);
    EXPECT_EQ(table.reserved2, nullptr);
    EXPECT_EQ(table.reserved3, nullptr);
    EXPECT_EQ(table.on_audio_ended, table.on_audio_flushed);
    // Starts as false, so that the true checked below can only come from the handler.
    bool admit = false;
    table.admit_client(table.context, "id", "model", "name", &admit);
    EXPECT_TRUE(admit);
    // Starts at a value other than 0 to show that the handler writes the length as well as
    // returning null.
    int length = 5;
    EXPECT_EQ(table.query_password(table.context, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(table.query_volume(table.context), 0.0);
    EXPECT_FALSE(table.verify_client(table.context, "pk"));
}

TEST_F(AirPlayGlueTest, NamesOutside1To63BytesCreateNothing) {
    const std::uint8_t address[6] = {2, 1, 2, 3, 4, 5};
    const AirPlayCallbacks callbacks = recorder.callbacks();
    // 64 bytes and no bytes are the nearest lengths on either side of the allowed range.
    for (const std::string& name : {std::string(64, 'n'), std::string()}) {
        EXPECT_EQ(airplay_server_create(name.c_str(), address, "/nonexistent/identity.key", 1920,
                                        1080, 60, 0, &callbacks),
                  nullptr);
    }
    // Without a glue the port is 0, and destroying null does nothing, so a caller may clean up
    // after a failed create.
    EXPECT_EQ(airplay_server_port(nullptr), 0);
    airplay_server_destroy(nullptr);
    EXPECT_EQ(recorder.total.load(), 0);
}

TEST_F(AirPlayGlueTest, VideoFormatsFollowTheTable) {
    struct Case {
        int hevc, codec, width, height, result;
        std::array<int, 3> params;  // of the posted event
        int code;
    };
    // An accepted format returns 0 and posts code 1 with the codec and the size; a refused one
    // returns -1 and posts code 9 with zeros. The first two rows differ only in hevc, which
    // decides whether codec 2 is taken. 1921 is one past the largest accepted value here, in the
    // width as in the height, and a width of 0 or codec 3 is refused as well.
    const Case cases[] = {
        {0, 2, 1920, 1080, -1, {0, 0, 0}, 9},
        {1, 2, 1920, 1080, 0, {2, 1920, 1080}, 1},
        {1, 2, 1921, 1080, -1, {0, 0, 0}, 9},
        {0, 1, 1920, 1080, 0, {1, 1920, 1080}, 1},
        {0, 1, 1280, 1921, -1, {0, 0, 0}, 9},
        {0, 1, 0, 720, -1, {0, 0, 0}, 9},
        {1, 3, 640, 480, -1, {0, 0, 0}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hevc) + " " + std::to_string(c.codec) + " " +
                     std::to_string(c.width));
        // The hevc setting is fixed when a glue is created, so each row gets a new one.
        make(c.hevc);
        EXPECT_EQ(video_format(c.codec, c.width, c.height), c.result);
        const auto calls = recorder.take();
        // Exactly one record per format, so a refusal does not also post an accepted format.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, c.code);
        EXPECT_EQ(calls[0].params, c.params);
    }
}

TEST_F(AirPlayGlueTest, AudioFormatsAndAlacDecoding) {
    struct Case {
        std::uint8_t ct;
        std::uint16_t fpp;
        bool screen;
        int code;
    };
    // Code 2 stands for an accepted format and 9 for a refused one. For type 2 the frames per
    // packet matter as well: 0 and 352 are accepted, 5000 is not. Type 3 is refused outright.
    const Case cases[] = {
        {2, 0, true, 2}, {2, 352, false, 2}, {2, 5000, true, 9}, {1, 0, false, 2},
        {4, 1024, true, 2}, {8, 480, false, 2}, {3, 0, false, 9},
    };
    for (const auto& c : cases) {
        // Joins both numbers into one label: type 2 with 352 frames shows as 20352.
        SCOPED_TRACE(static_cast<int>(c.ct) * 10000 + c.fpp);
        audio_format(c.ct, c.fpp, c.screen);
        const auto calls = recorder.take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, c.code);
        // The parameters are the same for accepted and refused formats: the type, the screen flag
        // as 0 or 1, and the frames per packet.
        EXPECT_EQ(calls[0].params, (std::array<int, 3>{c.ct, c.screen ? 1 : 0, c.fpp}));
    }
    // Frames per packet 0 decodes 352-frame packets.
    audio_format(2, 0, false);
    // Drops the record of the format itself, so that the next take holds only the audio.
    recorder.take();
    const AlacPacket alac = alac_escape_packet(352);
    audio(2, alac.packet, 5000000000ULL);
    auto calls = recorder.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "audio-media");
    // Decoded ALAC leaves as codec 1, the same code under which plain PCM is forwarded, although
    // it came in as type 2.
    EXPECT_EQ(calls[0].code, 1);
    EXPECT_EQ(calls[0].pts, 5000000);
    EXPECT_EQ(calls[0].bytes, alac.pcm);
    // A damaged packet posts code 9 (2, 0, 0).
    audio(2, {0xFF, 0xFF, 0xFF, 0xFF});
    calls = recorder.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 9);
    EXPECT_EQ(calls[0].params, (std::array<int, 3>{2, 0, 0}));
}

TEST_F(AirPlayGlueTest, OtherAudioIsForwardedAsItArrives) {
    const Bytes pcm = {1, 0, 2, 0, 3, 0, 4, 0};
    // No audio format was announced before, so these types are forwarded without one. 1234567890
    // ns become 1234567 microseconds, with the remainder cut off.
    audio(1, pcm, 1234567890ULL);
    audio(4, {0x21, 0x10}, 2000000ULL);
    // An empty packet leaves no record, which is why three packets give two calls.
    audio(8, {});
    const auto calls = recorder.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 1);
    EXPECT_EQ(calls[0].bytes, pcm);
    EXPECT_EQ(calls[0].pts, 1234567);
    EXPECT_EQ(calls[1].code, 4);
    EXPECT_EQ(calls[1].pts, 2000);
}

TEST_F(AirPlayGlueTest, VideoUnitsVolumeAndUrlOperations) {
    const Bytes unit = {0, 0, 0, 1, 0x65};
    raop_video_unit video{};
    video.is_h265 = 1;
    video.data = unit.data();
    video.data_len = static_cast<int>(unit.size());
    video.ntp_time_remote = 9000000;
    table.on_video_unit(table.context, nullptr, &video);
    // The same unit with a length of 0 is dropped, so the record after the first unit is already
    // the volume.
    video.data_len = 0;
    table.on_video_unit(table.context, nullptr, &video);
    // The volume is passed on as a whole number of hundredths, cut and not rounded: -12.345
    // becomes -1234.
    table.on_volume(table.context, -12.345f);
    table.on_url_play(table.context, "http://127.0.0.1/a.mp4", 0.25, true);
    table.on_url_seek(table.context, 12.5f);
    table.on_url_rate(table.context, 1.0f);
    table.on_url_stop(table.context);
    table.show_photo(table.context, "/tmp/photo-1.jpg");
    // The five calls from here to on_spare_notice leave four event records, with the codes 3, 6, 7
    // and 4 in that order.
    table.on_mirror_state(table.context, true);
    table.on_mirror_state(table.context, false);
    table.on_video_paused(table.context);
    table.on_video_resumed(table.context);
    table.on_spare_notice(table.context);
    // A PIN request is not the session's error: nothing reaches the program.
    table.show_pin(table.context, "1234");
    const auto calls = recorder.take();
    // One video unit, the volume, five URL operations and four events.
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[0].what, "video-media");
    EXPECT_EQ(calls[0].code, 2);
    EXPECT_EQ(calls[0].pts, 9000);
    EXPECT_EQ(calls[1].code, 8);
    EXPECT_EQ(calls[1].params[0], -1234);
    EXPECT_EQ(calls[2].code, 0);
    EXPECT_EQ(calls[2].value, 0.25);
    EXPECT_EQ(calls[2].flag, 1);
    EXPECT_EQ(calls[3].code, 1);
    // 12.5 can be held exactly as a float, so it survives the step to double and can be compared
    // for equality. An operation without a text passes null.
    EXPECT_EQ(calls[3].value, 12.5);
    EXPECT_EQ(calls[3].text, "(null)");
    EXPECT_EQ(calls[4].code, 2);
    EXPECT_EQ(calls[5].code, 3);
    EXPECT_EQ(calls[6].code, 4);
    EXPECT_EQ(calls[6].text, "/tmp/photo-1.jpg");
    const int codes[] = {3, 6, 7, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[7 + i].what, "event");
        EXPECT_EQ(calls[7 + i].code, codes[i]);
    }
}

TEST_F(AirPlayGlueTest, TheOwnerSwitchSilencesForwardingButServesPhotos) {
    // Sets up the ALAC decoder, so that the end of the case can show that the switch removes it.
    audio_format(2, 352, false);
    recorder.take();
    // A value of 1 begins the switch and 0 ends it. Between the two, audio, volume and URL
    // operations are dropped and not kept for later, as the empty list shows.
    table.on_owner_change(table.context, 1);
    audio(1, {1, 0, 1, 0});
    table.on_volume(table.context, -3.0f);
    table.on_url_play(table.context, "http://127.0.0.1/a.mp4", 0, false);
    EXPECT_TRUE(recorder.take().empty());
    char* path = table.photo_request(table.context, "display", "key", "session", "\xFF\xD8\xFF", 3);
    ASSERT_NE(path, nullptr);
    // The path was allocated by the program's callback and passed through the handler, so the
    // caller frees it.
    std::free(path);
    recorder.status.position = 4.5;
    recorder.status.state = 1;
    recorder.status.ready = 1;
    raop_playback_info info{};
    // The playback state is answered during the switch too, but a query leaves no record, so the
    // photo is the only one.
    table.query_playback(table.context, &info);
    EXPECT_EQ(info.position, 4.5);
    EXPECT_EQ(recorder.take().size(), 1u);  // the photo only

    table.on_owner_change(table.context, 0);
    auto calls = recorder.take();
    ASSERT_EQ(calls.size(), 1u);
    // The end of the switch posts code 10 before anything of the new owner can be recorded.
    EXPECT_EQ(calls[0].code, 10);
    // The switch dropped the ALAC decoder: a packet before the next format
    // is an error.
    audio(2, alac_escape_packet(352).packet);
    calls = recorder.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 9);
    EXPECT_EQ(calls[0].params, (std::array<int, 3>{2, 0, 0}));
}

TEST_F(AirPlayGlueTest, PlaybackInformationIsMapped) {
    recorder.status = {120.0, 30.5, 1.0, 1.0, 60.0, 120.0, 1.0};
    raop_playback_info info;
    // Fills the structure with a pattern first, so that a field the handler leaves out shows up as
    // a wrong value. The zeros and the null pointer checked below therefore have to be written by
    // the handler.
    std::memset(&info, 0x5A, sizeof info);
    table.query_playback(table.context, &info);
    EXPECT_EQ(info.duration, 120.0);
    EXPECT_EQ(info.position, 30.5);
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.loaded_until, 60.0);
    EXPECT_EQ(info.seekable_start, 0.0);
    EXPECT_EQ(info.seekable_duration, 120.0);
    EXPECT_EQ(info.rate, 1.0f);
    EXPECT_EQ(info.ready_to_play, 1);
    // The empty flag is the opposite of readiness: 0 here and 1 for the cleared status below.
    EXPECT_EQ(info.playback_buffer_empty, 0);
    EXPECT_EQ(info.playback_buffer_full, 0);
    EXPECT_EQ(info.playback_likely_to_keep_up, 1);
    EXPECT_EQ(info.num_loaded_time_ranges, 0);
    EXPECT_EQ(info.loaded_time_ranges, nullptr);
    recorder.status = {};
    // The state arrives as a double and is cut to a whole number, so 3.9 gives 3 and not 4.
    recorder.status.state = 3.9;
    table.query_playback(table.context, &info);
    EXPECT_EQ(info.state, 3);
    EXPECT_EQ(info.ready_to_play, 0);
    EXPECT_EQ(info.playback_buffer_empty, 1);
}

TEST_F(AirPlayGlueTest, TheFirstThreeAudioPacketsAreTracedAlways) {
    ::unsetenv("VL_AIRPLAY_TRACE");
    // Starts after the variable is removed, so the lines counted below do not depend on tracing
    // being switched on.
    StderrCapture capture;
    for (int i = 0; i < 5; ++i) audio(1, {1, 0, 1, 0});
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "[airplay-audio]"), 3) << text;
    // Times are printed in microseconds, so the helper's 7000000000 ns appear as 7000000. The
    // other numbers are the helper's fixed values and the four bytes of the packet.
    EXPECT_NE(text.find("[airplay-audio] codec=1 bytes=4 localUs=0 remoteUs=7000000 rtp=352 "
                        "seq=9\n"),
              std::string::npos)
        << text;
}

TEST_F(AirPlayGlueTest, TheLogSinkPrintsErrorsAndMasksControlBytes) {
    const raop_log_callback sink = airplay_glue_testing::log_sink();
    struct Case {
        bool trace;
        int level;
        const char* message;
        const char* printed;  // null: nothing
    };
    // Level 3 is printed with or without tracing, levels 4 and 6 only with it. Each line gets a
    // prefix and a line end. The escape byte is replaced by a question mark so that a message
    // cannot control the terminal, while tab and line feed stay as they are.
    const Case cases[] = {
        {false, 4, "a warning", nullptr},
        {false, 6, "some info", nullptr},
        {false, 3, "an error", "AirPlay: an error\n"},
        {false, 3, "CSeq \x1b[31mred", "AirPlay: CSeq ?[31mred\n"},
        {false, 3, "tab\tand\nline", "AirPlay: tab\tand\nline\n"},
        {true, 4, "a warning", "AirPlay: a warning\n"},
        {true, 6, "some info", "AirPlay: some info\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.trace) {
            ::setenv("VL_AIRPLAY_TRACE", "", 1);
        } else {
            ::unsetenv("VL_AIRPLAY_TRACE");
        }
        // A new capture for each row, so that the comparison below sees the output of one message
        // only.
        StderrCapture capture;
        sink(nullptr, c.level, c.message);
        EXPECT_EQ(capture.text(), c.printed != nullptr ? c.printed : "");
    }
    ::unsetenv("VL_AIRPLAY_TRACE");
}

std::string sender_script() {
    const char* root = std::getenv("VL_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/tests/peers/airplay_sender.py";
}

// A glue over the real server with a recording table, in the caller's
// namespace.
struct ServedGlue {
    // The recorder and its table are declared before the glue that uses them. The destructor's
    // body destroys the glue first, so the recorder is still there while the server shuts down.
    testing::TempDir dir;
    Recorder recorder;
    AirPlayCallbacks callbacks = recorder.callbacks();
    AirPlayGlue* glue = nullptr;
    std::uint16_t port = 0;

    ServedGlue() {
        const std::uint8_t address[6] = {0xA2, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
        // A constructor cannot report a failure here, so each case has to check glue for null
        // before it goes on. The port then stays 0.
        glue = airplay_server_create("Glue test (AirPlay)", address,
                                     (dir.path() / "identity.key").c_str(), 1920, 1080, 60, 1,
                                     &callbacks);
        if (glue != nullptr) port = airplay_server_port(glue);
    }
    ~ServedGlue() {
        if (glue != nullptr) airplay_server_destroy(glue);
    }

    std::unique_ptr<testing::Process> sender(std::vector<std::string> args,
                                             const std::string& name) {
        std::vector<std::string> argv = {testing::debian_python3(), sender_script(), "session",
                                         "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testing::Process>(
            testing::ProcessOptions{argv, {}, std::nullopt, name});
    }

    // Everything recorded until `done` holds over it (bounded by 20 s).
    std::vector<Call> collect(const std::function<bool(const std::vector<Call>&)>& done) {
        std::vector<Call> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition sees only the records gathered by this call, since earlier ones were
        // already taken out. A timeout is not a failure here: the list is returned as it is, and
        // the caller has to check it.
        while (!done(all) && std::chrono::steady_clock::now() < deadline) {
            for (auto& call : recorder.take()) all.push_back(std::move(call));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Picks up what arrived since the last look, so the result can hold more than the
        // condition asked for.
        for (auto& call : recorder.take()) all.push_back(std::move(call));
        return all;
    }
};

// Joins the payloads of one codec in the order of arrival. count gives the number of records
// behind them, which the joined bytes no longer show.
Bytes media_of(const std::vector<Call>& calls, int codec, std::size_t* count = nullptr) {
    Bytes bytes;
    std::size_t n = 0;
    for (const Call& call : calls) {
        if (call.what != "audio-media" || call.code != codec) continue;
        bytes.insert(bytes.end(), call.bytes.begin(), call.bytes.end());
        ++n;
    }
    if (count != nullptr) *count = n;
    return bytes;
}

// The Python sender's audio through the real server: ALAC comes out as
// codec-1 PCM equal to the encoder's input, AAC-LC is forwarded as codec 4
// access units, unchanged.
TEST(AirPlayGlueServer, SenderAudioArrivesAsPcmAndAsAac) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        struct Row {
            const char* name;
            bool alac;
        };
        // Each row starts a server and a recorder of its own, so no audio of the first row can
        // count for the second.
        for (const Row row : {Row{"ALAC", true}, Row{"AAC-LC", false}}) {
            SCOPED_TRACE(row.name);
            ServedGlue served;
            ASSERT_NE(served.glue, nullptr);
            const auto packets = row.alac ? airplay_test::alac_packets(60) : airplay_test::aac_packets(30);
            const auto file = served.dir.path() / "audio.pkt";
            testing::write_file(file, airplay_test::serialise(packets));
            auto peer = served.sender({"--audio", file.string(), "--pace", "--linger", "1"}, "sender");
            // The recorder keeps everything while the sender runs, so it is enough to collect
            // after the sender's exit.
            EXPECT_EQ(std::optional<int>(0), peer->wait_for_exit(std::chrono::seconds(30)))
                << peer->output();
            Bytes expected;
            if (row.alac) {
                const std::string pcm = airplay_test::pcm_bytes(packets.pcm);
                expected.assign(pcm.begin(), pcm.end());
            } else {
                for (const auto& unit : packets.packets)
                    expected.insert(expected.end(), unit.begin(), unit.end());
            }
            const int codec = row.alac ? 1 : 4;
            // The wait ends when enough bytes have come; whether they are the right ones is
            // checked afterwards.
            const auto calls = served.collect(
                [&](const std::vector<Call>& all) { return media_of(all, codec).size() >= expected.size(); });
            std::size_t count = 0;
            const Bytes got = media_of(calls, codec, &count);
            // Equal bytes alone would not show packets that were joined or split on the way, so
            // the number of records is compared too.
            EXPECT_EQ(packets.packets.size(), count);
            // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the
            // whole audio.
            EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
            for (const Call& call : calls) {
                if (call.what == "audio-media") {
                    EXPECT_EQ(codec, call.code);
                }
            }
        }
    });
    EXPECT_EQ(status, 0);
}

// A second sender's SETUP while the first still streams: the switch (code
// 10) is the first record from it, and the second sender's audio follows.
TEST(AirPlayGlueServer, ASecondSendersSetupSwitchesOwnersFirst) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        ServedGlue served;
        ASSERT_NE(served.glue, nullptr);
        // 400 packets of 352 frames last about 3.2 seconds at 44100 Hz. Paced at that speed, the
        // first sender is still busy when the second one arrives.
        const auto packets = airplay_test::alac_packets(400);
        const auto file = served.dir.path() / "audio.pkt";
        testing::write_file(file, airplay_test::serialise(packets));
        auto first = served.sender({"--audio", file.string(), "--pace", "--linger", "2"}, "first");
        // Waiting for audio also takes the first sender's own code 10 out of the recorder, so that
        // the next one found belongs to the second sender.
        auto before = served.collect([](const std::vector<Call>& all) { return media_of(all, 1).size() > 0; });
        ASSERT_GT(media_of(before, 1).size(), 0u) << first->output();
        // The device id and the name differ from the first sender's, so the server sees another
        // client and not the same one again.
        auto second = served.sender({"--audio", file.string(), "--pace", "--linger", "1",
                                     "--device-id", "AA:BB:CC:DD:EE:02", "--name", "Second"},
                                    "second");
        const auto after = served.collect([](const std::vector<Call>& all) {
            for (const Call& call : all) {
                if (call.what == "event" && call.code == 10) return true;
            }
            return false;
        });
        // The size of the list stands for not found, which the assertion after the loop rejects.
        std::size_t at = after.size();
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i].what == "event" && after[i].code == 10) {
                at = i;
                break;
            }
        }
        ASSERT_LT(at, after.size()) << second->output();
        EXPECT_EQ(std::optional<int>(0), second->wait_for_exit(std::chrono::seconds(30)))
            << second->output();
        // Holds only records taken after the switch was seen, so the first sender's earlier audio
        // cannot satisfy the check.
        const auto rest =
            served.collect([](const std::vector<Call>& all) { return !media_of(all, 1).empty(); });
        EXPECT_GT(media_of(rest, 1).size(), 0u) << "the second sender's audio";
        // The first sender lost its session to the second, so it is only stopped and its exit
        // status is not checked.
        first->stop();
    });
    EXPECT_EQ(status, 0);
}

// One PUT /photo on a connection of its own; the reply's status code, 0
// when none came within 5 s.
int put_photo(std::uint16_t port, const std::string& key) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int code = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // The length is given explicitly: four bytes of a JPEG start and the six characters of the
        // text make 10.
        const std::string body("\xFF\xD8\xFF\xE0 photo", 10);
        const std::string request = "PUT /photo HTTP/1.1\r\nX-Apple-Session-ID: photo-session\r\n"
                                    "X-Apple-AssetKey: " + key +
                                    "\r\nX-Apple-AssetAction: cacheOnly\r\nContent-Type: image/jpeg\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char chunk[4096];
        // Only the status line is needed, so reading stops at the first line end and the rest of
        // the reply is left unread.
        while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits in steps of 100 ms, so that the deadline is looked at again even when the
            // server sends nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        // In "HTTP/1.1 200 OK" the first space is at index 8; atoi starts at 9 and stops at the
        // next space, which gives 200. A reply with another beginning leaves the code at 0.
        const std::size_t space = reply.find(' ');
        if (reply.rfind("HTTP/1.1 ", 0) == 0 && space != std::string::npos)
            code = std::atoi(reply.c_str() + space + 1);
    }
    ::close(fd);
    return code;
}

// Photos keep coming while a second sender's SETUP switches owners: the
// switch silences forwarding of the old session's records, but every photo
// sent before, during and after it still reaches the photo cache. The
// server handles requests on one thread, so a photo sent during the switch
// waits for the SETUP to finish; a photo handled while forwarding is
// silenced is covered at handler level above.
TEST(AirPlayGlueServer, PhotosAcrossTheOwnerSwitchAreStored) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        ServedGlue served;
        ASSERT_NE(served.glue, nullptr);
        const auto packets = airplay_test::alac_packets(400);
        const auto file = served.dir.path() / "audio.pkt";
        testing::write_file(file, airplay_test::serialise(packets));
        auto first = served.sender({"--audio", file.string(), "--pace", "--linger", "2"}, "first");
        auto all = served.collect([](const std::vector<Call>& calls) { return media_of(calls, 1).size() > 0; });
        ASSERT_GT(media_of(all, 1).size(), 0u) << first->output();

        std::atomic<bool> stop{false};
        std::vector<int> codes;  // owned by the photo thread until joined
        // Sends one photo at a time and takes the key from the number of answers so far. Photo k0
        // therefore belongs to codes[0], k1 to codes[1], and they are stored in the order they
        // were sent.
        std::thread photos([&] {
            while (!stop) codes.push_back(put_photo(served.port, "k" + std::to_string(codes.size())));
        });
        // A few photos before the switch.
        auto photo = [](const Call& call) { return call.what == "photo"; };
        const auto before = served.collect([&](const std::vector<Call>& calls) {
            return std::count_if(calls.begin(), calls.end(), photo) >= 3;
        });
        // Everything recorded before the second sender starts goes into all, so its size marks
        // where the search for the switch has to begin.
        all.insert(all.end(), before.begin(), before.end());
        auto second = served.sender({"--audio", file.string(), "--pace", "--linger", "1",
                                     "--device-id", "AA:BB:CC:DD:EE:02", "--name", "Second"},
                                    "second");
        auto is_switch = [](const Call& call) { return call.what == "event" && call.code == 10; };
        auto later = served.collect([&](const std::vector<Call>& calls) {
            return std::any_of(calls.begin(), calls.end(), is_switch);
        });
        // And a few after it.
        const auto more = served.collect([&](const std::vector<Call>& calls) {
            return std::count_if(calls.begin(), calls.end(), photo) >= 5;
        });
        // The flag is read only between two requests, so the join waits for the last answer. After
        // it codes may be read here, and no further photo is on its way.
        stop = true;
        photos.join();
        // The pieces are joined in the order they were taken, because the checks below depend on
        // the position of the switch among the photos.
        later.insert(later.end(), more.begin(), more.end());
        for (auto& call : served.recorder.take()) later.push_back(std::move(call));
        // The first sender's own SETUP gave a code 10 as well: the second
        // sender's switch is the first one after the photos began.
        const auto switch_from = static_cast<std::ptrdiff_t>(all.size());
        all.insert(all.end(), later.begin(), later.end());
        EXPECT_EQ(std::optional<int>(0), second->wait_for_exit(std::chrono::seconds(30)))
            << second->output();
        first->stop();

        // The start is kept as an index and not as an iterator, since inserting into all may move
        // its elements.
        const auto at_switch = std::find_if(all.begin() + switch_from, all.end(), is_switch);
        ASSERT_NE(at_switch, all.end()) << second->output();
        EXPECT_GT(std::count_if(all.begin(), at_switch, photo), 0) << "photos before the switch";
        EXPECT_GT(std::count_if(at_switch, all.end(), photo), 0) << "photos after the switch";
        // Every request was answered 200 and stored once, under its own key.
        std::vector<std::string> stored;
        for (const Call& call : all) {
            if (photo(call)) stored.push_back(call.text);
        }
        // As many records as requests: a lost photo or one stored twice would make the numbers
        // differ. The loop then compares each key in order.
        ASSERT_EQ(stored.size(), codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            EXPECT_EQ(codes[i], 200) << i;
            EXPECT_EQ(stored[i], "cacheOnly/k" + std::to_string(i));
        }
    });
    EXPECT_EQ(status, 0);
}

// The real server, in a namespace of its own (its responder multicasts).
TEST(AirPlayGlueServer, InfoShowsTheFeaturesAndNothingRunsAfterDestroy) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        // The setting changes only the second word of the advertised features, 0x400 with hevc and
        // 0x0 without.
        for (int hevc : {0, 1}) {
            testing::TempDir dir;
            Recorder recorder;
            const AirPlayCallbacks callbacks = recorder.callbacks();
            const std::uint8_t address[6] = {0xA2, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
            AirPlayGlue* glue = airplay_server_create(
                "Glue test (AirPlay)", address, (dir.path() / "identity.key").c_str(), 1920, 1080,
                60, hevc, &callbacks);
            ASSERT_NE(glue, nullptr);
            const std::uint16_t port = airplay_server_port(glue);
            ASSERT_NE(port, 0);
            const std::string info = testing::rtsp_get_info(port, "/info?txtAirPlay", false);
            EXPECT_NE(info.find(hevc != 0 ? "features=0x527C5ED7,0x400" : "features=0x527C5ED7,0x0"),
                      std::string::npos)
                << info;
            airplay_server_destroy(glue);
            // The count is read after the destroy call has returned. The connection attempt below
            // leaves some time for a late callback, which would raise the total even if it left no
            // record.
            const int after = recorder.total.load();
            EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port));
            EXPECT_EQ(recorder.total.load(), after);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane

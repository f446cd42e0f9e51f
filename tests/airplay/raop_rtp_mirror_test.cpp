/*
 * Tests a screen-mirroring video receiver, partly over real loopback sockets inside fresh network
 * namespaces and partly by calling its parsing, cipher and packet steps directly. In the socket
 * tests a sender encrypts access units of generated clips and writes them to the port that
 * Receiver opened. The receiver's thread decrypts and reframes them and reports through a callback
 * table that copies what it gets into a Recorder. Test and receiver threads share that Recorder
 * under its mutex, so a test first waits for a unit count or an event and then compares copies.
 * StreamDriver takes the place of thread and sockets where the result of a single packet matters.
 */
#include "airplay/streams/raop_rtp_mirror.h"
#include "airplay/streams/raop_rtp_mirror_internal.h"

#include "airplay/streams/raop_ntp.h"

#include "tests/airplay/support/mirror_sender.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using airplay_test::Bytes;
using airplay_test::MirrorHeader;
using airplay_test::MirrorSender;
using airplay_test::ParameterSets;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

// Both ends of a session are built from this key; the log test also searches the debug output for
// its leading bytes.
const uint8_t kSessionKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Larger than the biggest signed 64-bit value, about 9.22e18, so an id handled as signed would
// turn into other decimal text and give another stream key.
constexpr uint64_t kStreamId = 12345678901234567890ULL;
// One frame at 30 per second, rounded down to whole nanoseconds, which matches the rate of the
// generated clips.
constexpr uint64_t kFrameNs = 33'333'333;
constexpr uint64_t kBaseNs = 1'700'000'000'000'000'000ULL;

// Sender timestamp of a frame: frame 2, for example, lies 66,666,666 ns after kBaseNs. A codec
// packet is tied to a unit by carrying the same value, so tests pass the same frame number to
// both.
uint64_t ts(size_t frame) { return airplay_test::ntp_since_1970(kBaseNs + frame * kFrameNs); }

// ---- the clips -------------------------------------------------------------

struct Clip {
    // 1 selects H.264 and 2 selects H.265, the same numbers the format callback reports.
    int codec;
    std::vector<Bytes> units;
    ParameterSets sets;
};

// Encodes a clip on first use and then hands out the cached one. The lock is held through the
// encoding, so two callers cannot build the same clip at once. Entries of a std::map do not move
// on insertion, so a reference to one codec's clip stays valid when the other is added.
const Clip &clip(int codec) {
    static std::map<int, Clip> clips;
    static std::mutex lock;
    std::lock_guard guard(lock);
    auto found = clips.find(codec);
    if (found != clips.end()) return found->second;
    const char *build = std::getenv("VL_BUILD_DIR");
    const auto dir = std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "airplay_mirror";
    // One second at 30 frames per second gives about 30 access units, comfortably above the 20
    // that the full clip test demands.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "1",
                                     "-pix_fmt", "yuv420p"};
    if (codec == 1) {
        // A group length of 10 puts several key frames into the clip. The bitstream filter inserts
        // access unit delimiters, so the raw stream carries explicit boundaries between pictures.
        args.insert(args.end(), {"-c:v", "libx264", "-g", "10", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
    } else {
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "keyint=10:log-level=error", "-bsf:v",
                                 "hevc_metadata=aud=insert", "-f", "hevc"});
    }
    const auto path = velvane::testing::ffmpeg_fixture(dir, codec == 1 ? "clip_640x360.h264" : "clip_640x360.hevc",
                                                       args);
    const std::string text = velvane::testing::read_file(path);
    Clip c{codec, velvane::testing::annex_b_access_units(Bytes(text.begin(), text.end()), codec), {}};
    // The parameter sets come out of the encoded units themselves, so the codec packets sent later
    // describe exactly this stream.
    c.sets = airplay_test::find_parameter_sets(c.units, codec);
    return clips.emplace(codec, std::move(c)).first->second;
}

// ---- the recording table ---------------------------------------------------

struct Unit {
    // Copied straight from the receiver's flag: 1 for H.265, 0 for H.264 and also for units that
    // arrive before a codec packet.
    uint8_t h265;
    int count;
    Bytes bytes;
    uint64_t time;
};

// Filled on the receiver's thread and read on the test's thread, so the accessors lock and return
// copies. Events keep their order of arrival and tests rely on it. Units sit in a separate list,
// so the order between a unit and an event is not recorded.
struct Recorder {
    std::mutex lock;
    std::vector<Unit> units;
    std::vector<std::string> events;
    // Answer of the format callback: 0 accepts the format, and the refusal test uses -1. It is set
    // before the receiver starts.
    int format_result = 0;
    std::vector<std::string> logs;  // level and text of every log line

    // The context pointer is untyped and must be the Recorder that was put into the callback
    // table.
    static Recorder &of(void *context) { return *static_cast<Recorder *>(context); }
    void event(std::string e) {
        std::lock_guard guard(lock);
        events.push_back(std::move(e));
    }
    // Returns a copy, so a caller can iterate while the receiver goes on appending.
    std::vector<std::string> all_events() {
        std::lock_guard guard(lock);
        return events;
    }
    std::vector<Unit> all_units() {
        std::lock_guard guard(lock);
        return units;
    }
    size_t unit_count() {
        std::lock_guard guard(lock);
        return units.size();
    }
    std::vector<std::string> all_logs() {
        std::lock_guard guard(lock);
        return logs;
    }
    // Compares the whole text, so "closed 1" must match including its number.
    bool has(const std::string &e) {
        std::lock_guard guard(lock);
        for (const auto &x : events)
            if (x == e) return true;
        return false;
    }
};

// The table keeps a bare pointer to the recorder, which must therefore outlive the receiver that
// uses the table. The lambdas capture nothing, because they have to convert to plain function
// pointers.
raop_callbacks recording_table(Recorder &recorder) {
    raop_callbacks cb{};
    cb.context = &recorder;
    cb.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
    cb.on_video_unit = [](void *context, raop_ntp_t *, raop_video_unit *u) {
        auto &r = Recorder::of(context);
        std::lock_guard guard(r.lock);
        // The bytes are copied during the callback, so the record does not depend on how long the
        // receiver keeps its buffer.
        r.units.push_back({u->is_h265, u->nal_count, Bytes(u->data, u->data + u->data_len), u->ntp_time_remote});
    };
    cb.on_video_paused = [](void *context) { Recorder::of(context).event("paused"); };
    cb.on_video_resumed = [](void *context) { Recorder::of(context).event("resumed"); };
    cb.on_mirror_closed = [](void *context, int n) { Recorder::of(context).event("closed " + std::to_string(n)); };
    cb.on_stream_torn_down = [](void *context, int n) {
        Recorder::of(context).event("torn_down " + std::to_string(n));
    };
    cb.on_video_format = [](void *context, int codec, uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e,
                            uint16_t f) {
        auto &r = Recorder::of(context);
        // Builds one comparable line from codec and sizes, such as "format 1 640 360 0 0 640 360".
        std::string text = "format " + std::to_string(codec);
        for (const uint16_t v : {a, b, c, d, e, f}) text += " " + std::to_string(v);
        r.event(text);
        // Taken after event() has released the same mutex. The mutex is not recursive, so locking
        // before that call would deadlock.
        std::lock_guard guard(r.lock);
        return r.format_result;
    };
    cb.on_mirror_state = [](void *context, bool running) {
        Recorder::of(context).event(running ? "state 1" : "state 0");
    };
    return cb;
}

// Keeps the entries that begin with "format", in order; the size of the result tells how often a
// format was announced.
std::vector<std::string> formats(const std::vector<std::string> &events) {
    std::vector<std::string> out;
    for (const auto &e : events)
        if (e.rfind("format", 0) == 0) out.push_back(e);
    return out;
}

// A receiver for the peer 127.0.0.1 with a fresh timing client (not started:
// the first header fixes the clock offset).
struct Receiver {
    // As a member it is destroyed after the destructor's body has run, so callbacks and log lines
    // issued during teardown still find it.
    Recorder recorder;
    airlog *log = nullptr;
    raop_ntp_t *ntp = nullptr;
    raop_rtp_mirror_t *mirror = nullptr;
    // Stays 0 until start fills it in, and a 0 after start is treated as failure.
    uint16_t port = 0;

    // The peer is the address whose connections are served, and its family decides the listener's
    // family. Without start the object has no thread and no port, which the direct tests need.
    explicit Receiver(int format_result = 0, bool start = true, uint8_t performance_dump = 0, int level = 4,
                      const char *peer = "127.0.0.1") {
        recorder.format_result = format_result;
        log = airlog_new();
        // Setting MIRROR_DEBUG to anything, even an empty value, raises the level to 7 and
        // overrides the one the test asked for.
        airlog_set_level(log, std::getenv("MIRROR_DEBUG") != nullptr ? 7 : level);
        airlog_set_sink(
            log,
            [](void *context, int lvl, const char *m) {
                auto &r = Recorder::of(context);
                // Lines up to level 4 are echoed to stderr so that they show beside a failing
                // test; higher levels are just recorded unless MIRROR_DEBUG is set.
                if (lvl <= 4 || std::getenv("MIRROR_DEBUG") != nullptr) std::cerr << m << "\n";
                std::lock_guard guard(r.lock);
                // The level goes in front of the text, so a test can select by prefix: a level 6
                // line starts with "6 ".
                r.logs.push_back(std::to_string(lvl) + " " + m);
            },
            &recorder);
        ntp = raop_ntp_init(log, nullptr, "127.0.0.1", 4, 9, 0);
        const raop_callbacks cb = recording_table(recorder);
        // A colon occurs in IPv6 text but not in dotted IPv4, so it selects the address length in
        // bytes: 16 or 4.
        const int length = std::strchr(peer, ':') != nullptr ? 16 : 4;
        mirror = raop_rtp_mirror_init(log, &cb, ntp, peer, length, kSessionKey);
        if (ntp == nullptr || mirror == nullptr) throw std::runtime_error("mirror init");
        // The stream key is installed before start, so it is in place when the first connection is
        // accepted.
        raop_rtp_mirror_set_key(mirror, kStreamId);
        if (start) {
            raop_rtp_mirror_start(mirror, &port, performance_dump);
            if (port == 0) throw std::runtime_error("mirror start");
        }
    }
    // Goes in reverse order of creation: the mirror was given both the timing client and the log,
    // and the timing client was given the log, so each goes before what it uses.
    ~Receiver() {
        raop_rtp_mirror_destroy(mirror);
        raop_ntp_destroy(ntp);
        airlog_free(log);
    }
    // Waits for at least n units and returns false at the time limit. Surplus units do not make it
    // fail, so a test that needs an exact number compares the size afterwards.
    bool units(size_t n, std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return recorder.unit_count() >= n; }, limit);
    }
    bool event(const std::string &e, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return recorder.has(e); }, limit);
    }
};

// The directory iterator holds a descriptor of its own that is counted too. The number is
// therefore meaningful just in comparison with another call, where the extra one cancels out.
size_t count_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A new namespace has its own ports and loopback, so a test cannot collide with services on the
// host. A failed ASSERT in the step leaves the step alone: code after this call, such as the next
// round of a loop, still runs.
void in_netns(const std::function<void()> &step) { EXPECT_EQ(0, run_in_new_netns(step)); }

size_t nal_count(const Bytes &au) { return airplay_test::annex_b_nal_units(au).size(); }

// Every unit of the clip, the first after the parameter sets; times follow
// the header timestamps exactly (to rounding).
void expect_clip(const Clip &c, const std::vector<Unit> &units, bool sets_in_front) {
    ASSERT_EQ(c.units.size(), units.size());
    // The sets are separate NAL units and raise the reported count: SPS and PPS for H.264, VPS,
    // SPS and PPS for H.265.
    const int extra = c.codec == 1 ? 2 : 3;
    for (size_t k = 0; k < units.size(); ++k) {
        // The encoder may write three-byte start codes while the receiver delivers four-byte ones,
        // so the clip is normalised before the bytes are compared.
        Bytes expected = airplay_test::four_byte_start_codes(c.units[k]);
        int count = static_cast<int>(nal_count(c.units[k]));
        if (k == 0 && sets_in_front) {
            Bytes with = c.sets.annex_b(c.codec);
            with.insert(with.end(), expected.begin(), expected.end());
            expected.swap(with);
            count += extra;
        }
        EXPECT_EQ(expected, units[k].bytes) << "unit " << k;
        EXPECT_EQ(count, units[k].count) << "unit " << k;
        EXPECT_EQ(c.codec == 2 ? 1 : 0, units[k].h265) << "unit " << k;
        // Times are compared relative to the first unit because the receiver reports them on its
        // local clock. Unit 3 must come 99,999,999 ns after unit 0, with 3 ns of slack for the
        // rounding of the timestamp format.
        const auto step = static_cast<int64_t>(units[k].time - units[0].time);
        EXPECT_NEAR(static_cast<double>(k * kFrameNs), static_cast<double>(step), 3.0) << "unit " << k;
    }
}

// The parameter is the codec number, so each test of this suite runs once per codec.
class AirplayMirrorClip : public ::testing::TestWithParam<int> {};

// ---- over the wire ---------------------------------------------------------

TEST_P(AirplayMirrorClip, UnitsEqualTheClipsAccessUnitsWithTheSetsInFront) {
    // Creating a network namespace needs root privileges, hence this guard at the top of the
    // socket tests.
    VL_REQUIRE_ROOT();
    const Clip &c = clip(GetParam());
    // An empty or very short clip would let the loops below pass while hardly testing anything.
    ASSERT_GT(c.units.size(), 20u);
    ASSERT_FALSE(c.sets.sps.empty());
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        // Carries the timestamp of the first unit, which is the condition for the sets to be put
        // in front of that unit.
        ASSERT_TRUE(s.send_codec(c.codec, c.sets, ts(0), 0, {640, 360, 0, 0, 640, 360}));
        for (size_t k = 0; k < c.units.size(); ++k) ASSERT_TRUE(s.send_unit(c.units[k], ts(k)));
        ASSERT_TRUE(r.units(c.units.size()));
        expect_clip(c, r.recorder.all_units(), true);
        const uint64_t now = raop_ntp_now_ns();
        const uint64_t first = r.recorder.all_units().front().time;
        // Both values are unsigned, so the smaller is subtracted from the larger to avoid
        // wrapping. The bound is 60 seconds, wide enough for a slow machine.
        EXPECT_LT(first > now ? first - now : now - first, 60'000'000'000ULL);  // on the local clock
        EXPECT_EQ((std::vector<std::string>{"format " + std::to_string(c.codec) + " 640 360 0 0 640 360"}),
                  formats(r.recorder.all_events()));
        // Checks that the running state is the very first event; the size test keeps an empty list
        // from being indexed and makes it a normal mismatch.
        EXPECT_EQ(std::vector<std::string>{"state 1"}, r.recorder.all_events().size() > 0
                                                           ? std::vector<std::string>{r.recorder.all_events()[0]}
                                                           : std::vector<std::string>{});
    });
}

TEST_P(AirplayMirrorClip, ACodecPacketWithAnotherTimestampDropsItsSets) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(GetParam());
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        // A single step in the raw timestamp is enough for a mismatch, so these sets must not
        // appear in front of unit 0, although the packet still announces the format.
        ASSERT_TRUE(s.send_codec(c.codec, c.sets, ts(0) + 1));
        ASSERT_TRUE(s.send_unit(c.units[0], ts(0)));
        // A later codec packet that matches its unit is prepended, and it
        // announces no new format.
        ASSERT_TRUE(s.send_codec(c.codec, c.sets, ts(1)));
        ASSERT_TRUE(s.send_unit(c.units[1], ts(1)));
        ASSERT_TRUE(s.send_unit(c.units[2], ts(2)));
        ASSERT_TRUE(r.units(3));
        const auto units = r.recorder.all_units();
        EXPECT_EQ(airplay_test::four_byte_start_codes(c.units[0]), units[0].bytes);
        EXPECT_EQ(static_cast<int>(nal_count(c.units[0])), units[0].count);
        Bytes second = c.sets.annex_b(c.codec);
        const Bytes plain = airplay_test::four_byte_start_codes(c.units[1]);
        second.insert(second.end(), plain.begin(), plain.end());
        EXPECT_EQ(second, units[1].bytes);
        EXPECT_EQ(static_cast<int>(nal_count(c.units[1])) + (c.codec == 1 ? 2 : 3), units[1].count);
        // The sets are used up by the unit they match; the following unit comes through plain
        // again.
        EXPECT_EQ(airplay_test::four_byte_start_codes(c.units[2]), units[2].bytes);
        // Two codec packets with the same content give one announcement.
        EXPECT_EQ(1u, formats(r.recorder.all_events()).size());
    });
}

TEST_P(AirplayMirrorClip, OddChunksAndAReconnectAfterACloseInsideAHeaderStillDecrypt) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(GetParam());
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        // Small and odd sizes put the edges of the writes inside headers, payloads and 16-byte
        // cipher blocks, so the receiver has to reassemble everything from partial reads.
        s.set_chunks({1, 7, 13, 127, 1021, 3, 4093});
        ASSERT_TRUE(s.connect(r.port));
        ASSERT_TRUE(s.send_codec(c.codec, c.sets, ts(0)));
        const size_t half = c.units.size() / 2;
        for (size_t k = 0; k < half; ++k) ASSERT_TRUE(s.send_unit(c.units[k], ts(k)));
        ASSERT_TRUE(r.units(half));
        // 57 bytes of the next header, then the sender goes away.
        const Bytes header = MirrorHeader{100, 0, 0, ts(half), {}}.bytes();
        // Less than a whole header, so the receiver must discard these bytes. If it kept them, the
        // first header after the reconnect would be read out of step.
        ASSERT_TRUE(s.write(header.data(), 57));
        s.close();
        // Gives the receiver time to notice the close before the new connection arrives.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(s.connect(r.port));
        // No codec packet is repeated, so the units can only come out right if codec and cipher
        // state survive the change of connection.
        for (size_t k = half; k < c.units.size(); ++k) ASSERT_TRUE(s.send_unit(c.units[k], ts(k)));
        ASSERT_TRUE(r.units(c.units.size()));
        expect_clip(c, r.recorder.all_units(), true);
        const auto events = r.recorder.all_events();
        EXPECT_EQ(1u, formats(events).size());
        // Losing a connection must not end the receiver's thread; it goes back to waiting for the
        // sender.
        EXPECT_FALSE(r.recorder.has("state 0"));
    });
}

TEST_P(AirplayMirrorClip, AChangeOfCodecIsRefusedAndClosedFollowsAtThreadEnd) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(GetParam());
    const Clip &other = clip(GetParam() == 1 ? 2 : 1);
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        ASSERT_TRUE(s.send_codec(c.codec, c.sets, ts(0)));
        // Has the same timestamp as the unit below, so if it were accepted, its sets and codec
        // would show up in that unit.
        ASSERT_TRUE(s.send_codec(other.codec, other.sets, ts(0)));
        // The refused packet is dropped; the stream goes on with the first
        // codec.
        ASSERT_TRUE(s.send_unit(c.units[0], ts(0)));
        // Packets are handled in the order sent, so once this unit has arrived both codec packets
        // have been dealt with and the checks on events are final.
        ASSERT_TRUE(r.units(1));
        EXPECT_EQ(c.codec == 2 ? 1 : 0, r.recorder.all_units()[0].h265);
        EXPECT_EQ(1u, formats(r.recorder.all_events()).size());
        // The refusal is remembered but not yet reported; the close callback follows when the
        // thread ends.
        EXPECT_FALSE(r.recorder.has("closed 1"));
        raop_rtp_mirror_stop(r.mirror);
        // Events are read directly after stop, which relies on stop returning after the thread has
        // made its final callbacks. "state 0" must come before "closed 1".
        const auto events = r.recorder.all_events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ("state 0", events[events.size() - 2]);
        EXPECT_EQ("closed 1", events.back());
    });
}

INSTANTIATE_TEST_SUITE_P(Codecs, AirplayMirrorClip, ::testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? std::string("H264") : std::string("H265"); });

TEST(AirplayMirror, ARefusedFormatClosesTheStreamAtThreadEnd) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        // The format callback answers -1 here, which refuses the very first format.
        Receiver r(-1);
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        ASSERT_TRUE(s.send_codec(1, c.sets, ts(0)));
        // Waiting for the announcement matters: stopping sooner could end the thread before the
        // codec packet was read, and no refusal would have happened.
        ASSERT_TRUE(r.event("format 1 1920 1080 0 0 1920 1080"));
        s.close();
        raop_rtp_mirror_stop(r.mirror);
        EXPECT_EQ("closed 1", r.recorder.all_events().back());
    });
}

TEST(AirplayMirror, PauseIsAnnouncedOnceUntilAResume) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    struct Case {
        std::vector<uint8_t> flags;
        std::vector<std::string> events;
    };
    // With bit 3 ignored, 0x56 pauses and 0x16 resumes, so 0x5E and 0x1E act the same way. 0x00
    // does neither. In the last row 0x5E pauses, 0x1E resumes, 0x56 pauses and 0x16 resumes,
    // giving four events from four packets.
    const Case cases[] = {
        {{0x16, 0x00}, {}},                                       // nothing to resume
        {{0x5E, 0x5E, 0x56}, {"paused"}},                         // bit 3 does not matter
        {{0x56, 0x00, 0x16}, {"paused", "resumed"}},              // other flags keep the pause
        {{0x5E, 0x1E, 0x56, 0x16}, {"paused", "resumed", "paused", "resumed"}},
    };
    for (const Case &k : cases) {
        in_netns([&] {
            Receiver r;
            MirrorSender s(kSessionKey, kStreamId);
            ASSERT_TRUE(s.connect(r.port));
            for (const uint8_t f : k.flags) ASSERT_TRUE(s.send_codec(1, c.sets, ts(0), f));
            // A unit behind them marks when every codec packet was handled.
            ASSERT_TRUE(s.send_unit(c.units[1], ts(1)));
            ASSERT_TRUE(r.units(1));
            std::vector<std::string> seen;
            // The state and format events of the session are left out so that the rows list just
            // pauses and resumes.
            for (const auto &e : r.recorder.all_events())
                if (e == "paused" || e == "resumed") seen.push_back(e);
            EXPECT_EQ(k.events, seen);
        });
    }
}

TEST(AirplayMirror, ASevenByteCodecPayloadTearsTheStreamDown) {
    VL_REQUIRE_ROOT();
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        // Too short for a codec payload of either kind, and unlike a longer malformed one it ends
        // the whole stream instead of being dropped.
        ASSERT_TRUE(s.send_codec_payload(Bytes(7, 1), ts(0)));
        ASSERT_TRUE(r.event("torn_down 1"));
        // The complete sequence is compared: the thread ends first, the teardown is reported after
        // it, and no "closed" event appears.
        EXPECT_EQ((std::vector<std::string>{"state 1", "state 0", "torn_down 1"}), r.recorder.all_events());
        EXPECT_TRUE(s.closed_by_peer());
        // The port is closed as well.
        MirrorSender again(kSessionKey, kStreamId);
        // A fresh sender that cannot connect proves that the listening socket is gone, not just
        // the accepted one.
        EXPECT_FALSE(again.connect(r.port));
    });
}

TEST(AirplayMirror, PayloadSizesBeyondTheBoundEndTheThread) {
    VL_REQUIRE_ROOT();
    // 8 MiB + 1 is the smallest size refused, and the next test shows that 8 MiB itself is
    // accepted. The negative values check that the size is treated as signed and rejected before
    // it could become a huge length.
    const int64_t sizes[] = {9 * 1024 * 1024, 8 * 1024 * 1024 + 1, -1, INT32_MIN, INT32_MAX};
    for (const int64_t size : sizes) {
        in_netns([&] {
            Receiver r;
            MirrorSender s(kSessionKey, kStreamId);
            ASSERT_TRUE(s.connect(r.port));
            const Bytes header = MirrorHeader{size, 0, 0, ts(0), {}}.bytes();
            // Nothing follows the header, so the decision has to be made from the announced size
            // alone, without waiting for payload.
            ASSERT_TRUE(s.write(header.data(), header.size()));
            ASSERT_TRUE(r.event("state 0")) << size;
            EXPECT_TRUE(s.closed_by_peer()) << size;
            // An oversized payload just ends the thread; neither "closed" nor "torn_down" is
            // reported.
            EXPECT_EQ((std::vector<std::string>{"state 1", "state 0"}), r.recorder.all_events()) << size;
        });
    }
}

TEST(AirplayMirror, AnEightMebibytePayloadIsTakenAndTheStreamGoesOn) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        // Exactly the largest size allowed. The payload belongs to an unused type, yet it has to
        // be read to its end, or the next header would be taken from the middle of it.
        ASSERT_TRUE(s.send_packet(MirrorHeader{8 * 1024 * 1024, 2, 0, ts(0), {}}, Bytes(8 * 1024 * 1024, 0x5a)));
        // Types the receiver does not use, a performance packet with its
        // trailer among them.
        ASSERT_TRUE(s.send_packet(MirrorHeader{25016, 5, 0, ts(0), {}}, Bytes(25016, 0x11)));
        ASSERT_TRUE(s.send_packet(MirrorHeader{3, 9, 0, ts(0), {}}, Bytes(3, 0x22)));
        ASSERT_TRUE(s.send_unit(c.units[1], ts(1)));
        ASSERT_TRUE(r.units(1));
        // An intact unit after the three skipped packets shows that the stream is still in step.
        EXPECT_EQ(airplay_test::four_byte_start_codes(c.units[1]), r.recorder.all_units()[0].bytes);
        EXPECT_FALSE(r.recorder.has("state 0"));
    });
}

TEST(AirplayMirror, PerformancePacketsAreLoggedOnlyWithTheDumpFlag) {
    VL_REQUIRE_ROOT();
    // {"fps": 30} as a binary property list.
    const Bytes plist = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x53, 0x66,
                         0x70, 0x73, 0x10, 0x1e, 0x08, 0x0b, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
    const Clip &c = clip(1);
    for (const uint8_t dump : {0, 1}) {
        in_netns([&] {
            // Level 6 is where the property lists are logged, so with the default level of 4
            // neither value of the flag would show a line.
            Receiver r(0, true, dump, 6);
            MirrorSender s(kSessionKey, kStreamId);
            ASSERT_TRUE(s.connect(r.port));
            Bytes with_trailer = plist;
            with_trailer.resize(plist.size() + 25000, 0xee);  // the trailer is not part of the list
            ASSERT_TRUE(s.send_packet(MirrorHeader{static_cast<int64_t>(with_trailer.size()), 5, 0, ts(0), {}},
                                      with_trailer));
            // The same list without a trailer. Both forms must be printed, hence two matches with
            // the flag set and none without it.
            ASSERT_TRUE(s.send_packet(MirrorHeader{static_cast<int64_t>(plist.size()), 5, 0, ts(0), {}}, plist));
            ASSERT_TRUE(s.send_unit(c.units[1], ts(1)));
            ASSERT_TRUE(r.units(1));
            size_t lists = 0;
            // The binary list is expected as XML text within a single log line, with the key and
            // the value 30, which is the 0x1e in the bytes above.
            for (const auto &line : r.recorder.all_logs())
                if (line.rfind("6 ", 0) == 0 && line.find("<key>fps</key>") != std::string::npos &&
                    line.find("<integer>30</integer>") != std::string::npos)
                    ++lists;
            EXPECT_EQ(dump ? 2u : 0u, lists);
        });
    }
}

// Every debug line of a session, and none holds a key: neither the session
// key nor the derived stream key, in any of the hex forms of the dumps.
TEST(AirplayMirror, NoKeyReachesTheLogAtLevelSeven) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        // Debug level and performance dump are both switched on to make the session log as much as
        // it can.
        Receiver r(0, true, 1, 7);
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        ASSERT_TRUE(s.send_codec(1, c.sets, ts(0)));
        for (size_t k = 0; k < 5; ++k) ASSERT_TRUE(s.send_unit(c.units[k], ts(k)));
        // Packets of other types are included so that their log lines are searched as well.
        ASSERT_TRUE(s.send_packet(MirrorHeader{4, 2, 0, ts(0), {}}, Bytes(4, 0)));
        ASSERT_TRUE(s.send_packet(MirrorHeader{4, 7, 0, ts(0), {}}, Bytes(4, 0)));
        ASSERT_TRUE(r.units(5));
        // Stopping first means that lines written at the end of the thread are in the log before
        // it is copied.
        raop_rtp_mirror_stop(r.mirror);
        Bytes material(kSessionKey, kSessionKey + 16);
        const std::string id = std::to_string(kStreamId);
        Bytes input(id.begin(), id.end());
        // Rebuilds the stream key independently: SHA-512 over the fixed text, the decimal stream
        // id and the session key, in that order, cut to the first 16 of 64 bytes. A different
        // order would give a different key, and the search would then prove nothing.
        input.insert(input.begin(), {'A', 'i', 'r', 'P', 'l', 'a', 'y', 'S', 't', 'r', 'e', 'a', 'm', 'K', 'e', 'y'});
        input.insert(input.end(), kSessionKey, kSessionKey + 16);
        Bytes stream_key(64);
        unsigned int n = 0;
        ASSERT_EQ(1, EVP_Digest(input.data(), input.size(), stream_key.data(), &n, EVP_sha512(), nullptr));
        stream_key.resize(16);
        // Returns lower case, upper case and space-separated hex. The session key gives
        // "102132435465" twice, as its first six bytes have no letters, and "10 21 32 43 54 65 ".
        auto forms = [](const Bytes &key) {
            std::vector<std::string> out(3);
            char b[8];
            for (size_t k = 0; k < 6; ++k) {  // six bytes are enough to recognise it
                std::snprintf(b, sizeof b, "%02x", key[k]);
                out[0] += b;
                std::snprintf(b, sizeof b, "%02X", key[k]);
                out[1] += b;
                std::snprintf(b, sizeof b, "%2.2x ", key[k]);
                out[2] += b;
            }
            return out;
        };
        const auto logs = r.recorder.all_logs();
        // An almost empty log would pass the search without showing anything, so a minimum number
        // of lines is required.
        EXPECT_GT(logs.size(), 10u);
        for (const Bytes *key : {&material, &stream_key})
            for (const auto &form : forms(*key))
                for (const auto &line : logs) EXPECT_EQ(std::string::npos, line.find(form)) << line;
    });
}

TEST(AirplayMirror, HeaderFloatsOutsideTheRangeArriveAsZero) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        Receiver r;
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The first four values are not a number, too large, negative or infinite, and each
        // arrives as 0. 1920.9 is cut to 1920, not rounded, and 65535 is the largest value that
        // still fits.
        ASSERT_TRUE(s.send_codec(1, c.sets, ts(0), 0, {nan, 1e9f, -1.0f, INFINITY, 1920.9f, 65535.0f}));
        ASSERT_TRUE(r.event("format 1 0 0 0 0 1920 65535"));
    });
}

TEST(AirplayMirror, AnotherHostIsClosedAndTheSenderIsServedAfterIt) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        Receiver r;
        // A stranger that even speaks the protocol, several times over.
        for (int k = 0; k < 20; ++k) {
            MirrorSender stranger(kSessionKey, kStreamId);
            if (!stranger.connect(r.port, "127.0.0.2")) continue;  // the backlog may be full
            // The results are ignored because the receiver may close the connection in the middle
            // of these writes; what counts is the close checked below.
            stranger.send_codec(1, c.sets, ts(0));
            stranger.send_unit(c.units[0], ts(0));
            EXPECT_TRUE(stranger.closed_by_peer()) << k;
        }
        MirrorSender s(kSessionKey, kStreamId);
        ASSERT_TRUE(s.connect(r.port));
        ASSERT_TRUE(s.send_codec(1, c.sets, ts(0)));
        ASSERT_TRUE(s.send_unit(c.units[0], ts(0)));
        ASSERT_TRUE(r.units(1));
        const auto units = r.recorder.all_units();
        // Exactly one unit means that nothing the strangers sent was delivered. That its bytes
        // match also shows their packets did not move the cipher on.
        ASSERT_EQ(1u, units.size());
        Bytes expected = c.sets.annex_b(1);
        const Bytes plain = airplay_test::four_byte_start_codes(c.units[0]);
        expected.insert(expected.end(), plain.begin(), plain.end());
        EXPECT_EQ(expected, units[0].bytes);
        EXPECT_EQ(1u, formats(r.recorder.all_events()).size());
    });
}

TEST(AirplayMirror, AnIpv6SenderIsServedOnAnIpv6Port) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    in_netns([&] {
        Receiver r(0, true, 0, 4, "::1");
        MirrorSender s(kSessionKey, kStreamId);
        EXPECT_FALSE(s.connect(r.port, "127.0.0.1"));  // the listener is of the sender's family
        ASSERT_TRUE(s.connect(r.port, "::1"));
        ASSERT_TRUE(s.send_codec(1, c.sets, ts(0)));
        ASSERT_TRUE(s.send_unit(c.units[0], ts(0)));
        ASSERT_TRUE(r.units(1));
        // The SPS and PPS from the codec packet add two to the clip's own count.
        EXPECT_EQ(static_cast<int>(nal_count(c.units[0])) + 2, r.recorder.all_units()[0].count);
    });
}

TEST(AirplayMirror, AcceptFailuresAreRetriedOrEndTheThread) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    // The errors marked true are treated as passing conditions, such as an aborted connection or a
    // shortage of descriptors, and accepting goes on. The last two mean the listening socket
    // itself is unusable, so the thread ends.
    const struct {
        int error;
        bool served;
    } cases[] = {{ECONNABORTED, true}, {EINTR, true},   {EPROTO, true}, {EAGAIN, true},
                 {EMFILE, true},       {ENFILE, true},  {ENOBUFS, true}, {EBADF, false}, {EINVAL, false}};
    for (const auto &k : cases) {
        in_netns([&] {
            Receiver r;
            // Makes the next two accept calls fail with this error. One failure would not show
            // that the receiver keeps retrying.
            raop_rtp_mirror_fail_next_accepts(2, k.error);
            MirrorSender s(kSessionKey, kStreamId);
            ASSERT_TRUE(s.connect(r.port));  // queued by the system before any accept
            if (k.served) {
                // No codec packet comes first, and none is needed: such a unit is delivered as
                // H.264 without sets.
                ASSERT_TRUE(s.send_unit(c.units[1], ts(1)));
                EXPECT_TRUE(r.units(1)) << k.error;
                EXPECT_FALSE(r.recorder.has("state 0")) << k.error;
            } else {
                EXPECT_TRUE(r.event("state 0")) << k.error;
                EXPECT_EQ(0u, r.recorder.unit_count());
            }
            // Clears the injected failures. A fatal error may end the thread before both are used
            // up, and the rest would hit the following case.
            raop_rtp_mirror_fail_next_accepts(0, 0);
        });
    }
}

TEST(AirplayMirror, StopReturnsSoonWhateverTheSenderDoes) {
    VL_REQUIRE_ROOT();
    const Clip &c = clip(1);
    // The points at which the receiver can be waiting: for a connection, for the first byte, for
    // the rest of a header and for the rest of a payload.
    enum Mode { kListening, kSilent, kInsideHeader, kInsidePayload };
    for (const Mode mode : {kListening, kSilent, kInsideHeader, kInsidePayload}) {
        in_netns([&] {
            Receiver r;
            MirrorSender s(kSessionKey, kStreamId);
            if (mode != kListening) {
                ASSERT_TRUE(s.connect(r.port));
            }
            if (mode == kInsideHeader) {
                const Bytes header = MirrorHeader{100, 0, 0, ts(0), {}}.bytes();
                // These 100 bytes are not yet a whole header, so the receiver is left waiting for
                // more.
                ASSERT_TRUE(s.write(header.data(), 100));
            }
            if (mode == kInsidePayload) {
                ASSERT_TRUE(s.write_partial_unit(c.units[0], ts(0), 1000));
            }
            // Lets the receiver's thread reach the intended wait before it is stopped.
            std::this_thread::sleep_for(200ms);
            const auto before = std::chrono::steady_clock::now();
            raop_rtp_mirror_stop(r.mirror);
            EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << mode;
            // No format was refused, so stopping gives "state 0" and no "closed" event.
            EXPECT_EQ((std::vector<std::string>{"state 1", "state 0"}), r.recorder.all_events()) << mode;
            EXPECT_EQ(0u, r.recorder.unit_count());
            if (mode != kListening) {
                EXPECT_TRUE(s.closed_by_peer()) << mode;
            }
            raop_rtp_mirror_stop(r.mirror);  // again: nothing more happens
            EXPECT_EQ(2u, r.recorder.all_events().size());
        });
    }
}

TEST(AirplayMirror, StartsOnceAndLeavesNoSocketBehind) {
    VL_REQUIRE_ROOT();
    in_netns([&] {
        // Taken before any receiver or sender exists, so everything opened below must be closed
        // again for the numbers to match.
        const size_t descriptors = count_descriptors();
        uint16_t port = 0;
        {
            // The inner scope destroys receiver and sender, so the refused connection after it
            // tests the destructor and not an explicit stop.
            Receiver r;
            port = r.port;
            uint16_t second = 0;
            raop_rtp_mirror_start(r.mirror, &second, 0);  // already running: its port again
            EXPECT_EQ(r.port, second);
            MirrorSender s(kSessionKey, kStreamId);
            EXPECT_TRUE(s.connect(r.port));
        }
        MirrorSender s(kSessionKey, kStreamId);
        EXPECT_FALSE(s.connect(port));
        // A receiver that never started, and null.
        Receiver idle(0, false);
        raop_rtp_mirror_stop(idle.mirror);
        raop_rtp_mirror_destroy(nullptr);
        EXPECT_TRUE(idle.recorder.all_events().empty());
        // The sender's own socket has to go before counting. The idle receiver is still alive at
        // that point, so equal counts also show that it holds no descriptor before being started.
        s.close();
        EXPECT_EQ(descriptors, count_descriptors());
    });
}

// ---- without sockets -------------------------------------------------------

TEST(AirplayMirror, InitRefusesBadArguments) {
    // An empty table, a null log and a null timing client are enough for creation, so the address,
    // its length and the key decide each row.
    raop_callbacks cb{};
    struct Case {
        const char *remote;
        int length;
        const unsigned char *key;
        bool made;
    };
    // The length must fit the family of the text: 4 with a dotted address, 16 with an IPv6 one.
    // The right text with the wrong length is refused just like text that is no address.
    const Case cases[] = {
        {"127.0.0.1", 4, kSessionKey, true},  {"::1", 16, kSessionKey, true},
        {"127.0.0.1", 16, kSessionKey, false}, {"::1", 4, kSessionKey, false},
        {"127.0.0.1", 5, kSessionKey, false}, {"not an address", 4, kSessionKey, false},
        {nullptr, 4, kSessionKey, false},     {"127.0.0.1", 4, nullptr, false},
    };
    for (const Case &k : cases) {
        raop_rtp_mirror_t *m = raop_rtp_mirror_init(nullptr, &cb, nullptr, k.remote, k.length, k.key);
        EXPECT_EQ(k.made, m != nullptr) << (k.remote ? k.remote : "null") << " " << k.length;
        // Also runs for the refused rows, where the pointer is null and destroy does nothing.
        raop_rtp_mirror_destroy(m);
    }
}

TEST(AirplayMirror, CipherDecryptsOddChunksAsTheirConcatenation) {
    airplay_test::MirrorStreamCipher sender(kSessionKey, kStreamId);
    Bytes plain(5000);
    // A varying pattern, starting 7, 138, 13, makes shifted or repeated output visible, which
    // constant bytes would hide.
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k * 131 + 7);
    const Bytes encrypted = sender.apply(plain);
    mirror_cipher *cipher = mirror_cipher_new(nullptr, kSessionKey);
    ASSERT_NE(nullptr, cipher);
    uint8_t scratch[16];
    // Decrypting before the keys are set fails with -1.
    EXPECT_EQ(-1, mirror_cipher_decrypt(cipher, encrypted.data(), scratch, 16));  // no keys yet
    ASSERT_EQ(0, mirror_cipher_keys(cipher, kStreamId));
    Bytes out(plain.size());
    size_t at = 0;
    // The sizes start, cross and finish 16-byte blocks: 1 and 15 complete one block, 16 is a whole
    // one, 17 runs one byte into the next. The 0 must change nothing. Together they cover 1135
    // bytes, and the call after the loop takes the other 3865.
    for (const size_t chunk : {1, 15, 16, 17, 3, 13, 32, 0, 1000, 31, 7}) {
        ASSERT_EQ(0, mirror_cipher_decrypt(cipher, encrypted.data() + at, out.data() + at, chunk));
        at += chunk;
    }
    ASSERT_EQ(0, mirror_cipher_decrypt(cipher, encrypted.data() + at, out.data() + at, plain.size() - at));
    EXPECT_EQ(plain, out);
    // New keys start a new stream; another id gives another stream.
    ASSERT_EQ(0, mirror_cipher_keys(cipher, kStreamId));
    Bytes again(32);
    ASSERT_EQ(0, mirror_cipher_decrypt(cipher, encrypted.data(), again.data(), 32));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 32), again);
    // Another id gives another key stream, so the same input must no longer produce the plain
    // bytes.
    ASSERT_EQ(0, mirror_cipher_keys(cipher, kStreamId + 1));
    ASSERT_EQ(0, mirror_cipher_decrypt(cipher, encrypted.data(), again.data(), 32));
    EXPECT_NE(Bytes(plain.begin(), plain.begin() + 32), again);
    mirror_cipher_free(cipher);
}

TEST(AirplayMirror, SizesFromHeaderFloats) {
    // Fractions are cut off, so 1079.99 becomes 1079. The range is tested before cutting: 65535.5
    // is above the limit and gives 0, although cutting would have made it 65535.
    const struct {
        float value;
        uint16_t size;
    } cases[] = {
        {0.0f, 0},        {1920.0f, 1920},  {1079.99f, 1079}, {65535.0f, 65535},   {65535.5f, 0},
        {65536.0f, 0},    {-0.5f, 0},       {-1.0f, 0},       {1e9f, 0},           {-1e9f, 0},
        {INFINITY, 0},    {-INFINITY, 0},   {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::denorm_min(), 0},
    };
    for (const auto &k : cases) EXPECT_EQ(k.size, mirror_size_from_float(k.value)) << k.value;
    // The distinct bytes of the timestamp reveal a wrong byte order, and -5 shows that the size
    // stays signed. Flags 0x5E come back as 0x56, because the parser clears bit 3.
    const Bytes bytes = MirrorHeader{-5, 1, 0x5E, 0x0102030405060708ULL, {640, 360, 1, 2, 3, 4}}.bytes();
    mirror_header h{};
    mirror_header_parse(bytes.data(), &h);
    EXPECT_EQ(-5, h.payload_size);
    EXPECT_EQ(1, h.type);
    EXPECT_EQ(0x56, h.flags);
    EXPECT_EQ(0x0102030405060708ULL, h.timestamp);
    EXPECT_EQ((std::vector<uint16_t>{640, 360, 1, 2, 3, 4}), std::vector<uint16_t>(h.sizes, h.sizes + 6));
}

// Builds the framing used on the wire, a four-byte big-endian length before each unit: {0x65, 1,
// 2} becomes 0, 0, 0, 3, 0x65, 1, 2.
Bytes nals(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes &u : units) {
        const auto n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Reads such a length back; at least four bytes must follow the offset. The casts widen before
// shifting, as a byte promoted to int could overflow when moved up by 24 bits.
size_t bytes_of(const Bytes &p, size_t at) {
    return static_cast<size_t>(p[at]) << 24 | static_cast<size_t>(p[at + 1]) << 16 |
           static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
}

TEST(AirplayMirror, NalWalkTable) {
    // The largest positive 32-bit length, and below it one that is negative when read as signed.
    // Adding either to an offset without care could slip past an end check.
    Bytes huge = {0x7f, 0xff, 0xff, 0xff, 0x65};
    Bytes negative = {0x80, 0x00, 0x00, 0x01, 0x65};
    Bytes tail = nals({{0x65, 1, 2}});
    tail.insert(tail.end(), {0, 0});
    // The count is the number of units walked before the walk ended, valid or not. In "forbidden
    // bit" the second unit starts with 0xe5, whose top bit is set, so the result is invalid
    // although both units are counted.
    struct Case {
        const char *name;
        Bytes payload;
        int valid;
        int count;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 1, 0},
        {"one", nals({{0x65, 1, 2, 3}}), 1, 1},
        {"three", nals({{0x09, 0xf0}, {0x67, 1}, {0x41, 9, 9, 9, 9}}), 1, 3},
        {"length past the end", Bytes{0, 0, 0, 9, 0x65, 1}, 0, 0},
        {"huge length", huge, 0, 0},
        {"negative length", negative, 0, 0},
        {"zero length", Bytes{0, 0, 0, 0}, 0, 0},
        {"forbidden bit", nals({{0x65, 1}, {0xe5, 1}}), 0, 2},
        {"bytes after the last", tail, 0, 1},
        {"a short length", Bytes{0, 0, 1}, 0, 0},
    };
    for (const Case &k : cases) {
        // The walk overwrites the lengths in place, so it gets a copy and the original stays
        // available for finding the units below.
        Bytes p = k.payload;
        // Starts at -1 so that a walk that left the count unset would be noticed, even where 0 is
        // expected.
        int count = -1;
        EXPECT_EQ(k.valid, mirror_nal_walk(nullptr, p.data(), p.size(), 0, &count)) << k.name;
        EXPECT_EQ(k.count, count) << k.name;
        if (k.valid == 1) {
            for (size_t at = 0; at < p.size();) {  // every length became a start code
                EXPECT_EQ((Bytes{0, 0, 0, 1}), Bytes(p.begin() + at, p.begin() + at + 4)) << k.name;
                // The step comes from the original lengths. For "three" the positions are 0, 6 and
                // 12, and 12 + 4 + 5 = 21 is the end of the payload.
                at += 4 + bytes_of(k.payload, at);
            }
        }
    }
}

// Synthetic parameter sets: NAL headers of the right types, temporal id 1.
ParameterSets h265_sets() { return {{0x40, 0x01, 0x0c, 0x01}, {0x42, 0x01, 0x01, 0x60, 0x00}, {0x44, 0x01, 0xc1}}; }
// H.264 has no VPS, so the first member stays empty. The low five bits of the first byte give the
// type: 0x67 is 7, an SPS, and 0x68 is 8, a PPS.
ParameterSets h264_sets() { return {{}, {0x67, 0x64, 0x00, 0x1f, 0xac}, {0x68, 0xee, 0x3c, 0x80}}; }

TEST(AirplayMirror, H265CodecPayloadTable) {
    const Bytes good = airplay_test::hvc1_payload(h265_sets());
    // Each set starts with an array byte, a two-byte count and a two-byte length, then the unit.
    // The VPS has 4 bytes, so the SPS entry begins at 117 + 5 + 4 = 126.
    const size_t vps = 117, sps = vps + 5 + 4;
    struct Case {
        const char *name;
        size_t at;  // SIZE_MAX: cut the payload to `value` bytes
        uint8_t value;
    };
    // Offsets +0 to +4 hit the array byte, count and length, and +5 and +6 the two bytes of the
    // NAL header. 0x40 at sps + 5 claims type 32, a VPS, where type 33 belongs, and length 1 is
    // too short for that header.
    const Case cases[] = {
        {"shorter than 122", SIZE_MAX, 121}, {"array byte", vps, 0xA1},     {"count", vps + 2, 2},
        {"count high byte", vps + 1, 1},     {"length high byte", vps + 3, 1}, {"length 1", vps + 4, 1},
        {"length past the end", sps + 4, 200}, {"forbidden bit", vps + 5, 0xC0}, {"type order", sps + 5, 0x40},
        {"temporal id 0", sps + 6, 0x00},    {"cut inside the PPS", SIZE_MAX, static_cast<uint8_t>(good.size() - 1)},
    };
    uint8_t out[MIRROR_PARAMETER_SETS_MAX];
    const Bytes expected = h265_sets().annex_b(2);
    // The untouched payload has to pass first, so that a failure below comes from the one change
    // made to it.
    ASSERT_EQ(static_cast<int>(expected.size()), mirror_h265_parameter_sets(good.data(), good.size(), out));
    EXPECT_EQ(expected, Bytes(out, out + expected.size()));
    EXPECT_EQ(1, mirror_is_h265_payload(good.data(), good.size()));
    for (const Case &k : cases) {
        Bytes p = good;
        if (k.at == SIZE_MAX) {
            p.resize(k.value);
        } else {
            p[k.at] = k.value;
        }
        EXPECT_EQ(-1, mirror_h265_parameter_sets(p.data(), p.size(), out)) << k.name;
    }
}

TEST(AirplayMirror, H264CodecPayloadTable) {
    const Bytes good = airplay_test::avcc_payload(h264_sets());
    uint8_t out[MIRROR_PARAMETER_SETS_MAX];
    const Bytes expected = h264_sets().annex_b(1);
    ASSERT_EQ(static_cast<int>(expected.size()), mirror_h264_parameter_sets(nullptr, good.data(), good.size(), out));
    EXPECT_EQ(expected, Bytes(out, out + expected.size()));
    EXPECT_EQ(0, mirror_is_h265_payload(good.data(), good.size()));
    Bytes sps_past = good;
    // Low byte of the SPS length: 64 is more than the payload holds after it.
    sps_past[7] = 0x40;
    Bytes pps_past = good;
    // The SPS starts at byte 8 and has 5 bytes, then come a count byte and the PPS length, so byte
    // 15 is the low byte of that length.
    pps_past[8 + 5 + 2] = 0x40;
    Bytes cut = good;
    cut.resize(cut.size() - 1);
    // 600 + 500 bytes and two four-byte start codes make 1108, more than the 1024 that may be
    // produced.
    ParameterSets big = h264_sets();
    big.sps.resize(600, 0x11);
    big.pps.resize(500, 0x22);
    const Bytes too_big = airplay_test::avcc_payload(big);
    for (const Bytes *p : std::initializer_list<const Bytes *>{&sps_past, &pps_past, &cut, &too_big}) {
        // A bad H.264 payload gives 0, whereas the H.265 function gives -1.
        EXPECT_EQ(0, mirror_h264_parameter_sets(nullptr, p->data(), p->size(), out)) << p->size();
    }
    ParameterSets fits = h264_sets();
    fits.sps.resize(600, 0x11);
    fits.pps.resize(416, 0x22);  // 600 + 416 + 8 = 1024
    const Bytes limit = airplay_test::avcc_payload(fits);
    EXPECT_EQ(1024, mirror_h264_parameter_sets(nullptr, limit.data(), limit.size(), out));
}

// The receive loop's packet steps driven directly, with the sender's cipher.
struct StreamDriver {
    // Not started, so no thread competes with the direct calls. It has to be declared before the
    // stream, which is built from its mirror.
    Receiver r{0, false};
    mirror_stream *stream = mirror_stream_new(r.mirror, 0);
    airplay_test::MirrorStreamCipher cipher{kSessionKey, kStreamId};

    // Finishes the stream while the receiver is still alive; members are destroyed after this
    // body.
    ~StreamDriver() { mirror_stream_finish(stream); }
    // Runs one packet through the header step and then the payload step. -2 means the header was
    // refused and the payload step did not run; other values are the payload step's own result.
    // The payload is taken by value because that step gets a writable buffer.
    int packet(const MirrorHeader &h, Bytes payload) {
        const Bytes header = h.bytes();
        size_t size = 0;
        if (mirror_stream_header(stream, header.data(), &size) != 0) return -2;
        EXPECT_EQ(payload.size(), size);
        return mirror_stream_payload(stream, payload.data(), payload.size());
    }
    int codec(const Bytes &payload, uint64_t t, uint8_t flags = 0) {
        return packet(MirrorHeader{static_cast<int64_t>(payload.size()), 1, flags, t, {}}, payload);
    }
    // Encrypting moves the sender's cipher forward, so calls must be made in stream order. A
    // payload that was encrypted but not handed on would put the two ciphers out of step.
    int video(const Bytes &plain, uint64_t t) {
        return packet(MirrorHeader{static_cast<int64_t>(plain.size()), 0, 0, t, {}}, cipher.apply(plain));
    }
};

TEST(AirplayMirror, MalformedCodecPacketsSetTheResetFlagAndAreDropped) {
    StreamDriver d;
    Bytes bad = airplay_test::hvc1_payload(h265_sets());
    // Replaces the first array byte, which spoils the payload while its length stays plausible.
    bad[117] = 0xA2;
    // Returns 0 although the packet is bad: it is dropped and noted in the reset flag, and the
    // stream may go on.
    EXPECT_EQ(0, d.codec(bad, ts(0)));
    EXPECT_EQ(1, mirror_stream_reset_flag(d.stream));
    EXPECT_TRUE(formats(d.r.recorder.all_events()).empty());
    // A sound one afterwards still sets the codec; its sets go in front.
    EXPECT_EQ(0, d.codec(airplay_test::hvc1_payload(h265_sets()), ts(1)));
    EXPECT_EQ(0, d.video(nals({{0x26, 0x01, 0xaf}}), ts(1)));
    const auto units = d.r.recorder.all_units();
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(1, units[0].h265);
    // Three parameter sets and the one unit sent.
    EXPECT_EQ(4, units[0].count);
    EXPECT_EQ(0, mirror_stream_teardown_flag(d.stream));
}

TEST(AirplayMirror, BrokenFramingIsDeliveredWithItsFirstByteSetToOne) {
    StreamDriver d;
    // Before any codec packet, as H.264 without sets.
    EXPECT_EQ(0, d.video(nals({{0x65, 1, 2}}), ts(0)));
    Bytes broken = nals({{0x41, 7, 7}});
    broken.push_back(0);  // a byte after the last unit
    // Broken framing is no reason to end the stream, so the result is still 0.
    EXPECT_EQ(0, d.video(broken, ts(1)));
    EXPECT_EQ(0, d.video(nals({{0x41, 8}}), ts(2)));  // the stream stays in step
    const auto units = d.r.recorder.all_units();
    ASSERT_EQ(3u, units.size());
    EXPECT_EQ((Bytes{0, 0, 0, 1, 0x65, 1, 2}), units[0].bytes);
    // The length was already turned into a start code when the trailing byte was found; the first
    // byte then becomes 1 to mark the unit as damaged, and the rest is passed on unchanged.
    EXPECT_EQ((Bytes{1, 0, 0, 1, 0x41, 7, 7, 0}), units[1].bytes);
    EXPECT_EQ((Bytes{0, 0, 0, 1, 0x41, 8}), units[2].bytes);
    EXPECT_EQ(0, units[0].h265);
    EXPECT_EQ(0, mirror_stream_reset_flag(d.stream));
}

TEST(AirplayMirror, TheFirstHeaderSetsTheVideoOffset) {
    StreamDriver d;
    EXPECT_EQ(0, raop_ntp_video_offset(d.r.ntp));
    // An empty packet of an unused type is enough: the offset is taken from the header, whatever
    // the packet carries.
    EXPECT_EQ(0, d.packet(MirrorHeader{0, 2, 0, ts(0), {}}, {}));
    const int64_t offset = raop_ntp_video_offset(d.r.ntp);
    // The first header fixes the clock offset too, so its time is "now".
    EXPECT_LT(std::llabs(offset), 5'000'000'000LL);
    // About 3.3 seconds later in sender time. The offset must stay exactly the same, because it is
    // fixed by the first header alone.
    EXPECT_EQ(0, d.packet(MirrorHeader{0, 2, 0, ts(100), {}}, {}));
    EXPECT_EQ(offset, raop_ntp_video_offset(d.r.ntp));
    // A negative size is refused in the header step, which the driver reports as -2.
    EXPECT_EQ(-2, d.packet(MirrorHeader{-1, 0, 0, ts(0), {}}, {}));
}

}  // namespace

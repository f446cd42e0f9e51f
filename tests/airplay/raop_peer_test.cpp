/*
 * Runs a complete sender process against the server and compares what both sides saw. Each test
 * starts a Library, whose callbacks write into a Recording, in a new network namespace, then hands
 * its port to run_sender, which waits for the sender to exit and returns its JSON events. The
 * checks set those events against the recorded calls, the payloads and the library's log. The exit
 * status is checked before the events are, and calls that may arrive after the sender's exit are
 * polled for with a time limit.
 */
#include "airplay/session/raop.h"

#include "airplay/streams/raop_ntp_internal.h"
#include "airplay/streams/raop_rtp_mirror.h"

#include "tests/airplay/support/mirror_sender.hpp"
#include "tests/airplay/support/packet_file.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Whole RTSP sessions from the independent Python sender against the real
// server: pairing, keyed and stream SETUP, RECORD, volume, FLUSH, TEARDOWN,
// Digest, and the audio and mirror streams it sends, all recorded through
// the callback table the program would fill in.

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;

// Every slot a session reaches, as text; audio payloads apart.
// Guarded by `lock`: slots run on the server and the audio threads.
struct Recording {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::vector<uint8_t>> units;  // video access units
    std::vector<std::string> lines;  // the library's log
    // Set before the server starts and only read afterwards, so it is used without the lock.
    int password_length = 0;

    void add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    // Matches by prefix, so a bare name stands for the call with whatever arguments:
    // "on_stream_torn_down" counts every reason, "on_stream_torn_down 1" only those that begin
    // with 1. has() goes through here and takes no lock itself, because one thread can't lock a
    // std::mutex twice.
    int count(const std::string &prefix) {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
            return c.rfind(prefix, 0) == 0;
        }));
    }
    bool has(const std::string &call) { return count(call) > 0; }
    int logged(const std::string &part) {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Returns a copy made under the lock, so the caller can go through it while the library's
    // threads keep appending.
    std::vector<std::vector<uint8_t>> audio() {
        std::lock_guard guard(lock);
        return payloads;
    }
    std::vector<std::vector<uint8_t>> video() {
        std::lock_guard guard(lock);
        return units;
    }
    static Recording &of(void *context) { return *static_cast<Recording *>(context); }
};

// The lambdas capture nothing, so they convert to plain function pointers, and the Recording
// reaches them only through context. It therefore has to outlive the library that calls them.
// Slots not set here stay null.
raop_callbacks recording_table(Recording &r) {
    raop_callbacks cb{};
    cb.context = &r;
    cb.on_audio_packet = [](void *c, raop_ntp_t *, raop_audio_packet *p) {
        auto &rec = Recording::of(c);
        std::lock_guard guard(rec.lock);
        // The bytes are copied during the call, so the recording doesn't depend on how long the
        // library keeps its buffer.
        rec.payloads.emplace_back(p->data, p->data + p->data_len);
    };
    cb.on_video_unit = [](void *c, raop_ntp_t *, raop_video_unit *u) {
        auto &rec = Recording::of(c);
        std::lock_guard guard(rec.lock);
        rec.units.emplace_back(u->data, u->data + u->data_len);
    };
    cb.on_video_format = [](void *c, int codec, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                            uint16_t) {
        Recording::of(c).add("on_video_format " + std::to_string(codec));
        return 0;
    };
    cb.on_stream_torn_down = [](void *c, int reason) {
        Recording::of(c).add("on_stream_torn_down " + std::to_string(reason));
    };
    cb.on_owner_change = [](void *c, int before) {
        Recording::of(c).add("on_owner_change " + std::to_string(before));
    };
    cb.on_audio_flushed = [](void *c) { Recording::of(c).add("on_audio_flushed"); };
    cb.query_volume = [](void *) { return -7.25; };
    // Two decimals give the text a fixed form that tests can compare: -20 becomes "on_volume
    // -20.00".
    cb.on_volume = [](void *c, float v) {
        char text[64];
        std::snprintf(text, sizeof text, "on_volume %.2f", static_cast<double>(v));
        Recording::of(c).add(text);
    };
    cb.on_audio_ended = [](void *c) { Recording::of(c).add("on_audio_ended"); };
    cb.on_audio_format = [](void *c, uint8_t *ct, uint16_t *spf, bool *screen, bool *media,
                            uint64_t *format) {
        Recording::of(c).add("on_audio_format " + std::to_string(*ct) + " " + std::to_string(*spf) +
                             " " + std::to_string(*screen) + " " + std::to_string(*media) + " " +
                             std::to_string(*format));
    };
    // A null string is recorded as "-", since std::string can't be built from null and a test has
    // to tell a missing device id from a present one. Every client is admitted.
    cb.admit_client = [](void *c, const char *id, const char *model, const char *name, bool *admit) {
        Recording::of(c).add(std::string("admit_client ") + (id ? id : "-") + " " +
                             (model ? model : "-") + " " + (name ? name : "-"));
        *admit = true;
    };
    // A length of 0 means that no password is set and gives null. Any other length has to be 6 to
    // match the literal, which stays valid after the call because it has static storage.
    cb.query_password = [](void *c, int *length) -> const char * {
        *length = Recording::of(c).password_length;
        return *length > 0 ? "sesame" : nullptr;
    };
    return cb;
}

// A started library recording into `rec`, in the caller's namespace.
struct Library {
    // The destructor's body runs before the members are destroyed, so raop_destroy finishes while
    // rec is still there for callbacks that arrive during the shutdown.
    Recording rec;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    // The order matters: the password length is set before init, and the log callback is in place
    // before the identity is loaded and the server started, so messages from those steps can be
    // recorded.
    explicit Library(int password_length = 0) {
        rec.password_length = password_length;
        raop_callbacks cb = recording_table(rec);
        raop = raop_init(&cb);
        raop_set_log_callback(
            raop,
            [](void *c, int, const char *message) {
                auto &r = Recording::of(c);
                std::lock_guard guard(r.lock);
                r.lines.emplace_back(message);
            },
            &rec);
        raop_set_log_level(raop, 7);
        // Success is 0 for loading the identity but 1 for starting the server, which also fills in
        // the port the sender has to use.
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    ~Library() { raop_destroy(raop); }
};

// Finds out by trying: a receiver object is made and destroyed at once, and null means that this
// library has none. Tests use the answer to skip or to adjust what they expect.
bool mirror_available() {
    raop_callbacks cb{};
    const unsigned char key[16] = {};
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(nullptr, &cb, nullptr, "127.0.0.1", 4, key);
    raop_rtp_mirror_destroy(mirror);
    return mirror != nullptr;
}

// The sender's JSON events and its exit status.
struct SenderRun {
    // An empty optional differs from one holding 0, so a run without an exit status fails the
    // checks just as a nonzero status does.
    std::optional<int> status;
    std::vector<Json> events;

    // Gives the first event of that name, or an empty object. On the empty object value() returns
    // the caller's default, for example a status of 0 that then fails the comparison with 200, so
    // a missing event shows up as a failed check. The empty object is static because a reference
    // to it is returned.
    const Json &event(const std::string &name) const {
        static const Json none = Json::object();
        for (const auto &e : events) {
            if (e.value("event", "") == name) return e;
        }
        return none;
    }
    std::vector<Json> all(const std::string &name) const {
        std::vector<Json> out;
        for (const auto &e : events) {
            if (e.value("event", "") == name) out.push_back(e);
        }
        return out;
    }
};

SenderRun run_sender(uint16_t port, const std::vector<std::string> &extra) {
    const char *root = std::getenv("VL_SOURCE_DIR");
    std::vector<std::string> argv = {velvane::testing::debian_python3(),
                                     std::string(root ? root : ".") + "/tests/peers/airplay_sender.py",
                                     "session", "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process sender(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"});
    SenderRun run;
    // The sender gets 90 s. Its lines are read only after it has been waited for and stopped, so
    // no event is still to come.
    run.status = sender.wait_for_exit(90s);
    sender.stop();
    for (const auto &line : sender.lines()) {
        // Other output may be mixed with the events. Lines that don't begin with a brace are
        // passed over, and parsing without exceptions yields a discarded value for a broken line,
        // which is dropped.
        if (line.empty() || line[0] != '{') continue;
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) run.events.push_back(std::move(j));
    }
    return run;
}

// The stream entry of `type` in a SETUP reply's plist, or null.
Json stream_entry(const Json &setup, unsigned type) {
    // The key is tested first because operator[] on a const object requires it to exist. Answering
    // null lets callers detect a missing stream with is_object().
    if (!setup.contains("plist") || !setup["plist"].is_object()) return nullptr;
    for (const auto &s : setup["plist"].value("streams", Json::array())) {
        if (s.is_object() && s.value("type", 0u) == type) return s;
    }
    return nullptr;
}

// Exactly `Digest realm="raop", nonce="<32 lower-case hex digits>"`.
bool challenge_form(const std::string &text) {
    const std::string head = "Digest realm=\"raop\", nonce=\"";
    // 33 is the 32 digits plus the closing quote. The length is checked first, so the last
    // character and the range between head and quote exist when they are looked at.
    if (text.size() != head.size() + 33 || text.compare(0, head.size(), head) != 0) return false;
    if (text.back() != '"') return false;
    return std::all_of(text.begin() + static_cast<long>(head.size()), text.end() - 1,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the packets for the comparison next to the file the sender reads. The file lies in the
// temporary directory held here, so this object has to outlive each sender run that is given its
// path.
struct AlacFile {
    airplay_test::PacketFile packets;
    velvane::testing::TempDir dir;
    std::string path;

    explicit AlacFile(int count) : packets(airplay_test::alac_packets(count)) {
        path = (dir / "alac.pkt").string();
        velvane::testing::write_file(path, airplay_test::serialise(packets));
    }
};

TEST(AirplayRaopPeer, AFullPythonSessionDeliversTheAlacPayloadsAsEncrypted) {
    VL_REQUIRE_ROOT();
    const AlacFile file(30);
    EXPECT_EQ(0, run_in_new_netns([&] {
        Library lib;
        const SenderRun run = run_sender(
            lib.port, {"--audio", file.path, "--pace", "--volume=-20", "--volume=nan", "--volume=inf",
                       "--volume=-inf", "--get-volume", "--flush", "--teardown", "96", "--linger", "0.5"});
        ASSERT_EQ(std::optional<int>(0), run.status);

        // The keyed SETUP after pair-verify: the timing port, no event port.
        const Json &keys = run.event("setup_keys");
        // ASSERT, not EXPECT: the lines below index "plist" in a const object, which needs the key
        // to be there.
        ASSERT_EQ(200, keys.value("status", 0));
        EXPECT_FALSE(keys.value("closed", true));
        EXPECT_GT(keys["plist"].value("timingPort", 0u), 0u);
        // The port must be present and 0: the default of 99 makes a missing key fail.
        EXPECT_EQ(0u, keys["plist"].value("eventPort", 99u));
        EXPECT_TRUE(lib.rec.has("admit_client AA:BB:CC:DD:EE:01 VelvaneTestSender Velvane test sender"));

        // The stream SETUP: 96 with both ports; the format reaches the program.
        const Json &streams = run.event("setup_streams");
        ASSERT_EQ(200, streams.value("status", 0));
        const Json audio = stream_entry(streams, 96);
        ASSERT_TRUE(audio.is_object()) << streams.dump();
        EXPECT_GT(audio.value("dataPort", 0u), 0u);
        EXPECT_GT(audio.value("controlPort", 0u), 0u);
        EXPECT_TRUE(lib.rec.has("on_audio_format 2 352 0 1 262144"));
        EXPECT_EQ(1, lib.rec.count("on_owner_change 1"));

        EXPECT_EQ("11025", run.event("record").value("audio_latency", ""));

        // Volume: only the number arrives; the rest is answered and ignored.
        const auto sets = run.all("set_volume");
        ASSERT_EQ(4u, sets.size());
        for (const auto &set : sets) EXPECT_EQ(200, set.value("status", 0)) << set.dump();
        for (const auto &get : run.all("get_volume")) {
            EXPECT_EQ("volume: -7.250000\r\n", get.value("body", ""));
        }
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_volume -20.00"); }, 3s));
        // Counted by the bare name, so a NaN or infinity handed on to the program would make it
        // more than 1.
        EXPECT_EQ(1, lib.rec.count("on_volume"));

        // Every payload arrives, in order, exactly as the sender encrypted it.
        const auto delivered = lib.rec.audio();
        // The sizes are asserted because the loop indexes both lists; a lost or repeated packet
        // ends the test here.
        ASSERT_EQ(file.packets.packets.size(), delivered.size());
        for (size_t k = 0; k < delivered.size(); ++k) {
            EXPECT_EQ(file.packets.packets[k], delivered[k]) << k;
        }
        const auto sent = run.all("audio_packet");
        ASSERT_EQ(delivered.size(), sent.size());
        EXPECT_GT(run.event("session_done").value("timing_requests", 0), 0);
        EXPECT_EQ(0, run.event("session_done").value("errors", 1));

        EXPECT_EQ(200, run.event("flush").value("status", 0));
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_audio_flushed"); }, 3s));
        const Json &teardown = run.event("teardown");
        EXPECT_EQ(200, teardown.value("status", 0));
        EXPECT_EQ("close", teardown.value("connection", ""));
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_audio_ended"); }, 3s));
    }));
}

// The clip's access unit as the receiver hands it on: every NAL unit but the
// delimiter (the sender leaves those out) behind 00 00 00 01.
std::vector<uint8_t> without_delimiters(const std::vector<uint8_t> &au, int codec) {
    std::vector<uint8_t> out;
    for (const auto &nal : airplay_test::annex_b_nal_units(au)) {
        if (nal.empty()) continue;
        // The NAL type is the low five bits of the first byte in H.264 and bits 1 to 6 in H.265.
        // 0x09 gives 9 and 0x46 gives 35, the two delimiter types. Empty units are passed over
        // before this, as they have no first byte.
        const int type = codec == 1 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
        if (type == (codec == 1 ? 9 : 35)) continue;
        // Each start code is written in the four-byte form, so a clip that uses the three-byte
        // form still compares equal.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

TEST(AirplayRaopPeer, AFullPythonSessionDeliversTheClipsAccessUnits) {
    VL_REQUIRE_ROOT();
    if (!mirror_available()) GTEST_SKIP() << "no mirror receiver in this library";
    const char *build = std::getenv("VL_BUILD_DIR");
    const auto dir = std::filesystem::path(build ? build : ".") / "fixtures" / "airplay";
    struct Row {
        const char *name;
        int codec;
        std::vector<std::string> ffmpeg;
        std::vector<std::string> extra;
    };
    const std::vector<std::string> source = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                                             "-t", "1", "-pix_fmt", "yuv420p"};
    // The bitstream filters insert delimiters, so the test also covers their absence from what
    // arrives. With a key frame at least every 10 frames, the 12 frames sent include a second one,
    // yet only the first unit is expected with the parameter sets put in front.
    const Row rows[] = {
        {"H.264 in 7-byte writes",
         1,
         {"-c:v", "libx264", "-g", "10", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"},
         {"--chunk", "7"}},
        {"H.265",
         2,
         {"-c:v", "libx265", "-x265-params", "keyint=10:log-level=error", "-bsf:v",
          "hevc_metadata=aud=insert", "-f", "hevc"},
         {"--hevc"}},
    };
    const AlacFile audio(5);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = source;
        args.insert(args.end(), row.ffmpeg.begin(), row.ffmpeg.end());
        // The file name differs by codec, so the two fixtures can lie side by side in one
        // directory.
        const auto path = velvane::testing::ffmpeg_fixture(
            dir, row.codec == 1 ? "session_640x360.h264" : "session_640x360.hevc", args);
        const std::string text = velvane::testing::read_file(path);
        const auto clip = velvane::testing::annex_b_access_units(
            std::vector<uint8_t>(text.begin(), text.end()), row.codec);
        ASSERT_GE(clip.size(), 12u);
        const auto sets = airplay_test::find_parameter_sets(clip, row.codec);
        EXPECT_EQ(0, run_in_new_netns([&] {
            Library lib;
            std::vector<std::string> sender = {"--audio", audio.path, "--mirror", path.string(),
                                               "--frames", "12", "--width", "640", "--height", "360",
                                               "--teardown", "", "--linger", "0.5"};
            sender.insert(sender.end(), row.extra.begin(), row.extra.end());
            const SenderRun run = run_sender(lib.port, sender);
            ASSERT_EQ(std::optional<int>(0), run.status);
            // Both streams got their ports in one SETUP reply.
            const Json &streams = run.event("setup_streams");
            const Json video = stream_entry(streams, 110);
            ASSERT_TRUE(video.is_object()) << streams.dump();
            EXPECT_GT(video.value("dataPort", 0u), 0u);
            EXPECT_TRUE(stream_entry(streams, 96).is_object());
            EXPECT_TRUE(lib.rec.has("on_video_format " + std::to_string(row.codec)));
            // Each unit is the clip's, the parameter sets in front of the first.
            ASSERT_TRUE(wait_until([&] { return lib.rec.video().size() >= 12; }, 10s))
                << lib.rec.video().size();
            const auto units = lib.rec.video();
            // The wait above accepts more than twelve units; this exact count catches extra ones
            // and keeps the index into clip within the size asserted earlier.
            ASSERT_EQ(12u, units.size());
            for (size_t k = 0; k < units.size(); ++k) {
                std::vector<uint8_t> expected = without_delimiters(clip[k], row.codec);
                if (k == 0) {
                    std::vector<uint8_t> with = sets.annex_b(row.codec);
                    with.insert(with.end(), expected.begin(), expected.end());
                    expected.swap(with);
                }
                EXPECT_EQ(expected, units[k]) << "unit " << k;
            }
            EXPECT_EQ(5u, lib.rec.audio().size());
            // The whole session's TEARDOWN ends the mirror stream too.
            EXPECT_EQ(200, run.event("teardown").value("status", 0));
            EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_stream_torn_down 1"); }, 3s));
        }));
    }
}

TEST(AirplayRaopPeer, TeardownCasesFromThePythonSender) {
    VL_REQUIRE_ROOT();
    const AlacFile file(5);
    struct Row {
        // The names in calls must arrive, those in absent must not, and logged must occur in
        // exactly one log line. As names match by prefix, "on_stream_torn_down" forbids every
        // reason, while the last row forbids only reason 2.
        const char *teardown;
        std::vector<std::string> calls;
        std::vector<std::string> absent;
        const char *logged;
    };
    // When both types are torn down together, only the end of the audio is reported; the mirror's
    // end is reported when 110 is named alone.
    const Row rows[] = {
        {"96", {"on_audio_ended"}, {"on_stream_torn_down"}, "96=1, 110=0"},
        {"110", {"on_stream_torn_down 1"}, {"on_audio_ended"}, "96=0, 110=1"},
        {"96,110", {"on_audio_ended"}, {"on_stream_torn_down"}, "96=1, 110=1"},
        // The whole session: the mirror object made at the keyed SETUP goes too.
        {"", {}, {"on_audio_ended", "on_stream_torn_down 2"}, "96=0, 110=0"},
    };
    const bool mirror = mirror_available();
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("teardown '") + row.teardown + "'");
        EXPECT_EQ(0, run_in_new_netns([&] {
            Library lib;
            const SenderRun run = run_sender(lib.port, {"--audio", file.path, "--teardown", row.teardown,
                                                  "--linger", "0.2"});
            ASSERT_EQ(std::optional<int>(0), run.status);
            const Json &teardown = run.event("teardown");
            EXPECT_EQ(200, teardown.value("status", 0));
            EXPECT_EQ("close", teardown.value("connection", ""));
            EXPECT_EQ(5u, lib.rec.audio().size());
            std::vector<std::string> calls = row.calls;
            // The teardown that names no type expects the mirror callback only if the library can
            // make a mirror object, so it is added at run time.
            if (row.teardown[0] == '\0' && mirror) calls.push_back("on_stream_torn_down 1");
            for (const auto &call : calls) {
                EXPECT_TRUE(wait_until([&] { return lib.rec.has(call); }, 3s)) << call;
            }
            // The absent calls are looked for after the expected ones have arrived; looking
            // earlier could miss one that comes late.
            for (const auto &call : row.absent) EXPECT_FALSE(lib.rec.has(call)) << call;
            EXPECT_EQ(1, lib.rec.logged(row.logged));
        }));
    }
}

TEST(AirplayRaopPeer, RefusedSetupsCloseAndMakeNoSessionObject) {
    VL_REQUIRE_ROOT();
    const AlacFile file(5);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *refused_at;  // the event that carries the 400
        bool fail_timing = false;
    };
    const Row rows[] = {
        {"keyed SETUP without pair-verify", {"--skip-verify"}, "setup_keys"},
        {"ekey of 15 bytes", {"--ekey-length", "15"}, "setup_keys"},
        {"ekey of 17 bytes", {"--ekey-length", "17"}, "setup_keys"},
        {"eiv of 8 bytes", {"--eiv-length", "8"}, "setup_keys"},
        {"the timing client cannot be made", {}, "setup_keys", true},
        {"ct 3", {"--ct", "3"}, "setup_streams"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, run_in_new_netns([&] {
            Library lib;
            // Armed after the Library exists and right before the sender runs, so the failure hits
            // the timing client made for this session.
            raop_ntp_fail_next_inits(row.fail_timing ? 1 : 0);
            // With --expect-status the sender takes the 400 as the planned result and exits with
            // 0, so the status check below still holds.
            std::vector<std::string> args = {"--audio", file.path, "--expect-status", "400"};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const SenderRun run = run_sender(lib.port, args);
            // Cleared in case the failure wasn't used up, so the next row starts without one.
            raop_ntp_fail_next_inits(0);
            EXPECT_EQ(std::optional<int>(0), run.status);
            const Json &refused = run.event(row.refused_at);
            EXPECT_EQ(400, refused.value("status", 0)) << refused.dump();
            EXPECT_EQ("Unsupported audio setup", refused.value("reason", ""));
            EXPECT_TRUE(refused.value("closed", false));
            // No stream was set up: no format, no owner, no audio.
            EXPECT_EQ(0, lib.rec.count("on_audio_format"));
            EXPECT_TRUE(lib.rec.audio().empty());
            // For "ct 3" the keyed SETUP goes through and only the stream SETUP is refused, so an
            // owner change or time requests may have happened by then. They are ruled out only for
            // the rows refused at the keyed SETUP.
            if (std::string(row.refused_at) == "setup_keys") {
                EXPECT_EQ(0, lib.rec.count("on_owner_change"));
                EXPECT_EQ(0, run.event("session_done").value("timing_requests", 0));
            }
        }));
    }
}

TEST(AirplayRaopPeer, WrongPlistTypesCountAsAbsent) {
    VL_REQUIRE_ROOT();
    const AlacFile file(5);
    EXPECT_EQ(0, run_in_new_netns([&] {
        Library lib;
        // timingPort as text and deviceID as a number: the session still
        // comes up, without a device id and without asking for the time.
        const SenderRun run = run_sender(lib.port, {"--audio", file.path, "--wrong-types"});
        ASSERT_EQ(std::optional<int>(0), run.status);
        EXPECT_EQ(200, run.event("setup_keys").value("status", 0));
        EXPECT_TRUE(lib.rec.has("admit_client - VelvaneTestSender Velvane test sender"));
        // The default of -1 makes a missing event fail, while a reported 0 passes.
        EXPECT_EQ(0, run.event("session_done").value("timing_requests", -1));
    }));
}

TEST(AirplayRaopPeer, APasswordSetupIsChallengedAndThePythonAnswerSetsItUp) {
    VL_REQUIRE_ROOT();
    const AlacFile file(5);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int status;  // of the answered SETUP
    };
    // The sender's first SETUP gets a challenge, reported as setup_challenge, and setup_keys holds
    // the reply to its answer. A wrong answer gets another 401, which --expect-status makes the
    // planned result.
    const Row rows[] = {
        {"plain answer", {"--password", "sesame"}, 200},
        {"answer with qop", {"--password", "sesame", "--digest-qop"}, 200},
        {"wrong password", {"--password", "open", "--expect-status", "401"}, 401},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, run_in_new_netns([&] {
            Library lib(6);
            std::vector<std::string> args = {"--audio", file.path, "--teardown", "96"};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const SenderRun run = run_sender(lib.port, args);
            EXPECT_EQ(std::optional<int>(0), run.status);
            const Json &challenge = run.event("setup_challenge");
            EXPECT_EQ(401, challenge.value("status", 0));
            EXPECT_EQ("Unauthorized", challenge.value("reason", ""));
            const std::string first = challenge.value("www_authenticate", "");
            EXPECT_TRUE(challenge_form(first)) << first;
            const Json &keys = run.event("setup_keys");
            EXPECT_EQ(row.status, keys.value("status", 0));
            if (row.status == 200) {
                EXPECT_EQ(1, lib.rec.logged("Client authentication success"));
                EXPECT_EQ(5u, lib.rec.audio().size());
                EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_audio_ended"); }, 3s));
            } else {
                // A new challenge with a new nonce; nothing was set up.
                const std::string second = keys["headers"].value("WWW-Authenticate", "");
                EXPECT_TRUE(challenge_form(second)) << second;
                // Only the nonce can differ between two texts of this form, so unequal texts mean
                // a new nonce.
                EXPECT_NE(first, second);
                EXPECT_EQ(0, lib.rec.count("admit_client"));
                EXPECT_TRUE(lib.rec.audio().empty());
            }
        }));
    }
}

}  // namespace

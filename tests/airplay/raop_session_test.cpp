/*
 * Runs the session server end to end over real sockets and checks its replies, the callbacks it
 * makes and its log. Each test enters a fresh network namespace and starts a server whose
 * callbacks and log lines land in one shared, locked recording. The order of a session matters:
 * pair, send the keyed SETUP, derive the audio key, make the RTP sender, send the stream SETUP
 * with its control port, then give it the ports from the reply. Callbacks may come from server
 * threads after a reply, so their arrival is polled for, while the absence of one is checked after
 * a fixed sleep.
 */
#include "airplay/session/raop_internal.h"

#include "airplay/discovery/dnssd.h"
#include "airplay/streams/raop_ntp_internal.h"

#include "tests/airplay/httpd_test_support.hpp"
#include "tests/airplay/support/rtp_sender.hpp"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/airplay/support/timing_responder.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using airplay_test::Plist;
using airplay_test::RtpSender;
using airplay_test::RtspReply;
using airplay_test::RtspSender;
using airplay_test::TimingResponder;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

// Both are sixteen bytes long, the length a keyed SETUP accepts; the refusal test derives its bad
// lengths of 15, 17 and 8 from them. The ekey normally goes through audio_key before it is used,
// while the eiv is handed to the RTP sender as it stands.
const std::string kEkey = "0123456789abcdef";
const std::string kEiv = "fedcba9876543210";
// Packet seq carries the timestamp kRtpBase + 352 * seq, so packet 1 has 5352 and packet 6 has
// 7112. The FLUSH in the full session names that last pair literally, so changing the base means
// changing it there too.
constexpr uint32_t kRtpBase = 5000;

// Every slot the session reaches, recorded as text; audio payloads apart.
struct Recording {
    // Guards calls, payloads and lines, which server threads append to while the test thread
    // reads. The two settings below are read without it, so a test sets them before its first
    // sender connects.
    std::mutex lock;
    // One text per call: the slot's name, then its arguments separated by spaces. The tests match
    // on the beginning of these texts, so a change of format here changes what they compare.
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::string> lines;  // log
    // The answer that admit_client gives for each keyed SETUP that gets as far as asking.
    bool admit = true;
    // Zero means no password is set. The slot returns the fixed text "secret" for a positive
    // value, so 6 is the value that agrees with it.
    int password_length = 0;

    void add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
    // "on_volume" therefore counts volume calls of every value, and "on_owner_change 1" would
    // count a "10" as well.
    int count(const std::string &prefix) {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
            return c.rfind(prefix, 0) == 0;
        }));
    }
    // Also a prefix match, and it takes the lock through count. The mutex is not recursive, so
    // none of these helpers may be called with the lock already held.
    bool has(const std::string &call) { return count(call) > 0; }
    // Matches anywhere in a line, unlike count, so whatever the logger puts before the text does
    // not matter.
    int logged(const std::string &part) {
        std::lock_guard guard(lock);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Returns a copy made under the lock, so a test can index the result while the stream thread
    // goes on appending.
    std::vector<std::vector<uint8_t>> audio() {
        std::lock_guard guard(lock);
        return payloads;
    }
    static Recording &of(void *context) { return *static_cast<Recording *>(context); }
};

// The lambdas capture nothing, because the table holds plain function pointers; they find the
// recording through the context pointer. The recording must therefore outlive the server that uses
// the table. Some slots also answer the server: volume, admission, password and photo path.
raop_callbacks recording_table(Recording &r) {
    raop_callbacks cb{};
    cb.context = &r;
    cb.on_audio_packet = [](void *c, raop_ntp_t *, raop_audio_packet *p) {
        auto &rec = Recording::of(c);
        std::lock_guard guard(rec.lock);
        // The bytes are copied during the call, so the recording keeps no pointer into the packet.
        rec.payloads.emplace_back(p->data, p->data + p->data_len);
    };
    cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
    cb.on_feedback = [](void *c) {
        Recording::of(c).add("on_feedback");
        return 0;
    };
    cb.on_stream_torn_down = [](void *c, int reason) {
        Recording::of(c).add("on_stream_torn_down " + std::to_string(reason));
    };
    cb.on_owner_change = [](void *c, int before) {
        Recording::of(c).add("on_owner_change " + std::to_string(before));
    };
    cb.on_audio_flushed = [](void *c) { Recording::of(c).add("on_audio_flushed"); };
    // Comes back in two places: as "volume: -7.250000" from GET_PARAMETER and as initialVolume in
    // /info. The value is exact in binary, so it survives float and double conversions unchanged.
    cb.query_volume = [](void *) { return -7.25; };
    cb.on_volume = [](void *c, float v) {
        char text[64];
        // Two fixed decimals give one spelling per value: -20.5 is recorded as "on_volume -20.50".
        std::snprintf(text, sizeof text, "on_volume %.2f", static_cast<double>(v));
        Recording::of(c).add(text);
    };
    cb.on_metadata = [](void *c, const void *b, int n) {
        // The length is given explicitly because the metadata is binary and may hold zero bytes,
        // at which a C string would end.
        Recording::of(c).add("on_metadata " + std::string(static_cast<const char *>(b), n));
    };
    cb.on_cover_art = [](void *c, const void *, int n) {
        // The size stands in for the picture, so a test can send any bytes as cover art.
        Recording::of(c).add("on_cover_art " + std::to_string(n));
    };
    cb.on_audio_ended = [](void *c) { Recording::of(c).add("on_audio_ended"); };
    cb.on_remote_ids = [](void *c, const char *dacp, const char *active) {
        Recording::of(c).add(std::string("on_remote_ids ") + dacp + " " + active);
    };
    cb.on_progress = [](void *c, uint32_t *s, uint32_t *cur, uint32_t *e) {
        Recording::of(c).add("on_progress " + std::to_string(*s) + "/" + std::to_string(*cur) + "/" +
                             std::to_string(*e));
    };
    cb.on_audio_format = [](void *c, uint8_t *ct, uint16_t *spf, bool *screen, bool *media,
                            uint64_t *format) {
        // The slot gets pointers to the five values. to_string turns the small integers and the
        // bools into digits, so ct 2, spf 352, no screen, media and format 0x40000 become
        // "on_audio_format 2 352 0 1 262144".
        Recording::of(c).add("on_audio_format " + std::to_string(*ct) + " " + std::to_string(*spf) +
                             " " + std::to_string(*screen) + " " + std::to_string(*media) + " " +
                             std::to_string(*format));
    };
    cb.admit_client = [](void *c, const char *id, const char *model, const char *name, bool *admit) {
        auto &rec = Recording::of(c);
        // A null argument is recorded as "-", which is how a test sees that the server treated a
        // device ID of the wrong type as absent.
        rec.add(std::string("admit_client ") + (id ? id : "-") + " " + (model ? model : "-") + " " +
                (name ? name : "-"));
        *admit = rec.admit;
    };
    cb.on_url_play = [](void *c, const char *url, double, bool) {
        Recording::of(c).add(std::string("on_url_play ") + url);
    };
    cb.photo_request = [](void *c, const char *action, const char *, const char *, const char *,
                          int) -> char * {
        Recording::of(c).add(std::string("photo_request ") + action);
        // A fresh malloc allocation that the recording does not keep, so releasing it is up to the
        // caller. The same path is expected again in show_photo.
        return strdup("/nonexistent/photo.jpg");
    };
    cb.show_photo = [](void *c, const char *path) { Recording::of(c).add(std::string("show_photo ") + path); };
    cb.query_password = [](void *c, int *length) -> const char * {
        *length = Recording::of(c).password_length;
        // The literal has static storage, so the pointer stays valid after the call. The length
        // was already written, which gives null with 0 when no password is set.
        return *length > 0 ? "secret" : nullptr;
    };
    return cb;
}

// A started library recording into `rec`, in the caller's namespace.
struct Library {
    // Declared before the server handle and destroyed after the destructor's body has run, so
    // callbacks made during raop_destroy still find it alive.
    Recording rec;
    // The /info test destroys the server itself and sets this to null, so that the destructor does
    // not destroy it a second time.
    raop_t *raop = nullptr;
    uint16_t port = 0;

    // With `hls` set the server gets the "hls" setting switched on, which the teardown and URL
    // video tests ask for.
    explicit Library(bool hls = false) {
        raop_callbacks cb = recording_table(rec);
        raop = raop_init(&cb);
        // Set before the identity is loaded and the server started, so that the lines logged by
        // those steps are recorded too. The log checks for keys and passwords depend on nothing
        // being missed.
        raop_set_log_callback(
            raop,
            [](void *c, int, const char *message) {
                auto &r = Recording::of(c);
                std::lock_guard guard(r.lock);
                r.lines.emplace_back(message);
            },
            &rec);
        raop_set_log_level(raop, 7);
        raop_set_plist(raop, "hls", hls ? 1 : 0);
        // The same six address bytes appear in the /info test as the advertisement's hardware
        // address. EXPECT is used here because a constructor cannot use the ASSERT macros, which
        // return a value-less result.
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // Returns 1 on success and writes the port to connect to, which starts out as zero. Tests
        // take it from here, so no port number is fixed.
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    ~Library() { raop_destroy(raop); }
};

// Whether the mirror receiver is built into this library (it can be created).
bool mirror_available() {
    // Finds out by making a receiver and destroying it at once. After the destroy the pointer is
    // just compared with null and not followed, so the answer is whether it was ever made.
    raop_callbacks cb{};
    const unsigned char key[16] = {};
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(nullptr, &cb, nullptr, "127.0.0.1", 4, key);
    raop_rtp_mirror_destroy(mirror);
    return mirror != nullptr;
}

// The body of the first SETUP: keys, timing port and the sender's description, but no streams. The
// server sends its timing requests to `timing_port`. The ekey and eiv are parameters so that tests
// can send wrong lengths or a second key, and the last three texts come back in admit_client.
Plist keyed_setup(uint16_t timing_port, const std::string &ekey = kEkey,
                  const std::string &eiv = kEiv) {
    Plist body = Plist::dict();
    body.set_data("ekey", ekey).set_data("eiv", eiv).set_string("timingProtocol", "NTP");
    body.set_uint("timingPort", timing_port).set_string("deviceID", "AA:BB:CC:DD:EE:FF");
    body.set_string("model", "Sender1,1").set_string("name", "Test Sender");
    return body;
}

// One audio entry, type 96, for the "streams" array. `control_port` is 64 bits wide so that a test
// can send a number beyond the port range, such as 70000. Tests that do not stream audio through
// the entry pass 9 instead of a live port.
Plist audio_stream(uint64_t control_port, uint64_t ct = 2) {
    Plist stream = Plist::dict();
    stream.set_uint("type", 96).set_uint("ct", ct).set_uint("controlPort", control_port);
    stream.set_uint("spf", 352).set_bool("isMedia", true).set_uint("audioFormat", 0x40000);
    return stream;
}

// Wraps a single entry as {"streams": [entry]}. Tests needing several entries, or keys and streams
// in one request, build the array themselves.
Plist streams_setup(Plist stream) {
    Plist streams = Plist::array();
    streams.append(std::move(stream));
    Plist body = Plist::dict();
    body.set("streams", std::move(streams));
    return body;
}

struct AudioPorts {
    uint16_t data = 0, control = 0;
};

// Reads the two ports of the first entry in the reply, so the audio stream has to be first. The
// named `dict` keeps the tree alive while `entry`, a node inside it, is being read.
AudioPorts audio_ports(const RtspReply &reply) {
    Plist dict = reply.plist();
    plist_t entry = Plist::at(dict.item("streams"), 0);
    AudioPorts ports;
    ports.data = static_cast<uint16_t>(Plist::uint_of(Plist::key(entry, "dataPort"), 0));
    ports.control = static_cast<uint16_t>(Plist::uint_of(Plist::key(entry, "controlPort"), 0));
    return ports;
}

std::vector<uint8_t> payload_for(uint16_t seqnum) {
    // Two whole blocks and a clear tail of eight bytes, as an ALAC frame has.
    std::vector<uint8_t> p(40);
    // Byte k is seqnum * 13 + k modulo 256, so packet 1 starts with 13 and packet 1001 with 213.
    // As 13 is odd, payloads agree only if their numbers differ by a multiple of 256, which lets a
    // test tell whose packet arrived.
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(seqnum * 13 + k);
    return p;
}

// Sends a sync packet and packets 1..count; true when all arrive decrypted.
bool stream_audio(Library &lib, RtpSender &sender, uint16_t count) {
    // The sync comes first: it ties RTP time 5000 to the present wall clock, giving the timestamps
    // that follow a meaning.
    sender.send_sync(kRtpBase, airplay_test::to_ntp(airplay_test::realtime_ns()));
    for (uint16_t seq = 1; seq <= count; ++seq) {
        // Timestamps advance by 352 per packet, the "spf" that audio_stream announces.
        sender.send_data(seq, kRtpBase + 352u * seq, payload_for(seq));
    }
    return wait_until([&] { return lib.rec.audio().size() >= count; }, 5s);
}

// The whole course of one session on one connection: both SETUPs, RECORD, audio, parameters,
// FLUSH, feedback and audio mode.
TEST(AirplayRaop, FullAudioSession) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        TimingResponder timing("127.0.0.1", 0);
        RtspSender s(lib.port);
        ASSERT_TRUE(s.connected());
        ASSERT_TRUE(s.pair());

        // This request sends the remote ids as well, but there is no audio stream yet to receive
        // them. The single on_remote_ids counted below comes after the second request.
        RtspReply reply = s.request_plist("SETUP", "rtsp://127.0.0.1/1", keyed_setup(timing.port()),
                                          {{"DACP-ID", "0123"}, {"Active-Remote", "42"}});
        ASSERT_EQ(200, reply.code) << reply.status_line;
        EXPECT_EQ("application/x-apple-binary-plist", reply.header("Content-Type"));
        Plist dict = reply.plist();
        ASSERT_TRUE(dict);
        EXPECT_GT(Plist::uint_of(dict.item("timingPort"), 0), 0u);
        EXPECT_EQ(0u, Plist::uint_of(dict.item("eventPort")));
        EXPECT_TRUE(lib.rec.has("admit_client AA:BB:CC:DD:EE:FF Sender1,1 Test Sender"));
        // The server starts asking for the time on its own, independently of the reply, so this
        // has to be polled for.
        EXPECT_TRUE(wait_until([&] { return timing.request_count() > 0; }, 3s));

        const auto key = s.audio_key(kEkey);
        // Made before the stream SETUP, because its control port goes into that request. The
        // server's ports are known from the reply and are set later.
        RtpSender sender("127.0.0.1", key.data(), reinterpret_cast<const uint8_t *>(kEiv.data()));
        Plist streams = Plist::array();
        streams.append(audio_stream(sender.control_port()));
        const bool mirror = mirror_available();
        // The video entry is requested just where a mirror receiver can be made; elsewhere one
        // reply entry is expected instead of two.
        if (mirror) {
            Plist video = Plist::dict();
            video.set_uint("type", 110).set_uint("streamConnectionID", 0x1122334455667788ULL);
            streams.append(std::move(video));
        }
        Plist body = Plist::dict();
        body.set("streams", std::move(streams));
        // The remote ids reach the audio stream once it exists.
        reply = s.request_plist("SETUP", "rtsp://127.0.0.1/1", body,
                                {{"DACP-ID", "0123"}, {"Active-Remote", "42"}});
        ASSERT_EQ(200, reply.code) << reply.status_line;
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_remote_ids 0123 42"); }, 3s));
        EXPECT_EQ(1, lib.rec.count("on_remote_ids"));
        dict = reply.plist();
        plist_t entries = dict.item("streams");
        // The reply keeps the order of the request: audio at index 0, video at index 1.
        ASSERT_EQ(mirror ? 2u : 1u, Plist::size(entries));
        plist_t audio = Plist::at(entries, 0);
        EXPECT_EQ(96u, Plist::uint_of(Plist::key(audio, "type")));
        const AudioPorts ports = audio_ports(reply);
        EXPECT_GT(ports.data, 0);
        EXPECT_GT(ports.control, 0);
        if (mirror) {
            plist_t video = Plist::at(entries, 1);
            EXPECT_EQ(110u, Plist::uint_of(Plist::key(video, "type")));
            EXPECT_GT(Plist::uint_of(Plist::key(video, "dataPort"), 0), 0u);
        } else {
            std::printf("the mirror receiver is a placeholder here: stream 110 not checked\n");
        }
        // The values of audio_stream as the slot sees them: "isMedia" gives the 1, and the 0 is
        // the screen flag, which the request does not contain.
        EXPECT_TRUE(lib.rec.has("on_audio_format 2 352 0 1 262144"));
        // Two SETUPs on the same connection make one change of owner, not two.
        EXPECT_EQ(1, lib.rec.count("on_owner_change 1"));

        reply = s.request("RECORD", "rtsp://127.0.0.1/1");
        EXPECT_EQ("11025", reply.header("Audio-Latency"));
        EXPECT_EQ("connected; type=analog", reply.header("Audio-Jack-Status"));

        // The payloads arrive exactly as the sender encrypted them.
        sender.set_ports(ports.control, ports.data);
        ASSERT_TRUE(stream_audio(lib, sender, 5));
        const auto delivered = lib.rec.audio();
        // Comparing index seq - 1 checks the order of delivery along with the contents: packet 1
        // has to be at index 0.
        for (uint16_t seq = 1; seq <= 5; ++seq) {
            EXPECT_EQ(payload_for(seq), delivered[seq - 1]) << seq;
        }

        // Volume through the running stream; texts that are not numbers change nothing.
        struct Volume {
            const char *text;
            const char *call;  // null: ignored
        };
        // strtod would accept "nan", "inf", "1e3", "0x10" and the leading blank of " -3"; these
        // rows fix that the server takes none of them. It still answers 200 to each and simply
        // makes no call.
        const Volume volumes[] = {{"-20.5", "on_volume -20.50"}, {"nan", nullptr},
                                  {"inf", nullptr},           {"-inf", nullptr},
                                  {"1e3", nullptr},           {"0x10", nullptr},
                                  {" -3", nullptr},           {"-", nullptr}};
        for (const auto &v : volumes) {
            const int before = lib.rec.count("on_volume");
            reply = s.request("SET_PARAMETER", "rtsp://127.0.0.1/1",
                              std::string("volume: ") + v.text + "\r\n",
                              {{"Content-Type", "text/parameters"}});
            EXPECT_EQ(200, reply.code);
            if (v.call != nullptr) {
                EXPECT_TRUE(wait_until([&] { return lib.rec.has(v.call); }, 3s)) << v.text;
            } else {
                // There is no event to wait for when nothing should happen, so the stream thread
                // gets 50 ms in which a wrong call would show.
                std::this_thread::sleep_for(50ms);
                EXPECT_EQ(before, lib.rec.count("on_volume")) << v.text;
            }
        }
        // The answer comes from the query_volume slot, not from the -20.5 set a moment ago.
        reply = s.request("GET_PARAMETER", "rtsp://127.0.0.1/1", "volume\r\n",
                          {{"Content-Type", "text/parameters"}});
        EXPECT_EQ("volume: -7.250000\r\n", reply.body);

        s.request("SET_PARAMETER", "rtsp://127.0.0.1/1", "progress: 10/20/30\r\n",
                  {{"Content-Type", "text/parameters"}});
        // The middle part is not a number, so the server must drop the whole line instead of
        // reporting the parts it can read.
        s.request("SET_PARAMETER", "rtsp://127.0.0.1/1", "progress: 1/x/3\r\n",
                  {{"Content-Type", "text/parameters"}});
        s.request("SET_PARAMETER", "rtsp://127.0.0.1/1", "mlit\x00\x00\x00\x01" "a",
                  {{"Content-Type", "application/x-dmap-tagged"}});
        // Reported by size as "on_cover_art 100"; the content is not a real picture.
        s.request("SET_PARAMETER", "rtsp://127.0.0.1/1", std::string(100, 'j'),
                  {{"Content-Type", "image/jpeg"}});
        // The same kind of body as above but passed without a Content-Type, which the server
        // refuses with 451 instead of guessing what it holds.
        EXPECT_EQ(451, s.request("SET_PARAMETER", "rtsp://127.0.0.1/1", "volume: -1").code);
        // One pass of the stream thread hands these over in its own order, the
        // cover art before the progress: wait for each, then count.
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_cover_art 100"); }, 3s));
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_progress 10/20/30"); }, 3s));
        // One call for two progress requests: the malformed one leaves no trace.
        EXPECT_EQ(1, lib.rec.count("on_progress"));
        EXPECT_TRUE(lib.rec.has(std::string("on_metadata mlit\x00\x00\x00\x01" "a", 13)));

        // Names the packet that would follow the five already sent: sequence 6 at 5000 + 352 * 6 =
        // 7112.
        reply = s.request("FLUSH", "rtsp://127.0.0.1/1", "", {{"RTP-Info", "seq=6;rtptime=7112"}});
        EXPECT_EQ(200, reply.code);
        EXPECT_TRUE(wait_until([&] { return lib.rec.has("on_audio_flushed"); }, 3s));
        EXPECT_EQ(1, lib.rec.logged("Flush with RTP-Info: seq=6;rtptime=7112"));

        EXPECT_EQ(200, s.request("POST", "/feedback").code);
        // Checked without a wait, so the slot has to be called before the reply goes out.
        EXPECT_TRUE(lib.rec.has("on_feedback"));
        Plist mode = Plist::dict();
        mode.set_string("audioMode", "moviePlayback");
        EXPECT_EQ(200, s.request_plist("POST", "/audioMode", mode).code);
        EXPECT_EQ(1, lib.rec.logged("audioMode = moviePlayback"));

        // Keys and secrets never reach the log.
        EXPECT_EQ(0, lib.rec.logged(kEkey));
        EXPECT_EQ(0, lib.rec.logged(kEiv));
    }));
}

// A paired sender with a running audio stream.
struct Session {
    // Members are built in this order and destroyed in reverse. The library comes first because
    // the RTSP sender needs its port, and it goes last, after the connection and the responder are
    // gone.
    Library lib;
    TimingResponder timing{"127.0.0.1", 0};
    RtspSender s{lib.port};
    std::vector<uint8_t> key;
    // A pointer because the sender cannot be built with the other members: it needs the key, which
    // is derived after pairing and the keyed SETUP.
    std::unique_ptr<RtpSender> sender;
    AudioPorts ports;

    explicit Session(bool hls = false) : lib(hls) {
        // A constructor cannot use the ASSERT macros, so failure is thrown. The members built so
        // far are then destroyed in the normal way, which also shuts the server down.
        if (!s.pair()) throw std::runtime_error("pairing");
        if (s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port())).code != 200) {
            throw std::runtime_error("keyed SETUP");
        }
        key = s.audio_key(kEkey);
        sender = std::make_unique<RtpSender>("127.0.0.1", key.data(),
                                             reinterpret_cast<const uint8_t *>(kEiv.data()));
        const RtspReply reply =
            s.request_plist("SETUP", "rtsp://a/1", streams_setup(audio_stream(sender->control_port())));
        ports = audio_ports(reply);
        sender->set_ports(ports.control, ports.data);
    }
};

// Stream entries of these types; with `wrong_types`, elements that are not
// dictionaries and "type" values that are texts instead.
Plist teardown_body(std::vector<uint64_t> types, bool wrong_types = false) {
    Plist streams = Plist::array();
    for (uint64_t type : types) {
        Plist stream = Plist::dict();
        if (wrong_types) {
            streams.append(Plist(plist_new_uint(type)));
            stream.set_string("type", std::to_string(type));
        } else {
            stream.set_uint("type", type);
        }
        streams.append(std::move(stream));
    }
    Plist body = Plist::dict();
    body.set("streams", std::move(streams));
    return body;
}

// Which streams a TEARDOWN ends depends on the types it lists, and each row checks both the calls
// made and whether audio goes on afterwards.
TEST(AirplayRaop, TeardownCases) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        struct Row {
            const char *name;
            std::vector<uint64_t> types;
            // False sends no body whatsoever, which is not the same as sending an empty array.
            bool with_body;
            std::vector<std::string> calls;  // in order of the check
            std::vector<std::string> absent;
            bool wrong_types = false;
        };
        // There are three outcomes. Type 96, alone or with 110, ends the audio. Type 110 alone
        // reports reason 1 and leaves the audio running. A request that names no type the server
        // knows, for whatever reason, counts as a full teardown and reports reason 2.
        const Row rows[] = {
            {"96 and 110", {96, 110}, true, {"on_audio_ended"}, {"on_stream_torn_down"}},
            {"96", {96}, true, {"on_audio_ended"}, {"on_stream_torn_down"}},
            {"110 only", {110}, true, {"on_stream_torn_down 1"}, {"on_audio_ended"}},
            // A full teardown with an HLS connection open also reports reason 2.
            {"no array", {}, false, {"on_stream_torn_down 2"}, {"on_audio_ended"}},
            {"unknown types", {7, 100}, true, {"on_stream_torn_down 2"}, {"on_audio_ended"}},
            {"wrongly typed", {96, 110}, true, {"on_stream_torn_down 2"}, {"on_audio_ended"}, true},
        };
        for (const auto &row : rows) {
            Session session(true);
            airplay_test::Client hls(session.lib.port);
            ASSERT_TRUE(hls.send("GET /x HTTP/1.0\r\nHost: h\r\n\r\n"));
            // Reading the 404 proves that the server has dealt with this connection before the
            // TEARDOWN is sent; the connection then stays open until the row ends.
            ASSERT_NE(std::string::npos, hls.read_replies(1).find("404"));
            // Two packets are delivered first, so that a total of 2 or 3 further down tells
            // whether the stream was stopped.
            ASSERT_TRUE(stream_audio(session.lib, *session.sender, 2)) << row.name;
            RtspReply reply = row.with_body
                                  ? session.s.request_plist("TEARDOWN", "rtsp://a/1",
                                                          teardown_body(row.types, row.wrong_types))
                                  : session.s.request("TEARDOWN", "rtsp://a/1");
            EXPECT_EQ(200, reply.code) << row.name;
            EXPECT_EQ("close", reply.header("Connection")) << row.name;
            // Looked up straight after the reply without waiting, so the server has to make these
            // calls before it answers.
            for (const auto &call : row.calls) EXPECT_TRUE(session.lib.rec.has(call)) << row.name << call;
            for (const auto &call : row.absent) EXPECT_FALSE(session.lib.rec.has(call)) << row.name << call;
            // The connection stays open, and the audio stream no longer delivers.
            EXPECT_EQ(200, session.s.request("OPTIONS", "*").code) << row.name;
            // The first expected call decides: only the row for 110 alone starts with reason 1,
            // and that is the one where audio continues.
            const bool stopped = !row.calls.empty() && row.calls[0] != "on_stream_torn_down 1";
            // Continues the stream where stream_audio left it: packet 3 at 5000 + 352 * 3 = 6056.
            session.sender->send_data(3, kRtpBase + 352u * 3, payload_for(3));
            if (stopped) {
                std::this_thread::sleep_for(200ms);
                EXPECT_EQ(2u, session.lib.rec.audio().size()) << row.name;
            } else {
                // A running stream delivers it when its thread gets to it.
                EXPECT_TRUE(wait_until([&] { return session.lib.rec.audio().size() == 3u; }, 3s))
                    << row.name << " " << session.lib.rec.audio().size();
            }
        }
    }));
}

// The owner of running streams that turns to URL video or a photo on the same
// connection gives its streams up: nothing of them is delivered afterwards,
// its TEARDOWN is answered, and a second sender taking over plays alone.
TEST(AirplayRaop, AnOwnerTurningToUrlVideoOrAPhotoLeavesNoStreamBehind) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // Kept apart from the request so that its Content-Length can be computed from the size and
        // stays right if the text is edited.
        const std::string play_body = "Content-Location: http://127.0.0.1/a.mp4\r\nStart-Position: 0\r\n";
        struct Row {
            const char *name;
            std::string request;
            const char *call;
        } rows[] = {
            {"play",
             "POST /play HTTP/1.1\r\nX-Apple-Session-ID: S1\r\nContent-Type: text/parameters\r\n"
             "Content-Length: " + std::to_string(play_body.size()) + "\r\n\r\n" + play_body,
             "on_url_play http://127.0.0.1/a.mp4"},
            {"photo",
             "PUT /photo HTTP/1.1\r\nX-Apple-Session-ID: S1\r\nX-Apple-AssetAction: display\r\n"
             "Content-Length: 4\r\n\r\nJPEG",
             "show_photo /nonexistent/photo.jpg"},
        };
        for (const Row &row : rows) {
            // A new server and session for each row, so the payload totals start from zero.
            Session first(true);
            ASSERT_TRUE(stream_audio(first.lib, *first.sender, 3)) << row.name;
            // Sent on the connection that owns the streams. That it is the owner itself who
            // changes over is the point of the test.
            const RtspReply turned = first.s.raw(row.request);
            ASSERT_EQ(200, turned.code) << row.name << " " << turned.status_line;
            EXPECT_TRUE(first.lib.rec.has(row.call)) << row.name;
            // Looks into the server's own state: the ownership has been given up, not passed on to
            // another connection.
            EXPECT_EQ(nullptr, first.lib.raop->playback_owner) << row.name;
            // The streams went with the ownership.
            for (uint16_t seq = 4; seq < 54; ++seq) {
                first.sender->send_data(seq, kRtpBase + 352u * seq, payload_for(seq));
            }
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(3u, first.lib.rec.audio().size()) << row.name;
            // The streams are gone by now, yet the request for ending them is still answered with
            // 200.
            EXPECT_EQ(200, first.s.request("TEARDOWN", "rtsp://a/1").code) << row.name;

            // A second sender from another host takes over and is heard alone.
            TimingResponder timing2("127.0.0.2", 0);
            RtspSender second(first.lib.port, "127.0.0.2");
            ASSERT_TRUE(second.pair()) << row.name;
            ASSERT_EQ(200, second.request_plist("SETUP", "rtsp://b/1", keyed_setup(timing2.port())).code);
            const auto key2 = second.audio_key(kEkey);
            RtpSender sender2("127.0.0.2", key2.data(), reinterpret_cast<const uint8_t *>(kEiv.data()));
            const AudioPorts ports2 = audio_ports(
                second.request_plist("SETUP", "rtsp://b/1", streams_setup(audio_stream(sender2.control_port()))));
            ASSERT_GT(ports2.data, 0) << row.name;
            sender2.set_ports(ports2.control, ports2.data);
            sender2.send_sync(kRtpBase, airplay_test::to_ntp(airplay_test::realtime_ns()));
            // Both senders transmit in turns. The second one's payloads are numbered 1001 to 1005
            // and the first one's 61 to 65, so their contents differ even though both streams end
            // up in the same recording.
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                sender2.send_data(seq, kRtpBase + 352u * seq, payload_for(static_cast<uint16_t>(seq + 1000)));
                first.sender->send_data(static_cast<uint16_t>(seq + 60), kRtpBase + 352u * (seq + 60u),
                                        payload_for(static_cast<uint16_t>(seq + 60)));
            }
            ASSERT_TRUE(wait_until([&] { return first.lib.rec.audio().size() >= 8; }, 5s)) << row.name;
            // Eight is the three old payloads plus five new ones. Waiting a little longer and then
            // asking for exactly eight catches a late packet of the first sender.
            std::this_thread::sleep_for(200ms);
            const auto heard = first.lib.rec.audio();
            ASSERT_EQ(8u, heard.size()) << row.name;
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                // Indexes 0 to 2 hold the first sender's payloads, so the new packet 1 is at index
                // 3.
                EXPECT_EQ(payload_for(static_cast<uint16_t>(seq + 1000)), heard[2 + seq]) << row.name << seq;
            }
        }
    }));
}

TEST(AirplayRaop, VolumeWithoutARunningStreamIsClampedOnTheDirectPath) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Session session;
        // Ends the audio stream and leaves the connection open, so a volume now has no stream
        // thread to pass through.
        session.s.request_plist("TEARDOWN", "rtsp://a/1", teardown_body({96}));
        // 400 digits are far beyond the largest double, about 1.8e308, so conversion gives
        // infinity. It has to outlive the rows, which hold a pointer to its text.
        static const std::string huge(400, '9');  // overflows to infinity
        struct Row {
            const char *text;
            const char *call;  // null: ignored
        };
        // The limits are -144 and 0: 6 becomes 0.00, -200 becomes -144.00 and -30.25 passes
        // unchanged. Values that are not finite are dropped and not pulled to a limit.
        const Row rows[] = {{"6", "on_volume 0.00"},        {"-200", "on_volume -144.00"},
                            {"-30.25", "on_volume -30.25"}, {"nan", nullptr},
                            {"inf", nullptr},               {huge.c_str(), nullptr}};
        for (const auto &row : rows) {
            const int before = session.lib.rec.count("on_volume");
            session.s.request("SET_PARAMETER", "rtsp://a/1", std::string("volume: ") + row.text,
                              {{"Content-Type", "text/parameters"}});
            // The direct path calls the slot before the reply.
            if (row.call != nullptr) {
                EXPECT_TRUE(session.lib.rec.has(row.call)) << row.text;
            }
            // The exact number matters in both cases: one call more for a number, none for an
            // ignored text.
            EXPECT_EQ(before + (row.call != nullptr ? 1 : 0), session.lib.rec.count("on_volume"))
                << row.text;
        }
    }));
}

// Each row is turned down at some stage of the SETUP, and in every case the server must answer
// 400, close, and have made no timing client or stream.
TEST(AirplayRaop, RefusedSetupsCloseAndMakeNoSessionObject) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        struct Row {
            const char *name;
            bool pair;
            std::string ekey, eiv;
            int password_length;
            // Makes the server's next attempt to create a timing client fail.
            bool fail_timing;
            // True for the timing row alone: bad pairing and bad key lengths are turned down
            // before the client is ever put to admission, while the timing client is made after
            // it.
            bool admitted;  // admit_client is reached
        };
        // The ekey rows of 15 and 17 bytes lie on either side of the accepted 16.
        const Row rows[] = {
            {"without pair-verify", false, kEkey, kEiv, 0, false, false},
            {"ekey of 15 bytes", true, kEkey.substr(0, 15), kEiv, 0, false, false},
            {"ekey of 17 bytes", true, kEkey + "x", kEiv, 0, false, false},
            {"eiv of 8 bytes", true, kEkey, kEiv.substr(0, 8), 0, false, false},
            {"the timing client cannot be made", true, kEkey, kEiv, 0, true, true},
        };
        for (const auto &row : rows) {
            Library lib;
            lib.rec.password_length = row.password_length;
            TimingResponder timing("127.0.0.1", 0);
            RtspSender s(lib.port);
            if (row.pair) {
                ASSERT_TRUE(s.pair()) << row.name;
            }
            // The hook takes no server instance, so its count would carry over to the next row's
            // server. It is set back to 0 after the request for that reason.
            raop_ntp_fail_next_inits(row.fail_timing ? 1 : 0);
            Plist body = keyed_setup(timing.port(), row.ekey, row.eiv);
            Plist streams = Plist::array();
            streams.append(audio_stream(9));
            // Keys and streams travel in one request, so a refusal of the keyed part has to hold
            // back the audio stream as well.
            body.set("streams", std::move(streams));
            const RtspReply reply = s.request_plist("SETUP", "rtsp://a/1", body);
            raop_ntp_fail_next_inits(0);
            EXPECT_EQ("RTSP/1.0 400 Unsupported audio setup", reply.status_line) << row.name;
            EXPECT_TRUE(reply.body.empty()) << row.name;
            EXPECT_TRUE(s.closed_within(2s)) << row.name;
            EXPECT_EQ(row.admitted, lib.rec.has("admit_client")) << row.name;
            // No timing client, audio or mirror stream came to be.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(0u, timing.request_count()) << row.name;
            // These texts mark the making of an audio stream in the log. They have to be kept the
            // same as the server's wording, because a count of zero says something only while they
            // match.
            EXPECT_EQ(0, lib.rec.logged("raop_rtp parse remote ip")) << row.name;
            EXPECT_EQ(0, lib.rec.logged("raop_rtp starting audio")) << row.name;
            EXPECT_FALSE(lib.rec.has("on_owner_change")) << row.name;
        }
    }));
}

namespace {

// Lowercase hexadecimal, high half of each byte first, as HTTP Digest authentication writes it:
// byte 0x0f gives "0f", and the 16 bytes of MD5 give 32 characters.
std::string md5_text(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Returns the text between the quotes of name="...", or an empty string if the name or the closing
// quote is not there. From `realm="raop", nonce="ab"` the name "nonce" gives "ab". The search is
// for plain text, so a longer name ending in the same letters and standing earlier would be found
// first.
std::string quoted(const std::string &header, const std::string &name) {
    const std::string key = name + "=\"";
    const auto at = header.find(key);
    if (at == std::string::npos) return {};
    const auto end = header.find('"', at + key.size());
    return end == std::string::npos ? std::string() : header.substr(at + key.size(), end - at - key.size());
}

}  // namespace

// With a password the keyed SETUP is challenged and stays open; a wrong
// answer is challenged again, the right one sets the session up.
TEST(AirplayRaop, PasswordSetupIsChallengedOverTheWire) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        lib.rec.password_length = 6;  // "secret"
        TimingResponder timing("127.0.0.1", 0);
        RtspSender s(lib.port);
        ASSERT_TRUE(s.pair());
        const RtspReply first = s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()));
        ASSERT_EQ("RTSP/1.0 401 Unauthorized", first.status_line);
        const std::string challenge = first.header("WWW-Authenticate");
        EXPECT_EQ("raop", quoted(challenge, "realm"));
        const std::string nonce = quoted(challenge, "nonce");
        ASSERT_EQ(32u, nonce.size()) << challenge;
        // The client is not put to admission until its password has been accepted.
        EXPECT_FALSE(lib.rec.has("admit_client"));
        // Builds the older Digest answer without qop: MD5(HA1:nonce:HA2), with HA1 over user,
        // realm and password and HA2 over method and URI. The realm must be the one from the
        // challenge and the URI the one requested, or even the right password gives a wrong
        // answer.
        auto answer = [&](const std::string &password, const std::string &with_nonce) {
            const std::string ha1 = md5_text("AirPlay:raop:" + password);
            const std::string ha2 = md5_text("SETUP:rtsp://a/1");
            return "Digest username=\"AirPlay\", realm=\"raop\", nonce=\"" + with_nonce +
                   "\", uri=\"rtsp://a/1\", response=\"" + md5_text(ha1 + ":" + with_nonce + ":" + ha2) +
                   "\"";
        };
        const RtspReply wrong = s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()),
                                                {{"Authorization", answer("guess", nonce)}});
        ASSERT_EQ("RTSP/1.0 401 Unauthorized", wrong.status_line);
        const std::string again = quoted(wrong.header("WWW-Authenticate"), "nonce");
        ASSERT_EQ(32u, again.size());
        // Answers with the nonce of the second challenge, since the refusal of the wrong answer
        // handed out a new one.
        const RtspReply right = s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()),
                                                {{"Authorization", answer("secret", again)}});
        EXPECT_EQ(200, right.code) << right.status_line;
        EXPECT_TRUE(lib.rec.has("admit_client"));
    }));
}

// Guessing the password as fast as the server answers: from the fifth wrong
// answer on, the guesser is answered 503 at once (the server thread does not
// wait), another host is served meanwhile, and after the wait the right
// answer still sets the session up.
TEST(AirplayRaop, PasswordGuessesOverTheWireAreHeldUp) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        lib.rec.password_length = 6;  // "secret"
        TimingResponder timing("127.0.0.1", 0);
        RtspSender s(lib.port);
        ASSERT_TRUE(s.pair());
        auto answer = [&](const std::string &password, const std::string &with_nonce) {
            const std::string ha1 = md5_text("AirPlay:raop:" + password);
            const std::string ha2 = md5_text("SETUP:rtsp://a/1");
            return "Digest username=\"AirPlay\", realm=\"raop\", nonce=\"" + with_nonce +
                   "\", uri=\"rtsp://a/1\", response=\"" + md5_text(ha1 + ":" + with_nonce + ":" + ha2) +
                   "\"";
        };
        // A request without an answer fetches the first nonce to work with.
        std::string nonce =
            quoted(s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port())).header("WWW-Authenticate"),
                   "nonce");
        // The lambda refers to `nonce` itself, so each guess is made with the newest one. These
        // guesses fail for their password and not for an outdated nonce.
        auto guess = [&](int i) {
            return s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()),
                                   {{"Authorization", answer("guess" + std::to_string(i), nonce)}});
        };
        for (int i = 0; i < 5; ++i) {
            const RtspReply reply = guess(i);
            ASSERT_EQ("RTSP/1.0 401 Unauthorized", reply.status_line) << i;
            nonce = quoted(reply.header("WWW-Authenticate"), "nonce");
        }
        // Guesses inside the wait (a second from the fifth failure) are all
        // turned away, each at once.
        const auto fifth = std::chrono::steady_clock::now();
        int held_up = 0;
        while (std::chrono::steady_clock::now() - fifth < 400ms) {
            const auto start = std::chrono::steady_clock::now();
            // Starting at 100 keeps these guesses different from the five before.
            const RtspReply reply = guess(100 + held_up);
            // Half a second is less than the wait, so a server that slept through it before
            // answering would fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
            ASSERT_EQ("RTSP/1.0 503 Service Unavailable", reply.status_line) << held_up;
            EXPECT_EQ("1", reply.header("Retry-After"));
            ++held_up;
        }
        EXPECT_GT(held_up, 0);
        // Comes from another address while the guesser's wait is still running, which shows that
        // the wait applies to the guessing host and does not stall the server.
        RtspSender other(lib.port, "127.0.0.2");
        EXPECT_EQ(200, other.request("OPTIONS", "*").code);
        // More than the second of waiting, even if it is counted from the last guess turned away.
        std::this_thread::sleep_for(1100ms);
        // The nonce is still the one from the fifth refusal, because the 503 replies were not read
        // for a new one. The guesses turned away in between have not used it up.
        const RtspReply right = s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()),
                                                {{"Authorization", answer("secret", nonce)}});
        EXPECT_EQ(200, right.code) << right.status_line;
        EXPECT_TRUE(lib.rec.has("admit_client"));
        // Matches the word anywhere, so a single line with the password in it would fail the test.
        EXPECT_EQ(0, lib.rec.logged("secret"));
    }));
}

TEST(AirplayRaop, StreamSetupRefusalsAndWrongTypes) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // ct 3 is refused and closes, though the keyed part succeeded.
        {
            Library lib;
            // The responder has to exist before the keyed SETUP, which carries its port.
            TimingResponder timing("127.0.0.1", 0);
            RtspSender s(lib.port);
            ASSERT_TRUE(s.pair());
            ASSERT_EQ(200, s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port())).code);
            const RtspReply reply =
                s.request_plist("SETUP", "rtsp://a/1", streams_setup(audio_stream(9, 3)));
            EXPECT_EQ("RTSP/1.0 400 Unsupported audio setup", reply.status_line);
            EXPECT_TRUE(s.closed_within(2s));
            EXPECT_EQ(0, lib.rec.logged("raop_rtp starting audio"));
            EXPECT_FALSE(lib.rec.has("on_audio_format"));
        }
        // Not admitted: a plain 200 without body, nothing made.
        {
            Library lib;
            lib.rec.admit = false;
            TimingResponder timing("127.0.0.1", 0);
            RtspSender s(lib.port);
            ASSERT_TRUE(s.pair());
            const RtspReply reply = s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()));
            EXPECT_EQ("RTSP/1.0 200 OK", reply.status_line);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_TRUE(lib.rec.has("admit_client"));
            std::this_thread::sleep_for(300ms);
            // A client that is not admitted gets no timing client, so the responder is never
            // asked.
            EXPECT_EQ(0u, timing.request_count());
        }
        // Wrongly typed values count as absent.
        {
            Library lib;
            TimingResponder timing("127.0.0.1", 0);
            RtspSender s(lib.port);
            ASSERT_TRUE(s.pair());
            // "ekey" as text: no keyed session at all.
            Plist text_key = keyed_setup(timing.port());
            // Replaces the binary "ekey" under the same name with a text of the same sixteen
            // characters, so the type is the one thing wrong with it.
            text_key.set_string("ekey", kEkey);
            RtspReply reply = s.request_plist("SETUP", "rtsp://a/1", text_key);
            EXPECT_EQ(200, reply.code);
            EXPECT_EQ(nullptr, reply.plist().item("timingPort"));
            // Without a usable key the request is not taken for a new session, and admission is
            // not consulted.
            EXPECT_FALSE(lib.rec.has("admit_client"));
            // "timingPort" as text, "deviceID" as a number, an out-of-range port.
            Plist body = keyed_setup(0);
            body.set_string("timingPort", "7000").set_uint("deviceID", 5).set_string("model", "M");
            reply = s.request_plist("SETUP", "rtsp://a/1", body);
            EXPECT_EQ(200, reply.code);
            EXPECT_GT(Plist::uint_of(reply.plist().item("timingPort"), 0), 0u);
            // The numeric deviceID shows up as "-", while the model and name, both of the right
            // type, are passed on.
            EXPECT_TRUE(lib.rec.has("admit_client - M Test Sender"));
            EXPECT_EQ(1, lib.rec.logged("Client did not supply timing_rport"));
            // Elements of "streams" that are not dictionaries are skipped; a
            // controlPort above 65535 and a text "spf" count as absent.
            Plist stream = audio_stream(70000);
            stream.set_string("spf", "352");
            Plist streams = Plist::array();
            streams.append(Plist(plist_new_string("96"))).append(Plist(plist_new_uint(96)));
            streams.append(std::move(stream));
            Plist with_streams = Plist::dict();
            with_streams.set("streams", std::move(streams));
            reply = s.request_plist("SETUP", "rtsp://a/1", with_streams);
            EXPECT_EQ(200, reply.code) << reply.status_line;
            // Three elements were sent: a text, a number and a dictionary. One entry comes back,
            // the dictionary's.
            EXPECT_EQ(1u, Plist::size(reply.plist().item("streams")));
            // The second number is the spf: the text "352" was not converted but counted as
            // absent, which gives 0.
            EXPECT_TRUE(lib.rec.has("on_audio_format 2 0 0 1 262144"));
            // "spf" above 65535 is passed on as 65535.
            Plist big = audio_stream(9, 1);
            // Treated differently from the controlPort above: a number that is too big is lowered
            // to the limit here and not counted as absent.
            big.set_uint("spf", 70000);
            EXPECT_EQ(200, s.request_plist("SETUP", "rtsp://a/1", streams_setup(std::move(big))).code);
            EXPECT_TRUE(lib.rec.has("on_audio_format 1 65535 0 1 262144"));
            // "streams" that is not an array is ignored.
            Plist not_array = Plist::dict();
            // A dictionary takes the place of the array. It is a valid stream entry by itself, so
            // a server that skipped the type check could take it for one.
            not_array.set("streams", audio_stream(9));
            reply = s.request_plist("SETUP", "rtsp://a/1", not_array);
            EXPECT_EQ(200, reply.code);
            EXPECT_EQ(nullptr, reply.plist().item("streams"));
            // Garbage instead of a property list: an empty dictionary back.
            reply = s.request("SETUP", "rtsp://a/1", "bplist00garbage",
                              {{"Content-Type", "application/x-apple-binary-plist"}});
            EXPECT_EQ(200, reply.code);
            ASSERT_TRUE(reply.plist());
            EXPECT_EQ(0u, plist_dict_get_size(reply.plist().get()));
            // A stream of unknown type closes after the reply.
            Plist odd = Plist::dict();
            odd.set_uint("type", 5);
            // Kept for the end of the block because the server closes the connection after this
            // reply.
            reply = s.request_plist("SETUP", "rtsp://a/1", streams_setup(std::move(odd)));
            EXPECT_EQ(200, reply.code);
            EXPECT_TRUE(s.closed_within(2s));
            EXPECT_EQ(1, lib.rec.logged("SETUP tries to setup stream of unknown type 5"));
        }
    }));
}

// The User-Agent of the keyed SETUP decides whether the ekey is used directly as the audio key or
// run through the derivation first.
TEST(AirplayRaop, OnlyTheOldClientTokenKeepsTheKeyUnhashed) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        struct Row {
            const char *user_agent;
            bool unhashed;
        };
        // "A" and "/" are parts of the old client's own text, but not its token.
        const Row rows[] = {{"AirMyPC/2.0;xxx", true}, {"Sender AirMyPC/5", true}, {"A", false},
                            {"/", false}, {"Sender/1.0", false}};
        for (const auto &row : rows) {
            Library lib;
            TimingResponder timing("127.0.0.1", 0);
            RtspSender s(lib.port);
            ASSERT_TRUE(s.pair());
            // The row's User-Agent is given with this request and not with the stream SETUP, so
            // the server has to remember the choice until the stream is made.
            ASSERT_EQ(200, s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port()),
                                           {{"User-Agent", row.user_agent}})
                               .code);
            // The sender encrypts with the key the server is expected to have chosen. Had it
            // chosen the other one, the payloads would still be counted but come out as different
            // bytes, which the comparison below catches.
            const std::vector<uint8_t> key =
                row.unhashed ? std::vector<uint8_t>(kEkey.begin(), kEkey.end()) : s.audio_key(kEkey);
            RtpSender sender("127.0.0.1", key.data(), reinterpret_cast<const uint8_t *>(kEiv.data()));
            const RtspReply reply =
                s.request_plist("SETUP", "rtsp://a/1", streams_setup(audio_stream(sender.control_port())));
            const AudioPorts ports = audio_ports(reply);
            sender.set_ports(ports.control, ports.data);
            ASSERT_TRUE(stream_audio(lib, sender, 2)) << row.user_agent;
            EXPECT_EQ(payload_for(1), lib.rec.audio()[0]) << row.user_agent;
            EXPECT_EQ(row.unhashed ? 1 : 0, lib.rec.logged("old protocol (unhashed)")) << row.user_agent;
        }
    }));
}

TEST(AirplayRaop, SecondKeyedSetupReplacesTheSession) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Session session;
        ASSERT_TRUE(stream_audio(session.lib, *session.sender, 2));
        // Sixteen bytes like kEkey but with different contents, so audio decrypted with the old
        // key could not compare equal.
        const std::string second = "ABCDEFGHIJKLMNOP";
        TimingResponder timing("127.0.0.1", 0);
        const size_t first_requests = session.timing.request_count();
        RtspReply reply =
            session.s.request_plist("SETUP", "rtsp://a/1", keyed_setup(timing.port(), second));
        ASSERT_EQ(200, reply.code);
        // The old timing client is gone; the new one asks the new responder.
        EXPECT_TRUE(wait_until([&] { return timing.request_count() > 0; }, 3s));
        // Lets a request already on its way to the old responder arrive before the count is taken.
        // The count must then stand still for 1.2 seconds.
        std::this_thread::sleep_for(300ms);
        const size_t settled = session.timing.request_count();
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(settled, session.timing.request_count());
        EXPECT_GE(settled, first_requests);

        const auto key = session.s.audio_key(second);
        RtpSender sender("127.0.0.1", key.data(), reinterpret_cast<const uint8_t *>(kEiv.data()));
        reply = session.s.request_plist("SETUP", "rtsp://a/1",
                                        streams_setup(audio_stream(sender.control_port())));
        ASSERT_EQ(200, reply.code);
        const AudioPorts ports = audio_ports(reply);
        sender.set_ports(ports.control, ports.data);
        sender.send_sync(kRtpBase, airplay_test::to_ntp(airplay_test::realtime_ns()));
        // Sent by hand because stream_audio would be satisfied by the two payloads already
        // recorded. The total to wait for is 2 + 3 = 5.
        for (uint16_t seq = 1; seq <= 3; ++seq) sender.send_data(seq, kRtpBase + 352u * seq, payload_for(seq));
        ASSERT_TRUE(wait_until([&] { return session.lib.rec.audio().size() >= 5; }, 5s));
        const auto delivered = session.lib.rec.audio();
        // Decrypted with the second key: equal to what was sent.
        for (uint16_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(payload_for(seq), delivered[1 + seq]) << seq;
        // The owner did not change: the same connection set up again.
        EXPECT_EQ(1, session.lib.rec.count("on_owner_change 1"));
    }));
}

// Counts the descriptors of this process, which holds the server and the test's own sockets alike.
// Reading the directory opens a descriptor that is counted too, but it adds the same amount every
// time, so differences between two counts are right.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A timing client that gets no answers must still let itself be replaced. Twenty rounds would
// leave a clear surplus of descriptors if one were forgotten in each.
TEST(AirplayRaop, RepeatedSetupsWithASilentTimingPeerLeaveNothingBehind) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        TimingResponder silent("127.0.0.1", 0);
        silent.set_mode(TimingResponder::Mode::Silent);
        size_t baseline = 0;
        {
            // The inner scope ends the connection at its closing brace, while the server lives on
            // to be inspected.
            RtspSender s(lib.port);
            ASSERT_TRUE(s.pair());
            // Taken after pairing, so both ends of the connection, the listening socket and the
            // responder's socket are already included.
            baseline = open_descriptors();
            for (int round = 0; round < 20; ++round) {
                // Even rounds use a responder that receives and stays silent, odd rounds port 9,
                // where this test has nothing listening.
                Plist body = keyed_setup(round % 2 == 0 ? silent.port() : 9);
                Plist streams = Plist::array();
                streams.append(audio_stream(9));
                body.set("streams", std::move(streams));
                const RtspReply reply = s.request_plist("SETUP", "rtsp://a/1", body);
                ASSERT_EQ(200, reply.code) << round << reply.status_line;
                ASSERT_EQ(1u, Plist::size(reply.plist().item("streams"))) << round;
            }
            // Each round replaced the last: the timing client's socket and wake
            // descriptor and two audio sockets remain.
            EXPECT_EQ(baseline + 4, open_descriptors());
            EXPECT_EQ(200, s.request("TEARDOWN", "rtsp://a/1").code);
            EXPECT_EQ(baseline + 2, open_descriptors());  // the timing client stays
        }
        // The connection's end takes the timing client with it (and both ends
        // of the connection are gone).
        EXPECT_TRUE(wait_until([&] { return lib.rec.logged("Destroying connection") > 0; }, 3s));
        // The connection had left baseline + 2. Its end closes the timing client's two descriptors
        // and both ends of the connection, which gives baseline - 2. The server's thread does its
        // part in its own time, so the count is polled.
        EXPECT_TRUE(wait_until([&] { return open_descriptors() == baseline - 2; }, 3s))
            << open_descriptors() << " " << baseline;
        // Twenty keyed SETUPs on one connection still count as a single change of owner.
        EXPECT_EQ(1, lib.rec.count("on_owner_change 1"));
    }));
}

TEST(AirplayRaop, SessionEndsWithItsConnection) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        auto session = std::make_unique<Session>();
        ASSERT_TRUE(stream_audio(session->lib, *session->sender, 2));
        // A second sender takes over: the first connection is closed and its
        // objects destroyed.
        RtspSender other(session->lib.port);
        ASSERT_TRUE(other.pair());
        TimingResponder timing("127.0.0.1", 0);
        ASSERT_EQ(200, other.request_plist("SETUP", "rtsp://b/1", keyed_setup(timing.port())).code);
        RtpSender sender("127.0.0.1", other.audio_key(kEkey).data(),
                         reinterpret_cast<const uint8_t *>(kEiv.data()));
        ASSERT_EQ(200, other.request_plist("SETUP", "rtsp://b/1",
                                           streams_setup(audio_stream(sender.control_port())))
                           .code);
        EXPECT_TRUE(session->s.closed_within(3s));
        // One change for each of the two connections that became owner.
        EXPECT_EQ(2, session->lib.rec.count("on_owner_change 1"));
        EXPECT_EQ(1, session->lib.rec.logged("Playback owner changed: replaced=1"));
    }));
}

TEST(AirplayRaop, InfoDescriptionAndQualifiers) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        int error = 0;
        const char hw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        // Gives null where advertisements cannot be made; the checks that need one are then left
        // out. The 11 is the length of the name and the 6 that of the address.
        dnssd_t *advert = advert_new("Living Room", 11, hw, 6, 0, &error);
        if (advert != nullptr) raop_set_dnssd(lib.raop, advert);
        // This sender does not pair: /info is answered before any pairing.
        RtspSender s(lib.port);

        RtspReply reply = s.request("GET", "/info");
        ASSERT_EQ(200, reply.code);
        EXPECT_EQ("application/x-apple-binary-plist", reply.header("Content-Type"));
        Plist info = reply.plist();
        ASSERT_TRUE(info);
        // The server keeps its public key as hexadecimal text with two digits per byte, while the
        // reply carries the raw bytes, so half the length is expected.
        EXPECT_EQ(std::string(lib.raop->pk_hex).size() / 2, Plist::data_of(info.item("pk")).size());
        EXPECT_EQ("AppleTV3,2", Plist::string_of(info.item("model")));
        EXPECT_EQ("220.68", Plist::string_of(info.item("sourceVersion")));
        EXPECT_EQ("4d577920-44dd-1223-7e50-16ce5d37b651", Plist::string_of(info.item("pi")));
        EXPECT_EQ(2u, Plist::uint_of(info.item("vv")));
        EXPECT_EQ(68u, Plist::uint_of(info.item("statusFlags")));
        EXPECT_EQ(1, Plist::bool_of(info.item("keepAliveLowPower")));
        EXPECT_EQ(1, Plist::bool_of(info.item("keepAliveSendStatsAsBody")));
        EXPECT_DOUBLE_EQ(-7.25, Plist::real_of(info.item("initialVolume")));
        plist_t display = Plist::at(info.item("displays"), 0);
        EXPECT_EQ(1920u, Plist::uint_of(Plist::key(display, "width")));
        EXPECT_EQ(1080u, Plist::uint_of(Plist::key(display, "height")));
        EXPECT_EQ(1920u, Plist::uint_of(Plist::key(display, "widthPixels")));
        EXPECT_EQ(1080u, Plist::uint_of(Plist::key(display, "heightPixels")));
        EXPECT_DOUBLE_EQ(1.0 / 60, Plist::real_of(Plist::key(display, "refreshRate")));
        EXPECT_EQ(30u, Plist::uint_of(Plist::key(display, "maxFPS")));
        EXPECT_EQ(0, Plist::bool_of(Plist::key(display, "overscanned")));
        EXPECT_EQ(14u, Plist::uint_of(Plist::key(display, "features")));
        EXPECT_EQ("e0ff8a27-6738-3d56-8a16-cc53aacee925", Plist::string_of(Plist::key(display, "uuid")));
        // The two entries of each list are told apart by type: 100 at index 0 and 101 at index 1.
        for (uint32_t k = 0; k < 2; ++k) {
            plist_t latency = Plist::at(info.item("audioLatencies"), k);
            EXPECT_EQ(100u + k, Plist::uint_of(Plist::key(latency, "type")));
            EXPECT_EQ(0, Plist::bool_of(Plist::key(latency, "outputLatencyMicros")));
            EXPECT_EQ("default", Plist::string_of(Plist::key(latency, "audioType")));
            plist_t format = Plist::at(info.item("audioFormats"), k);
            EXPECT_EQ(67108860u, Plist::uint_of(Plist::key(format, "audioInputFormats")));
            EXPECT_EQ(67108860u, Plist::uint_of(Plist::key(format, "audioOutputFormats")));
        }
        if (advert != nullptr) {
            EXPECT_EQ("02:11:22:33:44:55", Plist::string_of(info.item("deviceID")));
            EXPECT_EQ("Living Room", Plist::string_of(info.item("name")));
        }

        // The beacon form without CSeq: the description without the session keys.
        RtspReply beacon = s.request("GET", "/info?txtAirPlay", "", {}, false);
        ASSERT_EQ(200, beacon.code);
        Plist short_info = beacon.plist();
        EXPECT_NE(nullptr, short_info.item("pk"));
        EXPECT_EQ(nullptr, short_info.item("displays"));
        EXPECT_EQ(nullptr, short_info.item("initialVolume"));

        // Qualifier forms: the first text names the record; other elements are skipped.
        struct Row {
            // Functions that make the elements, not the elements themselves, so the constant table
            // can be copied from and every request gets property list nodes of its own.
            std::vector<Plist (*)()> qualifier;
            const char *type;
            const char *key;  // expected key, or null for an empty dictionary
        };
        // The second row puts a number before the text, which has to be skipped. The last asks for
        // a known record under the wrong content type and gets an empty dictionary.
        const Row rows[] = {
            {{[] { return Plist(plist_new_string("txtAirPlay")); }}, "application/x-apple-binary-plist",
             "txtAirPlay"},
            {{[] { return Plist(plist_new_uint(1)); }, [] { return Plist(plist_new_string("txtRAOP")); }},
             "application/x-apple-binary-plist", "txtRAOP"},
            {{[] { return Plist(plist_new_string("other")); }}, "application/x-apple-binary-plist", nullptr},
            {{[] { return Plist(plist_new_string("txtRAOP")); }}, "application/octet-stream", nullptr},
        };
        for (const auto &row : rows) {
            Plist qualifier = Plist::array();
            for (auto make : row.qualifier) qualifier.append(make());
            Plist body = Plist::dict();
            body.set("qualifier", std::move(qualifier));
            reply = s.request("GET", "/info", body.bin(), {{"Content-Type", row.type}});
            ASSERT_EQ(200, reply.code);
            Plist dict = reply.plist();
            ASSERT_TRUE(dict);
            if (row.key != nullptr && advert != nullptr) {
                int length = 0;
                // The expected bytes come from the advertisement itself, so the reply must give
                // exactly the record that is advertised. The length is passed on explicitly
                // because TXT data is binary.
                const char *txt = std::string(row.key) == "txtAirPlay" ? advert_airplay_txt(advert, &length)
                                                                       : advert_raop_txt(advert, &length);
                EXPECT_EQ(std::string(txt, static_cast<size_t>(length)), Plist::data_of(dict.item(row.key)));
                EXPECT_EQ(1u, plist_dict_get_size(dict.get()));
            } else {
                // Without an advertisement there is no record to give.
                EXPECT_EQ(0u, plist_dict_get_size(dict.get())) << (row.key ? row.key : "none");
            }
        }
        if (advert == nullptr) {
            std::printf("the advertisement is a placeholder here: TXT bytes not compared\n");
        }
        // The server was given the advertisement's pointer, so it is destroyed first and the
        // advertisement after it. Leaving the destruction to ~Library would reverse that order.
        raop_destroy(lib.raop);
        lib.raop = nullptr;
        advert_free(advert);
    }));
}

}  // namespace

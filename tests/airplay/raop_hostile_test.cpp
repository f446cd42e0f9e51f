// The library's server against property lists a hostile sender writes: deep
// nesting, reference cycles and huge arrays on every handler that reads a
// list, unauthenticated, and the server still serving the next client.
#include "airplay/session/raop_internal.h"

#include "airplay/base/plist_util.h"
#include "tests/airplay/support/bplist_builder.hpp"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/airplay/support/timing_responder.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using airplay_test::BplistBuilder;
using airplay_test::Plist;
using airplay_test::RtspReply;
using airplay_test::RtspSender;
using airplay_test::TimingResponder;
using velvane::testing::run_in_new_netns;
using namespace std::chrono_literals;

// Counts the entries of a /proc folder, leaving out names that start with a dot. For /proc/self/fd
// the descriptor opened here is part of the result, but it is there in each count and cancels out
// when two are compared. A folder that cannot be opened gives 0.
size_t count_entries(const char *dir) {
    size_t n = 0;
    if (DIR *d = ::opendir(dir)) {
        while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A receiver running inside the test process, with its log and a count of audio format callbacks.
// Both callback contexts are this object, so it must stay at one address for as long as the
// receiver lives.
struct Library {
    // Raised by the receiver's callback and read by the test thread, hence atomic. A value of 0
    // after a SETUP shows that no audio stream was announced to the application.
    std::atomic<int> audio_formats{0};
    std::mutex lock;
    std::vector<std::string> lines;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    // The pin is on by default for the tests that post to /pair-setup-pin; the tests that pair a
    // sender first turn it off.
    explicit Library(bool pin = true) {
        raop_callbacks cb{};
        cb.context = this;
        cb.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
        cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
        cb.on_audio_format = [](void *c, uint8_t *, uint16_t *, bool *, bool *, uint64_t *) {
            ++static_cast<Library *>(c)->audio_formats;
        };
        raop = raop_init(&cb);
        raop_set_log_callback(
            raop,
            [](void *c, int, const char *message) {
                auto *l = static_cast<Library *>(c);
                // Log lines can arrive while logged() is searching, so both sides take the lock.
                std::lock_guard guard(l->lock);
                l->lines.emplace_back(message);
            },
            this);
        raop_set_log_level(raop, 6);
        raop_set_plist(raop, "hls", 1);
        if (pin) raop_set_plist(raop, "pin", 1234);  // so that /pair-setup-pin reads its body
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and a
        // constructor does not allow that.
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // The port goes in as 0 and comes back as the one to connect to, so tests need no fixed
        // number.
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    // The destructor's body runs before the members are destroyed, so the lock and the lines still
    // exist if the receiver logs while it shuts down.
    ~Library() { raop_destroy(raop); }
    bool logged(const std::string &part) {
        std::lock_guard guard(lock);
        for (const auto &l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

// A plain OPTIONS on a new connection: the server still serves.
bool serves(uint16_t port) {
    RtspSender probe(port);
    return probe.connected() && probe.request("OPTIONS", "*").code == 200;
}

// Builds the raw bytes of a request instead of going through a client library, so that a damaged
// list arrives exactly as made. The body may contain zero bytes, and the length is taken from the
// string's size. With cseq false the CSeq header is left out, as the beacon form of GET /info
// needs.
std::string rtsp(const std::string &method, const std::string &url, const std::string &body,
                 bool cseq = true) {
    std::string text = method + " " + url + " RTSP/1.0\r\n";
    if (cseq) text += "CSeq: 3\r\n";
    text += "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

// The same for the video side: an HTTP/1.1 request line and a session header in place of RTSP and
// CSeq.
std::string http(const std::string &method, const std::string &url, const std::string &body) {
    return method + " " + url + " HTTP/1.1\r\nHost: receiver\r\nX-Apple-Session-ID: s1\r\n" +
           "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every request kind whose handler reads a property list.
struct Target {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*make)(const std::string &body);
};
// The nesting test walks this whole table with each bad body, so a new handler that reads a list
// is covered by adding a row.
const Target kTargets[] = {
    {"SETUP", [](const std::string &b) { return rtsp("SETUP", "rtsp://127.0.0.1/1", b); }},
    {"TEARDOWN", [](const std::string &b) { return rtsp("TEARDOWN", "rtsp://127.0.0.1/1", b); }},
    {"GET /info", [](const std::string &b) { return rtsp("GET", "/info", b); }},
    {"GET /info beacon", [](const std::string &b) { return rtsp("GET", "/info?txtRAOP", b, false); }},
    {"POST /audioMode", [](const std::string &b) { return rtsp("POST", "/audioMode", b); }},
    {"POST /pair-setup-pin", [](const std::string &b) { return rtsp("POST", "/pair-setup-pin", b); }},
    {"POST /play", [](const std::string &b) { return http("POST", "/play", b); }},
    {"POST /action", [](const std::string &b) { return http("POST", "/action", b); }},
};

// Sends three lists to each target and expects 400 from all of them, then a served OPTIONS and no
// thread left behind.
TEST(AirplayHostile, DeepAndCyclicListsAreRefusedOnEveryHandler) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        BplistBuilder cycle;
        const uint64_t key = cycle.string("streams");
        // Made empty first, since the dictionary has to name it before it can refer back to the
        // dictionary. The root sent is the dictionary, so a handler looking for "streams" would
        // step straight into the loop.
        const uint64_t outer = cycle.array();
        const uint64_t inner = cycle.dict({{key, outer}});
        cycle.set_refs(outer, {inner});
        struct Body {
            const char *what;
            std::string list;
        } bodies[] = {
            {"100,000 levels", BplistBuilder::nested_arrays(100000)},  // about 900 KB
            {"6,000 levels", BplistBuilder::nested_arrays(6000)},      // within the video side's cap
            {"cycle", cycle.bytes(inner)},
        };
        ASSERT_GT(bodies[0].list.size(), 800000u);
        // The smaller nested list has to pass the size cap on bodies, or the video handlers would
        // refuse it for its length and the nesting check would go untested there.
        ASSERT_LT(bodies[1].list.size(), 65536u);
        // Taken after the receiver has started, so its own sockets and threads belong to the
        // baseline.
        const size_t fds = count_entries("/proc/self/fd");
        const size_t threads = count_entries("/proc/self/task");
        for (const Body &body : bodies) {
            for (const Target &target : kTargets) {
                // A new connection for each pair of body and target, so a state left by one
                // refusal cannot decide the next answer.
                RtspSender s(lib.port);
                ASSERT_TRUE(s.connected());
                const RtspReply reply = s.exchange(target.make(body.list));
                EXPECT_EQ(400, reply.code) << target.name << ", " << body.what << ": " << reply.status_line;
                EXPECT_TRUE(serves(lib.port)) << target.name << ", " << body.what;
                // Counted while the server serves: nothing of the refused request stays.
                EXPECT_TRUE(velvane::testing::threads_back_to(threads)) << target.name;
            }
        }
        // Connections are closed by the server's threads after the reply, so the count is polled
        // for up to 3 seconds instead of being read once.
        EXPECT_TRUE(velvane::testing::wait_until([&] { return count_entries("/proc/self/fd") == fds; }, 3s));
        // A 400 could have other causes; this line in the log shows that the limits were met at
        // least once.
        EXPECT_TRUE(lib.logged("beyond the nesting, node or size limit"));
    }));
}

// One object referred to `count` times from an array under `key` of the root.
std::string wide_array(const char *key, size_t count, bool stream_dict) {
    // The array refers to one shared element over and over, so the request stays small while a
    // handler that walks it sees count entries. The element is either a stream description or a
    // plain number.
    BplistBuilder b;
    uint64_t element = 0;
    if (stream_dict) {
        const uint64_t type = b.string("type");
        const uint64_t ct = b.string("ct");
        element = b.dict({{type, b.uint(96)}, {ct, b.uint(2)}});
    } else {
        element = b.uint(7);
    }
    const uint64_t name = b.string(key);
    const uint64_t array = b.array(std::vector<uint64_t>(count, element));
    return b.bytes(b.dict({{name, array}}));
}

TEST(AirplayHostile, HugeArraysAreAnsweredPromptly) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        // The last text of a qualifier within the node limit, after ints.
        BplistBuilder near;
        const uint64_t seven = near.uint(7);
        const uint64_t wanted = near.string("txtAirPlay");
        // Adds up to just under the limit: max_nodes - 8 numbers and one text, then the array, the
        // key and the root dictionary, which makes max_nodes - 4. The text comes last, so finding
        // it takes a walk through the whole array.
        std::vector<uint64_t> refs(plist_util::max_nodes - 8, seven);
        refs.push_back(wanted);
        const uint64_t name = near.string("qualifier");
        const std::string near_limit = near.bytes(near.dict({{name, near.array(refs)}}));

        struct Row {
            const char *what;
            std::string request;
            // The TEARDOWN row reaches 30,003 nodes at most, counting the array, its key and the
            // root, and must be accepted. That keeps the limit from being lowered so far that it
            // refuses lists of this size.
            int code;
        } rows[] = {
            {"SETUP with 100,000 streams",
             rtsp("SETUP", "rtsp://127.0.0.1/1", wide_array("streams", 100000, true)), 400},
            {"GET /info with a 100 KB qualifier",
             rtsp("GET", "/info", wide_array("qualifier", 50000, false)), 400},
            {"GET /info with a qualifier at the node limit", rtsp("GET", "/info", near_limit), 200},
            {"TEARDOWN within the node limit",
             rtsp("TEARDOWN", "rtsp://127.0.0.1/1", wide_array("streams", 30000, false)), 200},
        };
        for (const Row &row : rows) {
            RtspSender s(lib.port);
            // Started after the connection is open, so what is measured is sending the request,
            // handling it and reading the reply.
            const auto start = std::chrono::steady_clock::now();
            const RtspReply reply = s.exchange(row.request);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(row.code, reply.code) << row.what << ": " << reply.status_line;
            // A liveness bound, far above the milliseconds these take; the
            // walks from the front took many seconds here.
            EXPECT_LT(took, 2s) << row.what;
            std::printf("%s: %lld ms\n", row.what,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            EXPECT_TRUE(serves(lib.port)) << row.what;
        }
        // The SETUP row does contain entries of an audio type, so this shows that it was refused
        // before the first of them was acted on.
        EXPECT_EQ(0, lib.audio_formats.load());
    }));
}

// Peak resident bytes of this process since the last reset_peak_rss().
size_t peak_rss() {
    // Stays 0 if the file cannot be read or has no such line, which the caller checks for before
    // it trusts a difference.
    size_t kib = 0;
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // sscanf gives 1 just for the line with the VmHWM label, and the loop ends there. The
            // kernel reports the figure in kB, so it is multiplied by 1024 on return.
            if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib * 1024;
}

void reset_peak_rss() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        // On Linux, writing 5 to clear_refs sets the peak back to the current resident size.
        // Without it, memory used by an earlier row would hide the growth of the next one.
        std::fputs("5", f);
        std::fclose(f);
    }
}

// A 1 MB list holding 1,000 references to one 1 MiB data object under `key`
// (libplist would copy the object for each: 1 GiB), sent before any pairing.
TEST(AirplayHostile, SharedObjectsExpandingPastTheBudgetAreRefusedUnpaired) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        // The key differs by handler: each row places the array where that handler looks, so the
        // refusal is tested on a list it would really use.
        const auto thousand_refs = [](const char *key) {
            BplistBuilder b;
            const uint64_t blob = b.data(size_t{1} << 20);
            const uint64_t name = b.string(key);
            return b.bytes(b.dict({{name, b.array(std::vector<uint64_t>(1000, blob))}}));
        };
        struct Row {
            const char *what;
            std::string request;
        } rows[] = {
            {"GET /info", rtsp("GET", "/info", thousand_refs("qualifier"))},
            {"SETUP before pair-verify", rtsp("SETUP", "rtsp://127.0.0.1/1", thousand_refs("streams"))},
            {"GET /info beacon", rtsp("GET", "/info?txtRAOP", thousand_refs("qualifier"), false)},
        };
        for (const Row &row : rows) {
            // The bad list is under 2 MiB on the wire, so a limit on the body's length is not what
            // is being tested.
            ASSERT_LT(row.request.size(), size_t{2} << 20) << row.what;
            reset_peak_rss();
            // Read after the request has been built and the peak reset, so neither the builder's
            // memory nor older peaks count as growth. The receiver runs in this same process, so
            // its allocations are included.
            const size_t before = peak_rss();
            ASSERT_GT(before, 0u);
            RtspSender s(lib.port);
            ASSERT_TRUE(s.connected());
            const RtspReply reply = s.exchange(row.request);
            EXPECT_EQ(400, reply.code) << row.what << ": " << reply.status_line;
            const size_t growth = peak_rss() - before;
            std::printf("%s: peak RSS grew by %zu KiB\n", row.what, growth / 1024);
            // Room for a few copies of a request of about 1 MiB, yet far below the 1,000 MiB that
            // copying the object for each reference would take.
            EXPECT_LT(growth, size_t{64} << 20) << row.what;
            EXPECT_TRUE(serves(lib.port)) << row.what;
        }
        EXPECT_EQ(0, lib.audio_formats.load());
    }));
}

TEST(AirplayHostile, ALongStreamListOfAPairedSenderIsRefused) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // Without a pin, so that pair() below goes through.
        Library lib(false);
        TimingResponder timing("127.0.0.1", 0);
        RtspSender s(lib.port);
        ASSERT_TRUE(s.pair());
        // The first SETUP of a session: key material and a timing port, without streams. It has to
        // be accepted before a SETUP with streams means anything, and the timing port belongs to a
        // responder that lives as long as the test.
        Plist keyed = Plist::dict();
        keyed.set_data("ekey", "0123456789abcdef").set_data("eiv", "fedcba9876543210");
        keyed.set_string("timingProtocol", "NTP").set_uint("timingPort", timing.port());
        ASSERT_EQ(200, s.request_plist("SETUP", "rtsp://127.0.0.1/1", keyed).code);
        struct Row {
            size_t entries;
            int code;
            int formats;  // on_audio_format calls so far
        } rows[] = {{9, 400, 0}, {1000, 400, 0}};
        // Each row pairs and sends the keyed SETUP again on its own connection, so the 400 that
        // follows can be put down to the stream list and not to a missing session.
        for (const Row &row : rows) {
            RtspSender again(lib.port);
            ASSERT_TRUE(again.pair());
            ASSERT_EQ(200, again.request_plist("SETUP", "rtsp://127.0.0.1/1", keyed).code);
            Plist streams = Plist::array();
            // The entries are well formed and alike; it is their number that is wrong. Nine are
            // already too many.
            for (size_t k = 0; k < row.entries; ++k) {
                Plist stream = Plist::dict();
                stream.set_uint("type", 96).set_uint("ct", 2).set_uint("controlPort", 9);
                streams.append(std::move(stream));
            }
            Plist body = Plist::dict();
            body.set("streams", std::move(streams));
            const RtspReply reply = again.request_plist("SETUP", "rtsp://127.0.0.1/1", body);
            EXPECT_EQ(row.code, reply.code) << row.entries << ": " << reply.status_line;
            // The count must still be 0 after the refusal: the list is turned down as a whole, not
            // after its first entries have been started.
            EXPECT_EQ(row.formats, lib.audio_formats.load()) << row.entries;
        }
    }));
}

// The server is stopped while the hostile request is on its way in: the
// stop does not wait for a long walk.
TEST(AirplayHostile, DestroyDuringAHostileRequestEndsPromptly) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // On the heap so that the test can choose the moment of destruction and time it, while the
        // sender's connection is still open.
        auto *lib = new Library;
        RtspSender s(lib->port);
        const std::string request = rtsp("SETUP", "rtsp://127.0.0.1/1", wide_array("streams", 100000, true));
        // Waits 100 ms at most, so the receiver can still be busy with the request when it is
        // destroyed.
        const RtspReply reply = s.exchange(request, 100ms);  // the reply may or may not come first
        (void)reply;
        const auto start = std::chrono::steady_clock::now();
        delete lib;
        // The bound covers joining the server's threads; a handler stuck in a walk of 100,000
        // entries would go past it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }));
}

// A sender that repeats its stream SETUP (a retry after a lost reply) gets
// the ports of the streams that already run, not zeros.
TEST(AirplayHostile, RepeatedStreamSetupAnswersTheRunningPorts) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib(false);
        TimingResponder timing("127.0.0.1", 0);
        RtspSender s(lib.port);
        ASSERT_TRUE(s.pair());
        Plist keyed = Plist::dict();
        keyed.set_data("ekey", "0123456789abcdef").set_data("eiv", "fedcba9876543210");
        keyed.set_string("timingProtocol", "NTP").set_uint("timingPort", timing.port());
        ASSERT_EQ(200, s.request_plist("SETUP", "rtsp://127.0.0.1/1", keyed).code);
        // Sends one stream SETUP on the already keyed connection and returns the data and control
        // ports of the first entry in the reply. A port missing from the reply reads as 0.
        const auto ports = [&](uint64_t type) {
            Plist stream = Plist::dict();
            stream.set_uint("type", type).set_uint("ct", 2).set_uint("controlPort", 9);
            // The same connection ID on each call, so a repeated request describes the same stream
            // as before.
            stream.set_uint("streamConnectionID", 77);
            Plist streams = Plist::array();
            streams.append(std::move(stream));
            Plist body = Plist::dict();
            body.set("streams", std::move(streams));
            const RtspReply reply = s.request_plist("SETUP", "rtsp://127.0.0.1/1", body);
            EXPECT_EQ(200, reply.code) << reply.status_line;
            // Kept in a variable because entry points into this tree; it has to outlive the two
            // lookups below.
            const Plist dict = reply.plist();
            plist_t entry = Plist::at(dict.item("streams"), 0);
            return std::make_pair(Plist::uint_of(Plist::key(entry, "dataPort"), 0),
                                  Plist::uint_of(Plist::key(entry, "controlPort"), 0));
        };
        struct Row {
            const char *what;
            uint64_t type;
            // Whether the reply must carry a control port: the audio stream has one, the mirror
            // stream must report none.
            bool control;
        } rows[] = {{"audio", 96, true}, {"mirror", 110, false}};
        for (const Row &row : rows) {
            const auto first = ports(row.type);
            // A build without a real mirror receiver answers with data port 0, so that row is
            // passed over. An audio port of 0 is not excused and fails below.
            if (first.first == 0 && row.type == 110) {
                std::printf("the mirror receiver is a placeholder here: stream 110 not checked\n");
                continue;
            }
            EXPECT_NE(0u, first.first) << row.what;
            EXPECT_EQ(row.control, first.second != 0) << row.what;
            for (int k = 0; k < 2; ++k) {
                // Both ports are compared as a pair, twice over, so a repeat that opened a new
                // socket or answered zeros would show.
                EXPECT_EQ(first, ports(row.type)) << row.what << " repeat " << k;
            }
        }
    }));
}

// Replies the dispatcher makes outside the video handler reach an HTTP client
// with a length: on a kept-alive connection each one ends without the close,
// and the next request on the same connection is answered.
TEST(AirplayHostile, HttpRepliesOutsideTheVideoHandlerCarryALength) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        std::string many_headers;
        // With Host these make 22 header lines, which the receiver answers with 431.
        for (int k = 0; k < 21; ++k) many_headers += "X-" + std::to_string(k) + ": v\r\n";
        struct Row {
            const char *what;
            std::string request;
            std::string status;
            // Two by default, so the second exchange proves that the connection survived the first
            // reply. The overlong head sets 1, because the receiver closes after it.
            int requests = 2;  // on one connection
        } rows[] = {
            {"host-only HTTP/1.0", "GET /x.m3u8 HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
             "HTTP/1.1 404 Not Found"},
            {"HTTP/1.0 with a CSeq", "OPTIONS * HTTP/1.0\r\nCSeq: 4\r\nConnection: keep-alive\r\n\r\n",
             "HTTP/1.0 200 OK"},
            {"HTTP/1.0 with a session", "GET /x HTTP/1.0\r\nX-Apple-Session-ID: s\r\n\r\n", "HTTP/1.0 200 OK"},
            {"overlong head", "GET /x HTTP/1.1\r\nHost: h\r\n" + many_headers + "\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large", 1},  // then closed
        };
        for (const Row &row : rows) {
            RtspSender s(lib.port);
            // The same sender object is used for all requests of a row, which keeps them on one
            // connection.
            for (int k = 0; k < row.requests; ++k) {
                const RtspReply reply = s.exchange(row.request, 2s);
                // The whole status line is compared, version included: which protocol the reply
                // speaks depends on the headers the request carried.
                EXPECT_EQ(row.status, reply.status_line) << row.what << " " << k;
                // An explicit zero is required even for an empty body; on a connection that stays
                // open the client has no other way to know the reply is over.
                EXPECT_EQ("0", reply.header("Content-Length")) << row.what << " " << k;
            }
        }
        // curl (a client we did not write) in HTTP/1.0 with keep-alive: it
        // would wait out its time limit on a reply without a length.
        const auto result = velvane::testing::run_command(
            {"curl", "-s", "-i", "--http1.0", "--max-time", "3", "-H", "Connection: keep-alive",
             "http://127.0.0.1:" + std::to_string(lib.port) + "/live.m3u8"});
        // curl ends with a non-zero status when its 3 seconds run out, so 0 means that it saw the
        // end of the reply by itself.
        EXPECT_EQ(0, result.status) << result.output;
        EXPECT_EQ(0u, result.output.find("HTTP/1.1 404 Not Found")) << result.output;
    }));
}

}  // namespace

/*
 * Tests the video side of the library, first its parsing and formatting rules by direct calls,
 * then the whole path over loopback connections. In the second part a Library starts the server
 * with a callback table that writes each play, seek, rate, stop and photo call into a Record as
 * text. A test sends requests through curl or Client, compares the status line, and then takes the
 * recorded calls to see what reached the program. Events flow the other way: the test changes the
 * state in the Record, and the server pushes it to the open reverse channels. Many steps build on
 * a session saved by an earlier /play or /photo, so their order matters.
 */
#include "airplay/session/raop_video.h"

#include "airplay/net/httpd_internal.h"
#include "airplay/session/raop.h"
#include "airplay/session/raop_internal.h"

#include "tests/airplay/httpd_test_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using airplay_test::Client;
using namespace std::chrono_literals;

// ---- rules without sockets ----

TEST(AirplayVideo, NumberRule) {
    struct Row {
        const char *text;
        bool accepted;
        double value;
    };
    // The grammar is digits with at most one dot and at least one digit, so ".5" and "3." pass
    // while "." fails. Signs, blanks, exponents, hex and words are refused even where strtod would
    // take them. The upper bound is inclusive: 1000000000 passes and 1000000000.5 does not.
    const Row rows[] = {
        {"0", true, 0},           {"0.25", true, 0.25},    {"1000000000", true, 1e9},
        {".5", true, 0.5},        {"3.", true, 3},         {"1000000000.5", false, 0},
        {"", false, 0},           {".", false, 0},         {"-3", false, 0},
        {"+1", false, 0},         {" 1", false, 0},        {"1 ", false, 0},
        {"1e3", false, 0},        {"inf", false, 0},       {"nan", false, 0},
        {"0x10", false, 0},       {"1,5", false, 0},       {"99999999999999999999", false, 0},
    };
    for (const auto &row : rows) {
        // No accepted row has the value -1, so finding it afterwards proves that a refused text
        // did not touch the output.
        double value = -1;
        EXPECT_EQ(row.accepted ? 0 : -1, video_number(row.text, &value)) << row.text;
        if (row.accepted) {
            EXPECT_DOUBLE_EQ(row.value, value) << row.text;
        } else {
            EXPECT_EQ(-1, value) << "a refused number leaves the output: " << row.text;
        }
    }
    double value = 0;
    EXPECT_EQ(-1, video_number(nullptr, &value));
}

TEST(AirplayVideo, UrlRule) {
    const std::string long_path(8192 - std::strlen("http://h/"), 'a');
    struct Row {
        std::string url;
        bool accepted;
    };
    // The rows probe one part of the URL at a time. A port must be 1 to 65535 and "000080" is
    // refused although its value is 80. A user name, an empty host, an unclosed bracket or text
    // between the bracket and the port is refused. Blanks, control characters, 0x7f and
    // backslashes fail, while bytes above 0x7f pass. The scheme has to be in lower case.
    const Row rows[] = {
        {"http://127.0.0.1/movie.mp4", true},
        {"https://[::1]:8080/x", true},
        {"http://host:65535", true},
        {"http://host?x=1", true},
        {"http://h/" + long_path, true},
        {"http://h/" + long_path + "a", false},
        {"http://user@host/x", false},
        {"http://host:0/x", false},
        {"http://host:65536/x", false},
        {"http://host:/x", false},
        {"http://host:8a/x", false},
        {"http://host:000080/x", false},
        {"http://[::1/x", false},
        {"http://[]/x", false},
        {"http://[::1]x/", false},
        {"http://:80/x", false},
        {"http:///x", false},
        {"http://", false},
        {"ftp://host/x", false},
        {"HTTP://host/x", false},
        {"http://host/a b", false},
        {"http://host/a\\b", false},
        {"http://host/a\x7f", false},
        {"http://host/a\t", false},
        {"http://host/caf\xc3\xa9", true},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.accepted ? 1 : 0, video_url_acceptable(row.url.c_str())) << row.url;
    }
    EXPECT_EQ(0, video_url_acceptable(nullptr));
}

TEST(AirplayVideo, StateNames) {
    struct Row {
        int state;
        const char *name, *reason;
    };
    // Both 4 and 5 are reported as "stopped" and differ only in the reason. Values outside the
    // known range, such as 6 and -1, also fall back to "stopped", without a reason.
    const Row rows[] = {{0, "loading", nullptr}, {1, "playing", nullptr}, {2, "paused", nullptr},
                        {3, "stopped", nullptr}, {4, "stopped", "ended"},  {5, "stopped", "error"},
                        {6, "stopped", nullptr}, {-1, "stopped", nullptr}};
    for (const auto &row : rows) {
        EXPECT_STREQ(row.name, video_state_name(row.state)) << row.state;
        const char *reason = video_state_reason(row.state);
        // Compares whether both are null before the texts, so a reason that is missing or
        // unexpected fails without a string comparison on a null pointer.
        EXPECT_EQ(row.reason == nullptr, reason == nullptr) << row.state;
        if (row.reason != nullptr && reason != nullptr) {
            EXPECT_STREQ(row.reason, reason);
        }
    }
}

// A parsed XML property list; freed with the object.
struct Plist {
    // Stays null when the text does not parse. The accessors below accept that and return their
    // fallback values, so a bad body shows up as a failed comparison instead of a crash.
    plist_t root = nullptr;
    explicit Plist(const std::string &xml) {
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    }
    ~Plist() {
        // Frees the whole tree. Nodes returned by item() belong to it and must not be used after
        // this object is gone.
        if (root != nullptr) plist_free(root);
    }
    plist_t item(const char *key) const {
        return root != nullptr ? plist_dict_get_item(root, key) : nullptr;
    }
    std::string text(const char *key) const {
        plist_t node = item(key);
        // The fallback differs from an empty string, so a test can tell a key that is absent or
        // not text from one with an empty value. The event tests use it to show that no reason was
        // sent.
        if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "(none)";
        char *value = nullptr;
        plist_get_string_val(node, &value);
        std::string out = value != nullptr ? value : "";
        // plist_get_string_val hands out an allocated copy that the caller has to free.
        std::free(value);
        return out;
    }
    uint64_t number(const char *key) const {
        plist_t node = item(key);
        // 999 is returned for a missing key or another node type and equals none of the values the
        // tests expect.
        uint64_t value = 999;
        if (node != nullptr && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &value);
        return value;
    }
    // Takes a node and not a key, because the ranges are dictionaries inside arrays and cannot be
    // reached by a key of the root.
    double real(plist_t node) const {
        double value = -999;
        // The type is checked strictly: an integer node gives -999, so a duration written as an
        // integer would fail the test.
        if (node != nullptr && plist_get_node_type(node) == PLIST_REAL) plist_get_real_val(node, &value);
        return value;
    }
};

TEST(AirplayVideo, PlaybackInfoListsOnlyRangesWithLength) {
    struct Row {
        double position, loaded_until, seekable_start, seekable_duration;
        uint32_t loaded_count, seekable_count;
    };
    // The first row has 25 - 10 = 15 seconds loaded beyond the position and 100 seekable, so both
    // lists have one entry. In the second both lengths are zero, and in the third they are
    // negative (5 - 10 and -1); such ranges are left out and not written as empty ones.
    const Row rows[] = {{10, 25, 0, 100, 1, 1}, {10, 10, 0, 0, 0, 0}, {10, 5, 3, -1, 0, 0}};
    for (const auto &row : rows) {
        raop_playback_info info{};
        info.duration = 100;
        info.position = row.position;
        info.rate = 1;
        info.ready_to_play = 7;  // any nonzero is written as 1
        info.loaded_until = row.loaded_until;
        info.seekable_start = row.seekable_start;
        info.seekable_duration = row.seekable_duration;
        char *body = nullptr;
        // The return value is the length of the body and the buffer is passed to the caller, who
        // frees it below.
        const int length = http_playback_info(&info, &body);
        ASSERT_GT(length, 0);
        const Plist list(std::string(body, static_cast<size_t>(length)));
        std::free(body);
        ASSERT_NE(nullptr, list.root);
        EXPECT_DOUBLE_EQ(100, list.real(list.item("duration")));
        EXPECT_DOUBLE_EQ(row.position, list.real(list.item("position")));
        EXPECT_DOUBLE_EQ(1, list.real(list.item("rate")));
        EXPECT_EQ(1u, list.number("readyToPlay"));
        EXPECT_EQ(0u, list.number("playbackBufferEmpty"));
        EXPECT_EQ(0u, list.number("playbackLikelyToKeepUp"));
        plist_t loaded = list.item("loadedTimeRanges");
        plist_t seekable = list.item("seekableTimeRanges");
        ASSERT_NE(nullptr, loaded);
        ASSERT_NE(nullptr, seekable);
        ASSERT_EQ(row.loaded_count, plist_array_get_size(loaded));
        ASSERT_EQ(row.seekable_count, plist_array_get_size(seekable));
        // Only the first row gets here: the range starts at 10 and has a duration of 15, so the
        // body holds a length and not the end position 25.
        if (row.loaded_count == 1) {
            plist_t range = plist_array_get_item(loaded, 0);
            EXPECT_DOUBLE_EQ(row.position, list.real(plist_dict_get_item(range, "start")));
            EXPECT_DOUBLE_EQ(row.loaded_until - row.position,
                             list.real(plist_dict_get_item(range, "duration")));
        }
    }
    // A pointer that is neither null nor valid shows that the function itself sets the output to
    // null when there is no info. Starting from null would prove nothing.
    char *body = reinterpret_cast<char *>(1);
    EXPECT_EQ(0, http_playback_info(nullptr, &body));
    EXPECT_EQ(nullptr, body);
}

// ---- the library over loopback ----

// What the program's slots saw, and what query_playback answers.
struct Record {
    // Guards calls, which the server side appends to while the test takes them. The three values
    // below are atomics instead, since the test changes them while the server may be querying.
    std::mutex lock;
    std::vector<std::string> calls;
    std::atomic<int> state{0};
    std::atomic<double> duration{12.5};
    std::atomic<double> position{3};

    void add(const std::string &call) {
        std::lock_guard guard(lock);
        calls.push_back(call);
    }
    // Empties the list as it returns it, so a test sees just the calls made since the previous
    // take. A step that wants a clean start can take and ignore the result.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

// %g drops trailing zeros, which keeps the expected texts short: 90.0 becomes "90" and 0.25 stays
// "0.25". It keeps six significant digits, so longer values would be rounded.
std::string fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

raop_callbacks recording_table(Record *record) {
    raop_callbacks c{};
    // The slots are plain function pointers and their lambdas cannot capture anything, so the
    // record reaches them through the context.
    c.context = record;
    c.on_audio_packet = audio;
    c.on_video_unit = video;
    c.on_url_play = [](void *context, const char *url, double start, bool fraction) {
        static_cast<Record *>(context)->add(std::string("play ") + url + " " + fixed(start) +
                                            (fraction ? " fraction" : " seconds"));
    };
    c.on_url_seek = [](void *context, float position) {
        static_cast<Record *>(context)->add("seek " + fixed(position));
    };
    c.on_url_rate = [](void *context, float rate) {
        static_cast<Record *>(context)->add("rate " + fixed(rate));
    };
    c.on_url_stop = [](void *context) { static_cast<Record *>(context)->add("stop"); };
    c.photo_request = [](void *context, const char *action, const char *key, const char *session,
                         const char *, int length) -> char * {
        static_cast<Record *>(context)->add(std::string("photo ") + action + " key=" + key +
                                            " session=" + session + " bytes=" +
                                            std::to_string(length));
        // The key "missing" plays the part of a photo the program cannot supply. The call is
        // recorded before that, so the tests can tell a failed lookup from a request refused
        // earlier.
        if (std::strcmp(key, "missing") == 0) {
            return nullptr;
        }
        // The path is a fresh heap string that nothing here keeps or frees, so it belongs to the
        // receiver. An empty key yields "/photos/shown".
        return strdup((std::string("/photos/") + (key[0] != '\0' ? key : "shown")).c_str());
    };
    c.show_photo = [](void *context, const char *path) {
        static_cast<Record *>(context)->add(std::string("show ") + path);
    };
    // Fills in just these three fields; the others keep what the caller put there.
    c.query_playback = [](void *context, raop_playback_info *info) {
        auto *record = static_cast<Record *>(context);
        info->state = record->state.load();
        info->duration = record->duration.load();
        info->position = record->position.load();
    };
    return c;
}

// A started library with hls on and a recording log, in the caller's namespace.
struct Library {
    Record record;
    std::mutex lock;
    std::vector<std::string> lines;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    explicit Library(int idle_limit = 60) {
        // The table points to the record member of this object, so the record must live as long as
        // the library that calls into it.
        const raop_callbacks callbacks = recording_table(&record);
        raop = raop_init(&callbacks);
        raop_set_log_callback(
            raop,
            [](void *context, int, const char *message) {
                auto *self = static_cast<Library *>(context);
                std::lock_guard guard(self->lock);
                self->lines.emplace_back(message);
            },
            this);
        raop_set_log_level(raop, 7);
        raop_set_plist(raop, "hls", 1);
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // Set before the server starts, so the first connection is already under this limit. The
        // channel tests pass 2 seconds to keep the waiting short.
        srv_set_idle_limit(raop->server, idle_limit);
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    // Runs while the record, the log lines and their mutex still exist, so callbacks during
    // shutdown have valid targets.
    ~Library() { raop_destroy(raop); }
    // A copy would destroy the same raop twice, and the callbacks would still point to the first
    // object.
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    int count(const std::string &part) {
        std::lock_guard guard(lock);
        int n = 0;
        for (const auto &line : lines) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

std::string request(const std::string &method, const std::string &url, const std::string &session,
                    const std::string &body = "", const std::string &extra = "") {
    // An empty session leaves the header out, which is a different case from an unknown session.
    // Content-Length is written even when it is 0, so requests can follow one another on a
    // connection. The extra text must consist of whole header lines that end in CRLF.
    std::string text = method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!session.empty()) {
        text += "X-Apple-Session-ID: " + session + "\r\n";
    }
    text += extra;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// One request on a fresh connection; the whole reply.
std::string roundtrip(uint16_t port, const std::string &bytes) {
    Client client(port);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(bytes));
    return client.read_replies(1);
}

// If nothing was received, find gives npos and the result is the empty string, which then fails
// the comparison with the expected status.
std::string status_line(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }

// Returns an empty string when the head is incomplete, the same as for a reply without a body.
std::string body_of(const std::string &reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The start is passed as text and not as a number, so that a test controls its exact spelling.
// Left empty, the line is omitted and the server's default start applies.
std::string text_play(const std::string &url, const std::string &start = "") {
    std::string body = "Content-Location: " + url + "\r\n";
    if (!start.empty()) {
        body += "Start-Position: " + start + "\r\n";
    }
    return body;
}

// A binary property list of a dictionary built by `fill`.
template <typename Fill>
std::string bplist(Fill fill) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over the nodes that fill puts into it, so freeing the dictionary below
    // releases them as well.
    fill(dict);
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    // The length is passed explicitly because a binary property list can contain zero bytes, at
    // which a plain C string would end.
    std::string out(bin != nullptr ? bin : "", length);
    std::free(bin);
    plist_free(dict);
    return out;
}

// curl, the Debian binary, as the HTTP peer: the status line and body of one
// request (headers in -i output).
std::string curl(const std::vector<std::string> &arguments) {
    // The empty "Expect:" stops curl from asking for a 100 Continue, whose status line would come
    // first in the output and be taken for the reply. With -i the head is printed before the body.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "5", "-H", "Expect:"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = velvane::testing::run_command(argv);
    // Status 28 would be curl's time limit: a reply it could not delimit.
    EXPECT_EQ(0, result.status) << result.output;
    return result.output;
}

TEST(AirplayVideo, CurlServerInfoPlayRateScrubStop) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        velvane::testing::TempDir dir;
        Library lib;
        // Without any session header and with no advertisement linked.
        std::string reply = curl({lib.base() + "/server-info"});
        ASSERT_EQ("HTTP/1.1 200 OK", status_line(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("Content-Type: text/x-apple-plist+xml"));
        const Plist info(body_of(reply));
        EXPECT_EQ(667u, info.number("features"));
        EXPECT_EQ("AppleTV3,2", info.text("model"));
        EXPECT_EQ("12B435", info.text("osBuildVersion"));
        EXPECT_EQ("1.0", info.text("protovers"));
        EXPECT_EQ("220.68", info.text("srcvers"));
        EXPECT_EQ(2u, info.number("vv"));
        EXPECT_EQ(info.text("macAddress"), info.text("deviceid"));

        const std::vector<std::string> session = {"-H", "X-Apple-Session-ID: s1"};
        // Posts with session s1 and returns just the status line. Without a file name no body is
        // sent.
        const auto post = [&](const std::string &path, const std::string &body_file = "") {
            std::vector<std::string> args = session;
            args.insert(args.end(), {"-X", "POST"});
            if (!body_file.empty()) {
                args.insert(args.end(), {"--data-binary", "@" + body_file});
            }
            args.push_back(lib.base() + path);
            return status_line(curl(args));
        };
        // The session is well formed but no /play has saved it yet, hence 409. The request below
        // without the header gets 400 instead.
        EXPECT_EQ("HTTP/1.1 409 Inactive session", post("/stop"));
        // Repeats the refused request to look at its head: even a refusal without a body says
        // Content-Length: 0, so the client knows where the reply ends.
        reply = curl({"-X", "POST", "-H", "X-Apple-Session-ID: s1", lib.base() + "/stop"});
        EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: 0\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\r\nServer: AirTunes/220.68\r\n")) << reply;
        EXPECT_EQ("HTTP/1.1 400 Invalid session", status_line(curl({"-X", "POST", lib.base() + "/stop"})));

        // In a text body the start is a fraction of the duration, so 2 is out of range and the
        // program must not be called. The 0.25 below is accepted and passed on as a fraction.
        velvane::testing::write_file(dir / "two", text_play("http://127.0.0.1/movie.mp4", "2"));
        EXPECT_EQ("HTTP/1.1 400 Unsupported media request", post("/play", (dir / "two").string()));
        EXPECT_TRUE(lib.record.take().empty());
        velvane::testing::write_file(dir / "quarter",
                                     text_play("http://127.0.0.1/movie.mp4", "0.25"));
        // This accepted /play saves session s1; the rate, scrub and stop requests below depend on
        // it.
        EXPECT_EQ("HTTP/1.1 200 OK", post("/play", (dir / "quarter").string()));
        EXPECT_EQ((std::vector<std::string>{"play http://127.0.0.1/movie.mp4 0.25 fraction"}),
                  lib.record.take());
        EXPECT_EQ(1, lib.count("URL play: connection_type=2 saved_session=1 reverse_count=0 media=mp4 "
                               "start=0.250 fraction=1"));

        struct Row {
            std::string path, status, call;
        };
        // A rate of 0.5 is a valid number but still refused, while 0 and 1 pass. "1e0" equals 1
        // but breaks the number rule, which has no exponents. After /stop the session remains
        // saved: the next row gets 501 and not 409, and the GET requests after the table still
        // succeed.
        const Row rows[] = {
            {"/rate?value=0.5", "HTTP/1.1 400 Unsupported playback value", ""},
            {"/rate?value=1", "HTTP/1.1 200 OK", "rate 1"},
            {"/rate?value=0", "HTTP/1.1 200 OK", "rate 0"},
            {"/rate?value=1e0", "HTTP/1.1 400 Unsupported playback value", ""},
            {"/scrub?position=-3", "HTTP/1.1 400 Unsupported playback value", ""},
            {"/scrub?position=inf", "HTTP/1.1 400 Unsupported playback value", ""},
            {"/scrub?position=", "HTTP/1.1 400 Unsupported playback value", ""},
            {"/scrub?position=42.5", "HTTP/1.1 200 OK", "seek 42.5"},
            {"/stop", "HTTP/1.1 200 OK", "stop"},
            {"/setProperty?forwardEndTime", "HTTP/1.1 501 Not Implemented", ""},
        };
        for (const auto &row : rows) {
            EXPECT_EQ(row.status, post(row.path)) << row.path;
            const auto calls = lib.record.take();
            // Compares the whole list, so a refused request that still reached the program fails,
            // and so does an accepted one that called it twice.
            EXPECT_EQ(row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call},
                      calls)
                << row.path;
        }
        EXPECT_EQ(1, lib.count("Video property: name=forwardEndTime"));

        reply = curl({"-H", "X-Apple-Session-ID: s1", lib.base() + "/scrub"});
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(reply));
        EXPECT_NE(std::string::npos, reply.find("Content-Type: text/parameters"));
        // The values come from query_playback, which answers 12.5 and 3, and are printed with six
        // decimals.
        EXPECT_EQ("duration: 12.500000\r\nposition: 3.000000\r\n", body_of(reply));
        reply = curl({"-H", "X-Apple-Session-ID: s1", lib.base() + "/playback-info"});
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(reply));
        const Plist playback(body_of(reply));
        EXPECT_DOUBLE_EQ(12.5, playback.real(playback.item("duration")));
        // Another session is not the saved one.
        reply = curl({"-H", "X-Apple-Session-ID: s2", lib.base() + "/playback-info"});
        EXPECT_EQ("HTTP/1.1 409 Inactive session", status_line(reply));
    }));
}

TEST(AirplayVideo, CurlPhotoRequests) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        velvane::testing::TempDir dir;
        velvane::testing::write_file(dir / "photo", std::string(3000, 'p'));
        velvane::testing::write_file(dir / "empty", "");
        Library lib;
        struct Row {
            std::string action, key;
            bool body;
            std::string status;
            std::vector<std::string> calls;
        };
        // A key of 257 characters is too long, and its row expects the refusal to come before
        // photo_request is called.
        const std::string long_key(257, 'k');
        // displayCached needs a key and must come without a body, while cacheOnly needs both. If
        // the program has no photo, the first answers 412 and the second 400. A successful
        // cacheOnly only stores the photo, so no "show" follows. The last row sends neither header
        // and is treated as "display" with an empty key.
        const Row rows[] = {
            {"displayCached", "k1", true, "HTTP/1.1 400 Invalid photo request", {}},
            {"displayCached", "", false, "HTTP/1.1 400 Invalid photo request", {}},
            {"displayCached", "missing", false, "HTTP/1.1 412 Photo unavailable",
             {"photo displayCached key=missing session=s1 bytes=0"}},
            {"cacheOnly", "missing", true, "HTTP/1.1 400 Photo unavailable",
             {"photo cacheOnly key=missing session=s1 bytes=3000"}},
            {"cacheOnly", "", true, "HTTP/1.1 400 Invalid photo request", {}},
            {"cacheOnly", "k1", false, "HTTP/1.1 400 Invalid photo request", {}},
            {"cacheOnly", "k1", true, "HTTP/1.1 200 OK", {"photo cacheOnly key=k1 session=s1 bytes=3000"}},
            {"display", long_key, true, "HTTP/1.1 400 Invalid photo request", {}},
            {"display", "", false, "HTTP/1.1 400 Invalid photo request", {}},
            {"rotate", "k1", true, "HTTP/1.1 400 Invalid photo request", {}},
            {"displayCached", "k1", false, "HTTP/1.1 200 OK",
             {"photo displayCached key=k1 session=s1 bytes=0", "show /photos/k1"}},
            {"", "", true, "HTTP/1.1 200 OK",
             {"photo display key= session=s1 bytes=3000", "show /photos/shown"}},
        };
        for (const auto &row : rows) {
            std::vector<std::string> args = {"-X", "PUT", "-H", "X-Apple-Session-ID: s1"};
            // An empty action or key means that the header is not sent, which is how the last row
            // tests the defaults.
            if (!row.action.empty()) args.insert(args.end(), {"-H", "X-Apple-AssetAction: " + row.action});
            if (!row.key.empty()) args.insert(args.end(), {"-H", "X-Apple-AssetKey: " + row.key});
            // The empty file gives a PUT with a body of zero bytes, so the two cases differ in
            // nothing but the length.
            args.insert(args.end(), {"--data-binary", "@" + (dir / (row.body ? "photo" : "empty")).string(),
                                     lib.base() + "/photo"});
            EXPECT_EQ(row.status, status_line(curl(args))) << row.action << " " << row.key;
            EXPECT_EQ(row.calls, lib.record.take()) << row.action << " " << row.key;
        }
        // The shown photo saved its session: /stop of that session is accepted.
        EXPECT_EQ("HTTP/1.1 200 OK",
                  status_line(curl({"-X", "POST", "-H", "X-Apple-Session-ID: s1", lib.base() + "/stop"})));
    }));
}

TEST(AirplayVideo, UrlTableOverTheWire) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib;
        struct Row {
            std::string url;
            bool accepted;
        };
        const Row rows[] = {
            {"http://a@example.com/x", false},  {"http://example.com:0/x", false},
            {"http://example.com:65536/x", false}, {"http://[::1/x", false},
            {"http://example.com/a b", false},  {"https://[::1]:8080/x", true},
            {"http://example.com/list.m3u8", true},
        };
        for (const auto &row : rows) {
            const std::string reply =
                roundtrip(lib.port, request("POST", "/play", "s1", text_play(row.url)));
            EXPECT_EQ(row.accepted ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Unsupported media request",
                      status_line(reply))
                << row.url;
            // Taken for refused URLs too, which shows that they never reach the program.
            const auto calls = lib.record.take();
            EXPECT_EQ(row.accepted ? 1u : 0u, calls.size()) << row.url;
            if (row.accepted && !calls.empty()) {
                // Without a Start-Position the playback starts at 0, reported as a fraction.
                EXPECT_EQ("play " + row.url + " 0 fraction", calls[0]);
            }
        }
        // The .m3u8 URL is the one accepted row that is classed as hls.
        EXPECT_EQ(1, lib.count("media=hls"));
    }));
}

// A /play URL naming this host's loopback would make the player a client of
// the services listening there: refused unless the sender is on this host
// itself (a loopback peer or one of the host's own addresses). The server
// runs on one side of a veth pair; the remote sender's curl on the other.
TEST(AirplayVideo, LoopbackUrlsAreTakenOnlyFromThisHost) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *url;
        bool loopback;
    };
    const Row rows[] = {
        {"http://127.0.0.1:8000/v.mp4", true},      {"http://127.9.9.9/v.mp4", true},
        {"http://127.1:8000/v.mp4", true},          {"http://2130706433/v.mp4", true},
        {"http://0x7f000001/v.mp4", true},          {"http://0.0.0.0:8000/v.mp4", true},
        {"http://[::1]:8000/v.mp4", true},          {"http://[::ffff:127.0.0.1]/v.mp4", true},
        {"http://localhost:8000/v.mp4", true},      {"https://LOCALHOST./v.mp4", true},
        {"http://cache.localhost/list.m3u8", true}, {"http://192.0.2.9:8000/v.mp4", false},
        {"http://128.0.0.1/v.mp4", false},          {"http://localhost.example/v.mp4", false},
    };
    velvane::testing::NetnsPair pair;
    EXPECT_EQ(0, pair.run_in(velvane::testing::NetnsPair::A, [&] {
        velvane::testing::TempDir dir;
        Library lib;
        // The address of side A on the veth pair, reachable from both sides. A request to it from
        // side A itself still counts as coming from this host.
        const std::string own = "http://" + pair.address(velvane::testing::NetnsPair::A) + ":" +
                                std::to_string(lib.port) + "/play";
        const auto play = [&](const std::string &url, const std::string &target, bool remote) {
            velvane::testing::write_file(dir / "play", text_play(url));
            std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "5", "-H", "Expect:",
                                             "-X", "POST", "-H", "X-Apple-Session-ID: s1",
                                             "--data-binary", "@" + (dir / "play").string(), target};
            // Wraps the same curl command so that it runs on side B. The arguments stay the same,
            // and the sender's side is the only difference between the runs.
            if (remote) argv = pair.command(velvane::testing::NetnsPair::B, argv);
            const auto result = velvane::testing::run_command(argv);
            EXPECT_EQ(0, result.status) << result.output;
            return status_line(result.output);
        };
        for (const Row &row : rows) {
            const std::string remote = play(row.url, own, true);
            EXPECT_EQ(row.loopback ? "HTTP/1.1 400 Unsupported media request" : "HTTP/1.1 200 OK", remote)
                << row.url;
            // Takes the remote call before the local requests are sent, so the count of 2 below
            // belongs to the two local ones alone.
            EXPECT_EQ(row.loopback ? 0u : 1u, lib.record.take().size()) << row.url;
            // From this host, over loopback and over the host's own address.
            EXPECT_EQ("HTTP/1.1 200 OK", play(row.url, lib.base() + "/play", false)) << row.url;
            EXPECT_EQ("HTTP/1.1 200 OK", play(row.url, own, false)) << row.url;
            EXPECT_EQ(2u, lib.record.take().size()) << row.url;
        }
    }));
}

TEST(AirplayVideo, BinaryPlayBodies) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib;
        const char *url = "http://127.0.0.1:8000/v.mp4";
        struct Row {
            const char *name;
            std::string body;
            const char *call;  // null: refused
        };
        // A binary body can give the start in seconds or as a fraction from 0 to 1; with neither
        // it is 0 as a fraction. Seconds must be a finite number, so NaN and the text "90" are
        // refused, and 1e10 is too large. The uuid is optional, but when present it must be text,
        // not empty and shorter than 256 characters. A valid header followed by garbage does not
        // parse.
        const Row rows[] = {
            {"seconds 90",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position-Seconds", plist_new_uint(90));
             }),
             "play http://127.0.0.1:8000/v.mp4 90 seconds"},
            {"seconds 1e10",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position-Seconds", plist_new_real(1e10));
             }),
             nullptr},
            {"seconds NaN",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position-Seconds",
                                     plist_new_real(std::numeric_limits<double>::quiet_NaN()));
             }),
             nullptr},
            {"seconds as text",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position-Seconds", plist_new_string("90"));
             }),
             nullptr},
            {"fraction",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position", plist_new_real(0.5));
                 plist_dict_set_item(d, "uuid", plist_new_string("item-1"));
             }),
             "play http://127.0.0.1:8000/v.mp4 0.5 fraction"},
            {"fraction above 1",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position", plist_new_real(1.5));
             }),
             nullptr},
            {"negative fraction",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "Start-Position", plist_new_real(-0.5));
             }),
             nullptr},
            {"no start",
             bplist([&](plist_t d) { plist_dict_set_item(d, "Content-Location", plist_new_string(url)); }),
             "play http://127.0.0.1:8000/v.mp4 0 fraction"},
            {"no location", bplist([](plist_t d) { plist_dict_set_item(d, "uuid", plist_new_string("i")); }),
             nullptr},
            {"location not text",
             bplist([](plist_t d) { plist_dict_set_item(d, "Content-Location", plist_new_uint(1)); }),
             nullptr},
            {"empty uuid",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "uuid", plist_new_string(""));
             }),
             nullptr},
            {"uuid not text",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "uuid", plist_new_uint(5));
             }),
             nullptr},
            {"uuid of 256",
             bplist([&](plist_t d) {
                 plist_dict_set_item(d, "Content-Location", plist_new_string(url));
                 plist_dict_set_item(d, "uuid", plist_new_string(std::string(256, 'u').c_str()));
             }),
             nullptr},
            {"broken binary", std::string("bplist00") + std::string(40, '\xff'), nullptr},
            {"empty body", "", nullptr},
            {"too long", std::string(65537, 'a'), nullptr},
            {"text with NUL", text_play(url) + std::string(1, '\0'), nullptr},
        };
        for (const auto &row : rows) {
            // The body travels as a std::string, so the zero byte of the "text with NUL" row is
            // sent and counted in Content-Length. The "too long" row has 65537 bytes, one more
            // than 64 KiB.
            const std::string reply = roundtrip(lib.port, request("POST", "/play", "s1", row.body));
            EXPECT_EQ(row.call != nullptr ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Unsupported media request",
                      status_line(reply))
                << row.name;
            const auto calls = lib.record.take();
            EXPECT_EQ(row.call != nullptr ? std::vector<std::string>{row.call} : std::vector<std::string>{},
                      calls)
                << row.name;
        }
        // A session id of 256 characters is refused before anything else.
        EXPECT_EQ("HTTP/1.1 400 Invalid session",
                  status_line(roundtrip(lib.port, request("POST", "/play", std::string(256, 's'),
                                                         text_play(url)))));
    }));
}

TEST(AirplayVideo, ActionTable) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib;
        // Makes item-1 the current item of session s1. The recorded play is thrown away, so the
        // table below sees nothing but stops.
        const auto play_item = [&] {
            const std::string body = bplist([](plist_t d) {
                plist_dict_set_item(d, "Content-Location", plist_new_string("http://h/v.mp4"));
                plist_dict_set_item(d, "uuid", plist_new_string("item-1"));
            });
            EXPECT_EQ("HTTP/1.1 200 OK",
                      status_line(roundtrip(lib.port, request("POST", "/play", "s1", body))));
            lib.record.take();
        };
        // A null type or params leaves that key out. The params node passes to the new dictionary,
        // which frees it, so each node can be used for one action only.
        const auto action = [](const char *type, plist_t params) {
            return bplist([&](plist_t d) {
                if (type != nullptr) plist_dict_set_item(d, "type", plist_new_string(type));
                if (params != nullptr) plist_dict_set_item(d, "params", params);
            });
        };
        // Builds the nesting params, item, uuid. With a null uuid the item is still there but
        // empty, which is a different case from having no item.
        const auto item = [](plist_t uuid) {
            plist_t params = plist_new_dict();
            plist_t entry = plist_new_dict();
            if (uuid != nullptr) plist_dict_set_item(entry, "uuid", uuid);
            plist_dict_set_item(params, "item", entry);
            return params;
        };
        // Has to come before the table: without a saved session the requests would get 409, as the
        // s2 request at the end does.
        play_item();
        struct Row {
            const char *name;
            std::string body;
            std::string status;
            bool stops;
        };
        // The rows run in order and share one session. Structure is checked first: the root and
        // params must be dictionaries and a type must be present. An unsupported type then gives
        // 501. Removing item-2 is answered with 200 but stops nothing. Removing item-1 stops the
        // playback, and doing it again finds no current item, so it is a plain 200.
        const Row rows[] = {
            {"not a plist", "type=playlistRemove", "HTTP/1.1 400 Invalid action", false},
            {"short", "bplist0", "HTTP/1.1 400 Invalid action", false},
            {"array", [] {
                 // This is a well-formed binary list whose root is an array, so the refusal comes
                 // from the type of the root and not from a parsing failure.
                 plist_t array = plist_new_array();
                 char *bin = nullptr;
                 uint32_t length = 0;
                 plist_to_bin(array, &bin, &length);
                 std::string out(bin, length);
                 std::free(bin);
                 plist_free(array);
                 return out;
             }(),
             "HTTP/1.1 400 Invalid action", false},
            {"no params", action("playlistRemove", nullptr), "HTTP/1.1 400 Invalid action", false},
            {"params not a dictionary", action("playlistRemove", plist_new_string("x")),
             "HTTP/1.1 400 Invalid action", false},
            {"no type", action(nullptr, plist_new_dict()), "HTTP/1.1 400 Invalid action", false},
            {"insert", action("playlistInsert", plist_new_dict()), "HTTP/1.1 501 Unsupported action",
             false},
            {"no item", action("playlistRemove", plist_new_dict()), "HTTP/1.1 400 Invalid media item",
             false},
            {"item without uuid", action("playlistRemove", item(nullptr)),
             "HTTP/1.1 400 Invalid media item", false},
            {"empty uuid", action("playlistRemove", item(plist_new_string(""))),
             "HTTP/1.1 400 Invalid media item", false},
            {"uuid not text", action("playlistRemove", item(plist_new_uint(1))),
             "HTTP/1.1 400 Invalid media item", false},
            {"another item", action("playlistRemove", item(plist_new_string("item-2"))), "HTTP/1.1 200 OK",
             false},
            {"the current item", action("playlistRemove", item(plist_new_string("item-1"))),
             "HTTP/1.1 200 OK", true},
            {"the current item again", action("playlistRemove", item(plist_new_string("item-1"))),
             "HTTP/1.1 200 OK", false},
        };
        for (const auto &row : rows) {
            EXPECT_EQ(row.status,
                      status_line(roundtrip(lib.port, request("POST", "/action", "s1", row.body))))
                << row.name;
            // Takes after each row, so a stop is charged to the row that caused it.
            EXPECT_EQ(row.stops ? std::vector<std::string>{"stop"} : std::vector<std::string>{},
                      lib.record.take())
                << row.name;
        }
        // One removal matched the current item. The two with current=0 are item-2 and the repeated
        // item-1.
        EXPECT_EQ(1, lib.count("Video item removed: current=1"));
        EXPECT_EQ(2, lib.count("Video item removed: current=0"));
        EXPECT_EQ(1, lib.count("Video action: type=playlistInsert params=1"));
        EXPECT_GE(lib.count("Video action: type=other params=0"), 3);
        // Another session is inactive.
        EXPECT_EQ("HTTP/1.1 409 Inactive session",
                  status_line(roundtrip(lib.port, request("POST", "/action", "s2",
                                                         action("playlistRemove", plist_new_dict())))));
    }));
}

// The messages a reverse channel received: each head with its body.
std::vector<std::string> messages(const std::string &bytes) {
    // Walks through the bytes one message at a time: the blank line ends the head, Content-Length
    // gives the size of the body, and the next message starts right after it.
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        const size_t head = bytes.find("\r\n\r\n", at);
        if (head == std::string::npos) break;
        size_t length = 0;
        const size_t field = bytes.find("Content-Length: ", at);
        // A field found beyond the end of this head belongs to a later message and is ignored, so
        // a head without the field, such as a 101 reply may be, has no body. 16 is the length of
        // "Content-Length: ".
        if (field != std::string::npos && field < head) length = std::stoul(bytes.substr(field + 16));
        // A message whose body has not fully arrived is left out, so the counts in the tests are
        // of complete messages.
        if (bytes.size() < head + 4 + length) break;
        out.push_back(bytes.substr(at, head + 4 + length - at));
        at = head + 4 + length;
    }
    return out;
}

// A reverse channel opened with the C++ client: 101 checked.
void open_reverse(Client &channel, const std::string &session) {
    // An ASSERT here returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(channel.connected());
    ASSERT_TRUE(channel.send("POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
                             "X-Apple-Session-ID: " + session + "\r\nContent-Length: 0\r\n\r\n"));
    // The 101 reply stays in the client's received bytes and counts as the first message, so the
    // first event of a channel is at index 1.
    const std::string reply = channel.read_replies(1);
    ASSERT_EQ(0u, reply.find("HTTP/1.1 101 Switching Protocols\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Connection: Upgrade\r\n"));
    EXPECT_NE(std::string::npos, reply.find("Upgrade: PTTH/1.0\r\n"));
}

struct Event {
    // A session without a header is empty, while the other three read "(none)" when the key is
    // absent from the property list.
    std::string session, state, reason, category;
};

Event parse_event(const std::string &message) {
    Event event;
    EXPECT_EQ(0u, message.find("POST /event HTTP/1.1\r\n")) << message;
    EXPECT_NE(std::string::npos, message.find("Content-Type: text/x-apple-plist+xml\r\n"));
    const size_t field = message.find("X-Apple-Session-ID: ");
    if (field != std::string::npos) {
        // 20 is the length of "X-Apple-Session-ID: ". The value runs from there to the end of the
        // line, hence the position of the line end minus the start of the field minus 20.
        event.session = message.substr(field + 20, message.find("\r\n", field) - field - 20);
    }
    const Plist list(body_of(message));
    event.state = list.text("state");
    event.reason = list.text("reason");
    event.category = list.text("category");
    return event;
}

TEST(AirplayVideo, ReverseChannelEventsAndTheirRules) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(2);  // a 2 s idle limit: the channel must outlive it
        Client channel(lib.port);
        open_reverse(channel, "s1");
        EXPECT_EQ(1, lib.count("Video reverse: connection_type=2 saved_session=1"));
        // Nothing is pushed before a /play saved the session.
        EXPECT_EQ(1u, messages(channel.read_replies(2, 1000ms)).size());
        Client other_session(lib.port);
        open_reverse(other_session, "s9");
        // A plain connection that goes quiet after one reply. Its closing later marks the moment
        // when the idle limit has taken effect.
        Client idle(lib.port);
        ASSERT_TRUE(idle.send(request("GET", "/server-info", "")));
        idle.read_replies(1);

        // Set before the /play, so the first event the server sends already says "playing".
        lib.record.state = 1;
        const std::string play = request("POST", "/play", "s1", text_play("http://h/v.mp4"));
        ASSERT_EQ("HTTP/1.1 200 OK", status_line(roundtrip(lib.port, play)));
        // Both channels, s1 and s9, were open when the /play arrived; the one of s9 is closed as a
        // result of it.
        EXPECT_EQ(1, lib.count("reverse_count=2"));
        // Waits for two messages in total: the 101 and the first event.
        std::vector<std::string> got = messages(channel.read_replies(2));
        ASSERT_EQ(2u, got.size());
        Event event = parse_event(got[1]);
        EXPECT_EQ("s1", event.session);
        EXPECT_EQ("video", event.category);
        EXPECT_EQ("playing", event.state);
        EXPECT_EQ("(none)", event.reason);
        // The sender's answer on the channel is only logged.
        ASSERT_TRUE(channel.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        // The other session's channel was closed by the new session's play.
        EXPECT_TRUE(other_session.closed_within(3s));

        // Past the idle limit: the idle connection goes, the channel stays.
        EXPECT_TRUE(idle.closed_within(5s));
        // Adds to the time the channel has been quiet, so it is clearly past the 2 s limit when
        // the next event has to get through.
        std::this_thread::sleep_for(1500ms);
        lib.record.state = 4;
        got = messages(channel.read_replies(3, 5s));
        ASSERT_EQ(3u, got.size()) << channel.received();
        event = parse_event(got[2]);
        EXPECT_EQ("stopped", event.state);
        EXPECT_EQ("ended", event.reason);
        // No repeat of an unchanged state.
        EXPECT_EQ(3u, messages(channel.read_replies(4, 2500ms)).size());
        EXPECT_GE(lib.count("Video event: socket="), 2);
        // Has to be counted here, because the /play below makes the server send the same event
        // once more.
        EXPECT_EQ(1, lib.count("state=stopped reason=ended"));

        // A new /play of the same session starts the channel from scratch.
        ASSERT_EQ("HTTP/1.1 200 OK", status_line(roundtrip(lib.port, play)));
        got = messages(channel.read_replies(4, 5s));
        ASSERT_EQ(4u, got.size());
        EXPECT_EQ("ended", parse_event(got[3]).reason);

        // A shown photo stops the push.
        ASSERT_EQ("HTTP/1.1 200 OK",
                  status_line(roundtrip(lib.port, request("PUT", "/photo", "s1", "jpeg"))));
        // The change to "paused" would normally cause an event. The count staying at four shows
        // that the photo ended the pushing.
        lib.record.state = 2;
        EXPECT_EQ(4u, messages(channel.read_replies(5, 2500ms)).size());
        // The next /play of the session resumes it.
        ASSERT_EQ("HTTP/1.1 200 OK", status_line(roundtrip(lib.port, play)));
        // The state was already 2 before this /play, so the fifth message is the one held back
        // during the photo.
        got = messages(channel.read_replies(5, 5s));
        ASSERT_EQ(5u, got.size());
        EXPECT_EQ("paused", parse_event(got[4]).state);

        // Teardown: stopping the library closes the channel.
        raop_destroy(lib.raop);
        // The destructor of lib destroys its raop again, so the pointer is cleared. Destroying
        // null is accepted.
        lib.raop = nullptr;
        EXPECT_TRUE(channel.closed_within(3s));
    }));
}

TEST(AirplayVideo, OnlyTheSavedSessionsChannelOutlivesTheIdleLimit) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(2);
        lib.record.state = 1;
        // Here the /play comes before the channels are opened, the reverse order of the test
        // above.
        ASSERT_EQ("HTTP/1.1 200 OK",
                  status_line(roundtrip(lib.port, request("POST", "/play", "s1",
                                                         text_play("http://h/v.mp4")))));
        Client channel(lib.port);
        open_reverse(channel, "s1");
        Client stranger(lib.port);
        open_reverse(stranger, "s2");
        // A channel opened during playback gets the current state without waiting for a change:
        // the 101 and one event.
        EXPECT_EQ(2u, messages(channel.read_replies(2)).size());
        // The channel of another session is not exempt; the saved one's is.
        EXPECT_TRUE(stranger.closed_within(6s));
        // The other session's channel received its 101 and no event of s1.
        EXPECT_EQ(1u, messages(stranger.received()).size());
        // This channel was opened before the stranger's, so it has been past the limit for at
        // least as long and is kept because its session is the saved one.
        EXPECT_FALSE(channel.closed_within(1500ms));
        lib.record.state = 2;
        // An event that still arrives proves that the channel works, which an open socket alone
        // would not.
        const auto got = messages(channel.read_replies(3, 5s));
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ("paused", parse_event(got[2]).state);
    }));
}

// Reverse channels of the playing session outlive the idle limit, so a
// session keeps only its two newest: twelve opened one after another (from
// twelve hosts) leave two, and a new sender gets a slot at once.
TEST(AirplayVideo, ASessionKeepsOnlyItsNewestReverseChannels) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(2);
        lib.record.state = 1;
        ASSERT_EQ("HTTP/1.1 200 OK",
                  status_line(roundtrip(lib.port, request("POST", "/play", "s1",
                                                         text_play("http://h/v.mp4")))));
        std::vector<std::unique_ptr<Client>> channels;
        for (int i = 0; i < 12; ++i) {
            const std::string source = "127.0.0." + std::to_string(10 + i);
            channels.push_back(std::make_unique<Client>(lib.port, false, source.c_str()));
            open_reverse(*channels.back(), "s1");
        }
        // 12 opened minus the 2 that are kept leaves 10, and those are the oldest, with indices 0
        // to 9. One log line each is expected below.
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(channels[static_cast<size_t>(i)]->closed_within(3s)) << i;
        }
        EXPECT_EQ(10, lib.count("Closing an older reverse channel of the same session"));
        const auto start = std::chrono::steady_clock::now();
        // Comes from yet another address while the two channels stay open, and must be answered
        // within 2 seconds, without waiting for a connection to time out.
        Client fresh(lib.port, false, "127.0.0.99");
        ASSERT_TRUE(fresh.send(request("GET", "/server-info", "")));
        EXPECT_EQ(0u, fresh.read_replies(1, 2s).find("HTTP/1.1 200 OK"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // The two newest stay past the idle limit and get the session's events.
        EXPECT_FALSE(channels[10]->closed_within(3s));
        // The 3 s wait on the line above has already taken both channels past the limit, so a
        // short look is enough.
        EXPECT_FALSE(channels[11]->closed_within(100ms));
        // At least the 101 and one event.
        EXPECT_GE(messages(channels[11]->received()).size(), 2u);
    }));
}

TEST(AirplayVideo, HostileRequests) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib;
        // Extreme values from the program still give a complete /scrub body.
        lib.record.duration = std::numeric_limits<double>::max();
        lib.record.position = std::numeric_limits<double>::quiet_NaN();
        ASSERT_EQ("HTTP/1.1 200 OK",
                  status_line(roundtrip(lib.port, request("POST", "/play", "s1",
                                                         text_play("http://h/v.mp4")))));
        std::string reply = roundtrip(lib.port, request("GET", "/scrub", "s1"));
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(reply));
        const std::string body = body_of(reply);
        EXPECT_EQ(0u, body.find("duration: 1797693134862315"));
        // NaN is printed as "nan" and does not suppress the line or make the request fail.
        EXPECT_NE(std::string::npos, body.find("\r\nposition: nan\r\n"));
        reply = roundtrip(lib.port, request("GET", "/playback-info", "s1"));
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(reply));
        // The same extreme values must still give a property list that parses.
        EXPECT_NE(nullptr, Plist(body_of(reply)).root);

        // A burst of pipelined requests on one connection is answered in order.
        Client burst(lib.port);
        std::string bytes;
        // Sent in one piece on one connection. Each request says Content-Length: 0, which is what
        // lets the server find the start of the next.
        for (int i = 0; i < 200; ++i) {
            bytes += request("POST", "/scrub?position=" + std::to_string(i), "s1");
        }
        ASSERT_TRUE(burst.send(bytes));
        const auto replies = messages(burst.read_replies(200, 10s));
        // Counts complete messages, so a reply that was cut short or merged with another one would
        // be missing here.
        EXPECT_EQ(200u, replies.size());
        const auto calls = lib.record.take();
        ASSERT_EQ(201u, calls.size());  // the play, then 200 seeks
        // The total and the last call together show that no seek was lost and that the burst ended
        // with the final request.
        EXPECT_EQ("seek 199", calls.back());

        // Requests of no meaning get their refusals, and the server goes on.
        struct Row {
            std::string bytes, status;
        };
        // The session is checked before the path: an unknown path gets 501 with a session and 400
        // without one. A position of 1e308 fails as text because of its exponent, and 300 digits
        // fail by their size. A body with a start but no location is refused like one with a bad
        // URL. Session s7 is well formed but not the saved one, hence 409.
        const Row rows[] = {
            {request("GET", "/nothing", "s1"), "HTTP/1.1 501 Not Implemented"},
            {request("GET", "/nothing", ""), "HTTP/1.1 400 Invalid session"},
            {request("POST", "/scrub?position=1e308", "s1"), "HTTP/1.1 400 Unsupported playback value"},
            {request("POST", "/rate?value=" + std::string(300, '1'), "s1"),
             "HTTP/1.1 400 Unsupported playback value"},
            {request("POST", "/play", "s1", text_play("http://h/" + std::string(9000, 'h'))),
             "HTTP/1.1 400 Unsupported media request"},
            {request("POST", "/play", "s1", "Start-Position: 0.5\r\n"),
             "HTTP/1.1 400 Unsupported media request"},
            {request("POST", "/reverse", ""), "HTTP/1.1 400 Invalid session"},
            {request("POST", "/getProperty?volume", "s7"), "HTTP/1.1 409 Inactive session"},
            {request("POST", "/setProperty?colour", "s1"), "HTTP/1.1 501 Not Implemented"},
        };
        for (const auto &row : rows) {
            EXPECT_EQ(row.status, status_line(roundtrip(lib.port, row.bytes))) << row.bytes.substr(0, 60);
        }
        // The name is logged although s7 was refused with 409, so logging comes before the session
        // check. The unknown "colour" appears as "other" and its text is not written to the log.
        EXPECT_EQ(1, lib.count("Video property: name=volume"));
        EXPECT_EQ(1, lib.count("Video property: name=other"));
        // The /reverse request without a session was refused, so the connection must not have been
        // switched over.
        EXPECT_EQ(0, lib.count("upgraded to PTTH"));
        // A host-only HTTP/1.1 request reaches the video handler, without "Server".
        reply = roundtrip(lib.port, "GET /server-info HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK", status_line(reply));
        EXPECT_EQ(std::string::npos, reply.find("Server:"));
        // The path does not help here: without a session header it is refused like the other
        // unknown paths, whereas /server-info above needs none.
        reply = roundtrip(lib.port, "GET /playlist.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 400 Invalid session", status_line(reply));
    }));
}

}  // namespace

/*
 * Starts the receiver library in a fresh network namespace, runs a Python sender script against
 * its port, and compares two views of each exchange: the JSON event lines the script prints and
 * the callback calls kept in a Record. Library ties a record to one raop handle; run_once runs a
 * subcommand to completion and events_of picks its events out of the output. The two table tests
 * share one Library across their rows, so each row drains the record before the next begins. The
 * last test keeps the sender running while it changes the state that the playback query reports.
 */
#include "airplay/session/raop.h"

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// The HTTP/1.1 side of the AirPlay port against the independent Python
// sender: /play in both body forms, /photo and the reverse event channel,
// recorded through the slots the program would fill in.

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;

const char kSession[] = "0E0F7A6B-1D2C-4B3A-9F8E-7D6C5B4A3921";  // the sender's default

// What the slots saw, and what query_playback answers. Guarded by `lock`
// (the slots run on the server thread); `state` is read there too.
struct Record {
    std::mutex lock;
    std::vector<std::string> calls;
    // Atomic rather than guarded by the lock: the reverse test stores a new value while the server
    // thread may be loading it in query_playback.
    std::atomic<int> state{1};

    void add(const std::string &call) {
        std::lock_guard guard(lock);
        calls.push_back(call);
    }
    // Swaps the list out under the lock, so each call is handed back once and the next table row
    // starts from an empty record.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // The context must be the Record pointer that recording_table stored; nothing checks the cast.
    static Record &of(void *context) { return *static_cast<Record *>(context); }
};

// %g drops trailing zeros, so the start positions 0.25, 90 and 0 print just as the expected
// strings spell them.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The lambdas capture nothing and reach the record through the context pointer, so the record has
// to outlive the library that uses this table.
raop_callbacks recording_table(Record &record) {
    raop_callbacks c{};
    c.context = &record;
    c.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
    c.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
    // One slot serves both body forms; the flag tells whether start is a fraction of the length or
    // a number of seconds, and the recorded text keeps that unit so a mix-up fails the comparison.
    c.on_url_play = [](void *context, const char *url, double start, bool fraction) {
        Record::of(context).add(std::string("play ") + url + " " + number(start) +
                                (fraction ? " fraction" : " seconds"));
    };
    // The key "missing" is the one that gets a null answer, which the 412 row of the photo test
    // relies on. Other keys get a fresh heap copy of a fixed path, and a display request is
    // expected to pass that same path on to show_photo.
    c.photo_request = [](void *context, const char *action, const char *key, const char *,
                         const char *, int length) -> char * {
        Record::of(context).add(std::string("photo ") + action + " key=" + key +
                                " bytes=" + std::to_string(length));
        return std::strcmp(key, "missing") == 0 ? nullptr : strdup("/photos/shown");
    };
    c.show_photo = [](void *context, const char *path) { Record::of(context).add(std::string("show ") + path); };
    // Duration and position stay fixed, so between two queries only the state can differ. That
    // lets the reverse test tie its second event to the change of state alone.
    c.query_playback = [](void *context, raop_playback_info *info) {
        info->state = Record::of(context).state.load();
        info->duration = 100;
        info->position = 5;
    };
    return c;
}

// A started library with URL video on, in the caller's namespace.
struct Library {
    Record record;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    Library() {
        const raop_callbacks callbacks = recording_table(record);
        raop = raop_init(&callbacks);
        raop_set_plist(raop, "hls", 1);
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // The two calls signal success differently: loading the identity returns 0, starting the
        // server returns 1. The port goes in as 0 and is afterwards the one the senders are told
        // to connect to.
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    // The destructor body runs before the members are destroyed, so a slot called during shutdown
    // still finds a live Record.
    ~Library() { raop_destroy(raop); }
};

std::vector<std::string> sender_argv(const std::string &command, uint16_t port,
                                     const std::vector<std::string> &extra) {
    // Without VL_SOURCE_DIR the script is looked up relative to the working directory.
    const char *root = std::getenv("VL_SOURCE_DIR");
    std::vector<std::string> argv = {velvane::testing::debian_python3(),
                                     std::string(root ? root : ".") + "/tests/peers/airplay_sender.py",
                                     command, "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Lines that do not start with a brace are passed over, and malformed JSON is discarded instead of
// throwing. The brace check also means that whatever parses is an object, which value() requires.
std::vector<Json> events_of(const Process &sender, const std::string &name) {
    std::vector<Json> out;
    for (const auto &line : sender.lines()) {
        if (line.empty() || line[0] != '{') continue;
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == name) out.push_back(std::move(j));
    }
    return out;
}

// One run of a subcommand that prints a single `name` event: that event.
Json run_once(const std::string &command, const std::string &name, uint16_t port,
              const std::vector<std::string> &extra) {
    Process sender(ProcessOptions{sender_argv(command, port, extra), {}, std::nullopt, "airplay_sender"});
    // Exit code 0 is demanded for refused requests too, which is why the table tests tell the
    // script which status to expect.
    const auto status = sender.wait_for_exit(30s);
    sender.stop();
    EXPECT_EQ(std::optional<int>(0), status);
    const auto events = events_of(sender, name);
    // With no match or several, the caller gets an empty object. Its lookups then fall back to 0
    // and an empty reason, so the row fails on the status comparison rather than on an exception.
    return events.size() == 1 ? events[0] : Json::object();
}

// An accepted row must produce exactly one play call. A refused row must produce none, so a bad
// URL or start position has to be turned down before on_url_play is reached.
TEST(AirplayVideoPeer, PlayRequestsFromThePythonSender) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *status;  // status and reason
        const char *call;    // null: the program hears nothing
    };
    const std::string movie = "http://127.0.0.1/movie.mp4";
    const Row rows[] = {
        {"text, a quarter in", {"--url", movie, "--start", "0.25"}, "200 OK",
         "play http://127.0.0.1/movie.mp4 0.25 fraction"},
        {"text, start 2", {"--url", movie, "--start-text", "2"}, "400 Unsupported media request", nullptr},
        {"text, start inf", {"--url", movie, "--start-text", "inf"}, "400 Unsupported media request", nullptr},
        {"binary, 90 s", {"--url", movie, "--binary", "--start-seconds", "90"}, "200 OK",
         "play http://127.0.0.1/movie.mp4 90 seconds"},
        {"binary, 1e10 s", {"--url", movie, "--binary", "--start-seconds", "1e10"},
         "400 Unsupported media request", nullptr},
        {"user in the authority", {"--url", "http://user@h/x"}, "400 Unsupported media request", nullptr},
        {"port 0", {"--url", "http://h:0/x"}, "400 Unsupported media request", nullptr},
        {"port 65536", {"--url", "http://h:65536/x"}, "400 Unsupported media request", nullptr},
        {"unclosed bracket", {"--url", "http://[::1/x"}, "400 Unsupported media request", nullptr},
        {"a space", {"--url", "http://h/a b"}, "400 Unsupported media request", nullptr},
        {"IPv6 literal with a port", {"--url", "https://[::1]:8080/x"}, "200 OK",
         "play https://[::1]:8080/x 0 fraction"},
    };
    // The library and the senders all run inside the callable, so they share the new namespace and
    // its loopback.
    EXPECT_EQ(0, run_in_new_netns([&] {
        Library lib;
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<std::string> args = row.args;
            // atoi stops at the first non-digit, so "400 Unsupported media request" gives 400; the
            // full string is still compared below, reason included.
            const int expected = std::atoi(row.status);
            if (expected != 200) args.insert(args.end(), {"--expect-status", std::to_string(expected)});
            const Json play = run_once("play", "play", lib.port, args);
            EXPECT_EQ(row.status, std::to_string(play.value("status", 0)) + " " + play.value("reason", ""));
            const auto calls = lib.record.take();
            if (row.call != nullptr) {
                EXPECT_EQ(std::vector<std::string>{row.call}, calls);
            } else {
                // The streamed front() is evaluated only when the expectation fails, so it does
                // not run on an empty vector.
                EXPECT_TRUE(calls.empty()) << calls.front();
            }
        }
    }));
}

TEST(AirplayVideoPeer, PhotoRequestsFromThePythonSender) {
    VL_REQUIRE_ROOT();
    velvane::testing::TempDir dir;
    const auto jpeg = dir / "photo.jpg";
    // Four leading bytes and 996 filler bytes make 1000, the length the cacheOnly row expects the
    // slot to be given.
    velvane::testing::write_file(jpeg, std::string("\xFF\xD8\xFF\xE0") + std::string(996, 'j'));
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *status;
        std::vector<std::string> calls;
    };
    // The two 400 and 412 rows differ in how far they get: displayCached with a body is refused
    // before the slot is asked, while the unknown key reaches the slot and is refused because of
    // its null answer.
    const Row rows[] = {
        {"display", {"--file", jpeg.string()}, "200 OK", {"show /photos/shown"}},
        {"displayCached with a body", {"--action", "displayCached", "--key", "k1", "--file", jpeg.string()},
         "400 Invalid photo request", {}},
        {"displayCached of an unknown key", {"--action", "displayCached", "--key", "missing"},
         "412 Photo unavailable", {"photo displayCached key=missing bytes=0"}},
        {"cacheOnly", {"--action", "cacheOnly", "--key", "k2", "--file", jpeg.string()}, "200 OK",
         {"photo cacheOnly key=k2 bytes=1000"}},
    };
    EXPECT_EQ(0, run_in_new_netns([&] {
        Library lib;
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<std::string> args = row.args;
            const int expected = std::atoi(row.status);
            if (expected != 200) args.insert(args.end(), {"--expect-status", std::to_string(expected)});
            const Json photo = run_once("photo", "photo", lib.port, args);
            EXPECT_EQ(row.status, std::to_string(photo.value("status", 0)) + " " + photo.value("reason", ""));
            auto calls = lib.record.take();
            // Only the shown path matters for a display; the request slot may come first.
            if (row.calls.size() == 1 && row.calls[0].rfind("show ", 0) == 0) {
                // Applies only where a show call is the single expectation; the cacheOnly and
                // unknown-key rows still have their photo calls compared in full.
                std::erase_if(calls, [](const std::string &c) { return c.rfind("photo ", 0) == 0; });
            }
            EXPECT_EQ(row.calls, calls);
        }
    }));
}

TEST(AirplayVideoPeer, TheReverseChannelCarriesPlayingThenEnded) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        // Set before the sender starts, so the first playback query already reports the state
        // expected as "playing".
        lib.record.state = 1;
        Process sender(ProcessOptions{sender_argv("reverse", lib.port,
                                                  {"--url", "http://127.0.0.1/movie.mp4", "--duration", "6"}),
                                      {},
                                      std::nullopt,
                                      "airplay_sender"});
        // The state may change only after the first event has arrived. Changed earlier, the
        // playing state might never be reported and the count of two events would not hold.
        ASSERT_TRUE(wait_until([&] { return !events_of(sender, "reverse_event").empty(); }, 15s));
        lib.record.state = 4;  // the program's player reached the end
        const auto status = sender.wait_for_exit(30s);
        sender.stop();
        EXPECT_EQ(std::optional<int>(0), status);

        const auto reverse = events_of(sender, "reverse");
        ASSERT_EQ(1u, reverse.size());
        // A 101 reply switches the connection over; from then on the library sends the requests on
        // it, as the POST lines checked below show.
        EXPECT_EQ(101, reverse[0].value("status", 0));
        EXPECT_EQ("PTTH/1.0", reverse[0].value("upgrade", ""));
        const auto plays = events_of(sender, "play");
        ASSERT_EQ(1u, plays.size());
        EXPECT_EQ(200, plays[0].value("status", 0));

        // Two events only: an unchanged state is not sent again.
        const auto events = events_of(sender, "reverse_event");
        ASSERT_EQ(2u, events.size());
        for (const auto &e : events) {
            EXPECT_EQ("POST /event HTTP/1.1", e.value("request", ""));
            EXPECT_EQ(kSession, e["headers"].value("X-Apple-Session-ID", ""));
            EXPECT_EQ("video", e.value("category", ""));
        }
        EXPECT_EQ("playing", events[0].value("state", ""));
        EXPECT_EQ("stopped", events[1].value("state", ""));
        EXPECT_EQ("ended", events[1].value("reason", ""));
        const auto done = events_of(sender, "reverse_done");
        ASSERT_EQ(1u, done.size());
        // The default is false, so an event without the field fails as well.
        EXPECT_TRUE(done[0].value("still_open", false));
    }));
}

}  // namespace

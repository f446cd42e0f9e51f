/*
 * Checks that the logger thins out repeated error and warning lines, first directly and then
 * through a running server. Each test collects what the logger passes to its sink, takes the
 * collected lines and compares their number or text. The direct tests vary level, window length
 * and number of distinct formats. The last one sends the same bad request over many connections
 * inside a separate network namespace and counts the error lines that result.
 */
#include "airplay/base/logger.h"

#include "airplay/session/raop_internal.h"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using airplay_test::RtspSender;
using velvane::testing::run_in_new_netns;
using namespace std::chrono_literals;

struct Lines {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;  // guarded by lock

    // Static, so it fits the logger's plain function pointer; the context argument brings the
    // object back. The message is copied into a string, so it need not outlive the call.
    static void sink(void *context, int level, const char *message) {
        auto *self = static_cast<Lines *>(context);
        std::lock_guard guard(self->lock);
        self->lines.emplace_back(level, message);
    }
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard guard(lock);
        // Moves the lines out and leaves an empty list under one lock, so a second take returns
        // only what was logged since.
        return std::exchange(lines, {});
    }
};

// Ties a logger to its collector. The destructor body frees the logger before the lines member is
// destroyed, so the sink's context stays valid for as long as the logger exists.
struct Log {
    airlog *log = airlog_new();
    Lines lines;
    explicit Log(int level) {
        airlog_set_level(log, level);
        airlog_set_sink(log, Lines::sink, &lines);
    }
    ~Log() { airlog_free(log); }
};

// The same call site a thousand times: one format, as a handler writes it.
void thousand(airlog *log, int level) {
    for (int i = 0; i < 1000; ++i) {
        // The number changes on every call while the format does not, so limiting that compared
        // finished messages would find no repeats here.
        airlog_write(log, level, "request %d refused", i);
    }
}

TEST(AirplayLogger, RepeatsOfOneKindAreWrittenOncePerWindow) {
    // Limiting shows only for errors and warnings with a nonzero window and a configured level
    // other than debug; the other rows expect all 1000 lines.
    struct Row {
        const char *name;
        int configured;
        int level;
        int window_ms;  // -1: the default
        size_t written;
    } rows[] = {
        {"errors, default window", AIRLOG_INFO, AIRLOG_ERR, -1, 1},
        {"warnings, default window", AIRLOG_WARNING, AIRLOG_WARNING, -1, 1},
        {"info lines are not peer floods' concern", AIRLOG_INFO, AIRLOG_INFO, -1, 1000},
        {"debug tracing writes every line", AIRLOG_DEBUG, AIRLOG_ERR, -1, 1000},
        {"no window", AIRLOG_INFO, AIRLOG_ERR, 0, 1000},
    };
    for (const Row &row : rows) {
        Log log(row.configured);
        // A row with -1 skips the setter and so tests the built-in window, while 0 is passed on
        // and turns limiting off.
        if (row.window_ms >= 0) airlog_set_repeat_window(log.log, row.window_ms);
        thousand(log.log, row.level);
        const auto lines = log.lines.take();
        // Must stop the test on a mismatch, because lines[0] is read next and an empty list has no
        // such element.
        ASSERT_EQ(row.written, lines.size()) << row.name;
        EXPECT_EQ("request 0 refused", lines[0].second) << row.name;
    }
}

TEST(AirplayLogger, TheNextLineAfterTheWindowCountsThoseLeftOut) {
    Log log(AIRLOG_INFO);
    airlog_set_repeat_window(log.log, 300);
    // Request 0 is written and 1 to 999 are held back, which gives the 999 expected below. The
    // loop has to finish within the 300 ms window, or a further line would appear.
    thousand(log.log, AIRLOG_ERR);
    airlog_write(log.log, AIRLOG_ERR, "another kind %d", 1);
    // Longer than the 300 ms window, so the next line of each kind is due to be written again.
    std::this_thread::sleep_for(350ms);
    // Written from another place than the loop in thousand, yet counted as the same kind because
    // the format is the same. It opens a new window, in which request 1001 is held back.
    airlog_write(log.log, AIRLOG_ERR, "request %d refused", 1000);
    airlog_write(log.log, AIRLOG_ERR, "request %d refused", 1001);
    // No line of this kind was held back, so it comes out without a count.
    airlog_write(log.log, AIRLOG_ERR, "another kind %d", 2);
    const auto lines = log.lines.take();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("request 0 refused", lines[0].second);
    EXPECT_EQ("another kind 1", lines[1].second);
    EXPECT_EQ("request 1000 refused (999 more like this left out)", lines[2].second);
    EXPECT_EQ("another kind 2", lines[3].second);
}

TEST(AirplayLogger, ManyKindsStayWithinTheTableAndEachIsLimited) {
    Log log(AIRLOG_INFO);
    // 100 call sites, 20 lines each: more kinds than the table holds, each
    // kind seen again right after its first line.
    static const char *const formats[] = {
#define F10(p) p "0 %d", p "1 %d", p "2 %d", p "3 %d", p "4 %d", p "5 %d", p "6 %d", p "7 %d", p "8 %d", p "9 %d"
        F10("a"), F10("b"), F10("c"), F10("d"), F10("e"), F10("f"), F10("g"), F10("h"), F10("i"), F10("j"),
#undef F10
    };
    for (const char *format : formats) {
        // The repeats of one format follow each other directly, so its entry has to last only
        // until the next call, not through the other 99 formats.
        for (int i = 0; i < 20; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // The format is a variable here, which the disabled warning would report; each one
            // holds a single %d, matching the int argument.
            airlog_write(log.log, AIRLOG_ERR, format, i);
#pragma GCC diagnostic pop
        }
    }
    // Of 2000 calls, one line per format remains; the other 19 are held back even when the table
    // has to reuse entries.
    EXPECT_EQ(100u, log.lines.take().size());
}

// The server's per-request error lines, a thousand hostile requests of
// each kind: a few lines in all, and the server still serves.
TEST(AirplayLogger, AThousandHostileRequestsWriteAFewLines) {
    // Creating a network namespace needs elevated rights on Linux.
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        struct Row {
            const char *name;
            std::string request;
        } rows[] = {
            {"unknown playlist", "GET /x.m3u8 HTTP/1.0\r\n\r\n"},
            {"short pair-setup", "POST /pair-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1\r\n\r\nx"},
        };
        for (const Row &row : rows) {
            // Declared before the server in each row and read after raop_destroy, so the sink has
            // a valid target throughout and lines written during shutdown are included.
            Lines lines;
            raop_callbacks cb{};
            cb.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
            cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
            raop_t *raop = raop_init(&cb);
            ASSERT_NE(nullptr, raop);
            // As the program sets it up.
            raop_set_log_callback(raop, Lines::sink, &lines);
            // Info rather than debug, because at debug level repeats are not limited and the upper
            // bound below would not hold.
            raop_set_log_level(raop, AIRLOG_INFO);
            raop_set_plist(raop, "hls", 1);
            ASSERT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
            uint16_t port = 0;
            ASSERT_EQ(1, raop_start_httpd(raop, &port));
            for (int i = 0; i < 1000; ++i) {
                // A new sender for each request, so the limit has to hold across connections and
                // not just within one.
                RtspSender sender(port);
                ASSERT_TRUE(sender.connected()) << row.name << " " << i;
                sender.exchange(row.request);
            }
            RtspSender probe(port);
            EXPECT_EQ(200, probe.request("OPTIONS", "*").code) << row.name;
            raop_destroy(raop);
            size_t errors = 0;
            for (const auto &[level, text] : lines.take()) {
                // Levels numerically above warning are left out of the count, since info lines are
                // not limited.
                errors += level <= AIRLOG_WARNING ? 1 : 0;
            }
            // The lower bound shows that the request did reach a path that logs an error. The
            // upper bound leaves room for a window that expires during the thousand connections
            // and lets another line through.
            EXPECT_GE(errors, 1u) << row.name;
            EXPECT_LE(errors, 3u) << row.name;
        }
    }));
}

}  // namespace

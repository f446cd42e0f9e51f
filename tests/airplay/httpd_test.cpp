/*
 * Tests the HTTP and RTSP server from the inside out: the parser fed with raw bytes, the reply
 * builder, the logger, then a running server reached over loopback sockets. The server tests start
 * a Server in a network namespace, mostly through with_server, and act on it as one or more
 * Clients. They judge it by the bytes received, by whether and when a connection closes, and by
 * what the server's recorder counted or logged. That recorder accumulates for as long as its
 * Server lives, so counts and log checks within one test depend on the order of the steps.
 * Deadlines and limits are set on the server before the connections they are meant for.
 */
#include "airplay/net/httpd.h"
#include "airplay/net/httpd_internal.h"

#include "airplay/base/logger.h"
#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"
#include "tests/airplay/httpd_test_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace airplay_test;
using namespace std::chrono_literals;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;

// Opens the folder to list it, so for /proc/self/fd the iterator's own descriptor is among the
// entries. That cancels out as long as a count is compared with another one taken the same way. A
// folder that cannot be opened throws.
size_t count_entries(const char *folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder)) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------- parser

struct ParseCase {
    const char *name;
    std::string bytes;
    int error;  // 0: parsed
    // False together with error 0 means the parser wants more bytes, which is not a failure.
    bool complete;
    // A null here demands that the accessor returns null too. The method is compared in every row,
    // the URL and protocol just in rows without an error.
    const char *method, *url, *protocol;
};

// Two rows need a closer look. "head not finished" lacks the blank line, so its URL and protocol
// are known but its method is still null. The last row's URL is a slash plus 8192 letters, 8193
// bytes, and must be refused.
const ParseCase kParse[] = {
    {"rtsp options", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, true, "OPTIONS", "*", "RTSP/1.0"},
    {"http get", "GET /server-info HTTP/1.1\r\nHost: x\r\n\r\n", 0, true, "GET", "/server-info",
     "HTTP/1.1"},
    {"http/1.0 host only", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", 0, true, "GET", "/", "HTTP/1.0"},
    {"rtsp describe reaches the dispatcher", "DESCRIBE rtsp://x/y RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0,
     true, "DESCRIBE", "rtsp://x/y", "RTSP/1.0"},
    {"post with body", "POST /pair-setup RTSP/1.0\r\nContent-Length: 3\r\n\r\nabc", 0, true, "POST",
     "/pair-setup", "RTSP/1.0"},
    {"reverse upgrade is complete",
     "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n", 0, true, "POST",
     "/reverse", "HTTP/1.1"},
    {"rtsp flush", "FLUSH rtsp://x RTSP/1.0\r\nCSeq: 4\r\n\r\n", 0, true, "FLUSH", "rtsp://x",
     "RTSP/1.0"},
    {"rtsp teardown", "TEARDOWN rtsp://x RTSP/1.0\r\nCSeq: 5\r\n\r\n", 0, true, "TEARDOWN",
     "rtsp://x", "RTSP/1.0"},
    {"rtsp get info", "GET /info RTSP/1.0\r\nCSeq: 6\r\n\r\n", 0, true, "GET", "/info",
     "RTSP/1.0"},
    {"http put photo", "PUT /photo HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 0, true, "PUT",
     "/photo", "HTTP/1.1"},
    {"head not finished", "SETUP rtsp://x RTSP/1.0\r\nCSeq: 3\r\n", 0, false, nullptr,
     "rtsp://x", "RTSP/1.0"},
    {"unknown method", "FOO / RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, false, nullptr, nullptr, nullptr},
    {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 1, false, nullptr, nullptr, nullptr},
    {"url of 8193 bytes", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n", 1, false,
     nullptr, nullptr, nullptr},
};

TEST(AirplayHttpdParser, RequestTable) {
    for (const auto &row : kParse) {
        // Whole, and one byte at a time: the result must not depend on the reads.
        for (bool bytewise : {false, true}) {
            rtsp_msg *msg = rtsp_msg_new();
            int result = 0;
            if (bytewise) {
                // Stops at the first error, so a parser that has failed is not fed again and its
                // result is not overwritten by a later call.
                for (size_t i = 0; i < row.bytes.size() && result == 0; ++i) {
                    result = rtsp_msg_feed(msg, row.bytes.data() + i, 1, nullptr);
                }
            } else {
                result = rtsp_msg_feed(msg, row.bytes.data(), row.bytes.size(), nullptr);
            }
            SCOPED_TRACE(std::string(row.name) + (bytewise ? " bytewise" : ""));
            // The row's error is used as a flag: whichever non-zero code the parser returns is
            // accepted.
            EXPECT_EQ(row.error != 0, result != 0);
            EXPECT_EQ(row.complete, rtsp_msg_complete(msg) != 0);
            // Both sides may be null. The null tests come first because building or comparing a
            // std::string with a null pointer is undefined.
            auto same = [](const char *want, const char *got) {
                return want == nullptr ? got == nullptr : got != nullptr && std::string(want) == got;
            };
            EXPECT_TRUE(same(row.method, rtsp_msg_method(msg)));
            if (row.error == 0) {
                EXPECT_TRUE(same(row.url, rtsp_msg_url(msg)));
                EXPECT_TRUE(same(row.protocol, rtsp_msg_protocol(msg)));
            }
            rtsp_msg_free(msg);
        }
    }
}

// Feeds the whole remainder each time and relies on the parser to stop at the end of one message
// and report how much it took. A new parser object then starts at that offset.
TEST(AirplayHttpdParser, PipelinedRequestsSplitAtEachMessageEnd) {
    const std::string bytes = rtsp("OPTIONS", "*", 1) +
                              "POST /x RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nbody" +
                              rtsp("GET_PARAMETER", "rtsp://h", 3);
    std::vector<std::string> seen;
    size_t at = 0;
    while (at < bytes.size()) {
        rtsp_msg *msg = rtsp_msg_new();
        size_t used = 0;
        // For the POST, used has to come back as 52: 48 bytes of head and 4 of body. One byte more
        // or less and the third request would not begin at its method name.
        ASSERT_EQ(0, rtsp_msg_feed(msg, bytes.data() + at, bytes.size() - at, &used));
        ASSERT_TRUE(rtsp_msg_complete(msg));
        // Without progress the loop would feed the same bytes forever.
        ASSERT_GT(used, 0u);
        size_t body_length = 0;
        const char *body = rtsp_msg_body(msg, &body_length);
        // Everything is copied into strings before rtsp_msg_free, as the accessors return pointers
        // obtained from the message. The body is built from pointer and length, and a request
        // without one may give null.
        seen.push_back(std::string(rtsp_msg_method(msg)) + ":" + rtsp_msg_header(msg, "CSeq") +
                       ":" + (body ? std::string(body, body_length) : ""));
        at += used;
        rtsp_msg_free(msg);
    }
    EXPECT_EQ((std::vector<std::string>{"OPTIONS:1:", "POST:2:body", "GET_PARAMETER:3:"}), seen);
}

TEST(AirplayHttpdParser, HeadBoundsAreCheckedWhileParsing) {
    struct Row {
        const char *name;
        std::string extra;
        bool too_large;
    };
    std::string twenty, twenty_one;
    // Nineteen fields, because rtsp() writes a CSeq field as well: 19 + 1 is the accepted 20, and
    // the extra X-last makes 21.
    for (int i = 0; i < 19; ++i) {
        twenty += "X-" + std::to_string(i) + ": v\r\n";
    }
    twenty_one = twenty + "X-last: v\r\n";
    const Row rows[] = {
        {"20 fields", twenty, false},
        {"21 fields", twenty_one, true},
        {"value of 1024", "V: " + std::string(1024, 'v') + "\r\n", false},
        {"value of 1025", "V: " + std::string(1025, 'v') + "\r\n", true},
        {"name of 64", std::string(64, 'n') + ": v\r\n", false},
        {"name of 65", std::string(65, 'n') + ": v\r\n", true},
        {"empty values still count as fields", [] {
             // Twenty fields without a value plus CSeq make 21, one too many. If empty values were
             // not counted, this row would pass as a single field.
             std::string s;
             for (int i = 0; i < 20; ++i) s += "E" + std::to_string(i) + ":\r\n";
             return s;
         }(), true},
    };
    for (const auto &row : rows) {
        const std::string bytes = rtsp("OPTIONS", "*", 1, row.extra);
        rtsp_msg *msg = rtsp_msg_new();
        const int result = rtsp_msg_feed(msg, bytes.data(), bytes.size(), nullptr);
        EXPECT_EQ(row.too_large, result != 0) << row.name;
        // The flag tells an oversized head from other parse errors, so it must be set for the
        // refused rows and clear for the accepted ones.
        EXPECT_EQ(row.too_large, rtsp_msg_head_too_large(msg) != 0) << row.name;
        rtsp_msg_free(msg);
    }
}

// The bound is 8 x 1024 x 1024 = 8388608 bytes. That size must complete, and one byte more must
// fail. The test leaves open whether the failure comes with the announced length or while the body
// arrives.
TEST(AirplayHttpdParser, BodyBoundIsEightMebibytes) {
    for (size_t size : {size_t{8388608}, size_t{8388609}}) {
        const std::string head = "POST /x RTSP/1.0\r\nContent-Length: " + std::to_string(size) +
                                 "\r\n\r\n";
        rtsp_msg *msg = rtsp_msg_new();
        int result = rtsp_msg_feed(msg, head.data(), head.size(), nullptr);
        const std::string chunk(65536, 'z');
        size_t sent = 0;
        while (result == 0 && sent < size) {
            // The accepted size is exactly 128 chunks of 65536 bytes. If the larger one is not
            // refused earlier, it needs a 129th call with the single byte left over.
            const size_t n = std::min(chunk.size(), size - sent);
            result = rtsp_msg_feed(msg, chunk.data(), n, nullptr);
            sent += n;
        }
        EXPECT_EQ(size > 8388608, result != 0) << size;
        EXPECT_EQ(size <= 8388608, rtsp_msg_complete(msg) != 0) << size;
        rtsp_msg_free(msg);
    }
}

// Follows a message object through its second use: after the takeover it no longer holds a request
// but collects what the peer sends back, and hands out one complete message at a time.
TEST(AirplayHttpdParser, EventChannelTakesCompleteMessagesAndBoundsItsBuffer) {
    rtsp_msg *msg = rtsp_msg_new();
    const std::string reverse = "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\n\r\n";
    ASSERT_EQ(0, rtsp_msg_feed(msg, reverse.data(), reverse.size(), nullptr));
    ASSERT_EQ(0, rtsp_msg_take_over(msg));
    // The takeover discards the parsed request, so anything needed from its headers has to be read
    // before the call.
    EXPECT_EQ(nullptr, rtsp_msg_method(msg));
    EXPECT_EQ(nullptr, rtsp_msg_header(msg, "Upgrade"));
    // Four things in one write: two junk bytes to be skipped, a length header in odd case, the
    // two-byte body it announces, and the start of a further message. The explicit length 2 keeps
    // the junk as exactly those bytes.
    const std::string events = std::string("\x01\x02", 2) +
                               "HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\n\r\nokEVENT/1.0";
    ASSERT_EQ(0, rtsp_msg_event_add(msg, events.data(), events.size()));
    char *first = rtsp_msg_event_next(msg);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ("HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\n\r\nok", first);
    // The returned text belongs to the caller and is released with free, not delete.
    std::free(first);
    EXPECT_EQ(nullptr, rtsp_msg_event_next(msg));  // "EVENT/1.0" waits for its head
    // Drops the nine leftover bytes of "EVENT/1.0". With them still in the buffer, the 4095 bytes
    // below would not fit.
    rtsp_msg_event_reset(msg);
    const std::string full(4095, 'x');
    EXPECT_EQ(0, rtsp_msg_event_add(msg, full.data(), full.size()));
    // 4095 bytes are the most the buffer takes. One more is refused with -1.
    EXPECT_EQ(-1, rtsp_msg_event_add(msg, "y", 1));
    rtsp_msg_free(msg);
}

// ---------------------------------------------------------------- reply

TEST(AirplayHttpdReply, BuildsStatusHeadersAndBody) {
    struct Row {
        const char *name;
        // A plain function pointer suffices because the lambdas below capture nothing.
        void (*build)(rtsp_reply *);
        const char *expected;
    };
    // The rows pin down when a Content-Length is written: not for the RTSP replies or the request
    // line without a body, but as 0 for the typed HTTP reply and as the real size once there is a
    // body. Calling rtsp_reply_status again throws away the earlier status line together with its
    // headers.
    const Row rows[] = {
        {"plain", [](rtsp_reply *r) {
             rtsp_reply_status(r, "RTSP/1.0", 200, "OK");
             rtsp_reply_header(r, "CSeq", "7");
             rtsp_reply_finish(r, nullptr, 0);
         },
         "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n"},
        {"typed empty body", [](rtsp_reply *r) {
             rtsp_reply_status(r, "HTTP/1.1", 200, "OK");
             rtsp_reply_header(r, "Content-Type", "text/plain");
             rtsp_reply_finish(r, nullptr, 0);
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
        {"body", [](rtsp_reply *r) {
             rtsp_reply_status(r, "HTTP/1.1", 404, "Not Found");
             rtsp_reply_finish(r, "abc", 3);
         },
         "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc"},
        {"status again replaces all", [](rtsp_reply *r) {
             rtsp_reply_status(r, "RTSP/1.0", 200, "OK");
             rtsp_reply_header(r, "A", "b");
             rtsp_reply_status(r, "RTSP/1.0", 501, "Not Implemented");
             rtsp_reply_finish(r, nullptr, 0);
         },
         "RTSP/1.0 501 Not Implemented\r\n\r\n"},
        {"request line", [](rtsp_reply *r) {
             rtsp_reply_request_line(r, "POST", "/event", "HTTP/1.1");
             rtsp_reply_finish(r, nullptr, 0);
         },
         "POST /event HTTP/1.1\r\n\r\n"},
    };
    for (const auto &row : rows) {
        rtsp_reply *reply = rtsp_reply_new();
        row.build(reply);
        size_t length = 0;
        const char *data = rtsp_reply_data(reply, &length);
        EXPECT_EQ(row.expected, std::string(data, length)) << row.name;
        EXPECT_TRUE(rtsp_reply_finished(reply));
        rtsp_reply_free(reply);
    }
    rtsp_reply *reply = rtsp_reply_new();
    // A status has at most three digits. After the refusal the same reply object is still usable,
    // as the next calls show.
    EXPECT_EQ(-1, rtsp_reply_status(reply, "RTSP/1.0", 1000, "Too big"));
    const std::string big(5000, 'q');
    rtsp_reply_status(reply, "RTSP/1.0", 200, "OK");
    ASSERT_EQ(0, rtsp_reply_finish(reply, big.data(), big.size()));  // grows past 1024
    size_t length = 0;
    rtsp_reply_data(reply, &length);
    // The expected size is the head's length plus the 5000 body bytes, so a body cut short while
    // the buffer grows would show up here.
    EXPECT_EQ(std::string("RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n").size() + 5000, length);
    rtsp_reply_free(reply);
}

// ---------------------------------------------------------------- logger

TEST(AirplayHttpdLogger, LongLineIsCutAndFollowedByTheNote) {
    // Three writes are made, but the first has no sink to go to and the second is above the
    // default level. Both recorded lines therefore come from the third write: the cut text and the
    // note about it.
    Recorder recorder;
    airlog *log = airlog_new();
    airlog_write(log, AIRLOG_ERR, "no sink yet");
    airlog_set_sink(log, sink, &recorder);
    airlog_write(log, AIRLOG_INFO, "level 6 is above the default 4");
    const std::string text(5000, 'L');
    airlog_write(log, AIRLOG_ERR, "%s", text.c_str());
    const auto lines = recorder.log_lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(std::string(4095, 'L'), lines[0]);
    EXPECT_EQ("---logger message is truncated from 5000 to 4095 chars---\n", lines[1]);
    airlog_free(log);
}

// ---------------------------------------------------------------- server

// Runs `step` with a started server in a namespace of its own.
template <typename Step>
void with_server(Step step) {
    // A failed ASSERT in this lambda returns from the lambda alone, so the step does not run
    // against a server that failed to start. The status carries the outcome back to the test.
    const int status = run_in_new_netns([&] {
        Server s;
        ASSERT_EQ(1, s.start());
        ASSERT_NE(0, s.port);
        step(s);
    });
    EXPECT_EQ(0, status);
}

TEST(AirplayHttpd, TwelveConnectionsAreHeldAndAThirteenthWaits) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        // Twelve hosts, one connection each.
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 12; ++i) {
            const std::string source = "127.0.0." + std::to_string(10 + i);
            held.push_back(std::make_unique<Client>(s.port, false, source.c_str()));
            ASSERT_TRUE(held.back()->send(rtsp("OPTIONS", "*", i)));
            // Waiting for the reply proves that this connection has been accepted and holds a slot
            // before the next one is opened.
            ASSERT_NE(std::string::npos, held.back()->read_replies(1).find("CSeq: " + std::to_string(i)));
        }
        Client thirteenth(s.port, false, "127.0.0.30");  // completes in the backlog
        ASSERT_TRUE(thirteenth.send(rtsp("OPTIONS", "*", 13)));
        // Silence alone could mean a slow server, so the opened count is checked as well: it must
        // still be 12.
        EXPECT_EQ("", thirteenth.read_replies(1, 1500ms));
        EXPECT_EQ(12, s.recorder.opened.load());
        held.front()->close();
        // The request was sent before a slot was free and is not sent again. It has been waiting
        // in the socket and is answered once the connection is accepted.
        EXPECT_NE(std::string::npos, thirteenth.read_replies(1, 5000ms).find("CSeq: 13"));
    });
}

// One host holds at most eight connections; the others stay for new senders.
TEST(AirplayHttpd, OneHostCannotTakeEverySlot) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < SRV_MAX_PER_ADDRESS; ++i) {
            held.push_back(std::make_unique<Client>(s.port, false, "127.0.0.2"));
            ASSERT_TRUE(held.back()->send(rtsp("OPTIONS", "*", i)));
            ASSERT_NE(std::string::npos, held.back()->read_replies(1).find("CSeq: " + std::to_string(i)));
        }
        // Each of these is over the host's share and must be closed without having sent anything,
        // although four slots are still free.
        for (int i = 0; i < 4; ++i) {
            Client more(s.port, false, "127.0.0.2");
            EXPECT_TRUE(more.closed_within(2s)) << i;
        }
        EXPECT_TRUE(s.recorder.logged("Max connections per host reached"));
        for (int i = 0; i < 4; ++i) {
            const std::string source = "127.0.0." + std::to_string(3 + i);
            held.push_back(std::make_unique<Client>(s.port, false, source.c_str()));
            ASSERT_TRUE(held.back()->send(rtsp("OPTIONS", "*", 100 + i)));
            EXPECT_NE(std::string::npos, held.back()->read_replies(1, 2s).find("CSeq: " + std::to_string(100 + i)));
        }
        // The first host's connections still work.
        ASSERT_TRUE(held.front()->send(rtsp("OPTIONS", "*", 200)));
        // Asks for two replies because the received text accumulates: the first one was already
        // read when the connection was opened.
        EXPECT_NE(std::string::npos, held.front()->read_replies(2).find("CSeq: 200"));
    });
}

// Heads that trickle in a byte at a time, each byte well inside the idle
// limit: from one host they cannot shut others out, and from twelve hosts
// they are closed at the head deadline, so a new sender is served then.
TEST(AirplayHttpd, SlowHeadsDoNotKeepNewSendersOut) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        int hosts;         // the slow connections come from this many addresses
        int head_ms;       // the head deadline
        std::chrono::milliseconds served;  // a new sender is answered within this
    } rows[] = {
        {"one host", 1, 10000, 2s},
        {"twelve hosts", 12, 3000, 6s},
    };
    for (const Row &row : rows) {
        with_server([&](Server &s) {
            // Has to come before the first connection, whose head is meant to run against this
            // deadline.
            srv_set_head_deadline(s.server, row.head_ms);
            std::vector<std::unique_ptr<Client>> slow;
            for (int i = 0; i < 12; ++i) {
                const std::string source = "127.0.0." + std::to_string(10 + i % row.hosts);
                slow.push_back(std::make_unique<Client>(s.port, false, source.c_str()));
            }
            const std::string head = rtsp("OPTIONS", "*", 1);
            std::atomic<bool> done{false};
            // One byte per connection every 500 ms.
            std::thread trickle([&] {
                // Leaves off the last two bytes, so none of these heads is ever completed and none
                // of them can be counted as a request.
                for (size_t at = 0; at < head.size() - 2 && !done; ++at) {
                    // The server closes some of these sockets while the thread still writes.
                    // MSG_NOSIGNAL turns the SIGPIPE that would end the process into an error,
                    // which is ignored here. The raw call also leaves the Client's own state to
                    // the main thread.
                    for (auto &c : slow) ::send(c->fd(), head.data() + at, 1, MSG_NOSIGNAL);
                    // The 500 ms pause is cut into five parts so that join() does not have to wait
                    // long once done is set.
                    for (int k = 0; k < 5 && !done; ++k) std::this_thread::sleep_for(100ms);
                }
            });
            // Lets the slow connections reach the server first. Otherwise the new sender might
            // simply find a free slot.
            std::this_thread::sleep_for(300ms);
            const auto start = std::chrono::steady_clock::now();
            Client fresh(s.port, false, "127.0.0.99");
            ASSERT_TRUE(fresh.send(rtsp("OPTIONS", "*", 42)));
            // Reads for up to 2 s longer than allowed, so a late answer still arrives and fails on
            // the time check below instead of looking like no answer.
            EXPECT_NE(std::string::npos, fresh.read_replies(1, row.served + 2s).find("CSeq: 42")) << row.name;
            EXPECT_LT(std::chrono::steady_clock::now() - start, row.served) << row.name;
            if (row.hosts > 1) {
                // Required just for twelve hosts, where the new sender gets a slot because of this
                // deadline. With one host, four slots are free from the start.
                EXPECT_TRUE(wait_until([&] { return s.recorder.logged("request head not complete"); }, 5s));
            }
            done = true;
            trickle.join();
            // The one request is the new sender's: the slow heads must not have reached the
            // dispatcher.
            EXPECT_EQ(1u, s.recorder.request_count()) << row.name;
        });
    }
}

// Complete SET_PARAMETER heads announcing 100,000 body bytes, the body then
// trickled in a byte every 3 s, from two IPv6 addresses of one /64 (8 and 4
// connections): that host gets its share of 8 slots and no more, so another
// host is answered at once, and the trickled requests are cut off at the
// whole-request deadline (the head deadline, 10 s, plus almost nothing for
// the body) although each byte comes well inside the idle limit.
TEST(AirplayHttpd, TrickledBodiesFromOneHostFreeTheirSlots) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        for (const char *address : {"2001:db8:1::a", "2001:db8:1::b", "2001:db8:2::c"}) {
            // nodad skips duplicate address detection, so the address can be bound at once.
            const auto added = velvane::testing::run_command(
                {"ip", "-6", "addr", "add", std::string(address) + "/128", "dev", "lo", "nodad"});
            ASSERT_EQ(0, added.status) << added.output;
        }
        const std::string head =
            "SET_PARAMETER rtsp://h/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
            "Content-Length: 100000\r\n\r\nv";
        std::vector<std::unique_ptr<Client>> slow;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 12; ++i) {
            // The first eight use up the share of 2001:db8:1::/64. The other four come from a
            // different address with the same prefix and must be counted against the same share.
            slow.push_back(std::make_unique<Client>(s.port, true, i < 8 ? "2001:db8:1::a" : "2001:db8:1::b"));
            ASSERT_TRUE(slow.back()->connected()) << i;
            slow.back()->send(head);  // the server may have closed it already
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            while (!done) {
                // Goes on writing to sockets the server has closed, so errors are ignored and
                // SIGPIPE is suppressed.
                for (auto &c : slow) ::send(c->fd(), "o", 1, MSG_NOSIGNAL);
                for (int k = 0; k < 30 && !done; ++k) std::this_thread::sleep_for(100ms);
            }
        });
        // The host's four connections past its share are closed when accepted.
        int refused = 0;
        // Counts the closed ones instead of stopping at the first that is not, so a failure shows
        // how many were refused.
        for (int i = 8; i < 12; ++i) refused += slow[static_cast<size_t>(i)]->closed_within(3s) ? 1 : 0;
        EXPECT_EQ(4, refused);
        EXPECT_TRUE(s.recorder.logged("Max connections per host reached"));

        const auto asked = std::chrono::steady_clock::now();
        // This address differs in its third group, so it lies in another /64 and counts as another
        // host.
        Client other(s.port, true, "2001:db8:2::c");
        ASSERT_TRUE(other.send(rtsp("OPTIONS", "*", 42)));
        EXPECT_NE(std::string::npos, other.read_replies(1, 4s).find("CSeq: 42"));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

        // Still held some seconds in (a deadline, not a refusal), then cut off.
        std::this_thread::sleep_until(start + 5s);
        for (int i = 0; i < 8; ++i) {
            EXPECT_FALSE(slow[static_cast<size_t>(i)]->closed_within(10ms)) << i;
        }
        for (int i = 0; i < 8; ++i) {
            // The time left until 25 s after the start is worked out anew for each connection. All
            // eight share that one limit instead of getting a full wait each.
            EXPECT_TRUE(slow[static_cast<size_t>(i)]->closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(
                start + 25s - std::chrono::steady_clock::now())))
                << i;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The bound sits just under the 10 s head deadline: connections closed much sooner were
        // ended for some other reason.
        EXPECT_GE(took, 9s);
        EXPECT_TRUE(s.recorder.logged("request body not complete"));
        EXPECT_EQ(1u, s.recorder.request_count());  // only the OPTIONS
        done = true;
        trickle.join();
    });
}

// Which IPv6 addresses are one host: a /64 is, but link-local addresses all
// share fe80::/64, so there each address is a host of its own.
TEST(AirplayHttpd, TheShareOfAnIpv6HostIsItsPrefix) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        const char *first, *second;
        bool one_host;
    } rows[] = {
        {"one /64", "2001:db8:1::a", "2001:db8:1:0:ffff::b", true},
        {"two /64s", "2001:db8:1::a", "2001:db8:1:1::a", false},
        {"two link-local addresses", "fe80::a", "fe80::b", false},
    };
    for (const Row &row : rows) {
        with_server([&](Server &s) {
            for (const char *address : {row.first, row.second}) {
                const auto added = velvane::testing::run_command(
                    {"ip", "-6", "addr", "add", std::string(address) + "/128", "dev", "lo", "nodad"});
                ASSERT_EQ(0, added.status) << added.output;
            }
            std::vector<std::unique_ptr<Client>> held;
            // Uses up exactly one share from the first address, so the next connection shows where
            // the second address is counted.
            for (int i = 0; i < SRV_MAX_PER_HOST; ++i) {
                held.push_back(std::make_unique<Client>(s.port, true, row.first));
                ASSERT_TRUE(held.back()->send(rtsp("OPTIONS", "*", i)));
                ASSERT_NE(std::string::npos, held.back()->read_replies(1).find("CSeq: " + std::to_string(i)))
                    << row.name;
            }
            Client second(s.port, true, row.second);
            ASSERT_TRUE(second.connected()) << row.name;
            // 2001:db8:1::a and 2001:db8:1:0:ffff::b agree in their first four groups, the 64 bits
            // that count, so the second is refused. 2001:db8:1:1::a differs in the fourth group
            // and is served, and so is the second link-local address.
            if (row.one_host) {
                EXPECT_TRUE(second.closed_within(3s)) << row.name;
            } else {
                ASSERT_TRUE(second.send(rtsp("OPTIONS", "*", 77)));
                EXPECT_NE(std::string::npos, second.read_replies(1, 3s).find("CSeq: 77")) << row.name;
            }
        });
    }
}

// The body's allowance grows with the bytes received: a body that keeps well
// above the minimum rate is served however long it takes past the head
// deadline, one that falls below it is cut off. (A 1 s head deadline keeps
// this short; the allowance is the real rate's.)
TEST(AirplayHttpd, ABodyKeepingTheMinimumRateIsServed) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        size_t piece;  // bytes sent every 100 ms
        bool served;
    } rows[] = {
        {"100 KB/s", 10000, true},
        {"4 KB/s", 400, false},
    };
    for (const Row &row : rows) {
        with_server([&](Server &s) {
            srv_set_head_deadline(s.server, 1000);
            const size_t size = 300000;
            Client c(s.port);
            ASSERT_TRUE(c.send("SET_PARAMETER rtsp://h/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " +
                               std::to_string(size) + "\r\n\r\n"));
            const auto start = std::chrono::steady_clock::now();
            size_t sent = 0;
            bool refused = false;
            // At 10000 bytes per 100 ms the body takes 30 pieces, about 3 s. At 400 bytes it would
            // take 750 pieces, about 75 s, so that row ends when the server closes or at the 10 s
            // limit.
            while (sent < size && !refused && std::chrono::steady_clock::now() - start < 10s) {
                const size_t n = std::min(row.piece, size - sent);
                // A failed or partial send is taken as the server having closed the connection,
                // which ends the loop.
                refused = ::send(c.fd(), std::string(n, 'b').data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n);
                sent += n;
                std::this_thread::sleep_for(100ms);
            }
            if (row.served) {
                EXPECT_NE(std::string::npos, c.read_replies(1, 5s).find("200 OK")) << row.name;
                // Thirty pauses of 100 ms make at least 3 s, so the body was still arriving well
                // after the 1 s head deadline and was served all the same.
                EXPECT_GT(std::chrono::steady_clock::now() - start, 2s) << row.name;  // past the head deadline
                EXPECT_EQ(1u, s.recorder.request_count()) << row.name;
            } else {
                EXPECT_TRUE(c.closed_within(5s)) << row.name;
                EXPECT_TRUE(s.recorder.logged("request body not complete")) << row.name;
                EXPECT_EQ(0u, s.recorder.request_count()) << row.name;
                // Less than the loop's own 10 s limit, so the row passes just when the server's
                // cut-off ended the sending.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << row.name;
            }
        });
    }
}

// A client that pipelines requests and never reads its replies holds up only
// itself: another client's requests are answered at once meanwhile, and the
// stalled one is dropped at the send deadline.
TEST(AirplayHttpd, APipeliningClientThatNeverReadsDelaysNoOne) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client stalled(s.port, false, "127.0.0.2");
        // A small receive buffer on the side that does not read makes the replies back up into the
        // server sooner.
        const int small = 4096;
        ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string flood;
        for (int i = 0; i < 200000; ++i) flood += rtsp("GET", "/x", i);
        // Needs its own thread: once the buffers in both directions are full, this send blocks
        // until the server drops the connection.
        std::thread writer([&] { stalled.send(flood); });  // fails once the server drops it
        std::this_thread::sleep_for(300ms);
        Client other(s.port, false, "127.0.0.3");
        std::chrono::steady_clock::duration worst{};
        // The server's sockets are open in this process too, so a server that opened further
        // descriptors while stalled would show here. The one extra allowed below leaves room for
        // its end of the new connection, which may be accepted after this count.
        const size_t fds_before = count_entries("/proc/self/fd");
        for (int i = 0; i < 40; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(other.send(rtsp("OPTIONS", "*", 1000 + i)));
            // The replies accumulate on this connection, so round i waits for i + 1 of them and
            // then looks for its own number.
            ASSERT_NE(std::string::npos, other.read_replies(i + 1, 5s).find("CSeq: " + std::to_string(1000 + i)));
            worst = std::max(worst, std::chrono::steady_clock::now() - start);
            // Forty pauses of 150 ms last at least 6 s, so the rounds go on past the 5 s send
            // deadline of the stalled peer.
            std::this_thread::sleep_for(150ms);
            EXPECT_LE(count_entries("/proc/self/fd"), fds_before + 1);
        }
        // A server held up by the stalled peer would keep the other waiting
        // for the send deadline (5 s) or for good; the bound sits well below
        // that and well above a loaded sanitizer build's scheduling delays.
        EXPECT_LT(worst, 2s);
        // The deadline runs from the moment a reply stops moving, which is
        // once the server's send buffer (autotuned up to megabytes) is full:
        // on a busy machine answering that many requests takes a while.
        EXPECT_TRUE(
            wait_until([&] { return s.recorder.logged("httpd error in sending data"); }, 60s));
        EXPECT_TRUE(stalled.closed_within(10s));
        // Must come after the drop: until the server closes that connection, the writer may still
        // be blocked in its send.
        writer.join();
    });
}

TEST(AirplayHttpd, PipelinedRequestsAreAnsweredInOrder) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client c(s.port);
        ASSERT_TRUE(c.send(rtsp("OPTIONS", "*", 1) + rtsp("GET_PARAMETER", "rtsp://a", 2)));
        std::string replies = c.read_replies(2);
        // The second batch puts a request with a body in the middle. Its two bytes have to be
        // consumed, or RECORD would start with "ab" and fail to parse.
        ASSERT_TRUE(c.send(rtsp("SETUP", "rtsp://a", 3) +
                           "SET_PARAMETER rtsp://a RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 2\r\n\r\nab" +
                           rtsp("RECORD", "rtsp://a", 5)));
        replies = c.read_replies(5);
        size_t at = 0;
        for (int cseq = 1; cseq <= 5; ++cseq) {
            // Each search begins where the previous number was found, so replies in the wrong
            // order are not found. The CRLF keeps a number from matching the beginning of a longer
            // one.
            const size_t found = replies.find("CSeq: " + std::to_string(cseq) + "\r\n", at);
            ASSERT_NE(std::string::npos, found) << cseq << "\n" << replies;
            at = found;
        }
        EXPECT_NE(std::string::npos, replies.find("SET_PARAMETER rtsp://a"));
    });
}

TEST(AirplayHttpd, OversizedBodyEndsTheConnection) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client c(s.port);
        // One byte over the 8388608 that the parser accepts as a body.
        const size_t size = 8388609;
        std::string bytes = "POST /x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " +
                            std::to_string(size) + "\r\n\r\n";
        bytes.append(size, 'z');
        c.send(bytes);  // may fail part way once the server closes
        EXPECT_TRUE(c.closed_within(10s));
        EXPECT_EQ(std::string::npos, c.received().find("200 OK"));
        EXPECT_TRUE(s.recorder.logged("httpd error in parsing"));
    });
}

TEST(AirplayHttpd, OverlongHeadsGet431AndClose) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        std::string fields;
        // Twenty fields and the CSeq from rtsp() make 21. The second case has few fields, but one
        // value of 1025 bytes, one over that limit.
        for (int i = 0; i < 20; ++i) {
            fields += "X-" + std::to_string(i) + ": v\r\n";
        }
        for (const std::string &extra : {fields, "V: " + std::string(1025, 'v') + "\r\n"}) {
            Client c(s.port);
            ASSERT_TRUE(c.send(rtsp("OPTIONS", "*", 1, extra)));
            EXPECT_TRUE(c.closed_within(5s));
            // Compared as a whole: the reply carries neither the request's CSeq nor a
            // Content-Length, and nothing follows it.
            EXPECT_EQ("RTSP/1.0 431 Request Header Fields Too Large\r\n\r\n", c.received());
        }
        // Both heads were answered by the server itself, without a call to the dispatcher.
        EXPECT_EQ(0u, s.recorder.request_count());
    });
}

// How a request's body is delimited (RFC 9112, section 6.3): a
// Transfer-Encoding whose last coding is not chunked, Transfer-Encoding
// together with Content-Length, and a Content-Length that is not one valid
// number leave the length unknown. Those are answered 400 and the connection
// is closed, so nothing behind them is taken as a request of its own; the
// rows that frame correctly are served, and so is the request behind them.
TEST(AirplayHttpd, RequestFramingFollowsTheLengthRules) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::string fields;  // after the request line
        std::string body;
        bool served;  // else 400 and closed
    } rows[] = {
        {"length", "Content-Length: 5\r\n", "hello", true},
        {"no length, no body", "", "", true},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
        {"chunked in any case", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true},
        {"xchunked with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", false},
        {"xchunked", "Transfer-Encoding: xchunked\r\n", "hello", false},
        {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
        {"gzip alone", "Transfer-Encoding: gzip\r\n", "hello", false},
        {"chunked, then another field of identity",
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         "5\r\nhello\r\n0\r\n\r\n", false},
        {"length with chunked after it", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         "5\r\nhello\r\n0\r\n\r\n", false},
        {"two differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", false},
        {"a list of differing lengths", "Content-Length: 5, 6\r\n", "hello!", false},
        {"two equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", false},
        {"length not a number", "Content-Length: five\r\n", "hello", false},
        {"negative length", "Content-Length: -5\r\n", "hello", false},
        {"signed length", "Content-Length: +5\r\n", "hello", false},
    };
    with_server([&](Server &s) {
        for (const char *protocol : {"HTTP/1.1", "RTSP/1.0"}) {
            for (const Row &row : rows) {
                SCOPED_TRACE(std::string(row.name) + ", " + protocol);
                // One server takes all rows in both protocols, so its request count is compared
                // with the value before the row and not with a fixed number.
                const size_t before = s.recorder.request_count();
                Client c(s.port);
                // This request follows the body in the same write. With a wrong idea of the body's
                // length, the server would start reading it too early or too late.
                const std::string next = std::string("OPTIONS * ") + protocol + "\r\nCSeq: 9\r\n\r\n";
                ASSERT_TRUE(c.send(std::string("POST /x ") + protocol + "\r\nCSeq: 1\r\n" + row.fields +
                                   "\r\n" + row.body + next));
                if (row.served) {
                    const std::string replies = c.read_replies(2, 3s);
                    EXPECT_EQ(0u, replies.find(std::string(protocol) + " 200 OK")) << replies;
                    EXPECT_NE(std::string::npos, replies.find("CSeq: 9")) << replies;
                    // Two more requests: the POST and the OPTIONS behind it. In the chunked rows
                    // the body is one chunk of five bytes and the closing chunk of size 0, and all
                    // of it has to be consumed first.
                    EXPECT_EQ(before + 2, s.recorder.request_count());
                } else {
                    EXPECT_TRUE(c.closed_within(3s));
                    // HTTP replies always carry their length.
                    const std::string length = protocol[0] == 'H' ? "Content-Length: 0\r\n" : "";
                    EXPECT_EQ(std::string(protocol) + " 400 Bad Request\r\n" + length + "\r\n", c.received());
                    // An unchanged count shows that neither the refused request nor the one behind
                    // it was dispatched.
                    EXPECT_EQ(before, s.recorder.request_count());
                }
            }
        }
        EXPECT_TRUE(s.recorder.logged("rejecting request with invalid framing"));
    });
}

TEST(AirplayHttpd, KnownMethodsReachTheDispatcherAndUnknownOnesAreDropped) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client describe(s.port);
        ASSERT_TRUE(describe.send(rtsp("DESCRIBE", "rtsp://a", 1)));
        EXPECT_NE(std::string::npos, describe.read_replies(1).find("DESCRIBE rtsp://a"));

        Client old(s.port);
        ASSERT_TRUE(old.send("GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
        // The reply answers in the protocol version of the request, here HTTP/1.0, not in one
        // fixed version.
        EXPECT_EQ(0u, old.read_replies(1).find("HTTP/1.0 200 OK"));

        // The bytes of a request that fails to parse never reach the log.
        Client foo(s.port);
        ASSERT_TRUE(foo.send("FOO /secret-key-material RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        EXPECT_TRUE(foo.closed_within(5s));
        // Unlike an oversized head or bad framing, a request that cannot be parsed gets no reply
        // before the close.
        EXPECT_EQ("", foo.received());
        // Waits for the error's own line first. Otherwise the loop below might look through the
        // log before anything about this request was written.
        ASSERT_TRUE(wait_until([&] { return s.recorder.logged("httpd error in parsing"); }));
        for (const auto &line : s.recorder.log_lines()) {
            EXPECT_EQ(std::string::npos, line.find("secret")) << line;
        }
    });
}

TEST(AirplayHttpd, ReverseChannelLogsEventsAndClosesWhenItsBufferFills) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client c(s.port);
        // The sender's first answer arrives in the same write as the upgrade.
        ASSERT_TRUE(c.send("POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\n"
                           "X-Apple-Session-ID: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        // The switching reply has to come first, even though the peer's answer was already behind
        // the upgrade request in the same write.
        EXPECT_EQ(0u, c.read_replies(1).find("HTTP/1.1 101 Switching Protocols\r\n"));
        ASSERT_TRUE(wait_until([&] { return s.recorder.logged("<<<<<< reverse-HTTP response:"); }));
        EXPECT_TRUE(s.recorder.logged("upgraded to PTTH reverse-HTTP protocol"));
        // Requests on the channel are only buffered: no dispatcher call.
        ASSERT_TRUE(c.send(rtsp("OPTIONS", "*", 9)));
        EXPECT_FALSE(c.closed_within(300ms));
        // The one request counted is the upgrade itself.
        EXPECT_EQ(1u, s.recorder.request_count());
        EXPECT_FALSE(c.closed_within(500ms));
        // The channel's buffer takes at most 4095 bytes, so 4096 overflow it whatever it holds
        // already, and the server closes the connection.
        ASSERT_TRUE(c.send(std::string(4096, 'u')));
        EXPECT_TRUE(c.closed_within(5s));
        EXPECT_TRUE(s.recorder.logged("httd error in adding event data (too large?)"));
    });
}

TEST(AirplayHttpd, IdleConnectionsCloseAfterTheLimit) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        // Two seconds instead of the default 60, set before either client connects.
        srv_set_idle_limit(s.server, 2);
        Client idle(s.port);
        Client busy(s.port);
        ASSERT_TRUE(wait_until([&] { return s.recorder.opened.load() == 2; }));
        const auto start = std::chrono::steady_clock::now();
        // Eight requests 500 ms apart cover 4 s, twice the limit, while each gap stays well inside
        // it. The busy connection lives on if activity restarts its clock, and the silent one
        // passes the limit meanwhile.
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(busy.send(rtsp("OPTIONS", "*", i)));
        }
        EXPECT_TRUE(idle.closed_within(1s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(busy.closed_within(100ms));
        EXPECT_TRUE(s.recorder.logged("after timeout_limit = 2 seconds of inactivity"));

        // A connection the dispatcher keeps (a live event channel) stays.
        s.recorder.keep_idle = true;
        Client kept(s.port);
        // Silent for 4 s against a limit of 2 s: an ordinary connection would have been closed by
        // then.
        EXPECT_FALSE(kept.closed_within(4s));
    });
}

TEST(AirplayHttpd, AClientThatNeverReadsIsDroppedAndStopStaysQuick) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        // Shortened to 1 s, so the stalled connection is dropped within the waits below.
        srv_set_send_deadline(s.server, 1000);
        Client stalled(s.port);
        const int small = 4096;
        ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The reply to /big is far larger than the small receive buffer, and this client does not
        // read it, so the server is left with a reply it cannot finish sending.
        ASSERT_TRUE(stalled.send(rtsp("GET", "/big", 1)));
        std::this_thread::sleep_for(200ms);
        Client other(s.port);
        ASSERT_TRUE(other.send(rtsp("OPTIONS", "*", 2)));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(std::string::npos, other.read_replies(1, 5s).find("CSeq: 2"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // The stalled client stays open on its own side, so this destroyed connection is the
        // server's doing.
        EXPECT_TRUE(wait_until([&] { return s.recorder.destroyed.load() >= 1; }));
        EXPECT_TRUE(s.recorder.logged("httpd error in sending data"));

        // A stop during the stalled send is quick: it waits neither for the
        // send deadline (set long here, so waiting for it could not pass)
        // nor for the peer. The clock starts once the reply is moving, not
        // while the dispatcher still builds its 16 MiB, which under the
        // thread sanitizer on a loaded machine alone can take a second.
        srv_set_send_deadline(s.server, 30000);
        Client stalled2(s.port);
        ::setsockopt(stalled2.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(stalled2.send(rtsp("GET", "/big", 3)));
        ASSERT_TRUE(wait_until(
            [&] {
                char byte = 0;
                // Peeking leaves the byte in the buffer, so the test does not help the stalled
                // reply along. Without waiting, recv returns -1 as long as nothing has arrived,
                // and the poll goes on.
                return ::recv(stalled2.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            },
            30s));
        const auto stop_start = std::chrono::steady_clock::now();
        srv_stop(s.server);
        EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
    });
}

TEST(AirplayHttpd, ResetBeforeTheReplyRaisesNoSigpipe) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        for (int i = 0; i < 3; ++i) {
            Client c(s.port);
            ASSERT_TRUE(c.send(rtsp("GET", "/big", i)));
            // Lingering for zero seconds makes close() send a reset instead of an orderly end, so
            // the server's write meets a connection that is gone. A SIGPIPE from that write would
            // end the whole process.
            const linger reset{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            c.close();
        }
        // The one server thread builds each 16 MiB reply in the dispatcher
        // before it reads the next request; under the thread sanitizer on a
        // loaded machine that alone takes up to a second or two apiece, so
        // the reply gets generous time. A server stuck on a reset peer would
        // not answer at all.
        Client after(s.port);
        ASSERT_TRUE(after.send(rtsp("OPTIONS", "*", 7)));
        EXPECT_NE(std::string::npos, after.read_replies(1, 20s).find("CSeq: 7"));
        // Each reset connection is dropped, its reply not retried: only the
        // last client is left.
        EXPECT_TRUE(wait_until(
            [&] { return s.recorder.destroyed.load() == s.recorder.opened.load() - 1; }, 20s));
        EXPECT_GE(s.recorder.opened.load(), 1);
    });
}

TEST(AirplayHttpd, AcceptErrorsDoNotEndTheServer) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        // Transient errors are retried at once; running out of descriptors,
        // buffers or memory pauses accepting, and the waiting client is then
        // served. Each row is injected alone before one client.
        const struct {
            int error;
            const char *logged;  // the pause's warning, or null for a retry
        } rows[] = {
            {ECONNABORTED, nullptr}, {EINTR, nullptr}, {EPROTO, nullptr},
            {EMFILE, "httpd: error in accept: 24"}, {ENFILE, "httpd: error in accept: 23"},
            {ENOBUFS, "httpd: error in accept: 105"}, {ENOMEM, "httpd: error in accept: 12"},
        };
        int cseq = 0;
        for (const auto &row : rows) {
            // Queues a single error ahead of the connection, so the server meets the failure first
            // and the client right after it.
            srv_inject_accept_errors(s.server, &row.error, 1);
            Client c(s.port);
            ASSERT_TRUE(c.send(rtsp("OPTIONS", "*", ++cseq)));
            // The same demand on each row: the client that was waiting during the error is
            // answered, whether the server retried or paused.
            EXPECT_NE(std::string::npos, c.read_replies(1).find("CSeq: " + std::to_string(cseq)))
                << row.error;
            if (row.logged != nullptr) {
                EXPECT_TRUE(s.recorder.logged(row.logged)) << row.error;
            }
        }
        // Covers all seven errors at once, and has to be checked before the fatal one below, which
        // does write this line.
        EXPECT_FALSE(s.recorder.logged("Exiting httpd thread"));

        // Any other accept error ends the thread (the owner then stops it).
        const int fatal[] = {EINVAL};
        srv_inject_accept_errors(s.server, fatal, 1);
        Client c(s.port);
        ASSERT_TRUE(wait_until([&] { return s.recorder.logged("Exiting httpd thread"); }));
        // The thread has ended but has not been joined, so the server still counts as running and
        // a start returns 0. srv_stop has to come first.
        EXPECT_EQ(0, srv_start(s.server, &s.port));  // not yet joined
        srv_stop(s.server);
        s.port = 0;
        EXPECT_EQ(1, srv_start(s.server, &s.port));  // reusable after stop
    });
}

TEST(AirplayHttpd, Ipv6LoopbackReachesTheSamePort) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        // Uses the port number the server reported for its start, so IPv4 and IPv6 must be served
        // on the same one.
        Client v6(s.port, true);
        ASSERT_TRUE(v6.connected());
        ASSERT_TRUE(v6.send(rtsp("OPTIONS", "*", 6)));
        EXPECT_NE(std::string::npos, v6.read_replies(1).find("CSeq: 6"));
        EXPECT_TRUE(s.recorder.logged("Accepted IPv6 client"));
    });
}

TEST(AirplayHttpd, CloseRequestsAndMarksEndConnections) {
    VL_REQUIRE_ROOT();
    with_server([](Server &s) {
        Client c(s.port);
        ASSERT_TRUE(c.send(rtsp("GET", "/close", 1)));
        EXPECT_TRUE(c.closed_within(5s));
        // The reply must have arrived before the close: ending a connection on request does not
        // discard what was still to be sent.
        EXPECT_NE(std::string::npos, c.received().find("CSeq: 1"));
        EXPECT_TRUE(s.recorder.logged("Disconnecting on software request"));

        Client quiet(s.port);
        ASSERT_TRUE(quiet.send(rtsp("GET", "/none", 2)));
        // A request the dispatcher leaves unanswered is logged, but its connection stays open.
        EXPECT_FALSE(quiet.closed_within(300ms));
        EXPECT_TRUE(s.recorder.logged("httpd didn't get response"));
    });
}

TEST(AirplayHttpd, AThreadThatCannotStartLeavesNothingOpen) {
    VL_REQUIRE_ROOT();
    const int status = run_in_new_netns([] {
        // Taken before the Server exists, so the later comparison also covers whatever its
        // construction opens.
        const size_t fds_before = count_entries("/proc/self/fd");
        Server s;
        srv_fail_next_thread_start(s.server);
        EXPECT_EQ(-1, s.start());
        // Compared while the Server is still alive: the failed start itself has to close what it
        // opened, without help from the destructor.
        EXPECT_EQ(fds_before, count_entries("/proc/self/fd"));
        EXPECT_TRUE(s.recorder.logged("httpd thread could not be started"));
        s.port = 0;
        // The injected failure applies to one start, so this second call on the same object shows
        // that nothing of the first is in the way.
        ASSERT_EQ(1, s.start());  // and a later start works
        Client c(s.port);
        ASSERT_TRUE(c.send(rtsp("OPTIONS", "*", 1)));
        EXPECT_NE(std::string::npos, c.read_replies(1).find("CSeq: 1"));
    });
    EXPECT_EQ(0, status);
}

TEST(AirplayHttpd, StopClosesEverythingItOpened) {
    VL_REQUIRE_ROOT();
    const int status = run_in_new_netns([] {
        // Both baselines come before the inner block. Its end destroys the Server and the clients,
        // so their own descriptors do not disturb the comparison afterwards.
        const size_t fds_before = count_entries("/proc/self/fd");
        const size_t threads_before = count_entries("/proc/self/task");
        {
            Server s;
            ASSERT_EQ(1, s.start());
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 4; ++i) {
                clients.push_back(std::make_unique<Client>(s.port));
                ASSERT_TRUE(clients.back()->send(rtsp("OPTIONS", "*", i)));
                // Reading the reply makes sure that each connection has been accepted, which the
                // exact count of four below depends on.
                clients.back()->read_replies(1);
            }
            const auto start = std::chrono::steady_clock::now();
            srv_stop(s.server);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
            // Checked without waiting: by the time srv_stop returns, all four connections must
            // have been destroyed, not merely marked for closing.
            EXPECT_EQ(4, s.recorder.destroyed.load());
            for (auto &c : clients) {
                // The clients have not closed their sockets, so each of them must see the end from
                // the server's side.
                EXPECT_TRUE(c->closed_within(1s));
            }
        }
        EXPECT_EQ(fds_before, count_entries("/proc/self/fd"));
        EXPECT_TRUE(velvane::testing::threads_back_to(threads_before))
            << velvane::testing::thread_count() << " threads, " << threads_before << " before";
    });
    EXPECT_EQ(0, status);
}

}  // namespace

/*
 * Runs the Python sender as a child process against an in-process server inside a fresh network
 * namespace, then compares two views: the JSON lines the sender prints and what the recorder on
 * the server side saw. In the reverse-channel test, events travel from the tick through the
 * sender's open connection, and the sender's answers are found again in the server's log. In the
 * request test, each command line must produce one request with the expected request line. Both
 * tests need root.
 */
#include "airplay/net/httpd.h"

#include "tests/airplay/httpd_test_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

// The Python sender's HTTP side against the library's server, with a
// recording dispatcher instead of the AirPlay handlers: its requests parse,
// and its reverse channel takes events that the server's tick pushes and
// answers each one so that the server reads the answers back.

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;

// The recorder plus a tick that writes one event per pass on the first
// EVENT channel, until `states` is used up.
struct Pusher {
    airplay_test::Recorder recorder;
    srv *server = nullptr;
    // Filled before srv_start, because push_tick reads it once the server runs.
    std::vector<std::pair<std::string, std::string>> states;  // state, reason
    size_t sent = 0;                                           // server thread only
    // Atomic because the tick counts on the server's thread while the test body reads the value
    // with the server still running.
    std::atomic<int> written{0};
};

void push_tick(void *context) {
    auto *p = static_cast<Pusher *>(context);
    // Looked up again on each pass, so the ticks before the sender has opened its reverse channel
    // do nothing and use up no event.
    void *channel = srv_find_connection(p->server, SRV_KIND_EVENT, 1);
    if (channel == nullptr || p->sent >= p->states.size()) return;
    // The index moves on before the send, so an event that fails to go out is not retried. It
    // shows up as a `written` count below the number of states.
    const auto &[state, reason] = p->states[p->sent++];
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>category</key><string>video</string><key>state</key><string>" +
        state + "</string>";
    // An empty reason leaves the key out altogether, so the sender has to cope with events both
    // with and without it.
    if (!reason.empty()) body += "<key>reason</key><string>" + reason + "</string>";
    body += "</dict></plist>\n";
    const std::string event = "POST /event HTTP/1.1\r\nX-Apple-Session-ID: s-1\r\n"
                              "Content-Type: text/x-apple-plist+xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = srv_connection_socket(p->server, channel);
    // Only a complete write counts. MSG_NOSIGNAL makes a closed peer an error return instead of a
    // SIGPIPE that would end the process.
    if (fd >= 0 && ::send(fd, event.data(), event.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(event.size())) {
        ++p->written;
    }
}

// Owns the log and the server. The log sink and the callbacks are given pointers into this object,
// so it has to stay where it was built for as long as the server lives.
struct PushServer {
    Pusher pusher;
    airlog *log = airlog_new();
    uint16_t port = 0;

    PushServer() {
        // The reverse-channel test counts the sender's answers in the log lines, so the log has to
        // be detailed enough to show them.
        airlog_set_level(log, AIRLOG_DEBUG);
        airlog_set_sink(log, airplay_test::sink, &pusher.recorder);
        // The shared context is the Pusher, which the tick needs, but airplay_test::conn_init
        // expects a Recorder. The lambda converts one to the other; the request and destroy
        // callbacks are used as they are.
        srv_ops ops{&pusher, push_tick,
                    [](void *context, const uint8_t *l, int ll, const uint8_t *r, int rl,
                       uint32_t zone) {
                        return airplay_test::conn_init(&static_cast<Pusher *>(context)->recorder,
                                                       l, ll, r, rl, zone);
                    },
                    airplay_test::conn_request, airplay_test::conn_destroy, nullptr};
        pusher.server = srv_new(log, &ops);
    }
    // The server goes before the log it was created with. The pusher is a member and outlives this
    // body, so callbacks made during srv_free still find it.
    ~PushServer() {
        srv_free(pusher.server);
        airlog_free(log);
    }
};

// Runs the script to its end and returns the output lines that are JSON objects, in order.
// `status` receives the exit code, or -1 when the sender had not exited in time.
std::vector<Json> run_sender(const std::vector<std::string> &args, int *status = nullptr) {
    const char *root = std::getenv("VL_SOURCE_DIR");
    std::vector<std::string> argv = {velvane::testing::debian_python3(),
                                     std::string(root ? root : ".") +
                                         "/tests/peers/airplay_sender.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process sender(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"});
    // Longer than the 20 seconds the reverse test passes as --duration, so the sender can reach
    // its own limit and report it before this wait gives up.
    const auto exited = sender.wait_for_exit(40s);
    sender.stop();
    if (status != nullptr) *status = exited ? *exited : -1;
    std::vector<Json> out;
    for (const auto &line : sender.lines()) {
        if (line.empty() || line[0] != '{') continue;
        // Parsing without exceptions: a line that starts with a brace but is not valid JSON comes
        // back as discarded and is skipped.
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

TEST(AirplaySenderHttp, ReverseChannelPrintsAndAnswersEveryEvent) {
    VL_REQUIRE_ROOT();
    // An ASSERT inside the lambda leaves only the lambda, so the result is carried out as `status`
    // and checked again outside.
    const int status = velvane::testing::run_in_new_netns([] {
        PushServer server;
        server.pusher.states = {{"loading", ""}, {"playing", ""}, {"stopped", "ended"}};
        ASSERT_EQ(1, srv_start(server.pusher.server, &server.port));
        int exit_status = -1;
        const auto events = run_sender({"reverse", "--port", std::to_string(server.port),
                                        "--session-id", "s-1", "--events", "3", "--duration",
                                        "20"},
                                       &exit_status);
        EXPECT_EQ(0, exit_status);
        std::vector<std::string> seen;
        for (const auto &e : events) {
            if (e.value("event", "") == "reverse") {
                EXPECT_EQ(101, e["status"]);
                EXPECT_EQ("PTTH/1.0", e["upgrade"]);
            }
            if (e.value("event", "") != "reverse_event") continue;
            EXPECT_EQ("POST /event HTTP/1.1", e["request"]);
            EXPECT_EQ("video", e["category"]);
            // An event sent without a reason is recorded with an empty one, so the first event
            // becomes "loading/" and the last "stopped/ended".
            seen.push_back(e["state"].get<std::string>() + "/" +
                           (e["reason"].is_string() ? e["reason"].get<std::string>() : ""));
        }
        // Comparing whole vectors catches a missing, repeated or reordered event at once.
        EXPECT_EQ((std::vector<std::string>{"loading/", "playing/", "stopped/ended"}), seen);
        // Every answer reached the server as a reverse-HTTP response.
        EXPECT_TRUE(velvane::testing::wait_until([&] {
            // Counted from zero on each poll, because the whole log is read again. Polling is
            // needed since the server may log the last answer after the sender has exited.
            int answers = 0;
            for (const auto &line : server.pusher.recorder.log_lines()) {
                if (line.find("<<<<<< reverse-HTTP response:\nHTTP/1.1 200 OK") == 0) ++answers;
            }
            return answers == 3;
        }));
        EXPECT_EQ(3, server.pusher.written.load());
    });
    EXPECT_EQ(0, status);
}

TEST(AirplaySenderHttp, RequestsParseAsTheServerExpects) {
    VL_REQUIRE_ROOT();
    struct Row {
        std::vector<std::string> args;
        std::string request;  // as the recording dispatcher saw it
    };
    const std::vector<Row> rows = {
        {{"play", "--url", "http://127.0.0.1:8080/a.mp4", "--start", "0.25"},
         "POST /play HTTP/1.1"},
        {{"play", "--url", "http://127.0.0.1:8080/a.mp4", "--binary", "--start-seconds", "90"},
         "POST /play HTTP/1.1"},
        {{"photo", "--action", "displayCached", "--key", "k1"}, "PUT /photo HTTP/1.1"},
        {{"info", "--qualifier", "txtAirPlay"}, "GET /info RTSP/1.0"},
        {{"info", "--server-info"}, "GET /server-info HTTP/1.1"},
        {{"info", "--beacon", "txtRAOP"}, "GET /info?txtRAOP RTSP/1.0"},
        {{"pair", "--no-step-two", "--skip-setup"}, "POST /pair-verify RTSP/1.0"},
    };
    const int status = velvane::testing::run_in_new_netns([&] {
        // One server serves all rows, so each row compares the request count with the one taken
        // just before it.
        airplay_test::Server server;
        ASSERT_EQ(1, server.start());
        for (const auto &row : rows) {
            SCOPED_TRACE(row.request);
            const size_t before = server.recorder.request_count();
            auto args = row.args;
            // The port goes in right after the subcommand, giving for example "play --port N --url
            // ...". `args` is a copy because the rows are const.
            args.insert(args.begin() + 1, {"--port", std::to_string(server.port)});
            bool answered = false;
            for (const auto &e : run_sender(args)) {
                // `e` is const, and indexing a const JSON object with an absent key is not
                // allowed, so contains() has to come first.
                if (e.contains("status") && e["status"] == 200) answered = true;
            }
            EXPECT_TRUE(answered);
            // Exactly one request per run. This is an ASSERT because otherwise back() below could
            // belong to another row.
            ASSERT_EQ(before + 1, server.recorder.request_count());
            // The server is still running and the list is read directly here, so the recorder's
            // lock is held for the comparison.
            std::lock_guard guard(server.recorder.lock);
            EXPECT_EQ(row.request, server.recorder.requests.back());
        }
    });
    EXPECT_EQ(0, status);
}

}  // namespace

/*
 * Runs a real PulseAudio RAOP sink against the receiver inside a network namespace of its own and
 * checks both ends of the conversation. The sink connects to RecordingRelay, which passes bytes to
 * the receiver's port and keeps a copy of each direction; the receiver's log goes to LogLines and
 * PulseAudio's own output is read from its process. The test waits for a line in the sink's output
 * before it looks at the recordings, since the sink works at its own pace. At the end
 * sender_events pairs a second client directly with the receiver to show that it still answers.
 */
#include "airplay/session/raop.h"

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// PulseAudio's RAOP sink as a sender we did not write. It speaks the older
// dialect (ANNOUNCE with an RSA-wrapped key), so it cannot stream here; what
// must hold is that its OPTIONS with Apple-Challenge is answered, that it
// gives up by itself, and that the receiver goes on serving.

namespace {

using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;

// The media callbacks are filled in but do nothing: this sink is expected to stop before any
// stream exists.
void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

// Collects the receiver's log. The receiver may write from its own threads while the test
// searches, so each access to lines takes the lock.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;

    bool has(const std::string &part) {
        std::lock_guard guard(lock);
        for (const auto &line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Returns a joined copy made under the lock, for printing when an expectation fails.
    std::string text() {
        std::lock_guard guard(lock);
        std::string out;
        for (const auto &line : lines) out += line + "\n";
        return out;
    }
};

// The context is the LogLines given to raop_set_log_callback, which therefore has to outlive the
// receiver's logging. The message is copied into the list, so the pointer is not kept.
void sink(void *context, int, const char *message) {
    auto *log = static_cast<LogLines *>(context);
    std::lock_guard guard(log->lock);
    log->lines.emplace_back(message);
}

bool any_line(const Process &p, const std::string &part) {
    for (const auto &line : p.lines()) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

// A TCP relay between the sink and the receiver on loopback that records
// what the receiver sent on each connection, so that the test sees the very
// replies the sink got. Stops (and closes everything) when destroyed.
class RecordingRelay {
public:
    // Binds to loopback with port 0, so the kernel picks a free port, and reads the choice back
    // with getsockname for port() to report.
    explicit RecordingRelay(uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), n) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            throw std::runtime_error("relay socket");
        }
        port_ = ntohs(a.sin_port);
        // Started last, because run() uses listener_ as soon as it begins.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag is set, the thread is joined, and then the sockets are closed.
    // Once the thread is gone nothing else touches pairs_, so no lock is taken here.
    ~RecordingRelay() {
        stop_ = true;
        thread_.join();  // the loop polls in 50 ms steps
        for (auto &p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listener_);
    }
    RecordingRelay(const RecordingRelay &) = delete;
    RecordingRelay &operator=(const RecordingRelay &) = delete;

    uint16_t port() const { return port_; }
    // What the receiver sent on each relayed connection, in order.
    std::vector<std::string> replies() {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        // Entries follow the order in which connections were accepted. One that has had no answer
        // yet appears as an empty string, so indexes still match connections.
        for (const auto &p : pairs_) out.push_back(p.from_server);
        return out;
    }
    // Everything the sink sent, all connections joined.
    std::string requests() {
        std::lock_guard guard(lock_);
        std::string out;
        for (const auto &p : pairs_) out += p.from_client;
        return out;
    }

private:
    struct Pair {
        int client, server;
        // Becomes false once either direction ends. The pair stays in pairs_ so that its
        // recordings survive, and its sockets are closed in the destructor.
        bool open = true;
        std::string from_server;
        std::string from_client;
    };

    void run() {
        while (!stop_) {
            // Rebuilt on each turn: slot 0 is the listener, and pair k has its client at 2k + 1
            // and its server at 2k + 2.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard guard(lock_);
                for (const auto &p : pairs_) {
                    // poll() skips negative descriptors. Putting -1 in for a finished pair,
                    // instead of leaving it out, keeps the slot numbers in step with pairs_.
                    fds.push_back({p.open ? p.client : -1, POLLIN, 0});
                    fds.push_back({p.open ? p.server : -1, POLLIN, 0});
                }
            }
            // The 50 ms timeout brings the loop back to the stop flag even when no socket has
            // anything to say.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // Must come before the guard below, as accept_one locks the same non-recursive mutex.
            // A pair added here has no slot in fds yet and is served from the next turn on.
            if (fds[0].revents & POLLIN) accept_one();
            std::lock_guard guard(lock_);
            // The bound is the size of fds, not of pairs_, so a pair accepted this turn is left
            // out. With two polled pairs fds has 5 slots: k is 0 and 2, giving pairs 0 and 1, and
            // 4 ends the loop.
            for (size_t k = 0; k + 1 < fds.size(); k += 2) {
                Pair &p = pairs_[k / 2];
                // Hang-up and error count as readable so that recv() meets the end and the pair is
                // retired. Otherwise poll() would keep returning at once for the same socket.
                if ((fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(p, p.client, p.server))
                    p.open = false;
                if ((fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(p, p.server, p.client))
                    p.open = false;
            }
        }
    }
    void accept_one() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        // The connection to the receiver is made before the lock is taken, so replies() and
        // requests() are not held up by it. If it fails, the sink's connection is dropped too and
        // nothing is recorded.
        if (::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        std::lock_guard guard(lock_);
        pairs_.push_back({client, server, true, {}, {}});
    }
    // One read from `from` written to `to`; false once that side closed.
    static bool forward(Pair &p, int from, int to) {
        char buffer[4096];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        // End of stream and errors are treated alike: the end is passed on to the other side as a
        // shutdown, while the descriptors stay open until the destructor.
        if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            return false;
        }
        (from == p.server ? p.from_server : p.from_client).append(buffer, static_cast<size_t>(n));
        // The bytes were recorded before this send, so by the time the sink reacts to a reply it
        // is already in replies(). MSG_NOSIGNAL turns a write to a closed peer into an error
        // instead of a SIGPIPE, and a short write ends the pair.
        return ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Set by the destroying thread and read by the relay thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;  // guards pairs_
    std::vector<Pair> pairs_;
};

std::vector<nlohmann::json> sender_events(uint16_t port) {
    const char *root = std::getenv("VL_SOURCE_DIR");
    Process sender(ProcessOptions{{velvane::testing::debian_python3(),
                                   std::string(root ? root : ".") + "/tests/peers/airplay_sender.py",
                                   "pair", "--port", std::to_string(port)},
                                  {},
                                  std::nullopt,
                                  "airplay_sender"});
    // The script normally ends by itself; stop() afterwards covers one that is still running after
    // 30 seconds.
    sender.wait_for_exit(30s);
    sender.stop();
    std::vector<nlohmann::json> out;
    for (const auto &line : sender.lines()) {
        // The script's output can mix events with other text, so just the lines that open with a
        // brace are taken as JSON.
        if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
}

TEST(AirplayPulseRaop, OptionsAnsweredThenTheSinkGivesUpAndTheServerGoesOn) {
    VL_REQUIRE_ROOT();
    // Both the program and its RAOP module are needed. The module's folder carries a version, so a
    // shell expands the wildcard.
    if (!std::filesystem::exists("/usr/bin/pulseaudio") ||
        velvane::testing::run_command({"sh", "-c", "ls /usr/lib/pulse-*/modules/module-raop-sink.so"})
                .status != 0) {
        GTEST_SKIP() << "pulseaudio-module-raop is not installed (scripts/install-deps adds it)";
    }
    const int status = velvane::testing::run_in_new_netns([] {
        LogLines log;
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = audio;
        callbacks.on_video_unit = video;
        raop_t *raop = raop_init(&callbacks);
        ASSERT_NE(nullptr, raop);
        raop_set_log_callback(raop, sink, &log);
        raop_set_log_level(raop, 6);
        ASSERT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        uint16_t port = 0;
        ASSERT_EQ(1, raop_start_httpd(raop, &port));
        // PulseAudio is given the relay's port instead of the receiver's, so its whole exchange
        // gets recorded.
        RecordingRelay relay(port);

        // PulseAudio refuses to run as root: it runs as nobody, with a home
        // and runtime folder of its own and no default script (-n).
        velvane::testing::TempDir dir;
        const auto home = dir / "home";
        std::filesystem::create_directories(home / "runtime");
        velvane::testing::write_file(
            home / "sink.pa",
            "load-module module-native-protocol-unix\n"
            "load-module module-raop-sink server=[127.0.0.1]:" + std::to_string(relay.port()) +
                " protocol=TCP encryption=none codec=PCM sink_name=airplay\n");
        // The files were written by root, so they are handed to nobody before the permissions are
        // narrowed to their owner.
        ASSERT_EQ(0, velvane::testing::run_command({"chown", "-R", "nobody", dir.path().string()})
                         .status);
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::others_exec);
        // The runtime folder holds the server's socket and is kept private to its owner, as
        // XDG_RUNTIME_DIR is meant to be.
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        // Shared by pulseaudio and pactl: with the same user, home and runtime folder, pactl finds
        // the server started here.
        const std::vector<std::string> as_nobody = {
            "runuser", "-u", "nobody", "--", "env", "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + (home / "runtime").string()};
        auto pulse_argv = as_nobody;
        pulse_argv.insert(pulse_argv.end(),
                          {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                           "--log-target=stderr", "--log-level=debug", "--use-pid-file=no",
                           "-F", (home / "sink.pa").string()});
        Process pulse(ProcessOptions{pulse_argv, {}, home, "pulseaudio"});

        // Loading the sink sends OPTIONS with Apple-Challenge; it gets 200
        // with "Public" and takes that as passed.
        ASSERT_TRUE(velvane::testing::wait_until(
            [&] { return any_line(pulse, "OPTIONS (auth cb)"); }, 20s))
            << log.text();
        const auto first = relay.replies();
        ASSERT_FALSE(first.empty());
        // rfind with position 0 tests for a prefix: it gives 0 when the reply starts with this
        // status line and npos otherwise.
        EXPECT_EQ(0u, first[0].rfind("RTSP/1.0 200 OK\r\n", 0)) << first[0];
        EXPECT_NE(std::string::npos,
                  first[0].find("Public: SETUP, RECORD, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                                "SET_PARAMETER\r\n"))
            << first[0];
        EXPECT_NE(std::string::npos, first[0].find("CSeq: 1\r\n")) << first[0];

        // Something to play makes it try to stream: its ANNOUNCE is not
        // spoken here (501), and it gives up by itself: no SETUP, no RECORD,
        // no session.
        auto pactl = as_nobody;
        pactl.insert(pactl.end(), {"pactl", "load-module", "module-sine", "sink=airplay"});
        const auto loaded = velvane::testing::run_command(pactl);
        ASSERT_EQ(0, loaded.status) << loaded.output;
        EXPECT_TRUE(velvane::testing::wait_until(
            [&] { return any_line(pulse, "Unhandled response: RTSP/1.0 501"); }, 20s))
            << log.text();
        EXPECT_TRUE(log.has("method=ANNOUNCE status=RTSP/1.0 501")) << log.text();
        // The checks below are for things that must not happen, so the sink first gets time to go
        // on to SETUP or RECORD if it were going to.
        std::this_thread::sleep_for(2s);
        const std::string sent = relay.requests();
        EXPECT_NE(std::string::npos, sent.find("ANNOUNCE rtsp://")) << sent;
        EXPECT_EQ(std::string::npos, sent.find("SETUP rtsp://")) << sent;
        EXPECT_EQ(std::string::npos, sent.find("RECORD rtsp://")) << sent;
        // The same absence seen from the receiver's side, independent of what the relay recorded.
        EXPECT_FALSE(log.has("method=SETUP")) << log.text();
        EXPECT_TRUE(any_line(pulse, "Can't stream"));
        // Giving up means dropping the stream, not exiting: the process has to be alive still.
        EXPECT_TRUE(pulse.running());

        // The receiver goes on serving: a sender pairs and is answered.
        bool verified = false, answered = false;
        // This client uses the receiver's own port and bypasses the relay. Both flags start false,
        // so a script that prints no events fails the test.
        for (const auto &e : sender_events(port)) {
            if (e.value("event", "") == "pair_done") verified = e.value("verified", false);
            if (e.value("event", "") == "options_after") answered = e.value("status", 0) == 200;
        }
        EXPECT_TRUE(verified) << log.text();
        EXPECT_TRUE(answered);
        pulse.stop();
        raop_destroy(raop);
    });
    EXPECT_EQ(0, status);
}

}  // namespace

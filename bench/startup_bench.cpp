// Start-up: from starting the VelvaneDst process to its main window being
// mapped on an X server of the benchmark's own (Xvfb), against a minimal Qt
// program that maps a styled QMainWindow on the same display. The two
// programs start in turn, twenty starts each, and each repetition reports one
// start, so the median is the median of twenty starts made in the same minute
// as the other side's.
//
// The X server runs no window manager, so every top-level window is a child
// of the root window and its MapNotify reaches a client that selected
// substructure events on the root: the clock stops at the first mapped
// top-level window that is not override-redirect (menus and tool tips are).
//
// The program listens on its control port and runs discovery, so the whole
// benchmark moves into a network namespace of its own first (root only),
// with just the loopback interface up.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Environment {
    std::string error;  // why the benchmark cannot run; empty when it can
    pid_t server = -1;
    std::string display;
    fs::path root;
    xcb_connection_t* connection = nullptr;
};

Environment* environment = nullptr;

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdoutFd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(null);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

void stopProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {  // up to 30 s for a clean stop
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void setUp(Environment& e) {
    if (::geteuid() != 0) {
        e.error = "needs root for a network namespace of its own";
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) {
        e.error = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "startup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        e.error = "mkdtemp failed";
        return;
    }
    e.root = pattern;
    fs::create_directories(e.root / "runtime");
    fs::permissions(e.root / "runtime", fs::perms::owner_all);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        e.error = "pipe failed";
        return;
    }
    // Inside the namespace the server listens on its abstract socket only: a
    // socket file in /tmp/.X11-unix would replace that of a server outside
    // the namespace with the same display number. -noreset: each measured
    // program is the server's only client, and one that connects while the
    // server resets after the last one left is dropped.
    e.server = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix",
                      "-noreset", "-screen", "0", "1280x800x24"},
                     {"PATH=/usr/bin:/bin"}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string number;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipeFds[0]);
    if (number.empty()) {
        e.error = "Xvfb gave no display";
        return;
    }
    e.display = ":" + number;
    e.connection = xcb_connect(e.display.c_str(), nullptr);
    if (xcb_connection_has_error(e.connection)) {
        e.error = "cannot connect to " + e.display;
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(e.connection)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(e.connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(e.connection);
}

void tearDown(Environment& e) {
    if (e.connection) xcb_disconnect(e.connection);
    if (e.server > 0) stopProcess(e.server);
    std::error_code ignored;
    if (!e.root.empty()) fs::remove_all(e.root, ignored);
}

// Waits (at most 60 s) for the first top-level window to be mapped; false on
// a timeout or when the program ended first.
bool waitForMappedWindow(Environment& e, pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(e.connection)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
            std::free(event);
            if (mapped) return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        // Short sleeps keep the wait's own cost small beside a start of
        // hundreds of milliseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

void drainEvents(Environment& e) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(e.connection)) std::free(event);
}

// A new user's environment: its own HOME and XDG folders, English texts.
std::vector<std::string> childEnvironment(const Environment& e) {
    return {
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + e.display,
        "QT_QPA_PLATFORM=xcb",
        "LANG=C.UTF-8",
        "HOME=" + (e.root / "home").string(),
        "XDG_DATA_HOME=" + (e.root / "xdg-data").string(),
        "XDG_CONFIG_HOME=" + (e.root / "xdg-config").string(),
        "XDG_RUNTIME_DIR=" + (e.root / "runtime").string(),
    };
}

// One start to the first mapped window, in seconds; negative when no window
// was mapped.
double timeOneStart(Environment& e, const std::vector<std::string>& argv) {
    drainEvents(e);
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, childEnvironment(e));
    const bool mapped = waitForMappedWindow(e, pid);
    const auto end = Clock::now();
    stopProcess(pid);
    return mapped ? std::chrono::duration<double>(end - start).count() : -1.0;
}

constexpr int kStarts = 20;

// The starts of both programs, made in pairs before either benchmark
// reports. Measured one benchmark after the other, a few seconds in which the
// host is slower or faster fall on one side only and move the ratio by a
// third; in pairs both sides see the same host. The order inside a pair
// alternates, so neither program always starts on a system the other has
// just warmed.
struct Starts {
    bool measured = false;
    std::string error;  // why a start failed; empty when all mapped
    std::vector<double> reference, program;
};

Starts& starts() {
    static Starts s;
    if (s.measured) return s;
    s.measured = true;
    Environment& e = *environment;
    if (!e.error.empty()) {
        s.error = e.error;
        return s;
    }
    // One data directory for every start: the first start (identity made)
    // is not measured, so each measured start is a user's usual one.
    const std::vector<std::string> program = {VL_PROGRAM, "--directory",
                                              (e.root / "data").string()};
    const std::vector<std::string> reference = {VL_REFERENCE_WINDOW};
    if (timeOneStart(e, program) < 0) {
        s.error = "no window was mapped";
        return s;
    }
    for (int i = 0; i < kStarts; ++i) {
        const bool referenceFirst = i % 2 == 0;
        const double first = timeOneStart(e, referenceFirst ? reference : program);
        const double second = timeOneStart(e, referenceFirst ? program : reference);
        if (first < 0 || second < 0) {
            s.error = "no window was mapped";
            return s;
        }
        s.reference.push_back(referenceFirst ? first : second);
        s.program.push_back(referenceFirst ? second : first);
    }
    return s;
}

// Each repetition reports the next of the measured starts, so the median of
// the repetitions is the median of the starts.
void reportStarts(benchmark::State& state, std::vector<double> Starts::*side) {
    Starts& s = starts();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    static std::size_t next[2] = {0, 0};
    std::size_t& index = next[side == &Starts::reference ? 0 : 1];
    const std::vector<double>& times = s.*side;
    for (auto _ : state) {
        if (index >= times.size()) {
            state.SkipWithError("more repetitions than measured starts");
            return;
        }
        state.SetIterationTime(times[index++]);
    }
}

void BM_reference_startup_window(benchmark::State& state) {
    reportStarts(state, &Starts::reference);
}

void BM_velvane_dst_startup_window(benchmark::State& state) {
    reportStarts(state, &Starts::program);
}

BENCHMARK(BM_reference_startup_window)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kStarts)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_velvane_dst_startup_window)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kStarts)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Environment e;
    setUp(e);
    environment = &e;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDown(e);
    return 0;
}

#pragma once
// Test harness shared by every test binary.
//
// - TempDir: a fresh folder removed with everything in it when the object dies.
// - free_tcp_port / free_udp_port: a port on 127.0.0.1 that was free a moment
//   ago (bound with port 0 and released); never a fixed port.
// - Process: a server or peer started with arguments and environment, its
//   output captured line by line and copied to the test log, stopped by pid
//   (SIGTERM, then SIGKILL) on every exit path. Each runs in its own process
//   group, so a server's own children are stopped with it.
// - The reaper: what a test leaves when it dies without unwinding (abort,
//   a crash, SIGKILL, _exit) is cleaned up anyway. Every binary that links
//   this harness forks, before main while it has one thread, a small reaper
//   process that leaves the test's session and waits on a pidfd of the test
//   process. Process groups of running Process objects and folders of live
//   TempDirs are recorded with it over a pipe; when the test process ends
//   the reaper kills the recorded groups and every process whose command
//   line names a recorded folder (servers that left their group, such as
//   samba's helpers, are started with their state folder in their
//   arguments), then removes the folders. A Process started from the main
//   thread also gets PR_SET_PDEATHSIG(SIGKILL), so its first process dies
//   with the test at once; one started from another thread relies on the
//   reaper alone (the signal would fire when that thread ends).
// - debian_python3(): Debian's interpreter, whose modules the peers need (the
//   python3 on PATH may be another one).
// - VL_REQUIRE_ROOT(): skips the test with a visible reason when not root.
//
// Namespaces and media fixtures have their own headers (netns.hpp,
// media_fixtures.hpp). Everything here is for one test thread; a Process may
// be stopped from any thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace velvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// For folders and processes made outside TempDir and Process: recorded with
// the reaper until forgotten. Any thread; never throw (a reaper that could
// not start records nothing).
void reap_folder_on_abort(const std::filesystem::path& folder) noexcept;
void forget_folder(const std::filesystem::path& folder) noexcept;
void reap_group_on_abort(pid_t process_group) noexcept;
void forget_group(pid_t process_group) noexcept;

// SIGKILL to what is left of the process group of a leader the caller has
// already reaped. Once the group is empty its number is free, and with a
// pid_max of 32768 a busy test machine hands it to a new process within
// minutes, which may lead a group of its own (another test's server, or a
// test process): then nothing is sent. While members are left the number
// stays taken and they get the signal.
void kill_group_of_reaped(pid_t process_group) noexcept;

// For a child forked outside Process: call child_setup() in the parent just
// before fork() and enter_child_setup() in the child right after it. The
// child gets its own process group and, when forked from the main thread,
// PR_SET_PDEATHSIG(SIGKILL); it ends at once when the test already died.
// Record the group with reap_group_on_abort(pid) in the parent.
struct ChildSetup {
    pid_t parent = -1;
    bool main_thread = false;
};
ChildSetup child_setup() noexcept;
void enter_child_setup(const ChildSetup& setup) noexcept;

// A fork whose child goes on running test code (no exec) holds this lock
// across fork(), and so does the bridge tests' framed child, whose argv is
// built before it; the harness's output readers (Process, the framed
// children) hold it while they allocate. The sanitizers' allocators
// have no fork handlers, so a fork while a reader allocates would leave the
// child with an allocator lock no thread of its own will release. Unlock it
// in both processes right after fork(). Held only briefly, never across a
// blocking call other than writing the test's own stderr.
std::mutex& fork_gate() noexcept;

// The reaper's pid; -1 when it could not be started. For the harness tests.
pid_t reaper_pid() noexcept;

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// True while something accepts TCP connections on host:port.
bool tcp_port_accepts(const std::string& host, std::uint16_t port);

const char* debian_python3();

// Reads a whole file; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);
// A small file by plain reads; nullopt when it cannot be opened or a read
// fails. For /proc: a process can end between listing /proc and reading its
// files, which then fail with ESRCH (an ifstream would throw from underflow).
std::optional<std::string> read_proc_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// For a test that runs a program of the build tree as another user (nobody,
// a server's own user): the tree may sit in a folder only its owner enters
// (root's home, a 0700 home, a mktemp -d folder), where that user gets
// "Permission denied". Copies `program`, and the shared libraries it loads
// from outside the system's folders (/lib, /usr; the build tree's, as ldd
// lists them), into the TempDir `into` (under /tmp unless TMPDIR says
// otherwise), makes it and the copies 0755 and returns the copy of the
// program. When libraries were copied, run it with LD_LIBRARY_PATH set to
// `into`: its RUNPATH still names the build tree. Throws std::runtime_error
// when ldd or a copy fails.
std::filesystem::path copy_for_other_users(const std::filesystem::path& program,
                                           const TempDir& into);

// Runs a command to completion, returning its exit status (or -1 when it was
// killed by a signal) and its combined output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);

struct ProcessOptions {
    std::vector<std::string> argv;                       // argv[0] is searched on PATH
    std::map<std::string, std::string> env;              // added to the test's environment
    std::optional<std::filesystem::path> working_directory;
    std::string name;                                    // prefix of log lines; argv[0] if empty
};

class Process {
public:
    explicit Process(ProcessOptions options);
    ~Process();  // stop()
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Bounded waits; false when the time ran out or the process ended first.
    bool wait_for_port(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_line(const std::string& substring,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the process to end on its own; its exit status, or nullopt on
    // time-out (the process is left running).
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // SIGTERM, up to two seconds' grace, then SIGKILL; reaps the child and
    // joins the output reader. Returns the exit status (-signal when killed).
    // Whatever ends the process here or in wait_for_exit returns only once
    // the reader's thread is gone from /proc/self/task (bounded at a second),
    // so a thread count taken right afterwards does not see it.
    int stop();

    bool running();
    std::vector<std::string> lines() const;
    std::string output() const;

private:
    void read_output(int fd);
    bool reap(bool block);
    void join_reader();

    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    pid_t reader_tid_ = 0;  // written by the reader, read after joining it
    mutable std::mutex mutex_;  // guards lines_, reader_done_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool reader_done_ = false;
};

// Calls `done` every `step` until it returns true (true) or `limit` has
// passed (false).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// The threads of this process (entries of /proc/self/task).
std::size_t thread_count();
// For checks after a teardown: true when this process has exactly
// `expected` threads. A thread that pthread_join has returned for can still
// be listed a moment longer (the kernel wakes the joiner before it removes
// the thread; about a millisecond even under load), so the count may take up
// to `limit` to come down; then it must equal `expected`. A thread a stop()
// left running fails, and so does a count below `expected` (a thread that
// was there before ended, which could hide one that leaked).
bool threads_back_to(std::size_t expected,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// python's http.server for the files of `directory` on 127.0.0.1:`port`
// (take one from free_tcp_port); wait_for_port says when it answers.
ProcessOptions loopback_http_server(const std::filesystem::path& directory, std::uint16_t port);

// An X server of the caller's own: Xvfb with no TCP listener and one screen
// of `screen` (for instance "1280x800x24") on a display number drawn at
// random from 100 to 29999 that no lock or socket file names. It never
// resets: its state stays when its last client leaves, and a client that
// connects at that moment is not dropped.
// Called from inside a network namespace, the server listens only on its
// abstract socket, which only that namespace's clients reach.
// Waits up to 20 s for that display and stores its name (":N") in `display`;
// null when Xvfb reported none. The server stops with the returned process.
std::unique_ptr<Process> start_xvfb(const std::string& screen, std::string& display);

}  // namespace velvane::testing

#define VL_REQUIRE_ROOT()                                                             \
    do {                                                                              \
        if (::geteuid() != 0) {                                                       \
            GTEST_SKIP() << "needs root (network namespaces, mounts or servers); "   \
                            "CI runs as root";                                        \
        }                                                                             \
    } while (0)

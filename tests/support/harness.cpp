#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <climits>
#include <cstdio>
#include <set>

extern char** environ;

namespace velvane::testing {

namespace {

// The reaper. Written once, before main, while the test process has one
// thread; read-only afterwards, so any thread may use them.
int reaper_pipe = -1;  // write end in the test process; -1 without a reaper
pid_t reaper = -1;

// One record line ("G+ 1234", "D- /tmp/velvane-test-abc"). A line is
// shorter than PIPE_BUF, so lines from several threads never interleave.
void send_record(const char* kind, const std::string& value) noexcept {
    if (reaper_pipe < 0 || value.find('\n') != std::string::npos) return;
    char line[PIPE_BUF];
    const int n = std::snprintf(line, sizeof line, "%s %s\n", kind, value.c_str());
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
    for (int done = 0; done < n;) {
        const ssize_t w = ::write(reaper_pipe, line + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<int>(w);
    }
}

// Only folders the harness makes: absolute, named "velvane-...".
bool reapable_folder(const std::string& folder) {
    const std::filesystem::path path(folder);
    return path.is_absolute() && path.has_parent_path() && path != path.root_path() &&
           path.filename().string().rfind("velvane-", 0) == 0;
}

void remove_folder(const std::filesystem::path& path) {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path, ec);
}

// Processes the dead test left: members of its recorded groups and those
// whose command line names one of its recorded folders. Zombies are gone.
std::vector<pid_t> leftovers(const std::set<pid_t>& groups, const std::set<std::string>& folders) {
    std::vector<pid_t> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid <= 1 || pid == ::getpid()) continue;
        const auto stat = read_proc_file("/proc/" + name + "/stat");
        if (!stat) continue;
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 ||
            state == 'Z') {
            continue;
        }
        bool ours = groups.count(static_cast<pid_t>(pgrp)) != 0;
        if (!ours && !folders.empty()) {
            const auto cmdline = read_proc_file("/proc/" + name + "/cmdline");
            for (const auto& folder : folders) {
                ours = ours || (cmdline && cmdline->find(folder) != std::string::npos);
            }
        }
        if (ours) out.push_back(pid);
    }
    return out;
}

[[noreturn]] void reap(const std::set<pid_t>& groups, const std::set<std::string>& folders) {
    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    for (int round = 0; round < 100; ++round) {
        const auto left = leftovers(groups, folders);
        if (left.empty()) break;
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        ::usleep(20'000);
    }
    for (const auto& folder : folders) remove_folder(folder);
    ::_exit(0);
}

// The reaper process: out of the test's session (a signal to the test's
// group or a closing terminal misses it), holding nothing of the test's but
// the read end of the record pipe, until the test process ends.
[[noreturn]] void reaper_main(int records, pid_t test, int hello) {
    ::setsid();
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, test, 0));
    const pid_t self = ::getpid();
    (void)!::write(hello, &self, sizeof self);
    // Nothing else of the test's stays open here: a test runner waiting for
    // the end of the test's output must not wait for the reaper.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != records && fd != pidfd) ::close(fd);
    }
    std::set<pid_t> groups;
    std::set<std::string> folders;
    std::string partial;
    const auto take = [&](const char* data, std::size_t n) {
        partial.append(data, n);
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            if (line.size() < 4 || line[2] != ' ') continue;
            const std::string value = line.substr(3);
            if (line[0] == 'G') {
                const long group = std::strtol(value.c_str(), nullptr, 10);
                if (group <= 1) continue;
                if (line[1] == '+') groups.insert(static_cast<pid_t>(group));
                if (line[1] == '-') groups.erase(static_cast<pid_t>(group));
            } else if (line[0] == 'D' && reapable_folder(value)) {
                if (line[1] == '+') folders.insert(value);
                if (line[1] == '-') folders.erase(value);
            }
        }
    };
    if (pidfd < 0) reap(groups, folders);
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{records, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(records, buffer, sizeof buffer);
            if (n > 0) {
                take(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // every writer is gone
        }
        if (fds[1].revents != 0) break;
    }
    // The last records may still sit in the pipe.
    ::fcntl(records, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(records, buffer, sizeof buffer)) > 0;) {
        take(buffer, static_cast<std::size_t>(n));
    }
    reap(groups, folders);
}

void start_reaper() noexcept {
    int records[2];
    int hello[2];
    if (::pipe2(records, O_CLOEXEC) != 0) return;
    if (::pipe2(hello, O_CLOEXEC) != 0) {
        ::close(records[0]);
        ::close(records[1]);
        return;
    }
    const pid_t test = ::getpid();
    const pid_t first = ::fork();
    if (first == 0) {
        // Forked twice, so the reaper is no child of the test: nothing the
        // test waits for (waitpid(-1), a count of its children) sees it.
        if (::fork() == 0) {
            ::close(records[1]);
            ::close(hello[0]);
            reaper_main(records[0], test, hello[1]);
        }
        ::_exit(0);
    }
    ::close(records[0]);
    ::close(hello[1]);
    pid_t started = -1;
    if (first > 0) {
        while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
        ssize_t n;
        while ((n = ::read(hello[0], &started, sizeof started)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof started)) started = -1;
    }
    ::close(hello[0]);
    if (started <= 0) {
        ::close(records[1]);
        return;
    }
    reaper = started;
    reaper_pipe = records[1];
}

// Before main, while this is the only thread: the reaper is a plain fork of
// a one-thread process and may use the whole library.
const bool reaper_started = (start_reaper(), true);

}  // namespace

void reap_folder_on_abort(const std::filesystem::path& folder) noexcept {
    send_record("D+", folder.string());
}
void forget_folder(const std::filesystem::path& folder) noexcept {
    send_record("D-", folder.string());
}
void reap_group_on_abort(pid_t process_group) noexcept {
    send_record("G+", std::to_string(process_group));
}
void forget_group(pid_t process_group) noexcept {
    send_record("G-", std::to_string(process_group));
}
void kill_group_of_reaped(pid_t process_group) noexcept {
    if (process_group <= 1) return;
    // A process holding the number means the old group is gone.
    if (::kill(process_group, 0) == 0 || errno != ESRCH) return;
    ::kill(-process_group, SIGKILL);
}
pid_t reaper_pid() noexcept { return reaper_started ? reaper : -1; }

ChildSetup child_setup() noexcept {
    return {::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()};
}

std::mutex& fork_gate() noexcept {
    static std::mutex gate;
    return gate;
}

void enter_child_setup(const ChildSetup& setup) noexcept {
    ::setpgid(0, 0);
    // The signal follows the thread that forked, not the process: only the
    // main thread lives as long as the test.
    if (setup.main_thread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) ::_exit(127);
}

namespace {

std::uint16_t bound_port(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velvane-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
    reap_folder_on_abort(path_);
}

TempDir::~TempDir() {
    remove_folder(path_);
    forget_folder(path_);
}

std::uint16_t free_tcp_port() { return bound_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return bound_port(SOCK_DGRAM); }

bool tcp_port_accepts(const std::string& host, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return false;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0;
    ::close(fd);
    return ok;
}

const char* debian_python3() { return "/usr/bin/python3"; }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::size_t thread_count() {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

bool threads_back_to(std::size_t expected, std::chrono::milliseconds limit) {
    wait_until([expected] { return thread_count() <= expected; }, limit,
               std::chrono::milliseconds(2));
    return thread_count() == expected;
}

ProcessOptions loopback_http_server(const std::filesystem::path& directory, std::uint16_t port) {
    return {.argv = {debian_python3(), "-u", "-m", "http.server", "--bind", "127.0.0.1",
                     std::to_string(port), "--directory", directory.string()},
            .env = {},
            .working_directory = std::nullopt,
            .name = "http"};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot create " + path.string());
    }
    out << bytes;
}

std::filesystem::path copy_for_other_users(const std::filesystem::path& program,
                                           const TempDir& into) {
    namespace fs = std::filesystem;
    const auto listed = run_command({"ldd", program.string()});
    if (listed.status != 0) {
        throw std::runtime_error("ldd " + program.string() + " failed: " + listed.output);
    }
    std::vector<fs::path> copies{program};
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // "\tlibname.so.1 => /path/libname.so.1 (0x...)"
        const auto arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        const auto start = arrow + 4;
        const auto end = line.find(" (", start);
        const fs::path library = line.substr(start, end == std::string::npos ? end : end - start);
        if (!library.is_absolute()) continue;
        const std::string text = library.string();
        const bool system = text.rfind("/lib/", 0) == 0 || text.rfind("/lib64/", 0) == 0 ||
                            text.rfind("/usr/", 0) == 0;
        if (!system) copies.push_back(library);
    }
    const fs::path& folder = into.path();
    fs::permissions(folder, fs::perms(0755));
    for (const auto& from : copies) {
        const fs::path to = folder / from.filename();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
    }
    return folder / program.filename();
}

CommandResult run_command(const std::vector<std::string>& argv) {
    Process process({argv, {}, std::nullopt, argv.empty() ? "" : argv[0]});
    CommandResult result;
    // Commands the tests run are short; a hung one is killed rather than
    // holding the test binary until ctest's own time-out.
    const auto status = process.wait_for_exit(std::chrono::seconds(120));
    result.status = status ? *status : process.stop();
    result.output = process.output();
    return result;
}

Process::Process(ProcessOptions options) {
    if (options.argv.empty()) {
        throw std::invalid_argument("Process needs a command");
    }
    name_ = options.name.empty() ? options.argv[0] : options.name;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && options.env.count(entry.substr(0, eq)) != 0) {
            continue;
        }
        env_strings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) {
        env_strings.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = options.working_directory ? options.working_directory->string() : "";

    const ChildSetup setup = child_setup();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Own process group, so stop() also reaches the children of a shell.
        enter_child_setup(setup);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        const char msg[] = "exec failed\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    pid_ = pid;
    ::setpgid(pid, pid);
    reap_group_on_abort(pid);
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

Process::~Process() { stop(); }

// pthread_join returns before the kernel has removed the thread; a test that
// counts threads just after running a command must not count this one.
void Process::join_reader() {
    if (!reader_.joinable()) return;
    reader_.join();
    if (reader_tid_ <= 0) return;
    const std::string task = "/proc/self/task/" + std::to_string(reader_tid_);
    wait_until([&] { return ::access(task.c_str(), F_OK) != 0; }, std::chrono::seconds(1),
               std::chrono::milliseconds(1));
}

void Process::read_output(int fd) {
    reader_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string partial;
    char buffer[4096];
    const auto flush_line = [this](std::string line) {
        std::cerr << "[" << name_ << "] " << line << "\n";
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard gate(fork_gate());
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            flush_line(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    if (!partial.empty()) {
        std::lock_guard gate(fork_gate());
        flush_line(std::move(partial));
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    reader_done_ = true;
    changed_.notify_all();
}

bool Process::reap(bool block) {
    if (status_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }
    return false;
}

bool Process::running() { return pid_ > 0 && !reap(false); }

bool Process::wait_for_port(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcp_port_accepts(host, port)) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Process::wait_for_line(const std::string& substring, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].find(substring) != std::string::npos) return true;
        }
        if (reader_done_) return false;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < lines_.size(); ++checked) {
                if (lines_[checked].find(substring) != std::string::npos) return true;
            }
            return false;
        }
    }
}

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    join_reader();
    return status_;
}

int Process::stop() {
    if (pid_ <= 0) return -1;
    if (!reap(false)) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    // Children of the process group that outlived it would keep the pipe
    // open and the reader blocked.
    kill_group_of_reaped(pid_);
    forget_group(pid_);
    join_reader();
    return status_.value_or(-1);
}

std::vector<std::string> Process::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string Process::output() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) {
        all += line;
        all += '\n';
    }
    return all;
}

namespace {

// The network namespace of the calling thread (0 when unknown).
ino_t current_netns() {
    struct stat own {};
    return ::stat("/proc/thread-self/ns/net", &own) == 0 ? own.st_ino : 0;
}

// The one the test process started in, taken while it loads, before any
// test moved a thread or a child elsewhere (/proc/1 is not readable in
// every container).
const ino_t initial_netns = current_netns();

bool in_initial_netns() { return current_netns() == initial_netns; }

}  // namespace

std::unique_ptr<Process> start_xvfb(const std::string& screen, std::string& display) {
    // The display number is drawn at random, not the lowest free one that
    // -displayfd alone would take: a server that stops unlinks its socket
    // file after it gave up the number, so a new server on the same number
    // could lose its fresh file to the old one while many start and stop
    // side by side.
    static std::mutex draw_mutex;  // guards draw
    static std::mt19937 draw{std::random_device{}()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int number = 0;
        {
            std::lock_guard lock(draw_mutex);
            number = std::uniform_int_distribution<int>(100, 29999)(draw);
        }
        const std::string name = std::to_string(number);
        if (std::filesystem::exists("/tmp/.X" + name + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + name)) {
            continue;
        }
        // -noreset: a server that resets once its last client has gone drops
        // a client that connects during the reset ("could not connect to
        // display"), and a test's short-lived clients (an xdotool poll, a
        // screenshot) are often its only ones.
        std::vector<std::string> argv{"Xvfb",      ":" + name, "-displayfd", "1",
                                      "-nolisten", "tcp",      "-noreset"};
        // Xvfb takes a number by binding the abstract socket, which each
        // network namespace has of its own, and then replaces the socket file
        // in /tmp/.X11-unix, which all of them share: started inside a
        // namespace it could take the number of a server outside and unlink
        // that server's file. There it listens on the abstract socket only.
        if (!in_initial_netns()) {
            argv.push_back("-nolisten");
            argv.push_back("unix");
        }
        argv.insert(argv.end(), {"-screen", "0", screen});
        auto server = std::make_unique<Process>(ProcessOptions{argv, {}, std::nullopt, "xvfb"});
        // -displayfd 1 writes the display number alone on a line once it
        // serves; a server that found the number taken ends instead.
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : server->lines()) {
                if (line == name) {
                    display = ":" + name;
                    return server;
                }
            }
            if (!server->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return nullptr;
}

}  // namespace velvane::testing

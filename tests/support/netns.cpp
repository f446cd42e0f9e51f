#include "tests/support/netns.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/link_up.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VL_CHILD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_CHILD_LEAK_CHECK 1
#endif
#endif
#ifdef VL_CHILD_LEAK_CHECK
#include <sys/mman.h>

#include <map>
#include <sstream>

#include <sanitizer/lsan_interface.h>
#endif

namespace velvane::testing {

namespace {

void run_checked(const std::vector<std::string>& argv) {
    const auto result = run_command(argv);
    if (result.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("command failed: " + line + "\n" + result.output);
    }
}

#ifdef VL_CHILD_LEAK_CHECK
// What a recoverable leak check prints, taken from stderr instead of shown.
// `found` is what the check returned.
struct LeakReport {
    bool found = false;
    std::string text;
};

// The stack below the caller, cleared: a pointer the step left in a dead
// frame would be found in an uninitialised slot of a live one during the
// check, and keep the block it points to reachable.
// Not instrumented, so the area is on the thread's own stack, not a fake frame.
__attribute__((noinline, no_sanitize_address)) void clear_stack_below() {
    volatile char area[64 * 1024];
    for (std::size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

__attribute__((noinline)) bool leak_check() {
    clear_stack_below();
    return __lsan_do_recoverable_leak_check() != 0;
}

LeakReport quiet_leak_check() {
    LeakReport report;
    std::fflush(stderr);
    const int capture = ::memfd_create("vl-leak-report", MFD_CLOEXEC);
    const int saved = capture >= 0 ? ::dup(STDERR_FILENO) : -1;
    if (saved < 0) {
        // Nowhere to put it: the check prints where it always does.
        if (capture >= 0) ::close(capture);
        report.found = leak_check();
        report.text = report.found ? "(the report went to stderr)" : "";
        return report;
    }
    ::dup2(capture, STDERR_FILENO);
    report.found = leak_check();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    report.text = read_all(capture);
    ::close(capture);
    return report;
}

// The groups of a leak report ("Direct leak of 64 byte(s) in 1 object(s)
// allocated from:" and its frames) by kind and frames, with their bytes.
std::map<std::string, std::pair<long, std::string>> leak_groups(const std::string& text) {
    std::map<std::string, std::pair<long, std::string>> groups;
    std::istringstream lines(text);
    std::string line;
    std::string key;
    std::string block;
    long bytes = 0;
    const auto close_group = [&] {
        if (!key.empty()) {
            auto& group = groups[key];
            group.first += bytes;
            group.second = block;
        }
        key.clear();
        block.clear();
    };
    while (std::getline(lines, line)) {
        for (const char* kind : {"Direct leak of ", "Indirect leak of "}) {
            if (line.rfind(kind, 0) == 0) {
                close_group();
                key = kind;
                bytes = std::strtol(line.c_str() + std::strlen(kind), nullptr, 10);
                block = line + "\n";
            }
        }
        if (key.empty() || line.rfind("    #", 0) != 0) {
            if (!key.empty() && line.empty()) close_group();
            continue;
        }
        key += line + "\n";
        block += line + "\n";
    }
    close_group();
    return groups;
}

// A child shares no thread with its parent but the one that forked: what the
// parent's other threads held only on their stacks looks leaked in the child
// from its first moment. The check before the step takes those as the
// baseline; the one after it reports what grew beyond them, which the step
// (or the product code it ran) leaked.
class ChildLeakCheck {
public:
    ChildLeakCheck() : before_(leak_groups(quiet_leak_check().text)) {}

    // True when the step leaked; the new groups are printed to stderr.
    bool step_leaked() const {
        const LeakReport after = quiet_leak_check();
        if (!after.found) return false;
        std::string leaked;
        for (const auto& [key, group] : leak_groups(after.text)) {
            const auto was = before_.find(key);
            if (was == before_.end() || group.first > was->second.first) {
                leaked += group.second + "\n";
            }
        }
        if (leaked.empty() && after.text.find("leak of ") == std::string::npos) {
            // Found, but nothing could be read: a report sent elsewhere
            // (log_path) still fails the step.
            leaked = after.text;
        }
        if (leaked.empty()) return false;
        std::cerr << "LeakSanitizer: the test's child leaked (beyond what the parent's "
                     "other threads held when it forked):\n"
                  << leaked << std::flush;
        return true;
    }

private:
    std::map<std::string, std::pair<long, std::string>> before_;
};
#endif

// Runs `step` in a forked child after `enter` moved it into a namespace.
int fork_and_run(const std::function<void()>& enter, const std::function<void()>& step) {
    std::cout.flush();
    std::cerr.flush();
    const ChildSetup setup = child_setup();
    std::unique_lock gate(fork_gate());
    const pid_t pid = ::fork();
    gate.unlock();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        enter_child_setup(setup);
        int code = 0;
        {
#ifdef VL_CHILD_LEAK_CHECK
            const ChildLeakCheck leaks;
#endif
            try {
                enter();
                step();
                if (::testing::Test::HasFailure()) code = 1;
            } catch (const std::exception& e) {
                std::cerr << "namespace step threw: " << e.what() << std::endl;
                code = 2;
            } catch (...) {
                code = 2;
            }
#ifdef VL_CHILD_LEAK_CHECK
            if (code == 0 && leaks.step_leaked()) code = 3;
#endif
        }
        std::cout.flush();
        std::cerr.flush();
        // Skip the parent's atexit handlers and static destructors (gtest's
        // own reporting among them).
        ::_exit(code);
    }
    ::setpgid(pid, pid);
    reap_group_on_abort(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_group(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    ifreq req{};
    std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        ::close(fd);
        throw std::runtime_error("SIOCGIFFLAGS failed");
    }
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    const int rc = ::ioctl(fd, SIOCSIFFLAGS, &req);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot bring lo up");
}

std::atomic<int> pair_counter{0};

}  // namespace

int run_in_new_netns(const std::function<void()>& step) {
    return fork_and_run(
        [] {
            if (::unshare(CLONE_NEWNET) != 0) {
                throw std::runtime_error("unshare(CLONE_NEWNET) failed (needs root)");
            }
            bring_loopback_up();
            run_checked({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"});
        },
        step);
}

std::vector<std::string> netns_command(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {
        "unshare", "-n", "--", "sh", "-c",
        "ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec \"$@\"", "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

NetnsPair::NetnsPair(std::string address_a, std::string address_b)
    : address_a_(std::move(address_a)), address_b_(std::move(address_b)) {
    const std::string tag =
        "vl" + std::to_string(::getpid()) + "x" + std::to_string(pair_counter++);
    name_a_ = tag + "a";
    name_b_ = tag + "b";
    veth_a_ = "veth-" + tag.substr(0, 8) + "a";
    veth_b_ = "veth-" + tag.substr(0, 8) + "b";
    // Interface names are limited to 15 bytes; the names live in their own
    // namespaces after the move, so clashes only matter briefly in ours.
    veth_a_ = veth_a_.substr(0, 15);
    veth_b_ = veth_b_.substr(0, 15);
    try {
        run_checked({"ip", "netns", "add", name_a_});
        run_checked({"ip", "netns", "add", name_b_});
        run_checked({"ip", "link", "add", veth_a_, "netns", name_a_, "type", "veth", "peer",
                     "name", veth_b_, "netns", name_b_});
        for (const auto& [ns, dev, addr] :
             {std::tuple{name_a_, veth_a_, address_a_}, std::tuple{name_b_, veth_b_, address_b_}}) {
            run_checked({"ip", "-n", ns, "link", "set", "lo", "up"});
            run_checked({"ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev});
            run_checked({"ip", "-n", ns, "link", "set", dev, "up"});
            run_checked({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev});
        }
        for (const auto& [ns, dev] : {std::pair{name_a_, veth_a_}, std::pair{name_b_, veth_b_}}) {
            if (!wait_link_up(ns, dev)) throw std::runtime_error(dev + " in " + ns + " did not come up");
        }
    } catch (...) {
        run_command({"ip", "netns", "del", name_a_});
        run_command({"ip", "netns", "del", name_b_});
        throw;
    }
}

NetnsPair::~NetnsPair() {
    run_command({"ip", "netns", "del", name_a_});
    run_command({"ip", "netns", "del", name_b_});
}

std::vector<std::string> NetnsPair::command(Side side, const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name(side)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

int NetnsPair::run_in(Side side, const std::function<void()>& step) const {
    const std::string path = "/run/netns/" + name(side);
    return fork_and_run(
        [&path] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                throw std::runtime_error("cannot enter namespace " + path);
            }
            ::close(fd);
        },
        step);
}

}  // namespace velvane::testing

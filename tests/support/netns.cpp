#include "tests/support/netns.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

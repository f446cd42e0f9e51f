#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/link_up.hpp"

namespace velvane::testing {
namespace {

constexpr const char* kGroup = "239.255.77.77";

// Joins kGroup on `interface_address`, sends one datagram to the group and
// returns what came back (multicast loopback is on by default).
std::string multicast_round_trip(const char* interface_address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(40404);
    bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr), 0);
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    ::inet_pton(AF_INET, interface_address, &mreq.imr_interface);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof mreq.imr_interface);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(40404);
    group.sin_addr = mreq.imr_multiaddr;
    const char msg[] = "velvane-multicast";
    std::string got;
    // A fresh veth may drop the very first datagram while it comes up; a
    // few sends keep the check about routing, not timing.
    for (int attempt = 0; attempt < 4 && got.empty(); ++attempt) {
        EXPECT_EQ(::sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&group),
                           sizeof group),
                  static_cast<ssize_t>(sizeof msg - 1));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) == 1) {
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

TEST(Netns, NewNamespaceHasLoopbackAndMulticast) {
    VL_REQUIRE_ROOT();
    const int status = run_in_new_netns([] {
        EXPECT_EQ(multicast_round_trip("127.0.0.1"), "velvane-multicast");
        // Only lo exists in there: nothing reaches a real network.
        const auto links = run_command({"ip", "-o", "link"});
        EXPECT_EQ(links.output.find("eth"), std::string::npos) << links.output;
    });
    EXPECT_EQ(status, 0);
}

TEST(Netns, FailureInsideTheStepIsReported) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(run_in_new_netns([] { throw std::runtime_error("boom"); }), 2);
}

#if defined(__SANITIZE_ADDRESS__)
// Leaks `count` blocks whose addresses are dropped at once.
__attribute__((noinline)) void leak_on_purpose(int count) {
    for (int i = 0; i < count; ++i) {
        void* volatile block = std::malloc(96);
        std::memset(block, i, 96);
        block = nullptr;
    }
}
#endif

// The child ends with _exit, past the leak check LeakSanitizer runs at exit:
// the harness checks in the child. What the parent's other threads hold only
// on their stacks is left alone in the child (those threads are not there)
// and must not fail the step.
TEST(Netns, ALeakInTheChildFailsItsStep) {
    VL_REQUIRE_ROOT();
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs LeakSanitizer (the sanitizer tree)";
#else
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    bool holding = false;
    std::thread holder([&] {
        std::vector<std::string> held(16, std::string(200, 'h'));
        std::unique_lock lock(mutex);
        holding = true;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return holding; });
    }
    const struct {
        const char* what;
        int leaked;
        int status;
    } cases[] = {
        {"nothing leaked", 0, 0},
        {"one block leaked", 1, 3},
        {"several blocks leaked", 5, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_in_new_netns([&] { leak_on_purpose(c.leaked); }), c.status) << c.what;
    }
    // A failure of the step itself keeps its own status.
    EXPECT_EQ(run_in_new_netns([] {
                  leak_on_purpose(1);
                  throw std::runtime_error("boom");
              }),
              2);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    holder.join();
#endif
}

TEST(Netns, CommandRunsAProgramInItsOwnNamespace) {
    VL_REQUIRE_ROOT();
    const auto result = run_command(netns_command({"ip", "-o", "link"}));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("lo:"), std::string::npos);
    EXPECT_NE(result.output.find("UP"), std::string::npos) << result.output;
}

// The listening Unix sockets of this network namespace whose path names the
// X display `display` (":N"): "@/tmp/.X11-unix/XN" for the abstract one,
// "/tmp/.X11-unix/XN" for the socket file.
std::vector<std::string> x_listeners(const std::string& display) {
    const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
    std::vector<std::string> found;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        const std::string path = line.substr(space + 1);
        if (path == name || path == "@" + name) found.push_back(path);
    }
    return found;
}

// Xvfb takes its display number by binding the abstract socket, which is the
// namespace's own, and then replaces the socket file, which every namespace
// shares: one started inside a namespace would unlink the file of a server
// outside with the same number. Inside a namespace the harness's server
// listens on the abstract socket only, and its clients there still reach it.
TEST(Netns, AnXServerStartedInsideTakesNoSocketFile) {
    VL_REQUIRE_ROOT();
    std::string outside;
    const auto server = start_xvfb("640x480x24", outside);
    ASSERT_TRUE(server);
    const std::filesystem::path outside_file = "/tmp/.X11-unix/X" + outside.substr(1);
    ASSERT_TRUE(std::filesystem::exists(outside_file));
    EXPECT_EQ(0, run_in_new_netns([&] {
                  std::string inside;
                  const auto own = start_xvfb("640x480x24", inside);
                  ASSERT_TRUE(own);
                  EXPECT_EQ(x_listeners(inside),
                            std::vector<std::string>{"@/tmp/.X11-unix/X" + inside.substr(1)});
                  const auto info =
                      run_command({"env", "DISPLAY=" + inside, "timeout", "10", "xdpyinfo"});
                  EXPECT_EQ(info.status, 0) << info.output;
              }));
    // A client in another namespace reaches the outside server only through
    // its file.
    EXPECT_TRUE(std::filesystem::exists(outside_file));
    const auto info =
        run_command({"unshare", "-n", "env", "DISPLAY=" + outside, "timeout", "10", "xdpyinfo"});
    EXPECT_EQ(info.status, 0) << info.output;
}

TEST(NetnsPair, JoinsTwoNamespacesByVeth) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    // A server in B, reached from A over the veth.
    const std::uint16_t port = 45678;
    Process server({pair.command(NetnsPair::B, {debian_python3(), "-u", "-m", "http.server",
                                                "--bind", pair.address(NetnsPair::B),
                                                std::to_string(port)}),
                    {},
                    std::nullopt,
                    "server-in-b"});
    ASSERT_TRUE(server.wait_for_line("Serving HTTP"));
    const auto fetched = run_command(pair.command(
        NetnsPair::A, {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://" + pair.address(NetnsPair::B) + ":" + std::to_string(port) + "/"}));
    EXPECT_EQ(fetched.output, "200\n");
    // The host side cannot reach it: the address exists only inside B.
    EXPECT_FALSE(tcp_port_accepts(pair.address(NetnsPair::B), port));

    EXPECT_EQ(pair.run_in(NetnsPair::A,
                          [&] {
                              EXPECT_EQ(multicast_round_trip(pair.address(NetnsPair::A).c_str()),
                                        "velvane-multicast");
                          }),
              0);
}

// The pair is running when made (ICE gathers no candidate on a veth without
// its carrier), and wait_link_up tells a running link from one that is down
// or missing.
TEST(NetnsPair, LinksAreRunningWhenMade) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    using std::chrono::milliseconds;
    EXPECT_TRUE(wait_link_up(pair.name(NetnsPair::A), pair.interface_name(NetnsPair::A),
                             milliseconds(0)));
    EXPECT_TRUE(wait_link_up(pair.name(NetnsPair::B), pair.interface_name(NetnsPair::B),
                             milliseconds(0)));
    // B down: B's end is down, and A's has no carrier.
    ASSERT_EQ(run_command({"ip", "-n", pair.name(NetnsPair::B), "link", "set",
                           pair.interface_name(NetnsPair::B), "down"})
                  .status,
              0);
    struct Row {
        NetnsPair::Side side;
        std::string device;
    };
    const Row rows[] = {{NetnsPair::B, pair.interface_name(NetnsPair::B)},
                        {NetnsPair::A, pair.interface_name(NetnsPair::A)},
                        {NetnsPair::A, "no-such-dev"}};
    for (const Row& row : rows) {
        EXPECT_FALSE(wait_link_up(pair.name(row.side), row.device, milliseconds(100))) << row.device;
    }
    ASSERT_EQ(run_command({"ip", "-n", pair.name(NetnsPair::B), "link", "set",
                           pair.interface_name(NetnsPair::B), "up"})
                  .status,
              0);
    EXPECT_TRUE(wait_link_up(pair.name(NetnsPair::A), pair.interface_name(NetnsPair::A)));
}

}  // namespace
}  // namespace velvane::testing

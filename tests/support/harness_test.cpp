#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

namespace velvane::testing {
namespace {

TEST(TempDir, IsCreatedAndRemovedWithItsContent) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        std::filesystem::create_directories(dir / "a/b");
        write_file(dir / "a/b/file", "x");
        // A folder without write permission must not keep its content alive.
        std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FreePort, CanBeBoundAgainOnLoopback) {
    for (const auto port : {free_tcp_port(), free_udp_port()}) {
        EXPECT_GT(port, 0);
    }
    EXPECT_FALSE(tcp_port_accepts("127.0.0.1", free_tcp_port()));
}

TEST(Process, StartsARealServerWaitsForItsPortAndStopsIt) {
    TempDir dir;
    write_file(dir / "hello.txt", "hello");
    const auto port = free_tcp_port();
    pid_t pid;
    {
        Process server({{debian_python3(), "-u", "-m", "http.server", "--bind", "127.0.0.1",
                         std::to_string(port)},
                        {},
                        dir.path(),
                        "http.server"});
        pid = server.pid();
        ASSERT_TRUE(server.wait_for_port("127.0.0.1", port));
        ASSERT_TRUE(server.wait_for_line("Serving HTTP"));
        const auto fetched =
            run_command({"curl", "-sf", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
        EXPECT_EQ(fetched.status, 0);
        EXPECT_EQ(fetched.output, "hello\n");
        EXPECT_TRUE(server.wait_for_line("GET /hello.txt"));
    }
    // Destruction stopped and reaped it: the pid is gone and the port free.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(tcp_port_accepts("127.0.0.1", port));
}

TEST(Process, ReportsExitStatusAndBoundedWaits) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3},
        {{"true"}, 0},
        {{"/nonexistent/program"}, 127},
    };
    for (const auto& c : cases) {
        const auto result = run_command(c.argv);
        EXPECT_EQ(result.status, c.status) << c.argv[0];
    }
    EXPECT_EQ(run_command({"sh", "-c", "echo out; echo err >&2"}).output, "out\nerr\n");

    Process sleeper({{"sleep", "30"}, {}, std::nullopt, ""});
    EXPECT_FALSE(sleeper.wait_for_line("never", std::chrono::milliseconds(100)));
    EXPECT_FALSE(sleeper.wait_for_exit(std::chrono::milliseconds(100)).has_value());
    EXPECT_EQ(sleeper.stop(), -SIGTERM);

    // A shell that ignores SIGTERM and leaves a child behind is still ended.
    Process stubborn({{"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"},
                      {},
                      std::nullopt,
                      ""});
    ASSERT_TRUE(stubborn.wait_for_line("ready"));
    EXPECT_EQ(stubborn.stop(), -SIGKILL);
}

TEST(Process, PassesEnvironment) {
    Process p({{"sh", "-c", "echo \"$VL_TEST_VALUE\""}, {{"VL_TEST_VALUE", "a b"}}, std::nullopt,
               ""});
    EXPECT_EQ(p.wait_for_exit(), 0);
    EXPECT_EQ(p.output(), "a b\n");
}

TEST(DebianPython, HasTheModulesThePeersUse) {
    const auto result = run_command(
        {debian_python3(), "-c", "import websockets, OpenSSL, cryptography, zeroconf, aiortc"});
    EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
}  // namespace velvane::testing

#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>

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

// Alive: listed in /proc and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Live processes in that process group, from /proc.
std::size_t live_members(pid_t group) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(it->path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            state != 'Z' && pgrp == group) {
            ++count;
        }
    }
    return count;
}

TEST(Reaper, IsNeitherAChildNorInTheTestsSession) {
    const pid_t reaper = reaper_pid();
    ASSERT_GT(reaper, 0);
    EXPECT_TRUE(alive(reaper));
    const std::string children =
        read_file("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    EXPECT_EQ((" " + children).find(" " + std::to_string(reaper) + " "), std::string::npos)
        << children;
    EXPECT_NE(::getsid(reaper), ::getsid(0));
}

TEST(Reaper, WhatADyingTestStartedIsGoneWithinTwoSeconds) {
    for (const std::string mode : {"abort", "kill", "exit"}) {
        SCOPED_TRACE(mode);
        Process helper({{VL_HARNESS_ABORT_HELPER, mode}, {}, std::nullopt, "abort-helper"});
        ASSERT_TRUE(helper.wait_for_line("ready ", std::chrono::seconds(30))) << helper.output();
        std::string ready;
        for (const auto& line : helper.lines()) {
            if (line.rfind("ready ", 0) == 0) ready = line;
        }
        std::istringstream fields(ready.substr(6));
        std::string folder;
        fields >> folder;
        std::vector<pid_t> started;
        for (pid_t pid; fields >> pid;) started.push_back(pid);
        ASSERT_EQ(started.size(), 5u) << ready;
        ASSERT_TRUE(std::filesystem::is_directory(folder));
        const auto status = helper.wait_for_exit(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        const bool gone = wait_until(
            [&] {
                for (const pid_t pid : started) {
                    if (alive(pid)) return false;
                }
                // The groups of the three Process objects: the shell's
                // second child is listed nowhere but there.
                for (const pid_t group : {started[0], started[2], started[4]}) {
                    if (live_members(group) != 0) return false;
                }
                return !std::filesystem::exists(folder);
            },
            std::chrono::seconds(2));
        EXPECT_TRUE(gone) << ready;
        for (const pid_t pid : started) {
            EXPECT_FALSE(alive(pid)) << pid;
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

TEST(Process, StartedFromAThreadThatEndedKeepsRunning) {
    // The parent-death signal follows the forking thread: it must not end a
    // server whose starting thread is gone while the Process lives.
    std::unique_ptr<Process> sleeper;
    std::thread([&] {
        sleeper = std::make_unique<Process>(ProcessOptions{{"sleep", "30"}, {}, std::nullopt, "sleep"});
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sleeper->running());
    EXPECT_EQ(sleeper->stop(), -SIGTERM);
}

// A build tree inside a folder only root enters (a 0700 home, mktemp -d):
// another user cannot run its programs, but can run the copy.
TEST(CopyForOtherUsers, RunsAsNobodyFromOutsideAPrivateFolder) {
    VL_REQUIRE_ROOT();
    TempDir private_tree;  // 0700, as mkdtemp makes it
    std::filesystem::create_directories(private_tree / "build");
    const auto program = private_tree / "build" / "echo-tool";
    std::filesystem::copy_file("/bin/echo", program);
    TempDir reachable;
    const auto copy = copy_for_other_users(program, reachable);
    EXPECT_EQ(copy, reachable / "echo-tool");
    const auto as_nobody = [](const std::filesystem::path& path) {
        // Through env, as the tests run them: setpriv itself still execs with
        // root's capabilities.
        return run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                            path.string(), "ran"});
    };
    const auto original = as_nobody(program);
    EXPECT_NE(original.status, 0) << original.output;
    const auto copied = as_nobody(copy);
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(copied.output, "ran\n");
}

// Each case starts from the count of a quiet process, changes it the way a
// teardown can, and says whether the check holds.
TEST(ThreadCount, BackToIsExactOnceJoinedThreadsHaveLeft) {
    struct Case {
        const char* what;
        int still_running;  // threads left running when the check starts
        int expected_delta;  // `expected` relative to the quiet count
        bool holds;
    };
    const Case cases[] = {
        {"every thread joined", 0, 0, true},
        {"a thread left running", 1, 0, false},
        {"one thread fewer than before", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t quiet = thread_count();
        // Threads joined right before the check: their entries may linger.
        for (int i = 0; i < 8; ++i) std::thread([] {}).join();
        std::mutex mutex;
        std::condition_variable wake;
        bool release = false;
        std::vector<std::thread> running;
        for (int i = 0; i < c.still_running; ++i) {
            running.emplace_back([&] {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return release; });
            });
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(threads_back_to(quiet + static_cast<std::size_t>(c.expected_delta)), c.holds)
            << thread_count() << " threads, " << quiet << " quiet";
        // Bounded by its own limit, not by a generous test time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        wake.notify_all();
        for (auto& t : running) t.join();
        EXPECT_TRUE(threads_back_to(quiet)) << thread_count() << " threads, " << quiet;
    }
}

// A test's baseline is often counted right after a command it ran (the
// namespace set-up runs "ip"): the command's output reader must be gone
// from the count by then, not only joined.
TEST(ThreadCount, ACommandsReaderIsGoneWhenItsProcessEnds) {
    struct Case {
        const char* what;
        void (*run)();
    };
    const Case cases[] = {
        {"run_command", [] { (void)run_command({"true"}); }},
        {"wait_for_exit", [] { (void)Process({{"true"}, {}, std::nullopt, "true"}).wait_for_exit(); }},
        {"stop", [] { (void)Process({{"sleep", "5"}, {}, std::nullopt, "sleep"}).stop(); }},
    };
    // The first thread a process makes can bring a sanitizer's own with it;
    // a joined thread has left after a tenth of a second.
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t quiet = thread_count();
    for (const auto& c : cases) {
        for (int round = 0; round < 40; ++round) {
            c.run();
            const std::size_t now = thread_count();
            ASSERT_EQ(quiet, now) << c.what << ", round " << round;
        }
    }
}

// A server that resets once its last client has left drops a client that
// connects during the reset; the tests' clients (an xdotool poll, a
// screenshot, the program under test) often come one at a time. A reset
// also clears the root window's properties, which shows it happened.
TEST(XServer, KeepsItsStateWhenItsLastClientLeaves) {
    std::string display;
    const auto server = start_xvfb("640x480x24", display);
    ASSERT_TRUE(server);
    const auto set = run_command({"env", "DISPLAY=" + display, "xprop", "-root", "-f", "VL_MARK",
                                  "8s", "-set", "VL_MARK", "kept"});
    ASSERT_EQ(set.status, 0) << set.output;
    // The setting client has gone; the next one is the server's only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto read = run_command({"env", "DISPLAY=" + display, "xprop", "-root", "VL_MARK"});
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_NE(read.output.find("\"kept\""), std::string::npos) << read.output;
}

}  // namespace
}  // namespace velvane::testing

// A test process that dies without unwinding: it makes a TempDir, starts
// servers through Process (one whose child leaves its session, a shell with
// a child of its own, one started from a thread that has ended), prints
// "ready <folder> <pid>..." with every process it started, and then ends
// as its argument says: "abort", "kill" (SIGKILL to itself) or "exit"
// (_exit, no destructors). harness_test checks that nothing outlives it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/harness.hpp"

using velvane::testing::Process;
using velvane::testing::ProcessOptions;

namespace {

const char* const kEscaping =
    "import os, sys, time\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    os.setsid()\n"
    "    time.sleep(1000)\n"
    "    os._exit(0)\n"
    "print('escaped', pid, flush=True)\n"
    "time.sleep(1000)\n";

std::string first_child(pid_t pid) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::string children;
    velvane::testing::wait_until([&] {
        try {
            children = velvane::testing::read_file(path);
        } catch (const std::exception&) {
        }
        return !children.empty();
    });
    return children.substr(0, children.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "abort";
    velvane::testing::TempDir folder;
    velvane::testing::write_file(folder / "state", "x");
    Process escaping(ProcessOptions{
        {velvane::testing::debian_python3(), "-u", "-c", kEscaping, folder.path().string()},
        {}, std::nullopt, "escaping"});
    Process shell(ProcessOptions{{"sh", "-c", "sleep 1000 & sleep 1001; true"}, {}, std::nullopt,
                                 "shell"});
    std::unique_ptr<Process> from_thread;
    std::thread([&] {
        from_thread = std::make_unique<Process>(
            ProcessOptions{{"sleep", "1002"}, {}, std::nullopt, "from-thread"});
    }).join();
    if (!escaping.wait_for_line("escaped ", std::chrono::seconds(20))) return 2;
    std::string escaped;
    for (const auto& line : escaping.lines()) {
        if (line.rfind("escaped ", 0) == 0) escaped = line.substr(8);
    }
    std::printf("ready %s %d %s %d %s %d\n", folder.path().c_str(), escaping.pid(),
                escaped.c_str(), shell.pid(), first_child(shell.pid()).c_str(), from_thread->pid());
    std::fflush(stdout);
    if (mode == "kill") ::kill(::getpid(), SIGKILL);
    if (mode == "exit") ::_exit(3);
    std::abort();
}

#pragma once
// Waiting for a network interface of a named namespace to be running, for
// the tests' and benchmarks' network namespaces. Header-only: the
// benchmarks use it without the test harness.
//
// wait_link_up: waits until the interface `device` of the namespace
// `netns` is operationally up ("state UP": a veth once both of its ends are
// up), at most `limit`; false when it is not by then. A veth set up a
// moment ago has its address but not yet its carrier, and ICE agents gather
// no candidate on an interface that is not running: a WebRTC session
// started in that moment never completes its gathering. Any thread; it
// runs `ip` (through popen) every 20 ms.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace velvane::testing {

inline bool wait_link_up(const std::string& netns, const std::string& device,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const std::string command =
        "ip -n '" + netns + "' -o link show dev '" + device + "' 2>/dev/null";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string shown;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[512];
            std::size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) shown.append(chunk, got);
            ::pclose(pipe);
        }
        if (shown.find(" state UP ") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velvane::testing

#pragma once
// Network namespaces for tests whose traffic must not leave the test: every
// multicast datagram (mDNS, SSDP) and every WebRTC ICE exchange runs inside
// one of these. All of them need root; guard the test with VL_REQUIRE_ROOT().
//
// run_in_new_netns: forks, moves the child into a fresh network namespace
// with lo up and a multicast route (224.0.0.0/4 via lo), runs `step` there and
// returns the child's exit status: 0 when the step returned without a test
// failure or exception, 1 on a failure, 2 on an exception. gtest failures
// inside the step are printed by the child as they happen. The child ends
// with _exit (no atexit handlers, so no leak check at exit): in builds with
// LeakSanitizer it checks for leaks itself, before the step and after it,
// and returns 3 when the step left more leaked than there was before it
// (what the parent's other threads held only on their stacks counts as
// leaked in the child from the start). The new leaks are printed; the
// suppressions of LSAN_OPTIONS apply.
//
// netns_command: argv that runs a program in its own fresh namespace set up
// the same way (unshare -n), for the Process runner.
//
// NetnsPair: two named namespaces joined by a veth pair, "a" with
// 192.0.2.1/24 and "b" with 192.0.2.2/24 by default, lo up and a multicast
// route over the veth in both. Removed (with the veth) on destruction.

#include <functional>
#include <string>
#include <vector>

namespace velvane::testing {

int run_in_new_netns(const std::function<void()>& step);

std::vector<std::string> netns_command(const std::vector<std::string>& argv);

class NetnsPair {
public:
    enum Side { A, B };

    explicit NetnsPair(std::string address_a = "192.0.2.1", std::string address_b = "192.0.2.2");
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string& name(Side side) const { return side == A ? name_a_ : name_b_; }
    const std::string& address(Side side) const { return side == A ? address_a_ : address_b_; }
    // The veth interface inside that namespace.
    const std::string& interface_name(Side side) const { return side == A ? veth_a_ : veth_b_; }

    // argv that runs a program inside one side ("ip netns exec").
    std::vector<std::string> command(Side side, const std::vector<std::string>& argv) const;

    // Like run_in_new_netns, inside one side of the pair.
    int run_in(Side side, const std::function<void()>& step) const;

private:
    std::string name_a_, name_b_, veth_a_, veth_b_, address_a_, address_b_;
};

}  // namespace velvane::testing

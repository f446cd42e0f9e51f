/*
 * Checks service discovery in both directions over a real network link: listing a foreign
 * receiver, and being seen and then withdrawn in a foreign browser. The peer is a child process
 * that reports through output lines, which wait_for_line and wait_json search. Both tests wait for
 * its ready line before creating a Discovery, so the peer is already up when our side starts. Our
 * side is driven by explicit poll() calls, and the checks run inside a lambda given to run_in,
 * whose status is compared with 0 outside.
 */
#include "transport/discovery.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// Our Discovery in namespace A (192.0.2.1) against python3-zeroconf in
// namespace B (192.0.2.2).

namespace velvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NetnsPair;
using testing::Process;

// The peer script is found through VL_SOURCE_DIR, or relative to the working directory when that
// is unset. The address is fixed to the one of namespace B, and args are appended after it.
std::unique_ptr<Process> start_peer(const NetnsPair& pair, std::vector<std::string> args) {
    const char* root = std::getenv("VL_SOURCE_DIR");
    std::vector<std::string> argv = {
        testing::debian_python3(), std::string(root ? root : ".") + "/tests/peers/zeroconf_peer.py",
        "--address", "192.0.2.2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(testing::ProcessOptions{
        pair.command(NetnsPair::B, argv), {}, std::filesystem::temp_directory_path(), "zeroconf"});
}

// Rescans all output from the start on each round, so an event printed before the call is found
// too, and the earliest match wins. The do-while gives at least one scan even with a zero wait.
std::optional<Json> wait_json(Process& p, const std::string& event, const std::string& name_part,
                              std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    do {
        for (const auto& line : p.lines()) {
            if (line.empty() || line[0] != '{') continue;
            // With exceptions off, a half-written or malformed line parses to a discarded value
            // and is skipped; it may be complete in the next round.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event &&
                j.value("name", "").find(name_part) != std::string::npos) {
                return j;
            }
        }
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// Tests the condition before the deadline, so success in the last round still counts. The caller's
// thread does the polling, so done() runs between polls.
bool poll_until(Discovery& d, const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        d.poll();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(DiscoveryZeroconf, SenderListsAZeroconfReceiverThatAnswersProbes) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        auto zc = start_peer(pair, {"--register", "Velvane-zcdst001-0badcafe", "--port", "4700",
                                    "--txt", "id=zc-dst-0001", "--txt", "name=ZC Screen", "--txt",
                                    "role=dst", "--txt", "v=1", "--probe-id", "zc-dst-0001"});
        ASSERT_TRUE(zc->wait_for_line("\"ready\""));
        auto src = make_discovery(
            Json{{"deviceId", "src-device-0002"}, {"name", "Laptop"}, {"role", "src"}}, 0, false);
        // The whole array is compared, so an extra device or an extra field fails as well as a
        // missing one.
        const Json expected = Json::array({{{"deviceId", "zc-dst-0001"},
                                            {"name", "ZC Screen"},
                                            {"host", "192.0.2.2"},
                                            {"port", 4700},
                                            {"role", "dst"}}});
        ASSERT_TRUE(poll_until(
            *src, [&] { return src->devices() == expected; }, 8s))
            << src->devices().dump() << "\n"
            << zc->output();
        ::kill(zc->pid(), SIGUSR1);
        // The peer object is still alive here, so the entry has to vanish because of the signal
        // just sent, not because the process was destroyed.
        EXPECT_TRUE(poll_until(
            *src, [&] { return src->devices().empty(); }, 3s));
    });
    EXPECT_EQ(status, 0);
}

TEST(DiscoveryZeroconf, ZeroconfSeesOurAnnouncementAndItsRemoval) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        auto zc = start_peer(pair, {"--browse", "_velvane._tcp.local."});
        ASSERT_TRUE(zc->wait_for_line("\"ready\""));
        auto dst = make_discovery(Json{{"deviceId", "dst-device-0001"},
                                       {"name", "Wohnzimmer Bildschirm"},
                                       {"role", "dst"}},
                                  49628, false);
        // wait_json does not poll our side, so the announcement must get out without any poll
        // after this one.
        dst->poll();
        auto added = wait_json(*zc, "added", "Velvane-dst-devi-", 10s);
        ASSERT_TRUE(added) << zc->output();
        const auto name = (*added)["name"].get<std::string>();
        const std::string prefix = "Velvane-dst-devi-", suffix = "._velvane._tcp.local.";
        // 17 characters of prefix, 8 hex digits and 21 of suffix make 46.
        ASSERT_EQ(name.size(), prefix.size() + 8 + suffix.size()) << name;
        EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
        EXPECT_EQ(name.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef"),
                  std::string::npos)
            << name;
        EXPECT_EQ((*added)["port"], 49628);
        EXPECT_EQ((*added)["addresses"], Json::array({"192.0.2.1"}));
        const auto txt = (*added)["txt"];
        ASSERT_EQ(txt.size(), 5u) << txt.dump();
        EXPECT_EQ(txt[0], "id=dst-device-0001");
        EXPECT_EQ(txt[1], "name=Wohnzimmer Bildschirm");
        const auto probe = txt[2].get<std::string>();
        // Six characters of "probe=" plus one to five decimal digits without a leading zero, so
        // "probe=4700" fits and "probe=04700" does not.
        EXPECT_TRUE(probe.starts_with("probe=") && probe.size() > 6 && probe.size() <= 11 &&
                    probe[6] != '0' &&
                    probe.find_first_not_of("0123456789", 6) == std::string::npos)
            << probe;
        EXPECT_EQ(txt[3], "role=dst");
        EXPECT_EQ(txt[4], "v=1");
        // Byte for byte: each item with its length, nothing else.
        std::string hex;
        char buf[3];
        for (const auto& item : txt) {
            const auto s = item.get<std::string>();
            // The item "v=1" becomes 03763d31: its length, then its bytes.
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(s.size()));
            hex += buf;
            for (unsigned char c : s) {
                std::snprintf(buf, sizeof buf, "%02x", c);
                hex += buf;
            }
        }
        EXPECT_EQ((*added)["txt_hex"], hex);

        dst.reset();
        EXPECT_TRUE(wait_json(*zc, "removed", "Velvane-dst-devi-", 4s)) << zc->output();
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane

// A rename reaches DLNA controllers and AirPlay senders: the real DLNA
// renderer and the real AirPlay receiver under their adapters run in side
// "a" of a namespace pair; an SSDP browser (GSSDP) and a multicast DNS
// browser (python-zeroconf), neither of them ours, watch from side "b".
#include "receivers/dlna_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receivers/airplay_adapter.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/dlna/dlna_backend.hpp"
#include "tests/receivers/dlna_peers.hpp"
#include "tests/receivers/recording_doubles.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NetnsPair;
using testing::Process;
using testing::ProcessOptions;

// The same 32 digits return in udn below, grouped 8-4-4-4-12, so the two must change together.
constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// The first line of p after the first `skip` lines that contains every part.
std::optional<std::string> line_with(const Process& p, std::size_t skip,
                                     const std::vector<std::string>& parts) {
    // lines() returns a copy made under the process's lock, so its reader thread may append during
    // the scan. A skip at or past the end finds nothing.
    const std::vector<std::string> lines = p.lines();
    for (std::size_t i = skip; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return lines[i];
    }
    return std::nullopt;
}

std::optional<std::string> wait_line(const Process& p, std::size_t skip,
                                     const std::vector<std::string>& parts,
                                     Clock::time_point deadline) {
    // Looks before it checks the clock, so even a deadline already past gets one scan. The
    // deadline is a point in time, which lets several waits share one budget.
    for (;;) {
        if (auto found = line_with(p, skip, parts)) return found;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(RenameAnnounce, ControllersAndSendersSeeTheNewNameWithinFiveSeconds) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    // A failing ASSERT in here leaves only the lambda; the destructors of the browsers started so
    // far then stop them.
    const int status = pair.run_in(NetnsPair::A, [&] {
        // Python's -u matters because output goes through a pipe: block buffering could hold back
        // the lines the waits look for.
        Process ssdp(ProcessOptions{
            pair.command(NetnsPair::B,
                         {testing::debian_python3(), "-u", testing::peer_script("ssdp_browser.py"),
                          pair.interface_name(NetnsPair::B),
                          "urn:schemas-upnp-org:device:MediaRenderer:1"}),
            {}, {}, "ssdp"});
        Process mdns(ProcessOptions{
            pair.command(NetnsPair::B,
                         {testing::debian_python3(), "-u", testing::peer_script("zeroconf_peer.py"),
                          "--address", pair.address(NetnsPair::B), "--browse",
                          "_airplay._tcp.local."}),
            {}, std::filesystem::temp_directory_path(), "zeroconf"});
        // Both browsers must be listening before the adapters start, or the first announcements
        // could be missed.
        ASSERT_TRUE(ssdp.wait_for_line("ready", 20s)) << ssdp.output();
        ASSERT_TRUE(mdns.wait_for_line("\"ready\"", 20s)) << mdns.output();

        testing::TempDir dir;
        // Declared before the doubles that refer to it. Destruction runs in reverse, so the
        // adapters go first, then the doubles, then the log and the directory.
        testing::CallLog log;
        auto player = std::make_shared<testing::RecordingPlayer>(log);
        auto mirror = std::make_shared<testing::RecordingMirror>(log);
        DlnaAdapter dlna(make_dlna_backend(DlnaBackendOptions{pair.interface_name(NetnsPair::A)}),
                         player, [] {});
        AirPlayAdapter airplay(make_airplay_receiver(), player, mirror, [] {});
        dlna.start("Old room", kDeviceId);
        AirPlayConfig config;
        config.name = "Old room";
        config.deviceId = kDeviceId;
        config.directory = std::filesystem::absolute(dir.path());
        config.width = 1920;
        config.height = 1080;
        config.maxFps = 30;
        airplay.start(config);

        // The description a controller in "b" reads from the announced LOCATION.
        auto friendly_name = [&](const std::string& line) {
            // The URL is the text after the last space. Without a space, npos + 1 wraps to 0 and
            // the whole line is used.
            const std::string location = line.substr(line.rfind(' ') + 1);
            const auto got = testing::run_command(
                pair.command(NetnsPair::B, {"curl", "-s", "--max-time", "3", location}));
            const auto open = got.output.find("<friendlyName>");
            const auto close = got.output.find("</friendlyName>");
            // Returning the raw reply makes the failed comparison show what curl received.
            if (open == std::string::npos || close == std::string::npos) return got.output;
            // 14 is the length of "<friendlyName>". With open at 100 and close at 129, the 15
            // characters from 114 are "Old room (DLNA)".
            return got.output.substr(open + 14, close - open - 14);
        };
        const std::string udn = "uuid:01234567-89ab-cdef-0123-456789abcdef";
        auto first = wait_line(ssdp, 0, {"available " + udn, "http://"}, Clock::now() + 15s);
        ASSERT_TRUE(first) << ssdp.output();
        EXPECT_EQ(friendly_name(*first), "Old room (DLNA)");
        ASSERT_TRUE(wait_line(mdns, 0, {"\"added", "\"Old room (AirPlay)._airplay._tcp"}, Clock::now() + 15s))
            << mdns.output();

        // Counted before the rename, so lines about the old name cannot satisfy the later waits,
        // while a line printed during the rename calls still counts.
        const std::size_t ssdp_seen = ssdp.lines().size();
        const std::size_t mdns_seen = mdns.lines().size();
        const auto renamed = Clock::now();
        dlna.rename("New room", kDeviceId);
        airplay.rename("New room");
        // Measured from before both rename calls, so the time they take is part of the five
        // seconds.
        const auto deadline = renamed + 5s;

        EXPECT_TRUE(wait_line(ssdp, ssdp_seen, {"unavailable " + udn}, deadline))
            << "byebye of the old description\n"
            << ssdp.output();
        const auto alive = wait_line(ssdp, ssdp_seen, {"available " + udn, "http://"}, deadline);
        ASSERT_TRUE(alive) << ssdp.output();
        EXPECT_EQ(friendly_name(*alive), "New room (DLNA)");
        EXPECT_TRUE(wait_line(mdns, mdns_seen, {"\"added", "\"New room (AirPlay)._airplay._tcp"}, deadline))
            << mdns.output();
        // The curl fetch above is not bound by the deadline and may take up to 3 s itself; this
        // limits the whole sequence to one second beyond the waits.
        EXPECT_LE(Clock::now() - renamed, 6s);
        EXPECT_NE(dlna.status().at("port"), 0);
        EXPECT_EQ(dlna.status().at("error"), "");
        EXPECT_NE(airplay.status().value("state", ""), "error") << airplay.status().dump();
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane

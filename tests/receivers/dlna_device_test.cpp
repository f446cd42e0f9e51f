/*
 * Runs the real renderer inside separate network namespaces and checks what a UPnP peer on the
 * same network gets to see of it, and what is left once it stops. Some tests go through the
 * program's factory and its DlnaReceiver, others build the upnp::RendererDevice themselves to
 * reach its interface name and description URL or to control its start and stop closely. The peers
 * are Python scripts run as processes, and tests wait for lines in their output or parse their
 * JSON replies. A peer that listens for announcements has to be ready before the renderer starts.
 * Creating the namespaces needs root.
 */
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receivers/dlna/upnp/renderer_device.hpp"
#include "tests/receivers/dlna_peers.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::ControlPoint;
using testing::NetnsPair;
using testing::Process;
using testing::ProcessOptions;
using testing::run_in_new_netns;

// Shared by most tests and kept across restarts, so a browser sees the same device leave and come
// back.
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// On the loopback interface renderer and peer can meet within one namespace, without a second one
// or a link.
std::shared_ptr<DlnaReceiver> on_loopback() {
    return make_dlna_backend(DlnaBackendOptions{"lo"});
}

// The independent SSDP browser on lo, watching for media renderers; it says
// "ready" once it listens.
std::unique_ptr<Process> renderer_browser() {
    // The -u switch keeps Python's output unbuffered; otherwise lines could sit in its buffer
    // while a test waits for them.
    return std::make_unique<Process>(
        ProcessOptions{{testing::debian_python3(), "-u", testing::peer_script("ssdp_browser.py"),
                        "lo", "urn:schemas-upnp-org:device:MediaRenderer:1"},
                       {},
                       {},
                       "ssdp"});
}

// Skips "." and "..", and any other name with a leading dot. For /proc/self/fd the descriptor that
// opendir itself holds is counted too; it is there in both the earlier and the later count, so
// comparisons still hold. A folder that cannot be opened counts as 0.
std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A set, so neither the order of the peer's list nor duplicates in it matter when it is compared.
std::set<std::string> sorted(const Json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.get<std::string>());
    return out;
}

// For tests about discovery and lifetime, where no control action matters: each one is reported as
// unhandled. The tests declare it before the device, so it is destroyed after it.
struct NoHooks final : upnp::DeviceHooks {
    upnp::ActionReply on_action(const upnp::ActionRequest&) override {
        return upnp::ActionReply::unhandled();
    }
};

TEST(DlnaDevice, ControlPointFindsTheRendererWithItsDescriptionAndServices) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, run_in_new_netns([] {
        auto renderer = on_loopback();
        // The ampersand and angle brackets must survive the trip through the XML description:
        // escaped by the device, and read back by the control point as the same text.
        const std::uint16_t port = renderer->start("Kitchen & <Den> (DLNA)", kUuid);
        EXPECT_NE(0, port);
        ControlPoint control("lo");
        const std::string udn = std::string("uuid:") + kUuid;
        const auto device = control.device(udn);
        ASSERT_TRUE(device.has_value()) << control.process().output();
        EXPECT_EQ("Kitchen & <Den> (DLNA)", (*device)["friendlyName"]);
        EXPECT_EQ("VelvaneCast", (*device)["modelName"]);
        EXPECT_EQ("Velvane", (*device)["manufacturer"]);
        EXPECT_EQ("Velvane DLNA Media Renderer", (*device)["modelDescription"]);
        // Ties the advertised location to the port that start returned; the colon and slash around
        // the number keep a longer port from matching.
        EXPECT_NE(std::string::npos,
                  (*device)["location"].get<std::string>().find(":" + std::to_string(port) + "/"));

        const struct {
            const char* service;
            std::set<std::string> actions;
        } services[] = {
            {"AVTransport",
             {"SetAVTransportURI", "GetMediaInfo", "GetTransportInfo", "GetPositionInfo",
              "GetDeviceCapabilities", "GetTransportSettings", "Stop", "Play", "Pause", "Seek",
              "Next", "Previous", "SetPlayMode", "GetCurrentTransportActions"}},
            {"RenderingControl",
             {"ListPresets", "SelectPreset", "GetMute", "SetMute", "GetVolume", "SetVolume"}},
            {"ConnectionManager",
             {"GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo"}},
        };
        for (const auto& service : services) {
            // Asks for the actions in the service's own description. The sets must be equal, so an
            // extra action fails as well as a missing one, and a reply without a list counts as
            // empty.
            const Json reply = control.request(Json{{"udn", udn}, {"introspect", service.service}});
            EXPECT_EQ(service.actions, sorted(reply.value("actions", Json::array())))
                << service.service << ": " << reply.dump();
        }

        // Source is expected empty because the device only receives media. Sink is compared as one
        // string, so the order of the formats is fixed too.
        const Json info = control.action(udn, "ConnectionManager", "GetProtocolInfo", Json::object(),
                                         {"Source", "Sink"});
        ASSERT_EQ(true, info["ok"]) << info.dump();
        EXPECT_EQ("", info["values"]["Source"]);
        EXPECT_EQ(
            "http-get:*:video/mp4:*,http-get:*:video/mpeg:*,http-get:*:video/x-matroska:*,"
            "http-get:*:audio/mpeg:*,http-get:*:audio/mp4:*,http-get:*:image/jpeg:*,"
            "http-get:*:image/png:*,http-get:*:application/vnd.apple.mpegurl:*,"
            "http-get:*:application/x-mpegURL:*",
            info["values"]["Sink"]);
        renderer->stop();
    }));
}

TEST(DlnaDevice, SsdpAnnouncesAndWithdrawsAndARestartReplacesTheHost) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(
        0, run_in_new_netns([] {
            const auto browser = renderer_browser();
            Process& discover = *browser;
            // Start must wait for this: an announcement sent before the browser listens would be
            // lost.
            ASSERT_TRUE(discover.wait_for_line("ready", 15s)) << discover.output();
            auto renderer = on_loopback();
            const std::uint16_t first = renderer->start("Den (DLNA)", kUuid);
            ASSERT_TRUE(discover.wait_for_line("available", 15s)) << discover.output();
            EXPECT_TRUE(discover.wait_for_line(std::to_string(first), 5s)) << discover.output();

            const auto before = std::chrono::steady_clock::now();
            renderer->stop();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
            EXPECT_TRUE(discover.wait_for_line("unavailable uuid:", 10s)) << discover.output();
            // The port has to be closed by the time stop returns, not some time later.
            EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", first));

            const std::uint16_t second = renderer->start("Den (DLNA)", kUuid);
            const std::uint16_t third =
                renderer->start("Den (DLNA)", kUuid);  // replaces the second
            EXPECT_TRUE(testing::tcp_port_accepts("127.0.0.1", third));
            // The system may hand the freed port out again. Then the check would reach the third
            // host's listener, so it only makes sense when the numbers differ.
            if (second != third) {
                EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", second));
            }
            renderer->stop();
            renderer->stop();  // harmless
        }));
}

TEST(DlnaDevice, AStopRightAfterTheStartStillWithdrawsTheDevice) {
    // The start's announcements are still queued when stop comes; the byebyes
    // go out behind them, before stop returns, however late the loop runs.
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, run_in_new_netns([] {
                  const auto browser = renderer_browser();
                  Process& discover = *browser;
                  ASSERT_TRUE(discover.wait_for_line("ready", 15s)) << discover.output();
                  NoHooks hooks;
                  // One device object serves all three rounds, so this also covers starting again
                  // after a stop.
                  upnp::RendererDevice device(upnp::DeviceOptions{"lo"},
                                              upnp::DeviceIdentity{"Den", kUuid}, hooks);
                  for (int round = 0; round < 3; ++round) {
                      // Marks where this round's output begins, so a withdrawal from an earlier
                      // round cannot satisfy it.
                      const std::size_t seen = discover.lines().size();
                      device.start();
                      const auto before = std::chrono::steady_clock::now();
                      device.stop();
                      EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
                      // The withdrawal is the last word of each round.
                      const auto withdrawn = [&] {
                          const auto lines = discover.lines();
                          bool available = false;
                          bool unavailable = false;
                          // A later "available" clears an earlier withdrawal: available,
                          // unavailable, available gives false. Both tests are for a prefix, and
                          // "unavailable uuid:" does not begin with "available uuid:", so no line
                          // counts as both.
                          for (std::size_t i = seen; i < lines.size(); ++i) {
                              if (lines[i].rfind("available uuid:", 0) == 0) {
                                  available = true;
                                  unavailable = false;
                              }
                              if (lines[i].rfind("unavailable uuid:", 0) == 0) unavailable = true;
                          }
                          return available && unavailable;
                      };
                      EXPECT_TRUE(testing::wait_until(withdrawn, 10s)) << "round " << round << "\n"
                                                                       << discover.output();
                      // Nothing announces the device again once it is gone.
                      std::this_thread::sleep_for(300ms);
                      EXPECT_TRUE(withdrawn()) << "round " << round << "\n" << discover.output();
                  }
              }));
}

TEST(DlnaDevice, AStopEndsPromptlyWhenTheInterfaceFailedUnderIt) {
    // The byebyes cannot leave; stop must neither hang on them nor leave a
    // thread or a descriptor behind.
    VL_REQUIRE_ROOT();
    // Each command ends in "dev", so that the interface name can simply be appended as its
    // argument.
    const struct {
        const char* what;
        std::vector<std::string> command;  // run inside side A; the interface is appended
    } cases[] = {
        {"link down", {"ip", "link", "set", "down", "dev"}},
        {"link deleted", {"ip", "link", "del", "dev"}},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.what);
        // A new pair for each case, since the link is down or gone after it.
        NetnsPair pair;
        ASSERT_EQ(0, pair.run_in(NetnsPair::A, [&] {
            NoHooks hooks;
            const upnp::DeviceOptions options{pair.interface_name(NetnsPair::A)};
            {
                // GLib and GSSDP make their process-wide state once.
                upnp::RendererDevice warm(options, upnp::DeviceIdentity{"Den", kUuid}, hooks);
                warm.start();
            }
            // Taken once the warm-up device is destroyed and before the next one exists, so only
            // what this second device leaves behind can show up as a difference.
            const std::size_t threads = testing::thread_count();
            const std::size_t descriptors = count_entries("/proc/self/fd");
            upnp::RendererDevice device(options, upnp::DeviceIdentity{"Den", kUuid}, hooks);
            device.start();
            std::vector<std::string> command = failure.command;
            command.push_back(pair.interface_name(NetnsPair::A));
            // Breaks the interface while the device is running and has had no chance to say
            // goodbye.
            ASSERT_EQ(0, testing::run_command(command).status);
            const auto before = std::chrono::steady_clock::now();
            device.stop();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
            EXPECT_TRUE(testing::threads_back_to(threads))
                << testing::thread_count() << " threads, " << threads << " before";
            // The device object still exists here, so it is stop, not the destructor, that must
            // have closed the descriptors.
            EXPECT_EQ(descriptors, count_entries("/proc/self/fd"));
        }));
    }
}

// Both renderers live in one process and listen on the same SSDP port, so neither may claim it for
// itself. Different UUIDs let the control point find each one and tell by its name that the
// answers were not mixed up.
TEST(DlnaDevice, TwoRenderersShareTheSsdpPort) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, run_in_new_netns([] {
        auto kitchen = on_loopback();
        auto den = on_loopback();
        kitchen->start("Kitchen (DLNA)", "11111111-2222-3333-4444-555555555555");
        den->start("Den (DLNA)", "66666666-7777-8888-9999-aaaaaaaaaaaa");
        ControlPoint control("lo");
        const auto a = control.device("uuid:11111111-2222-3333-4444-555555555555");
        const auto b = control.device("uuid:66666666-7777-8888-9999-aaaaaaaaaaaa");
        ASSERT_TRUE(a && b) << control.process().output();
        EXPECT_EQ("Kitchen (DLNA)", (*a)["friendlyName"]);
        EXPECT_EQ("Den (DLNA)", (*b)["friendlyName"]);
    }));
}

TEST(DlnaDevice, AMissingInterfaceLeavesTheRendererUnavailable) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, run_in_new_netns([] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"vl-no-such0"});
        try {
            renderer->start("Den (DLNA)", kUuid);
            // Does not leave the function, so the calls below are still tried on a receiver whose
            // start did not fail as expected.
            ADD_FAILURE() << "started without an interface";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ("DLNA renderer unavailable", error.what());
        }
        // After a failed start the other calls must still work: no commands, and neither update
        // nor reset may throw.
        EXPECT_TRUE(renderer->take_commands().empty());
        renderer->update(1, "playing", 0, 0, 50);  // stopped: ignored
        renderer->reset();
    }));
}

TEST(DlnaDevice, TheDefaultChoiceTakesTheInterfaceWithTheDefaultRoute) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    // A new namespace has no default route, and it is by that route that the device is meant to
    // choose, so it is added before anything starts.
    ASSERT_EQ(0, testing::run_command(pair.command(
                     NetnsPair::A, {"ip", "route", "add", "default", "via", "192.0.2.2"}))
                     .status);
    ASSERT_EQ(0, pair.run_in(NetnsPair::A, [&] {
        NoHooks hooks;
        // The options are left empty, so the device has to pick the interface itself.
        upnp::RendererDevice device(upnp::DeviceOptions{}, upnp::DeviceIdentity{"Den", kUuid},
                                    hooks);
        const std::uint16_t port = device.start();
        EXPECT_EQ(pair.interface_name(NetnsPair::A), device.interface_name());
        // Ends with the port and a slash, so a longer port number that begins with the same digits
        // does not match.
        const std::string prefix = "http://192.0.2.1:" + std::to_string(port) + "/";
        EXPECT_EQ(prefix, device.description_url().substr(0, prefix.size()));
        device.stop();

        // The same through the program's factory, seen from across the link.
        auto renderer = make_dlna_backend();
        const std::uint16_t program_port = renderer->start("Den (DLNA)", kUuid);
        // Runs in side B with no requests to work through; all that counts is that the renderer's
        // address and port turn up in its output.
        Process control(ProcessOptions{
            pair.command(NetnsPair::B,
                         {testing::debian_python3(), "-u",
                          testing::peer_script("upnp_control_point.py"),
                          "--iface", pair.interface_name(NetnsPair::B), "--requests",
                          "/dev/null"}),
            {}, {}, "control-point"});
        EXPECT_TRUE(control.wait_for_line("http://192.0.2.1:" + std::to_string(program_port), 20s))
            << control.output();
    }));
}

TEST(DlnaDevice, StartAndStopLeaveNoThreadOrDescriptorBehind) {
    VL_REQUIRE_ROOT();
    testing::TempDir temp;
    ASSERT_EQ(0, run_in_new_netns([&] {
        // The devices' folders go into a temporary directory of this test's own.
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        auto renderer = on_loopback();
        // The first cycle lets GLib and GUPnP make their process-wide state.
        renderer->start("Den (DLNA)", kUuid);
        renderer->stop();
        // Gives threads from the warm-up cycle time to end; if they were counted in the baseline,
        // a later leak could hide behind them.
        std::this_thread::sleep_for(200ms);
        const std::size_t threads = testing::thread_count();
        const std::size_t descriptors = count_entries("/proc/self/fd");
        // Five cycles make a leak per cycle add up: one descriptor lost each time would show as
        // five at the end.
        for (int i = 0; i < 5; ++i) {
            renderer->start("Den (DLNA)", kUuid);
            // An update while running brings the status path into the cycle, so a leak there would
            // be noticed too.
            renderer->update(0, "idle", 0, 0, 100);
            EXPECT_FALSE(std::filesystem::is_empty(temp.path()));  // the served folder
            renderer->stop();
        }
        EXPECT_TRUE(testing::threads_back_to(threads))
            << testing::thread_count() << " threads, " << threads << " before";
        EXPECT_EQ(descriptors, count_entries("/proc/self/fd"));
        // The served description folders went with their devices.
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    }));
}

// SSDP reflection: a search is a small datagram with an unchecked source,
// and an ssdp:all draws a reply per resource. The renderer, on one side of a
// veth pair, answers a search from its subnet in full; a search from an
// address outside its subnets (routed, so that a reply could reach it) is
// not answered; and a flood from one source draws at most three times the
// bytes it sent.
TEST(DlnaDevice, SearchesAreAnsweredOnlyFromTheSubnetAndWithinABudget) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const std::string outside = "198.51.100.7";
    // As a /32 the address is B's to send from, but it brings no subnet with it, so to side A it
    // stays a stranger.
    ASSERT_EQ(0, testing::run_command(pair.command(NetnsPair::B, {"ip", "addr", "add", outside + "/32", "dev",
                                                                  pair.interface_name(NetnsPair::B)}))
                     .status);
    ASSERT_EQ(0, testing::run_command(pair.command(NetnsPair::A, {"ip", "route", "add", outside + "/32", "dev",
                                                                  pair.interface_name(NetnsPair::A)}))
                     .status);
    ASSERT_EQ(0, pair.run_in(NetnsPair::A, [&] {
        NoHooks hooks;
        upnp::RendererDevice device(upnp::DeviceOptions{pair.interface_name(NetnsPair::A)},
                                    upnp::DeviceIdentity{"Den", kUuid}, hooks);
        device.start();
        // Runs the search script in side B and reads the JSON object that ends its output. It
        // starts at the last opening brace, so the object must not contain another. Output without
        // a brace becomes an empty object, whose defaults then fail the checks below.
        const auto search = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {testing::debian_python3(), testing::peer_script("ssdp_search.py")};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto result = testing::run_command(pair.command(NetnsPair::B, argv));
            EXPECT_EQ(0, result.status) << result.output;
            const auto brace = result.output.rfind('{');
            return Json::parse(brace == std::string::npos ? "{}" : result.output.substr(brace), nullptr, false);
        };
        const std::string udn = std::string("uuid:") + kUuid;
        // The device answers once for each of its resources: its bare UDN, the root device, the
        // device type and the three services, six in all.
        const std::set<std::string> every = {
            udn,
            udn + "::upnp:rootdevice",
            udn + "::urn:schemas-upnp-org:device:MediaRenderer:1",
            udn + "::urn:schemas-upnp-org:service:AVTransport:1",
            udn + "::urn:schemas-upnp-org:service:RenderingControl:1",
            udn + "::urn:schemas-upnp-org:service:ConnectionManager:1",
        };
        const Json off = search({"--source", outside, "--wait", "2"});
        EXPECT_EQ(0, off.value("replies", -1)) << off.dump();
        // Comes before the flood, which may use up the budget for this source and so cut a full
        // answer short.
        const Json normal = search({"--source", pair.address(NetnsPair::B), "--wait", "2"});
        EXPECT_EQ(every, sorted(normal.value("usns", Json::array()))) << normal.dump();
        const Json flood = search({"--source", pair.address(NetnsPair::B), "--count", "2000", "--wait", "2.5"});
        const std::int64_t sent = flood.value("sent_bytes", std::int64_t{0});
        const std::int64_t drawn = flood.value("reply_bytes", std::int64_t{-1});
        // Makes sure there was a real flood: 2000 searches must come to more than 50 bytes each on
        // average.
        EXPECT_GT(sent, 100000) << flood.dump();
        EXPECT_GT(drawn, 0) << flood.dump();
        // For example, 200,000 bytes sent may draw at most 600,000. The lower bound above keeps a
        // silent device from passing.
        EXPECT_LE(drawn, 3 * sent) << flood.dump();
        device.stop();
    }));
}

}  // namespace
}  // namespace velvane

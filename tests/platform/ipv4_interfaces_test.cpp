/*
 * Checks how one IPv4 interface is chosen for discovery, and how the advertised host name is
 * formed. The rules are first tried on made-up adapters, which need no privileges. Then, as root,
 * real interfaces and routes are set up in a fresh network namespace, and the result of
 * list_ipv4_adapters is passed to choose_interface, so that listing and choice are tested
 * together.
 */
#include "platform/ipv4_interfaces.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

Ipv4Adapter adapter(std::uint32_t index, bool gateway, std::uint32_t metric,
                    std::vector<std::array<std::uint8_t, 4>> addresses = {{10, 0, 0, 1}},
                    bool up = true, bool loopback = false) {
    Ipv4Adapter a;
    a.index = index;
    a.up = up;
    a.loopback = loopback;
    a.has_gateway = gateway;
    a.metric = metric;
    for (auto& address : addresses) a.addresses.push_back({address, {255, 255, 255, 0}});
    return a;
}

TEST(DiscoveryInterface, ChoiceRules) {
    const std::array<std::uint8_t, 4> zero{}, valid{192, 0, 2, 9};
    struct Case {
        const char* what;
        std::vector<Ipv4Adapter> adapters;
        std::optional<std::uint32_t> index;
        std::array<std::uint8_t, 4> address{10, 0, 0, 1};
    } cases[] = {
        {"gateway and metric 50 beat no gateway and metric 5",
         {adapter(1, false, 5), adapter(2, true, 50)},
         2},
        {"no gateway never displaces a gateway", {adapter(1, true, 50), adapter(2, false, 5)}, 1},
        {"equal metrics keep the first", {adapter(3, true, 10), adapter(4, true, 10)}, 3},
        {"lower metric wins", {adapter(3, true, 10), adapter(4, true, 9)}, 4},
        {"without gateways, lower metric wins", {adapter(3, false, 10), adapter(4, false, 9)}, 4},
        {"0.0.0.0 followed by a valid address", {adapter(5, false, 1, {zero, valid})}, 5, valid},
        {"only 0.0.0.0", {adapter(5, false, 1, {zero})}, std::nullopt},
        {"no address", {adapter(5, false, 1, {})}, std::nullopt},
        {"loopback only", {adapter(1, false, 1, {{127, 0, 0, 1}}, true, true)}, std::nullopt},
        {"down only",
         {adapter(2, true, 1, {valid}, false), adapter(3, false, 1, {valid}, false)},
         std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_interface(c.adapters);
        // Fatal on a mismatch, so that *c.index below is read only when the row has an index.
        ASSERT_EQ(chosen.has_value(), c.index.has_value()) << c.what;
        if (chosen) {
            EXPECT_EQ(chosen->index, *c.index) << c.what;
            EXPECT_EQ(chosen->address.address, c.address) << c.what;
        }
    }
}

// The first label is kept and .local appended. A DNS label holds 1 to 63 bytes, so 63 letters
// pass, while 64, an empty name and a leading dot throw.
TEST(DiscoveryInterface, HostNameRules) {
    EXPECT_EQ(dns_sd_host_name_from("box"), "box.local");
    EXPECT_EQ(dns_sd_host_name_from("box.example.org"), "box.local");
    EXPECT_EQ(dns_sd_host_name_from(std::string(63, 'h')), std::string(63, 'h') + ".local");
    for (const std::string& bad : {std::string(), std::string(".example"), std::string(64, 'h')}) {
        EXPECT_THROW(dns_sd_host_name_from(bad), std::runtime_error) << bad;
    }
    EXPECT_TRUE(dns_sd_host_name().ends_with(".local"));
}

// Returns void because ASSERT_EQ cannot be used in a function that returns a value.
void run(const std::vector<std::string>& argv) {
    auto result = testing::run_command(argv);
    ASSERT_EQ(result.status, 0) << result.output;
}

// In a namespace of its own: three veth pairs, one interface down, and two
// default routes with different metrics.
TEST(DiscoveryInterface, RealListingPicksTheDefaultRouteInterface) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        for (const char* pair : {"x", "y", "z"}) {
            run({"ip", "link", "add", std::string(pair) + "0", "type", "veth", "peer", "name",
                 std::string(pair) + "1"});
        }
        run({"ip", "addr", "add", "192.0.2.1/24", "dev", "x0"});
        run({"ip", "addr", "add", "198.51.100.1/24", "dev", "y0"});
        run({"ip", "addr", "add", "203.0.113.1/24", "dev", "z0"});
        // z0 is left out and stays down. Both ends of the x and y pairs are raised, since a veth
        // has no carrier while its peer is down. This and the addresses must come before the
        // routes, whose gateways have to be reachable.
        for (const char* dev : {"x0", "x1", "y0", "y1", "z1"})
            run({"ip", "link", "set", dev, "up"});
        run({"ip", "route", "add", "default", "via", "192.0.2.254", "dev", "x0", "metric", "200"});
        run({"ip", "route", "add", "default", "via", "198.51.100.254", "dev", "y0", "metric",
             "50"});

        const auto adapters = list_ipv4_adapters();
        // Ties are settled by list order, so sorting by index makes the choice repeatable.
        ASSERT_TRUE(std::is_sorted(adapters.begin(), adapters.end(),
                                   [](auto& a, auto& b) { return a.index < b.index; }));
        // The reference points into adapters. A missing name throws instead of returning something
        // that dangles.
        auto find = [&](const char* name) -> const Ipv4Adapter& {
            for (const auto& a : adapters) {
                if (a.name == name) return a;
            }
            throw std::runtime_error(std::string("missing ") + name);
        };
        EXPECT_TRUE(find("lo").loopback);
        EXPECT_FALSE(find("z0").up);
        EXPECT_TRUE(find("y0").has_gateway);
        EXPECT_EQ(find("y0").metric, 50u);
        EXPECT_EQ(find("x0").metric, 200u);
        EXPECT_FALSE(find("x1").has_gateway);
        // Without a default route the metric is the largest value, so it never looks better than a
        // real one.
        EXPECT_EQ(find("x1").metric, UINT32_MAX);
        ASSERT_EQ(find("x0").addresses.size(), 1u);
        EXPECT_EQ(find("x0").addresses[0].address, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
        EXPECT_EQ(find("x0").addresses[0].netmask, (std::array<std::uint8_t, 4>{255, 255, 255, 0}));

        auto chosen = choose_interface(adapters);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->index, ::if_nametoindex("y0"));

        // With the metric 50 route gone, a fresh listing must fall back to x0 and its metric of
        // 200.
        run({"ip", "route", "del", "default", "dev", "y0"});
        chosen = choose_interface(list_ipv4_adapters());
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->index, ::if_nametoindex("x0"));
    });
    EXPECT_EQ(status, 0);
}

// A new namespace has none of the host's network cards, so the choice must come back empty.
TEST(DiscoveryInterface, LoopbackOnlyNamespaceHasNoCandidate) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(
        testing::run_in_new_netns([] { EXPECT_FALSE(choose_interface(list_ipv4_adapters())); }), 0);
}

}  // namespace
}  // namespace velvane

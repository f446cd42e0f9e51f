#include "receivers/dlna/upnp/ssdp_gate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velvane::upnp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

SearchGate gate() {
    return SearchGate({{ip(192, 0, 2, 1), ip(255, 255, 255, 0)}, {ip(10, 1, 0, 1), ip(255, 255, 0, 0)}}, 6,
                      [](std::uint32_t from) { return from == ip(203, 0, 113, 5) || from >> 24 == 127; });
}

TEST(SsdpGate, OnlyTheSubnetsAndThisHostAreAnswered) {
    const struct {
        const char* source;
        bool answered;
    } rows[] = {
        {"192.0.2.2", true},      {"192.0.2.254", true},   {"10.1.200.3", true},
        {"203.0.113.5", true},    {"127.0.0.1", true},     {"192.0.3.2", false},
        {"198.51.100.7", false},  {"10.2.0.1", false},     {"", false},
        {"192.0.2.2x", false},    {"::1", false},          {"192.0.2.2.2.2.2.2.2", false},
    };
    const auto now = SearchGate::Clock::now();
    for (const auto& row : rows) {
        SearchGate g = gate();
        EXPECT_EQ(row.answered, g.admit(row.source, "ssdp:all", now)) << row.source;
    }
}

TEST(SsdpGate, EachSourceHasABudgetOfReplies) {
    SearchGate g = gate();
    const auto start = SearchGate::Clock::now();
    // Four full searches fit, the fifth does not; a single-reply search
    // still does until the budget is spent.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(g.admit("192.0.2.2", "ssdp:all", start)) << i;
    EXPECT_FALSE(g.admit("192.0.2.2", "ssdp:all", start));
    EXPECT_FALSE(g.admit("192.0.2.2", "upnp:rootdevice", start));
    // Another source has its own budget; this host has none.
    EXPECT_TRUE(g.admit("192.0.2.3", "ssdp:all", start));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(g.admit("203.0.113.5", "ssdp:all", start));
    // Refilled at two replies a second: three seconds pay for one more.
    EXPECT_FALSE(g.admit("192.0.2.2", "ssdp:all", start + 2s));
    EXPECT_TRUE(g.admit("192.0.2.2", "ssdp:all", start + 3s));
    EXPECT_FALSE(g.admit("192.0.2.2", "ssdp:all", start + 3s));
    // A flood of an hour draws what the refill pays for, not more.
    int answered = 0;
    for (int i = 0; i < 36000; ++i) {
        answered += g.admit("192.0.2.2", "ssdp:all", start + 3s + i * 100ms) ? 1 : 0;
    }
    EXPECT_LE(answered, 3600 * 2 / 6 + 1);
    EXPECT_GE(answered, 3600 * 2 / 6 - 1);
    // A long silence fills the budget to its burst, no further.
    const auto later = start + 10h;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(g.admit("192.0.2.2", "ssdp:all", later)) << i;
    EXPECT_FALSE(g.admit("192.0.2.2", "ssdp:all", later));
}

TEST(SsdpGate, ForgedSourcesStayWithinTheTable) {
    SearchGate g = gate();
    const auto now = SearchGate::Clock::now();
    for (unsigned i = 0; i < 65536; ++i) {
        const std::string source = "10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
        g.admit(source, "ssdp:all", now);
    }
    EXPECT_LE(g.tracked_sources(), SearchGate::kMaxSources);
}

}  // namespace
}  // namespace velvane::upnp

/*
 * Checks how the host is cut out of a URL, which spellings of a host count as loopback, and which
 * raw addresses belong to this machine. The first two tests are tables of text and expected
 * result. The third needs root: it enters a network namespace with a known address and passes
 * is_this_host_address 4 or 16 bytes in network order.
 */
#include "platform/host_addresses.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

TEST(HostAddresses, TheHostOfAUrlIsWhatAClientConnectsTo) {
    struct Row {
        const char* url;
        const char* host;
    } rows[] = {
        {"http://127.0.0.1:8000/a.mp4", "127.0.0.1"},
        {"https://example.org/a?b#c", "example.org"},
        {"http://user:pw@localhost:80/", "localhost"},
        {"http://a@b@127.1/", "127.1"},
        {"http://[::1]:8080/x", "[::1]"},
        {"http://[fe80::1%25lo]/", "[fe80::1%25lo]"},
        {"http://host?x=http://127.0.0.1/", "host"},
        {"no scheme here", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(row.host, std::string(url_host(row.url))) << row.url;
}

TEST(HostAddresses, LoopbackHostsInEveryFormAreRecognised) {
    struct Row {
        const char* host;
        bool loopback;
    } rows[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"127.1", true},
        {"2130706433", true},
        {"0x7f000001", true},
        {"0177.0.0.1", true},
        {"127.0.0.1.", true},
        {"0.0.0.0", true},
        {"0", true},
        {"%31%32%37.0.0.1", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"LocalHost.", true},
        {"media.localhost", true},
        {"a.b.LOCALHOST.", true},
        {"%6cocalhost", true},
        {"[::1]", true},
        {"::1", true},
        {"[::]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[::FFFF:7f00:2]", true},
        {"[::1%25lo]", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"192.0.2.1", false},
        {"10.127.0.1", false},
        {"localhost.example.org", false},
        {"notlocalhost", false},
        {"localhostx", false},
        {".localhost.org", false},
        {"[::2]", false},
        {"[::ffff:192.0.2.1]", false},
        {"[fe80::1]", false},
        {"example.org", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(row.loopback, names_loopback_host(row.host)) << row.host;
}

// Returned by value, so a pointer from v6(...).data() is good only until the end of the full
// expression, which covers the calls below.
std::array<std::uint8_t, 16> v6(const char* text) {
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(1, inet_pton(AF_INET6, text, out.data())) << text;
    return out;
}

// In a namespace of its own, so that the host's addresses are the test's.
TEST(HostAddresses, ThisHostsAddressesAreItsLoopbackAndInterfaceAddresses) {
    VL_REQUIRE_ROOT();
    testing::NetnsPair pair("198.51.100.1", "198.51.100.2");
    EXPECT_EQ(0, pair.run_in(testing::NetnsPair::A, [] {
        struct Row {
            std::array<std::uint8_t, 4> address;
            bool own;
        } rows[] = {
            {{127, 0, 0, 1}, true},     {{127, 9, 9, 9}, true},      {{0, 0, 0, 0}, true},
            {{198, 51, 100, 1}, true},  {{198, 51, 100, 2}, false},  {{192, 0, 2, 1}, false},
        };
        for (const Row& row : rows) {
            // The bytes are cast to int for the message because a uint8_t would be printed as a
            // character.
            EXPECT_EQ(row.own, is_this_host_address(row.address.data(), 4))
                << int(row.address[0]) << "." << int(row.address[3]);
        }
        EXPECT_TRUE(is_this_host_address(v6("::1").data(), 16));
        EXPECT_TRUE(is_this_host_address(v6("::ffff:198.51.100.1").data(), 16));
        EXPECT_FALSE(is_this_host_address(v6("::ffff:198.51.100.2").data(), 16));
        EXPECT_FALSE(is_this_host_address(v6("2001:db8::1").data(), 16));
        // A length that is neither 4 nor 16, or a null pointer, must give false.
        const std::uint8_t odd[3] = {127, 0, 0};
        EXPECT_FALSE(is_this_host_address(odd, 3));
        EXPECT_FALSE(is_this_host_address(nullptr, 4));
    }));
}

}  // namespace
}  // namespace velvane

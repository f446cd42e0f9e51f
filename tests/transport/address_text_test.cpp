/*
 * Compares address_text with the expected text for IPv4, IPv6, IPv4-mapped and scoped link-local
 * addresses, where a zone must come out as a number after the percent sign.
 */
#include "transport/address_text.hpp"

#include <gtest/gtest.h>

namespace velvane {
namespace {

TEST(AddressText, WritesNumericFormsAndZones) {
    namespace ip = boost::asio::ip;
    struct Case {
        ip::address address;
        std::string expected;
    };
    ip::address_v6 scoped = ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    ip::address_v6 scoped_high = ip::make_address_v6("fe80::abcd");
    // The largest 32-bit scope id: the row fails if the number passes through a signed 32-bit type
    // and is written as -1.
    scoped_high.scope_id(4294967295u);
    const Case cases[] = {
        {ip::make_address("127.0.0.1"), "127.0.0.1"},
        {ip::make_address("0.0.0.0"), "0.0.0.0"},
        {ip::make_address("::1"), "::1"},
        {ip::make_address("::"), "::"},
        {ip::make_address("::ffff:127.0.0.1"), "::ffff:127.0.0.1"},
        {ip::make_address("2001:db8::1:0:0:1"), "2001:db8::1:0:0:1"},
        // Scope 1 is "lo" on Linux: the text must stay numeric.
        {ip::address(scoped), "fe80::1%1"},
        {ip::address(scoped_high), "fe80::abcd%4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_text(c.address), c.expected) << c.expected;
    }
}

}  // namespace
}  // namespace velvane

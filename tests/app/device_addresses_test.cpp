/*
 * Calls localAddresses inside private network namespaces, so the host's own interfaces cannot
 * affect the result: loopback alone gives an em dash, and an interface that is up gives its
 * address.
 */
#include "app/device_page.hpp"

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeviceAddresses, OnlyLoopbackShowsAnEmDash) {
    VL_REQUIRE_ROOT();
    const int status = velvane::testing::run_in_new_netns(
        [] { EXPECT_EQ(vlui::localAddresses(), QString(QChar(0x2014))); });
    EXPECT_EQ(status, 0);
}

TEST(DeviceAddresses, UpInterfaceAddressIsListed) {
    VL_REQUIRE_ROOT();
    velvane::testing::NetnsPair pair("192.0.2.10", "192.0.2.11");
    const int status = pair.run_in(velvane::testing::NetnsPair::A, [] {
        EXPECT_EQ(vlui::localAddresses(), QString("192.0.2.10"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

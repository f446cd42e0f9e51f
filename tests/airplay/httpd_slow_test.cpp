/*
 * Checks the server's default idle limit in real time, with one silent connection in a network
 * namespace of its own. The clock starts once the server has reported the connection opened.
 */
#include "airplay/net/httpd.h"

#include "tests/airplay/httpd_test_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace airplay_test;
using namespace std::chrono_literals;

// The real idle limit: 60 s of silence is kept, 61 s is closed.
TEST(AirplayHttpdSlow, SilentConnectionClosesAfterSixtySeconds) {
    VL_REQUIRE_ROOT();
    const int status = velvane::testing::run_in_new_netns([] {
        Server s;
        ASSERT_EQ(1, s.start());
        Client silent(s.port);
        ASSERT_TRUE(velvane::testing::wait_until([&] { return s.recorder.opened.load() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        // The two waits run back to back: 59 s without a close, then up to 5 s more, so the close
        // must fall between 60 and 63 s.
        EXPECT_FALSE(silent.closed_within(59s));
        EXPECT_TRUE(silent.closed_within(5s));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 60s);
        EXPECT_LE(waited, 63s);
        EXPECT_TRUE(s.recorder.logged("after timeout_limit = 60 seconds of inactivity"));
    });
    EXPECT_EQ(0, status);
}

}  // namespace

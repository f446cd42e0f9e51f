/*
 * Checks random_hex for the form of its output, its accepted range of 1 to 1024 bytes and the
 * absence of repeats.
 */
#include "core/random_hex.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/error.hpp"

namespace velvane {
namespace {

TEST(RandomHex, LengthsAndDigits) {
    for (const std::size_t bytes : {1u, 4u, 16u, 32u, 257u, 1024u}) {
        const auto text = random_hex(bytes);
        ASSERT_EQ(text.size(), 2 * bytes);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
}

TEST(RandomHex, RefusesOutOfRangeCounts) {
    for (const std::size_t bytes : {0u, 1025u}) {
        try {
            random_hex(bytes);
            FAIL() << bytes;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
            EXPECT_STREQ(e.what(), "Invalid random byte count");
        }
    }
}

TEST(RandomHex, IdsDoNotRepeatAndUseEveryDigit) {
    std::set<std::string> seen;
    std::set<char> digits;
    // 1000 ids of 32 digits draw 32,000 digits, so with evenly spread digits a missing one is
    // practically impossible, and 16 random bytes make a repeat among the ids just as unlikely.
    for (int i = 0; i < 1000; ++i) {
        const auto id = random_hex(16);
        EXPECT_TRUE(seen.insert(id).second);
        digits.insert(id.begin(), id.end());
    }
    EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace velvane

/*
 * Checks the UTF-8 validator against a table of well-formed and malformed byte strings.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace velvane::platform {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Several cases sit right at a limit: f4 8f bf bf is U+10FFFF, the last code point, and f4 90
    // 80 80 would be U+110000. Overlong c0 af would decode to a slash, which could slip past a
    // path check.
    const Case cases[] = {
        {"ascii", "/home/user", true},
        {"empty", "", true},
        {"two byte", "\xc3\xa4", true},
        {"three byte", "\xe2\x82\xac", true},
        {"four byte", "\xf0\x9f\x98\x80", true},
        {"max code point", "\xf4\x8f\xbf\xbf", true},
        {"above max", "\xf4\x90\x80\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"lone continuation", "\x80", false},
        {"truncated", "\xe2\x82", false},
        {"bad continuation", "\xc3\x28", false},
        {"latin-1 byte", "Empf\xe4nger", false},
        {"f8 lead", "\xf8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace velvane::platform

#pragma once
// Hex text to bytes for the library's tests, through the library's own
// decoder; text it refuses is a test failure and gives no bytes.
#include "airplay/base/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace airplay_test {

inline std::vector<uint8_t> unhex(const std::string &text) {
    size_t length = 0;
    uint8_t *bytes = hex_decode(text.data(), text.size(), &length);
    EXPECT_NE(bytes, nullptr) << text;
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

}  // namespace airplay_test

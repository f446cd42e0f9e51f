#include "core/utf8_path.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velvane {
namespace {

TEST(Utf8Path, ValidPathsPassAndInvalidOnesAreRefusedBeforeJson) {
    EXPECT_EQ(utf8_path("/home/u/Empf\xc3\xa4nger"), "/home/u/Empf\xc3\xa4nger");
    const std::filesystem::path bad("/home/u/\xff\xfe");
    // The JSON library itself would throw from deep inside a dump.
    EXPECT_THROW(Json(bad.native()).dump(), nlohmann::json::type_error);
    try {
        utf8_path(bad);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
        EXPECT_STREQ(e.what(), "Path is not valid UTF-8");
    }
}

}  // namespace
}  // namespace velvane

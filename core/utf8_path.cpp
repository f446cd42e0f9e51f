/*
 * Checks the path's native bytes as they stand, without converting them, and returns a copy when
 * they pass.
 */
#include "core/utf8_path.hpp"

#include "core/error.hpp"
#include "platform/utf8.hpp"

namespace velvane {

std::string utf8_path(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!platform::is_valid_utf8(bytes)) {
        throw Error("INVALID_ARGUMENT", "Path is not valid UTF-8");
    }
    return bytes;
}

}  // namespace velvane

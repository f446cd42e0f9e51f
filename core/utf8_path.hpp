#pragma once
// A file-system path as UTF-8 text for JSON, refused with a clear error when
// its bytes are not valid UTF-8 (the JSON library's dump would throw a type
// error deep inside an unrelated operation instead).
//
// Throws Error ("INVALID_ARGUMENT", "Path is not valid UTF-8"). Any thread.

#include <filesystem>
#include <string>

namespace velvane {

std::string utf8_path(const std::filesystem::path& path);

}  // namespace velvane

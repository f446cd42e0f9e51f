#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, no
// code points above U+10FFFF. Pure, any thread.

#include <string_view>

namespace velvane::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace velvane::platform

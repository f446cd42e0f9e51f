#pragma once
// Random identifiers and tokens: `bytes` bytes (1 to 1024) from the operating
// system's secure generator written as 2 x bytes lower-case hex digits, high
// nibble first. Callers use 16 bytes for ids and 32 for access tokens.
//
// Re-entrant, any thread. Throws Error ("INVALID_ARGUMENT", "Invalid random
// byte count") or ("CRYPTO_ERROR", "Secure random generation failed"); there
// is no weaker fallback.

#include <cstddef>
#include <string>

namespace velvane {

std::string random_hex(std::size_t bytes);

}  // namespace velvane

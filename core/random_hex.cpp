/*
 * Turns bytes from the platform's secure generator into hex text, and throws rather than return
 * anything when the count is out of range or the generator fails.
 */
#include "core/random_hex.hpp"

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "platform/secure_random.hpp"

namespace velvane {

std::string random_hex(std::size_t bytes) {
    if (bytes == 0 || bytes > 1024) {
        throw Error("INVALID_ARGUMENT", "Invalid random byte count");
    }
    std::vector<std::uint8_t> buffer(bytes, 0);
    if (!platform::fill_secure_random(buffer.data(), buffer.size())) {
        throw Error("CRYPTO_ERROR", "Secure random generation failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (const auto byte : buffer) {
        // Byte 0x3a gives '3' and then 'a', so the text is exactly the reserved length.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

}  // namespace velvane

/*
 * Validates UTF-8 in one forward pass, decoding each sequence to its code point and stopping at
 * the first malformed one; empty input is valid.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace velvane::platform {

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<std::uint8_t>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        // Smallest code point that needs this length; it exposes overlong forms, as c0 af decodes
        // to 0x2f, below 0x80.
        std::uint32_t min = 0;
        if ((c & 0xe0) == 0xc0) {
            length = 2;
            cp = c & 0x1f;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            cp = c & 0x0f;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // Keeps the reads of bytes[i + k] in bounds when the input ends mid-sequence.
        if (n - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<std::uint8_t>(bytes[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Well-formed bits can still encode a surrogate (ed a0 80 gives 0xd800) or exceed
        // Unicode's range (f4 90 80 80 gives 0x110000).
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace velvane::platform

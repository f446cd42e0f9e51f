#include "platform/secure_random.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace velvane::platform {

bool fill_secure_random(void* buffer, std::size_t size) noexcept {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // Requests above 256 bytes may be cut short by a signal, so loop until
    // every byte is filled.
    while (done < size) {
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace velvane::platform

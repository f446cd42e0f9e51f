#pragma once
// Secure random bytes from the kernel's generator (getrandom(2), blocking
// until the pool is initialised). Interrupted calls are retried; any other
// failure returns false and leaves the buffer content unspecified. There is
// no weaker fallback. Thread-safe.

#include <cstddef>

namespace velvane::platform {

bool fill_secure_random(void* buffer, std::size_t size) noexcept;

}  // namespace velvane::platform

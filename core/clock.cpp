/*
 * Reads time through one atomic function pointer, where null means the real steady clock.
 */
#include "core/clock.hpp"

#include <atomic>

namespace velvane {
namespace {

std::atomic<testing::SteadyClockFunction> installed_clock{nullptr};

}  // namespace

SteadyTime steady_now() noexcept {
    // Loaded once, so a concurrent swap cannot change the pointer between test and call.
    if (auto clock = installed_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    return std::chrono::steady_clock::now();
}

namespace testing {

SteadyClockFunction set_steady_clock(SteadyClockFunction clock) noexcept {
    return installed_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace testing
}  // namespace velvane

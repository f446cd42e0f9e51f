/*
 * Holds the test time in one process-wide atomic, because the installed clock is a plain function
 * with no object to read from.
 */
#include "tests/fakes/test_clock.hpp"

#include <atomic>

namespace velvane::testing {
namespace {

std::atomic<std::chrono::nanoseconds::rep> test_time{0};

SteadyTime read_test_time() noexcept {
    return SteadyTime(std::chrono::nanoseconds(test_time.load(std::memory_order_acquire)));
}

}  // namespace

ScopedTestClock::ScopedTestClock() {
    // Set before the clock is installed, so a reader never gets the zero start value.
    test_time.store(std::chrono::nanoseconds(std::chrono::hours(1000)).count());
    previous_ = set_steady_clock(&read_test_time);
}

ScopedTestClock::~ScopedTestClock() { set_steady_clock(previous_); }

void ScopedTestClock::advance(std::chrono::nanoseconds step) {
    test_time.fetch_add(step.count(), std::memory_order_acq_rel);
}

SteadyTime ScopedTestClock::now() const { return read_test_time(); }

}  // namespace velvane::testing

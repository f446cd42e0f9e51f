#pragma once
// ScopedTestClock: while it lives, velvane::steady_now() returns a test time
// that moves only through advance(). Restores the previous clock when it
// goes. One at a time per process.

#include <chrono>

#include "core/clock.hpp"

namespace velvane::testing {

class ScopedTestClock {
public:
    // Starts at an arbitrary fixed point well away from the epoch.
    ScopedTestClock();
    ~ScopedTestClock();
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;

    void advance(std::chrono::nanoseconds step);
    SteadyTime now() const;

private:
    SteadyClockFunction previous_;
};

}  // namespace velvane::testing

#pragma once
// The steady clock of the core and the facade: every deadline and lifetime
// (device registry entries, media grants, media reads, command deadlines)
// reads time through steady_now(), so a test can drive all of them at once.
//
// Threads: steady_now() may be called from any thread. Replacing the clock is
// meant for tests only; the replacement itself is an atomic pointer swap, and
// the function installed must be callable from any thread.

#include <chrono>

namespace velvane {

using SteadyTime = std::chrono::steady_clock::time_point;

// std::chrono::steady_clock::now() unless a test installed its own clock.
SteadyTime steady_now() noexcept;

namespace testing {

using SteadyClockFunction = SteadyTime (*)() noexcept;

// Installs `clock` as the source of steady_now(); nullptr restores the real
// steady clock. Returns the function that was installed before (nullptr for
// the real clock).
SteadyClockFunction set_steady_clock(SteadyClockFunction clock) noexcept;

}  // namespace testing
}  // namespace velvane

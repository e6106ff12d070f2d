#pragma once
// The monotonic clock of the provider side, in seconds. Deadlines, expiries and
// budgets read it through this one type so that tests can drive time by hand.
#include <chrono>
#include <functional>

namespace vexlo::agent {

using MonotonicClock = std::function<double()>;

inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline MonotonicClock steady_clock_source() { return [] { return steady_seconds(); }; }

}  // namespace vexlo::agent

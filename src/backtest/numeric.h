#pragma once
// The run's number type and the small numeric helpers both engines share.
//
// A run computes in one number type throughout: double, or Exact under an exact
// arithmetic profile. Templates over RunNumber compile to plain double code for
// the double path; `number<N>` is the numeric constructor the cost helpers pass
// every input through (a double enters Exact at its shortest decimal text).
#include <cmath>
#include <concepts>
#include <type_traits>

#include "common/exact.h"

namespace vexlo::backtest {

template <class N>
concept RunNumber = std::same_as<N, double> || std::same_as<N, Exact>;

inline double to_double(double value) noexcept { return value; }
inline double to_double(const Exact& value) noexcept { return value.display(); }

// Finiteness of a run number: an Exact is always finite.
inline bool is_finite_number(double value) noexcept { return std::isfinite(value); }
inline bool is_finite_number(const Exact&) noexcept { return true; }

// The numeric constructor of a run: double conversion, or Exact construction
// with its refusals (non-finite, boolean, resource limits).
template <RunNumber N, class T>
N number(const T& value) {
  if constexpr (std::same_as<N, double>) {
    if constexpr (std::same_as<std::remove_cvref_t<T>, Exact>) {
      return value.display();
    } else {
      return static_cast<double>(value);
    }
  } else {
    return Exact(value);
  }
}

// One of its three arguments: `val` when val < hi, else `hi`; then that when it
// is > lo, else `lo`. Strict comparisons, so a NaN `val` gives `hi` and lo >= hi
// gives `lo`.
template <class T>
const T& _clamp(const T& val, const T& lo, const T& hi) {
  const T& upper = val < hi ? val : hi;
  return upper > lo ? upper : lo;
}

// The running drawdown state an equity loop carries from bar to bar. The two
// maxima are independent: the largest fall and the largest percentage fall may
// come from different bars.
template <RunNumber N>
struct Drawdown {
  N peak_equity{};
  N max_drawdown{};
  N max_drawdown_pct{};
};

// Folds one equity observation into the state. Strict comparisons throughout;
// the percentage is only formed under a positive peak, and a NaN equity leaves
// the state unchanged.
template <RunNumber N>
Drawdown<N> _track_drawdown(const N& equity, Drawdown<N> state) {
  if (equity > state.peak_equity) state.peak_equity = equity;
  const N dd = state.peak_equity - equity;
  if (dd > state.max_drawdown) state.max_drawdown = dd;
  // At the peak the percentage is 0 and never a new maximum: no division then.
  if (state.peak_equity > 0 && dd > 0) {
    static const N PERCENT(100);  // once: an exact run would convert 100.0 at every bar
    const N dd_pct = dd / state.peak_equity * PERCENT;
    if (dd_pct > state.max_drawdown_pct) state.max_drawdown_pct = dd_pct;
  }
  return state;
}

}  // namespace vexlo::backtest

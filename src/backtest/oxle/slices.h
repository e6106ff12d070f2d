#pragma once
// Work over a long list cut into a few slices that run side by side, for the
// run's set-up and result steps whose cost is one pass over every bar (reading
// the candle rows, building the equity points).
//
//   run_in_slices(rows.size(), 32'768, [&](std::size_t begin, std::size_t end) { ... });
//
// `each` is called once per slice, [begin, end) covering [0, n) in order, the
// first slice on the calling thread and the others on threads of their own, so
// it must be safe to call at once on disjoint ranges. The call returns once
// every slice has ended; the exception of the first slice that threw, in slice
// order, is then rethrown. Fewer than two slices' worth of items, no thread to
// spare, or side threads standing down (side_by_side_width() of 1) runs
// everything on the caller.
#include <cstddef>

#include "common/function_ref.h"

namespace vexlo::backtest::oxle_driver {

// The most slices a call runs at once: the machine is shared with other runs.
inline constexpr std::size_t MAX_SLICES = 4;

void run_in_slices(std::size_t n, std::size_t min_slice, FunctionRef<void(std::size_t, std::size_t)> each);

}  // namespace vexlo::backtest::oxle_driver

#pragma once
// Candle-derived whole-series routines: confirmed pivots, true range,
// Heikin-Ashi candles, rolling correlation and the version-1 fixed-interval
// higher-timeframe candles.
//
// Columns read from the context may be shorter than its length: an entry past a
// column's end reads as missing (no read leaves a column). Values are read as
// numbers through _to_number (booleans 1 and 0, everything else that is no
// finite number missing). Loops over bars poll the run control through
// ControlledRange; correlation charges the step budget instead.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "oxle/core/budget.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/candle_columns.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/eval/kernels/true_range.h"

namespace vexlo::oxle {

enum class PivotMode : std::uint8_t { High, Low };

// A pivot strength: the integer part (cut toward zero), at least 1; NaN counts
// as 1 and anything beyond `bars` as bars + 1 (no window fits either way).
std::int64_t pivot_strength(double strength, std::size_t bars) noexcept;

// Pivot highs (lows) of `values` with `left` and `right` strengths: the value of
// bar p where no other bar of p - left .. p + right is missing or above (below)
// it, ties allowed, published at the confirming bar p + right. `out` has the
// length of `values`; every entry is written.
void _pivot_series(const ColumnView& values, double left, double right, PivotMode mode, ColumnOut out);
Column _pivot_series(const Column& values, double left, double right, PivotMode mode);

// The true range of the chart candles, once per context, under ("true_range",)
// in stable_cache: high - low at bar 0 and where the previous close is missing,
// else the largest of high - low, |high - previous close|, |low - previous
// close|; missing where high or low is.
Column _true_range_series(EvalContext& ctx);
// The entry of bar i of that series (nothing where it is missing).
std::optional<double> true_range_at(const CandleViews& bars, std::size_t i);
// The columns the true range reads.
inline RangeViews range_views(const CandleViews& bars) noexcept { return {bars.high, bars.low, bars.close}; }

// Heikin-Ashi open, high, low, close of the chart candles, under
// ("heikin_ashi",): in stable_cache while the four candle columns are stable
// series (the values are then the same on every bar), else in cache. A bar with
// a missing price is missing in all four and the recurrence resumes from the
// last valid bar.
const ColumnGroup& _heikin_ashi_series(EvalContext& ctx);

// Rolling Pearson correlation over windows of `period` bars (at least 1); the
// result has the length of the shorter input. Every window costs one step per
// bar of each pass (2 x period when complete; k when its k-th bar is not a
// finite number), charged to `budget` before the bar is looked at. Missing for a
// constant window and where the ratio is not finite; else clamped to [-1, 1].
void _corr_series(const ColumnView& a, const ColumnView& b, std::int64_t period, EvalBudget& budget, ColumnOut out);
Column _corr_series(const Column& a, const Column& b, std::int64_t period, EvalBudget& budget);

// Version-1 higher-timeframe open, high, low, close over buckets of `ms`
// milliseconds aligned to the epoch: inside a bucket every bar shows the previous
// bucket's values, the bucket's last valid bar its own. An interval that is not
// a finite number above 0 gives four missing columns. Kept under ("htf", ms) in
// stable_cache while the candle columns are stable series, else in cache.
const ColumnGroup& _htf_series(EvalContext& ctx, const Value& ms);

}  // namespace vexlo::oxle

#pragma once
// The true range of a bar and its Wilder average (atr), worked from the high,
// low and close columns in one pass: no true-range column in between. Rules as
// in averages.h; a column shorter than the bars reads as missing past its end.
#include <cmath>
#include <cstddef>

#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/eval/kernels/select.h"

namespace vexlo::oxle {

// The candle columns the true range reads.
struct RangeViews {
  ColumnView high, low, close;
};

// max(high − low, |high − close|, |low − close|), `close` the previous bar's.
inline double true_range_with(double high, double low, double close) noexcept {
  // Which distance is largest follows the data.
  double range = high - low;
  range = select_greater(std::fabs(high - close), range);
  return select_greater(std::fabs(low - close), range);
}

// max(high − low, |high − previous close|, |low − previous close|) of bar i
// into `out`; high − low alone where the previous close is no number; false
// where the high or the low is no number.
inline bool true_range_of(const RangeViews& bars, std::size_t i, double& out) noexcept {
  const auto number = [](const ColumnView& v, std::size_t k) { return k < v.size() && v.is_number(k); };
  if (!number(bars.high, i) || !number(bars.low, i)) return false;
  const double h = bars.high.values[i];
  const double l = bars.low.values[i];
  out = i > 0 && number(bars.close, i - 1) ? true_range_with(h, l, bars.close.values[i - 1]) : h - l;
  return true;
}

// atr one bar at a time, in ascending order: the rma of the true range, where
// a bar without a finite true range counts as no number.
class AtrState {
 public:
  AtrState(double period, std::size_t n) : rma_(rma_state(period, n)) {}
  void step(const RangeViews& bars, std::size_t i, ColumnOut out) noexcept {
    double range = 0.0;
    const bool number = true_range_of(bars, i, range) && std::isfinite(range);
    double result = 0.0;
    if (rma_.next(number, number ? range : 0.0, result)) {
      out.set(i, result);
    } else {
      out.set_missing(i);
    }
  }
  // The average of the true range, for a loop that steps it outside.
  RmaState& rma() noexcept { return rma_; }
  const RmaState& rma() const noexcept { return rma_; }

 private:
  RmaState rma_;
};

// atr over the `out.size()` bars.
void atr_series(const RangeViews& bars, double period, ColumnOut out);

}  // namespace vexlo::oxle

#pragma once
// Whole-series moving averages: simple, linearly weighted, volume weighted,
// symmetric four-bar, Gaussian (alma), Hull, exponential and Wilder.
//
// Shared rules: an input entry takes part only when it is a number (present and
// finite); the output has the input's length (`out` preallocated by the caller)
// and holds doubles, or missing for warm-up and for windows that hold a missing
// entry. Periods arrive as doubles and are reduced to max(trunc(period), 1)
// (reduce_length). The arithmetic is fixed operation by operation and builds
// without contraction: the incremental append repeats sma, ema and rma one bar
// at a time and must get the same bits.
#include <cstddef>

#include "oxle/eval/kernels/column_view.h"

namespace vexlo::oxle {

// Each window is summed afresh as a strict left fold from +0.0, oldest value
// first, in chunks of SMA_SUM_CHUNK values with a run-control poll before each
// chunk, then divided by p. So the average of the last p values alone equals the
// whole-series entry bit for bit. `check` (the budget's hook) runs at every
// 128th bar; an overflowing window gives an infinite value, not a missing one.
void sma_series(ColumnView values, double period, ColumnOut out, CheckHook check = nullptr);

// Linear weights, newest bar p, oldest 1, products added newest first, divided
// by p(p+1)/2.
void wma_series(ColumnView values, double period, ColumnOut out);

// Σ value·volume / Σ volume over the window, newest first; missing when the
// volume total is not above 0. `volumes` may be shorter than `values`: a window
// reaching past its end is missing.
void vwma_series(ColumnView values, ColumnView volumes, double period, ColumnOut out);

// (A + 2B + 2C + D) / 6 over bars i, i-1, i-2, i-3.
void swma_series(ColumnView values, ColumnOut out);

// Gaussian weights exp(-(j-m)^2 / (2 s^2)) with m = clamp(offset, 0, 1)·(p-1)
// and s = p / sigma, w_0 on the oldest bar. All missing when sigma is not a
// finite number above 0, or when the weights underflow to a zero sum (a huge
// sigma) rather than dividing by zero.
void alma_series(ColumnView values, double period, double offset, double sigma, ColumnOut out);

// Hull average: wma(2·wma(half) − wma(p), round(sqrt p)).
void hma_series(ColumnView values, double period, ColumnOut out);

// Exponential (k = 2/(p+1)) and Wilder ((prev·(p−1) + x) / p) averages. Both seed
// with the mean of the first p numbers (gaps before the seed are skipped), then
// step from the previous bar's output; a missing bar after the seed is missing
// and the next number restarts the average at its own value.
void ema_series(ColumnView values, double period, ColumnOut out);
void rma_series(ColumnView values, double period, ColumnOut out);

// The seed-then-step pass of ema and rma one bar at a time: the whole-series
// kernels run it over every bar, a resumed series carries it from bar to bar.
// `step(values, i, out)` writes out[i]; bars are given in ascending order.
template <class Step>
class RecursiveAverage {
 public:
  RecursiveAverage(std::size_t p, Step step) noexcept : p_(p), step_(step) {}

  void step(ColumnView values, std::size_t i, ColumnOut out) noexcept {
    double result = 0.0;
    if (next(values.is_number(i), values.is_number(i) ? values.values[i] : 0.0, result)) {
      out.set(i, result);
    } else {
      out.set_missing(i);
    }
  }

  // The average after one more bar: `number` says whether the bar holds a
  // number (`fv`); false when the average has no value at the bar.
  bool next(bool number, double fv, double& result) noexcept {
    if (!number) {
      prev_missing_ = true;
      return false;
    }
    if (!seeded_) {
      total_ += fv;
      ++valid_count_;
      if (valid_count_ != p_) return false;
      seeded_ = true;
      prev_ = total_ / static_cast<double>(p_);
      prev_missing_ = false;
      result = prev_;
      return true;
    }
    prev_ = prev_missing_ ? fv : step_(prev_, fv);
    prev_missing_ = false;
    result = prev_;
    return true;
  }

  // The running fields, so that a checkpoint can resume the average in another
  // process with the same bits.
  struct Fields {
    double total = 0.0;
    std::size_t count = 0;
    bool seeded = false;
    bool previous_missing = true;
    double previous = 0.0;
  };
  Fields fields() const noexcept { return {total_, valid_count_, seeded_, prev_missing_, prev_}; }
  void restore(const Fields& f) noexcept {
    total_ = f.total;
    valid_count_ = f.count;
    seeded_ = f.seeded;
    prev_missing_ = f.previous_missing;
    prev_ = f.previous;
  }
  std::size_t period() const noexcept { return p_; }

  // Seeded, with a number at its last bar: the next number steps from
  // previous() by stepper(). A loop that works such bars outside the state
  // hands the last value back through carry().
  bool steady() const noexcept { return seeded_ && !prev_missing_; }
  double previous() const noexcept { return prev_; }
  const Step& stepper() const noexcept { return step_; }
  void carry(double previous) noexcept { prev_ = previous; }

 private:
  std::size_t p_;
  Step step_;
  double total_ = 0.0;
  std::size_t valid_count_ = 0;
  bool seeded_ = false;
  bool prev_missing_ = true;
  double prev_ = 0.0;
};

struct EmaStep {
  double k;
  double one_minus_k;
  double operator()(double prev, double fv) const noexcept { return (k * fv) + (one_minus_k * prev); }
};
struct RmaStep {
  double keep;
  double divisor;
  double operator()(double prev, double fv) const noexcept { return ((prev * keep) + fv) / divisor; }
};
using EmaState = RecursiveAverage<EmaStep>;
using RmaState = RecursiveAverage<RmaStep>;

// The states ema_series and rma_series start from over a series of n bars.
EmaState ema_state(double period, std::size_t n);
RmaState rma_state(double period, std::size_t n);

}  // namespace vexlo::oxle

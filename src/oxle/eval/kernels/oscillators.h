#pragma once
// Series built on the recursive averages: zero-lag EMA, RSI and MACD. Rules as
// in averages.h (numbers are present and finite; lengths arrive as doubles and
// reduce to max(trunc, 1); outputs preallocated to the input's length).
#include <cmath>
#include <cstddef>
#include <span>

#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/eval/kernels/select.h"

namespace vexlo::oxle {

// EMA of x + (x − x[lag]) with lag = floor((p − 1) / 2).
void zlema_series(ColumnView values, double period, ColumnOut out);

// 100 − 100 / (1 + rma(gains) / rma(losses)), in 0..100; 100 where the average
// loss is 0 (a flat or rising seeded stretch).
void rsi_series(ColumnView values, double period, ColumnOut out);

// A close's change as rsi's gain and loss: delta > 0 ? delta : 0 and
// delta < 0 ? -delta : 0 (+0 for either zero).
inline double rsi_gain(double delta) noexcept { return select_greater(delta, 0.0); }
inline double rsi_loss(double delta) noexcept { return select_greater(-delta, 0.0); }
// rsi of averaged gains and losses both finite, the loss not zero.
inline double rsi_of(double avg_gain, double avg_loss) noexcept { return 100.0 - 100.0 / (avg_gain / avg_loss + 1.0); }

// zlema and rsi one bar at a time, in ascending order: the whole-series
// kernels run these steps over every bar.
class ZlemaState {
 public:
  ZlemaState(double period, std::size_t n);
  void step(ColumnView values, std::size_t i, ColumnOut out) noexcept;

 private:
  std::size_t lag_;
  EmaState ema_;
};

class RsiState {
 public:
  RsiState(double period, std::size_t n) : gain_(rma_state(period, n)), loss_(rma_state(period, n)) {}
  void step(ColumnView values, std::size_t i, ColumnOut out) noexcept;
  // The two averages, for a checkpoint of the running state.
  RmaState& gain() noexcept { return gain_; }
  RmaState& loss() noexcept { return loss_; }
  const RmaState& gain() const noexcept { return gain_; }
  const RmaState& loss() const noexcept { return loss_; }

 private:
  RmaState gain_;
  RmaState loss_;
};

// Inline: the whole-series loop calls it at every bar, and a call into the
// shared library could not be inlined there.
inline void RsiState::step(ColumnView values, std::size_t i, ColumnOut out) noexcept {
  // Gain and loss of the bar over the one before; an infinite change counts as
  // no number for the averages.
  bool number = false;
  double gain = 0.0;
  double loss = 0.0;
  if (i >= 1 && values.is_number(i) && values.is_number(i - 1)) {
    const double delta = values.values[i] - values.values[i - 1];
    gain = rsi_gain(delta);
    loss = rsi_loss(delta);
    number = true;
  }
  double avg_gain = 0.0;
  double avg_loss = 0.0;
  const bool has_gain = gain_.next(number && std::isfinite(gain), gain, avg_gain);
  const bool has_loss = loss_.next(number && std::isfinite(loss), loss, avg_loss);
  if (!has_gain || !has_loss || !std::isfinite(avg_gain) || !std::isfinite(avg_loss)) {
    out.set_missing(i);
  } else if (avg_loss == 0.0) {
    out.set(i, 100.0);
  } else {
    out.set(i, rsi_of(avg_gain, avg_loss));
  }
}

// The MACD line ema(fast) − ema(slow), its signal line ema(line, signal) and the
// histogram line − signal, written into three outputs in that order.
struct MacdOut {
  ColumnOut line;
  ColumnOut signal;
  ColumnOut histogram;
};
void macd_series(ColumnView values, double fast, double slow, double signal, MacdOut out);

// macd one bar at a time, in ascending order; macd_series runs this step over
// every bar. `outs` are the line, the signal and the histogram.
class MacdState {
 public:
  MacdState(double fast, double slow, double signal, std::size_t n)
      : fast_(ema_state(fast, n)), slow_(ema_state(slow, n)), signal_(ema_state(signal, n)) {}
  void step(ColumnView values, std::size_t i, const MacdOut& out) noexcept;
  void step(ColumnView values, std::size_t i, std::span<const ColumnOut> outs) noexcept {
    step(values, i, MacdOut{outs[0], outs[1], outs[2]});
  }

 private:
  EmaState fast_;
  EmaState slow_;
  EmaState signal_;
};

}  // namespace vexlo::oxle

// The engine's average true range and symmetric swing points. Both follow the
// chart study's recipe exactly, so the operation order below is part of the result.
#include <cmath>
#include <cstdint>

#include "common/errors.h"
#include "fulcrum/engine.h"

namespace vexlo::fulcrum {

std::vector<double> _compute_atr(const Candles& rows, std::int64_t length) {
  if (length < 1) {
    throw InvalidInputError("ATR length must be at least 1.");
  }
  const std::size_t n = rows.size;
  const auto len = static_cast<double>(length);
  std::vector<double> atr(n, 0.0);
  double running = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = candle_value(rows.high, i);
    const double l = candle_value(rows.low, i);
    const double pc = candle_value(rows.close, i == 0 ? 0 : i - 1);
    // Comparisons with NaN are false: a missing previous close leaves h - l, and
    // a missing high or low keeps NaN, which then counts as a zero range.
    double tr = h - l;
    const double from_high = std::fabs(h - pc);
    if (from_high > tr) {
      tr = from_high;
    }
    const double from_low = std::fabs(l - pc);
    if (from_low > tr) {
      tr = from_low;
    }
    if (std::isnan(tr)) {
      tr = 0.0;
    }
    // A running mean until `length` bars, then Wilder's recursion from that
    // mean, so the series has a value on every bar and no jump at the switch.
    if (i == 0) {
      running = tr;
    } else if (static_cast<std::int64_t>(i) < length) {
      const auto k = static_cast<double>(i);
      running = (running * k + tr) / (k + 1.0);
    } else {
      running = (running * (len - 1.0) + tr) / len;
    }
    atr[i] = running;
  }
  return atr;
}

std::vector<PivotRecord> _find_symmetric_pivots(const Candles& rows, std::int64_t length) {
  std::vector<PivotRecord> pivots;
  const std::size_t n = rows.size;
  if (length < 1 || static_cast<std::uint64_t>(length) >= n) {
    return pivots;
  }
  const auto span = static_cast<std::size_t>(length);
  if (n - span <= span) {  // n <= 2L: no bar has a full window
    return pivots;
  }
  // Swing highs lie more than `length` bars apart, and so do swing lows.
  pivots.reserve(2 * (n / (span + 1) + 1));
  for (std::size_t i = span; i + span < n; ++i) {
    const double hi = candle_value(rows.high, i);
    const double lo = candle_value(rows.low, i);
    if (!present(hi) || !present(lo)) {
      continue;
    }
    bool swing_high = true;
    bool swing_low = true;
    // Ties: an equal neighbour on the left keeps the candidate, one on the right
    // takes the swing, so a flat top's rightmost bar is the pivot.
    for (std::size_t j = i - span; j <= i + span; ++j) {
      if (j == i) {
        continue;
      }
      const double oh = candle_value(rows.high, j);
      const double ol = candle_value(rows.low, j);
      if (swing_high && (!present(oh) || (j < i && oh > hi) || (j > i && oh >= hi))) {
        swing_high = false;
      }
      if (swing_low && (!present(ol) || (j < i && ol < lo) || (j > i && ol <= lo))) {
        swing_low = false;
      }
      if (!swing_high && !swing_low) {
        break;
      }
    }
    // Both at once (the bar spans its whole window) is ambiguous: no pivot.
    if (swing_high != swing_low) {
      const auto index = static_cast<std::int64_t>(i);
      pivots.push_back({index, index + length, swing_high ? hi : lo, swing_high});
    }
  }
  return pivots;
}

}  // namespace vexlo::fulcrum

// Selection pass: break signals become one-at-a-time trades with a stop beyond
// the signal bar and a fixed reward-to-risk target, under two daily gates.
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/errors.h"
#include "fulcrum/engine.h"

namespace vexlo::fulcrum {

namespace {

enum class Outcome { win, loss, open };

struct Walk {
  Outcome outcome = Outcome::open;
  std::size_t exit_bar = 0;  // meaningful for win and loss only
};

// Follows a trade entered at the close of `from` over the later bars. A bar that
// touches both stop and target counts as a loss: the stop is tested first.
Walk walk_outcome(const Candles& rows, bool up, double sl, double tp, std::size_t from) {
  for (std::size_t j = from + 1; j < rows.size; ++j) {
    const double high = candle_value(rows.high, j);
    const double low = candle_value(rows.low, j);
    if (!present(high) || !present(low)) {
      continue;
    }
    const bool stopped = up ? low <= sl : high >= sl;
    const bool reached = up ? high >= tp : low <= tp;
    if (stopped) {
      return {Outcome::loss, j};
    }
    if (reached) {
      return {Outcome::win, j};
    }
  }
  return {};
}

// UTC day number of a bar, empty without a time.
std::optional<double> utc_day(const Candles& rows, std::size_t i) {
  const double t = candle_value(rows.time, i);
  if (!present(t)) {
    return std::nullopt;
  }
  return std::floor(t / DAY_MS);
}

}  // namespace

void select_fulcrum_entries_into(const Candles& rows, std::span<const PivotSignal> signals,
                                 std::span<const double> atr, const SelectionParams& params,
                                 std::span<int> out) {
  const std::size_t n = rows.size;
  if (atr.size() < n) {
    throw InvalidInputError("The ATR series is shorter than the candle rows.");
  }
  if (out.size() < n) {
    throw InvalidInputError("The entry series is shorter than the candle rows.");
  }
  const auto count = static_cast<std::int64_t>(n);

  std::int64_t busy_until = -1;
  bool has_open_tail = false;
  // The gates count the day on which trades exit, not the day they were entered.
  std::optional<double> day_key;
  double day_r = 0.0;
  std::int64_t day_losses = 0;

  // Signals come in ascending bar order, which the busy_until rule relies on.
  for (const PivotSignal& signal : signals) {
    if (has_open_tail) {
      break;  // one trade at a time, and the last one never closed
    }
    if (signal.index < 0 || signal.index >= count || signal.index <= busy_until) {
      continue;
    }
    const auto bar = static_cast<std::size_t>(signal.index);

    const std::optional<double> signal_day = utc_day(rows, bar);
    if (signal_day && day_key && *signal_day == *day_key) {
      if (params.stop_when_up && day_r > 0) {
        continue;
      }
      if (params.max_losses_day > 0 && day_losses >= params.max_losses_day) {
        continue;
      }
    }

    const double close = candle_value(rows.close, bar);
    const double low = candle_value(rows.low, bar);
    const double high = candle_value(rows.high, bar);
    if (!present(close) || !present(low) || !present(high)) {
      continue;
    }
    const double buffer = params.sl_buffer * atr_at(atr, bar);
    double stop = 0.0;
    double risk = 0.0;
    if (signal.up) {
      stop = low - buffer;
      risk = close - stop;
    } else {
      stop = high + buffer;
      risk = stop - close;
    }
    if (!(risk > 0)) {
      continue;
    }
    const double target = signal.up ? close + params.reward_risk * risk : close - params.reward_risk * risk;

    const Walk walk = walk_outcome(rows, signal.up, stop, target, bar);
    if (walk.outcome == Outcome::open) {
      has_open_tail = true;
    } else {
      const std::optional<double> exit_day = utc_day(rows, walk.exit_bar);
      if (exit_day != day_key) {  // a missing day differs from a known one
        day_key = exit_day;
        day_r = 0.0;
        day_losses = 0;
      }
      if (walk.outcome == Outcome::win) {
        day_r = day_r + params.reward_risk;
      } else {
        day_r = day_r - 1.0;
        day_losses = day_losses + 1;
      }
      busy_until = static_cast<std::int64_t>(walk.exit_bar);
    }
    out[bar] = signal.up ? 1 : -1;
  }
}

std::vector<int> select_fulcrum_entries(const Candles& rows, std::span<const PivotSignal> signals,
                                        std::span<const double> atr, const SelectionParams& params) {
  std::vector<int> entries(rows.size, 0);
  if (signals.empty()) {
    return entries;
  }
  select_fulcrum_entries_into(rows, signals, atr, params, entries);
  return entries;
}

}  // namespace vexlo::fulcrum

#pragma once
// The built-in strategy that needs no script, "ema_cross": a long signal where
// the fast EMA of the closes crosses above the slow one, a short signal where it
// crosses below. Plain doubles only; pure functions.
#include <cstdint>
#include <span>
#include <vector>

#include "backtest/candles.h"
#include "common/json.h"

namespace vexlo::backtest {

// One truth value per candle, a plain byte each (0 or 1) so that the bar loop
// reads it without bit extraction.
using SignalList = std::vector<std::uint8_t>;

inline constexpr std::int64_t DEFAULT_FAST = 50;
inline constexpr std::int64_t DEFAULT_SLOW = 200;

// Exponential average seeded with the first value: out[0] = v[0], then
// alpha * v + (1 - alpha) * previous, each product rounded before the sum.
// The period is truncated toward zero and raised to 1. NaN and infinities
// enter the recurrence like any value.
std::vector<double> ema(std::span<const double> values, double period);

// Entry i is true when a[i-1] <= b[i-1] and a[i] > b[i] (cross_over) or
// a[i-1] >= b[i-1] and a[i] < b[i] (cross_under); as long as the shorter input.
SignalList cross_over(std::span<const double> a, std::span<const double> b);
SignalList cross_under(std::span<const double> a, std::span<const double> b);

struct Signals {
  SignalList long_signals;
  SignalList short_signals;
  Json meta;  // {"type": "ema_cross", "fast", "slow"}
};

// Reads "type", "fast" and "slow" of the strategy payload (defaults "ema_cross",
// 50 and 200; a falsy, unreadable or zero period gives the default, a negative
// one 1). The first max(fast, slow) - 1 entries of both lists are false.
// InvalidInputError "Unsupported strategy type: <type>" for any other type.
Signals build_signals_from_closes(std::span<const double> closes, const Json& strategy);
// Candle maps: each "close" read with _as_float; absent or unreadable gives 0.0.
Signals build_signals(const Json& candles, const Json& strategy);
Signals build_signals(std::span<const Candle> candles, const Json& strategy);
// Stored columns: the close column as it stands; a close its mask marks missing
// reads as 0.0, as an absent "close" key does.
Signals build_signals(const CandleColumns& candles, const Json& strategy);

}  // namespace vexlo::backtest

#pragma once
// Candle input of the backtests and the light check both engines, the live
// alerts and paper trading run before they use candles: convertible time and
// prices, six finite values, a volume not below zero, low not above high and
// times that never go backwards (equal times pass). Open and close are not
// checked against the range and prices may be zero or negative.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "common/candle_columns.h"
#include "common/json.h"

namespace vexlo::backtest {

// One candle as the engines read it: time in epoch milliseconds (bar open).
struct Candle {
  std::int64_t time = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  friend bool operator==(const Candle&, const Candle&) = default;
};

// Checks a list of candle maps ("time", "open", "high", "low", "close",
// "volume"; other keys are ignored), read with _as_int and _as_float; a missing
// "volume" key counts as 0. The first bad record fails with InvalidInputError:
//   "Invalid candle at index <i>"                       time or a price absent or unreadable
//   "Invalid candle at index <i>: non-finite OHLCV or negative volume"
//   "Candle low>high at index <i>"
//   "Candles must be sorted by time ascending"
// A list that is not a list, or an element that is not a map, fails with
// TypeMismatchError.
void _validate_candles(const Json& candles);
void _validate_candles(std::span<const Candle> candles);

// Whether one typed candle passes every check above, `prev_time` being the time
// of the candle before it (its own for the first). A loop that reads candles
// anyway can fold this in and call _validate_candles for the message only when
// some candle failed.
inline bool _plain_candle(const Candle& c, std::int64_t prev_time) noexcept {
  // Integer ands keep the checks branch-free.
  const int finite = int{std::isfinite(c.open)} & int{std::isfinite(c.high)} & int{std::isfinite(c.low)} &
                     int{std::isfinite(c.close)} & int{std::isfinite(c.volume)};
  return (finite & int{c.volume >= 0.0} & int{!(c.low > c.high)} & int{c.time >= prev_time}) != 0;
}

// True only when stored columns pass every check candles_from_columns makes,
// found in straight vectorised passes with no early exit. False for every
// refused set and a few passing ones (negative zeros, times beyond 2^62):
// candles_from_columns then names the first refusal or passes them.
bool _plain_columns(const CandleColumns& candles) noexcept;
// The same in two steps, so that a loop can check each block of bars just
// before it reads it, while the block is in cache: the lengths and masks once,
// then the values of bars [begin, end) (the time order against bar begin - 1
// as well). _plain_columns is the shape and every block passing.
bool _plain_column_shape(const CandleColumns& candles) noexcept;
bool _plain_column_bars(const CandleColumns& candles, std::size_t begin, std::size_t end) noexcept;

// _validate_candles, then the converted records.
std::vector<Candle> candles_from_json(const Json& candles);
// The same for stored columns, each bar checked as the candle map it stands
// for: a masked field is an absent key, so a missing volume reads as 0 and any
// other missing field refuses the bar ("Invalid candle at index <i>"). Columns
// of unequal length fail first ("Candle columns differ in length").
std::vector<Candle> candles_from_columns(const CandleColumns& candles);

}  // namespace vexlo::backtest

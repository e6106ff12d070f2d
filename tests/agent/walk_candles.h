/*
 * Builds test candles in memory from a seed, so evaluations need no market data and can be
 * repeated.
 */
#pragma once
// Closed hourly candles of a seeded random walk, for the reference scripts'
// evaluations.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

#include "oxle/core/value.h"

namespace vexlo::agent::testing {

// Each candle opens at the previous close, so the series has no gaps; n of 0 gives an empty list.
// The same seed repeats the series, but the normal distribution may differ between standard
// libraries, so exact prices should not be expected.
inline oxle::ValueList walk_candles(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  oxle::ValueList rows;
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = price;
    // The floor of 5 keeps prices positive: the lowest possible low is 4.5.
    price = std::max(5.0, price + step(engine));
    rows.emplace_back(oxle::ValueMap{{"time", oxle::Value(static_cast<std::int64_t>(i) * 3600000)},
                                     {"open", oxle::Value(open)},
                                     {"high", oxle::Value(std::max(open, price) + 0.5)},
                                     {"low", oxle::Value(std::min(open, price) - 0.5)},
                                     {"close", oxle::Value(price)},
                                     {"volume", oxle::Value(10.0)}});
  }
  return rows;
}

}  // namespace vexlo::agent::testing

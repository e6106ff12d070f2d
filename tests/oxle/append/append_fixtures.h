#pragma once
// Shared by the append cache tests: seeded candle rows, random scripts of the
// shapes the caches admit, and the bit-for-bit comparison of two results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oxle/append/append_support.h"
#include "oxle/core/value.h"
#include "oxle/eval/program/output_records.h"

namespace vexlo::oxle::append_test {

inline constexpr std::int64_t MINUTE = 60000;

// A closed candle at bar `i` of a seeded walk.
inline Value candle(std::int64_t i, std::mt19937_64& rng, double& price, bool final_bar = true) {
  std::normal_distribution<double> step(0.0, 0.8);
  std::uniform_real_distribution<double> wick(0.0, 0.6);
  const double open = price;
  // A flat stretch now and then: zero changes reach rsi's zero-loss branch.
  const double close = (i % 97 < 20) ? open + std::fabs(step(rng)) : open + step(rng);
  price = close < 1.0 ? 1.0 : close;
  const double high = std::max(open, price) + wick(rng);
  const double low = std::min(open, price) - wick(rng);
  return Value(ValueMap{{"time", i * MINUTE},
                        {"open", open},
                        {"high", high},
                        {"low", low},
                        {"close", price},
                        {"volume", 10.0 + wick(rng) * 100.0},
                        {"final", final_bar}});
}

struct Walk {
  std::mt19937_64 rng;
  double price = 100.0;
  ValueList rows;

  explicit Walk(std::uint64_t seed) : rng(seed) {}
  void grow(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      rows.push_back(candle(static_cast<std::int64_t>(rows.size()), rng, price));
    }
  }
  // The rows with a forming bar after them.
  ValueList with_forming() {
    ValueList out = rows;
    double p = price;
    std::mt19937_64 copy = rng;
    out.push_back(candle(static_cast<std::int64_t>(rows.size()), copy, p, false));
    return out;
  }
};

// The same series, names, kinds and entries bit for bit, and one empty event
// list per bar.
inline void expect_same_result(const OxleEvalResult& expected, const OxleEvalResult& actual) {
  ASSERT_EQ(expected.series.size(), actual.series.size());
  for (std::size_t s = 0; s < expected.series.size(); ++s) {
    const SeriesColumn& e = expected.series[s];
    const SeriesColumn& a = actual.series[s];
    ASSERT_EQ(e.name, a.name);
    ASSERT_EQ(e.values.size(), a.values.size()) << e.name;
    EXPECT_EQ(static_cast<int>(e.values.kind()), static_cast<int>(a.values.kind())) << e.name;
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      if (!same_values(e.values.at(i), a.values.at(i))) {
        ADD_FAILURE() << e.name << " differs at bar " << i << ": " << e.values.at(i) << " vs " << a.values.at(i);
        return;
      }
    }
  }
  EXPECT_EQ(expected.inputs, actual.inputs);
  EXPECT_EQ(expected.events_by_index.size(), actual.events_by_index.size());
}

}  // namespace vexlo::oxle::append_test

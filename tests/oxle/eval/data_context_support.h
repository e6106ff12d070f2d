#pragma once
// Builders for the data-context tests: candle rows and envelopes as the JSON
// reader gives them, and chart rows held as columns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/contexts/data_context.h"
#include "test_evaluator.h"

namespace vexlo::oxle::testing {

// A number as the JSON reader gives it: whole numbers as integers.
inline Value json_number(double v) {
  return std::trunc(v) == v ? Value(static_cast<std::int64_t>(v)) : Value(v);
}

inline Value candle(std::int64_t time, double open, double high, double low, double close, double volume,
                    bool final = true, std::optional<std::int64_t> available_at = std::nullopt) {
  ValueMap row{{"time", time},
               {"open", json_number(open)},
               {"high", json_number(high)},
               {"low", json_number(low)},
               {"close", json_number(close)},
               {"volume", json_number(volume)},
               {"final", final}};
  if (available_at) row = row.with("availableAt", *available_at);
  return Value(std::move(row));
}

inline Value envelope(ValueList candles, std::int64_t timeframe_ms = 60000, std::int64_t stale_after_ms = 3600000,
                      const char* gaps = "null") {
  return Value(ValueMap{{"exchange", "ex"},
                        {"symbol", "BTC"},
                        {"timeframeMs", timeframe_ms},
                        {"staleAfterMs", stale_after_ms},
                        {"gaps", gaps},
                        {"candles", Value(std::move(candles))}});
}

// Chart rows with flat prices (10, 11, 9, 10, volume 1); `final` empty means
// every row is closed, `observed` NaN means no observation time.
struct ChartColumns {
  std::vector<double> time, open, high, low, close, volume, observed;
  std::vector<std::uint8_t> final, observed_missing;

  explicit ChartColumns(std::vector<double> times, std::vector<std::uint8_t> finals = {},
                        std::vector<double> observed_at = {})
      : time(std::move(times)), final(std::move(finals)) {
    const std::size_t n = time.size();
    open.assign(n, 10);
    high.assign(n, 11);
    low.assign(n, 9);
    close.assign(n, 10);
    volume.assign(n, 1);
    observed = observed_at.empty() ? std::vector<double>(n, QUIET_NAN) : std::move(observed_at);
    for (double v : observed) observed_missing.push_back(std::isnan(v) ? 1 : 0);
  }

  ChartRows rows() const {
    ChartRows r;
    r.time = {time, {}};
    r.open = {open, {}};
    r.high = {high, {}};
    r.low = {low, {}};
    r.close = {close, {}};
    r.volume = {volume, {}};
    r.final = final;
    r.observed_at = {observed, observed_missing};
    return r;
  }
};

}  // namespace vexlo::oxle::testing

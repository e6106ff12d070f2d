#pragma once
// The stored candle record and the canonical price check it must pass before it
// is stored.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vexlo::market {

// The most candles one list may carry into the system at once: an upload, and
// the candles of one remote backtest.
inline constexpr std::int64_t MAX_CANDLE_LIST = 600'000;

struct Candle {
  std::int64_t time = 0;  // bar open, milliseconds since the Unix epoch (UTC)
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  // The venue's own bounds of a canonicalised candle; absent otherwise.
  std::optional<double> provider_high;
  std::optional<double> provider_low;

  bool operator==(const Candle&) const = default;
  // {time, open, high, low, close, volume[, providerHigh][, providerLow]}
  Json to_json() const;
};

// Why a candle fails the canonical check, tested in this order, or nothing:
// "non-finite or non-numeric OHLCV", "negative volume", "non-positive low",
// "high/low excludes the reported open or close".
std::optional<std::string_view> candle_fault(const Candle& candle) noexcept;

}  // namespace vexlo::market

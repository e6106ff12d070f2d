#pragma once
// Quality receipts: versioned evidence of how much of a requested range of one
// market is covered by completed candles. Building one never changes a candle;
// "complete" speaks of the requested range alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::market {

inline constexpr int RECEIPT_VERSION = 1;
// Missing ranges listed in a receipt; the counts stay exact beyond it.
inline constexpr std::size_t MAX_LISTED_MISSING_RANGES = 128;
inline constexpr const char* NO_EVIDENCE_REASON = "This saved run predates recorded coverage evidence.";

struct ReceiptOptions {
  std::string exchange;
  std::string symbol;
  std::string bar;
  std::string trading_type = "futures";
  // Range bounds in ms, end exclusive; null when absent. Kept as JSON so that a
  // float or boolean bound is refused rather than silently converted.
  Json start = nullptr;
  Json end = nullptr;
  std::string mode = "selected";
  Json boundary = nullptr;  // exchangeBoundaryReached as supplied
  std::optional<std::string> candle_hash;
  std::optional<std::int64_t> now;  // absent: the wall clock
  bool hash_candles = true;
  Json selection = nullptr;  // a selection block, or null
};

// Step of a receipt bar code ("15m", "2h", "1W"); InvalidInputError
// "Quality receipt requires a whole-minute interval" otherwise.
std::int64_t receipt_interval_ms(std::string_view bar);

// Why a candle time is one no receipt, and so no run, takes, or nothing:
// "before the epoch" or "off the whole minute".
std::optional<std::string_view> candle_time_fault(std::int64_t time) noexcept;
// Whether the bar of length `step` opening at `time` had closed by `now`
// (without overflow near the top); an unclosed bar leaves a receipt incomplete.
constexpr bool bar_closed(std::int64_t time, std::int64_t step, std::int64_t now) noexcept { return time <= now - step; }

// `candles`: a JSON array of candle rows, ascending by time. Failures are
// InvalidInputError with the user-facing message; no partial receipt.
Json quality_receipt(const Json& candles, const ReceiptOptions& options);
// For holders of timestamps only: each time counts as a row carrying only `time`;
// nothing is hashed (the digest is options.candle_hash or null).
Json receipt_from_times(std::span<const std::int64_t> times, const ReceiptOptions& options);
Json unknown_receipt(std::string_view reason = {});

// SHA-256 hex over the compact sorted JSON text of a candle list; refuses NaN and
// the infinities.
std::string candle_digest(const Json& candles);

}  // namespace vexlo::market

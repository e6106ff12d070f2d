#pragma once
// The owner's chart context: the chart the owner selected in the web view
// (its target, completed candles, interval, editor draft and visible strategy
// settings). Both the owner chat and the acknowledgement of an app action
// that moves the chart accept a context only through this check, so an agent
// never works on candles that are forming, invented or out of step with the
// chart's interval.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_CONTEXT_BYTES = 4000000;
inline constexpr std::size_t MAX_CONTEXT_CANDLES = 10000;
inline constexpr std::int64_t MIN_CONTEXT_TIMEFRAME_MS = 60000;
inline constexpr std::int64_t MAX_CONTEXT_TIMEFRAME_MS = 2592000000;

struct OwnerContext {
  Json context;      // the context after a canonical round trip
  std::string text;  // its canonical JSON text
  Json candles;      // its candles as the market chart normalises them (empty list when none)
};

// The validated context, or ActionError with the owner-facing reason. `now_ms`
// is the wall clock in whole milliseconds (the system clock when empty); a
// candle counts as completed only when it closed by then.
OwnerContext validate_owner_context(const Json& context, std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vexlo::agent

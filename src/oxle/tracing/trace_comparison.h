#pragma once
// Strict comparison of two normalized execution traces (signals, fills and
// account balances of one run each, with the run's context and capture
// evidence). Both traces are admitted first: complete, finite, identical
// contexts. Events are then compared in order, field by field, without sorting,
// dropping or aligning anything; only the numeric fields of fills and balances
// may take a declared tolerance. A pass means only that the supplied traces
// match: nothing is executed and no provenance is certified.
//
//   Comparison c = compare_traces(reference, candidate, Json{{"fills.price", {0.0001, 0.0}}});
//   if (!c.passed) report(c.first_difference->channel, c.first_difference->index);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace vexlo::oxle {

// Missing evidence or mismatched assumptions keep the comparison from being
// made; the message is the reason.
class TraceAdmissionError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// The sixteen context fields both traces must carry, non-null and equal.
inline constexpr std::string_view MATCHED_CONTEXT_FIELDS[] = {
    "instrument", "timeframe",  "dataset_sha256",    "warmup_start", "run_start", "run_end",
    "timezone",   "session",    "chart_type",        "execution_profile", "initial_capital", "sizing",
    "fees",       "slippage",   "margin",            "terminal_policy",
};

inline constexpr std::string_view DEFAULT_QUALIFICATION =
    "Supplied normalized traces only; capture provenance requires independent verification.";

struct Difference {
  std::string channel;
  std::int64_t index = 0;
  // A field name; "event" when one trace has no event at `index` (the missing
  // side is null); "fields" when the events' field sets differ (both sides are
  // the sorted name lists).
  std::string field;
  Json expected;
  Json actual;
};

struct Comparison {
  bool passed = false;
  // Matched events per channel reached, the failing one included, in channel order.
  std::vector<std::pair<std::string, std::int64_t>> compared_events;
  std::optional<Difference> first_difference;
  std::string qualification{DEFAULT_QUALIFICATION};
};

// `tolerances` (null, or a map from "channel.field" to [absolute, relative])
// applies only to fills.price/quantity/fee and balances.cash/realized/
// unrealized/equity. Refusals raise TraceAdmissionError; a mismatch is a result.
Comparison compare_traces(const Json& reference, const Json& candidate, const Json& tolerances = nullptr);

}  // namespace vexlo::oxle

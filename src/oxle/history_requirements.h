#pragma once
// The history a strategy's entry decisions need before they can decide
// anything: a static lower bound read from the parsed program alone.
//
// Only literal periods of the indicators in the period table count, only
// branches a literal condition leaves open are followed, and only entry rules
// (and the caller's further expressions) are roots; so sufficient history
// never promises a signal.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

inline constexpr std::int64_t MAX_HISTORY_PLAN_VISITS = 20000;
inline constexpr std::string_view HISTORY_COVERAGE_SCOPE =
    "Static lower bound for entry dependencies; sufficient history does not guarantee signals or strategy parity.";

struct HistoryRequirement {
  std::string function;  // as written, e.g. "ema"
  // Nothing for the chart's clock; else the enclosing htf call's timeframe
  // literal as written (text such as "4H", or another literal for a named
  // context).
  std::optional<Value> timeframe;
  std::int64_t closed_buckets = 0;

  friend bool operator==(const HistoryRequirement&, const HistoryRequirement&) = default;
};

// Rows sorted by timeframe (chart first) then function, one per (function,
// timeframe) with the largest count. `context` null: the chart's clock and
// plain htf calls; a stream name: only htf calls selecting that stream.
std::vector<HistoryRequirement> entry_history_requirements(const OxleProgram& program,
                                                           const ValueMap& input_overrides = {},
                                                           const std::optional<std::string>& context = std::nullopt,
                                                           const std::vector<ExprPtr>& expressions = {});

// [{"function", "timeframe", "closedBuckets"}]
Json history_requirements_json(const std::vector<HistoryRequirement>& rows);

// The coverage object of `rows` over chart `candles` (records with "time")
// at `chart_ms`. Timeframes other than digits with m, H or D, and clocks that
// are no multiple of the chart interval, are not listed.
Json history_coverage(const std::vector<HistoryRequirement>& rows, const Json& candles, std::int64_t chart_ms);

// The coverage; InvalidInputError "Insufficient strategy history: ..." when it
// is insufficient and a listed row has a timeframe.
Json require_entry_history(const std::vector<HistoryRequirement>& rows, const Json& candles, std::int64_t chart_ms);

}  // namespace vexlo::oxle

#pragma once
// A finished backtest's financial result (metrics, equity curve, trades,
// warnings) and the capital-depletion annotation both engines end with: when
// the equity reached zero or below, a "capitalDepletion" record and one warning
// are added. Depletion never stops a run; everything observed stays.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backtest/equity.h"
#include "backtest/metrics.h"
#include "backtest/numeric.h"
#include "backtest/trades.h"
#include "common/json.h"

namespace vexlo::backtest {

template <RunNumber N>
struct CapitalDepletion {
  std::int64_t first_time = 0;  // time of the first point at or below zero
  N first_equity{};
  N minimum_equity{};           // lowest finite equity of the whole curve
  bool range_completed = true;

  bool operator==(const CapitalDepletion&) const = default;
};

inline constexpr std::int64_t CAPITAL_DEPLETION_VERSION = 1;

// Room in the record to_json makes for every key either engine's result adds
// to it afterwards: an object that grows copies its members (the equity list
// among them) instead of moving them.
inline constexpr std::size_t RESULT_RECORD_KEYS = 32;

template <RunNumber N>
struct BacktestResult {
  Metrics metrics;
  std::vector<EquityPoint<N>> equity;
  std::vector<TradeRecord<N>> trades;
  std::vector<std::string> warnings;
  std::optional<CapitalDepletion<N>> capital_depletion;

  bool operator==(const BacktestResult&) const = default;
};

// Adds the record and the warning when some finite point is at or below zero;
// leaves the result untouched otherwise. `complete` says whether the caller
// finished the run (the Oxle driver passes its finalize flag).
template <RunNumber N>
void _annotate_capital_depletion(BacktestResult<N>& result, bool complete = true);
// The same from the walk of result.equity (every point fed in order).
template <RunNumber N>
void _annotate_capital_depletion(BacktestResult<N>& result, const EquityWalk<N>& walk, bool complete = true);

// "Account equity reached zero or below at 2024-03-05 14:30 UTC. ..." for the
// first depleted point's time (seconds dropped, not rounded).
std::string capital_depletion_warning(std::int64_t time_ms, bool complete);

// {"metrics", "equity", "trades", "warnings"[, "capitalDepletion"]}, amounts of
// an Exact run as display doubles.
template <RunNumber N>
Json to_json(const BacktestResult<N>& result);
template <RunNumber N>
Json to_json(const CapitalDepletion<N>& depletion);

}  // namespace vexlo::backtest

#pragma once
// A single run that is kept: the backtest, its decorations and quality
// receipt, the research snapshot of its exact candles, the single result file
// and its index row; private research tasks reuse a saved result after a
// strict identity check. And the saved result listing.
//
//   Json result = run_single(runner(), params, {.cancel_event = cancel});
//   std::vector<Json> rows = list_results(runner());
#include <memory>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "runner/runner.h"

namespace vexlo::runner {

inline constexpr std::string_view LISTING_CONTEXT = "list_results";
inline constexpr std::string_view RESEARCH_ID_PREFIX = "research_";
inline constexpr std::size_t RESEARCH_KEY_DIGITS = 64;

struct KeptRunOptions {
  std::shared_ptr<worker::Cancellation> cancel_event{};
  bool preserve_existing = false;
  NativeProgress progress{};
  bool raise_worker_stops = false;  // as SingleRunOptions's
};

// The saved run result, a reused research result, the backtest's error result
// (nothing saved), or {"summary": {"cancelled": true}}. Contract violations
// (a malformed research key, a tampered saved file) are InvalidInputError.
Json run_single(const Runner& runner, const Json& params, const KeptRunOptions& options = {});

// The result index brought in line with the results folder, newest first;
// any failure is recorded under "list_results" and gives an empty list.
std::vector<Json> list_results(const Runner& runner);

}  // namespace vexlo::runner

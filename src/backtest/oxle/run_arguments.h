#pragma once
// The arguments of one Oxle backtest and the checks that run before the
// strategy payload is touched.
//
//   OxleBacktestArgs args{.cfg = cfg, .strategy = payload, .decision_start_index = 5};
//   std::int64_t n = check_backtest_arguments(candles, args);
//
// `cfg` and `strategy` have no default, so a call without them does not compile;
// `finalize` and `decision_start_index` are held as JSON because callers pass
// them through from requests, and their type is part of the check.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backtest/candles.h"
#include "backtest/config.h"
#include "common/json.h"
#include "oxle/eval/program/program_eval.h"

namespace vexlo::backtest::oxle_driver {

// A recorded-observation run: closed seed bars, the observations, and the bar
// length in milliseconds.
struct RecordedRun {
  Json seed = Json::array();
  Json observations = Json::array();
  std::int64_t interval_ms = 0;
};

// Receives the run's numbered audit records.
using AuditSink = std::function<void(const Json& record)>;

struct OxleBacktestArgs {
  const BacktestConfig& cfg;
  const Json& strategy;
  // Progress as (stage, done, total); three nothings make a bare poll. Whatever
  // it raises ends the run.
  oxle::EvalControl control{};
  AuditSink audit{};
  Json finalize = true;
  std::optional<RecordedRun> recorded{};
  bool capture_visuals = false;
  bool capture_inspection = false;
  Json decision_start_index = 0;
  // For a caller that writes the result as text: the result's "equity" and
  // "trades" hold splices that own their records (OxleBacktestOutcome::lists),
  // so no tree of them is built or freed. A run that captures visuals or
  // inspection reads the lists as trees and builds them all the same.
  bool lists_as_text = false;
};

// Fewest candles a backtest runs on.
inline constexpr std::int64_t MIN_BACKTEST_CANDLES = 2;

// The entry checks, in order; each failure is an InvalidInputError:
//  1. recorded under a model other than "next_open";
//  2. `finalize` that is not a boolean;
//  3. ("Validating", 0, candle count) to `control` when there is one;
//  4. _validate_candles (its errors unchanged);
//  5. a decision start that is not an integer in [0, n), or not 0 when recorded;
//  6. fewer than two candles;
//  7. an execution model outside EXECUTION_MODELS, compared exactly.
// Returns the candle count. `typed`, when given, holds the rows' typed form
// (plain_candles) and step 4 checks it instead of the rows; `typed_checked`
// says a pass of the caller's own found them passing step 4 already
// (checked_candle_columns), so it is not walked again.
std::int64_t check_backtest_arguments(const Json& candles, const OxleBacktestArgs& args,
                                      const std::vector<Candle>* typed = nullptr, bool typed_checked = false);

}  // namespace vexlo::backtest::oxle_driver

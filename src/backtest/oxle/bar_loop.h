#pragma once
// The bar loop of an Oxle backtest: the calculation-only warm-up before the
// first step (recorded seed bars, or the bars before a research window's
// decision start), the steps themselves (one per historical bar, or one per
// recorded observation), and the loop head of every step: the execution index,
// throttled progress, and for a recorded observation its freshness check and
// the program's re-evaluation over the observation's causal prefix.
//
//   run_bar_loop<double>(run, loop, [&](const LoopStep& step) { opening(step); closing(step); });
//
// Nothing here catches a failure: a refusal, a script error or whatever the
// run's control raises ends the run.
#include <cstdint>
#include <optional>
#include <string_view>

#include "backtest/config.h"
#include "backtest/oxle/captures.h"
#include "backtest/oxle/run_frame.h"
#include "common/function_ref.h"
#include "common/json.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::backtest::oxle_driver {

// Progress of a historical run at bar indexes that are multiples of these.
inline constexpr std::int64_t PROGRESS_EVERY_BARS = 512;
inline constexpr std::int64_t RESEARCH_WARMUP_PROGRESS_EVERY_BARS = 128;
inline constexpr std::string_view BACKTESTING_STAGE = "Backtesting";
inline constexpr std::string_view RESEARCH_WARMUP_STAGE = "Calculation-only research warmup";

// One pass of the loop.
struct LoopStep {
  std::int64_t index = 0;
  const Json* row = nullptr;          // the candle, or the aggregate bar after the observation
  const Candle* candle = nullptr;     // the candle's typed form, when the run has one
  const Json* observation = nullptr;  // null for a historical bar
  // A historical bar, or an observation whose "final" is truthy.
  bool final = true;
};

// What the loop leaves for the end of run besides the run's own cells.
struct LoopState {
  std::int64_t decision_start_index = 0;
  // Recorded runs: the last step's prefix and evaluation; empty otherwise (and
  // when no observation was processed), where the run's own stand.
  std::optional<Json> candles;
  std::optional<oxle::OxleEvalResult> eval_result;
  std::int64_t steps = 0;
};

// OxleError "Research warmup requires causal Oxle V2 and next_open historical
// execution." unless the program is version "2" under "causal-1" and the
// model is "next_open".
void check_research_warmup(const oxle::OxleProgram& program, const BacktestConfig& cfg);

// OxleError "Recorded print predates an accepted fill availability; explicit
// resynchronization required." when the observation's "exchangeTime" is
// earlier than the last audited fill's receipt time (an equal time passes).
void check_observation_fresh(const Json& observation, std::int64_t last_fill_seen);

// The warm-up, the steps and their loop heads; `phases` runs the opening and
// closing phase of each step. A recorded run needs `steps` (its source).
// `quiet(from, end)`, when given, may run the steps from `from` (after its
// loop head) up to at most `end` itself, as `phases` would, and returns the
// first step it did not run; the loop never hands it a progress report.
template <RunNumber N>
void run_bar_loop(OxleRun<N>& run, LoopState& loop, const RecordedStepFactory* steps,
                  FunctionRef<void(const LoopStep&)> phases,
                  FunctionRef<std::int64_t(std::int64_t, std::int64_t)> quiet = {});

}  // namespace vexlo::backtest::oxle_driver

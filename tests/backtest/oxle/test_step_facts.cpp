// The historical bar loop fixes the facts its steps would otherwise derive at
// every bar (the road the rules take, the finalising flag, the margin test,
// the order semantics). Steps driven one by one outside the loop take the
// general road; both must leave the same run behind: trades, equity points,
// cash, warnings, counters, audit records, diagnostics counts and the budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/step_phases.h"
#include "oxle/core/budget.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

// Counts every call the steps make on the diagnostics, in order.
class RecordingDiagnostics final : public DiagnosticsCapture {
 public:
  explicit RecordingDiagnostics(std::vector<std::string>& log) : log_(log) {}
  void set_execution_index(std::optional<std::int64_t> index) override {
    log_.push_back("at " + (index ? std::to_string(*index) : std::string("none")));
  }
  void condition(std::int64_t rule_id, bool null, bool truth, bool edge) override {
    log_.push_back("condition " + std::to_string(rule_id) + (null ? " null" : "") + (truth ? " true" : "") +
                   (edge ? " edge" : ""));
  }
  void entry(const oxle::OxleOrderEvent& event, std::string_view status, std::string_view reason) override {
    log_.push_back("entry " + std::to_string(event.index) + " " + std::string(status) + " " + std::string(reason));
  }

 private:
  std::vector<std::string>& log_;
};

// What a run leaves behind, as text, so that a difference names itself.
struct Outcome {
  std::vector<TradeRecord<double>> trades;
  std::vector<EquityPoint<double>> equity;
  double cash = 0.0;
  std::vector<std::string> warnings;
  std::int64_t dropped = 0;
  std::int64_t cancelled = 0;
  std::int64_t remaining = 0;
  std::int64_t start_remaining = 0;  // before the loop
  std::int64_t exposure = 0;
  std::vector<std::string> log;  // diagnostics calls
  std::vector<Json> audits;
  bool column_rules = false;  // the rules read their column bits
  std::int64_t quiet_bars = 0;  // the bars the quiet road ran
  std::vector<std::int64_t> hook_turns;  // the budget's remaining steps at each turn of its hook
  // At each turn: the diagnostics calls and the equity points made so far.
  std::vector<std::pair<std::size_t, std::size_t>> hook_points;
  std::string failure;
};

// Loop: the loop with the phases of every step; Stepwise: single steps outside
// the loop; Quiet: the loop with the quiet road beside the phases.
enum class Road { Loop, Stepwise, Quiet };

struct RoadOptions {
  bool finalize = true;
  bool audit = true;
  // The turn of the budget's hook (from 1) that raises; 0: none does.
  std::int64_t failing_turn = 0;
  // The steps the budget has left when the loop starts; negative: its own.
  std::int64_t steps_left = -1;
};

Outcome run_road(Road road, const Json& rows, const BacktestConfig& cfg, const std::string& code,
                 const RoadOptions& options = {}) {
  Outcome out;
  const Json strategy = payload(code);
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  if (!options.finalize) args.finalize = false;
  if (options.audit) args.audit = [&out](const Json& record) { out.audits.push_back(record); };
  OxleRunServices services;
  services.captures = std::make_shared<LogCaptures<RecordingDiagnostics>>(out.log);
  const auto run = open_oxle_run<double>(rows, args, services);
  oxle::EvalBudget& budget = *run->eval_ctx->budget;
  out.start_remaining = budget.remaining();
  if (options.steps_left >= 0) budget.deduct(budget.remaining() - options.steps_left);
  if (!options.audit) {
    budget.set_check([&out, &budget, &run, turn = options.failing_turn] {
      out.hook_turns.push_back(budget.remaining());
      out.hook_points.emplace_back(out.log.size(), run->equity_curve.size());
      if (static_cast<std::int64_t>(out.hook_turns.size()) == turn) throw std::runtime_error("stopped by the hook");
    });
  }
  StepScratch<double> scratch;
  auto phases = [&](const LoopStep& step) {
    if (step.index == 0) out.column_rules = run->step_facts.column_rules;
    const StepPrices<double> prices = opening_phase(*run, step, scratch);
    closing_phase(*run, step, prices, scratch);
  };
  auto quiet = [&](std::int64_t from, std::int64_t end) {
    const std::int64_t next = quiet_steps(*run, from, end);
    out.quiet_bars += next - from;
    return next;
  };
  if (road != Road::Stepwise) {
    LoopState loop;
    try {
      if (road == Road::Quiet) {
        run_bar_loop<double>(*run, loop, nullptr, phases, quiet);
      } else {
        run_bar_loop<double>(*run, loop, nullptr, phases);
      }
    } catch (const std::exception& error) {
      out.failure = error.what();
    }
    EXPECT_FALSE(run->step_facts.fixed) << "the loop leaves no facts behind";
    if (out.failure.empty()) {
      EXPECT_EQ(loop.steps, static_cast<std::int64_t>(run->equity_curve.size()));
    }
  } else {
    EXPECT_FALSE(run->step_facts.fixed);
    const std::vector<Candle>* typed = run->typed_candles.get();
    for (std::int64_t i = 0; i < run->n; ++i) {
      run->strategy_diagnostics->set_execution_index(i);
      const auto at = static_cast<std::size_t>(i);
      phases(LoopStep{i, &run->candles[at], typed != nullptr ? &(*typed)[at] : nullptr, nullptr, true});
    }
  }
  out.trades = run->cells.trades;
  out.equity = run->equity_curve;
  out.cash = run->cells.cash;
  out.warnings = run->cells.warnings;
  out.dropped = run->orders.dropped_signal_count;
  out.cancelled = run->orders.cancelled_gap_stop_count;
  out.remaining = run->eval_ctx->budget->remaining();
  out.exposure = run->exposure_bars;
  return out;
}

struct FactsCase {
  const char* name;
  std::string code;
  Json config;
  bool finalize = true;
};

class StepFactsTest : public OxleDriverTest {};

TEST_F(StepFactsTest, TheLoopAndSingleStepsLeaveTheSameRun) {
  const std::string swing = SWING_STRATEGY;
  const std::string pyramid = R"(script(name='Pyramid', kind=strategy, version=2, pyramiding=true, max_entries=3)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=close > fast, enter=long, size=pct(20))
trade(when=fast < slow, exit=long)
)";
  const std::string risky = R"(script(name='Risky', kind=strategy, version=2)
risk:
  daily_loss_limit = cash(20)
  daily_trade_limit = 2
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=cross_over(fast, slow), enter=long, stop=close * 0.97)
trade(when=cross_under(fast, slow), exit=long)
)";
  const std::string resting = R"(script(name='Resting', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=cross_over(fast, slow), enter=long, order=limit, price=close - 0.5)
trade(when=cross_under(fast, slow), exit=long)
)";
  // A version 1 program under the legacy semantics: the stop reads a series
  // still missing at the first crosses, which warns.
  const std::string legacy = R"(script(name='Legacy', kind=strategy)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
far = sma(close, 30)
trade(when=fast > slow, enter=long, stoploss=far * 0.9)
trade(when=fast < slow, exit=long)
)";
  const std::vector<FactsCase> cases = {
      {"stops, takes and reversals", swing, Json{{"reverse_enabled", true}, {"commission_pct", 0.06}}},
      {"hedged sides", swing, Json{{"hedging_enabled", true}}},
      {"pyramiding with configured levels", pyramid,
       Json{{"pyramiding_enabled", true}, {"pyramiding_max_entries", 3}, {"sl_pct", 2.0}, {"tp_pct", 3.0}}},
      {"margin and funding", swing,
       Json{{"maintenance_margin_pct", 0.5}, {"funding_rate_per_bar", 0.0005}, {"max_leverage", 5.0},
            {"size_type", "percent_equity"}, {"size_value", 300.0}, {"reverse_enabled", true}}},
      {"daily risk", risky, Json{{"commission_pct", 0.1}}},
      {"resting orders", resting, Json::object()},
      {"legacy semantics", legacy, Json::object()},
      {"same close", swing, Json{{"execution_model", "same_close"}, {"reverse_enabled", true}}},
      {"not finalising", swing, Json{{"reverse_enabled", true}}, false},
  };
  const Json rows = wave_candles(600, 900'000);
  for (const FactsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BacktestConfig cfg = config_with(c.config);
    const Outcome loop = run_road(Road::Loop, rows, cfg, c.code, {.finalize = c.finalize});
    const Outcome steps = run_road(Road::Stepwise, rows, cfg, c.code, {.finalize = c.finalize});
    EXPECT_TRUE(loop.column_rules);
    EXPECT_FALSE(steps.column_rules);
    EXPECT_FALSE(loop.trades.empty());
    EXPECT_EQ(loop.trades, steps.trades);
    EXPECT_EQ(loop.equity, steps.equity);
    EXPECT_EQ(loop.cash, steps.cash);
    EXPECT_EQ(loop.warnings, steps.warnings);
    EXPECT_EQ(loop.dropped, steps.dropped);
    EXPECT_EQ(loop.cancelled, steps.cancelled);
    EXPECT_EQ(loop.remaining, steps.remaining);
    EXPECT_EQ(loop.exposure, steps.exposure);
    EXPECT_EQ(loop.log, steps.log);
    EXPECT_EQ(loop.audits, steps.audits);
  }
}

void expect_same_run(const Outcome& quiet, const Outcome& loop) {
  EXPECT_EQ(quiet.trades, loop.trades);
  EXPECT_EQ(quiet.equity, loop.equity);
  EXPECT_EQ(quiet.cash, loop.cash);
  EXPECT_EQ(quiet.warnings, loop.warnings);
  EXPECT_EQ(quiet.dropped, loop.dropped);
  EXPECT_EQ(quiet.cancelled, loop.cancelled);
  EXPECT_EQ(quiet.remaining, loop.remaining);
  EXPECT_EQ(quiet.exposure, loop.exposure);
  EXPECT_EQ(quiet.log, loop.log);
  EXPECT_EQ(quiet.hook_turns, loop.hook_turns);
  EXPECT_EQ(quiet.hook_points, loop.hook_points);
  EXPECT_EQ(quiet.failure, loop.failure);
}

// Flat bars on which no rule rises take the quiet road where the run allows
// it; the run is the one every step's phases leave, with the same diagnostics
// calls in the same order and the budget's hook turning at the same steps. A
// risk block, a resting order or a queued event keeps those bars on the
// phases.
TEST_F(StepFactsTest, TheQuietRoadLeavesTheRunOfEveryStepsPhases) {
  // Conditions of comparisons, which the rules read from their column bits.
  const std::string levels = R"(script(name='Levels', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
trade(when=fast > slow and close > open, enter=long, stop=close - 1.5 * range, take=close + 2 * range)
trade(when=fast < slow and close < open, enter=short, stop=close + 1.5 * range, take=close - 2 * range)
)";
  const std::string exits = R"(script(name='Exits', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
trade(when=fast > slow and close > open, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
)";
  const std::string resting = R"(script(name='Resting', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=fast > slow, enter=long, order=limit, price=close - 0.5)
trade(when=fast < slow, exit=long)
)";
  const std::string risky = R"(script(name='Risky', kind=strategy, version=2)
risk:
  daily_trade_limit = 2
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=fast > slow, enter=long)
trade(when=fast < slow, exit=long)
)";
  // Legs entered at different bars, each with stops and targets of its own.
  const std::string pyramid = R"(script(name='Pyramid', kind=strategy, version=2, pyramiding=true, max_entries=3)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
trade(when=close > fast and range > 0, enter=long, size=pct(20), stop=close - 1.5 * range, take=close + 3 * range)
trade(when=fast < slow, exit=long)
)";
  struct QuietCase {
    const char* name;
    std::string code;
    Json config;
    bool quiet;  // whether some bar takes the quiet road
  };
  const std::vector<QuietCase> cases = {
      {"stops, takes and reversals", levels, Json{{"reverse_enabled", true}, {"commission_pct", 0.06}}, true},
      {"stops and takes", levels, Json{{"commission_pct", 0.06}}, true},
      {"hedged sides", levels, Json{{"hedging_enabled", true}}, true},
      {"exits and a stop", exits, Json{{"commission_pct", 0.06}}, true},
      {"margin and funding", levels,
       Json{{"maintenance_margin_pct", 0.5}, {"funding_rate_per_bar", 0.0005}, {"max_leverage", 5.0}}, true},
      {"configured levels", exits, Json{{"sl_pct", 2.0}, {"tp_pct", 3.0}}, true},
      {"same close", exits, Json{{"execution_model", "same_close"}}, true},
      {"resting orders", resting, Json::object(), true},
      {"legs with levels of their own", pyramid,
       Json{{"pyramiding_enabled", true}, {"pyramiding_max_entries", 3}, {"commission_pct", 0.06}}, true},
      {"a risk block", risky, Json::object(), false},
  };
  const Json rows = wave_candles(1500, 900'000);
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BacktestConfig cfg = config_with(c.config);
    const Outcome loop = run_road(Road::Loop, rows, cfg, c.code, {.audit = false});
    const Outcome quiet = run_road(Road::Quiet, rows, cfg, c.code, {.audit = false});
    EXPECT_EQ(quiet.quiet_bars > 0, c.quiet) << quiet.quiet_bars;
    EXPECT_LT(quiet.quiet_bars, 1500);
    EXPECT_FALSE(loop.trades.empty());
    EXPECT_FALSE(loop.hook_turns.empty());
    EXPECT_TRUE(loop.failure.empty()) << loop.failure;
    expect_same_run(quiet, loop);
  }
  // An audit callback sees every bar's close: no bar takes the quiet road.
  const BacktestConfig cfg = config_with(Json::object());
  EXPECT_EQ(run_road(Road::Quiet, rows, cfg, exits).quiet_bars, 0);
}

// Entries and exits with long quiet stretches between them, flat or open.
constexpr const char* QUIET_EXITS = R"(script(name='Exits', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
trade(when=fast > slow and close > open, enter=long)
trade(when=fast < slow, exit=long)
)";

// What the budget's hook raises inside a quiet stretch ends the run at the
// same step, with the same points behind it, as on the phases.
TEST_F(StepFactsTest, AFailureInsideAQuietStretchEndsTheRunAtTheSameStep) {
  const Json rows = wave_candles(1500, 900'000);
  const BacktestConfig cfg = config_with(Json::object());
  const std::string code = QUIET_EXITS;
  const Outcome all = run_road(Road::Loop, rows, cfg, code, {.audit = false});
  ASSERT_GE(all.hook_turns.size(), 3U);
  for (std::int64_t turn = 1; turn <= static_cast<std::int64_t>(all.hook_turns.size()); ++turn) {
    SCOPED_TRACE(turn);
    const Outcome loop = run_road(Road::Loop, rows, cfg, code, {.audit = false, .failing_turn = turn});
    const Outcome quiet = run_road(Road::Quiet, rows, cfg, code, {.audit = false, .failing_turn = turn});
    EXPECT_NE(loop.failure.find("stopped by the hook"), std::string::npos) << loop.failure;
    EXPECT_GT(quiet.quiet_bars, 0);
    expect_same_run(quiet, loop);
  }
}

// Quiet stretches, flat or open, charge their rules' steps at once only where
// no single charge among them could have run out the budget: a budget running
// out at any of a stretch's bars ends the run at that bar's rule, as on the
// phases, with the points and diagnostics calls of the bars before it.
TEST_F(StepFactsTest, ABudgetRunningOutInsideAQuietStretchEndsTheRunAtTheSameStep) {
  const Json rows = wave_candles(1500, 900'000);
  const BacktestConfig cfg = config_with(Json::object());
  const std::string code = QUIET_EXITS;
  const Outcome all = run_road(Road::Loop, rows, cfg, code, {.audit = false});
  const std::int64_t spent = all.start_remaining - all.remaining;
  ASSERT_GT(spent, 100);
  // Every step count over the first stretches, then a spread over the run.
  std::vector<std::int64_t> lefts;
  for (std::int64_t k = 0; k < 80; ++k) lefts.push_back(k);
  for (std::int64_t k = 1; k < 40; ++k) lefts.push_back(spent * k / 40 + k % 3);
  std::int64_t ended_in_quiet_road = 0;
  for (const std::int64_t left : lefts) {
    SCOPED_TRACE(left);
    const Outcome loop = run_road(Road::Loop, rows, cfg, code, {.audit = false, .steps_left = left});
    const Outcome quiet = run_road(Road::Quiet, rows, cfg, code, {.audit = false, .steps_left = left});
    EXPECT_NE(loop.failure.find("budget"), std::string::npos) << loop.failure;
    if (quiet.quiet_bars > 0) ++ended_in_quiet_road;
    expect_same_run(quiet, loop);
  }
  EXPECT_GT(ended_in_quiet_road, 0);
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

// At a fired bar the historical loop takes the event the whole-program
// evaluation decided where nothing reads the runtime state, or builds it from
// the values the causal check already evaluated, charging what evaluating
// them again would; steps driven one by one evaluate every argument twice. Both must leave the
// same run behind (trades, equity, warnings, audits, diagnostics), charge the
// same steps at every bar, poll at the same steps and, with a budget that runs
// out inside a fired bar, fail at the same step with the same message.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/order_events.h"
#include "backtest/oxle/step_phases.h"
#include "oxle/core/budget.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

class LoggingDiagnostics final : public DiagnosticsCapture {
 public:
  explicit LoggingDiagnostics(std::vector<std::string>& log) : log_(log) {}
  void condition(std::int64_t rule_id, bool null, bool truth, bool edge) override {
    if (edge) log_.push_back("edge " + std::to_string(rule_id) + (null ? " null" : "") + (truth ? " true" : ""));
  }
  void entry(const oxle::OxleOrderEvent& event, std::string_view status, std::string_view reason) override {
    log_.push_back("entry " + std::to_string(event.index) + " " + std::to_string(event.rule_id) + " " +
                   std::string(status) + " " + std::string(reason));
  }

 private:
  std::vector<std::string>& log_;
};

struct Outcome {
  std::vector<TradeRecord<double>> trades;
  std::vector<EquityPoint<double>> equity;
  std::vector<std::string> warnings;
  std::vector<std::string> log;
  std::vector<Json> audits;
  std::vector<std::int64_t> remaining_before;  // per bar, before its closing phase
  std::vector<std::int64_t> polls;             // the remaining steps at each poll
  std::vector<bool> fired;                     // per bar: the first rule fired
  std::int64_t remaining = 0;
  std::optional<std::string> error;
  std::vector<bool> plain;    // per rule, after the loop: read from the kept values
  std::vector<bool> decided;  // per rule, after the loop: taken from the whole-program evaluation
};

enum class Road { Loop, Stepwise };

// `spend`: steps taken from the budget before the first bar, to make it run
// out at a chosen step.
// `stop_at`: the poll hook fails while that bar's closing phase runs.
Outcome run_road(Road road, const Json& rows, const BacktestConfig& cfg, const std::string& code,
                 std::int64_t spend = 0, std::optional<std::int64_t> stop_at = std::nullopt) {
  Outcome out;
  const Json strategy = payload(code);
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.audit = [&out](const Json& record) { out.audits.push_back(record); };
  OxleRunServices services;
  services.captures = std::make_shared<LogCaptures<LoggingDiagnostics>>(out.log);
  std::unique_ptr<OxleRun<double>> run;
  try {
    run = open_oxle_run<double>(rows, args, services);
  } catch (const std::exception& error) {
    out.error = std::string("setup: ") + error.what();
    return out;
  }
  oxle::EvalBudget& budget = *run->eval_ctx->budget;
  budget.deduct(spend);
  bool armed = false;
  budget.set_check([&out, &budget, &armed] {
    out.polls.push_back(budget.remaining());
    if (armed) throw std::runtime_error("stopped");
  });
  StepScratch<double> scratch;
  auto phases = [&](const LoopStep& step) {
    const StepPrices<double> prices = opening_phase(*run, step, scratch);
    out.remaining_before.push_back(budget.remaining());
    const std::size_t before = out.log.size();
    armed = stop_at == step.index;
    closing_phase(*run, step, prices, scratch);
    armed = false;
    bool fired = false;
    for (std::size_t k = before; k < out.log.size(); ++k) fired = fired || out.log[k].starts_with("edge 0");
    out.fired.push_back(fired);
  };
  try {
    if (road == Road::Loop) {
      LoopState loop;
      run_bar_loop<double>(*run, loop, nullptr, phases);
    } else {
      const std::vector<Candle>* typed = run->typed_candles.get();
      for (std::int64_t i = 0; i < run->n; ++i) {
        run->strategy_diagnostics->set_execution_index(i);
        const auto at = static_cast<std::size_t>(i);
        phases(LoopStep{i, &run->candles[at], typed != nullptr ? &(*typed)[at] : nullptr, nullptr, true});
      }
    }
  } catch (const std::exception& error) {
    out.error = error.what();
  }
  out.trades = run->cells.trades;
  out.equity = run->equity_curve;
  out.warnings = run->cells.warnings;
  out.remaining = budget.remaining();
  out.plain = run->plain_order_arguments;
  for (const auto& charges : run->decided_event_charges) out.decided.push_back(charges.has_value());
  return out;
}

void expect_same(const Outcome& loop, const Outcome& steps) {
  EXPECT_EQ(loop.error, steps.error);
  EXPECT_EQ(loop.trades, steps.trades);
  EXPECT_EQ(loop.equity, steps.equity);
  EXPECT_EQ(loop.warnings, steps.warnings);
  EXPECT_EQ(loop.log, steps.log);
  EXPECT_EQ(loop.audits, steps.audits);
  EXPECT_EQ(loop.remaining_before, steps.remaining_before);
  EXPECT_EQ(loop.polls, steps.polls);
  EXPECT_EQ(loop.remaining, steps.remaining);
}

constexpr const char* HEAD = R"(script(name='Fired', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
)";

struct FiredCase {
  const char* name;
  std::string rules;
  Json config;
  bool plain;    // the first rule's arguments are literals, names and operators
  bool decided;  // and its tag and target text literals: the evaluation's event
  // The same for the second rule (one without arguments takes the evaluation's too).
  bool second_decided = true;
};

std::vector<FiredCase> fired_cases() {
  return {
      {"limit entries with price, expiry, tag, size, stop and take",
       "trade(when=cross_over(fast, slow), enter=long, order=limit, price=close - 0.25 * range, expire_after=3, "
       "tag='up', size=units(2), stop=close - 2 * range, take=close + 3 * range)\n"
       "trade(when=cross_under(fast, slow), exit=long, target='up')\n",
       Json::object(), true, true},
      {"risk sizing with notional, reward and stop-distance limits",
       "trade(when=cross_over(fast, slow), enter=long, risk=cash(100), max_notional=cash(5000), min_rr=1.5, "
       "min_stop_pct=0.1, max_stop_pct=20, stop=close - 1.5 * range, take=close + 3 * range)\n"
       "trade(when=cross_under(fast, slow), exit=long)\n",
       Json::object(), true, true},
      {"resting stop orders on both sides with reversals",
       "trade(when=cross_under(fast, slow), enter=short, order=stop, price=low - 0.1 * range, expire_after=5, "
       "stop=high + range, take=-(0 - close) - 2 * range, size=pct(50))\n"
       "trade(when=cross_over(fast, slow), enter=long, order=stop, price=high + 0.1 * range, expire_after=5, "
       "stop=low - range)\n",
       Json{{"reverse_enabled", true}, {"commission_pct", 0.06}}, true, true},
      {"tagged legs under pyramiding, tags written with spaces",
       "trade(when=close > fast, enter=long, tag=' a ', size=pct(20), stop=close * 0.97)\n"
       "trade(when=close < slow, exit=long, target='a ')\n",
       Json{{"pyramiding_enabled", true}, {"pyramiding_max_entries", 3}}, true, true},
      {"a tag read from a bare word",
       "trade(when=cross_over(fast, slow), enter=long, tag=swing, stop=close - 2 * range, take=close + range)\n"
       "trade(when=cross_under(fast, slow), exit=long, target=swing)\n",
       Json::object(), true, false, false},
      {"arguments that call builtins",
       "trade(when=cross_over(fast, slow), enter=long, stop=close - 2 * atr(7), take=highest(high, 5) + range)\n"
       "trade(when=cross_under(fast, slow), exit=long)\n",
       Json::object(), false, false},
  };
}

class FiredBarEventsTest : public OxleDriverTest {};

TEST_F(FiredBarEventsTest, TheLoopBuildsTheEventsAndChargesOfSingleSteps) {
  const Json rows = wave_candles(400, 900'000);
  for (const FiredCase& c : fired_cases()) {
    SCOPED_TRACE(c.name);
    const std::string code = std::string(HEAD) + c.rules;
    const BacktestConfig cfg = config_with(c.config);
    const Outcome loop = run_road(Road::Loop, rows, cfg, code);
    const Outcome steps = run_road(Road::Stepwise, rows, cfg, code);
    ASSERT_FALSE(loop.error) << *loop.error;
    ASSERT_FALSE(loop.plain.empty());
    EXPECT_EQ(loop.plain[0], c.plain);
    ASSERT_EQ(loop.decided.size(), 2U);
    EXPECT_EQ(loop.decided[0], c.decided);
    EXPECT_EQ(loop.decided[1], c.second_decided);
    EXPECT_FALSE(loop.trades.empty());
    expect_same(loop, steps);
  }
}

// A budget that runs out at every step of a fired bar's closing phase in turn:
// inside the conditions, the causal check and the steps the event charges for
// its kept arguments.
TEST_F(FiredBarEventsTest, ABudgetRunsOutAtTheSameStepOfAFiredBar) {
  const Json rows = wave_candles(120, 900'000);
  const BacktestConfig cfg = config_with(Json::object());
  // The evaluation's event (a text tag), then the kept values (a bare word).
  for (const char* tag : {"'up'", "up"}) {
    SCOPED_TRACE(std::string("tag ") + tag);
    const std::string code = std::string(HEAD) +
                             "trade(when=cross_over(fast, slow), enter=long, order=limit, price=close - 0.25 * range, "
                             "expire_after=3, tag=" + tag + ", stop=close - 2 * range, take=close + 3 * range, "
                             "min_rr=1)\n"
                             "trade(when=cross_under(fast, slow), exit=long)\n";
    const Outcome full = run_road(Road::Loop, rows, cfg, code);
    ASSERT_FALSE(full.error);
    ASSERT_FALSE(full.decided.empty());
    EXPECT_EQ(full.decided[0], tag[0] == '\'');
    std::optional<std::size_t> bar;
    for (std::size_t i = 0; i < full.fired.size() && !bar; ++i) {
      if (full.fired[i]) bar = i;
    }
    ASSERT_TRUE(bar);
    // Steps of that bar's closing phase: to the next bar's start.
    ASSERT_LT(*bar + 1, full.remaining_before.size());
    const std::int64_t at_start = full.remaining_before[*bar];
    const std::int64_t charged = at_start - full.remaining_before[*bar + 1];
    ASSERT_GT(charged, 10);
    for (std::int64_t left = 0; left < charged; ++left) {
      SCOPED_TRACE("steps left at the bar: " + std::to_string(left));
      const std::int64_t spend = at_start - left;
      const Outcome loop = run_road(Road::Loop, rows, cfg, code, spend);
      const Outcome steps = run_road(Road::Stepwise, rows, cfg, code, spend);
      ASSERT_TRUE(loop.error);
      EXPECT_NE(loop.error->find("budget exceeded"), std::string::npos) << *loop.error;
      EXPECT_EQ(loop.remaining_before.size(), *bar + 1) << "fails at that bar";
      expect_same(loop, steps);
    }
  }
}

// A poll that fails inside a fired bar, at every step of it in turn: the
// failure is worded as where it happened (the check, a number, a text).
TEST_F(FiredBarEventsTest, APollFailsWithTheSameWordingAtEveryStepOfAFiredBar) {
  const Json rows = wave_candles(60, 900'000);
  const BacktestConfig cfg = config_with(Json::object());
  const std::string code = std::string(HEAD) +
                           "trade(when=cross_over(fast, slow), enter=long, tag='up', stop=close - 2 * range, "
                           "take=close + 3 * range)\n";
  const Outcome full = run_road(Road::Loop, rows, cfg, code);
  ASSERT_FALSE(full.error);
  ASSERT_TRUE(full.decided.at(0));
  std::optional<std::int64_t> bar;
  for (std::size_t i = 0; i < full.fired.size() && !bar; ++i) {
    if (full.fired[i]) bar = static_cast<std::int64_t>(i);
  }
  ASSERT_TRUE(bar);
  std::set<std::string> failures;
  for (std::int64_t spend = 0; spend < oxle::EvalBudget::CHECK_INTERVAL; ++spend) {
    SCOPED_TRACE("spent " + std::to_string(spend));
    const Outcome loop = run_road(Road::Loop, rows, cfg, code, spend, bar);
    const Outcome steps = run_road(Road::Stepwise, rows, cfg, code, spend, bar);
    expect_same(loop, steps);
    if (loop.error) failures.insert(*loop.error);
  }
  EXPECT_TRUE(failures.contains("stopped"));
  EXPECT_TRUE(failures.contains("Order numeric expression failed: stopped"));
  EXPECT_TRUE(failures.contains("Order text expression failed: stopped"));
}

// The loop moves each decided event out of the evaluation's events: steps run
// again over the same run find it taken and build it at the bar, with the same
// event and the same charges, and the first pass gives the evaluation's events.
TEST_F(FiredBarEventsTest, AnEventAskedForAgainAfterItWasTakenIsBuiltAtTheBar) {
  const Json rows = wave_candles(300, 900'000);
  const FiredCase c = fired_cases().front();
  ASSERT_TRUE(c.decided);
  const Json strategy = payload(std::string(HEAD) + c.rules);
  const OxleBacktestArgs args{.cfg = config_with(c.config), .strategy = strategy};
  const std::unique_ptr<OxleRun<double>> run = open_oxle_run<double>(rows, args);
  const std::vector<std::vector<oxle::OxleOrderEvent>> evaluated = run->strategy.eval_result.events_by_index;
  struct Pass {
    std::vector<std::vector<oxle::OxleOrderEvent>> events;
    std::vector<std::int64_t> charged;
  };
  const auto pass = [&run] {
    std::fill(run->rule_prev_states.begin(), run->rule_prev_states.end(), false);
    run->fix_step_facts();
    Pass out;
    const oxle::EvalBudget& budget = *run->eval_ctx->budget;
    std::vector<oxle::OxleOrderEvent> events;
    for (std::int64_t i = 0; i < run->n; ++i) {
      const std::int64_t before = budget.remaining();
      const double close = run->candles[static_cast<std::size_t>(i)].at("close").get<double>();
      _runtime_events_for_bar(*run, i, close, events);
      out.charged.push_back(before - budget.remaining());
      out.events.push_back(events);
    }
    return out;
  };
  const Pass first = pass();
  ASSERT_TRUE(run->decided_event_charges.at(0).has_value());
  const Pass again = pass();
  EXPECT_EQ(first.events, evaluated);
  EXPECT_EQ(again.events, first.events);
  EXPECT_EQ(again.charged, first.charged);
  std::size_t fired = 0;
  for (const auto& bar : first.events) fired += bar.size();
  EXPECT_GT(fired, 4U);
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

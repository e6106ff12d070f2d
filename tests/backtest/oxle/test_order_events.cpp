// Order rules to order events at decision steps: rising edges, the event's
// fields, the three semantics modes and the failures of the rule evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backtest/oxle/order_events.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "order_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

// These tests run with double alone, so they need no typed fixture.
class OrderEvents : public OxleDriverTest {};

// Diagnostics that keep every condition call.
struct Conditions final : DiagnosticsCapture {
  struct Call {
    std::int64_t rule;
    bool null;
    bool truth;
    bool edge;
  };
  // Called for each rule at each decision step, whether or not the rule fires, so the position in
  // the list gives both bar and rule.
  void condition(std::int64_t rule_id, bool null, bool truth, bool edge) override {
    calls->push_back({rule_id, null, truth, edge});
  }
  // Not owned. The run is handed this object, while the list lives in the factory, so a test can
  // read the calls without reaching into the run. It must be set before the first condition()
  // call.
  std::vector<Call>* calls;
};
struct ConditionCaptures final : CaptureFactory {
  // The factory method is const, so the list it hands out has to be mutable. The test keeps its
  // own shared pointer to the factory, which keeps the list alive.
  std::unique_ptr<DiagnosticsCapture> diagnostics(const oxle::OxleProgram&) const override {
    auto d = std::make_unique<Conditions>();
    d->calls = &calls;
    return d;
  }
  mutable std::vector<Conditions::Call> calls;
};

// Walks two rules over the same closes and compares the rules that fired at each bar. They differ
// at 250, where the first condition has no value and the second is still true.
TEST_F(OrderEvents, RulesFireOnRisingEdgesAndNoneRearms) {
  // go: true above 100, none at 200 and above, false otherwise.
  const std::string code = R"(script(name='E', kind=strategy, version=1)
bar:
go = if(close >= 200, null, close > 100)
trade(when=go, enter=long)
trade(when=close > 100, exit=long)
)";
  const Json rows = closes({101, 101, 50, 101, 250, 101, 101});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  auto captures = std::make_shared<ConditionCaptures>();
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  const auto run = open_oxle_run<double>(rows, args, {.captures = captures});

  struct Step {
    std::int64_t bar;
    std::vector<std::int64_t> fired;  // rule ids
  };
  // A rule fires when its condition is true and was not true at the step before, with nothing
  // before the first step. After the 250 at bar 4, rule 0 is free to fire at bar 5, while rule 1
  // has been true since bar 3 and stays quiet.
  const std::vector<Step> steps = {
      {0, {0, 1}},  // both true at the first decision step
      {1, {}},      // still true: no edge
      {2, {}},      // false re-arms both
      {3, {0, 1}},
      {4, {}},   // none re-arms rule 0; rule 1 stays true
      {5, {0}},  // rule 0 fires again after the none
      {6, {}},
  };
  // The same vector is passed at each step, so the call must replace its contents: events left
  // over from bar 0 would show up as fired at bar 1.
  std::vector<oxle::OxleOrderEvent> events;
  for (const Step& step : steps) {
    const double close = rows[static_cast<std::size_t>(step.bar)]["close"].get<double>();
    _runtime_events_for_bar(*run, step.bar, close, events);
    std::vector<std::int64_t> fired;
    for (const auto& e : events) {
      EXPECT_EQ(e.index, step.bar);
      fired.push_back(e.rule_id);
    }
    EXPECT_EQ(fired, step.fired) << "bar " << step.bar;
  }
  // Holds the last truth of each rule, here from bar 6, not whether the rule fired there.
  EXPECT_EQ(run->rule_prev_states, (std::vector<bool>{true, true}));
  // The none at bar 4 counts as false and as a null for the diagnostics.
  ASSERT_EQ(captures->calls.size(), 14U);
  const Conditions::Call none = captures->calls[8];
  EXPECT_EQ(none.rule, 0);
  EXPECT_TRUE(none.null);
  EXPECT_FALSE(none.truth);
  EXPECT_FALSE(none.edge);
}

// Conditions read from their whole columns (a number under a lag, a
// comparison) tell the diagnostics what evaluating them at each bar would: a
// missing entry is null and false, zero is false, any other number true.
TEST_F(OrderEvents, ColumnConditionsReportNullsAndTruthsAsEvaluated) {
  // The first condition is a number, not a comparison, and has no value at bar 0, so one column
  // yields a null, a zero, and both positive and negative numbers.
  const std::string code = R"(script(name='C', kind=strategy, version=2)
bar:
trade(when=lag(close, 1) - 100, enter=long)
trade(when=close > 100, exit=long)
)";
  const Json rows = closes({100, 101, 100, 99, 102});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  auto captures = std::make_shared<ConditionCaptures>();
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  const auto run = open_oxle_run<double>(rows, args, {.captures = captures});
  // Makes sure that the whole columns are in use. Without these three checks the test could pass
  // on conditions evaluated bar by bar and prove nothing about the columns.
  ASSERT_TRUE(run->rule_truths_hold());
  ASSERT_TRUE(run->rule_truths[0].whole);
  ASSERT_TRUE(run->rule_truths[1].whole);
  std::vector<oxle::OxleOrderEvent> events;
  for (std::int64_t bar = 0; bar < 5; ++bar) {
    _runtime_events_for_bar(*run, bar, rows[static_cast<std::size_t>(bar)]["close"].get<double>(), events);
  }
  struct Expected {
    bool null;
    bool truth;
    bool edge;
  };
  // Two entries per bar, rule 0 first. Rule 0 reads the previous close less 100: none, 0, 1, 0,
  // -1. It is therefore true at bars 2 and 4, and since bar 3 is false, both are edges.
  const std::vector<Expected> expected = {
      {true, false, false},  {false, false, false},  // bar 0: no lag(close, 1); 100 is not above 100
      {false, false, false}, {false, true, true},    // bar 1: 100 - 100 is zero
      {false, true, true},   {false, false, false},  // bar 2
      {false, false, false}, {false, false, false},  // bar 3
      {false, true, true},   {false, true, true},    // bar 4: 99 - 100 is true
  };
  ASSERT_EQ(captures->calls.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Conditions::Call& call = captures->calls[k];
    // With two rules per bar, an even position belongs to rule 0 and an odd one to rule 1.
    EXPECT_EQ(call.rule, static_cast<std::int64_t>(k % 2)) << k;
    EXPECT_EQ(call.null, expected[k].null) << k;
    EXPECT_EQ(call.truth, expected[k].truth) << k;
    EXPECT_EQ(call.edge, expected[k].edge) << k;
  }
}

// Drives one rule that fills nearly every argument and checks each value as the event carries it.
// The expiry is the part that varies between the cases.
TEST_F(OrderEvents, EventCarriesEvaluatedArguments) {
  const std::string code = R"(script(name='A', kind=strategy, version=1)
bar:
trade(when=close > 0, enter=long, order=limit, price=close - 1, expire_after=e, tag=' swing ', stop=s, take=close * 2, size=units(3))
)";
  struct Case {
    std::string label;
    std::string defs;
    std::optional<std::int64_t> expire_after;
  };
  // Rounding down would turn -2.5 into -3, so the negative case is the one that separates it from
  // truncation. A negative expiry is passed on as it is at this stage.
  const std::vector<Case> cases = {
      {"2.9 truncates to 2", "e = 2.9\ns = close - 5\n", 2},
      {"-2.5 truncates toward zero", "e = -2.5\ns = close - 5\n", -2},
  };
  for (const Case& c : cases) {
    std::string script = code;
    // The names e and s must be defined before the trade that uses them, so the definitions go in
    // just ahead of it.
    script.insert(script.find("trade("), c.defs);
    const Json rows = closes({100, 101});
    const BacktestConfig cfg = config_with(Json::object());
    const Json strategy = payload(script);
    const auto run = open_run<double>(rows, cfg, strategy);
    // Bar 1 is the first step this run sees, so the true condition counts as an edge. At a close
    // of 101 the price is 100, the stop 96 and the take profit 202.
    const auto events = _runtime_events_for_bar(*run, 1, 101.0);
    ASSERT_EQ(events.size(), 1U) << c.label;
    const oxle::OxleOrderEvent& e = events[0];
    EXPECT_EQ(e.expire_after, c.expire_after) << c.label;
    EXPECT_EQ(e.price_value, 100.0);
    EXPECT_EQ(e.order_type, "limit");
    // The script writes the tag with a blank on either side, and the event carries it trimmed.
    EXPECT_EQ(e.tag_value, "swing");
    EXPECT_EQ(e.size_type, "units");
    EXPECT_EQ(e.size_value, 3.0);
    EXPECT_EQ(e.takeprofit, 202.0);
    EXPECT_EQ(e.stoploss, 96.0) << c.label;
    // The event keeps the expression next to its value.
    EXPECT_NE(e.stoploss_expr, nullptr);
  }
}

// Answers NaN to any expression, which gives every argument of a rule a value that is present but
// not finite.
oxle::Value nan_value(const oxle::ExprPtr&, std::int64_t, oxle::EvalContext&) { return oxle::Value(std::nan("")); }

// A NaN is not none: it passes into the event unwarned, except as an expiry,
// which has no whole number of bars.
TEST_F(OrderEvents, NonFiniteValuesPassIntoTheEventButNotAsExpiry) {
  const std::string code = R"(script(name='X', kind=strategy, version=1)
bar:
trade(when=close > 0, enter=long, order=limit, price=close, stop=close - 5, take=close + 5)
trade(when=close > 0, enter=long, order=limit, price=close, expire_after=close)
)";
  const Json rows = closes({100, 101});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  const auto run = open_run<double>(rows, cfg, strategy);
  run->eval_ctx->evaluator = &nan_value;
  const std::vector<oxle::OxleOrderRule>& rules = run->program().execute;
  // Builds the event directly, without the condition step, so the swapped evaluator affects the
  // arguments and no edge is needed.
  const oxle::OxleOrderEvent e = _build_runtime_event(*run, 0, rules[0], 1);
  // The fields must be present before they are read below. An empty one would mean that NaN had
  // been taken for none.
  ASSERT_TRUE(e.stoploss && e.takeprofit && e.price_value);
  EXPECT_TRUE(std::isnan(*e.stoploss));
  EXPECT_TRUE(std::isnan(*e.takeprofit));
  EXPECT_TRUE(std::isnan(*e.price_value));
  // The script runs in the legacy mode, where an unresolved argument is warned about, so silence
  // shows that NaN counts as resolved.
  EXPECT_TRUE(run->cells.warnings.empty());
  EXPECT_EQ(refusal<oxle::OxleError>([&] { _build_runtime_event(*run, 1, rules[1], 1); }),
            "Order expiry must be an integer number of bars.");
}

// One program under the three modes: legacy warns, causal refuses, the
// account-reference mode insists on resolved protection.
TEST_F(OrderEvents, SemanticsModesTreatUnresolvedArgumentsApart) {
  // lag(close, 3) has no value at bars 0 to 2, which leaves the stop, the take profit and the size
  // unresolved there. The close is above 100 at bars 0, 2 and 4 with 50 in between, so the rule
  // fires at each of those three.
  const std::string body = R"(
trade(when=close > 100 and position_qty(long) >= 0, enter=long, stop=lag(close, 3), take=lag(close, 3), size=units(lag(close, 3)))
)";
  const Json rows = closes({101, 50, 101, 50, 101, 101});
  const BacktestConfig cfg = config_with(Json::object());

  {  // legacy-1: the event goes ahead with nothing in those fields
    const Json strategy = payload("script(name='L', kind=strategy, version=1)\nbar:" + body);
    const auto run = open_run<double>(rows, cfg, strategy);
    // Bar 1 has to be stepped through although nothing is checked there: its close of 50 turns the
    // condition false, and without it bar 2 would be no edge.
    for (const std::int64_t i : {0, 1, 2}) {
      const double close = rows[static_cast<std::size_t>(i)]["close"].get<double>();
      const auto events = _runtime_events_for_bar(*run, i, close);
      if (i == 1) continue;
      ASSERT_EQ(events.size(), 1U);
      EXPECT_FALSE(events[0].stoploss);
      EXPECT_FALSE(events[0].takeprofit);
      EXPECT_FALSE(events[0].size_value);
    }
    const auto tail = [](std::string field) {
      return "Legacy Oxle " + field + " was unresolved at bar 0; that instruction was not applied. Gate the rule "
             "until warmup completes or review causal-1.";
    };
    // Resolution order: size, stop, take; then one repeat line per field.
    EXPECT_EQ(run->cells.warnings,
              (std::vector<std::string>{
                  tail("size_expr"), tail("stoploss_expr"), tail("takeprofit_expr"),
                  "Legacy Oxle size_expr of rule 0 was unresolved again at 1 later bar(s); those instructions were "
                  "not applied.",
                  "Legacy Oxle stoploss_expr of rule 0 was unresolved again at 1 later bar(s); those instructions "
                  "were not applied.",
                  "Legacy Oxle takeprofit_expr of rule 0 was unresolved again at 1 later bar(s); those instructions "
                  "were not applied."}));
    // A third bar rewrites the repeat lines in place.
    _runtime_events_for_bar(*run, 3, 50.0);
    // Three bars back is bar 1, so the arguments resolve to 50 and nothing is left to warn about.
    // The list stays at six lines and the repeat count stays at 1.
    _runtime_events_for_bar(*run, 4, 101.0);  // lag(close, 3) resolves here
    EXPECT_EQ(run->cells.warnings.size(), 6U);
    EXPECT_NE(run->cells.warnings[3].find("again at 1 later"), std::string::npos);
  }
  {  // causal-1: validation refuses the order
    const Json strategy = payload("script(name='C', kind=strategy, version=2)\nonbar:" + body);
    const auto run = open_run<double>(rows, cfg, strategy);
    // All three arguments are unresolved here. The size is named because it is resolved first.
    EXPECT_EQ(refusal<oxle::OxleError>([&] { _runtime_events_for_bar(*run, 0, 101.0); }),
              "Order size_expr is unresolved at bar 0; gate the condition until inputs are ready.");
    EXPECT_TRUE(run->cells.warnings.empty());
  }
  {  // another semantics value: neither validation nor warnings
    const Json strategy = payload("script(name='O', kind=strategy, version=2)\nonbar:" + body);
    const auto run = open_run<double>(rows, cfg, strategy);
    // Puts a changed copy of the settings in place after opening. With a value that is neither
    // mode, the event goes out with its fields empty and leaves no trace in the warnings.
    run->settings = run->settings.with("semantics", oxle::Value("causal-0"));
    ASSERT_EQ(_runtime_events_for_bar(*run, 0, 101.0).size(), 1U);
    EXPECT_TRUE(run->cells.warnings.empty());
  }
  {  // account references: protection must resolve, and wins over the legacy warnings
    const Json strategy = payload(
        "script(name='R', kind=strategy, version=2, references=\"bar-cells-1\")\nonbar:" + body);
    const auto run = open_run<double>(rows, cfg, strategy);
    ASSERT_TRUE(run->strategy.broker_references);
    // Reference programs parse as causal-1 only, whose validation would refuse
    // first; the legacy reading shows the order of the two checks.
    run->settings = run->settings.with("semantics", oxle::Value("legacy-1"));
    // Under legacy-1 the same arguments would give three warnings. Getting the refusal and an
    // empty list shows that the protection check comes before them.
    EXPECT_EQ(refusal<oxle::OxleError>([&] { _runtime_events_for_bar(*run, 0, 101.0); }),
              "Account-state reference protection must resolve at the close-decision phase; gate the rule until "
              "ready.");
    EXPECT_TRUE(run->cells.warnings.empty());
  }
}

// Fails with a plain RuntimeFailure, so a test can see that the step turns it into an OxleError.
oxle::Value throw_boom(const oxle::ExprPtr&, std::int64_t, oxle::EvalContext&) { throw RuntimeFailure("boom"); }

TEST_F(OrderEvents, ConditionFailuresAreWordedWithTheBar) {
  const std::string code = R"(script(name='F', kind=strategy, version=1)
bar:
trade(when=close > 100, enter=long)
)";
  const Json rows = closes({101, 102});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  const auto run = open_run<double>(rows, cfg, strategy);
  run->eval_ctx->evaluator = &throw_boom;
  EXPECT_EQ(refusal<oxle::OxleError>([&] { _runtime_events_for_bar(*run, 1, 102.0); }),
            "Order condition failed at bar 1: boom");
  // The state is still that of a condition that has not been true, so the failed step does not use
  // up the rule's rising edge.
  EXPECT_EQ(run->rule_prev_states, std::vector<bool>{false});
}

// Steps two rules over two bars and expects four records: rules that do not fire, or whose
// condition is false, are recorded as well.
TEST_F(OrderEvents, EveryRuleIsAuditedAtEveryStep) {
  const std::string code = R"(script(name='S', kind=strategy, version=1)
bar:
trade(when=close > 100, enter=long)
trade(when=close > 200, enter=short)
)";
  const Json rows = closes({101, 102});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  std::vector<Json> records;
  const auto run = audited_run<double>(rows, cfg, strategy, records);
  _runtime_events_for_bar(*run, 0, 101.0);
  _runtime_events_for_bar(*run, 1, 102.0);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0]["ruleId"], 0);
  EXPECT_EQ(records[0]["condition"], true);
  EXPECT_EQ(records[0]["triggered"], true);
  EXPECT_EQ(records[1]["ruleId"], 1);
  EXPECT_EQ(records[1]["condition"], false);
  // Rule 0 at bar 1: 102 is above 100, so the condition holds, but it held at bar 0 too and there
  // is no edge.
  EXPECT_EQ(records[2]["triggered"], false);
  // Numbered from 0 across the whole run, not afresh at each bar.
  EXPECT_EQ(records[3]["sequence"], 3);
  EXPECT_EQ(records[3]["kind"], "signal");
  // The close that was passed in for the step.
  EXPECT_EQ(records[3]["markPrice"], 102.0);
}

// A trace installed for the run hears the phase and one scope per rule,
// closed also when a condition fails.
struct Trace final : oxle::ConditionTrace, BrokerConditionTrace {
  // Copied into a string, because the view need not outlive the call.
  void set_phase(std::string_view phase) override { calls.push_back(std::string(phase)); }
  // Writes bar and rule as one word, so bar 1 with rule 0 reads "begin 1/0".
  void begin_condition(std::int64_t index, std::int64_t rule_id) override {
    calls.push_back("begin " + std::to_string(index) + "/" + std::to_string(rule_id));
  }
  // May run while the exception of a failed condition is on its way out, where a second one would
  // end the program; hence noexcept.
  void end_condition() noexcept override { calls.emplace_back("end"); }
  std::vector<std::string> calls;
};

TEST_F(OrderEvents, ConditionTraceHearsThePhaseAndEachRule) {
  const std::string code = R"(script(name='T', kind=strategy, version=1)
bar:
trade(when=close > 100, enter=long)
trade(when=close > 200, enter=short)
)";
  const Json rows = closes({101, 102});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  Trace trace;
  // Installed before the run is opened, and declared after the trace so that it is destroyed first
  // and does not outlive what it points to.
  const oxle::TraceScope installed(&trace);
  const auto run = open_run<double>(rows, cfg, strategy);
  _runtime_events_for_bar(*run, 1, 102.0);
  // The phase is announced once per step, then each rule gets its own begin and end, closed before
  // the next one starts.
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"broker-calculation", "begin 1/0", "end", "begin 1/1", "end"}));
  trace.calls.clear();
  run->eval_ctx->evaluator = &throw_boom;
  // Rule 0 fails, so its scope is closed and rule 1 is not begun. The list was cleared first, so
  // what follows belongs to this step alone.
  EXPECT_THROW(_runtime_events_for_bar(*run, 1, 102.0), oxle::OxleError);
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"broker-calculation", "begin 1/0", "end"}));
}

// In a recorded run a forming observation previews the reference decision.
TEST_F(OrderEvents, FormingObservationMakesANonFinalReferenceDecision) {
  // The script writes the position into a reference cell at each decision, so there is state that
  // a step can either commit or merely preview.
  const std::string code = R"(script(name='R', kind=strategy, version=2, references="bar-cells-1")
keep cell = ref_cell(0)
onbar:
q = position_qty(long)
ref_write(cell, q)
trade(when=close > 1000, enter=long)
)";
  const Json rows = closes({100, 101});
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  std::vector<Json> records;
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  // The callback writes into a local vector by reference, so the vector is declared before the run
  // and outlives it.
  args.audit = [&records](const Json& record) { records.push_back(record); };
  args.recorded = RecordedRun{.seed = rows, .observations = Json::array(), .interval_ms = HOUR_MS};
  const auto run = open_oxle_run<double>(rows, args);
  run->observation = Json{{"id", "a"}, {"time", 3'600'000}, {"exchangeTime", 3'500'000}, {"final", true}};
  _runtime_events_for_bar(*run, 0, 100.0);
  // The one before was final and committed its state. This one is still forming, so its decision
  // must be worked out without being kept.
  run->observation = Json{{"id", "b"}, {"time", 3'700'000}, {"exchangeTime", 3'650'000}, {"final", false}};
  // A copy, taken after the commit, to compare with once the preview has run.
  const Json committed = run->reference_committed_state;
  _runtime_events_for_bar(*run, 1, 101.0);
  // Each step leaves two records, with the reference one first, so index 0 belongs to the final
  // observation and index 2 to the forming one.
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0]["kind"], "reference_commit");
  EXPECT_EQ(records[2]["kind"], "reference_preview");
  EXPECT_EQ(records[2]["phase"], "observation-decision-before-orders");
  EXPECT_EQ(records[2]["observationId"], "b");
  // The preview was reported but the committed state did not move, so a later observation starts
  // from the last final one.
  EXPECT_EQ(run->reference_committed_state, committed);
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

// The executed-condition trace driven by the broker: each rule's condition at
// a bar becomes that decision's root, in the broker-condition phase.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/oxle/traced_backtest.h"
#include "backtest/oxle/order_events.h"
#include "backtest/oxle/traced_conditions.h"
#include "order_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

class TracedRules : public OxleDriverTest {};

TEST_F(TracedRules, EachRuleConditionIsTheRootOfItsDecision) {
  const std::string code = R"(script(name='T', kind=strategy, version=2)
onbar:
trade(when=close > 100, enter=long)
trade(when=close > 200 and open > 1, enter=short)
)";
  TracedConditions trace;
  const oxle::TraceScope installed(&trace);
  const auto run = open_run<double>(closes({101, 102}), config_with(Json::object()), payload(code));
  // The driver bound the active trace to the program it parsed.
  ASSERT_TRUE(trace.enabled()) << trace.reason().value_or("");
  _runtime_events_for_bar(*run, 1, 102.0);

  const Json snapshot = trace.snapshot();
  ASSERT_TRUE(snapshot["roots"].contains("1:0"));
  ASSERT_TRUE(snapshot["roots"].contains("1:1"));
  const Json& first = snapshot["events"][snapshot["roots"]["1:0"].get<std::size_t>()];
  const Json& second = snapshot["events"][snapshot["roots"]["1:1"].get<std::size_t>()];
  EXPECT_EQ(first["phase"], "broker-condition");
  EXPECT_EQ(first["value"], true);
  EXPECT_EQ(second["value"], false);
  EXPECT_EQ(second["children"].size(), 2U);  // and evaluates both operands
  const Json page = oxle::trace_page(Json{{"conditionTrace", snapshot}}, 1, 1);
  EXPECT_EQ(page["status"], "complete");
  EXPECT_EQ(page["evaluations"][0]["evaluationPolicy"], "both-operands");
}

TEST_F(TracedRules, TracedBacktestActivatesAFreshTraceOnlyWhenInspectionIsCaptured) {
  const std::string code = "script(name='T', kind=strategy, version=2)\nbar:\ntrade(when=close > 102, enter=long)\n";
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(code);
  TracedConditions outer;
  const oxle::TraceScope installed(&outer);
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    std::vector<oxle::ConditionTrace*> seen;
    OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
    args.capture_inspection = capture;
    args.control = [&seen](auto, auto, auto) { seen.push_back(oxle::current_trace()); };
    const TracedBacktest out = traced_backtest(candles(6), args);
    EXPECT_EQ(out.trace != nullptr, capture);
    EXPECT_TRUE(out.outcome.result.contains("trades"));
    if (capture) {
      // The driver bound it to the program it ran: each bar's rule is a root.
      ASSERT_TRUE(out.trace->enabled()) << out.trace->reason().value_or("");
      EXPECT_TRUE(out.trace->snapshot()["roots"].contains("3:0"));
    }
    ASSERT_FALSE(seen.empty());
    for (oxle::ConditionTrace* active : seen) EXPECT_EQ(active, out.trace.get());
    EXPECT_EQ(oxle::current_trace(), &outer);
  }
  // A failing run gives the outer trace back too.
  OxleBacktestArgs failing{.cfg = cfg, .strategy = strategy};
  failing.capture_inspection = true;
  failing.control = [](auto, auto, auto) { throw std::runtime_error("stopped"); };
  EXPECT_THROW(traced_backtest(candles(6), failing), std::runtime_error);
  EXPECT_EQ(oxle::current_trace(), &outer);
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

// The executed-condition trace driven by the broker: each rule's condition at
// a bar becomes that decision's root, in the broker-condition phase.
#include <gtest/gtest.h>

#include <string>

#include "../../oxle/tracing/manifest_fixture.h"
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
  trace.bind(run->program(), oxle::testing::ManifestFixture(run->program()).manifest());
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

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

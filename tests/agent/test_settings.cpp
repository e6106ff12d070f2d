/*
 * Checks how a backtest request body becomes effective settings, a comparison key and an engine
 * configuration. The tests start from one small valid request and change a few fields, so a
 * differing result points at those fields. Absent, null, zero and default values are kept apart,
 * because they lead to different settings or keys.
 */
#include <gtest/gtest.h>

#include "agent/jobs/backtest_settings.h"
#include "common/json.h"

namespace vexlo::agent {
namespace {

// Leaves out the optional settings, so that each test shows the defaults or adds the fields it is
// about.
Json payload() {
  return {{"scriptId", "0123456789abcdef0123456789abcdef"},
          {"revision", 1},
          {"candles", Json::array({{{"time", 0}, {"close", 1.0}}, {{"time", 60000}, {"close", 2.0}}})},
          {"initialCapital", 10000.0},
          {"commissionPct", 0.05},
          {"slippagePct", 0.01},
          {"timeframeMs", 60000},
          {"inputs", Json::object()}};
}

TEST(AgentBacktestSettings, EffectiveSettingsFillDefaultsAndKeepExplicitZeros) {
  Json body = payload();
  // A null counts as not given and takes the default, while the explicit 0 below must survive.
  body["sizeType"] = nullptr;
  body["tpPct"] = 0;
  const Json effective = settings(body);
  EXPECT_EQ(effective["sizeType"], "percent_equity");
  EXPECT_EQ(effective["tpPct"], 0);
  EXPECT_TRUE(effective["slPct"].is_null());
  EXPECT_EQ(effective["executionModel"], "next_open");
  // This setting has no null placeholder: the key is missing until the request gives a value, even
  // if that value is 0.
  EXPECT_FALSE(effective.contains("commissionCashPerOrder"));
  body["commissionCashPerOrder"] = 0;
  EXPECT_EQ(settings(body)["commissionCashPerOrder"], 0);
  // Base settings first, then the defaults in table order.
  auto it = effective.begin();
  EXPECT_EQ(it.key(), "initialCapital");
  EXPECT_EQ((++it).key(), "commissionPct");
  EXPECT_EQ((++it).key(), "slippagePct");
  EXPECT_EQ((++it).key(), "tpPct");
}

TEST(AgentBacktestSettings, ComparisonKeyFollowsDataAndNonDefaultSettingsOnly) {
  const Json first = payload();
  Json other_revision = payload();
  // Script identity and revision stay out of the key, so runs of different scripts over the same
  // data and settings can be compared.
  other_revision["revision"] = 7;
  other_revision["scriptId"] = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(comparison_key(first), comparison_key(other_revision));
  Json zero_tp = payload();
  zero_tp["tpPct"] = 0;
  EXPECT_NE(comparison_key(first), comparison_key(zero_tp));
  Json default_size = payload();
  // Writing a default out must hash like omitting it, or equal runs would look different.
  default_size["sizeType"] = "percent_equity";
  default_size["pyramidingMaxEntries"] = 1;
  EXPECT_EQ(comparison_key(first), comparison_key(default_size));
  Json other_size = payload();
  other_size["sizeType"] = "fixed_quote";
  EXPECT_NE(comparison_key(first), comparison_key(other_size));
  Json hourly = payload();
  hourly["streamContextRefs"] = {{"hourly", "a"}};
  Json other_hourly = payload();
  other_hourly["streamContextRefs"] = {{"hourly", "b"}};
  EXPECT_NE(comparison_key(first), comparison_key(hourly));
  EXPECT_NE(comparison_key(hourly), comparison_key(other_hourly));
  Json empty_refs = payload();
  empty_refs["streamContextRefs"] = Json::object();
  EXPECT_EQ(comparison_key(first), comparison_key(empty_refs));
  Json other_candles = payload();
  other_candles["candles"][1]["close"] = 3.0;
  EXPECT_NE(comparison_key(first), comparison_key(other_candles));
  EXPECT_EQ(comparison_key(first).size(), 64u);
}

TEST(AgentBacktestSettings, EngineConfigNamesEveryFieldInSnakeCase) {
  Json body = payload();
  body["maintenanceMarginPct"] = 0.005;
  body["commissionCashPerOrder"] = 1.5;
  body["executionModel"] = "same_close";
  body["pyramidingMaxEntries"] = 3;
  const backtest::BacktestConfig config = engine_config(body);
  EXPECT_EQ(config->initial_capital.value(), 10000.0);
  // ASSERT stops the test here, since the next line would otherwise dereference an empty optional.
  ASSERT_TRUE(config->maintenance_margin_pct);
  EXPECT_EQ(config->maintenance_margin_pct->value(), 0.005);
  ASSERT_TRUE(config->commission_cash_per_order);
  EXPECT_EQ(config->commission_cash_per_order->value(), 1.5);
  EXPECT_EQ(config->execution_model, "same_close");
  EXPECT_EQ(config->size_type, "percent_equity");
  EXPECT_EQ(config->pyramiding_max_entries.as_integer(), 3);
  EXPECT_TRUE(config->reverse_enabled);
  // A take profit that was not given stays unset instead of becoming 0.
  EXPECT_FALSE(config->tp_pct);
}

}  // namespace
}  // namespace vexlo::agent

/*
 * Turns small JSON configs into engine configs through a runner's build_cfg and checks which field
 * each camelCase key reaches and in what form. Each test makes its own runner over a temporary
 * root, so the environment one test sets does not reach another. The expectations fall into three
 * groups: defaults for an empty mapping, conversions of single keys, and inputs that must end in
 * InvalidInputError. Accepted values are mostly read back through config_dict, often as JSON text
 * so that the number's kind counts too.
 */
#include <gtest/gtest.h>

#include <string>

#include "backtest/config.h"
#include "common/errors.h"
#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

using testing::RunnerFixture;

Json dict_of(const Runner& r, const Json& config) { return r.build_cfg(config).config_dict(); }

TEST(RunnerConfig, AnEmptyMappingTakesEveryDefault) {
  RunnerFixture f;
  // Set before make(), because the settings are built there from a copy of env; a later change
  // would not reach the runner. The last default checked on d, execution_model, follows this
  // variable.
  f.env["VEXLO_DEFAULT_EXECUTION_MODEL"] = "same_close";
  const Runner r = f.make();
  const backtest::BacktestConfig cfg = r.build_cfg(Json::object());
  const Json d = cfg.config_dict();
  // Compared as text because the kind of number matters: 10000.0 and 10000 are equal in value but
  // are written differently.
  EXPECT_EQ(write_json(d["initial_capital"]), "10000.0");
  EXPECT_EQ(d["commission_pct"], 0.05);
  EXPECT_EQ(d["slippage_pct"], 0.01);
  EXPECT_EQ(d["size_type"], "percent_equity");
  EXPECT_EQ(write_json(d["size_value"]), "100.0");
  EXPECT_EQ(d["stop_tp_policy"], "sl_first");
  EXPECT_EQ(d["tp_gap_policy"], "limit");
  EXPECT_EQ(d["pyramiding_enabled"], false);
  EXPECT_EQ(d["pyramiding_max_entries"], 1);
  EXPECT_EQ(d["reverse_enabled"], true);
  EXPECT_EQ(d["hedging_enabled"], false);
  EXPECT_EQ(write_json(d["fee_discount_pct"]), "0.0");
  EXPECT_EQ(write_json(d["funding_rate_per_bar"]), "0.0");
  EXPECT_EQ(d["size_basis"], "cash");
  EXPECT_EQ(d["execution_model"], "same_close");
  // Optional limits that were not given must read as null, which keeps "not set" apart from a
  // limit of zero.
  for (const char* key : {"max_leverage", "maintenance_margin_pct", "tp_pct", "sl_pct", "long_tp_pct", "long_sl_pct",
                          "short_tp_pct", "short_sl_pct"}) {
    EXPECT_TRUE(d[key].is_null()) << key;
  }
  EXPECT_FALSE(cfg->quantity_policy.has_value());
  EXPECT_FALSE(cfg->arithmetic_profile.has_value());
  EXPECT_FALSE(cfg->commission_cash_per_order.has_value());
}

// One key at a time: the field it lands in and the value there.
TEST(RunnerConfig, ConversionsAndQuirksOfSingleKeys) {
  RunnerFixture f;
  const Runner r = f.make();
  struct Case {
    Json config;
    const char* field;
    std::string expected;  // the field's JSON text
  };
  // A size or leverage given as a number keeps its kind, so 3 stays 3, while the text "250"
  // becomes 250.0. An entry count given as a number is cut to its whole part, 2.9 to 2.
  const Case cases[] = {
      {{{"initial_capital", 5000}}, "initial_capital", "10000.0"},  // snake_case keys are ignored
      {{{"initialCapital", "2500"}}, "initial_capital", "2500.0"},
      {{{"stopTpPolicy", ""}}, "stop_tp_policy", "\"sl_first\""},
      {{{"tpGapPolicy", nullptr}}, "tp_gap_policy", "\"limit\""},
      {{{"tpGapPolicy", "open"}}, "tp_gap_policy", "\"open\""},
      {{{"sizeBasis", "  Equity "}}, "size_basis", "\"equity\""},
      {{{"sizeBasis", "margin"}}, "size_basis", "\"cash\""},
      {{{"sizeType", "fixed_base"}, {"sizeValue", 3}}, "size_value", "3"},
      {{{"sizeType", "fixed_quote"}, {"sizeValue", "250"}}, "size_value", "250.0"},
      {{{"fundingRatePerBar", nullptr}}, "funding_rate_per_bar", "0.0"},
      {{{"fundingRatePerBar", "0.0001"}}, "funding_rate_per_bar", "0.0001"},
      {{{"pyramidingMaxEntries", 2.9}}, "pyramiding_max_entries", "2"},
      {{{"pyramidingMaxEntries", "4"}}, "pyramiding_max_entries", "4"},
      {{{"pyramidingEnabled", "false"}}, "pyramiding_enabled", "true"},  // any non-empty text is true
      {{{"reverseEnabled", nullptr}}, "reverse_enabled", "false"},       // only a missing key defaults to true
      {{{"hedgingEnabled", 1}}, "hedging_enabled", "true"},
      {{{"executionModel", nullptr}}, "execution_model", "\"next_open\""},
      {{{"executionModel", " SAME_CLOSE "}}, "execution_model", "\"same_close\""},
      {{{"maxLeverage", 3}}, "max_leverage", "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(dict_of(r, c.config)[c.field]), c.expected) << write_json(c.config);
  }
}

TEST(RunnerConfig, RefusalsOfValuesThatDoNotConvert) {
  RunnerFixture f;
  const Runner r = f.make();
  struct Case {
    Json config;
    std::string message;  // empty: any text
  };
  // Null and empty text are not interchangeable: a null executionModel builds next_open above, yet
  // an empty one is refused here. Likewise pyramidingMaxEntries takes the number 2.9 but not the
  // text "2.5".
  const Case cases[] = {
      {{{"feeDiscountPct", nullptr}}, ""},  // a null under a converted key
      {{{"initialCapital", nullptr}}, ""},
      {{{"commissionPct", "abc"}}, ""},
      {{{"slippagePct", Json::array()}}, ""},
      {{{"pyramidingMaxEntries", nullptr}}, ""},
      {{{"pyramidingMaxEntries", "2.5"}}, ""},
      {{{"executionModel", ""}}, "Unsupported executionModel: '' (expected next_open or same_close)"},
      {{{"executionModel", "close"}}, "Unsupported executionModel: 'close' (expected next_open or same_close)"},
      {{{"sizeType", "fixed_base"}, {"sizeValue", -1}},
       "fixed_base size_value must be a finite nonnegative number of base units"},
  };
  for (const Case& c : cases) {
    // ADD_FAILURE does not throw, so a config that builds by mistake is reported and the remaining
    // cases still run. An exception of another type is not caught here and fails the test.
    try {
      r.build_cfg(c.config);
      ADD_FAILURE() << "built " << write_json(c.config);
    } catch (const InvalidInputError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(error.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace vexlo::runner

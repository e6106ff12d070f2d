// The steps skip the margin test, the excursions, the stop checks and the
// funding of records that are flat. Each case opens one side and must see that
// side's work done on the bars it is open: the configured stop or target, a
// liquidation, and the funding of every bar held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

class StepSkips : public OxleDriverTest {};

// One entry decided at the close of bar 2 (close 102), filled at the open of
// bar 3 (103); closes rise by 1 a bar, each bar 1 above and below its close.
std::string entering(std::string_view side) {
  return "script(name='S', kind=strategy, version=2)\nbar:\ntrade(when=close == 102, enter=" + std::string(side) +
         ")\n";
}

struct SkipCase {
  const char* name;
  const char* side;
  Json config;
  const char* reason;   // the first trade's exit
  double exit_price;    // its price
  int funding_sign;     // of totalFunding: 0 none
};

TEST_F(StepSkips, OpenRecordsKeepTheirStopsMarginAndFunding) {
  const std::vector<SkipCase> cases = {
      // 103 x 1.02 = 105.06, first reached by the high of bar 5.
      {"short stop", "short", Json{{"short_sl_pct", 2.0}}, "sl", 103.0 * 1.02, 0},
      {"long target", "long", Json{{"long_tp_pct", 2.0}}, "tp", 103.0 * 1.02, 0},
      // The side's own level, not the other side's nor the general one.
      {"short stop beside others", "short", Json{{"short_sl_pct", 2.0}, {"long_sl_pct", 1.0}, {"tp_pct", 1.0}}, "sl",
       103.0 * 1.02, 0},
      {"long target beside others", "long", Json{{"long_tp_pct", 2.0}, {"short_tp_pct", 1.0}, {"tp_pct", 1.0}},
       "tp", 103.0 * 1.02, 0},
      // The whole equity short: equity 2 - p/103 of the start falls below 0.9 of
      // the exposure p/103 once p / 103 > 2 / 1.9, at the open of bar 9 (109).
      {"short liquidation", "short",
       Json{{"maintenance_margin_pct", 0.9}, {"size_type", "percent_equity"}, {"size_value", 100.0}}, "liq", 109.0,
       0},
      {"long held to the end", "long", Json{{"maintenance_margin_pct", 0.9}}, "end", 119.0, 0},
      {"short funding", "short", Json{{"funding_rate_per_bar", 0.001}}, "end", 119.0, 1},
      {"long funding", "long", Json{{"funding_rate_per_bar", 0.001}}, "end", 119.0, -1},
  };
  const Json rows = candles(20);
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BacktestConfig cfg = config_with(c.config);
    const Json strategy = payload(entering(c.side));
    const OxleBacktestOutcome out = run_oxle_backtest(rows, OxleBacktestArgs{.cfg = cfg, .strategy = strategy});
    const Json& trades = out.result["trades"];
    ASSERT_EQ(trades.size(), 1u) << out.result.dump();
    EXPECT_EQ(trades[0]["dir"], c.side);
    EXPECT_EQ(trades[0]["entryPrice"].get<double>(), 103.0);
    EXPECT_EQ(trades[0]["reason"], c.reason);
    EXPECT_DOUBLE_EQ(trades[0]["exitPrice"].get<double>(), c.exit_price);
    const double funding = out.result["metrics"]["totalFunding"].get<double>();
    if (c.funding_sign == 0) {
      EXPECT_EQ(funding, 0.0);
    } else {
      EXPECT_GT(funding * c.funding_sign, 0.0) << funding;
      EXPECT_DOUBLE_EQ(trades[0]["funding"].get<double>(), funding);
    }
  }
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

/*
 * Checks how panels are given their trade logs. _build_panel_trade_log picks the newest trades up
 * to a limit of loosely typed form, and _hydrate_panel_results applies it to each map in a list of
 * panels, working on copies and writing the normalised limit back beside the log.
 */
#include "backtest/panels.h"

#include <gtest/gtest.h>

namespace vexlo::backtest {
namespace {

using oxle::Value;
using oxle::ValueList;
using oxle::ValueMap;

// Trade i carries the reason "t" plus i and a net profit of 10 * i, so a row in a log shows which
// trade it came from.
std::vector<TradeRecord<double>> panels_trades(int n) {
  std::vector<TradeRecord<double>> out;
  for (int i = 1; i <= n; ++i) {
    TradeRecord<double> t;
    t.dir = i % 2 ? "long" : "short";
    t.entry_time = i;
    t.net_pnl = t.pnl = i * 10.0;
    t.net_pnl_pct = t.pnl_pct = i * 1.0;
    t.reason = "t" + std::to_string(i);
    out.push_back(t);
  }
  return out;
}

// The order of keys matters: tradeLogLimit stands at position 4, which the hydration test checks.
Value panel(Value limit) {
  return Value(ValueMap{{"name", Value("p")}, {"title", Value("P")}, {"metrics", Value(ValueList{})},
                        {"statuses", Value(ValueList{})}, {"tradeLogLimit", std::move(limit)},
                        {"tradeLog", Value(ValueList{})}});
}

std::vector<std::string> reasons(const Value& log) {
  std::vector<std::string> out;
  for (const Value& row : log.as_list()) out.push_back(row.as_map().at("reason").as_text());
  return out;
}

TEST(PanelTradeLog, NewestFirstUpToTheLimit) {
  const auto five = panels_trades(5);
  EXPECT_EQ(reasons(Value(_build_panel_trade_log<double>(five, Value(3)))),
            (std::vector<std::string>{"t5", "t4", "t3"}));
  EXPECT_EQ(reasons(Value(_build_panel_trade_log<double>(panels_trades(2), Value(10)))),
            (std::vector<std::string>{"t2", "t1"}));
  // Numeric text is read as a number, and a fraction is cut towards zero, so 2.9 allows two rows.
  EXPECT_EQ(_build_panel_trade_log<double>(five, Value("3")).size(), 3u);
  EXPECT_EQ(_build_panel_trade_log<double>(five, Value(2.9)).size(), 2u);
  // A boolean is not taken as 1: true gives an empty log, just as null, unreadable text, zero and
  // negative limits do.
  for (const Value& none : {Value(0), Value(-1), Value(), Value(true), Value("abc")}) {
    EXPECT_TRUE(_build_panel_trade_log<double>(five, none).empty());
  }
  // Copied, because the list it is taken from is a temporary that ends with this statement.
  const ValueMap row = _build_panel_trade_log<double>(five, Value(1))[0].as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : row) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "entryTime", "exitTime", "entryPrice", "exitPrice", "netPnl",
                                            "pnlPct", "reason"}));
  EXPECT_EQ(row.at("netPnl"), Value(50.0));
  EXPECT_EQ(row.at("pnlPct"), Value(5.0));
}

TEST(PanelTradeLog, HydrationCopiesAndNormalises) {
  const auto three = panels_trades(3);
  ValueMap bare{{"name", Value("bare")}};
  // Dropping the bare 7 shifts what follows: out[1] is the panel with a null limit, out[2] the one
  // with only a name, out[3] the one with true and out[4] the one with -2.
  const ValueList input{panel(Value("3")), Value(7), panel(Value()), Value(bare), panel(Value(true)), panel(Value(-2))};
  const ValueList out = _hydrate_panel_results<double>(input, three);
  ASSERT_EQ(out.size(), 5u);  // the non-map element is dropped
  EXPECT_EQ(out[0].as_map().at("tradeLogLimit"), Value(3));
  EXPECT_EQ(out[0].as_map().at("tradeLog").as_list().size(), 3u);
  EXPECT_EQ(out[1].as_map().at("tradeLogLimit"), Value());
  EXPECT_TRUE(out[1].as_map().at("tradeLog").as_list().empty());
  // Missing keys are appended in order after the existing ones.
  const ValueMap& appended = out[2].as_map();
  EXPECT_EQ(appended.entries()[1].first, "tradeLogLimit");
  EXPECT_EQ(appended.entries()[2].first, "tradeLog");
  // A boolean limit is normalised to null, whereas the negative number below is kept as it is.
  EXPECT_EQ(out[3].as_map().at("tradeLogLimit"), Value());
  EXPECT_EQ(out[4].as_map().at("tradeLogLimit"), Value(-2));
  // Existing keys keep their place, and the input is unchanged.
  EXPECT_EQ(out[0].as_map().entries()[4].first, "tradeLogLimit");
  EXPECT_TRUE(input[0].as_map().at("tradeLog").as_list().empty());
  EXPECT_TRUE(_hydrate_panel_results<double>(ValueList{}, three).empty());
  // A limit above the number of trades is no error; with no trades the log is empty.
  EXPECT_TRUE(_hydrate_panel_results<double>(ValueList{panel(Value(4))}, {})[0].as_map().at("tradeLog").as_list().empty());
}

}  // namespace
}  // namespace vexlo::backtest

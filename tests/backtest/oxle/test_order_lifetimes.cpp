// How long decisions live in a historical run: a protection update decided at
// a close under "same_close" reaches the later bars, and a resting order's
// expiry and cancel condition count from its activation bar, not its decision.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

constexpr std::int64_t HOUR_MS = 3'600'000;

// Rows (open, high, low, close) an hour apart.
Json bars(const std::vector<std::tuple<double, double, double, double>>& ohlc) {
  Json rows = Json::array();
  std::int64_t i = 0;
  for (const auto& [o, h, l, c] : ohlc) {
    rows.push_back(Json{{"time", HOUR_MS * i++}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", 1.0}});
  }
  return rows;
}

class OrderLifetimes : public OxleDriverTest {
 protected:
  Json run(const Json& rows, const std::string& code, const Json& overrides = Json::object()) {
    cfg_ = std::make_unique<BacktestConfig>(config_with(overrides));
    strategy_ = payload(code);
    const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
    return run_oxle_backtest(rows, args).result;
  }

  std::unique_ptr<BacktestConfig> cfg_;
  Json strategy_;
};

TEST_F(OrderLifetimes, SameCloseProtectionDecidedAtACloseStopsALaterBar) {
  // Entered at the close of 101 (bar 1); the stop of 95 set at the close of
  // 103 (bar 3) is hit by bar 5's low of 94, which opens above it.
  const Json rows = bars({{100, 101, 99, 100},
                          {100, 102, 99, 101},
                          {101, 103, 100, 102},
                          {103, 104, 102, 103},
                          {104, 106, 103, 105},
                          {104, 105, 94, 100},
                          {100, 101, 99, 100}});
  const std::string code = R"(script(name='Protect', kind=strategy, version=2)
bar:
trade(when=close == 101, enter=long)
protect(when=close == 103, side=long, stop=95)
)";
  const Json result = run(rows, code, Json{{"execution_model", "same_close"}});
  const Json& trades = result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryTime"], 1 * HOUR_MS);
  EXPECT_EQ(trades[0]["entryPrice"], 101.0);
  EXPECT_EQ(trades[0]["reason"], "sl");
  EXPECT_EQ(trades[0]["exitTime"], 5 * HOUR_MS);
  EXPECT_EQ(trades[0]["exitPrice"], 95.0);
}

TEST_F(OrderLifetimes, RestingOrderExpiryAndCancelCountFromItsActivationBar) {
  // A limit at 100 decided at the close of 102 (bar 2) is active from bar 3;
  // bar 3's low stays above it and bar 4's low of 99.5 is the first to reach it.
  const Json rows = bars({{100, 101, 99, 100},
                          {100, 102, 99, 101},
                          {101, 103, 99, 102},
                          {103, 104, 102, 103},
                          {104, 105, 99.5, 104},
                          {104, 105, 103, 104}});
  struct Case {
    const char* terms;
    bool fills;  // at bar 4, else never
  };
  const Case cases[] = {
      // Bars 3 .. 3 + 1 may trade: bar 4 is the last one.
      {"expire_after=1", true},
      {"expire_after=0", false},
      // True only at the deciding close: never looked at after activation.
      {"cancel_when=close == 102", true},
      // True at the close of bar 3, before bar 4 could fill it.
      {"cancel_when=close == 103", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terms);
    const std::string code = std::string(R"(script(name='Limit', kind=strategy, version=2)
bar:
trade(when=close == 102, enter=long, order=limit, price=100, )") +
                             c.terms + ")\n";
    const Json result = run(rows, code);
    const Json& trades = result["trades"];
    if (!c.fills) {
      EXPECT_EQ(trades, Json::array());
      continue;
    }
    EXPECT_EQ(trades.size(), 1u);
    if (trades.size() != 1u) continue;
    EXPECT_EQ(trades[0]["entryTime"], 4 * HOUR_MS);
    EXPECT_EQ(trades[0]["entryPrice"], 100.0);
  }
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

// Oxle strategies backtested end to end through run_oxle_backtest: fills under
// both execution models, the last-bar drop count, resting-order activation,
// the order of protection updates, equity and exposure, progress and the
// research warm-up, and the reference strategy against an independent
// recomputation (data/oxle_reference_check.py, output committed beside it as
// data/oxle_reference_expected.json). Regenerate that with:
//   cd tests/backtest/data && python3 make_oxle_reference_fixture.py && python3 oxle_reference_check.py
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

constexpr std::int64_t OXLE_BACKTEST_HOUR_MS = 3'600'000;

// Rows (open, high, low, close) an hour apart.
Json oxle_backtest_bars(const std::vector<std::tuple<double, double, double, double>>& ohlc) {
  Json rows = Json::array();
  std::int64_t i = 0;
  for (const auto& [o, h, l, c] : ohlc) {
    rows.push_back(Json{{"time", OXLE_BACKTEST_HOUR_MS * i++}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", 1.0}});
  }
  return rows;
}

// Enters at the close of 102 (bar 2), exits at the close of 106 (bar 5).
const Json EIGHT = oxle_backtest_bars({{100, 101, 99, 100},
                         {100, 102, 99, 101},
                         {101, 103, 100, 102},
                         {103, 104, 102, 103},
                         {104, 106, 103, 105},
                         {105, 107, 104, 106},
                         {107, 108, 106, 107},
                         {107, 108, 106, 107}});

const std::string ENTER_EXIT = R"(script(name='EnterExit', kind=strategy, version=2)
bar:
trade(when=close == 102, enter=long)
trade(when=close == 106, exit=long)
)";

Json read_data(const std::string& name) {
  std::ifstream in(std::string(VEXLO_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return parse_json(text.str());
}

class OxleBacktest : public OxleDriverTest {
 protected:
  OxleBacktestOutcome run(const Json& rows, const std::string& code, const Json& overrides = Json::object(),
                          Json finalize = true, Json decision_start = 0) {
    cfg_ = std::make_unique<BacktestConfig>(config_with(overrides));
    strategy_ = payload(code);
    OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
    args.finalize = std::move(finalize);
    args.decision_start_index = std::move(decision_start);
    args.control = control_;
    args.audit = [this](const Json& record) { audits_.push_back(record); };
    return run_oxle_backtest(rows, args);
  }

  std::unique_ptr<BacktestConfig> cfg_;
  Json strategy_;
  oxle::EvalControl control_{};
  std::vector<Json> audits_;
};

TEST_F(OxleBacktest, NextOpenFillsAtTheFollowingOpen) {
  const OxleBacktestOutcome out = run(EIGHT, ENTER_EXIT);
  const Json& trades = out.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryTime"], 3 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["entryPrice"], 103.0);
  EXPECT_EQ(trades[0]["exitTime"], 6 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["exitPrice"], 107.0);
  EXPECT_EQ(trades[0]["reason"], "exit");
  const double qty = 1000.0 / 103.0;
  EXPECT_DOUBLE_EQ(trades[0]["qty"].get<double>(), qty);
  // One equity point per bar, marked at the close; held from the close of bar 3
  // to the open of bar 6.
  const Json& equity = out.result["equity"];
  ASSERT_EQ(equity.size(), 8u);
  EXPECT_EQ(equity[2]["equity"], 10000.0);
  EXPECT_DOUBLE_EQ(equity[4]["equity"].get<double>(), 10000.0 + qty * (105.0 - 103.0));
  EXPECT_DOUBLE_EQ(equity[7]["equity"].get<double>(), 10000.0 + qty * 4.0);
  EXPECT_EQ(out.result["metrics"]["exposureBars"], 3);
  EXPECT_EQ(out.result["metrics"]["totalTrades"], 1);
  EXPECT_EQ(out.result["warnings"], Json::array());
  // The close audit of every bar, then the terminal record.
  ASSERT_FALSE(audits_.empty());
  EXPECT_EQ(audits_.back()["kind"], "terminal");
  EXPECT_EQ(audits_.back()["barIndex"], 7);
  std::int64_t closes = 0;
  for (const Json& record : audits_) closes += record["kind"] == "bar_close" ? 1 : 0;
  EXPECT_EQ(closes, 8);
}

TEST_F(OxleBacktest, SameCloseFillsAtTheDecidingClose) {
  const OxleBacktestOutcome out = run(EIGHT, ENTER_EXIT, Json{{"execution_model", "same_close"}});
  const Json& trades = out.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryTime"], 2 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["entryPrice"], 102.0);
  EXPECT_EQ(trades[0]["exitTime"], 5 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["exitPrice"], 106.0);
  // The close's point includes the close's fill; exposure counts closes 2, 3 and 4.
  EXPECT_EQ(out.result["equity"][2]["equity"], 10000.0);
  EXPECT_EQ(out.result["metrics"]["exposureBars"], 3);
  EXPECT_EQ(out.result["executionContract"]["sameCloseIsSimulation"], true);
}

TEST_F(OxleBacktest, LastBarDecisionsAreDroppedOnlyWhenFinalisingUnderNextOpen) {
  const std::string late = R"(script(name='Late', kind=strategy, version=2)
bar:
trade(when=close == 107 and high == 109, enter=long)
trade(when=close == 107 and high == 109, exit=short)
trade(when=close == 107 and high == 109, enter=long, order=limit, price=100)
)";
  Json rows = EIGHT;
  rows[7]["high"] = 109.0;
  {
    const OxleBacktestOutcome out = run(rows, late);
    // The market entry and the limit entry count; the market exit of no short counts too.
    EXPECT_EQ(out.result["warnings"],
              Json::array({"3 final-bar Oxle signal(s) could not execute under next_open mode."}));
    EXPECT_EQ(out.result["strategyDiagnostics"], Json());
    EXPECT_EQ(out.result["trades"], Json::array());
  }
  {
    const OxleBacktestOutcome out = run(rows, late, Json::object(), false);
    EXPECT_EQ(out.result["warnings"], Json::array());
    EXPECT_EQ(out.result["pending"], (Json{{"marketOrders", 2}, {"priceOrders", 1}, {"protectionUpdates", 0}}));
    EXPECT_EQ(out.result["executionContract"]["terminalPosition"], "retained-open");
    EXPECT_EQ(audits_.back()["kind"], "checkpoint");
  }
  {
    const OxleBacktestOutcome out = run(rows, late, Json{{"execution_model", "same_close"}});
    // The market decisions execute at the last close; the limit order is
    // dropped as under next_open, but the count warning is next_open's only.
    EXPECT_EQ(out.result["warnings"], Json::array());
    ASSERT_EQ(out.result["trades"].size(), 1u);
    EXPECT_EQ(out.result["trades"][0]["reason"], "end");
    EXPECT_EQ(out.result["trades"][0]["entryPrice"], 107.0);
  }
}

TEST_F(OxleBacktest, RestingOrdersTradeFromTheBarAfterTheirDecision) {
  // Decided at bar 2, whose own low of 99 would fill it; it fills at bar 4.
  const Json rows = oxle_backtest_bars({{100, 101, 99, 100},
                          {100, 102, 99, 101},
                          {101, 103, 99, 102},
                          {103, 104, 102, 103},
                          {104, 105, 99.5, 104},
                          {104, 105, 103, 104}});
  const std::string limit = R"(script(name='Limit', kind=strategy, version=2)
bar:
trade(when=close == 102, enter=long, order=limit, price=100)
)";
  const OxleBacktestOutcome out = run(rows, limit);
  const Json& trades = out.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryTime"], 4 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["entryPrice"], 100.0);
  EXPECT_EQ(trades[0]["reason"], "end");
  EXPECT_EQ(trades[0]["exitPrice"], 104.0);
  // The end close adds a second point at the last bar's time.
  const Json& equity = out.result["equity"];
  ASSERT_EQ(equity.size(), 7u);
  EXPECT_EQ(equity[5]["time"], equity[6]["time"]);
}

TEST_F(OxleBacktest, UntargetedProtectionAppliesBeforeTaggedProtection) {
  // The tagged rule fires first in rule order; the position-wide update still
  // applies first, so the tagged leg ends with stop 95 and bar 5's low of 94 stops it.
  const Json rows = oxle_backtest_bars({{100, 101, 99, 100},
                          {100, 102, 99, 101},
                          {101, 103, 100, 102},
                          {103, 104, 102, 103},
                          {104, 106, 103, 105},
                          {104, 105, 94, 100},
                          {100, 101, 99, 100}});
  const std::string protect = R"(script(name='Protect', kind=strategy, version=2)
bar:
trade(when=close == 101, enter=long, tag='a')
protect(when=close == 103, side=long, stop=95, target='a')
protect(when=close == 103, side=long, stop=90)
)";
  const OxleBacktestOutcome out = run(rows, protect);
  const Json& trades = out.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["entryTime"], 2 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["reason"], "sl");
  EXPECT_EQ(trades[0]["exitTime"], 5 * OXLE_BACKTEST_HOUR_MS);
  EXPECT_EQ(trades[0]["exitPrice"], 95.0);
}

// A 2-unit short filled at 102, then a long of 80% of equity that max_leverage
// 0.5 defers at 104. Under "causal-1" the reversal is all-or-nothing, so the
// short stays open to the end and its reverse fill never reaches the audit;
// under "legacy-1" the reversal close stands.
TEST_F(OxleBacktest, DeferredReversalUnderCausalSemanticsLeavesTheShortOpen) {
  const std::string body = R"(
bar:
trade(when=close == 101, enter=short, size=units(2))
trade(when=close == 103, enter=long, size=pct(80))
)";
  const Json overrides{{"max_leverage", 0.5}};
  struct Case {
    std::string version;
    std::string reason;
    std::int64_t exit_hour;
    double exit_price;
    std::int64_t exposure_bars;  // closes held: 2 to 7, or 2 and 3
  };
  for (const Case& c : {Case{"2", "end", 7, 107.0, 6}, Case{"1", "reverse", 4, 104.0, 2}}) {
    audits_.clear();
    const std::string code = "script(name='Rev', kind=strategy, version=" + c.version + ")" + body;
    const OxleBacktestOutcome out = run(candles(8), code, overrides);
    const Json& trades = out.result["trades"];
    ASSERT_EQ(trades.size(), 1u) << c.version;
    EXPECT_EQ(trades[0]["dir"], "short") << c.version;
    EXPECT_EQ(trades[0]["entryTime"], 2 * OXLE_BACKTEST_HOUR_MS) << c.version;
    EXPECT_EQ(trades[0]["qty"], 2.0) << c.version;
    EXPECT_EQ(trades[0]["reason"], c.reason) << c.version;
    EXPECT_EQ(trades[0]["exitTime"], c.exit_hour * OXLE_BACKTEST_HOUR_MS) << c.version;
    EXPECT_EQ(trades[0]["exitPrice"], c.exit_price) << c.version;
    EXPECT_EQ(out.result["metrics"]["exposureBars"], c.exposure_bars) << c.version;
    std::vector<std::string> exits;
    for (const Json& record : audits_) {
      if (record["kind"] == "fill" && record["action"] == "exit") exits.push_back(record["reason"]);
    }
    EXPECT_EQ(exits, std::vector<std::string>{c.reason}) << c.version;
  }
}

TEST_F(OxleBacktest, ProgressAtEvery512thBar) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> calls;
  control_ = [&](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                 std::optional<std::int64_t> total) {
    if (stage && (*stage == BACKTESTING_STAGE || *stage == RESEARCH_WARMUP_STAGE)) {
      calls.emplace_back(std::string(*stage), *done, *total);
    }
  };
  const std::string plain = "script(name='P', kind=strategy, version=2)\nbar:\nm = ema(close, 3)\n"
                            "trade(when=close > m, enter=long)\n";
  const Json rows = candles(1100);
  run(rows, plain);
  using Call = std::tuple<std::string, std::int64_t, std::int64_t>;
  EXPECT_EQ(calls, (std::vector<Call>{{"Backtesting", 0, 1100}, {"Backtesting", 512, 1100},
                                      {"Backtesting", 1024, 1100}}));

  calls.clear();
  const OxleBacktestOutcome out = run(rows, plain, Json::object(), true, 300);
  EXPECT_EQ(calls, (std::vector<Call>{{"Calculation-only research warmup", 0, 300},
                                      {"Calculation-only research warmup", 128, 300},
                                      {"Calculation-only research warmup", 256, 300},
                                      {"Backtesting", 512, 1100},
                                      {"Backtesting", 1024, 1100}}));
  // Warm-up bars add no equity point and count as no tested bar.
  EXPECT_EQ(out.result["equity"].front()["time"], rows[300]["time"]);
  EXPECT_EQ(out.result["researchWindow"]["testedBars"], 800);
  EXPECT_EQ(out.result["executionContract"]["researchWindow"], out.result["researchWindow"]);
  EXPECT_TRUE(out.result["executionIdentity"].contains("researchWindowSha256"));
}

TEST_F(OxleBacktest, WhatTheControlRaisesEndsTheRun) {
  std::int64_t reached = -1;
  control_ = [&](std::optional<std::string_view> stage, std::optional<std::int64_t> done, std::optional<std::int64_t>) {
    if (stage && *stage == BACKTESTING_STAGE) {
      reached = *done;
      if (*done == 512) throw UnavailableError("cancelled");
    }
  };
  const std::string plain = "script(name='P', kind=strategy, version=2)\nbar:\ntrade(when=close > 0, enter=long)\n";
  EXPECT_EQ(refusal<UnavailableError>([&] { run(candles(1100), plain); }), "cancelled");
  EXPECT_EQ(reached, 512);
  // No terminal record: the run ended at the step.
  ASSERT_FALSE(audits_.empty());
  EXPECT_NE(audits_.back()["kind"], "terminal");
}

TEST_F(OxleBacktest, ResearchWarmupRefusedBeforeAnyBar) {
  const std::string legacy = "script(name='L', kind=strategy, version=1)\nbar:\nm = close\n";
  bool warmed = false;
  control_ = [&](std::optional<std::string_view> stage, std::optional<std::int64_t>, std::optional<std::int64_t>) {
    if (stage && *stage == RESEARCH_WARMUP_STAGE) warmed = true;
  };
  EXPECT_EQ(refusal<oxle::OxleError>([&] { run(EIGHT, legacy, Json::object(), true, 3); }),
            "Research warmup requires causal Oxle V2 and next_open historical execution.");
  EXPECT_FALSE(warmed);
}

TEST_F(OxleBacktest, ReferenceStrategyAgreesWithTheIndependentRecomputation) {
  const Json rows = read_data("oxle_reference_candles.json");
  const Json expected = read_data("oxle_reference_expected.json");
  ASSERT_EQ(rows.size(), 2000u);
  const std::string reference = R"(script(name='Reference', kind=strategy, version=2)
bar:
fast = ema(close, 12)
slow = ema(close, 26)
strength = rsi(close, 14)
range = atr(14)
trade(when=fast > slow and strength < 70, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
)";
  const OxleBacktestOutcome out = run(rows, reference, Json{{"commission_pct", 0.06}});
  const Json& got = out.result["trades"];
  const Json& want = expected["trades"];
  const auto near = [](const Json& a, const Json& b) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k]["entryTime"], want[k]["entryTime"]);
    EXPECT_EQ(got[k]["exitTime"], want[k]["exitTime"]);
    EXPECT_EQ(got[k]["reason"], want[k]["reason"]);
    EXPECT_TRUE(near(got[k]["entryPrice"], want[k]["entryPrice"])) << got[k]["entryPrice"];
    EXPECT_TRUE(near(got[k]["exitPrice"], want[k]["exitPrice"])) << got[k]["exitPrice"];
    EXPECT_TRUE(near(got[k]["qty"], want[k]["qty"]));
    EXPECT_TRUE(near(got[k]["fees"], want[k]["fees"])) << got[k]["fees"] << " " << want[k]["fees"];
    EXPECT_TRUE(near(got[k]["pnl"], want[k]["pnl"])) << got[k]["pnl"] << " " << want[k]["pnl"];
  }
  EXPECT_TRUE(near(out.result["metrics"]["finalEquity"], expected["finalEquity"]))
      << out.result["metrics"]["finalEquity"];
  EXPECT_TRUE(near(out.result["metrics"]["totalFees"], expected["totalFees"]));
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

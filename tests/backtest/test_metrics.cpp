/*
 * Checks the statistics drawn from an equity curve and a list of trades against values worked out
 * by hand or by a plain second calculation. EquityWalk takes points singly or in blocks, then
 * gives the longest drawdown, the risk ratios and the indexes of the lowest and the first depleted
 * point; the ratios are asked for with the same points that were fed in. _build_metrics joins run
 * totals, trades and curve into one record, while _annotate_capital_depletion writes its finding
 * into the result it is given. Doubles are compared exactly, so even a changed order of arithmetic
 * can fail a test.
 */
#include "backtest/metrics.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/result.h"
#include "common/exact.h"

namespace vexlo::backtest {
namespace {

using Curve = std::vector<EquityPoint<double>>;

// Times start at 0 and step by one minute in milliseconds, so the third equity is stamped 120000.
Curve curve(std::initializer_list<double> equities) {
  Curve out;
  std::int64_t t = 0;
  for (double e : equities) out.push_back({t++ * 60000, e});
  return out;
}

TEST(EquityStatistics, LongestDrawdown) {
  const double nan = std::nan("");
  struct Case {
    Curve points;
    std::int64_t bars;
  };
  // A bar counts while equity is under the last peak, and equalling that peak ends the stretch. In
  // 100, 90, 95, 100, 80 the bars at 90 and 95 make 2, and the final 80 begins a new stretch of 1.
  // A flat curve therefore gives 0.
  const Case cases[] = {{curve({}), 0},
                        {curve({100, 90, 95, 100, 80}), 2},
                        {curve({100, 90, 80, 70}), 3},
                        {curve({1, 2, 3}), 0},
                        {curve({5, 5, 5}), 0},
                        {curve({nan, 1, 2}), 2}};  // a NaN first peak is never reached
  for (const Case& c : cases) EXPECT_EQ(_longest_drawdown_bars<double>(c.points), c.bars);
}

TEST(EquityStatistics, RiskRatios) {
  EXPECT_EQ(_sample_stdev(std::vector<double>{}), 0.0);
  EXPECT_EQ(_sample_stdev(std::vector<double>{3}), 0.0);
  // The returns are 1.0 and -0.5, their mean 0.25. The sample deviation is sqrt(1.125 / 1), giving
  // a sharpe of about 0.2357; the downside is sqrt(0.25 / 2), over both returns and not just the
  // losing one, giving a sortino of about 0.7071.
  RiskRatios r = _per_bar_risk_ratios<double>(curve({100, 200, 100}));
  EXPECT_EQ(r.sharpe, 0.23570226039551587);
  EXPECT_EQ(r.sortino, 0.7071067811865475);
  // A single return has no sample deviation, hence no sharpe, but it does have a downside: -0.5 /
  // sqrt(0.25 / 1) = -1.
  r = _per_bar_risk_ratios<double>(curve({100, 50}));
  EXPECT_EQ(r.sharpe, std::nullopt);
  EXPECT_EQ(r.sortino, -1.0);
  // Without a losing return the downside is zero, and the ratio is absent rather than infinite.
  r = _per_bar_risk_ratios<double>(curve({100, 110, 120}));
  EXPECT_EQ(r.sortino, std::nullopt);
  r = _per_bar_risk_ratios<double>(curve({50, 50, 50}));
  EXPECT_FALSE(r.sharpe || r.sortino);
  r = _per_bar_risk_ratios<double>(curve({0, 100, 150}));  // one return, from 100
  EXPECT_FALSE(r.sharpe || r.sortino);
  const double inf = std::numeric_limits<double>::infinity();
  // The infinite point is skipped and 200 is measured against 100, which leaves the returns 1.0
  // and -0.5 of the first case.
  EXPECT_EQ(_per_bar_risk_ratios<double>(curve({100, inf, 200, 100})).sharpe, 0.23570226039551587);
  r = _per_bar_risk_ratios<double>(curve({}));
  EXPECT_FALSE(r.sharpe || r.sortino);
}

// Blocks of points take a shorter path while every point is finite and above
// zero; fed in blocks of any size, a curve gives the same statistics, bit for
// bit, as fed point by point, across zeros, losses below zero, NaN and
// infinities and the recoveries after them.
TEST(EquityStatistics, BlocksAgreeWithPointByPoint) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 engine(7);
  Curve points;
  double equity = 1000.0;
  for (std::int64_t i = 0; i < 3000; ++i) {
    // The top 53 bits of a draw, scaled by 2^-53, lie from 0 up to but not including 1, so a step
    // moves equity by at most 1 percent either way. The fixed seed gives the same curve on each
    // run.
    equity *= 1.0 + (static_cast<double>(engine() >> 11) * 0x1.0p-53 - 0.5) * 0.02;
    // Odd values replace only the stored point. The walk itself goes on from equity, so the curve
    // returns to its ordinary level afterwards.
    double value = equity;
    if (i == 0) value = nan;
    if (i == 700) value = 0.0;
    if (i >= 1200 && i < 1210) value = -equity;  // below zero, then back
    if (i == 1500) value = inf;
    if (i == 2100) value = -inf;
    if (i == 2500) value = 1e-300;
    if (i == 1024) value = nan;  // the first point of a stretch of 256
    if (i == 1791) value = 0.0;  // the last point of one
    points.push_back({i * 60000, value});
  }
  // Presence is asserted before the values are read, because dereferencing an empty optional is
  // undefined. A failed ASSERT leaves only this lambda, and the caller goes on to the next block
  // size.
  const auto same = [](const EquityWalk<double>& a, const EquityWalk<double>& b,
                       std::span<const EquityPoint<double>> c) {
    EXPECT_EQ(a.longest_drawdown_bars(), b.longest_drawdown_bars());
    EXPECT_EQ(a.first_depleted(), b.first_depleted());
    EXPECT_EQ(a.lowest(), b.lowest());
    const RiskRatios ra = a.risk_ratios(c), rb = b.risk_ratios(c);
    ASSERT_EQ(ra.sharpe.has_value(), rb.sharpe.has_value());
    ASSERT_EQ(ra.sortino.has_value(), rb.sortino.has_value());
    if (ra.sharpe) {
      // Comparing bit patterns is stricter than comparing doubles, which would let 0.0 pass for
      // -0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*ra.sharpe), std::bit_cast<std::uint64_t>(*rb.sharpe));
    }
    if (ra.sortino) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*ra.sortino), std::bit_cast<std::uint64_t>(*rb.sortino));
    }
  };
  // Each length is a prefix with more trouble in it: 300 holds only the leading NaN, 1300 adds a
  // zero, a second NaN and the run below zero, and 3000 adds the infinities and the tiny 1e-300.
  for (const std::size_t length : {std::size_t{300}, std::size_t{1300}, std::size_t{3000}}) {
    const std::span<const EquityPoint<double>> part(points.data(), length);
    EquityWalk<double> single;
    for (const EquityPoint<double>& p : part) single.add(p.equity);
    // Blocks of 7 straddle the 256-point stretches and 2048 spans several of them. The last block
    // is cut to what is left: 300 points in blocks of 256 end with one of 44.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{2048}}) {
      SCOPED_TRACE(std::to_string(length) + " points in blocks of " + std::to_string(block));
      EquityWalk<double> blocks;
      for (std::size_t at = 0; at < length; at += block) {
        blocks.add_points(part.subspan(at, std::min(block, length - at)));
      }
      same(single, blocks, part);
    }
    // Against the ratios formed plainly from the list of returns.
    std::vector<double> returns;
    double downside = 0.0;
    std::optional<double> previous;
    for (const EquityPoint<double>& p : part) {
      // A non-finite point yields no return and does not become the previous one, so the next
      // finite point is measured across the gap.
      if (!std::isfinite(p.equity)) continue;
      if (previous && *previous > 0.0) {
        const double r = p.equity / *previous - 1.0;
        returns.push_back(r);
        downside += r < 0.0 ? r * r : 0.0;
      }
      // A zero or negative point is still remembered. The fall to it counts as a return, but the
      // step out of it does not, since there is no positive base to divide by.
      previous = p.equity;
    }
    // Summed from first to last, because floating-point addition depends on order and the mean
    // must match to the last bit.
    double sum = 0.0;
    for (const double r : returns) sum += r;
    const double mean = sum / static_cast<double>(returns.size());
    const RiskRatios got = single.risk_ratios(part);
    ASSERT_TRUE(got.sharpe && got.sortino);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.sharpe), std::bit_cast<std::uint64_t>(mean / _sample_stdev(returns)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.sortino),
              std::bit_cast<std::uint64_t>(mean / std::sqrt(downside / static_cast<double>(returns.size()))));
  }
  // The lowest point after a depletion, the first of equal lows.
  EquityWalk<double> walk;
  // The low of 50 occurs at indexes 1 and 3, and the first is reported. No point is at or below
  // zero, so there is no depleted index.
  const Curve lows = curve({100, 50, 80, 50, 60});
  walk.add_points(lows);
  EXPECT_EQ(walk.lowest(), 1u);
  EXPECT_EQ(walk.first_depleted(), EquityWalk<double>::NONE);
}

// Gross and net figures are set alike, so the expected results do not depend on which of the two
// is read.
TradeRecord<double> trade(double pnl, double pnl_pct, std::int64_t bars) {
  TradeRecord<double> t;
  t.pnl = t.net_pnl = pnl;
  t.pnl_pct = t.net_pnl_pct = pnl_pct;
  t.bars_held = bars;
  return t;
}

TEST(Metrics, WorkedExample) {
  // One win, one loss and one trade at zero, which counts in the total but as neither: the win
  // rate is 1 of 3, the profit factor 150 / 50 = 3, the expectancy 100 / 3 and the average hold (3
  // + 2 + 1) / 3 = 2.
  const std::vector<TradeRecord<double>> trades{trade(150, 15, 3), trade(-50, -5, 2), trade(0, 0, 1)};
  MetricsInput<double> in{1000.0, 1100.0, 0.0, 1100.0, 4.5, -1.25, 3, 10, 0.0};
  const Curve points = curve({1000, 1100});
  const Metrics m = _build_metrics<double, double>(in, trades, points);
  EXPECT_EQ(m.total_pnl, 100.0);
  EXPECT_EQ(m.total_pnl_pct, 10.0);
  EXPECT_EQ(m.total_trades, 3);
  EXPECT_EQ(m.wins, 1);
  EXPECT_EQ(m.losses, 1);
  EXPECT_EQ(m.win_rate, 33.33333333333333);
  EXPECT_EQ(m.profit_factor, 3.0);
  EXPECT_EQ(m.avg_win, 150.0);
  EXPECT_EQ(m.avg_loss, -50.0);
  EXPECT_EQ(m.avg_win_pct, 15.0);
  // The average loss keeps its sign as an amount but is given as a magnitude in percent.
  EXPECT_EQ(m.avg_loss_pct, 5.0);
  EXPECT_EQ(m.expectancy, 33.333333333333336);
  EXPECT_EQ(m.avg_hold_bars, 2.0);
  EXPECT_EQ(m.exposure_pct, 30.0);
  EXPECT_EQ(m.total_funding, -1.25);
  EXPECT_EQ(m.sharpe_ratio, std::nullopt);  // one return only
  EXPECT_EQ(write_json(to_json(m)),
            R"({"initialCapital":1000.0,"finalEquity":1100.0,"totalPnl":100.0,"totalPnlPct":10.0,)"
            R"("maxDrawdown":0.0,"maxDrawdownPct":0.0,"totalTrades":3,"wins":1,"losses":1,)"
            R"("winRate":33.33333333333333,"profitFactor":3.0,"totalFees":4.5,"totalFunding":-1.25,)"
            R"("avgWin":150.0,"avgLoss":-50.0,"avgWinPct":15.0,"avgLossPct":5.0,"sharpeRatio":null,)"
            R"("sortinoRatio":null,"expectancy":33.333333333333336,"exposureBars":3,"exposurePct":30.0,)"
            R"("avgHoldBars":2.0,"drawdownDurationBars":0})");
}

TEST(Metrics, EmptyAndOneSidedRuns) {
  const Curve none;
  // Initial capital, peak, bars and trades are all zero here, and each quotient over them comes
  // out as 0 instead of NaN.
  MetricsInput<double> in{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, std::nullopt};
  Metrics m = _build_metrics<double, double>(in, std::vector<TradeRecord<double>>{}, none);
  EXPECT_EQ(m.profit_factor, 0.0);
  EXPECT_EQ(m.total_pnl_pct, 0.0);
  EXPECT_EQ(m.exposure_pct, 0.0);
  EXPECT_EQ(m.max_drawdown_pct, 0.0);
  EXPECT_EQ(m.win_rate, 0.0);
  const std::vector<TradeRecord<double>> winners{trade(5, 1, 1)};
  m = _build_metrics<double, double>(in, winners, none);
  // Wins without losses leave the profit factor undefined, so it is absent; with no trades, or
  // with losses alone, it is 0.
  EXPECT_EQ(m.profit_factor, std::nullopt);
  EXPECT_EQ(m.avg_loss, 0.0);
  const std::vector<TradeRecord<double>> losers{trade(-5, -1, 1)};
  m = _build_metrics<double, double>(in, losers, none);
  EXPECT_EQ(m.profit_factor, 0.0);
  // The drawdown fallback uses the final peak.
  MetricsInput<double> fallback{100.0, 100.0, 50.0, 200.0, 0.0, 0.0, 0, 1, std::nullopt};
  // 50 / 200 is 25 percent; the initial capital of 100 would have given 50.
  EXPECT_EQ((_build_metrics<double, double>(fallback, losers, none).max_drawdown_pct), 25.0);
}

TEST(Metrics, ExactAmountsRoundOnce) {
  // 0.3 - 0.1 is exactly 0.2 here, where binary gives 0.19999999999999998.
  MetricsInput<Exact> in{Exact(0.1), Exact(0.3), Exact(), Exact(0.3), Exact(), Exact(), 0, 1, Exact()};
  const std::vector<EquityPoint<Exact>> points;
  const Metrics m = _build_metrics<Exact, Exact>(in, std::vector<TradeRecord<Exact>>{}, points);
  EXPECT_EQ(m.total_pnl, 0.2);
  EXPECT_EQ(m.total_pnl_pct, 200.0);
  EXPECT_NE(0.3 - 0.1, 0.2);
}

TEST(CapitalDepletion, FirstDepletedPointAndMinimum) {
  BacktestResult<double> untouched;
  untouched.equity = curve({100, 1, 50});
  _annotate_capital_depletion(untouched);
  EXPECT_FALSE(untouched.capital_depletion);
  EXPECT_TRUE(untouched.warnings.empty());
  EXPECT_FALSE(to_json(untouched).contains("capitalDepletion"));

  const std::int64_t at = 1709649059999;  // 2024-03-05 14:30:59.999 UTC
  const double nan = std::nan("");
  for (bool complete : {true, false}) {
    BacktestResult<double> r;
    // The NaN is passed over, -5 is the first point at or below zero, and the lowest, -30, comes
    // later. The recovery to 10 does not clear the finding.
    r.equity = {{0, 100}, {1, nan}, {2, 20}, {at, -5}, {at + 1, -30}, {at + 2, 0.0}, {at + 3, 10}};
    _annotate_capital_depletion(r, complete);
    ASSERT_TRUE(r.capital_depletion);
    EXPECT_EQ(r.capital_depletion->first_time, at);
    EXPECT_EQ(r.capital_depletion->first_equity, -5);
    EXPECT_EQ(r.capital_depletion->minimum_equity, -30);
    EXPECT_EQ(write_json(to_json(*r.capital_depletion)),
              std::string(R"({"version":1,"firstTime":1709649059999,"firstEquity":-5.0,"minimumEquity":-30.0,)") +
                  R"("rangeCompleted":)" + (complete ? "true" : "false") + "}");
    ASSERT_EQ(r.warnings.size(), 1u);
    // The warning's time is cut to the minute, not rounded: 14:30:59.999 reads 14:30.
    EXPECT_EQ(r.warnings[0],
              std::string("Account equity reached zero or below at 2024-03-05 14:30 UTC. ") +
                  (complete ? "The backtest completed; all trades and the full tested equity history are retained. "
                            : "Available trades and equity observations are retained. ") +
                  "Entry eligibility follows the selected sizing and margin settings.");
  }
  BacktestResult<double> zero;
  // Exactly zero already counts as depleted.
  zero.equity = {{0, 0.0}};
  _annotate_capital_depletion(zero);
  ASSERT_TRUE(zero.capital_depletion);
  EXPECT_EQ(zero.warnings[0].substr(0, 63), "Account equity reached zero or below at 1970-01-01 00:00 UTC. T");
}

}  // namespace
}  // namespace vexlo::backtest

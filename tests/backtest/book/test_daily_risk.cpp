#include <gtest/gtest.h>

#include "book_fixtures.h"

namespace vexlo::backtest::book {
namespace {

using testing::add_leg;
using testing::expect_amount;
using testing::num;
using testing::BookRun;
using testing::run_config;

template <class N>
class BookDailyRisk : public ::testing::Test {};
TYPED_TEST_SUITE(BookDailyRisk, testing::RunTypes);

oxle::ExprPtr some_expr() { return oxle::make_expr(oxle::ExprNumber{1}); }

oxle::OxleRiskBlock loss_limit_block() {
  oxle::OxleRiskBlock risk;
  risk.daily_loss_limit = oxle::OxleBudgetSpec{"cash", some_expr()};
  return risk;
}

// Loss limit 100 (and 0): the double run compares with the 1e-12 tolerance, the
// exact run exactly. The day bucket never changes, so the counters stand.
TYPED_TEST(BookDailyRisk, LossLimitAtTheTolerance) {
  using N = TypeParam;
  constexpr bool exact_run = std::same_as<N, Exact>;
  struct Case {
    double limit;
    double net;
    bool halts_exact;
    bool halts_plain;
  };
  const Case cases[] = {
      {100, -100, true, false}, {100, -99.99, false, false}, {100, -100.01, true, true}, {0, 0, true, false}};
  const oxle::OxleRiskBlock risk = loss_limit_block();
  for (const Case& k : cases) {
    BookRun<N> run(run_config<N>());
    EXPECT_EQ(run.cells.eps, exact_run ? 0.0 : PLAIN_RUN_EPS);
    run.cells.risk_block = &risk;
    run.driver.loss_value = num<N>(k.limit);
    run.book._sync_daily_risk_state(0, 0, num<N>(10000));  // starts the day
    run.cells.entry_halted = false;
    run.cells.daily_realized_net = num<N>(k.net);
    const DailyRiskState<N> state = run.book._sync_daily_risk_state(1, 60000, num<N>(10000));
    const bool halts = exact_run ? k.halts_exact : k.halts_plain;
    EXPECT_EQ(state.entry_halted, halts) << k.limit << " " << k.net;
    EXPECT_EQ(run.cells.entry_halted, halts);
    expect_amount(state.daily_loss_limit, k.limit);
  }
}

TYPED_TEST(BookDailyRisk, TradeLimitAndHaltModes) {
  using N = TypeParam;
  oxle::OxleRiskBlock risk;
  risk.daily_trade_limit_expr = some_expr();
  BookRun<N> run(run_config<N>());
  run.cells.risk_block = &risk;
  run.driver.trade_limit = 3;
  for (std::int64_t committed = 0; committed < 3; ++committed) {
    run.cells.daily_trade_count = committed;
    EXPECT_FALSE(run.book._sync_daily_risk_state(0, 0, num<N>(1)).entry_halted) << committed;
  }
  run.cells.daily_trade_count = 3;
  EXPECT_TRUE(run.book._sync_daily_risk_state(0, 0, num<N>(1)).entry_halted);

  // "day" in any case and blanks: a new day restarts the counters and clears the halt.
  risk.halt_on_breach = " Day ";
  run.cells.daily_realized_net = num<N>(-5);
  run.driver.bucket = DayBucket{2024, 1, 2};
  run.driver.trade_limit = std::nullopt;
  const DailyRiskState<N> next_day = run.book._sync_daily_risk_state(0, 86400000, num<N>(1));
  EXPECT_EQ(next_day.halt_mode, "day");
  EXPECT_FALSE(next_day.entry_halted);
  EXPECT_EQ(run.cells.daily_trade_count, 0);
  EXPECT_TRUE(run.cells.daily_realized_net == N{});

  // "manual": the halt outlives the day although the counters restart.
  risk.halt_on_breach = "manual";
  run.driver.trade_limit = 0;  // a limit of 0 halts at once
  EXPECT_TRUE(run.book._sync_daily_risk_state(0, 86400000, num<N>(1)).entry_halted);
  run.driver.trade_limit = std::nullopt;
  run.cells.daily_trade_count = 2;
  run.driver.bucket = DayBucket{2024, 1, 3};
  EXPECT_TRUE(run.book._sync_daily_risk_state(0, 2 * 86400000, num<N>(1)).entry_halted);
  EXPECT_EQ(run.cells.daily_trade_count, 0);
  EXPECT_EQ(run.cells.daily_bucket, (DayBucket{2024, 1, 3}));
}

TYPED_TEST(BookDailyRisk, ResetZone) {
  using N = TypeParam;
  // Without a risk block: UTC, no limits, and the first call still starts the day.
  BookRun<N> run(run_config<N>());
  run.cells.entry_halted = true;
  run.cells.daily_trade_count = 7;
  const DailyRiskState<N> plain = run.book._sync_daily_risk_state(0, 5, num<N>(1));
  EXPECT_EQ(plain.reset_tz, "UTC");
  EXPECT_FALSE(plain.daily_loss_limit || plain.daily_trade_limit || plain.entry_halted);
  EXPECT_EQ(run.cells.daily_trade_count, 0);

  oxle::OxleRiskBlock risk;
  risk.reset_tz_expr = some_expr();
  run.cells.risk_block = &risk;
  for (const auto& [evaluated, zone] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "UTC"}, {"", "UTC"}, {"Europe/Berlin", "Europe/Berlin"}}) {
    run.driver.zone = evaluated;
    EXPECT_EQ(run.book._sync_daily_risk_state(0, 5, num<N>(1)).reset_tz, zone);
    EXPECT_EQ(run.driver.zones_asked.back(), zone);
  }
}

// Without a risk block the day is the UTC day: the counters restart at each
// new day and only then, on both sides of the epoch; a day the calendar ends
// inside (every later time has the fallback bucket) is asked bar by bar. The
// steps' sync, which returns early inside a known day, restarts the same.
TYPED_TEST(BookDailyRisk, UtcDaysWithoutARiskBlock) {
  using N = TypeParam;
  constexpr std::int64_t DAY = 86'400'000;
  constexpr std::int64_t END = 3 * DAY + DAY / 2;
  const std::vector<std::pair<std::int64_t, bool>> steps = {
      {5, true},        {DAY - 1, false},  {DAY, true},     {2 * DAY - 1, false}, {-1, true},
      {-DAY, false},    {-DAY - 1, true},  {3 * DAY, true}, {END - 1, false},     {END, true},
      {END + 1, false}, {3 * DAY + 1, true}, {3 * DAY + 2, false}, {DAY + 7, true}};
  for (const bool stepwise : {false, true}) {
    SCOPED_TRACE(stepwise ? "sync_daily_risk" : "_sync_daily_risk_state");
    BookRun<N> run(run_config<N>());
    run.driver.bucket_at = [](std::int64_t t) -> DayBucket {
      if (t >= END) return {};
      const std::int64_t day = t / DAY - (t % DAY < 0 ? 1 : 0);
      return DayBucket{static_cast<std::int32_t>(2000 + day), 1, 1};
    };
    for (const auto& [time, restarts] : steps) {
      run.cells.daily_trade_count = 1;
      if (stepwise) {
        run.book.sync_daily_risk(0, time, num<N>(1));
      } else {
        run.book._sync_daily_risk_state(0, time, num<N>(1));
      }
      EXPECT_EQ(run.cells.daily_trade_count == 0, restarts) << time;
    }
  }
}

// An equity_pct loss limit is taken against the equity passed in at each call.
TYPED_TEST(BookDailyRisk, EquityPercentLossLimitMovesWithEquity) {
  using N = TypeParam;
  oxle::OxleRiskBlock risk;
  risk.daily_loss_limit = oxle::OxleBudgetSpec{"equity_pct", some_expr()};
  BookRun<N> run(run_config<N>());
  run.cells.risk_block = &risk;
  run.driver.loss_value = num<N>(2);
  run.book._sync_daily_risk_state(0, 0, num<N>(1000));
  run.cells.daily_realized_net = num<N>(-30);
  EXPECT_FALSE(run.book._sync_daily_risk_state(0, 0, num<N>(2000)).entry_halted);  // limit 40
  EXPECT_TRUE(run.book._sync_daily_risk_state(0, 0, num<N>(1000)).entry_halted);   // limit 20
}

// ---- Hedging and reversal ------------------------------------------------------------

TYPED_TEST(BookDailyRisk, EntryPermissionAndReversal) {
  using N = TypeParam;
  struct Case {
    const char* name;
    bool hedging, reverse, opposite_open;
    bool allowed, reversed;
  };
  const Case cases[] = {
      {"hedging on", true, true, true, true, false},
      {"opposite flat", false, false, false, true, false},
      {"reversal off", false, false, true, false, false},
      {"reversal on", false, true, true, true, true},
  };
  for (const Case& k : cases) {
    BookRun<N> run(
        run_config<N>({{"hedging_enabled", k.hedging}, {"reverse_enabled", k.reverse}, {"slippage_pct", 1}}));
    RunCells<N>& c = run.cells;
    if (k.opposite_open) add_leg(c.short_pos, {.qty = 2, .price = 100, .index = 1}, c.eps);
    EXPECT_EQ(run.book.allow_entry(Side::Long, num<N>(100), 120000, 4), k.allowed) << k.name;
    EXPECT_EQ(c.short_pos.qty == N{}, !k.opposite_open || k.reversed) << k.name;
    ASSERT_EQ(c.trades.size(), k.reversed ? 1u : 0u) << k.name;
    if (k.reversed) {
      const ExitLeg<N>& leg = c.trades[0].exit_legs.at(0);
      expect_amount(leg.exit_price, 101.0);  // the short is bought back at price x (1 + 1/100)
      EXPECT_EQ(leg.reason, "reverse");
      EXPECT_TRUE(leg.market_exit);
      EXPECT_EQ(leg.exit_time, 120000);
      EXPECT_EQ(c.trades[0].bars_held, 3);
    }
  }

  // A short entry against an open long sells it below the price.
  BookRun<N> run(run_config<N>({{"reverse_enabled", true}, {"slippage_pct", 1}}));
  add_leg(run.cells.long_pos, {.qty = 1, .price = 90}, run.cells.eps);
  EXPECT_TRUE(run.book.allow_entry(Side::Short, num<N>(100), 1, 1));
  expect_amount(run.cells.trades.at(0).exit_legs.at(0).exit_price, 99.0);
}

}  // namespace
}  // namespace vexlo::backtest::book

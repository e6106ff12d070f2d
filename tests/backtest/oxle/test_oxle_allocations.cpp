// Allocations of the Oxle bar loop (the counting allocator of
// test_allocations.cpp replaces operator new for the whole test program): a
// position held from an early bar to the end, with its stop, funding and
// margin tests and both order rules evaluated at every close. Nothing in the
// loop allocates per bar: the phases, the rules, the queues and the refresh of
// a runtime state that nothing reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../../allocation_count.h"
#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/step_phases.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

const std::string HOLD = R"(script(name='Hold', kind=strategy, version=2)
bar:
fast = ema(close, 12)
slow = ema(close, 26)
trade(when=fast > slow, enter=long, stoploss=close * 0.5)
trade(when=close < 1, exit=long)
)";

class OxleAllocations : public OxleDriverTest {
 protected:
  // Allocations of the loop alone, after the run's setup.
  long loop_allocations(int bars) {
    const Json rows = candles(bars);
    const BacktestConfig cfg = config_with(
        Json{{"maintenance_margin_pct", 0.01}, {"funding_rate_per_bar", 0.0001}, {"commission_pct", 0.06}});
    const Json strategy = payload(HOLD);
    const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
    const auto run = open_oxle_run<double>(rows, args);
    LoopState loop;
    StepScratch<double> scratch;
    auto phases = [&](const LoopStep& step) {
      const StepPrices<double> prices = opening_phase(*run, step, scratch);
      closing_phase(*run, step, prices, scratch);
    };
    const long before = static_cast<long>(vexlo::testing::allocation_count());
    run_bar_loop<double>(*run, loop, nullptr, phases);
    const long used = static_cast<long>(vexlo::testing::allocation_count()) - before;
    EXPECT_GT(run->cells.long_pos.qty, 0.0);
    EXPECT_EQ(run->cells.trades.size(), 0u);
    return used;
  }
};

TEST_F(OxleAllocations, DoublePathAllocatesNothingPerBar) {
  loop_allocations(1000);  // the process's first run fills its lasting caches
  const long short_run = loop_allocations(1000);
  const long long_run = loop_allocations(4000);
  EXPECT_EQ(long_run, short_run) << "per bar: " << static_cast<double>(long_run - short_run) / 3000.0;
}

const std::string SWING = SWING_STRATEGY;

struct LoopCount {
  long allocations;
  std::size_t trades;
};

LoopCount swing_loop(int bars) {
  const Json rows = wave_candles(bars);
  const BacktestConfig cfg = config_with(Json{{"commission_pct", 0.06}, {"reverse_enabled", true}});
  const Json strategy = payload(SWING);
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  const auto run = open_oxle_run<double>(rows, args);
  run->cells.trades.reserve(static_cast<std::size_t>(bars));
  LoopState loop;
  StepScratch<double> scratch;
  auto phases = [&](const LoopStep& step) {
    const StepPrices<double> prices = opening_phase(*run, step, scratch);
    closing_phase(*run, step, prices, scratch);
  };
  const long before = static_cast<long>(vexlo::testing::allocation_count());
  run_bar_loop<double>(*run, loop, nullptr, phases);
  return {static_cast<long>(vexlo::testing::allocation_count()) - before, run->cells.trades.size()};
}

// With room for the trade list made up front, twice the bars (and so twice the
// entries, reversals, stops and takes) cost not one allocation more.
TEST_F(OxleAllocations, ATradingLoopAllocatesNothingPerBarOrTrade) {
  swing_loop(2000);
  const LoopCount two = swing_loop(2000);
  const LoopCount four = swing_loop(4000);
  ASSERT_GT(two.trades, 60u);
  ASSERT_GT(four.trades, two.trades + 60);
  EXPECT_EQ(four.allocations, two.allocations)
      << "per bar: " << static_cast<double>(four.allocations - two.allocations) / 2000.0;
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

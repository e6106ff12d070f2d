// A series builtin written inline in a trade's condition runs as the same call
// named first: the bar loop's per-bar cache clears must not make it recompute
// (and count) its whole series at every bar, and a call over a name the bar
// loop rewrites must still see each bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

// Long enough that one whole series per bar overflows the cached-cell limit.
constexpr int LONG_RUN_BARS = 5'000;

// Two waves of different lengths over a slow drift, so averages of different
// lengths cross many times.
Json waving_candles(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = 100.0 + 10.0 * std::sin(i * 0.05) + 3.0 * std::sin(i * 0.37) + 0.001 * i;
    const double o = c - 0.5 * std::cos(i * 0.11);
    rows.push_back(Json{{"time", std::int64_t{3'600'000} * i},
                        {"open", o},
                        {"high", std::max(o, c) + 1.0},
                        {"low", std::min(o, c) - 1.0},
                        {"close", c},
                        {"volume", 10.0 + i % 7}});
  }
  return rows;
}

class InlineSeriesConditions : public OxleDriverTest {
 protected:
  OxleBacktestOutcome run(const Json& rows, const std::string& code) {
    cfg_ = std::make_unique<BacktestConfig>(config_with(Json::object()));
    strategy_ = payload(code);
    const OxleBacktestArgs args{.cfg = *cfg_, .strategy = strategy_};
    return run_oxle_backtest(rows, args);
  }

  // The two scripts differ in their source alone: it and its digest are dropped.
  static void expect_same_run(OxleBacktestOutcome inline_run, OxleBacktestOutcome named_run,
                              const std::string& label) {
    ASSERT_FALSE(named_run.result["trades"].empty()) << label;
    inline_run.result["executionIdentity"].erase("sourceSha256");
    named_run.result["executionIdentity"].erase("sourceSha256");
    inline_run.meta.erase("code");
    named_run.meta.erase("code");
    EXPECT_EQ(inline_run.result, named_run.result) << label;
    EXPECT_EQ(inline_run.meta, named_run.meta) << label;
  }

  std::unique_ptr<BacktestConfig> cfg_;
  Json strategy_;
};

const std::string HEADER = R"(script(name='Cross', kind=strategy, version=2)
param fast_len = int(9, min=1)
param slow_len = int(21, min=2)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
guard ready = bar_index() >= slow_len
rule cross_long:
  require ready
  require cross_over(fast, slow)
trade(when=cross_long, enter=long, size=pct(10))
)";

struct InlineCase {
  const char* label;
  std::string inline_code;
  std::string named_code;
};

TEST_F(InlineSeriesConditions, InlineCallRunsAsTheNamedCall) {
  const InlineCase cases[] = {
      {"cross_under (run cache)", HEADER + "trade(when=ready and cross_under(fast, slow), exit=long)\n",
       HEADER + "crossed_down = cross_under(fast, slow)\ntrade(when=ready and crossed_down, exit=long)\n"},
      {"sma (stable when its source is)",
       R"(script(name='Sma', kind=strategy, version=2)
bar:
trade(when=sma(close, 5) > sma(close, 20), enter=long)
trade(when=sma(close, 5) < sma(close, 20), exit=long)
)",
       R"(script(name='Sma', kind=strategy, version=2)
bar:
short_avg = sma(close, 5)
long_avg = sma(close, 20)
trade(when=short_avg > long_avg, enter=long)
trade(when=short_avg < long_avg, exit=long)
)"},
      {"highest and barssince (run cache, other families)",
       R"(script(name='Break', kind=strategy, version=2)
bar:
trade(when=bar_index() > 30 and close >= highest(close, 30), enter=long)
trade(when=barssince(close <= lowest(close, 10)) == 0, exit=long)
)",
       R"(script(name='Break', kind=strategy, version=2)
bar:
top = highest(close, 30)
since_low = barssince(close <= lowest(close, 10))
trade(when=bar_index() > 30 and close >= top, enter=long)
trade(when=since_low == 0, exit=long)
)"},
  };
  const Json rows = waving_candles(LONG_RUN_BARS);
  for (const InlineCase& c : cases) {
    OxleBacktestOutcome named_run = run(rows, c.named_code);
    try {
      expect_same_run(run(rows, c.inline_code), std::move(named_run), c.label);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.label << ": " << e.what();
    }
  }
}

// A series call over a name the bar loop rewrites from the position must be
// worked afresh at each bar: held from the first bar it would never fire.
TEST_F(InlineSeriesConditions, CallOverRuntimeNameSeesEachBar) {
  const Json rows = waving_candles(60);
  const std::string inline_code = R"(script(name='Held', kind=strategy, version=2)
bar:
held = position_qty(long)
trade(when=bar_index() == 10, enter=long)
trade(when=cross_over(held, 0), exit=long)
)";
  const std::string named_code = R"(script(name='Held', kind=strategy, version=2)
bar:
held = position_qty(long)
opened = cross_over(held, 0)
trade(when=bar_index() == 10, enter=long)
trade(when=opened, exit=long)
)";
  OxleBacktestOutcome inline_run = run(rows, inline_code);
  const Json& trades = inline_run.result["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["reason"], "exit");
  expect_same_run(std::move(inline_run), run(rows, named_code), "position_qty");
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

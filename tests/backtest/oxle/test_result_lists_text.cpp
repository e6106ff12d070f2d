// Runs whose result lists are handed on as splices (lists_as_text) write the
// very bytes of the same runs' result trees: finalised, checkpoint, research
// window and exact profile cases, and a swing strategy with stops, takes and
// reversals over a few thousand candles. A run after another on the same
// thread fills its lists in the storage the first run handed back, and must
// write what the same run writes on a fresh thread.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/result_text.h"
#include "common/errors.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

const std::string SWING = R"(script(name='Swing', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
trade(when=cross_over(fast, slow), enter=long, stop=close - 1.5 * range, take=close + 2 * range, tag='up')
trade(when=cross_under(fast, slow), enter=short, stop=close + 1.5 * range, take=close - 2 * range)
)";

struct Case {
  const char* name;
  Json overrides;
  bool finalize;
  std::int64_t decision_start;
  int bars;
};

class ResultListsText : public OxleDriverTest {};

TEST_F(ResultListsText, ARunGivingItsListsAsTextWritesTheBytesOfItsTree) {
  const Json costs = {{"commission_pct", 0.06}, {"slippage_pct", 0.05}, {"reverse_enabled", true}};
  Json exact = costs;
  exact["arithmetic_profile"] = "decimal-origin-rational-1";
  const Case cases[] = {
      {"finalised", costs, true, 0, 3000},
      {"checkpoint", costs, false, 0, 3000},
      {"research window", costs, true, 400, 3000},
      {"exact profile", exact, true, 0, 600},
      {"exact checkpoint", exact, false, 0, 600},
      {"capital depletion", costs, true, 0, 1500},
  };
  const Json strategy = payload(SWING);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool depletes = std::string(c.name) == "capital depletion";
    const Json rows = wave_candles(c.bars, 3'600'000, depletes);
    const BacktestConfig cfg = config_with(c.overrides);
    OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
    args.finalize = c.finalize;
    args.decision_start_index = c.decision_start;
    const OxleBacktestOutcome tree = run_oxle_backtest(rows, args);
    args.lists_as_text = true;
    const OxleBacktestOutcome text = run_oxle_backtest(rows, args);
    ASSERT_EQ(text.lists.size(), 2u);
    ASSERT_TRUE(tree.result["trades"].is_array());
    EXPECT_GT(tree.result["trades"].size(), 20u);
    EXPECT_TRUE(text.result["equity"].is_binary());
    EXPECT_EQ(text.meta, tree.meta);
    EXPECT_EQ(tree.result.contains("capitalDepletion"), depletes);
    for (const JsonWriteOptions& options : {JsonWriteOptions{}, JsonWriteOptions{.ensure_ascii = true}}) {
      EXPECT_EQ(write_json(text.result, options), write_json(tree.result, options));
    }
  }
}

// The placeholders name the outcome's lists: written once those are gone, a
// result fails plainly rather than reading freed records.
TEST_F(ResultListsText, APlaceholderWrittenAfterItsListsAreGoneFails) {
  const Json rows = wave_candles(200);
  const BacktestConfig cfg = config_with(Json::object());
  const Json strategy = payload(SWING);
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.lists_as_text = true;
  Json result;
  {
    const OxleBacktestOutcome out = run_oxle_backtest(rows, args);
    result = out.result;
    EXPECT_NO_THROW(write_json(result));
  }
  EXPECT_THROW(write_json(result), RuntimeFailure);
}

struct Written {
  std::string result;
  std::string meta;
  std::size_t trades = 0;
  // Lists as text only: where the lists are stored and how much room they have.
  const void* equity_storage = nullptr;
  const void* trade_storage = nullptr;
  std::size_t equity_capacity = 0;
  std::size_t trade_capacity = 0;
};

template <RunNumber N>
void note_storage(const OxleBacktestOutcome& out, Written& written) {
  const auto equity = std::dynamic_pointer_cast<const EquitySplice<N>>(out.lists.at(0));
  const auto list = std::dynamic_pointer_cast<const TradesSplice<N>>(out.lists.at(1));
  if (!equity || !list) return;
  written.equity_storage = equity->points().data();
  written.trade_storage = list->trades().data();
  written.equity_capacity = equity->points().capacity();
  written.trade_capacity = list->trades().capacity();
}

Written run_written(const Json& rows, const Json& overrides, bool lists_as_text) {
  const BacktestConfig cfg = config_with(overrides);
  const Json strategy = payload(SWING);
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.lists_as_text = lists_as_text;
  const OxleBacktestOutcome out = run_oxle_backtest(rows, args);
  Written written{.result = write_json(out.result), .meta = write_json(out.meta)};
  if (lists_as_text) {
    note_storage<double>(out, written);
    note_storage<Exact>(out, written);
  }
  const Json parsed = Json::parse(written.result);
  written.trades = parsed.at("trades").size();
  return written;
}

template <class F>
void on_fresh_thread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

TEST_F(ResultListsText, ARunAfterAnotherWritesWhatItWritesOnAFreshThread) {
  const Json costs = {{"commission_pct", 0.06}, {"slippage_pct", 0.05}, {"reverse_enabled", true}};
  Json exact = costs;
  exact["arithmetic_profile"] = "decimal-origin-rational-1";
  struct Case {
    const char* name;
    Json overrides;
    bool lists_as_text;
    int first_bars;
    int bars;
  };
  const Case cases[] = {
      {"lists as text", costs, true, 7000, 5000},
      {"lists in the tree", costs, false, 7000, 5000},
      {"exact, lists as text", exact, true, 2600, 2200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json first_rows = wave_candles(c.first_bars, 900'000);
    const Json rows = wave_candles(c.bars);
    Written alone;
    on_fresh_thread([&] { alone = run_written(rows, c.overrides, c.lists_as_text); });
    Written first;
    Written after;
    on_fresh_thread([&] {
      first = run_written(first_rows, c.overrides, c.lists_as_text);
      after = run_written(rows, c.overrides, c.lists_as_text);
    });
    ASSERT_GT(first.trades, after.trades);  // stale records past the second run's would show
    ASSERT_GT(after.trades, 100u);
    if (c.lists_as_text) {
      // The second run wrote into the first run's storage, with the room the first run made.
      EXPECT_EQ(after.equity_storage, first.equity_storage);
      EXPECT_EQ(after.equity_capacity, first.equity_capacity);
      EXPECT_EQ(after.trade_storage, first.trade_storage);
      EXPECT_EQ(after.trade_capacity, first.trade_capacity);
    }
    EXPECT_EQ(after.meta, alone.meta);
    EXPECT_EQ(after.result, alone.result);
  }
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

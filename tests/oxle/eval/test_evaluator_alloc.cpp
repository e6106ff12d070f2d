// Evaluating a cached expression over every bar allocates nothing per bar: the
// counting global allocator shows it (only the differences around one pass are
// read).
#include "../../counting_allocator.h"

#include <gtest/gtest.h>

#include "evaluator_fixture.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "program_eval_fixture.h"

namespace vexlo::oxle {
namespace {

Column walk(std::size_t n, double start, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i % 17) + 0.01 * static_cast<double>(i);
  return Column::numbers(std::move(v));
}

// Allocations of one pass over every bar, after a first pass that built the
// plan and filled the caches.
std::size_t allocations_of_cached_pass(std::size_t bars, std::string_view text) {
  testing::Eval e({{"open", walk(bars, 10, 0.5)}, {"high", walk(bars, 12, 0.5)}, {"low", walk(bars, 8, 0.5)},
                   {"close", walk(bars, 11, 0.4)}});
  const ExprPtr node = e.parse(text);
  for (std::int64_t i = 0; i < e.ctx->length; ++i) (void)_eval_expr(node, i, *e.ctx);
  const std::size_t before = vexlo::testing::allocation_count();
  for (std::int64_t i = 0; i < e.ctx->length; ++i) (void)_eval_expr(node, i, *e.ctx);
  return vexlo::testing::allocation_count() - before;
}

TEST(EvaluatorAllocations, ACachedExpressionAllocatesNothingPerBar) {
  for (std::string_view text : {"(close - open) / (high - low) > 0.5 and close > sma(close, 14)",
                                "ema(close, 12) - ema(close, 26)", "rsi(close, 14) < 70",
                                "if(cross_up(close, sma(close, 5)), highest(high, 10), lowest(low, 10))",
                                "lag(close, 3) - prev(close) + change(close) * sum(close, 7)"}) {
    EXPECT_EQ(allocations_of_cached_pass(300, text), 0u) << text;
    EXPECT_EQ(allocations_of_cached_pass(3000, text), 0u) << text;
  }
}

TEST(EvaluatorAllocations, ATupleItemIsReadWithoutBuildingTheTuple) {
  testing::Eval e({{"close", walk(2000, 11, 0.4)}});
  const ExprPtr macd = e.parse("macd(close)");
  for (std::int64_t i = 0; i < e.ctx->length; ++i) (void)evaluate_tuple_item(macd, 1, i, *e.ctx);
  const std::size_t before = vexlo::testing::allocation_count();
  for (std::int64_t i = 0; i < e.ctx->length; ++i) (void)evaluate_tuple_item(macd, 2, i, *e.ctx);
  EXPECT_EQ(vexlo::testing::allocation_count() - before, 0u);
}

}  // namespace
}  // namespace vexlo::oxle

namespace vexlo::oxle {
namespace {

// Allocations of one evaluate_oxle run over `bars` candles (made beforehand).
std::size_t allocations_of_run(const OxleProgram& program, std::size_t bars) {
  std::vector<double> closes(bars);
  for (std::size_t i = 0; i < bars; ++i) closes[i] = 100.0 + static_cast<double>(i % 23) - 0.1 * static_cast<double>(i % 7);
  const ValueList rows = testing::candles_of(closes);
  const std::size_t before = vexlo::testing::allocation_count();
  (void)evaluate_oxle(program, rows);
  return vexlo::testing::allocation_count() - before;
}

// A run over four times the bars makes as many allocations: nothing per bar.
TEST(ProgramAllocations, CalcCallsAndTupleAssignmentsAllocateNothingPerBar) {
  install_placeholder_services();
  constexpr const char* HEADER = "script(name='A', version=1)\n";
  constexpr const char* KEEP = "keep count = 0\n";
  constexpr const char* SET = "set count = count + 1\n";
  constexpr const char* TWICE = "calc twice(a):\n  return a * 2\n";
  constexpr const char* SPREAD = "calc spread(a):\n  b = a * 2\n  c = b - a\n  d = c + count\n  return d\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"calc call", std::string(HEADER) + TWICE + "bar:\ny = twice(close)\n"},
      {"calc call after a keep", std::string(HEADER) + KEEP + TWICE + "bar:\n" + SET + "y = twice(close)\n"},
      {"three-statement calc after a keep", std::string(HEADER) + KEEP + SPREAD + "bar:\n" + SET + "y = spread(close)\n"},
      {"arithmetic after a keep",
       std::string(HEADER) + KEEP + "bar:\n" + SET + "y = -(close - count) / (close * 2 + 1)\n"},
      {"macd tuple", std::string(HEADER) + "bar:\nm, s, h = macd(close)\n"},
      {"macd tuple after a keep", std::string(HEADER) + KEEP + "bar:\n" + SET + "m, s, h = macd(close)\n"},
      {"calc tuple after a keep",
       std::string(HEADER) + KEEP + "calc two(a):\n  return a, a + count\nbar:\n" + SET + "p, q = two(close)\n"},
  };
  for (const Case& c : cases) {
    const OxleProgram program = parse_oxle(c.text);
    (void)allocations_of_run(program, 50);  // first-use memos out of the way
    EXPECT_EQ(allocations_of_run(program, 1200), allocations_of_run(program, 300)) << c.name;
  }
}

// The same over candle columns, on the column path of the plain derive pass
// and on the per-bar path beside it.
std::size_t allocations_of_column_run(const OxleProgram& program, std::size_t bars, bool column_paths) {
  CandleColumns candles;
  candles.reserve(bars);
  for (std::size_t i = 0; i < bars; ++i) {
    const double c = 100.0 + static_cast<double>(i % 23) - 0.1 * static_cast<double>(i % 7);
    candles.push_back(static_cast<std::int64_t>(i) * 60000, c, c + 1.0, c - 1.0, c, 1.0);
  }
  OxleEvalOptions options;
  options.column_paths = column_paths;
  const std::size_t before = vexlo::testing::allocation_count();
  (void)evaluate_oxle(program, std::move(candles), options);
  return vexlo::testing::allocation_count() - before;
}

TEST(ProgramAllocations, ColumnAndPerBarDerivesAllocateNothingPerBar) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(
      "script(name='C', version=1)\nparam len = int(14)\nbar:\nfast = ema(close, 12)\nstrength = rsi(close, len)\n"
      "range = atr(len)\nratio = (close - open) / (high - low)\nflag up = fast > close\n"
      "spread = ema(close, 12) - ema(close, 26)\nmath = abs(close - open) + sqrt(volume) * round(high / low)\n");
  // Averages over candle columns worked side by side.
  const OxleProgram averages = parse_oxle(
      "script(name='A', version=1)\nbar:\nfast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\n"
      "range = atr(14)\nslow_range = wilder(high, 20)\n");
  for (const OxleProgram* p : {&program, &averages}) {
    for (const bool column_paths : {true, false}) {
      (void)allocations_of_column_run(*p, 50, column_paths);
      EXPECT_EQ(allocations_of_column_run(*p, 1200, column_paths), allocations_of_column_run(*p, 300, column_paths))
          << column_paths;
    }
  }
}

// Rules over whole conditions: events are decided in place, numbers worked
// without their plans, so neither a bar nor a fired bar allocates (the test
// candles fire both rules every 23 bars).
TEST(ProgramAllocations, RulesOverWholeConditionsAllocateNothingPerBarOrEvent) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(
      "script(name='Cross', kind=strategy, version=1)\nbar:\n"
      "fast = ema(close, 3)\nslow = ema(close, 8)\nrange = atr(5)\n"
      "trade(when=fast > slow and close > open - 5, enter=long, stop=close - 2 * range, take=close + range, "
      "tag='t')\ntrade(when=fast < slow, exit=long)\n");
  (void)allocations_of_column_run(program, 1200, true);  // first-use memos and stored buffers at full size
  const std::size_t few = allocations_of_column_run(program, 300, true);
  EXPECT_EQ(allocations_of_column_run(program, 1200, true), few);
  // The events are there to be made.
  CandleColumns candles;
  for (std::size_t i = 0; i < 300; ++i) {
    const double c = 100.0 + static_cast<double>(i % 23) - 0.1 * static_cast<double>(i % 7);
    candles.push_back(static_cast<std::int64_t>(i) * 60000, c, c + 1.0, c - 1.0, c, 1.0);
  }
  EXPECT_GT(evaluate_oxle(program, std::move(candles)).events_by_index.events().size(), 20U);
}

}  // namespace
}  // namespace vexlo::oxle

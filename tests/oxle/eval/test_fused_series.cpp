// Recursive averages of several statements worked in one loop: the same bits,
// steps, cells and kernel work as each call working its own; only runs of
// them from the first statement, and never past the cache limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "oxle/eval/builtins/fused_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "program_eval_fixture.h"
#include "result_compare.h"

namespace vexlo::oxle {
namespace {

using namespace testing;

constexpr double INF = std::numeric_limits<double>::infinity();

// Prices with a missing close, a NaN close, an infinite high and a gap in the
// low, so the averages restart and skip.
std::unique_ptr<Eval> awkward_eval() {
  std::vector<double> close, high, low;
  for (int i = 0; i < 90; ++i) {
    const double c = 40.0 + std::sin(i * 0.7) * 3.0 + i * 0.1;
    close.push_back(i == 9 ? NaN : c);
    high.push_back(i == 31 ? INF : c + 1.5);
    low.push_back(i == 50 ? NaN : c - 1.0 - (i % 3));
  }
  std::vector<std::uint8_t> close_missing(close.size(), 0);
  close_missing[20] = 1;
  std::vector<std::uint8_t> low_missing(low.size(), 0);
  low_missing[50] = 1;
  auto e = std::make_unique<Eval>(std::initializer_list<SeriesTable::Entry>{
      {"close", Column::numbers(close, close_missing)},
      {"high", Column::numbers(high)},
      {"low", Column::numbers(low, low_missing)}});
  e->ctx->length = 90;
  e->ctx->stable_series_names = std::make_shared<NameSet>(NameSet{"close", "high", "low"});
  return e;
}

// n bars that settle, then a missing close, a NaN high, an infinite low, a
// close change too large for a double (rsi's gain is infinite) and a missing
// previous close (atr's range is high - low alone), each after every average
// of period up to 8 is seeded; short series end before some of them.
std::unique_ptr<Eval> late_gaps_eval(int n) {
  std::vector<double> close, high, low;
  std::vector<std::uint8_t> close_missing(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const double c = 40.0 + std::sin(i * 0.9) * 3.0 + i * 0.1;
    close.push_back(i == 30 ? 1.7e308 : i == 31 ? -1.7e308 : c);
    high.push_back(i == 24 ? NaN : c + 1.5 + (i % 4) * 0.25);
    low.push_back(i == 27 ? -INF : c - 1.0 - (i % 3));
    if (i == 12 || i == 40) close_missing[static_cast<std::size_t>(i)] = 1;
  }
  auto e = std::make_unique<Eval>(std::initializer_list<SeriesTable::Entry>{
      {"close", Column::numbers(close, close_missing)}, {"high", Column::numbers(high)}, {"low", Column::numbers(low)}});
  e->ctx->length = n;
  e->ctx->stable_series_names = std::make_shared<NameSet>(NameSet{"close", "high", "low"});
  return e;
}

std::vector<OxleAssignment> statements(const Eval& e, const std::vector<std::string>& exprs) {
  std::vector<OxleAssignment> out;
  for (std::size_t k = 0; k < exprs.size(); ++k) {
    OxleAssignment a;
    a.names = {"s" + std::to_string(k)};
    a.expr = e.parse(exprs[k]);
    out.push_back(std::move(a));
  }
  return out;
}

void expect_same_bits(const std::vector<Value>& a, const std::vector<Value>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(a[i].is_null(), b[i].is_null());
    if (a[i].is_null()) continue;
    const double x = a[i].as_double();
    const double y = b[i].as_double();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << x << " vs " << y;
  }
}

// Works `exprs` in one loop in `fused` and each call alone in `alone`: the
// same bits, steps, cells and kernel work; `worked` results fused.
void expect_same_as_alone(Eval& fused, Eval& alone, const std::vector<std::string>& exprs, std::size_t worked) {
  const auto n = static_cast<std::int64_t>(fused.ctx->length);
  const std::vector<OxleAssignment> run = statements(fused, exprs);
  EXPECT_EQ(prefill_stepped_series(run, *fused.ctx), worked);
  // Worked already: a second time finds nothing to do.
  EXPECT_EQ(prefill_stepped_series(run, *fused.ctx), 0U);
  for (const OxleAssignment& a : run) {
    SCOPED_TRACE(exprs[&a - run.data()]);
    std::vector<Value> x;
    std::vector<Value> y;
    const std::int64_t fused_steps = fused.steps([&] {
      for (std::int64_t i = 0; i < n; ++i) x.push_back(fused.at(a.expr, i));
    });
    const ExprPtr own = alone.parse(exprs[&a - run.data()]);
    const std::int64_t alone_steps = alone.steps([&] {
      for (std::int64_t i = 0; i < n; ++i) y.push_back(alone.at(own, i));
    });
    EXPECT_EQ(fused_steps, alone_steps);
    expect_same_bits(x, y);
  }
  EXPECT_EQ(fused.ctx->budget->series_cells(), alone.ctx->budget->series_cells());
  EXPECT_EQ(fused.ctx->budget->kernel_work(), alone.ctx->budget->kernel_work());
}

// Each mix of calls worked together over each length of `make(n)`'s series,
// against each call alone over a series of its own.
template <class Make>
void expect_mixes_same_as_alone(const std::vector<std::vector<std::string>>& mixes, std::initializer_list<int> lengths,
                                Make make) {
  for (const int n : lengths) {
    for (const std::vector<std::string>& mix : mixes) {
      SCOPED_TRACE(::testing::Message() << n << " bars, " << mix[0] << " ...");
      auto fused = make(n);
      auto alone = make(n);
      expect_same_as_alone(*fused, *alone, mix, mix.size());
    }
  }
}

TEST(FusedSeries, ColumnsStepsAndCountsMatchEachCallAlone) {
  // Five distinct results before the first statement that is no such call.
  auto fused = awkward_eval();
  auto alone = awkward_eval();
  expect_same_as_alone(*fused, *alone,
                       {"ema(close, 3)", "rsi(close, 4)", "atr(5)", "wilder(high, 2)", "ema(close, 3)", "rma(low, 6)",
                        "close + 1", "ema(low, 2)"},
                       5);
}

// The mixes with loops of their own, whose bars past every warm-up take the
// bare recurrences: gaps after the warm-up, periods of 1 and longer than the
// series, series shorter than a warm-up.
TEST(FusedSeries, CountedLoopsMatchEachCallAloneAfterTheWarmUp) {
  const std::vector<std::vector<std::string>> mixes = {
      {"ema(close, 3)", "ema(high, 5)", "rsi(close, 4)", "atr(6)"},
      {"ema(close, 1)", "ema(low, 1)", "rsi(close, 1)", "atr(1)", "rma(high, 1)"},
      {"ema(close, 8)", "rsi(low, 2)"},
      {"rma(low, 3)", "atr(2)"},
      {"ema(close, 2)", "rsi(close, 500)", "atr(3)"},
      {"ema(close, 300)", "ema(close, 400)", "rma(close, 200)", "rsi(high, 100)", "atr(100)"},
  };
  expect_mixes_same_as_alone(mixes, {1, 2, 5, 29, 64}, late_gaps_eval);
}

// Series long enough for blocks of bars that are stepped without a test per
// bar (1,024 at a time once every average is seeded). Block 1 is clean and
// rising (no loss since the seed: rsi 100); block 2 has a gap on its first
// bar, block 3 is clean but for a gap on its last bar; block 4 has a NaN
// high, an infinite low and a price over half the largest double (stepped
// bar by bar); block 5 is clean, then closes of alternating sign near that
// limit overflow the gain averages (rsi missing, the averages going on from
// infinity). Missing masks on close and low, none on high.
std::unique_ptr<Eval> long_eval(int n) {
  std::vector<double> close, high, low;
  std::vector<std::uint8_t> close_missing(static_cast<std::size_t>(n), 0);
  std::vector<std::uint8_t> low_missing(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    double c = i < 2000 ? 100.0 + i * 0.01 : 110.0 + std::sin(i * 0.37) * 4.0 + std::cos(i * 0.11) * 2.0;
    if (i == 4700) c = 1.0e308;
    if (n > 5500 && i >= n - 300) c = (i % 2 == 0 ? 1.0 : -1.0) * 8.9e307;
    close.push_back(c);
    high.push_back(i == 4500 ? NaN : c + 1.5 + (i % 5) * 0.25);
    low.push_back(i == 4600 ? -INF : c - 1.0 - (i % 3) * 0.5);
  }
  for (const int gap : {2048, 4095}) {
    if (gap < n) close_missing[static_cast<std::size_t>(gap)] = 1;
  }
  if (n > 4200) low_missing[4200] = 1;
  auto e = std::make_unique<Eval>(std::initializer_list<SeriesTable::Entry>{
      {"close", Column::numbers(close, close_missing)},
      {"high", Column::numbers(high)},
      {"low", Column::numbers(low, low_missing)}});
  e->ctx->length = n;
  e->ctx->stable_series_names = std::make_shared<NameSet>(NameSet{"close", "high", "low"});
  return e;
}

TEST(FusedSeries, SteadyBlocksMatchEachCallAlone) {
  const std::vector<std::vector<std::string>> mixes = {
      {"ema(close, 12)", "ema(close, 26)", "rsi(close, 14)", "atr(14)"},
      {"ema(close, 3)", "ema(high, 5)", "rma(low, 4)", "rsi(close, 4)", "atr(6)"},
      {"ema(close, 1)", "rsi(close, 1)", "atr(1)"},
      {"rma(low, 3)", "atr(2)"},
      {"ema(low, 7)", "rsi(high, 9)"},
      {"ema(close, 2000)", "rsi(close, 1100)", "atr(3)"},
  };
  expect_mixes_same_as_alone(mixes, {1025, 2049, 3000, 4096, 6000}, long_eval);
}

TEST(FusedSeries, OnlyRunsOfTwoOrMoreFromTheFirstStatement) {
  auto e = awkward_eval();
  // The run ends at the first statement that is no such call.
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"close * 2", "ema(close, 3)", "rsi(close, 3)"}), *e->ctx), 0U);
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"ema(close, 3)", "sma(close, 3)", "rsi(close, 3)"}), *e->ctx),
            0U);
  // A period that is not a literal, a source that is not a column, an extra
  // argument: each call works its own.
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"ema(close, 1 + 2)", "rsi(close, 3)"}), *e->ctx), 0U);
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"ema(close * 2, 3)", "rsi(close, 3)"}), *e->ctx), 0U);
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"atr(3, 4)", "rsi(close, 3)"}), *e->ctx), 0U);
  // A statement writing a column the run reads ends it.
  std::vector<OxleAssignment> writes = statements(*e, {"ema(close, 3)", "rsi(close, 3)"});
  writes[0].names = {"close"};
  EXPECT_EQ(prefill_stepped_series(writes, *e->ctx), 0U);
  // The same call twice is one result.
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"ema(close, 3)", "ema(close, 3.5)"}), *e->ctx), 0U);
  EXPECT_EQ(prefill_stepped_series(statements(*e, {"ema(close, 3)", "ema(high, 3)"}), *e->ctx), 2U);
}

TEST(FusedSeries, NothingIsWorkedWhereTheCellsWouldNotFit) {
  auto e = awkward_eval();
  // Room for one more result of 90 cells, not two: the first call then works
  // its own and the second raises the limit error it raises alone.
  e->ctx->budget->set_series_cells(OXLE_MAX_CACHED_SERIES_CELLS - 150);
  const std::vector<OxleAssignment> run = statements(*e, {"ema(close, 3)", "rsi(close, 3)"});
  EXPECT_EQ(prefill_stepped_series(run, *e->ctx), 0U);
  EXPECT_FALSE(e->at(run[0].expr, 5).is_null());
  EXPECT_THROW((void)e->at(run[1].expr, 5), OxleLimitError);
}

// Whole programs: the four indicators and runs broken by other statements
// over candles with gaps, both ways and on the bar-ordered path.
TEST(FusedSeries, ProgramsGiveTheSameBitsBothWays) {
  const OxleProgram program = program_of(
      "script(name='f', version=1)\nbar:\n"
      "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n"
      "mid = (high + low) / 2\nw = wilder(close, 5)\nw2 = rma(high, 3)\nagain = ema(close, 12)\n"
      "lone = rsi(low, 2)\n");
  std::vector<double> closes;
  for (int i = 0; i < 300; ++i) closes.push_back(100.0 + std::sin(i * 0.7) * 3.0 + i * 0.05);
  ValueList candles = candles_of(closes);
  for (std::size_t i = 0; i < candles.size(); i += 37) {
    std::vector<ValueMap::Entry> e;
    for (const auto& [k, v] : candles[i].as_map().entries()) e.emplace_back(k, k == "close" ? Value() : v);
    candles[i] = Value(ValueMap(std::move(e)));
  }
  OxleEvalOptions on;
  OxleEvalOptions off;
  off.column_paths = false;
  const OxleEvalResult a = evaluate_oxle(program, candles, on);
  expect_same_result(a, evaluate_oxle(program, candles, off));
  OxleProgram ordered = program;
  ordered.bar_ordered = true;
  expect_same_result(a, evaluate_oxle(ordered, candles, off));
}

}  // namespace
}  // namespace vexlo::oxle

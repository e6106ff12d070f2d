// Candles handed in as columns give the result the same candles give as rows
// of maps, and the one-pass row reader builds the columns the per-field
// writes always built.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/candle_columns.h"
#include "common/errors.h"
#include "oxle/eval/program/candle_input.h"
#include "program_eval_fixture.h"
#include "result_compare.h"

namespace vexlo::oxle {
namespace {

using namespace testing;

// n one-minute bars of a small deterministic walk.
CandleColumns walk_columns(std::size_t n) {
  CandleColumns c;
  c.reserve(n);
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double step = std::sin(static_cast<double>(i) * 0.7) * 1.5;
    const double open = price;
    price += step;
    c.push_back(static_cast<std::int64_t>(i) * MINUTE_MS, open, std::max(open, price) + 0.5,
                std::min(open, price) - 0.5, price, 10.0 + static_cast<double>(i % 7));
  }
  return c;
}

const char* const SCRIPTS[] = {
    "script(name='i', version=1)\nbar:\nfast = ema(close, 12)\nslow = ema(close, 26)\n"
    "strength = rsi(close, 14)\nrange = atr(14)\n",
    "script(name='s', kind=strategy, version=1)\nbar:\nfast = ema(close, 3)\nslow = sma(close, 5)\n"
    "signal up = fast > slow\nalert a = fast < slow\ntrade(when=up, enter=long)\ntrade(when=fast < slow, exit=long)\n",
    "script(name='k', version=1)\nkeep total = 0\nbar:\nset total = total + close\nm = total / (bar_index() + 1)\n",
    "script(name='h', version=1)\nstream h = ohlcv(timeframe='3m')\nbar:\na = h.close\nb = is_closed_bar()\n",
    "script(name='c', version=2)\nstream h = ohlcv(timeframe='2m')\nonbar:\na = h.close\nb = sma(close, 3)\n",
};

TEST(CandleInput, ColumnsGiveTheResultOfTheSameRows) {
  for (const char* script : SCRIPTS) {
    SCOPED_TRACE(script);
    const OxleProgram program = program_of(script);
    const CandleColumns columns = walk_columns(40);
    const OxleEvalResult from_rows = evaluate_oxle(program, candle_rows(columns));
    const OxleEvalResult from_columns = evaluate_oxle(program, CandleColumns(columns));
    expect_same_result(from_rows, from_columns);
  }
}

TEST(CandleInput, MissingFieldsAndFormingBarsReadAsTheirRows) {
  CandleColumns columns = walk_columns(6);
  columns.close_missing = {0, 1, 0, 0, 1, 0};
  columns.volume_missing = {1, 1, 1, 1, 1, 1};  // absent everywhere: an empty column
  columns.time_missing = {0, 0, 1, 0, 0, 0};
  columns.forming = {0, 0, 0, 0, 0, 1};
  const ValueList rows = candle_rows(columns);
  EXPECT_EQ(rows[1].as_map().find("close"), nullptr);
  EXPECT_EQ(rows[5].as_map().at("final"), Value(false));
  const OxleProgram program =
      program_of("script(name='m', version=1)\nbar:\na = close\nb = is_closed_bar()\nc = nz(volume, -1)\nd = time\n");
  const OxleEvalResult from_rows = evaluate_oxle(program, rows);
  const OxleEvalResult from_columns = evaluate_oxle(program, CandleColumns(columns));
  expect_same_result(from_rows, from_columns);
  EXPECT_EQ(values_of(series_of(from_columns, "b")).back(), Value(false));
  EXPECT_EQ(series_of(from_columns, "volume").kind(), ColumnKind::Empty);
}

TEST(CandleInput, TimesPastExactDoublesKeepCellsAsRowsDo) {
  CandleColumns columns = walk_columns(3);
  columns.time = {0, (std::int64_t{1} << 53) + 1, (std::int64_t{1} << 53) + 3};
  const OxleProgram program = program_of("script(name='t', version=1)\nbar:\na = time\n");
  const OxleEvalResult from_rows = evaluate_oxle(program, candle_rows(columns));
  const OxleEvalResult from_columns = evaluate_oxle(program, CandleColumns(columns));
  expect_same_result(from_rows, from_columns);
  EXPECT_EQ(series_of(from_columns, "time").kind(), ColumnKind::Values);
  EXPECT_EQ(series_of(from_columns, "time").at(std::size_t{1}), Value((std::int64_t{1} << 53) + 1));
}

TEST(CandleInput, ColumnsOfUnequalLengthAreRefused) {
  CandleColumns columns = walk_columns(4);
  columns.close.pop_back();
  const OxleProgram program = program_of("script(name='u', version=1)\nbar:\na = close\n");
  EXPECT_THROW(evaluate_oxle(program, CandleColumns(columns)), InvalidInputError);
  columns = walk_columns(4);
  columns.forming = {0, 1};
  EXPECT_THROW(evaluate_oxle(program, CandleColumns(columns)), InvalidInputError);
}

// The row reader keeps every field as per-cell writes kept it: one numeric
// kind gives a typed column, a change of kind or a text keeps cells.
TEST(CandleInput, RowReaderKeepsTheKindsOfPerCellWrites) {
  const ValueList rows = {
      Value(ValueMap{{"time", Value(0)}, {"open", Value(1)}, {"high", Value(true)}, {"close", Value(2.5)},
                     {"partial", Value(1)}, {"observedAt", Value(7)}}),
      Value(ValueMap{{"close", Value(3.5)}, {"time", Value(60000)}, {"open", Value(1.5)}, {"high", Value(false)},
                     {"low", Value("x")}}),
      Value(ValueMap{{"time", Value(120000)}, {"open", Value()}, {"complete", Value(false)}}),
  };
  const CandleSeries s = candle_series_from_rows(rows);
  const auto by_cells = [&](std::string_view key) {
    Column c = Column::missing(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Value* v = rows[i].as_map().find(key);
      if (v != nullptr && !v->is_null()) c.set(i, *v);
    }
    return c;
  };
  EXPECT_TRUE(same_entries(s.time, by_cells("time")));
  EXPECT_TRUE(same_entries(s.open, by_cells("open")));
  EXPECT_EQ(s.open.kind(), ColumnKind::Values);
  EXPECT_TRUE(same_entries(s.high, by_cells("high")));
  EXPECT_EQ(s.high.kind(), ColumnKind::Boolean);
  EXPECT_TRUE(same_entries(s.low, by_cells("low")));
  EXPECT_TRUE(same_entries(s.close, by_cells("close")));
  EXPECT_TRUE(same_entries(s.volume, by_cells("volume")));
  EXPECT_TRUE(same_entries(s.observed, by_cells("observedAt")));
  EXPECT_EQ(values_of(s.closed), (std::vector<Value>{Value(false), Value(true), Value(false)}));
  EXPECT_THROW(candle_series_from_rows(ValueList{Value(1)}), OxleError);
}

}  // namespace
}  // namespace vexlo::oxle

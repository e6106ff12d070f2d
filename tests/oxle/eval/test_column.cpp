#include "oxle/eval/core/column.h"

#include <gtest/gtest.h>

#include "test_evaluator.h"

#include <cmath>
#include <functional>

#include "common/errors.h"

namespace vexlo::oxle {
namespace {

TEST(Column, KindFollowsTheValuesAndEntriesReadBackAsWritten) {
  struct Case {
    std::vector<Value> values;
    ColumnKind kind;
  };
  const std::vector<Case> cases = {
      {{Value(), Value()}, ColumnKind::Empty},
      {{Value(1.5), Value(), Value(testing::QUIET_NAN)}, ColumnKind::Number},
      {{Value(std::int64_t{3}), Value()}, ColumnKind::Integer},
      {{Value(true), Value(false)}, ColumnKind::Boolean},
      {{Value(1.0), Value(std::int64_t{1})}, ColumnKind::Values},  // 1.0 and 1 must stay apart
      {{Value(true), Value(1.0)}, ColumnKind::Values},
      {{Value("x"), Value(2.0)}, ColumnKind::Values},
      {{Value(COLUMN_EXACT_INTEGER_LIMIT + 1)}, ColumnKind::Values},  // no exact double
      {{make_tuple_value({Value(1.0), Value(2.0)})}, ColumnKind::Values},
  };
  for (const Case& c : cases) {
    const Column column = Column::from_values(c.values);
    EXPECT_EQ(column.kind(), c.kind) << column.text();
    ASSERT_EQ(column.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(column.at(i), c.values[i]) << column.text() << " at " << i;
      EXPECT_EQ(column.at(i).kind(), c.values[i].kind()) << column.text() << " at " << i;
    }
  }
}

TEST(Column, FinishedVectorsKeepTheirKindOnlyWhereItFits) {
  const Column whole = Column::numbers_of_kind(ColumnKind::Integer, {3, 0}, {0, 1});
  EXPECT_EQ(whole.kind(), ColumnKind::Integer);
  EXPECT_EQ(whole.at(std::size_t{0}), Value(3));
  EXPECT_TRUE(whole.at(std::size_t{1}).is_null());
  // A fraction, or a whole number a double cannot hold exactly, keeps a number column.
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {3, 0.5}, {}).kind(), ColumnKind::Number);
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {0x1p60}, {}).kind(), ColumnKind::Number);
  const Column flags = Column::numbers_of_kind(ColumnKind::Boolean, {1, 0}, {});
  EXPECT_EQ(flags.at(std::size_t{0}), Value(true));
  EXPECT_EQ(flags.at(std::size_t{1}), Value(false));
  EXPECT_THROW(Column::numbers_of_kind(ColumnKind::Values, {1}, {}), RuntimeFailure);
}

TEST(Column, MissingAndNanStayApartInTheViewOfEveryKind) {
  const Column numbers = Column::from_values({Value(testing::QUIET_NAN), Value(), Value(2.0)});
  const Column cells = Column::from_values({Value(testing::QUIET_NAN), Value(), Value(2.0), Value("t"), Value(true)});
  for (const Column* column : {&numbers, &cells}) {
    const ColumnView view = column->view();
    EXPECT_FALSE(view.is_missing(0));  // NaN is a value a script computed
    EXPECT_FALSE(view.is_number(0));
    EXPECT_TRUE(view.is_missing(1));
    EXPECT_TRUE(view.is_number(2));
    EXPECT_EQ(view.values[2], 2.0);
    EXPECT_TRUE(std::isnan(column->at(std::size_t{0}).as_double()));
    EXPECT_TRUE(column->at(std::size_t{1}).is_null());
  }
  // The numeric reading of the other cells is _to_number's.
  const ColumnView view = cells.view();
  EXPECT_TRUE(view.is_missing(3));
  EXPECT_EQ(view.values[4], 1.0);
}

TEST(Column, WritesPromoteOnceAndReadsPastTheEndAreMissing) {
  Column column = Column::for_output(3);
  column.set_number(0, 4.0);
  EXPECT_EQ(column.kind(), ColumnKind::Number);
  column.set(1, Value("label"));
  EXPECT_EQ(column.kind(), ColumnKind::Values);
  EXPECT_EQ(column.at(std::size_t{0}), Value(4.0));
  EXPECT_EQ(column.at(std::size_t{1}), Value("label"));
  column.set_missing(1);
  EXPECT_TRUE(column.at(std::size_t{1}).is_null());
  EXPECT_TRUE(column.at(std::size_t{3}).is_null());
  EXPECT_TRUE(column.at(std::int64_t{-1}).is_null());
  EXPECT_THROW(column.set(3, Value(1.0)), RuntimeFailure);
}

TEST(Column, HandlesShareOneColumn) {
  Column a = Column::numbers({1.0, 2.0});
  Column b = a;
  const Column c = Column::numbers({1.0, 2.0});
  EXPECT_TRUE(same_column(a, b));
  EXPECT_FALSE(same_column(a, c));
  EXPECT_EQ(a, c);
  b.set_number(0, 9.0);  // a write is seen through every handle
  EXPECT_EQ(a.at(std::size_t{0}), Value(9.0));
  EXPECT_NE(a, c);
}

TEST(Column, KernelOutputSpansCoverTheColumn) {
  Column column = Column::for_output(2);
  ColumnOut out = column.out();
  ASSERT_EQ(out.size(), 2U);
  out.set(0, 1.25);
  out.set_missing(1);
  EXPECT_EQ(column.at(std::size_t{0}), Value(1.25));
  EXPECT_TRUE(column.at(std::size_t{1}).is_null());
  // A mask of the wrong length is a caller fault.
  EXPECT_THROW(Column::numbers({1.0}, {0, 0}), RuntimeFailure);
}

// Dropped columns lend their storage to the next column of the thread; a
// column still held keeps its own, and entries read back as written.
TEST(Column, StorageIsReusedOnlyOnceNoColumnHoldsIt) {
  constexpr std::size_t N = 50021;  // a length no other test uses
  const double* first = nullptr;
  {
    const Column dropped = Column::missing(N);
    first = dropped.view().values.data();
  }
  Column held = Column::missing(N);
  EXPECT_EQ(held.view().values.data(), first);  // the dropped column's storage
  std::vector<double> more = column_values_buffer(N);
  EXPECT_NE(more.data(), held.view().values.data());
  EXPECT_EQ(more.size(), N);
  for (std::size_t i = 0; i < N; ++i) ASSERT_TRUE(held.is_missing(i)) << i;  // re-filled, not left as it was
  // Storage of another length grows or shrinks to the length asked for.
  give_back_buffer(std::move(more));
  EXPECT_EQ(column_values_buffer(N / 2).size(), N / 2);
  EXPECT_EQ(column_mask_buffer(N * 2).size(), N * 2);
  // Small columns are not worth keeping.
  EXPECT_EQ(column_values_buffer(3).size(), 3U);
}

// Whole-number storage is kept as the rest is, on a shelf of its own; a
// buffer a closure holds goes back once the last copy of the closure is gone.
TEST(Column, TimesAndHeldBuffersGoBackToThePool) {
  constexpr std::size_t N = 50023;  // a length no other test uses
  std::vector<std::int64_t> times = column_times_buffer(N);
  ASSERT_EQ(times.size(), N);
  const std::int64_t* storage = times.data();
  give_back_buffer(std::move(times));
  std::vector<std::int64_t> again = column_times_buffer(N);
  EXPECT_EQ(again.data(), storage);
  std::function<std::size_t()> closure = [held = HeldBuffer<std::int64_t>(std::move(again))] {
    return held.get().size();
  };
  {
    const std::function<std::size_t()> copy = closure;
    EXPECT_EQ(copy(), N);
  }
  EXPECT_NE(column_times_buffer(N).data(), storage);  // still held
  closure = nullptr;
  EXPECT_EQ(column_times_buffer(N).data(), storage);
}

TEST(Column, WrittenColumnsKeepTheirEntriesAndKind) {
  const Column c = Column::written(ColumnKind::Number, {1.5, NAN, -2.0}, {0, 1, 0});
  EXPECT_EQ(c.kind(), ColumnKind::Number);
  EXPECT_EQ(c.at(std::size_t{0}), Value(1.5));
  EXPECT_TRUE(c.is_missing(1));
  const Column w = Column::written(ColumnKind::Integer, {3.0, 4.0}, {});
  EXPECT_EQ(w.at(std::size_t{1}), Value(std::int64_t{4}));
  const Column b = Column::written(ColumnKind::Boolean, {1.0, 0.0}, {});
  EXPECT_EQ(b.at(std::size_t{0}), Value(true));
  EXPECT_THROW((void)Column::written(ColumnKind::Values, {1.0}, {}), RuntimeFailure);
  EXPECT_THROW((void)Column::written(ColumnKind::Number, {1.0, 2.0}, {0}), RuntimeFailure);
  // Whole numbers past the exact range, or not whole, keep a number column.
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {2.0, 9007199254740994.0}, {}).kind(), ColumnKind::Number);
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {2.0, 2.5}, {}).kind(), ColumnKind::Number);
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {2.0, NAN}, {0, 1}).kind(), ColumnKind::Integer);
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {-9007199254740992.0, INFINITY}, {0, 1}).kind(),
            ColumnKind::Integer);
  EXPECT_EQ(Column::numbers_of_kind(ColumnKind::Integer, {1.0, INFINITY}, {}).kind(), ColumnKind::Number);
}

TEST(Column, DeferredColumnsAreBuiltOnceOnTheirFirstUse) {
  int builds = 0;
  const auto make = [&builds] {
    return Column::deferred(3, [&builds](std::vector<double>&& storage) {
      ++builds;
      EXPECT_EQ(storage.size(), 3U);
      storage = {4.0, NAN, 6.0};
      return Column::written(ColumnKind::Integer, std::move(storage), {0, 1, 0});
    });
  };
  const Column c = make();
  const Column other = c;  // another handle to the same column
  EXPECT_EQ(c.size(), 3U);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(other.is_pending());
  EXPECT_EQ(other.kind(), ColumnKind::Integer);
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(c.is_pending());
  EXPECT_EQ(c.at(std::size_t{0}), Value(std::int64_t{4}));
  EXPECT_TRUE(c.is_missing(1));
  EXPECT_EQ(c.view().values[2], 6.0);
  EXPECT_EQ(builds, 1);
  // A write first builds, then changes only its entry.
  Column w = make();
  w.set_number(2, 0.5);
  EXPECT_EQ(w.text(), "[4, null, 0.5]");
  EXPECT_EQ(builds, 2);
  // A build that gives other storage, or another length, still gives n entries.
  const Column cells = Column::deferred(2, [](std::vector<double>&&) { return Column::from_values({Value("a")}); });
  EXPECT_EQ(cells.kind(), ColumnKind::Values);
  EXPECT_EQ(cells.size(), 2U);
  EXPECT_TRUE(cells.is_missing(1));
  EXPECT_FALSE(Column::numbers({1.0}).is_pending());
  EXPECT_FALSE(Column().is_pending());
  EXPECT_THROW((void)Column::deferred(1, Column::Build()), RuntimeFailure);
}

TEST(SeriesTableOrder, KeepsInsertionOrderAndReplacesInPlace) {
  SeriesTable table{{"time", Column::numbers({0.0})}, {"close", Column::numbers({1.0})}};
  table.set("time", Column::numbers({5.0, 6.0}));
  table.set("open", Column::missing(1));
  ASSERT_EQ(table.size(), 3U);
  EXPECT_EQ(table.entries()[0].first, "time");
  EXPECT_EQ(table.entries()[0].second.size(), 2U);
  EXPECT_EQ(table.entries()[2].first, "open");
  EXPECT_NE(table.find("close"), nullptr);
  EXPECT_EQ(table.find("Close"), nullptr);
}

}  // namespace
}  // namespace vexlo::oxle

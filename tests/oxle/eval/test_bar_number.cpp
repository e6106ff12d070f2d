// A numeric statement worked as a BarNumber gives evaluate_number's value bit
// for bit and charges its steps at every bar, over operands of every kind, and
// is refused wherever the plan must see its nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "oxle/core/budget.h"
#include "oxle/eval/core/evaluator.h"

namespace vexlo::oxle {
namespace {

using namespace testing;

constexpr double INF = std::numeric_limits<double>::infinity();

// Columns with missing entries, a NaN and infinities held as values, zeros of
// both signs, numbers that overflow once multiplied, whole numbers, booleans,
// text cells and a column shorter than the rest.
Eval awkward() {
  const std::vector<double> a{1.5, 2.0, 0.0, -0.0, 1e308, -3.25, 7.0, 1e-300};
  const std::vector<std::uint8_t> a_missing{0, 1, 0, 0, 0, 0, 0, 0};
  Column held = Column::numbers({4.0, NaN, INF, -INF, 2.0, -0.0, 0.5, 3.0});  // NaN and infinities present
  return Eval({{"a", Column::numbers(a, a_missing)},
               {"b", col({2.0, 0.0, -0.0, 4.0, 1e308, NaN, -1.0, 1e300})},
               {"h", held},
               {"w", Column::from_values({Value(std::int64_t{3}), Value(std::int64_t{-4}), Value(), Value(std::int64_t{0}),
                                          Value(std::int64_t{9007199254740993}), Value(std::int64_t{1}),
                                          Value(std::int64_t{2}), Value(std::int64_t{5})})},
               {"f", Column::from_values({Value(true), Value(false), Value(true), Value(), Value(false), Value(true),
                                          Value(true), Value(false)})},
               {"t", Column::from_values({Value("x"), Value(2.5), Value(), Value("y"), Value(1.0), Value(true),
                                          Value(std::int64_t{4}), Value("z")})},
               {"short", col({1.0, 2.0, 3.0})},
               {"none", Column()}},
              {{"k", Value(std::int64_t{3})}, {"big", Value(1e200)}, {"word", Value("text")}, {"yes", Value(true)}});
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

TEST(BarNumber, GivesEvaluateNumbersBitsAndSteps) {
  const std::string big = "1" + std::string(308, '0');  // 1e308: ten of it overflow a double
  const std::string cases[] = {
      "a + b", "a - b", "a * b", "a / b", "b / a", "-a", "-(a / b)", "-(-(h))", "h + 0", "h * 1", "-h",
      "a * " + big + " * 10", "a * " + big + " * 10 - 1", "-(a * " + big + " * 10)", "(a * b) / (b - a)", "w * 2 + f", "-w",
      "w / 3", "f - f", "t + 1", "t * t", "short + a", "none + 1", "-none", "missing_name + 1", "k * a",
      "big * big", "big * big * 0", "word + 1", "yes + a", "1 / 0", "1 / -0.0", "-0.0 * a", "true + false",
      "'x' + 1", "((a + b) * (h - w)) / ((f + k) - (t * 2))", "a - b - h - w - f - k - 1 - 2",
      "a / (b / (h / (w / (f / (k / 2)))))", "1 / 0 + 0", "none - none",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Eval e = awkward();
    const ExprPtr node = e.parse(text);
    ASSERT_TRUE(numeric_node(node, *e.ctx));
    BarNumber number;
    ASSERT_TRUE(number.make(node, *e.ctx));
    // Past both ends as well: missing there.
    for (std::int64_t i = -1; i <= e.ctx->length; ++i) {
      double expected = 0.0;
      bool present = false;
      const std::int64_t steps = e.steps([&] { present = evaluate_number(node, i, *e.ctx, expected); });
      EXPECT_EQ(steps, number.steps()) << "bar " << i;
      double got = 0.0;
      ASSERT_EQ(number.value(i, got), present) << "bar " << i;
      if (present) {
        EXPECT_TRUE(same_bits(got, expected)) << "bar " << i << ": " << got << " vs " << expected;
      }
    }
    // Gathered at scattered bars, past both ends and repeated among them.
    std::vector<std::int64_t> bars;
    for (std::int64_t i = e.ctx->length + 2; i >= -2; --i) bars.push_back(i);
    bars.push_back(3);
    bars.push_back(3);
    std::vector<double> gathered(bars.size());
    std::vector<std::uint8_t> gathered_present(bars.size());
    number.gather(bars, gathered, gathered_present);
    for (std::size_t k = 0; k < bars.size(); ++k) {
      double v = 0.0;
      const bool present = number.value(bars[k], v);
      ASSERT_EQ(gathered_present[k] != 0, present) << "bar " << bars[k];
      if (present) {
        EXPECT_TRUE(same_bits(gathered[k], v)) << "bar " << bars[k];
      }
    }
    // Worked a block at a time into a column, as the bars store one by one.
    Column filled = Column::missing(static_cast<std::size_t>(e.ctx->length));
    Column stored = Column::missing(static_cast<std::size_t>(e.ctx->length));
    number.fill(filled.number_cells());
    for (std::int64_t i = 0; i < e.ctx->length; ++i) {
      double v = 0.0;
      const auto k = static_cast<std::size_t>(i);
      if (number.value(i, v)) {
        stored.set_number(k, v);
      } else {
        stored.set_missing(k);
      }
    }
    EXPECT_EQ(filled.kind(), stored.kind());
    const ColumnView a = filled.view();
    const ColumnView b = stored.view();
    ASSERT_EQ(a.values.size(), b.values.size());
    for (std::size_t k = 0; k < a.values.size(); ++k) {
      EXPECT_EQ(a.missing[k], b.missing[k]) << "bar " << k;
      EXPECT_TRUE(same_bits(a.values[k], b.values[k]) || (std::isnan(a.values[k]) && std::isnan(b.values[k])))
          << "bar " << k;
    }
  }
}

// Over several blocks, with a column shorter than the pass and one that
// stays missing throughout.
TEST(BarNumber, FillsEveryBlockAsTheBarsStoreThem) {
  constexpr std::size_t BARS = 700;
  std::vector<double> a(BARS);
  std::vector<std::uint8_t> a_missing(BARS);
  std::vector<double> b(BARS / 2);
  for (std::size_t i = 0; i < BARS; ++i) {
    a[i] = static_cast<double>(i % 7) - 3.0;
    a_missing[i] = i % 11 == 4 ? 1 : 0;
  }
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(i % 5);
  Eval e({{"a", Column::numbers(a, a_missing)}, {"b", Column::numbers(b)}, {"n", Column::missing(BARS)}});
  for (const char* text : {"(a + 1) / (b - 2)", "-(a * b) + a", "n + a", "a / 0"}) {
    SCOPED_TRACE(text);
    BarNumber number;
    ASSERT_TRUE(number.make(e.parse(text), *e.ctx));
    Column filled = Column::missing(BARS);
    number.fill(filled.number_cells());
    for (std::size_t k = 0; k < BARS; ++k) {
      double v = 0.0;
      const bool present = number.value(static_cast<std::int64_t>(k), v);
      ASSERT_EQ(filled.is_missing(k), !present) << "bar " << k;
      if (present) {
        EXPECT_TRUE(same_bits(filled.view().values[k], v)) << "bar " << k;
      }
    }
    EXPECT_EQ(filled.kind(), std::string(text) == "n + a" || std::string(text) == "a / 0" ? ColumnKind::Empty
                                                                                           : ColumnKind::Number);
    // Every third bar from the last down, over several gather blocks.
    std::vector<std::int64_t> bars;
    for (std::int64_t i = BARS - 1; i >= 0; i -= 3) bars.push_back(i);
    std::vector<double> gathered(bars.size());
    std::vector<std::uint8_t> present(bars.size());
    number.gather(bars, gathered, present);
    for (std::size_t k = 0; k < bars.size(); ++k) {
      const auto bar = static_cast<std::size_t>(bars[k]);
      ASSERT_EQ(present[k] == 0, filled.is_missing(bar)) << "bar " << bar;
      if (present[k] != 0) {
        EXPECT_TRUE(same_bits(gathered[k], filled.view().values[bar])) << "bar " << bar;
      }
    }
  }
}

// Columns the pass writes are read as they stand at each bar; the others as
// they stood when it was made.
TEST(BarNumber, ReadsLiveColumnsThroughTheTable) {
  Eval e({{"a", col({1.0, 2.0, 3.0})}, {"x", Column::missing(3)}});
  const ExprPtr node = e.parse("x * 10 + a");
  const NameSet live{"x"};
  BarNumber number;
  ASSERT_TRUE(number.make(node, *e.ctx, &live));
  double out = 0.0;
  EXPECT_FALSE(number.value(1, out));
  Column x = *e.series->find("x");
  x.set(1, Value(std::int64_t{4}));
  ASSERT_TRUE(number.value(1, out));
  EXPECT_EQ(out, 42.0);
  const std::vector<std::int64_t> bars{2, 1, 0};
  std::vector<double> gathered(3);
  std::vector<std::uint8_t> present(3);
  number.gather(bars, gathered, present);
  EXPECT_EQ(present, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(gathered[1], 42.0);
  x.set(1, Value("text"));  // the column becomes one of value cells
  EXPECT_FALSE(number.value(1, out));
}

TEST(BarNumber, IsRefusedWhereThePlanMustSeeItsNodes) {
  Eval e({{"a", col({1.0, 2.0})}});
  BarNumber number;
  // Not arithmetic at the top, or a node other than operands and arithmetic.
  for (const char* text : {"a", "a > 1", "sma(a, 2) + 1", "(a > 1) + 1", "if(a > 1, a, 0) * 2", "lag(a, 1) - a"}) {
    EXPECT_FALSE(number.make(e.parse(text), *e.ctx)) << text;
  }
  // Deeper than the stack it works on.
  std::string deep = "a";
  for (std::size_t k = 0; k <= BarNumber::MAX_DEPTH; ++k) deep = "(a - " + deep + ")";
  EXPECT_FALSE(number.make(e.parse(deep), *e.ctx));
  std::string long_chain = "a";
  for (int k = 0; k < 200; ++k) long_chain += " + a";
  EXPECT_TRUE(number.make(e.parse(long_chain), *e.ctx));
  EXPECT_EQ(number.steps(), 401);
  // A publication mask hides bars.
  e.ctx->publication_mask = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 0});
  EXPECT_FALSE(number.make(e.parse("a + 1"), *e.ctx));
}

}  // namespace
}  // namespace vexlo::oxle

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
      "a / (b / (h / (w / (f / (k / 2)))))",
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

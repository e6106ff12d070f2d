// The scalar append cache: appended results against full evaluations, and the
// cases in which it must reconstruct.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "append_fixtures.h"
#include "oxle/append/scalar_append.h"
#include "oxle/core/budget.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"

namespace vexlo::oxle {
namespace {

using append_test::expect_same_result;
using append_test::Walk;

constexpr const char* SCALAR_APPEND_HEAD = "script(name='g', kind=indicator, version=2)\nparam k = float(1.5)\nparam n = int(3)\n";

OxleProgram scalar_append_parsed(const std::string& body) {
  install_placeholder_services();
  return parse_oxle(std::string(SCALAR_APPEND_HEAD) + body);
}

// A random arithmetic expression over the candle fields, the inputs and the
// names already assigned.
std::string random_expr(std::mt19937_64& rng, const std::vector<std::string>& names, int depth) {
  static const std::vector<std::string> leaves = {"close", "open", "high", "low", "volume", "k", "n", "2", "0.5"};
  static const std::vector<std::string> ops = {"+", "-", "*", "/", ">", "<", "==", "and", "or"};
  std::uniform_int_distribution<int> pick(0, 9);
  if (depth == 0 || pick(rng) < 3) {
    std::vector<std::string> pool = leaves;
    pool.insert(pool.end(), names.begin(), names.end());
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
  }
  const int shape = pick(rng);
  if (shape == 0) return "-(" + random_expr(rng, names, depth - 1) + ")";
  if (shape == 1) return "not (" + random_expr(rng, names, depth - 1) + ")";
  const std::string& op = ops[std::uniform_int_distribution<std::size_t>(0, ops.size() - 1)(rng)];
  return "(" + random_expr(rng, names, depth - 1) + ") " + op + " (" + random_expr(rng, names, depth - 1) + ")";
}

std::string scalar_append_random_script(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> names;
  std::string body = "bar:\n";
  const int count = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int d = 0; d < count; ++d) {
    const std::string name = "v" + std::to_string(d);
    body += name + " = " + random_expr(rng, names, 3) + "\n";
    names.push_back(name);
  }
  return body;
}

OxleEvalResult full(const OxleProgram& program, const ValueList& rows) { return evaluate_oxle(program, rows); }

TEST(ScalarAppend, AppendedResultsEqualFullEvaluations) {
  struct Case {
    std::uint64_t seed;
    std::size_t bars;
    int appends;
  };
  const std::vector<Case> cases = {{1, 1000, 6}, {2, 2500, 4}, {3, 1000, 6}, {4, 5000, 3}, {5, 50000, 2}};
  for (const Case& c : cases) {
    const std::string text = scalar_append_random_script(c.seed);
    SCOPED_TRACE(text);
    const OxleProgram program = scalar_append_parsed(text);
    ASSERT_TRUE(scalar_contract(program).has_value());
    ScalarAppendCache cache;
    Walk walk(c.seed);
    walk.grow(c.bars);
    expect_same_result(full(program, walk.rows), cache.evaluate(program, walk.rows));
    EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
    std::mt19937_64 rng(c.seed * 7);
    for (int a = 0; a < c.appends; ++a) {
      const std::size_t before = walk.rows.size();
      // A forming bar reconstructs and leaves the state for the next closed append.
      const ValueList forming = walk.with_forming();
      expect_same_result(full(program, forming), cache.evaluate(program, forming));
      EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
      EXPECT_EQ(cache.covered(), before);

      const std::size_t added = std::uniform_int_distribution<std::size_t>(1, 10)(rng);
      walk.grow(added);
      expect_same_result(full(program, walk.rows), cache.evaluate(program, walk.rows));
      EXPECT_EQ(cache.diagnostics(), (ValueMap{{"path", "scalar-append-1"},
                                               {"evaluatedBars", static_cast<std::int64_t>(added)},
                                               {"reusedBars", static_cast<std::int64_t>(before)},
                                               {"qualified", true}}));
    }
  }
}

TEST(ScalarAppend, Contract) {
  EXPECT_EQ(scalar_contract(scalar_append_parsed("bar:\nx = close - open\n")), 3);
  EXPECT_EQ(scalar_contract(scalar_append_parsed("bar:\nx = close - open\ny = -x * k\n")), 3 + 4);
  // Calls, unknown names and reassignment disqualify; so does a v1 script,
  // and any stream, even one on the chart's own clock that the indicator
  // cache admits.
  EXPECT_FALSE(scalar_contract(scalar_append_parsed("bar:\nx = sma(close, 3)\n")));
  EXPECT_FALSE(scalar_contract(scalar_append_parsed("bar:\nx = close\nx = open\n")));
  EXPECT_FALSE(scalar_contract(scalar_append_parsed("stream s = ohlcv()\nbar:\nx = s.close - open\n")));
  install_placeholder_services();
  EXPECT_FALSE(scalar_contract(parse_oxle("script(name='g', kind=indicator)\nbar:\nx = close - open\n")));

  // 512 nodes qualify, 513 do not: "close" then 255 times " + close" is 511.
  std::string sum = "close";
  for (int i = 0; i < 255; ++i) sum += " + close";
  EXPECT_EQ(scalar_contract(scalar_append_parsed("bar:\nx = " + sum + "\ny = 2\n")), 512);
  EXPECT_FALSE(scalar_contract(scalar_append_parsed("bar:\nx = " + sum + "\ny = -2\n")));
}

TEST(ScalarAppend, ReconstructionCases) {
  const OxleProgram program = scalar_append_parsed("bar:\nx = close - open\n");
  Walk walk(11);
  walk.grow(100);
  ScalarAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  walk.grow(1);
  (void)cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics().at("evaluatedBars"), Value(1));
  EXPECT_EQ(cache.diagnostics().at("reusedBars"), Value(100));

  // A changed early candle: same count, other data.
  ValueList changed = walk.rows;
  changed[3] = Value(changed[3].as_map().with("volume", 12345.0));
  expect_same_result(full(program, changed), cache.evaluate(program, changed));
  EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
  // The same rows again reuse all of them; -0.0 in place of 0.0 is another row.
  (void)cache.evaluate(program, changed);
  EXPECT_EQ(cache.diagnostics().at("path"), Value("scalar-append-1"));
  ValueList zero = changed;
  zero[5] = Value(zero[5].as_map().with("volume", 0.0));
  (void)cache.evaluate(program, zero);
  ValueList negative_zero = zero;
  negative_zero[5] = Value(zero[5].as_map().with("volume", -0.0));
  (void)cache.evaluate(program, negative_zero);
  EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));

  // Fewer rows than the state covers.
  const ValueList shorter(walk.rows.begin(), walk.rows.end() - 5);
  expect_same_result(full(program, shorter), cache.evaluate(program, shorter));
  EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));

  // Other inputs are another key.
  (void)cache.evaluate(program, shorter, Value(ValueMap{{"k", 2.0}}));
  EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));

  // An unqualified program drops the state.
  const OxleProgram calls = scalar_append_parsed("bar:\nx = sma(close, 3)\n");
  ScalarAppendCache other;
  (void)other.evaluate(calls, walk.rows);
  (void)other.evaluate(calls, walk.rows);
  EXPECT_EQ(other.diagnostics(), (ValueMap{{"path", "reconstruction"}, {"evaluatedBars", 101}, {"qualified", false}}));
  EXPECT_EQ(other.covered(), 0u);
}

// A source cost profile sees every step of a run, so an append (which skips the
// reused bars) must reconstruct while one is active, and keep its state.
class CountingProfile final : public CostProfile {
 public:
  void visit(const ExprNode*, std::int64_t steps) override { total += steps; }
  std::int64_t total = 0;
};

TEST(ScalarAppend, ActiveProfileReconstructs) {
  const OxleProgram program = scalar_append_parsed("bar:\nx = close - open\n");
  Walk walk(12);
  walk.grow(50);
  ScalarAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  walk.grow(2);
  {
    CountingProfile profile;
    ProfileScope scope(&profile);
    (void)cache.evaluate(program, walk.rows);
    EXPECT_EQ(cache.diagnostics().at("path"), Value("reconstruction"));
    EXPECT_EQ(cache.diagnostics().at("qualified"), Value(true));
    EXPECT_GT(profile.total, 0);
  }
  EXPECT_EQ(cache.covered(), 50u);
  (void)cache.evaluate(program, walk.rows);
  EXPECT_EQ(cache.diagnostics().at("path"), Value("scalar-append-1"));
}

TEST(ScalarAppend, AppendErrorsKeepTheState) {
  const OxleProgram program = scalar_append_parsed("bar:\nx = close - open\n");
  Walk walk(13);
  walk.grow(20);
  ScalarAppendCache cache;
  (void)cache.evaluate(program, walk.rows);
  ValueList broken = walk.rows;
  // A gap in the clock is refused as a full evaluation refuses it.
  broken.push_back(Value(walk.rows.back().as_map().with("time", 40 * append_test::MINUTE)));
  std::string expected;
  try {
    (void)evaluate_oxle(program, broken);
  } catch (const OxleError& e) {
    expected = e.message();
  }
  ASSERT_FALSE(expected.empty());
  try {
    (void)cache.evaluate(program, broken);
    ADD_FAILURE() << "no refusal";
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), expected);
  }
  EXPECT_EQ(cache.covered(), 20u);

  // A cancellation during the append's own bars: the state is as it was, and
  // the next call appends the same bars from it.
  walk.grow(3);
  const EvalControl cancel = [](std::optional<std::string_view> stage, std::optional<std::int64_t>,
                                std::optional<std::int64_t>) {
    if (stage == "Evaluating scalar append") throw OxleError("cancelled");
  };
  EXPECT_THROW((void)cache.evaluate(program, walk.rows, {}, {}, cancel), OxleError);
  EXPECT_EQ(cache.covered(), 20u);
  expect_same_result(evaluate_oxle(program, walk.rows), cache.evaluate(program, walk.rows));
  EXPECT_EQ(cache.diagnostics().at("reusedBars"), Value(20));
}

}  // namespace
}  // namespace vexlo::oxle

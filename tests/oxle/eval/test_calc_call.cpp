// Calls of user calc functions: resolution, the depth limit, binding and type
// errors, the scope chain built once per call expression, tuple returns and
// targets, and what a body sees of its caller.
#include <gtest/gtest.h>

#include <string>

#include "calc_fixture.h"

namespace vexlo::oxle {
namespace {

using testing::col;
using testing::error_of;
using testing::Eval;
using testing::items_of;
using testing::none;
using testing::with_calcs;

// Whole series the evaluation computed and cached so far: the cells it
// charged, over the four bars of candles().
std::int64_t series_computed(const Eval& e) { return e.ctx->budget->series_cells() / 4; }

Eval calc_call_candles() { return Eval({{"close", col({10, 20, 30, 40})}, {"open", col({1, 2, 3, 4})}}); }

TEST(CalcCall, ResolvesTheWrittenNameThenTheLowerCasedOne) {
  Eval lower = with_calcs("calc band(x):\n  return x + 1\nbar:\ny = 1\n", calc_call_candles());
  EXPECT_EQ(lower.at("band(1)"), Value(2.0));
  EXPECT_EQ(lower.at("Band(1)"), Value(2.0));
  EXPECT_EQ(lower.at("BAND(close)", 1), Value(21.0));
  Eval upper = with_calcs("calc Band(x):\n  return x + 2\nbar:\ny = 1\n", calc_call_candles());
  EXPECT_EQ(upper.at("Band(1)"), Value(3.0));
  EXPECT_EQ(error_of([&] { upper.at("band(1)"); }), "Unknown function: band");
  EXPECT_EQ(error_of([&] { upper.at("NoSuch(1)"); }), "Unknown function: NoSuch");
}

std::string nested_calcs(int levels) {
  std::string source;
  for (int k = 1; k < levels; ++k) {
    source += "calc f" + std::to_string(k) + "(x):\n  return f" + std::to_string(k + 1) + "(x) + 1\n";
  }
  source += "calc f" + std::to_string(levels) + "(x):\n  return x\nbar:\ny = 1\n";
  return source;
}

TEST(CalcCall, SixteenNestedLevelsRunAndTheSeventeenthFails) {
  Eval sixteen = with_calcs(nested_calcs(16), calc_call_candles());
  EXPECT_EQ(sixteen.at("f1(close)", 2), Value(30.0 + 15.0));
  Eval seventeen = with_calcs(nested_calcs(17), calc_call_candles());
  EXPECT_EQ(error_of([&] { seventeen.at("f1(close)"); }), "Max recursion depth exceeded calling f17");
  Eval recursive = with_calcs("calc Again(x):\n  return Again(x)\nbar:\ny = 1\n", calc_call_candles());
  EXPECT_EQ(error_of([&] { recursive.at("Again(1)"); }), "Max recursion depth exceeded calling again");
}

TEST(CalcCall, BindingErrorsNameTheCallAsWritten) {
  Eval e = with_calcs("calc pair(a, b):\n  return a\nbar:\ny = 1\n", calc_call_candles());
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Pair(1, 2, 3)", "Pair received too many arguments"},
      {"pair(1, c=2)", "pair got unexpected argument: c"},
      {"pair(1, A=2)", "pair argument already set: a"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { e.at(c.text); }), c.message) << c.text;
  EXPECT_EQ(e.at("pair(b=2, a=1)"), Value(1.0));
}

TEST(CalcCall, TypedParametersAndResultsAreChecked) {
  Eval e = with_calcs(
      "script(version=2)\n"
      "calc scaled(x: number, k: number) -> number:\n  return x * k\n"
      "calc wrong(x: number) -> number:\n  return \"text\"\n"
      "calc pair(x: number) -> number:\n  return x, x\n"
      "calc first(xs: array<number>) -> number:\n  return 1\n"
      "bar:\ny = 1\n",
      calc_call_candles());
  EXPECT_EQ(e.at("scaled(close, 2)", 1), Value(40.0));
  EXPECT_EQ(error_of([&] { e.at("Scaled(\"a\", 2)"); }), "Scaled x requires number; got text.");
  EXPECT_EQ(error_of([&] { e.at("scaled(1)"); }), "Unsupported expression node");
  EXPECT_EQ(error_of([&] { e.at("wrong(1)"); }), "wrong return requires number; got text.");
  EXPECT_EQ(error_of([&] { e.at("first(1)"); }), "first xs requires array<number>; got a non-array value.");
  // Two returns make a tuple value without a return check.
  EXPECT_EQ(items_of(e.at("pair(3)")), (std::vector<Value>{Value(3.0), Value(3.0)}));
}

TEST(CalcCall, TupleReturnsAndTupleTargets) {
  Eval e = with_calcs(
      "calc two(a):\n  return a, a + 1\n"
      "calc one(a):\n  return a\n"
      "calc none_back(a):\n  b = a\n"
      "calc user(a):\n  x, y = two(a)\n  p, q = one(a)\n  t = two(a)\n  return x + y, q, p, t\n"
      "bar:\ny = 1\n",
      calc_call_candles());
  const std::vector<Value> got = items_of(e.at("user(close)", 1));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Value(41.0));
  EXPECT_EQ(got[1], none);  // past the end of a plain value
  EXPECT_EQ(got[2], Value(20.0));
  EXPECT_EQ(items_of(got[3]), (std::vector<Value>{Value(20.0), Value(21.0)}));  // one target: the whole tuple
  EXPECT_EQ(e.at("none_back(1)"), none);
}

TEST(CalcCall, ARepeatedCallComputesItsInnerSeriesOnce) {
  Eval e = with_calcs("calc total(x):\n  s = sma(x, 1)\n  return s * 2\nbar:\ny = 1\n", calc_call_candles());
  const ExprPtr twice = e.parse("total(close) + total(close)");
  const ExprPtr again = e.parse("total(close)");
  for (std::int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.at(twice, i).as_double(), 2 * e.at(again, i).as_double()) << i;
  }
  EXPECT_EQ(e.at(again, 3), Value(80.0));
  EXPECT_EQ(series_computed(e), 1);
  EXPECT_EQ(e.at("total(open)", 3), Value(8.0));
  EXPECT_EQ(series_computed(e), 2);
  // The chain outlives the run cache, but its scopes' caches are emptied with it.
  clear_run_cache(*e.ctx);
  EXPECT_EQ(e.at(again, 3), Value(80.0));
  EXPECT_EQ(series_computed(e), 3);
}

TEST(CalcCall, AChainBuiltOnceReadsItsArgumentsAtEachBar) {
  Eval e = with_calcs("calc later(x):\n  y = x + 1\n  y = y * 10\n  return y, x\nbar:\nz = 1\n", calc_call_candles());
  const ExprPtr call = e.parse("later(close)");
  EXPECT_EQ(items_of(e.at(call, 1)), (std::vector<Value>{Value(210.0), Value(20.0)}));
  EXPECT_EQ(items_of(e.at(call, 3)), (std::vector<Value>{Value(410.0), Value(40.0)}));
}

// An unsupplied parameter reads null in every statement and in the returns,
// never an input or a series of the same name.
TEST(CalcCall, AnUnsuppliedParameterIsNullThroughoutTheCall) {
  Eval e({{"close", col({10, 20, 30, 40})}}, {{"length", Value(14.0)}});
  e.ctx->functions = testing::functions_of(
      "calc probe(x, length, close):\n"
      "  first = length\n"
      "  second = if(length == null, 1, 0)\n"
      "  third = close\n"
      "  return first, second, length, third, close, x\n"
      "calc bare(x, close):\n  return close\n"
      "bar:\ny = 1\n");
  const std::vector<Value> got = items_of(e.at("probe(5)", 2));
  EXPECT_EQ(got, (std::vector<Value>{none, Value(1.0), none, none, none, Value(5.0)}));
  EXPECT_EQ(e.at("bare(1)", 2), none);
  EXPECT_EQ(e.at("length"), Value(14.0));
}

TEST(CalcCall, ABodySeesTheNamesBoundWhereItIsCalled) {
  Eval e = with_calcs(
      "calc outer(p):\n  q = p * 2\n  return inner(), q\n"
      "calc inner():\n  return p + q\n"
      "calc shadow(p):\n  return inner_p(1)\n"
      "calc inner_p(p):\n  return p\n"
      "bar:\ny = 1\n",
      calc_call_candles());
  EXPECT_EQ(items_of(e.at("outer(close)", 0)), (std::vector<Value>{Value(30.0), Value(20.0)}));
  EXPECT_EQ(e.at("shadow(7)"), Value(1.0));
  // At the top level nothing is inherited.
  EXPECT_EQ(e.at("inner()"), none);
}

TEST(CalcCall, PositionStateNestedThreeDeepIsTheRootContexts) {
  Eval e = with_calcs(
      "calc a1(x):\n  return a2(x)\n"
      "calc a2(x):\n  return a3(x)\n"
      "calc a3(x):\n  q = position_qty(long)\n  return q + x\n"
      "bar:\ny = 1\n",
      calc_call_candles());
  const auto qty = [](double q) {
    const ValueMap metrics{{"qty", Value(q)}};
    const ValueMap tags{{"", Value(metrics)}};
    const ValueMap sides{{"long", Value(tags)}};
    return Value(ValueMap{{"position_metrics", Value(sides)}});
  };
  const ExprPtr call = e.parse("a1(close)");
  e.ctx->runtime_index = 1;
  e.ctx->runtime_state = qty(3.0);
  EXPECT_EQ(e.at(call, 1), Value(23.0));
  e.ctx->runtime_index = 2;
  e.ctx->runtime_state = qty(5.0);
  EXPECT_EQ(e.at(call, 2), Value(35.0));
  EXPECT_EQ(e.at(call, 3), Value(40.0));  // no state for bar 3: qty 0
}

TEST(CalcCall, BodySeriesOfParametersStayOutOfTheStableCache) {
  Eval e = with_calcs("calc total(x):\n  return sma(x, 1)\nbar:\ny = 1\n", calc_call_candles());
  EXPECT_EQ(e.at("total(close)", 3), Value(40.0));
  EXPECT_EQ(e.at("sma(close, 1)", 3), Value(40.0));
  EXPECT_EQ(series_computed(e), 2);
  // The body's series of its parameter x lives in the chain, never in the
  // shared stable cache, where a call with another argument would find it.
  for (const auto& [key, entry] : *e.ctx->stable_cache) {
    EXPECT_EQ(key.text().find("'x'"), std::string::npos) << key.text();
  }
  EXPECT_EQ(e.at("total(open)", 3), Value(4.0));
}

}  // namespace
}  // namespace vexlo::oxle

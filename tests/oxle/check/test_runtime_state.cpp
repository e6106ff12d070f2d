/*
 * Checks how expr_uses_runtime_state and program_uses_runtime_state detect calls to the position
 * functions. Trees for the first are built by hand with the small helpers below; programs for the
 * second are mostly parsed from script text without validation. The second also takes a single
 * list of a program, one trade rule, one assignment or a bare expression, and has to give the
 * answer for just that part. What counts is the name of a call, wherever it is nested, and not an
 * identifier or argument key spelled the same way.
 */
#include "oxle/check/runtime_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oxle/parse_oxle.h"
#include "unvalidated_parse.h"
#include "oxle/placeholder_services.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {
namespace {

// Installs the placeholder services again after each test as well as before it, so whatever a test
// leaves behind does not carry over to the next one.
class RuntimeStateTest : public ::testing::Test {
 protected:
  void SetUp() override { install_placeholder_services(); }
  void TearDown() override { install_placeholder_services(); }
};

// Builds a call whose arguments are positional: key is left unset in each ExprCallArg. The tests
// that need a keyed argument build the ExprCall themselves.
ExprPtr runtime_state_call(std::string name, std::vector<ExprPtr> args = {}) {
  ExprCall c{.name = std::move(name)};
  for (ExprPtr& a : args) c.args.push_back(ExprCallArg{.expr = std::move(a)});
  return make_expr(std::move(c));
}
ExprPtr runtime_state_ident(std::string name) { return make_expr(ExprIdent{.name = std::move(name)}); }
ExprPtr runtime_state_num(double v) { return make_expr(ExprNumber{v}); }

TEST_F(RuntimeStateTest, CallNamesAreComparedInLowerCase) {
  for (const char* name :
       {"position_qty", "position_avg_entry", "position_stop", "position_take", "position_bars",
        "position_initial_stop", "position_initial_risk", "position_open_r", "POSITION_QTY", "Position_Open_R"}) {
    EXPECT_TRUE(expr_uses_runtime_state(runtime_state_call(name).get())) << name;
  }
  // Not members: the runtime-state key, other builtins, and the names used
  // as identifiers or argument keys rather than called.
  for (const char* name : {"position_metrics", "position", "sma", "position_qty_"}) {
    EXPECT_FALSE(expr_uses_runtime_state(runtime_state_call(name).get())) << name;
  }
  EXPECT_FALSE(expr_uses_runtime_state(runtime_state_ident("position_qty").get()));
  // The outer call is sma and the position name is only the key of its argument, so a search that
  // compared keys as well as call names would wrongly answer true here.
  ExprCall keyed{.name = "sma", .args = {ExprCallArg{.expr = runtime_state_num(1), .key = "position_qty"}}};
  EXPECT_FALSE(expr_uses_runtime_state(make_expr(std::move(keyed)).get()));
  // A null expression is a valid input and means that nothing is called.
  EXPECT_FALSE(expr_uses_runtime_state(nullptr));
}

TEST_F(RuntimeStateTest, FindsCallsBelowOperatorsAndArguments) {
  // position_bars ends up four levels below the root: right side of +, argument of sma, argument
  // of max, operand of the unary minus. Each of these node kinds has to pass the search on to its
  // children.
  ExprPtr inner = runtime_state_call("max", {runtime_state_num(1), make_expr(ExprUnary{.op = "-", .operand = runtime_state_call("position_bars")})});
  ExprPtr tree = make_expr(ExprBinary{.op = "+", .left = runtime_state_ident("close"), .right = runtime_state_call("sma", {inner, runtime_state_num(3)})});
  EXPECT_TRUE(expr_uses_runtime_state(tree.get()));
  EXPECT_TRUE(program_uses_runtime_state(tree));
}

TEST_F(RuntimeStateTest, EveryPartOfAParsedProgramIsSearched) {
  // Each script holds one position call in a different place.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"derive", "script(kind=strategy)\nbar:\nx = position_qty() + 1"},
      {"keep", "script(kind=strategy, version=2)\nkeep k = position_qty()"},
      {"guard", "script(kind=strategy)\nbar:\nguard g = position_qty() > 0"},
      {"signal", "script(kind=strategy)\nbar:\nflag f = position_qty() > 0"},
      {"alert", "script(kind=strategy)\nbar:\nalert a = position_qty() > 0"},
      {"rule requirement", "script(kind=strategy)\nbar:\nrule r:\n  require position_qty() > 0"},
      {"trade condition", "script(kind=strategy)\nbar:\ntrade(when=position_qty() == 0, enter=long)"},
      {"trade stop", "script(kind=strategy)\nbar:\ntrade(when=close > open, enter=long, stop=position_stop())"},
      {"risk block", "script(kind=strategy)\nrisk:\n  max_open_positions = position_qty()"},
      {"panel metric", "script(kind=strategy)\npanel p:\n  metric q = position_qty()"},
      {"stream selector", "script(kind=strategy, version=2)\nstream s = ohlcv(symbol=pick(position_qty()))"},
      {"uncalled calc", "script(kind=strategy)\ncalc f(a):\n  let b = a * position_open_r()\n  return b"},
  };
  for (const auto& [label, source] : cases) {
    // The calc case gives true although the script never calls f: calc bodies are searched in
    // their own right and not by following calls from the bar section.
    EXPECT_TRUE(program_uses_runtime_state(oxle::test_support::parse_unvalidated(source))) << label;
  }
  // Has a calc, a calc call, a flag and a trade rule but no position call, so neither a strategy
  // script nor a trade rule is enough for a true answer.
  const std::string clean =
      "script(kind=strategy)\ncalc f(a):\n  return a\nbar:\nx = f(close)\nflag up = x > open\n"
      "trade(when=up, enter=long)";
  EXPECT_FALSE(program_uses_runtime_state(oxle::test_support::parse_unvalidated(clean)));
}

TEST_F(RuntimeStateTest, AcceptsPartsOfAProgram) {
  const OxleProgram p = oxle::test_support::parse_unvalidated(
      "script(kind=strategy, version=2)\n"
      "stream s = ohlcv(symbol=pick(position_qty()))\n"
      "bar:\n"
      "x = close\n"
      "trade(when=position_bars() > 3, exit=long)\n");
  // The position calls sit in the stream selector and the trade condition alone. Streams and
  // execute must therefore give true, while derive, which holds just x = close, must give false
  // even though the program around it uses runtime state.
  EXPECT_TRUE(program_uses_runtime_state(p.streams));
  EXPECT_TRUE(program_uses_runtime_state(p.execute));
  EXPECT_TRUE(program_uses_runtime_state(p.execute.front()));
  EXPECT_FALSE(program_uses_runtime_state(p.derive));
  EXPECT_FALSE(program_uses_runtime_state(p.derive.front()));
  EXPECT_FALSE(program_uses_runtime_state(p.signals));
  // An empty list and a null ExprPtr give false, as there is no call to find.
  EXPECT_FALSE(program_uses_runtime_state(std::vector<OxleStreamRecord>{}));
  EXPECT_FALSE(program_uses_runtime_state(ExprPtr{}));
}

TEST_F(RuntimeStateTest, DeepTreesDoNotExhaustTheStack) {
  ExprPtr tree = runtime_state_call("position_qty");
  // Each round wraps the previous tree in one more unary minus, which puts the position call under
  // 100000 nodes. A search that used one stack frame per level could overflow at this depth, and
  // the destruction of the tree at the end of the test has to cope with it too.
  for (int i = 0; i < 100000; ++i) tree = make_expr(ExprUnary{.op = "-", .operand = tree});
  EXPECT_TRUE(expr_uses_runtime_state(tree.get()));
  OxleProgram p;
  p.derive.push_back(OxleAssignment{.names = {"x"}, .expr = tree});
  EXPECT_TRUE(program_uses_runtime_state(p));
}

}  // namespace
}  // namespace vexlo::oxle

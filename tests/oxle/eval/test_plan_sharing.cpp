// Plans are built once and shared by the contexts that plan alike, while what
// an identifier reads stays each context's own.
#include <gtest/gtest.h>

#include <memory>

#include "calc_fixture.h"
#include "oxle/eval/core/plan.h"

namespace vexlo::oxle {
namespace {

using testing::col;
using testing::Eval;
using testing::num;

TEST(PlanSharing, ChildrenReuseTheParentsPlansAndReadTheirOwnNames) {
  Eval e({{"close", col({10, 20, 30})}}, {{"x", num(1)}});
  const ExprPtr node = e.parse("x + close");
  EXPECT_EQ(e.at(node, 1), num(21));
  const std::size_t planned = e.ctx->plans->node_count();

  auto inputs = std::make_shared<InputTable>();
  inputs->set("x", num(2));
  EvalContext loop = EvalContext::loop_child(*e.ctx, inputs, false);
  EvalContext call = EvalContext::function_child(*e.ctx, {}, {});
  call.inputs->set("x", num(5));
  // Alternating between contexts over one shared plan: each reads its own
  // tables (the loop body has no columns, so close is missing there).
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(_eval_expr(node, 1, loop), Value()) << round;
    EXPECT_EQ(_eval_expr(node, 2, call), num(35)) << round;
    EXPECT_EQ(e.at(node, 0), num(11)) << round;
  }
  EXPECT_EQ(loop.plans, e.ctx->plans);
  EXPECT_EQ(call.plans, e.ctx->plans);
  EXPECT_EQ(e.ctx->plans->node_count(), planned);
}

// A composition builtin is taken over by a calc function of its name only in
// version-1 scripts: a child planning under another version must not run the
// parent's plan, and the parent's stays as it was.
TEST(PlanSharing, AChildThatPlansOtherwiseGetsItsOwnPlans) {
  Eval e = testing::with_calcs("calc array_push(a, b):\n  return 42\n", Eval({}, {}, "2"));
  const ExprPtr node = e.parse("array_push(array(3), 5)");
  const Value built = e.at(node);
  ASSERT_NE(built, num(42));

  EvalContext child = EvalContext::function_child(*e.ctx, {}, {});
  child.script_version = "1";
  EXPECT_EQ(_eval_expr(node, 0, child), num(42));
  EXPECT_NE(child.plans, e.ctx->plans);
  EXPECT_EQ(e.at(node), built);
}

// A name's resolution is remade when a table gains names or is replaced: a
// column added after a read, an input that shadows a column, a new table.
TEST(PlanSharing, IdentifiersFollowTheirContextsTables) {
  Eval e({{"close", col({10, 20})}});
  const ExprPtr y = e.parse("y");
  const ExprPtr close = e.parse("close");
  EXPECT_EQ(e.at(y, 1), Value());
  e.ctx->series->set("y", col({1, 2}));
  EXPECT_EQ(e.at(y, 1), num(2));
  EXPECT_EQ(e.at(close, 1), num(20));
  e.ctx->inputs->set("close", num(7));
  EXPECT_EQ(e.at(close, 1), num(7));
  // An entry replaced in place is read through the same resolution.
  e.ctx->inputs->set("close", num(8));
  EXPECT_EQ(e.at(close, 1), num(8));
  // Replaced tables holding as many names are read, not the old ones.
  auto other = std::make_shared<SeriesTable>();
  other->set("close", col({100, 200}));
  other->set("y", col({3, 4}));
  e.ctx->series = other;
  e.ctx->inputs = std::make_shared<InputTable>();
  e.ctx->inputs->set("unused", num(0));
  EXPECT_EQ(e.at(close, 0), num(100));
  EXPECT_EQ(e.at(y, 0), num(3));
}

}  // namespace
}  // namespace vexlo::oxle

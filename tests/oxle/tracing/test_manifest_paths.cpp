/*
 * Checks that a slash-separated manifest path leads back to the expression record inside a parsed
 * program, and that a path which names no expression throws NotFoundError.
 */
#include "oxle/tracing/manifest_paths.h"

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"

namespace vexlo::oxle {
namespace {

OxleProgram program() {
  install_placeholder_services();
  return parse_oxle(
      "script(name='T', kind=strategy, version=2)\n"
      "calc twice(a: number) -> number:\n  return a * 2\n"
      "onbar:\nx = twice(close) - open\n"
      "signal up = x > 0\n"
      "trade(when=up, enter=long)\n");
}

TEST(RuntimeNode, ResolvesThePathsOfTheManifest) {
  const OxleProgram p = program();
  // Comparing addresses, not values, proves that the lookup returns the program's own record and
  // not an equal copy.
  EXPECT_EQ(runtime_expr(p, "execute/0/condition").get(), p.execute[0].condition.get());
  EXPECT_EQ(runtime_expr(p, "derive/0/expr").get(), p.derive[0].expr.get());
  const auto& call = p.derive[0].expr->as<ExprBinary>().left->as<ExprCall>();
  EXPECT_EQ(runtime_expr(p, "derive/0/expr/left/args/0/expr").get(), call.args[0].expr.get());
  EXPECT_EQ(runtime_expr(p, "signals/0/1").get(), p.signals[0].second.get());
  const OxleFunction* fn = find_function(p.functions, "twice");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(runtime_expr(p, "functions/twice/returns/0").get(), fn->return_exprs[0].get());
}

TEST(RuntimeNode, PathsThatDoNotFit) {
  const OxleProgram p = program();
  // Some of these name nothing: there is one execute rule, so index 1 is out of range, and x is no
  // index. Others name real parts that are not expressions, such as a parameter or a whole
  // assignment.
  for (const char* path : {"execute/1/condition", "execute/x/condition", "execute/0/nothing", "functions/none/returns/0",
                           "functions/twice/parameters/0", "derive/0", "derive/0/names/0", "", "name"}) {
    EXPECT_THROW(runtime_expr(p, path), NotFoundError) << path;
  }
}

}  // namespace
}  // namespace vexlo::oxle

#pragma once
// A stand-in for the expression evaluator, for the tests of the evaluation floor:
// literals, identifiers (through the context's get) and the four arithmetic
// operators on numbers; every node charges one step. Anything else fails with
// "Unsupported expression node", as the evaluator does for an unknown node.
// Tests install it on the contexts they build, never process-wide.
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/core/nodes.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/syntax/expr_parser.h"

namespace vexlo::oxle::testing {

inline constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

inline int& evaluations() {
  static thread_local int count = 0;
  return count;
}

inline Value test_evaluate(const ExprPtr& node, std::int64_t idx, EvalContext& ctx) {
  ++evaluations();
  ctx.budget->charge(1, node.get());
  if (!node) throw OxleError("Unsupported expression node");
  switch (node->kind()) {
    case ExprKind::Number:
      return Value(node->as<ExprNumber>().value);
    case ExprKind::Bool:
      return Value(node->as<ExprBool>().value);
    case ExprKind::Null:
      return Value();
    case ExprKind::String:
      return Value(node->as<ExprString>().value);
    case ExprKind::Ident:
      return ctx.get(node->as<ExprIdent>().name, idx);
    case ExprKind::Binary: {
      const ExprBinary& bin = node->as<ExprBinary>();
      const std::optional<double> a = _to_number(_eval_expr(bin.left, idx, ctx));
      const std::optional<double> b = _to_number(_eval_expr(bin.right, idx, ctx));
      if (!a || !b) return Value();
      if (bin.op == "+") return Value(*a + *b);
      if (bin.op == "-") return Value(*a - *b);
      if (bin.op == "*") return Value(*a * *b);
      if (bin.op == "/") return *b == 0.0 ? Value() : Value(*a / *b);
      break;
    }
    case ExprKind::Unary:
    case ExprKind::Call:
      break;
  }
  throw OxleError("Unsupported expression node");
}

inline ExprPtr expr(std::string_view text) { return _parse_expr(text, 1); }

inline std::shared_ptr<SeriesTable> table(std::initializer_list<SeriesTable::Entry> entries) {
  return std::make_shared<SeriesTable>(entries);
}

inline std::shared_ptr<InputTable> inputs(std::initializer_list<InputTable::Entry> entries = {}) {
  return std::make_shared<InputTable>(entries);
}

// A root context with the stand-in evaluator installed.
struct TestContext {
  EvalContext ctx;
  explicit TestContext(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> in = nullptr,
                       const Value& version = Value("1"), std::string semantics = "legacy-1")
      : ctx(std::move(series), std::move(in), version, std::move(semantics)) {
    ctx.evaluator = &test_evaluate;
  }
};

}  // namespace vexlo::oxle::testing

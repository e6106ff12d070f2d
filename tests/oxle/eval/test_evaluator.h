#pragma once
// Helpers for the tests of the evaluation floor: contexts over small tables,
// evaluated by the real evaluator, with a count of the expression nodes it
// visits (one step charged each).
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/core/nodes.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/syntax/expr_parser.h"

namespace vexlo::oxle::testing {

inline constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

// Counts the charges made for an expression node by the budgets of the
// contexts a TestContext builds (their children share the budget).
struct NodeVisits final : CostProfile {
  int count = 0;
  void visit(const ExprNode* node, std::int64_t /*steps*/) override {
    if (node != nullptr) ++count;
  }
};

inline NodeVisits& node_visits() {
  static thread_local NodeVisits visits;
  return visits;
}

// The nodes visited since the count was last set to 0.
inline int& evaluations() { return node_visits().count; }

inline ExprPtr expr(std::string_view text) { return _parse_expr(text, 1); }

inline std::shared_ptr<SeriesTable> table(std::initializer_list<SeriesTable::Entry> entries) {
  return std::make_shared<SeriesTable>(entries);
}

inline std::shared_ptr<InputTable> inputs(std::initializer_list<InputTable::Entry> entries = {}) {
  return std::make_shared<InputTable>(entries);
}

// A root context whose budget reports to node_visits().
inline EvalContext counted_context(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> in,
                                   const Value& version, std::string semantics) {
  const ProfileScope scope(&node_visits());  // the budget takes the profile when it is made
  return EvalContext(std::move(series), std::move(in), version, std::move(semantics));
}

struct TestContext {
  EvalContext ctx;
  explicit TestContext(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> in = nullptr,
                       const Value& version = Value("1"), std::string semantics = "legacy-1")
      : ctx(counted_context(std::move(series), std::move(in), version, std::move(semantics))) {}
};

}  // namespace vexlo::oxle::testing

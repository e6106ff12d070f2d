#pragma once
// The one entry through which an expression node is evaluated at one bar, the
// hook the condition trace hangs on, and the position metrics of the broker
// runtime state.
#include <cstdint>
#include <optional>
#include <string_view>

#include "oxle/core/budget.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

// The executed-condition trace as the expression entry reads it. The inspection
// layer derives its trace from this, installs it for the run (TraceScope of
// oxle/budget.h), and every budget made meanwhile carries it.
class ExprConditionTrace : public ConditionTrace {
 public:
  virtual bool enabled() const noexcept = 0;
  // Must return exactly evaluate(node, idx, ctx), recording what it traces.
  virtual Value evaluate(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, ExprEvalFn evaluate) = 0;
  // The selection a conditional call made while its evaluation event is open:
  // the 0-based position of the chosen argument, or a label ("then", "else",
  // "no-else", "no-nonnull-argument"). Ignored unless the trace records it.
  virtual void branch(const ExprNode& /*call*/, const Value& /*selection*/) {}
};

// The evaluator proper, through the context's `evaluator` (RuntimeFailure when
// none is installed: a build without the evaluator module).
Value _eval_expr_impl(const ExprPtr& node, std::int64_t idx, EvalContext& ctx);

// The value of `node` at bar `idx`: through the budget's condition trace while it
// is enabled, else the evaluator proper. Adds nothing else (no cache, no charge,
// no poll); errors pass through.
// (VEXLO_OXLE_NO_INSPECTION_HOOKS builds without the hook, to measure its cost.)
inline Value _eval_expr(const ExprPtr& node, std::int64_t idx, EvalContext& ctx) {
#ifndef VEXLO_OXLE_NO_INSPECTION_HOOKS
  if (ConditionTrace* trace = ctx.budget->condition_tracer()) [[unlikely]] {
    auto* expr_trace = dynamic_cast<ExprConditionTrace*>(trace);
    if (expr_trace != nullptr && expr_trace->enabled()) return expr_trace->evaluate(node, idx, ctx, &_eval_expr_impl);
  }
#endif
  return _eval_expr_impl(node, idx, ctx);
}

// True while the run's condition trace records. Whole-column paths must then
// take the per-bar path, so that every invocation passes _eval_expr.
inline bool trace_active(const EvalContext& ctx) noexcept {
  ConditionTrace* trace = ctx.budget ? ctx.budget->condition_tracer() : nullptr;
  if (trace == nullptr) [[likely]] return false;
  auto* expr_trace = dynamic_cast<ExprConditionTrace*>(trace);
  return expr_trace != nullptr && expr_trace->enabled();
}

// The runtime state's position metrics: "position_metrics" maps a side ("long",
// "short") to tags, each tag to a metric map. The position entered without a tag
// is stored under this key (a trimmed tag is never empty).
inline constexpr std::string_view UNTAGGED_POSITION_KEY = "";

// The value of `metric` for `side` (lower-cased, not trimmed) and `target` (the
// trimmed tag; nothing or blank reads the untagged position) at bar `index`.
// Any absent or ill-shaped level gives the metric default: 0.0 for "qty" and
// "bars", missing for the others. A stored value is returned as stored, missing
// included.
Value _runtime_position_metric(const EvalContext& ctx, std::string_view metric, std::int64_t index,
                               std::string_view side, const Value& target);

}  // namespace vexlo::oxle

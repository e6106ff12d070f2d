#include "oxle/eval/core/column_eval.h"

#include <memory>

#include "oxle/core/errors.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"

namespace vexlo::oxle {

namespace {

ExprPlanStore::Ref plan_ref(const ExprPtr& node, EvalContext& ctx) {
  if (!ctx.plans) ctx.plans = std::make_shared<ExprPlanStore>();
  return ctx.plans->find_or_build(node, ctx);
}

// A per-bar argument that reads the same at every bar and charges one step.
bool constant_argument(const PlanNode& n, const EvalContext& ctx) {
  if (n.op == PlanOp::Number || n.op == PlanOp::Bool || n.op == PlanOp::Null || n.op == PlanOp::String) return true;
  if (n.op != PlanOp::Ident) return false;
  const std::string& name = n.source->as<ExprIdent>().name;
  return ctx.bindings.find(name) == nullptr && ctx.inputs->contains(name);
}

}  // namespace

bool column_candidate(const ExprPtr& node, EvalContext& ctx) {
  if (!node || ctx.evaluator != &evaluate_expression || ctx.append || ctx.publication_mask) return false;
  if (ctx.budget->condition_tracer() != nullptr || ctx.budget->profiler() != nullptr) return false;
  const ExprPlanStore::Ref ref = plan_ref(node, ctx);
  const PlanNode& n = ref.plan->nodes[ref.index];
  if (n.op != PlanOp::Builtin) return false;
  const PlanCall& call = ref.plan->calls[n.call];
  return call.rule != nullptr && call.rule->column_form && call.rule->precheck == nullptr;
}

Value evaluate_for_column(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, Column& served) {
  served = Column();
  const ExprPlanStore::Ref ref = plan_ref(node, ctx);
  const Plan& plan = *ref.plan;
  const PlanNode& n = plan.nodes[ref.index];
  // As the evaluator runs a builtin call (no mask and no precheck here).
  ctx.budget->charge(1, n.source.get());
  const PlanCall& call = plan.calls[n.call];
  if (call.static_error) throw OxleError(*call.static_error);
  const CallFrame frame(plan, call, idx, ctx, CallFrame::WHOLE_COLUMN);
  const Value value = call.rule->fn(frame);
  if (!frame.item_served()) return value;
  const Column& column = frame.served_column();
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    if (call.args[k] == NO_PLAN_NODE || frame.served_as_series(k)) continue;
    if (!constant_argument(plan.nodes[call.args[k]], ctx)) return column.at(idx);
  }
  served = column;
  return column.at(idx);
}

}  // namespace vexlo::oxle

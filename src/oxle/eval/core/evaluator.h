#pragma once
// The expression evaluator: the value of one expression node at one bar.
//
// evaluate_expression is the ExprEvalFn the evaluation entry (_eval_expr_impl)
// calls through a context's `evaluator` field, which every root context starts
// with. It runs the node's resolved plan (oxle/eval/core/plan.h) with the
// context's run state of it: every node charges one step first; sub-expressions
// are evaluated straight from the plan while no condition trace is active and
// through the evaluation entry while one is, so a trace and the cost profile
// see every node either way.
#include <cstddef>
#include <cstdint>
#include <span>

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

Value evaluate_expression(const ExprPtr& node, std::int64_t idx, EvalContext& ctx);

// Whether `node` is an arithmetic operator or a negation, whose value is
// always a number or missing: evaluate_number serves it.
bool numeric_node(const ExprPtr& node, EvalContext& ctx);

// The value of a numeric_node at `idx` without building it: true with `out`
// the number (an overflow kept as its infinity), false where it is missing.
// Charges and throws exactly as evaluate_expression does.
bool evaluate_number(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, double& out);

// Item `item` of the value of `node` at `idx` (a tuple value's item, a plain
// value's only item at 0, missing past the end). For a builtin that caches a
// group of columns the item is read from its column, without building the
// tuple value; charges exactly what evaluating `node` charges.
Value evaluate_tuple_item(const ExprPtr& node, std::size_t item, std::int64_t idx, EvalContext& ctx);

// Every item of the value of `node` at `idx` into `out` (item k, or missing
// past the end), evaluating it once; a builtin that caches a group of columns
// fills them from its columns without building the tuple value.
void evaluate_tuple_items(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, std::span<Value> out);

// Item `item` of a value: a tuple value's item, a plain value's only item at 0,
// missing past the end.
Value tuple_item(const Value& value, std::size_t item);

}  // namespace vexlo::oxle

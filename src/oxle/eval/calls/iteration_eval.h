#pragma once
// The run-time side of array_map, array_filter and array_fold: a named pure
// calc applied to each element of an array (the static side, the callback
// proof, is oxle/builtins/iteration.h).
#include <cstdint>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

// The value of the iteration call `call` (`id` one of the three builtins) at
// bar `idx` of `ctx`. The callback is proved pure on every
// evaluation; each element costs one step plus the callback's own steps, and
// the callback runs at bar 0 of a child holding only its parameters and
// locals. OxleError without a location for every refusal.
Value evaluate_iteration(BuiltinId id, const ExprCall& call, std::int64_t idx, EvalContext& ctx);

}  // namespace vexlo::oxle

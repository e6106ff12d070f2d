#pragma once
// What the program evaluator needs of the language checks, which sit in a stage
// the evaluator may not include. The library's entry (oxle/evaluate_oxle.h) runs
// the static checks before the evaluation and hands their results down in this
// record; the order-value gate looks at values at a bar, so it comes as a
// function.
#include <cstdint>
#include <functional>

#include "common/function_ref.h"

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Refuses an order value of `rule` at `bar_index`, reading each order field
// through `evaluate`.
using OrderValueGate = void (*)(const OxleOrderRule& rule, const std::function<Value(const ExprPtr&)>& evaluate,
                                std::int64_t bar_index);
// The same refusals over the fields' values as numbers: `number` gives the
// Double a field evaluates to, NaN where its value is no finite number.
using OrderNumberGate = void (*)(const OxleOrderRule& rule, FunctionRef<double(const ExprPtr&)> number,
                                 std::int64_t bar_index);

struct ProgramCheckResults {
  // The program uses the retained-reference profile (and was admitted to it).
  bool reference_profile = false;
  // The profile's program reads account state: only a broker evaluation runs it.
  bool broker_references = false;
  // Checks the order values of each entered trade rule; null where they go
  // unchecked (outside "causal-1", or where they depend on broker state).
  OrderValueGate order_value_gate = nullptr;
  // order_value_gate's refusals read from numbers, so a value the evaluator
  // reads without evaluating is checked as it is read; set only beside an
  // order_value_gate that refuses exactly so. Null: that gate alone.
  OrderNumberGate order_number_gate = nullptr;
};

}  // namespace vexlo::oxle

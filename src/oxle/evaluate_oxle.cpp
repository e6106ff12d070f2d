#include "oxle/evaluate_oxle.h"

#include "oxle/check/input_checks.h"
#include "oxle/check/reference_validation.h"
#include "oxle/check/runtime_state.h"
#include "oxle/check/semantics.h"
#include "oxle/core/run_profile.h"

namespace vexlo::oxle {

OxleEvalResult evaluate_oxle(const OxleProgram& program, const ValueList& candles, const OxleEvalOptions& options) {
  validate_program(program);
  (void)validate_inputs(program, input_overrides(options));
  const bool causal = parse_semantics(program_semantics(program)) == Semantics::Causal;
  if (causal) validate_causal_data(candles);
  ProgramCheckResults checks;
  checks.reference_profile = validate_reference_program(program);
  checks.broker_references = account_reference_program(program);
  if (causal && !program.execute.empty() && !program_uses_runtime_state(program)) {
    checks.order_value_gate = &validate_order_values;
  }
  return evaluate_checked_program(program, candles, options, checks);
}

}  // namespace vexlo::oxle

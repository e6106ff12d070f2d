#pragma once
// The order rules of a program turned into order events at one decision step.
// _runtime_events_for_bar prepares the step (runtime state, its history, the
// per-bar cache, then the reference decision or the runtime derives), evaluates
// every rule's condition, reports each outcome to the diagnostics, the
// inspection and the audit, and fires each rule on the rising edge of its
// condition; _build_runtime_event evaluates a fired rule's arguments.
//
//   std::vector<oxle::OxleOrderEvent> events;             // reused bar to bar
//   _runtime_events_for_bar(run, i, close, events);         // ascending rule id
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "backtest/numeric.h"
#include "oxle/core/budget.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// What the rule evaluation tells the run's condition trace, when the trace
// installed for the run (the evaluation budget's) implements it: the phase, and
// which rule's condition is being evaluated. The inspection layer implements it.
class BrokerConditionTrace {
 public:
  virtual ~BrokerConditionTrace() = default;
  virtual void set_phase(std::string_view phase) = 0;
  // Phase "broker-condition" with `rule_id` the active rule until end_condition,
  // which restores what was before.
  virtual void begin_condition(std::int64_t index, std::int64_t rule_id) = 0;
  virtual void end_condition() noexcept = 0;
};

inline constexpr std::string_view PHASE_BROKER_CALCULATION = "broker-calculation";

// Fills `events` (cleared first) with the events fired at `index`, decided at
// `ref_price`, in ascending rule id. Every rule's previous state is updated; a
// condition failure that is no script error becomes the OxleError "Order
// condition failed at bar <index>: <text>". Failures while building a fired
// rule's event pass unchanged.
// Inside a catch: rethrows the failure of a rule's condition at bar `index`,
// a script error as it is, anything else nested in "Order condition failed at
// bar <index>: <text>".
[[noreturn]] void rethrow_condition_failure(std::int64_t index);

template <RunNumber N>
void _runtime_events_for_bar(OxleRun<N>& run, std::int64_t index, const N& ref_price,
                             std::vector<oxle::OxleOrderEvent>& events);
template <RunNumber N>
std::vector<oxle::OxleOrderEvent> _runtime_events_for_bar(OxleRun<N>& run, std::int64_t index, const N& ref_price);

// Whether the program's settings name the "causal-1" semantics, and whether
// they name "legacy-1" or none.
struct OrderSemantics {
  bool causal = false;
  bool legacy = true;
};
OrderSemantics order_semantics_of(const oxle::ValueMap& settings);

// The event of one fired rule at bar `idx`: validated under "causal-1",
// requiring resolved protection in account-reference mode, and warning once per
// (rule, field) about unresolved arguments under "legacy-1" (a second line
// counts the later bars that repeated it). An expiry that is not finite is the
// OxleError "Order expiry must be an integer number of bars.".
template <RunNumber N>
oxle::OxleOrderEvent _build_runtime_event(OxleRun<N>& run, std::int64_t rule_id, const oxle::OxleOrderRule& rule,
                                          std::int64_t idx);

}  // namespace vexlo::backtest::oxle_driver

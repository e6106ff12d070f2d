#pragma once
// The executed-condition trace as the backtest broker drives it: install one
// of these for a traced run (oxle::TraceScope) and the rule evaluation finds
// its phase and rule scopes through the budget's tracer.
//
//   TracedConditions trace;
//   oxle::TraceScope scope(&trace);
//   trace.bind(program, manifest);
#include <cstdint>
#include <string_view>

#include "backtest/oxle/order_events.h"
#include "oxle/tracing/executed_conditions.h"

namespace vexlo::backtest::oxle_driver {

class TracedConditions final : public oxle::ExecutedConditionTrace, public BrokerConditionTrace {
 public:
  void set_phase(std::string_view phase) override { ExecutedConditionTrace::set_phase(phase); }
  void begin_condition(std::int64_t index, std::int64_t rule_id) override {
    ExecutedConditionTrace::begin_condition(index, rule_id);
  }
  void end_condition() noexcept override { ExecutedConditionTrace::end_condition(); }
};

}  // namespace vexlo::backtest::oxle_driver

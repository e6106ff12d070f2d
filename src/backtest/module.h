#pragma once
// What the backtest module declares beyond its functions: the records in which
// the Oxle backtest driver queues orders between decision and execution, and the
// narrow interfaces through which the library reaches the workbench's condition
// trace and strategy rules. The workbench installs those at start-up; the
// library never links it.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "backtest/numeric.h"
#include "common/json.h"
#include "oxle/core/run_control.h"
#include "oxle/eval/program/output_records.h"

namespace vexlo::backtest {

// Makes the record that holds it movable but never assignable: a queued event
// moves into and out of the queues (no copy of its texts and expressions) and is
// never overwritten in place.
struct NoAssignment {
  NoAssignment() = default;
  NoAssignment(const NoAssignment&) = default;
  NoAssignment(NoAssignment&&) noexcept = default;
  NoAssignment& operator=(const NoAssignment&) = delete;
  NoAssignment& operator=(NoAssignment&&) = delete;
  ~NoAssignment() = default;
  bool operator==(const NoAssignment&) const = default;
};

// An order event decided at a bar's close and frozen for execution: at once under
// "same_close", at the next open under "next_open". Fields are set at
// construction and never changed; equal when all fields are.
template <RunNumber N>
struct PendingOxleEvent {
  std::int64_t signal_index;
  oxle::OxleOrderEvent event;
  // The event's levels in the run's number type; nothing when absent or not finite.
  std::optional<N> stoploss = std::nullopt;
  std::optional<N> takeprofit = std::nullopt;
  // Runs over recorded observations: the decision's observation time (ms UTC).
  std::optional<std::int64_t> available_at = std::nullopt;
  [[no_unique_address]] NoAssignment frozen{};

  bool operator==(const PendingOxleEvent&) const = default;
};

// Queues an event as the driver freezes it: its stoploss and takeprofit in the
// run's number type, nothing where the event has none or a non-finite one.
// An event level as a queued event holds it.
template <RunNumber N>
std::optional<N> frozen_level(const std::optional<double>& level) {
  if (!level || !std::isfinite(*level)) return std::nullopt;
  return number<N>(*level);
}

// An event passed as an rvalue is moved in, not copied.
template <RunNumber N>
PendingOxleEvent<N> pending_event(std::int64_t signal_index, oxle::OxleOrderEvent event,
                                  std::optional<std::int64_t> available_at = std::nullopt) {
  std::optional<N> stoploss = frozen_level<N>(event.stoploss);
  std::optional<N> takeprofit = frozen_level<N>(event.takeprofit);
  return PendingOxleEvent<N>{signal_index, std::move(event), std::move(stoploss), std::move(takeprofit),
                             available_at};
}

// A resting limit or stop order waiting in the run's live orders until it fills,
// is cancelled, expires or is replaced.
struct LivePendingOxleOrder {
  const std::int64_t activation_index;  // first bar at which it may trade
  const std::int64_t signal_index;
  const oxle::OxleOrderEvent event;
  const std::optional<std::int64_t> available_at = std::nullopt;

  bool operator==(const LivePendingOxleOrder&) const = default;
};

// ---- Condition trace ----------------------------------------------------------

// The workbench's condition trace. `enter` makes a fresh trace active when
// `capture` is true and none otherwise; the returned scope, when destroyed,
// restores the trace that was active before (also on failure).
class ConditionTraceService {
 public:
  class Scope {
   public:
    virtual ~Scope() = default;
  };
  virtual ~ConditionTraceService() = default;
  virtual std::unique_ptr<Scope> enter(bool capture) const = 0;
};

// ---- Strategy rules of the request models --------------------------------------

class StrategyRulesService {
 public:
  virtual ~StrategyRulesService() = default;
  // The canonical type of scripted strategies ("oxle_v1").
  virtual std::string_view canonical_oxle_type() const = 0;
  // Refuses a language version the engine does not support.
  virtual void ensure_supported_oxle_language_version(const Json& strategy) const = 0;
  virtual Json normalize_strategy_payload(const Json& strategy) const = 0;
};

// ---- Run capture ------------------------------------------------------------------

// The workbench's capture of inspections, account visuals and strategy
// diagnostics during an Oxle backtest. Its calls take the evaluation context and
// the driver's result, so the Oxle backtest driver declares them here when it is
// built; until then the slot only carries the installed implementation.
class RunCaptureService {
 public:
  virtual ~RunCaptureService() = default;
};

struct BacktestServices {
  std::shared_ptr<ConditionTraceService> condition_trace;
  std::shared_ptr<StrategyRulesService> strategy_rules;
  std::shared_ptr<RunCaptureService> run_capture;
};

// Installed once by the workbench before the first backtest; replacing them is
// for tests. Reading is safe from any thread after installation.
void install_backtest_services(BacktestServices services);
// UnavailableError "Backtest services are not installed" when the part asked
// for is missing.
const ConditionTraceService& condition_trace_service();
const StrategyRulesService& strategy_rules_service();
// The installed trace service, or nullptr.
const ConditionTraceService* installed_condition_trace() noexcept;
const RunCaptureService* installed_run_capture() noexcept;

// How the Oxle backtest driver is published: first `control` becomes the active
// evaluation control, then a fresh condition trace is installed when
// `capture_inspection` is true (none otherwise); on the way out, also on
// failure, the trace and then the control that were active before return.
// Without an installed trace service no trace is ever active.
template <class F>
decltype(auto) published_backtest(const oxle::RunControl& control, bool capture_inspection, F&& backtest) {
  return oxle::with_control(control, [&]() -> decltype(auto) {
    std::unique_ptr<ConditionTraceService::Scope> trace;
    if (const ConditionTraceService* service = installed_condition_trace()) trace = service->enter(capture_inspection);
    return std::forward<F>(backtest)();
  });
}

}  // namespace vexlo::backtest

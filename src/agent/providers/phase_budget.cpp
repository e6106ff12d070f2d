/*
 * Tracks a session's deadlines from times supplied by the caller, without reading a clock. check()
 * updates the recorded phase times and returns the first expired limit, or nothing; begin_turn()
 * restarts the turn, completion and approval timers while the total keeps running. Time must not
 * go backwards between calls.
 */
#include "agent/providers/phase_budget.h"

#include "common/errors.h"

namespace vexlo::agent {

Json PhaseLimits::to_json() const {
  return Json{{"startupSeconds", startupSeconds}, {"turnSeconds", turnSeconds},
              {"approvalWaitSeconds", approvalWaitSeconds}, {"idleSeconds", idleSeconds},
              {"completionSeconds", completionSeconds}, {"totalSeconds", totalSeconds}};
}

PhaseBudget::PhaseBudget(double start, PhaseLimits limits) : start_(start), last_(start), limits_(limits) {}

void PhaseBudget::require_forward(double now) const {
  if (now < last_) throw InvalidInputError("Monotonic time moved backwards");
}

void PhaseBudget::begin_turn(double now) {
  require_forward(now);
  turn_at_ = now;
  completed_at_.reset();
  approval_wait_ = 0;
  was_waiting_ = false;
  last_ = now;
}

std::optional<std::string> PhaseBudget::check(double now, bool admitted, bool turn_started, bool completed,
                                              bool waiting) {
  require_forward(now);
  // The waiting flag of one check accounts for the interval up to the next.
  if (was_waiting_) approval_wait_ += now - last_;
  last_ = now;
  was_waiting_ = waiting;
  // Only the first sighting is recorded, so repeated checks do not push a deadline back.
  if (admitted && !admitted_at_) admitted_at_ = now;
  if (turn_started && !turn_at_) turn_at_ = now;
  if (completed && !completed_at_) completed_at_ = now;

  // The order decides which reason is reported when several limits have passed; reaching a limit
  // exactly counts as expired.
  if (now - start_ >= limits_.totalSeconds) return "Total session deadline";
  if (!admitted && now - start_ >= limits_.startupSeconds) return "Startup deadline";
  if (approval_wait_ >= limits_.approvalWaitSeconds) return "Approval-wait deadline";
  if (turn_at_ && !completed && now - *turn_at_ >= limits_.turnSeconds)
    return "Turn deadline (includes approval review)";
  if (admitted && !turn_at_ && admitted_at_ && now - *admitted_at_ >= limits_.idleSeconds)
    return "Ready-session idle deadline";
  if (completed && completed_at_ && now - *completed_at_ >= limits_.completionSeconds)
    return "Post-turn review deadline";
  return std::nullopt;
}

}  // namespace vexlo::agent

#pragma once
// Per-phase deadlines of a provider session. The session's watch loop feeds
// the checker with the monotonic time and four facts; the checker names the
// first deadline that has passed. Waiting for the owner counts only against
// the approval-wait budget; every other deadline runs on regardless.
#include <optional>
#include <string>

#include "common/json.h"

namespace vexlo::agent {

struct PhaseLimits {
  double startupSeconds = 45;
  double turnSeconds = 90;
  double approvalWaitSeconds = 60;
  double idleSeconds = 15;
  double completionSeconds = 30;
  double totalSeconds = 150;

  Json to_json() const;
};

// The chat gate's limits.
inline constexpr PhaseLimits CHAT_LIMITS{45, 300, 180, 600, 600, 1800};

class PhaseBudget {
 public:
  PhaseBudget(double start, PhaseLimits limits);

  // Opens a new turn: clears the completion and the approval wait; the
  // startup, idle and total deadlines keep counting from the start.
  void begin_turn(double now);
  // The name of the first deadline reached, or nothing. A time earlier than
  // the latest one fails (InvalidInputError) and changes nothing.
  std::optional<std::string> check(double now, bool admitted, bool turn_started, bool completed, bool waiting);

  const PhaseLimits& limits() const noexcept { return limits_; }
  double approval_wait() const noexcept { return approval_wait_; }

 private:
  void require_forward(double now) const;

  double start_;
  double last_;
  PhaseLimits limits_;
  std::optional<double> admitted_at_, turn_at_, completed_at_;
  double approval_wait_ = 0;
  bool was_waiting_ = false;
};

}  // namespace vexlo::agent

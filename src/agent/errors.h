#pragma once
// The refusal of the agent action service: a message meant for the owner (and
// over HTTP for the caller) with an optional code. Answered with 409 and
// {"detail": message, "code": code or null}.
#include <optional>
#include <string>

#include "common/errors.h"

namespace vexlo::agent {

class ActionError : public ConflictError {
 public:
  explicit ActionError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : ConflictError(message), code_(std::move(code)) {}
  const std::optional<std::string>& code() const noexcept { return code_; }

 private:
  std::optional<std::string> code_;
};

// A session that is not registered or whose deadline has passed.
class SessionUnavailable : public ActionError {
 public:
  explicit SessionUnavailable(const std::string& message) : ActionError(message, "session_unavailable") {}
};

}  // namespace vexlo::agent

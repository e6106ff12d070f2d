#pragma once
// Error answers of the HTTP API: {"detail": text} through one mapper per error
// family. The system's own hierarchy answers with its status and message;
// families added later (the agent's ActionError, answered 409 with its code)
// are asked first. Anything unknown is a 500 whose cause is only logged.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "http/request.h"

namespace vexlo::http {

inline constexpr std::string_view INTERNAL_ERROR_DETAIL = "Internal Server Error";

// A request body over its byte budget (HTTP 413).
class PayloadTooLarge : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 413; }
};

// A request body, query or identifier that fails its request model (HTTP 422).
class UnprocessableRequest : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 422; }
};

// The answer of one family, or nothing when the failure is not of it.
using ErrorFamily = std::function<std::optional<Response>(const std::exception& failure)>;

class ErrorAnswers {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit ErrorAnswers(Log log_unexpected = {});

  // Asked before every family added earlier.
  void add_family(ErrorFamily family);
  // The answer to a failure that escaped a route or a layer.
  Response answer(std::exception_ptr failure) const;

 private:
  std::vector<ErrorFamily> families_;  // newest first
  Log log_;
};

}  // namespace vexlo::http

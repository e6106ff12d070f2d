#include "http/errors.h"

#include "common/redaction.h"

namespace vexlo::http {

ErrorAnswers::ErrorAnswers(Log log_unexpected) : log_(std::move(log_unexpected)) {}

void ErrorAnswers::add_family(ErrorFamily family) { families_.insert(families_.begin(), std::move(family)); }

Response ErrorAnswers::answer(std::exception_ptr failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    for (const ErrorFamily& family : families_) {
      if (auto response = family(e)) return std::move(*response);
    }
    // A plain runtime failure is not the caller's to read: its text may name
    // paths or internals, so only the log sees it (redacted).
    if (const auto* error = dynamic_cast<const Error*>(&e); error != nullptr && error->status() != 500) {
      return detail_response(error->status(), e.what());
    }
    if (log_) log_("Unhandled route failure: " + redacted_exception(e));
  } catch (...) {
    if (log_) log_("Unhandled route failure of an unknown kind");
  }
  return detail_response(500, INTERNAL_ERROR_DETAIL);
}

}  // namespace vexlo::http

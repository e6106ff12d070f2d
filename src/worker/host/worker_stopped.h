#pragma once
// The failure of a worker child that died, was killed or broke its pipe before
// its answer: the server's fault, not the request's, so it answers 503. It
// stays an OxleError for the callers that take every worker failure as one.
#include "oxle/core/errors.h"

namespace vexlo::worker {

class WorkerStopped : public oxle::OxleError {
 public:
  using oxle::OxleError::OxleError;
  int status() const noexcept override { return 503; }
};

}  // namespace vexlo::worker

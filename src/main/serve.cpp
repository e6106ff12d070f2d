// The binding of the server child to the HTTP application. This build has no
// HTTP library yet: the child fails at once, and the supervisor reports
// "Local engine exited" with the log path.
#include "main/serve.h"

#include "common/errors.h"

namespace vexlo::app_main {

void serve_application(int, std::optional<int>) {
  throw RuntimeFailure("The HTTP application is not part of this build.");
}

bool http_application_available() { return false; }

}  // namespace vexlo::app_main

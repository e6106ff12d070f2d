#pragma once
// The server child's HTTP application, served on the supervisor's socket.
#include <optional>

namespace vexlo::app_main {

// The agent-enabled application on 127.0.0.1 at `port` (or on the inherited
// listening socket): no access log, a 5 s graceful stop; returns when the
// server has stopped. Throws when the application cannot start.
void serve_application(int port, std::optional<int> socket_fd);
// Whether this build carries the HTTP application at all.
bool http_application_available();

}  // namespace vexlo::app_main

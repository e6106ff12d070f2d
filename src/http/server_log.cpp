/*
 * Drops records below the threshold, formats the rest and passes them to the sink one at a time
 * under the lock.
 */
#include "http/server_log.h"

#include <cstdio>

namespace vexlo::http {

ServerLog::ServerLog(Sink sink, LogLevel threshold) : sink_(std::move(sink)), threshold_(threshold) {
  // Calling an empty sink would throw, and log() would swallow that, losing the line.
  if (!sink_) {
    sink_ = [](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    };
  }
}

void ServerLog::log(LogLevel level, std::string_view message) noexcept {
  if (static_cast<int>(level) < static_cast<int>(threshold_)) return;
  try {
    const std::string line = format_log_line(level, message);
    std::lock_guard guard(lock_);
    sink_(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace vexlo::http

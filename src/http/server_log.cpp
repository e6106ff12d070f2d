#include "http/server_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace vexlo::http {

std::string format_log_line(LogLevel level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d} {} {} {}", stamp, static_cast<int>(millis), SERVER_LOGGER_NAME,
                     log_level_name(level), message);
}

ServerLog::ServerLog(Sink sink, LogLevel threshold) : sink_(std::move(sink)), threshold_(threshold) {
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

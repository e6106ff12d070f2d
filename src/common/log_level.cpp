/*
 * Builds finished log lines as strings and leaves writing them to the caller.
 */
#include "common/log_level.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace vexlo {

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only by a value cast from outside the four enumerators.
  return "INFO";
}

std::string format_log_line(LogLevel level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so both parts agree: 5007 ms gives 7, padded
  // to "007" below.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // Fills this call's own struct, where localtime would share one between threads.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d} {} {} {}", stamp, static_cast<int>(millis), LOGGER_NAME, log_level_name(level),
                     message);
}

}  // namespace vexlo

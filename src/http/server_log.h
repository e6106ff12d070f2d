#pragma once
// The server's logger "vexlo": level INFO and above, one line per record with
// the time, the logger name, the level and the message, written to standard
// error (which the supervisor sends to desktop.log). Messages carrying
// failure texts are redacted by the callers before they get here.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log_level.h"

namespace vexlo::http {

inline constexpr std::string_view SERVER_LOGGER_NAME = vexlo::LOGGER_NAME;

using vexlo::format_log_line;
using vexlo::LogLevel;
using vexlo::log_level_name;

class ServerLog {
 public:
  // Receives each formatted line without its line break.
  using Sink = std::function<void(const std::string& line)>;
  // Default sink: standard error, flushed per line.
  explicit ServerLog(Sink sink = {}, LogLevel threshold = LogLevel::Info);

  void log(LogLevel level, std::string_view message) noexcept;
  void info(std::string_view message) noexcept { log(LogLevel::Info, message); }
  void warning(std::string_view message) noexcept { log(LogLevel::Warning, message); }
  void error(std::string_view message) noexcept { log(LogLevel::Error, message); }

 private:
  Sink sink_;
  LogLevel threshold_;
  std::mutex lock_;
};

}  // namespace vexlo::http

#pragma once
// The levels of the process's log lines and their names as written
// ("DEBUG", "INFO", "WARNING", "ERROR"), shared by every log writer, and
// the line they all write.
#include <string>
#include <string_view>

namespace vexlo {

enum class LogLevel { Debug, Info, Warning, Error };

std::string_view log_level_name(LogLevel level) noexcept;

inline constexpr std::string_view LOGGER_NAME = "vexlo";

// "2024-05-01 12:00:00,123 vexlo WARNING text" (local time, milliseconds).
std::string format_log_line(LogLevel level, std::string_view message);

}  // namespace vexlo

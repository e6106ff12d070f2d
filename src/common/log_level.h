#pragma once
// The levels of the process's log lines and their names as written
// ("DEBUG", "INFO", "WARNING", "ERROR"), shared by every log writer.
#include <string_view>

namespace vexlo {

enum class LogLevel { Debug, Info, Warning, Error };

std::string_view log_level_name(LogLevel level) noexcept;

}  // namespace vexlo

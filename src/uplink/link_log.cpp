#include "uplink/link_log.h"

#include <cstdio>
#include <mutex>

#include "uplink/wire.h"

namespace vexlo::uplink {

LinkLogSink default_link_log_sink() {
  return [](LogLevel level, const std::string& message) {
    if (level == LogLevel::Debug) return;
    static std::mutex guard;  // whole lines, also from the blocking pool
    const std::string line = _utc_iso(std::chrono::system_clock::now()) + " " + std::string(LINK_LOGGER_NAME) + " " +
                             std::string(log_level_name(level)) + " " + message + "\n";
    std::lock_guard lock(guard);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace vexlo::uplink

#pragma once
// The node link's log: every line carries the logger name "vexlo.link". The
// application hands in its own sink; the default writes one line per record
// (UTC time, logger name, level, message) to standard error at level INFO and
// above. Failure texts are redacted by the callers before they get here.
#include <functional>
#include <string>
#include <string_view>

#include "common/log_level.h"

namespace vexlo::uplink {

using vexlo::LogLevel;
using vexlo::log_level_name;

using LinkLogSink = std::function<void(LogLevel level, const std::string& message)>;

// The standard-error sink described above.
LinkLogSink default_link_log_sink();

}  // namespace vexlo::uplink

#pragma once
// The released standard library module texts, compiled in from the .oxle files
// next to this header. A released text never changes: scripts and saved runs
// pin its digest, so any change is a new version with a new file.
#include <string_view>

namespace vexlo::oxle::stdlib {

extern const std::string_view STATS_TEXT;    // oxle.stats@1.0.0
extern const std::string_view SIGNALS_TEXT;  // oxle.signals@1.0.0
extern const std::string_view RISK_TEXT;     // oxle.risk@1.0.0

}  // namespace vexlo::oxle::stdlib

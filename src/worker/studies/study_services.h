#pragma once
// The services a study stands on in the worker child, bound to the libraries
// that compute them: the chart-candle validator, the stateless-study execution
// metadata, the execution identity of the running engine, the panel renderer,
// the chart-side panel expressions, the "chart" source cost profile and the
// program warnings. Whether a script's chart output needs a captured account
// history is answered here too, from the same parse.
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/syntax/program.h"
#include "worker/studies/study.h"

namespace vexlo::worker {

inline constexpr std::int64_t STUDY_METADATA_MAX_CANDLES = MAX_CANDLES;

// {profile "oxle-chart-prefix-1", languageVersion, languageSemantics,
// htfFinality, mode, state, ...}: "live_preview" when the newest candle's
// `final` is exactly false, else "bar_close".
Json study_execution_metadata(const Json& candles, std::string_view language_version);

// Every study service this build has; `append_evaluator` stays empty (the
// append entry sets its own).
StudyServices workbench_study_services();

// The chart-output slice of a parsed program; a caller without one passes {}.
using ChartSlicer = std::function<oxle::OxleProgram(const ChartSliceRequest&)>;

// Whether the chart output (the draws, and what they read) uses the broker's
// runtime state. Parses `source` (with `libraries` when not empty); script
// errors pass through.
bool requires_account_history(const std::string& source, const Json& libraries = Json(),
                              const ChartSlicer& slicer = {});
// True as well when a panel needs the account or asks for a trade log: only a
// saved run can then redraw the script.
bool requires_saved_visuals(const std::string& source, const Json& libraries = Json(),
                            const ChartSlicer& slicer = {});

}  // namespace vexlo::worker

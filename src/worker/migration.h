#pragma once
// A bounded, read-only preview of moving a version-1 script to version 2: the
// header alone changes, the old and the proposed source are evaluated side by
// side on candles the caller supplies (a study where the script draws, a
// backtest where it is a strategy), and every difference is counted. Nothing
// is saved and no order leaves the simulation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "backtest/config.h"
#include "common/json.h"
#include "worker/entries.h"

namespace vexlo::worker {

inline constexpr std::size_t MIGRATION_MAX_CODE_CHARS = 100000;
inline constexpr std::size_t MIGRATION_MAX_INPUTS = 64;
inline constexpr std::size_t MIGRATION_MAX_CANDLES = 5000;
inline constexpr std::int64_t MIGRATION_MIN_TIMEFRAME_MS = 60000;
inline constexpr std::int64_t MIGRATION_MAX_TIMEFRAME_MS = 31536000000;
inline constexpr double MIGRATION_MAX_SECONDS = 30.0;
inline constexpr std::size_t MIGRATION_DIFFERENCE_EXAMPLES = 40;

// What a preview reaches beyond the language: the study and the Oxle backtest
// (OxleEngines), the runner's configuration builder over a flat map of run
// settings, the running engine's identity, and a monotonic clock in seconds.
struct MigrationServices {
  OxleEngines engines{};
  std::function<backtest::BacktestConfig(const Json& flat)> build_cfg{};
  std::function<Json()> engine_identity{};
  std::function<double()> now{};  // default: the steady clock
};

// {count, examples (the first `limit` differences, each {path, before, after}
// plus beforePresent and afterPresent when a side is missing), truncated}.
// Maps are walked by sorted key (".key"), sequences by index ("[i]"); whole
// numbers and floats of equal value agree, a boolean never equals a number.
Json differences(const Json& a, const Json& b, std::size_t limit = MIGRATION_DIFFERENCE_EXAMPLES);

// The preview of a MigrationRequest {code, inputs, candles, timeframeMs,
// config}. `control` (stage, done, total), when given, is called at every
// progress check and may stop the work by failing. Script errors, the 30 s
// time-out and the configuration refusals end the preview (OxleError); the
// request record's refusals and invalid configuration values are value errors;
// failures inside the two evaluations are recorded and make canApply false.
Json preview_migration(const Json& body, const Control& control, const MigrationServices& services);

// The migration engine of a worker child over `services` (OxleEngines::preview_migration).
std::function<Json(const Json& request, const Control& control)> migration_engine(MigrationServices services);

}  // namespace vexlo::worker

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

#include <memory>

#include "backtest/config.h"
#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/host.h"

namespace vexlo::worker {

inline constexpr std::size_t MIGRATION_MAX_CODE_CHARS = 100000;
inline constexpr std::size_t MIGRATION_MAX_INPUTS = 64;
inline constexpr std::size_t MIGRATION_MAX_CANDLES = 5000;
inline constexpr std::int64_t MIGRATION_MIN_TIMEFRAME_MS = 60000;
inline constexpr std::int64_t MIGRATION_MAX_TIMEFRAME_MS = 31536000000;
inline constexpr double MIGRATION_MAX_SECONDS = 30.0;
inline constexpr std::size_t MIGRATION_DIFFERENCE_EXAMPLES = 40;
// The budgets of a preview in a worker child, as the HTTP route runs it (the
// input budget is the inline runs' own).
inline constexpr double MIGRATION_WORKER_SECONDS = 30.0;
inline constexpr std::int64_t MIGRATION_WORKER_OUTPUT_BYTES = std::int64_t{64} << 20;
// The member of a worker payload that carries the parent's run settings: what
// the configuration builder reads of the settings, which a child has none of.
inline constexpr std::string_view MIGRATION_RUN_SETTINGS = "runSettings";

using ConfigBuilder = std::function<backtest::BacktestConfig(const Json& flat)>;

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

// The same over a worker payload: its MIGRATION_RUN_SETTINGS member (required;
// InvalidInputError without one) becomes the configuration builder through
// `bind_builder`, which may refuse the record; the other members are the
// MigrationRequest. `services.build_cfg` is not used.
std::function<Json(const Json& payload, const Control& control)> child_migration_engine(
    MigrationServices services, std::function<ConfigBuilder(const Json& run_settings)> bind_builder);

// The worker payload of a preview: `request` with `run_settings` under
// MIGRATION_RUN_SETTINGS (a member of that name in the request is replaced).
Json migration_worker_payload(const Json& request, const Json& run_settings);

// The preview of `request` in a worker child through run_inline_worker, with
// the caller's run settings; the host's and the child's failures pass on.
Json run_migration_worker(const Json& request, const Json& run_settings, std::shared_ptr<Cancellation> cancelled,
                          Progress progress = {});

}  // namespace vexlo::worker

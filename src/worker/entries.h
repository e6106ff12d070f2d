#pragma once
// The worker entries of the child and the engines they reach through narrow
// interfaces. An engine that this build does not have is left empty: the entry
// then refuses with a plain message instead of computing something else.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/config.h"
#include "common/json.h"
#include "common/json_stream.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

using Control = std::function<void(std::string_view stage, double done, double total)>;
using Audit = std::function<void(const Json& event)>;

struct OxleBacktestCall {
  const Json& candles;
  const backtest::BacktestConfig& cfg;
  const Json& strategy;  // code, inputs, libraries, streamCandles, ...
  std::int64_t decision_start_index = 0;
  bool finalize = true;
  bool capture_visuals = false;
  bool capture_inspection = false;
  // The result's equity and trade lists as splices (OxleBacktestArgs::lists_as_text).
  bool lists_as_text = false;
  // The data digest of `candles` where it is known already (the parent formed
  // it); null: the run writes it.
  const std::string* candles_digest = nullptr;
  Control control{};
  Audit audit{};
};

struct OxleBacktestOutput {
  Json result;
  Json meta;
  std::vector<std::shared_ptr<const JsonSplice>> lists{};  // what the result's splices name
};

struct OxleEngines {
  // The Oxle backtest driver.
  std::function<OxleBacktestOutput(const OxleBacktestCall&)> run_oxle_backtest{};
  // Study evaluation over a study request ({code, candles, timeframeMs, inputs,
  // libraries, streamCandles}); returns the study result.
  std::function<Json(const Json& request, const Control& control)> evaluate_study{};
  // Fits {result, meta} into an output budget by giving up inspection detail;
  // the answer passes unchanged when empty.
  std::function<Json(Json answer, std::int64_t output_limit)> fit_inspection_transport{};
  // Runs `body` inside a source-cost profile of the calculation "historical-broker",
  // handing it the profile's progress control, and returns the profile's receipt.
  std::function<Json(const std::function<void(const Control& control)>& body)> historical_source_profile{};
  // The append entry's computation: {result, checkpoint, fromIndex, calculation}
  // for a payload {request, checkpoint} (worker/studies/study_append.h).
  std::function<Json(const Json& payload, const Control& control)> evaluate_append_study{};
  // The migration preview of a migration request (worker/engine/migration.h).
  std::function<Json(const Json& request, const Control& control)> preview_migration{};
  // The alert service's capability document, which the compile contract of a
  // version-2 script identifies; without it such a compile is refused.
  std::function<Json()> alert_capabilities{};
  // The closed-bar alert evaluation behind the "alert" entry: sends one result
  // or one error frame and closes the channel.
  std::function<void(ResultChannel& send, const Json& request, std::int64_t output_limit)> alert_worker{};
};

// Refusals for an engine this build lacks (OxleError).
[[noreturn]] void refuse_missing_oxle_backtest();
[[noreturn]] void refuse_missing_study_evaluation();
[[noreturn]] void refuse_missing_source_profile();
[[noreturn]] void refuse_missing_migration_preview();

// "backtest", "saved-profile", "reproduction", "study", "append-study", "migration", "compile" and "alert",
// bound to `engines`.
EntryTable standard_entries(const OxleEngines& engines);

inline constexpr std::string_view BACKTEST_ENTRY = "backtest";
inline constexpr std::string_view SAVED_PROFILE_ENTRY = "saved-profile";
inline constexpr std::string_view REPRODUCTION_ENTRY = "reproduction";
inline constexpr std::string_view MIGRATION_ENTRY = "migration";
inline constexpr std::string_view ALERT_ENTRY = "alert";
// Registered by the executable's table: the agent backtest lives above the worker library.
inline constexpr std::string_view AGENT_BACKTEST_ENTRY = "agent-backtest";

}  // namespace vexlo::worker

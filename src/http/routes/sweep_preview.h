#pragma once
// The admission decision of every sweep: the size limits, each market's local
// history loaded once, inspected and digested, the worker plan, and the
// decision with its reasons. Starting and resuming a sweep run it again; the
// digests it saw go with the job so that the sweep refuses changed candles.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "foundation/machine_profile.h"
#include "foundation/request_models.h"
#include "foundation/settings.h"

namespace vexlo::http {

inline constexpr std::int64_t MAX_PREVIEW_MARKETS = 512;
inline constexpr std::size_t PREVIEW_DETAIL_VALUES = 20;
inline constexpr std::size_t PREVIEW_DATA_WARNINGS = 20;
inline constexpr std::size_t PREVIEW_PLAN_REASONS = 3;
inline constexpr std::string_view TOO_MANY_MARKETS =
    "Sweep preview exceeds the safe limit of 512 markets. Narrow the selection.";
inline constexpr std::string_view TOO_MANY_COMBINATIONS =
    "Sweep preview exceeds the safe combination limit. Narrow the ranges.";

struct SweepPreviewServices {
  // One market's history, ascending; a failure makes the market not ready.
  std::function<std::vector<Json>(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                  std::optional<std::int64_t> start, std::optional<std::int64_t> end)>
      load_history;
  std::function<foundation::MachineProfile()> machine_profile;
  // The strategy check (a compile for scripts); value errors refuse the preview.
  std::function<void(const foundation::StrategySpec& strategy)> check_strategy;
};
// load_sweep_history over the candle store of `data_dir` and its backfills,
// the detected machine, and the isolated compile of scripted strategies.
SweepPreviewServices default_preview_services(const std::filesystem::path& data_dir);

struct SweepPreview {
  Json result;
  Json warnings = Json::array();
  Json provenance = Json::object();
  Json limits_applied = Json::object();
  Json expected_data = Json::object();  // market key -> candlesSha256 of each ready market
  bool allowed() const;
  // The first reason's message, else `fallback`.
  std::string refusal(std::string_view fallback) const;
};

// InvalidInputError with the user-facing text for a refused size; a blocked
// decision is still a preview.
SweepPreview _preview_sweep(const foundation::SweepRequest& request, const foundation::RuntimeSettings& settings,
                            const SweepPreviewServices& services);

// {ok, result, warnings, provenance, limitsApplied} of a preview.
Json preview_envelope(const SweepPreview& preview);

}  // namespace vexlo::http

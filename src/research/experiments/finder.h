#pragma once
// Finder preparation: a parameter-sweep request turned into an experiment
// definition ready to freeze. Each market's saved history is imported as a
// content-addressed context snapshot with its provenance recorded in the
// experiment store; the definition itself is only checked, never created, so
// the client submits it under its own ids.
//
//   const Json request = prepare_finder_request().complete(body);
//   Json prepared = prepare_finder(store, data_dir, request);
//   // {definition, plannedTasks, markets}
//
// Blocking (history reads, snapshot imports, the freeze); refusals are
// InvalidInputError with the user-facing texts, script errors OxleError.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "research/records.h"

namespace vexlo::research {

class ExperimentStore;

inline constexpr std::size_t MAX_FINDER_MARKETS = 8;
inline constexpr std::int64_t MAX_FINDER_CANDIDATES = 64;

inline constexpr std::string_view FINDER_CONFIG_RANGES =
    "Research varies strategy inputs. Keep execution settings fixed; use the explicit fee/slippage stress controls.";
inline constexpr std::string_view FINDER_MARKETS = "Select one to eight Finder markets/timeframes.";
inline constexpr std::string_view FINDER_CANDIDATES = "Research supports at most 64 candidates.";
inline constexpr std::string_view FINDER_ROWS =
    "Research supports 20000 rows per market; choose a bounded Finder date range.";
inline constexpr std::string_view FINDER_NEEDS_CODE = "Research requires an Oxle strategy with code.";

// The request body: `name` (1 to 128 characters), `finder` (a SweepRequest,
// validated and normalised by its own rules), `chronology`, `stresses` (at
// most 8, each checked as a CostStress by the freeze), `bootstrapSamples` and
// `seed`.
const Strict& prepare_finder_request();

// One market's rows, ascending, with `start` and `end` (inclusive, ms) as the
// Finder gives them.
using FinderHistory = std::function<std::vector<Json>(const std::string& exchange, const std::string& symbol,
                                                      const std::string& bar, std::optional<std::int64_t> start,
                                                      std::optional<std::int64_t> end)>;
// The sweeps' loader over the candle store of `data_dir` and its saved backfills.
FinderHistory finder_history(const std::filesystem::path& data_dir);

// `request` is a validated PrepareFinder (its complete form).
Json prepare_finder(ExperimentStore& store, const std::filesystem::path& data_dir, const Json& request);
Json prepare_finder(ExperimentStore& store, const FinderHistory& history, const Json& request);

}  // namespace vexlo::research

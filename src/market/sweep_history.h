#pragma once
// Candle history for parameter sweeps: the named dataset and the labelled
// backfill files of a futures market of a known venue over a range. Damaged,
// unverifiable or incomplete history is refused, so a sweep never runs on gaps;
// saved files are never changed. Synchronous; reads files only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "market/download/saved_history.h"

namespace vexlo::market {

// The candle store's named-dataset loader (exchange, symbol, bar).
using NamedLoader =
    std::function<std::vector<Json>(const std::string& exchange, const std::string& symbol, const std::string& bar)>;

struct SweepHistoryOptions {
  std::filesystem::path directory;  // the data directory
  NamedLoader named_loader;
  std::optional<std::int64_t> start;  // both inclusive, in ms
  std::optional<std::int64_t> end;
  download::HistoryReadServices services;  // the saved-history readers' row checks
};

// The options over the data directory's own history: the candle store's named
// dataset and the saved backfills, with the saved-history readers' row checks,
// between `start` and `end`.
SweepHistoryOptions saved_history_options(const std::filesystem::path& data_dir,
                                          std::optional<std::int64_t> start = std::nullopt,
                                          std::optional<std::int64_t> end = std::nullopt);

// Rows ascending by time. A venue outside EXCHANGES or a bar outside its futures
// bars gives the named loader's rows unchanged. InvalidInputError "Finder history
// could not be fully verified: ..." for an unresolved reader warning, the
// candle validator's failures, and "Finder history contains missing or unfinished
// intervals. ..." for a gap or an unfinished candle. An offered bar that the
// candle store does not keep ("3m", "2H", "6H", "12H", ...) is built from the
// longest kept bar that divides it and has saved rows, whole buckets only.
std::vector<Json> load_sweep_history(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                     const SweepHistoryOptions& options);

// What one backtest runs on: the run's range as load_sweep_history reads and
// checks it, and the whole stored series for the run's own inspection, so that
// a defect outside the range still refuses the run.
struct RunHistory {
  std::vector<Json> series;  // the named loader's rows, under them the backfills; unchecked
  std::vector<Json> range;
};
// Fails as load_sweep_history does, and as the named loader does.
RunHistory load_run_history(const std::string& exchange, const std::string& symbol, const std::string& bar,
                            const SweepHistoryOptions& options);

}  // namespace vexlo::market

#pragma once
// Prepares a chart run over the whole history an exchange still offers: the
// chart's own candles, every saved candle of the market, and a bounded scan back
// to the exchange's oldest candle with each page saved at once as a labelled
// backfill file. Gaps left are repaired from real exchange candles; when some
// remain, a continuous range is chosen and disclosed. No price is ever made up.
// Blocking: the chart job's worker thread runs it; `cancel` may be set from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "market/continuous_history.h"
#include "market/download/backfill_file.h"
#include "market/download/chart_grid.h"
#include "market/public_markets.h"

namespace vexlo::market::download {

inline constexpr std::int64_t ENTIRE_MAX_CANDLES = 100'000;
inline constexpr std::int64_t ENTIRE_MAX_REQUESTS = 512;
// Seconds without a new candle before the preparation gives up.
inline constexpr double ENTIRE_IDLE_SECONDS = 180;
inline constexpr double ENTIRE_PAGE_PAUSE_SECONDS = 0.2;
// Longest wait for a request before cancellation and the idle clock are looked at again.
inline constexpr double REQUEST_POLL_SECONDS = 0.25;
inline constexpr std::int64_t REPAIR_CHUNK_SLOTS = 10'000;
inline constexpr std::int64_t MAX_REPAIR_CHUNK_REQUESTS = 64;
inline constexpr std::int64_t ENTIRE_CACHE_WORK_LIMIT = 250'000;
inline constexpr std::string_view ENTIRE_IDLE_MESSAGE =
    "Entire history stopped receiving new candles for too long. Completed downloads are saved; retry to resume "
    "from saved history. No backtest ran.";

// The history-storage admission of a directory, waited for at most
// `timeout_seconds`; `current_work` runs on every poll and may throw to stop
// the wait; `waiting` gets the waiting text once. Gives the release.
using HistoryAdmission = std::function<std::function<void()>(
    const std::filesystem::path& directory, std::uint64_t estimated_bytes, double timeout_seconds,
    const std::function<void()>& current_work, const std::function<void(const std::string&)>& waiting)>;

// One chunk of the gap repair, run while this preparation holds the
// directory's admission (the repair shares it and takes none of its own).
struct EntireRepairRequest {
  Market chart;               // exchange, resolved symbol, chart bar, trading type
  const CandleIndex* rows;    // every target row, in time order
  std::filesystem::path directory;
  std::int64_t start_ms = 0;  // the chunk, end exclusive
  std::int64_t end_ms = 0;
  std::function<void()> current_work;  // throws ChartRunCancelled once cancelled
  std::int64_t max_requests = 0;
  std::int64_t source_budget = 0;
  std::function<void()> reset_idle;  // called whenever the repair saved new candles
  CancelFlag stop = nullptr;         // set when the preparation no longer waits for the chunk
};

struct EntireRepairResult {
  std::vector<Json> candles;  // replacement rows for the chart bar
  std::int64_t requests = 0;
  std::int64_t source_work = 0;
};

struct EntireHistoryServices {
  // Offered bars of a venue and kind, ascending; default: the catalogue's.
  std::function<std::vector<std::string>(const std::string& exchange, const std::string& trading_type)> bars;
  // The market as the venue's catalogue spells it. `stop` is set when the
  // preparation stops waiting; the call should return soon after.
  std::function<Market(const Market& source, CancelFlag stop)> resolve;
  // One page of validated rows at or before `before`; the times (or nulls) of
  // refused rows are appended to `refused`.
  std::function<std::vector<Json>(const Market& market, std::int64_t limit, std::int64_t before,
                                  std::vector<Json>& refused, CancelFlag stop)>
      fetch;
  // All saved history of a market: {candles, cacheWarnings}.
  std::function<Json(const Market& market)> read_saved;
  HistoryAdmission acquire_storage;
  BudgetCheck check_budget;  // the backfill writer's budget check
  std::function<EntireRepairResult(const EntireRepairRequest&)> repair_history;
  WarmupCoverage warmup;  // the strategy's warm-up rules for the continuous choice; may be empty
  std::function<std::int64_t()> now_ms;
  std::function<double()> monotonic_seconds;  // default: the steady clock
  std::function<void(double seconds)> sleep;  // the pause between pages; default: a real sleep
};

struct EntireHistoryOptions {
  std::int64_t max_candles = ENTIRE_MAX_CANDLES;
  std::int64_t max_requests = ENTIRE_MAX_REQUESTS;
  double deadline_seconds = ENTIRE_IDLE_SECONDS;
  Json requirements = nullptr;  // the compiled strategy's history requirements
};

// `params`: runner parameters of chart_run_params in "entire" mode. Returns them
// with candles, rangeStart, rangeEnd, historyBoundaryReached (and, when a
// continuous range had to be chosen, historySelection and
// historySelectionWarning) set. The saved-history warnings read are appended to
// `cache_warnings`, marked `recovered` or `excludedFromRun` where they were
// bypassed, for the caller to report with the run. InvalidInputError for a
// refusal, ChartRunCancelled once `cancel` is set; every page already saved stays.
Json prepare_entire_history(Json params, const std::filesystem::path& backfill_directory, CancelFlag cancel,
                            const std::function<void(const std::string&)>& progress,
                            const EntireHistoryServices& services, const EntireHistoryOptions& options = {},
                            std::vector<Json>* cache_warnings = nullptr);

// Runs `work` (which keeps its own result) on a thread of its own and waits for it, looking at `cancel` and
// at the idle clock every 0.25 s: ChartRunCancelled, or InvalidInputError with
// the idle text once more than `deadline_seconds` passed since `idle_start()`.
// A result that arrived is taken even when the deadline passed meanwhile. On
// every exit an unfinished `work` has its stop flag set and is waited for.
// A failure of `work` passes out.
void await_request(const std::function<void(CancelFlag stop)>& work, CancelFlag cancel,
                   const std::function<double()>& idle_start, double deadline_seconds,
                   const std::function<double()>& clock);

}  // namespace vexlo::market::download

#pragma once
// Parameter sweeps: the lazy job enumeration with run keys, the market
// statistics that freeze each market's candles once, the sweep rows and their
// scores and ranking, and run_sweep itself (admission, a pool of isolated
// worker runs bounded by the worker plan, a checkpoint per collected run,
// resumption, the saved sweep result).
//
//   Json sweep = run_sweep(runner(), {.space = {.exchanges = {"okx"}, ...}, .job_id = job});
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "foundation/server/state_db.h"
#include "runner/runner.h"

namespace vexlo::runner {

inline constexpr std::string_view SWEEP_CONTEXT = "run_sweep";
// Error rows a sweep keeps (checkpoints record every one).
inline constexpr std::size_t SWEEP_ERROR_ROWS = 100;
// Frozen source candles of one sweep, all markets together.
inline constexpr std::int64_t MAX_FROZEN_SOURCE_CANDLES = 250'000;
// Fresh identifiers drawn before a collision is reported as a failure.
inline constexpr int ID_ATTEMPTS = 16;

// (exchange, symbol, bar)
using MarketTriple = std::tuple<std::string, std::string, std::string>;
// Each ready market's candle list, frozen once and shared by all of its jobs.
using FrozenMarkets = std::map<MarketTriple, std::shared_ptr<const Json>>;

// What a sweep enumerates: markets, base strategy and configuration, ranges
// (ordered maps from a key to its list of values; null or empty for none).
struct JobSpace {
  std::vector<std::string> exchanges;
  std::vector<std::string> symbols;
  std::vector<std::string> bars;
  Json strategy = Json::object();
  Json config = Json::object();
  Json param_ranges = nullptr;
  Json config_ranges = nullptr;
  std::optional<std::int64_t> start_ms{};
  std::optional<std::int64_t> end_ms{};
};

// One sweep job: its record (exchange, symbol, bar, strategy, config, start,
// end, jobId, sourceCandlesSha256 when frozen, runKey, limitsApplied) and the
// market's frozen candles, which are never copied into the record.
struct SweepJob {
  Json record;
  std::shared_ptr<const Json> candles;
  std::string run_key;
};

// A single pass over the jobs, last range key varying fastest, configuration
// ranges inside parameter ranges inside bars, symbols and exchanges. Nothing is
// computed before the first next(); the frozen digests are computed once then.
class JobSequence {
 public:
  JobSequence(const JobSpace& space, std::optional<std::string> job_id = std::nullopt,
              Json limits_applied = nullptr, const FrozenMarkets* market_candles = nullptr);
  ~JobSequence();
  JobSequence(JobSequence&&) noexcept;
  JobSequence& operator=(JobSequence&&) noexcept;
  std::optional<SweepJob> next();
  // What the first next() computes (the frozen digests among it), taken now.
  void prepare();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The number of jobs JobSequence yields, from the list lengths alone
// (saturating at INT64_MAX).
std::int64_t count_jobs(const JobSpace& space);

struct MarketStats {
  std::int64_t ready_markets = 0;
  std::vector<std::int64_t> candle_counts;
  Json to_json() const;  // {readyMarkets, candleCounts}
};

// Loads every market once; a market that fails to load is simply not ready.
// With `capture`, each ready market's candles are frozen into it, and a total
// over MAX_FROZEN_SOURCE_CANDLES is refused (InvalidInputError).
MarketStats collect_market_stats(const Runner& runner, const std::vector<std::string>& exchanges,
                                 const std::vector<std::string>& symbols, const std::vector<std::string>& bars,
                                 std::optional<std::int64_t> start_ms = std::nullopt,
                                 std::optional<std::int64_t> end_ms = std::nullopt, FrozenMarkets* capture = nullptr);

// The sweep row of a run result: market, strategy, config, metrics, counts,
// time range, warnings, provenance, validation, runKey (and a non-empty
// sourceCandlesSha256). Trades and series are left out.
Json slim_result(const Json& result);
// metrics.totalPnlPct as a double, 0 when absent or falsy.
double score_result(const Json& result);
// metrics.totalPnl likewise; the second ranking key.
double roi_key(const Json& row);

struct Ranking {
  std::vector<Json> by_pnl;   // resultsByPnl
  std::vector<Json> by_roi;   // resultsByRoi
  std::vector<Json> merged;   // results: by_pnl then by_roi, each run key once
};
// Sorts `rows` (stable, descending) by totalPnlPct then by totalPnl, keeping
// the first `max_rows` of each ranking.
Ranking rank_results(std::vector<Json>& rows, std::int64_t max_rows);

// What a sweep resumes from: the checkpoint rows of `job_id` read back from the
// runner's state store, with the run keys already processed, their counts, the
// completed runs' rows (at most max_result_rows, best score first) and the
// error rows (at most SWEEP_ERROR_ROWS, oldest first). Rows whose stored text
// is not JSON are left out; their runs still count as processed.
foundation::SweepCheckpointState resume_checkpoint(const Runner& runner, const std::string& job_id);

// Adds the rows of a sweep's result document to `output`, in its order:
// results, resultsByPnl, resultsByRoi (rank_results over `results`, which it
// reorders) and errors.
void add_sweep_rows(Json& output, std::vector<Json>& results, const std::vector<Json>& errors,
                    std::int64_t max_rows);

// Writes "sweep_" + id + ".json" without replacing an existing file; returns the name.
std::string save_sweep_output(const Runner& runner, Json& output, const std::string& sweep_id);

// done, total, completed, errors.
using SweepProgress = std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;

struct SweepRequest {
  JobSpace space;
  std::optional<std::int64_t> max_workers{};  // none or 0: planned automatically
  SweepProgress on_progress{};
  std::shared_ptr<worker::Cancellation> cancel_event{};
  std::optional<std::string> job_id{};
  std::optional<std::string> resume_from_job_id{};
  std::optional<Json> expected_data{};  // market key -> candle digest of the preview
};

// Runs the sweep and returns its saved result document. Refusals of the
// admission are InvalidInputError with the user-facing message; nothing is run
// or written before them.
Json run_sweep(const Runner& runner, const SweepRequest& request);

}  // namespace vexlo::runner

#pragma once
// The runner: one backtest of run parameters against the local candle history
// in an isolated worker, its enriched result, and the result files with their
// index and retention. A Runner holds the settings record it was made with and
// never reads the environment for a limit again; runner() is the process's
// instance, built from the environment on first use.
//
//   runner::Runner& r = runner::runner();
//   Json result = r.run_single_backtest(params, {.cancel_event = cancel});
//   r.save_result_output(document, "single_" + id + ".json");
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "foundation/settings.h"
#include "market/venues/origins.h"

namespace vexlo::backtest {
class BacktestConfig;
}
namespace vexlo::contexts {
class ContextProvider;
}
namespace vexlo::market {
class HistoryStorage;
}
namespace vexlo::foundation {
class StateDB;
struct MachineProfile;
struct SweepCheckpointState;
}
namespace vexlo::oxle {
struct OxleProgram;
}
namespace vexlo::worker {
class Cancellation;
class EncodedMember;
class WorkerSlots;
struct BacktestWorkerOptions;
}  // namespace vexlo::worker

namespace vexlo::runner {

// Budgets of one backtest worker as results report them; the worker applies
// its own, equal, budgets.
inline constexpr std::int64_t BACKTEST_WORKER_SECONDS = 600;
inline constexpr std::int64_t BACKTEST_WORKER_RSS_BYTES = std::int64_t{2} << 30;
inline constexpr std::int64_t BACKTEST_WORKER_INPUT_BYTES = std::int64_t{256} << 20;
inline constexpr std::int64_t BACKTEST_WORKER_OUTPUT_BYTES = std::int64_t{128} << 20;
inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
inline constexpr double BYTES_PER_MIB = 1'048'576.0;
inline constexpr std::string_view DIAGNOSTICS_CONTEXT = "run_single";
inline constexpr std::string_view DESKTOP_MARKER = "VEXLO_DESKTOP";
inline constexpr std::string_view RESEARCH_SNAPSHOT_FOLDER = "research";

// Stored history of one market, as the candle loading asks for it.
struct HistoryRequest {
  std::string exchange;
  std::string symbol;
  std::string bar;
  std::filesystem::path directory;  // the settings' data folder
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
};

// A market's stored history as a run takes it: the whole stored series, which
// the run's inspection covers, and the run's range as the market's continuous
// selection read and checked it. A fake with one list serves as both.
struct StoredHistory {
  StoredHistory(Json rows) : series(rows), range(std::move(rows)) {}  // NOLINT(google-explicit-constructor)
  StoredHistory(Json whole, Json in_range) : series(std::move(whole)), range(std::move(in_range)) {}
  Json series;
  Json range;
};

// What native-timeframe preparation returns: the prepared strategy payload and
// its evidence list (empty when nothing was prepared).
struct PreparedStrategy {
  Json strategy;
  Json evidence = Json::array();
};

using NativeProgress = std::function<void(const Json& progress)>;

// The services the runner calls beyond its own libraries. Every member has a
// working default (see default_services); tests replace single members.
struct RunnerServices {
  // The market's stored history, ascending; refusals are thrown with their text.
  // Default: the market library's run history (the candle store's dataset and
  // the saved backfills, the range checked by the sweep history's rules).
  std::function<StoredHistory(const HistoryRequest& request)> load_history;
  // Native-timeframe preparation of an Oxle strategy (strategy, chart candles,
  // chart interval, identity {exchange, symbol, market}); `data_dir` is the
  // settings' data folder, whose context store and history folder it uses.
  // Default: the process's native preparation, acquiring missing sources
  // through the public market facade under the history folder's admission.
  std::function<PreparedStrategy(const Json& strategy, const Json& candles, std::int64_t bar_ms,
                                 const Json& identity, const std::filesystem::path& data_dir,
                                 const std::shared_ptr<worker::Cancellation>& cancel,
                                 const NativeProgress& progress)>
      prepare;
  // Inline stream contexts merged with the verified saved contexts the
  // references name, from `context_store`. Default: the context store.
  std::function<Json(const Json& inline_contexts, const Json& references,
                     const std::filesystem::path& context_store)>
      merge_context_refs;
  // One backtest in a worker process: {result, meta}.
  std::function<Json(const Json& body, const worker::BacktestWorkerOptions& options)> run_backtest_worker;
  // Deletes a result's research snapshot; a missing one is no error.
  std::function<void(const std::filesystem::path& results_dir, const std::string& filename)> remove_snapshot;
  std::function<void(std::string_view context, std::string_view message, const Json& extra)> record_error;
  // Wall-clock milliseconds since the epoch.
  std::function<std::int64_t()> now_ms;
  // An environment variable, read afresh at each use (the desktop marker only).
  std::function<std::optional<std::string>(const std::string& name)> env;
  // A new run or sweep identifier: the first 8 hex digits of a random version-4 UUID.
  std::function<std::string()> new_id;
  // The engine's identity record, part of a research task's identity.
  // Default: the running engine's, computed once per process.
  std::function<Json()> engine_identity;
  // Writes the research snapshot `filename` + ".gz" of a result and its exact
  // candles; returns the reference {version, candlesSha256, resultSha256}.
  // `candles_digest`: the candles' data digest where the run wrote it, empty
  // otherwise. Default: the research snapshot store.
  std::function<Json(const std::filesystem::path& results_dir, const std::string& filename, const Json& result,
                     const Json& candles, const std::string& candles_digest)>
      save_snapshot;
  // The verified chart of a saved result (`document` is the file's content);
  // refuses a missing or changed snapshot. Default: refuses.
  std::function<Json(const std::filesystem::path& results_dir, const std::string& filename, const Json& document)>
      read_chart;
  // The machine the sweep's worker plan is sized for. Default: the detected host.
  std::function<foundation::MachineProfile()> machine_profile;
  // The sweep checkpoint store. Defaults: the runner's state database.
  std::function<void(foundation::StateDB& db, const std::string& job_id, const std::string& run_key,
                     const std::string& status, std::optional<double> score, const Json& result, const Json& error)>
      record_sweep_checkpoint;
  std::function<foundation::SweepCheckpointState(foundation::StateDB& db, const std::string& job_id,
                                                 std::int64_t result_limit, std::int64_t error_limit)>
      sweep_checkpoint_state;
};
// Where native preparation reads public candles when a source is missing.
struct PublicMarketAccess {
  // The process's public market side, whose transport paces every public
  // reader of the process; a server binds its own here.
  std::shared_ptr<contexts::ContextProvider> provider{};
  // The process's history storage admission, which the saved pages of an
  // acquisition wait for beside the other history writers (a private one
  // when empty).
  std::shared_ptr<market::HistoryStorage> storage{};
  // Without a provider: a side of this runner's own over these origins, set
  // up on the first acquisition (hosts that serve no public market side).
  market::venues::PublicOrigins origins{};
  // Tests only: trust this PEM file's certificates instead of the system store.
  std::optional<std::string> trust_root_file{};
};
RunnerServices default_services(const PublicMarketAccess& markets = {});

// The candle loading's outcome: candles to run, the inspection report (an
// empty object when loading failed before it), the warnings and a refusal.
struct LoadedCandles {
  Json candles = Json::array();
  Json validation = Json::object();
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

struct LoadOptions {
  const Json* provided_candles = nullptr;  // a list of candle mappings, or none
  std::optional<std::int64_t> start_ms{};  // inclusive
  std::optional<std::int64_t> end_ms{};    // inclusive
};

// A sweep market's run candles, loaded from its frozen list once for all of
// its runs: converted, sorted, inspected and cut, with their worker encoding,
// digest and coverage. Only the clock check is left to each run.
struct SharedRunCandles {
  LoadedCandles loaded;                // error: a refusal that does not depend on the clock
  // The provided list itself where loading would have copied it unchanged
  // (`loaded` then holds no candles); it must outlive this record.
  const Json* borrowed = nullptr;
  bool subset = false;                 // the cut left out stored candles
  std::int64_t closes_ms = 0;          // when the last candle closes
  std::string fingerprint;             // provenance::fingerprint_candles
  Json coverage;
  // The candles as a worker request's "candles" member; none where the
  // encoding refused them (each run then sends them itself and fails as before).
  std::shared_ptr<const worker::EncodedMember> encoded;
  // The data digest of the run candles, as a backtest over them writes it,
  // formed where asked for and the candles have the plain typed form; empty
  // otherwise (each run then writes its own).
  std::string candles_digest;
  // The run candles: the borrowed list or the loaded one.
  const Json& candles() const noexcept { return borrowed ? *borrowed : loaded.candles; }
};

struct EnrichInputs {
  const Json& params;
  const Json& candles;
  const Json& data_validation;
  const std::vector<std::string>& warnings;
  const Json& result;
  const Json& meta;
  std::optional<std::string> job_id{};
  const Json* limits_applied = nullptr;
  // The run's normalised execution model; without it the configuration's
  // executionModel is normalised here.
  std::optional<std::string> execution_model{};
  // The candles' fingerprint and coverage, where already taken.
  const std::string* fingerprint = nullptr;
  const Json* coverage = nullptr;
  // The result itself, when the caller gives it up: its large members are
  // moved into the enriched record instead of copied.
  Json* owned_result = nullptr;
};

struct SingleRunOptions {
  Json* research_capture = nullptr;  // receives the loaded candles under "candles"
  std::shared_ptr<worker::Cancellation> cancel_event{};
  worker::WorkerSlots* admission = nullptr;
  NativeProgress progress{};
  // Candles to run instead of the parameters' own `candles` (a sweep's frozen
  // market candles, shared by all of its jobs).
  const Json* provided_candles = nullptr;
  // The same candles already loaded (share_run_candles of provided_candles
  // with the parameters' start and end); provided_candles is then not read.
  const SharedRunCandles* shared_candles = nullptr;
  // The caller keeps only the result's summary (a sweep's row): its trades,
  // equity and panels may come back as lists of nulls of their lengths.
  bool summary_only = false;
  // A worker that died under the run (worker::WorkerStopped) is raised, not
  // answered as an error record: the server's fault, for a caller that
  // answers with its status.
  bool raise_worker_stops = false;
};

// How a result write treats an existing file of the same name. A fresh random
// identifier is written with NoReplace, so that a collision never overwrites.
enum class WriteMode { Replace, NoReplace };

class CandleDigests;

class Runner {
 public:
  // Opens (or shares) the state database of the settings' state folder.
  Runner(foundation::RuntimeSettings settings, RunnerServices services);

  const foundation::RuntimeSettings& settings() const noexcept { return settings_; }
  const std::filesystem::path& results_dir() const noexcept { return settings_.results_dir; }
  foundation::StateDB& state_db() const noexcept { return *state_db_; }
  const RunnerServices& services() const noexcept { return services_; }

  // Program contract: streams, external streams, panels and alerts against the
  // six script-policy settings; InvalidInputError with the first breach.
  std::int64_t oxle_program_external_stream_count(const oxle::OxleProgram& program) const;
  void validate_oxle_program_contract(const oxle::OxleProgram& program) const;
  // The six settings in the order the worker's policy carries them.
  Json script_policy() const;

  // The applied-limits block; `worker_plan` empty or null means a fresh one-job plan.
  Json limits_applied(std::optional<std::int64_t> requested_workers = std::nullopt,
                      const Json& worker_plan = Json()) const;

  // A BacktestConfig from a run's camelCase configuration mapping.
  backtest::BacktestConfig build_cfg(const Json& config) const;
  // What build_cfg reads of the settings, as the record a worker child (which
  // has no settings of its own) receives from this process: {executionModelDefault}.
  Json config_settings() const;

  // The run's texts, cleaned and capped (the setting oxle_warning_cap without `cap`).
  std::vector<std::string> cap_warning_list(const Json& warnings, std::optional<std::int64_t> cap = std::nullopt) const;

  LoadedCandles load_run_candles(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                 const LoadOptions& options = {}) const;

  // load_run_candles of provided candles, once for many runs; the clock check
  // is each run's own. With `digest`, the candles' data digest too.
  SharedRunCandles share_run_candles(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                     const LoadOptions& options, bool digest = false) const;

  Json enrich_result(const EnrichInputs& inputs) const;

  // A cancelled record, an error record or the enriched result.
  Json run_single_backtest(const Json& params, const SingleRunOptions& options = {}) const;

  // Stamps `output` with its file name (and "manual" retention when preserved
  // or on the desktop), writes it atomically, indexes it and applies retention.
  // Returns the file's base name.
  std::string save_result_output(Json& output, const std::string& filename, bool preserve_existing = false) const;
  // The same; with NoReplace an existing file fails the save with ConflictError
  // and is left as it was. `written` reports whether the file was published
  // (and is still there: a new file whose index row finds the disk full is
  // removed again before the StorageFullError leaves).
  std::string save_result_output(Json& output, const std::string& filename, bool preserve_existing, WriteMode mode,
                                 bool* written = nullptr) const;
  // Deletes the oldest unprotected results of each kind past the quota.
  void poxle_saved_results(const std::optional<std::string>& keep_file = std::nullopt) const;
  // The runner's result writer (.result-*.part, 0600, ASCII, NaN refused).
  void write_json_atomic(const std::filesystem::path& path, const Json& payload,
                         WriteMode mode = WriteMode::Replace) const;

 private:
  bool desktop() const;

  foundation::RuntimeSettings settings_;
  RunnerServices services_;
  foundation::StateDB* state_db_;
  // The data digests of the candles this runner's kept runs were made over.
  std::shared_ptr<CandleDigests> candle_digests_;
};

// The process's runner: settings from the environment at the first call, then
// unchanged for the life of the process.
Runner& runner();

// Runner::build_cfg under a config_settings() record, for a process without a
// runner of its own. InvalidInputError at once for a record that is no map with
// a text executionModelDefault.
std::function<backtest::BacktestConfig(const Json& config)> config_builder(const Json& config_settings);

// What load_run_candles would have refused or warned for the shared candles,
// its clock read as it would have: the refusal, and the run's warnings in `warnings`.
std::optional<std::string> shared_run_refusal(const SharedRunCandles& shared, const std::function<std::int64_t()>& now_ms,
                                              std::vector<std::string>& warnings);

// The part of a result file name before its first "_", "other" without one.
std::string result_kind(std::string_view filename);
// Modification time in seconds; 0.0 for a file that no longer exists.
double safe_mtime(const std::filesystem::path& path);
// Removes the temporaries that saves killed before their rename left in the
// results folder, when no save of it is in progress in any process; with a save
// in progress they stay for the next save to clear. Best effort, for a server's
// start: a folder that is missing or cannot be opened or listed is left as it is.
void remove_stale_result_temporaries(const std::filesystem::path& results_folder);
// {count, from, to, days} of a candle list in time order.
Json coverage(const Json& candles);

}  // namespace vexlo::runner

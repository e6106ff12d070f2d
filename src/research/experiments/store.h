#pragma once
// The experiment store: frozen walk-forward experiments, owner-scoped, in
// `experiments.sqlite3` under its folder. Each experiment keeps its frozen
// definition, its status and epoch; beside it the first receipts of create
// commands, the committed run receipts and training selections, and the
// provider-original evidence of prepared datasets.
//
//   ExperimentStore store(state_dir / "oxle-research", data_dir / "oxle-contexts");
//   Json receipt = store.create(owner, id, operation, spec);
//   Transition t = store.transition(owner, id, "start");   // t.acquired: run it under t.epoch
//
// Every call runs in short transactions: a new connection (WAL, synchronous
// FULL, 5 s busy timeout) and BEGIN IMMEDIATE under one re-entrant lock per
// store object. Every document is canonical ASCII JSON beside its digest and
// verified on every read. Refusals are InvalidInputError with the system's
// texts; SQLite failures pass through as SQLite::Exception.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/json.h"

namespace SQLite {
class Database;
}

namespace vexlo::research {

inline constexpr std::string_view RESEARCH_FOLDER = "oxle-research";
inline constexpr std::string_view EXPERIMENT_DATABASE = "experiments.sqlite3";
// Experiments are never deleted, so this bounds the store over its life.
inline constexpr std::int64_t MAX_EXPERIMENTS = 32;
inline constexpr std::int64_t MAX_EVALUATED_BARS = 250000;
inline constexpr std::int64_t MIN_DATASET_CANDLES = 6;
inline constexpr std::size_t MAX_ERROR_CHARACTERS = 1000;

inline constexpr std::string_view EXPERIMENT_UNAVAILABLE = "Research experiment unavailable.";
inline constexpr std::string_view STOPPED_EXPERIMENT =
    "Experiment was stopped. Use explicit resume to retain and continue acknowledged work.";
inline constexpr std::string_view ENGINE_CHANGED =
    "Research engine changed; saved results remain readable. Reproduce with the original candidate or create a new "
    "experiment.";
inline constexpr std::string_view RECOVERED_ERROR = "Host restarted; acknowledged runs retained. Resume explicitly.";

// Tells a running experiment to stop: raised by a checkpoint under a stale
// epoch or a status other than "running", and by the manager's cancel checks.
class ResearchCancelled : public Error {
 public:
  ResearchCancelled() : Error("Research experiment cancelled.") {}
};

// "2H", "90m", "7D": the largest whole unit of a bar length in milliseconds;
// InvalidInputError "Research requires minute-aligned chart intervals." otherwise.
std::string bar_name(std::int64_t ms);

// The backtest configuration of `config` for one resolved dataset: the runner
// form (camelCase, as a run's parameters carry it) and the broker form
// (BacktestConfig::config_dict).
struct EffectiveConfig {
  Json runner;
  Json broker;
};
EffectiveConfig effective_config(const Json& config, const Json& strategy, const Json& dataset);

// The frozen experiment definition of a submitted spec, every check passed
// before anything is planned. `evidence` maps snapshot ids to their "recorded"
// source evidence (source_evidence); other datasets get the "unknown" one.
Json freeze_definition(const Json& spec, const std::filesystem::path& context_root,
                       const Json& evidence = Json::object());

// What a transition did: the epoch and status after it, and whether the
// caller now owns a run of the experiment under that epoch.
struct Transition {
  std::int64_t epoch = 0;
  std::string status;
  bool acquired = false;
};

class ExperimentStore {
 public:
  // Creates the folder (0700, with its parents) and the tables; refuses links.
  ExperimentStore(std::filesystem::path root, std::filesystem::path context_root);
  ExperimentStore(const ExperimentStore&) = delete;
  ExperimentStore& operator=(const ExperimentStore&) = delete;
  ~ExperimentStore();

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& context_root() const noexcept { return context_root_; }
  const std::filesystem::path& database() const noexcept { return database_; }

  // One transaction under the store's lock: commits when `body` returns,
  // rolls back and rethrows when it throws.
  void connection(const std::function<void(SQLite::Database& db)>& body);

  // Provenance of a dataset prepared from the candle store: `rows` are the
  // candles it was imported from (with providerHigh/providerLow where the
  // provider sent them), `market` {exchange, symbol, bar}.
  void record_dataset(const Json& snapshot_id, const Json& rows, const Json& market);
  // snapshot id -> "recorded" source evidence, for the ids that have evidence.
  Json source_evidence(const Json& snapshot_ids);
  // The dataset with its recorded provider bounds put back, or the dataset
  // itself when `expected` is not "recorded" evidence.
  Json restore_bounds(const Json& snapshot_id, const Json& dataset, const Json& expected);

  Json create(const std::string& owner, const Json& identity, const Json& operation, const Json& spec);
  Json read(const std::string& owner, const Json& identity);
  Json listing(const std::string& owner);
  // `action`: "start", "resume" or "cancel".
  Transition transition(const std::string& owner, const Json& identity, std::string_view action);
  // Writes the outcome of the run under `epoch`; a stale epoch changes nothing.
  void finish(const std::string& owner, const Json& identity, std::int64_t epoch, std::string_view status,
              const Json& error = nullptr);
  // Commits a receipt into "runs" or "selections" under the run's epoch.
  void checkpoint(const std::string& owner, const Json& identity, std::int64_t epoch, std::string_view table,
                  const std::string& key, const Json& document);
  // At server start: running and cancelling experiments become "interrupted".
  void recover();

  // Seconds since the epoch, fractional; tests fix it.
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  double now() const;

  std::filesystem::path root_;
  std::filesystem::path context_root_;
  std::filesystem::path database_;
  std::function<double()> clock_;
  std::recursive_mutex mutex_;
};

}  // namespace vexlo::research

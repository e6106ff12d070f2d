/*
 * Runs frozen research experiments on one background thread and can later rebuild a single
 * committed run to compare it. `start` moves the stored row, registers a cancel event in `active_`
 * and queues `execute`, which calls `run_experiment` and records the outcome. `run_experiment`
 * walks markets and folds, sending each simulation through `run_task`, whose receipts are
 * checkpointed in the store and keyed by a digest of the task, so a resumed run skips what is
 * already there. `active_` and `pool_` are shared with callers under `mutex_`; a worker removes
 * its own entry as its last step. `verify` works apart from the pool and builds its parameters
 * with the same `run_parameters` helper as the original run.
 */
#include "research/experiments/manager.h"

#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "common/canonical.h"
#include "foundation/server/update_fence.h"
#include "oxle/context_store.h"
#include "oxle/engine_identity.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/store.h"
#include "research/experiments/contracts.h"
#include "research/experiments/steps.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "worker/capture/saved_profile.h"
#include "worker/host/host.h"

namespace vexlo::research {
namespace {

namespace fs = std::filesystem;

using alert_json::member;
using alert_json::refuse;

// Raised when a resumed experiment recomputes a fold's selection and its digest does not match the
// committed one.
constexpr std::string_view SELECTION_DIFFERS =
    "Frozen selection differs from committed training receipts; holdouts were not resumed.";
constexpr std::string_view SAVED_DIFFERS = "Saved result differs from the committed research receipt.";
constexpr std::string_view RECONSTRUCTION_DIFFERS = "Research reconstruction differs; original runs were preserved.";
constexpr std::string_view NEEDS_ORIGINAL_ENGINE =
    "Reproduction requires the original engine; saved comparisons remain readable.";

// An execution identity as a receipt keeps it: without the per-file maps.
Json receipt_identity(const Json& identity) {
  // The argument stays whole because the maps are erased from a copy. `saved_record` must reduce a
  // saved identity in the same way before comparing it with a receipt, or the digests would
  // differ.
  Json out = identity;
  if (out.is_object()) {
    out.erase("files");
    out.erase("nativeBinaries");
  }
  return out;
}

// These five fields are the whole identity of a task: their digest is the task id and also the
// start of its receipt. Adding or renaming a field changes every id, so committed receipts would
// no longer be found on resume.
Json task_record(std::int64_t market, std::int64_t fold, std::string_view part, std::int64_t candidate,
                 const Json& scenario) {
  return Json{{"market", market}, {"fold", fold}, {"part", part}, {"candidate", candidate}, {"scenario", scenario}};
}

// The span a part runs on: a stress runs the test span.
Span part_span(const Json& window, std::string_view part) {
  return Span::from_json(window[part == "stress" ? std::string("test") : std::string(part)]);
}

// The runner-form configuration of a task: stressed for a stress scenario.
Json task_config(const Json& config, const Json& stress) {
  // For example, commissionPct 0.1 with feeMultiplier 2 becomes 0.2. The fee multiplier also
  // scales the cash fee per order, while slippage has its own multiplier. A setting that is not a
  // number stays as it is, and a null stress returns the configuration unchanged.
  Json out = config;
  if (!stress.is_object()) return out;
  const double fee = stress["feeMultiplier"].get<double>();
  const double slippage = stress["slippageMultiplier"].get<double>();
  if (member(out, "commissionPct").is_number()) out["commissionPct"] = out["commissionPct"].get<double>() * fee;
  if (member(out, "slippagePct").is_number()) out["slippagePct"] = out["slippagePct"].get<double>() * slippage;
  if (member(out, "commissionCashPerOrder").is_number()) {
    out["commissionCashPerOrder"] = out["commissionCashPerOrder"].get<double>() * fee;
  }
  return out;
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as stored, with no newline translation before parsing.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot open the saved research result", path,
                               std::error_code(errno, std::generic_category()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing event counts as not cancelled.
bool is_set(const std::shared_ptr<worker::Cancellation>& cancel) { return cancel && cancel->is_set(); }

}  // namespace

// ---- the pool ----

bool ExperimentPool::Handle::wait_for(std::chrono::milliseconds timeout) const {
  // The predicate is tested before sleeping, so a job that has already ended returns true at once,
  // and spurious wakeups do not end the wait. False means the timeout passed with the job still
  // queued or running.
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, timeout, [&] { return state_->done; });
}

bool ExperimentPool::Handle::done() const {
  const std::lock_guard lock(state_->mutex);
  return state_->done;
}

// The thread starts in the body, once the mutex, condition and queue that `work` uses have been
// built. The default name has 16 characters, so the system shows "oxle-experiment".
ExperimentPool::ExperimentPool(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { work(); });
  // Linux keeps 15 characters of a thread's name; the pool keeps the whole one.
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

ExperimentPool::~ExperimentPool() { shutdown(); }

// The returned handle and the queued one share a single state, so the caller sees the end of the
// job even after the pool has let go of its copy. Checking `closing_` under the queue's lock means
// no job can slip in after `shutdown` has emptied the queue.
ExperimentPool::Handle ExperimentPool::submit(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  if (closing_) throw RuntimeFailure("The research experiment pool is shut down.");
  Handle handle;
  queue_.emplace_back(std::move(job), handle);
  wake_.notify_one();
  return handle;
}

void ExperimentPool::shutdown() {
  std::deque<std::pair<std::function<void()>, Handle>> dropped;
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    // Emptying the queue in the same locked step that sets `closing_` means the worker wakes to an
    // empty queue and returns. The dropped jobs are then finished and destroyed outside the pool's
    // lock.
    dropped.swap(queue_);
    wake_.notify_all();
  }
  for (auto& [job, handle] : dropped) {
    const std::lock_guard lock(handle.state_->mutex);
    // A dropped job is marked done although it did not run; otherwise a waiter on its handle would
    // sleep until its timeout.
    handle.state_->done = true;
    handle.state_->ended.notify_all();
  }
  // A thread cannot join itself, so a call made from a job skips the join. The joinable test lets
  // `shutdown` be called again, as the destructor does after an explicit call.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ExperimentPool::shut_down() const {
  const std::lock_guard lock(mutex_);
  return closing_;
}

void ExperimentPool::work() {
  for (;;) {
    std::pair<std::function<void()>, Handle> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // The wait ends with an empty queue only when the pool is closing, so this is the thread's
      // normal exit.
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs without the pool's lock, so others can submit or shut down meanwhile. An
    // exception leaving the thread function would terminate the process, hence the catch-all.
    try {
      next.first();
    } catch (...) {  // a job reports its own failures; the thread goes on
    }
    // Reached after a throw as well, so done means the job ended, not that it succeeded.
    const std::lock_guard lock(next.second.state_->mutex);
    next.second.state_->done = true;
    next.second.state_->ended.notify_all();
  }
}

// ---- the manager ----

// What one run of an experiment holds on the worker thread.
struct ExperimentManager::Run {
  std::string owner;
  std::string id;
  // Handed out by the store transition that started this run, and passed back with each checkpoint
  // and with the final status.
  std::int64_t epoch = 0;
  std::shared_ptr<worker::Cancellation> cancel;
  Json definition;
  std::map<std::string, Json> runs;        // task id -> committed receipt
  std::map<std::string, Json> selections;  // selection id -> committed selection
  Json streams;                            // stream name -> context envelope
};

ExperimentManager::ExperimentManager(ExperimentStore& store, const runner::Runner& runner, ManagerOptions options)
    : store_(store), runner_(runner), options_(std::move(options)), pool_(std::make_unique<ExperimentPool>()) {}

ExperimentManager::~ExperimentManager() {
  // The events are copied so that the lock is free again before `shutdown` joins the worker, which
  // needs the same lock to remove its entry in `execute`.
  std::vector<std::shared_ptr<worker::Cancellation>> events;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : active_) events.push_back(entry.cancel);
  }
  for (const auto& event : events) event->set();
  pool_->shutdown();
}

Json ExperimentManager::start(const std::string& owner, const Json& identity, bool resume) {
  return foundation::admitted([&] {
    {
      // Held across the transition, the registration and the submit. A very fast job therefore
      // cannot erase its entry before the handle is stored, which would leave a stale entry
      // behind.
      const std::lock_guard lock(mutex_);
      const std::string id = identifier(identity);
      // Starting an experiment that is already queued or running returns its record and queues
      // nothing more.
      if (active_.contains(id)) return store_.read(owner, id);
      const Transition moved = store_.transition(owner, id, resume ? "resume" : "start");
      if (!moved.acquired) return store_.read(owner, id);
      auto cancel = options_.cancel_event ? options_.cancel_event() : std::make_shared<worker::Cancellation>();
      active_[id] = Entry{owner, cancel, std::nullopt};
      try {
        const std::int64_t epoch = moved.epoch;
        active_[id].handle = pool_->submit([this, owner, id, epoch, cancel] { execute(owner, id, epoch, cancel); });
      } catch (const std::exception& error) {
        // When the job cannot be queued, the row has already moved, so it is closed as failed and
        // the entry is removed before the error goes on to the caller.
        active_.erase(id);
        store_.finish(owner, id, moved.epoch, "failed", error.what());
        throw;
      }
    }
    return store_.read(owner, identity);
  });
}

Json ExperimentManager::cancel(const std::string& owner, const Json& identity) {
  {
    const std::lock_guard lock(mutex_);
    // The store moves first: if it refuses, the exception leaves the run's event unset. With no
    // active entry, only the stored row is touched. The worker notices the event at its next
    // check, so the record returned here may not be final yet.
    store_.transition(owner, identity, "cancel");
    if (const auto it = active_.find(identifier(identity)); it != active_.end()) it->second.cancel->set();
  }
  return store_.read(owner, identity);
}

void ExperimentManager::stop() {
  // Entries are copied so the waits below run without the lock. A worker must take that lock to
  // finish its job, so waiting while holding it would time out.
  std::vector<Entry> entries;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : active_) entries.push_back(entry);
  }
  // All events are set before the first wait, so queued runs also end quickly when their turn
  // comes.
  for (const Entry& entry : entries) entry.cancel->set();
  for (const Entry& entry : entries) {
    // The limit applies to each entry in turn, not to the whole stop. A timeout throws before the
    // shutdown below, leaving the pool open with the cancel events already set.
    if (entry.handle && !entry.handle->wait_for(options_.stop_wait)) throw ExperimentStopTimeout();
  }
  pool_->shutdown();
}

void ExperimentManager::renew_pool() {
  const std::lock_guard lock(mutex_);
  // Does nothing while the current pool still accepts jobs, so a running experiment is not
  // disturbed.
  if (pool_->shut_down()) pool_ = std::make_unique<ExperimentPool>(pool_->name());
}

foundation::ResearchActivity ExperimentManager::activity() const {
  const std::lock_guard lock(mutex_);
  // An entry exists from `start` until the end of `execute`, so an experiment still waiting in the
  // queue counts as active too.
  return {.active_experiment = !active_.empty()};
}

bool ExperimentManager::pool_shut_down() const {
  const std::lock_guard lock(mutex_);
  return pool_->shut_down();
}

void ExperimentManager::execute(const std::string& owner, const std::string& id, std::int64_t epoch,
                                const std::shared_ptr<worker::Cancellation>& cancel) {
  Run run{owner, id, epoch, cancel, {}, {}, {}, {}};
  try {
    try {
      run_experiment(run);
      // A cancel that arrives after the last task's own check still ends the run as cancelled,
      // though its receipts are all committed.
      store_.finish(owner, id, epoch, is_set(cancel) ? "cancelled" : "complete");
    } catch (const ResearchCancelled&) {
      store_.finish(owner, id, epoch, "cancelled");
    } catch (const std::exception& error) {
      store_.finish(owner, id, epoch, "failed", error.what());
    }
  } catch (...) {
    // The store could not take the outcome; the row keeps its running status
    // until the next start recovers it as interrupted.
  }
  // Comes after the outcome is stored: until then `start` finds the entry and will not queue a
  // second run of the same experiment.
  const std::lock_guard lock(mutex_);
  active_.erase(id);
}

void ExperimentManager::run_experiment(Run& run) {
  const Json record = store_.read(run.owner, run.id);
  run.definition = record["definition"];
  // Receipts from earlier attempts are loaded first; `run_task` looks them up here before
  // simulating anything.
  for (const Json& receipt : record["runs"]) run.runs[receipt["taskId"].get<std::string>()] = receipt;
  for (const Json& selection : record["selections"]) {
    run.selections[selection["selectionId"].get<std::string>()] = selection;
  }
  const Json& spec = run.definition["spec"];
  const oxle::ContextStore contexts(store_.context_root());
  // Resolved in the order of `datasetRefs`, which is why a market's `index` picks its dataset
  // below.
  const Json datasets = resolve_datasets(contexts, spec["datasetRefs"]);
  run.streams = stream_contexts(contexts, spec["strategy"]["streamContextRefs"]);

  const auto candidates = static_cast<std::int64_t>(spec["candidates"].size());
  const Json& stresses = spec["stresses"];
  for (const Json& entry : run.definition["markets"]) {
    const std::size_t index = entry["index"].get<std::size_t>();
    const Json dataset = store_.restore_bounds(entry["snapshotId"], datasets[index], entry["sourceEvidence"]);
    for (const Json& window : entry["plan"]["windows"]) {
      Json training = Json::array();
      for (std::int64_t c = 0; c < candidates; ++c) {
        // Every candidate is trained before any is chosen. The null scenario marks a run without
        // cost stress and is part of the task's identity.
        training.push_back(run_task(run, entry, dataset, window, "train", c, nullptr));
      }
      Json selection = choose_training(training, spec["score"].get<std::string>(),
                                       spec["minimumTrainingTrades"].get<std::int64_t>());
      // Market 1 and fold 4 give the id "1:4".
      const std::string selection_id = std::to_string(index) + ":" + std::to_string(window["fold"].get<std::int64_t>());
      selection["selectionId"] = selection_id;
      selection["market"] = index;
      selection["fold"] = window["fold"];
      // The selection is recomputed on every pass, also on resume. A new one is committed before
      // any holdout runs, so validation and test results cannot influence it; an existing one must
      // match by digest or the experiment stops.
      if (const auto it = run.selections.find(selection_id); it == run.selections.end()) {
        store_.checkpoint(run.owner, run.id, run.epoch, "selections", selection_id, selection);
        run.selections[selection_id] = selection;
      } else if (digest(it->second) != digest(selection)) {
        refuse(SELECTION_DIFFERS);
      }
      // A fold without a selected candidate gets no holdout runs, and the loop goes on to the next
      // fold.
      if (selection["status"] != "selected") continue;
      const std::int64_t chosen = selection["candidate"].get<std::int64_t>();
      run_task(run, entry, dataset, window, "validation", chosen, nullptr);
      run_task(run, entry, dataset, window, "test", chosen, nullptr);
      // The stress scenario is passed as its position in `stresses`, so the order of that list is
      // part of each stress task's id.
      for (std::size_t s = 0; s < stresses.size(); ++s) run_task(run, entry, dataset, window, "stress", chosen, s);
    }
  }
}

Json ExperimentManager::run_parameters(const Json& entry, const Json& spec, const Json& partition_candles,
                                       std::size_t decision_start, const Json& contexts, const Json& inputs,
                                       const Json& config) const {
  const Json& strategy = spec["strategy"];
  // Shared by `run_task` and `verify`, so that a rebuild gets the same frozen settings as the
  // original. A change here affects whether older receipts still reproduce.
  return Json{{"exchange", entry["exchange"]},
              {"symbol", entry["symbol"]},
              {"bar", entry["bar"]},
              {"tradingType", entry["market"]},
              {"market", entry["market"]},
              {"candles", partition_candles},
              {"config", config},
              {"strategy", Json{{"type", "oxle_v1"},
                                {"code", strategy["code"]},
                                {"inputs", inputs},
                                {"libraries", strategy["libraries"]},
                                {"streamCandles", contexts}}},
              {"_researchFrozen", true},
              {"_researchDecisionStart", decision_start}};
}

Json ExperimentManager::run_task(Run& run, const Json& entry, const Json& dataset, const Json& window,
                                 std::string_view part, std::int64_t candidate, const Json& scenario) {
  // 1-2: a cancel at the task boundary; a committed task is reused.
  if (is_set(run.cancel)) throw ResearchCancelled();
  const std::int64_t market = entry["index"].get<std::int64_t>();
  const std::int64_t fold = window["fold"].get<std::int64_t>();
  const Json task = task_record(market, fold, part, candidate, scenario);
  // The id depends only on the task's content, so the same step of a resumed experiment finds its
  // earlier receipt.
  const std::string task_id = digest(task);
  if (const auto it = run.runs.find(task_id); it != run.runs.end()) {
    // Before reuse, the saved file is checked against its receipt, and a mismatch throws instead
    // of repeating the run. With a substitute run operation there may be no file, so the check is
    // skipped.
    if (!options_.run) saved_record(it->second);
    return it->second;
  }

  // 3-6: the partition, inputs, configuration and parameters.
  const Json& spec = run.definition["spec"];
  const std::int64_t warmup = spec["chronology"]["warmupBars"].get<std::int64_t>();
  const Span span = part_span(window, part);
  Partition partition = partition_data(dataset, span, warmup, run.streams);
  const Json inputs = overlaid_inputs(spec["strategy"], spec["candidates"][candidate]);
  // The scenario is an index into the stresses; for other parts the empty value makes
  // `task_config` return the market's configuration unchanged.
  const Json stress = scenario.is_null() ? Json() : spec["stresses"][scenario.get<std::size_t>()];
  const Json config = task_config(entry["config"], stress);
  Json params =
      run_parameters(entry, spec, partition.candles, partition.decision_start, partition.contexts, inputs, config);
  // Includes the experiment id and definition digest, so the same market, fold and candidate in
  // another experiment gets a different key.
  params["_researchTaskKey"] =
      digest(Json{{"experiment", run.id}, {"task", task}, {"definition", run.definition["definitionSha256"]}});

  // 7-8: the run itself.
  const Json result =
      options_.run ? options_.run(params, run.cancel)
                   : runner::run_single(runner_, params, {.cancel_event = run.cancel, .preserve_existing = true});
  // Tested before the error, so a cancelled run that also reports an error ends as cancelled, not
  // failed. No receipt is written, and a resume simulates this task again.
  if (is_set(run.cancel) || member(member(result, "summary"), "cancelled") == Json(true)) throw ResearchCancelled();
  if (const Json& error = member(result, "error"); !error.is_null()) {
    throw RuntimeFailure(error.is_string() ? error.get<std::string>() : error.dump());
  }

  // 9-10: the receipt, committed under the run's epoch.
  Json receipt = task;
  receipt["taskId"] = task_id;
  receipt["runId"] = member(result, "file");
  receipt["inputs"] = inputs;
  receipt["metrics"] = member(result, "metrics");
  receipt["coverage"] = partition_receipt(dataset, span, warmup);
  receipt["executionIdentity"] = receipt_identity(member(result, "executionIdentity"));
  receipt["effectiveConfig"] = config;
  if (part == "test") {
    // Derived from the frozen seed and the task's position, so a repeated task resamples
    // identically. Seed 7, market 2 and fold 3 give 7 + 200 + 3 = 210.
    const std::uint64_t seed =
        spec["seed"].get<std::uint64_t>() + static_cast<std::uint64_t>(market) * 100 + static_cast<std::uint64_t>(fold);
    const Json& trades = member(result, "trades");
    // Handed to the resampling so that a cancel can interrupt it by exception, before the receipt
    // is committed.
    const auto check = [&] {
      if (is_set(run.cancel)) throw ResearchCancelled();
    };
    receipt["resampling"] =
        bootstrap_trades(trades.is_array() ? trades : Json::array(), config["initialCapital"].get<double>(),
                         spec["bootstrapSamples"].get<std::size_t>(), seed, check);
  }
  // The store comes first: if the checkpoint throws, the in-memory map does not claim a receipt
  // that was not committed.
  store_.checkpoint(run.owner, run.id, run.epoch, "runs", task_id, receipt);
  run.runs[task_id] = receipt;
  return receipt;
}

Json ExperimentManager::saved_record(const Json& receipt) const {
  const Json& run_id = member(receipt, "runId");
  if (!run_id.is_string()) refuse(SAVED_DIFFERS);
  const std::string filename = run_id.get<std::string>();
  const fs::path path = runner_.results_dir() / filename;
  std::error_code ec;
  // `symlink_status` examines the link itself rather than its target. A missing file raises
  // nothing here because of the error code; opening it below throws instead.
  if (fs::is_symlink(fs::symlink_status(path, ec))) refuse("Research saved result must be a regular owned file.");
  const Json document = parse_json(read_text(path));
  runner_.services().read_chart(runner_.results_dir(), filename, document);
  const Json& saved = member(document, "result");
  // The receipt's identity was reduced when it was written, so the saved one is reduced before
  // hashing. Metrics are compared whole.
  if (digest(member(saved, "metrics")) != digest(member(receipt, "metrics")) ||
      digest(receipt_identity(member(saved, "executionIdentity"))) != digest(member(receipt, "executionIdentity"))) {
    refuse(SAVED_DIFFERS);
  }
  return document;
}

Json ExperimentManager::verify(const std::string& owner, const Json& identity, const Json& task_id) {
  // 1-3: the original engine, the committed receipt and its saved file.
  const Json record = store_.read(owner, identity);
  const Json& definition = record["definition"];
  // Checked before any other work, since a different engine could give different figures without
  // the saved run being at fault.
  if (digest(member(definition, "engine")) != digest(oxle::engine_identity())) refuse(NEEDS_ORIGINAL_ENGINE);
  const Json* receipt = nullptr;
  for (const Json& r : record["runs"]) {
    if (r["taskId"] == task_id) {
      receipt = &r;
      break;
    }
  }
  if (receipt == nullptr) refuse("Research task unavailable.");
  const Json saved = saved_record(*receipt);

  // 4: the task's partition over its restored dataset.
  const Json& spec = definition["spec"];
  // The receipt's market number is used as a position, so `markets` must be stored in the order of
  // its `index` values.
  const Json& entry = definition["markets"][(*receipt)["market"].get<std::size_t>()];
  const Json* window = nullptr;
  for (const Json& w : entry["plan"]["windows"]) {
    if (w["fold"] == (*receipt)["fold"]) window = &w;
  }
  if (window == nullptr) refuse("Research task unavailable.");
  const oxle::ContextStore contexts(store_.context_root());
  // Only this market's snapshot is resolved, so its dataset sits at position 0, unlike in
  // `run_experiment`.
  const Json datasets = resolve_datasets(contexts, Json::array({entry["snapshotId"]}));
  const Json dataset = store_.restore_bounds(entry["snapshotId"], datasets[0], entry["sourceEvidence"]);
  const Json streams = stream_contexts(contexts, spec["strategy"]["streamContextRefs"]);
  const Span span = part_span(*window, (*receipt)["part"].get<std::string>());
  const Partition partition =
      partition_data(dataset, span, spec["chronology"]["warmupBars"].get<std::int64_t>(), streams);

  // 5-6: the same run again, saved nowhere, against the saved result.
  const Json params = run_parameters(entry, spec, partition.candles, partition.decision_start, partition.contexts,
                                     (*receipt)["inputs"], (*receipt)["effectiveConfig"]);
  const Json rebuilt = runner_.run_single_backtest(params);
  const Json& original = saved["result"];
  // Full identities are compared here, including the per-file maps that receipts leave out,
  // because both sides are complete results. A rebuild that reports an error is refused as well.
  if (!member(rebuilt, "error").is_null() ||
      digest(member(rebuilt, "executionIdentity")) != digest(member(original, "executionIdentity")) ||
      worker::financial_digest(rebuilt) != worker::financial_digest(original)) {
    refuse(RECONSTRUCTION_DIFFERS);
  }
  return Json{{"schemaVersion", 1},
              {"profile", EXPERIMENT_PROFILE},
              {"taskId", task_id},
              {"runId", (*receipt)["runId"]},
              {"verified", true},
              {"financialSha256", worker::financial_digest(rebuilt)},
              {"coverage", (*receipt)["coverage"]}};
}

}  // namespace vexlo::research

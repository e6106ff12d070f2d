// run_sweep: admission in a fixed order (nothing runs or is written before a
// refusal), then the runs, serially or on a supervisor pool bounded by the
// in-flight cap, each collected run checkpointed, then ranking and the file.
// All bookkeeping stays on the calling thread; pool threads only run backtests.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "foundation/json_values.h"
#include "foundation/machine_profile.h"
#include "foundation/server/state_db.h"
#include "foundation/strategy_rules.h"
#include "provenance/provenance.h"
#include "runner/sweep.h"
#include "worker/host/host.h"
#include "worker/host/transport.h"

namespace vexlo::runner {
namespace {

constexpr std::string_view SAME_CLOSE = "same_close";
constexpr std::string_view SAME_CLOSE_MESSAGE =
    "same_close is a lookahead compatibility mode and cannot be used for parameter sweeps";
constexpr std::string_view PREVIEW_CHANGED = "Sweep data changed after preview. Preview again; no combinations were started.";
constexpr std::string_view CHECKPOINT_CHANGED =
    "Sweep data or settings changed since the checkpoint. Saved results are retained; start a new sweep instead of "
    "mixing inputs.";
// At most this many of the worker plan's reasons are passed on as sweep warnings.
constexpr std::size_t PLAN_REASONS_KEPT = 3;
constexpr double MS_PER_SECOND = 1000.0;

const Json* member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Null pointers, JSON null and other empty values count as not set, so an empty executionModel
// falls back to the default.
bool truthy(const Json* value) { return value && !foundation::is_empty_value(*value); }

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : foundation::text_form(value);
}

// Used to compare names loosely: " Same_Close\n" becomes "same_close", and a text of blanks alone
// becomes empty. The unsigned char parameter is needed because tolower is undefined for negative
// values.
std::string trimmed_lower(std::string text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Fractions are cut off, so 3.9 gives 3. The callers then raise the outcome to at least 1.
std::int64_t integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  throw TypeMismatchError("The worker plan's counts must be numbers");
}

// Looks inside "summary", because a run stopped early returns a record with nothing else in it.
bool is_cancelled_marker(const Json& result) {
  const Json* summary = member(result, "summary");
  return summary && summary->is_object() && truthy(member(*summary, "cancelled"));
}

// One submitted run of the pool.
struct Task {
  SweepJob job;
  // A task goes from Queued to Running to Done, or from Queued to Cancelled, and does not go back.
  // The stage changes under the pool's mutex.
  enum class Stage { Queued, Running, Done, Cancelled } stage = Stage::Queued;
  std::uint64_t finished_order = 0;
  // The pool thread fills result and error before it sets Done, and the calling thread reads them
  // after it has seen Done under the mutex. If error is set the result is null.
  Json result;
  std::exception_ptr error;
};
using TaskPtr = std::shared_ptr<Task>;

// The supervisor pool: submission never blocks, a queued run can be cancelled,
// a caller waits for the next finished run of a fixed set, and destruction
// waits for every submitted run, queued ones included.
class SupervisorPool {
 public:
  using Body = std::function<Json(const SweepJob&)>;
  SupervisorPool(std::int64_t threads, Body body) : body_(std::move(body)) {
    for (std::int64_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SupervisorPool() {
    {
      // The flag is set under the mutex so that a thread between testing its condition and going
      // to sleep cannot miss the wake-up.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  SupervisorPool(const SupervisorPool&) = delete;
  SupervisorPool& operator=(const SupervisorPool&) = delete;

  TaskPtr submit(SweepJob job) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(task);
    }
    // One condition variable serves both idle pool threads and the waiting caller. Waking a single
    // waiter could pick one that has no use for the change.
    changed_.notify_all();
    return task;
  }

  // True when the run had not started and now never will.
  bool cancel(const TaskPtr& task) {
    // Taking a task from the queue happens under the same mutex, so a task is either cancelled
    // here or started, not both. A false return covers finished tasks as well as running ones.
    const std::lock_guard lock(mutex_);
    if (task->stage != Task::Stage::Queued) return false;
    task->stage = Task::Stage::Cancelled;
    queue_.erase(std::find(queue_.begin(), queue_.end(), task));
    return true;
  }

  // The first-finished run of `pending` (none of them cancelled), removed from it.
  TaskPtr wait_any(std::list<TaskPtr>& pending) {
    std::unique_lock lock(mutex_);
    // Picks the smallest finishing number in the set: of tasks numbered 4 and 2 and one still
    // running, number 2 is returned. The set must not be empty, or the wait would have no end.
    for (;;) {
      auto best = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->stage == Task::Stage::Done &&
            (best == pending.end() || (*it)->finished_order < (*best)->finished_order)) {
          best = it;
        }
      }
      if (best != pending.end()) {
        TaskPtr task = *best;
        pending.erase(best);
        return task;
      }
      changed_.wait(lock);
    }
  }

  void wait(const TaskPtr& task) {
    std::unique_lock lock(mutex_);
    // Waits for Done alone, so a task that cancel has withdrawn must not be passed here.
    changed_.wait(lock, [&] { return task->stage == Task::Stage::Done; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means the pool is stopping. Since this is tested instead of
      // the flag, the threads work off what is still queued before they leave.
      if (queue_.empty()) return;
      TaskPtr task = queue_.front();
      queue_.pop_front();
      task->stage = Task::Stage::Running;
      // The run goes on without the mutex; otherwise the runs would follow one another and
      // submission would block.
      lock.unlock();
      Json result;
      std::exception_ptr error;
      // An exception that escaped a thread would end the process, so it is carried to the calling
      // thread and raised again in collect.
      try {
        result = body_(task->job);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      task->result = std::move(result);
      task->error = error;
      task->stage = Task::Stage::Done;
      // Numbers start at 1 and are given under the mutex, so they are a strict order of finishing.
      task->finished_order = ++finished_;
      changed_.notify_all();
    }
  }

  Body body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TaskPtr> queue_;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The sweep run state between admission and completion; touched only by the
// calling thread, except `admission`, the cancel event and the jobs' candles.
class SweepRun {
 public:
  SweepRun(const Runner& runner, const SweepRequest& request) : runner_(runner), request_(request) {}

  Json run() {
    admit();
    execute();
    return complete();
  }

 private:
  const foundation::RuntimeSettings& settings() const { return runner_.settings(); }
  const RunnerServices& services() const { return runner_.services(); }
  bool is_cancelled() const { return request_.cancel_event && request_.cancel_event->is_set(); }

  void report() {
    if (request_.on_progress) request_.on_progress(done_count_, total_, completed_count_, error_count_);
  }

  // Performs the checks from cheap to costly and fills the state that execute and complete rely
  // on. An exception from here leaves the sweep without a single run started.
  void admit() {
    const JobSpace& requested = request_.space;
    // 1. The normalised strategy serves every later step.
    space_ = requested;
    space_.strategy = foundation::normalize_strategy_payload(requested.strategy);
    // 2. A lookahead execution model cannot be swept.
    const Json* model = member(space_.config, "executionModel");
    // The configured model is used if set, otherwise the default. Case and surrounding blanks are
    // removed first, so " SAME_CLOSE " is refused too.
    const std::string effective =
        trimmed_lower(truthy(model) ? text_of(*model) : settings().execution_model_default);
    if (effective == SAME_CLOSE) throw InvalidInputError(std::string(SAME_CLOSE_MESSAGE));
    // 4. The combination limit, before any history is read.
    total_ = count_jobs(space_);
    // A request of exactly the maximum is allowed.
    if (total_ > settings().max_total_combinations) {
      throw InvalidInputError("Sweep exceeds machine-safe limit: " + std::to_string(total_) +
                              " combinations requested, max " + std::to_string(settings().max_total_combinations) +
                              ".");
    }
    // 5. Each market loaded once, its candles frozen for all of its jobs.
    stats_ = collect_market_stats(runner_, space_.exchanges, space_.symbols, space_.bars, space_.start_ms,
                                  space_.end_ms, &frozen_);
    // 6. The candles must be those the user previewed.
    if (request_.expected_data) {
      // Keys have the form exchange/symbol/bar, and the values are digests of the frozen candles
      // that the runs will use, so what is compared is what will be run.
      Json actual = Json::object();
      for (const auto& [market, candles] : frozen_) {
        actual[std::get<0>(market) + "/" + std::get<1>(market) + "/" + std::get<2>(market)] = digest(*candles);
      }
      if (!same_entries(actual, *request_.expected_data)) throw InvalidInputError(std::string(PREVIEW_CHANGED));
    }
    // 7-10. The worker plan, sized on the ready markets' combinations.
    const auto markets = static_cast<std::int64_t>(space_.exchanges.size() * space_.symbols.size() *
                                                   space_.bars.size());
    // Works out the load for the plan. Two exchanges, three symbols and one bar make 6 markets;
    // with 120 combinations that is 20 runs per market, and if 4 markets are ready the plan is
    // sized for 80. The floor of 1 avoids a division by zero.
    const std::int64_t requested_markets = std::max<std::int64_t>(1, markets);
    const std::int64_t runs_per_market = std::max<std::int64_t>(1, total_ / requested_markets);
    worker_plan_ = foundation::plan_sweep_workers(
        {.machine = services().machine_profile(),
         .max_workers_cap = settings().max_workers,
         .max_inflight_factor = settings().max_inflight_factor,
         .requested_workers = request_.max_workers,
         .total_combinations = std::max<std::int64_t>(1, stats_.ready_markets * runs_per_market),
         .ready_market_count = stats_.ready_markets,
         .candle_counts = stats_.candle_counts});
    limits_applied_ = runner_.limits_applied(request_.max_workers, worker_plan_);
    // Taken from the limits and not from the plan, so the numbers reported in limitsApplied are
    // the ones in force.
    max_workers_ = std::max<std::int64_t>(1, integer_of(limits_applied_["workers"]));
    inflight_cap_ = std::max<std::int64_t>(1, integer_of(limits_applied_["inflightCap"]));
    // 11. One permit per effective worker.
    admission_ = std::make_unique<worker::CountingSlots>(static_cast<int>(max_workers_));
    // 12. Identity and lists.
    sweep_id_ = services().new_id();
    if (const Json* reasons = member(worker_plan_, "reasons"); reasons && reasons->is_array()) {
      for (std::size_t i = 0; i < reasons->size() && i < PLAN_REASONS_KEPT; ++i) {
        warnings_.push_back((*reasons)[i]);
      }
    }
    // The clock starts after the histories are loaded and the plan is made, so elapsedSeconds
    // leaves that time out. On a resumed sweep it covers this call alone.
    start_ms_ = services().now_ms();
    // 13. The checkpoint of this job's own identifier.
    const bool has_job = request_.job_id && !request_.job_id->empty();
    if (has_job) {
      foundation::SweepCheckpointState checkpoint = resume_checkpoint(runner_, *request_.job_id);
      // The totals are set from the checkpoint and not from the list sizes, because stored error
      // rows are capped while the counts are not.
      processed_keys_ = checkpoint.processed_keys;
      results_ = std::move(checkpoint.results);
      errors_ = std::move(checkpoint.errors);
      done_count_ = checkpoint.tested_count;
      completed_count_ = checkpoint.completed_count;
      error_count_ = checkpoint.error_count;
    }
    // 14. Resumption notes, then proof that every recorded run is still one of ours.
    if (done_count_ != 0) {
      warnings_.push_back("Resumed from " + std::to_string(done_count_) + " previously checkpointed run(s).");
    }
    if (request_.resume_from_job_id && !request_.resume_from_job_id->empty()) {
      warnings_.push_back("Checkpoint data cloned from job " + *request_.resume_from_job_id + ".");
    }
    if (!processed_keys_.empty()) {
      // Walks through the whole job space and strikes out the keys it produces. A key left over
      // belongs to a run these inputs no longer give, so its saved row would be mixed with rows of
      // other data or settings.
      std::set<std::string> left = processed_keys_;
      JobSequence all(space_, std::nullopt, nullptr, &frozen_);
      while (std::optional<SweepJob> job = all.next()) left.erase(job->run_key);
      if (!left.empty()) throw InvalidInputError(std::string(CHECKPOINT_CHANGED));
    }
    // 15. The starting progress.
    report();
    // 17. The jobs to run, pulled lazily; each frozen market loaded once for all of its runs.
    // The markets are loaded on a thread of their own while the jobs' digests
    // are taken here; a failure of the loading is raised before one of the
    // digests, as when the one followed the other.
    // An Oxle run's data digest is formed here once for all the runs of a market.
    const Json* type = member(space_.strategy, "type");
    const bool digest = type && *type == foundation::OXLE_CANONICAL_TYPE;
    // Until get() returns, shared_ belongs to this thread alone, and both threads merely read
    // frozen_. No run may start before then, as run_one reads shared_ without a lock.
    std::future<void> sharing = std::async(std::launch::async, [this, digest] {
      for (const auto& [market, candles] : frozen_) {
        // The key is the address of the frozen candles. A job carries a pointer to the same rows,
        // which is how run_one finds its entry, so frozen_ has to stay unchanged for the length of
        // the sweep.
        shared_.emplace(candles.get(), std::make_shared<const SharedRunCandles>(runner_.share_run_candles(
                                           std::get<0>(market), std::get<1>(market), std::get<2>(market),
                                           {.provided_candles = candles.get(),
                                            .start_ms = space_.start_ms,
                                            .end_ms = space_.end_ms},
                                           digest)));
      }
    });
    jobs_.emplace(space_, request_.job_id, limits_applied_, &frozen_);
    std::exception_ptr digest_failure;
    try {
      jobs_->prepare();
    } catch (...) {
      // Held back so that a loading failure, which get() raises next, is the one reported when
      // both steps fail.
      digest_failure = std::current_exception();
    }
    sharing.get();
    if (digest_failure) std::rethrow_exception(digest_failure);
  }

  static bool same_entries(const Json& actual, const Json& expected) {
    // With equal sizes it is enough to find each actual key in the expected record, since no extra
    // expected key can then remain.
    if (!expected.is_object() || expected.size() != actual.size()) return false;
    for (const auto& [key, value] : actual.items()) {
      const auto it = expected.find(key);
      if (it == expected.end() || *it != value) return false;
    }
    return true;
  }

  bool checkpointed(const SweepJob& job) const {
    // Without a job there is nowhere to record a run, and without a run key a recorded run could
    // not be recognised on resumption.
    return request_.job_id && !request_.job_id->empty() && !job.run_key.empty();
  }

  void record_checkpoint(const SweepJob& job, const std::string& status, std::optional<double> score,
                         const Json& result, const Json& error) {
    services().record_sweep_checkpoint(runner_.state_db(), *request_.job_id, job.run_key, status, score, result,
                                       error);
  }

  void add_error_row(Json row) {
    ++error_count_;
    // The count goes on past the cap and only the stored rows stop, so the summary still tells the
    // true number of errors.
    if (errors_.size() < SWEEP_ERROR_ROWS) errors_.push_back(std::move(row));
  }

  // Outcome handling. A row is counted only once its checkpoint is committed, so
  // a failed commit is counted once, as the raised error that follows.
  // Returns false for a run dropped as cancelled.
  bool handle(const SweepJob& job, Json run_result) {
    // Returns before a checkpoint or a count, so a cancelled run is left to be run again when the
    // sweep is resumed.
    if (is_cancelled_marker(run_result)) return false;
    if (member(run_result, "error")) {
      Json row = Json::object();
      row["error"] = run_result["error"];
      const Json* params = member(run_result, "params");
      row["params"] = params ? *params : Json();
      const Json* warnings = member(run_result, "warnings");
      row["warnings"] = warnings ? *warnings : Json::array();
      // The row is committed before it is counted. If the commit throws, the counters are
      // unchanged and the error is counted where it is caught.
      if (checkpointed(job)) record_checkpoint(job, "error", std::nullopt, Json(), row);
      add_error_row(std::move(row));
    } else {
      run_result["runKey"] = job.run_key.empty() ? Json() : Json(job.run_key);
      // The slim row has to be made first, as the next step gives up the full result.
      Json row = slim_result(run_result);
      // Its trades and equity came back as lists of nulls of their lengths.
      worker::free_flat_lists(std::move(run_result));
      // The score comes from the same slim row that is checkpointed and ranked.
      const double score = score_result(row);
      if (checkpointed(job)) record_checkpoint(job, "completed", score, row, Json());
      results_.push_back(std::move(row));
      ++completed_count_;
    }
    ++done_count_;
    return true;
  }

  // Called from pool threads, so it must not change the sweep's state. It reads maps that are
  // complete by the end of admission and passes on the admission slots that the runs share.
  Json run_one(const SweepJob& job) const {
    const auto shared = shared_.find(job.candles.get());
    return runner_.run_single_backtest(
        job.record, {.cancel_event = request_.cancel_event,
                     .admission = admission_.get(),
                     .provided_candles = job.candles.get(),
                     .shared_candles = job.candles && shared != shared_.end() ? shared->second.get() : nullptr,
                     .summary_only = true});
  }

  void execute() {
    // One run or one worker gains nothing from a pool, so the jobs then run on the calling thread.
    if (total_ <= 1 || max_workers_ <= 1) {
      run_serial();
    } else {
      run_pool();
    }
  }

  void run_serial() {
    while (std::optional<SweepJob> job = jobs_->next()) {
      // Tested before cancellation, so a resumed sweep with nothing left to run is not marked as
      // cancelled.
      if (processed_keys_.contains(job->run_key)) continue;
      if (is_cancelled()) {
        cancelled_ = true;
        return;
      }
      // An exception from the run or its checkpoint passes through here and ends the sweep,
      // whereas the pool turns it into an error row first.
      if (!handle(*job, run_one(*job))) {
        cancelled_ = true;
        return;
      }
      report();
    }
  }

  // Turns a raised failure into an error row, so one bad run does not stop the others. The outcome
  // of handle is not needed here: a cancelled run changes no count, and the sweep's flag is set by
  // run_pool or cancel_branch.
  void collect(const TaskPtr& task) {
    try {
      if (task->error) std::rethrow_exception(task->error);
      handle(task->job, std::move(task->result));
    } catch (const std::exception& error) {
      if (services().record_error) {
        services().record_error(SWEEP_CONTEXT, error.what(),
                                Json{{"jobId", request_.job_id ? Json(*request_.job_id) : Json()}});
      }
      Json row = Json::object();
      row["error"] = error.what();
      // A failure of this write ends the sweep.
      if (checkpointed(task->job)) record_checkpoint(task->job, "error", std::nullopt, Json(), row);
      add_error_row(std::move(row));
      // handle raises its count as its last step, so if it threw the run has not been counted yet
      // and is counted once here.
      ++done_count_;
    }
  }

  void run_pool() {
    std::list<TaskPtr> active;  // submission order
    bool exhausted = false;
    // Declared after active and so destroyed before it. If an exception leaves this function, the
    // pool's destructor waits for the submitted runs while the sweep's state still exists.
    SupervisorPool pool(max_workers_, [this](const SweepJob& job) { return run_one(job); });
    const auto fill = [&] {
      // The cap covers queued and running runs together, which bounds how many job records and
      // results are held at once. With a cap of 4 and 3 active, one more is submitted.
      while (static_cast<std::int64_t>(active.size()) < inflight_cap_ && !exhausted) {
        if (is_cancelled()) {
          exhausted = true;
          return;
        }
        std::optional<SweepJob> job = jobs_->next();
        if (!job) {
          exhausted = true;
          return;
        }
        // A run that is already checkpointed is passed over without using a place under the cap.
        if (processed_keys_.contains(job->run_key)) continue;
        active.push_back(pool.submit(std::move(*job)));
      }
    };
    fill();
    bool broke = false;
    while (!active.empty()) {
      // Tested once per round. If the cancellation comes within a round, fill stops submitting,
      // and runs that start later return the cancelled marker at once, so the round still ends.
      if (is_cancelled()) {
        cancel_branch(pool, active);
        broke = true;
        break;
      }
      // A round waits for a fixed set. If runs 1, 2 and 3 are in it and run 4 is submitted when 2
      // ends, run 4 is collected in the next round even if it finishes before 1 and 3.
      std::list<TaskPtr> snapshot = active;
      while (!snapshot.empty()) {
        TaskPtr task = pool.wait_any(snapshot);
        active.remove(task);
        collect(task);
        report();
        fill();
      }
    }
    // The loop can also end because fill stopped on a cancellation and the last runs drained, so
    // the flag is read once more.
    if (!broke) cancelled_ = is_cancelled();
  }

  void cancel_branch(SupervisorPool& pool, std::list<TaskPtr>& active) {
    std::vector<TaskPtr> running;
    for (const TaskPtr& task : active) {
      // Queued runs are withdrawn in a first pass, before there is any waiting, so fewer of them
      // can start in the meantime. The withdrawn ones are neither counted nor checkpointed.
      if (!pool.cancel(task)) running.push_back(task);
    }
    active.clear();
    for (const TaskPtr& task : running) {
      pool.wait(task);
      // Runs that had started are still collected, so one that finished in spite of the
      // cancellation keeps its result and its checkpoint.
      collect(task);
    }
    report();
    cancelled_ = true;
  }

  Json complete() {
    // Milliseconds become seconds with two decimals: 12346 gives 12.35.
    const double elapsed =
        round_half_even(static_cast<double>(services().now_ms() - start_ms_) / MS_PER_SECOND, 2);

    Json summary = Json::object();
    summary["kind"] = "sweep";
    summary["sweepId"] = sweep_id_;
    summary["jobId"] = request_.job_id ? Json(*request_.job_id) : Json();
    summary["resumeOfJobId"] = request_.resume_from_job_id ? Json(*request_.resume_from_job_id) : Json();
    // The number of combinations asked for. After a cancellation it is larger than testedCount,
    // which also includes the runs taken over from a checkpoint.
    summary["totalJobs"] = total_;
    summary["completed"] = completed_count_;
    summary["errors"] = error_count_;
    summary["elapsedSeconds"] = elapsed;
    summary["workers"] = max_workers_;
    const Json* mode = member(worker_plan_, "mode");
    summary["workerMode"] = mode ? *mode : Json();
    summary["inflightCap"] = inflight_cap_;
    summary["cancelled"] = cancelled_;
    summary["testedCount"] = done_count_;
    summary["createdAtMs"] = start_ms_;

    Json output = Json::object();
    output["schemaVersion"] = settings().schema_version;
    output["kind"] = "sweep";
    output["summary"] = std::move(summary);
    add_sweep_rows(output, results_, errors_, settings().max_result_rows);
    output["warnings"] = warnings_;
    output["limitsApplied"] = limits_applied_;

    const Json* model = member(request_.space.config, "executionModel");
    const Json execution_model = model ? *model : Json(settings().execution_model_default);
    // Built for the strategy hash alone, the one member read from it below. The empty coverage and
    // the fixed fingerprint text fill required inputs and do not reach the output.
    const Json base = provenance::build_provenance(
        {.schema_version = settings().schema_version,
         .app_version = settings().app_version,
         .engine_version = settings().engine_version},
        {.execution_model = text_of(execution_model),
         .strategy = space_.strategy,
         .config = space_.config,
         .data_coverage = Json{{"count", 0}, {"from", nullptr}, {"to", nullptr}, {"days", 0}},
         .data_fingerprint = "sweep",
         .job_id = request_.job_id});
    Json provenance = Json::object();
    provenance["schemaVersion"] = settings().schema_version;
    provenance["appVersion"] = settings().app_version;
    provenance["engineVersion"] = settings().engine_version;
    provenance["executionModel"] = execution_model;
    provenance["baseStrategyHash"] = base["strategyHash"];
    provenance["runTimestamp"] = services().now_ms();
    output["provenance"] = std::move(provenance);

    // A fresh identifier never overwrites a saved sweep: a collision draws another.
    for (int attempt = 1;; ++attempt) {
      try {
        output["file"] = save_sweep_output(runner_, output, sweep_id_);
        return output;
      } catch (const ConflictError&) {
        // Other errors pass straight through, and the conflict itself is raised once the attempts
        // are used up.
        if (attempt >= ID_ATTEMPTS) throw;
        // Members that belong to the failed save are removed, so the next attempt starts from the
        // same record with just the identifier changed.
        output.erase("file");
        output.erase("retentionPolicy");
        sweep_id_ = services().new_id();
        output["summary"]["sweepId"] = sweep_id_;
      }
    }
  }

  const Runner& runner_;
  // Held by reference, so the request must outlive the sweep; run_sweep ensures this by finishing
  // the run within the call.
  const SweepRequest& request_;
  JobSpace space_;
  std::int64_t total_ = 0;
  FrozenMarkets frozen_;
  std::map<const Json*, std::shared_ptr<const SharedRunCandles>> shared_;
  MarketStats stats_;
  Json worker_plan_;
  Json limits_applied_;
  std::int64_t max_workers_ = 1;
  std::int64_t inflight_cap_ = 1;
  std::unique_ptr<worker::CountingSlots> admission_;
  std::string sweep_id_;
  std::vector<Json> results_;
  std::vector<Json> errors_;
  Json warnings_ = Json::array();
  std::int64_t start_ms_ = 0;
  std::set<std::string> processed_keys_;
  std::int64_t done_count_ = 0;
  std::int64_t completed_count_ = 0;
  std::int64_t error_count_ = 0;
  // Optional because the sequence needs the frozen candles and the limits, which exist only at the
  // end of admission.
  std::optional<JobSequence> jobs_;
  bool cancelled_ = false;
};

}  // namespace

foundation::SweepCheckpointState resume_checkpoint(const Runner& runner, const std::string& job_id) {
  foundation::SweepCheckpointState checkpoint =
      runner.services().sweep_checkpoint_state(runner.state_db(), job_id, runner.settings().max_result_rows,
                                               static_cast<std::int64_t>(SWEEP_ERROR_ROWS));
  // The store's reading may be replaced; the cap holds whatever it returns.
  if (checkpoint.errors.size() > SWEEP_ERROR_ROWS) checkpoint.errors.resize(SWEEP_ERROR_ROWS);
  return checkpoint;
}

void add_sweep_rows(Json& output, std::vector<Json>& results, const std::vector<Json>& errors,
                    std::int64_t max_rows) {
  // The results are passed as a non-const reference, so callers should not count on their order or
  // content afterwards.
  Ranking ranking = rank_results(results, max_rows);
  output["results"] = std::move(ranking.merged);
  output["resultsByPnl"] = std::move(ranking.by_pnl);
  output["resultsByRoi"] = std::move(ranking.by_roi);
  output["errors"] = errors;
}

Json run_sweep(const Runner& runner, const SweepRequest& request) { return SweepRun(runner, request).run(); }

}  // namespace vexlo::runner

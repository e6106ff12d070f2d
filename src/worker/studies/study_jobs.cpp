/*
 * Takes a study's candles in chunks, evaluates them on one background thread and hands the result
 * back in pages. A job goes from create through append calls to start, which queues a task;
 * pool_loop runs evaluate, and callers poll status until page can read the result. Changing job
 * state is guarded by lock_, the queue and task flags by queue_lock_; where both are needed lock_
 * comes first, and neither is held while the runner works. Cancelling only sets a flag, so a
 * started run ends on the pool thread.
 */
#include "worker/studies/study_jobs.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/core/diagnostics.h"
#include "worker/studies/study.h"
#include "worker/studies/study_append.h"

namespace vexlo::worker {
namespace {

constexpr std::string_view UNAVAILABLE = "Study job is unavailable or expired.";
constexpr std::string_view CANCELLED = "Study evaluation cancelled.";
constexpr const char* START_EXTRA = "candleCount";

double study_jobs_monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string random_id() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> byte(0, 255);
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", byte(device));
  return out;
}

// Budgets and receipts are based on this text, so a non-ASCII character counts as its escape: é
// takes six bytes, not two.
std::string compact(const Json& value) { return write_json(value, JsonWriteOptions{.ensure_ascii = true}); }

}  // namespace

Json validated_study_start(const Json& start) {
  if (!start.is_object()) throw InvalidInputError("Study start must be an object.");
  if (!start.contains(START_EXTRA) || !start[START_EXTRA].is_number_integer()) {
    throw InvalidInputError("candleCount must be an integer.");
  }
  const auto count = start[START_EXTRA].get<std::int64_t>();
  if (count < 2 || count > MAX_CANDLES) throw InvalidInputError("candleCount must be from 2 to 500,000.");
  if (start.contains("candles")) throw InvalidInputError("Unknown study request field: candles");
  Json probe = start;
  probe.erase(START_EXTRA);
  // Two empty objects take the place of the history, so the other fields are checked and
  // normalised before a candle is uploaded.
  probe["candles"] = Json::array({Json::object(), Json::object()});
  Json spec = StudyRequest::from_json(probe).to_json();
  spec.erase("candles");
  spec[START_EXTRA] = count;
  return spec;
}

// Checks the shape only; whether the offset continues the upload and the candles fit the declared
// count depends on the job, so append decides that under the lock.
void check_study_chunk(const Json& chunk) {
  if (!chunk.is_object()) throw InvalidInputError("Study chunk must be an object.");
  for (auto it = chunk.begin(); it != chunk.end(); ++it) {
    if (it.key() != "offset" && it.key() != "candles") throw InvalidInputError("Unknown study chunk field: " + it.key());
  }
  if (!chunk.contains("offset") || !chunk["offset"].is_number_integer() || chunk["offset"].get<std::int64_t>() < 0 ||
      chunk["offset"].get<std::int64_t>() > MAX_CANDLES) {
    throw InvalidInputError("offset must be an integer from 0 to 500,000.");
  }
  const Json& candles = chunk.contains("candles") ? chunk["candles"] : Json();
  if (!candles.is_array() || candles.empty() || static_cast<std::int64_t>(candles.size()) > STUDY_CHUNK) {
    throw InvalidInputError("candles must hold 1 to 2,048 candle objects.");
  }
  for (const Json& c : candles) {
    if (!c.is_object()) throw InvalidInputError("candles must hold 1 to 2,048 candle objects.");
  }
}

// Shared by the queue, the job and stop, so it can outlive an erased job. The flags are guarded by
// queue_lock_; finished also marks a task withdrawn without running.
struct StudyJobs::Task {
  std::function<void()> run;
  bool started = false;
  bool finished = false;
};

struct StudyJobs::Job {
  std::string id;
  Json spec;
  std::string language_version;
  std::string owner;
  Json rows = Json::array();
  std::map<std::int64_t, std::string> receipts;
  // Starts at the size of the contexts and grows with each new chunk, so both share one 64 MiB
  // budget.
  std::int64_t bytes = 0;
  std::shared_ptr<Cancellation> cancel = std::make_shared<Cancellation>();
  double touched = 0;
  std::string status = "uploading";
  double progress = 0;
  std::optional<std::string> stage;
  double deadline = 0;
  std::shared_ptr<Task> future;
  Json worker_metrics;
  Json result;
  std::optional<std::string> error;
};

// Rethrows the failure to sort it by type, so the pointer must not be null; a type not caught here
// passes on to the caller.
StudyJobReply study_job_error_reply(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StudyBusy& busy) {
    return {.status = 429,
            .body = Json{{"detail", busy.message()}, {"code", "study_busy"}},
            .retry_after = std::string(STUDY_BUSY_RETRY_AFTER)};
  } catch (const oxle::OxleError& error) {
    // A worker that died under the run is the server's fault (its status is 503).
    return {.status = error.status(),
            .body = Json{{"detail", error.text()}, {"diagnostics", Json::array({oxle::diagnostic(error)})}}};
  } catch (const InvalidInputError& error) {
    return {.status = 400, .body = Json{{"detail", error.what()}}};
  }
}

StudyJobs::StudyJobs(StudyJobOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = study_jobs_monotonic_seconds;
  if (!options_.runner) {
    options_.runner = [](const Json& request, const std::string& owner, const WorkerRun& run) {
      return study_append().evaluate(request, owner, run);
    };
  }
  pool_ = std::thread([this] { pool_loop(); });
  pthread_setname_np(pool_.native_handle(), std::string(STUDY_POOL_THREAD).c_str());
}

// Emptying the queue lets pool_loop return after the task in hand, and the cancel flags ask that
// task to end early. Both locks are released before the join because the pool thread still needs
// them to finish.
StudyJobs::~StudyJobs() {
  {
    std::lock_guard guard(queue_lock_);
    pool_stopping_ = true;
    for (auto& task : queue_) task->finished = true;
    queue_.clear();
  }
  {
    std::lock_guard guard(lock_);
    for (auto& [id, job] : jobs_) job->cancel->set();
  }
  queue_ready_.notify_all();
  if (pool_.joinable()) pool_.join();
}

void StudyJobs::pool_loop() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock guard(queue_lock_);
      queue_ready_.wait(guard, [this] { return pool_stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
      task->started = true;
    }
    task->run();
    {
      std::lock_guard guard(queue_lock_);
      task->finished = true;
    }
    queue_ready_.notify_all();
  }
}

// A job that was never started has no task and counts as finished, so it can be erased at once.
// Call with queue_lock_ held.
bool StudyJobs::task_finished(const Job& job) { return !job.future || job.future->finished; }

// A foreign owner gets the same answer as an unknown id. Each successful lookup renews the time to
// live, so polling status keeps a job.
StudyJobs::JobPtr StudyJobs::lookup_locked(const std::string& id, const std::string& owner) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->owner != owner) throw oxle::OxleError(std::string(UNAVAILABLE));
  it->second->touched = options_.now();
  return it->second;
}

// Only create calls this, so an idle job stays until then, and a lookup in between renews it. A
// job with an unfinished task is only flagged; it keeps its slot until evaluate erases it.
void StudyJobs::expire_locked() {
  const double now = options_.now();
  std::lock_guard queue_guard(queue_lock_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = *it->second;
    if (now - job.touched > STUDY_JOB_TTL) {
      job.cancel->set();
      if (task_finished(job)) {
        it = jobs_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

Json StudyJobs::create(const Json& start, const std::string& owner) {
  Json spec = validated_study_start(start);
  foundation::RestartFence& fence = options_.fence ? *options_.fence : foundation::restart_fence();
  auto admission = fence.admit();
  if (!spec["streamContextRefs"].empty()) {
    if (!options_.merge_context_refs) throw oxle::OxleError("Saved data contexts are unavailable in this build.");
    spec["streamCandles"] = options_.merge_context_refs(spec["streamCandles"], spec["streamContextRefs"]);
    spec["streamContextRefs"] = Json::object();
  }
  const std::string version = options_.check_script ? options_.check_script(spec) : std::string();
  const auto context_bytes = static_cast<std::int64_t>(
      compact(Json{{"libraries", spec["libraries"]}, {"streamCandles", spec["streamCandles"]}}).size());
  if (context_bytes > STUDY_JOB_MAX_BYTES) throw oxle::OxleError("Study contexts exceed the 64 MiB input budget.");
  std::lock_guard guard(lock_);
  // Swept before counting, so that idle jobs give up their slots. A completed job holds its slot
  // too, until it expires, is cancelled or is stopped.
  expire_locked();
  if (jobs_.size() >= STUDY_MAX_JOBS) throw StudyBusy("Waiting for another local study; two retained jobs maximum.");
  auto job = std::make_shared<Job>();
  job->id = random_id();
  job->spec = std::move(spec);
  job->language_version = version;
  job->owner = owner;
  job->bytes = context_bytes;
  job->touched = options_.now();
  jobs_[job->id] = job;
  return Json{{"id", job->id},
              {"languageVersion", version},
              {"chunkSize", STUDY_CHUNK},
              {"maxCandles", MAX_CANDLES},
              {"maxBytes", STUDY_JOB_MAX_BYTES},
              {"maxSeconds", static_cast<std::int64_t>(STUDY_JOB_MAX_SECONDS)},
              {"maxWorkerRssBytes", options_.max_worker_rss}};
}

Json StudyJobs::append(const std::string& id, const std::string& owner, const Json& chunk) {
  check_study_chunk(chunk);
  const Json& candles = chunk["candles"];
  const std::int64_t offset = chunk["offset"].get<std::int64_t>();
  const std::string transfer = compact(candles);  // refuses non-finite numbers
  const auto transfer_bytes = static_cast<std::int64_t>(transfer.size());
  if (transfer_bytes > STUDY_CHUNK_MAX_BYTES) throw oxle::OxleError("Candle transfer exceeds 1 MiB; reduce the transfer size.");
  if (options_.validate_candles) options_.validate_candles(candles);
  const std::string receipt = sha256_hex(transfer);

  std::lock_guard guard(lock_);
  JobPtr job = lookup_locked(id, owner);
  const auto received = static_cast<std::int64_t>(job->rows.size());
  if (job->status != "uploading") throw oxle::OxleError("Study upload is already closed.");
  // The retry test must come before the order test. If the reply to a first chunk of 2,048 candles
  // was lost, the client sends offset 0 again while 2,048 rows are held; the matching digest then
  // returns received 2048 and adds nothing.
  if (auto it = job->receipts.find(offset); it != job->receipts.end()) {
    if (it->second == receipt) return Json{{"received", received}};
    throw oxle::OxleError("Conflicting candle upload retry.");
  }
  if (offset != received) throw oxle::OxleError("Candle chunks must be uploaded in order.");
  // With 3,000 candles declared and 2,048 received, a chunk of 952 fits the range and one of 953
  // is refused before a row is stored.
  if (offset + static_cast<std::int64_t>(candles.size()) > job->spec[START_EXTRA].get<std::int64_t>() ||
      job->bytes + transfer_bytes > STUDY_JOB_MAX_BYTES) {
    throw oxle::OxleError(
        "Study exceeds its declared range or the 64 MiB input budget; choose a smaller history range.");
  }
  for (const Json& c : candles) job->rows.push_back(c);
  job->bytes += transfer_bytes;
  job->receipts[offset] = receipt;
  return Json{{"received", static_cast<std::int64_t>(job->rows.size())}};
}

Json StudyJobs::start(const std::string& id, const std::string& owner) {
  foundation::RestartFence& fence = options_.fence ? *options_.fence : foundation::restart_fence();
  auto admission = fence.admit();
  std::lock_guard guard(lock_);
  JobPtr job = lookup_locked(id, owner);
  // A repeated start reports the present state and queues nothing. status locks again on this
  // thread, so lock_ has to be recursive.
  if (job->status != "uploading") return status(id, owner);
  if (static_cast<std::int64_t>(job->rows.size()) != job->spec[START_EXTRA].get<std::int64_t>()) {
    throw oxle::OxleError("Study history upload is incomplete.");
  }
  job->status = "queued";
  // The budget runs from queueing, so time spent waiting behind another study is taken from it.
  job->deadline = options_.now() + STUDY_JOB_MAX_SECONDS;
  auto task = std::make_shared<Task>();
  // Weak because the job owns the task: a strong pointer would form a cycle and keep both alive.
  // If the job is gone when its turn comes, the task does nothing.
  std::weak_ptr<Job> weak = job;
  task->run = [this, weak] {
    if (auto held = weak.lock()) evaluate(held);
  };
  job->future = task;
  {
    std::lock_guard queue_guard(queue_lock_);
    queue_.push_back(task);
  }
  queue_ready_.notify_all();
  return status(id, owner);
}

// Takes lock_ only to copy the input and to record progress and outcome, so status and cancel can
// answer during a run.
void StudyJobs::evaluate(const JobPtr& job) {
  try {
    Json request;
    double deadline = 0;
    {
      std::lock_guard guard(lock_);
      if (job->cancel->is_set()) throw oxle::OxleError(std::string(CANCELLED));
      job->status = "running";
      request = job->spec;
      request.erase(START_EXTRA);
      request["candles"] = job->rows;
      deadline = job->deadline;
    }
    const double remaining = deadline - options_.now();
    if (remaining <= 0) throw oxle::OxleError("Study exceeded its compute budget while queued.");
    WorkerRun run{.cancelled = job->cancel,
                  .progress =
                      [this, job](std::string_view stage, double fraction) {
                        std::lock_guard guard(lock_);
                        job->stage = std::string(stage);
                        job->progress = fraction;
                      },
                  .seconds = remaining,
                  .output_limit = STUDY_JOB_MAX_BYTES,
                  .observer =
                      [this, job](const Json& metrics) {
                        std::lock_guard guard(lock_);
                        job->worker_metrics = metrics;
                      }};
    Json result = options_.runner(request, job->owner, run);
    std::lock_guard guard(lock_);
    if (result.is_object() && result.contains("performance") && result["performance"].is_object()) {
      result["performance"]["worker"] = job->worker_metrics.is_null() ? Json::object() : job->worker_metrics;
    }
    // Tested under the lock that cancel also takes, so a result arriving after a cancel is dropped
    // and not published as complete.
    if (job->cancel->is_set()) throw oxle::OxleError(std::string(CANCELLED));
    job->status = "complete";
    job->progress = 1;
    job->result = std::move(result);
  } catch (const std::exception& failure) {
    std::lock_guard guard(lock_);
    job->status = job->cancel->is_set() ? "cancelled" : "error";
    job->error = failure.what();
  } catch (...) {
    std::lock_guard guard(lock_);
    job->status = job->cancel->is_set() ? "cancelled" : "error";
    job->error = "Study evaluation failed.";
  }
  // Reached on success and failure alike. The run had its own copy of the rows, so they can be
  // freed; renewing touched keeps a long run from using up the time for reading the result. The
  // caller's pointer keeps the job valid past the erase.
  std::lock_guard guard(lock_);
  job->rows = Json::array();
  job->receipts.clear();
  job->touched = options_.now();
  if (job->cancel->is_set()) jobs_.erase(job->id);
}

Json StudyJobs::status(const std::string& id, const std::string& owner) {
  std::lock_guard guard(lock_);
  JobPtr job = lookup_locked(id, owner);
  Json out = Json::object();
  out["status"] = job->status;
  out["progress"] = job->progress;
  if (job->stage) out["stage"] = *job->stage;
  if (job->error) out["error"] = *job->error;
  out["languageVersion"] = job->language_version;
  out["candleCount"] = job->spec[START_EXTRA];
  return out;
}

// Cuts each array in a render plan entry to one index window and repeats the other fields on each
// page. With candleCount 5,000, offset 4096 gives nextOffset 5000 and at most 904 items per array;
// nextOffset equal to the count marks the last page, since that offset is refused.
Json StudyJobs::page(const std::string& id, const std::string& owner, std::int64_t offset) {
  std::lock_guard guard(lock_);
  JobPtr job = lookup_locked(id, owner);
  if (job->status != "complete") throw oxle::OxleError("Study result is not ready.");
  const std::int64_t count = job->result.value("candleCount", std::int64_t{0});
  if (offset < 0 || offset >= count) throw oxle::OxleError("Invalid study result offset.");
  const std::int64_t next = std::min(count, offset + STUDY_CHUNK);
  Json out = Json::object();
  for (auto it = job->result.begin(); it != job->result.end(); ++it) {
    if (it.key() != "renderPlan") {
      out[it.key()] = it.value();
      continue;
    }
    Json plan = Json::array();
    for (const Json& entry : it.value()) {
      Json cut = Json::object();
      for (auto m = entry.begin(); m != entry.end(); ++m) {
        if (!m.value().is_array()) {
          cut[m.key()] = m.value();
          continue;
        }
        const auto size = static_cast<std::int64_t>(m.value().size());
        Json items = Json::array();
        for (std::int64_t i = offset; i < std::min(next, size); ++i) items.push_back(m.value()[static_cast<std::size_t>(i)]);
        cut[m.key()] = std::move(items);
      }
      plan.push_back(std::move(cut));
    }
    out["renderPlan"] = std::move(plan);
  }
  out["offset"] = offset;
  out["nextOffset"] = next;
  return out;
}

// A job without an unfinished task is erased at once. A queued or running one is left to evaluate,
// which tests the flag, and holds its slot until then.
Json StudyJobs::cancel(const std::string& id, const std::string& owner) {
  std::lock_guard guard(lock_);
  JobPtr job = lookup_locked(id, owner);
  job->cancel->set();
  bool finished = false;
  {
    std::lock_guard queue_guard(queue_lock_);
    finished = task_finished(*job);
  }
  if (finished) jobs_.erase(id);
  return Json{{"cancelled", true}};
}

// Cancels the jobs and waits a limited time for tasks that have started. The pool thread itself
// keeps running, so jobs can still be created afterwards.
void StudyJobs::stop() {
  std::vector<std::shared_ptr<Task>> waiting;
  {
    std::lock_guard guard(lock_);
    std::lock_guard queue_guard(queue_lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& job = *it->second;
      job.cancel->set();
      if (job.future && !job.future->started && !job.future->finished) {
        std::erase(queue_, job.future);  // withdrawn before it ran
        job.future->finished = true;
      }
      if (task_finished(job)) {
        it = jobs_.erase(it);
      } else {
        // Holding the task lets the wait below see finished even after evaluate has erased the
        // job.
        waiting.push_back(job.future);
        ++it;
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STUDY_STOP_SECONDS);
  // lock_ is released by now; evaluate needs it to finish, so waiting with it held would only run
  // into the deadline.
  std::unique_lock queue_guard(queue_lock_);
  const bool done = queue_ready_.wait_until(queue_guard, deadline, [&] {
    for (const auto& task : waiting) {
      if (!task->finished) return false;
    }
    return true;
  });
  if (!done) throw RuntimeFailure("Study worker shutdown did not complete within three seconds.");
}

// Holding both locks gives one consistent picture. The flag can be true beside a complete status,
// because pool_loop marks the task finished only after evaluate returns.
foundation::StudyActivity StudyJobs::activity() const {
  std::lock_guard guard(lock_);
  std::lock_guard queue_guard(queue_lock_);
  foundation::StudyActivity out;
  for (const auto& [id, job] : jobs_) {
    out.statuses.push_back(job->status);
    if (!task_finished(*job)) out.unfinished_task = true;
  }
  return out;
}

}  // namespace vexlo::worker

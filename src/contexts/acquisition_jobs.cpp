/*
 * Runs each acquisition as a coroutine on one executor and keeps its progress and outcome in a map
 * until the job expires or is evicted. start() prunes the map, checks both limits and spawns
 * run(), which races the download against the job's cancel timer, insists on complete coverage and
 * hands the envelope to the one-thread saver pool. cancel() sets a flag and wakes that timer,
 * while close() cancels every job and sleeps on idle_ until running_ is zero. The status string
 * steers it all: a finished status makes a job evictable, and any other counts as active.
 */
#include "contexts/acquisition_jobs.h"
#include "contexts/captured.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "foundation/server/update_fence.h"
#include "foundation/workspace/files.h"
#include "oxle/context_store.h"

namespace vexlo::contexts {

namespace asio = boost::asio;

namespace {

constexpr std::size_t JOB_ID_DIGITS = 32;

bool finished(std::string_view status) { return status == "complete" || status == "cancelled" || status == "error"; }

// A coroutine's parameters live in its frame; a lambda's captures would not
// outlive the lambda object co_spawn is handed.
asio::awaitable<Json> publish_envelope(AcquisitionJobs::PublishFn publish, Json envelope) {
  // Blocks the thread that runs the coroutine, which is why run() spawns it on saver_ and not on
  // the loop.
  co_return publish(envelope);
}

}  // namespace

// Held by shared pointer from the map, from run() and from the completion handler, so evicting the
// map entry cannot destroy a job that its task still uses.
struct AcquisitionJobs::Job {
  std::string id;
  Json request;
  std::string status = "checking";
  std::string stage = "checking";
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool cancel_requested = false;
  Json result;  // null until complete
  Json error;   // null unless failed
  double updated = 0;
  // Set by the completion handler once run() has ended, so it can lag slightly behind a finished
  // status.
  bool task_done = false;
  // Waits for ever; cancel() cancels it, which ends the race with the
  // acquisition (a pending wait is always woken, whatever the acquisition is
  // doing at that moment).
  std::unique_ptr<asio::steady_timer> cancel_timer;

  // Builds a separate JSON value, so a record already handed out does not change as the job moves
  // on.
  Json record() const {
    Json r = Json::object();
    r["id"] = id;
    r["status"] = status;
    r["stage"] = stage;
    r["done"] = done;
    r["total"] = total;
    r["cancelRequested"] = cancel_requested;
    r["result"] = result;
    r["error"] = error;
    return r;
  }
};

AcquisitionJobs::AcquisitionJobs(asio::any_io_executor loop, std::filesystem::path root, Settings settings)
    : loop_(std::move(loop)), root_(std::move(root)), settings_(std::move(settings)) {
  if (!settings_.acquire) {
    ContextProvider* provider = settings_.provider;
    // The coroutine reads `provider` through the closure, which stays alive because settings_ owns
    // it.
    settings_.acquire = [provider](Json request, AcquireProgress control) -> asio::awaitable<Json> {
      AcquireOptions options;
      options.provider = provider;
      options.control = std::move(control);
      co_return co_await acquire_context(std::move(request), std::move(options));
    };
  }
  if (!settings_.publish) {
    // The closure gets its own copy of the path, so the saver thread never reads the table's
    // members through it.
    const std::filesystem::path root_dir = root_;
    settings_.publish = [root_dir](const Json& envelope) {
      return oxle::ContextStore(root_dir).import_context(oxle::value_from_json(envelope));
    };
  }
  if (settings_.fence == nullptr) settings_.fence = &foundation::restart_fence();
  idle_ = std::make_unique<asio::steady_timer>(loop_);
}

AcquisitionJobs::~AcquisitionJobs() { saver_.join(); }

double AcquisitionJobs::now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void AcquisitionJobs::touch(Job& job) const { job.updated = now(); }

// Drops finished jobs older than the time to live, then evicts the least recently updated finished
// ones until there is room for one more. With a limit of 16 and 16 entries, one goes and 15 stay.
void AcquisitionJobs::prune() {
  const double t = now();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const Job& job = *it->second;
    it = finished(job.status) && t - job.updated > settings_.ttl_seconds ? jobs_.erase(it) : std::next(it);
  }
  while (jobs_.size() >= settings_.max_retained) {
    const Job* oldest = nullptr;
    for (const auto& [id, job] : jobs_) {
      if (!finished(job->status)) continue;
      if (oldest == nullptr || job->updated < oldest->updated) oldest = job.get();  // ids ascend: ties keep the first
    }
    // Only unfinished jobs are left and they are never evicted, so the table may stay full and
    // start() has to check again.
    if (oldest == nullptr) break;
    jobs_.erase(oldest->id);
  }
}

Json AcquisitionJobs::start(Json request) {
  const foundation::RestartFence::Admission admission = settings_.fence->admit();
  prune();
  const auto active = static_cast<std::size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) { return !finished(entry.second->status); }));
  if (active >= settings_.max_active) {
    throw oxle::OxleError("Local data acquisition is busy; wait or cancel a running download.");
  }
  // After prune() a full table holds unfinished jobs only, so this is reached only when max_active
  // is larger than max_retained.
  if (jobs_.size() >= settings_.max_retained) throw oxle::OxleError("Local data job capacity reached.");
  auto job = std::make_shared<Job>();
  do {
    job->id = foundation::workspace::random_hex(JOB_ID_DIGITS);
  } while (jobs_.contains(job->id));
  job->request = std::move(request);  // the caller's value is a copy already
  job->cancel_timer = std::make_unique<asio::steady_timer>(loop_, asio::steady_timer::time_point::max());
  touch(*job);
  jobs_.emplace(job->id, job);
  // Counted before the spawn, and the completion handler takes it back, so close() also waits for
  // a task that has not begun yet.
  ++running_;
  asio::co_spawn(loop_, run(job), [this, job](const std::exception_ptr&) {
    // A task that ended before it handled its own cancellation.
    if (!finished(job->status)) {
      job->status = job->stage = "cancelled";
      touch(*job);
    }
    job->task_done = true;
    --running_;
    // Wakes close(), which then looks at running_ again.
    idle_->cancel();
  });
  return job->record();
}

asio::awaitable<void> AcquisitionJobs::run(std::shared_ptr<Job> job) {
  try {
    // Called by the acquisition as it advances. Throwing from here is a second way to stop it,
    // besides the timer.
    AcquireProgress progress = [this, job](std::string_view stage, std::int64_t done, std::int64_t total) {
      if (job->cancel_requested) throw AcquisitionCancelled("Data acquisition cancelled.");
      job->stage = std::string(stage);
      job->status = "downloading";
      job->done = done;
      job->total = total;
      touch(*job);
    };
    // A cancel that arrives before the race begins finds no wait on the timer to wake, so the flag
    // has to be checked here.
    if (job->cancel_requested) throw AcquisitionCancelled("Data acquisition cancelled.");
    using namespace asio::experimental::awaitable_operators;
    // Redirecting the error makes a cancelled wait finish normally. If it threw, `||` would treat
    // the branch as failed and go on waiting for the acquisition.
    boost::system::error_code woken;
    std::variant<Captured<Json>, std::monostate> raced =
        co_await (captured(settings_.acquire(job->request, std::move(progress))) ||
                  job->cancel_timer->async_wait(asio::redirect_error(asio::use_awaitable, woken)));
    if (raced.index() == 1) throw AcquisitionCancelled("Data acquisition cancelled.");
    // Rethrows a failed acquisition here, so the handlers below sort it into cancelled or error.
    Json result = std::get<0>(raced).take();
    // The acquisition can win the race although a cancel was requested. Nothing suspends between
    // this check and the "saving" status, so no cancel can slip in between.
    if (job->cancel_requested) throw AcquisitionCancelled("Data acquisition cancelled before saving.");
    const Json* coverage = result.is_object() && result.contains("coverage") ? &result["coverage"] : nullptr;
    if (coverage == nullptr || !coverage->is_object() || coverage->value("complete", false) != true) {
      throw InvalidInputError("Incomplete data cannot be saved as a verified context.");
    }
    job->status = job->stage = "saving";
    touch(*job);
    Json receipt =
        co_await asio::co_spawn(saver_, publish_envelope(settings_.publish, result["context"]), asio::use_awaitable);
    Json done = Json::object();
    done["snapshot"] = std::move(receipt);
    done["coverage"] = *coverage;
    done["market"] = result.contains("market") && result["market"].is_object() ? result["market"] : Json::object();
    job->result = std::move(done);
    job->status = job->stage = "complete";
  } catch (const AcquisitionCancelled&) {
    job->status = job->stage = "cancelled";
  } catch (const boost::system::system_error& e) {
    // An aborted Asio operation is reported as a cancellation and not as an error.
    if (e.code() == asio::error::operation_aborted) {
      job->status = job->stage = "cancelled";
    } else {
      job->status = job->stage = "error";
      job->error = e.what();
    }
  } catch (const std::exception& e) {
    job->status = job->stage = "error";
    job->error = e.what();
  }
  // The time to live counts from this moment, whichever way the job ended.
  touch(*job);
}

// Does not prune, so a job past its time to live stays readable until the next start().
Json AcquisitionJobs::get(std::string_view id) const {
  const auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) throw NotFoundError("Unknown or expired data acquisition job.");
  return it->second->record();
}

Json AcquisitionJobs::cancel(std::string_view id) {
  const auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) throw NotFoundError("Unknown or expired data acquisition job.");
  Job& job = *it->second;
  if (!finished(job.status)) {
    job.cancel_requested = true;
    touch(job);
    // While saving, no one waits on the timer and the flag is not read again, so the save runs to
    // its end.
    if (job.status != "saving" && !job.task_done) job.cancel_timer->cancel();
  }
  return job.record();
}

asio::awaitable<void> AcquisitionJobs::close() {
  std::vector<std::string> ids;
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  for (const std::string& id : ids) {
    if (jobs_.contains(id)) cancel(id);
  }
  // Each ending task wakes the wait once. With two running, the first wake finds running_ at 1 and
  // the timer is armed again.
  while (running_ > 0) {
    idle_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await idle_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace vexlo::contexts

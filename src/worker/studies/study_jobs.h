#pragma once
// Study jobs: a study over a long history, uploaded in ordered, receipted
// chunks, evaluated once in an isolated worker on one pool thread, and read
// back page by page. Jobs live in memory and belong to the owner who opened
// them.
//
//   StudyJobs jobs(options);
//   Json job = jobs.create(start, owner);                       // {id, chunkSize, ...}
//   jobs.append(id, owner, {{"offset", 0}, {"candles", chunk}}); // {received}
//   jobs.start(id, owner);  ...  jobs.status(id, owner);  jobs.page(id, owner, 0);
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "foundation/server/activity_probe.h"
#include "foundation/server/update_fence.h"
#include "oxle/core/errors.h"
#include "worker/host/host.h"

namespace vexlo::worker {

inline constexpr std::int64_t STUDY_CHUNK = 2048;
inline constexpr std::int64_t STUDY_JOB_MAX_BYTES = std::int64_t{64} << 20;
inline constexpr double STUDY_JOB_MAX_SECONDS = 60.0;
inline constexpr double STUDY_JOB_TTL = 120.0;
inline constexpr std::size_t STUDY_MAX_JOBS = 2;
inline constexpr std::int64_t STUDY_CHUNK_MAX_BYTES = std::int64_t{1} << 20;
inline constexpr double STUDY_STOP_SECONDS = 3.0;
inline constexpr std::string_view STUDY_POOL_THREAD = "oxle-study-0";
inline constexpr std::string_view STUDY_BUSY_RETRY_AFTER = "1";

// The job table is full; the route answers 429 with Retry-After 1.
class StudyBusy : public oxle::OxleError {
 public:
  using oxle::OxleError::OxleError;
};

// The two request records, checked as the routes' models; InvalidInputError
// names the failure. `create` and `append` check their input the same way.
// The StudyStart: the study request's members without candles, plus
// candleCount; answers its complete form.
Json validated_study_start(const Json& start);
// The StudyChunk: offset 0 to 500,000 and 1 to 2,048 candle objects.
void check_study_chunk(const Json& chunk);

// The route layer's answer to a study-job failure.
struct StudyJobReply {
  int status = 400;
  Json body;
  std::optional<std::string> retry_after{};
};
StudyJobReply study_job_error_reply(std::exception_ptr failure);

struct StudyJobOptions {
  using Clock = std::function<double()>;  // monotonic seconds
  // Evaluates one assembled study request (the process's study append store
  // by default).
  std::function<Json(const Json& request, const std::string& owner, const WorkerRun& run)> runner{};
  // Checks the script and its inputs before any candle is accepted; returns the
  // language version.
  std::function<std::string(const Json& spec)> check_script{};
  // The chart-candle validator over one chunk (a value error refuses it).
  std::function<void(const Json& candles)> validate_candles{};
  std::function<Json(const Json& inline_contexts, const Json& references)> merge_context_refs{};
  Clock now{};
  foundation::RestartFence* fence = nullptr;  // the process-wide fence when null
  std::int64_t max_worker_rss = MAX_WORKER_RSS;
};

class StudyJobs {
 public:
  explicit StudyJobs(StudyJobOptions options);
  ~StudyJobs();
  StudyJobs(const StudyJobs&) = delete;
  StudyJobs& operator=(const StudyJobs&) = delete;

  Json create(const Json& start, const std::string& owner);
  Json append(const std::string& id, const std::string& owner, const Json& chunk);
  Json start(const std::string& id, const std::string& owner);
  Json status(const std::string& id, const std::string& owner);
  Json page(const std::string& id, const std::string& owner, std::int64_t offset);
  Json cancel(const std::string& id, const std::string& owner);
  void stop();

  // What the update fence's activity probe reads.
  foundation::StudyActivity activity() const;

 private:
  struct Task;
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  JobPtr lookup_locked(const std::string& id, const std::string& owner);
  void expire_locked();
  void evaluate(const JobPtr& job);
  void pool_loop();
  static bool task_finished(const Job& job);

  StudyJobOptions options_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, JobPtr> jobs_;
  // The pool of one thread.
  mutable std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool pool_stopping_ = false;
  std::thread pool_;
};

}  // namespace vexlo::worker

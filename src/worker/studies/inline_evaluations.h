#pragma once
// The server's guard of inline evaluations (studies, parses, migration
// previews, saved-run profiles): at most two at once, each in an isolated
// worker with its own time and output budget and its own cancel flag, with the
// host's measurements for a profiled body. The slot is held until the worker
// thread returns, not only until the request that asked for it has ended, so
// an abandoned request never lets a third worker start. Callers answer the
// refusal (429) and watch the client; every admitted task also registers its
// flag for shutdown, as do the inline backtests that do not count.
//
//   std::shared_ptr<InlineTask> task = evaluations.admit(body, {.worker = "compile"});
//   if (!task) return busy();
//   Json answer = task->run();   // on a worker thread
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "worker/host/host.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {

inline constexpr int MAX_INLINE_EVALUATIONS = 2;
inline constexpr std::string_view INLINE_BUSY_MESSAGE = "Local evaluator is busy; try again shortly.";
inline constexpr std::int64_t INLINE_OUTPUT_BYTES = std::int64_t{64} << 20;
inline constexpr double INLINE_STUDY_SECONDS = 60.0;
inline constexpr double INLINE_MIGRATION_SECONDS = 30.0;
inline constexpr double INLINE_STOP_SECONDS = 3.0;
inline constexpr std::string_view INLINE_STOP_TIMEOUT_MESSAGE =
    "Inline worker shutdown did not complete within three seconds.";

struct InlineOptions {
  bool migration = false;
  std::optional<std::string> worker{};  // default: the migration or the study entry
  std::optional<double> seconds{};      // default: 30 for a migration, else 60
  std::int64_t output_limit = INLINE_OUTPUT_BYTES;
  // The request's owner: a plain study (no named worker, no migration) goes
  // through that owner's study append cache.
  std::optional<std::string> owner{};
};

// What runs the evaluation in the host; run_inline_worker by default.
using InlineLauncher = std::function<Json(const Json& body, InlineRun run)>;

struct InlineServices {
  InlineLauncher launch{};
  // Saved context references of a body, resolved in this process.
  std::function<Json(const Json& inline_contexts, const Json& references)> merge_context_refs{};
};

class InlineEvaluations;

// One admitted evaluation, or one tracked run that does not count.
class InlineTask {
 public:
  ~InlineTask();
  InlineTask(const InlineTask&) = delete;
  InlineTask& operator=(const InlineTask&) = delete;

  const std::shared_ptr<Cancellation>& cancel() const noexcept { return cancel_; }
  // The evaluation (once, on a worker thread); the task ends when it returns
  // or fails. A result with a `performance` record gets the first worker
  // measurement under `worker` ({"status": "unknown"} without one).
  Json run();
  // Ends a tracked run (idempotent); run() ends its own task.
  void finish();

 private:
  friend class InlineEvaluations;
  struct Shared;
  InlineTask(std::shared_ptr<Shared> shared, std::shared_ptr<Cancellation> cancel, bool counted, Json body,
             InlineOptions options);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Cancellation> cancel_;
  bool counted_;
  Json body_;
  InlineOptions options_;
  bool finished_ = false;
};

class InlineEvaluations {
 public:
  explicit InlineEvaluations(InlineServices services = {});
  ~InlineEvaluations();
  InlineEvaluations(const InlineEvaluations&) = delete;
  InlineEvaluations& operator=(const InlineEvaluations&) = delete;

  // A counted evaluation of `body`, or null while two are running.
  std::shared_ptr<InlineTask> admit(Json body, InlineOptions options = {});
  // A run that only shutdown cancels (the inline backtest): call finish() when
  // its thread returns.
  std::shared_ptr<InlineTask> track(std::shared_ptr<Cancellation> cancel);

  int running() const;   // counted evaluations
  int registered() const;  // every unfinished task
  // Sets every registered task's flag and waits up to `seconds` for them;
  // RuntimeFailure INLINE_STOP_TIMEOUT_MESSAGE when some still run.
  void stop(double seconds = INLINE_STOP_SECONDS);

 private:
  std::shared_ptr<InlineTask::Shared> shared_;
};

}  // namespace vexlo::worker

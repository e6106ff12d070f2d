/*
 * Hands out tasks that hold one shared record of the slot count and the cancel flags of unfinished
 * tasks, both guarded by its mutex. Admission adds a flag and takes a slot, while tracking adds
 * only a flag. Finishing a task undoes this and wakes a waiting stop, which sets every flag and
 * then waits for the list to empty.
 */
#include "worker/studies/inline_evaluations.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/errors.h"

namespace vexlo::worker {

// Owned jointly by the evaluations object and its tasks, so a task that outlives that object can
// still finish. The services are set in the constructor before any task exists, which is why run()
// reads them without the lock.
struct InlineTask::Shared {
  InlineServices services;
  mutable std::mutex lock;
  std::condition_variable changed;
  int counted = 0;
  std::vector<std::shared_ptr<Cancellation>> flags;  // of every unfinished task
};

InlineTask::InlineTask(std::shared_ptr<Shared> shared, std::shared_ptr<Cancellation> cancel, bool counted, Json body,
                       InlineOptions options)
    : shared_(std::move(shared)),
      cancel_(std::move(cancel)),
      counted_(counted),
      body_(std::move(body)),
      options_(std::move(options)) {}

// A task dropped before it ran (a refused request) gives its slot back too.
InlineTask::~InlineTask() { finish(); }

// Run, an explicit call and the destructor may all get here; the finished_ test under the lock
// lets only the first change the count, so a slot is never given back twice.
void InlineTask::finish() {
  std::lock_guard guard(shared_->lock);
  if (finished_) return;
  finished_ = true;
  if (counted_) --shared_->counted;
  auto& flags = shared_->flags;
  if (const auto it = std::find(flags.begin(), flags.end(), cancel_); it != flags.end()) flags.erase(it);
  shared_->changed.notify_all();
}

Json InlineTask::run() {
  // The local destructor ends the task on a normal return and also when the launch throws.
  struct Finish {
    InlineTask& task;
    ~Finish() { task.finish(); }
  } finish_at_return{*this};

  const bool plain_study = !options_.worker && !options_.migration;
  // The observer shares ownership of the list and its lock, so a copy of it stays valid after this
  // call returns.
  auto measurements = std::make_shared<std::vector<Json>>();
  auto measurement_lock = std::make_shared<std::mutex>();
  InlineRun run;
  run.run.cancelled = cancel_;
  run.run.progress = [](std::string_view, double) {};
  // An explicit budget wins: a migration given 5 seconds gets 5, and one given none gets 30.
  run.run.seconds = options_.seconds.value_or(options_.migration ? INLINE_MIGRATION_SECONDS : INLINE_STUDY_SECONDS);
  run.run.output_limit = options_.output_limit;
  run.run.worker = options_.worker.value_or(std::string(options_.migration ? MIGRATION_ENTRY : STUDY_ENTRY));
  const bool profiled = body_.is_object() && body_.contains("profile") && body_["profile"] == true;
  if (profiled) {
    run.run.observer = [measurements, measurement_lock](const Json& metrics) {
      std::lock_guard guard(*measurement_lock);
      measurements->push_back(metrics);
    };
  }
  if (plain_study && options_.owner) run.study_owner = options_.owner;
  run.merge_context_refs = shared_->services.merge_context_refs;

  Json result = shared_->services.launch ? shared_->services.launch(body_, std::move(run))
                                         : run_inline_worker(body_, std::move(run));
  if (result.is_object() && result.contains("performance") && result["performance"].is_object()) {
    std::lock_guard guard(*measurement_lock);
    result["performance"]["worker"] = measurements->empty() ? Json{{"status", "unknown"}} : measurements->front();
  }
  return result;
}

InlineEvaluations::InlineEvaluations(InlineServices services) : shared_(std::make_shared<InlineTask::Shared>()) {
  shared_->services = std::move(services);
}

InlineEvaluations::~InlineEvaluations() = default;

std::shared_ptr<InlineTask> InlineEvaluations::admit(Json body, InlineOptions options) {
  auto cancel = std::make_shared<Cancellation>();
  std::lock_guard guard(shared_->lock);
  // Test and increment happen under one lock, so two callers cannot both take the last slot.
  if (shared_->counted >= MAX_INLINE_EVALUATIONS) return nullptr;
  ++shared_->counted;
  shared_->flags.push_back(cancel);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<InlineTask>(new InlineTask(shared_, cancel, true, std::move(body), std::move(options)));
}

std::shared_ptr<InlineTask> InlineEvaluations::track(std::shared_ptr<Cancellation> cancel) {
  std::lock_guard guard(shared_->lock);
  shared_->flags.push_back(cancel);
  return std::shared_ptr<InlineTask>(new InlineTask(shared_, std::move(cancel), false, Json(), {}));
}

int InlineEvaluations::running() const {
  std::lock_guard guard(shared_->lock);
  return shared_->counted;
}

int InlineEvaluations::registered() const {
  std::lock_guard guard(shared_->lock);
  return static_cast<int>(shared_->flags.size());
}

void InlineEvaluations::stop(double seconds) {
  std::unique_lock guard(shared_->lock);
  if (shared_->flags.empty()) return;
  for (const auto& flag : shared_->flags) flag->set();
  const auto limit = std::chrono::duration<double>(seconds);
  // Waiting releases the lock, which finish() needs to remove its flag.
  if (!shared_->changed.wait_for(guard, limit, [this] { return shared_->flags.empty(); }))
    throw RuntimeFailure(std::string(INLINE_STOP_TIMEOUT_MESSAGE));
}

}  // namespace vexlo::worker

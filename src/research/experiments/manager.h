#pragma once
// The experiment manager: runs frozen experiments in the background, one at a
// time in submission order on one worker thread. For every market and fold it
// backtests each candidate on the training span, commits the training-only
// selection, and only then runs the selected candidate on the validation span,
// the test span (with seeded trade resampling) and the test span under each
// cost stress, committing a receipt after every simulation, so that a
// cancelled, failed or interrupted experiment resumes without repeating
// acknowledged work. `verify` rebuilds one committed run and compares it.
//
//   ExperimentManager manager(store, runner::runner());
//   manager.start(owner, id, false);   // "running" at once; the run waits in the queue
//   manager.cancel(owner, id);         // "cancelling"; the run ends "cancelled"
//
// Lock order: the manager's lock, then the store's. The worker takes the
// manager's lock only after its last store call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "foundation/server/activity_probe.h"
#include "research/experiments/store.h"

namespace vexlo::runner {
class Runner;
}
namespace vexlo::worker {
class Cancellation;
}

namespace vexlo::research {

// The pool's name; the thread's system name is its first 15 characters.
inline constexpr std::string_view EXPERIMENT_POOL = "oxle-experiments";
inline constexpr std::chrono::milliseconds STOP_WAIT{5000};

// A run still busy past its wait at `stop`; the pool then stays up.
class ExperimentStopTimeout : public RuntimeFailure {
 public:
  ExperimentStopTimeout() : RuntimeFailure("A research experiment did not stop in time; the pool was kept.") {}
};

// One worker thread that runs submitted jobs in order. A shut-down pool
// refuses submissions and drops the jobs that had not started.
class ExperimentPool {
 public:
  // The end of one submitted job: it ran or was dropped.
  class Handle {
   public:
    bool wait_for(std::chrono::milliseconds timeout) const;
    bool done() const;

   private:
    friend class ExperimentPool;
    struct State {
      mutable std::mutex mutex;
      std::condition_variable ended;
      bool done = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  explicit ExperimentPool(std::string name = std::string(EXPERIMENT_POOL));
  ExperimentPool(const ExperimentPool&) = delete;
  ExperimentPool& operator=(const ExperimentPool&) = delete;
  ~ExperimentPool();

  const std::string& name() const noexcept { return name_; }
  // RuntimeFailure once the pool is shut down.
  Handle submit(std::function<void()> job);
  // Drops queued jobs, waits for the running one and ends the thread.
  void shutdown();
  bool shut_down() const;

 private:
  void work();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::function<void()>, Handle>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

// Stands in for the runner's kept single run: run parameters and the cancel
// event in, the result mapping out.
using RunOperation = std::function<Json(const Json& params, const std::shared_ptr<worker::Cancellation>& cancel)>;

struct ManagerOptions {
  // When given, committed receipts are reused without re-reading their files.
  RunOperation run{};
  std::chrono::milliseconds stop_wait = STOP_WAIT;
  // How each run's cancel event is made; tests attach an outer source to it.
  std::function<std::shared_ptr<worker::Cancellation>()> cancel_event{};
};

class ExperimentManager {
 public:
  // `runner` saves and rebuilds the runs; both must outlive the manager.
  ExperimentManager(ExperimentStore& store, const runner::Runner& runner, ManagerOptions options = {});
  ExperimentManager(const ExperimentManager&) = delete;
  ExperimentManager& operator=(const ExperimentManager&) = delete;
  // Cancels what runs and ends the pool.
  ~ExperimentManager();

  // Starts or resumes inside the update fence; the experiment record.
  Json start(const std::string& owner, const Json& identity, bool resume);
  Json cancel(const std::string& owner, const Json& identity);
  // The saved result document of a committed run receipt, after its checks.
  Json saved_record(const Json& receipt) const;
  // Rebuilds one committed run (on the caller's thread; writes nothing).
  Json verify(const std::string& owner, const Json& identity, const Json& task_id);
  // Cancels every active run, waits for each, then shuts the pool down.
  void stop();
  // A fresh pool of the same name after a stop (server recovery).
  void renew_pool();

  // The update fence's activity probe.
  foundation::ResearchActivity activity() const;
  bool pool_shut_down() const;

 private:
  struct Entry {
    std::string owner;
    std::shared_ptr<worker::Cancellation> cancel;
    std::optional<ExperimentPool::Handle> handle;
  };
  struct Run;

  void execute(const std::string& owner, const std::string& id, std::int64_t epoch,
               const std::shared_ptr<worker::Cancellation>& cancel);
  void run_experiment(Run& run);
  Json run_task(Run& run, const Json& entry, const Json& dataset, const Json& window, std::string_view part,
                std::int64_t candidate, const Json& scenario);
  Json run_parameters(const Json& entry, const Json& spec, const Json& partition_candles, std::size_t decision_start,
                      const Json& contexts, const Json& inputs, const Json& config) const;

  ExperimentStore& store_;
  const runner::Runner& runner_;
  ManagerOptions options_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, Entry> active_;
  std::unique_ptr<ExperimentPool> pool_;
};

}  // namespace vexlo::research

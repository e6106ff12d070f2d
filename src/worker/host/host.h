#pragma once
// The worker host: runs one heavy or untrusted evaluation in a freshly spawned
// child process under a wall-clock, sampled resident-memory, input and output
// budget, behind two host-wide slots and the process's worker memory admission.
//
//   auto cancel = std::make_shared<Cancellation>();
//   Json answer = run_study_worker(body, {.cancelled = cancel, .progress = ignore,
//                                         .seconds = 60, .output_limit = 64 << 20,
//                                         .worker = "backtest"});
//
// Every failure is an oxle::OxleError with a fixed message (or the child's own
// error, rebuilt from its E frame). Each child leads a process group of its
// own, is killed by the kernel when the host thread that started it ends, and
// is ended with its whole group. A child whose end cannot be verified poisons
// the host: it admits nothing more until the process restarts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/json.h"

namespace vexlo::worker {

class EncodedMember;

inline constexpr double POLL_SECONDS = 0.025;
inline constexpr double GRACE_SECONDS = 0.05;      // a finished child may exit by itself
inline constexpr double TERMINATE_SECONDS = 0.5;
inline constexpr double KILL_SECONDS = 1.0;        // also each pipe thread's join time-out
inline constexpr std::int64_t MAX_WORKER_RSS = std::int64_t{1} << 30;
inline constexpr int MAX_ACTIVE_WORKERS = 2;
inline constexpr std::int64_t MAX_INPUT_BYTES = std::int64_t{256} << 20;
inline constexpr double STOP_TIMEOUT_SECONDS = 3.0;
inline constexpr std::string_view STUDY_ENTRY = "study";

// A run's cancellation. A caller with a read-only token hands it over as
// `outer`; the host can still cancel the run through its own flag.
class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(std::function<bool()> outer) : outer_(std::move(outer)) {}
  void set() noexcept { flag_.store(true); }
  bool is_set() const {
    if (!flag_.load() && outer_ && outer_()) flag_.store(true);
    return flag_.load();
  }
  const std::atomic<bool>* flag() const noexcept { return &flag_; }

 private:
  mutable std::atomic<bool> flag_{false};
  std::function<bool()> outer_{};
};

// A slot admission: the host's two slots, or a caller's own (a sweep's).
class WorkerSlots {
 public:
  virtual ~WorkerSlots() = default;
  virtual bool try_acquire_for(double seconds) = 0;
  virtual void release() = 0;
};

class CountingSlots final : public WorkerSlots {
 public:
  explicit CountingSlots(int permits) : permits_(permits) {}
  bool try_acquire_for(double seconds) override;
  void release() override { permits_.release(); }

 private:
  std::counting_semaphore<> permits_;
};

using Progress = std::function<void(std::string_view stage, double fraction)>;
using Observer = std::function<void(const Json& metrics)>;
using ResultValidator = std::function<void(const Json& result)>;

struct WorkerRun {
  std::shared_ptr<Cancellation> cancelled{};  // required
  Progress progress{};                        // required; called on the caller's thread
  double seconds = 0.0;                       // whole budget, counted from admission
  std::int64_t output_limit = 0;
  std::int64_t rss_limit = MAX_WORKER_RSS;
  std::int64_t input_limit = MAX_INPUT_BYTES;
  std::string worker{STUDY_ENTRY};            // the child's entry, by name
  Observer observer{};                        // once per run that reached its spawn
  ResultValidator result_validator{};
  WorkerSlots* admission = nullptr;           // instead of the host's two slots
  // A member of `body` sent from its encoding (the body holds null there), so
  // that many runs of one large value encode it once.
  std::shared_ptr<const EncodedMember> encoded_member{};
  // Lists of the result's "result" member of which the caller keeps only the
  // lengths (reply_summary_loads); ignored where a result validator is set.
  std::span<const std::string_view> summary_lists{};
  // The data digest of the body's "candles" (64 lowercase hex digits), handed
  // to the child at its start (CANDLES_DIGEST_ARGUMENT) for a run that would
  // otherwise write it from them; empty: the child writes its own.
  std::string candles_digest{};
};

// Runs `body` (a JSON object) in a new child and returns its decoded result.
Json run_study_worker(const Json& body, const WorkerRun& run);

// How a run reads its child's answer, one frame of the result pipe at a time:
// true once the frame completes the answer, whose text is then `data`;
// `ready` records the readiness frame. An OxleError for every frame refused
// (the child's own error for an E frame). Progress goes to run.progress.
bool apply_result_frame(std::string_view frame, const WorkerRun& run, std::string& data, bool& ready);
// The run's result from the text of its D frames; an OxleError when it is none.
Json decode_worker_result(std::string_view data, const WorkerRun& run);

// Process-wide settings of the host, set once at start-up (and by tests).
struct HostSettings {
  std::string executable{};  // started with the worker-mode arguments
  double grace_seconds = GRACE_SECONDS;
  double terminate_seconds = TERMINATE_SECONDS;
  double kill_seconds = KILL_SECONDS;
  double join_seconds = KILL_SECONDS;
  // Delivers a signal to a child's process group, given as its negative id
  // (kill(2) when empty).
  std::function<int(pid_t, int)> send_signal{};
  // Called after a successful stop_workers, after the caches registered with
  // on_workers_stopped are cleared.
  std::function<void()> on_stopped{};
  // The engine identity handed to every child in its launch record, so that no
  // child hashes the engine again. Empty: the process's own, computed once
  // (oxle::engine_identity()). A null answer or a failure hands none; the child
  // then computes its own, and fails where it needs it as this process would.
  std::function<Json()> engine_identity{};
};
void configure_worker_host(HostSettings settings);

void resume_workers();
void stop_workers(double timeout = STOP_TIMEOUT_SECONDS);
// Adds `clear` to what every successful stop_workers runs, before
// HostSettings::on_stopped: a cache of what the children computed registers
// here, so the host needs to know none of them.
void on_workers_stopped(std::function<void()> clear);
// {active, peak, sharedSlots, aggregateMemoryCap, memoryAdmission, memoryAdmissionScope, cleanupUnverified}
Json worker_concurrency();

// "{seconds:g}": at most six significant digits, no trailing zeros.
std::string format_budget_seconds(double seconds);

}  // namespace vexlo::worker

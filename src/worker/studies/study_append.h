#pragma once
// Study append checkpoints: a chart that grows by new candles asks for the same
// study again and again. For scripts of common indicators only, the worker
// saves every indicator's state after the last closed candle as a small
// checkpoint; the server keeps it with the render plan it produced, and the
// next request of the same owner continues from it. The server then splices the
// reused prefix of its own copy of the plan into the new one (the worker sends
// nulls there).
//
//   Json study = study_append().evaluate(request, owner_digest, run);
//
// Reuse saves only the indicator arithmetic of the covered prefix: worker
// start, validation, prefix hashing, rendering and transport happen every time.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"
#include "worker/host/host.h"
#include "worker/studies/study.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {

inline constexpr std::string_view STUDY_APPEND_PROFILE = "common-indicator-study-append-1";
inline constexpr std::size_t STUDY_APPEND_MAX_ROWS = 20000;
inline constexpr std::int64_t STUDY_APPEND_MAX_CHECKPOINT_BYTES = 131072;
inline constexpr std::int64_t STUDY_APPEND_MAX_RENDER_CELLS = 100000;
inline constexpr double STUDY_APPEND_TTL = 30.0;  // seconds
inline constexpr std::size_t STUDY_APPEND_MAX_ENTRIES = 4;
inline constexpr std::int64_t STUDY_APPEND_MAX_CACHE_BYTES = std::int64_t{16} << 20;
// The checkpoint travels both ways: every budget of the append worker grows by this.
inline constexpr std::int64_t STUDY_APPEND_TRANSPORT_MARGIN = STUDY_APPEND_MAX_CHECKPOINT_BYTES + 4096;
inline constexpr std::string_view APPEND_STUDY_ENTRY = "append-study";
inline constexpr std::string_view STUDY_APPEND_SCOPE =
    "Calculation reuse only; supervised worker startup, full input validation, prefix hashing, rendering and "
    "transport remain.";

// Runs one worker request; the worker host's run_study_worker by default.
using StudyRunner = std::function<Json(const Json& body, const WorkerRun& run)>;

class StudyAppendStore {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  explicit StudyAppendStore(Clock now = {});
  StudyAppendStore(const StudyAppendStore&) = delete;
  StudyAppendStore& operator=(const StudyAppendStore&) = delete;

  // The study result of `request` (a plain study request object) for the owner
  // digest `owner`, through the append worker with the cached checkpoint; a
  // profiled request, one with stream contexts or one over STUDY_APPEND_MAX_ROWS
  // candles goes to `runner` unchanged as a plain study. Raises OxleError.
  Json evaluate(const Json& request, const std::string& owner, const WorkerRun& run, const StudyRunner& runner = {});
  // Drops every entry and ticket; an evaluation running across it stores nothing.
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Json checkpoint;
    Json render_plan;
    double at = 0.0;
    std::int64_t bytes = 0;
  };
  void drop_expired(double now);
  void store(const std::string& key, std::uint64_t ticket, std::uint64_t epoch, const Json& envelope,
             const Json& plan, bool cancelled);

  Clock now_;
  mutable std::recursive_mutex lock_;
  std::vector<Entry> entries_;  // oldest stored first
  std::map<std::string, std::uint64_t> newest_;
  std::uint64_t serial_ = 0;
  std::uint64_t epoch_ = 0;
};

// The process's one store (the study jobs, the inline runner and stop_workers share it).
StudyAppendStore& study_append();

// The worker-side evaluator evaluate_study calls for the single span over all
// rows: resumes the indicator states of a matching checkpoint, or evaluates in
// full and seeds them, leaving a new checkpoint of the closed rows.
class StudyAppendEvaluation {
 public:
  StudyAppendEvaluation(std::string source, Json checkpoint, Json engine);
  oxle::OxleEvalResult operator()(const oxle::OxleProgram& slice, const oxle::ValueList& rows,
                                  const oxle::ValueMap& inputs, const Json& contexts, const Control& control);
  const Json& checkpoint() const noexcept { return new_checkpoint_; }  // null when none
  std::int64_t reused() const noexcept { return reused_; }
  // {path "reconstruction", evaluatedBars 0} until called.
  const Json& calculation() const noexcept { return calculation_; }

 private:
  std::string source_;
  Json received_;
  Json engine_;
  Json new_checkpoint_;
  std::int64_t reused_ = 0;
  Json calculation_;
};

// The append worker's answer for a payload {request, checkpoint}:
// {result, checkpoint, fromIndex, calculation}.
Json append_study_envelope(const Json& payload, const Control& control, const StudyServices& services,
                           const Json& engine);
// The engine of the append entry over `services` under the engine identity
// (the running engine's when empty).
std::function<Json(const Json& payload, const Control& control)> append_study_engine(
    StudyServices services, std::function<Json()> engine_identity = {});

// The child's append entry: throttled progress, then the envelope or one error;
// the send end is closed in every case.
void append_study_worker(ResultChannel& send, const Json& payload, std::int64_t output_limit,
                         const OxleEngines& engines, ProgressThrottle::Clock now = {});

}  // namespace vexlo::worker

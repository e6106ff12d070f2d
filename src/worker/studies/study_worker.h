#pragma once
// The study entry of the worker child, its progress throttle, and the inline
// run wrapper through which HTTP work reaches the worker host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"
#include "worker/studies/study.h"

namespace vexlo::worker {

inline constexpr double PROGRESS_FRAME_SECONDS = 0.1;
inline constexpr std::int64_t INLINE_INPUT_BYTES = std::int64_t{64} << 20;

// Sends at most one P frame per 0.1 s of `now`; an empty stage sends none.
class ProgressThrottle {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  ProgressThrottle(ResultChannel& send, Clock now);
  void operator()(std::string_view stage, double done, double total);

 private:
  ResultChannel& send_;
  Clock now_;
  std::optional<double> last_{};
};

// The study engine over `services`: the strict request record, then evaluate_study.
std::function<Json(const Json& request, const Control& control)> study_engine(StudyServices services);

// The child's "study" entry: throttled progress, then one result or one error;
// the send end is closed in every case.
void study_worker(ResultChannel& send, const Json& request, std::int64_t output_limit, const OxleEngines& engines,
                  ProgressThrottle::Clock now = {});

// The child's "migration" entry: the same frames over the migration preview.
void migration_worker(ResultChannel& send, const Json& request, std::int64_t output_limit, const OxleEngines& engines,
                      ProgressThrottle::Clock now = {});

// An owner's plain study goes here instead of a fresh worker (the append cache).
using OwnerStudyRunner = std::function<Json(const Json& body, const std::string& owner, const WorkerRun& run)>;

struct InlineRun {
  WorkerRun run;
  bool input_limit_given = false;  // else INLINE_INPUT_BYTES
  std::optional<std::string> study_owner{};
  // Resolves saved context references in the host (required when the body has some).
  std::function<Json(const Json& inline_contexts, const Json& references)> merge_context_refs{};
  OwnerStudyRunner owner_study{};
};

// HTTP inline work in the worker host: references resolved in the host, an
// owner's study routed to `owner_study`, or to the study append store when none is given.
Json run_inline_worker(const Json& body, InlineRun options);

}  // namespace vexlo::worker

#pragma once
// Agent jobs: the compile, backtest and context tools never compute inside
// the tool call. `start_job` admits a job under the service lock (and inside
// the update fence's admission), records it and answers with a receipt; a
// pool thread then runs its body without the lock, in a budgeted worker child
// for a compile or a backtest, and stores the outcome in `completed_jobs`.
//
// Locking: start_job and cancel expect the caller to hold the service lock
// (they take it again, re-entrantly); job does not take it at all.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/action_service.h"
#include "agent/jobs/data_contexts.h"
#include "agent/store/records.h"
#include "common/json.h"
#include "contexts/native_source.h"
#include "foundation/server/activity_probe.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_ACTIVE_JOBS = 2;
inline constexpr std::size_t JOB_RECORD_LIMIT = 32;
inline constexpr double AGENT_CHILD_SECONDS = 30.0;
inline constexpr std::int64_t AGENT_BACKTEST_OUTPUT_BYTES = 8388608;
inline constexpr const char* REPAIR_HINT =
    "Read vexlo_v1_oxle_reference for the diagnostic function/statement before editing. atr(period) takes one "
    "argument; supertrend(factor,period) returns a tuple (trend,direction). Never repeat unchanged invalid source.";
inline constexpr const char* NO_CLOSED_TRADES_REVIEW =
    "No closed trades. Inspect entry conditions, warmup, stateful recurrences and available history against "
    "vexlo_v1_oxle_reference before declaring the requested strategy validated. Do not force trades.";
inline constexpr const char* INSUFFICIENT_WARMUP_REVIEW =
    "Insufficient entry warmup in this tested range; the computed result does not validate the requested "
    "strategy. Acquire sufficient history and retain the same rules.";
inline constexpr const char* PERSISTENCE_WARNING =
    "The core run is saved, but an additional workflow/conversion receipt could not be acknowledged. Inspect the "
    "retained run before retrying work.";
inline constexpr const char* UNACKNOWLEDGED_ERROR =
    "The computed result could not receive a durable acknowledgment. Source and completed downloads are retained; "
    "inspect the workflow checkpoint before an explicit retry.";

using CancelSignal = std::shared_ptr<std::atomic<bool>>;
// A job body: the result record of a payload; it polls `cancel`.
using JobBody = std::function<Json(const Json& payload, const CancelSignal& cancel)>;

struct JobServices {
  // The body; `compute` over these services when empty.
  JobBody body{};
  // Where a "context" job and the native source preparation of a charted
  // backtest acquire (with no provider: a context job is refused, and a
  // backtest only reuses stored snapshots) and where both keep snapshots.
  contexts::NativeSourceServices acquisition{};
  // The workflow store's receipt of a stored job document; it commits itself.
  std::function<void(const std::string& session_id, const WorkflowRef& step, const Json& document)> job_finished{};
  // The resident-memory budget of a backtest child: the host's default unless
  // a sanitised build measures itself under a larger one.
  std::int64_t child_rss_limit = std::int64_t{1} << 30;
  // Before the outcome is stored (tests inject a storage failure here).
  std::function<void(const Json& document)> before_store{};
};

// The default body: the compile worker of the revision's code, the agent
// backtest worker over the payload (after native preparation when it names a
// chart target), or the acquisition of the payload's request.
Json compute(const Json& payload, const CancelSignal& cancel, const JobServices& services);

class AgentJobs {
 public:
  explicit AgentJobs(ActionService& service, JobServices services = {});

  // The job receipt {jobId, status "queued", maxSeconds, maxCandles}.
  Json start_job(const std::string& session_id, Json payload);
  // The public view: the live record of this session's job, else the stored
  // document of the session's workspace, else "Job unavailable".
  Json job(const std::string& session_id, const std::string& job_id);
  // Sets the cancel signal; a queued or running job becomes "cancelling".
  Json cancel(const std::string& session_id, const std::string& job_id);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The public view of a live record: without its session and workspace.
Json public_job_view(const Json& record);

// The agent's part of the update fence's probe: job and effect statuses,
// read under the service lock.
foundation::AgentActivity agent_activity(ActionService& service);

}  // namespace vexlo::agent

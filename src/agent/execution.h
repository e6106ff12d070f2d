#pragma once
// Tool execution: where each admitted agent tool call takes effect. Reads and
// script revisions act on the agent database at once; compile, backtest and
// context acquisition start a job; chart updates and market selections become
// effects that the owner's web view acknowledges; research, alerts,
// workflows, app actions and the language reference go to their services.
//
// Every call runs with the service lock held (the invocation gate holds it).
#include <functional>
#include <memory>
#include <string>

#include "agent/action_service.h"
#include "agent/jobs/jobs.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::int64_t MAX_WORKSPACE_REVISIONS = 1000;
inline constexpr std::size_t MAX_LISTED_SCRIPTS = 100;
inline constexpr const char* REVISION_SAVE_FAILED =
    "Could not save the revision and conversion receipt; previous revisions are intact. Retry after resolving "
    "storage availability.";

// A forwarded tool: (session owner, validated arguments) → its record.
using Forward = std::function<Json(const std::string& owner, const Json& arguments)>;
// A tool answered by a later service: (session id, tool, arguments) → its record.
using SessionTool = std::function<Json(const std::string& session_id, const std::string& tool, const Json& arguments)>;

struct ExecutionServices {
  Forward alerts{};    // none: "Alert services are unavailable in this host."
  Forward research{};  // none: "Research services are unavailable in this host."
  SessionTool workflow{};
  SessionTool app_actions{};  // the app actions of this service when empty
  SessionTool oxle_reference{};
  // The chart document of a completed run (workspace, job id), null when none;
  // find_chart_document when empty.
  std::function<Json(const std::string& workspace, const std::string& job_id)> chart_document{};
  // Checks stream name → snapshot id references; the workspace's own
  // completed jobs (validate_owned_refs) when empty.
  std::function<void(const std::string& workspace, const Json& refs)> validate_owned_refs{};
  // Completes the dispatched workflow step with a new source, inside the
  // revision's transaction.
  std::function<void(const std::string& session_id, const WorkflowRef& step, const Json& source)> source_created{};
  // Before the revision row is written (tests inject a storage failure here).
  std::function<void()> before_revision{};
};

class Execution final : public ToolExecutor {
 public:
  // `jobs` must be built over the same service before the first call.
  explicit Execution(ExecutionServices services = {});
  void attach(std::shared_ptr<AgentJobs> jobs) { jobs_ = std::move(jobs); }
  AgentJobs& jobs() { return *jobs_; }

  Json execute(ActionService& service, const std::string& session_id, const std::string& tool,
               const Json& arguments) override;

 private:
  Json new_revision(ActionService& service, Session& session, const std::string& tool, const Json& arguments);
  Json chart_select(ActionService& service, Session& session, const Json& arguments);
  Json chart_read(ActionService& service, Session& session, const Json& arguments);
  Json chart_upsert(ActionService& service, Session& session, const Json& source, const Json& arguments);
  Json compare(const std::string& session_id, const Json& arguments);
  Json run_inspect(ActionService& service, Session& session, const Json& arguments);

  ExecutionServices services_;
  std::shared_ptr<AgentJobs> jobs_;
};

}  // namespace vexlo::agent

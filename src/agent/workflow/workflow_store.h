#pragma once
// The research workflow store: the durable progress record of one owner goal
// inside one conversation, on the agent database. Only the service's own
// receipts advance a workflow (tool answers, job completions, effect
// acknowledgements); nothing is replayed in the background.
//
// Every operation runs under the service's lock (taken here as well, it is
// re-entrant) on the service's one connection; a change of several rows is
// one transaction. Documents are canonical JSON text, so a record that was
// read re-encodes to its stored text and a compare-and-set may compare the
// whole text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/action_service.h"
#include "common/errors.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_WORKFLOWS = 1000;
inline constexpr std::size_t MAX_WORKFLOW_STEPS = 128;
inline constexpr std::int64_t MAX_CORRECTIVE_COMPILATIONS = 2;
inline constexpr std::int64_t MAX_DATA_REPAIR_ROUNDS = 2;
inline constexpr std::int64_t MAX_STEP_ATTEMPTS = 3;
inline constexpr std::size_t MAX_CHECKPOINT_CHARS = 1000;
inline constexpr const char* WORKSPACE_SCOPE = "workspace-session";
// A new call of a cancelled workflow, and an approval of one of its calls.
inline constexpr const char* WORKFLOW_CANCELLED = "Workflow was cancelled; no further work was admitted.";
inline constexpr const char* CANCELLED_PERMISSION = "Workflow was cancelled; this permission cannot start work.";

// The refusal shown to the agent.
class WorkflowError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// Stops the workflow at a checkpoint instead of failing the call.
class WorkflowCheckpoint : public WorkflowError {
 public:
  using WorkflowError::WorkflowError;
};

// "failed", "complete", "cancelled" and "interrupted".
bool terminal_status(std::string_view status);

// The process start time of `pid` in seconds since boot, as /proc reports it;
// empty when there is no such process, `permission_denied` set when it may not
// be inspected.
std::optional<double> process_start_time(long pid, bool* permission_denied = nullptr);

// Host liveness: whether the store instance that wrote the host record still runs.
bool host_alive(const Json& host);

struct WorkflowStoreOptions {
  // The current engine digest (`engineSha256` of the engine identity).
  std::function<std::string()> engine_sha256;
};

class WorkflowStore : public WorkflowGate {
 public:
  // Creates the tables on the service's connection and registers a new host id.
  WorkflowStore(ActionService& service, WorkflowStoreOptions options = {});
  ~WorkflowStore() override;
  WorkflowStore(const WorkflowStore&) = delete;
  WorkflowStore& operator=(const WorkflowStore&) = delete;

  const Json& host() const noexcept { return host_; }
  std::string engine_sha256() const;

  std::string scope(const Session& session) const;
  std::vector<Json> steps(const std::string& workspace, const std::string& workflow_id);
  static bool alive(const Json& host) { return host_alive(host); }

  // Admission of a tracked call (the gate of the invocation).
  Reservation reserve(const std::string& session_id, const std::string& tool, const Json& arguments) override;
  Json replay(const std::string& session_id, const std::string& workflow_id, const Json& step);
  // Stops the workflow at a checkpoint; the receipt is a successful tool result.
  Json checkpoint(const std::string& session_id, const std::string& workflow_id,
                  const std::string& message) override;

  // The workflow tool: begin, read, resume, cancel, retry.
  Json control(const std::string& session_id, const Json& arguments) override;
  Json read(const std::string& session_id, const std::string& workflow_id);

  // Completions.
  void accepted(const std::string& session_id, const WorkflowRef& step, const std::string& tool,
                const Json& answer) override;
  void source_created(const std::string& session_id, const WorkflowRef& step, const std::string& script_id,
                      std::int64_t revision) override;
  void failed(const std::string& session_id, const WorkflowRef& step, const std::string& message) override;
  void cancelled(const std::string& session_id, const WorkflowRef& step, const std::string& checkpoint) override;
  std::optional<std::string> refusal(const std::string& session_id, const WorkflowRef& step) override;
  void terminal(const std::string& workspace, const std::string& workflow_id, const std::string& operation_id,
                const std::string& status, const Json& details);
  void job_finished(const std::string& workspace, const std::string& workflow_id, const std::string& operation_id,
                    const Json& job) override;
  void effect_finished(const std::string& session_id, const Effect& effect) override;
  void displayed(const std::string& workspace, const std::string& job_id) override;
  void close() override;

 private:
  Session& session_of(const std::string& session_id);
  // The record of a workflow in the session's scope, else "Workflow unavailable in this conversation.".
  Json load(const Session& session, const std::string& workflow_id);
  std::optional<Json> load_raw(const std::string& workspace, const std::string& workflow_id,
                               std::string* scope = nullptr, std::string* text = nullptr);
  std::optional<Json> load_step(const std::string& workspace, const std::string& workflow_id,
                                const std::string& operation_id, std::string* text = nullptr);
  void save(const std::string& workspace, Json& record);
  void save_step(const std::string& workspace, const std::string& workflow_id, Json& step);
  std::optional<Json> completed_job(const std::string& workspace, const std::string& job_id);
  bool workflow_job_active(const std::string& workflow_id, const std::optional<std::string>& operation_id);
  Json progress(const Session& session, const Json& record, const std::vector<Json>& steps);
  Json resume(Session& session, const std::string& workflow_id);
  // Runs `body` in one transaction (joining the open one), rolling back on failure.
  void transaction(const std::function<void()>& body);

  ActionService& service_;
  WorkflowStoreOptions options_;
  Json host_;
  bool closed_ = false;
};

}  // namespace vexlo::agent

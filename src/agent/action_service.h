#pragma once
// The server-side home of the agent tools: the agent database with its one
// connection, the one re-entrant lock over it and the registries of action
// sessions, pending permissions, jobs and effects, the job pool, the audit
// trail, and the road of every tool call: session and capability, catalogue,
// size, operation identity, argument model, workflow reservation, budget,
// normalisation, data rules, policy, audit and the owner's approval gate.
//
// Locking: session, close_session, invoke, approve and set_workspace_trust
// take `lock()` themselves; require takes it for its look-up; audit, read and
// workspace_trusted expect the caller to hold it. Calls nest on one thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/errors.h"
#include "agent/jobs/job_pool.h"
#include "agent/state/effects.h"
#include "agent/store/database.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_SESSIONS = 16;
inline constexpr double SESSION_SECONDS = 3600;
inline constexpr std::size_t MAX_WORKSPACE_NAME = 128;
inline constexpr std::int64_t MAX_SESSION_CALLS = 10000;
inline constexpr std::size_t MAX_ACTION_BYTES = 2097152;
inline constexpr std::size_t MAX_PERMISSIONS = 128;
inline constexpr double PERMISSION_SECONDS = 300;
inline constexpr std::size_t MAX_CONVERSION_RUN_RECEIPTS = 20;

// The checks of a tool call that need no session, in the order invoke makes
// them: a catalogue tool, the size, a tracked tool's workflow operation
// identity, the argument model. Returns the arguments without the operation
// identity; ActionError or the model's validation error otherwise.
Json admit_arguments(const std::string& tool, const Json& arguments);

// Deadlines run on `monotonic`; stored times are `wall` seconds since the epoch.
class AgentClock {
 public:
  virtual ~AgentClock() = default;
  virtual double monotonic() = 0;
  virtual double wall() = 0;
};
std::shared_ptr<AgentClock> system_clock();

struct Session {
  std::string id;
  std::string owner;
  std::string workspace;  // the workspace key
  std::string token;      // digest of the capability's canonical JSON
  double expires = 0;     // monotonic
  std::int64_t calls = 0;
  Json chart_context;     // null: none
  // Limits the tools of an owner chat to its confirmed context: false refuses.
  std::function<bool(std::string_view tool, const Json& arguments)> action_policy;
  bool workspace_access = false;
  std::optional<std::string> market_selection;  // effect id of the latest chart selection
  std::optional<std::string> workflow_id;
  std::optional<std::string> conversation_id;
  std::optional<WorkflowRef> workflow_dispatch;  // only while a call runs
};

struct Permission {
  std::string id;
  std::string session_id;
  std::string tool;
  Json arguments;
  std::string status = "pending";  // pending, approved, denied, expired, failed
  double expires = 0;              // monotonic; never shown
  std::optional<WorkflowRef> workflow_step;
  std::optional<Json> result;
  std::optional<std::string> error;

  Json owner_view() const;  // every field except expires
  Json agent_view() const;  // also without arguments and sessionId
};

struct JobEntry {
  std::string session_id;
  std::uint64_t sequence = 0;  // start order among the registered jobs
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  Json record;
};

class ActionService;

// The acknowledgement of the effect kinds that later modules own, installed
// at start-up; an empty one refuses. A refusal throws and leaves the effect
// pending.
struct EffectAcknowledgers {
  // A pending app action: its new status, "applied" or "failed".
  std::function<Json(ActionService& service, const std::string& session_id, Effect& effect, bool success,
                     const Json& ui_state, const Json& error)>
      app{};
  // A market selection the view showed: admits its loaded candles into the
  // session's chart context with the displayed target.
  std::function<void(ActionService& service, Session& session, Effect& effect, const Json& target)> market{};
};

// Tool execution: answers an admitted call.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual Json execute(ActionService& service, const std::string& session_id, const std::string& tool,
                       const Json& arguments) = 0;
};

// What the research workflow store decides of a tracked call.
struct Reservation {
  enum class Kind { None, Step, Replay, Checkpoint, Refused };
  Kind kind = Kind::None;
  WorkflowRef ref;      // Step
  Json answer;          // Replay, Checkpoint: the answer to return
  std::string message;  // Refused: the workflow rule's message
};

// The research workflow store as the invocation sees it. The defaults track
// nothing: no call belongs to a workflow.
class WorkflowGate {
 public:
  virtual ~WorkflowGate() = default;
  virtual Reservation reserve(const std::string& session_id, const std::string& tool, const Json& arguments);
  virtual void accepted(const std::string& session_id, const WorkflowRef& step, const std::string& tool,
                        const Json& answer);
  virtual void failed(const std::string& session_id, const WorkflowRef& step, const std::string& message);
  // The step ends "cancelled" with the checkpoint text.
  virtual void cancelled(const std::string& session_id, const WorkflowRef& step, const std::string& checkpoint);
  // Before an approved step runs: the refusal when its workflow cannot be read
  // in the session or was cancelled, else nothing.
  virtual std::optional<std::string> refusal(const std::string& session_id, const WorkflowRef& step);
  virtual void effect_finished(const std::string& session_id, const Effect& effect);
  // The workflow tool's actions; the default refuses them.
  virtual Json control(const std::string& session_id, const Json& arguments);
  // Stops the session's workflow at a checkpoint and answers its receipt.
  virtual Json checkpoint(const std::string& session_id, const std::string& workflow_id, const std::string& message);
  // A revision made by a step; joins the caller's transaction.
  virtual void source_created(const std::string& session_id, const WorkflowRef& step, const std::string& script_id,
                              std::int64_t revision);
  // A job of a step ended (its live record or stored document).
  virtual void job_finished(const std::string& workspace, const std::string& workflow_id,
                            const std::string& operation_id, const Json& job);
  // The owner's view showed the chart of a completed backtest.
  virtual void displayed(const std::string& workspace, const std::string& job_id);
  virtual void close();
};

struct ServiceOptions {
  std::shared_ptr<AgentClock> clock;                // the system clock when empty
  std::shared_ptr<ToolExecutor> executor;           // refuses every call when empty
  std::shared_ptr<WorkflowGate> workflows;          // the research workflow store when empty
  std::function<std::string()> engine_sha256{};     // the engine digest the workflow store records
};

// The workspace key: digest of [owner identity, workspace name].
std::string workspace_key(const std::string& owner, const std::string& workspace_name);

class ActionService {
 public:
  // Creates the root (with parents), opens the database, creates the tables,
  // and starts the job pool.
  explicit ActionService(const std::filesystem::path& root, ServiceOptions options = {});
  ~ActionService();
  ActionService(const ActionService&) = delete;
  ActionService& operator=(const ActionService&) = delete;

  std::recursive_mutex& lock() noexcept { return lock_; }
  AgentDatabase& db() noexcept { return db_; }
  JobPool& pool() noexcept { return pool_; }
  AgentClock& clock() noexcept { return *clock_; }
  WorkflowGate& workflows() noexcept { return *workflows_; }

  // Installed by the provider routes: stops the provider side of a session
  // before the service closes it (used when expired sessions make room).
  void set_provider_close_hook(std::function<void(const std::string& session_id)> hook);

  // Issues a session: {sessionId, capability, expiresIn, provider, realProvidersEnabled}.
  Json session(const std::string& owner, const Json& workspace_name);
  // The session record when the owner identity or the capability proves access.
  Session& require(const std::string& session_id, const std::optional<std::string>& owner,
                   const std::optional<std::string>& capability, bool close_owner = false);
  // The revision receipt; the latest revision when `revision` is empty or 0.
  Json read(const std::string& workspace, const std::string& script_id, std::optional<std::int64_t> revision);
  void close_session(const std::string& session_id, const std::string& owner);
  void close();
  // One audit row, then a commit of the connection.
  void audit(const std::string& session_id, const std::string& event, const Json& detail);

  Json invoke(const std::string& session_id, const std::string& capability, const std::string& tool,
              const Json& arguments);
  Json approve(const std::string& session_id, const std::string& owner, const std::string& permission_id,
               bool allow);
  bool workspace_trusted(const Session& session);
  bool set_workspace_trust(const std::string& session_id, const std::string& owner, bool allow);

  // The registries; read and changed only under lock().
  std::map<std::string, Session> sessions;
  std::vector<Permission> pending;  // in insertion order
  std::map<std::string, JobEntry> jobs;
  EffectMap effects;  // in insertion order
  EffectAcknowledgers acknowledgers;

  Permission* find_permission(const std::string& id);

 private:
  Json invoke_inner(const std::string& session_id, const std::string& capability, const std::string& tool,
                    const Json& arguments);
  Json run_gate(Session& session, const std::string& tool, Json arguments, const std::string& arguments_sha);
  Json register_permission(const Session& session, const std::string& tool, Json arguments);
  void close_expired_sessions();
  Json execute(const std::string& session_id, const std::string& tool, const Json& arguments);

  std::shared_ptr<AgentClock> clock_;
  std::shared_ptr<ToolExecutor> executor_;
  std::shared_ptr<WorkflowGate> workflows_;
  std::function<void(const std::string&)> provider_close_;
  std::recursive_mutex lock_;
  AgentDatabase db_;
  JobPool pool_;
  bool closed_ = false;
};

}  // namespace vexlo::agent

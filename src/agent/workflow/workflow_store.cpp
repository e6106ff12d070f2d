/*
 * Stores research workflows and their steps as JSON documents in SQLite, and decides whether a
 * tool call may start, must wait or is answered from earlier work. A call enters through reserve,
 * which hashes it into a fingerprint, looks for an earlier step, checks open jobs and repair
 * budgets, then writes step and workflow in one transaction. A repeated call is answered by
 * replay, and an exhausted budget is recorded by checkpoint. Since reserve holds the service lock
 * while calling these helpers, which lock it again, that lock must be recursive. Each store also
 * registers a host identity that host_alive can test.
 */
#include "agent/workflow/workflow_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "agent/tools/catalogue.h"
#include "common/proc_stat.h"

namespace vexlo::agent {
namespace {

// Runs whenever a store is constructed, and IF NOT EXISTS leaves existing tables as they are, so a
// column added here does not reach a database that already has them. The insert in reserve binds
// step values by position and depends on this column order. The last UNIQUE constraint allows one
// step per tool and fingerprint in a workflow, which is what lets reserve find a repeated call
// under another operation id.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS research_workflows (workspace TEXT, id TEXT, scope TEXT, request TEXT,"
    " document TEXT, PRIMARY KEY (workspace, id), UNIQUE (workspace, scope, request));"
    "CREATE TABLE IF NOT EXISTS research_workflow_steps (workspace TEXT, workflow TEXT, id TEXT, tool TEXT,"
    " fingerprint TEXT, document TEXT, PRIMARY KEY (workspace, workflow, id),"
    " UNIQUE (workspace, workflow, tool, fingerprint));";

constexpr const char* NO_STEP_REASON =
    "Read workflow progress; explicitly retry interrupted/failed compute, or read fresh app state before another UI "
    "action.";

// Guards active_hosts. The constructor takes it while holding the service lock, so code that needs
// both must take the service lock first to avoid a deadlock.
std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}
// Shared by all stores in the process. Hold hosts_mutex for as long as the returned reference is
// in use.
std::set<std::string>& active_hosts() {
  static std::set<std::string> hosts;
  return hosts;
}

}  // namespace

namespace {

// A value that is not an array counts as an empty list, so a workflow record without a failure
// list blocks nothing.
bool contains(const Json& list, const Json& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

// The phases each phase makes stale when one of its steps is admitted.
std::vector<std::string_view> invalidated_by(std::string_view phase) {
  // Each list must already be complete, because reserve walks it once and does not follow the
  // phases it names. That is why conversion names display directly instead of reaching it through
  // plot or backtest.
  if (phase == "conversion") return {"compile", "plot", "backtest", "display"};
  if (phase == "data" || phase == "configuration") return {"plot", "backtest", "display"};
  if (phase == "plot") return {"backtest", "display"};
  if (phase == "backtest") return {"display"};
  return {};
}

// For these tools the fingerprint leaves out the operation id, so equal arguments in equal
// surroundings match an earlier step even under a new id. For other tools a new id makes a new
// step.
bool deduplicates(std::string_view tool) {
  return tool == "compile" || tool == "script_edit" || tool == "chart_select" || tool == "script_create" ||
         tool == "backtest_start" || tool == "context_acquire";
}

}  // namespace

// Statuses such as prepared, awaiting_ack and waiting_permission are not terminal. In reserve, a
// step with a job handle blocks further work until its status is one of these four.
bool terminal_status(std::string_view status) {
  return status == "failed" || status == "complete" || status == "cancelled" || status == "interrupted";
}

// Gives the start time in seconds since boot, or nothing if it cannot be read. The flag separates
// a process that may not be inspected from one that is gone, a difference host_alive depends on.
std::optional<double> process_start_time(long pid, bool* permission_denied) {
  if (permission_denied) *permission_denied = false;
  const std::optional<std::vector<std::string>> fields = proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (!fields) {
    // errno still has to come from the failed read, so no other call may be placed between
    // proc_stat_fields and this test.
    if (errno == EACCES && permission_denied) *permission_denied = true;
    return std::nullopt;
  }
  // Field 22, the start time in clock ticks.
  if (fields->size() < 20) return std::nullopt;
  // The list begins at stat field 3, so field 22 is at index 19 and 20 entries are the minimum.
  const std::string& field = (*fields)[22 - 3];
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks per second, a field of 250050 gives 2500.5 seconds.
  return static_cast<double>(std::stoull(field)) / static_cast<double>(ticks);
}

// Tells whether the store that wrote a host record still exists. A pid alone is not enough because
// the system reuses pids, so the start time must match too. A malformed record counts as dead.
bool host_alive(const Json& host) {
  if (!host.is_object()) return false;
  const auto pid = host.find("pid");
  const auto started = host.find("started");
  const auto id = host.find("host");
  if (pid == host.end() || !pid->is_number_integer() || started == host.end() || !started->is_number() ||
      id == host.end() || !id->is_string()) {
    return false;
  }
  const long value = pid->get<long>();
  // Stores in one process share pid and start time, so only the random host id tells them apart. A
  // closed store is therefore reported dead while its process runs on.
  if (value == static_cast<long>(::getpid())) {
    std::lock_guard guard(hosts_mutex());
    return active_hosts().count(id->get<std::string>()) > 0;
  }
  if (value <= 0) return false;
  bool denied = false;
  const std::optional<double> start = process_start_time(value, &denied);
  // A process that exists but may not be inspected counts as alive, since nothing proves that its
  // host has gone.
  if (denied) return true;
  // Exact comparison of doubles works here because both sides come from dividing the same tick
  // count by the same rate.
  return start && *start == started->get<double>();
}

// Keeps a reference to the service, which must outlive the store. The host record built here is
// copied into each step that reserve writes, so a later reader can tell who prepared it.
WorkflowStore::WorkflowStore(ActionService& service, WorkflowStoreOptions options)
    : service_(service), options_(std::move(options)) {
  std::lock_guard guard(service_.lock());
  transaction([&] { service_.db().connection().exec(SCHEMA); });
  const long pid = static_cast<long>(::getpid());
  host_ = Json{{"pid", pid}, {"started", process_start_time(pid).value_or(0.0)}, {"host", new_random_id()}};
  std::lock_guard hosts(hosts_mutex());
  active_hosts().insert(host_["host"].get<std::string>());
}

WorkflowStore::~WorkflowStore() { close(); }

// Safe to repeat: the destructor calls it again after an explicit close, and closed_ turns the
// second call into a no-op.
void WorkflowStore::close() {
  if (closed_) return;
  closed_ = true;
  std::lock_guard hosts(hosts_mutex());
  active_hosts().erase(host_["host"].get<std::string>());
}

// reserve mixes this value into the fingerprint of compile and backtest_start, so the same
// arguments under a changed engine do not match the earlier step.
std::string WorkflowStore::engine_sha256() const {
  return options_.engine_sha256 ? options_.engine_sha256() : std::string();
}

void WorkflowStore::transaction(const std::function<void()>& body) { service_.db().write(body); }

// Sessions without a conversation share one workspace-wide scope; the others see just the
// workflows of their own conversation.
std::string WorkflowStore::scope(const Session& session) const {
  return session.conversation_id ? *session.conversation_id : std::string(WORKSPACE_SCOPE);
}

// Returns a reference into the service's session map, so callers take the service lock first and
// keep it while they use the session.
Session& WorkflowStore::session_of(const std::string& session_id) {
  const auto it = service_.sessions.find(session_id);
  if (it == service_.sessions.end()) throw SessionUnavailable("Action session is unavailable");
  return it->second;
}

// Looks up by workspace and id without checking the scope; load adds that check. Both
// out-parameters are optional and stay untouched when no row is found.
std::optional<Json> WorkflowStore::load_raw(const std::string& workspace, const std::string& workflow_id,
                                            std::string* scope, std::string* text) {
  SQLite::Statement q(service_.db().connection(),
                      "SELECT scope, document FROM research_workflows WHERE workspace = ? AND id = ?");
  q.bind(1, workspace);
  q.bind(2, workflow_id);
  if (!q.executeStep()) return std::nullopt;
  if (scope) *scope = q.getColumn(0).getString();
  std::string document = q.getColumn(1).getString();
  Json record = parse_json(document);
  if (text) *text = std::move(document);
  return record;
}

// A missing workflow and one from another conversation give the same error, so the caller cannot
// learn that the other one exists.
Json WorkflowStore::load(const Session& session, const std::string& workflow_id) {
  std::string stored_scope;
  std::optional<Json> record = load_raw(session.workspace, workflow_id, &stored_scope);
  if (!record || stored_scope != scope(session)) throw WorkflowError("Workflow unavailable in this conversation.");
  return *record;
}

// The text out-parameter receives the document exactly as stored. reserve needs those characters
// to detect a concurrent change, and re-encoding the parsed JSON might not reproduce them.
std::optional<Json> WorkflowStore::load_step(const std::string& workspace, const std::string& workflow_id,
                                             const std::string& operation_id, std::string* text) {
  SQLite::Statement q(service_.db().connection(),
                      "SELECT document FROM research_workflow_steps WHERE workspace = ? AND workflow = ? AND id = ?");
  q.bind(1, workspace);
  q.bind(2, workflow_id);
  q.bind(3, operation_id);
  if (!q.executeStep()) return std::nullopt;
  std::string document = q.getColumn(0).getString();
  Json step = parse_json(document);
  if (text) *text = std::move(document);
  return step;
}

// Row order is insertion order, and a retry updates its row in place, so a retried step keeps its
// position. The query needs the implicit rowid, which a WITHOUT ROWID table would not have.
std::vector<Json> WorkflowStore::steps(const std::string& workspace, const std::string& workflow_id) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT document FROM research_workflow_steps WHERE workspace = ? AND workflow = ?"
                      " ORDER BY rowid");
  q.bind(1, workspace);
  q.bind(2, workflow_id);
  std::vector<Json> out;
  while (q.executeStep()) out.push_back(parse_json(q.getColumn(0).getString()));
  return out;
}

// Stamps updatedAt into the caller's record as well as the stored copy. The scope and request
// columns are not rewritten, and the row must already exist.
void WorkflowStore::save(const std::string& workspace, Json& record) {
  record["updatedAt"] = service_.clock().wall();
  SQLite::Statement q(service_.db().connection(),
                      "UPDATE research_workflows SET document = ? WHERE workspace = ? AND id = ?");
  q.bind(1, encoded(record));
  q.bind(2, workspace);
  q.bind(3, record["workflowId"].get<std::string>());
  service_.db().begin_write();
  q.exec();
}

// Rewrites the document alone. The tool and fingerprint columns stay as they were, so a change to
// either inside the step would leave the row disagreeing with its document; the retry path in
// reserve updates the fingerprint column itself.
void WorkflowStore::save_step(const std::string& workspace, const std::string& workflow_id, Json& step) {
  step["updatedAt"] = service_.clock().wall();
  SQLite::Statement q(service_.db().connection(),
                      "UPDATE research_workflow_steps SET document = ? WHERE workspace = ? AND workflow = ? AND id = ?");
  q.bind(1, encoded(step));
  q.bind(2, workspace);
  q.bind(3, workflow_id);
  q.bind(4, step["operationId"].get<std::string>());
  service_.db().begin_write();
  q.exec();
}

// The completed_jobs table is not part of SCHEMA above, so it must have been created before this
// is called.
std::optional<Json> WorkflowStore::completed_job(const std::string& workspace, const std::string& job_id) {
  SQLite::Statement q(service_.db().connection(),
                      "SELECT document FROM completed_jobs WHERE workspace = ? AND id = ?");
  q.bind(1, workspace);
  q.bind(2, job_id);
  if (!q.executeStep()) return std::nullopt;
  return parse_json(q.getColumn(0).getString());
}

// Scans the service's in-memory jobs, so the caller must hold the service lock. Without an
// operation id, any unfinished job of the workflow counts.
bool WorkflowStore::workflow_job_active(const std::string& workflow_id,
                                        const std::optional<std::string>& operation_id) {
  for (const auto& [id, job] : service_.jobs) {
    const std::string status = job.record.value("status", "");
    if (status != "queued" && status != "running" && status != "cancelling") continue;
    const auto ref = job.record.find("workflowStep");
    // The reference is a pair of workflow id and operation id; jobs without such a pair do not
    // belong to a workflow step.
    if (ref == job.record.end() || !ref->is_array() || ref->size() != 2) continue;
    if ((*ref)[0] != workflow_id) continue;
    if (!operation_id || (*ref)[1] == *operation_id) return true;
  }
  return false;
}

// Admits a call, replays it or turns it away. The gates run in a fixed order: identity, replay,
// step limit, open work, repair budgets. Replay comes before the limits, so repeating a delivered
// call still gets its answer when the workflow is full or a job is running.
Reservation WorkflowStore::reserve(const std::string& session_id, const std::string& tool, const Json& arguments) {
  std::lock_guard guard(service_.lock());
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return {};
  Session& session = found->second;
  const std::optional<std::string_view> phase_view = tracked_phase(tool);
  // A default Reservation means that the call is not tracked: the session has no workflow, or the
  // tool belongs to no phase.
  if (!session.workflow_id || !phase_view) return {};
  const std::string workflow_id = *session.workflow_id;
  const std::string phase(*phase_view);
  const std::string name = tool.substr(TOOL_PREFIX.size());
  try {
    Json record = load(session, workflow_id);
    if (record["status"] == "cancelled") throw WorkflowError(WORKFLOW_CANCELLED);
    const auto op = arguments.find("operationId");
    if (op == arguments.end() || !op->is_string()) {
      throw WorkflowError("Use a stable operationId for each workflow operation; retain it when retrying delivery.");
    }
    std::string operation = op->get<std::string>();
    Json sent = arguments;
    // The id is removed before hashing so that the hash describes the arguments alone and can
    // match across different ids.
    sent.erase("operationId");
    const std::string argument_hash = digest(sent);

    // Collects state that affects the result but is absent from the arguments. Without it, a call
    // repeated after such state changed would wrongly replay the old result.
    Json inherited = Json::object();
    std::optional<Json> revision;
    // Reads the script revision on first use and keeps it, so the draft comparison and the compile
    // check share one read. Calls that need neither read nothing.
    const auto read_revision = [&]() -> const Json& {
      if (!revision) {
        std::optional<std::int64_t> number;
        if (sent.contains("revision") && sent["revision"].is_number_integer()) number = sent["revision"].get<std::int64_t>();
        revision = service_.read(session.workspace, sent.value("scriptId", ""), number);
      }
      return *revision;
    };
    if (name == "compile" || name == "backtest_start") inherited["engineSha256"] = engine_sha256();
    if (name == "backtest_start" || name == "chart_upsert") {
      const Json& context = session.chart_context;
      // Chart strategy settings count only when the chart's draft is the very code being run;
      // otherwise they belong to different source.
      if (context.is_object() && context.contains("draft") && context["draft"] == read_revision()["code"]) {
        inherited["strategy"] = context.contains("strategy") ? context["strategy"] : Json::object();
      }
    }
    if (name == "chart_select" && session.chart_context.is_object()) {
      const auto target = session.chart_context.find("target");
      Json parsed;
      if (target != session.chart_context.end() && target->is_string()) {
        try {
          parsed = parse_json(target->get<std::string>());
        } catch (const std::exception&) {
          parsed = nullptr;
        }
      }
      // The chart target is itself a JSON string. Explicit arguments win over it: if the call
      // sends exchange "X" and the target holds "Y", "X" is used, while a missing tradingType is
      // filled from the last element. An unparsable target adds nothing.
      if (parsed.is_array() && parsed.size() == 6) {
        inherited["pane"] = Json::array({parsed[0], parsed[1]});
        inherited["exchange"] = sent.contains("exchange") ? sent["exchange"] : parsed[2];
        inherited["market"] = sent.contains("tradingType") ? sent["tradingType"] : parsed[5];
      }
    }
    // Two compile calls with equal arguments under ids "a" and "b" both hash a null third element,
    // so "b" finds the step of "a". For a tool outside the deduplicated set, "a" and "b" give
    // different fingerprints.
    const std::string fingerprint =
        digest(Json::array({argument_hash, inherited, deduplicates(name) ? Json(nullptr) : Json(operation)}));

    std::string stored_text;
    std::optional<Json> existing = load_step(session.workspace, workflow_id, operation, &stored_text);
    // The id is tried first, so reusing an id with other arguments is caught below instead of
    // being taken for new work.
    if (!existing) {
      SQLite::Statement q(service_.db().connection(),
                          "SELECT document FROM research_workflow_steps WHERE workspace = ? AND workflow = ? AND"
                          " tool = ? AND fingerprint = ?");
      q.bind(1, session.workspace);
      q.bind(2, workflow_id);
      q.bind(3, name);
      q.bind(4, fingerprint);
      if (q.executeStep()) {
        stored_text = q.getColumn(0).getString();
        existing = parse_json(stored_text);
      }
    }
    bool retry = false;
    if (existing) {
      const Json& step = *existing;
      const std::string stored_hash =
          step.contains("argumentsSha256") ? step["argumentsSha256"].get<std::string>() : step.value("fingerprint", "");
      if (step.value("tool", "") != name || stored_hash != argument_hash) {
        throw WorkflowError("Operation identity belongs to different arguments. Previous work was preserved.");
      }
      // An existing step is run again only after retryAdmitted was set on it. The reference
      // carries the stored operation id, which can differ from the one sent.
      if (!step.value("retryAdmitted", false)) {
        Reservation r;
        r.kind = Reservation::Kind::Replay;
        r.ref = {workflow_id, step["operationId"].get<std::string>()};
        r.answer = replay(session_id, workflow_id, step);
        return r;
      }
      // Reachable when the step was found by id: the arguments are the same, but the inherited
      // state has moved since.
      if (step.value("fingerprint", "") != fingerprint) {
        throw WorkflowError(
            "The chart or inherited configuration changed; read fresh app state and use a new operation identity.");
      }
      retry = true;
      // From here on the stored id is used, so a retry under a different id still updates the
      // original row.
      operation = step["operationId"].get<std::string>();
    }
    const std::vector<Json> all = steps(session.workspace, workflow_id);
    // A retry reuses its row, so it is admitted even when the workflow is at the limit.
    if (!existing && all.size() >= MAX_WORKFLOW_STEPS) {
      throw WorkflowCheckpoint("Workflow step limit reached. Completed work is retained.");
    }
    bool job_step_open = false;
    bool awaiting = false;
    for (const Json& s : all) {
      const std::string status = s.value("status", "");
      if (s.contains("handle") && s["handle"].is_object() && s["handle"].value("kind", "") == "job" &&
          !terminal_status(status)) {
        job_step_open = true;
      }
      if (status == "awaiting_ack") awaiting = true;
    }
    // Stored steps and in-memory jobs are both checked, since either can show unfinished work that
    // the other does not.
    if (job_step_open || workflow_job_active(workflow_id, std::nullopt)) {
      throw WorkflowError("Wait for the active workflow job to finish or cancel and reap it.");
    }
    if (awaiting) throw WorkflowError("Wait for the pending workflow UI acknowledgment; pending is not completion.");
    Json source_sha = nullptr;
    if (name == "compile") {
      source_sha = read_revision()["sha256"];
      // Source that already failed is refused whatever budget is left, so it does not use up a
      // repair.
      if (contains(record["failedCompileSources"], source_sha)) {
        throw WorkflowCheckpoint(
            "Do not repeat unchanged invalid Oxle. Read the compiler diagnostic and change the source before another "
            "compilation.");
      }
      // The budget applies only while a repair is needed. With one repair left the compile is
      // admitted and the counter reaches the maximum; the next corrective compile is refused.
      if (record.value("compileRepairNeeded", false) &&
          record.value("compileRepairsUsed", std::int64_t{0}) >= MAX_CORRECTIVE_COMPILATIONS) {
        throw WorkflowCheckpoint(
            "Two corrective compilations have been used. Progress is retained; inspect the checkpoint before "
            "continuing.");
      }
    }
    const bool data_repair = phase == "data" && record.value("dataRepairNeeded", false);
    if (data_repair) {
      if (contains(record["failedDataRequests"], fingerprint)) {
        throw WorkflowCheckpoint(
            "Do not repeat the unchanged failed data request; bounded transport retries already ran.");
      }
      if (record.value("dataRepairsUsed", std::int64_t{0}) >= MAX_DATA_REPAIR_ROUNDS) {
        throw WorkflowCheckpoint(
            "Two data-repair rounds have been used. Completed downloads are retained; inspect the checkpoint.");
      }
    }

    // Budget, step and phase changes are written together, so a step is not stored without its
    // charge. The charge is made on admission, whatever the outcome turns out to be.
    transaction([&] {
      if (name == "compile" && record.value("compileRepairNeeded", false)) {
        record["compileRepairsUsed"] = record.value("compileRepairsUsed", std::int64_t{0}) + 1;
      }
      if (data_repair) record["dataRepairsUsed"] = record.value("dataRepairsUsed", std::int64_t{0}) + 1;
      const double now = service_.clock().wall();
      Json step = Json::object();
      step["operationId"] = operation;
      step["tool"] = name;
      step["fingerprint"] = fingerprint;
      step["argumentsSha256"] = argument_hash;
      step["phase"] = phase;
      step["status"] = "prepared";
      step["host"] = host_;
      step["sourceSha256"] = source_sha;
      step["createdAt"] = now;
      step["updatedAt"] = now;
      Json attempts = Json::array();
      std::int64_t attempt = 1;
      // The step document is built anew, and the old status, handle, checkpoint and times move
      // into attempts. A first retry thus has attempt 2 and one history entry. retryAdmitted is
      // not carried over, so one admission pays for one retry.
      if (retry) {
        const Json& previous = *existing;
        if (previous.contains("attempts") && previous["attempts"].is_array()) attempts = previous["attempts"];
        Json earlier = Json::object();
        for (const char* key : {"status", "handle", "checkpoint", "createdAt", "updatedAt"}) {
          if (previous.contains(key)) earlier[key] = previous[key];
        }
        attempts.push_back(std::move(earlier));
        attempt = previous.value("attempt", std::int64_t{1}) + 1;
      }
      step["attempt"] = attempt;
      step["attempts"] = std::move(attempts);
      SQLite::Database& db = service_.db().connection();
      if (retry) {
        SQLite::Statement q(db,
                            "UPDATE research_workflow_steps SET fingerprint = ?, document = ? WHERE workspace = ? AND"
                            " workflow = ? AND id = ? AND document = ?");
        q.bind(1, fingerprint);
        q.bind(2, encoded(step));
        q.bind(3, session.workspace);
        q.bind(4, workflow_id);
        q.bind(5, operation);
        // Matching on the old text makes this a compare-and-swap: if another writer changed the
        // document since it was read, no row matches and the throw skips the workflow save below.
        q.bind(6, stored_text);
        if (q.exec() == 0) {
          throw WorkflowError("Operation changed concurrently; read workflow progress before retrying.");
        }
      } else {
        SQLite::Statement q(db, "INSERT INTO research_workflow_steps VALUES (?, ?, ?, ?, ?, ?)");
        q.bind(1, session.workspace);
        q.bind(2, workflow_id);
        q.bind(3, operation);
        q.bind(4, name);
        q.bind(5, fingerprint);
        q.bind(6, encoded(step));
        q.exec();
      }
      record["status"] = "active";
      record.erase("checkpoint");
      if (phase != "display" && phase != "panel") record["resultSupersededBy"] = operation;
      Json& phases = record["phases"];
      for (std::string_view downstream : invalidated_by(phase)) {
        const std::string key(downstream);
        if (!phases.contains(key)) continue;
        Json& entry = phases[key];
        // An entry that is already stale is skipped; otherwise previousStatus would become "stale"
        // and the last real status, such as "complete", would be lost.
        if (entry.value("status", "") == "stale") continue;
        entry["previousStatus"] = entry.value("status", "");
        entry["status"] = "stale";
        entry["invalidatedBy"] = operation;
      }
      save(session.workspace, record);
    });
    Reservation r;
    r.kind = Reservation::Kind::Step;
    r.ref = {workflow_id, operation};
    return r;
  } catch (const WorkflowCheckpoint& e) {
    Reservation r;
    r.kind = Reservation::Kind::Checkpoint;
    // The checkpoint throws above all happen before the transaction opens, so checkpoint can start
    // its own and reload the stored record.
    r.answer = checkpoint(session_id, workflow_id, e.what());
    return r;
  } catch (const WorkflowError& e) {
    // A refusal changes nothing in the workflow record, unlike a checkpoint, so the same call can
    // be sent again once the cause has passed.
    Reservation r;
    r.kind = Reservation::Kind::Refused;
    r.message = e.what();
    return r;
  }
}

// Builds the answer for a step that must not run again, chosen by its handle kind and status.
// Nothing is written: the "checkpoint" status at the end exists only in the answer.
Json WorkflowStore::replay(const std::string& session_id, const std::string& workflow_id, const Json& step) {
  std::lock_guard guard(service_.lock());
  Session& session = session_of(session_id);
  const std::string status = step.value("status", "");
  const Json handle = step.contains("handle") && step["handle"].is_object() ? step["handle"] : Json(nullptr);
  const std::string kind = handle.is_object() ? handle.value("kind", "") : "";
  const auto with_replayed = [&] {
    // Works on a copy, so the replayed flag does not enter the stored response.
    Json answer = step.contains("response") ? step["response"] : Json::object();
    if (answer.is_object()) answer["replayed"] = true;
    return answer;
  };
  // A source step is answered by reading the exact revision it recorded, not from its saved
  // response.
  if (kind == "source") {
    return service_.read(session.workspace, handle["id"].get<std::string>(), handle["revision"].get<std::int64_t>());
  }
  // Interrupted, failed and cancelled jobs fall through to the checkpoint answer, because their
  // saved response would suggest work still under way.
  if (kind == "job" && status != "interrupted" && status != "failed" && status != "cancelled") return with_replayed();
  if (kind == "effect" && status != "interrupted") {
    // The saved response is repeated only while the service still knows the effect. Otherwise the
    // caller gets the bare status and is told to read the app again.
    if (service_.effects.count(handle["id"].get<std::string>()) > 0) return with_replayed();
    return Json{{"status", status}, {"actionId", handle["id"]}, {"replayed", true}, {"requiresFreshAppRead", true}};
  }
  if (status == "waiting_permission") return with_replayed();
  Json answer = Json::object();
  answer["status"] = "checkpoint";
  answer["workflowId"] = workflow_id;
  answer["operationId"] = step.value("operationId", "");
  answer["operationStatus"] = status;
  answer["reason"] = step.contains("checkpoint") && step["checkpoint"].is_string() &&
                             !step["checkpoint"].get<std::string>().empty()
                         ? step["checkpoint"]
                         : Json(NO_STEP_REASON);
  answer["replayed"] = true;
  return answer;
}

// Stores the stop in the workflow and returns a receipt for the caller. The state is not final:
// the next step that reserve admits sets the workflow active and erases the checkpoint, while the
// repair counters remain.
Json WorkflowStore::checkpoint(const std::string& session_id, const std::string& workflow_id,
                               const std::string& message) {
  std::lock_guard guard(service_.lock());
  Session& session = session_of(session_id);
  Json record = load(session, workflow_id);
  transaction([&] {
    record["status"] = "checkpoint";
    record["checkpoint"] = message;
    save(session.workspace, record);
  });
  Json receipt = Json::object();
  receipt["status"] = "checkpoint";
  receipt["workflowId"] = workflow_id;
  receipt["reason"] = message;
  receipt["progressRetained"] = true;
  receipt["next"] =
      "Read workflow progress and its exact source/job receipts; do not restart this goal to reset its budgets.";
  return receipt;
}

}  // namespace vexlo::agent

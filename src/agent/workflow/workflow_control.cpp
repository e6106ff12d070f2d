// The workflow tool's actions and the completions through which the service
// reports what became of an admitted step.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <mutex>

#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "agent/workflow/workflow_store.h"
#include "common/text.h"

namespace vexlo::agent {
namespace {

constexpr const char* HOST_ALIVE = "The original workflow host is still alive. Do not duplicate its unacknowledged work.";
constexpr const char* INTERRUPTED =
    "Previous host ended before acknowledgment. Read fresh app state; explicitly retry only the needed operation.";
constexpr const char* INSUFFICIENT_HISTORY =
    "Entry history is insufficient. Retain rules and acquire adequate native/chart history within the remaining "
    "repair budget.";

// Failures of the worker's transport, not of the compiler: they give no verdict.
const char* const TRANSPORT_FAILURES[] = {
    "worker exited",      "worker stopped", "worker failed",         "waiting for an isolated worker",
    "memory reservation", "input transfer", "durable acknowledgment",
};

// Looks for the phrases anywhere in an ASCII-lowercased copy, so entries of TRANSPORT_FAILURES
// must be lowercase to match. "Worker exited early" contains "worker exited" and counts; an empty
// error matches nothing. job_finished uses the answer to keep such a failure from counting against
// the source.
bool transport_failure(const std::string& error) {
  std::string lower = error;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const char* phrase : TRANSPORT_FAILURES) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string handle_kind(const Json& step) {
  const auto handle = step.find("handle");
  if (handle == step.end() || !handle->is_object()) return "";
  return handle->value("kind", "");
}

// The step must have an object handle, because subscripting a const Json with a missing key is not
// allowed. Callers get here after handle_kind has returned a matching kind. An id that is not a
// string gives an empty string.
std::string handle_id(const Json& step) {
  const Json& handle = step["handle"];
  return handle.contains("id") && handle["id"].is_string() ? handle["id"].get<std::string>() : "";
}

std::optional<WorkflowRef> reference_of(const Json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
  return WorkflowRef{value[0].get<std::string>(), value[1].get<std::string>()};
}

// Returns a copy and accepts any value as the object, so lookups can be chained: when a job has no
// result, the inner result and its metrics come out null in turn, with no exception.
Json member_or_null(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

}  // namespace

// Dispatches the tool's action with the service lock held throughout. read takes the same lock
// again when called from here, so that lock has to be re-entrant. The begin, resume, cancel and
// retry branches return on their own; any other action, an empty one included, ends in the plain
// read.
Json WorkflowStore::control(const std::string& session_id, const Json& arguments) {
  std::lock_guard guard(service_.lock());
  Session& session = session_of(session_id);
  const std::string action = arguments.value("action", "");
  const std::string scope_name = scope(session);
  SQLite::Database& db = service_.db().connection();

  if (action == "begin") {
    const auto op = arguments.find("operationId");
    const auto goal = arguments.find("goal");
    if (op == arguments.end() || !op->is_string() || goal == arguments.end() || !goal->is_string()) {
      throw WorkflowError("Begin requires a stable operationId and goal.");
    }
    std::string workflow_id;
    SQLite::Statement q(db,
                        "SELECT id, document FROM research_workflows WHERE workspace = ? AND scope = ? AND request = ?");
    q.bind(1, session.workspace);
    q.bind(2, scope_name);
    q.bind(3, op->get<std::string>());
    // Begin is idempotent per workspace, scope and operationId: repeating it with the same goal
    // finds the stored workflow and resumes it, while the same id with another goal is refused.
    // This lookup comes before the retention count, so the limit does not block a repeated begin.
    if (q.executeStep()) {
      const Json record = parse_json(q.getColumn(1).getString());
      if (record["goal"] != *goal) throw WorkflowError("This request identity belongs to a different workflow goal.");
      workflow_id = q.getColumn(0).getString();
    } else {
      SQLite::Statement count(db, "SELECT COUNT(*) FROM research_workflows WHERE workspace = ?");
      count.bind(1, session.workspace);
      count.executeStep();
      if (static_cast<std::size_t>(count.getColumn(0).getInt64()) >= MAX_WORKFLOWS) {
        throw WorkflowError("Workflow retention limit reached; existing work was retained.");
      }
      if (session.workflow_id) {
        for (const Json& step : steps(session.workspace, *session.workflow_id)) {
          if (!terminal_status(step.value("status", ""))) {
            throw WorkflowError("Finish or cancel the current workflow operation before beginning another goal.");
          }
        }
      }
      const double now = service_.clock().wall();
      Json record = Json::object();
      record["schemaVersion"] = 1;
      record["workflowId"] = new_random_id();
      record["goal"] = *goal;
      record["status"] = "active";
      record["createdAt"] = now;
      record["updatedAt"] = now;
      record["attachedHost"] = host_;
      record["engineSha256"] = engine_sha256();
      record["compileRepairsUsed"] = 0;
      record["dataRepairsUsed"] = 0;
      record["compileRepairNeeded"] = false;
      record["dataRepairNeeded"] = false;
      record["failedCompileSources"] = Json::array();
      record["failedDataRequests"] = Json::array();
      record["phases"] = Json::object();
      workflow_id = record["workflowId"].get<std::string>();
      transaction([&] {
        // The values are bound by position, so they must keep the table's column order. The fourth
        // is the operationId that the lookup above searches for.
        SQLite::Statement insert(db, "INSERT INTO research_workflows VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, session.workspace);
        insert.bind(2, workflow_id);
        insert.bind(3, scope_name);
        insert.bind(4, op->get<std::string>());
        insert.bind(5, encoded(record));
        insert.exec();
      });
    }
    return resume(session, workflow_id);
  }

  std::string workflow_id;
  // Without a string workflowId, the newest row of this workspace and scope is used. Finding none
  // is a normal answer with status empty, not an error.
  const auto given = arguments.find("workflowId");
  if (given == arguments.end() || !given->is_string()) {
    SQLite::Statement latest(
        db, "SELECT id FROM research_workflows WHERE workspace = ? AND scope = ? ORDER BY rowid DESC LIMIT 1");
    latest.bind(1, session.workspace);
    latest.bind(2, scope_name);
    if (!latest.executeStep()) return Json{{"schemaVersion", 1}, {"status", "empty"}, {"workflow", nullptr}};
    workflow_id = latest.getColumn(0).getString();
  } else {
    workflow_id = given->get<std::string>();
  }
  Json record = load(session, workflow_id);

  if (action == "resume") return resume(session, workflow_id);
  if (action == "cancel") {
    // The workflow and its unfinished steps change in one transaction, and finished steps keep
    // their result. A job is only asked to stop through its cancel flag, so its step keeps its
    // status for now; for an effect, both the live entry and the step are marked cancelled here.
    transaction([&] {
      record["status"] = "cancelled";
      save(session.workspace, record);
      for (Json step : steps(session.workspace, workflow_id)) {
        if (terminal_status(step.value("status", ""))) continue;
        const std::string kind = handle_kind(step);
        if (kind == "job") {
          const auto job = service_.jobs.find(handle_id(step));
          if (job != service_.jobs.end()) job->second.cancel->store(true);
          continue;  // the job's end records the step
        }
        if (kind == "effect") {
          const auto effect = service_.effects.find(handle_id(step));
          if (effect != service_.effects.end()) effect->second.status = "cancelled";
        }
        step["status"] = "cancelled";
        save_step(session.workspace, workflow_id, step);
      }
    });
    return read(session_id, workflow_id);
  }
  // Retry runs nothing itself; it sets retryAdmitted on the step. The workflow must be attached to
  // this session, which resume does, and the step must have ended as failed, cancelled or
  // interrupted.
  if (action == "retry") {
    if (record["status"] == "cancelled") throw WorkflowError("Cancelled workflows cannot replay work.");
    if (session.workflow_id != workflow_id) throw WorkflowError("Resume this workflow before retrying an operation.");
    const std::string step_id = arguments.value("stepId", "");
    std::optional<Json> step = load_step(session.workspace, workflow_id, step_id);
    const std::string status = step ? step->value("status", "") : "";
    if (!step || (status != "failed" && status != "cancelled" && status != "interrupted")) {
      throw WorkflowError("Retry requires a known failed, cancelled or interrupted operation.");
    }
    // A step without an attempt number counts as being on its first. If the limit is 3, attempts 1
    // and 2 may be retried and attempt 3 stops at the checkpoint.
    if (step->value("attempt", std::int64_t{1}) >= MAX_STEP_ATTEMPTS) {
      throw WorkflowCheckpoint(
          "This operation has used its initial attempt and two retries. Progress is retained at this checkpoint.");
    }
    // Tested separately from the step's status, because cancelling sets a flag without waiting for
    // the worker; a second attempt could otherwise run beside the first.
    if (workflow_job_active(workflow_id, step_id)) {
      throw WorkflowError("The worker is still running or cancelling; wait until it has been reaped.");
    }
    if (status == "interrupted" && handle_kind(*step) == "effect") {
      throw WorkflowError(
          "An interrupted UI action needs fresh app_read and a new operationId using current state; its old action "
          "will not replay.");
    }
    transaction([&] {
      (*step)["retryAdmitted"] = true;
      save_step(session.workspace, workflow_id, *step);
    });
    return read(session_id, workflow_id);
  }
  return read(session_id, workflow_id);
}

// Attaches a workflow to this session and host without queueing work. The order matters: read
// first settles jobs that have ended, then the host and each unfinished step are checked, and the
// attachment is written last, so a refusal leaves the previous attachment in place. begin ends
// here as well, for new and repeated requests alike.
Json WorkflowStore::resume(Session& session, const std::string& workflow_id) {
  read(session.id, workflow_id);
  std::string text;
  std::string stored_scope;
  std::optional<Json> record = load_raw(session.workspace, workflow_id, &stored_scope, &text);
  if (!record || stored_scope != scope(session)) throw WorkflowError("Workflow unavailable in this conversation.");
  const Json& attached = (*record)["attachedHost"];
  if (attached.is_object() && attached.value("host", "") != host_["host"] && alive(attached)) {
    throw WorkflowError(HOST_ALIVE);
  }
  if ((*record)["status"] == "cancelled") {
    throw WorkflowError(
        "This workflow was cancelled. It will not resume or replay automatically; a new explicit goal may reuse its "
        "completed receipts.");
  }
  for (Json step : steps(session.workspace, workflow_id)) {
    if (terminal_status(step.value("status", ""))) continue;
    const std::string kind = handle_kind(step);
    std::optional<std::pair<std::string, std::string>> live;  // (session id, status)
    if (kind == "job") {
      const auto job = service_.jobs.find(handle_id(step));
      if (job != service_.jobs.end()) live.emplace(job->second.session_id, job->second.record.value("status", ""));
    } else if (kind == "effect") {
      const auto effect = service_.effects.find(handle_id(step));
      if (effect != service_.effects.end()) live.emplace(effect->second.session_id, effect->second.status);
    }
    // Work found live under another session blocks the resume while it is queued, running,
    // cancelling or pending. In any other status the step is left as it is, and so is a step whose
    // work is live in this session.
    if (live && live->first != session.id) {
      const std::string& status = live->second;
      if (status == "queued" || status == "running" || status == "cancelling" || status == "pending") {
        throw WorkflowError("This workflow still has work in its other session. Read it there or wait for completion.");
      }
      continue;
    }
    if (live) continue;
    // No live job or effect matches the step here. If its recorded host is alive, the work may
    // still be going on, so the resume is refused; otherwise the step becomes interrupted, which
    // retry accepts unless the step is an effect.
    if (alive(step["host"])) throw WorkflowError(HOST_ALIVE);
    transaction([&] {
      step["status"] = "interrupted";
      step["checkpoint"] = INTERRUPTED;
      save_step(session.workspace, workflow_id, step);
    });
  }
  Json attaching = *record;
  attaching["attachedHost"] = host_;
  transaction([&] {
    // Compare-and-swap on the whole document: the row changes only if it still holds the text read
    // above. If another writer changed it in between, no row matches, exec returns 0 and the
    // exception stops the attachment before session.workflow_id is set.
    SQLite::Statement q(service_.db().connection(),
                        "UPDATE research_workflows SET document = ? WHERE workspace = ? AND id = ? AND document = ?");
    q.bind(1, encoded(attaching));
    q.bind(2, session.workspace);
    q.bind(3, workflow_id);
    q.bind(4, text);
    if (q.exec() == 0) throw WorkflowError("Workflow changed concurrently; read progress before attaching.");
  });
  session.workflow_id = workflow_id;
  return read(session.id, workflow_id);
}

// Returns the progress, but first brings the stored state up to date: unfinished job steps whose
// job has ended are settled through job_finished. A call can therefore write to the database. The
// result of the first load is discarded; it is made for its checks alone.
Json WorkflowStore::read(const std::string& session_id, const std::string& workflow_id) {
  std::lock_guard guard(service_.lock());
  Session& session = session_of(session_id);
  (void)load(session, workflow_id);
  for (const Json& step : steps(session.workspace, workflow_id)) {
    if (terminal_status(step.value("status", "")) || handle_kind(step) != "job") continue;
    const std::string job_id = handle_id(step);
    const std::string operation = step["operationId"].get<std::string>();
    if (std::optional<Json> document = completed_job(session.workspace, job_id)) {
      job_finished(session.workspace, workflow_id, operation, *document);
      continue;
    }
    // The live entry is the fallback when no stored completed job is found. It counts only if it
    // belongs to this workspace and has ended; a queued or running job leaves the step unfinished.
    const auto job = service_.jobs.find(job_id);
    if (job == service_.jobs.end() || job->second.record.value("workspace", "") != session.workspace) continue;
    const std::string status = job->second.record.value("status", "");
    if (status == "complete" || status == "error" || status == "cancelled") {
      job_finished(session.workspace, workflow_id, operation, job->second.record);
    }
  }
  // Loaded again, since job_finished may have changed both the record and the steps.
  Json record = load(session, workflow_id);
  const std::vector<Json> all = steps(session.workspace, workflow_id);
  Json document = progress(session, record, all);
  const Json outcome = member_or_null(document, "outcome");
  if (outcome.is_object()) {
    const Json display = member_or_null(outcome, "chartDisplay");
    // A run shown on the chart can close the workflow only when each step has ended and nothing
    // has superseded the result. displayed makes further checks and may decline, so the status is
    // read back from the store instead of being assumed.
    const bool settled = std::all_of(all.begin(), all.end(),
                                     [](const Json& s) { return terminal_status(s.value("status", "")); });
    if (display.is_object() && display.value("status", "") == "applied" && !record.contains("resultSupersededBy") &&
        settled) {
      displayed(session.workspace, outcome["jobId"].get<std::string>());
      document["status"] = load(session, workflow_id)["status"];
    }
  }
  return document;
}

// Builds the reply on a copy of the record, so steps, limits and outcome are added without being
// stored. The outcome appears when latestRunId names a run that completed_job can find; members
// the job lacks are null in it.
Json WorkflowStore::progress(const Session& session, const Json& record, const std::vector<Json>& all) {
  Json document = record;
  document["steps"] = Json::array();
  for (const Json& step : all) document["steps"].push_back(step);
  document["limits"] = Json{{"correctiveCompilations", MAX_CORRECTIVE_COMPILATIONS},
                            {"dataRepairRounds", MAX_DATA_REPAIR_ROUNDS},
                            {"steps", MAX_WORKFLOW_STEPS}};
  document["resumeQueuesWork"] = false;
  document["activeInSession"] = session.workflow_id == record["workflowId"].get<std::string>();
  document["engineChanged"] = record.value("engineSha256", "") != engine_sha256();
  const auto run = record.find("latestRunId");
  if (run != record.end() && run->is_string()) {
    if (std::optional<Json> job = completed_job(session.workspace, run->get<std::string>())) {
      Json outcome = Json::object();
      for (const char* key : {"jobId", "source", "dataSelection", "rangeSelection", "backtestSettings",
                              "strategyInputs", "streamContextRefs", "chartDisplay", "strategyReview"}) {
        outcome[key] = member_or_null(*job, key);
      }
      const Json result = member_or_null(*job, "result");
      const Json inner = member_or_null(result, "result");
      outcome["metrics"] = member_or_null(inner, "metrics");
      outcome["diagnostics"] = member_or_null(inner, "strategyDiagnostics");
      outcome["currentDisplayRequiresFreshAppRead"] = true;
      const Json meta = member_or_null(result, "meta");
      outcome["effectiveInputs"] = member_or_null(meta, "inputs");
      outcome["strategyName"] = member_or_null(meta, "name");
      outcome["superseded"] = record.contains("resultSupersededBy");
      document["outcome"] = std::move(outcome);
    }
  }
  return document;
}

// Turns the service's answer to an admitted step into the step's state. The tests run in order, so
// a permission request wins even if the answer also has an id, and jobId comes before effectId. A
// jobId leaves the step running with a job handle; an answer with none of the known ids, even a
// non-object, completes it at once. An unknown session or step is ignored.
void WorkflowStore::accepted(const std::string& session_id, const WorkflowRef& ref, const std::string&,
                             const Json& answer) {
  std::lock_guard guard(service_.lock());
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return;
  const std::string workspace = found->second.workspace;
  std::optional<Json> step = load_step(workspace, ref.workflow_id, ref.operation_id);
  if (!step) return;
  std::optional<Json> record = load_raw(workspace, ref.workflow_id);
  const bool object = answer.is_object();
  Json& s = *step;
  // Drops what an earlier attempt left, so a branch that sets just one of the two members does not
  // keep a stale other.
  s.erase("handle");
  s.erase("response");
  if (object && answer.value("status", "") == "permission_required") {
    s["status"] = "waiting_permission";
    s["response"] = answer;
  } else if (object && answer.contains("jobId")) {
    s["status"] = "running";
    s["handle"] = Json{{"kind", "job"}, {"id", answer["jobId"]}};
    s["response"] = answer;
  } else if (object && (answer.contains("effectId") || answer.contains("actionId"))) {
    const Json id = answer.contains("effectId") ? answer["effectId"] : answer["actionId"];
    s["status"] = "awaiting_ack";
    s["handle"] = Json{{"kind", "effect"}, {"id", id}};
    s["response"] = answer;
    if (id.is_string()) {
      const auto effect = service_.effects.find(id.get<std::string>());
      // Ties the live effect to the step; effect_finished returns without recording anything if
      // this link is missing.
      if (effect != service_.effects.end()) effect->second.workflow_step = ref;
    }
  } else if (object && answer.contains("scriptId")) {
    s["status"] = "complete";
    s["handle"] = Json{{"kind", "source"}, {"id", answer["scriptId"]}, {"revision", member_or_null(answer, "revision")}};
  } else {
    s["status"] = "complete";
    s["response"] = answer;
  }
  transaction([&] {
    save_step(workspace, ref.workflow_id, s);
    if (record) {
      (*record)["phases"][s["phase"].get<std::string>()] =
          Json{{"status", s["status"]}, {"operationId", ref.operation_id}};
      save(workspace, *record);
    }
  });
}

// Completes the step with a source handle, and records the phase as conversion whatever phase the
// step itself names.
void WorkflowStore::source_created(const std::string& session_id, const WorkflowRef& ref,
                                   const std::string& script_id, std::int64_t revision) {
  std::lock_guard guard(service_.lock());
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return;
  const std::string workspace = found->second.workspace;
  std::optional<Json> step = load_step(workspace, ref.workflow_id, ref.operation_id);
  if (!step) return;
  (*step)["status"] = "complete";
  (*step)["handle"] = Json{{"kind", "source"}, {"id", script_id}, {"revision", revision}};
  save_step(workspace, ref.workflow_id, *step);
  if (std::optional<Json> record = load_raw(workspace, ref.workflow_id)) {
    (*record)["phases"]["conversion"] = Json{{"status", "complete"}, {"operationId", ref.operation_id}};
    save(workspace, *record);
  }
}

// Limits the message to MAX_CHECKPOINT_CHARS: valid UTF-8 goes through text::substring, other
// input through std::string::substr, which counts bytes. No compilerFailure is passed on, so a
// compile step that fails here leaves the compile repair flag as it was.
void WorkflowStore::failed(const std::string& session_id, const WorkflowRef& ref, const std::string& message) {
  std::lock_guard guard(service_.lock());
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return;
  const std::string cut = text::is_valid_utf8(message) ? text::substring(message, 0, MAX_CHECKPOINT_CHARS)
                                                 : message.substr(0, MAX_CHECKPOINT_CHARS);
  terminal(found->second.workspace, ref.workflow_id, ref.operation_id, "failed", Json{{"checkpoint", cut}});
}

void WorkflowStore::cancelled(const std::string& session_id, const WorkflowRef& ref, const std::string& checkpoint) {
  std::lock_guard guard(service_.lock());
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return;
  terminal(found->second.workspace, ref.workflow_id, ref.operation_id, "cancelled", Json{{"checkpoint", checkpoint}});
}

// Gives the reason why work for this workflow must not go ahead, or no value when these checks
// find none. A WorkflowError from the lookup becomes such a reason instead of reaching the caller.
std::optional<std::string> WorkflowStore::refusal(const std::string& session_id, const WorkflowRef& ref) {
  std::lock_guard guard(service_.lock());
  try {
    const Json record = load(session_of(session_id), ref.workflow_id);
    if (record["status"] == "cancelled") return std::string(CANCELLED_PERMISSION);
  } catch (const WorkflowError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The shared last stage of a step's end: details are merged over the step's members, the repair
// state is updated, the phase takes the new status, and step and record are saved in one
// transaction. Callers pass extra facts through details, as job_finished does with
// compilerFailure.
void WorkflowStore::terminal(const std::string& workspace, const std::string& workflow_id,
                             const std::string& operation_id, const std::string& status, const Json& details) {
  std::lock_guard guard(service_.lock());
  std::optional<Json> step = load_step(workspace, workflow_id, operation_id);
  if (!step) return;
  Json& s = *step;
  s["status"] = status;
  for (const auto& [key, value] : details.items()) s[key] = value;
  std::optional<Json> record = load_raw(workspace, workflow_id);
  if (record) {
    Json& r = *record;
    const std::string phase = s.value("phase", "");
    const bool failure = status == "failed";
    // Completion clears the flag, a failure marked compilerFailure sets it, and transport failures
    // or cancellations leave it alone. The source digest is listed once: two failures of the same
    // source leave one entry, and a null digest is not listed.
    if (phase == "compile" && (status == "complete" || details.value("compilerFailure", false))) {
      r["compileRepairNeeded"] = failure;
      if (failure && !s["sourceSha256"].is_null() &&
          std::find(r["failedCompileSources"].begin(), r["failedCompileSources"].end(), s["sourceSha256"]) ==
              r["failedCompileSources"].end()) {
        r["failedCompileSources"].push_back(s["sourceSha256"]);
      }
    }
    // A data step that failed without a handle does not count as a failed request. With one, its
    // fingerprint is remembered once, so repeats add nothing.
    if (phase == "data" && (status == "complete" || s.contains("handle"))) {
      r["dataRepairNeeded"] = failure;
      if (failure && std::find(r["failedDataRequests"].begin(), r["failedDataRequests"].end(), s["fingerprint"]) ==
                         r["failedDataRequests"].end()) {
        r["failedDataRequests"].push_back(s["fingerprint"]);
      }
    }
    r["phases"][phase] = Json{{"status", status}, {"operationId", operation_id}};
  }
  transaction([&] {
    save_step(workspace, workflow_id, s);
    if (record) save(workspace, *record);
  });
}

// Translates a job's end into the step's: complete, cancelled and error become complete, cancelled
// and failed, and any other status returns without a change. A backtest goes on to update the
// workflow's latest run and its need for data.
void WorkflowStore::job_finished(const std::string& workspace, const std::string& workflow_id,
                                 const std::string& operation_id, const Json& job) {
  std::lock_guard guard(service_.lock());
  const std::string job_status = job.value("status", "");
  std::string status;
  if (job_status == "complete") {
    status = "complete";
  } else if (job_status == "cancelled") {
    status = "cancelled";
  } else if (job_status == "error") {
    status = "failed";
  } else {
    return;
  }
  const Json error_value = member_or_null(job, "error");
  const std::string error = error_value.is_string() ? error_value.get<std::string>() : "";
  const std::string kind = job.value("kind", "");
  const std::string job_id = job.value("jobId", "");
  Json details = Json::object();
  details["checkpoint"] = error;
  details["jobId"] = job_id;
  details["handle"] = Json{{"kind", "job"}, {"id", job_id}};
  // A compile job that ends in error with the text "Worker exited" gives false here, so terminal
  // asks for no repair; an error matching none of the transport phrases gives true.
  details["compilerFailure"] = kind == "compile" && status == "failed" && !transport_failure(error);
  terminal(workspace, workflow_id, operation_id, status, details);

  if (kind != "backtest") return;
  const Json result = member_or_null(job, "result");
  const Json coverage = member_or_null(result, "historyCoverage");
  const bool insufficient = coverage.is_object() && coverage.value("insufficient", false) == true;
  // Loaded after terminal has saved its own changes; a copy taken earlier would write the old
  // phases and repair flags back.
  std::optional<Json> record = load_raw(workspace, workflow_id);
  if (!record) return;
  Json& r = *record;
  bool changed = false;
  // A cancelled workflow stays cancelled, whatever its late job reports.
  if (r["status"] != "cancelled" && (insufficient || error.rfind("Insufficient strategy history", 0) == 0)) {
    r["dataRepairNeeded"] = true;
    r["status"] = "checkpoint";
    r["checkpoint"] = INSUFFICIENT_HISTORY;
    changed = true;
  }
  if (status == "complete") {
    // A run with too little history still becomes the latest run; the flag set above then keeps
    // displayed from completing the workflow. The need for repair is cleared when coverage is
    // reported and sufficient; with no coverage object this branch leaves it unchanged.
    r["latestRunId"] = job_id;
    r.erase("resultSupersededBy");
    if (!insufficient && coverage.is_object()) {
      r["dataRepairNeeded"] = false;
      r.erase("checkpoint");
    }
    changed = true;
  }
  if (changed) transaction([&] { save(workspace, r); });
}

// Ends the step that accepted linked to this effect. An applied effect completes it, a cancelled
// one cancels it, and any other status counts as failed. Market data is summarised for an applied
// effect alone.
void WorkflowStore::effect_finished(const std::string& session_id, const Effect& effect) {
  std::lock_guard guard(service_.lock());
  if (!effect.workflow_step) return;
  const auto found = service_.sessions.find(session_id);
  if (found == service_.sessions.end()) return;
  Json details = Json::object();
  const Json error = member_or_null(effect.record, "error");
  details["checkpoint"] = error.is_string() ? error : Json("");
  details["effectId"] = effect.id;
  const bool applied = effect.status == "applied";
  const Json data = member_or_null(effect.record, "marketData");
  if (applied && data.is_object()) {
    Json receipt = Json::object();
    for (const char* key : {"exchange", "symbol", "bar", "tradingType", "timeframeMs", "historyCoverage"}) {
      receipt[key] = member_or_null(data, key);
    }
    const Json candles = data.contains("candles") && data["candles"].is_array() ? data["candles"] : Json::array();
    // The receipt describes the candles without carrying them: three candles with times 100, 200
    // and 300 give candleCount 3, firstTime 100 and lastTime 300. An empty list gives 0 and two
    // nulls. The times come from the first and last entries as delivered; nothing is sorted here.
    receipt["candleCount"] = candles.size();
    receipt["firstTime"] = candles.empty() ? Json(nullptr) : member_or_null(candles.front(), "time");
    receipt["lastTime"] = candles.empty() ? Json(nullptr) : member_or_null(candles.back(), "time");
    receipt["sha256"] = digest(candles);
    details["dataReceipt"] = std::move(receipt);
  }
  const std::string status = applied ? "complete" : effect.status == "cancelled" ? "cancelled" : "failed";
  terminal(found->second.workspace, effect.workflow_step->workflow_id, effect.workflow_step->operation_id, status,
           details);
}

// Completes the workflow once its run is on the chart. The workflow is found through the job's own
// workflowStep, and a job without a usable reference changes nothing.
void WorkflowStore::displayed(const std::string& workspace, const std::string& job_id) {
  std::lock_guard guard(service_.lock());
  std::optional<Json> job = completed_job(workspace, job_id);
  if (!job) return;
  const std::optional<WorkflowRef> ref = reference_of(member_or_null(*job, "workflowStep"));
  if (!ref) return;
  std::optional<Json> record = load_raw(workspace, ref->workflow_id);
  if (!record) return;
  Json& r = *record;
  // An older run, a cancelled workflow, a superseded result or a pending data repair must not
  // close the workflow. For example, once latestRunId names a second run, the display of the first
  // is ignored.
  if (r.value("latestRunId", "") != job_id || r["status"] == "cancelled" || r.contains("resultSupersededBy") ||
      r.value("dataRepairNeeded", false)) {
    return;
  }
  r["phases"]["display"] =
      Json{{"status", "complete"}, {"runId", job_id}, {"acknowledgedAt", service_.clock().wall()}};
  r["status"] = "complete";
  transaction([&] { save(workspace, r); });
}

}  // namespace vexlo::agent

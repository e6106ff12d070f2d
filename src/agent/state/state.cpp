/*
 * Answers the owner's reads of a session or workspace and takes the owner's acknowledgements of
 * effects and backtest charts. Reads merge live jobs and effects in memory with stored jobs, chart
 * documents and audit rows from SQLite. Session routes find their workspace through `require`,
 * while workspace routes derive its key from the owner and a given name. For chart and market
 * effects the status, the workflow notice and the audit row are handled inside one transaction,
 * and a failure restores the effect. The entry points take the service lock, except
 * `workspace_jobs` and `effect_record`, which take none.
 */
#include "agent/state/state.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "agent/errors.h"
#include "agent/jobs/jobs.h"
#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/text.h"
#include "market/snapshots/saved_visual.h"
#include "oxle/context_store.h"
#include "oxle/engine_identity.h"
#include "worker/capture/decision_receipts.h"
#include "worker/capture/saved_profile.h"
#include "worker/studies/account_visual.h"
#include "worker/studies/study_services.h"

namespace vexlo::agent {
namespace {

bool terminal_job(const Json& record) {
  const Json& status = member(record, "status");
  return status == "complete" || status == "error" || status == "cancelled";
}

// The value errors of the verifier, pager and profile builder reach the
// owner's routes as refusals with their own text.
template <typename F>
Json refusing(F&& body) {
  // Only InvalidInputError is converted, keeping its text. An ActionError passes unchanged, and
  // any other exception also leaves as it is.
  try {
    return body();
  } catch (const ActionError&) {
    throw;
  } catch (const InvalidInputError& e) {
    throw ActionError(e.what());
  }
}

// The text must be valid UTF-8 before its length is measured. An empty name, an overlong one and a
// value that is not a string all get the same message. It uses no service state, so callers run it
// before taking the lock.
std::string named_workspace(const std::string& owner, const Json& name) {
  if (!name.is_string()) throw ActionError("Invalid workspace");
  const std::string& text = name.get_ref<const std::string&>();
  if (!text::is_valid_utf8(text)) throw ActionError("Invalid workspace");
  const std::size_t length = text::length(text);
  if (length < 1 || length > MAX_WORKSPACE_NAME) throw ActionError("Invalid workspace");
  return workspace_key(owner, text);
}

// Both workspace and id must match, so a job stored under another workspace counts as absent and
// gives an empty result.
std::optional<Json> stored_job(ActionService& service, const std::string& workspace, const std::string& job_id) {
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ? AND id = ?");
  q.bind(1, workspace);
  q.bind(2, job_id);
  if (!q.executeStep()) return std::nullopt;
  return parse_json(q.getColumn(0).getString());
}

// Null is the lookup's sign for no document, turned into a refusal here so that callers can rely
// on having one.
Json require_chart_document(ActionService& service, const std::string& workspace, const std::string& job_id) {
  Json document = find_chart_document(service, workspace, job_id);
  if (document.is_null()) throw ActionError(NO_CHART_SNAPSHOT);
  return document;
}

// An older run's chart document names no code; its run metadata does, and is
// trusted only when that code is the source the run's identity names.
void fill_older_visual(Json& visual, const Json& job) {
  const Json& answer = member(job, "result");
  const Json& meta = member(answer, "meta");
  const Json& code = member(meta, "code");
  // Without code in the metadata nothing can be filled in, and the visual stays as stored.
  if (!code.is_string()) return;
  const Json& source_sha = member(member(member(answer, "result"), "executionIdentity"), "sourceSha256");
  // The code must hash to the SHA-256 recorded in the execution identity. A missing or different
  // hash leaves the visual untouched, so a chart is not shown beside source that did not produce
  // it.
  if (!source_sha.is_string() || sha256_hex(code.get_ref<const std::string&>()) != source_sha) return;
  for (const char* key : {"code", "libraries", "streamCandles", "streamContextRefs"}) {
    // Only keys the metadata has are copied; the others stay as they were in the visual.
    if (meta.contains(key)) visual[key] = meta[key];
  }
  try {
    const Json& libraries = member(visual, "libraries");
    // A script that needs account history is marked as having no saved plots, with the reason for
    // the owner. Libraries that are not an object are passed as null.
    if (worker::requires_account_history(code.get<std::string>(), libraries.is_object() ? libraries : Json())) {
      visual["savedRunVisualStatus"] = "unavailable";
      visual["savedRunVisualReason"] = OLDER_RUN_NO_PLOTS;
    }
  } catch (const InvalidInputError&) {
    // A script this build no longer reads still shows its stored chart.
  }
}

// The live record of this session's job, else the workspace's stored one.
Json job_view(ActionService& service, const Session& session, const std::string& job_id) {
  const auto it = service.jobs.find(job_id);
  // A live job of another session is skipped here, but its stored document can still be found
  // through the shared workspace below.
  if (it != service.jobs.end() && it->second.session_id == session.id) return public_job_view(it->second.record);
  std::optional<Json> stored = stored_job(service, session.workspace, job_id);
  if (!stored) throw ActionError("Job unavailable");
  return std::move(*stored);
}

// The charts row of an applied chart update: revision expected + 1.
void raise_chart_revision(ActionService& service, const std::string& workspace, const Json& target,
                          const Json& expected) {
  // Throwing here, inside the transaction of `acknowledged`, rolls it back and leaves the effect
  // pending.
  if (!target.is_string() || !expected.is_number_integer()) throw ActionError("Chart action unavailable");
  SQLite::Statement q(service.db().connection(),
                      "INSERT INTO charts (workspace, target, revision) VALUES (?, ?, ?)"
                      " ON CONFLICT (workspace, target) DO UPDATE SET revision = excluded.revision");
  q.bind(1, workspace);
  q.bind(2, target.get<std::string>());
  // An expected revision of 4 stores 5, whether the row is new or already there.
  q.bind(3, expected.get<std::int64_t>() + 1);
  q.exec();
}

// Runs `body` in the connection's transaction; a failure rolls it back and
// restores the effect, so a refused or unstored acknowledgement changes nothing.
template <typename F>
void acknowledged(ActionService& service, Effect& effect, F&& body) {
  // The copy is taken before the body runs, because the bodies write the status and error straight
  // into the effect in the table.
  const Effect before = effect;
  AgentDatabase& db = service.db();
  // Begun outside the try block: if it throws, nothing has changed yet and there is no transaction
  // to roll back.
  db.begin_write();
  try {
    body();
    // The commit is inside the try block, so a failed commit restores the effect just like a
    // failure in the body.
    db.commit();
  } catch (...) {
    // An error from the rollback is swallowed, so the effect is still restored and the caller gets
    // the first exception.
    try {
      db.rollback();
    } catch (const std::exception&) {
    }
    effect = before;
    throw;
  }
}

}  // namespace

Json effect_record(const Effect& effect) {
  Json out = Json::object();
  out["id"] = effect.id;
  out["sessionId"] = effect.session_id;
  // A chart update is written without a kind, which is how a reader tells it from market and app
  // effects.
  if (!effect.kind.empty() && effect.kind != "chart") out["kind"] = effect.kind;
  if (effect.record.is_object()) {
    for (auto it = effect.record.begin(); it != effect.record.end(); ++it) out[it.key()] = it.value();
  }
  // Written after the record's fields, so the effect's own status wins over a field of the same
  // name. The id, session and kind are written before them and would give way.
  out["status"] = effect.status;
  if (effect.workflow_step) out["workflowStep"] = effect.workflow_step->to_json();
  return out;
}

// Lists the stored jobs newest first, with live records in place of their stored ones, then the
// remaining live jobs. With C, B, A stored and B, D live the result is C, live B, A, D. It takes
// no lock itself, so the caller must hold the service lock.
Json workspace_jobs(ActionService& service, const std::string& session_id) {
  const Session& session = service.sessions.at(session_id);
  std::vector<const std::pair<const std::string, JobEntry>*> live;
  for (const auto& item : service.jobs) {
    if (item.second.session_id == session_id) live.push_back(&item);
  }
  // Sorting by sequence fixes the order of the live jobs appended at the end, whatever order the
  // job table iterates in.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto* a, const auto* b) { return a->second.sequence < b->second.sequence; });
  std::vector<bool> placed(live.size(), false);
  // Marks the job as placed while building its view, so the last loop does not list it twice.
  const auto live_view = [&](std::size_t i) {
    placed[i] = true;
    Json view = public_job_view(live[i]->second.record);
    view["historical"] = false;
    return view;
  };
  Json jobs = Json::array();
  SQLite::Statement q(service.db().connection(),
                      "SELECT id, document FROM completed_jobs WHERE workspace = ?"
                      " ORDER BY completed DESC, rowid DESC LIMIT ?");
  q.bind(1, session.workspace);
  q.bind(2, static_cast<std::int64_t>(STATE_STORED_JOBS));
  while (q.executeStep()) {
    // A live job takes its stored document's place; that document is never parsed.
    const char* id = q.getColumn(0).getText();
    // The id is compared right away, because its pointer belongs to the current row and does not
    // outlive the next step of the statement.
    const auto same = std::find_if(live.begin(), live.end(), [&](const auto* item) { return item->first == id; });
    if (same != live.end()) {
      jobs.push_back(live_view(static_cast<std::size_t>(same - live.begin())));
      continue;
    }
    Json document = parse_json(q.getColumn(1).getString());
    // A stored document that is not an object cannot take the flag and is listed as it is.
    if (document.is_object()) document["historical"] = true;
    jobs.push_back(std::move(document));
  }
  // These live jobs had no row among those read: they are unfinished, not stored yet, or older
  // than the limit reaches.
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!placed[i]) jobs.push_back(live_view(i));
  }
  return jobs;
}

Json state(ActionService& service, const std::string& session_id, const std::string& owner) {
  std::lock_guard guard(service.lock());
  Session& session = service.require(session_id, owner, std::nullopt);
  Json out = Json::object();
  // Both conditions are needed: the session must have workspace access and the service must hold
  // the workspace as trusted.
  out["workspaceTrusted"] = session.workspace_access && service.workspace_trusted(session);
  Json permissions = Json::array();
  for (const Permission& p : service.pending) {
    if (p.session_id == session_id) permissions.push_back(p.owner_view());
  }
  out["permissions"] = std::move(permissions);
  Json effects = Json::array();
  for (const auto& [id, effect] : service.effects) {
    if (effect.session_id != session_id) continue;
    Json record = effect_record(effect);
    // Removed from the copy only. The effect in the table keeps its workspace key and market data
    // for the acknowledgement and other readers.
    record.erase("workspace");
    record.erase("marketData");
    effects.push_back(std::move(record));
  }
  out["effects"] = std::move(effects);
  out["jobs"] = workspace_jobs(service, session_id);
  // Descending order with the limit selects the latest rows, so the list runs from newest to
  // oldest.
  SQLite::Statement q(service.db().connection(),
                      "SELECT sequence, event, detail FROM audit WHERE session = ? ORDER BY sequence DESC LIMIT ?");
  q.bind(1, session_id);
  q.bind(2, static_cast<std::int64_t>(STATE_AUDIT_ROWS));
  Json audit = Json::array();
  while (q.executeStep()) {
    Json row = Json::object();
    row["sequence"] = q.getColumn(0).getInt64();
    row["event"] = q.getColumn(1).getString();
    row["detail"] = parse_json(q.getColumn(2).getString());
    audit.push_back(std::move(row));
  }
  out["audit"] = std::move(audit);
  return out;
}

// Returns null when there is no row. An older document is completed from its stored job in the
// returned copy only; the row is not rewritten.
Json find_chart_document(ActionService& service, const std::string& workspace, const std::string& job_id) {
  // Callers in this file already hold this lock when they get here, so it has to be one that the
  // same thread can take again.
  std::lock_guard guard(service.lock());
  Json document;
  {
    // The inner block ends this statement before the stored job is queried on the same connection.
    SQLite::Statement q(service.db().connection(),
                        "SELECT document FROM agent_backtest_charts WHERE workspace = ? AND id = ?");
    q.bind(1, workspace);
    q.bind(2, job_id);
    if (!q.executeStep()) return Json();
    document = parse_json(q.getColumn(0).getString());
  }
  const auto visual = document.is_object() ? document.find("runVisual") : document.end();
  // Only a visual that lacks `code` is filled in, so a document that names its code is never
  // overridden.
  if (visual != document.end() && visual->is_object() && !visual->contains("code")) {
    if (std::optional<Json> job = stored_job(service, workspace, job_id)) fill_older_visual(*visual, *job);
  }
  return document;
}

Json backtest_chart(ActionService& service, const std::string& session_id, const std::string& owner,
                    const std::string& job_id) {
  std::lock_guard guard(service.lock());
  const Session& session = service.require(session_id, owner, std::nullopt);
  return require_chart_document(service, session.workspace, job_id);
}

Json workspace_backtest_chart(ActionService& service, const std::string& owner, const Json& workspace_name,
                              const std::string& job_id) {
  const std::string workspace = named_workspace(owner, workspace_name);
  std::lock_guard guard(service.lock());
  return require_chart_document(service, workspace, job_id);
}

// Returns one slice of a run's saved account plots. The chart document supplies the reference,
// code, inputs and libraries, the stored job supplies the run result, and the slice is cut from
// the bundle made of both.
Json workspace_backtest_visual(ActionService& service, const std::string& owner, const Json& workspace_name,
                               const std::string& job_id, const Json& identity, const Json& offset,
                               const Json& limit) {
  const std::string workspace = named_workspace(owner, workspace_name);
  std::lock_guard guard(service.lock());
  const Json chart = require_chart_document(service, workspace, job_id);
  const Json& visual = member(chart, "runVisual");
  const Json& ref = member(visual, "savedRunVisualRef");
  // The caller's identity must equal the one in the stored reference, so slices fetched one after
  // another belong to the same saved plots. A missing reference gets the same refusal as a changed
  // one.
  if (!ref.is_object() || !identity.is_string() || member(ref, "identity") != identity) {
    throw ActionError("Saved account plot identity is unavailable or changed");
  }
  const std::optional<Json> job = stored_job(service, workspace, job_id);
  if (!job) throw ActionError("Saved account plots are unavailable");
  return refusing([&] {
    const Json& code = member(visual, "code");
    Json bundle = Json::object();
    bundle["ref"] = ref;
    // The visual is built from the run result and the chart's candles on each request. Code that
    // is not a string is passed as none.
    bundle["visual"] = worker::require_saved_run_visual(
        member(member(*job, "result"), "result"), member(chart, "candles"),
        code.is_string() ? std::optional<std::string_view>(code.get_ref<const std::string&>()) : std::nullopt);
    const Json& inputs = member(visual, "inputs");
    const Json& libraries = member(visual, "libraries");
    // Inputs and libraries that are missing or malformed become empty objects, so the bundle has
    // the same shape for every run.
    bundle["requestedInputs"] = inputs.is_object() ? inputs : Json::object();
    bundle["libraries"] = libraries.is_object() ? libraries : Json::object();
    return market::snapshots::saved_visual_slice(bundle, offset, limit);
  });
}

Json workspace_backtest_inspection(ActionService& service, const std::string& owner, const Json& workspace_name,
                                   const std::string& job_id, const Json& identity, const Json& offset,
                                   const Json& limit) {
  const std::string workspace = named_workspace(owner, workspace_name);
  std::lock_guard guard(service.lock());
  const Json chart = require_chart_document(service, workspace, job_id);
  const std::optional<Json> job = stored_job(service, workspace, job_id);
  if (!job) throw ActionError("Recorded inspection is unavailable");
  // An identity that is not a string is passed on as empty text. Offset and limit go to the pager
  // as received, and its InvalidInputError comes back as an ActionError.
  return refusing([&] {
    return worker::inspection_page(member(member(*job, "result"), "result"), member(chart, "candles"),
                                   identity.is_string() ? identity.get<std::string>() : std::string(), offset,
                                   limit);
  });
}

Json workspace_backtest_profile_request(ActionService& service, const std::string& owner,
                                        const Json& workspace_name, const std::string& job_id,
                                        const std::string& identity, const std::filesystem::path& context_root) {
  const std::string workspace = named_workspace(owner, workspace_name);
  std::lock_guard guard(service.lock());
  const Json chart = require_chart_document(service, workspace, job_id);
  std::optional<Json> job = stored_job(service, workspace, job_id);
  if (!job) throw ActionError("Recorded run is unavailable in this owner workspace");
  // A copy, because the run's metadata is added under `strategy` below and the job document must
  // stay as loaded. A result that is not an object is replaced by an empty one so that the key can
  // be set.
  Json result = member(member(*job, "result"), "result");
  if (!result.is_object()) result = Json::object();
  result["strategy"] = member(member(*job, "result"), "meta");
  // The profile builder gets the engine identity, the receipt decoder and the merging of context
  // references as callbacks, which ties it to no particular context folder.
  worker::SavedRunServices services;
  services.engine_identity = [] { return oxle::engine_identity(); };
  services.decode = [](const Json& receipt, const Json& run, const Json& rows) {
    return worker::decode_inspection(receipt, run, rows);
  };
  // The lambda owns its context store, so the store lives as long as the callback does.
  services.merge_context_refs = [store = oxle::ContextStore(context_root)](const Json& contexts, const Json& refs) {
    return store.merge_context_refs(contexts, refs);
  };
  return refusing([&] { return worker::saved_profile_request(result, member(chart, "candles"), identity, services); });
}

Json ack_backtest_chart(ActionService& service, const std::string& session_id, const std::string& owner,
                        const std::string& job_id, bool success) {
  std::lock_guard guard(service.lock());
  const Session& session = service.require(session_id, owner, std::nullopt);
  const Json chart = require_chart_document(service, session.workspace, job_id);
  // Throws when the job is neither live in this session nor stored, before anything is changed.
  Json view = job_view(service, session, job_id);
  // A target already shown for this job is kept; the chart document's target is used only when
  // there is none.
  const Json& shown = member(member(view, "chartDisplay"), "target");
  const Json display{{"status", success ? "applied" : "available"},
                     {"target", shown.is_null() ? member(chart, "target") : shown}};

  JobEntry* live = nullptr;
  const auto it = service.jobs.find(job_id);
  // Matched by workspace and not by session, so a job running in another session of the same
  // workspace is found too. `job_view` would have given its stored document or refused.
  if (it != service.jobs.end() && member(it->second.record, "workspace") == session.workspace) live = &it->second;
  // A running job has no stored row yet; its final record carries the display.
  const bool store = live == nullptr || terminal_job(live->record);
  // The live record replaces the view found above, since it is the current one.
  if (live != nullptr) view = public_job_view(live->record);
  view["chartDisplay"] = display;

  AgentDatabase& db = service.db();
  db.begin_write();
  try {
    if (store) {
      SQLite::Statement update(db.connection(),
                               "UPDATE completed_jobs SET document = ? WHERE workspace = ? AND id = ?");
      update.bind(1, encoded(view));
      update.bind(2, session.workspace);
      update.bind(3, job_id);
      if (update.exec() == 0) {
        SQLite::Statement insert(db.connection(),
                                 "INSERT INTO completed_jobs (workspace, id, completed, document) VALUES (?, ?, ?, ?)");
        insert.bind(1, session.workspace);
        insert.bind(2, job_id);
        insert.bind(3, service.clock().wall());
        insert.bind(4, encoded(view));
        insert.exec();
      }
    }
    service.audit(session_id, success ? "backtest.chart_applied" : "backtest.chart_deferred",
                  Json{{"jobId", job_id}});
  } catch (...) {
    try {
      db.rollback();
    } catch (const std::exception&) {
    }
    throw;
  }
  // Reached only when the block above did not throw, so a failure leaves the live record's display
  // as it was.
  if (live != nullptr) live->record["chartDisplay"] = display;
  if (success) service.workflows().displayed(session.workspace, job_id);
  return display;
}

// Dispatches on the effect's kind: app effects go to the installed handler, market effects call
// theirs on success only, and the rest are chart updates. Returns the resulting status, or the
// handler's answer for an app effect.
Json ack_chart(ActionService& service, const std::string& session_id, const std::string& owner,
               const std::string& effect_id, const EffectAcknowledgement& acknowledgement) {
  std::lock_guard guard(service.lock());
  Session& session = service.require(session_id, owner, std::nullopt);
  const auto found = service.effects.find(effect_id);
  // An effect of another session gets the same message as an unknown id.
  if (found == service.effects.end() || found->second.session_id != session_id) {
    throw ActionError("Chart action unavailable");
  }
  Effect& effect = found->second;
  if (effect.status != "pending") {
    // A repeated acknowledgement: the workflow store hears of it again, nothing else changes.
    service.workflows().effect_finished(session_id, effect);
    // The status already reached is returned, whatever the repeat says: a late "failed" for an
    // applied effect still answers "applied".
    return effect.status;
  }
  if (effect.kind == "app") {
    if (!service.acknowledgers.app) throw ActionError("App actions are unavailable in this host.");
    Json result = service.acknowledgers.app(service, session_id, effect, acknowledgement.success,
                                            acknowledgement.ui_state, acknowledgement.error);
    // The handler may leave the effect pending, and the workflow store is told only once it has
    // reached a final status.
    if (effect.status != "pending") service.workflows().effect_finished(session_id, effect);
    return result;
  }
  if (effect.kind == "market") {
    if (acknowledgement.success) {
      if (!service.acknowledgers.market) throw ActionError("Market selection is unavailable in this host.");
      // Runs before the transaction, so a refusal thrown here sets no status, tells no workflow
      // and writes no audit row.
      service.acknowledgers.market(service, session, effect, acknowledgement.target);
    }
    acknowledged(service, effect, [&] {
      effect.status = acknowledgement.success ? "applied" : "failed";
      if (!acknowledgement.success) {
        const Json& error = member(effect.record, "error");
        // An error text already in the record is kept; the general one fills in only when it is
        // absent or empty.
        if (!error.is_string() || error.get<std::string>().empty()) effect.record["error"] = MARKET_NOT_COMPLETED;
      }
      service.workflows().effect_finished(session_id, effect);
      service.audit(session_id, "chart.market_" + effect.status, Json{{"id", effect.id}});
    });
    return effect.status;
  }
  acknowledged(service, effect, [&] {
    const Json& target = member(effect.record, "target");
    if (acknowledgement.success) {
      // Only an applied update raises the revision; a failed one leaves the chart's row alone.
      raise_chart_revision(service, session.workspace, target, member(effect.record, "expectedChartRevision"));
    }
    // The status is set first because the workflow store is handed the effect and the audit event
    // takes its name from it, such as "chart.applied".
    effect.status = acknowledgement.success ? "applied" : "failed";
    service.workflows().effect_finished(session_id, effect);
    service.audit(session_id, "chart." + effect.status, Json{{"id", effect.id}, {"target", target}});
  });
  return effect.status;
}

}  // namespace vexlo::agent

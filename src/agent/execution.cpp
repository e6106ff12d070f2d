/*
 * Answers an admitted tool call: execute picks the branch for the tool name and either calls an
 * installed service, starts or reads a job, queries the agent database or runs one of the handlers
 * below it. Script changes are written as new revisions in one transaction, while chart changes
 * are queued as pending effects in the service's registry and answered with an effect id to follow
 * up. The handlers work on the service's sessions, jobs and effects without locking for
 * themselves, relying on the lock execute holds for the whole call. A refusal leaves as an
 * ActionError, and the checks that give a specific reason come before the first write.
 */
#include "agent/execution.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "agent/jobs/data_contexts.h"
#include "agent/reference/reference.h"
#include "agent/state/agent_ui.h"
#include "agent/state/state.h"
#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "market/continuous_history.h"
#include "market/public_markets.h"
#include "market/snapshots/research_chart.h"
#include "oxle/conversion.h"
#include "research/alerts/definitions.h"
#include "worker/capture/decision_receipts.h"

namespace vexlo::agent {
namespace {

// Anything but a string becomes empty, so callers treat a missing argument and an empty one alike;
// chart_select relies on this to apply its defaults.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Zero stands for a chart with no stored row, and for a target that is not a string. An upsert of
// a chart not stored yet therefore has to expect revision 0.
std::int64_t chart_revision(ActionService& service, const std::string& workspace, const Json& target) {
  if (!target.is_string()) return 0;
  SQLite::Statement q(service.db().connection(), "SELECT revision FROM charts WHERE workspace = ? AND target = ?");
  q.bind(1, workspace);
  q.bind(2, target.get<std::string>());
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// A job being cancelled still counts as active, because it has not ended yet.
bool active_job(const std::string& status) {
  return status == "queued" || status == "running" || status == "cancelling";
}

// Candles without an integer time are skipped, so the result can be shorter than the candle list.
// In chart_read the coverage is computed from these times, while candleCount counts the candles
// themselves.
std::vector<std::int64_t> times_of(const Json& candles) {
  std::vector<std::int64_t> times;
  if (!candles.is_array()) return times;
  for (const Json& candle : candles) {
    const Json& time = member(candle, "time");
    if (time.is_number_integer()) times.push_back(time.get<std::int64_t>());
  }
  return times;
}

}  // namespace

Execution::Execution(ExecutionServices services) : services_(std::move(services)) {
  // The language reference needs nothing but the packaged files.
  if (!services_.oxle_reference) {
    services_.oxle_reference = [](const std::string&, const std::string&, const Json& arguments) {
      return oxle_reference(arguments);
    };
  }
}

// The lock stays held while installed services and handlers run, so the session reference stays
// usable throughout; the lock is re-entrant, which lets code called from here take it again on
// this thread. The session must be registered: at() throws std::out_of_range otherwise, not an
// ActionError.
Json Execution::execute(ActionService& service, const std::string& session_id, const std::string& tool,
                        const Json& arguments) {
  std::lock_guard guard(service.lock());
  Session& session = service.sessions.at(session_id);
  if (tool == "vexlo_v1_alerts") {
    if (!services_.alerts) throw ActionError("Alert services are unavailable in this host.");
    return services_.alerts(session.owner, arguments);
  }
  if (tool == "vexlo_v1_research") {
    if (!services_.research) throw ActionError("Research services are unavailable in this host.");
    return services_.research(session.owner, arguments);
  }
  if (tool == "vexlo_v1_workflow") {
    if (!services_.workflow) throw ActionError("Research workflows are unavailable in this host.");
    return services_.workflow(session_id, tool, arguments);
  }
  // The arguments are nested under "request" here, unlike compile and backtest jobs, whose
  // arguments lie at the top level of the payload.
  if (tool == "vexlo_v1_context_acquire") {
    return jobs_->start_job(session_id, Json{{"kind", "context"}, {"request", arguments}});
  }
  if (tool == "vexlo_v1_oxle_reference") {
    if (!services_.oxle_reference) throw ActionError("The language reference is unavailable in this host.");
    return services_.oxle_reference(session_id, tool, arguments);
  }
  if (tool == "vexlo_v1_run_inspect") return run_inspect(service, session, arguments);
  static const char* const APP_TOOLS[] = {
      "vexlo_v1_app_read",          "vexlo_v1_app_action_get",      "vexlo_v1_editor_apply",
      "vexlo_v1_panel_open",        "vexlo_v1_runs_list",           "vexlo_v1_run_open",
      "vexlo_v1_study_control",     "vexlo_v1_chart_navigate",      "vexlo_v1_strategy_configure",
      "vexlo_v1_drawing_control",   "vexlo_v1_finder_control",      "vexlo_v1_layout_configure"};
  if (std::find(std::begin(APP_TOOLS), std::end(APP_TOOLS), tool) != std::end(APP_TOOLS)) {
    // An installed handler replaces the built-in one for all the tools in the list. The built-in
    // one gets a job look-up only when a job service is attached.
    if (services_.app_actions) return services_.app_actions(session_id, tool, arguments);
    ui::AppServices app;
    if (jobs_) app.job = [this](const std::string& sid, const std::string& id) { return jobs_->job(sid, id); };
    return ui::execute(service, session_id, session, tool, arguments, app);
  }
  if (tool == "vexlo_v1_chart_select") return chart_select(service, session, arguments);
  if (tool == "vexlo_v1_chart_read") return chart_read(service, session, arguments);
  if (tool == "vexlo_v1_permission_get") {
    const Permission* record = service.find_permission(text_of(member(arguments, "requestId")));
    // An unknown id and another session's id get the same refusal, so the answer does not tell
    // whether such a request exists.
    if (record == nullptr || record->session_id != session_id) throw ActionError("Permission unavailable");
    return record->agent_view();
  }
  if (tool == "vexlo_v1_scripts_list") {
    // The subquery keeps the newest revision of each script: one stored with revisions 1, 2 and 3
    // gives a single row with revision 3 and the name saved with it. The limit cuts in id order,
    // not by age, and the answer does not say that scripts were left out.
    SQLite::Statement q(service.db().connection(),
                        "SELECT r.id, r.revision, r.name FROM revisions r WHERE r.workspace = ? AND r.revision ="
                        " (SELECT MAX(revision) FROM revisions WHERE workspace = r.workspace AND id = r.id)"
                        " ORDER BY r.id LIMIT ?");
    q.bind(1, session.workspace);
    q.bind(2, static_cast<std::int64_t>(MAX_LISTED_SCRIPTS));
    Json scripts = Json::array();
    while (q.executeStep()) {
      scripts.push_back(Json{{"scriptId", q.getColumn(0).getString()},
                             {"revision", q.getColumn(1).getInt64()},
                             {"name", q.getColumn(2).getString()}});
    }
    Json out = Json::object();
    // The key is present only for a session with a chart context; an empty string then means that
    // the context holds no draft text.
    if (!session.chart_context.is_null()) {
      const Json& draft = member(session.chart_context, "draft");
      out["ownerSelectedDraft"] = draft.is_string() ? draft : Json("");
    }
    out["scripts"] = std::move(scripts);
    return out;
  }
  if (tool == "vexlo_v1_script_read") {
    // Without an integer revision the latest one is read.
    const Json& revision = member(arguments, "revision");
    return service.read(session.workspace, text_of(member(arguments, "scriptId")),
                        revision.is_number_integer() ? std::optional<std::int64_t>(revision.get<std::int64_t>())
                                                     : std::nullopt);
  }
  if (tool == "vexlo_v1_script_create" || tool == "vexlo_v1_script_edit") {
    return new_revision(service, session, tool, arguments);
  }
  // These tools work on one exact revision. Its receipt is read here and travels inside the job or
  // effect, so a later edit of the script does not change what was started.
  if (tool == "vexlo_v1_compile" || tool == "vexlo_v1_backtest_start" || tool == "vexlo_v1_chart_upsert") {
    const Json source = service.read(session.workspace, text_of(member(arguments, "scriptId")),
                                     member(arguments, "revision").get<std::int64_t>());
    const Json& refs = member(arguments, "streamContextRefs");
    // References are checked before anything is queued, for jobs and charts alike. The validator's
    // result is not looked at, so it can stop the call only by throwing.
    if (refs.is_object() && !refs.empty()) {
      if (services_.validate_owned_refs) {
        services_.validate_owned_refs(session.workspace, refs);
      } else {
        validate_owned_refs(service, session.workspace, refs);
      }
    }
    if (tool == "vexlo_v1_chart_upsert") return chart_upsert(service, session, source, arguments);
    Json payload{{"kind", tool == "vexlo_v1_compile" ? "compile" : "backtest"}, {"source", source}};
    // Arguments are laid over the payload last, so one called "kind" or "source" would replace the
    // value set above; tool arguments must keep clear of both names.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) payload[it.key()] = it.value();
    return jobs_->start_job(session_id, std::move(payload));
  }
  if (tool == "vexlo_v1_job_get") return jobs_->job(session_id, text_of(member(arguments, "jobId")));
  if (tool == "vexlo_v1_job_cancel") return jobs_->cancel(session_id, text_of(member(arguments, "jobId")));
  if (tool == "vexlo_v1_results_compare") return compare(session_id, arguments);
  throw ActionError("Unknown action");
}

// Saves a script as a new row and leaves earlier revisions untouched. Conflict, limit and
// conversion refusals have to be raised before the transaction begins, because the catch around it
// replaces whatever was thrown with one general message.
Json Execution::new_revision(ActionService& service, Session& session, const std::string& tool,
                             const Json& arguments) {
  SQLite::Database& db = service.db().connection();
  const std::string code = text_of(member(arguments, "code"));
  Json pine = member(arguments, "pineSource");
  std::string script;
  std::int64_t number = 1;
  if (tool == "vexlo_v1_script_create") {
    script = new_random_id();
  } else {
    script = text_of(member(arguments, "scriptId"));
    const Json latest = service.read(session.workspace, script, std::nullopt);
    // The edit must name the revision it was based on. With revision 4 stored, expecting 4 creates
    // revision 5, while expecting 3 is refused, so an edit made from older source cannot silently
    // supersede a newer one.
    if (latest["revision"] != member(arguments, "expectedRevision")) {
      throw ActionError("Revision conflict; read current source before editing");
    }
    number = latest["revision"].get<std::int64_t>() + 1;
    // Without new mappings, a converted script keeps its Pine origin with
    // every aspect unreviewed: an edit may have broken any earlier mapping.
    if (pine.is_null() && latest.contains("conversionReceipt")) {
      pine = Json{{"code", latest["conversionReceipt"]["originalSource"]["code"]}, {"mappings", Json::array()}};
    }
  }
  // The limit covers the revisions of all scripts in the workspace together, so a full workspace
  // refuses edits as well as new scripts.
  SQLite::Statement count(db, "SELECT COUNT(*) FROM revisions WHERE workspace = ?");
  count.bind(1, session.workspace);
  count.executeStep();
  if (count.getColumn(0).getInt64() >= MAX_WORKSPACE_REVISIONS) throw ActionError("Workspace revision limit reached");
  const std::string sha = sha256_hex(code);
  std::optional<Json> receipt;
  if (!pine.is_null()) {
    const Json& mappings = member(pine, "mappings");
    // The receipt is built ahead of the transaction so that a rejected mapping reaches the caller
    // with its own message.
    try {
      receipt = oxle::conversion_receipt(text_of(member(pine, "code")), code, Json(script), Json(number),
                                         mappings.is_array() ? mappings : Json::array(),
                                         research::alert_capabilities());
    } catch (const InvalidInputError& e) {
      throw ActionError(e.what());
    }
  }
  AgentDatabase& store = service.db();
  // The revision, its conversion document, the workflow's note and the audit row are saved
  // together or not at all. The audit call also commits the connection, so it has to stay last: a
  // write placed after it would fall outside this transaction, and one that failed there could no
  // longer be rolled back with the rest.
  try {
    store.begin_write();
    if (services_.before_revision) services_.before_revision();
    SQLite::Statement insert(db, "INSERT INTO revisions (workspace, id, revision, name, code, sha) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, session.workspace);
    insert.bind(2, script);
    insert.bind(3, number);
    insert.bind(4, text_of(member(arguments, "name")));
    insert.bind(5, code);
    insert.bind(6, sha);
    insert.exec();
    if (receipt) {
      SQLite::Statement conversion(db,
                                   "INSERT INTO revision_conversions (workspace, id, revision, document) VALUES (?, ?, ?, ?)");
      conversion.bind(1, session.workspace);
      conversion.bind(2, script);
      conversion.bind(3, number);
      conversion.bind(4, encoded(*receipt));
      conversion.exec();
    }
    // Applies only when the call runs as a workflow step; the note names the exact revision and
    // digest that the step produced.
    if (session.workflow_dispatch && services_.source_created) {
      services_.source_created(session.id, *session.workflow_dispatch,
                               Json{{"scriptId", script}, {"revision", number}, {"sha256", sha}});
    }
    service.audit(session.id, "script.revision", Json{{"id", script}, {"revision", number}, {"sha256", sha}});
  } catch (const std::exception&) {
    // A failing rollback is swallowed so that the caller still gets the save error below.
    try {
      store.rollback();
    } catch (const std::exception&) {
    }
    throw ActionError(REVISION_SAVE_FAILED);
  }
  // Reading the row back gives create and edit the same answer form as a script read.
  return service.read(session.workspace, script, number);
}

// Queues a request for other market data; no candles are loaded here. The session remembers the
// effect, and chart_read reports its progress under "selection".
Json Execution::chart_select(ActionService& service, Session& session, const Json& arguments) {
  if (session.chart_context.is_null()) throw ActionError("Market selection requires a personal research conversation");
  const Json& target_text = member(session.chart_context, "target");
  const std::optional<Json> target = chart_target(target_text);
  // Exchange and trading type fall back separately, first to fields 2 and 5 of the current target,
  // then to blofin and futures. A call that names only an exchange thus keeps the current chart's
  // trading type. The interval has no default.
  std::string exchange = text_of(member(arguments, "exchange"));
  if (exchange.empty()) exchange = target ? text_of((*target)[2]) : "blofin";
  std::string trading = text_of(member(arguments, "tradingType"));
  if (trading.empty()) trading = target ? text_of((*target)[5]) : "futures";
  const std::string bar = text_of(member(arguments, "bar"));
  // The exchange is tested first, so intervals are looked up only for a listed one. A look-up that
  // throws, as it may for a trading type, counts as unsupported instead of escaping with another
  // error.
  bool supported = std::find(market::EXCHANGES.begin(), market::EXCHANGES.end(), exchange) != market::EXCHANGES.end();
  if (supported) {
    try {
      const std::vector<std::string> offered = market::bars(exchange, trading);
      supported = std::find(offered.begin(), offered.end(), bar) != offered.end();
    } catch (const std::exception&) {
      supported = false;
    }
  }
  if (!supported) throw ActionError("Unsupported exchange, market type or interval");
  // A pending effect of any kind, from any session of the workspace, blocks the selection. This is
  // wider than in chart_upsert, where only one for the same target does.
  for (const auto& [id, effect] : service.effects) {
    if (effect.status == "pending" && member(effect.record, "workspace") == session.workspace) {
      throw ActionError("Wait for the pending chart update");
    }
  }
  // Only this session's jobs matter here; a job of another session does not hold up the change.
  for (const auto& [id, entry] : service.jobs) {
    if (entry.session_id == session.id && active_job(text_of(member(entry.record, "status")))) {
      throw ActionError("Wait for the current research job before changing data");
    }
  }
  // Finished effects still in the registry count too, as do those of other sessions.
  if (service.effects.size() >= MAX_EFFECTS) throw ActionError("Chart action retention limit reached");
  Effect effect;
  effect.id = new_random_id();
  effect.session_id = session.id;
  effect.kind = "market";
  // "target" records the chart the session had when it asked, or null, while "market" describes
  // the data requested.
  effect.record = Json{{"workspace", session.workspace},
                       {"target", target_text.is_string() ? target_text : Json()},
                       {"market", Json{{"exchange", exchange},
                                       {"symbol", member(arguments, "symbol")},
                                       {"bar", bar},
                                       {"tradingType", trading},
                                       {"candleCount", member(arguments, "candleCount")},
                                       {"endTime", member(arguments, "endTime")}}}};
  // The session carries the step only while the call runs, so the effect needs its own copy to be
  // matched to the step when it finishes later.
  if (session.workflow_dispatch) effect.workflow_step = session.workflow_dispatch;
  // The id is copied first because the effect is moved into the registry on the next line.
  const std::string id = effect.id;
  service.effects.emplace(id, std::move(effect));
  // This replaces an earlier selection, so chart_read reports the newest one only.
  session.market_selection = id;
  return Json{{"status", "awaiting_chart"}, {"effectId", id}, {"next", "Poll chart_read without target for the new snapshot."}};
}

// Without a target the session's own chart is read. Revision and selection are reported for
// whatever target was asked; data quality and context are added only when it is the session's own.
Json Execution::chart_read(ActionService& service, Session& session, const Json& arguments) {
  Json target = member(arguments, "target");
  if (target.is_null()) target = member(session.chart_context, "target");
  Json out{{"target", target}, {"revision", chart_revision(service, session.workspace, target)}};
  if (session.market_selection) {
    const auto it = service.effects.find(*session.market_selection);
    // The effect may have left the registry since; the answer then simply has no selection.
    if (it != service.effects.end()) {
      Json selection{{"id", it->second.id}, {"status", it->second.status}};
      for (const char* key : {"market", "error", "progress"}) {
        if (it->second.record.contains(key)) selection[key] = it->second.record[key];
      }
      out["selection"] = std::move(selection);
    }
  }
  const Json& context = session.chart_context;
  const Json& own = member(context, "target");
  if (own.is_string() && own == target) {
    const Json& candles = member(context, "candles");
    const Json& interval_value = member(context, "timeframeMs");
    const std::int64_t interval = interval_value.is_number_integer() ? interval_value.get<std::int64_t>() : 60000;
    // Starts from the coverage stored with the context and lays the figures computed from the
    // candles over it, so the computed value wins where both have a key.
    Json quality = member(context, "historyCoverage").is_object() ? context["historyCoverage"] : Json::object();
    const std::vector<std::int64_t> times = times_of(candles);
    const Json summary = market::coverage(times, interval).to_json();
    for (auto it = summary.begin(); it != summary.end(); ++it) quality[it.key()] = it.value();
    out["dataQuality"] = std::move(quality);
    const bool has = candles.is_array() && !candles.empty();
    // The snapshot id is a digest of candles and interval, so it changes when either does. It uses
    // the stored interval, not the fallback: a context without one reports 60000 but is digested
    // with the value as stored. The first and last times are those of the list's ends; nothing is
    // sorted here.
    out["ownerSelectedContext"] =
        Json{{"target", own},
             {"timeframeMs", interval},
             {"candleCount", candles.is_array() ? candles.size() : 0},
             {"snapshotId", digest(Json{{"candles", candles.is_array() ? candles : Json::array()},
                                        {"timeframeMs", interval_value}})},
             {"firstTime", has ? member(candles.front(), "time") : Json()},
             {"lastTime", has ? member(candles.back(), "time") : Json()}};
  }
  return out;
}

// Queues the drawing of a script on a chart. The stored chart revision does not move here, so a
// second call expecting the same revision would pass the first check; the search for a pending
// effect on the same target is what stops it.
Json Execution::chart_upsert(ActionService& service, Session& session, const Json& source, const Json& arguments) {
  const Json& target = member(arguments, "target");
  if (chart_revision(service, session.workspace, target) != member(arguments, "expectedChartRevision")) {
    throw ActionError("Chart revision conflict");
  }
  for (const auto& [id, effect] : service.effects) {
    if (effect.status == "pending" && member(effect.record, "workspace") == session.workspace &&
        member(effect.record, "target") == target) {
      throw ActionError("Chart update pending");
    }
  }
  if (service.effects.size() >= MAX_EFFECTS) throw ActionError("Chart action retention limit reached");
  Effect effect;
  effect.id = new_random_id();
  effect.session_id = session.id;
  effect.kind = "chart";
  const Json& inputs = member(arguments, "inputs");
  const Json& refs = member(arguments, "streamContextRefs");
  // The expected revision goes into the effect along with the full source, so whoever completes it
  // can see which chart state the request was based on.
  effect.record = Json{{"workspace", session.workspace},
                       {"target", target},
                       {"expectedChartRevision", member(arguments, "expectedChartRevision")},
                       {"source", source},
                       {"inputs", inputs.is_object() ? inputs : Json::object()},
                       {"streamContextRefs", refs.is_object() ? refs : Json::object()}};
  if (session.workflow_dispatch) effect.workflow_step = session.workflow_dispatch;
  const std::string id = effect.id;
  service.effects.emplace(id, std::move(effect));
  return Json{{"status", "awaiting_chart"}, {"effectId", id}};
}

// The first run sets the key that the others are held against. Differing keys do not refuse the
// call: runs with keys A, A and B are all listed, with comparable false. One run that is not a
// completed backtest does refuse it, since there would be no metrics to set beside the others.
Json Execution::compare(const std::string& session_id, const Json& arguments) {
  Json runs = Json::array();
  std::optional<Json> key;
  bool comparable = true;
  for (const Json& id : member(arguments, "jobIds")) {
    const Json job = jobs_->job(session_id, text_of(id));
    if (job["status"] != "complete" || job["kind"] != "backtest") {
      throw ActionError("Comparison requires completed backtests");
    }
    if (!key) key = job["comparisonKey"];
    comparable = comparable && job["comparisonKey"] == *key;
    runs.push_back(Json{{"jobId", job["jobId"]},
                        {"source", job["source"]},
                        {"metrics", member(member(job["result"], "result"), "metrics")},
                        {"comparisonKey", job["comparisonKey"]}});
  }
  return Json{{"comparable", comparable},
              {"runs", std::move(runs)},
              {"note", "Compare identical data and settings; source revisions may differ."}};
}

// Reads the stored document by workspace, not the session's job registry, so a run completed in an
// earlier session of the same workspace can still be inspected. The run needs a chart document as
// well, as the page is built from the result together with that chart's candles.
Json Execution::run_inspect(ActionService& service, Session& session, const Json& arguments) {
  const std::string id = text_of(member(arguments, "jobId"));
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ? AND id = ?");
  q.bind(1, session.workspace);
  q.bind(2, id);
  if (!q.executeStep()) throw ActionError("Completed run is unavailable in this owner workspace");
  const Json document = parse_json(q.getColumn(0).getString());
  const Json chart = services_.chart_document ? services_.chart_document(session.workspace, id)
                                              : find_chart_document(service, session.workspace, id);
  if (chart.is_null()) {
    throw ActionError(NO_CHART_SNAPSHOT);
  }
  // The run's own result lies one level inside the job's result, the same path compare follows to
  // the metrics.
  const Json& result = member(member(document, "result"), "result");
  const Json& identity = member(member(result, "oxleInspection"), "identity");
  try {
    return worker::inspection_page(result, member(chart, "candles"),
                                              identity.is_string() ? identity.get<std::string>() : std::string(),
                                              member(arguments, "offset"), member(arguments, "limit"));
  } catch (const InvalidInputError& e) {
    throw ActionError(e.what());
  }
}

}  // namespace vexlo::agent

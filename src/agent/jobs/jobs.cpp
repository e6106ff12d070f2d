/*
 * Admits agent jobs, computes them on pool threads and records how they ended. start_job checks
 * the payload, adds an entry to the service's job map and queues a closure; run computes the body
 * unlocked, then retakes the service lock to settle the entry, and store writes it to the
 * database. The entry and the closure share one atomic cancel flag, which stops nothing by itself:
 * the body polls it and run reads it before and after computing. The entry has to be in the map
 * before the closure runs, and has to be looked up again whenever the lock was released.
 */
#include "agent/jobs/jobs.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "agent/jobs/backtest_settings.h"
#include "agent/jobs/backtest_worker.h"
#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "contexts/native_prepare.h"
#include "foundation/server/update_fence.h"
#include "market/receipts/quality_receipt.h"
#include "market/snapshots/research_chart.h"
#include "oxle/context_store.h"
#include "oxle/core/diagnostics.h"
#include "oxle/core/errors.h"
#include "worker/capture/decision_receipts.h"
#include "worker/engine/compile_worker.h"
#include "worker/host/host.h"
#include "worker/studies/account_visual.h"

namespace vexlo::agent {
namespace {

constexpr std::size_t MAX_ERROR_CHARS = 4096;

}  // namespace

namespace {

// A monotonic clock, so setting the system time can't stretch or shrink a job's budget. Only the
// difference between two readings means anything.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Calendar time in epoch milliseconds, needed to tell whether a candle's bar has already closed;
// the steady clock can't answer that.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Together these two cover the six statuses written here, without overlap. Active jobs count
// against the admission limit, while terminal ones may be pruned from memory and can't be
// cancelled.
bool terminal(const std::string& status) { return status == "error" || status == "complete" || status == "cancelled"; }
bool active(const std::string& status) { return status == "queued" || status == "running" || status == "cancelling"; }

// The figures are reported to the caller and not stored in the record; the worker's own time limit
// comes from child_seconds. A compile job keeps the defaults of 30 seconds and 10000 candles, and
// a backtest changes only the seconds.
Json receipt_for(const std::string& id, const std::string& kind) {
  std::int64_t seconds = 30;
  std::int64_t candles = 10000;
  if (kind == "context") {
    seconds = 120;
    candles = 100000;
  } else if (kind == "backtest") {
    seconds = 150;
  }
  return Json{{"jobId", id}, {"status", "queued"}, {"maxSeconds", seconds}, {"maxCandles", candles}};
}

// The worker child's budget runs from the job's admission, so a wait for a
// free slot or a memory reservation is part of it.
double child_seconds(const Json& payload) {
  const Json& admitted = member(payload, "admittedAt");
  if (!admitted.is_number()) return AGENT_CHILD_SECONDS;
  // A child launched 12 seconds after admission gets 18 of the 30 seconds. After 45 seconds the
  // remainder is -15, which is raised to 0.001 so that the limit stays positive and the child runs
  // out of time almost at once.
  const double left = AGENT_CHILD_SECONDS - (steady_seconds() - admitted.get<double>());
  return left > 0.001 ? left : 0.001;
}

// Adapts the shared flag to the worker host's polling interface. The lambda holds its own shared
// pointer, so the flag lives as long as the cancellation object, and a null signal reads as not
// cancelled.
std::shared_ptr<worker::Cancellation> host_cancel(const CancelSignal& cancel) {
  return std::make_shared<worker::Cancellation>([cancel] { return cancel && cancel->load(); });
}

// The chart target text when it is a JSON array of six whose elements 3 to 6
// are non-empty texts.
std::optional<Json> named_chart_target(const Json& text) {
  std::optional<Json> parsed = chart_target(text);
  if (!parsed) return std::nullopt;
  // chart_document later reads these four elements as strings for the quality receipt, so a target
  // with an empty or non-text one is turned down before it reaches a payload.
  for (std::size_t i = 2; i < 6; ++i) {
    if (!(*parsed)[i].is_string() || (*parsed)[i].get<std::string>().empty()) return std::nullopt;
  }
  return parsed;
}

// named_chart_target leaves the first element unchecked, so a target whose workspace isn't text
// gives no value here instead of throwing.
std::optional<std::string> target_workspace(const Json& target) {
  if (target.is_array() && !target.empty() && target[0].is_string()) return target[0].get<std::string>();
  return std::nullopt;
}

// The limit counts bytes. It keeps a long exception message from swelling the live record and the
// stored document.
std::string cut(std::string text) {
  if (text.size() > MAX_ERROR_CHARS) text.resize(MAX_ERROR_CHARS);
  return text;
}

// Returns null for a reason outside the table, which lets the caller keep the review it has
// already chosen. The texts are literals, so the returned pointer stays valid.
const char* review_for_reason(const std::string& reason) {
  static const std::pair<const char*, const char*> TABLE[] = {
      {"entry-conditions-unresolved", "Entry conditions stayed unresolved; inspect warmup and dependency readiness."},
      {"no-entry-triggers", "No entry edges triggered in this exact range. Do not force trades; retain the strategy rules."},
      {"entry-admission-blocked",
       "Entry signals occurred, but broker admission blocked attempts; inspect entryDecisions."},
      {"entry-orders-unfilled-or-unexecutable",
       "Entry edges occurred without executed entries; inspect price orders and final-bar timing."},
      {"entries-filled-no-closed-trade", "Entries filled, but no position closed in this run."},
      {"no-entry-rules", "This revision has no entry rules."},
      {"closed-trades-recorded", "Use the recorded run, source, dates and settings for interpretation."},
  };
  for (const auto& [key, text] : TABLE) {
    if (reason == key) return text;
  }
  return nullptr;
}

// Works on a copy of the payload, because native preparation may replace the stream context
// references the child is to use. The replaced references and their evidence travel back inside
// the answer, where finish_backtest picks them up.
Json backtest_body(const Json& payload, const CancelSignal& cancel, const JobServices& services) {
  Json work = payload;
  Json evidence = Json::array();
  Json prepared_refs;
  // start_job adds this key when the session shows a usable chart. Without it no preparation takes
  // place and the references supplied in the payload are used as they are.
  if (payload.contains("chartTarget")) {
    const Json target = parse_json(payload["chartTarget"].get<std::string>());
    Json strategy = Json::object();
    strategy["code"] = member(member(payload, "source"), "code");
    const Json& inputs = member(payload, "inputs");
    strategy["inputs"] = inputs.is_object() ? inputs : Json::object();
    const Json& refs = member(payload, "streamContextRefs");
    strategy["streamContextRefs"] = refs.is_object() ? refs : Json::object();
    const Json identity{{"exchange", target[2]}, {"symbol", target[3]}, {"market", target[5]}};
    const contexts::NativePrepareOptions options{.cancel = cancel.get(), .source = services.acquisition};
    contexts::NativePrepared prepared = contexts::native_preparation().prepare(
        strategy, payload["candles"], payload["timeframeMs"].get<std::int64_t>(), identity, options);
    // With no evidence, the prepared strategy is ignored and work keeps the payload's own
    // references.
    if (prepared.evidence.is_array() && !prepared.evidence.empty()) {
      evidence = std::move(prepared.evidence);
      prepared_refs = member(prepared.strategy, "streamContextRefs");
      work["streamContextRefs"] = prepared_refs;
    }
  }
  // Preparation may return after a cancel has arrived; stopping here avoids launching a child for
  // nothing. The exception ends up in run, which sees the flag and reports "cancelled" instead of
  // "error".
  if (cancel && cancel->load()) throw oxle::OxleError("Study evaluation cancelled.");
  // The child reads no snapshot store: the named contexts travel verified in
  // the body, and the child proves their coverage from there.
  const Json& refs = member(work, "streamContextRefs");
  if (refs.is_object() && !refs.empty()) {
    const oxle::ContextStore store(contexts::snapshot_directory(services.acquisition));
    work["streamCandles"] = store.merge_context_refs(Json::object(), refs);
  }
  // The remaining seconds are worked out at launch, so time spent preparing sources and merging
  // contexts has already been deducted. Progress reports are discarded.
  Json answer = worker::run_study_worker(work, {.cancelled = host_cancel(cancel),
                                                 .progress = [](std::string_view, double) {},
                                                 .seconds = child_seconds(payload),
                                                 .output_limit = AGENT_BACKTEST_OUTPUT_BYTES,
                                                 .rss_limit = services.child_rss_limit,
                                                 .worker = std::string(worker::AGENT_BACKTEST_ENTRY)});
  if (!evidence.empty()) {
    answer["nativeTimeframeSources"] = evidence;
    if (answer.contains("result") && answer["result"].is_object()) answer["result"]["nativeTimeframeSources"] = evidence;
    // A transport key for finish_backtest, which copies the references into the payload and the
    // record and then erases it from the result.
    answer["preparedStreamContextRefs"] = prepared_refs;
  }
  return answer;
}

}  // namespace

// Dispatches on the payload's kind. Anything other than "context" or "compile" is treated as a
// backtest, so a new kind needs its own branch before the last line.
Json compute(const Json& payload, const CancelSignal& cancel, const JobServices& services) {
  const std::string kind = member(payload, "kind").get<std::string>();
  if (kind == "context") {
    if (services.acquisition.provider == nullptr) throw ActionError("Context acquisition is unavailable in this host.");
    return contexts::acquire_native_source(member(payload, "request"), cancel.get(), services.acquisition);
  }
  if (kind == "compile") {
    worker::CompileLaunch launch =
        worker::agent_compile(member(member(payload, "source"), "code").get<std::string>(), host_cancel(cancel));
    // Replaces the launch's time limit with what is left of the job's budget, so time spent queued
    // counts for compiles too.
    launch.run.seconds = child_seconds(payload);
    return worker::run_compile(launch);
  }
  return backtest_body(payload, cancel, services);
}

Json public_job_view(const Json& record) {
  Json view = record;
  view.erase("sessionId");
  view.erase("workspace");
  return view;
}

// State shared by AgentJobs and the queued closures, so a job can still run after the AgentJobs
// object is gone. The service is held by reference and must outlive the last running job.
struct AgentJobs::Core {
  ActionService& service;
  JobServices services;

  // An injected body replaces compute entirely, for all kinds of job.
  Json body(const Json& payload, const CancelSignal& cancel) const {
    return services.body ? services.body(payload, cancel) : compute(payload, cancel, services);
  }

  void run(const std::string& id, Json payload, const CancelSignal& cancel);
  void finish_backtest(JobEntry& entry, Json& payload, Json result);
  void store(const std::string& id);
};

namespace {

// Builds the document a chart needs to show this run. It reads the stream context references from
// the record, so finish_backtest has to update the record first.
Json chart_document(const Json& record, const Json& payload, const Json& answer, const std::string& id) {
  const std::string target_text = payload["chartTarget"].get<std::string>();
  const Json target = parse_json(target_text);
  const Json& result = member(answer, "result");
  const Json& meta = member(answer, "meta");
  const std::string result_file = "agent-" + id;
  const std::int64_t interval = member(record["dataSelection"], "timeframeMs").get<std::int64_t>();
  const Json& candles = payload["candles"];
  const Json& code = member(member(payload, "source"), "code");

  Json visual = Json::object();
  visual["name"] = member(member(payload, "source"), "name");
  visual["code"] = code;
  const Json& inputs = member(meta, "inputs");
  // The inputs reported by the worker come first, then those of the payload, then an empty object,
  // so the field is an object whichever source is absent. The libraries below follow the same
  // order.
  visual["inputs"] = inputs.is_object() ? inputs : member(payload, "inputs").is_object() ? payload["inputs"] : Json::object();
  Json libraries = member(meta, "libraries");
  if (!libraries.is_object()) libraries = member(payload, "libraries");
  visual["libraries"] = libraries.is_object() ? libraries : Json::object();
  const Json& stream_candles = member(meta, "streamCandles");
  visual["streamCandles"] = stream_candles.is_object() ? stream_candles : Json::object();
  const Json& refs = member(record, "streamContextRefs");
  visual["streamContextRefs"] = refs.is_object() ? refs : Json::object();
  if (result.is_object() && result.contains("savedRunVisual")) {
    try {
      // Once the saved visual is verified against the candles and the code, a reference to the
      // result file stands in for the stream data, which is emptied below. An InvalidInputError
      // only marks the visual unavailable and the chart is still built; other exceptions leave
      // this function and turn the job into an error.
      const Json verified = worker::require_saved_run_visual(result, candles, code.get<std::string>());
      visual["savedRunVisualRef"] = Json{{"version", 1},
                                         {"resultFile", result_file},
                                         {"workspace", target[0]},
                                         {"identity", member(verified, "identity")},
                                         {"timeframeMs", interval}};
      visual["streamCandles"] = Json::object();
      visual["streamContextRefs"] = Json::object();
    } catch (const InvalidInputError& e) {
      visual["savedRunVisualStatus"] = "unavailable";
      visual["savedRunVisualReason"] = e.what();
    }
  }

  Json document = Json::object();
  document["target"] = target_text;
  document["version"] = 1;
  document["mode"] = "simulation";
  document["resultFile"] = result_file;
  document["exchange"] = target[2];
  document["symbol"] = target[3];
  document["bar"] = target[4];
  document["tradingType"] = target[5];
  document["candles"] = candles;
  document["trades"] = member(result, "trades");
  document["equity"] = member(result, "equity");
  document["metrics"] = member(result, "metrics");
  document["runVisual"] = std::move(visual);
  document["config"] = member(record, "backtestSettings");
  document["rangeSelection"] = member(record, "rangeSelection");
  // This is the digest taken at admission over the same candles that the document carries, so a
  // reader can compare the two.
  Json verification{{"candlesSha256", record["dataSelection"]["sha256"]}};
  // Here refs still holds the record's references, even when the visual's own copy was emptied
  // above.
  if (refs.is_object() && !refs.empty()) verification["streamContextRefs"] = refs;
  document["verification"] = std::move(verification);
  if (result.is_object() && result.contains("oxleInspection")) {
    document["inspectionRef"] = worker::inspection_reference(result, result_file, interval, target_workspace(target));
    document["inspectionUnavailable"] = member(result["oxleInspection"], "reason");
  }
  market::ReceiptOptions options;
  options.exchange = target[2].get<std::string>();
  options.symbol = target[3].get<std::string>();
  options.bar = target[4].get<std::string>();
  options.trading_type = target[5].get<std::string>();
  options.candle_hash = record["dataSelection"]["sha256"].get<std::string>();
  // The digest from admission is passed in instead, which spares hashing the whole candle array
  // again.
  options.hash_candles = false;
  document["qualityReceipt"] = market::quality_receipt(candles, options);
  return document;
}

}  // namespace

// Runs under the service lock and moves a successful backtest answer into the record. An exception
// from here makes run drop the partial result and report an error.
void AgentJobs::Core::finish_backtest(JobEntry& entry, Json& payload, Json result) {
  Json& record = entry.record;
  if (result.contains("nativeTimeframeSources")) {
    // Both copies change before the steps that depend on them: comparison_key reads the payload,
    // and chart_document reads the record.
    payload["streamContextRefs"] = result["preparedStreamContextRefs"];
    record["streamContextRefs"] = result["preparedStreamContextRefs"];
    record["nativeTimeframeSources"] = result["nativeTimeframeSources"];
    result.erase("preparedStreamContextRefs");
    // The key made at admission was computed from the references as supplied, so it is computed
    // again now that preparation has replaced them.
    record["comparisonKey"] = comparison_key(payload);
  }
  if (payload.contains("chartTarget")) {
    Json document = chart_document(record, payload, result, record["jobId"].get<std::string>());
    // The receipt is copied to the outer answer and to the nested result, so a reader of either
    // finds it. This has to precede the move of result into the record.
    result["qualityReceipt"] = document["qualityReceipt"];
    if (result.contains("result") && result["result"].is_object()) {
      result["result"]["qualityReceipt"] = document["qualityReceipt"];
    }
    AgentDatabase& db = service.db();
    db.begin_write();
    SQLite::Statement insert(db.connection(),
                             "INSERT OR REPLACE INTO agent_backtest_charts (workspace, id, document) VALUES (?, ?, ?)");
    insert.bind(1, record["workspace"].get<std::string>());
    insert.bind(2, record["jobId"].get<std::string>());
    insert.bind(3, encoded(document));
    insert.exec();
    // Set only after the insert has succeeded, so the record doesn't announce a chart whose row
    // failed to be written.
    record["chartDisplay"] = Json{{"status", "available"}, {"target", payload["chartTarget"]}};
  }
  record["result"] = std::move(result);
}

// Works in three stages: mark the entry as running under the lock, compute without it, then take
// it again to settle and store the outcome. Computing unlocked is what lets cancel and status
// queries through in the meantime.
void AgentJobs::Core::run(const std::string& id, Json payload, const CancelSignal& cancel) {
  {
    std::lock_guard guard(service.lock());
    const auto it = service.jobs.find(id);
    if (it == service.jobs.end()) return;
    // A job cancelled while queued ends here without computing, yet is still stored. The check and
    // the change to "running" happen under one hold of the lock, so a cancel can't slip between
    // them and have its status overwritten.
    if (cancel->load()) {
      it->second.record["status"] = "cancelled";
      it->second.record["error"] = "Cancelled";
      store(id);
      return;
    }
    it->second.record["status"] = "running";
  }
  // An empty optional after the try block means that the body threw, and failure then holds the
  // message.
  std::optional<Json> result;
  std::string failure;
  Json diagnostics = Json::array();
  try {
    result = body(payload, cancel);
  } catch (const oxle::OxleError& e) {
    failure = cut(e.what());
    diagnostics.push_back(oxle::diagnostic(e));
  } catch (const std::exception& e) {
    failure = cut(e.what());
  } catch (...) {
    failure = "Agent job failed.";
  }

  std::lock_guard guard(service.lock());
  // The earlier iterator can't be reused, since other threads may have changed the map while the
  // lock was released. If the entry is gone, the outcome is dropped without being stored.
  const auto it = service.jobs.find(id);
  if (it == service.jobs.end()) return;
  JobEntry& entry = it->second;
  Json& record = entry.record;
  const std::string kind = record["kind"].get<std::string>();
  std::string outcome;
  if (result) {
    // A cancel that arrived during the computation wins over a result that was finished anyway.
    if (cancel->load()) {
      outcome = "cancelled";
    } else {
      outcome = "complete";
      try {
        if (kind == "backtest") {
          finish_backtest(entry, payload, std::move(*result));
        } else {
          record["result"] = std::move(*result);
        }
      } catch (const std::exception& e) {
        // finish_backtest may have set some of these fields before it threw, so they are removed
        // to keep an error record from showing a result or a chart.
        record.erase("result");
        record.erase("chartDisplay");
        outcome = "error";
        record["error"] = cut(e.what());
      }
    }
  } else {
    // The flag decides between the two, because a cancelled body usually surfaces as an exception.
    // The message and diagnostics are kept in both cases.
    outcome = cancel->load() ? "cancelled" : "error";
    record["error"] = failure;
    record["diagnostics"] = std::move(diagnostics);
  }
  const std::string status = cancel->load() ? "cancelled" : outcome;
  record["status"] = status;
  if (status == "cancelled") {
    record.erase("result");
    record.erase("chartDisplay");
  }
  if (kind == "compile" && status == "error") record["repairHint"] = REPAIR_HINT;
  if (kind == "backtest" && status == "complete") {
    const Json& run = member(record["result"], "result");
    const Json& trades = member(run, "trades");
    // Later assignments override earlier ones: first the general text for a run without trades,
    // then the text for a known reason, then the warmup text. A run with no trades, reason
    // "no-entry-triggers" and insufficient history ends with the warmup review. An unknown reason
    // leaves the first text in place, and without a reason string the warmup check is skipped.
    if (!trades.is_array() || trades.empty()) record["strategyReview"] = NO_CLOSED_TRADES_REVIEW;
    const Json& diagnostics_record = member(run, "strategyDiagnostics");
    const Json& reason = member(diagnostics_record, "reason");
    if (reason.is_string()) {
      if (const char* text = review_for_reason(reason.get<std::string>())) record["strategyReview"] = text;
      if (member(member(record["result"], "historyCoverage"), "insufficient") == true) {
        record["strategyReview"] = INSUFFICIENT_WARMUP_REVIEW;
      }
    }
  }
  // Comes last, so the stored document includes the review and repair hints set above.
  store(id);
}

// Persists the settled record and the receipts that depend on it. The caller must hold the service
// lock and have found the entry, since at() throws for an unknown id. Storage exceptions aren't
// passed on; they are turned into fields of the live record.
void AgentJobs::Core::store(const std::string& id) {
  JobEntry& entry = service.jobs.at(id);
  Json& record = entry.record;
  const std::string workspace = record["workspace"].get<std::string>();
  const std::string status = record["status"].get<std::string>();
  // Written before any persistence note exists, so the stored document never carries one.
  record.erase("persistenceWarning");
  record.erase("persistence");
  // The workspace is left out of the document, but it is bound as a column of its own, and job
  // uses it to find the row again.
  const Json document = public_job_view(record);
  AgentDatabase& db = service.db();
  try {
    db.begin_write();
    if (services.before_store) services.before_store(document);
    SQLite::Statement insert(db.connection(),
                             "INSERT OR REPLACE INTO completed_jobs (workspace, id, completed, document)"
                             " VALUES (?, ?, ?, ?)");
    insert.bind(1, workspace);
    insert.bind(2, id);
    insert.bind(3, service.clock().wall());
    insert.bind(4, encoded(document));
    insert.exec();
    const Json& step = member(record, "workflowStep");
    // The record has this two-element array only if the session was dispatched by a workflow when
    // the job was admitted; other jobs skip the callback.
    if (step.is_array() && step.size() == 2 && services.job_finished) {
      services.job_finished(entry.session_id, WorkflowRef{step[0].get<std::string>(), step[1].get<std::string>()},
                            document);
    }
    const Json& source = member(record, "source");
    // A conversion receipt is written only for a completed backtest whose script revision is
    // listed in revision_conversions for this workspace. Failed and cancelled runs leave none.
    if (record["kind"] == "backtest" && status == "complete" && source.is_object()) {
      SQLite::Statement conversion(db.connection(),
                                   "SELECT 1 FROM revision_conversions WHERE workspace = ? AND id = ? AND revision = ?");
      conversion.bind(1, workspace);
      conversion.bind(2, source["scriptId"].get<std::string>());
      conversion.bind(3, source["revision"].get<std::int64_t>());
      if (conversion.executeStep()) {
        const Json& run = member(record["result"], "result");
        const Json& meta = member(record["result"], "meta");
        Json receipt = Json::object();
        receipt["schemaVersion"] = 1;
        receipt["runId"] = id;
        receipt["source"] = source;
        receipt["dataSelection"] = record["dataSelection"];
        receipt["sourceSnapshotId"] = member(record, "sourceSnapshotId");
        receipt["inputs"] = member(record, "strategyInputs");
        receipt["settings"] = member(record, "backtestSettings");
        receipt["streamContextRefs"] = member(record, "streamContextRefs");
        receipt["comparisonKey"] = member(record, "comparisonKey");
        receipt["executionIdentity"] = member(run, "executionIdentity");
        // Kept next to the inputs requested at admission, so a reader can see where the values the
        // worker reported differ from them.
        receipt["effectiveInputs"] = member(meta, "inputs");
        const Json& libraries = member(meta, "libraries");
        receipt["libraries"] = libraries.is_object() ? libraries : Json::object();
        receipt["qualification"] = "completed-local-run-not-equivalence";
        // If a row with the same key already exists, it stays as it is, whereas completed_jobs
        // above replaces its row.
        SQLite::Statement add(db.connection(),
                              "INSERT OR IGNORE INTO revision_conversion_runs (workspace, id, script, revision, document)"
                              " VALUES (?, ?, ?, ?, ?)");
        add.bind(1, workspace);
        add.bind(2, id);
        add.bind(3, source["scriptId"].get<std::string>());
        add.bind(4, source["revision"].get<std::int64_t>());
        add.bind(5, encoded(receipt));
        add.exec();
      }
    }
    // Inside the try block, so a failed audit entry is handled like a failed write.
    service.audit(entry.session_id, "job." + status, Json{{"id", id}});
  } catch (const std::exception&) {
    // Rolls back and then looks for the job's row. The row can still be there if a step had
    // committed it before a later one failed, for example when job_finished succeeds and the
    // conversion insert then throws. In that case the run counts as saved and only gets a warning;
    // otherwise it becomes an error.
    bool survived = false;
    try {
      db.rollback();
      SQLite::Statement q(db.connection(), "SELECT 1 FROM completed_jobs WHERE workspace = ? AND id = ?");
      q.bind(1, workspace);
      q.bind(2, id);
      survived = q.executeStep();
    } catch (const std::exception&) {
      // If the rollback or the query fails as well, the row can't be confirmed and is treated as
      // not stored.
      survived = false;
    }
    if (survived) {
      record["persistenceWarning"] = PERSISTENCE_WARNING;
    } else {
      // These changes reach the live record only, because the document was built before the
      // failure. A caller sees them for as long as the entry stays in memory.
      record["status"] = "error";
      record["persistence"] = "unacknowledged";
      record["error"] = UNACKNOWLEDGED_ERROR;
    }
  }
}

AgentJobs::AgentJobs(ActionService& service, JobServices services)
    : core_(std::make_shared<Core>(Core{service, std::move(services)})) {}

// Checks and normalises the payload, then registers the job and queues it. The checks that refuse
// a request come before the entry is added, so a refused job leaves no record and takes no slot.
Json AgentJobs::start_job(const std::string& session_id, Json payload) {
  return foundation::admitted([&]() -> Json {
    ActionService& service = core_->service;
    std::lock_guard guard(service.lock());
    std::size_t running = 0;
    for (const auto& [id, entry] : service.jobs) {
      // Slots are counted from the records. "cancelling" is active too, so a cancelled job keeps
      // its slot until its thread has settled it.
      if (active(member(entry.record, "status").get<std::string>())) ++running;
    }
    if (running >= MAX_ACTIVE_JOBS) throw ActionError("Two local jobs already active");
    // Finished entries are dropped only when the map has reached its limit. Their stored documents
    // remain readable through job, which falls back to the database.
    if (service.jobs.size() >= JOB_RECORD_LIMIT) {
      std::erase_if(service.jobs,
                    [](const auto& item) { return terminal(member(item.second.record, "status").template get<std::string>()); });
    }
    // An unknown session makes at() throw. The reference stays usable below because the service
    // lock is held throughout.
    const Session& session = service.sessions.at(session_id);
    const std::string kind = member(payload, "kind").get<std::string>();
    const std::string id = new_random_id();
    Json record = Json::object();
    record["jobId"] = id;
    record["sessionId"] = session_id;
    record["workspace"] = session.workspace;
    record["kind"] = kind;
    record["status"] = "queued";
    Json source = Json::object();
    // A context job has no script revision, so its source remains an empty object.
    if (kind != "context") {
      const Json& revision = member(payload, "source");
      source = Json{{"scriptId", member(revision, "scriptId")},
                    {"revision", member(revision, "revision")},
                    {"sha256", member(revision, "sha256")}};
    }
    record["source"] = source;
    if (session.workflow_dispatch) record["workflowStep"] = session.workflow_dispatch->to_json();

    if (kind == "backtest") {
      const Json& interval = member(payload, "timeframeMs");
      // A missing or non-integer interval means one-minute candles. The chosen value is written
      // back to the payload below, so later steps don't have to repeat the default.
      const std::int64_t step = interval.is_number_integer() ? interval.get<std::int64_t>() : 60000;
      const Json chart = market::snapshots::market_chart("provided", "provided", "1m", member(payload, "candles"));
      // From here on, the candles returned by market_chart are checked, hashed and computed on,
      // not the array the caller sent.
      Json candles = chart["candles"];
      // Read once, so all candles are judged against the same instant.
      const std::int64_t now = wall_ms();
      for (const Json& candle : candles) {
        const Json& time = member(candle, "time");
        // A time of 120000 passes, while 90000 leaves a remainder of 30000 and is refused. Testing
        // this first also guards the next condition, which reads the time as an integer.
        const bool aligned = time.is_number_integer() && time.get<std::int64_t>() % 60000 == 0;
        if (!aligned || !market::bar_closed(time.get<std::int64_t>(), step, now) || member(candle, "final") == false ||
            member(candle, "partial") == true) {
          throw ActionError("Requires completed minute-aligned candles");
        }
      }
      for (std::size_t i = 1; i < candles.size(); ++i) {
        // With a step of 300000, the times 0, 300000 and 600000 pass. Without the middle one the
        // difference is 600000 and the job is refused; a duplicate gives 0 and is refused too.
        // Zero or one candle passes without a comparison.
        if (candles[i]["time"].get<std::int64_t>() - candles[i - 1]["time"].get<std::int64_t>() != step) {
          throw ActionError("Candles must form a continuous interval");
        }
      }
      record["dataSelection"] = Json{{"candleCount", candles.size()},
                                     {"firstTime", candles.empty() ? Json() : candles.front()["time"]},
                                     {"lastTime", candles.empty() ? Json() : candles.back()["time"]},
                                     {"timeframeMs", step},
                                     {"sha256", digest(candles)}};
      // Puts the very candles that were hashed into the payload, so the digest in the record
      // describes what the worker receives.
      payload["candles"] = std::move(candles);
      payload["timeframeMs"] = step;
      if (payload.contains("rangeSelection")) record["rangeSelection"] = payload["rangeSelection"];
      if (payload.contains("sourceSnapshotId")) {
        record["sourceSnapshotId"] = payload["sourceSnapshotId"];
        // The session's chart is adopted only for a backtest on a source snapshot. This key later
        // switches on native preparation and the storing of a chart document.
        if (named_chart_target(member(session.chart_context, "target"))) {
          payload["chartTarget"] = session.chart_context["target"];
        }
      }
      const Json& inputs = member(payload, "inputs");
      record["strategyInputs"] = inputs.is_object() ? inputs : Json::object();
      const Json& refs = member(payload, "streamContextRefs");
      if (refs.is_object() && !refs.empty()) record["streamContextRefs"] = refs;
      // Settings and key are taken after the candles and interval have been normalised in the
      // payload, and have to stay below those assignments.
      record["backtestSettings"] = settings(payload);
      record["comparisonKey"] = comparison_key(payload);
    }
    payload["admittedAt"] = steady_seconds();

    Json receipt = receipt_for(id, kind);
    JobEntry entry;
    entry.session_id = session_id;
    // Takes the highest sequence in the map and adds one: entries 3 and 7 give 8. Pruned entries
    // no longer count.
    for (const auto& [other, live] : service.jobs) entry.sequence = std::max(entry.sequence, live.sequence);
    ++entry.sequence;
    entry.record = std::move(record);
    // Copied before the entry is moved into the map, so the closure and the entry point to the
    // same flag and cancel can reach the running body.
    const CancelSignal cancel = entry.cancel;
    // Has to come before submit, because run gives up on an id it can't find. The lock held here
    // also keeps run from starting on the entry until this function is done.
    service.jobs.emplace(id, std::move(entry));
    service.audit(session_id, "job.started", Json{{"id", id}, {"kind", kind}});
    // The closure keeps the core alive by itself and doesn't refer to this AgentJobs object.
    std::shared_ptr<Core> core = core_;
    service.pool().submit([core, id, payload = std::move(payload), cancel]() mutable {
      core->run(id, std::move(payload), cancel);
    });
    return receipt;
  });
}

// A live record is shown only to the session that started it. Other sessions of the same workspace
// can read the job once its document is stored, and until then get the same error as for an
// unknown id.
Json AgentJobs::job(const std::string& session_id, const std::string& job_id) {
  ActionService& service = core_->service;
  const auto it = service.jobs.find(job_id);
  if (it != service.jobs.end() && it->second.session_id == session_id) return public_job_view(it->second.record);
  const auto session = service.sessions.find(session_id);
  if (session == service.sessions.end()) throw ActionError("Job unavailable");
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ? AND id = ?");
  q.bind(1, session->second.workspace);
  q.bind(2, job_id);
  if (!q.executeStep()) throw ActionError("Job unavailable");
  return parse_json(q.getColumn(0).getString());
}

// Requests a stop and returns without waiting for it. The entry stays "cancelling" until run
// settles it as "cancelled".
Json AgentJobs::cancel(const std::string& session_id, const std::string& job_id) {
  ActionService& service = core_->service;
  std::lock_guard guard(service.lock());
  // Throws for a job this session can't see, so an unknown id is refused before any flag is
  // touched.
  const Json view = job(session_id, job_id);
  const std::string status = view["status"].get<std::string>();
  const auto it = service.jobs.find(job_id);
  // A finished job, or one found only in the database, has nothing left to stop, so its present
  // status is returned unchanged.
  if (terminal(status) || it == service.jobs.end()) return Json{{"jobId", job_id}, {"status", status}};
  it->second.cancel->store(true);
  it->second.record["status"] = "cancelling";
  service.audit(session_id, "job.cancel", Json{{"id", job_id}});
  return Json{{"jobId", job_id}, {"status", "cancelling"}};
}

// Copies the statuses while holding the lock, so the caller can examine them afterwards without
// it. Finished jobs still in memory are included.
foundation::AgentActivity agent_activity(ActionService& service) {
  std::lock_guard guard(service.lock());
  foundation::AgentActivity activity;
  for (const auto& [id, entry] : service.jobs) {
    activity.action_job_statuses.push_back(member(entry.record, "status").get<std::string>());
  }
  for (const auto& [id, effect] : service.effects) activity.effect_statuses.push_back(effect.status);
  return activity;
}

}  // namespace vexlo::agent

// The evaluator side of the alert store: claims and epochs, closed-bar
// commits, retained candles, monitor status and history, power events and
// recovery at start.
#include "common/canonical.h"
#include "common/errors.h"
#include "common/redaction.h"
#include "oxle/engine_identity.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"
#include "research/alerts/store_rows.h"

namespace vexlo::research {

using namespace alert_rows;

namespace {

constexpr std::string_view OBSOLETE = "Obsolete or paused alert evaluator; no signal was committed.";
constexpr std::int64_t MONITOR_EVENT_BYTES = 4096;
constexpr std::int64_t COMPACTED_COMMITS = 256;

std::int64_t integer_of(const Json& value, std::string_view what) {
  const auto v = whole(value);
  if (!v) refuse(std::string(what) + " must be an integer.");
  return *v;
}

void insert_monitor_event(SQLite::Database& db, const std::string& alert, const Json& document) {
  const Stored s = stored(document);
  SQLite::Statement q(db, "INSERT INTO alert_monitor_events (alert, document, sha) VALUES (?,?,?)");
  q.bind(1, alert);
  q.bind(2, s.document);
  q.bind(3, s.sha);
  q.exec();
}

// Appends candles to the retained history of (alert, revision): a candle seen
// before must be the same candle, and the revision's bounds hold.
void append_history(SQLite::Database& db, const std::string& alert, std::int64_t revision, const Json& rows) {
  if (!rows.is_array()) refuse("Alert history rows must be a list.");
  SQLite::Statement totals(db,
                           "SELECT count(*), coalesce(sum(length(document)), 0) FROM alert_history"
                           " WHERE alert = ? AND revision = ?");
  totals.bind(1, alert);
  totals.bind(2, static_cast<std::int64_t>(revision));
  totals.executeStep();
  std::int64_t count = totals.getColumn(0).getInt64();
  std::int64_t bytes = totals.getColumn(1).getInt64();
  SQLite::Statement find(db, "SELECT document, sha FROM alert_history WHERE alert = ? AND revision = ? AND opened = ?");
  SQLite::Statement insert(db,
                           "INSERT INTO alert_history (alert, revision, opened, document, sha) VALUES (?,?,?,?,?)");
  for (const Json& row : rows) {
    const auto opened = whole(member(row, "time"));
    if (!row.is_object() || !opened) refuse("Retained alert candles need an integer time.");
    find.reset();
    find.bind(1, alert);
    find.bind(2, static_cast<std::int64_t>(revision));
    find.bind(3, static_cast<std::int64_t>(*opened));
    if (find.executeStep()) {
      const Json kept = verified_document(find.getColumn(0).getString(), find.getColumn(1).getString());
      if (candle_identity(kept) != candle_identity(row)) {
        refuse("A retained alert candle was revised; original history and triggers were preserved.");
      }
      continue;
    }
    const Stored s = stored(row);
    ++count;
    bytes += static_cast<std::int64_t>(s.document.size());
    if (count > MAX_PREFIX_ROWS || bytes > MAX_PREFIX_BYTES) {
      refuse("Alert reconstruction history reached its resource bound; retained candles and triggers were preserved.");
    }
    insert.reset();
    insert.bind(1, alert);
    insert.bind(2, static_cast<std::int64_t>(revision));
    insert.bind(3, static_cast<std::int64_t>(*opened));
    insert.bind(4, s.document);
    insert.bind(5, s.sha);
    insert.exec();
  }
}

void log_damaged(const std::string& alert) {
  record_error("alert-store", CHECKSUM_FAILED, Json{{"alertId", alert}});
}

}  // namespace

Json AlertStore::claim_evaluator(const Json& owner_v, const Json& alert) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  return in_transaction(*this, [&](SQLite::Database& db) {
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    const Json definition = current_definition(db, state);
    if (!enabled(state)) refuse("Alert is not enabled.");
    if (!same_engine(definition)) {
      refuse("Alert engine changed; review the definition before monitoring.");
    }
    state["epoch"] = state["epoch"].get<std::int64_t>() + 1;
    state["status"] = "warming-up";
    state["connectionVerified"] = false;
    state["error"] = nullptr;
    state["updatedAtMs"] = now();
    save_state(db, state);
    return Json{{"epoch", state["epoch"]},
                {"revision", state["revision"]},
                {"cursor", member(state, "cursor")},
                {"checkpoint", member(state, "checkpoint")}};
  });
}

Json AlertStore::commit_sample(const Json& owner_v, const Json& alert, const Json& revision_v, const Json& epoch_v,
                               const Json& raw, const Json& baseline_v, const Json& checkpoint, const Json& history,
                               bool compact) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const Json sample = alert_sample_record(raw);
  if (!baseline_v.is_boolean()) refuse("baseline must be a boolean.");
  const bool baseline = baseline_v.get<bool>();
  bounded(sample["qualityReceipt"], LIMIT_QUALITY_BYTES, "Alert quality receipt");
  bounded(sample["observationReceipt"], LIMIT_QUALITY_BYTES, "Alert observation receipt");
  bounded(checkpoint, LIMIT_CHECKPOINT_BYTES, "Alert checkpoint");
  const std::int64_t revision = integer_of(revision_v, "revision");
  const std::int64_t epoch = integer_of(epoch_v, "epoch");
  return in_transaction(*this, [&](SQLite::Database& db) {
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    const Json& status = state["status"];
    if (state["revision"] != Json(revision) || state["epoch"] != Json(epoch) || !enabled(state) ||
        (status != Json("warming-up") && status != Json("monitoring"))) {
      refuse(OBSOLETE);
    }
    const Json definition = load_revision(db, id, revision);
    const Json& spec = definition["spec"];
    if (spec_timing(spec) == "live") refuse("Live alerts require the separate observed-update commit path.");
    if (!same_engine(definition)) refuse("Alert engine changed; no signal was committed.");
    const std::int64_t step = definition["timeframeMs"].get<std::int64_t>();
    const std::int64_t open = sample["candleOpenTimeMs"].get<std::int64_t>();
    const std::int64_t close = sample["candleCloseTimeMs"].get<std::int64_t>();
    if (open % step != 0 || close != open + step || sample["observedAtMs"].get<std::int64_t>() < close) {
      refuse("Alert samples require aligned, complete and already closed candles.");
    }
    const std::string core_sha = digest(Json{{"candleOpenTimeMs", open},
                                             {"candleCloseTimeMs", close},
                                             {"candleSha256", sample["candleSha256"]},
                                             {"value", sample["value"]}});
    SQLite::Statement existing(db,
                               "SELECT core_sha, receipt, sha FROM alert_commits WHERE alert = ? AND revision = ? AND"
                               " opened = ?");
    existing.bind(1, id);
    existing.bind(2, static_cast<std::int64_t>(revision));
    existing.bind(3, static_cast<std::int64_t>(open));
    if (existing.executeStep()) {
      if (existing.getColumn(0).getString() != core_sha) {
        refuse("A committed candle or condition changed; trigger history was preserved.");
      }
      return verified_document(existing.getColumn(1).getString(), existing.getColumn(2).getString());
    }
    const Json& cursor = member(state, "cursor");
    if (cursor.is_object() && open <= cursor["candleOpenTimeMs"].get<std::int64_t>()) {
      refuse("Out-of-order alert sample; history was preserved.");
    }
    if (baseline) {
      if (status != Json("warming-up")) refuse("Baseline seeding requires an explicit evaluator recovery claim.");
    } else if (!cursor.is_object() || cursor["candleCloseTimeMs"] != Json(open)) {
      refuse("A continuous warmup baseline is required before live alert publication.");
    }
    SQLite::Statement commits(db, "SELECT count(*) FROM alert_commits WHERE alert = ?");
    commits.bind(1, id);
    commits.executeStep();
    if (commits.getColumn(0).getInt64() >= LIMIT_COMMITS_PER_ALERT) {
      if (!compact) refuse("Alert commit retention bound reached; no prior history was deleted.");
      SQLite::Statement drop(db,
                             "DELETE FROM alert_commits WHERE alert = ?1 AND rowid NOT IN (SELECT rowid FROM"
                             " alert_commits WHERE alert = ?1 ORDER BY rowid DESC LIMIT ?2)");
      drop.bind(1, id);
      drop.bind(2, static_cast<std::int64_t>(COMPACTED_COMMITS));
      drop.exec();
    }
    const bool fires = !baseline && sample["value"] == Json(true) &&
                       (spec["triggerMode"] == Json("once_per_closed_bar") ||
                        (cursor.is_object() && cursor["value"] == Json(false)));
    Json event_id = nullptr;
    if (fires) {
      if (event_count(db, id) >= LIMIT_EVENTS_PER_ALERT) {
        refuse("Alert event retention bound reached; prior triggers were retained.");
      }
      event_id = digest(Json{{"profile", PROFILE},
                             {"alert", id},
                             {"revision", revision},
                             {"condition", spec["condition"]},
                             {"opened", open}});
      Json event{
          {"schemaVersion", 1},
          {"profile", PROFILE},
          {"eventId", event_id},
          {"alertId", id},
          {"revision", revision},
          {"epoch", epoch},
          {"generation", state["generation"]},
          {"kind", "condition"},
          {"name", spec["name"]},
          {"condition", spec["condition"]},
          {"market",
           Json{{"exchange", spec["exchange"]}, {"symbol", spec["symbol"]}, {"market", spec["market"]}, {"bar", spec["bar"]}}},
          {"deliverySettings", spec_delivery(spec)},
          {"createdAtMs", now()},
          {"triggerMode", spec["triggerMode"]},
          {"sourceSha256", definition["sourceSha256"]},
          {"definitionSha256", definition["definitionSha256"]},
          {"librariesSha256", definition["librariesSha256"]},
          {"inputsSha256", definition["inputsSha256"]},
          {"engineSha256", member(member(definition, "engine"), "engineSha256")},
          {"inputs", spec["strategy"]["inputs"]},
      };
      for (auto it = sample.begin(); it != sample.end(); ++it) event[it.key()] = *it;
      insert_event(db, event, state, revision, epoch);
    }
    const Json receipt{{"schemaVersion", 1},
                       {"profile", PROFILE},
                       {"alertId", id},
                       {"revision", revision},
                       {"candleOpenTimeMs", open},
                       {"candleCloseTimeMs", open + step},
                       {"baseline", baseline},
                       {"eventId", event_id},
                       {"triggered", fires}};
    const Stored r = stored(receipt);
    SQLite::Statement insert(db,
                             "INSERT INTO alert_commits (alert, revision, opened, core_sha, receipt, sha)"
                             " VALUES (?,?,?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, static_cast<std::int64_t>(revision));
    insert.bind(3, static_cast<std::int64_t>(open));
    insert.bind(4, core_sha);
    insert.bind(5, r.document);
    insert.bind(6, r.sha);
    insert.exec();
    append_history(db, id, revision, history.is_null() ? Json::array() : history);
    state["cursor"] = sample;
    state["checkpoint"] = checkpoint;
    state["status"] = baseline ? "warming-up" : "monitoring";
    state["updatedAtMs"] = now();
    save_state(db, state);
    return receipt;
  });
}

void AlertStore::retain_history(const Json& owner_v, const Json& alert, const Json& revision_v, const Json& epoch_v,
                                const Json& rows) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  in_transaction(*this, [&](SQLite::Database& db) {
    const AlertRow row = load_alert(db, owner, id);
    if (row.state["epoch"] != epoch_v || row.state["revision"] != revision_v || !enabled(row.state) ||
        !whole(revision_v)) {
      refuse("Obsolete alert acquisition; no data was replaced.");
    }
    append_history(db, id, *whole(revision_v), rows);
  });
}

Json AlertStore::history_rows(const Json& owner_v, const Json& alert, const Json& revision_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::int64_t revision = integer_of(revision_v, "revision");
  return in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    SQLite::Statement q(db, "SELECT document, sha FROM alert_history WHERE alert = ? AND revision = ? ORDER BY opened");
    q.bind(1, id);
    q.bind(2, static_cast<std::int64_t>(revision));
    Json rows = Json::array();
    while (q.executeStep()) rows.push_back(verified_document(q.getColumn(0).getString(), q.getColumn(1).getString()));
    return rows;
  });
}

std::vector<MonitorRecord> AlertStore::monitor_records() {
  return in_transaction(*this, [&](SQLite::Database& db) {
    std::vector<MonitorRecord> out;
    SQLite::Statement q(db, "SELECT id, owner, document, sha FROM alerts");
    while (q.executeStep()) {
      const std::string id = q.getColumn(0).getString();
      try {
        out.push_back({q.getColumn(1).getString(), id,
                       verified_state(q.getColumn(2).getString(), q.getColumn(3).getString())});
      } catch (const InvalidInputError&) {
        log_damaged(id);  // listed no more; every read of it keeps refusing
      }
    }
    return out;
  });
}

bool AlertStore::host_suspended() {
  return in_transaction(*this, [&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT value FROM alert_host_state WHERE id = 'power'");
    return q.executeStep() && q.getColumn(0).getString() == "suspend";
  });
}

void AlertStore::power_event(std::string_view kind) {
  if (kind != "suspend" && kind != "resume") refuse("Unknown alert power event.");
  in_transaction(*this, [&](SQLite::Database& db) {
    SQLite::Statement power(db, "INSERT OR REPLACE INTO alert_host_state (id, value) VALUES ('power', ?)");
    power.bind(1, std::string(kind));
    power.exec();
    // As at recovery, a damaged alert is left as stored: refusing the whole
    // event would leave every other evaluator unfenced across the sleep.
    std::vector<Json> states;
    SQLite::Statement q(db, "SELECT id, document, sha FROM alerts");
    while (q.executeStep()) {
      try {
        states.push_back(verified_state(q.getColumn(1).getString(), q.getColumn(2).getString()));
      } catch (const InvalidInputError&) {
        log_damaged(q.getColumn(0).getString());
      }
    }
    const std::int64_t at = now();
    for (Json& state : states) {
      if (!enabled(state)) continue;
      state["epoch"] = state["epoch"].get<std::int64_t>() + 1;
      state["connectionVerified"] = false;
      state["updatedAtMs"] = at;
      if (state["status"] != Json("action-required")) {
        state["status"] = "awaiting-monitor";
        state["error"] = kind == "suspend" ? "Mac suspended; retained monitoring state." : "Reconnecting after Mac wake.";
      }
      insert_monitor_event(db, state["id"].get<std::string>(),
                           Json{{"schemaVersion", 1},
                                {"atMs", at},
                                {"kind", "native-" + std::string(kind)},
                                {"lastCandleCloseTimeMs", member(member(state, "cursor"), "candleCloseTimeMs")},
                                {"notificationsReplayed", false}});
      save_state(db, state);
    }
  });
}

bool AlertStore::monitor_status(const Json& owner_v, const Json& alert, const Json& epoch, std::string_view status,
                                const Json& error, bool connected, const Json& event) {
  if (status != "warming-up" && status != "monitoring" && status != "reconnecting" && status != "action-required" &&
      status != "awaiting-monitor") {
    refuse("Unknown monitoring status.");
  }
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  if (!event.is_null() && (!event.is_object() || event.contains("schemaVersion") || event.contains("atMs"))) {
    refuse("Monitor events carry their own fields only; schemaVersion and atMs are the store's.");
  }
  return in_transaction(*this, [&](SQLite::Database& db) {
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    if (state["epoch"] != epoch || !whole(epoch) || !enabled(state)) return false;
    const std::int64_t at = now();
    state["status"] = status;
    state["error"] = error.is_null() ? Json(nullptr) : Json(first_characters(error, 1000));
    state["connectionVerified"] = connected;
    state["updatedAtMs"] = at;
    if (!event.is_null()) {
      Json document{{"schemaVersion", 1}, {"atMs", at}};
      for (auto it = event.begin(); it != event.end(); ++it) document[it.key()] = *it;
      bounded(document, MONITOR_EVENT_BYTES, "Monitor event");
      insert_monitor_event(db, id, document);
    }
    save_state(db, state);
    return true;
  });
}

Json AlertStore::monitor_history(const Json& owner_v, const Json& alert, const Json& limit, const Json& offset) {
  const Page page = paging(limit, offset);
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  return in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    SQLite::Statement count(db, "SELECT count(*) FROM alert_monitor_events WHERE alert = ?");
    count.bind(1, id);
    count.executeStep();
    const std::int64_t total = count.getColumn(0).getInt64();
    SQLite::Statement q(db,
                        "SELECT document, sha FROM alert_monitor_events WHERE alert = ? ORDER BY id DESC LIMIT ?"
                        " OFFSET ?");
    q.bind(1, id);
    q.bind(2, static_cast<std::int64_t>(page.limit));
    q.bind(3, static_cast<std::int64_t>(page.offset));
    Json items = Json::array();
    while (q.executeStep()) items.push_back(verified_document(q.getColumn(0).getString(), q.getColumn(1).getString()));
    const auto shown = static_cast<std::int64_t>(items.size());
    return Json{{"items", std::move(items)},
                {"total", total},
                {"nextOffset", page.offset + shown < total ? Json(page.offset + shown) : Json(nullptr)}};
  });
}

void AlertStore::recover() {
  in_transaction(*this, [&](SQLite::Database& db) {
    db.exec("INSERT OR REPLACE INTO alert_host_state (id, value) VALUES ('power', 'resume')");
    std::vector<Json> states;
    SQLite::Statement q(db, "SELECT id, document, sha FROM alerts");
    while (q.executeStep()) {
      const std::string id = q.getColumn(0).getString();
      try {
        states.push_back(verified_state(q.getColumn(1).getString(), q.getColumn(2).getString()));
      } catch (const InvalidInputError&) {
        log_damaged(id);  // left exactly as stored; the others recover
      }
    }
    const std::int64_t at = now();
    for (Json& state : states) {
      const std::string id = state["id"].get<std::string>();
      state["epoch"] = state["epoch"].get<std::int64_t>() + 1;
      state["connectionVerified"] = false;
      state["updatedAtMs"] = at;
      if (enabled(state)) {
        state["status"] = "awaiting-monitor";
        state["error"] = "Host restarted; monitoring is not connected in Phase 1.";
      }
      for (std::string_view channel : {std::string_view("in_app"), std::string_view("macos")}) {
        std::vector<std::pair<std::string, Json>> held;
        SQLite::Statement leased(db, "SELECT o.event, o.document, o.sha FROM " + std::string(outbox_table(channel)) +
                                         " o JOIN alert_events e ON e.id = o.event WHERE e.alert = ? AND"
                                         " json_extract(o.document, '$.status') = 'leased'");
        leased.bind(1, id);
        while (leased.executeStep()) {
          Json d = verified_document(leased.getColumn(1).getString(), leased.getColumn(2).getString());
          d["status"] = "queued";
          d["leaseToken"] = nullptr;
          d["leaseUntilMs"] = nullptr;
          held.emplace_back(leased.getColumn(0).getString(), std::move(d));
        }
        for (const auto& [event, delivery] : held) save_delivery(db, event, channel, delivery);
      }
      save_state(db, state);
    }
  });
}

}  // namespace vexlo::research

// Events, the owner's views of them and the two delivery outboxes.
#include <algorithm>
#include <limits>

#include "common/canonical.h"
#include "common/errors.h"
#include "market/snapshots/research_chart.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"
#include "research/alerts/store_rows.h"

namespace vexlo::research {

using namespace alert_rows;

namespace {

// Test events come from test_delivery and carry no candle or trigger fields, so candle readers
// check this first. The delivery checks use it to let a test notification go out on a paused
// alert.
bool is_test(const Json& event) { return member(event, "kind") == Json("delivery-test"); }

// An event is current while the alert still has the revision and generation the event was written
// with. Both must match: an event at revision 3, generation 5 is stale once the state reads
// revision 3, generation 6.
bool current(const Json& event, const Json& state) {
  return member(event, "revision") == state["revision"] && member(event, "generation") == state["generation"];
}

// Missing, null and non-integer values give the fallback, so the caller picks one that suits its
// check: 0 makes a missing time count as long past, while the attempt limit makes a missing count
// read as used up.
std::int64_t int_or(const Json& value, std::int64_t fallback) {
  const auto v = whole(value);
  return v ? *v : fallback;
}

// coalesce turns the NULL that max gives for an owner without events into 0, which feed accepts as
// a cursor.
std::int64_t owner_head(SQLite::Database& db, const std::string& owner) {
  SQLite::Statement q(db,
                      "SELECT coalesce(max(e.rowid), 0) FROM alert_events e JOIN alerts a ON a.id = e.alert"
                      " WHERE a.owner = ?");
  q.bind(1, owner);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Due rows of an outbox, in event order, selected on the documents themselves;
// `indexed` false keeps the query off the due-delivery index (the benchmark's
// reference).
std::string due_query(std::string_view table, bool indexed) {
  // SQL cannot bind a table name, so it is spliced into the text and has to come from
  // outbox_table. ?1 is the current time, ?2 the attempt limit and ?3 the row limit. A missing
  // attempts value makes its comparison NULL and drops the row, while a missing nextAttemptAtMs
  // reads as 0, so a new delivery is due at once.
  return "SELECT a.owner, e.alert, o.event, o.document, o.sha FROM " + std::string(table) + " o " +
         (indexed ? "" : "NOT INDEXED ") +
         "JOIN alert_events e ON e.id = o.event JOIN alerts a ON a.id = e.alert"
         " WHERE json_extract(o.document, '$.status') IN ('queued', 'failed', 'leased')"
         " AND (json_extract(o.document, '$.status') <> 'leased' OR json_extract(o.document, '$.leaseUntilMs') <= ?1)"
         " AND json_extract(o.document, '$.attempts') < ?2"
         " AND coalesce(json_extract(o.document, '$.nextAttemptAtMs'), 0) <= ?1"
         " ORDER BY e.rowid LIMIT ?3";
}

// Applies the query's due rule to a decoded document. A lease counts as waiting again from the
// millisecond it ends: with leaseUntilMs 5000 the delivery is not due at 4999 but is due at 5000.
bool due(const Json& d, std::int64_t at) {
  const Json& status = member(d, "status");
  const bool waiting = status == Json("queued") || status == Json("failed") ||
                       (status == Json("leased") && int_or(member(d, "leaseUntilMs"), 0) <= at);
  // A missing attempts value falls back to the limit itself and so fails this test, as the NULL
  // comparison does in the SQL.
  return waiting && int_or(member(d, "attempts"), LIMIT_DELIVERY_ATTEMPTS) < LIMIT_DELIVERY_ATTEMPTS &&
         int_or(member(d, "nextAttemptAtMs"), 0) <= at;
}

}  // namespace

// With indexed true this is the text that pending_deliveries runs. The three parameters are left
// for the caller to bind.
std::string pending_deliveries_query(std::string_view channel, bool indexed) {
  return due_query(outbox_table(channel), indexed);
}

// Arguments are checked before the transaction opens, so malformed input is refused without a
// query. The total and the items, newest first, are read in one transaction and so describe the
// same set of rows.
Json AlertStore::events(const Json& owner_v, const Json& alert, const Json& limit, const Json& offset) {
  const Page page = paging(limit, offset);
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  return in_transaction(*this, [&](SQLite::Database& db) {
    // Called for its refusal when the alert is missing or has another owner. The queries below
    // filter by alert id alone and depend on it.
    load_alert(db, owner, id);
    const std::int64_t total = event_count(db, id);
    SQLite::Statement q(db,
                        "SELECT document, sha FROM alert_events WHERE alert = ? ORDER BY rowid DESC LIMIT ? OFFSET ?");
    q.bind(1, id);
    q.bind(2, static_cast<std::int64_t>(page.limit));
    q.bind(3, static_cast<std::int64_t>(page.offset));
    Json items = Json::array();
    while (q.executeStep()) {
      items.push_back(event_item(db, verified_document(q.getColumn(0).getString(), q.getColumn(1).getString())));
    }
    // Counted before items is moved from, because nextOffset still needs the number.
    const auto shown = static_cast<std::int64_t>(items.size());
    // nextOffset is null on the last page: with 25 events, offset 20 and limit 10, five items are
    // shown, 20 + 5 reaches the total and no page follows.
    return Json{{"items", std::move(items)},
                {"total", total},
                {"offset", page.offset},
                {"nextOffset", page.offset + shown < total ? Json(page.offset + shown) : Json(nullptr)}};
  });
}

// Pages through the events of all the owner's alerts, either by offset or by a cursor holding a
// rowid. New events shift offsets but not rowids, so paging by cursor does not repeat rows when
// events arrive between two calls. The total ignores the cursor.
Json AlertStore::event_history(const Json& owner_v, const Json& limit, const Json& offset, const Json& before) {
  const Page page = paging(limit, offset);
  const std::string owner = owner_key(owner_v);
  std::optional<std::int64_t> cursor;
  if (!before.is_null()) {
    // An offset next to a cursor is refused because it would skip rows below the cursor.
    cursor = whole(before);
    if (!cursor || *cursor <= 0 || page.offset != 0) refuse("Use a positive history cursor without an offset.");
  }
  return in_transaction(*this, [&](SQLite::Database& db) {
    SQLite::Statement count(db, "SELECT count(*) FROM alert_events e JOIN alerts a ON a.id = e.alert WHERE a.owner = ?");
    count.bind(1, owner);
    count.executeStep();
    const std::int64_t total = count.getColumn(0).getInt64();
    // The cursor condition, and ?4 with it, is in the text only when a cursor was given; binding
    // ?4 without it would be a range error. Numbered parameters let the other three bindings stay
    // the same in both forms.
    SQLite::Statement q(db, std::string("SELECT e.rowid, e.document, e.sha FROM alert_events e JOIN alerts a ON a.id = "
                                        "e.alert WHERE a.owner = ?1") +
                                (cursor ? " AND e.rowid < ?4" : "") + " ORDER BY e.rowid DESC LIMIT ?2 OFFSET ?3");
    q.bind(1, owner);
    // One row beyond the page is requested to learn whether more exist. With limit 2 and rowids 9,
    // 7 and 4, the items are 9 and 7, row 4 sets more, and nextBefore is 7, so the next call
    // starts at 4.
    q.bind(2, static_cast<std::int64_t>(page.limit + 1));
    q.bind(3, static_cast<std::int64_t>(page.offset));
    if (cursor) q.bind(4, static_cast<std::int64_t>(*cursor));
    Json items = Json::array();
    std::int64_t last = 0;
    bool more = false;
    while (q.executeStep()) {
      if (static_cast<std::int64_t>(items.size()) == page.limit) {
        more = true;
        break;
      }
      // Set just for rows that are shown. Taking the extra row's id as the cursor would make the
      // next page skip that row.
      last = q.getColumn(0).getInt64();
      items.push_back(event_item(db, verified_document(q.getColumn(1).getString(), q.getColumn(2).getString())));
    }
    const auto shown = static_cast<std::int64_t>(items.size());
    // nextBefore is filled in both modes, nextOffset just when paging by offset, so a caller can
    // start at offset 0 and then switch to the cursor.
    return Json{{"items", std::move(items)},
                {"total", total},
                {"offset", page.offset},
                {"nextOffset", more && !cursor ? Json(page.offset + shown) : Json(nullptr)},
                {"nextBefore", more ? Json(last) : Json(nullptr)}};
  });
}

Json AlertStore::event(const Json& owner_v, const Json& alert, const Json& event_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    // This ties the alert to the owner, and load_event ties the event to the alert. Neither check
    // covers the other.
    load_alert(db, owner, id);
    EventRow row = load_event(db, id, event, "in_app");
    // The lease token is what finish_delivery accepts as proof of holding a delivery, so it is
    // taken out of what the owner sees.
    row.event["delivery"] = without_token(row.delivery);
    return row.event;
  });
}

// Builds the chart from candles kept in alert_history and refuses if the trigger candle's identity
// differs from the candleSha256 in the event. A live event carries its trigger candle itself; for
// other events it has to be found in the history.
Json AlertStore::event_chart(const Json& owner_v, const Json& alert, const Json& event_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    const Json e = load_event(db, id, event, "in_app").event;
    // Has to come before the reads below: a test event has no candleOpenTimeMs, and indexing a
    // const Json with an absent key is undefined behaviour.
    if (is_test(e)) refuse("Test notifications do not point to a market candle.");
    const std::int64_t revision = e["revision"].get<std::int64_t>();
    // Uses the event's own revision rather than the alert's current one, so a later edit does not
    // change the market or timeframe of this chart.
    const Json definition = load_revision(db, id, revision);
    const Json& spec = definition["spec"];
    const std::int64_t step = definition["timeframeMs"].get<std::int64_t>();
    const std::int64_t open = e["candleOpenTimeMs"].get<std::int64_t>();
    const bool live = member(e, "timing") == Json("live");
    Json candles = Json::array();
    if (live) {
      const Json& signal = member(e, "signalCandle");
      if (!signal.is_object() || candle_identity(signal) != member(e, "candleSha256")) {
        refuse("Live alert candle evidence differs from its committed trigger.");
      }
      // Takes the 80 newest candles that opened before the signal candle, then reverses them into
      // time order. The strict comparison keeps the signal candle from appearing twice, since the
      // event's copy is appended last, for at most 81 candles.
      SQLite::Statement q(db,
                          "SELECT document, sha FROM alert_history WHERE alert = ? AND revision = ? AND opened < ?"
                          " ORDER BY opened DESC LIMIT 80");
      q.bind(1, id);
      q.bind(2, static_cast<std::int64_t>(revision));
      q.bind(3, static_cast<std::int64_t>(member(signal, "time").get<std::int64_t>()));
      while (q.executeStep()) candles.push_back(verified_document(q.getColumn(0).getString(), q.getColumn(1).getString()));
      std::reverse(candles.begin(), candles.end());
      candles.push_back(signal);
    } else {
      // Eighty steps on either side of the trigger. With one-minute candles step is 60000 and span
      // 4800000 ms; at one candle per step that is up to 161 candles, below the query's limit of
      // 256.
      const std::int64_t span = 80 * step;
      SQLite::Statement q(db,
                          "SELECT document, sha FROM alert_history WHERE alert = ? AND revision = ? AND opened >= ?"
                          " AND opened <= ? ORDER BY opened LIMIT 256");
      q.bind(1, id);
      q.bind(2, static_cast<std::int64_t>(revision));
      q.bind(3, static_cast<std::int64_t>(std::max<std::int64_t>(0, open - span)));
      q.bind(4, static_cast<std::int64_t>(open + span));
      const Json* found = nullptr;
      while (q.executeStep()) candles.push_back(verified_document(q.getColumn(0).getString(), q.getColumn(1).getString()));
      // Runs once candles is complete, because found points into the array and a later push_back
      // could move its elements.
      for (const Json& c : candles) {
        if (member(c, "time") == Json(open)) found = &c;
      }
      if (candles.size() < 2 || found == nullptr) {
        refuse(
            "Retained candle evidence is unavailable for this older alert. Open Market data to obtain the requested "
            "range; no other chart was substituted.");
      }
      // A candle with the right open time is not enough. It must also give the identity the event
      // recorded, so that a differing candle is not shown as the trigger.
      if (candle_identity(*found) != member(e, "candleSha256")) {
        refuse("Alert candle evidence differs from its committed trigger; original history was retained.");
      }
    }
    Json chart = market::snapshots::market_chart(spec["exchange"].get<std::string>(), spec["symbol"].get<std::string>(),
                                      spec["bar"].get<std::string>(), candles, spec["market"].get<std::string>());
    // Set after market_chart has returned, so these values replace any it gave under the same
    // names.
    chart["dataSource"] = "alert-ledger";
    chart["tradingType"] = spec["market"];
    chart["alertSnapshot"] = true;
    chart["alertId"] = id;
    chart["alertEventId"] = event;
    chart["alertTime"] = open;
    chart["alertSourceSha256"] = definition["sourceSha256"];
    if (live) {
      chart["alertTriggerTime"] = member(e, "triggeredAtMs");
      chart["alertTriggerPrice"] = member(e, "triggerPrice");
      chart["alertTiming"] = "live";
    }
    return chart;
  });
}

// Serves events in ascending order to a poller. Without a cursor it returns no items, just the
// current head to start from, so a new reader is not sent old events. With after 12, limit 2 and
// rowids 13, 15 and 18, it returns 13 and 15, nextCursor 15 and more true.
Json AlertStore::feed(const Json& owner_v, const Json& after, const Json& limit) {
  const std::int64_t count = page_limit(limit);
  const std::string owner = owner_key(owner_v);
  std::optional<std::int64_t> cursor;
  if (!after.is_null()) {
    cursor = whole(after);
    // Zero is allowed here, unlike in event_history, since it is the head an owner without events
    // receives.
    if (!cursor || *cursor < 0) refuse("Invalid alert feed cursor.");
  }
  return in_transaction(*this, [&](SQLite::Database& db) {
    const std::int64_t head = owner_head(db, owner);
    if (!cursor) return Json{{"items", Json::array()}, {"nextCursor", head}, {"more", false}};
    SQLite::Statement q(db,
                        "SELECT e.rowid, e.document, e.sha FROM alert_events e JOIN alerts a ON a.id = e.alert"
                        " WHERE a.owner = ? AND e.rowid > ? ORDER BY e.rowid LIMIT ?");
    q.bind(1, owner);
    q.bind(2, static_cast<std::int64_t>(*cursor));
    q.bind(3, static_cast<std::int64_t>(count + 1));
    Json items = Json::array();
    bool more = false;
    std::int64_t last = 0;
    while (q.executeStep()) {
      if (static_cast<std::int64_t>(items.size()) == count) {
        more = true;
        break;
      }
      last = q.getColumn(0).getInt64();
      Json item = verified_document(q.getColumn(1).getString(), q.getColumn(2).getString());
      // Added to the returned copy after the hash check; the stored document does not hold it.
      item["sequence"] = last;
      items.push_back(std::move(item));
    }
    // last is still 0 when no row was read. Returning it would send the reader back to the start
    // and replay every event.
    const std::int64_t next = items.empty() ? std::max(*cursor, head) : last;
    return Json{{"items", std::move(items)}, {"nextCursor", next}, {"more", more}};
  });
}

// Moves queued to recorded and leaves other statuses alone, so a repeated call writes nothing and
// reports the status it finds. lease_delivery does not lease a recorded delivery.
Json AlertStore::acknowledge_in_app(const Json& owner_v, const Json& alert, const Json& event_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    EventRow row = load_event(db, id, event, "in_app");
    if (row.delivery["status"] == Json("queued")) {
      row.delivery["status"] = "recorded";
      row.delivery["submittedAtMs"] = now();
      save_delivery(db, event, "in_app", row.delivery);
    }
    return Json{{"eventId", event}, {"status", row.delivery["status"]}};
  });
}

// Queues a notification that no candle triggered. A retry with the same operation ID gets the
// stored receipt back and adds no second event.
Json AlertStore::test_delivery(const Json& owner_v, const Json& alert, const Json& operation_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string operation = identifier(operation_v);
  // Fingerprint of the request. lookup_command compares it, so an operation ID already used for
  // another alert is refused instead of answered with that alert's receipt.
  const std::string request_sha = digest(Json{{"action", "test-delivery"}, {"id", id}});
  return in_transaction(*this, [&](SQLite::Database& db) {
    // Comes ahead of the deleted and retention checks, so a retry still gets its receipt after the
    // alert has been deleted or has filled up.
    if (auto stored = lookup_command(db, owner, operation, request_sha)) return *stored;
    const AlertRow row = load_alert(db, owner, id);
    if (is_deleted(row.state)) refuse("Deleted alerts retain history but cannot send test notifications.");
    const Json definition = current_definition(db, row.state);
    if (event_count(db, id) >= LIMIT_EVENTS_PER_ALERT) refuse("Alert event retention bound reached.");
    const Json& spec = definition["spec"];
    // Leaves out the time, so the same alert and operation give the same event id.
    const std::string event_id = digest(Json{{"alert", id}, {"operation", operation}, {"kind", "delivery-test"}});
    const Json event{
        {"schemaVersion", 1},
        {"profile", PROFILE},
        {"eventId", event_id},
        {"alertId", id},
        {"revision", row.state["revision"]},
        {"epoch", row.state["epoch"]},
        {"generation", row.state["generation"]},
        {"kind", "delivery-test"},
        {"name", spec["name"]},
        {"condition", spec["condition"]},
        {"market",
         Json{{"exchange", spec["exchange"]}, {"symbol", spec["symbol"]}, {"market", spec["market"]}, {"bar", spec["bar"]}}},
        {"deliverySettings", spec_delivery(spec)},
        {"createdAtMs", now()},
        {"test", true},
    };
    insert_event(db, event, row.state, row.state["revision"].get<std::int64_t>(),
                 row.state["epoch"].get<std::int64_t>());
    const Json receipt{{"alertId", id}, {"eventId", event_id}, {"kind", "delivery-test"}, {"test", true}};
    // Written in the same transaction as the event, so the receipt and the event it names are
    // stored together.
    remember_command(db, owner, operation, request_sha, receipt);
    return receipt;
  });
}

// Returns the 16 newest requests not yet acknowledged; rowid orders those created in the same
// millisecond.
Json AlertStore::open_requests(const Json& owner_v) {
  const std::string owner = owner_key(owner_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT r.event, r.alert, r.created FROM alert_open_requests r JOIN alerts a ON a.id = r.alert"
                        " WHERE a.owner = ? AND r.acknowledged IS NULL ORDER BY r.created DESC, r.rowid DESC LIMIT 16");
    q.bind(1, owner);
    Json out = Json::array();
    while (q.executeStep()) {
      out.push_back(Json{{"eventId", q.getColumn(0).getString()},
                         {"alertId", q.getColumn(1).getString()},
                         {"createdAtMs", q.getColumn(2).getInt64()}});
    }
    return out;
  });
}

Json AlertStore::acknowledge_open(const Json& owner_v, const Json& alert, const Json& event_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    // The result is dropped. The call is there to refuse an event of another alert or one without
    // a macos delivery.
    load_event(db, id, event, "macos");
    SQLite::Statement q(db, "UPDATE alert_open_requests SET acknowledged = ? WHERE event = ? AND alert = ?");
    q.bind(1, static_cast<std::int64_t>(now()));
    q.bind(2, event);
    q.bind(3, id);
    q.exec();
    return Json{{"eventId", event}, {"acknowledged", true}};
  });
}

// Lists candidates without claiming them: nothing is written, and neither the alert's enabled flag
// nor the event's revision is looked at. Two workers can get the same target, so each must go
// through lease_delivery, which checks again and may return null.
std::vector<DeliveryTarget> AlertStore::pending_deliveries(std::string_view channel, const Json& limit) {
  const std::string table(outbox_table(channel));
  const std::int64_t count = page_limit(limit);
  const std::int64_t at = now();
  return in_transaction(*this, [&](SQLite::Database& db) {
    SQLite::Statement q(db, due_query(table, true));
    q.bind(1, static_cast<std::int64_t>(at));
    q.bind(2, static_cast<std::int64_t>(LIMIT_DELIVERY_ATTEMPTS));
    q.bind(3, static_cast<std::int64_t>(count));
    std::vector<DeliveryTarget> out;
    while (q.executeStep()) {
      const Json d = verified_document(q.getColumn(3).getString(), q.getColumn(4).getString());
      // Repeats the test on the document that passed the hash check. A row dropped here is not
      // replaced, so the result can be shorter than the limit.
      if (!due(d, at)) continue;
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    return out;
  });
}

// Claims one delivery by writing a new token and an end time. Null means it cannot be leased now.
// A lease that has ended can be taken over, and the new token then shuts out the previous holder,
// because request_native_submission and finish_delivery compare tokens.
Json AlertStore::lease_delivery(const Json& owner_v, const Json& alert, const Json& event_v, std::string_view channel) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  // Called for its refusal of an unknown channel before a transaction opens.
  outbox_table(channel);
  return in_transaction(*this, [&](SQLite::Database& db) -> Json {
    const AlertRow row = load_alert(db, owner, id);
    EventRow e = load_event(db, id, event, channel);
    Json& d = e.delivery;
    const std::int64_t at = now();
    const std::string status = d["status"].get<std::string>();
    // A test event skips the enabled check but still has to be current. The listed statuses are
    // either settled or, for submission-uncertain, may already have been sent, so a new lease
    // could notify twice.
    if ((!enabled(row.state) && !is_test(e.event)) || !current(e.event, row.state) || status == "submitted" ||
        status == "cancelled" || status == "submission-uncertain" || status == "opened" || status == "recorded") {
      return nullptr;
    }
    if (status == "leased" && int_or(member(d, "leaseUntilMs"), 0) > at) return nullptr;
    if (int_or(member(d, "attempts"), 0) >= LIMIT_DELIVERY_ATTEMPTS) return nullptr;
    if (int_or(member(d, "nextAttemptAtMs"), 0) > at) return nullptr;
    d["status"] = "leased";
    // Counted when leasing, not when finishing, so a worker that stops without reporting still
    // uses up an attempt and retries come to an end.
    d["attempts"] = int_or(member(d, "attempts"), 0) + 1;
    d["leaseToken"] = random_uuid();
    d["leaseUntilMs"] = at + LIMIT_DELIVERY_LEASE_MS;
    save_delivery(db, event, channel, d);
    return Json{{"event", e.event}, {"token", d["leaseToken"]}, {"expiresAtMs", d["leaseUntilMs"]}};
  });
}

// Last check before a native notification is handed over. It tests the lease and the alert again,
// since a pause or edit may have come after lease_delivery, and returns nullopt without calling
// sender if one fails.
std::optional<Json> AlertStore::request_native_submission(const Json& owner_v, const Json& alert, const Json& event_v,
                                                          const Json& token, const Sender& sender) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  return in_transaction(*this, [&](SQLite::Database& db) -> std::optional<Json> {
    const AlertRow row = load_alert(db, owner, id);
    EventRow e = load_event(db, id, event, "macos");
    Json& d = e.delivery;
    const std::int64_t at = now();
    if (d["status"] != Json("leased") || !token.is_string() || member(d, "leaseToken") != token ||
        int_or(member(d, "leaseUntilMs"), 0) <= at || !current(e.event, row.state) ||
        (!enabled(row.state) && !is_test(e.event))) {
      return std::nullopt;
    }
    // Saved before sender is called. cancel_pending reads this mark to choose submission-uncertain
    // over cancelled, and finish_delivery reads it to accept a report after the lease has ended.
    d["submissionRequestedAtMs"] = at;
    save_delivery(db, event, "macos", d);
    // Inside the write transaction: a pause, edit or delete is ordered wholly
    // before or wholly after the hand-over.
    return sender(e.event);
  });
}

// Settles a delivery as submitted when error is null and as failed otherwise; false means nothing
// was changed. submission-uncertain is accepted too, so a worker whose delivery was cancelled
// during the hand-over can still report how it went.
bool AlertStore::finish_delivery(const Json& owner_v, const Json& alert, const Json& event_v, const Json& token,
                                 const Json& error, std::string_view channel) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  outbox_table(channel);
  return in_transaction(*this, [&](SQLite::Database& db) {
    AlertRow row = load_alert(db, owner, id);
    EventRow e = load_event(db, id, event, channel);
    Json& d = e.delivery;
    const std::int64_t at = now();
    const Json& status = d["status"];
    if ((status != Json("leased") && status != Json("submission-uncertain")) || !token.is_string() ||
        member(d, "leaseToken") != token) {
      return false;
    }
    // Before a hand-over is recorded, an ended lease, a disabled alert or a stale event voids the
    // report. Afterwards these no longer matter, because the notification may already be out.
    if (member(d, "submissionRequestedAtMs").is_null() &&
        (int_or(member(d, "leaseUntilMs"), 0) <= at || (!enabled(row.state) && !is_test(e.event)) ||
         !current(e.event, row.state))) {
      return false;
    }
    const bool failed = !error.is_null();
    const Json message = failed ? Json(first_characters(error, 512)) : Json(nullptr);
    d["status"] = failed ? "failed" : "submitted";
    d["lastError"] = message;
    d["submittedAtMs"] = failed ? Json(nullptr) : Json(at);
    // With the token cleared, a second report using it fails the check above.
    d["leaseToken"] = nullptr;
    d["leaseUntilMs"] = nullptr;
    if (failed && channel == "macos") {
      // attempts already includes this try, so the wait is 2000 ms after the first and 32000 after
      // the fifth; a sixth would give 64000 and is cut to 60000. The clamp keeps the shift within
      // range.
      const std::int64_t attempts = std::clamp<std::int64_t>(int_or(member(d, "attempts"), 0), 0, 16);
      d["nextAttemptAtMs"] = at + std::min<std::int64_t>(60000, std::int64_t{1000} << attempts);
    }
    save_delivery(db, event, channel, d);
    // A stale event must not overwrite the error shown for a newer revision. On success message is
    // null, which clears an earlier error.
    if (channel == "macos" && current(e.event, row.state)) {
      row.state["nativeDeliveryError"] = message;
      save_state(db, row.state);
    }
    return true;
  });
}

// Sets opened whatever the status was, and files a request that open_requests can list until
// acknowledge_open fills in its acknowledged time.
void AlertStore::mark_native_opened(const Json& owner_v, const Json& alert, const Json& event_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const std::string event = event_identifier(event_v);
  in_transaction(*this, [&](SQLite::Database& db) {
    load_alert(db, owner, id);
    EventRow e = load_event(db, id, event, "macos");
    const std::int64_t at = now();
    e.delivery["status"] = "opened";
    e.delivery["openedAtMs"] = at;
    save_delivery(db, event, "macos", e.delivery);
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO alert_open_requests (event, alert, created, acknowledged)"
                        " VALUES (?, ?, ?, NULL)");
    q.bind(1, event);
    q.bind(2, id);
    q.bind(3, static_cast<std::int64_t>(at));
    q.exec();
  });
}

}  // namespace vexlo::research

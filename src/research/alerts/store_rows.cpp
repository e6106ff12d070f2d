/*
 * Reads and writes the alert tables, whose rows hold a JSON document next to the SHA-256 of its
 * text. Writers build both with stored, and readers pass both to verified_document, with further
 * shape checks for alert states and definitions. An alert's state names its current revision,
 * which leads to the definition, while an event has one outbox row per delivery channel that
 * changes separately from the event. The functions work on the caller's database handle and open
 * no transaction themselves, so related calls, such as lookup_command, insert_event and
 * remember_command, belong inside one transaction of the caller.
 */
#include "research/alerts/store_rows.h"

#include <array>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/engine_identity.h"
#include "research/alerts/definitions.h"
#include "research/alerts/store.h"
#include "research/records.h"

namespace vexlo::research::alert_rows {

// Accepts JSON integers alone: 5 passes, while 5.0, "5" and null give nullopt. Callers then treat
// a missing field and a wrongly typed one alike.
std::optional<std::int64_t> whole(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Json keeps large positive numbers as unsigned. Without this test 9223372036854775808, one
  // above INT64_MAX, would come out of the conversion as a negative number.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

namespace {
constexpr std::string_view PAGING = "Invalid alert pagination; use limit 1–100 and a bounded nonnegative offset.";
}

// There is no default: a null limit is refused like one out of range.
std::int64_t page_limit(const Json& limit) {
  const auto l = whole(limit);
  if (!l || *l < 1 || *l > LIMIT_PAGE_ITEMS) refuse(PAGING);
  return *l;
}

// Both ends of the offset range are allowed, so 0 and 100000 pass and 100001 is refused.
Page paging(const Json& limit, const Json& offset) {
  const std::int64_t l = page_limit(limit);
  const auto o = whole(offset);
  if (!o || *o < 0 || *o > 100000) refuse(PAGING);
  return {l, *o};
}

// The hash covers the exact text that gets stored, so document and sha must be written together.
// Updating one column alone would leave a row that no longer matches its hash.
Stored stored(const Json& record) {
  Stored out{encoded(record), {}};
  out.sha = sha256_hex(out.document);
  return out;
}

// Checks the shape as well as the hash, because callers index the state with [] and call get
// without testing again. checkpoint, cursor and error need to be present but may be null.
Json verified_state(std::string_view text, std::string_view sha) {
  Json state = verified_document(text, sha);
  const auto at_least = [&state](std::string_view key, std::int64_t low) {
    const auto value = whole(member(state, key));
    return value && *value >= low;
  };
  const bool shaped = member(state, "id").is_string() && member(state, "status").is_string() &&
                      member(state, "desiredEnabled").is_boolean() && at_least("revision", 1) &&
                      at_least("epoch", 0) && at_least("generation", 0) && whole(member(state, "createdAtMs")) &&
                      whole(member(state, "updatedAtMs")) && state.contains("checkpoint") &&
                      state.contains("cursor") && state.contains("error");
  if (!shaped) refuse(MALFORMED_RECORD);
  return state;
}

// Guarantees the fields that later code reads unchecked: the four market strings go straight into
// get, and a positive timeframe lets event_chart use it as a step.
Json verified_definition(std::string_view text, std::string_view sha) {
  Json definition = verified_document(text, sha);
  const Json& spec = member(definition, "spec");
  const auto timeframe = whole(member(definition, "timeframeMs"));
  bool shaped = spec.is_object() && member(spec, "strategy").is_object() && timeframe && *timeframe > 0;
  for (const char* key : {"definitionSha256", "sourceSha256", "librariesSha256", "inputsSha256"}) {
    shaped = shaped && definition.contains(key);
  }
  for (const char* key : {"exchange", "symbol", "market", "bar"}) shaped = shaped && member(spec, key).is_string();
  // Presence is enough for these, since they are copied into receipts and events as they are; a
  // null passes.
  for (const char* key : {"name", "condition", "triggerMode"}) shaped = shaped && spec.contains(key);
  if (!shaped) refuse(MALFORMED_RECORD);
  return definition;
}

// An unknown id and another owner's alert get the same refusal, so the caller cannot tell from it
// whether the id exists.
AlertRow load_alert(SQLite::Database& db, const std::string& owner, const std::string& id) {
  SQLite::Statement q(db, "SELECT owner, document, sha FROM alerts WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep() || q.getColumn(0).getString() != owner) refuse(UNAVAILABLE);
  return {q.getColumn(0).getString(), verified_state(q.getColumn(1).getString(), q.getColumn(2).getString())};
}

// Writes to the row named by the state's own id and never inserts. It leaves updatedAtMs as given,
// so a caller that wants it changed sets it first.
void save_state(SQLite::Database& db, const Json& state) {
  const Stored s = stored(state);
  SQLite::Statement q(db, "UPDATE alerts SET document = ?, sha = ? WHERE id = ?");
  q.bind(1, s.document);
  q.bind(2, s.sha);
  q.bind(3, state["id"].get<std::string>());
  q.exec();
}

// Takes no owner, so the caller has to establish ownership beforehand, as event_chart does through
// load_alert.
Json load_revision(SQLite::Database& db, const std::string& id, std::int64_t revision) {
  SQLite::Statement q(db, "SELECT document, sha FROM alert_revisions WHERE alert = ? AND revision = ?");
  q.bind(1, id);
  q.bind(2, static_cast<std::int64_t>(revision));
  if (!q.executeStep()) refuse("Alert revision unavailable.");
  return verified_definition(q.getColumn(0).getString(), q.getColumn(1).getString());
}

Json current_definition(SQLite::Database& db, const Json& state) {
  return load_revision(db, state["id"].get<std::string>(), state["revision"].get<std::int64_t>());
}

// Compares digests of the whole engine object, so a difference in any field counts as another
// engine. A definition without an engine object is never the same.
bool same_engine(const Json& definition) {
  const Json& engine = member(definition, "engine");
  return engine.is_object() && digest(engine) == digest(oxle::engine_identity());
}

// Deletion wins over the flag: a deleted alert counts as disabled even if desiredEnabled is still
// true.
bool enabled(const Json& state) { return member(state, "desiredEnabled") == Json(true) && !is_deleted(state); }
bool is_deleted(const Json& state) { return member(state, "status") == Json("deleted"); }

// Guards an edit against changes made since the caller last read the alert. If the caller expects
// revision 3 and the state is at 4, the edit is refused instead of overwriting the newer one; so
// is a value that is not an integer.
void expect_revision(const Json& state, const Json& expected) {
  const auto e = whole(expected);
  if (!e || *e != state["revision"].get<std::int64_t>()) {
    refuse("Alert revision changed; inspect the current definition before editing.");
  }
}

// Has three outcomes: the stored receipt for a repeated request, a refusal, or nullopt, which
// tells the caller to do the work and then call remember_command.
std::optional<Json> lookup_command(SQLite::Database& db, const std::string& owner, const std::string& operation,
                                   const std::string& request_sha) {
  SQLite::Statement q(db, "SELECT request_sha, receipt, sha FROM alert_commands WHERE owner = ? AND operation = ?");
  q.bind(1, owner);
  q.bind(2, operation);
  if (q.executeStep()) {
    // The same ID with another fingerprint is a different request, and returning the old receipt
    // would report work that was not done.
    if (q.getColumn(0).getString() != request_sha) refuse("Alert operation ID reused with different input.");
    return verified_document(q.getColumn(1).getString(), q.getColumn(2).getString());
  }
  // Counted after the search for a stored receipt, so an owner at the limit can still repeat old
  // operations and just new ones are refused.
  SQLite::Statement count(db, "SELECT count(*) FROM alert_commands WHERE owner = ?");
  count.bind(1, owner);
  count.executeStep();
  if (count.getColumn(0).getInt64() >= LIMIT_COMMANDS_PER_OWNER) {
    refuse("Alert command retention bound reached; existing receipts were retained.");
  }
  return std::nullopt;
}

void remember_command(SQLite::Database& db, const std::string& owner, const std::string& operation,
                      const std::string& request_sha, const Json& receipt) {
  const Stored s = stored(receipt);
  SQLite::Statement q(db, "INSERT INTO alert_commands (owner, operation, request_sha, receipt, sha) VALUES (?,?,?,?,?)");
  q.bind(1, owner);
  q.bind(2, operation);
  q.bind(3, request_sha);
  q.bind(4, s.document);
  q.bind(5, s.sha);
  q.exec();
}

// Combines the state with the definition into the view given to callers. Fields read through
// member may be absent in the record; those read with [] are the ones verified_state and
// verified_definition require.
Json alert_receipt(const Json& state, const Json& definition) {
  const Json& spec = definition["spec"];
  const std::string timing = spec_timing(spec);
  const bool live = timing == "live";
  std::string frequency;
  if (live) {
    frequency = member(spec, "frequency").is_string() ? spec["frequency"].get<std::string>() : "once_per_candle";
  } else {
    // An alert that is not live has its frequency derived from triggerMode: false_to_true gives
    // each_crossing, anything else once_per_candle. A live alert uses its own frequency field,
    // with once_per_candle when that is not a string.
    frequency = member(spec, "triggerMode") == Json("false_to_true") ? "each_crossing" : "once_per_candle";
  }
  const Json& cursor = member(state, "cursor");
  const Json& live_cursor = member(state, "liveCursor");
  // Live alerts record their observation time in a separate cursor. The candle close time in the
  // receipt comes from the ordinary cursor in both cases.
  const Json& observed = live ? member(live_cursor, "observedAtMs") : member(cursor, "observedAtMs");
  const Json& native_error = member(state, "nativeDeliveryError");
  return Json{
      {"schemaVersion", definition_schema_version(definition)},
      {"profile", definition_profile(definition)},
      {"id", state["id"]},
      {"revision", state["revision"]},
      {"epoch", state["epoch"]},
      {"name", spec["name"]},
      {"desiredEnabled", state["desiredEnabled"]},
      {"status", state["status"]},
      {"liveMonitoringConnected", member(state, "connectionVerified") == Json(true)},
      {"market",
       Json{{"exchange", spec["exchange"]}, {"symbol", spec["symbol"]}, {"market", spec["market"]}, {"bar", spec["bar"]}}},
      {"condition", spec["condition"]},
      {"triggerMode", spec["triggerMode"]},
      {"timing", timing},
      {"frequency", frequency},
      {"cooldownMs", member(spec, "cooldownMs")},
      {"deliverySettings", spec_delivery(spec)},
      {"definitionSha256", definition["definitionSha256"]},
      {"sourceSha256", definition["sourceSha256"]},
      {"librariesSha256", definition["librariesSha256"]},
      {"inputsSha256", definition["inputsSha256"]},
      {"engineSha256", member(member(definition, "engine"), "engineSha256")},
      {"lastCandleCloseTimeMs", member(cursor, "candleCloseTimeMs")},
      {"lastObservedAtMs", observed},
      {"calculation", member(state, "checkpoint")},
      {"nativeDeliveryError", native_error},
      {"error", member(state, "error")},
      {"createdAtMs", state["createdAtMs"]},
      {"updatedAtMs", state["updatedAtMs"]},
  };
}

// Checks whether candidate may be enabled next to the owner's other enabled alerts, and returns
// normally if so. It writes nothing, so the check and the change that enables the alert need to
// share a transaction.
void admit_enabled(SQLite::Database& db, const std::string& owner, const std::string& id, const Json& candidate) {
  std::vector<Json> others;
  SQLite::Statement q(db, "SELECT id, document, sha FROM alerts WHERE owner = ?");
  q.bind(1, owner);
  while (q.executeStep()) {
    // The alert's own row is left out because candidate stands in for it; otherwise editing an
    // enabled alert would count it twice.
    if (q.getColumn(0).getString() == id) continue;
    const Json state = verified_document(q.getColumn(1).getString(), q.getColumn(2).getString());
    if (member(state, "desiredEnabled") != Json(true)) continue;
    others.push_back(current_definition(db, state));
  }
  // others does not hold the candidate yet, so reaching the limit already means there is no room
  // for one more.
  if (static_cast<std::int64_t>(others.size()) >= LIMIT_ENABLED_ALERTS) {
    refuse("Enabled alert bound reached; pause another alert first.");
  }
  // The tighter live limit applies when the candidate is itself live; other alerts are not held
  // back by it.
  if (definition_profile(candidate) == LIVE_OXLE_PROFILE) {
    std::int64_t live = 0;
    for (const Json& d : others) live += definition_profile(d) == LIVE_OXLE_PROFILE ? 1 : 0;
    if (live >= LIMIT_LIVE_OXLE_ALERTS) {
      refuse(
          "This reference profile supports two enabled live Oxle alerts; pause one before enabling another. "
          "Existing alerts are retained.");
    }
  }
  std::set<std::tuple<std::string, std::string, std::string, std::string>> contexts;
  // From here the candidate is counted too, which is why the test below uses > where the earlier
  // ones use >=. Alerts with the same exchange, symbol, market and bar share one context, so two
  // of them add one entry to the set.
  others.push_back(candidate);
  for (const Json& d : others) {
    const Json& s = d["spec"];
    contexts.emplace(s["exchange"].get<std::string>(), s["symbol"].get<std::string>(), s["market"].get<std::string>(),
                     s["bar"].get<std::string>());
  }
  if (static_cast<std::int64_t>(contexts.size()) > LIMIT_FEED_CONTEXTS) {
    refuse("Distinct alert feed-context bound reached; pause another context first.");
  }
}

// The result is pasted into SQL text, so it has to be one of these fixed names. Some callers use
// the function just to reject an unknown channel.
std::string_view outbox_table(std::string_view channel) {
  if (channel == "in_app") return "alert_outbox";
  if (channel == "macos") return "alert_native_outbox";
  refuse("Unsupported local alert delivery channel.");
}

// Withdraws an alert's unfinished deliveries on both channels. Settled ones, such as submitted or
// opened, are not selected and keep their status.
void cancel_pending(SQLite::Database& db, const std::string& alert) {
  for (std::string_view channel : {std::string_view("in_app"), std::string_view("macos")}) {
    const std::string table(outbox_table(channel));
    // Changes are collected first and saved after the query has been read to its end, so no row is
    // rewritten while the select is still stepping over the same table.
    std::vector<std::pair<std::string, Json>> changed;
    SQLite::Statement q(db, "SELECT o.event, o.document, o.sha FROM " + table +
                                " o JOIN alert_events e ON e.id = o.event WHERE e.alert = ? AND"
                                " json_extract(o.document, '$.status') IN ('queued', 'leased', 'failed')");
    q.bind(1, alert);
    while (q.executeStep()) {
      Json d = verified_document(q.getColumn(1).getString(), q.getColumn(2).getString());
      // After a recorded hand-over the notification may already be out, so it cannot be called
      // cancelled. The token stays in place so that finish_delivery can still match the sender's
      // report; a plain cancellation clears it.
      if (!member(d, "submissionRequestedAtMs").is_null()) {
        d["status"] = "submission-uncertain";
      } else {
        d["status"] = "cancelled";
        d["leaseToken"] = nullptr;
        d["leaseUntilMs"] = nullptr;
      }
      changed.emplace_back(q.getColumn(0).getString(), std::move(d));
    }
    for (const auto& [event, delivery] : changed) save_delivery(db, event, channel, delivery);
  }
}

std::int64_t event_count(SQLite::Database& db, const std::string& alert) {
  SQLite::Statement q(db, "SELECT count(*) FROM alert_events WHERE alert = ?");
  q.bind(1, alert);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Starts without nextAttemptAtMs, which the due checks read as 0, so the delivery can be picked up
// at once.
Json new_delivery(std::string_view channel, const Json&, std::int64_t revision, std::int64_t epoch) {
  return Json{{"channel", channel}, {"status", "queued"},     {"attempts", 0},       {"epoch", epoch},
              {"revision", revision}, {"leaseToken", nullptr}, {"leaseUntilMs", nullptr}, {"lastError", nullptr},
              {"submittedAtMs", nullptr}};
}

// Stores the event and queues its deliveries. Each event gets an in_app row, which load_event
// relies on for the in-app views; a macos row follows just when the event's own settings have
// native set to true, so later changes to the alert do not affect it.
void insert_event(SQLite::Database& db, const Json& event, const Json& state, std::int64_t revision,
                  std::int64_t epoch) {
  const Stored s = stored(event);
  const std::string id = event["eventId"].get<std::string>();
  SQLite::Statement q(db, "INSERT INTO alert_events (id, alert, revision, document, sha) VALUES (?,?,?,?,?)");
  q.bind(1, id);
  q.bind(2, event["alertId"].get<std::string>());
  q.bind(3, static_cast<std::int64_t>(revision));
  q.bind(4, s.document);
  q.bind(5, s.sha);
  q.exec();
  const auto insert = [&](std::string_view channel) {
    const Stored d = stored(new_delivery(channel, state, revision, epoch));
    SQLite::Statement w(db, "INSERT INTO " + std::string(outbox_table(channel)) + " (event, document, sha) VALUES (?,?,?)");
    w.bind(1, id);
    w.bind(2, d.document);
    w.bind(3, d.sha);
    w.exec();
  };
  insert("in_app");
  if (member(member(event, "deliverySettings"), "native") == Json(true)) insert("macos");
}

std::optional<Json> load_delivery(SQLite::Database& db, const std::string& event, std::string_view channel) {
  SQLite::Statement q(db, "SELECT document, sha FROM " + std::string(outbox_table(channel)) + " WHERE event = ?");
  q.bind(1, event);
  if (!q.executeStep()) return std::nullopt;
  return verified_document(q.getColumn(0).getString(), q.getColumn(1).getString());
}

// Refuses alike when the event is unknown, belongs to another alert or has no delivery on this
// channel. Asking for macos therefore also tests that the event was queued for native delivery.
EventRow load_event(SQLite::Database& db, const std::string& alert, const std::string& event,
                    std::string_view channel) {
  SQLite::Statement q(db, "SELECT rowid, alert, document, sha FROM alert_events WHERE id = ?");
  q.bind(1, event);
  if (!q.executeStep() || q.getColumn(1).getString() != alert) refuse(EVENT_UNAVAILABLE);
  EventRow row;
  row.sequence = q.getColumn(0).getInt64();
  row.event = verified_document(q.getColumn(2).getString(), q.getColumn(3).getString());
  std::optional<Json> delivery = load_delivery(db, event, channel);
  if (!delivery) refuse(EVENT_UNAVAILABLE);
  row.delivery = std::move(*delivery);
  return row;
}

void save_delivery(SQLite::Database& db, const std::string& event, std::string_view channel, const Json& delivery) {
  const Stored s = stored(delivery);
  SQLite::Statement q(db, "UPDATE " + std::string(outbox_table(channel)) + " SET document = ?, sha = ? WHERE event = ?");
  q.bind(1, s.document);
  q.bind(2, s.sha);
  q.bind(3, event);
  q.exec();
}

// Takes its argument by value, so the caller's document keeps the token and can still be saved.
Json without_token(Json delivery) {
  if (delivery.is_object()) delivery.erase("leaseToken");
  return delivery;
}

// Used for lists, so a missing delivery row becomes null here instead of a refusal that would fail
// the whole page. nativeDelivery is left out entirely when the event did not ask for native
// delivery.
Json event_item(SQLite::Database& db, const Json& event) {
  Json item = event;
  const std::string id = event["eventId"].get<std::string>();
  const std::optional<Json> in_app = load_delivery(db, id, "in_app");
  item["delivery"] = in_app ? without_token(*in_app) : Json(nullptr);
  if (member(member(event, "deliverySettings"), "native") == Json(true)) {
    const std::optional<Json> native = load_delivery(db, id, "macos");
    item["nativeDelivery"] = native ? without_token(*native) : Json(nullptr);
  }
  return item;
}

// Cuts by UTF-8 characters rather than bytes, so a character is never split. Values that are not
// strings are written out as JSON first.
std::string first_characters(const Json& value, std::size_t count) {
  const std::string text = value.is_string() ? value.get<std::string>() : write_json(value);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so just the others are counted. For "aéb"
    // and count 2 the bytes are 61 C3 A9 62; the cut comes at index 3, where a third character
    // starts, and returns "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Makes a random version 4 UUID in lower case, 36 characters with its hyphens. lease_delivery uses
// it as the lease token.
std::string random_uuid() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    // Each 32-bit word from the device fills four bytes, lowest first, so four draws give all 16.
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // Sets the version digit to 4 and the variant bits to 10, leaving the other bits random: AB
  // becomes 4B in byte 6, and FF becomes BF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0F];
  }
  return out;
}

// Requires 64 lowercase hex digits. A malformed id gets the same refusal as an unknown event,
// before a query is made.
std::string event_identifier(const Json& value) {
  if (!value.is_string() || !is_lower_hex(value.get<std::string>(), 64)) refuse(EVENT_UNAVAILABLE);
  return value.get<std::string>();
}

}  // namespace vexlo::research::alert_rows

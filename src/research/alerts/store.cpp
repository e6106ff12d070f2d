/*
 * Keeps alerts in one SQLite database: a current state row per alert, a definition row per
 * revision and a receipt per owner command. A command validates its arguments, hashes its request
 * and looks for a stored receipt under owner and operation, so a repeated command gets its first
 * answer back. Otherwise it loads the state, changes it and writes state, definition and receipt
 * together in one transaction. Creating and editing freeze the definition between two transactions
 * and repeat the lookup in the second. The epoch and generation in the state rise with each
 * effective control or edit, which outdates whoever still holds the earlier numbers.
 */
#include "research/alerts/store.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/text.h"
#include "oxle/engine_identity.h"
#include "research/alerts/definitions.h"
#include "research/alerts/store_rows.h"
#include "research/sqlite_store.h"

namespace vexlo::research {

using namespace alert_rows;

namespace {

// The twelve tables, their three indexes and the due-delivery index over the
// macOS outbox's JSON status, so that a delivery pass reads only due rows.
constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS alerts (id TEXT PRIMARY KEY, owner TEXT NOT NULL, document TEXT NOT NULL,"
    " sha TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alert_owner ON alerts (owner)",
    "CREATE TABLE IF NOT EXISTS alert_revisions (alert TEXT, revision INTEGER, document TEXT NOT NULL,"
    " sha TEXT NOT NULL, PRIMARY KEY (alert, revision))",
    "CREATE TABLE IF NOT EXISTS alert_commands (owner TEXT, operation TEXT, request_sha TEXT NOT NULL,"
    " receipt TEXT NOT NULL, sha TEXT NOT NULL, PRIMARY KEY (owner, operation))",
    "CREATE TABLE IF NOT EXISTS alert_commits (alert TEXT, revision INTEGER, opened INTEGER, core_sha TEXT NOT NULL,"
    " receipt TEXT NOT NULL, sha TEXT NOT NULL, PRIMARY KEY (alert, revision, opened))",
    "CREATE TABLE IF NOT EXISTS alert_live_commits (alert TEXT, revision INTEGER, epoch INTEGER, sequence INTEGER,"
    " core_sha TEXT NOT NULL, receipt TEXT NOT NULL, sha TEXT NOT NULL, PRIMARY KEY (alert, revision, epoch, sequence))",
    "CREATE TABLE IF NOT EXISTS alert_events (id TEXT PRIMARY KEY, alert TEXT NOT NULL, revision INTEGER,"
    " document TEXT NOT NULL, sha TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alert_event_history ON alert_events (alert)",
    "CREATE TABLE IF NOT EXISTS alert_outbox (event TEXT PRIMARY KEY, document TEXT NOT NULL, sha TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alert_native_outbox (event TEXT PRIMARY KEY, document TEXT NOT NULL,"
    " sha TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alert_history (alert TEXT, revision INTEGER, opened INTEGER, document TEXT NOT NULL,"
    " sha TEXT NOT NULL, PRIMARY KEY (alert, revision, opened))",
    "CREATE TABLE IF NOT EXISTS alert_monitor_events (id INTEGER PRIMARY KEY, alert TEXT, document TEXT NOT NULL,"
    " sha TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alert_monitor_history ON alert_monitor_events (alert)",
    "CREATE TABLE IF NOT EXISTS alert_host_state (id TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS alert_open_requests (event TEXT PRIMARY KEY, alert TEXT, created INTEGER,"
    " acknowledged INTEGER)",
    "CREATE INDEX IF NOT EXISTS alert_native_due ON alert_native_outbox (json_extract(document, '$.status'))",
};

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9: C3
// counts, A9 does not, which gives 1. The encoding is not validated.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

// Accepts the 36-character lowercase form alone. Ids are compared as text in the tables, so
// admitting uppercase would let one UUID name two different rows. Version and variant digits are
// not checked.
std::string identifier(const Json& value) {
  const auto canonical = [](std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Positions 8, 13, 18 and 23 must hold a dash, and the remaining 32 a digit or a to f.
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  // The type is tested first because get<std::string>() throws its own type error on a value that
  // is not a string.
  if (!value.is_string() || !canonical(value.get<std::string>())) refuse("A canonical UUID is required.");
  return value.get<std::string>();
}

// The key is returned as given, without trimming, so " ann" and "ann" are two owners. The bound of
// 256 counts code points, not bytes.
std::string owner_key(const Json& value) {
  if (!value.is_string()) refuse("An authenticated alert owner is required.");
  const std::string text = value.get<std::string>();
  // An empty string also yields npos and therefore counts as blank.
  const bool blank = text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  if (blank || code_points(text) > 256) refuse("An authenticated alert owner is required.");
  return text;
}

// The digest is taken over the parsed value, not over the stored text, and must equal the checksum
// saved beside it. Text that does not parse is refused separately, before any checksum is
// compared.
Json verified_document(std::string_view text, std::string_view sha) {
  Json record;
  try {
    record = parse_json(text);
  } catch (const std::exception&) {
    refuse("Alert storage holds a document that is not JSON; existing records were preserved.");
  }
  if (digest(record) != sha) refuse(CHECKSUM_FAILED);
  return record;
}

// Opening is ordered: prepare the folder, probe an existing file, then create what is absent and
// stamp the version. A version other than 0 or 1 ends construction with an error.
AlertStore::AlertStore(std::filesystem::path root, Clock clock)
    : root_(std::move(root)), database_(root_ / ALERT_DATABASE), clock_(std::move(clock)) {
  prepare_store_folder(root_, database_, "Alert storage must not be a symbolic link.",
                       "Alert database must not be a symbolic link.");
  // SQLite reports user_version 0 for a database that has not set one, so 0 stands for a new file
  // and 1 for the schema above.
  const auto check_version = [](SQLite::Database& db) {
    SQLite::Statement version(db, "PRAGMA user_version");
    version.executeStep();
    const std::int64_t v = version.getColumn(0).getInt64();
    if (v != 0 && v != 1) refuse("Unsupported alert database version; no records were changed.");
  };
  // A database of another schema is refused before anything, its journal mode
  // included, is changed.
  if (std::filesystem::exists(database_)) {
    // Opened read-only, so the probe cannot create or alter anything; it waits up to 5000 ms for a
    // lock held elsewhere.
    SQLite::Database probe(database_.string(), SQLite::OPEN_READONLY, 5000);
    check_version(probe);
  }
  connection([&](SQLite::Database& db) {
    // Checked again because a new file skipped the probe, and another process may have changed an
    // existing one since.
    check_version(db);
    // Runs at every opening. IF NOT EXISTS leaves present tables as they are, so a changed column
    // here would not reach an existing database.
    for (const char* sql : SCHEMA) db.exec(sql);
    db.exec("PRAGMA user_version = 1");
  });
}

AlertStore::~AlertStore() = default;

// An empty clock function falls back to the system clock.
std::int64_t AlertStore::now() const { return clock_ ? clock_() : wall_clock_ms(); }

void AlertStore::connection(const std::function<void(SQLite::Database& db)>& body) {
  store_transaction(mutex_, database_, body);
}

// A repeated operation returns its stored receipt; a new one is frozen, checked against the bounds
// and inserted as revision 1.
Json AlertStore::create(const Json& owner_v, const Json& identity, const Json& operation_v, const Json& raw,
                        const Json& enabled_v) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  if (!enabled_v.is_boolean()) refuse("enabled must be a boolean.");
  const bool on = enabled_v.get<bool>();
  // Hashes the definition as received, so a retry can be recognised before freezing. Owner and
  // operation are left out because they already form the key of the lookup.
  const std::string request_sha =
      digest(Json{{"action", "create"}, {"id", id}, {"definition", raw}, {"enabled", on}});
  // Looked up before freezing, so a retry gets its receipt even if the definition could no longer
  // be frozen.
  if (auto stored = in_transaction(*this, [&](SQLite::Database& db) {
        return lookup_command(db, owner, operation, request_sha);
      })) {
    return *stored;
  }
  // Frozen between the two transactions, so neither stays open during this work.
  const Json frozen = freeze_definition(raw);
  return in_transaction(*this, [&](SQLite::Database& db) {
    // The same operation may have finished while this call was freezing; without this second
    // lookup it would run into its own alert id below.
    if (auto again = lookup_command(db, owner, operation, request_sha)) return *again;
    // Deleted alerts count too: deletion changes the state document and keeps the row, so it frees
    // no place under the bound.
    SQLite::Statement count(db, "SELECT count(*) FROM alerts WHERE owner = ?");
    count.bind(1, owner);
    count.executeStep();
    if (count.getColumn(0).getInt64() >= LIMIT_DEFINITIONS) {
      refuse("Alert definition retention bound reached; no history was deleted.");
    }
    // Searched across all owners, because the id alone is the primary key.
    SQLite::Statement taken(db, "SELECT 1 FROM alerts WHERE id = ?");
    taken.bind(1, id);
    if (taken.executeStep()) refuse("Alert ID already exists.");
    if (on) admit_enabled(db, owner, id, frozen);
    const std::int64_t at = now();
    // An alert created switched off is "disabled", not "paused". A later pause is therefore a real
    // change: it sets "paused" and moves epoch and generation from 0 to 1.
    const Json state{{"id", id},
                     {"revision", 1},
                     {"epoch", 0},
                     {"generation", 0},
                     {"desiredEnabled", on},
                     {"status", on ? "awaiting-monitor" : "disabled"},
                     {"cursor", nullptr},
                     {"checkpoint", nullptr},
                     {"error", nullptr},
                     {"createdAtMs", at},
                     {"updatedAtMs", at}};
    const Stored s = stored(state);
    SQLite::Statement insert(db, "INSERT INTO alerts (id, owner, document, sha) VALUES (?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, owner);
    insert.bind(3, s.document);
    insert.bind(4, s.sha);
    insert.exec();
    const Stored d = stored(frozen);
    SQLite::Statement revision(db, "INSERT INTO alert_revisions (alert, revision, document, sha) VALUES (?,1,?,?)");
    revision.bind(1, id);
    revision.bind(2, d.document);
    revision.bind(3, d.sha);
    revision.exec();
    const Json receipt = alert_receipt(state, frozen);
    // Stored in the transaction that inserts the alert, so a receipt cannot exist without its
    // alert or the reverse.
    remember_command(db, owner, operation, request_sha, receipt);
    return receipt;
  });
}

// A null revision means the current one. For an alert at revision 3 read with revision 1, the
// receipt shows the current state, requestedRevision 1 and the definition of revision 1.
Json AlertStore::read(const Json& owner_v, const Json& identity, const Json& revision) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(identity);
  std::optional<std::int64_t> wanted;
  if (!revision.is_null()) {
    wanted = whole(revision);
    if (!wanted) refuse("Alert revision unavailable.");
  }
  return in_transaction(*this, [&](SQLite::Database& db) {
    const AlertRow row = load_alert(db, owner, id);
    const Json current = current_definition(db, row.state);
    const std::int64_t n = wanted.value_or(row.state["revision"].get<std::int64_t>());
    const Json definition = wanted ? load_revision(db, id, n) : current;
    Json receipt = alert_receipt(row.state, current);
    receipt["requestedRevision"] = n;
    receipt["definition"] = definition;
    return receipt;
  });
}

// Deletion is recorded inside the JSON document, so each of the owner's rows is loaded and
// filtered here before paging. The counts cover all remaining alerts, not just the page.
Json AlertStore::listing(const Json& owner_v, const Json& limit, const Json& offset) {
  const Page page = paging(limit, offset);
  const std::string owner = owner_key(owner_v);
  return in_transaction(*this, [&](SQLite::Database& db) {
    std::vector<Json> states;
    SQLite::Statement q(db, "SELECT document, sha FROM alerts WHERE owner = ? ORDER BY rowid DESC");
    q.bind(1, owner);
    while (q.executeStep()) {
      Json state = verified_state(q.getColumn(0).getString(), q.getColumn(1).getString());
      if (!is_deleted(state)) states.push_back(std::move(state));
    }
    const auto total = static_cast<std::int64_t>(states.size());
    Json items = Json::array();
    std::int64_t enabled_count = 0;
    std::int64_t attention = 0;
    for (std::int64_t i = 0; i < total; ++i) {
      const Json& state = states[static_cast<std::size_t>(i)];
      if (member(state, "desiredEnabled") == Json(true)) ++enabled_count;
      // Either condition is enough, and an alert that meets both still counts once.
      const Json& native_error = member(state, "nativeDeliveryError");
      if (member(state, "status") == Json("action-required") ||
          (native_error.is_string() && !native_error.get<std::string>().empty())) {
        ++attention;
      }
      // Definitions are loaded for the page's alerts alone. With 5 alerts, limit 2 and offset 2,
      // items 2 and 3 are returned and nextOffset is 4; offset 4 returns the last one and
      // nextOffset null.
      if (i >= page.offset && i < page.offset + page.limit) {
        items.push_back(alert_receipt(state, current_definition(db, state)));
      }
    }
    // Must be read before the return statement, which moves the items away.
    const std::int64_t shown = static_cast<std::int64_t>(items.size());
    return Json{{"items", std::move(items)},
                {"total", total},
                {"offset", page.offset},
                {"nextOffset", page.offset + shown < total ? Json(page.offset + shown) : Json(nullptr)},
                {"enabledCount", enabled_count},
                {"attentionCount", attention}};
  });
}

// Pause, enable and delete change the state but not the revision; the cursor and checkpoint also
// stay, unlike after an edit.
Json AlertStore::control(const Json& owner_v, const Json& identity, const Json& operation_v, const Json& action_v,
                         const Json& expected_revision) {
  // A value that is not a string becomes empty text and fails the test below.
  const std::string action = action_v.is_string() ? action_v.get<std::string>() : std::string();
  if (action != "pause" && action != "enable" && action != "delete") {
    refuse("Use pause, enable or delete for alert control.");
  }
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  const std::string request_sha =
      digest(Json{{"action", action}, {"id", id}, {"expectedRevision", expected_revision}});
  return in_transaction(*this, [&](SQLite::Database& db) {
    // Comes before the revision check, so a retry still gets its receipt after the alert has moved
    // to a later revision.
    if (auto stored = lookup_command(db, owner, operation, request_sha)) return *stored;
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    expect_revision(state, expected_revision);
    const Json definition = current_definition(db, state);
    const auto engine_check = [&] {
      if (action == "enable" && !same_engine(definition)) {
        refuse("Alert engine changed; history remains readable. Review and create a new revision.");
      }
    };
    // Runs before the test for an unchanged state, so enabling an already enabled alert is refused
    // too once the engine differs. Pause and delete pass regardless of the engine.
    engine_check();
    const std::string status = state["status"].get<std::string>();
    // An enabled alert in "action-required" is not in this list, so enabling it again goes
    // through: the error is cleared and the status returns to "awaiting-monitor".
    const bool unchanged =
        (action == "enable" && member(state, "desiredEnabled") == Json(true) &&
         (status == "awaiting-monitor" || status == "warming-up" || status == "monitoring" ||
          status == "reconnecting")) ||
        (action == "pause" && status == "paused") || (action == "delete" && status == "deleted");
    // The command is remembered, but epoch and generation stay, so a running monitor task is not
    // outdated by a request that changes nothing.
    if (unchanged) {
      const Json receipt = alert_receipt(state, definition);
      remember_command(db, owner, operation, request_sha, receipt);
      return receipt;
    }
    // Deleting a deleted alert was answered above, so this refuses pause and enable.
    if (is_deleted(state)) refuse("Deleted alerts retain their history and cannot be enabled again.");
    if (action == "enable") {
      engine_check();
      admit_enabled(db, owner, id, definition);
    }
    // Both numbers rise by one, for example epoch 4 to 5, so work begun under epoch 4 can be told
    // from work under the new state.
    state["epoch"] = state["epoch"].get<std::int64_t>() + 1;
    state["generation"] = state["generation"].get<std::int64_t>() + 1;
    state["desiredEnabled"] = action == "enable";
    state["connectionVerified"] = false;
    state["error"] = nullptr;
    state["status"] = action == "enable" ? "awaiting-monitor" : action == "pause" ? "paused" : "deleted";
    state["updatedAtMs"] = now();
    cancel_pending(db, id);
    save_state(db, state);
    const Json receipt = alert_receipt(state, definition);
    remember_command(db, owner, operation, request_sha, receipt);
    return receipt;
  });
}

// Takes a whole definition, which replaces the current one as a new revision. The action name in
// the hash keeps an edit and an update under one operation id from matching.
Json AlertStore::edit(const Json& owner_v, const Json& identity, const Json& operation_v, const Json& raw,
                      const Json& expected_revision) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  const std::string request_sha =
      digest(Json{{"action", "edit"}, {"id", id}, {"definition", raw}, {"expectedRevision", expected_revision}});
  return edit_step(owner, id, operation, raw, expected_revision, request_sha);
}

// Merges a patch into the current definition and stores the result as a new revision. The patch is
// hashed, not the merged result, so a retry matches even though the first run changed the
// definition it would merge into.
Json AlertStore::update(const Json& owner_v, const Json& identity, const Json& operation_v, const Json& raw,
                        const Json& expected_revision) {
  const Json patch = alert_patch_fields(raw);
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  const std::string request_sha =
      digest(Json{{"action", "update"}, {"id", id}, {"patch", patch}, {"expectedRevision", expected_revision}});
  std::optional<Json> stored_receipt;
  Json spec;
  // Only reads; the merge happens after this transaction ends. edit_step therefore checks the
  // expected revision again, as another edit may come in between.
  connection([&](SQLite::Database& db) {
    stored_receipt = lookup_command(db, owner, operation, request_sha);
    if (stored_receipt) return;
    const AlertRow row = load_alert(db, owner, id);
    expect_revision(row.state, expected_revision);
    spec = current_definition(db, row.state)["spec"];
  });
  if (stored_receipt) return *stored_receipt;
  // The merge: inputs and delivery settings one by one, every other field whole.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // A patch of inputs {"length": 20} over {"length": 14, "source": "close"} gives {"length": 20,
    // "source": "close"}; inputs not named keep their values.
    if (it.key() == "inputs") {
      for (auto input = it->begin(); input != it->end(); ++input) spec["strategy"]["inputs"][input.key()] = *input;
    } else if (it.key() == "delivery") {
      for (auto setting = it->begin(); setting != it->end(); ++setting) spec["delivery"][setting.key()] = *setting;
    } else {
      spec[it.key()] = *it;
    }
  }
  // A patch with one of these three fields moves the definition to schema version 2; other patches
  // keep the version it has.
  if (patch.contains("timing") || patch.contains("frequency") || patch.contains("cooldownMs")) spec["schemaVersion"] = 2;
  // Runs after the merge, so it also clears a cooldownMs sent in the same patch. The contains test
  // must come first, since the patch is const and indexing it cannot add a missing key.
  if (patch.contains("frequency") && patch["frequency"] != Json("cooldown")) spec["cooldownMs"] = nullptr;
  return edit_step(owner, id, operation, spec, expected_revision, request_sha);
}

// The common end of edit and update. Owner, id and operation must already be validated, and
// request_sha must be the hash of the caller's own request, because the receipt is stored under
// it.
Json AlertStore::edit_step(const std::string& owner, const std::string& id, const std::string& operation,
                           const Json& spec, const Json& expected_revision, const std::string& request_sha) {
  if (auto stored = in_transaction(*this, [&](SQLite::Database& db) {
        return lookup_command(db, owner, operation, request_sha);
      })) {
    return *stored;
  }
  const Json frozen = freeze_definition(spec);
  return in_transaction(*this, [&](SQLite::Database& db) {
    if (auto again = lookup_command(db, owner, operation, request_sha)) return *again;
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    expect_revision(state, expected_revision);
    if (is_deleted(state)) refuse("Deleted alerts retain their history and cannot be edited.");
    const std::int64_t revision = state["revision"].get<std::int64_t>();
    // Revisions count up from 1 and are kept, so the current number is also how many exist; at the
    // limit the next edit is refused.
    if (revision >= LIMIT_REVISIONS_PER_ALERT) {
      refuse("Alert revision retention bound reached; prior definitions were retained.");
    }
    // An edit keeps the alert switched on or off as it was. An enabled one must pass admission
    // again with the new definition.
    const bool on = member(state, "desiredEnabled") == Json(true);
    if (on) admit_enabled(db, owner, id, frozen);
    state["revision"] = revision + 1;
    state["epoch"] = state["epoch"].get<std::int64_t>() + 1;
    state["generation"] = state["generation"].get<std::int64_t>() + 1;
    // These record progress under the previous definition, so the new revision starts without
    // them.
    state["cursor"] = nullptr;
    state["checkpoint"] = nullptr;
    state["connectionVerified"] = false;
    state["error"] = nullptr;
    // A "disabled" alert becomes "paused" once edited, since the status follows desiredEnabled
    // alone.
    state["status"] = on ? "awaiting-monitor" : "paused";
    state["updatedAtMs"] = now();
    // New alerts do not have these keys; erasing an absent key does nothing.
    state.erase("liveCursor");
    state.erase("livePolicy");
    const Stored d = stored(frozen);
    // Adds a row and leaves the earlier ones, which is what lets read return an old revision.
    SQLite::Statement insert(db, "INSERT INTO alert_revisions (alert, revision, document, sha) VALUES (?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, static_cast<std::int64_t>(revision + 1));
    insert.bind(3, d.document);
    insert.bind(4, d.sha);
    insert.exec();
    cancel_pending(db, id);
    save_state(db, state);
    const Json receipt = alert_receipt(state, frozen);
    remember_command(db, owner, operation, request_sha, receipt);
    return receipt;
  });
}

}  // namespace vexlo::research

/*
 * Keeps replay sessions in a SQLite database, where every accepted change becomes a new revision
 * with a receipt. A change looks up its operation id first, then compares the expected revision,
 * rebuilds the session from its stored document, applies the change and commits. One transaction
 * writes the session, its checkpoint and the operation's receipt, so a retry after a lost answer
 * finds either the whole change or none of it. Sessions are not kept in memory between calls; each
 * call takes a lease, opens the database and decodes what it needs. The virtual-style hooks for
 * document, decoding, result and extras are filled in here for the visual family.
 */
#include "replay/replay_store.h"

#include <utility>

#include <SQLiteCpp/Statement.h>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/values/runtime_codec.h"
#include "replay/store_files.h"
#include "replay/visual_replay.h"

namespace vexlo::replay {

namespace fs = std::filesystem;
using oxle::OxleError;

namespace {

// sessions holds the current row of each session, checkpoints the recent revisions that recovery
// can return to, and operations one receipt per operation id. An operation id is unique only
// within its session, so two sessions may use the same one.
constexpr const char* SCHEMA_SQL =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, document TEXT NOT NULL, "
    "sha TEXT NOT NULL, receipt TEXT NOT NULL);"
    "CREATE TABLE operations (session_id TEXT NOT NULL, id TEXT NOT NULL, request_sha TEXT NOT NULL, "
    "receipt TEXT NOT NULL, PRIMARY KEY (session_id, id));"
    "CREATE TABLE checkpoints (session_id TEXT NOT NULL, revision INTEGER NOT NULL, document TEXT NOT NULL, "
    "sha TEXT NOT NULL, receipt TEXT NOT NULL, PRIMARY KEY (session_id, revision));";

// Calls the control with no progress to report, purely to give it a chance to throw. An empty
// control is allowed and does nothing.
void run_check(const ReplayControl& check) {
  if (check) check(std::nullopt, std::nullopt, std::nullopt);
}

// Upper-case digits are refused, so an identifier has one spelling and can be compared as plain
// text in the database. The version and variant digits are not checked.
bool canonical_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The statement must select revision, document, sha and receipt in that order, with the id as its
// first parameter and the revision, when given, as its second.
std::optional<StoredRow> read_row(SQLite::Database& db, const char* sql, const std::string& id,
                                  std::optional<std::int64_t> revision = std::nullopt) {
  SQLite::Statement q(db, sql);
  q.bind(1, id);
  if (revision) q.bind(2, *revision);
  if (!q.executeStep()) return std::nullopt;
  StoredRow row;
  row.revision = q.getColumn(0).getInt64();
  row.document = q.getColumn(1).getString();
  row.sha = q.getColumn(2).getString();
  row.receipt = q.getColumn(3).getString();
  return row;
}

std::optional<StoredRow> session_row(SQLite::Database& db, const std::string& id) {
  return read_row(db, "SELECT revision, document, sha, receipt FROM sessions WHERE id = ?", id);
}

// The idempotent lookup: the first receipt of an identical retry.
std::optional<Json> retry(SQLite::Database& db, const std::string& session_id, const std::string& operation_id,
                          const std::string& request_sha) {
  SQLite::Statement q(db, "SELECT request_sha, receipt FROM operations WHERE session_id = ? AND id = ?");
  q.bind(1, session_id);
  q.bind(2, operation_id);
  if (!q.executeStep()) return std::nullopt;
  // The digest covers the request's parameters, so an id reused for something else is a conflict
  // instead of a misleading success.
  if (q.getColumn(0).getString() != request_sha) {
    throw ReplayConflict("Operation ID was already used for different replay parameters.");
  }
  return parse_json(q.getColumn(1).getString());
}

const OxleVisualReplay& visual(const ReplaySession& session) {
  const auto* v = dynamic_cast<const OxleVisualReplay*>(&session);
  if (!v) throw OxleError("Replay session does not belong to the visual family.");
  return *v;
}

// Runs `body` with SQLite failures reported as the storage refusal.
template <class F>
auto guarded(F&& body) {
  // Only SQLite exceptions are reworded. Conflicts, refusals and cancellation thrown inside the
  // body pass through with their own type and message.
  try {
    return body();
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  }
}

}  // namespace

// Checksums and request digests are taken over this text, so both depend on the canonical form
// staying the same. The size limit is tested on the finished text, in bytes.
std::string _json(const Json& value) {
  std::string text;
  try {
    text = canonical_json(value, CanonicalForm::Digest);
  } catch (const InvalidInputError&) {
    throw OxleError("Replay payload must be finite JSON.");
  } catch (const TypeMismatchError&) {
    throw OxleError("Replay payload must be finite JSON.");
  }
  if (text.size() > MAX_DOCUMENT_BYTES) throw OxleError("Replay document exceeds the 64 MiB limit.");
  return text;
}

std::string _sha(std::string_view text) { return sha256_hex(text); }

std::string _id(const Json& value) {
  if (!value.is_string() || !canonical_uuid(value.get<std::string>())) {
    throw OxleError("Replay session and operation identifiers must be canonical UUIDs.");
  }
  return value.get<std::string>();
}

// is_number_integer is also true for unsigned values, so the first branch excludes them and the
// second checks their range before the cast. -1, 1.0 and 9223372036854775808 are all refused, the
// last being one past the signed maximum.
std::int64_t _revision(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  throw OxleError("Expected revision must be a nonnegative integer.");
}

// Startup leaves a trail: the initializing marker comes first, then the database, then the
// initialized marker. Which of the three exist tells a later start whether the store is new, was
// interrupted, or has lost its database.
OxleReplayStore::OxleReplayStore(const fs::path& root) {
  const RootPaths p = prepare_root(root);
  root_ = p.root;
  if (!entry_exists(p.database) && !entry_exists(p.initializing)) {
    std::error_code ec;
    const bool empty = fs::is_empty(p.root, ec);
    if (ec) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
    // A missing database is created only in an empty root. Anything else there suggests earlier
    // data, and an empty database would hide its loss.
    if (entry_exists(p.initialized) || !empty) {
      throw ReplayRecoveryRequired("Replay database is missing from an existing store; explicit recovery is required.");
    }
    make_private_directory(p.initializing);
    // The marker must be durable before the database file appears, otherwise a crash could leave
    // an empty database with nothing to show that setup was under way.
    sync_directory(p.root);
  }
  const Lease lease(p);
  // The initializing marker is not removed after setup, so an established store that lost its
  // database skips the test above and is caught here.
  if (entry_exists(p.initialized) && !entry_exists(p.database)) {
    throw ReplayRecoveryRequired("Replay database is missing from an initialized store; explicit recovery is required.");
  }
  const bool fresh = !entry_exists(p.database);
  if (fresh) create_private_file(p.database);
  const bool pending = entry_exists(p.initializing) && !entry_exists(p.initialized);
  // The flag is true only for an established store, as in every other call; a new or
  // half-initialized file may have no schema yet.
  auto conn = open_database(p, !fresh && !pending);
  guarded([&] {
    bool initialize = fresh;
    if (pending && !fresh) {
      // SQLite's own objects are left out of the count. The underscore is a LIKE wildcard and is
      // therefore escaped: sqlite_sequence is skipped, while a table named sqliteXfoo would be
      // counted.
      SQLite::Statement tables(conn->db, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
      tables.executeStep();
      const std::int64_t own = tables.getColumn(0).getInt64();
      tables.reset();
      const std::int64_t version = user_version(conn->db);
      // The schema is created in one transaction, so an interruption leaves either nothing, which
      // is started again here, or the complete schema, which passes the check below and lacks only
      // its marker. Any other state is refused untouched.
      if (version == 0 && own == 0) {
        initialize = true;
      } else if (version != SCHEMA || quick_check(conn->db) != "ok") {
        throw ReplayRecoveryRequired("Interrupted replay initialization is not safely recoverable; originals preserved.");
      }
    }
    if (initialize) {
      conn->db.exec("BEGIN IMMEDIATE");
      try {
        conn->db.exec(SCHEMA_SQL);
        // The version is set inside the transaction, so it appears together with the tables.
        // Restore and the interrupted-start check compare it with SCHEMA, so the two must change
        // together.
        conn->db.exec("PRAGMA user_version = 1");
        conn->db.exec("COMMIT");
      } catch (...) {
        // A rollback that fails is ignored so that the caller sees the error that caused it.
        try {
          conn->db.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
        }
        throw;
      }
      sync_directory(p.root);
    }
    return 0;
  });
  // Written last, once the schema is known to be in place. It also completes a start that was
  // interrupted between the commit and this marker.
  if (!entry_exists(p.initialized)) {
    make_private_directory(p.initialized);
    sync_directory(p.root);
  }
}

OxleReplayStore::~OxleReplayStore() = default;

// The returned callback holds copies of both functions. Cancellation is asked before progress is
// passed on, so a cancelled call reports no further stage. Without a probe the control is returned
// as it is, possibly empty.
ReplayControl OxleReplayStore::_control(const ReplayControl& control, const CancelProbe& cancelled) {
  if (!cancelled) return control;
  return [control, cancelled](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                              std::optional<std::int64_t> total) {
    if (cancelled()) throw OxleError("Replay operation cancelled; no new revision was acknowledged.");
    if (control) control(stage, done, total);
  };
}

// decode_visual expects exactly these three members; a member added here must be accepted there as
// well, or new rows could not be read back.
std::string OxleReplayStore::_document(const ReplaySession& session) const {
  const OxleVisualReplay& v = visual(session);
  Json doc = Json::object();
  doc["source"] = v.code();
  doc["inputs"] = v.inputs();
  doc["checkpoint"] = v.checkpoint();
  return _json(doc);
}

// Needs no store object, which lets the restore check a backup's rows with the same rules as
// normal reads.
DecodedSession OxleReplayStore::decode_visual(const StoredRow& row, const ReplayControl& control) {
  // The checksum is taken over the stored text before parsing, so altered bytes are reported as a
  // checksum failure and never reach the parser.
  if (row.document.size() > MAX_DOCUMENT_BYTES || _sha(row.document) != row.sha) {
    throw ReplayRecoveryRequired("Replay checkpoint checksum failed; use explicit retained-checkpoint recovery.");
  }
  const std::string malformed = "Stored replay checkpoint is malformed; originals were preserved.";
  try {
    Json doc = parse_json(row.document);
    if (!doc.is_object() || doc.size() != 3 || !doc.contains("source") || !doc.contains("inputs") ||
        !doc.contains("checkpoint") || !doc["source"].is_string()) {
      throw ReplayRecoveryRequired(malformed);
    }
    // `at` throws when a level is missing, and the last handler below turns that into the
    // malformed message. The row count is checked before the session is rebuilt from those rows.
    const Json& rows = doc["checkpoint"].at("payload").at("rows");
    if (!rows.is_array() || static_cast<std::int64_t>(rows.size()) > MAX_REPLAY_BARS) {
      throw ReplayRecoveryRequired(malformed);
    }
    VisualRestoreOptions options;
    options.inputs = doc["inputs"];
    options.control = control;
    auto session = std::make_unique<OxleVisualReplay>(
        OxleVisualReplay::restore(doc["checkpoint"], doc["source"].get<std::string>(), options));
    return {std::move(doc), std::move(session)};
  } catch (const OxleError&) {
    throw;
  } catch (const std::exception&) {
    throw ReplayRecoveryRequired(malformed);
  }
}

DecodedSession OxleReplayStore::_decode(const StoredRow& row, const ReplayControl& control) const {
  return decode_visual(row, control);
}

Json OxleReplayStore::_result(const ReplaySession& session) const { return visual(session).last_result(); }

void OxleReplayStore::_apply(ReplaySession& session, const std::string& kind, const Json& value, const Json& sequence,
                             const ReplayControl& control) const {
  // visual() checks the family but returns a const reference; the cast only restores the access
  // that this method's own non-const parameter already grants.
  auto& v = const_cast<OxleVisualReplay&>(visual(session));
  if (kind == "candle") {
    v.push(value, sequence, control);
  } else if (kind == "contexts") {
    v.update_contexts(value, sequence, control);
  }
}

Json OxleReplayStore::_extras(const ReplaySession& session) const {
  const OxleVisualReplay& v = visual(session);
  Json out = Json::object();
  out["profile"] = VISUAL_PROFILE;
  Json config = Json::object();
  config["mode"] = v.mode();
  // The optimization is listed only when it differs from the default, so its absence means
  // "reconstruct".
  if (v.optimization() != OPTIMIZATION_RECONSTRUCT) config["optimization"] = v.optimization();
  out["executionConfiguration"] = std::move(config);
  return out;
}

// The document, result digest and receipt are all computed before the transaction begins, which
// keeps the write lock short. The caller must hold the lease and have checked the revision.
Json OxleReplayStore::_commit(Connection& conn, const std::string& session_id, const std::string& operation_id,
                              const std::string& request_sha, std::int64_t revision, const ReplaySession& session,
                              const ReplayControl& check) const {
  const std::string document = _document(session);
  const std::string sha = _sha(document);
  Json receipt = Json::object();
  receipt["sessionId"] = session_id;
  receipt["operationId"] = operation_id;
  receipt["revision"] = revision;
  receipt["sequence"] = session.sequence();
  receipt["checkpointSha256"] = sha;
  receipt["resultSha256"] = _sha(_json(_result(session)));
  receipt["resultEncoding"] = oxle::RUNTIME_VALUE_ENCODING;
  if (session.optimization() == OPTIMIZATION_INDICATOR) {
    if (std::optional<Json> diagnostics = session.append_diagnostics()) {
      Json append = *diagnostics;
      append["scope"] = APPEND_SCOPE;
      receipt["appendEvaluation"] = std::move(append);
    }
  }
  const std::string receipt_text = _json(receipt);
  SQLite::Database& db = conn.db;
  SQLite::Statement count(db, "SELECT count(*) FROM operations WHERE session_id = ?");
  count.bind(1, session_id);
  count.executeStep();
  // Operations are counted per session and are not pruned, because their receipts answer retries.
  // At the limit the session can still be read, but takes no new changes.
  if (count.getColumn(0).getInt64() >= MAX_OPERATIONS) {
    throw OxleError("Replay operation capacity reached; preserve this session and start a new session explicitly.");
  }
  // Ends the open SELECT, so its read is not still active when the write transaction begins.
  count.reset();
  run_check(check);
  db.exec("BEGIN IMMEDIATE");
  try {
    // Replacing lets the same statement serve a new session and a later revision. The checkpoint
    // and operation inserts below are plain, so a duplicate key there fails and undoes the whole
    // change.
    SQLite::Statement s(db, "INSERT OR REPLACE INTO sessions (id, revision, document, sha, receipt) VALUES (?, ?, ?, ?, ?)");
    s.bind(1, session_id);
    s.bind(2, revision);
    s.bind(3, document);
    s.bind(4, sha);
    s.bind(5, receipt_text);
    s.exec();
    SQLite::Statement c(db,
                        "INSERT INTO checkpoints (session_id, revision, document, sha, receipt) VALUES (?, ?, ?, ?, ?)");
    c.bind(1, session_id);
    c.bind(2, revision);
    c.bind(3, document);
    c.bind(4, sha);
    c.bind(5, receipt_text);
    c.exec();
    SQLite::Statement o(db, "INSERT INTO operations (session_id, id, request_sha, receipt) VALUES (?, ?, ?, ?)");
    o.bind(1, session_id);
    o.bind(2, operation_id);
    o.bind(3, request_sha);
    o.bind(4, receipt_text);
    o.exec();
    // Runs after the new checkpoint is inserted, so that one counts among those kept. If
    // CHECKPOINTS were 3, revisions 4 to 7 would lose 4. The numbered parameter ?1 is used twice
    // but bound once.
    SQLite::Statement d(db,
                        "DELETE FROM checkpoints WHERE session_id = ?1 AND revision NOT IN (SELECT revision FROM "
                        "checkpoints WHERE session_id = ?1 ORDER BY revision DESC LIMIT ?2)");
    d.bind(1, session_id);
    d.bind(2, CHECKPOINTS);
    d.exec();
    // The last point at which cancellation takes effect: throwing here rolls back every row above,
    // while after COMMIT the change stands.
    run_check(check);
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
    }
    throw;
  }
  // Answered as a retry would answer it: the stored text read back.
  return parse_json(receipt_text);
}

Json OxleReplayStore::_create(const std::string& session_id, const std::string& operation_id,
                              const std::string& request_sha,
                              const std::function<std::unique_ptr<ReplaySession>()>& build,
                              const ReplayControl& check, std::string_view exists_message,
                              std::string_view capacity_message) {
  const RootPaths p(root_);
  const Lease lease(p);
  auto conn = open_database(p, true);
  return guarded([&]() -> Json {
    // The retry lookup comes before the existence test; otherwise repeating a successful create
    // would be answered with a conflict instead of its receipt.
    if (std::optional<Json> first = retry(conn->db, session_id, operation_id, request_sha)) return *first;
    if (session_row(conn->db, session_id)) throw ReplayConflict(std::string(exists_message));
    SQLite::Statement count(conn->db, "SELECT count(*) FROM sessions");
    count.executeStep();
    if (count.getColumn(0).getInt64() >= MAX_SESSIONS) {
      throw OxleError(std::string(capacity_message));
    }
    count.reset();
    // The session is built only after the cheap refusals, and a failure while building it writes
    // nothing.
    const std::unique_ptr<ReplaySession> session = build();
    return _commit(*conn, session_id, operation_id, request_sha, 0, *session, check);
  });
}

Json OxleReplayStore::create(const Json& session_id, const Json& operation_id, const Json& request,
                             const ReplayControl& control, const CancelProbe& cancelled) {
  const ReplayControl check = _control(control, cancelled);
  run_check(check);
  const std::string sid = _id(session_id);
  const std::string oid = _id(operation_id);
  const Json empty = Json::object();
  // A request that is not an object is read as an empty one, which then fails on its missing
  // source.
  const Json& r = request.is_object() ? request : empty;
  const auto arg = [&](const char* key, Json fallback) { return r.contains(key) ? r.at(key) : fallback; };
  const Json code = arg("code", nullptr);
  if (!code.is_string() || code.get_ref<const std::string&>().size() > MAX_SOURCE_BYTES) {
    throw OxleError("Replay source must be at most 200000 bytes.");
  }
  // Defaults are filled in before hashing, so leaving out the mode and naming the default one give
  // the same digest and count as the same request.
  Json digested = Json::object();
  digested["kind"] = "create";
  digested["code"] = code;
  digested["timeframe_ms"] = arg("timeframe_ms", nullptr);
  digested["inputs"] = arg("inputs", nullptr);
  digested["mode"] = arg("mode", std::string(MODE_LIVE_PREVIEW));
  digested["max_bars"] = arg("max_bars", MAX_REPLAY_BARS);
  digested["stream_candles"] = arg("stream_candles", nullptr);
  digested["libraries"] = arg("libraries", nullptr);
  const Json optimization = arg("optimization", std::string(OPTIMIZATION_RECONSTRUCT));
  // Added only when it is not the default, so a request naming the default optimization hashes
  // like one that omits it.
  if (optimization != Json(OPTIMIZATION_RECONSTRUCT)) digested["optimization"] = optimization;
  const std::string request_sha = _sha(_json(digested));
  return _create(sid, oid, request_sha, [&]() -> std::unique_ptr<ReplaySession> {
    VisualReplayOptions o;
    o.inputs = digested["inputs"];
    // A value that is not a string is passed on as "?", leaving the session's constructor to judge
    // it like any other mode name.
    o.mode = digested["mode"].is_string() ? digested["mode"].get<std::string>() : std::string("?");
    o.max_bars = digested["max_bars"];
    o.stream_contexts = digested["stream_candles"];
    o.libraries = digested["libraries"];
    o.optimization = optimization.is_string() ? optimization.get<std::string>() : std::string("?");
    return std::make_unique<OxleVisualReplay>(code.get<std::string>(), digested["timeframe_ms"], o);
  }, check);
}

Json OxleReplayStore::_change(const std::string& kind, const Json& session_id, const Json& expected_revision,
                              const Json& operation_id, const Json& value, const Json& sequence,
                              const ReplayControl& control, const CancelProbe& cancelled) {
  const ReplayControl check = _control(control, cancelled);
  const std::string sid = _id(session_id);
  const std::string oid = _id(operation_id);
  const std::int64_t expected = _revision(expected_revision);
  Json digested = Json::object();
  digested["kind"] = kind;
  // The expected revision is part of the digest, so repeating an operation id against another
  // revision is a conflict, not a retry.
  digested["expectedRevision"] = expected;
  digested["value"] = value;
  digested["sequence"] = sequence;
  const std::string request_sha = _sha(_json(digested));
  const RootPaths p(root_);
  const Lease lease(p);
  auto conn = open_database(p, true);
  return guarded([&]() -> Json {
    // Must precede the revision comparison. An operation sent against revision 4 leaves the
    // session at 5; its retry still says 4 and would otherwise be refused instead of getting the
    // stored receipt.
    if (std::optional<Json> first = retry(conn->db, sid, oid, request_sha)) return *first;
    std::optional<StoredRow> row = session_row(conn->db, sid);
    if (!row) throw OxleError("Replay session was not found.");
    if (row->revision != expected) {
      throw ReplayConflict("Replay revision changed: expected " + std::to_string(expected) + ", current " +
                           std::to_string(row->revision) + ".");
    }
    // Only the checkpoint's document is decoded from here on, so a damaged current document does
    // not stand in the way of recovery.
    if (kind == "recover") {
      row = read_row(conn->db,
                     "SELECT revision, document, sha, receipt FROM checkpoints WHERE session_id = ? AND revision = ?",
                     sid, value.get<std::int64_t>());
      if (!row) throw OxleError("Requested replay checkpoint is not retained.");
    }
    DecodedSession decoded = _decode(*row, check);
    run_check(check);
    _apply(*decoded.session, kind, value, sequence, check);
    // Revisions only move forward, even on recovery: going back to checkpoint 5 from revision 7
    // writes revision 8 with the content of 5.
    return _commit(*conn, sid, oid, request_sha, expected + 1, *decoded.session, check);
  });
}

Json OxleReplayStore::push(const Json& session_id, const Json& expected_revision, const Json& operation_id,
                           const Json& candle, const Json& sequence, const ReplayControl& control,
                           const CancelProbe& cancelled) {
  return _change("candle", session_id, expected_revision, operation_id, candle, sequence, control, cancelled);
}

Json OxleReplayStore::update_contexts(const Json& session_id, const Json& expected_revision, const Json& operation_id,
                                      const Json& contexts, const Json& sequence, const ReplayControl& control,
                                      const CancelProbe& cancelled) {
  return _change("contexts", session_id, expected_revision, operation_id, contexts, sequence, control, cancelled);
}

Json OxleReplayStore::recover(const Json& session_id, const Json& expected_revision, const Json& operation_id,
                              const Json& checkpoint_revision, const ReplayControl& control,
                              const CancelProbe& cancelled) {
  // Validated before the shared path, which reads the value as a signed 64-bit integer without
  // checking it again.
  const std::int64_t revision = _revision(checkpoint_revision);
  return _change("recover", session_id, expected_revision, operation_id, Json(revision), nullptr, control, cancelled);
}

Json OxleReplayStore::get(const Json& session_id, const CancelProbe& cancelled) {
  const std::string sid = _id(session_id);
  const ReplayControl check = _control({}, cancelled);
  const RootPaths p(root_);
  const Lease lease(p);
  auto conn = open_database(p, true);
  return guarded([&]() -> Json {
    const std::optional<StoredRow> row = session_row(conn->db, sid);
    if (!row) throw OxleError("Replay session was not found.");
    // Reading rebuilds the session too, so a damaged document is refused here as well, and the
    // result comes from the rebuilt session and not from a stored copy.
    DecodedSession decoded = _decode(*row, check);
    Json view = Json::object();
    view["revision"] = row->revision;
    view["receipt"] = parse_json(row->receipt);
    view["result"] = _result(*decoded.session);
    view["resultEncoding"] = oxle::RUNTIME_VALUE_ENCODING;
    // The view takes in source, inputs and checkpoint from the document, then the family's extras.
    // Assignment overwrites, so a new extra must not reuse a name already set above.
    for (auto& [key, member] : decoded.document.items()) view[key] = member;
    const Json extras = _extras(*decoded.session);
    for (auto& [key, member] : extras.items()) view[key] = member;
    Json retained = Json::array();
    // Lists, oldest first, the revisions that recover will accept at this moment; later commits
    // can prune the oldest of them.
    SQLite::Statement q(conn->db, "SELECT revision FROM checkpoints WHERE session_id = ? ORDER BY revision");
    q.bind(1, sid);
    while (q.executeStep()) retained.push_back(q.getColumn(0).getInt64());
    view["retainedRevisions"] = std::move(retained);
    return view;
  });
}

}  // namespace vexlo::replay

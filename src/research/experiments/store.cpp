/*
 * Keeps experiments, their receipts and dataset evidence in one SQLite file, where each public
 * operation does its reads and writes inside `connection` transactions. An experiment enters
 * through `create` as "ready" at epoch 0; `transition` looks up the stored status and requested
 * action in a fixed table and may hand the caller a run under a higher epoch. That run reports
 * through `checkpoint` and ends with `finish`, both of which compare its epoch with the stored
 * one, so a superseded run cannot write. Dataset evidence follows its own path: `record_dataset`
 * stores it, `source_evidence` summarises it for freezing, and `restore_bounds` checks it against
 * that summary later.
 */
#include "research/experiments/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/canonical.h"
#include "market/bitunix_bounds.h"
#include "market/receipts/quality_receipt.h"
#include "oxle/context_store.h"
#include "oxle/engine_identity.h"
#include "research/alerts/alert_json.h"
#include "research/alerts/definitions.h"
#include "research/alerts/store.h"
#include "research/experiments/steps.h"
#include "research/sqlite_store.h"

namespace vexlo::research {
namespace {

using alert_json::member;
using alert_json::refuse;

// The first four tables in one script; the dataset evidence in a second
// transaction, as stores made before it gain it on their next start.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS experiments (id TEXT PRIMARY KEY, owner TEXT NOT NULL, definition TEXT NOT NULL,"
    " sha TEXT NOT NULL, status TEXT NOT NULL, epoch INTEGER NOT NULL, created REAL NOT NULL, error TEXT);"
    "CREATE TABLE IF NOT EXISTS commands (owner TEXT, operation TEXT, sha TEXT NOT NULL, receipt TEXT NOT NULL,"
    " PRIMARY KEY (owner, operation));"
    "CREATE TABLE IF NOT EXISTS runs (experiment TEXT, id TEXT, document TEXT NOT NULL, sha TEXT NOT NULL,"
    " PRIMARY KEY (experiment, id));"
    "CREATE TABLE IF NOT EXISTS selections (experiment TEXT, id TEXT, document TEXT NOT NULL, sha TEXT NOT NULL,"
    " PRIMARY KEY (experiment, id));";
// Keyed by snapshot id alone, with no owner or experiment column, so one evidence row serves every
// experiment that uses the snapshot.
constexpr const char* EVIDENCE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS dataset_evidence (id TEXT PRIMARY KEY, document TEXT NOT NULL, sha TEXT NOT NULL)";

constexpr std::string_view DEFINITION_CHECKSUM = "Research definition checksum failed; original state was preserved.";
constexpr std::string_view RECEIPT_CHECKSUM = "Research receipt checksum failed.";
constexpr std::string_view EVIDENCE_CHECKSUM = "Dataset provenance checksum failed.";
constexpr std::string_view EVIDENCE_CHANGED = "Frozen provider-original evidence changed; no new run was started.";

// The moves of an experiment: one row per (status, action). Keep: return the
// stored epoch and status and write nothing. Write: store `to` with a cleared
// error. Acquire: `to` with the next epoch, for the caller's run. Refuse: the
// stopped-experiment refusal. Every Acquire is refused too when the engine
// changed since freezing.
enum class Action { Start, Resume, Cancel };
enum class Move { Keep, Write, Acquire, Refuse };
// `to` is empty in Keep and Refuse rows, since `transition` leaves the switch before reading it
// there.
struct Row {
  std::string_view from;
  Action action;
  Move move;
  std::string_view to;
};
// Seven statuses times three actions give 21 rows, and `move_of` refuses a pair that is not
// listed, so a new status needs a row for each action. Cancel is accepted in every status, but
// only "running" changes by it; elsewhere it writes the same status back. A run is acquired only
// from "ready" or by resuming a stopped experiment, never from "running", "cancelling" or
// "complete".
constexpr Row MOVES[] = {
    {"ready", Action::Start, Move::Acquire, "running"},
    {"ready", Action::Resume, Move::Acquire, "running"},
    {"ready", Action::Cancel, Move::Write, "ready"},
    {"running", Action::Start, Move::Keep, ""},
    {"running", Action::Resume, Move::Keep, ""},
    {"running", Action::Cancel, Move::Write, "cancelling"},
    {"cancelling", Action::Start, Move::Keep, ""},
    {"cancelling", Action::Resume, Move::Keep, ""},
    {"cancelling", Action::Cancel, Move::Write, "cancelling"},
    {"complete", Action::Start, Move::Keep, ""},
    {"complete", Action::Resume, Move::Keep, ""},
    {"complete", Action::Cancel, Move::Write, "complete"},
    {"cancelled", Action::Start, Move::Refuse, ""},
    {"cancelled", Action::Resume, Move::Acquire, "running"},
    {"cancelled", Action::Cancel, Move::Write, "cancelled"},
    {"failed", Action::Start, Move::Refuse, ""},
    {"failed", Action::Resume, Move::Acquire, "running"},
    {"failed", Action::Cancel, Move::Write, "failed"},
    {"interrupted", Action::Start, Move::Refuse, ""},
    {"interrupted", Action::Resume, Move::Acquire, "running"},
    {"interrupted", Action::Cancel, Move::Write, "interrupted"},
};

// An unknown word gives nullopt rather than a refusal; `transition` turns that into the same text
// `move_of` uses.
std::optional<Action> action_of(std::string_view text) {
  if (text == "start") return Action::Start;
  if (text == "resume") return Action::Resume;
  if (text == "cancel") return Action::Cancel;
  return std::nullopt;
}

// The returned reference points into the static table, so it stays valid after the call.
const Row& move_of(std::string_view status, Action action) {
  for (const Row& row : MOVES) {
    if (row.from == status && row.action == action) return row;
  }
  refuse("Unknown research transition.");
}

// Text that does not parse and text whose digest differs end in the same refusal, so callers pass
// one message for both kinds of damage.
Json parsed(std::string_view text, std::string_view sha, std::string_view failure) {
  Json value;
  try {
    value = parse_json(text);
  } catch (const std::exception&) {
    refuse(failure);
  }
  // The digest is taken over the parsed value, not over the stored text, so it has to match what
  // `digest` gave for the document when the row was written.
  if (digest(value) != sha) refuse(failure);
  return value;
}

struct ExperimentRow {
  Json definition;
  std::string status;
  // Rises by one with each acquired run and so names the run that may currently write.
  std::int64_t epoch = 0;
  Json error;
  double created = 0;
};

// The owner's experiment, its definition verified.
ExperimentRow load(SQLite::Database& db, const std::string& owner, const std::string& id) {
  SQLite::Statement q(db, "SELECT owner, definition, sha, status, epoch, error, created FROM experiments WHERE id = ?");
  q.bind(1, id);
  // A missing id and an id of another owner get the same answer, so the caller cannot tell from it
  // which was the case.
  if (!q.executeStep() || q.getColumn(0).getString() != owner) refuse(EXPERIMENT_UNAVAILABLE);
  ExperimentRow row;
  row.definition = parsed(q.getColumn(1).getString(), q.getColumn(2).getString(), DEFINITION_CHECKSUM);
  row.status = q.getColumn(3).getString();
  row.epoch = q.getColumn(4).getInt64();
  row.error = q.getColumn(5).isNull() ? Json() : Json(q.getColumn(5).getString());
  row.created = q.getColumn(6).getDouble();
  return row;
}

// A table name cannot be bound as an SQL parameter, so it is joined into the text; the callers
// pass only the fixed names "runs" and "selections". Sorting by rowid returns the receipts in the
// order they were committed. One damaged receipt refuses the whole list.
Json receipts(SQLite::Database& db, std::string_view table, const std::string& id) {
  SQLite::Statement q(db, "SELECT document, sha FROM " + std::string(table) + " WHERE experiment = ? ORDER BY rowid");
  q.bind(1, id);
  Json out = Json::array();
  while (q.executeStep())
    out.push_back(parsed(q.getColumn(0).getString(), q.getColumn(1).getString(), RECEIPT_CHECKSUM));
  return out;
}

// Compares the engine identity frozen in the definition with that of the running program by
// digest. A definition whose engine is not an object counts as changed.
bool same_engine(const Json& definition) {
  const Json& engine = member(definition, "engine");
  return engine.is_object() && digest(engine) == digest(oxle::engine_identity());
}

// nullopt means that nothing was recorded for the snapshot; a damaged row refuses instead, so the
// two are never confused.
std::optional<Json> load_evidence(SQLite::Database& db, const std::string& snapshot) {
  SQLite::Statement q(db, "SELECT document, sha FROM dataset_evidence WHERE id = ?");
  q.bind(1, snapshot);
  if (!q.executeStep()) return std::nullopt;
  return parsed(q.getColumn(0).getString(), q.getColumn(1).getString(), EVIDENCE_CHECKSUM);
}

// Makes a command repeatable: nullopt means the operation is new for this owner, a matching `sha`
// returns the first answer, and a different one refuses with `conflict`. The `sha` column holds
// the digest of the request, which is how a retry is told from a reuse of the operation id.
std::optional<Json> stored_receipt(SQLite::Database& db, const std::string& owner, const std::string& operation,
                                   const std::string& sha, std::string_view conflict) {
  SQLite::Statement q(db, "SELECT sha, receipt FROM commands WHERE owner = ? AND operation = ?");
  q.bind(1, owner);
  q.bind(2, operation);
  if (!q.executeStep()) return std::nullopt;
  if (q.getColumn(0).getString() != sha) refuse(conflict);
  try {
    return parse_json(q.getColumn(1).getString());
  } catch (const std::exception&) {
    refuse(RECEIPT_CHECKSUM);
  }
}

// The type test comes first because `get<std::string>` throws an error of its own on a value that
// is not a string.
std::string snapshot_id(const Json& value) {
  if (!value.is_string() || !oxle::is_snapshot_id(value.get<std::string>())) {
    refuse("A research dataset needs a context snapshot id.");
  }
  return value.get<std::string>();
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the cut
    // falls just before a character's first byte. For "aéb" (4 bytes) and `count` 2, the bytes at
    // 0 and 1 raise `seen` to 2, the one at 2 is skipped, and the one at 3 returns the first 3
    // bytes, "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

ExperimentStore::ExperimentStore(std::filesystem::path root, std::filesystem::path context_root)
    : root_(std::move(root)), context_root_(std::move(context_root)), database_(root_ / EXPERIMENT_DATABASE) {
  // Must precede the first connection, because SQLite creates a missing database file but not a
  // missing folder.
  prepare_store_folder(root_, database_, "Research storage must not be a symbolic link.",
                       "Research database must not be a symbolic link.");
  connection([](SQLite::Database& db) { db.exec(SCHEMA); });
  connection([](SQLite::Database& db) { db.exec(EVIDENCE_SCHEMA); });
}

ExperimentStore::~ExperimentStore() = default;

double ExperimentStore::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `body` returns nothing, so callers carry results out through captured variables. A plain
// `return` inside a body commits; only an exception rolls back.
void ExperimentStore::connection(const std::function<void(SQLite::Database& db)>& body) {
  store_transaction(mutex_, database_, body);
}

// Checks the rows against the frozen snapshot before anything is stored, so evidence cannot be
// attached to a dataset with other candles. Resolving the snapshot and building the document
// happen before the transaction opens, which keeps the lock short.
void ExperimentStore::record_dataset(const Json& snapshot_v, const Json& rows, const Json& market) {
  const std::string snapshot = snapshot_id(snapshot_v);
  const Json datasets = resolve_datasets(oxle::ContextStore(context_root_), Json::array({snapshot}));
  const Json& candles = datasets[0]["candles"];
  // Equal sizes are required first, since the loop indexes `candles` by the position in `rows`;
  // when `same` is false the loop never starts.
  bool same = rows.is_array() && rows.size() == candles.size();
  for (std::size_t i = 0; same && i < rows.size(); ++i) {
    for (const char* key : {"time", "open", "high", "low", "close", "volume"}) {
      const Json& a = member(rows[i], key);
      const Json& b = candles[i][key];
      // Prices, volumes and times must be equal exactly, without tolerance, and a value that is no
      // number counts as a difference.
      if (!a.is_number() || a.get<double>() != b.get<double>()) {
        same = false;
        break;
      }
    }
  }
  if (!same) refuse("Research source evidence differs from the immutable dataset.");
  Json bounds = Json::array();
  for (const Json& row : rows) {
    // Only a row with neither bound is left out; a row with just one still goes through
    // `recorded_bounds`.
    if (member(row, "providerHigh").is_null() && member(row, "providerLow").is_null()) continue;
    const Json checked = market::recorded_bounds(row);
    bounds.push_back(Json{
        {"time", row["time"]}, {"providerHigh", checked["providerHigh"]}, {"providerLow", checked["providerLow"]}});
  }
  market::ReceiptOptions options;
  options.exchange = member(market, "exchange").get<std::string>();
  options.symbol = member(market, "symbol").get<std::string>();
  options.bar = member(market, "bar").get<std::string>();
  options.trading_type = "futures";
  const Json document{{"version", 1},
                      {"snapshotId", snapshot},
                      {"qualityReceipt", market::quality_receipt(rows, options)},
                      {"providerBounds", bounds}};
  connection([&](SQLite::Database& db) {
    // The first record wins. A repeat with the same bounds changes nothing, even if its quality
    // receipt would differ, and a repeat with other bounds is refused, because frozen definitions
    // may already carry the digest of the stored ones.
    if (const auto existing = load_evidence(db, snapshot)) {
      if (digest((*existing)["providerBounds"]) != digest(bounds)) {
        refuse("Original provider bounds changed for this frozen dataset; existing evidence was retained.");
      }
      return;
    }
    SQLite::Statement q(db, "INSERT INTO dataset_evidence (id, document, sha) VALUES (?,?,?)");
    q.bind(1, snapshot);
    q.bind(2, encoded(document));
    q.bind(3, digest(document));
    q.exec();
  });
}

// The quality receipt is passed on in full but the bounds only as a digest, which `restore_bounds`
// later compares with the stored bounds. Ids without evidence are left out of the result, while
// one malformed id refuses the whole call.
Json ExperimentStore::source_evidence(const Json& snapshot_ids) {
  Json out = Json::object();
  connection([&](SQLite::Database& db) {
    for (const Json& id : snapshot_ids) {
      const std::string snapshot = snapshot_id(id);
      const auto evidence = load_evidence(db, snapshot);
      if (!evidence) continue;
      out[snapshot] = Json{{"version", 1},
                           {"status", "recorded"},
                           {"snapshotId", snapshot},
                           {"qualityReceipt", (*evidence)["qualityReceipt"]},
                           {"providerBoundsSha256", digest((*evidence)["providerBounds"])}};
    }
  });
  return out;
}

Json ExperimentStore::restore_bounds(const Json& snapshot_v, const Json& dataset, const Json& expected) {
  if (member(expected, "status") != Json("recorded")) return dataset;
  const std::string snapshot = snapshot_id(snapshot_v);
  std::optional<Json> evidence;
  connection([&](SQLite::Database& db) { evidence = load_evidence(db, snapshot); });
  // Evidence that has vanished is treated like evidence that changed: the run must see exactly the
  // bounds its summary names.
  if (!evidence || digest((*evidence)["providerBounds"]) != member(expected, "providerBoundsSha256")) {
    refuse(EVIDENCE_CHANGED);
  }
  // Holds pointers into `evidence`, which therefore must stay unmodified while the map is in use.
  std::map<std::int64_t, const Json*> by_time;
  for (const Json& b : (*evidence)["providerBounds"]) by_time[b["time"].get<std::int64_t>()] = &b;
  // Works on a copy, and candles without a recorded bound at their time stay as they were.
  Json out = dataset;
  for (Json& candle : out["candles"]) {
    const auto it = by_time.find(candle["time"].get<std::int64_t>());
    if (it == by_time.end()) continue;
    candle["providerHigh"] = (*it->second)["providerHigh"];
    candle["providerLow"] = (*it->second)["providerLow"];
  }
  return out;
}

// Runs in three steps: look for an earlier receipt, freeze the definition without holding the
// lock, then check again and insert in one transaction. A refusal while freezing leaves nothing
// stored, so the same operation id can be used again.
Json ExperimentStore::create(const std::string& owner, const Json& identity, const Json& operation_v,
                             const Json& spec) {
  const std::string id = identifier(identity);
  const std::string operation = identifier(operation_v);
  // Covers the experiment id and the spec; owner and operation are left out because they are the
  // key the digest is stored under.
  const std::string command = digest(Json{{"id", id}, {"spec", spec}});
  std::optional<Json> first;
  connection([&](SQLite::Database& db) {
    first = stored_receipt(db, owner, operation, command, "Research operation identity reused with different input.");
  });
  // A plain retry ends here, so it neither freezes again nor depends on the snapshots still being
  // readable.
  if (first) return *first;

  // Freezing reads snapshots and parses the script: outside the lock, which is
  // why the command is looked up once more below.
  // Ids that are no snapshot ids are left for the experiment record's own validation to refuse.
  Json refs = Json::array();
  for (const Json& ref : member(spec, "datasetRefs").is_array() ? spec["datasetRefs"] : Json::array()) {
    if (ref.is_string() && oxle::is_snapshot_id(ref.get<std::string>())) refs.push_back(ref);
  }
  const Json evidence = source_evidence(refs);
  const Json definition = freeze_definition(spec, context_root_, evidence);

  Json receipt;
  connection([&](SQLite::Database& db) {
    // Another call with the same operation may have committed during freezing. Its receipt is then
    // the answer, and the definition just frozen is dropped.
    if (auto again = stored_receipt(db, owner, operation, command, "Conflicting research create retry.")) {
      receipt = std::move(*again);
      return;
    }
    SQLite::Statement count(db, "SELECT count(*) FROM experiments");
    count.executeStep();
    // Counts the experiments of all owners together: with 31 stored one more is accepted, with 32
    // it is refused.
    if (count.getColumn(0).getInt64() >= MAX_EXPERIMENTS) {
      refuse("Research retention limit reached; existing experiments were retained.");
    }
    SQLite::Statement taken(db, "SELECT 1 FROM experiments WHERE id = ?");
    taken.bind(1, id);
    // Ids are unique across owners, so an id held by another owner is refused as well.
    if (taken.executeStep()) refuse("Research experiment identity already exists.");
    SQLite::Statement insert(db,
                             "INSERT INTO experiments (id, owner, definition, sha, status, epoch, created, error)"
                             " VALUES (?,?,?,?,'ready',0,?,NULL)");
    insert.bind(1, id);
    insert.bind(2, owner);
    insert.bind(3, encoded(definition));
    insert.bind(4, digest(definition));
    insert.bind(5, now());
    insert.exec();
    // In its stored form, so that a retry answers the very same record.
    receipt = parse_json(encoded(Json{{"id", id},
                                      {"status", "ready"},
                                      {"definitionSha256", definition["definitionSha256"]},
                                      {"plannedTasks", definition["plannedTasks"]}}));
    // Stored in the same transaction as the experiment, so both exist or neither does. Otherwise a
    // retry could find the experiment without its receipt and be refused as a duplicate.
    SQLite::Statement remember(db, "INSERT INTO commands (owner, operation, sha, receipt) VALUES (?,?,?,?)");
    remember.bind(1, owner);
    remember.bind(2, operation);
    remember.bind(3, command);
    remember.bind(4, encoded(receipt));
    remember.exec();
  });
  return receipt;
}

// Reads the experiment and both receipt lists in one transaction, so the counts and the status
// belong to the same moment.
Json ExperimentStore::read(const std::string& owner, const Json& identity) {
  const std::string id = identifier(identity);
  Json record;
  connection([&](SQLite::Database& db) {
    const ExperimentRow row = load(db, owner, id);
    Json runs = receipts(db, "runs", id);
    Json selections = receipts(db, "selections", id);
    const std::int64_t stresses = static_cast<std::int64_t>(row.definition["spec"]["stresses"].size());
    std::int64_t skipped = 0;
    // Each selection whose status is not "selected" stands for 2 tasks plus one per stress that
    // will not run. With 3 stresses, two such selections give 2 * (2 + 3) = 10 skipped tasks.
    for (const Json& s : selections) skipped += member(s, "status") == Json("selected") ? 0 : 2 + stresses;
    // Taken before `runs` is moved into the record, after which its size would no longer be
    // reliable.
    const std::size_t completed = runs.size();
    record = Json{{"id", id},
                  {"status", row.status},
                  {"epoch", row.epoch},
                  {"error", row.error},
                  {"definition", row.definition},
                  {"runs", std::move(runs)},
                  {"selections", std::move(selections)},
                  {"completedTasks", completed},
                  {"plannedTasks", row.definition["plannedTasks"]},
                  {"skippedTasks", skipped}};
  });
  return record;
}

// Leaves the definitions unread, so an experiment with a damaged definition still appears here
// although `read` refuses it. The rowid orders experiments created at the same time.
Json ExperimentStore::listing(const std::string& owner) {
  Json rows = Json::array();
  connection([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT id, status, created, error FROM experiments WHERE owner = ?"
                        " ORDER BY created DESC, rowid DESC LIMIT ?");
    q.bind(1, owner);
    q.bind(2, MAX_EXPERIMENTS);
    while (q.executeStep()) {
      rows.push_back(Json{{"id", q.getColumn(0).getString()},
                          {"status", q.getColumn(1).getString()},
                          {"created", q.getColumn(2).getDouble()},
                          {"error", q.getColumn(3).isNull() ? Json() : Json(q.getColumn(3).getString())}});
    }
  });
  return rows;
}

// Loading, deciding and updating share one transaction, so of two simultaneous starts only one
// acquires the run; the other finds "running" and gets Keep.
Transition ExperimentStore::transition(const std::string& owner, const Json& identity, std::string_view action_text) {
  const std::string id = identifier(identity);
  Transition out;
  connection([&](SQLite::Database& db) {
    const ExperimentRow row = load(db, owner, id);
    const auto action = action_of(action_text);
    if (!action) refuse("Unknown research transition.");
    const Row& move = move_of(row.status, *action);
    // Filled with the stored state first, because Keep returns straight from here.
    out = {row.epoch, row.status, false};
    switch (move.move) {
      case Move::Keep:
        return;
      case Move::Refuse:
        refuse(STOPPED_EXPERIMENT);
      case Move::Acquire:
        // Checked for Acquire only, so an experiment frozen under another engine can still be
        // cancelled or queried.
        if (!same_engine(row.definition)) refuse(ENGINE_CHANGED);
        // The higher epoch shuts out the previous run. If epoch 1 was interrupted and a resume
        // gives 2, a late `finish` under 1 does nothing and a `checkpoint` under 1 throws.
        out = {row.epoch + 1, std::string(move.to), true};
        break;
      case Move::Write:
        out = {row.epoch, std::string(move.to), false};
        break;
    }
    // Clears the error for Write as well: cancelling a "failed" experiment leaves it "failed" but
    // removes its error text.
    SQLite::Statement q(db, "UPDATE experiments SET status = ?, epoch = ?, error = NULL WHERE id = ?");
    q.bind(1, out.status);
    q.bind(2, out.epoch);
    q.bind(3, id);
    q.exec();
  });
  return out;
}

void ExperimentStore::finish(const std::string& owner, const Json& identity, std::int64_t epoch,
                             std::string_view status, const Json& error) {
  const std::string id = identifier(identity);
  connection([&](SQLite::Database& db) {
    const ExperimentRow row = load(db, owner, id);
    if (row.epoch != epoch) return;
    // A requested cancel decides the outcome: a run that reports any status while the row says
    // "cancelling" is stored as "cancelled".
    const std::string final_status = row.status == "cancelling" ? "cancelled" : std::string(status);
    SQLite::Statement q(db, "UPDATE experiments SET status = ?, error = ? WHERE id = ?");
    q.bind(1, final_status);
    if (error.is_null()) {
      // Binding with an index alone stores NULL.
      q.bind(2);
    } else {
      q.bind(2, first_characters(error.is_string() ? error.get<std::string>() : error.dump(), MAX_ERROR_CHARACTERS));
    }
    q.bind(3, id);
    q.exec();
  });
}

// Commits one piece of work at a time, so a resumed run can keep what was done before. The
// document is encoded and hashed before the transaction starts.
void ExperimentStore::checkpoint(const std::string& owner, const Json& identity, std::int64_t epoch,
                                 std::string_view table, const std::string& key, const Json& document) {
  // The name becomes part of the SQL text below, so anything but the two known tables is stopped
  // here as a programming error.
  if (table != "runs" && table != "selections") throw std::logic_error("checkpoint into an unknown table");
  const std::string id = identifier(identity);
  const std::string text = encoded(document);
  const std::string sha = digest(document);
  connection([&](SQLite::Database& db) {
    const ExperimentRow row = load(db, owner, id);
    // This is how a cancel reaches a working run: `transition` sets "cancelling", and the next
    // checkpoint throws without storing its document.
    if (row.epoch != epoch || row.status != "running") throw ResearchCancelled();
    SQLite::Statement existing(db, "SELECT sha FROM " + std::string(table) + " WHERE experiment = ? AND id = ?");
    existing.bind(1, id);
    existing.bind(2, key);
    // Committing the same key again with the same digest does nothing, so repeated work is
    // harmless; a different result for a committed key is refused and the first one stays.
    if (existing.executeStep()) {
      if (existing.getColumn(0).getString() != sha) refuse("Committed research receipt changed.");
      return;
    }
    SQLite::Statement insert(db,
                             "INSERT INTO " + std::string(table) + " (experiment, id, document, sha) VALUES (?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, key);
    insert.bind(3, text);
    insert.bind(4, sha);
    insert.exec();
  });
}

// Covers the experiments of all owners and must run before any new run starts, since it would
// interrupt live ones too. The epoch stays as it is; the next resume raises it.
void ExperimentStore::recover() {
  connection([](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "UPDATE experiments SET status = 'interrupted', error = ?"
                        " WHERE status IN ('running', 'cancelling')");
    q.bind(1, std::string(RECOVERED_ERROR));
    q.exec();
  });
}

}  // namespace vexlo::research

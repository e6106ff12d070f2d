/*
 * Stores conversations, their messages and the delivery state of each user message in SQLite, and
 * turns session events into message rows. A user message goes through an optional stage, then
 * reserve before sending, then accepted or not_sent; a receipt left at "submitting" blocks further
 * sends on that conversation. Assistant text arrives through event, gathers in the in-memory
 * partial_ map and is written at intervals, so history lays that map over the rows. Public methods
 * take the service lock and call one another while holding it, and writes nest in the same way, so
 * both must allow re-entry by the same thread.
 */
#include "agent/providers/conversation_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <set>
#include <vector>

#include "agent/errors.h"
#include "agent/store/canonical.h"
#include "agent/store/records.h"
#include "agent/workflow/workflow_store.h"
#include "common/text.h"

namespace vexlo::agent {

namespace {

// Every statement is conditional, so running this at each start leaves existing tables alone. No
// foreign keys link the tables, so a deletion has to clear each one itself. UNIQUE(conversation,
// id) is what the upsert in message() conflicts on, and the autoincrementing position fixes the
// display order.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS agent_conversations (
  id TEXT PRIMARY KEY, workspace TEXT NOT NULL, created REAL, updated REAL, thread TEXT,
  title TEXT NOT NULL DEFAULT 'New conversation');
CREATE TABLE IF NOT EXISTS agent_conversation_providers (conversation TEXT PRIMARY KEY, provider TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_conversation_models (
  conversation TEXT PRIMARY KEY, model TEXT NOT NULL, effort TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_conversation_runtime (
  conversation TEXT PRIMARY KEY, state_scope TEXT, provisional INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS agent_current_conversation (workspace TEXT PRIMARY KEY, id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_messages (
  conversation TEXT, id TEXT, position INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT, text TEXT, status TEXT,
  UNIQUE(conversation, id));
CREATE TABLE IF NOT EXISTS agent_message_phases (
  conversation TEXT, id TEXT, phase TEXT, PRIMARY KEY(conversation, id));
CREATE TABLE IF NOT EXISTS agent_message_receipts (
  conversation TEXT, id TEXT, fingerprint TEXT, status TEXT, result TEXT, PRIMARY KEY(conversation, id));
CREATE TABLE IF NOT EXISTS agent_deleted_conversations (id TEXT PRIMARY KEY, workspace TEXT NOT NULL, replacement TEXT);
)sql";

// Nothing delivered on a conversation: every receipt "not_sent", every line an
// unsent user text. `c` names the conversation's id column in the outer query.
constexpr const char* NOTHING_DELIVERED_SQL =
    "NOT EXISTS (SELECT 1 FROM agent_message_receipts r WHERE r.conversation = c.id AND r.status != 'not_sent') "
    "AND NOT EXISTS (SELECT 1 FROM agent_messages m WHERE m.conversation = c.id "
    "AND (m.role != 'user' OR m.status != 'not_sent'))";

// The conversation's own rows, in the order a deletion removes them; the
// attachment tables only exist once attachments were stored.
constexpr const char* OWNED_TABLES[] = {"agent_messages",          "agent_message_phases",
                                        "agent_message_receipts",  "agent_conversation_providers",
                                        "agent_conversation_models", "agent_conversation_runtime",
                                        "agent_attachments",       "agent_attachment_text",
                                        "agent_message_attachments"};

// reserve and stage compare incoming text with the stored text after this same cut. Without it,
// repeating an overlong message would look like a different message.
std::string cut(const std::string& text, std::size_t chars) {
  return text::length(text) > chars ? text::substring(text, 0, chars) : text;
}

// Keeps SQL NULL apart from an empty string: no thread yet becomes JSON null.
Json nullable(const SQLite::Column& column) {
  return column.isNull() ? Json(nullptr) : Json(column.getString());
}

// An absent member, a member that is not a string and a parent that is not an object all give an
// empty string, so reading an event this way does not throw on odd shapes.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only these two words are stored. For anything else message() leaves the phase row untouched, so
// a phase saved earlier survives.
bool phase_word(const std::optional<std::string>& phase) {
  return phase && (*phase == "commentary" || *phase == "final_answer");
}

}  // namespace


ConversationStore::ConversationStore(ActionService& service) : service_(service) {
  std::lock_guard guard(service_.lock());
  service_.db().write([&] {
    SQLite::Database& db = service_.db().connection();
    // The schema must come first, since the two statements below use its tables. The backfill
    // ignores conversations that already have a runtime row, so later starts do not reset their
    // provisional flag.
    db.exec(SCHEMA);
    // Conversations written before the runtime table existed: a thread bound
    // and a model chosen but nothing delivered counts as provisional.
    db.exec(std::string("INSERT OR IGNORE INTO agent_conversation_runtime (conversation, state_scope, provisional) "
                        "SELECT c.id, NULL, CASE WHEN c.thread IS NOT NULL AND EXISTS (SELECT 1 FROM "
                        "agent_conversation_models mo WHERE mo.conversation = c.id) AND ") +
            NOTHING_DELIVERED_SQL + " THEN 1 ELSE 0 END FROM agent_conversations c");
    // A reply still streaming when the process ended can never finish.
    db.exec("UPDATE agent_messages SET status = 'interrupted' WHERE status = 'streaming'");
  });
}

// Like the other small helpers down to touch, this takes no lock itself and relies on its caller
// holding it.
bool ConversationStore::exists(const std::string& id) {
  SQLite::Statement q(service_.db().connection(), "SELECT 1 FROM agent_conversations WHERE id = ?");
  q.bind(1, id);
  return q.executeStep();
}

// An id from another workspace gives the same false as an unknown id, so callers report both as
// unavailable.
bool ConversationStore::belongs(const std::string& workspace, const std::string& id) {
  SQLite::Statement q(service_.db().connection(), "SELECT 1 FROM agent_conversations WHERE id = ? AND workspace = ?");
  q.bind(1, id);
  q.bind(2, workspace);
  return q.executeStep();
}

// Does not check the workspace; callers establish ownership before they pass an id here.
Json ConversationStore::record_of(const std::string& id) {
  SQLite::Statement q(service_.db().connection(), "SELECT thread, title FROM agent_conversations WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) throw ActionError(CONVERSATION_UNAVAILABLE);
  return Json{{"id", id}, {"threadId", nullable(q.getColumn(0))}, {"title", q.getColumn(1).getString()}};
}

std::size_t ConversationStore::message_count(const std::string& id) {
  SQLite::Statement q(service_.db().connection(), "SELECT COUNT(*) FROM agent_messages WHERE conversation = ?");
  q.bind(1, id);
  // COUNT(*) without grouping always gives one row, so the step result needs no test.
  q.executeStep();
  return static_cast<std::size_t>(q.getColumn(0).getInt64());
}

// True while the outcome of at least one send is unknown: neither accepted nor not_sent has been
// recorded for it.
bool ConversationStore::any_submitting(const std::string& id) {
  SQLite::Statement q(service_.db().connection(),
                      "SELECT 1 FROM agent_message_receipts WHERE conversation = ? AND status = 'submitting'");
  q.bind(1, id);
  return q.executeStep();
}

// Asks the same question as the backfill in the constructor, for one conversation. An unknown id
// gives false, because the outer query then has no row.
bool ConversationStore::nothing_delivered(const std::string& id) {
  SQLite::Statement q(service_.db().connection(),
                      std::string("SELECT 1 FROM agent_conversations c WHERE c.id = ? AND ") + NOTHING_DELIVERED_SQL);
  q.bind(1, id);
  return q.executeStep();
}

// Uses wall time, which is what listing sorts by; message() calls it so that a conversation moves
// up when its text changes.
void ConversationStore::touch(const std::string& id) {
  SQLite::Statement u(service_.db().connection(), "UPDATE agent_conversations SET updated = ? WHERE id = ?");
  u.bind(1, service_.clock().wall());
  u.bind(2, id);
  u.exec();
}

// The join ignores a pointer whose conversation no longer exists or belongs to another workspace.
// In that case, or with no pointer at all, a new conversation is created, so this apparent read
// can write.
Json ConversationStore::current(const std::string& workspace) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT cur.id FROM agent_current_conversation cur JOIN agent_conversations c "
                      "ON c.id = cur.id AND c.workspace = cur.workspace WHERE cur.workspace = ?");
  q.bind(1, workspace);
  if (q.executeStep()) return record_of(q.getColumn(0).getString());
  return new_conversation(workspace);
}

Json ConversationStore::new_conversation(const std::string& workspace, const std::string& provider) {
  // Tested before the lock and before any insert, so an unsupported provider leaves nothing
  // behind.
  if (provider != "codex" && provider != "claude") throw ActionError("Unsupported provider");
  std::lock_guard guard(service_.lock());
  const std::string id = new_random_id();
  // All four rows are written together: connection_state, provider and current each rely on one of
  // them. The thread starts as NULL and is filled in by bind_thread.
  service_.db().write([&] {
    SQLite::Database& db = service_.db().connection();
    const double now = service_.clock().wall();
    SQLite::Statement c(db,
                        "INSERT INTO agent_conversations (id, workspace, created, updated, thread, title) "
                        "VALUES (?, ?, ?, ?, NULL, ?)");
    c.bind(1, id);
    c.bind(2, workspace);
    c.bind(3, now);
    c.bind(4, now);
    c.bind(5, NEW_CONVERSATION_TITLE);
    c.exec();
    SQLite::Statement p(db, "INSERT INTO agent_conversation_providers (conversation, provider) VALUES (?, ?)");
    p.bind(1, id);
    p.bind(2, provider);
    p.exec();
    // Writing the runtime row now also keeps the constructor's backfill away from this
    // conversation at the next start. provisional is 0 because there is no thread to doubt yet.
    SQLite::Statement r(db,
                        "INSERT INTO agent_conversation_runtime (conversation, state_scope, provisional) "
                        "VALUES (?, ?, 0)");
    r.bind(1, id);
    r.bind(2, workspace);
    r.exec();
    // The workspace is the primary key, so this replaces the earlier pointer and makes the new
    // conversation current.
    SQLite::Statement cur(db, "INSERT OR REPLACE INTO agent_current_conversation (workspace, id) VALUES (?, ?)");
    cur.bind(1, workspace);
    cur.bind(2, id);
    cur.exec();
  });
  // Has the same shape as record_of, built from the values just written instead of reading them
  // back.
  return Json{{"id", id}, {"threadId", nullptr}, {"title", NEW_CONVERSATION_TITLE}};
}

// Without an id this means the current conversation, which may be created by the call. With an id,
// ownership is checked first.
Json ConversationStore::record(const std::string& workspace, const std::optional<std::string>& id) {
  std::lock_guard guard(service_.lock());
  if (!id) return current(workspace);
  if (!belongs(workspace, *id)) throw ActionError(CONVERSATION_UNAVAILABLE);
  return record_of(*id);
}

Json ConversationStore::select(const std::string& workspace, const std::string& id) {
  std::lock_guard guard(service_.lock());
  if (!belongs(workspace, id)) throw ActionError(CONVERSATION_UNAVAILABLE);
  service_.db().write([&] {
    SQLite::Statement cur(service_.db().connection(),
                          "INSERT OR REPLACE INTO agent_current_conversation (workspace, id) VALUES (?, ?)");
    cur.bind(1, workspace);
    cur.bind(2, id);
    cur.exec();
  });
  // Reads the choice back through the pointer just written, so the caller gets what a later
  // current() would return.
  return current(workspace);
}

Json ConversationStore::delete_conversation(const std::string& workspace, const std::string& id, bool replace) {
  std::lock_guard guard(service_.lock());
  // Called only for its exception: an id that is unknown or belongs to another workspace stops
  // here, before anything is removed.
  record(workspace, id);
  // Must be read before the rows go. Afterwards provider() would fall back to "codex", and the
  // replacement for a "claude" conversation would get the wrong provider.
  const std::string kind = provider(id);
  SQLite::Database& db = service_.db().connection();
  std::set<std::string> present;
  {
    // Some of the owned tables may not exist, and deleting from an absent table is an SQL error,
    // so the existing names are collected first. The block ends the statement before the write
    // begins.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (tables.executeStep()) present.insert(tables.getColumn(0).getString());
  }
  Json replacement = nullptr;
  service_.db().write([&] {
    for (const char* table : OWNED_TABLES) {
      if (!present.count(table)) continue;
      // A table name cannot be a bound parameter, so it is joined into the text; it comes only
      // from the constant list above.
      SQLite::Statement d(db, std::string("DELETE FROM ") + table + " WHERE conversation = ?");
      d.bind(1, id);
      d.exec();
    }
    // The pointer goes only if it names this conversation; deleting one in the background leaves
    // the workspace's current choice alone.
    SQLite::Statement cur(db, "DELETE FROM agent_current_conversation WHERE workspace = ? AND id = ?");
    cur.bind(1, workspace);
    cur.bind(2, id);
    cur.exec();
    SQLite::Statement row(db, "DELETE FROM agent_conversations WHERE id = ?");
    row.bind(1, id);
    row.exec();
    // Done inside the same write as the deletion and before the receipt, because the receipt
    // stores the id of the replacement.
    if (replace) replacement = new_conversation(workspace, kind);
    SQLite::Statement receipt(db,
                              "INSERT OR REPLACE INTO agent_deleted_conversations (id, workspace, replacement) "
                              "VALUES (?, ?, ?)");
    receipt.bind(1, id);
    receipt.bind(2, workspace);
    if (replace) {
      receipt.bind(3, replacement["id"].get<std::string>());
    } else {
      // Binding without a value stores NULL, which deletion_receipt returns as "deleted, with no
      // replacement".
      receipt.bind(3);
    }
    receipt.exec();
  });
  // Buffered replies are dropped only after the write has returned, so a write that throws leaves
  // them in place. The key is the pair of conversation and message key, and erase returns the next
  // valid iterator.
  for (auto it = partial_.begin(); it != partial_.end();) {
    it = it->first.first == id ? partial_.erase(it) : std::next(it);
  }
  return replacement;
}

// No value means that no deletion is recorded in this workspace. A value whose replacement is null
// means that it was deleted without a successor, so a repeated delete request can be answered from
// here.
std::optional<Json> ConversationStore::deletion_receipt(const std::string& workspace, const std::string& id) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT replacement FROM agent_deleted_conversations WHERE workspace = ? AND id = ?");
  q.bind(1, workspace);
  q.bind(2, id);
  if (!q.executeStep()) return std::nullopt;
  return Json{{"replacement", nullable(q.getColumn(0))}};
}

std::string ConversationStore::provider(const std::string& id) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT provider FROM agent_conversation_providers WHERE conversation = ?");
  q.bind(1, id);
  // A conversation without a provider row counts as "codex". The COALESCE in listing applies the
  // same default, so the two must change together.
  return q.executeStep() ? q.getColumn(0).getString() : std::string("codex");
}

// Newest first; equal update times are ordered by creation time and then by id, so the order is
// stable between calls and the limit cuts at a definite place.
Json ConversationStore::listing(const std::string& workspace) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT c.id, c.title, c.updated, COALESCE(p.provider, 'codex') FROM agent_conversations c "
                      "LEFT JOIN agent_conversation_providers p ON p.conversation = c.id WHERE c.workspace = ? "
                      "ORDER BY c.updated DESC, c.created DESC, c.id LIMIT ?");
  q.bind(1, workspace);
  q.bind(2, static_cast<std::int64_t>(MAX_LISTED_CONVERSATIONS));
  Json out = Json::array();
  while (q.executeStep()) {
    out.push_back(Json{{"id", q.getColumn(0).getString()},
                       {"title", q.getColumn(1).getString()},
                       {"updated", q.getColumn(2).getDouble()},
                       {"provider", q.getColumn(3).getString()}});
  }
  return out;
}

Json ConversationStore::history(const std::string& workspace, const std::optional<std::string>& id) {
  std::lock_guard guard(service_.lock());
  // Checks ownership when an id is given, so the lookups that follow need only the conversation
  // id.
  Json out = record(workspace, id);
  const std::string conversation = out["id"].get<std::string>();
  out["provider"] = provider(conversation);
  out["modelChoice"] = model_choice(conversation);
  SQLite::Statement q(service_.db().connection(),
                      "SELECT m.id, m.role, m.text, m.status, ph.phase FROM agent_messages m LEFT JOIN "
                      "agent_message_phases ph ON ph.conversation = m.conversation AND ph.id = m.id "
                      "WHERE m.conversation = ? ORDER BY m.position");
  q.bind(1, conversation);
  Json messages = Json::array();
  while (q.executeStep()) {
    Json entry{{"id", q.getColumn(0).getString()},
               {"role", q.getColumn(1).getString()},
               {"text", q.getColumn(2).getString()},
               {"status", q.getColumn(3).getString()}};
    if (!q.getColumn(4).isNull()) entry["phase"] = q.getColumn(4).getString();
    // The row can lag behind the stream by up to PARTIAL_WRITE_SECONDS, so buffered text and
    // status take precedence. The overlay needs an existing row to attach to, which is why
    // buffer() writes a new entry at once.
    const auto buffered = partial_.find({conversation, entry["id"].get<std::string>()});
    if (buffered != partial_.end()) {
      entry["text"] = buffered->second.text;
      entry["status"] = buffered->second.status;
      // The stored phase stays when the buffered entry has none.
      if (buffered->second.phase) entry["phase"] = *buffered->second.phase;
    }
    messages.push_back(std::move(entry));
  }
  out["messages"] = std::move(messages);
  // Tells the caller that a send has an unknown outcome; reserve refuses new messages as long as
  // this is true.
  out["deliveryUncertain"] = any_submitting(conversation);
  return out;
}

// Inserts or updates by conversation and key. An update changes only text and status, so a line
// keeps its role and its position: a staged message that is sent later stays where it first
// appeared.
void ConversationStore::message(const std::string& id, const std::string& key, const std::string& role,
                                const std::string& text, const std::string& status,
                                const std::optional<std::string>& phase) {
  std::lock_guard guard(service_.lock());
  // A session may still deliver events after its conversation was deleted; without this test they
  // would create rows that no conversation owns.
  if (!exists(id)) return;
  service_.db().write([&] {
    SQLite::Database& db = service_.db().connection();
    SQLite::Statement m(db,
                        "INSERT INTO agent_messages (conversation, id, role, text, status) VALUES (?, ?, ?, ?, ?) "
                        "ON CONFLICT(conversation, id) DO UPDATE SET text = excluded.text, status = excluded.status");
    m.bind(1, id);
    m.bind(2, key);
    m.bind(3, role);
    m.bind(4, cut(text, MAX_MESSAGE_CHARS));
    m.bind(5, status);
    m.exec();
    if (phase_word(phase)) {
      SQLite::Statement p(db, "INSERT OR REPLACE INTO agent_message_phases (conversation, id, phase) VALUES (?, ?, ?)");
      p.bind(1, id);
      p.bind(2, key);
      p.bind(3, *phase);
      p.exec();
    }
    touch(id);
  });
}

// JSON null means that no model was ever chosen, as opposed to a choice with empty names.
Json ConversationStore::model_choice(const std::string& id) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement q(service_.db().connection(),
                      "SELECT model, effort FROM agent_conversation_models WHERE conversation = ?");
  q.bind(1, id);
  if (!q.executeStep()) return nullptr;
  return Json{{"model", q.getColumn(0).getString()}, {"effort", q.getColumn(1).getString()}};
}

void ConversationStore::set_model(const std::string& id, const Json& choice) {
  std::lock_guard guard(service_.lock());
  service_.db().write([&] {
    SQLite::Statement q(service_.db().connection(),
                        "INSERT OR REPLACE INTO agent_conversation_models (conversation, model, effort) VALUES (?, ?, ?)");
    q.bind(1, id);
    // A missing or non-string member is stored as an empty string, because the columns are NOT
    // NULL.
    q.bind(2, text_member(choice, "model"));
    q.bind(3, text_member(choice, "effort"));
    q.exec();
  });
}

// Returns the thread to resume and the state scope. It may first forget the thread, so it is not a
// pure read, and calling it twice gives the same answer.
std::pair<std::optional<std::string>, std::optional<std::string>> ConversationStore::connection_state(
    const std::string& id) {
  std::lock_guard guard(service_.lock());
  SQLite::Database& db = service_.db().connection();
  std::optional<std::string> thread;
  std::optional<std::string> scope;
  bool provisional = false;
  {
    SQLite::Statement q(db,
                        "SELECT c.thread, r.state_scope, COALESCE(r.provisional, 0) FROM agent_conversations c "
                        "LEFT JOIN agent_conversation_runtime r ON r.conversation = c.id WHERE c.id = ?");
    q.bind(1, id);
    // An unknown conversation gives two empty values and not an exception.
    if (!q.executeStep()) return {};
    if (!q.getColumn(0).isNull()) thread = q.getColumn(0).getString();
    if (!q.getColumn(1).isNull()) scope = q.getColumn(1).getString();
    provisional = q.getColumn(2).getInt64() == 1;
  }
  // Both conditions are needed. The flag alone marks a thread that was newly started here; once a
  // message was sent or may have been sent, the thread holds content and is kept, even with the
  // flag still set. If nothing was delivered, the binding is dropped and the next session starts a
  // new thread.
  if (provisional && nothing_delivered(id)) {
    service_.db().write([&] {
      SQLite::Statement c(db, "UPDATE agent_conversations SET thread = NULL WHERE id = ?");
      c.bind(1, id);
      c.exec();
      SQLite::Statement r(db, "UPDATE agent_conversation_runtime SET provisional = 0 WHERE conversation = ?");
      r.bind(1, id);
      r.exec();
    });
    // Brings the copy read earlier into line with the row just cleared; the scope is returned
    // unchanged.
    thread.reset();
  }
  return {thread, scope};
}

// A conversation keeps its thread for good once bound: binding the same thread again is harmless,
// another one throws. An unknown id is ignored.
void ConversationStore::bind_thread(const std::string& id, const std::string& thread, bool provisional) {
  std::lock_guard guard(service_.lock());
  SQLite::Database& db = service_.db().connection();
  std::optional<std::string> stored;
  {
    SQLite::Statement q(db, "SELECT thread FROM agent_conversations WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return;
    if (!q.getColumn(0).isNull()) stored = q.getColumn(0).getString();
  }
  if (stored && *stored != thread) throw ActionError("Stored conversation thread changed");
  service_.db().write([&] {
    SQLite::Statement c(db, "UPDATE agent_conversations SET thread = ? WHERE id = ?");
    c.bind(1, thread);
    c.bind(2, id);
    c.exec();
    // The flag is set only by the first binding. When a resumed session reports the same thread
    // again, its provisional value must not overwrite what was recorded then.
    if (!stored) {
      // On conflict only provisional changes, so the state_scope written by new_conversation is
      // kept.
      SQLite::Statement r(db,
                          "INSERT INTO agent_conversation_runtime (conversation, state_scope, provisional) "
                          "VALUES (?, NULL, ?) ON CONFLICT(conversation) DO UPDATE SET provisional = excluded.provisional");
      r.bind(1, id);
      r.bind(2, provisional ? 1 : 0);
      r.exec();
    }
  });
}

void ConversationStore::buffer(const std::string& id, const ConversationSessionView& session, const Json& event,
                               bool complete) {
  const std::string item = text_member(event, "itemId");
  // Turn and item together identify a message: turn "t1" with item "i2" gives "t1:i2", and without
  // an item "t1:message". Deltas and the final message of one item thus share a row.
  const std::string key = session.turn_id.value_or("") + ":" + (item.empty() ? std::string("message") : item);
  // Must be asked before the next line, since indexing the map creates the entry.
  const bool fresh = !partial_.count({id, key});
  Partial& entry = partial_[{id, key}];
  const std::string text = text_member(event, "text");
  // A complete message replaces what was gathered, while a delta is appended. "Hel" and "lo" make
  // "Hello"; a final "Hello!" then overwrites it, so a lost delta does no lasting harm.
  if (complete) {
    entry.text = cut(text, MAX_MESSAGE_CHARS);
    entry.status = "complete";
  } else {
    entry.text = cut(entry.text + text, MAX_MESSAGE_CHARS);
    entry.status = "streaming";
  }
  const std::string phase = text_member(event, "phase");
  if (phase == "commentary" || phase == "final_answer") entry.phase = phase;
  const double now = service_.clock().monotonic();
  // The first piece and the complete text are written at once, and pieces in between at most once
  // per PARTIAL_WRITE_SECONDS, which spares a database write for each delta. Monotonic time keeps
  // the interval right when the wall clock is changed.
  if (complete || fresh || !entry.ever_written || now - entry.written >= PARTIAL_WRITE_SECONDS) {
    message(id, key, "assistant", entry.text, entry.status, entry.phase);
    // Set only after message() returned. If the write throws, ever_written is still false for a
    // new entry, and the next piece tries again without waiting.
    entry.written = now;
    entry.ever_written = true;
  }
}

void ConversationStore::end_turn(const std::string& id, const Json& event, const std::string& status) {
  // A failed turn gets a line of its own, keyed by turn id and ":error", so repeating the event
  // updates that line instead of adding another.
  const auto error = event.find("error");
  if (error != event.end() && error->is_object()) {
    std::string text = text_member(*error, "message");
    const auto http = error->find("httpStatus");
    // The code is added only when it is an integer: "Overloaded" with 529 becomes "Overloaded
    // (HTTP 529)".
    if (http != error->end() && http->is_number_integer()) text += " (HTTP " + std::to_string(http->get<long long>()) + ")";
    message(id, text_member(event, "turnId") + ":error", "assistant", text, "failed");
  }
  // Takes every buffered entry of this conversation out of the map, whichever turn it came from,
  // and leaves other conversations alone. From then on history shows the stored rows.
  std::vector<std::pair<std::string, Partial>> ended;
  for (auto it = partial_.begin(); it != partial_.end();) {
    if (it->first.first == id) {
      ended.emplace_back(it->first.second, std::move(it->second));
      it = partial_.erase(it);
    } else {
      ++it;
    }
  }
  // The turn's status replaces each entry's own, including "complete", and this last write also
  // saves text that the interval had held back.
  for (const auto& [key, entry] : ended) message(id, key, "assistant", entry.text, status, entry.phase);
}

// The entry point for session events. Kinds not named below are ignored, and so are all events for
// a conversation that no longer exists.
void ConversationStore::event(const std::string& id, const ConversationSessionView& session, const Json& event) {
  std::lock_guard guard(service_.lock());
  if (!exists(id)) return;
  const std::string kind = text_member(event, "kind");
  if (kind == "ready") {
    // A session that did not resume a thread has started one, and that binding is provisional
    // until something is delivered. If the thread conflicts with the stored one this throws, and
    // the model choice is not saved.
    if (session.thread_id) bind_thread(id, *session.thread_id, !session.resume_thread_id);
    if (session.model_choice.is_object()) set_model(id, session.model_choice);
  } else if (kind == "question") {
    std::string text;
    const auto questions = event.find("questions");
    if (questions != event.end() && questions->is_array()) {
      // Several questions become one message, separated by blank lines; the first gets no
      // separator because the text is still empty.
      for (const Json& q : *questions) {
        if (!text.empty()) text += "\n\n";
        text += text_member(q, "question");
      }
    }
    // The "question:" and "answer:" prefixes keep the two lines apart although both use the same
    // event id.
    message(id, "question:" + text_member(event, "id"), "assistant", text, "complete");
  } else if (kind == "question_resolved") {
    const std::string status = text_member(event, "status");
    // Any other outcome leaves the question without an answer line.
    if (status != "answered" && status != "skipped") return;
    std::string text;
    if (status == "skipped") {
      text = "Question skipped.";
    } else if (const auto answers = event.find("answers"); answers != event.end() && answers->is_object()) {
      for (const auto& [question, answer] : answers->items()) {
        if (!text.empty()) text += "\n";
        // An answer that is not a string is stored as its JSON text, so a list of choices is kept.
        text += answer.is_string() ? answer.get<std::string>() : write_json(answer);
      }
    }
    message(id, "answer:" + text_member(event, "id"), "user", text, "complete");
  } else if (kind == "delta" || kind == "message") {
    buffer(id, session, event, kind == "message");
  } else if (kind == "turn") {
    const std::string status = text_member(event, "status");
    // A turn still in progress must not end its entries, since more deltas are expected.
    if (status != "inProgress") end_turn(id, event, status);
  } else if (kind == "closed") {
    // If the turn already ended, no entry is left and nothing is rewritten; otherwise the text
    // gathered so far is kept and marked "interrupted".
    end_turn(id, event, "interrupted");
  }
}

// Must be called before a message is sent. No value means that the message is now recorded as
// "submitting" and the caller should send it; a value is the result of an earlier accepted
// delivery, and sending again would duplicate it.
std::optional<Json> ConversationStore::reserve(const std::string& id, const std::string& request_id,
                                               const std::string& fingerprint, const std::string& text) {
  std::lock_guard guard(service_.lock());
  SQLite::Database& db = service_.db().connection();
  {
    SQLite::Statement r(db,
                        "SELECT fingerprint, status, result FROM agent_message_receipts WHERE conversation = ? AND id = ?");
    r.bind(1, id);
    r.bind(2, request_id);
    if (r.executeStep()) {
      // A request id stands for one message only. Reusing it with another fingerprint is an error,
      // even if the earlier attempt was not sent.
      if (r.getColumn(0).getString() != fingerprint) throw ActionError(DIFFERENT_MESSAGE);
      const std::string status = r.getColumn(1).getString();
      // A NULL result becomes a JSON null inside the optional, which is still a value and so still
      // tells the caller not to send.
      if (status == "accepted") return parse_json(r.getColumn(2).isNull() ? "null" : r.getColumn(2).getString());
      if (status == "submitting") {
        throw ActionError(
            "Previous delivery is uncertain. Inspect this conversation before starting a new chat; it will not be "
            "resent automatically.");
      }
    }
  }
  // An uncertain send of any other message blocks this one too. A receipt with "not_sent" passes
  // both tests, so a message known to have failed can be tried again.
  if (any_submitting(id)) {
    throw ActionError("Previous delivery is uncertain. Inspect this conversation before starting a new chat.");
  }
  bool staged = false;
  {
    SQLite::Statement m(db, "SELECT text FROM agent_messages WHERE conversation = ? AND id = ?");
    m.bind(1, id);
    m.bind(2, request_id);
    if (m.executeStep()) {
      // A line with this id may exist from stage or from a failed attempt; the text must be the
      // same, compared after the cut that was applied when it was stored.
      if (m.getColumn(0).getString() != cut(text, MAX_MESSAGE_CHARS)) throw ActionError(DIFFERENT_MESSAGE);
      staged = true;
    }
  }
  // The limit counts only for a new line. A staged or retried message already has its row and may
  // be sent even when the history is full.
  if (!staged && message_count(id) >= MAX_CONVERSATION_MESSAGES) throw ActionError(HISTORY_FULL);
  service_.db().write([&] {
    // A retry reuses its receipt and clears the old result. The fingerprint is not updated because
    // it was found equal above.
    SQLite::Statement r(db,
                        "INSERT INTO agent_message_receipts (conversation, id, fingerprint, status, result) "
                        "VALUES (?, ?, ?, 'submitting', NULL) ON CONFLICT(conversation, id) DO UPDATE SET "
                        "status = 'submitting', result = NULL");
    r.bind(1, id);
    r.bind(2, request_id);
    r.bind(3, fingerprint);
    r.exec();
    // The first message sent names the conversation: the title changes only while it is still the
    // default, to the start of the trimmed text.
    SQLite::Statement t(db, "UPDATE agent_conversations SET title = ? WHERE id = ? AND title = ?");
    t.bind(1, text::substring(std::string(text::trim(text)), 0, MAX_TITLE_CHARS));
    t.bind(2, id);
    t.bind(3, NEW_CONVERSATION_TITLE);
    t.exec();
    // Written within the same write as the receipt, so the line and the receipt both read
    // "submitting". For a staged message this moves the existing line from "not_sent".
    message(id, request_id, "user", text, "submitting");
  });
  return std::nullopt;
}

// Shows a user message before it is sent, without making a receipt. Repeating the call with the
// same text does nothing, even if the message has since been accepted; other text under the same
// id throws.
void ConversationStore::stage(const std::string& id, const std::string& request_id, const std::string& text) {
  std::lock_guard guard(service_.lock());
  SQLite::Statement m(service_.db().connection(), "SELECT text FROM agent_messages WHERE conversation = ? AND id = ?");
  m.bind(1, id);
  m.bind(2, request_id);
  if (m.executeStep()) {
    if (m.getColumn(0).getString() != cut(text, MAX_MESSAGE_CHARS)) throw ActionError(DIFFERENT_MESSAGE);
    return;
  }
  if (message_count(id) >= MAX_CONVERSATION_MESSAGES) throw ActionError(HISTORY_FULL);
  // The status "not_sent" matters beyond display: such a line does not count as delivered, so
  // connection_state may still drop a provisional thread.
  message(id, request_id, "user", text, "not_sent");
}

// Lets a caller that lost the reply learn the outcome without sending again. A message that was
// only staged has no receipt and is "unknown".
Json ConversationStore::receipt(const std::string& workspace, const std::string& request_id,
                                const std::optional<std::string>& id) {
  std::lock_guard guard(service_.lock());
  const std::string conversation = record(workspace, id)["id"].get<std::string>();
  SQLite::Statement r(service_.db().connection(),
                      "SELECT status, result FROM agent_message_receipts WHERE conversation = ? AND id = ?");
  r.bind(1, conversation);
  r.bind(2, request_id);
  if (!r.executeStep()) return Json{{"status", "unknown"}};
  const std::string status = r.getColumn(0).getString();
  if (status == "accepted") {
    return Json{{"status", "accepted"},
                {"result", parse_json(r.getColumn(1).isNull() ? "null" : r.getColumn(1).getString())}};
  }
  // A send known to have failed is reported as "failed"; what remains is "submitting", reported as
  // "uncertain".
  if (status == "not_sent") return Json{{"status", "failed"}, {"error", NOT_SENT_RECEIPT}};
  return Json{{"status", "uncertain"}};
}

// Call this only when the message certainly did not go out, because it lifts the block in reserve
// and permits another send. Both updates apply only to "submitting", so a late call cannot undo an
// accepted delivery.
void ConversationStore::not_sent(const std::string& id, const std::string& request_id) {
  std::lock_guard guard(service_.lock());
  service_.db().write([&] {
    SQLite::Database& db = service_.db().connection();
    SQLite::Statement r(db,
                        "UPDATE agent_message_receipts SET status = 'not_sent' WHERE conversation = ? AND id = ? "
                        "AND status = 'submitting'");
    r.bind(1, id);
    r.bind(2, request_id);
    r.exec();
    SQLite::Statement m(db,
                        "UPDATE agent_messages SET status = 'not_sent' WHERE conversation = ? AND id = ? "
                        "AND status = 'submitting'");
    m.bind(1, id);
    m.bind(2, request_id);
    m.exec();
  });
}

// Has no condition on the earlier status, so an acceptance also overrides "not_sent". Without a
// receipt for the request nothing is inserted.
void ConversationStore::accepted(const std::string& id, const std::string& request_id, const Json& result) {
  std::lock_guard guard(service_.lock());
  // Encoded before the write, so a result that cannot be encoded leaves both rows as they were.
  // reserve and receipt parse this text back.
  const std::string stored = encoded(result);
  service_.db().write([&] {
    SQLite::Database& db = service_.db().connection();
    SQLite::Statement r(db,
                        "UPDATE agent_message_receipts SET status = 'accepted', result = ? WHERE conversation = ? "
                        "AND id = ?");
    r.bind(1, stored);
    r.bind(2, id);
    r.bind(3, request_id);
    r.exec();
    SQLite::Statement m(db, "UPDATE agent_messages SET status = 'accepted' WHERE conversation = ? AND id = ?");
    m.bind(1, id);
    m.bind(2, request_id);
    m.exec();
  });
}

}  // namespace vexlo::agent

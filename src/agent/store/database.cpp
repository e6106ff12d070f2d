#include "agent/store/database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.h"

namespace vexlo::agent {
namespace {

// IF NOT EXISTS leaves a table that is already there untouched, so changing a column here does not
// alter existing databases.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS revisions (workspace TEXT, id TEXT, revision INTEGER, name TEXT, code TEXT,"
    " sha TEXT, PRIMARY KEY (workspace, id, revision));"
    "CREATE TABLE IF NOT EXISTS audit (sequence INTEGER PRIMARY KEY, time REAL, session TEXT, event TEXT,"
    " detail TEXT);"
    "CREATE TABLE IF NOT EXISTS charts (workspace TEXT, target TEXT, revision INTEGER,"
    " PRIMARY KEY (workspace, target));"
    "CREATE TABLE IF NOT EXISTS completed_jobs (workspace TEXT, id TEXT, completed REAL, document TEXT,"
    " PRIMARY KEY (workspace, id));"
    "CREATE TABLE IF NOT EXISTS revision_conversions (workspace TEXT, id TEXT, revision INTEGER, document TEXT,"
    " PRIMARY KEY (workspace, id, revision));"
    "CREATE TABLE IF NOT EXISTS revision_conversion_runs (workspace TEXT, id TEXT, script TEXT, revision INTEGER,"
    " document TEXT, PRIMARY KEY (workspace, id));"
    "CREATE INDEX IF NOT EXISTS conversion_run_source ON revision_conversion_runs (workspace, script, revision);"
    "CREATE TABLE IF NOT EXISTS agent_backtest_charts (workspace TEXT, id TEXT, document TEXT,"
    " PRIMARY KEY (workspace, id));"
    "CREATE TABLE IF NOT EXISTS workspace_grants (workspace TEXT PRIMARY KEY, scope INTEGER, granted REAL);"
    // The owner's session state reads a session's newest audit rows and a
    // workspace's most recently completed jobs on every poll.
    "CREATE INDEX IF NOT EXISTS audit_session ON audit (session, sequence);"
    "CREATE INDEX IF NOT EXISTS completed_jobs_recent ON completed_jobs (workspace, completed);";

}  // namespace

AgentDatabase::AgentDatabase(const std::filesystem::path& root) : path_(root / DATABASE_FILE) {
  std::filesystem::create_directories(root);
  db_ = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                               SQLite::OPEN_FULLMUTEX);
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=FULL");
  begin_write();
  db_->exec(SCHEMA);
  commit();
}

AgentDatabase::~AgentDatabase() = default;

SQLite::Database& AgentDatabase::connection() {
  if (!db_) throw RuntimeFailure("The agent database is closed");
  return *db_;
}

void AgentDatabase::write(const std::function<void()>& body) {
  // Read before begin_write, after which a transaction is open either way and ownership could no
  // longer be told.
  const bool joined = in_transaction();
  begin_write();
  try {
    body();
  } catch (...) {
    // A joined body leaves the rollback to whoever opened the transaction, so that caller must not
    // swallow the exception and commit half the work.
    if (!joined) rollback();
    throw;
  }
  if (!joined) commit();
}

bool AgentDatabase::in_transaction() const { return db_ && sqlite3_get_autocommit(db_->getHandle()) == 0; }

void AgentDatabase::begin_write() {
  if (!in_transaction()) connection().exec("BEGIN IMMEDIATE");
}

void AgentDatabase::commit() {
  if (in_transaction()) db_->exec("COMMIT");
}

void AgentDatabase::rollback() {
  if (in_transaction()) db_->exec("ROLLBACK");
}

void AgentDatabase::close() {
  if (!db_) return;
  // Writes not yet committed are discarded here.
  rollback();
  db_.reset();
}

}  // namespace vexlo::agent

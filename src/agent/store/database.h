#pragma once
// The agent database: one SQLite connection for the service's life, in WAL
// mode with full synchronisation. A write joins the open transaction (opening
// one when none is open) and becomes durable at the next commit, so a caller
// that writes rows and then audits makes both durable together.
#include <filesystem>
#include <functional>
#include <memory>

namespace SQLite {
class Database;
}

namespace vexlo::agent {

inline constexpr const char* DATABASE_FILE = "agent-revisions.sqlite3";

class AgentDatabase {
 public:
  // Creates the folder (with its parents), opens root/agent-revisions.sqlite3,
  // sets the pragmas and creates the service's tables in one commit.
  explicit AgentDatabase(const std::filesystem::path& root);
  ~AgentDatabase();
  AgentDatabase(const AgentDatabase&) = delete;
  AgentDatabase& operator=(const AgentDatabase&) = delete;

  SQLite::Database& connection();
  const std::filesystem::path& path() const noexcept { return path_; }

  // Opens a transaction when none is open.
  void begin_write();
  // Ends the open transaction, if any.
  void commit();
  void rollback();
  bool in_transaction() const;
  // Runs `body` in the open transaction, or in one of its own that commits
  // when `body` returns and rolls back when it throws.
  void write(const std::function<void()>& body);
  void close();

 private:
  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace vexlo::agent

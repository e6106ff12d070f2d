/*
 * Guards and opens the SQLite file of a research store. The folder is checked and made first;
 * after that, a call passes its statements as a body to a transaction that opens its own
 * connection, so calls share the caller's lock and the file but no connection.
 */
#include "research/sqlite_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "common/errors.h"
#include "foundation/sqlite_storage.h"

namespace vexlo::research {
namespace {

// The link itself is examined, not its target. A path that does not exist yet counts as no link,
// so a first start passes.
bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace

void prepare_store_folder(const std::filesystem::path& root, const std::filesystem::path& database,
                          std::string_view folder_is_link, std::string_view database_is_link) {
  if (is_link(root)) throw InvalidInputError(std::string(folder_is_link));
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0700);
  if (is_link(database)) throw InvalidInputError(std::string(database_is_link));
}

void store_transaction(std::recursive_mutex& lock, const std::filesystem::path& database,
                       const std::function<void(SQLite::Database& db)>& body) {
  const std::lock_guard guard(lock);
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  const auto roll_back = [&db] {
    // ROLLBACK itself throws when no transaction is open, for instance when BEGIN failed or SQLite
    // had already rolled back.
    try {
      db.exec("ROLLBACK");
    } catch (...) {  // the failure that got here is the one to report
    }
  };
  try {
    // Both settings come before BEGIN because SQLite does not change them inside a transaction.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    db.exec("BEGIN IMMEDIATE");
    body(db);
    db.exec("COMMIT");
  } catch (const SQLite::Exception& failure) {
    // Told apart before the rollback, whose statements may clear what says so.
    const bool full = foundation::storage_ran_out(db, failure);
    roll_back();
    if (full) throw StorageFullError();
    throw;
  } catch (...) {
    roll_back();
    throw;
  }
}

}  // namespace vexlo::research

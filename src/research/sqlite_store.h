#pragma once
// What the research stores share of their SQLite file: the private folder it
// lives in and the one way a call reaches it, a new connection (WAL,
// synchronous FULL, 5 s busy timeout) in one BEGIN IMMEDIATE transaction
// under the store object's re-entrant lock.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace SQLite {
class Database;
}

namespace vexlo::research {

// Creates `root` (0700) after refusing, with the store's own words, a symbolic
// link in place of the folder or of its database file.
void prepare_store_folder(const std::filesystem::path& root, const std::filesystem::path& database,
                          std::string_view folder_is_link, std::string_view database_is_link);

// Commits when `body` returns; rolls back when it throws and rethrows, a
// write that found no room as StorageFullError.
void store_transaction(std::recursive_mutex& lock, const std::filesystem::path& database,
                       const std::function<void(SQLite::Database& db)>& body);

}  // namespace vexlo::research

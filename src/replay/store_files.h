#pragma once
// What the replay store and its backup and restore share below the public
// interface: the root's paths and their checks, the lease, directory syncs and
// the checked SQLite connection. Not for callers outside src/replay.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "replay/replay_store.h"

namespace vexlo::replay {

inline constexpr std::string_view STORAGE_FAILED =
    "Replay storage failed; no success acknowledgment was issued. Check disk space, permissions or verified backups.";
inline constexpr std::string_view INIT_FAILED =
    "Replay initialization could not durably record its state; no success acknowledgment was issued.";
inline constexpr std::string_view LINKS_REFUSED = "Replay storage cannot use symbolic links.";

struct RootPaths {
  std::filesystem::path root, database, journal, lock, initializing, initialized, backups;
  explicit RootPaths(const std::filesystem::path& given);
};

// Absolute root, not a link, created with 0700 when missing; the markers
// directories when present; no link among the database, lock and markers.
RootPaths prepare_root(const std::filesystem::path& given);
void refuse_links(const RootPaths& paths);
bool entry_exists(const std::filesystem::path& path);
void sync_directory(const std::filesystem::path& dir);
void make_private_directory(const std::filesystem::path& dir);
// Creates an empty file exclusively with mode 0600.
void create_private_file(const std::filesystem::path& file);
void sync_file(const std::filesystem::path& file);

// The exclusive advisory lock on the lock file, released on destruction.
class Lease {
 public:
  explicit Lease(const RootPaths& paths);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  int fd_ = -1;
};

struct Connection {
  SQLite::Database db;
  explicit Connection(const std::filesystem::path& file, int flags);
};

// Opens the database (Algorithm of the store: checks, then FULL synchronous
// commits, a rollback journal and the page-count ceiling).
std::unique_ptr<Connection> open_database(const RootPaths& paths, bool checks);
std::int64_t user_version(SQLite::Database& db);
std::string quick_check(SQLite::Database& db, bool full = false);

}  // namespace vexlo::replay

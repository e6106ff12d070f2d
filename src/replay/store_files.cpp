/*
 * Prepares the directory of a replay store, guards it against concurrent use and opens its SQLite
 * database with durable settings. A given path is expanded into fixed file names, and
 * prepare_root() creates or checks the directory. A Lease then needs that directory to exist,
 * because it opens the lock file inside it. Failures surface as ReplayRecoveryRequired, except a
 * lease that stays taken, which is a ReplayConflict the caller may retry.
 */
#include "replay/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <SQLiteCpp/Statement.h>

namespace vexlo::replay {

namespace fs = std::filesystem;

RootPaths::RootPaths(const fs::path& given) {
  root = fs::absolute(given).lexically_normal();
  // A trailing slash leaves an empty last component, so "/a/b/" is cut to "/a/b". The link check
  // in prepare_root() then looks at the entry itself and not through it.
  if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();
  database = root / std::string(DATABASE_NAME);
  journal = root / (std::string(DATABASE_NAME) + "-journal");
  lock = root / std::string(LOCK_NAME);
  initializing = root / std::string(INITIALIZING_MARKER);
  initialized = root / std::string(INITIALIZED_MARKER);
  backups = root / std::string(BACKUP_DIRECTORY);
}

// The status is read without following links, so a dangling link counts as existing. Absence is a
// plain false, while other lookup errors throw.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
  return fs::exists(st);
}

// Syncing a directory makes the entries created in it durable, which syncing the files alone does
// not promise.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
}

void make_private_directory(const fs::path& dir) {
  // EEXIST is accepted because another process may create the directory after the caller's check.
  // The entry may then be something else, which prepare_root() tests for the root at the end.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
}

void create_private_file(const fs::path& file) {
  // O_EXCL makes an existing entry, link or file, a failure instead of reusing it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
  ::close(fd);
}

void sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
}

void refuse_links(const RootPaths& p) {
  for (const fs::path* entry : {&p.database, &p.lock, &p.initializing, &p.initialized}) {
    // The error code is ignored on purpose: a missing entry yields a status that is not a link and
    // passes.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(*entry, ec))) throw ReplayRecoveryRequired(std::string(LINKS_REFUSED));
  }
}

RootPaths prepare_root(const fs::path& given) {
  RootPaths p(given);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p.root, ec))) {
    throw ReplayRecoveryRequired("Replay root cannot be a symbolic link.");
  }
  // Missing parents are created too, each owner-only.
  fs::path walk;
  // For "/a/b" the walk visits "/", "/a" and "/a/b"; the bare root is skipped.
  for (const fs::path& part : p.root) {
    walk /= part;
    if (walk == walk.root_path()) continue;
    if (!entry_exists(walk)) make_private_directory(walk);
  }
  if (!fs::is_directory(fs::symlink_status(p.root, ec))) throw ReplayRecoveryRequired(std::string(INIT_FAILED));
  for (const fs::path* marker : {&p.initializing, &p.initialized}) {
    const fs::file_status st = fs::symlink_status(*marker, ec);
    // Links are let through here so that refuse_links() below reports them with its own message.
    if (fs::exists(st) && !fs::is_symlink(st) && !fs::is_directory(st)) {
      throw ReplayRecoveryRequired("Replay initialization marker is damaged; originals preserved.");
    }
  }
  refuse_links(p);
  return p;
}

Lease::Lease(const RootPaths& paths) {
  refuse_links(paths);
  fd_ = ::open(paths.lock.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  const auto deadline = std::chrono::steady_clock::now() + LEASE_WAIT;
  // Polling a non-blocking lock bounds the wait by LEASE_WAIT. The destructor does not run when a
  // constructor throws, so both failure exits close the descriptor themselves.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd_);
      throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw ReplayConflict("Replay store is busy; retry the same operation ID.");
    }
    std::this_thread::sleep_for(LEASE_POLL);
  }
}

Lease::~Lease() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// The last argument is SQLite's busy timeout in milliseconds.
Connection::Connection(const fs::path& file, int flags) : db(file.string(), flags, 10000) {}

std::int64_t user_version(SQLite::Database& db) {
  SQLite::Statement q(db, "PRAGMA user_version");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// A healthy database answers with the single row "ok", so callers can compare the whole text;
// several problem rows are joined by newlines.
std::string quick_check(SQLite::Database& db, bool full) {
  SQLite::Statement q(db, full ? "PRAGMA integrity_check" : "PRAGMA quick_check");
  std::string answer;
  while (q.executeStep()) {
    if (!answer.empty()) answer += "\n";
    answer += q.getColumn(0).getString();
  }
  return answer;
}

std::unique_ptr<Connection> open_database(const RootPaths& paths, bool checks) {
  if (checks) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(paths.database, ec))) {
      throw ReplayRecoveryRequired("Replay database is missing; restore explicitly rather than creating an empty store.");
    }
  }
  try {
    // Without the create flag a missing file is an error, not a new empty store.
    auto conn = std::make_unique<Connection>(paths.database, SQLite::OPEN_READWRITE);
    if (checks) {
      const std::int64_t version = user_version(conn->db);
      if (version != SCHEMA) {
        throw ReplayRecoveryRequired("Replay schema " + std::to_string(version) +
                                     " is unsupported; originals were preserved.");
      }
      if (quick_check(conn->db) != "ok") {
        throw ReplayRecoveryRequired("Replay database failed integrity checks; restore a verified backup explicitly.");
      }
    }
    conn->db.exec("PRAGMA synchronous = FULL");
    SQLite::Statement journal(conn->db, "PRAGMA journal_mode = DELETE");
    journal.executeStep();
    SQLite::Statement page(conn->db, "PRAGMA page_size");
    page.executeStep();
    const std::int64_t page_size = page.getColumn(0).getInt64();
    page.reset();
    // Division rounds down, so the page ceiling stays within MAX_DATABASE_BYTES: 10000 bytes at
    // 4096 per page would allow 2 pages.
    SQLite::Statement ceiling(conn->db, "PRAGMA max_page_count = " + std::to_string(MAX_DATABASE_BYTES / page_size));
    ceiling.executeStep();
    return conn;
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  }
}

}  // namespace vexlo::replay

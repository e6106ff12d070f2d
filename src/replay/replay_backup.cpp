// Backup and restore of a replay store root: a verified online copy of the
// whole database, and the explicit restore that replaces the database by such
// a copy while keeping the replaced one beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>

#include "common/sha256.h"
#include "replay/replay_store.h"
#include "replay/store_files.h"

namespace vexlo::replay {

namespace fs = std::filesystem;
using oxle::OxleError;

namespace {

// A random (version 4) UUID in its canonical text.
std::string new_uuid() {
  // Fixes the version and variant bits after drawing sixteen random bytes: byte 6 keeps its low
  // four bits under a 4 (0xAB becomes 0x4B), byte 8 its low six bits under binary 10 (0xFF becomes
  // 0xBF). The 32 hex digits are then cut 8-4-4-4-12.
  std::random_device device;
  std::uint8_t bytes[16];
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(device() & 0xFFU);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U);
  const std::string hex = to_hex(bytes, sizeof bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Counts directory entries by name alone, whatever their type. For "preserved-" and ".sqlite3" a
// kept database counts but its ".journal" companion does not. A directory that cannot be opened is
// an error, not a count of zero.
std::size_t count_matching(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) ++n;
  }
  if (ec) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  return n;
}

// The target is opened without the create flag, so the caller must have made the file first; both
// callers do so through create_private_file. A step of -1 asks SQLite for all remaining pages at
// once.
void copy_database(SQLite::Database& source, const fs::path& target) {
  SQLite::Database dest(target.string(), SQLite::OPEN_READWRITE);
  SQLite::Backup copy(dest, source);
  copy.executeStep(-1);
}

}  // namespace

Json OxleReplayStore::backup() {
  const RootPaths p(root_);
  const Lease lease(p);
  auto conn = open_database(p, true);
  std::error_code ec;
  // symlink_status looks at the entry itself instead of following it, so a linked backup directory
  // is refused before anything is written through it.
  if (fs::is_symlink(fs::symlink_status(p.backups, ec))) {
    throw ReplayRecoveryRequired("Replay backup directory cannot be a symbolic link.");
  }
  if (!entry_exists(p.backups)) make_private_directory(p.backups);
  std::size_t entries = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(p.backups, ec)) {
    (void)e;
    ++entries;
  }
  if (ec) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  // Every entry in the directory counts toward the bound, whatever its name, and nothing is
  // deleted here to make room.
  if (entries >= MAX_BACKUPS) throw OxleError("Replay backup capacity reached; existing backups remain preserved.");
  const std::string id = new_uuid();
  const fs::path file = p.backups / (id + ".sqlite3");
  create_private_file(file);
  try {
    copy_database(conn->db, file);
    SQLite::Database copy(file.string(), SQLite::OPEN_READONLY);
    if (quick_check(copy, true) != "ok") throw ReplayRecoveryRequired("Replay backup failed verification.");
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired("Replay backup failed verification.");
  }
  // The file is flushed before it is hashed and reported, and the directory is flushed afterwards
  // so that the new name lasts too. The digest returned is the one a caller must hand back to
  // restore this backup.
  sync_file(file);
  const std::string sha = sha256_file_hex(file);
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file, ec));
  if (ec) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  sync_directory(p.backups);
  Json out = Json::object();
  out["backupId"] = id;
  out["sha256"] = sha;
  out["bytes"] = bytes;
  out["schema"] = SCHEMA;
  return out;
}

Json OxleReplayStore::restore_database(const fs::path& root, const Json& backup_id, const Json& sha256) {
  return restore_with(root, backup_id, sha256, [](const StoredRow& row) { decode_visual(row, {}); });
}

// Everything up to the work file only reads, so a refused backup leaves the current database as it
// was. The `decode` callback lets a session family check its own rows; whatever it throws stops
// the restore, and only SQLite errors are reworded.
Json OxleReplayStore::restore_with(const fs::path& root, const Json& backup_id, const Json& sha256,
                                   const std::function<void(const StoredRow&)>& decode) {
  const std::string id = _id(backup_id);
  const RootPaths p = prepare_root(root);
  const Lease lease(p);
  const fs::path file = p.backups / (id + ".sqlite3");
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p.backups, ec)) || !fs::is_regular_file(fs::symlink_status(file, ec))) {
    throw ReplayRecoveryRequired("Verified replay backup was not found.");
  }
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw ReplayRecoveryRequired("Verified replay backup was not found.");
  if (size > static_cast<std::uintmax_t>(MAX_DATABASE_BYTES)) {
    throw ReplayRecoveryRequired("Replay backup exceeds the database size bound.");
  }
  // Preserved databases and leftover work files are bounded separately, since a restore that stops
  // after creating its work file leaves that file behind.
  if (count_matching(p.root, "preserved-", ".sqlite3") >= MAX_BACKUPS ||
      count_matching(p.root, ".restore-", ".sqlite3") >= MAX_BACKUPS) {
    throw ReplayRecoveryRequired("Recovery-copy capacity reached; original copies remain preserved.");
  }
  // A digest that is not a string is refused with the same message as a wrong one.
  if (!sha256.is_string() || sha256_file_hex(file) != sha256.get<std::string>()) {
    throw ReplayRecoveryRequired("Replay backup checksum mismatch; current database preserved.");
  }
  const std::string corrupt = "Unsupported or corrupt replay backup; current database preserved.";
  std::unique_ptr<SQLite::Database> source;
  try {
    source = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READONLY);
    if (user_version(*source) != SCHEMA || quick_check(*source, true) != "ok") throw ReplayRecoveryRequired(corrupt);
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired(corrupt);
  }
  try {
    // Every session's current row goes through `decode`, so one undecodable session refuses the
    // whole backup. Retained checkpoints and operations are not decoded here.
    SQLite::Statement rows(*source, "SELECT revision, document, sha, receipt FROM sessions ORDER BY id");
    while (rows.executeStep()) {
      StoredRow row;
      row.revision = rows.getColumn(0).getInt64();
      row.document = rows.getColumn(1).getString();
      row.sha = rows.getColumn(2).getString();
      row.receipt = rows.getColumn(3).getString();
      decode(row);
    }
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired(corrupt);
  }
  // The work file lies in the same directory as the database, so the later rename stays within one
  // file system and can replace the database in a single step.
  const fs::path work = p.root / (".restore-" + new_uuid() + ".sqlite3");
  create_private_file(work);
  try {
    copy_database(*source, work);
  } catch (const SQLite::Exception&) {
    throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  }
  source.reset();
  sync_file(work);
  // One id names both the kept database and its kept journal, so the pair can be matched later; it
  // is returned as preservedId.
  const std::string preserved = new_uuid();
  if (entry_exists(p.database)) {
    const fs::path kept = p.root / ("preserved-" + preserved + ".sqlite3");
    // A hard link gives the old database a second name while the first stays in place. The rename
    // below then replaces only the first name, and the old content lives on under "preserved-".
    if (::link(p.database.c_str(), kept.c_str()) != 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  }
  if (entry_exists(p.journal)) {
    if (fs::is_symlink(fs::symlink_status(p.journal, ec))) {
      throw ReplayRecoveryRequired("Unexpected replay journal link; recovery stopped.");
    }
    const fs::path kept = p.root / ("preserved-" + preserved + ".journal");
    // The journal belongs to the old database, so it must be out of the way before the new file
    // takes the database's name.
    if (std::rename(p.journal.c_str(), kept.c_str()) != 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  }
  if (std::rename(work.c_str(), p.database.c_str()) != 0) throw ReplayRecoveryRequired(std::string(STORAGE_FAILED));
  sync_directory(p.root);
  Json out = Json::object();
  out["backupId"] = id;
  out["restored"] = true;
  out["preservedId"] = preserved;
  return out;
}

}  // namespace vexlo::replay

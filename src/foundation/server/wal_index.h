#pragma once
// SQLite's shared-memory index of a database in write-ahead-log mode, the
// "<database>-shm" file, as the rest of the process sees it: watched through
// a read-only descriptor and never written. SQLite alone owns it.
//
// Every connection of this process reads and writes through SQLite's mapping
// of that file. Another program that removes, replaces or cuts it short
// leaves SQLite here on an index no other process shares (two writers then
// append over each other's frames) or on one whose header survived over
// zeroed entries (reads then go to stale pages, and writes built on them
// lose rows). Neither can be mended from outside SQLite; what is on disk is
// whole until the next write, and the next connection that opens the
// database alone rebuilds the index from the log.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vexlo::foundation {

// SQLite maps the file in regions of this size, the first one at once, and
// while any connection has it open only ever grows it by whole regions.
inline constexpr off_t WAL_INDEX_REGION_BYTES = 32768;
// Its header, twice (a copy and a copy to check it against).
inline constexpr std::size_t WAL_INDEX_HEADER_BYTES = 48;
// The status the server ends with when it finds the index damaged.
inline constexpr int WAL_INDEX_DAMAGED_EXIT_STATUS = 75;

enum class WalIndexDamage {
  none,
  removed,    // the path no longer names the file SQLite here has mapped (deleted, renamed over, moved aside)
  cut_short,  // shorter than SQLite here has mapped
  zeroed,     // a header that counts frames over entries that were overwritten with zeros
};

class WalIndexWatch {
 public:
  using Header = std::array<unsigned char, WAL_INDEX_HEADER_BYTES>;

  // Null when "<database>-shm" is not there as a regular file.
  static std::unique_ptr<WalIndexWatch> open(const std::filesystem::path& database);
  ~WalIndexWatch();
  WalIndexWatch(const WalIndexWatch&) = delete;
  WalIndexWatch& operator=(const WalIndexWatch&) = delete;

  const std::filesystem::path& file() const noexcept { return file_; }
  // A stat of the path and one read of the file's start (two for a log past
  // about a thousand frames); safe from any thread. `header`, when given, is
  // the first copy of the header that read found (none when the file is
  // shorter than one).
  WalIndexDamage look(std::optional<Header>* header = nullptr);
  // Ends the process (stop_for_damaged_wal_index) when look() finds damage;
  // otherwise answers the first copy of the header that look read, none when
  // the file is shorter than one. Every commit of any connection in any
  // process rewrites it (change counter, frame count, checksums), so only its
  // equality is asked: a changed header means "read again".
  std::optional<Header> require_intact();

 private:
  WalIndexWatch(int fd, std::filesystem::path file, dev_t device, ino_t inode, off_t mapped_bytes);

  int fd_;
  std::filesystem::path file_;
  // The file SQLite here mapped: the one the path must still name.
  dev_t device_;
  ino_t inode_;
  std::atomic<off_t> mapped_bytes_;  // the largest size seen: at least what SQLite here maps
};

// The log line's text for a damaged index, naming the file and the way back.
std::string wal_index_damage_message(const std::filesystem::path& file, WalIndexDamage damage);

// Writes that line as an error to standard error (the profile's log) and ends
// the process at once with WAL_INDEX_DAMAGED_EXIT_STATUS: no handler, no
// shutdown step and no close runs a write or a checkpoint through the
// damaged index. What was committed is in the log file and survives.
[[noreturn]] void stop_for_damaged_wal_index(const std::filesystem::path& file, WalIndexDamage damage);

// For a process about to open a connection of its own beside the server's:
// cut_short when "<database>-shm" holds a header but is not a whole number of
// regions (SQLite's next writer would grow it back with zeros under that
// header and trust the zeroed entries), zeroed when its header counts frames
// whose entries are zeros. A file without a whole header, or one SQLite
// reset, is rebuilt by SQLite itself and is not reported.
WalIndexDamage wal_index_unsafe_to_open(const std::filesystem::path& database);

// For a process whose server child ended by a fault: true when
// "<database>-shm" is there but empty or short of a whole region, the likely
// cause of a fault in SQLite's mapping of it.
bool wal_index_short_of_regions(const std::filesystem::path& database);

}  // namespace vexlo::foundation

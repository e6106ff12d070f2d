#include "foundation/server/wal_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/log_level.h"

namespace vexlo::foundation {

namespace {

std::filesystem::path index_file(const std::filesystem::path& database) { return database.string() + "-shm"; }

// SQLite's wal-index layout (native byte order): two copies of the header,
// then the checkpoint block, then one 32-bit page number per frame, the
// first region holding fewer than the later ones.
constexpr off_t HEADER_COPIES_BYTES = 2 * WAL_INDEX_HEADER_BYTES;
constexpr std::size_t IS_INIT_OFFSET = 12;
constexpr std::size_t MAX_FRAME_OFFSET = 16;
constexpr off_t FIRST_ENTRY_OFFSET = 136;
constexpr std::uint32_t REGION_ENTRIES = 4096;
constexpr std::uint32_t FIRST_REGION_ENTRIES = REGION_ENTRIES - FIRST_ENTRY_OFFSET / 4;
// Reads of the header that another connection's commit interleaved; past
// them the file is taken as in use, and a later look asks again.
constexpr int ZERO_CHECK_ATTEMPTS = 4;

// Where the page number of `frame` (from 1) sits.
off_t entry_offset(std::uint32_t frame) {
  if (frame <= FIRST_REGION_ENTRIES) return FIRST_ENTRY_OFFSET + static_cast<off_t>(frame - 1) * 4;
  const std::uint32_t later = frame - FIRST_REGION_ENTRIES - 1;
  return static_cast<off_t>(later / REGION_ENTRIES + 1) * WAL_INDEX_REGION_BYTES +
         static_cast<off_t>(later % REGION_ENTRIES) * 4;
}

// The file's start, read at once: the header's copies and the entries of a
// log of up to about a thousand frames, in one system call.
using Start = std::array<unsigned char, 4096>;

bool entry_is_zero(int fd, const Start& start, ssize_t got, std::uint32_t frame) {
  std::uint32_t page = 0;
  const off_t at = entry_offset(frame);
  if (at + static_cast<off_t>(sizeof page) <= got) {
    std::memcpy(&page, start.data() + at, sizeof page);
  } else if (::pread(fd, &page, sizeof page, at) != static_cast<ssize_t>(sizeof page)) {
    return true;
  }
  return page == 0;
}

// A header that counts frames is only ever published after their page
// numbers, and a page number is never 0; SQLite zeroes entries only after it
// has rewritten the header (a restart of the log). So a stable header with
// frames over a zero entry for its first or last frame was kept by another
// program over zeros: a cut and a regrowth, or zeros written in place.
// `header` gets the first copy of the header read, none when the file is
// shorter than one.
bool zeroed_under_header(int fd, std::optional<WalIndexWatch::Header>& header) {
  for (int attempt = 0; attempt < ZERO_CHECK_ATTEMPTS; ++attempt) {
    Start start;
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    header.reset();
    if (got < static_cast<ssize_t>(WAL_INDEX_HEADER_BYTES)) return false;
    header.emplace();
    std::memcpy(header->data(), start.data(), header->size());
    if (got < HEADER_COPIES_BYTES) return false;
    // The copies differ while a commit writes them.
    if (std::memcmp(start.data(), start.data() + WAL_INDEX_HEADER_BYTES, WAL_INDEX_HEADER_BYTES) != 0) continue;
    if (start[IS_INIT_OFFSET] == 0) return false;  // SQLite rebuilds an index it finds uninitialised
    std::uint32_t frames = 0;
    std::memcpy(&frames, start.data() + MAX_FRAME_OFFSET, sizeof frames);
    if (frames == 0) return false;
    if (!entry_is_zero(fd, start, got, 1) && !entry_is_zero(fd, start, got, frames)) return false;
    // A zero counts only under a header that no commit rewrote meanwhile.
    std::array<unsigned char, HEADER_COPIES_BYTES> again{};
    if (::pread(fd, again.data(), again.size(), 0) != static_cast<ssize_t>(again.size())) return false;
    if (std::memcmp(again.data(), start.data(), again.size()) == 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<WalIndexWatch> WalIndexWatch::open(const std::filesystem::path& database) {
  std::filesystem::path file = index_file(database);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<WalIndexWatch>(new WalIndexWatch(fd, std::move(file), info.st_dev, info.st_ino,
                                                          std::max(info.st_size, WAL_INDEX_REGION_BYTES)));
}

WalIndexWatch::WalIndexWatch(int fd, std::filesystem::path file, dev_t device, ino_t inode, off_t mapped_bytes)
    : fd_(fd), file_(std::move(file)), device_(device), inode_(inode), mapped_bytes_(mapped_bytes) {}

WalIndexWatch::~WalIndexWatch() { ::close(fd_); }

WalIndexDamage WalIndexWatch::look(std::optional<Header>* header) {
  // The path itself, not the descriptor: the old file may keep a name (moved
  // aside, a backup's hard link) while the path names a new one that every
  // other process opens. While it names this file, its size is this file's.
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
    return WalIndexDamage::removed;
  }
  off_t seen = mapped_bytes_.load(std::memory_order_relaxed);
  if (info.st_size < seen) return WalIndexDamage::cut_short;
  while (info.st_size > seen && !mapped_bytes_.compare_exchange_weak(seen, info.st_size, std::memory_order_relaxed)) {
  }
  std::optional<Header> read;
  if (zeroed_under_header(fd_, read)) return WalIndexDamage::zeroed;
  if (header != nullptr) *header = read;
  return WalIndexDamage::none;
}

std::optional<WalIndexWatch::Header> WalIndexWatch::require_intact() {
  std::optional<Header> header;
  if (const WalIndexDamage damage = look(&header); damage != WalIndexDamage::none) {
    stop_for_damaged_wal_index(file_, damage);
  }
  return header;
}

std::string wal_index_damage_message(const std::filesystem::path& file, WalIndexDamage damage) {
  const char* what = damage == WalIndexDamage::cut_short ? "was cut short"
                     : damage == WalIndexDamage::zeroed  ? "was overwritten with zeros under its header"
                                                         : "was removed or replaced";
  return "The state database's shared-memory index " + file.string() + " " + what +
         " by another program while the workbench was using it. The local engine stopped so that nothing is "
         "written through it; restart the workbench to recover it (the index is rebuilt from the write-ahead log "
         "when the database is next opened).";
}

void stop_for_damaged_wal_index(const std::filesystem::path& file, WalIndexDamage damage) {
  const std::string line = format_log_line(LogLevel::Error, wal_index_damage_message(file, damage)) + "\n";
  // One write: other threads may be logging too, and nothing may run after.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(WAL_INDEX_DAMAGED_EXIT_STATUS);
}

WalIndexDamage wal_index_unsafe_to_open(const std::filesystem::path& database) {
  const std::filesystem::path file = index_file(database);
  // Never blocks on a pipe planted at the path; anything but a file is left to SQLite.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return WalIndexDamage::none;
  struct stat info {};
  WalIndexDamage damage = WalIndexDamage::none;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size >= HEADER_COPIES_BYTES && info.st_size % WAL_INDEX_REGION_BYTES != 0) {
      damage = WalIndexDamage::cut_short;
    } else if (std::optional<WalIndexWatch::Header> header; zeroed_under_header(fd, header)) {
      damage = WalIndexDamage::zeroed;
    }
  }
  ::close(fd);
  return damage;
}

bool wal_index_short_of_regions(const std::filesystem::path& database) {
  struct stat info {};
  if (::lstat(index_file(database).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_size % WAL_INDEX_REGION_BYTES != 0 || info.st_size == 0;
}

}  // namespace vexlo::foundation

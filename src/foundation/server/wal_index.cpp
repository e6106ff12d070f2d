#include "foundation/server/wal_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/log_level.h"

namespace vexlo::foundation {

namespace {

std::filesystem::path index_file(const std::filesystem::path& database) { return database.string() + "-shm"; }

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
  return std::unique_ptr<WalIndexWatch>(
      new WalIndexWatch(fd, std::move(file), std::max(info.st_size, WAL_INDEX_REGION_BYTES)));
}

WalIndexWatch::WalIndexWatch(int fd, std::filesystem::path file, off_t mapped_bytes)
    : fd_(fd), file_(std::move(file)), mapped_bytes_(mapped_bytes) {}

WalIndexWatch::~WalIndexWatch() { ::close(fd_); }

WalIndexDamage WalIndexWatch::look() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_nlink == 0) return WalIndexDamage::removed;
  off_t seen = mapped_bytes_.load(std::memory_order_relaxed);
  if (info.st_size < seen) return WalIndexDamage::cut_short;
  while (info.st_size > seen && !mapped_bytes_.compare_exchange_weak(seen, info.st_size, std::memory_order_relaxed)) {
  }
  return WalIndexDamage::none;
}

void WalIndexWatch::require_intact() {
  if (const WalIndexDamage damage = look(); damage != WalIndexDamage::none) stop_for_damaged_wal_index(file_, damage);
}

bool WalIndexWatch::read_header(Header& header) const {
  return ::pread(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
}

std::string wal_index_damage_message(const std::filesystem::path& file, WalIndexDamage damage) {
  const char* what = damage == WalIndexDamage::cut_short ? "was cut short" : "was removed or replaced";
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

bool wal_index_cut_short(const std::filesystem::path& database) {
  struct stat info {};
  if (::lstat(index_file(database).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return info.st_size >= static_cast<off_t>(2 * WAL_INDEX_HEADER_BYTES) && info.st_size % WAL_INDEX_REGION_BYTES != 0;
}

}  // namespace vexlo::foundation

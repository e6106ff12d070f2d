#include "common/durable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <system_error>

#include "common/errors.h"

namespace vexlo {
namespace {

namespace fs = std::filesystem;

// Attempts at a fresh temporary name before giving up; a clash needs another
// writer to have picked the same random name, so more than one retry is rare.
constexpr int TEMP_NAME_ATTEMPTS = 16;
// Room left for the temporary name's prefix and suffix under NAME_MAX (255).
constexpr std::size_t TEMP_STEM_BYTES = 200;

std::string error_text(int error) { return std::strerror(error); }

[[noreturn]] void fail(const fs::path& target, const std::string& what, int error) {
  if (is_storage_full(error)) throw StorageFullError();
  throw RuntimeFailure("Could not write file " + target.string() + ": " + what + " (" + error_text(error) + ")");
}

std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  const std::uint64_t value = (std::uint64_t(device()) << 32) ^ device() ^
                              (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL) ^
                              std::uint64_t(::getpid());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int k = 0; k < 16; ++k) out[k] = HEX[(value >> (4 * k)) & 0xF];
  return out;
}

// An open temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const fs::path& target, const std::optional<TempName>& name = std::nullopt, unsigned mode = 0644,
                    std::function<void(const std::string&)> on_cleanup_failure = {}, bool replace = true)
      : target_(target), on_cleanup_failure_(std::move(on_cleanup_failure)), replace_(replace) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string prefix, suffix;
    if (name) {
      prefix = name->prefix;
      suffix = name->suffix;
    } else {
      std::string stem = target.filename().string();
      if (stem.size() > TEMP_STEM_BYTES) stem.resize(TEMP_STEM_BYTES);
      prefix = "." + stem + ".tmp-";
    }
    int last_error = EEXIST;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
      fs::path candidate = folder / (prefix + random_suffix() + suffix);
      int fd;
      do {
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return;
      }
      last_error = errno;
      if (last_error != EEXIST) break;
    }
    fail(target_, "cannot create a temporary file", last_error);
  }

  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    if (::unlink(path_.c_str()) == 0) return;
    const int error = errno;
    if (error != ENOENT && on_cleanup_failure_) {
      try {
        on_cleanup_failure_("Could not remove temporary file " + path_.string() + " (" + error_text(error) + ")");
      } catch (...) {
        // A report of a clean-up failure must not replace the write's own failure.
      }
    }
  }

  void write(std::string_view bytes) {
    if (fd_ < 0) throw RuntimeFailure("Could not write file " + target_.string() + ": the file is already closed");
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        failure_ = errno;
        fail(target_, "write failed", failure_);
      }
      if (written == 0) {
        failure_ = EIO;
        fail(target_, "write made no progress", failure_);
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  void commit() {
    // A producer that swallowed a write failure must not publish a short file.
    if (failure_ != 0) fail(target_, "an earlier write failed", failure_);
    int rc;
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fail(target_, "fsync failed", errno);
    // close is not retried on EINTR: on Linux the descriptor is gone either way.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(target_, "close failed", errno);
    if (replace_) {
      if (::rename(path_.c_str(), target_.c_str()) != 0) fail(target_, "rename failed", errno);
    } else {
      publish_new();
    }
    path_.clear();  // the temporary name no longer exists
    sync_folder();
  }

 private:
  // Renames without replacing; file systems without RENAME_NOREPLACE get a hard
  // link, which fails the same way on an existing target.
  void publish_new() {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      if (::link(path_.c_str(), target_.c_str()) == 0) {
        ::unlink(path_.c_str());
        return;
      }
      error = errno;
    }
    if (error == EEXIST) throw ConflictError("Could not write file " + target_.string() + ": it already exists");
    fail(target_, "rename failed", error);
  }

  void sync_folder() {
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    int dir;
    do {
      dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) fail(target_, "cannot open its folder to sync it", errno);
    int rc;
    do {
      rc = ::fsync(dir);
    } while (rc != 0 && errno == EINTR);
    const int error = errno;
    ::close(dir);
    // Some file systems cannot sync a folder at all (EINVAL); the rename is
    // then as durable as that file system makes it.
    if (rc != 0 && error != EINVAL) fail(target_, "fsync of its folder failed", error);
  }

  fs::path target_;
  std::function<void(const std::string&)> on_cleanup_failure_;
  bool replace_ = true;
  fs::path path_;
  int fd_ = -1;
  int failure_ = 0;  // the error of a failed write, 0 while none failed
};

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view bytes) {
  TempFile file(target);
  file.write(bytes);
  file.commit();
}

namespace {

void stream_into(TempFile& file, const std::function<void(const std::function<void(std::string_view)>&)>& write) {
  const std::function<void(std::string_view)> sink = [&file](std::string_view chunk) { file.write(chunk); };
  // A producer's own exception passes through unchanged; the temporary file is
  // removed by TempFile either way.
  write(sink);
  file.commit();
}

}  // namespace

void write_file_atomic(const fs::path& target,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write) {
  TempFile file(target);
  stream_into(file, write);
}

void write_file_atomic(const fs::path& target, const TempName& temp_name,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write) {
  TempFile file(target, temp_name);
  stream_into(file, write);
}

void write_file_atomic(const fs::path& target, const AtomicWriteOptions& options,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write) {
  TempFile file(target, options.temp_name, options.mode, options.on_cleanup_failure, options.replace);
  stream_into(file, write);
}

void remove_temporaries(const fs::path& folder, const TempName& temp_name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= temp_name.prefix.size() + temp_name.suffix.size() || !name.starts_with(temp_name.prefix) ||
        !name.ends_with(temp_name.suffix)) {
      continue;
    }
    std::error_code entry_error;
    if (fs::is_regular_file(it->symlink_status(entry_error))) fs::remove(it->path(), entry_error);
  }
}

void create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return;
  if (is_storage_full(ec.value())) throw StorageFullError();
  throw fs::filesystem_error("Could not create the folder", folder, ec);
}

}  // namespace vexlo

#pragma once
// The digest of a file that someone else may be changing under our feet: the
// file is opened once, checked through that descriptor and hashed from it, so
// the file checked is the file hashed. No link is followed at the last step, a
// FIFO or device is never waited on, and a file larger than its bound, or one
// that grows past it while being read, is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vexlo {

// Closes the descriptor it holds (a negative one holds nothing).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct FileBound {
  std::uintmax_t max_bytes = 0;
  // Also refuse a file that has another name (a hard link).
  bool sole_link = false;
};

// The lower-case hex SHA-256 of a regular file's bytes, or nothing when it
// cannot be opened or read, is not a regular file, is a symbolic link, or
// breaks `bound`. The caller words the refusal.
std::optional<std::string> bounded_file_sha256(const std::filesystem::path& path, const FileBound& bound);
// The same for `name` relative to the open folder `folder`.
std::optional<std::string> bounded_file_sha256_at(int folder, const std::filesystem::path& name,
                                                  const FileBound& bound);

}  // namespace vexlo

#pragma once
// A fresh folder under the temporary folder ($TMPDIR, else /tmp), removed with
// the object, so a test that fails, throws or returns early leaves nothing
// behind. Every test that needs a folder of its own takes one of these.
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vexlo::testing {

class TempFolder {
 public:
  // The name stays short: the programs under test make sockets inside, whose
  // paths have a small bound.
  explicit TempFolder(std::string_view prefix = "vexlo-test")
      : TempFolder(prefix, std::filesystem::temp_directory_path()) {}
  TempFolder(std::string_view prefix, const std::filesystem::path& parent) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make the temporary folder " + pattern);
    }
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempFolder() { remove(); }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Removes the folder now (the destructor then has nothing left to do).
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      // A test that took the write or search right off a folder inside (to
      // make a write fail) leaves it so: give the rights back and try again.
      restore_rights(path_);
      std::filesystem::remove_all(path_, ec);
    }
    path_.clear();
  }

 private:
  static void restore_rights(const std::filesystem::path& folder) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }

  std::filesystem::path path_;
};

// A folder right under /tmp, whatever TMPDIR is, for a program that binds unix
// sockets inside it: sun_path holds 108 bytes, and the run's TMPDIR and a
// test's folders can be long enough to pass that before the socket's own name.
inline TempFolder short_temp_folder(std::string_view prefix) { return TempFolder(prefix, "/tmp"); }

// How many files lie in `folder` and below it; 0 for a missing folder.
inline std::size_t regular_files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// The folder of a death test in the threadsafe style, whose statement runs in a
// new process of this program that runs the test again up to the statement and
// then dies without its destructors. That process takes this process's folder
// (named in its environment) instead of making one, and makes its own
// temporary folders inside it, so that this process's removal takes them too.
class DeathTestFolder {
 public:
  DeathTestFolder() {
    if (const char* inherited = std::getenv(FOLDER_VARIABLE)) {
      path_ = inherited;
      return;
    }
    owned_.emplace();
    path_ = owned_->path();
    if (const char* tmpdir = std::getenv("TMPDIR")) tmpdir_ = tmpdir;
    ::setenv(FOLDER_VARIABLE, path_.c_str(), 1);
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~DeathTestFolder() {
    if (!owned_) return;
    ::unsetenv(FOLDER_VARIABLE);
    if (tmpdir_) {
      ::setenv("TMPDIR", tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  DeathTestFolder(const DeathTestFolder&) = delete;
  DeathTestFolder& operator=(const DeathTestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  static constexpr const char* FOLDER_VARIABLE = "VEXLO_TEST_DEATH_TEST_FOLDER";
  std::optional<TempFolder> owned_;
  std::optional<std::string> tmpdir_;
  std::filesystem::path path_;
};

}  // namespace vexlo::testing

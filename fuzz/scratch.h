#pragma once
// The folder a fuzz target writes its files under: TMPDIR when set, else a
// memory-backed /dev/shm where there is one (a target that writes files for
// every input runs some twenty times faster there than on a disk), else the
// system's temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vexlo::fuzz {

// The one scratch folder of this process, removed when it exits.
inline std::filesystem::path& scratch_root() {
  static auto* root = new std::filesystem::path();
  return *root;
}

// A fresh, empty folder of this process for `name`, removed at its exit.
inline std::filesystem::path scratch_folder(std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path parent = std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                                                           : fs::temp_directory_path();
  fs::path folder = parent / ("vexlo-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  scratch_root() = fs::canonical(folder);
  static const bool registered = std::atexit([] {
    std::error_code e;
    std::filesystem::remove_all(scratch_root(), e);
  }) == 0;
  static_cast<void>(registered);
  return scratch_root();
}

}  // namespace vexlo::fuzz

// Arbitrary bytes as the update archive that passed its signature check,
// unpacked into an install root of its own. Whatever the bytes, either the
// version folder is the root's only entry, holding nothing but files (each of
// one link), folders and symbolic links that resolve inside it, or the archive
// is refused and the root is empty. Nothing outside the root changes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "scratch.h"
#include "unpack.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view VICTIM_TEXT = "left alone";
constexpr const char* VERSION = "2";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The sandbox: the install root, a neighbour folder with a file in it and the
// archive file, all beside each other.
struct Sandbox {
  fs::path top = vexlo::fuzz::scratch_folder("archive");
  fs::path root = top / "root";
  fs::path outside = top / "outside";
  fs::path victim = outside / "victim";
  fs::path archive = top / "update.tar.gz";

  Sandbox() {
    fs::create_directories(root);
    fs::create_directories(outside);
    std::ofstream(victim, std::ios::binary) << VICTIM_TEXT;
  }
};

Sandbox& sandbox() {
  static Sandbox* s = new Sandbox();
  return *s;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Every entry of the unpacked folder, its links resolved as the kernel would.
void check_unpacked(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    if (S_ISLNK(st.st_mode)) {
      std::error_code resolve_ec;
      const fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
      // A loop the kernel refuses to follow leads nowhere; anything it does follow stays inside.
      if (!resolve_ec) check(inside(resolved, folder) || resolved == folder);
    } else if (S_ISREG(st.st_mode)) {
      check(st.st_nlink == 1);
    } else {
      check(S_ISDIR(st.st_mode));
    }
  }
  check(!ec);
}

// Makes every folder under `path` writable again (an archive may set any mode)
// and removes it.
void clear(const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& s = sandbox();
  {
    std::ofstream out(s.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool unpacked = false;
  try {
    const fs::path out = vexlo::updater::unpack_archive(s.archive, s.root, VERSION);
    check(out == s.root / VERSION);
    unpacked = true;
  } catch (const std::runtime_error&) {
  }

  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(s.root)) {
    ++entries;
    check(unpacked && entry.path().filename() == VERSION && entry.is_directory() && !entry.is_symlink());
  }
  check(entries == (unpacked ? 1u : 0u));
  if (unpacked) check_unpacked(s.root / VERSION);

  std::size_t top_entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.top)) ++top_entries;
  check(top_entries == 3);
  std::size_t outside_entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.outside)) ++outside_entries;
  check(outside_entries == 1);
  struct stat st {};
  check(::lstat(s.victim.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1);
  std::ifstream in(s.victim, std::ios::binary);
  check(std::string(std::istreambuf_iterator<char>(in), {}) == VICTIM_TEXT);

  if (unpacked) clear(s.root / VERSION);
  return 0;
}

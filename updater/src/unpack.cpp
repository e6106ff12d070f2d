#include "unpack.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "feed.h"

namespace vexlo::updater {
namespace fs = std::filesystem;
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A relative path of plain components: no "..", no absolute start.
bool safe_relative(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  fs::path p(name);
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// Whether a symbolic link at entry name `name` with target `target` stays inside.
bool link_stays_inside(const std::string& name, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  fs::path parent = fs::path(name).parent_path();
  for (const auto& part : parent) {
    if (part == "." || part.empty()) continue;
    ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("The update archive " + what); }

// Each link's own text stays inside, but followed through other links it may
// not: "b" -> "c/.." with "c" -> "." names the folder's parent. Once every
// entry is in place, each link is resolved as the kernel would resolve it.
void check_resolved_links(const fs::path& staging) {
  std::error_code ec;
  const fs::path folder = fs::canonical(staging, ec);
  if (ec) refuse("cannot be unpacked");
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const std::string name = it->path().lexically_relative(folder).string();
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    const fs::path relative = resolved.lexically_relative(folder);
    if (ec || relative.empty() || *relative.begin() == "..") refuse("holds a link that leaves its folder: " + name);
  }
  if (ec) refuse("cannot be unpacked");
}

}  // namespace

fs::path unpack_archive(const fs::path& archive, const fs::path& root, const std::string& version) {
  if (!is_numeric_version(version)) refuse("has an invalid version");
  fs::path target = root / version;
  std::error_code ec;
  // A left-over folder of an earlier attempt is replaced, never the running one.
  if (fs::exists(target, ec)) {
    std::error_code current_ec;
    if (fs::equivalent(root / "current", target, current_ec)) refuse("would replace the running version");
    fs::remove_all(target, ec);
  }
  std::string pattern = (root / (".staging-" + version + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("The update could not be unpacked");
  fs::path staging = pattern;
  struct Cleanup {
    fs::path path;
    bool keep = false;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove_all(path, e);
    }
  } cleanup{staging};

  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
    refuse("cannot be read");
  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) refuse("is damaged");
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!safe_relative(name)) refuse("holds a path outside its folder: " + name);
    if (archive_entry_hardlink(entry)) refuse("holds a hard link: " + name);
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !link_stays_inside(name, link)) refuse("holds a link that leaves its folder: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      refuse("holds a special file: " + name);
    }
    // The entry's own name was checked above; the staging folder is absolute.
    archive_entry_set_pathname(entry, (staging / name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) refuse("cannot be unpacked: " + name);
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          refuse("cannot be unpacked: " + name);
      }
      if (rc != ARCHIVE_EOF) refuse("is damaged");
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) refuse("cannot be unpacked: " + name);
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) refuse("cannot be unpacked");
  check_resolved_links(staging);
  fs::rename(staging, target, ec);
  if (ec) throw std::runtime_error("The update could not be unpacked");
  cleanup.keep = true;
  return target;
}

void switch_current(const fs::path& root, const std::string& version) {
  fs::path fresh = root / (".current-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(fresh, ec);
  fs::create_symlink(version, fresh);
  fs::rename(fresh, root / "current");
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace vexlo::updater

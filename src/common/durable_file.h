#pragma once
// The one way files are written: a temporary file in the target folder, flush,
// fsync, rename over the target, fsync the folder. Readers never see a partial
// file; on any failure the temporary file is removed and the target is untouched.
// A write the storage has no room for fails with StorageFullError (503), any
// other with RuntimeFailure.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Streams the content through `write`, which is called with a sink function
// accepting chunks; lets large files be written without one big buffer.
void write_file_atomic(const std::filesystem::path& target,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write);

// The temporary file is named `prefix` + random hex + `suffix` in the target's
// folder (by default ".<target name>.tmp-<hex>"), for a store that finds and
// removes the leftovers of its own killed writes by that pattern.
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
};
void write_file_atomic(const std::filesystem::path& target, const TempName& temp_name,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write);

// Removes the regular files of `folder` named `prefix` + at least one
// character + `suffix`: the temporaries of writes killed before their rename.
// Only for a caller that holds the store's lock on the folder with no write
// of it in progress in any process, so that every such file is a leftover.
// Best effort: a folder that cannot be listed, or a file that cannot be
// removed, stays for a later call.
void remove_temporaries(const std::filesystem::path& folder, const TempName& temp_name);

// The same with the new file's permissions (before the umask; the rename keeps
// them, so 0600 makes an owner-only file whatever the replaced file had) and a
// report of a temporary file that could not be removed after a failed write:
// the caller still receives the write's own failure, never the clean-up's.
struct AtomicWriteOptions {
  std::optional<TempName> temp_name{};
  unsigned mode = 0644;
  std::function<void(const std::string& message)> on_cleanup_failure{};
  // False publishes only when the target does not exist yet: an existing one
  // is left as it was and the write fails with ConflictError.
  bool replace = true;
};
void write_file_atomic(const std::filesystem::path& target, const AtomicWriteOptions& options,
                       const std::function<void(const std::function<void(std::string_view)>&)>& write);

// std::filesystem::create_directories, with a folder the storage has no room
// for failing as StorageFullError like the writes above.
void create_folders(const std::filesystem::path& folder);

}  // namespace vexlo

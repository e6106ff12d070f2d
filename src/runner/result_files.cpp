// Result files: the atomic JSON writer, the save with its index row, and the
// retention rule that keeps the newest files of each kind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/durable_file.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "foundation/json_values.h"
#include "foundation/server/state_db.h"
#include "runner/runner.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;

constexpr TempName TEMP_NAME{".result-", ".part"};
constexpr std::string_view RESULT_EXTENSION = ".json";
constexpr unsigned RESULT_FILE_MODE = 0600;
constexpr std::string_view WRITE_CONTEXT = "write_json_atomic";

class ChunkSink final : public TextSink {
 public:
  explicit ChunkSink(const std::function<void(std::string_view)>& out) : out_(out) {}
  void write(std::string_view bytes) override { out_(bytes); }

 private:
  const std::function<void(std::string_view)>& out_;
};

// A result file's name is one entry of the results folder, never a path.
void check_file_name(const std::string& filename) {
  if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    throw InvalidInputError("Invalid result file name");
  }
}

// The folder's "*.json" entries in listing order; hidden names are never results.
std::vector<std::string> listed_results(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    throw RuntimeFailure("Could not list results in " + folder.string() + ": " + ec.message());
  }
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.starts_with('.') || !name.ends_with(RESULT_EXTENSION)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The folder opened for flock(2), or -1 with errno set.
int open_folder(const fs::path& folder) {
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only a holder that finds the folder's lock free for it alone (no save in
// progress in any process) may take every file of the pattern for a leftover.
void remove_stale_temporaries_if_alone(int folder_fd, const fs::path& folder) {
  if (::flock(folder_fd, LOCK_EX | LOCK_NB) == 0) remove_temporaries(folder, TEMP_NAME);
}

// A save's hold on its folder: flock(2) on the folder itself, shared for as
// long as the save's temporary exists. The save that finds no other holder
// first clears the leftovers of killed saves; a killed save's hold ends with
// its process.
class FolderHold {
 public:
  explicit FolderHold(const fs::path& folder) : fd_(open_folder(folder)) {
    if (fd_ < 0) {
      throw RuntimeFailure("Could not open the results folder " + folder.string() + ": " + std::strerror(errno));
    }
    remove_stale_temporaries_if_alone(fd_, folder);
    int status = 0;
    do {
      status = ::flock(fd_, LOCK_SH);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
      const int error = errno;
      ::close(fd_);
      throw RuntimeFailure("Could not lock the results folder " + folder.string() + ": " + std::strerror(error));
    }
  }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// The document of a saved file, or nothing when it cannot be read or parsed.
std::optional<Json> read_document(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    return parse_json(text.str());
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string result_kind(std::string_view filename) {
  const auto cut = filename.find('_');
  if (cut == std::string_view::npos) return "other";
  return std::string(filename.substr(0, cut));
}

void remove_stale_result_temporaries(const fs::path& results_folder) {
  const int fd = open_folder(results_folder);
  if (fd < 0) return;
  remove_stale_temporaries_if_alone(fd, results_folder);
  ::close(fd);
}

double safe_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) return 0.0;
    throw RuntimeFailure("Could not read the modification time of " + path.string() + ": " + std::strerror(error));
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void Runner::write_json_atomic(const fs::path& path, const Json& payload, WriteMode mode) const {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  create_folders(folder);
  const FolderHold hold(folder);
  AtomicWriteOptions options{
      .temp_name = TEMP_NAME,
      .mode = RESULT_FILE_MODE,
      // The write's own failure is what the caller must see; a temporary file
      // left behind is only reported.
      .on_cleanup_failure =
          [this, &path](const std::string& message) {
            if (services_.record_error) services_.record_error(WRITE_CONTEXT, message, Json{{"path", path.string()}});
          },
      .replace = mode == WriteMode::Replace,
  };
  write_file_atomic(path, options, [&payload](const std::function<void(std::string_view)>& out) {
    ChunkSink sink(out);
    write_json(payload, sink,
               {.ensure_ascii = true, .spaced = true, .non_finite = NonFinite::Refuse,
                .other_kinds = OtherKinds::AsText});
  });
}

std::string Runner::save_result_output(Json& output, const std::string& filename, bool preserve_existing) const {
  return save_result_output(output, filename, preserve_existing, WriteMode::Replace);
}

std::string Runner::save_result_output(Json& output, const std::string& filename, bool preserve_existing,
                                       WriteMode mode, bool* written) const {
  if (written) *written = false;
  check_file_name(filename);
  const fs::path target = results_dir() / filename;
  output["file"] = filename;
  if (preserve_existing || desktop()) output["retentionPolicy"] = "manual";
  write_json_atomic(target, output, mode);
  if (written) *written = true;
  try {
    const auto size = fs::file_size(target);
    state_db().upsert_result_index_from_payload(filename, output,
                                                round_half_even(static_cast<double>(size) / BYTES_PER_MIB, 2));
  } catch (const StorageFullError&) {
    // A new file the index has no room for is taken back, so that the refusal
    // leaves nothing of this save behind; a file that replaced another stays.
    std::error_code ec;
    if (mode == WriteMode::NoReplace && fs::remove(target, ec) && written) *written = false;
    throw;
  }
  if (!preserve_existing) poxle_saved_results(filename);
  return target.filename().string();
}

void Runner::poxle_saved_results(const std::optional<std::string>& keep_file) const {
  if (desktop()) return;
  const fs::path folder = results_dir();
  // Groups in the order their kinds first appear, each in listing order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (std::string& name : listed_results(folder)) {
    const std::string kind = result_kind(name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == kind; });
    if (group == groups.end()) group = groups.insert(groups.end(), {kind, {}});
    group->second.push_back(std::move(name));
  }
  const auto quota = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.result_retention_files));
  for (auto& [kind, names] : groups) {
    std::vector<std::pair<double, std::string>> dated;
    dated.reserve(names.size());
    for (std::string& name : names) dated.emplace_back(safe_mtime(folder / name), std::move(name));
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = quota; i < dated.size(); ++i) {
      const std::string& name = dated[i].second;
      if (keep_file && !keep_file->empty() && *keep_file == name) continue;
      const std::optional<Json> document = read_document(folder / name);
      // Unreadable files, and documents that are not objects, stay for the user.
      if (!document || !document->is_object()) continue;
      if (const auto policy = document->find("retentionPolicy");
          policy != document->end() && *policy == "manual") {
        continue;
      }
      if (const auto snapshot = document->find("researchSnapshot");
          snapshot != document->end() && !foundation::is_empty_value(*snapshot)) {
        continue;
      }
      std::error_code ec;
      fs::remove(folder / name, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        throw RuntimeFailure("Could not delete result " + name + ": " + ec.message());
      }
      if (services_.remove_snapshot) services_.remove_snapshot(folder, name);
      state_db().remove_result_index(name);
    }
  }
}

}  // namespace vexlo::runner

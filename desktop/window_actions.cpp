/*
 * Carries out the window's actions: sign-in, the history folder, fullscreen, chart images and the
 * durable workspace. Each action first passes trusted_window, which compares the address the
 * window shows with the origin given at construction, and only then touches files, dialogs or the
 * store. The workspace store is opened on first use, shared by later calls, and dropped by close
 * or by a recovery. The window pointer and the store each have their own lock, and an atomic flag
 * admits one chart save at a time. Results return as JSON, with cancelled dialogs among them,
 * while refusals and failures are thrown.
 */
#include "desktop/window_actions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/durable_file.h"
#include "common/errors.h"
#include "common/text.h"
#include "desktop/native_auth.h"
#include "desktop/shell_policy.h"
#include "foundation/server/base64.h"
#include "foundation/workspace/archive.h"
#include "foundation/workspace/records.h"
#include "foundation/workspace/snapshots.h"
#include "foundation/workspace/store.h"

extern char** environ;

namespace vexlo::desktop {

namespace fs = std::filesystem;
namespace ws = foundation::workspace;

namespace {

constexpr unsigned char PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view PNG_REQUIRED_MESSAGE = "PNG image required (maximum 24 MiB)";
constexpr std::string_view NO_SIGN_IN_PROFILE = "No native sign-in profile.";
constexpr std::string_view NO_DURABLE_PROFILE = "This window has no durable workspace profile";
constexpr std::string_view NO_WORKSPACE_PROFILE = "No workspace profile";

// Resolves links only as far as the path exists, so a folder that has not been created yet is
// accepted.
std::optional<fs::path> resolved(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  return fs::weakly_canonical(fs::absolute(*folder));
}

// Takes the error number as an argument because cleanup calls made before the throw can overwrite
// errno.
[[noreturn]] void fail_errno(const std::string& what, const fs::path& path, int error) {
  throw RuntimeFailure(what + " " + path.string() + ": " + std::strerror(error));
}

// Runs `program` (looked up on PATH, no shell) with one argument and waits.
int run_and_wait(std::string_view program, const std::string& argument) {
  std::string name(program);
  char* argv[] = {name.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv, environ);
  // Failure to start gives 127 and a child ended by a signal gives 128, so a caller need only test
  // for zero.
  if (spawned != 0) return 127;
  int status = 0;
  // A signal can interrupt the wait while the child still runs; waiting again gets its real status
  // and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Picks the revisions that get a backup without being asked: 1, 20, 40 and so on, but not 21. A
// receipt without an integer revision is never due.
bool receipt_revision_due(const Json& receipt) {
  if (!receipt.is_object() || !receipt.contains("revision") || !receipt["revision"].is_number_integer()) return false;
  const std::int64_t revision = receipt["revision"].get<std::int64_t>();
  return revision == 1 || revision % 20 == 0;
}

}  // namespace

// Turns a suggested name into one plain file name: "Q1 é/3.PNG" becomes "Q1---3.PNG", since the
// space, the accented letter and the slash each give one "-". An empty name becomes ".png". The
// length limit applies before the extension is added, so the result can be four characters longer.
std::string chart_png_name(std::string_view filename) {
  std::string name;
  for (std::size_t i = 0; i < filename.size() && name.size() < PNG_NAME_MAX_CHARS; ++i) {
    const auto byte = static_cast<unsigned char>(filename[i]);
    // One "-" per character: the continuation bytes of a UTF-8 sequence add none.
    if ((byte & 0xC0) == 0x80) continue;
    const bool keep = (byte < 0x80) && (std::isalnum(byte) || byte == '_' || byte == '.' || byte == '-');
    name += keep ? static_cast<char>(byte) : '-';
  }
  // Only this copy is lowered, so an extension typed in capitals counts and keeps its case.
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.ends_with(".png")) name += ".png";
  return name;
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader finds the old contents or the complete new ones. It must be the same folder because a
// rename cannot cross file systems.
void write_private_file(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string hex = random_uuid();
  std::erase(hex, '-');
  const fs::path temporary = folder / (target.filename().string() + "." + hex + ".pending");
  int fd = -1;
  do {
    // O_EXCL refuses a name that already exists, links included, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_errno("Cannot create", temporary, errno);
  // Never returns, since fail_errno throws; the steps below rely on that. Callers pass errno by
  // value before close and unlink can change it.
  const auto discard = [&](const std::string& what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail_errno(what, temporary, error);
  };
  // The umask may not widen or narrow the file: it is the owner's alone.
  if (::fchmod(fd, 0600) != 0) discard("Cannot protect", errno);
  std::string_view pending = bytes;
  while (!pending.empty()) {
    // One call may take only part of the data: with 10 bytes pending and 4 written, the loop goes
    // on with the last 6.
    const ssize_t written = ::write(fd, pending.data(), pending.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      discard("Cannot write", errno);
    }
    pending.remove_prefix(static_cast<std::size_t>(written));
  }
  // Must come before the rename, or a crash could leave the target's name on contents that never
  // reached the disk.
  if (::fsync(fd) != 0) discard("Cannot synchronise", errno);
  if (::close(fd) != 0) {
    // The descriptor is not closed a second time after a failed close, so this path does not go
    // through discard.
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_errno("Cannot close", temporary, error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_errno("Cannot publish", target, error);
  }
  // Flushing the folder makes the rename itself durable. The file is already in place, so a
  // failure here is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

WindowActions::WindowActions(std::string origin_url, std::optional<fs::path> history_directory,
                             std::optional<fs::path> workspace_directory, SignInFunctions sign_in)
    : origin_text_(std::move(origin_url)),
      history_directory_(resolved(history_directory)),
      workspace_directory_(std::move(workspace_directory)),
      sign_in_(std::move(sign_in)) {
  const std::optional<UrlParts> parts = split_url(origin_text_);
  // Without an authority there would be nothing for trusted_window to compare, so construction
  // fails.
  if (!parts || !parts->has_authority) throw InvalidInputError(std::string(LOCAL_ORIGIN_MESSAGE));
  origin_ = *parts;
  // Functions given by the caller win; only the missing ones fall back to the native sign-in.
  if (!sign_in_.restore) {
    sign_in_.restore = [](std::string_view origin, const fs::path& profile, bool interactive) {
      return restore(origin, profile, RestoreOptions{.interactive = interactive});
    };
  }
  if (!sign_in_.sign_out) sign_in_.sign_out = [](const fs::path& profile) { return sign_out(profile); };
}

WindowActions::~WindowActions() { close(); }

void WindowActions::set_window(std::shared_ptr<WindowHandle> window) {
  std::lock_guard guard(window_lock_);
  window_ = std::move(window);
}

std::shared_ptr<WindowHandle> WindowActions::trusted_window() {
  std::shared_ptr<WindowHandle> window;
  {
    // The lock covers only the copy of the pointer. The address is read outside it, and the copy
    // keeps the window alive if set_window replaces it meanwhile.
    std::lock_guard guard(window_lock_);
    window = window_;
  }
  if (!window) throw ForbiddenError(std::string(LOCAL_WINDOW_MESSAGE));
  const std::optional<UrlParts> shown = split_url(window->current_url());
  if (!shown || !shown->has_authority || shown->scheme != origin_.scheme || shown->authority != origin_.authority) {
    throw ForbiddenError(std::string(LOCAL_WINDOW_MESSAGE));
  }
  return window;
}

// ---- Sign-in ----

std::function<Json()> WindowActions::auth_operation(std::string_view name) {
  // The checks run now, but the work waits in the returned function. That function holds its own
  // copies of the callable, the origin and the profile, so it does not use this object when it
  // runs.
  trusted_window();
  if (!workspace_directory_) throw InvalidInputError(std::string(NO_SIGN_IN_PROFILE));
  const fs::path profile = *workspace_directory_;
  if (name == "auth_session" || name == "auth_recover") {
    // Both names restore a session; they differ only in whether the restore may be interactive.
    const bool interactive = name == "auth_recover";
    return [restore = sign_in_.restore, origin = origin_text_, profile, interactive] {
      return restore(origin, profile, interactive);
    };
  }
  if (name == "auth_logout") return [out = sign_in_.sign_out, profile] { return out(profile); };
  throw InvalidInputError("Unknown native sign-in operation.");
}

Json WindowActions::auth_session() { return auth_operation("auth_session")(); }
Json WindowActions::auth_recover() { return auth_operation("auth_recover")(); }
Json WindowActions::auth_logout() { return auth_operation("auth_logout")(); }

// ---- Window ----

Json WindowActions::open_history_folder() {
  trusted_window();
  if (!history_directory_) {
    return Json{{"ok", false}, {"message", "Open the standalone desktop app to manage its history folder."}};
  }
  // The opener needs an existing folder; one that is already there is no error.
  fs::create_directories(*history_directory_);
  // Blocks until the opener exits, and its status is the only sign of failure.
  const int status = run_and_wait(HISTORY_FOLDER_OPENER, history_directory_->string());
  if (status != 0) {
    throw RuntimeFailure("The history folder could not be opened (" + std::string(HISTORY_FOLDER_OPENER) +
                         " exited with status " + std::to_string(status) + ").");
  }
  return Json{{"ok", true}};
}

Json WindowActions::toggle_fullscreen() {
  trusted_window()->toggle_fullscreen();
  return Json{{"ok", true}};
}

Json WindowActions::save_chart_png(const Json& data_url, std::string_view filename) {
  const std::shared_ptr<WindowHandle> window = trusted_window();
  if (!data_url.is_string()) throw InvalidInputError(std::string(PNG_REQUIRED_MESSAGE));
  // A reference into data_url, which avoids copying a text that may be many megabytes long.
  const std::string& text = data_url.get_ref<const std::string&>();
  // Characters, not bytes; counting code points is needed only past the byte limit.
  if (!text.starts_with(PNG_DATA_PREFIX) ||
      (text.size() > PNG_DATA_URL_MAX_CHARS && text::length(text) > PNG_DATA_URL_MAX_CHARS)) {
    throw InvalidInputError(std::string(PNG_REQUIRED_MESSAGE));
  }
  const std::optional<std::string> bytes =
      foundation::base64_decode(std::string_view(text).substr(text.find(',') + 1));
  if (!bytes) throw InvalidInputError("Invalid Base64 image data");
  // The size is tested first so that the comparison never reads past the end of a short payload.
  if (bytes->size() < sizeof PNG_SIGNATURE || std::memcmp(bytes->data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) {
    throw InvalidInputError("Invalid PNG");
  }
  const std::string suggested = chart_png_name(filename);
  bool idle = false;
  // Only the caller that turns the flag from false to true goes on; a second save while the dialog
  // is open is told it is busy.
  if (!saving_.compare_exchange_strong(idle, true)) return Json{{"ok", false}, {"busy", true}};
  // Made only after the flag is won, so a busy caller cannot clear it. It resets the flag on every
  // way out: saved, cancelled or thrown.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{saving_};
  const std::optional<fs::path> chosen =
      window->file_dialog(FileDialogKind::Save, suggested, {std::string(PNG_FILTER)});
  if (!chosen) return Json{{"ok", false}, {"cancelled", true}};
  write_file_atomic(*chosen, *bytes);
  return Json{{"ok", true}, {"filename", chosen->filename().string()}};
}

// ---- Workspace ----

const fs::path& WindowActions::workspace_profile(std::string_view missing_message) {
  if (!workspace_directory_) throw InvalidInputError(std::string(missing_message));
  return *workspace_directory_;
}

std::shared_ptr<ws::WorkspaceStore> WindowActions::workspaces() {
  trusted_window();
  const fs::path& folder = workspace_profile(NO_DURABLE_PROFILE);
  // Held across the opening, so two first callers cannot each open a store on the same folder.
  std::lock_guard guard(workspace_lock_);
  // A failed opening remembers nothing: the next call tries again.
  if (!workspace_store_) workspace_store_ = std::make_shared<ws::WorkspaceStore>(folder);
  return workspace_store_;
}

Json WindowActions::workspace_load() { return workspaces()->load().to_json(); }

Json WindowActions::workspace_commit(const Json& operation) {
  const std::shared_ptr<ws::WorkspaceStore> store = workspaces();
  Json receipt = store->commit(operation);
  // Only a JSON true asks for a backup; 1 or "true" does not.
  const bool checkpoint = operation.is_object() && operation.contains("checkpoint") &&
                          operation["checkpoint"].is_boolean() && operation["checkpoint"].get<bool>();
  // The backup follows the commit because it takes the receipt. Its failure becomes a field on
  // that receipt, so the page is not told that a stored commit failed.
  if (checkpoint || receipt_revision_due(receipt)) {
    try {
      receipt["backup"] = ws::backup(*store, receipt);
    } catch (const std::exception&) {
      // The commit stands; only its recovery snapshot is missing.
      receipt["backupWarning"] = std::string(BACKUP_WARNING);
    }
  }
  return receipt;
}

Json WindowActions::workspace_export(const std::optional<Json>& records) {
  const std::shared_ptr<WindowHandle> window = trusted_window();
  // Given records are validated without opening the store.
  const std::string archive = records ? ws::project_bytes(*records) : ws::export_project(*workspaces());
  const std::optional<fs::path> chosen =
      window->file_dialog(FileDialogKind::Save, std::string(PROJECT_SUGGESTED_NAME), {std::string(PROJECT_FILTER)});
  if (!chosen) return Json{{"cancelled", true}};
  write_private_file(*chosen, archive);
  return Json{{"saved", true}, {"filename", chosen->filename().string()}, {"bytes", archive.size()}};
}

Json WindowActions::workspace_import(const std::string& operation_id, std::int64_t expected_revision) {
  // Comes before the dialog, so a window without a workspace profile fails without asking for a
  // file.
  const std::shared_ptr<ws::WorkspaceStore> store = workspaces();
  const std::shared_ptr<WindowHandle> window = trusted_window();
  const std::optional<fs::path> chosen = window->file_dialog(FileDialogKind::Open, "", {std::string(PROJECT_FILTER)});
  if (!chosen) return Json{{"cancelled", true}};
  // Measured before anything is read, and the read stops one byte past the
  // limit should the file grow meanwhile.
  if (fs::file_size(*chosen) > ws::MAX_BYTES) throw InvalidInputError("Project exceeds 16 MiB");
  std::ifstream in(*chosen, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot read " + chosen->string());
  std::string archive;
  // The extra byte tells a full file from an oversized one: a file of exactly MAX_BYTES reads that
  // many and passes, a longer one fills the buffer and is refused below.
  archive.resize(ws::MAX_BYTES + 1);
  in.read(archive.data(), static_cast<std::streamsize>(archive.size()));
  archive.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only the bad
  // bit means a read error.
  if (in.bad()) throw RuntimeFailure("Cannot read " + chosen->string());
  if (archive.size() > ws::MAX_BYTES) throw InvalidInputError("Project exceeds 16 MiB");
  return ws::import_project(*store, archive, operation_id, expected_revision);
}

Json WindowActions::workspace_recovery_options() {
  trusted_window();
  // Goes by the folder alone, so the options can be listed even when the store does not open.
  return ws::recovery_options(workspace_profile(NO_WORKSPACE_PROFILE));
}

Json WindowActions::workspace_recover(const std::string& name) {
  trusted_window();
  const fs::path& folder = workspace_profile(NO_WORKSPACE_PROFILE);
  // Held until the recovery returns, so workspaces() cannot reopen the store halfway through. The
  // next call that needs it opens a new one on the folder.
  std::lock_guard guard(workspace_lock_);
  // The recovery needs every store closed; a failed one leaves it closed too.
  if (workspace_store_) {
    workspace_store_->close();
    workspace_store_.reset();
  }
  return ws::recover(folder, name);
}

// Can be called more than once, and the destructor calls it again: with no store open it does
// nothing.
void WindowActions::close() {
  std::lock_guard guard(workspace_lock_);
  if (workspace_store_) {
    workspace_store_->close();
    workspace_store_.reset();
  }
}

}  // namespace vexlo::desktop

#pragma once
// The native operations the page in the application window may call: its
// workspace document (load, commit, export, import, recovery), saving a chart
// picture, opening the history folder, full screen, and the saved sign-in.
// Every operation first checks that the window shows the application's local
// origin; no operation takes a file-system path from the page: files are
// chosen by the user in the window's own save and open panels.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "desktop/url_parts.h"

namespace vexlo::foundation::workspace {
class WorkspaceStore;
}

namespace vexlo::desktop {

inline constexpr std::size_t PNG_DATA_URL_MAX_CHARS = 33554432;
inline constexpr std::string_view PNG_DATA_PREFIX = "data:image/png;base64,";
inline constexpr std::size_t PNG_NAME_MAX_CHARS = 120;
inline constexpr std::string_view PNG_FILTER = "PNG image (*.png)";
inline constexpr std::string_view PROJECT_FILTER = "Vexlo project (*.vexlo)";
inline constexpr std::string_view PROJECT_SUGGESTED_NAME = "Vexlo workspace.vexlo";
inline constexpr std::string_view HISTORY_FOLDER_OPENER = "xdg-open";

inline constexpr std::string_view LOCAL_WINDOW_MESSAGE = "Local chart window required";
inline constexpr std::string_view BACKUP_WARNING =
    "Workspace saved, but recovery snapshot could not be written.";

enum class FileDialogKind { Save, Open };

// What the window actions need of the window that shows the page.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // The URL the window shows, or empty text.
  virtual std::string current_url() = 0;
  virtual void toggle_fullscreen() = 0;
  // A modal panel: the chosen path, or nothing when the user cancelled. An
  // open panel chooses exactly one file; the suggested name is for saving.
  virtual std::optional<std::filesystem::path> file_dialog(FileDialogKind kind, const std::string& suggested_name,
                                                           const std::vector<std::string>& filters) = 0;
};

// Sign-in collaborators, replaceable for the shell's self-test.
struct SignInFunctions {
  std::function<Json(std::string_view origin, const std::filesystem::path& profile, bool interactive)> restore{};
  std::function<Json(const std::filesystem::path& profile)> sign_out{};
};

class WindowActions {
 public:
  // `origin_url` is the server's "http://127.0.0.1:<port>"; the history folder
  // is the data root's "data/backfills", the workspace folder its "state".
  explicit WindowActions(std::string origin_url, std::optional<std::filesystem::path> history_directory = std::nullopt,
                         std::optional<std::filesystem::path> workspace_directory = std::nullopt,
                         SignInFunctions sign_in = {});
  ~WindowActions();
  WindowActions(const WindowActions&) = delete;
  WindowActions& operator=(const WindowActions&) = delete;

  // The owner sets the handle after construction; until then every operation
  // is refused.
  void set_window(std::shared_ptr<WindowHandle> window);

  Json auth_session();
  Json auth_recover();
  Json auth_logout();
  // The named sign-in operation, checked now and run later (the shell runs it
  // on a thread of its own).
  std::function<Json()> auth_operation(std::string_view name);

  Json open_history_folder();
  Json toggle_fullscreen();
  Json save_chart_png(const Json& data_url, std::string_view filename);

  Json workspace_load();
  Json workspace_commit(const Json& operation);
  Json workspace_export(const std::optional<Json>& records = std::nullopt);
  Json workspace_import(const std::string& operation_id, std::int64_t expected_revision);
  Json workspace_recovery_options();
  Json workspace_recover(const std::string& name);

  // Closes the workspace store when one is open (the shell at shutdown).
  void close();

 private:
  std::shared_ptr<WindowHandle> trusted_window();
  std::shared_ptr<foundation::workspace::WorkspaceStore> workspaces();
  const std::filesystem::path& workspace_profile(std::string_view missing_message);

  std::string origin_text_;
  UrlParts origin_;
  std::optional<std::filesystem::path> history_directory_;
  std::optional<std::filesystem::path> workspace_directory_;
  SignInFunctions sign_in_;
  std::mutex window_lock_;
  std::shared_ptr<WindowHandle> window_;
  // One PNG save at a time, only ever tried. A flag rather than a mutex: a
  // modal panel runs a nested main loop, so the second save may come from the
  // very thread that holds the first.
  std::atomic<bool> saving_{false};
  std::mutex workspace_lock_;
  // Shared, so that a recovery closing it never leaves a caller a dangling store.
  std::shared_ptr<foundation::workspace::WorkspaceStore> workspace_store_;
};

// The suggested file name of a chart picture: characters other than ASCII
// letters, digits, "_", "." and "-" become "-", cut to 120, ".png" appended
// unless it ends so in any case.
std::string chart_png_name(std::string_view filename);

// Writes `bytes` over `target` through an exclusive owner-only temporary file
// "<name>.<32 hex>.pending" beside it: never a partial file at `target`.
void write_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vexlo::desktop

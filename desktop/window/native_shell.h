#pragma once
// The application window on Linux: one GTK window with one web view on the
// profile's own persistent website data, the script bridge between the page
// and the window actions, save-before-close, renderer recovery, sleep and
// wake, and the alert notifications. No GTK or WebKit types in this header.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/application_files.h"
#include "common/json.h"
#include "desktop/webkit_profile.h"

namespace vexlo::desktop {

inline constexpr int WINDOW_WIDTH = 1360;
inline constexpr int WINDOW_HEIGHT = 900;
inline constexpr int WINDOW_MIN_WIDTH = 800;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
inline constexpr std::size_t NOTICE_MAX_CHARS = 4000;
inline constexpr std::string_view NOTICE_TITLE = "Vexlo workspace remains open";
inline constexpr std::string_view PANEL_TITLE = "Vexlo";
inline constexpr std::string_view RECOVERY_TITLE = "Vexlo display stopped";
inline constexpr std::string_view RECOVERY_TEXT =
    "Reopen your last saved workspace to restore the display. Changes that had not finished saving may be "
    "unavailable. Completed downloads, saved runs and alert history are retained. No pending chat request will be "
    "resent by this recovery.";
inline constexpr std::string_view UPDATE_PENDING_NOTICE =
    "Vexlo is saving for an update. Wait for this step to finish before reloading.";
inline constexpr std::string_view REFUSAL_TITLE = "Workspace could not be reopened";
// Where logind's sleep signal is listened for; tests point it at a private bus.
inline constexpr std::string_view LOGIND_BUS_VARIABLE = "VEXLO_LOGIND_BUS_ADDRESS";
// How long the first page may take to load before it is stopped.
inline constexpr double FIRST_LOAD_TIMEOUT_SECONDS = 30;

struct UpdaterDeployment;

// What a test program plays in place of the person at the window. The
// workbench executable never has one: a script it runs in the trusted origin
// would hold the whole bridge.
class ShellTestHook {
 public:
  virtual ~ShellTestHook() = default;
  // A dialog the window would have shown ({"dialog": kind, "title", "text",
  // ...}); instead of showing it, the window takes the dialog's default answer.
  virtual void record_dialog(const Json& dialog) = 0;
  // Run in each page of the origin once it has loaded.
  virtual std::optional<std::string> page_script() = 0;
  // The answer of the next file panel; none is a cancel.
  virtual std::optional<std::filesystem::path> next_file() = 0;
};

struct ShellOptions {
  std::string title = "Vexlo Quant";
  std::optional<std::string> update_token{};
  std::function<void()> backend_shutdown{};
  // The installed build the updater checks instead of the running program's,
  // and the deployment it is checked against instead of the build's own.
  // Only a program that embeds the shell sets them; the executable never does.
  std::optional<std::filesystem::path> update_app_path{};
  std::shared_ptr<const UpdaterDeployment> update_deployment{};
  // None in the workbench executable: dialogs are shown to the user.
  std::shared_ptr<ShellTestHook> test_hook{};
};

// Runs the window until it has closed; WebKitProfileError before any window
// exists when the origin or the profile's web view cannot be established.
void run_native_shell(const std::string& url, const std::filesystem::path& data_root, const ProfileRecord& record,
                      const ShellOptions& options = {});

// Whether a display for the window can be opened (initialises the toolkit once).
bool native_display_available();

// The modal "Workspace could not be reopened" alert (recorded by a test hook
// instead); false without a display.
bool show_refusal_alert(const std::string& message, const std::shared_ptr<ShellTestHook>& test_hook = nullptr);

// The window lives in a module of its own, beside the libraries under the
// application root, which the workbench opens only when a window is wanted:
// its other modes (the worker children above all, started for every run) then
// never load the toolkit and the web engine.
inline constexpr std::string_view WINDOW_MODULE_PATH = application_files::WINDOW_MODULE;
inline constexpr std::string_view WINDOW_MODULE_ENTRY = "vexlo_window_functions";

struct WindowFunctions {
  void (*run_native_shell)(const std::string& url, const std::filesystem::path& data_root,
                           const ProfileRecord& record, const ShellOptions& options);
  bool (*native_display_available)();
  bool (*show_refusal_alert)(const std::string& message, const std::shared_ptr<ShellTestHook>& test_hook);
};

}  // namespace vexlo::desktop

// The module's entry, found by name (WINDOW_MODULE_ENTRY).
extern "C" const vexlo::desktop::WindowFunctions* vexlo_window_functions();

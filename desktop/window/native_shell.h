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
// A folder where a test reads the window's dialogs (dialogs.jsonl) and
// answers its file panels (next-file); unset in normal use.
inline constexpr std::string_view SHELL_TEST_VARIABLE = "VEXLO_SHELL_TEST_DIR";

struct UpdaterDeployment;

struct ShellOptions {
  std::string title = "Vexlo Quant";
  std::optional<std::string> update_token{};
  std::function<void()> backend_shutdown{};
  // The installed build the updater checks instead of the running program's,
  // and the deployment it is checked against instead of the build's own.
  // Only a program that embeds the shell sets them; the executable never does.
  std::optional<std::filesystem::path> update_app_path{};
  std::shared_ptr<const UpdaterDeployment> update_deployment{};
};

// Runs the window until it has closed; WebKitProfileError before any window
// exists when the origin or the profile's web view cannot be established.
void run_native_shell(const std::string& url, const std::filesystem::path& data_root, const ProfileRecord& record,
                      const ShellOptions& options = {});

// Whether a display for the window can be opened (initialises the toolkit once).
bool native_display_available();

// The modal "Workspace could not be reopened" alert; false without a display.
bool show_refusal_alert(const std::string& message);

}  // namespace vexlo::desktop

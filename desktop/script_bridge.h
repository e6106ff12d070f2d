#pragma once
// The script bridge between the page and the native window, without the
// window: reading one posted message, answering it by its id, and the page
// scripts the window injects or evaluates (the page-side API, save requests,
// power and alert events, replies). The window layer checks the frame first
// and evaluates what this module hands back; everything here runs on the
// window's main thread.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::desktop {

class WindowActions;
class SaveTransitionController;

inline constexpr std::size_t BRIDGE_MAX_CHARS = 41943040;
inline constexpr std::size_t BRIDGE_ID_MAX_CHARS = 128;
inline constexpr std::string_view BRIDGE_HANDLER = "vexlo";

// In page order; the page-side API publishes them in this order.
inline constexpr std::array<std::string_view, 16> ACTIONS = {
    "workspace_load",
    "workspace_commit",
    "workspace_export",
    "workspace_import",
    "workspace_recovery_options",
    "workspace_recover",
    "toggle_fullscreen",
    "save_chart_png",
    "open_history_folder",
    "alert_notification_status",
    "alert_notification_permission",
    "auth_session",
    "auth_recover",
    "auth_logout",
    "native_update_status",
    "native_update_check",
};

inline constexpr std::string_view CLOSE_READY = "close-ready";
inline constexpr std::string_view UPDATE_SAVE_READY = "update-save-ready";

inline constexpr std::string_view REQUEST_TOO_LONG_MESSAGE = "Native request exceeds limit";
inline constexpr std::string_view INVALID_REQUEST_MESSAGE = "Invalid native request";
inline constexpr std::string_view UNSUPPORTED_ACTION_MESSAGE = "Unsupported native action";
inline constexpr std::string_view UPDATE_ARGUMENTS_MESSAGE = "Update controls take no arguments.";
inline constexpr std::string_view SIGN_IN_ARGUMENTS_MESSAGE = "Sign-in controls take no arguments.";
inline constexpr std::string_view NOTIFICATION_ARGUMENTS_MESSAGE = "Notification controls take no arguments.";
inline constexpr std::string_view UNSUPPORTED_RECOVERY_MESSAGE = "Unsupported recovery notification";
inline constexpr std::string_view UPDATES_DISABLED_REASON = "Updates are not enabled in this development build.";
inline constexpr std::string_view UNLOCK_SCRIPT = "document.documentElement.inert=false;true";

// What one message may reach. Empty update_acknowledge: no update handshake.
struct BridgeServices {
  WindowActions* actions = nullptr;
  SaveTransitionController* transitions = nullptr;
  std::function<void(const std::string& token, bool saved)> update_acknowledge{};
  std::function<Json()> notification_status;
  std::function<Json()> notification_permission;
  std::function<Json()> update_status;
  std::function<Json()> update_check;
  // Hands {"ok": ..., ...} to the page for this id.
  std::function<void(const Json& id, const Json& reply)> deliver;
  // Runs the operation on a thread of its own that does not keep the process alive.
  std::function<void(std::function<void()>)> background;
  // Runs the operation on the main thread, on a later turn.
  std::function<void(std::function<void()>)> post;
  // Whether the view shows a page on the trusted origin.
  std::function<bool()> on_origin;
};

class ScriptBridge {
 public:
  explicit ScriptBridge(BridgeServices services) : services_(std::move(services)) {}
  // One message's text from a trusted main frame.
  void receive(std::string_view text);

 private:
  Json dispatch(const std::string& method, const Json& args);
  void sign_in(const Json& id, const std::string& method);

  BridgeServices services_;
};

// The update status of a build whose updater stays disabled.
Json disabled_update_status();
Json disabled_update_check();

// The page-side script for the origin. `message_key` is prefixed to every
// message it posts: only this script (injected into the top frame) holds it,
// so the window drops a subframe's message even where the web view reports
// no frame with it.
std::string bridge_script(std::string_view origin, bool native_auth, std::string_view message_key);
// Asks the page to save and answers `method` with `token`; `inert` first
// makes the page take no input (the update save).
std::string save_script(std::string_view message_key, std::string_view token, std::string_view method, bool inert);
std::string reply_script(const Json& id, const Json& reply);
// Dispatches "vexlo:<kind>" on the page's window and every frame on the
// origin, depth first; UNSUPPORTED_RECOVERY_MESSAGE for a kind other than
// "suspend" or "resume".
std::string recovery_event_script(std::string_view origin, std::string_view kind);
std::string alert_open_script(const Json& payload);

}  // namespace vexlo::desktop

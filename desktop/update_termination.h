#pragma once
// The save-then-restart handshake before the updater may install and relaunch
// (or the window close while updates are on): a restart lease from the
// server's update gate, which refuses while background work runs; the page's
// save; the lease checked again; then a short approval. Every failure releases
// the lease, unlocks the page, completes the caller with false and tells the
// user why. All state lives on the shell's main thread; the gate calls run
// through `background` and come back through `dispatch`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "desktop/loopback_client.h"

namespace vexlo::desktop {

inline constexpr double FENCE_CALL_SECONDS = 3;
inline constexpr std::size_t FENCE_ANSWER_LIMIT = 4096;
inline constexpr std::size_t FENCE_TOKEN_MIN_CHARS = 32;
inline constexpr std::size_t FENCE_TOKEN_MAX_CHARS = 128;
inline constexpr double HANDSHAKE_SECONDS = 15;
inline constexpr double APPROVAL_SECONDS = 10;

inline constexpr std::string_view LOCAL_BACKEND_MESSAGE = "Exact local backend origin required";
inline constexpr std::string_view RESTART_CAPABILITY_MESSAGE = "Native restart capability unavailable";
inline constexpr std::string_view RESTART_RESPONSE_MESSAGE = "Invalid restart response";

inline constexpr std::string_view HANDSHAKE_TIMEOUT_MESSAGE = "Update preparation did not finish. Vexlo remains open.";
inline constexpr std::string_view WORK_ACTIVE_MESSAGE =
    "Finish the current backtest, download or AI request, then check for updates again.";
inline constexpr std::string_view SAVE_FAILED_MESSAGE = "Your workspace could not be saved. Vexlo remains open.";
inline constexpr std::string_view SAVE_NOT_ACKNOWLEDGED_MESSAGE =
    "Workspace saving was not acknowledged. Resolve the save error before updating.";
inline constexpr std::string_view LEASE_EXPIRED_MESSAGE =
    "Restart preparation expired. Your workspace remains open; check for updates again.";
inline constexpr std::string_view DISPLAY_STOPPED_MESSAGE =
    "The display stopped before saving completed. Reopen your saved workspace before updating.";
inline constexpr std::string_view INSTALL_INTERRUPTED_MESSAGE =
    "The update was interrupted. Your current version remains open.";
inline constexpr std::string_view CONTINUE_FAILED_MESSAGE = "The update could not continue. Vexlo remains open.";

// The update gate of the server child on its loopback origin.
class BackendFence {
 public:
  using Transport = std::function<std::optional<LoopbackAnswer>(int port, const LoopbackRequest& request)>;

  // RuntimeFailure LOCAL_BACKEND_MESSAGE for anything but "http://127.0.0.1:<port>"
  // spelled exactly so; RESTART_CAPABILITY_MESSAGE for a token outside 32..128 characters.
  BackendFence(std::string_view origin, std::string token, Transport transport = loopback_request);

  // The gate's answer map for {"action", "lease"}; RuntimeFailure when the
  // gate cannot be reached, answers an error status, more than 4096 bytes or
  // anything but a JSON object.
  Json call(std::string_view action, std::string_view lease) const;

  int port() const { return port_; }

 private:
  int port_ = 0;
  std::string token_;
  Transport transport_;
};

struct TerminationOperations {
  // The gate call (BackendFence::call); throws on failure.
  std::function<Json(const std::string& action, const std::string& lease)> fence;
  // Asks the page to save and to answer with the identity; a throw is a failed save.
  std::function<void(const std::string& identity)> send_save;
  std::function<void()> unlock;
  std::function<void(double seconds, std::function<void()> operation)> schedule;
  std::function<void(std::function<void()> operation)> dispatch;
  std::function<void(const std::string& message)> notify;
  // Off the main thread; default a detached thread of its own.
  std::function<void(std::function<void()> operation)> background{};
  // Monotonic seconds; default the steady clock.
  std::function<double()> clock{};
  // A fresh lease identity; default 32 hex digits of a random UUID.
  std::function<std::string()> new_identity{};
};

class UpdateTermination {
 public:
  using Completion = std::function<void(bool saved)>;

  explicit UpdateTermination(TerminationOperations operations);
  ~UpdateTermination();
  UpdateTermination(const UpdateTermination&) = delete;
  UpdateTermination& operator=(const UpdateTermination&) = delete;

  // True while not closed and inside the approval window.
  bool approved() const;
  // Whether a handshake is in progress.
  bool pending() const;
  // False, changing nothing, while closed or while a handshake is pending.
  bool request(Completion completion);
  void acknowledge(const std::string& identity, bool saved);
  void release(const std::string& identity);
  void fail(const std::string& identity, std::string_view message);
  void renderer_lost();
  void installation_aborted();
  // Ends everything for good: the pending handshake is dropped without a completion or gate call.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexlo::desktop

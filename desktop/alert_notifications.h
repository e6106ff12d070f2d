#pragma once
// Alert events as desktop notifications, in the supervisor beside the window:
// a thread drains the alert store's "macos" outbox once a second, hands each
// entry to the notification center and reports the outcome back to the store;
// a click marks the delivery opened and tells the window. The store is the
// one the server child writes (state/oxle-alerts), shared through SQLite's
// locking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::desktop {

inline constexpr std::string_view ALERT_STORE_FOLDER = "oxle-alerts";
inline constexpr std::string_view NATIVE_CHANNEL = "macos";
inline constexpr std::string_view NOTIFICATION_ID_PREFIX = "vexlo-alert-";
inline constexpr std::string_view NOTIFICATION_THREAD_NAME = "vexlo-alert-notifications";
inline constexpr std::size_t NOTIFICATION_TITLE_MAX_CHARS = 128;
inline constexpr std::size_t NOTIFICATION_ERROR_MAX_CHARS = 512;
inline constexpr std::int64_t NOTIFICATION_DELAY_MS = 60000;
inline constexpr int DELIVERIES_PER_PASS = 8;
inline constexpr double PASS_SECONDS = 1;
inline constexpr double ACKNOWLEDGE_SECONDS = 5;
inline constexpr double ACKNOWLEDGE_SLICE_SECONDS = 0.1;
inline constexpr double SETTINGS_REFRESH_SECONDS = 10;
inline constexpr double CLOSE_WAIT_SECONDS = 2;

inline constexpr std::string_view NOT_AUTHORIZED_MESSAGE = "Mac notifications are not authorized.";
inline constexpr std::string_view ACKNOWLEDGE_TIMEOUT_MESSAGE =
    "Mac notification acknowledgment timed out; delivery may be uncertain.";
inline constexpr std::string_view NOTIFICATIONS_UNAVAILABLE_MESSAGE =
    "Native notifications are unavailable in this build.";

struct NotificationContent {
  std::string identifier;  // NOTIFICATION_ID_PREFIX + eventId, the same for every retry
  std::string title;
  std::string body;  // two lines
  bool sound = false;
  Json user_info;  // exactly {alertId, eventId}

  Json to_json() const;
};

NotificationContent content_for(const Json& event, std::int64_t now_ms);

// "authorized", "provisional" and "ephemeral" may deliver.
bool deliverable(std::string_view authorization);

// What the service needs of a notification center.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // {available, status, error, applicationName, and the settings entries}.
  virtual Json status() = 0;
  // Never blocks: the future completes with the identifier once the center
  // accepted the notification, or fails with its error.
  virtual std::future<std::string> submit(const NotificationContent& content) = 0;
  virtual Json request_permission() = 0;
  virtual bool offers_refresh() const { return false; }
  // Asks, without waiting, for the current authorization and settings.
  virtual void refresh() {}
};

struct NotificationServiceOptions {
  std::function<void(const Json& payload)> on_open{};
  // Replaces the adapter; when none is given, make_center builds it (by
  // default the session bus adapter), handing it the service's opened.
  std::shared_ptr<NotificationCenter> center{};
  std::function<std::shared_ptr<NotificationCenter>(std::function<void(const Json&)> opened)> make_center{};
  std::function<std::int64_t()> clock{};  // wall-clock ms; default the system clock
};

class AlertNotificationService {
 public:
  // Opens the store first (its failure fails construction); a center that
  // cannot be made leaves the service without one, reporting why.
  explicit AlertNotificationService(const std::filesystem::path& store_directory,
                                    NotificationServiceOptions options = {});
  ~AlertNotificationService();
  AlertNotificationService(const AlertNotificationService&) = delete;
  AlertNotificationService& operator=(const AlertNotificationService&) = delete;

  Json status();
  Json request_permission();
  void opened(const Json& payload);
  void tick();
  void start();
  // Stops the thread, waiting at most CLOSE_WAIT_SECONDS.
  void close();
  void power_event(std::string_view kind);

  std::optional<std::string> error() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vexlo::desktop

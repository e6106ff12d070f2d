#pragma once
// The notification center on the freedesktop Notifications service of the
// session bus. Every bus call is asynchronous on the adapter's own thread, so
// submit never blocks (it runs inside the alert store's write transaction).
// A notification server on the bus counts as "authorized", none as
// "not-determined"; there is no permission prompt, so request_permission
// only checks again.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop/alert_notifications.h"

namespace vexlo::desktop {

inline constexpr std::string_view NOTIFICATIONS_BUS_NAME = "org.freedesktop.Notifications";
inline constexpr std::string_view NOTIFICATIONS_OBJECT_PATH = "/org/freedesktop/Notifications";
inline constexpr std::string_view NOTIFICATION_IDENTIFIER_HINT = "x-vexlo-identifier";
inline constexpr std::string_view NOTIFICATION_SOUND_NAME = "message-new-instant";

// `on_open` receives the {alertId, eventId} of a clicked notification, on the
// adapter's thread. `bus_address` replaces the session bus (tests use a
// private one). RuntimeFailure when no bus can be reached.
std::shared_ptr<NotificationCenter> make_session_bus_center(std::function<void(const Json&)> on_open,
                                                            std::optional<std::string> bus_address = std::nullopt);

}  // namespace vexlo::desktop

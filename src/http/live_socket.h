#pragma once
// The live socket "/api/live/socket": a WebSocket from the local origin only.
// Upgrades pass no layer, so it checks Host and Origin before accepting (a
// refusal answers the upgrade with 403) and the token of the client's first
// message after (1008). It then pushes the newest live view of one market,
// the current view again after ten quiet seconds, until the client sends
// anything more or leaves; the view lease is released on every path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vexlo::http {

class Application;
class Router;
class Request;

inline constexpr std::size_t MAX_SUBSCRIPTION_CHARS = 4096;
inline constexpr std::chrono::seconds FIRST_MESSAGE_WAIT{5};
inline constexpr std::chrono::seconds KEEP_ALIVE_WAIT{10};
inline constexpr std::chrono::microseconds VIEW_PAUSE{16'667};  // at most about 60 views a second
inline constexpr std::string_view STREAM_UNAVAILABLE = "Public stream unavailable";
inline constexpr std::string_view INVALID_SUBSCRIPTION = "Invalid subscription";

// Host names 127.0.0.1 or localhost, and Origin exactly "http://" + Host.
bool local_socket_upgrade(const Request& upgrade);
// Views encoded to text by all live sockets of the process so far (one
// encoding per view, however many sockets show it).
std::uint64_t live_view_encodings() noexcept;
// The failure's class name, for the "unavailable" refusals.
std::string failure_kind(const std::exception& failure);

void add_live_socket_route(Router& router, Application& app);

}  // namespace vexlo::http

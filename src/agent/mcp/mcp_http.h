#pragma once
// A plain HTTP/1.1 client for one loopback request at a time: the tool
// facade's road to the owner's server. It speaks only to 127.0.0.1, reads no
// proxy settings, follows no redirect, waits a bounded time on connecting and
// on each read and reads a bounded body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace vexlo::agent::mcp {

inline constexpr std::chrono::milliseconds HTTP_TIMEOUT{10'000};
// The status line and headers of a reply.
inline constexpr std::size_t MAX_REPLY_HEAD = 65'536;

// Any failure of the forwarding road; its text never reaches the agent.
class ForwardingFailure : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// The client's redirect handler: every redirect is a failure.
struct NoRedirect {
  [[noreturn]] static void redirect_request(int status);
};

// A server base address admitted by the facade: scheme http, host exactly
// 127.0.0.1, any port, no user information, path empty or "/", no query or
// fragment.
struct LoopbackBase {
  std::uint16_t port = 80;
  std::string host;  // the Host header: "127.0.0.1" or "127.0.0.1:PORT" as written
};
std::optional<LoopbackBase> parse_loopback_base(std::string_view url);

struct LoopbackPost {
  LoopbackBase base;
  std::string target;  // the request path, "/..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = HTTP_TIMEOUT;
  std::size_t max_body = 10'485'760;
};

// Sends the POST on a fresh connection and returns the reply body of a 2xx
// status. Throws ForwardingFailure for every other outcome: no connection,
// time-out, a redirect, another status, malformed framing, a body past
// `max_body` (of which at most one byte more is read).
std::string post_loopback(const LoopbackPost& request);

}  // namespace vexlo::agent::mcp

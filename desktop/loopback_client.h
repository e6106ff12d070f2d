#pragma once
// A small plain-HTTP client for the supervisor's own server on 127.0.0.1:
// one request per connection, a time-out over the whole exchange, redirects
// never followed (a 3xx is just a status), and the answer read with a limit one
// byte above what the caller allows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo::desktop {

inline constexpr std::size_t LOOPBACK_ANSWER_LIMIT = 1 << 20;

struct LoopbackAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool over_limit = false;  // more than `limit` bytes arrived; body holds limit + 1
};

struct LoopbackRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 0.2;
  std::size_t limit = LOOPBACK_ANSWER_LIMIT;
};

// None on a connection error, a time-out or an unreadable answer.
std::optional<LoopbackAnswer> loopback_request(int port, const LoopbackRequest& request);

}  // namespace vexlo::desktop

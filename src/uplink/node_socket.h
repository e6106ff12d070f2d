#pragma once
// The node's WebSocket connection to the service, beside the live feeds'
// client because it needs what that one leaves out: extra handshake headers,
// plain ws to a loopback host, a 16 MiB read limit, our own keep-alive pings,
// the close code and reason, the HTTP status of a refused handshake, and sends
// from several tasks at once. A connection belongs to the loop it was opened
// on; every call is made on that loop's thread. The Beast machinery stays in
// the .cpp.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace vexlo::uplink {

// Close codes this side reports for endings that brought no close frame.
inline constexpr std::int64_t CLOSE_ABNORMAL = 1006;
inline constexpr std::int64_t CLOSE_TOO_BIG = 1009;
inline constexpr std::int64_t CLOSE_PING_TIMEOUT = 1011;

// One whole received message.
struct NodeFrame {
  std::string data;
  bool binary = false;
};

// The connection ended other than by a close frame with code 1000 or 1001:
// another close code, a lost connection, a missed pong, an oversized message.
// Every later send fails with it too.
class NodeSocketClosed : public RuntimeFailure {
 public:
  NodeSocketClosed(const std::string& message, std::optional<std::int64_t> code, std::optional<std::string> reason)
      : RuntimeFailure(message), close_code(code), close_reason(std::move(reason)) {}
  std::optional<std::int64_t> close_code;
  std::optional<std::string> close_reason;
};

// The server answered the opening handshake with another status than 101.
class NodeHandshakeRefused : public RuntimeFailure {
 public:
  NodeHandshakeRefused(const std::string& message, int status) : RuntimeFailure(message), status(status) {}
  int status;
};

class NodeConnection {
 public:
  virtual ~NodeConnection() = default;
  // Sends one text message whole; concurrent sends queue up. NodeSocketClosed
  // once the connection is closed.
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  // The next message in order; nothing after a close frame with code 1000 or
  // 1001 (a normal end). NodeSocketClosed for every other ending. One receive
  // at a time.
  virtual boost::asio::awaitable<std::optional<NodeFrame>> receive() = 0;
  // Of the close frame that ended the connection normally; absent without one.
  virtual std::optional<std::int64_t> close_code() const = 0;
  virtual std::optional<std::string> close_reason() const = 0;
  // Closes the connection (a closing handshake when nothing else is being
  // written, else at once); later sends fail. Safe to call more than once.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct NodeSocketOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::chrono::steady_clock::duration open_timeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(20);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(20);
  std::size_t max_message_bytes = std::size_t{16} * 1024 * 1024;
  // Replaces the system trust store for wss (tests only).
  std::optional<std::string> trust_root_file;
};

// Opens `url` (ws:// or wss://, already checked by the caller): a direct
// connection, the TLS of the network layer for wss (chain, host name, SNI),
// no compression offered. NodeHandshakeRefused for a refused upgrade,
// RuntimeFailure for every other failed opening.
using NodeConnect =
    std::function<boost::asio::awaitable<std::shared_ptr<NodeConnection>>(std::string url, NodeSocketOptions options)>;

NodeConnect node_socket_connect();

}  // namespace vexlo::uplink

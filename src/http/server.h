#pragma once
// The HTTP/1.1 adapter: one listening socket on the event loop, a coroutine
// per connection, kept-alive connections reused, each request handed to one
// handler as a Request and its Response written back (a streamed response as
// chunks, each flushed at once). WebSocket upgrades bypass the handler and go
// to their route. The socket machinery stays in server.cpp, out of this header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"
#include "http/websocket.h"

namespace boost::asio {
class io_context;
}

namespace vexlo::http {

inline constexpr std::chrono::milliseconds KEEP_ALIVE_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds BODY_READ_TIMEOUT{30000};
inline constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 65536;
inline constexpr std::size_t BODY_CHUNK_BYTES = 65536;
inline constexpr std::chrono::milliseconds SHUTDOWN_GRACE{5000};
// A chunked body's trailer fields, names, values and separators together.
inline constexpr std::size_t MAX_REQUEST_TRAILER_BYTES = 8192;
// A whole body must arrive within its deadline, however steadily it trickles
// (the gap limit above bounds only the pauses). Generous for the largest
// upload on a slow link; short for the small bodies read before any token is
// checked (sign-in, its restore, the update gate) or without one at all (the
// agent tools' calls, admitted by a session capability).
inline constexpr std::chrono::milliseconds BODY_DEADLINE{std::chrono::minutes(15)};
inline constexpr std::chrono::milliseconds TOKEN_FREE_BODY_DEADLINE{std::chrono::seconds(10)};
// Anyone may open connections that hold a descriptor before any credential:
// bodies read before a token is checked (for up to that short deadline), heads
// still arriving (for up to the keep-alive time) and WebSockets before their
// first message. Each of these three kinds gets at most one descriptor in
// EARLY_DESCRIPTOR_SHARE, and never more than MAX_EARLY_CONNECTIONS, so that
// health and authenticated requests always find one. Past the bound a new body
// or WebSocket is answered 503 at once and closed.
inline constexpr std::uint64_t EARLY_DESCRIPTOR_SHARE = 4;
inline constexpr std::size_t MAX_EARLY_CONNECTIONS = 4096;
inline constexpr std::size_t MIN_EARLY_CONNECTIONS = 8;
// A head that starts while the bound of heads is taken must be whole within
// this, and such crowded heads are at most one in CROWDED_HEAD_SHARE of the
// bound: a new one closes the oldest. A client that sends its head at once
// (every real one) is served; a slow one is cut soon.
inline constexpr std::chrono::milliseconds CROWDED_HEAD_WAIT{1000};
inline constexpr std::size_t CROWDED_HEAD_SHARE = 4;
// How long a WebSocket's peer has to answer our close frame (and to take the
// upgrade's answer) before its socket is closed regardless.
inline constexpr std::chrono::milliseconds WEBSOCKET_HANDSHAKE_TIMEOUT{3000};
// Such a body is small, and thousands may wait at once: each read of one takes
// at most this much, where a large upload reads BODY_CHUNK_BYTES at a time.
inline constexpr std::size_t EARLY_BODY_CHUNK_BYTES = 4096;
// Once this many were reading at once and none is left, the freed heap goes
// back to the system.
inline constexpr std::size_t EARLY_BODY_RELEASE_PEAK = 64;
inline constexpr std::string_view EARLY_BODIES_BUSY_DETAIL = "The server is busy; try again shortly";

// The bound on each kind of early connection, for a process that may open
// `descriptor_limit` descriptors.
std::size_t early_connection_bound(std::uint64_t descriptor_limit) noexcept;
// Raises the process's soft descriptor limit to its hard one (thousands of
// clients may connect at once; the common default is 1,024) and answers the
// soft limit then in force.
std::uint64_t raise_descriptor_limit() noexcept;

struct ServerOptions {
  std::chrono::milliseconds keep_alive_timeout = KEEP_ALIVE_TIMEOUT;
  std::chrono::milliseconds body_read_timeout = BODY_READ_TIMEOUT;
  // How long a connection that ends with an unread body keeps reading (and
  // dropping) what its client still sends, so the answer reaches it.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  std::size_t header_limit = MAX_REQUEST_HEADER_BYTES;
  // The answer to a failure that escaped the handler; default a plain 500.
  std::function<Response(std::exception_ptr)> on_failure;
  // The WebSocket route of an upgrade request; none answers 403.
  std::function<const WebSocketHandler*(Request&)> websocket;
  // The answer that refuses an upgrade request before any route sees it;
  // none lets it on.
  std::function<std::optional<Response>(const Request&)> upgrade_refusal;
  // The whole-body deadline of a request; default BODY_DEADLINE for every one.
  std::function<std::chrono::milliseconds(const RequestHead&)> body_deadline;
  // Whether a request's body is read before any credential is checked (a
  // token-free route's); none: no body is.
  std::function<bool(const RequestHead&)> early_body;
  // How many connections of each early kind (bodies read before a
  // credential, heads still arriving, WebSockets before their first message)
  // may be open at once; default early_connection_bound of the soft
  // descriptor limit when the server is made.
  std::optional<std::size_t> early_connections;
  // Called on the loop when the last of at least EARLY_BODY_RELEASE_PEAK early
  // bodies has ended; the caller hands the freed heap back off the loop.
  std::function<void()> release_heap;
  // One line for a connection that ended on a failure of the server's own
  // (never a client's fault).
  std::function<void(const std::string& line)> log_failure;
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor loop, Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (port 0 takes a free one); returns the bound port.
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  // Accepts on a socket that already listens (inherited from a parent), which
  // the server then owns; returns its port.
  std::uint16_t adopt(int listening_fd);
  std::uint16_t port() const noexcept;
  // Accepts until stop(); returns once every connection has ended.
  boost::asio::awaitable<void> run();
  // On the loop: stops accepting and closes idle connections at once;
  // requests in flight get `grace`, then their connections are closed too.
  void stop(std::chrono::milliseconds grace = SHUTDOWN_GRACE);
  std::size_t connections() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs the loop until it has no more work. A failure thrown out of a
// completion handler ends only the operation (and the connection) it belonged
// to: it is logged as one line and the loop goes on.
void run_server_loop(boost::asio::io_context& loop, const std::function<void(const std::string& line)>& log);

}  // namespace vexlo::http

/*
 * Opens the node WebSocket over plain TCP or TLS and serves it until one side closes it or it
 * fails. Opening resolves, connects, does the TLS handshake for wss and upgrades, all against one
 * deadline, and then starts the ping task. After that a read callback fills a one-message slot
 * which receive() empties, while messages, pings and the close frame take turns on one write lock.
 * How the connection ended is kept as flags and a first failure, which later calls report. That
 * state has no mutex, so callers and handlers must share one thread or strand.
 */
#include "uplink/node_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "market/net/tls_context.h"
#include "uplink/async_kit.h"
#include "uplink/link_url.h"

namespace vexlo::uplink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long our own closing handshake may take before the socket is dropped.
constexpr std::chrono::seconds CLOSE_TIMEOUT{5};
// With these two codes from the service receive() ends quietly with nothing; another code, or a
// close frame without one, makes it throw.
constexpr std::int64_t CLOSE_NORMAL = 1000;
constexpr std::int64_t CLOSE_GOING_AWAY = 1001;

// The same error Asio gives a cancelled operation, so callers see a cancellation and not a
// connection failure.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

std::optional<std::string> reason_or_none(std::string_view reason) {
  if (reason.empty()) return std::nullopt;
  return std::string(reason);
}

std::string closed_message(std::optional<std::int64_t> code, std::string_view why) {
  return "Vexlo node websocket closed (code=" + (code ? std::to_string(*code) : std::string("none")) +
         "): " + std::string(why);
}

// `why` replaces the reason in the message text only; the failure's own reason field stays what
// the peer sent. A broken pipe thus reads "(code=...): Broken pipe" and carries no reason.
NodeSocketClosed closed_failure(std::optional<std::int64_t> code, std::string_view reason, std::string_view why) {
  return NodeSocketClosed(closed_message(code, why.empty() ? reason : why), code, reason_or_none(reason));
}

// Used twice: upgrade() passes what is left of the opening time, opened() the closing limit. With
// Beast's idle timeout off, a quiet but live connection is not dropped.
websocket::stream_base::timeout limits(std::chrono::steady_clock::duration handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;  // Beast applies it to the closing handshake too
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;  // the pings are ours, with our own pong deadline
  return t;
}

// NextLayer is the TCP stream or the TLS stream over it. Instances must be owned by a shared_ptr,
// because pending reads, the ping task and the goodbye each hold a share of the object until they
// finish.
template <class NextLayer>
class BeastConnection final : public NodeConnection, public std::enable_shared_from_this<BeastConnection<NextLayer>> {
 public:
  using Stream = websocket::stream<NextLayer, false>;  // no compression offered

  // `executor` serves the timers and the write lock, `args` build the stream. The stream must get
  // the same executor, or its handlers would race with the timers' over the unguarded fields.
  template <class... Args>
  BeastConnection(const asio::any_io_executor& executor, const NodeSocketOptions& options, Args&&... args)
      : ws(std::forward<Args>(args)...),
        options_(options),
        arrived_(executor, asio::steady_timer::time_point::max()),
        ping_timer_(executor),
        pong_watch_(executor),
        close_watch_(executor),
        writes_(executor) {}

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  Stream ws;

  // After the upgrade: limits, the pong watch and the ping task.
  void opened() {
    // Replaces the opening budget that upgrade() left in this option.
    ws.set_option(limits(CLOSE_TIMEOUT));
    ws.read_message_max(options_.max_message_bytes);
    ws.auto_fragment(false);
    // The stream stores this callback and is itself a member, so a strong pointer here would be a
    // cycle that keeps the connection alive for good.
    std::weak_ptr<BeastConnection> weak = this->shared_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      if (kind == websocket::frame_type::close) {
        self->close_received_ = true;
        return;
      }
      if (kind != websocket::frame_type::pong) return;
      // Beast calls this only while a read is in progress. The owner must therefore keep calling
      // receive(): with a message taken and no new read started, a pong goes unseen and the watch
      // ends the connection.
      self->pong_seen_ = true;
      self->pong_watch_.cancel();
      self->ping_timer_.cancel();
    });
    asio::co_spawn(ping_timer_.get_executor(), ping_loop(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> send_text(std::string text) override {
    if (failure_) throw *failure_;
    AsyncLockGuard held = co_await writes_.lock();
    // Tested again because the connection may have failed or been closed while this send waited
    // for its turn.
    if (failure_) throw *failure_;
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    // A message cut short leaves the stream unusable, whatever the cause.
    const bool cancelled = ec == asio::error::operation_aborted && !failure_;
    fail(closed_failure(CLOSE_ABNORMAL, "", ec.message()));
    if (cancelled) throw_aborted();
    throw *failure_;
  }

  asio::awaitable<std::optional<NodeFrame>> receive() override {
    for (;;) {
      // A message that has arrived is delivered before an end or failure is reported, so the last
      // one is not lost.
      if (ready_) {
        std::optional<NodeFrame> frame = std::move(ready_);
        // Moving from an optional leaves it engaged; without the reset the next call would return
        // a hollow frame.
        ready_.reset();
        co_return frame;
      }
      // Has to precede the failure test: a normal end also sets failure_, so that sends are
      // refused, yet the receiver should get nothing rather than an exception.
      if (ended_normally_) co_return std::nullopt;
      if (failure_) throw *failure_;
      if (!reading_) start_read();
      boost::system::error_code ec;
      // The timer serves as a signal: it never expires, and cancelling it wakes the wait. Setting
      // the expiry cancels an earlier wait too, so only one receive() may be pending at a time.
      arrived_.expires_at(asio::steady_timer::time_point::max());
      co_await arrived_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake-up and a cancelled coroutine both surface as an aborted wait; only the cancellation
      // state tells them apart.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // The read stays in flight; closing the connection ends it.
      if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
    }
  }

  // Set only after a normal end. For other endings the code and reason travel in the thrown
  // NodeSocketClosed.
  std::optional<std::int64_t> close_code() const override { return normal_code_; }
  std::optional<std::string> close_reason() const override { return normal_reason_; }

  // Returns without waiting for the peer, and a second call does nothing. Recording a failure
  // first makes later sends throw, including those still queued for the write lock.
  asio::awaitable<void> close() override {
    if (closing_) co_return;
    closing_ = true;
    ping_timer_.cancel();
    pong_watch_.cancel();
    // Read before failure_ is filled in below, since afterwards it would always be false. A
    // connection that has already ended has nobody to say goodbye to and is just shut.
    const bool handshake = !failure_ && !ended_normally_;
    if (!failure_) {
      failure_ = closed_failure(normal_code_ ? normal_code_ : std::optional<std::int64_t>(CLOSE_NORMAL),
                                normal_reason_.value_or(""), "closed by this node");
    }
    if (!handshake) {
      shut();
      co_return;
    }
    // In the background, so that a cancelled session still says goodbye; a
    // send in progress finishes first, and the watch drops the socket if the
    // peer does not answer in time.
    auto self = this->shared_from_this();
    // Started before the write lock is requested, so the limit also covers a stalled send ahead of
    // the goodbye, which Beast's own closing timeout would not.
    close_watch_.expires_after(CLOSE_TIMEOUT);
    close_watch_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->shut();
    });
    asio::co_spawn(close_watch_.get_executor(), say_goodbye(self), asio::detached);
    co_return;
  }

 private:
  static asio::awaitable<void> say_goodbye(std::shared_ptr<BeastConnection> self) {
    AsyncLockGuard held = co_await self->writes_.lock();
    boost::system::error_code ec;
    co_await self->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    self->shut();
  }

  // Beast allows one read at a time, which reading_ ensures. The handler's share keeps buffer_ and
  // the stream alive even when the receive() that started the read was cancelled; its message then
  // waits in ready_ for the next call.
  void start_read() {
    reading_ = true;
    buffer_.clear();
    ws.async_read(buffer_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(boost::system::error_code ec) {
    reading_ = false;
    if (!ec) {
      // The flag is true for a binary message. It describes the message just read, so it is taken
      // before another read starts.
      ready_ = NodeFrame{beast::buffers_to_string(buffer_.data()), !ws.got_text()};
      buffer_.clear();
    } else if (ec == websocket::error::closed || close_received_) {
      // The service's close frame decides, however the teardown after it
      // went: a peer that drops TCP without close_notify leaves
      // stream_truncated, one gone before our reply a broken pipe.
      const websocket::close_reason& r = ws.reason();
      const std::optional<std::int64_t> code =
          r.code == websocket::close_code::none ? std::nullopt : std::optional<std::int64_t>(r.code);
      const std::string reason(r.reason.data(), r.reason.size());
      if (code == CLOSE_NORMAL || code == CLOSE_GOING_AWAY) {
        ended_normally_ = true;
        normal_code_ = code;
        normal_reason_ = reason_or_none(reason);
        // After our own close() the failure recorded there stays.
        if (!failure_) failure_ = closed_failure(code, reason, "");
        // The socket is left open here; the owner's close() sees ended_normally_ and shuts it
        // without another handshake.
        shut_timers();
      } else {
        fail(closed_failure(code, reason, ""));
      }
    } else if (ec == websocket::error::message_too_big) {
      fail(closed_failure(CLOSE_TOO_BIG, "", "message too big"));
    } else {
      fail(closed_failure(CLOSE_ABNORMAL, "", ec.message()));
    }
    arrived_.cancel();
  }

  // The interval counts from the answer, not from the previous ping: with an interval of 20 s and
  // a pong after 1 s, pings go out 21 s apart.
  static asio::awaitable<void> ping_loop(std::shared_ptr<BeastConnection> self) {
    for (;;) {
      boost::system::error_code ec;
      self->ping_timer_.expires_after(self->options_.ping_interval);
      co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->failure_ || self->closing_ || self->ended_normally_) co_return;
      // The watch runs from before the write, so a stalled send counts too.
      self->pong_seen_ = false;
      self->pong_watch_.expires_after(self->options_.ping_timeout);
      self->pong_watch_.async_wait([weak = std::weak_ptr<BeastConnection>(self)](boost::system::error_code wec) {
        auto s = weak.lock();
        if (!s || wec || s->pong_seen_ || s->failure_) return;
        s->fail(closed_failure(CLOSE_PING_TIMEOUT, "", "keepalive ping timeout"));
      });
      AsyncLockGuard held = co_await self->writes_.lock();
      if (self->failure_) co_return;
      co_await self->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->fail(closed_failure(CLOSE_ABNORMAL, "", ec.message()));
        co_return;
      }
      // Messages must be able to go out while the pong is awaited, so the write lock is not kept
      // through the wait below.
      held.release();
      // The next ping goes out once this one was answered; the watch fails
      // the connection when it is not.
      while (!self->pong_seen_ && !self->failure_ && !self->closing_) {
        self->ping_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (self->failure_ || self->closing_) co_return;
    }
  }

  // The first failure wins. A ping timeout, for example, closes the socket, which makes the
  // pending read fail as well; receive() still reports the timeout.
  void fail(NodeSocketClosed failure) {
    if (!failure_) failure_ = std::move(failure);
    shut();
  }

  void shut_timers() {
    ping_timer_.cancel();
    pong_watch_.cancel();
  }

  // Closing the socket completes pending reads and writes with an error, and cancelling arrived_
  // wakes a waiting receive(). Socket errors are ignored, so repeated calls do no harm.
  void shut() {
    shut_timers();
    close_watch_.cancel();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    arrived_.cancel();
  }

  NodeSocketOptions options_;
  beast::flat_buffer buffer_;
  asio::steady_timer arrived_;  // wakes a waiting receive
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_watch_;
  asio::steady_timer close_watch_;
  AsyncMutex writes_;  // one frame (message, ping or close) at a time
  std::optional<NodeFrame> ready_;
  // Being set means that nothing more may be sent, not that something went wrong: close() and a
  // normal end set it too.
  std::optional<NodeSocketClosed> failure_;
  std::optional<std::int64_t> normal_code_;
  std::optional<std::string> normal_reason_;
  bool reading_ = false;
  bool close_received_ = false;  // a valid close frame arrived from the peer
  bool ended_normally_ = false;
  bool closing_ = false;
  bool pong_seen_ = false;
};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

// A wss address without port or path gives port 443, path "/" and a Host header with no port; an
// explicit port 8443 is appended to the header as ":8443". An IPv6 host is bracketed there to keep
// its colons apart from the port's.
Target target_of(const std::string& url) {
  const auto parts = split_url(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->host.empty())
    throw RuntimeFailure("Unsupported node websocket address");
  Target t;
  t.tls = parts->scheme == "wss";
  t.host = parts->host;
  t.port = parts->port.value_or(t.tls ? "443" : "80");
  const bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (parts->port) t.host_header += ":" + *parts->port;
  t.path = parts->path.empty() ? "/" : parts->path;
  if (parts->query) t.path += "?" + *parts->query;
  return t;
}

// Cancellation stays recognisable as such; other errors, Beast's timeout among them, become a
// RuntimeFailure naming the step.
[[noreturn]] void throw_open_failure(const std::string& what, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw_aborted();
  throw RuntimeFailure(what + ": " + ec.message());
}

template <class Conn>
asio::awaitable<void> upgrade(Conn& c, const Target& t, const NodeSocketOptions& options,
                              std::chrono::steady_clock::time_point deadline) {
  auto& tcp_layer = beast::get_lowest_layer(c.ws);
  // The stream's own deadline is switched off because the WebSocket layer now does the timing. If
  // 3 s of a 10 s opening limit are spent, the upgrade gets the remaining 7 s.
  tcp_layer.expires_never();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero())
    throw RuntimeFailure("Could not open the node websocket: timed out");
  c.ws.set_option(limits(left));
  c.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    // The session's own headers, in its order, in place of Beast's defaults.
    for (const auto& [name, value] : headers) req.erase(name);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  co_await c.ws.async_handshake(response, t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
  // An HTTP answer other than an upgrade gets its own exception with the status, so that the
  // caller can tell a refusal from a network failure.
  if (ec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(response.result_int());
    throw NodeHandshakeRefused("server rejected WebSocket connection: HTTP " + std::to_string(status), status);
  }
  if (ec) throw_open_failure("Node websocket handshake failed", ec);
}

asio::awaitable<std::shared_ptr<NodeConnection>> open(std::string url, NodeSocketOptions options,
                                                      std::shared_ptr<ssl::context> tls) {
  const Target t = target_of(url);
  const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
  auto executor = co_await asio::this_coro::executor;
  const market::net::Resolved r = co_await market::net::resolve_by(t.host, t.port, deadline);
  if (r.timed_out) throw RuntimeFailure("Could not resolve " + t.host + ": timed out");
  if (r.error) throw_open_failure("Could not resolve " + t.host, r.error);
  boost::system::error_code ec;
  if (!t.tls) {
    auto c = std::make_shared<BeastConnection<beast::tcp_stream>>(executor, options, executor);
    auto& tcp_layer = beast::get_lowest_layer(c->ws);
    tcp_layer.expires_at(deadline);
    co_await tcp_layer.async_connect(r.endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw_open_failure("Could not connect to the node websocket", ec);
    co_await upgrade(*c, t, options, deadline);
    c->opened();
    co_return c;
  }
  auto c = std::make_shared<BeastConnection<market::net::TlsStream>>(executor, options, executor, *tls);
  c->tls = tls;
  // Done before the TLS handshake, while the expected host can still influence it.
  market::net::expect_server(c->ws.next_layer(), t.host);
  auto& tcp_layer = beast::get_lowest_layer(c->ws);
  tcp_layer.expires_at(deadline);
  co_await tcp_layer.async_connect(r.endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_open_failure("Could not connect to the node websocket", ec);
  // The same absolute deadline again, so TLS gets only the time that resolving and connecting
  // left.
  tcp_layer.expires_at(deadline);
  co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_open_failure("TLS handshake with the node websocket failed", ec);
  co_await upgrade(*c, t, options, deadline);
  // Only after the upgrade, since it replaces the handshake limit and starts pinging.
  c->opened();
  co_return c;
}

}  // namespace

// The returned coroutine lambda captures nothing and takes its arguments by value, so they live in
// the coroutine's frame across its suspensions.
NodeConnect node_socket_connect() {
  // One verifying context per trust root, shared by the connections made with it.
  return [](std::string url, NodeSocketOptions options) -> asio::awaitable<std::shared_ptr<NodeConnection>> {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Reads the trust root before `options` is moved from below. The context is prepared for ws
    // addresses too, where open() leaves it unused.
    market::net::configure_tls_client(*tls, options.trust_root_file);
    auto connection = co_await open(std::move(url), std::move(options), tls);
    co_return connection;
  };
}

}  // namespace vexlo::uplink

/*
 * Runs a WebSocket server on a loopback port, with or without TLS, on one thread of its own. For
 * each accepted socket a coroutine does the handshakes, records the request as a Connection and
 * then either refuses it or runs a read loop beside a write loop. The test's pushes, closes and
 * drops are posted to that thread as Actions, which the write loop carries out in order together
 * with the handler's replies. What the test reads back is guarded by mutexes or atomic, while the
 * queue belongs to the serving thread and needs no lock.
 */
#include "node_stand_in.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace vexlo::uplink::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A server's close frame (unmasked, reason short enough for one length byte).
std::string close_frame(int code, const std::string& reason) {
  std::string frame;
  // The final-fragment bit plus opcode 8, a close frame.
  frame.push_back(static_cast<char>(0x88));
  // A control frame may carry at most 125 bytes; two go to the code, so the reason is cut at 123.
  // A reason of "bye" gives length 5.
  frame.push_back(static_cast<char>(2 + std::min<std::size_t>(reason.size(), 123)));
  // The code goes out high byte first: 1000 becomes 0x03 0xe8.
  frame.push_back(static_cast<char>((code >> 8) & 0xff));
  frame.push_back(static_cast<char>(code & 0xff));
  frame.append(reason, 0, 123);
  return frame;
}

// For the two closes, data holds the reason and code the close code; Text and Binary send data as
// the message, and Drop uses neither.
struct Action {
  enum Kind { Text, Binary, Close, CloseAndDrop, Drop } kind = Text;
  std::string data;
  int code = 0;
};

// What the test and the serving thread share of one connection.
struct Connection {
  // The timer serves as a signal, not a clock: it never expires by itself, and cancelling it wakes
  // the write loop.
  explicit Connection(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // serving thread only
  std::deque<Action> actions;  // serving thread only
  bool finished = false;       // serving thread only
  mutable std::mutex guard;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<StandInMessage> received;
  int pings = 0;
};

}  // namespace

struct NodeStandIn::Impl {
  // Declared first so that it outlives the acceptor and the connections' timers, which are bound
  // to it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  StandInOptions options;
  Handler handler;
  mutable std::mutex guard;
  std::vector<std::shared_ptr<Connection>> connections;
  // Counts refused upgrades and finished write loops. It is atomic because the test's thread reads
  // it while the serving thread adds to it.
  std::atomic<int> ended{0};

  // Gives null for an index out of range. The shared pointer keeps the connection usable after the
  // lock is released.
  std::shared_ptr<Connection> at(int index) const {
    std::lock_guard lock(guard);
    if (index < 0 || static_cast<std::size_t>(index) >= connections.size()) return nullptr;
    return connections[static_cast<std::size_t>(index)];
  }

  // The index is looked up on the serving thread when the posted task runs. An action for an
  // unknown or finished connection is dropped silently, so a test should see the session counted
  // before it pushes.
  void enqueue(int index, Action action) {
    asio::post(io, [this, index, action = std::move(action)]() mutable {
      auto c = at(index);
      if (!c || c->finished) return;
      c->actions.push_back(std::move(action));
      // If the write loop is busy this wakes nobody, and nothing is lost: the loop looks at the
      // queue again before it waits.
      c->wake.cancel();
    });
  }

  template <class Ws>
  static asio::awaitable<void> read_loop(Impl* self, std::shared_ptr<Ws> ws, std::shared_ptr<Connection> c, int index) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // Async_read appends to the buffer, so without this each message would contain the earlier
      // ones.
      buffer.clear();
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(c->guard);
        c->received.push_back({message, !ws->got_text()});
      }
      if (!self->handler) continue;
      // The message is recorded before the handler sees it. The handler runs on the serving
      // thread, so a slow one holds up every connection.
      for (std::string& reply : self->handler(message, index)) {
        c->actions.push_back({Action::Text, std::move(reply), 0});
        c->wake.cancel();
      }
    }
    c->finished = true;
    // The write loop may be waiting with an empty queue and would not notice the flag otherwise.
    c->wake.cancel();
  }

  // The only place that writes after the upgrade, which keeps to Beast's rule of one message write
  // at a time. It ends on a write error, after a close or drop, or when the read loop has
  // finished; actions still queued are then discarded.
  template <class Ws>
  static asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Connection> c) {
    while (!c->finished) {
      if (c->actions.empty()) {
        boost::system::error_code ec;
        c->wake.expires_at(asio::steady_timer::time_point::max());
        // Cancelling ends the wait with an error, which is the normal wake-up here, so ec is
        // ignored and the conditions are checked again.
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Moved out before any suspension, because the queue can grow while a write is under way.
      // The local copy also keeps the bytes alive until the write completes.
      Action action = std::move(c->actions.front());
      c->actions.pop_front();
      boost::system::error_code ec;
      if (action.kind == Action::Drop) {
        // Cuts TCP without a close frame or a TLS close_notify, so the client sees a connection
        // lost.
        beast::get_lowest_layer(*ws).socket().close(ec);
        break;
      }
      if (action.kind == Action::CloseAndDrop) {
        // Written beside Beast, which would wait for the reply and end TLS
        // with close_notify; then TCP goes at once, as some peers do.
        co_await asio::async_write(ws->next_layer(), asio::buffer(close_frame(action.code, action.data)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (action.kind == Action::Close) {
        const websocket::close_reason reason(static_cast<websocket::close_code>(action.code), action.data);
        co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      ws->binary(action.kind == Action::Binary);
      co_await ws->async_write(asio::buffer(action.data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Set before the socket closes so that later actions are turned away. Closing also ends a read
    // still pending in the read loop.
    c->finished = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }

  // The buffer is a reference into the frame of serve(), which stays alive because it awaits this
  // coroutine.
  template <class Ws>
  asio::awaitable<void> upgrade(std::shared_ptr<Ws> ws, beast::flat_buffer& buffer, int index) {
    boost::system::error_code ec;
    http::request<http::string_body> request;
    co_await http::async_read(ws->next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto c = std::make_shared<Connection>(io);
    // Target and headers are filled in before the connection is published below, so no lock is
    // needed yet.
    c->target = std::string(request.target());
    for (const auto& field : request) c->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      std::lock_guard lock(guard);
      connections.push_back(c);
      // Replaces the accept number by the position in connections, which the test's calls use. If
      // the first socket fails its TLS handshake, the second arrives with 1 but becomes connection
      // 0.
      index = static_cast<int>(connections.size()) - 1;
    }
    // A refused connection is already listed, so its target and headers can still be examined.
    if (options.refuse_status != 0) {
      http::response<http::string_body> refusal{static_cast<http::status>(options.refuse_status), request.version()};
      refusal.body() = "refused";
      // Sets the content length from the body, so it has to follow the assignment above.
      refusal.prepare_payload();
      refusal.keep_alive(false);
      co_await http::async_write(ws->next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
      ended.fetch_add(1);
      co_return;
    }
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    ws->read_message_max(std::size_t{64} << 20);
    // Beast calls this from within a read, so pings go uncounted when options.reads is off.
    ws->control_callback([c](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(c->guard);
      ++c->pings;
    });
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Both loops hold shared pointers to the stream and the connection, so neither can be left
    // with a dangling one when the other ends first.
    if (options.reads) asio::co_spawn(io, read_loop(this, ws, c, index), asio::detached);
    co_await write_loop(ws, c);
    ended.fetch_add(1);
  }

  asio::awaitable<void> serve(tcp::socket socket, int index) {
    beast::flat_buffer buffer;
    if (!options.tls) {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
      co_await upgrade(ws, buffer, index);
      co_return;
    }
    using Tls = asio::ssl::stream<beast::tcp_stream>;
    auto ws = std::make_shared<websocket::stream<Tls>>(std::move(socket), tls);
    boost::system::error_code ec;
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await upgrade(ws, buffer, index);
  }

  asio::awaitable<void> accept() {
    for (int index = 0;; ++index) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each socket gets its own coroutine, so a client stalled in its handshake does not keep
      // others from being accepted.
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }
};

NodeStandIn::NodeStandIn(StandInOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->handler = std::move(handler);
  if (options.tls) {
    const market::net::testing::Pem identity = authority_.issue("DNS:localhost,IP:127.0.0.1");
    impl_->tls.use_certificate_chain(asio::buffer(identity.certificate));
    impl_->tls.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    trust_file_ = authority_.write_certificate(dir_.path());
  }
  // Port 0 lets the system pick a free port, which is known only after bind and is read back
  // below.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // thread has not yet begun to run.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately when there is no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

NodeStandIn::~NodeStandIn() {
  // Pending operations are abandoned rather than completed. The join must follow, since destroying
  // a joinable std::thread terminates the program.
  impl_->io.stop();
  thread_.join();
}

std::string NodeStandIn::url(const std::string& path) const {
  if (impl_->options.tls) return "wss://localhost:" + std::to_string(port_) + path;
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Includes refused upgrades, but not sockets that failed before their HTTP request was read.
int NodeStandIn::sessions() const {
  std::lock_guard lock(impl_->guard);
  return static_cast<int>(impl_->connections.size());
}

int NodeStandIn::ended() const { return impl_->ended.load(); }

std::string NodeStandIn::target(int connection) const {
  auto c = impl_->at(connection);
  if (!c) return {};
  std::lock_guard lock(c->guard);
  return c->target;
}

std::vector<std::pair<std::string, std::string>> NodeStandIn::headers(int connection) const {
  auto c = impl_->at(connection);
  if (!c) return {};
  std::lock_guard lock(c->guard);
  return c->headers;
}

// Returns a copy taken under the lock, so it does not change while the test inspects it. An
// unknown index looks the same as a connection that sent nothing.
std::vector<StandInMessage> NodeStandIn::received(int connection) const {
  auto c = impl_->at(connection);
  if (!c) return {};
  std::lock_guard lock(c->guard);
  return c->received;
}

int NodeStandIn::pings(int connection) const {
  auto c = impl_->at(connection);
  if (!c) return 0;
  std::lock_guard lock(c->guard);
  return c->pings;
}

// Returns before anything is sent; pushes to one connection go out in the order of the calls.
void NodeStandIn::push(int connection, std::string data, bool binary) {
  impl_->enqueue(connection, {binary ? Action::Binary : Action::Text, std::move(data), 0});
}

void NodeStandIn::close(int connection, int code, std::string reason) {
  impl_->enqueue(connection, {Action::Close, std::move(reason), code});
}

void NodeStandIn::close_and_drop(int connection, int code, std::string reason) {
  impl_->enqueue(connection, {Action::CloseAndDrop, std::move(reason), code});
}

// Messages queued earlier are still written first, because the drop waits its turn in the same
// queue.
void NodeStandIn::drop(int connection) { impl_->enqueue(connection, {Action::Drop, {}, 0}); }

}  // namespace vexlo::uplink::testing

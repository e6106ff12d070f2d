#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/errors.h"
#include "common/redaction.h"
#include "http/errors.h"
#include "http/request_parsing.h"

namespace vexlo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Parser = detail::BoundedRequestParser;
using Clock = std::chrono::steady_clock;

constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";

// One accepted connection. The socket is used on the loop only; the probe
// may look at it from a worker thread, so closing it and probing it take
// `socket_lock`.
struct Connection {
  Connection(tcp::socket socket, std::size_t header_limit)
      : stream(std::move(socket)), buffer(detail::connection_buffer_limit(header_limit)) {
    fd = beast::get_lowest_layer(stream).socket().native_handle();
  }

  void cancel() {
    if (cancel_hook) {
      cancel_hook();
    } else {
      stream.cancel();
    }
  }

  void close() {
    std::lock_guard guard(socket_lock);
    if (closed) return;
    closed = true;
    error_code ignored;
    if (cancel_hook) {
      cancel_hook();
      return;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  int fd = -1;
  bool busy = false;
  std::mutex socket_lock;
  bool closed = false;
  // Set while the connection is a WebSocket: closes that socket instead.
  std::function<void()> cancel_hook;
  // Its place among the crowded heads while it is one (loop only).
  std::optional<std::list<Connection*>::iterator> crowded_at;
};

class SocketProbe final : public ConnectionProbe {
 public:
  explicit SocketProbe(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  bool disconnected() const override {
    std::lock_guard guard(connection_->socket_lock);
    if (connection_->closed || connection_->fd < 0) return true;
    char byte = 0;
    const ssize_t n = ::recv(connection_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

 private:
  std::shared_ptr<Connection> connection_;
};

// One log line for a failure of the server's own.
std::string failure_line(std::string_view lead, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return std::string(lead) + ": " + redacted_exception(error);
  } catch (...) {
    return std::string(lead) + " (a failure of an unknown kind)";
  }
}

// A body read's time limit: whether it ran out, and whether the read it
// watches is still pending (a timer's completion may already be queued when
// the read completes first).
struct ReadWatch {
  bool armed = true;
  bool fired = false;
};

class ConnectionBody final : public BodyStream {
 public:
  ConnectionBody(Connection& connection, Parser& parser, const ServerOptions& options, bool expect_continue,
                 std::chrono::milliseconds deadline, std::size_t chunk_bytes)
      : connection_(connection),
        parser_(parser),
        options_(options),
        expect_continue_(expect_continue),
        whole_deadline_(deadline),
        chunk_bytes_(chunk_bytes),
        watched_(connection.stream, parser, connection.buffer) {
    // The parser has already checked the header; a chunked body declares nothing.
    const auto& message = parser_.get();
    if (!message.chunked()) {
      const auto field = message.find(bhttp::field::content_length);
      if (field != message.end()) {
        std::uint64_t value = 0;
        const std::string_view text = field->value();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) declared_ = value;
      }
    }
  }

  std::optional<std::uint64_t> declared_length() const override { return declared_; }

  bool at_end() const override { return parser_.is_done(); }

  // Why the body broke off, once it has.
  std::optional<BodyReadFailure::Kind> failure() const noexcept { return failure_; }

  asio::awaitable<std::optional<std::string>> next_chunk() override {
    for (;;) {
      if (failure_) fail(*failure_);
      if (parser_.is_done()) co_return std::nullopt;
      // The deadline runs from the first read: a route may take its time
      // (a token check, say) before it reads.
      const Clock::time_point now = Clock::now();
      if (!deadline_) deadline_ = now + whole_deadline_;
      if (now >= *deadline_) fail(BodyReadFailure::Kind::timed_out);
      const Clock::time_point expiry = std::min(now + options_.body_read_timeout, *deadline_);
      error_code ec;
      if (expect_continue_) {
        expect_continue_ = false;
        connection_.stream.expires_at(expiry);
        co_await asio::async_write(connection_.stream, asio::buffer(CONTINUE_LINE.data(), CONTINUE_LINE.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        connection_.stream.expires_never();
        if (ec) fail(BodyReadFailure::Kind::peer_gone);
      }
      // A read takes at most the buffer's free room, which after the header
      // is a few hundred bytes: room for a whole chunk spares thousands of
      // reads (and their turns through the parser) for a big body.
      if (connection_.buffer.capacity() < chunk_bytes_) connection_.buffer.reserve(chunk_bytes_);
      std::string chunk(chunk_bytes_, '\0');
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      // The stream's own time-out would close the socket, and the client
      // that still reads gets 408 instead: the read is cancelled.
      auto watch = std::make_shared<ReadWatch>();
      asio::steady_timer timer(connection_.stream.get_executor(), expiry);
      timer.async_wait([watch, &socket = connection_.stream.socket()](const error_code& waited) {
        if (waited || !watch->armed) return;
        watch->fired = true;
        error_code ignored;
        socket.cancel(ignored);
      });
      co_await bhttp::async_read_some(watched_, connection_.buffer, parser_, asio::redirect_error(asio::use_awaitable, ec));
      watch->armed = false;
      timer.cancel();
      const std::size_t received = chunk.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      parser_.get().body().size = 0;
      if (watch->fired) ec = beast::error::timeout;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) fail(detail::body_failure_kind(ec));
      if (received == 0) continue;
      chunk.resize(received);
      co_return chunk;
    }
  }

 private:
  [[noreturn]] void fail(BodyReadFailure::Kind kind) {
    failure_ = kind;
    throw BodyReadFailure(kind);
  }

  Connection& connection_;
  Parser& parser_;
  const ServerOptions& options_;
  bool expect_continue_;
  std::chrono::milliseconds whole_deadline_;
  std::size_t chunk_bytes_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::uint64_t> declared_;
  std::optional<BodyReadFailure::Kind> failure_;
  detail::FramingWatch<beast::tcp_stream> watched_;
};

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

template <class Message>
void copy_headers(Message& message, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // A header that would split the response is never written.
    if (name.empty() || has_line_break(name) || has_line_break(value)) continue;
    message.insert(name, value);
  }
}

bool without_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

class ServerWebSocket final : public WebSocket {
 public:
  // `first_message` runs once, when the first message has arrived.
  ServerWebSocket(websocket::stream<beast::tcp_stream>& socket, const bhttp::request<bhttp::empty_body>& upgrade,
                  std::function<void()> first_message)
      : socket_(socket), upgrade_(upgrade), first_message_(std::move(first_message)) {
    socket_.read_message_max(WEBSOCKET_DEFAULT_MESSAGE_BYTES);
  }

  asio::awaitable<void> accept() override {
    if (accepted_) co_return;
    beast::get_lowest_layer(socket_).expires_never();
    // A peer that never answers our close frame would otherwise hold its
    // descriptor for the suggested 30 seconds.
    websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.handshake_timeout = WEBSOCKET_HANDSHAKE_TIMEOUT;
    socket_.set_option(limits);
    co_await socket_.async_accept(upgrade_, asio::use_awaitable);
    accepted_ = true;
  }

  bool accepted() const noexcept override { return accepted_; }

  asio::awaitable<std::optional<std::string>> receive() override {
    if (!accepted_ || closed_) co_return std::nullopt;
    beast::flat_buffer buffer;
    error_code ec;
    co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      closed_ = true;
      co_return std::nullopt;
    }
    if (first_message_) std::exchange(first_message_, nullptr)();
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> send_text(std::string text) override {
    if (!accepted_ || closed_) throw RuntimeFailure("The WebSocket is not open");
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(text), asio::use_awaitable);
  }

  asio::awaitable<void> close(int code, std::string reason) override {
    if (!accepted_ || closed_) co_return;
    closed_ = true;
    error_code ec;
    co_await socket_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                 asio::redirect_error(asio::use_awaitable, ec));
  }

  void set_max_message_bytes(std::size_t bytes) override { socket_.read_message_max(bytes); }

 private:
  websocket::stream<beast::tcp_stream>& socket_;
  const bhttp::request<bhttp::empty_body>& upgrade_;
  std::function<void()> first_message_;
  bool accepted_ = false;
  bool closed_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor loop, Handler h, ServerOptions o)
      : executor(std::move(loop)), acceptor(executor), changed(executor), handler(std::move(h)), options(std::move(o)) {
    if (!options.on_failure) {
      options.on_failure = [](std::exception_ptr) { return detail_response(500, INTERNAL_ERROR_DETAIL); };
    }
    if (!options.early_connections) {
      rlimit limit{};
      const std::uint64_t descriptors =
          ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
      options.early_connections = early_connection_bound(descriptors);
    }
  }

  void notify() { changed.cancel(); }

  void leave_early() {
    --early_readers;
    if (early_readers > 0) return;
    if (early_peak >= EARLY_BODY_RELEASE_PEAK && options.release_heap) options.release_heap();
    early_peak = 0;
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection);
  asio::awaitable<bool> write_whole(Connection& connection, Response& response, unsigned version, bool head,
                                    bool keep_alive);
  asio::awaitable<bool> write_stream(Connection& connection, Response& response, unsigned version, bool head,
                                     bool keep_alive);
  asio::awaitable<void> serve_websocket(std::shared_ptr<Connection> connection, Parser& parser, RequestHead head);
  asio::awaitable<void> answer_plain(Connection& connection, bhttp::status status, unsigned version);
  asio::awaitable<void> refuse_crowded(Connection& connection, unsigned version);
  asio::awaitable<void> linger(Connection& connection);
  void begin_stop(std::chrono::milliseconds grace);
  RequestHead head_of(const bhttp::request<bhttp::buffer_body>& message) const;

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  asio::steady_timer changed;
  Handler handler;
  ServerOptions options;
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t early_readers = 0;
  std::size_t early_peak = 0;  // since the last time none was left
  std::size_t early_heads = 0;
  std::list<Connection*> crowded_heads;  // oldest first
  std::size_t early_sockets = 0;
  std::string local_host;
  std::uint16_t port = 0;
  bool accepting = false;
  bool stopping = false;
  // Armed at stop while requests are in flight. Left pending once they end, it
  // would keep the loop, and so the process, alive for the rest of the grace.
  std::shared_ptr<asio::steady_timer> grace_timer;
};

namespace {

// One place of an early kind's bound (a count of the server's), given back once.
class EarlyPlace {
 public:
  explicit EarlyPlace(std::size_t* count = nullptr) noexcept : count_(count) {
    if (count_ != nullptr) ++*count_;
  }
  ~EarlyPlace() { leave(); }
  EarlyPlace(const EarlyPlace&) = delete;
  EarlyPlace& operator=(const EarlyPlace&) = delete;
  bool held() const noexcept { return count_ != nullptr; }
  void leave() noexcept {
    if (count_ != nullptr) --*count_;
    count_ = nullptr;
  }

 private:
  std::size_t* count_;
};

// A connection's place while its head arrives (each head of a kept-alive
// connection too): one of the bound's, or past it one of the crowded heads,
// which have a short wait and of which a new one closes the oldest.
class HeadRoom {
 public:
  HeadRoom(HttpServer::Impl& impl, Connection& connection)
      : impl_(impl),
        connection_(connection),
        place_(impl.early_heads < *impl.options.early_connections ? &impl.early_heads : nullptr) {
    if (place_.held()) return;
    const std::size_t crowded_bound = std::max<std::size_t>(*impl.options.early_connections / CROWDED_HEAD_SHARE, 1);
    if (impl.crowded_heads.size() >= crowded_bound) {
      Connection* oldest = impl.crowded_heads.front();
      impl.crowded_heads.pop_front();
      oldest->crowded_at.reset();
      oldest->close();
    }
    connection.crowded_at = impl.crowded_heads.insert(impl.crowded_heads.end(), &connection);
  }
  ~HeadRoom() { leave(); }
  HeadRoom(const HeadRoom&) = delete;
  HeadRoom& operator=(const HeadRoom&) = delete;

  bool crowded() const noexcept { return !place_.held(); }
  void leave() noexcept {
    place_.leave();
    if (connection_.crowded_at) impl_.crowded_heads.erase(*std::exchange(connection_.crowded_at, std::nullopt));
  }

 private:
  HttpServer::Impl& impl_;
  Connection& connection_;
  EarlyPlace place_;
};

}  // namespace

RequestHead HttpServer::Impl::head_of(const bhttp::request<bhttp::buffer_body>& message) const {
  RequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  const std::string_view target = message.target();
  const std::size_t question = target.find('?');
  head.path = decode_path(target.substr(0, question));
  if (question != std::string_view::npos) head.query_text = std::string(target.substr(question + 1));
  for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  head.server_host = local_host;
  head.version = message.version();
  return head;
}

asio::awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  accepting = true;
  while (!stopping) {
    tcp::socket socket(executor);
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // A failure of the server's own ends its connection alone.
    asio::co_spawn(executor, session(self, std::make_shared<Connection>(std::move(socket), options.header_limit)),
                   [self](std::exception_ptr failure) {
                     if (failure && self->options.log_failure) {
                       self->options.log_failure(failure_line("Connection ended by a server failure", failure));
                     }
                   });
  }
  accepting = false;
  notify();
}

asio::awaitable<void> HttpServer::Impl::answer_plain(Connection& connection, bhttp::status status, unsigned version) {
  Response response = detail_response(static_cast<int>(status), bhttp::obsolete_reason(status));
  co_await write_whole(connection, response, version, false, false);
}

asio::awaitable<void> HttpServer::Impl::refuse_crowded(Connection& connection, unsigned version) {
  Response response = detail_response(503, EARLY_BODIES_BUSY_DETAIL);
  response.set_header("Retry-After", "1");
  co_await write_whole(connection, response, version, false, false);
  // No linger: its descriptor is what is short. What the client has sent so
  // far is dropped first, so that the close is a plain end and not a reset
  // that could destroy the answer.
  auto& socket = beast::get_lowest_layer(connection.stream).socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> scratch;
  for (std::size_t n = socket.available(ec); !ec && n > 0; n = socket.available(ec)) {
    socket.read_some(asio::buffer(scratch.data(), std::min(n, scratch.size())), ec);
  }
}

asio::awaitable<bool> HttpServer::Impl::write_whole(Connection& connection, Response& response, unsigned version,
                                                    bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  copy_headers(message, response.headers);
  if (!without_body(response.status)) {
    message.content_length(response.body.size());
    if (!head) message.body() = std::move(response.body);
  }
  message.keep_alive(keep_alive);
  error_code ec;
  connection.stream.expires_after(options.body_read_timeout);
  co_await bhttp::async_write(connection.stream, message, asio::redirect_error(asio::use_awaitable, ec));
  connection.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> HttpServer::Impl::write_stream(Connection& connection, Response& response, unsigned version,
                                                     bool head, bool keep_alive) {
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status), version};
  copy_headers(message, response.headers);
  if (chunked) {
    message.chunked(true);
  } else {
    keep_alive = false;  // an HTTP/1.0 stream ends with the connection
  }
  message.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer{message};
  error_code ec;
  connection.stream.expires_after(options.body_read_timeout);
  co_await bhttp::async_write_header(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  bool ok = !ec;
  while (ok && !head) {
    std::optional<std::string> piece;
    bool failed = false;
    try {
      connection.stream.expires_never();
      piece = co_await response.stream->next();
    } catch (...) {
      failed = true;  // nothing can be said in the middle of a stream: it ends
    }
    if (failed) {
      ok = false;
      break;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    connection.stream.expires_after(options.body_read_timeout);
    if (chunked) {
      co_await asio::async_write(connection.stream, bhttp::make_chunk(asio::buffer(*piece)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(connection.stream, asio::buffer(*piece),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    ok = !ec;
  }
  if (ok && chunked && !head) {
    connection.stream.expires_after(options.body_read_timeout);
    co_await asio::async_write(connection.stream, bhttp::make_chunk_last(),
                               asio::redirect_error(asio::use_awaitable, ec));
    ok = !ec;
  }
  connection.stream.expires_never();
  try {
    co_await response.stream->close();
  } catch (...) {
    ok = false;
  }
  co_return ok && keep_alive;
}

asio::awaitable<void> HttpServer::Impl::serve_websocket(std::shared_ptr<Connection> connection, Parser& parser,
                                                        RequestHead head) {
  Request request(std::move(head), nullptr, std::make_shared<SocketProbe>(connection));
  if (options.upgrade_refusal) {
    if (std::optional<Response> refused = options.upgrade_refusal(request)) {
      co_await write_whole(*connection, *refused, request.version(), false, false);
      co_return;
    }
  }
  const WebSocketHandler* route = options.websocket ? options.websocket(request) : nullptr;
  if (route == nullptr) {
    co_await answer_plain(*connection, bhttp::status::forbidden, request.version());
    co_return;
  }
  // A socket counts against its bound until its first message, which is
  // where its route reads the credential.
  if (early_sockets >= *options.early_connections) {
    co_await refuse_crowded(*connection, request.version());
    co_return;
  }
  EarlyPlace room(&early_sockets);
  bhttp::request<bhttp::empty_body> upgrade{std::move(parser.get().base())};
  websocket::stream<beast::tcp_stream> socket(std::move(connection->stream));
  connection->cancel_hook = [&socket] {
    error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
  };
  ServerWebSocket session(socket, upgrade, [&room] { room.leave(); });
  bool failed = false;
  try {
    co_await (*route)(request, session);
  } catch (...) {
    failed = true;
  }
  if (!session.accepted()) {
    Response refused = detail_response(403, "Forbidden");
    bhttp::response<bhttp::string_body> message{bhttp::status::forbidden, request.version()};
    copy_headers(message, refused.headers);
    message.content_length(refused.body.size());
    message.body() = refused.body;
    message.keep_alive(false);
    error_code ec;
    co_await bhttp::async_write(socket.next_layer(), message, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await session.close(failed ? 1011 : 1000, {});
  }
  {
    std::lock_guard guard(connection->socket_lock);
    connection->closed = true;
    connection->cancel_hook = nullptr;
  }
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection) {
  // `self` keeps the server alive for as long as this connection runs.
  (void)self;
  connections.insert(connection);
  struct Leave {
    Impl& impl;
    std::shared_ptr<Connection> connection;
    ~Leave() {
      connection->close();
      impl.connections.erase(connection);
      impl.notify();
    }
  } leave{*this, connection};
  auto probe = std::make_shared<SocketProbe>(connection);
  bool unread_body = false;

  while (!stopping) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the routes count body bytes themselves
    connection->busy = false;
    error_code ec;
    HeadRoom room(*this, *connection);
    connection->stream.expires_after(room.crowded() ? std::min(CROWDED_HEAD_WAIT, options.keep_alive_timeout)
                                                    : options.keep_alive_timeout);
    co_await bhttp::async_read_header(connection->stream, connection->buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    connection->stream.expires_never();
    room.leave();
    if (ec) {
      if (const auto status = detail::header_failure_status(ec); status && !stopping) {
        co_await answer_plain(*connection, *status, 11);
      }
      break;
    }
    connection->busy = true;
    RequestHead head = head_of(parser.get());
    if (websocket::is_upgrade(parser.get())) {
      co_await serve_websocket(connection, parser, std::move(head));
      break;
    }
    const unsigned version = head.version;
    const bool head_method = parser.get().method() == bhttp::verb::head;
    bool keep_alive = parser.get().keep_alive();
    // An HTTP/1.0 client knows no interim answer: its expectation is ignored.
    const auto expect = parser.get().find(bhttp::field::expect);
    const bool expect_continue =
        version >= 11 && expect != parser.get().end() && beast::iequals(expect->value(), "100-continue");

    // A body read before any credential counts against its bound from its
    // head until its answer is written.
    const bool early = !parser.is_done() && options.early_body && options.early_body(head);
    if (early && early_readers >= *options.early_connections) {
      co_await refuse_crowded(*connection, version);
      break;
    }
    struct EarlyReader {
      Impl* impl;
      ~EarlyReader() {
        if (impl != nullptr) impl->leave_early();
      }
    } early_reader{early ? this : nullptr};
    if (early) {
      ++early_readers;
      early_peak = std::max(early_peak, early_readers);
    }
    const std::chrono::milliseconds deadline = options.body_deadline ? options.body_deadline(head) : BODY_DEADLINE;
    Response response;
    std::optional<BodyReadFailure::Kind> body_failure;
    {
      auto body = std::make_unique<ConnectionBody>(*connection, parser, options, expect_continue, deadline,
                                                   early ? EARLY_BODY_CHUNK_BYTES : BODY_CHUNK_BYTES);
      const ConnectionBody& reading = *body;
      Request request(std::move(head), std::move(body), probe);
      std::exception_ptr failure;
      try {
        response = co_await handler(request);
      } catch (...) {
        failure = std::current_exception();
      }
      // A body that broke off is answered for what it is, whatever the route
      // made of it: it is the client's fault, never a 500 or an error line.
      body_failure = reading.failure();
      if (body_failure) {
        const BodyReadFailure refusal(*body_failure);
        response = detail_response(refusal.status(), refusal.what());
      } else if (failure) {
        response = options.on_failure(failure);
      }
      // A body nobody read to its end cannot be skipped safely: the
      // connection ends with this response.
      unread_body = !request.body_complete();
      if (unread_body) keep_alive = false;
    }
    // Nobody is left to answer.
    if (body_failure == BodyReadFailure::Kind::peer_gone) co_return;
    if (stopping) keep_alive = false;
    const bool reusable = response.stream
                              ? co_await write_stream(*connection, response, version, head_method, keep_alive)
                              : co_await write_whole(*connection, response, version, head_method, keep_alive);
    if (!reusable || !keep_alive) break;
  }
  if (unread_body && !stopping) co_await linger(*connection);
}

asio::awaitable<void> HttpServer::Impl::linger(Connection& connection) {
  // Closing with unread bytes in the socket sends a reset, which can destroy
  // the answer (a 413, say) before the client reads it while it is still
  // sending. So the write side ends first and what the client still sends is
  // read and dropped until it closes or the linger time runs out.
  error_code ec;
  beast::get_lowest_layer(connection.stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  connection.busy = false;  // a stopping server cancels it at once
  connection.stream.expires_after(options.linger_timeout);
  std::array<char, 16384> scratch;
  while (!stopping) {
    co_await connection.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  connection.stream.expires_never();
}

void HttpServer::Impl::begin_stop(std::chrono::milliseconds grace) {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  for (const auto& connection : connections) {
    if (!connection->busy) connection->cancel();
  }
  notify();
  if (connections.empty()) return;
  grace_timer = std::make_shared<asio::steady_timer>(executor, grace);
  grace_timer->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;  // every connection ended first
    const auto open = self->connections;  // closing may remove entries
    for (const auto& connection : open) connection->close();
    self->notify();
  });
}

HttpServer::HttpServer(asio::any_io_executor loop, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(loop), std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t HttpServer::listen(const std::string& host, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->local_host = host + ":" + std::to_string(impl_->port);
  return impl_->port;
}

std::uint16_t HttpServer::adopt(int listening_fd) {
  const tcp::endpoint local = [&] {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
      throw RuntimeFailure("The inherited descriptor " + std::to_string(listening_fd) + " is not a TCP socket.");
    }
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
  }();
  impl_->acceptor.assign(local.protocol(), listening_fd);
  impl_->port = local.port();
  impl_->local_host = local.address().to_string() + ":" + std::to_string(impl_->port);
  return impl_->port;
}

std::uint16_t HttpServer::port() const noexcept { return impl_->port; }

asio::awaitable<void> HttpServer::run() {
  auto self = impl_;
  asio::co_spawn(self->executor, self->accept_loop(self), asio::detached);
  while (!self->stopping || self->accepting || !self->connections.empty()) {
    self->changed.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await self->changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (self->grace_timer) self->grace_timer->cancel();
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  asio::post(impl_->executor, [self = impl_, grace] { self->begin_stop(grace); });
}

std::size_t HttpServer::connections() const noexcept { return impl_->connections.size(); }

std::size_t early_connection_bound(std::uint64_t descriptor_limit) noexcept {
  const std::uint64_t share = descriptor_limit / EARLY_DESCRIPTOR_SHARE;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, MIN_EARLY_CONNECTIONS, MAX_EARLY_CONNECTIONS));
}

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit.rlim_cur;
}

void run_server_loop(asio::io_context& loop, const std::function<void(const std::string& line)>& log) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      if (log) log(failure_line("An event loop handler failed", std::current_exception()));
    }
  }
}

}  // namespace vexlo::http

#pragma once
// A loopback WebSocket server over TLS for the client tests, serving on a
// thread of its own. Each text or binary message it receives goes to the
// handler, which answers with frames to push back and may then close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls_stub.h"

namespace vexlo::market::net::testing {

struct WsPush {
  std::string data;
  bool binary = false;
};

struct WsAnswer {
  std::vector<WsPush> frames;
  bool close = false;  // a closing handshake after the frames
};

class WsStub {
 public:
  // `message`: what the client sent; `connection`: which accepted connection.
  using Handler = std::function<WsAnswer(const std::string& message, int connection)>;

  WsStub(const Pem& identity, Handler handler) : impl_(std::make_shared<Impl>()) {
    namespace asio = boost::asio;
    impl_->handler = std::move(handler);
    impl_->tls.use_certificate_chain(asio::buffer(identity.certificate));
    impl_->tls.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
  }
  ~WsStub() {
    impl_->io.stop();
    thread_.join();
  }
  WsStub(const WsStub&) = delete;
  WsStub& operator=(const WsStub&) = delete;

  std::string url(const std::string& path = "/ws/public") const {
    return "wss://localhost:" + std::to_string(port_) + path;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(impl_->guard);
    return impl_->received;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(impl_->guard);
    return impl_->targets;
  }
  // WebSocket sessions that completed their opening handshake, and those ended since.
  int sessions() const { return impl_->sessions.load(); }
  int ended() const { return impl_->ended.load(); }
  // The close codes of the sessions the client ended with a closing handshake.
  std::vector<int> close_codes() const {
    std::lock_guard lock(impl_->guard);
    return impl_->close_codes;
  }

 private:
  struct Impl {
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor{io};
    Handler handler;
    mutable std::mutex guard;
    std::vector<std::string> received;
    std::vector<std::string> targets;
    std::atomic<int> sessions{0};
    std::atomic<int> ended{0};
    std::vector<int> close_codes;

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int connection) {
      namespace asio = boost::asio;
      namespace beast = boost::beast;
      namespace websocket = beast::websocket;
      websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(socket), tls);
      boost::system::error_code ec;
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the client refused the certificate
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> upgrade;
      co_await beast::http::async_read(ws.next_layer(), buffer, upgrade, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(guard);
        targets.emplace_back(upgrade.target());
      }
      co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sessions.fetch_add(1);
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) {
          std::lock_guard lock(guard);
          close_codes.push_back(ws.reason().code);
        }
        if (ec) break;
        std::string message = beast::buffers_to_string(buffer.data());
        {
          std::lock_guard lock(guard);
          received.push_back(message);
        }
        WsAnswer answer = handler(message, connection);
        for (const WsPush& push : answer.frames) {
          ws.binary(push.binary);
          co_await ws.async_write(asio::buffer(push.data), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        if (ec) break;
        if (answer.close) {
          co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
      }
      ended.fetch_add(1);
    }

    boost::asio::awaitable<void> accept() {
      namespace asio = boost::asio;
      for (int connection = 0;; ++connection) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
      }
    }
  };

  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace vexlo::market::net::testing

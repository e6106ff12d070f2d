// WebSocket upgrades pass through no layer: the route checks the token itself
// (validate_token) and accepts, or returns without accepting (403).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app_fixture.h"
#include "http/router.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Installs one echo route. The handler holds app by reference, so the application must outlive the
// route. A client's first message is taken as its token; later ones are echoed until receive
// yields nothing, which ends the loop and the coroutine.
void add_socket_route(Router& router, Application& app) {
  router.add_websocket("/api/live/socket", [&app](Request& upgrade, WebSocket& socket) -> asio::awaitable<void> {
    // This has to come before accept: once the upgrade is answered, no HTTP status can be sent,
    // which is why the token refusal further down is a close frame with code 1008. An upgrade
    // without an Origin header goes on to the token check.
    if (upgrade.header("origin") && *upgrade.header("origin") != upgrade.origin()) co_return;  // refused: 403
    co_await socket.accept();
    const std::optional<std::string> first = co_await socket.receive();
    if (!first || !app.validate_token(*first)) {
      co_await socket.close(1008, "Authentication required");
      co_return;
    }
    co_await socket.send_text("hello " + upgrade.path());
    while (auto message = co_await socket.receive()) co_await socket.send_text("echo " + *message);
  });
}

// A blocking client. Its io context is never run, because the synchronous connect, read and write
// calls do their work on the calling thread.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  void connect(std::uint16_t port, const std::string& origin) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator edits the upgrade request, so it has to be set before handshake sends it.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(beast::http::field::origin, origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/live/socket");
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

TEST(WebSocketRoute, NoLayerInFrontTheRouteChecksTheTokenItself) {
  AppHarness harness({.adjust = [](ApplicationParts& parts) {
    parts.routes[RouteGroup::Live].push_back(add_socket_route);
  }});
  {
    WsClient client;
    client.connect(harness.port(), "");  // no token in the upgrade: no layer refused it
    client.ws.write(asio::buffer(std::string(MEMBER_TOKEN)));
    EXPECT_EQ(client.read(), "hello /api/live/socket");
    client.ws.write(asio::buffer(std::string("ping")));
    EXPECT_EQ(client.read(), "echo ping");
    client.ws.close(websocket::close_code::normal);
  }
  {
    WsClient client;
    client.connect(harness.port(), "");
    client.ws.write(asio::buffer(std::string("wrong-token")));
    beast::flat_buffer buffer;
    beast::error_code ec;
    // The error_code overload keeps the server's close from being thrown, so the close code can be
    // checked afterwards through reason().
    client.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws.reason().code, 1008);
  }
  {
    WsClient client;
    try {
      // TCP still connects here; it is the handshake that throws, since this origin differs from
      // the server's own.
      client.connect(harness.port(), "http://evil.example");
      ADD_FAILURE() << "upgrade accepted";
    } catch (const beast::system_error& e) {
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
    }
  }
  // The HTTP side keeps serving.
  EXPECT_EQ(harness.client()->get("/api/system/health").status, 200);
}

TEST(WebSocketRoute, UpgradeWithoutARouteIsRefused) {
  AppHarness harness;
  WsClient client;
  try {
    client.connect(harness.port(), "");
    ADD_FAILURE() << "upgrade accepted";
  } catch (const beast::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }
}

}  // namespace
}  // namespace vexlo::http::testing

// A peer that answers one byte at a time, each within the per-read limit,
// still ends its request at the request's deadline, and the origin's gate
// passes to the next caller.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "market/net/http_client.h"
#include "market/net/public_transport.h"
#include "net/fake_clock.h"
#include "tls_stub.h"

namespace vexlo::market::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::run_on;
using testing::StubReply;
using testing::StubRequest;
using testing::TempDir;
using testing::TestAuthority;
using testing::TlsStub;

PublicRequest request_deadline_get(std::string path) {
  PublicRequest request;
  request.path = std::move(path);
  request.max_retries = 0;
  return request;
}

// The failure text of one request, or "status N" for a response.
std::string outcome(asio::io_context& io, PublicTransport& transport, const std::string& origin, PublicRequest request) {
  return run_on(io, [&]() -> asio::awaitable<std::string> {
    auto client = co_await transport.get_client("okx", origin);
    try {
      co_return "status " + std::to_string((co_await transport.request_with_retry(*client, request)).status);
    } catch (const HttpTransportError& error) {
      co_return std::string(error.what());
    }
  });
}

// A loop's clients end before the loop does.
void close_on(asio::io_context& io, PublicTransport& transport) {
  run_on(io, [&]() -> asio::awaitable<void> { co_await transport.close(); });
}

TEST(HttpRequestDeadline, ATricklingBodyFailsAtTheDeadlineAndReleasesTheGate) {
  TempDir dir;
  TestAuthority authority{"deadline-authority"};
  const std::string trust_root = authority.write_certificate(dir.path());
  // 40 bytes at one per 250 ms: 10 s in all, every read well inside its limit.
  TlsStub server(authority.issue("DNS:localhost,IP:127.0.0.1"), [](const StubRequest& request, int) {
    StubReply reply;
    if (request.target == "/slow") {
      reply.body = "{\"pad\":\"" + std::string(30, 'x') + "\"}";
      reply.trickle = 250ms;
    }
    return reply;
  });
  HttpClientOptions options;
  options.trust_root_file = trust_root;
  options.request_deadline = 2000ms;
  ASSERT_EQ(options.timeout, HTTP_TIMEOUT);
  PublicTransport transport({{server.origin()}, options}, std::make_shared<FakeClock>());

  std::string slow;
  std::thread first([&] {
    asio::io_context io;
    slow = outcome(io, transport, server.origin(), request_deadline_get("/slow"));
    close_on(io, transport);
  });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  // Queued behind the slow request on the origin's gate, from another loop.
  asio::io_context io;
  const std::string fast = outcome(io, transport, server.origin(), request_deadline_get("/fast"));
  close_on(io, transport);
  first.join();
  EXPECT_EQ(slow, "Request to " + server.origin() + " did not complete within its 2-second deadline");
  EXPECT_EQ(fast, "status 200");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/fast");
}

}  // namespace
}  // namespace vexlo::market::net

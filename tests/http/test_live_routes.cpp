// The live routes and the live socket through the served application, over
// real feeds whose venue side is scripted: an empty REST history and stream
// connections the test feeds frames into.
#include <gtest/gtest.h>

// The optimiser sees the handshake's response parser through paths where its
// optional content length looks unset; a false alarm inside the library.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>

#include "app_fixture.h"
#include "common/errors.h"
#include "http/live_socket.h"
#include "http/routes/system_routes.h"
#include "market/live/live_catalog.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Turns a stream frame into candles by taking its "rows" array as it stands. A frame without that
// key gives an empty array, so it brings no candles and raises no error.
class RowsParser final : public market::live::FrameParser {
 public:
  Json parse(const Json& frame) override { return frame.value("rows", Json::array()); }
};

// The venue side of every broker: counts connections and closes, and lets
// the test push frames into the newest open connection.
struct Venue {
  // Guards only `frames`, which the test's thread fills while the server side empties it. The two
  // counters are atomic and need no lock.
  std::mutex lock;
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  // Oldest first. A frame is handed out once, to the connection whose receive() pops it.
  std::deque<std::string> frames;
};

class ScriptedConnection final : public market::live::FeedConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<Venue> venue) : venue_(std::move(venue)) {}
  // A quiet venue stays quiet: no frame, no return, so the feed publishes nothing.
  asio::awaitable<std::optional<market::live::WsFrame>> receive(std::chrono::milliseconds) override {
    // The timer is bound to the executor that runs this coroutine, so waiting suspends the
    // coroutine and leaves the loop's thread free for other work.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      {
        // The guard sits in a block of its own so that it is released before the co_await below.
        // Held across the suspension, it would block the test's push for the whole wait.
        std::lock_guard guard(venue_->lock);
        if (!venue_->frames.empty()) {
          std::string frame = std::move(venue_->frames.front());
          venue_->frames.pop_front();
          co_return market::live::WsFrame{std::move(frame), false};
        }
      }
      // Polling needs no wake-up from the test's thread: a pushed frame is picked up at the next
      // turn, after about 20 ms.
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  asio::awaitable<void> send_text(std::string) override { co_return; }
  asio::awaitable<void> close() override {
    ++venue_->closes;
    co_return;
  }

 private:
  std::shared_ptr<Venue> venue_;
};

// One candle that is still forming ("final" is false), opening at `time` in epoch milliseconds.
// The prices are fixed, so candles differ only by their time. The same shape serves as a row in a
// stream frame and as a saved candle in a repair request.
Json live_candle(std::int64_t time) {
  return Json{{"time", time},      {"open", 1.0},  {"high", 2.0},          {"low", 0.5},
              {"close", 1.5},      {"volume", 10}, {"final", false},       {"finality", "provider"},
              {"source", "test"}, {"volumeUnit", "provider-native"}};
}

// The system clock moved on by the test, so that leases age in virtual seconds
// while the feeds' waits stay real.
class ShiftedClock final : public market::live::FeedClock {
 public:
  // Both readings add the same offset, so after advance(14s) monotonic and wall time have each
  // moved 14 s further and still agree with each other.
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load());
  }
  std::int64_t wall_ms() const override { return system->wall_ms() + offset_ms.load(); }
  // The span goes to the system clock unchanged. advance() therefore does not cut short a sleep
  // that is under way; it only changes what the next reading of the time returns.
  asio::awaitable<void> sleep(std::chrono::milliseconds span) override { co_await system->sleep(span); }
  void advance(std::chrono::milliseconds span) { offset_ms += span.count(); }

 private:
  std::shared_ptr<market::live::FeedClock> system = market::live::system_feed_clock();
  // Atomic because the test's thread adds to it while the application reads the clock.
  std::atomic<std::int64_t> offset_ms{0};
};

// Builds the application with real feeds over a scripted venue. The lambdas are kept and called
// after this function has returned, so they hold the shared pointers by value; a reference to the
// parameters would dangle.
HarnessOptions live_options(std::shared_ptr<Venue> venue, std::shared_ptr<ShiftedClock> clock) {
  HarnessOptions options;
  options.adjust = [venue, clock](ApplicationParts& parts) {
    parts.live_market = [venue, clock](Application& app) {
      market::live::BrokerServices services;
      // With no history from REST, a candle seen in a view can only have come from a frame the
      // test pushed.
      services.fetch = [](market::Market, long long, std::optional<std::int64_t>,
                          std::vector<std::int64_t>*) -> asio::awaitable<Json> { co_return Json::array(); };
      // The address and the subscribe message are placeholders: the connect function below ignores
      // both of its arguments, so nothing is dialled.
      services.stream_spec = [](market::Market) -> asio::awaitable<market::live::StreamSpec> {
        co_return market::live::StreamSpec{"wss://stream.test/ws", Json{{"op", "subscribe"}},
                                           std::make_shared<RowsParser>()};
      };
      // Each call counts one connection and returns a new object, but all of them share the one
      // Venue and so the one frame queue.
      services.connect = [venue](std::string, market::live::WebSocketOptions)
          -> asio::awaitable<std::unique_ptr<market::live::FeedConnection>> {
        ++venue->connects;
        co_return std::make_unique<ScriptedConnection>(venue);
      };
      services.close_transports = []() -> asio::awaitable<void> { co_return; };
      return std::make_unique<market::live::MarketFeeds>(app.loop(), clock, std::move(services));
    };
    // Accepts every symbol except "NOPE" and returns the four parts as given. The text of the
    // error matters, since the tests expect it word for word in HTTP details and in socket frames.
    parts.services.resolve = [](std::string exchange, std::string symbol, std::string bar,
                                std::string kind) -> asio::awaitable<market::Market> {
      if (symbol == "NOPE") throw InvalidInputError("Unknown symbol: NOPE");
      co_return market::Market{exchange, symbol, bar, kind};
    };
  };
  return options;
}

Json market_json(const std::string& symbol = "BTCUSDT") {
  return Json{{"exchange", "bybit"}, {"symbol", symbol}, {"bar", "1m"}};
}

// The order of the members is the order of set-up: the harness is built from the venue and the
// clock, the client and ticket come from the harness, and the header list needs the ticket.
// Destruction runs the other way, so the client goes before the harness it talks to.
class LiveRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<Venue> venue = std::make_shared<Venue>();
  std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();
  AppHarness harness{live_options(venue, clock)};
  std::unique_ptr<TestClient> client = harness.client();
  std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  HeaderList auth = bearer(ticket);

  // Sends with the member's bearer ticket. Without a body no Content-Type is set, so GET and
  // DELETE go out with neither.
  ClientResponse send(const std::string& method, const std::string& target, const std::optional<Json>& body = {}) {
    HeaderList headers = auth;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return client->send(method, target, headers, body ? std::optional<std::string>(body->dump()) : std::nullopt);
  }
  // Reads the broker count on the application's own loop and blocks until the answer is there, so
  // the feeds' state is not touched from the test's thread. Calling it from the loop's thread
  // would wait for itself.
  std::size_t brokers() {
    return asio::co_spawn(
               harness.app().loop(),
               [this]() -> asio::awaitable<std::size_t> { co_return harness.app().live_market().broker_count(); },
               asio::use_future)
        .get();
  }
  // View leases taken over HTTP until the six-view limit refuses one.
  int leases_until_refused() {
    // Each round asks for another symbol and the index of the refused one is the number granted.
    // With no lease held, HTTP0 to HTTP5 pass and HTTP6 is refused, giving 6; one lease still held
    // elsewhere would give 5. A result of 7 means nothing was refused.
    for (int i = 0; i < 7; ++i) {
      const ClientResponse r = send("POST", "/api/live/subscribe", market_json("HTTP" + std::to_string(i)));
      if (r.status != 200) return i;
    }
    return 7;
  }
};

// A blocking WebSocket client with its own io_context, independent of the application's loop. `io`
// is declared before `ws` because the stream is built on it.
struct Socket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // The upgrade's status: 101 when accepted.
  int connect(std::uint16_t port, const std::string& host, const std::string& origin) {
    // The TCP connection goes to the loopback address whatever `host` says. Only the Host header
    // changes, so a foreign name can be tried without resolving it.
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator is applied while the handshake request is built, so it has to be set before
    // handshake() is called.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    websocket::response_type response;
    boost::system::error_code ec;
    // A refused upgrade makes the handshake report an error. Taking it in `ec` instead of an
    // exception leaves the response filled in, so that a 403 can be returned as a plain status.
    ws.handshake(response, host, "/api/live/socket", ec);
    return static_cast<int>(response.result_int());
  }
  // A Host and an Origin that name the same address and port, the pair the server accepts.
  int connect_local(std::uint16_t port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return connect(port, host, "http://" + host);
  }
  void send(const std::string& text) { ws.write(asio::buffer(text)); }
  // The next message, or nothing when the socket closed (its code in `closed`).
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      // The code comes from the server's close frame. When the connection ends without one, Beast
      // leaves it at 0, so a test that expects 1008 or 1011 also proves that a proper close was
      // sent.
      closed = ws.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  int closed = 0;
};

TEST_F(LiveRoutes, SocketRefusesForeignHostsAndOriginsBeforeAccepting) {
  const std::string port = std::to_string(harness.port());
  struct Case {
    std::string host;
    std::string origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "http://localhost:" + port, 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      {"evil.test:" + port, "http://evil.test:" + port, 403},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
      {"localhost:" + port, "http://localhost:" + port, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    Socket socket;
    EXPECT_EQ(socket.connect(harness.port(), c.host, c.origin), c.status);
  }
}

TEST_F(LiveRoutes, SocketFailuresSendTheFrameOrClose1008) {
  {
    Socket socket;
    ASSERT_EQ(socket.connect_local(harness.port()), 101);
    // 5000 letters are no JSON document, so no market can be read from them. The client still gets
    // a frame in the shape of a view, marked stale and without candles, and the socket closes only
    // after it.
    socket.send(std::string(5000, 'x'));
    const Json frame = parse_json(socket.read().value());
    EXPECT_EQ(frame, (Json{{"status", "unavailable"}, {"stale", true}, {"error", "Invalid subscription"},
                           {"candles", Json::array()}, {"lastMessageMs", 0}}));
    EXPECT_FALSE(socket.read());
    EXPECT_EQ(socket.closed, 1011);
  }
  {
    Socket socket;
    ASSERT_EQ(socket.connect_local(harness.port()), 101);
    // A token nobody holds gets no frame at all: the first read already finds the socket closed,
    // with 1008 instead of the 1011 of the other failures.
    socket.send(Json{{"token", "vexlo-local-nobody"}, {"market", market_json()}}.dump());
    EXPECT_FALSE(socket.read());
    EXPECT_EQ(socket.closed, 1008);
  }
  {
    Socket socket;
    ASSERT_EQ(socket.connect_local(harness.port()), 101);
    // Here the ticket is good and the market is not. The resolver's own message reaches the
    // client, unlike the fixed texts of the malformed and the silent case.
    socket.send(Json{{"token", ticket}, {"market", market_json("NOPE")}}.dump());
    EXPECT_EQ(parse_json(socket.read().value())["error"], "Unknown symbol: NOPE");
  }
  {
    Socket socket;
    ASSERT_EQ(socket.connect_local(harness.port()), 101);
    // The server gives a client about five seconds for its first message. Its wait may begin a
    // little before the handshake returns here, so the bound is 4900 ms and not the full five
    // seconds.
    const auto started = std::chrono::steady_clock::now();
    const Json frame = parse_json(socket.read().value());  // nothing sent
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_EQ(frame["error"], "Public stream unavailable");
    EXPECT_FALSE(socket.read());
    EXPECT_EQ(socket.closed, 1011);
  }
}

TEST_F(LiveRoutes, SocketPushesViewsKeepsAliveAndReleasesItsLease) {
  Socket socket;
  ASSERT_EQ(socket.connect_local(harness.port()), 101);
  // The first message carries both the ticket and the market; the upgrade itself went without a
  // ticket.
  socket.send(Json{{"token", ticket}, {"market", market_json()}}.dump());
  const Json first = parse_json(socket.read().value());
  EXPECT_EQ(first["exchange"], "bybit");
  EXPECT_EQ(first["symbol"], "BTCUSDT");
  EXPECT_EQ(brokers(), 1u);
  {
    // The lock is needed because the feed's connection polls the same queue while the test pushes.
    std::lock_guard guard(venue->lock);
    venue->frames.push_back(Json{{"rows", Json::array({live_candle(1'800'000'000'000)})}}.dump());
  }
  // Views follow the feed; after ten quiet seconds the current one comes again.
  Json latest = first;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quiet{};
  // Bounds the wait: if no quiet spell turns up within 25 s, `quiet` stays zero and the lower
  // bound after the loop fails.
  while (std::chrono::steady_clock::now() - started < 25s) {
    const auto before = std::chrono::steady_clock::now();
    const auto text = socket.read();
    ASSERT_TRUE(text);
    const Json view = parse_json(*text);
    // The keep-alive is the current view, read anew (its server time moves on).
    if (std::chrono::steady_clock::now() - before > 9s) {
      EXPECT_EQ(view["candles"], latest["candles"]);
      quiet = std::chrono::steady_clock::now() - before;
      break;
    }
    latest = view;
  }
  EXPECT_GE(quiet, 9500ms);
  EXPECT_LE(quiet, 12s);
  // The history is empty, so a candle here proves that the pushed frame went through the parser
  // into the view.
  EXPECT_FALSE(latest["candles"].empty());
  // Any second message ends the stream and the lease goes with it.
  socket.send("bye");
  // Views already on their way are read and dropped until the socket reports its end. Counting
  // earlier could still find the socket's lease in place.
  while (socket.read()) {
  }
  EXPECT_EQ(leases_until_refused(), 6);
}

TEST_F(LiveRoutes, LeasesOverHttp) {
  std::vector<std::string> leases;
  // Six different symbols take every place the member has, so the seventh request is refused
  // whatever it asks for.
  for (int i = 0; i < 6; ++i) {
    const ClientResponse r = send("POST", "/api/live/subscribe", market_json("SYM" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body;
    leases.push_back(r.json()["lease"].get<std::string>());
  }
  const ClientResponse seventh = send("POST", "/api/live/subscribe", market_json("SYM6"));
  EXPECT_EQ(seventh.status, 400);
  EXPECT_EQ(seventh.detail(), "Close another live chart first (six subscriptions maximum).");
  EXPECT_EQ(send("GET", "/api/live/stream/" + leases[0]).json()["symbol"], "SYM0");
  EXPECT_EQ(send("DELETE", "/api/live/stream/" + leases[0]).json(), (Json{{"released", true}}));
  // Releasing an unknown lease gives the same answer as releasing a real one, so a client may
  // repeat a release without handling an error.
  EXPECT_EQ(send("DELETE", "/api/live/stream/unknown").json(), (Json{{"released", true}}));
  // The market refused a moment ago is now accepted, because releasing the first lease freed its
  // place.
  EXPECT_EQ(send("POST", "/api/live/subscribe", market_json("SYM6")).status, 200);
  // A released lease reads exactly like an expired one: 404 with the same text.
  const ClientResponse gone = send("GET", "/api/live/stream/" + leases[0]);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "Live view expired; reconnect explicitly.");
  EXPECT_EQ(send("POST", "/api/live/subscribe", market_json("NOPE")).detail(), "Unknown symbol: NOPE");
  // Symbol and bar are absent, so the request model refuses it with 422 before a market is
  // resolved.
  EXPECT_EQ(send("POST", "/api/live/subscribe", Json{{"exchange", "bybit"}}).status, 422);
}

// A read keeps a view lease alive for 15 s: reads 14 s apart go on for as long
// as they come, and one 16 s after the last read finds the lease gone.
TEST_F(LiveRoutes, AViewLeaseExpiresSixteenSecondsAfterItsLastRead) {
  const ClientResponse subscribed = send("POST", "/api/live/subscribe", market_json("IDLE"));
  ASSERT_EQ(subscribed.status, 200) << subscribed.body;
  const std::string lease = subscribed.json()["lease"].get<std::string>();
  // Three steps of 14 s make 42 s, far beyond one 15 s term. The lease can only survive because
  // each read starts the term again.
  for (int i = 0; i < 3; ++i) {
    clock->advance(14s);
    EXPECT_EQ(send("GET", "/api/live/stream/" + lease).status, 200) << i;
  }
  clock->advance(16s);
  const ClientResponse gone = send("GET", "/api/live/stream/" + lease);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "Live view expired; reconnect explicitly.");
}

TEST_F(LiveRoutes, BackfillKeysAndStorage) {
  const ClientResponse storage = send("GET", "/api/live/storage");
  ASSERT_EQ(storage.status, 200) << storage.body;
  EXPECT_EQ(storage.json()["files"], 0);
  EXPECT_EQ(send("GET", "/api/live/backfill").json(), (Json{{"jobs", Json::array()}}));
  // An ID that is not a UUID is refused for its form. The well-formed but unknown one below gets
  // 404 instead, with a text of its own for the saved file.
  EXPECT_EQ(send("GET", "/api/live/backfill/not-a-uuid").detail(), "Invalid download ID");
  EXPECT_EQ(send("DELETE", "/api/live/backfill/not-a-uuid").detail(), "Invalid download ID");
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  EXPECT_EQ(send("GET", "/api/live/backfill/" + id).status, 404);
  EXPECT_EQ(send("GET", "/api/live/backfill/" + id).detail(), "Backfill job not found");
  EXPECT_EQ(send("POST", "/api/live/backfill/" + id + "/resume").detail(), "Backfill job not found");
  EXPECT_EQ(send("GET", "/api/live/backfill/" + id + "/file").detail(), "Saved backfill not found");
  // A cancel before the start is remembered: a start within 60 s is refused.
  send("DELETE", "/api/live/backfill/" + id);
  Json request = market_json();
  // The range is 600,000 ms long and both ends lie on a full minute. At 60,000 ms a bar that is 10
  // candles, the number the plan has to give, so the end is not counted as a candle of its own.
  request["startMs"] = 1'699'999'980'000;
  request["endMs"] = 1'700'000'580'000;
  request["requestId"] = id;
  const ClientResponse early = send("POST", "/api/live/backfill", request);
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_EQ(early.detail(), "Download paused before it started.");
  // Planning the same request succeeds although its ID has just been cancelled: the remembered
  // cancel holds back the start, not the estimate.
  const ClientResponse plan = send("POST", "/api/live/backfill/plan", request);
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.json()["candles"], 10);
  request["bar"] = "7m";
  EXPECT_EQ(send("POST", "/api/live/backfill/plan", request).status, 400);
}

TEST_F(LiveRoutes, ABackfillIdKeepsItsRange) {
  Json request = market_json();
  request["startMs"] = 1'699'999'980'000;
  request["endMs"] = 1'700'000'580'000;
  request["requestId"] = "7a1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const ClientResponse first = send("POST", "/api/live/backfill", request);
  ASSERT_EQ(first.status, 200) << first.body;
  // The ID comes back without its hyphens, as 32 hex digits.
  EXPECT_EQ(first.json()["id"], "7a1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f");
  // Sending the same ID with the same range again returns the existing job, so a client can retry
  // a start whose answer it lost.
  EXPECT_EQ(send("POST", "/api/live/backfill", request).json(), first.json());
  // One minute more makes 11 candles in place of 10. An ID stays tied to its first range, so this
  // is refused and the job is not widened.
  request["endMs"] = 1'700'000'640'000;
  const ClientResponse other = send("POST", "/api/live/backfill", request);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.detail(), "This download ID belongs to a different range");
  const Json listed = send("GET", "/api/live/backfill").json();
  // Neither the repeat nor the refused range has added a job.
  ASSERT_EQ(listed["jobs"].size(), 1u);
  EXPECT_EQ(listed["jobs"][0]["source"], "chart");
}

TEST_F(LiveRoutes, HistoryRepairRefusals) {
  Json request = market_json();
  request["candles"] = Json::array({live_candle(1'699'999'980'000)});
  EXPECT_EQ(send("POST", "/api/live/repair", request).status, 422);  // at least two candles
  // The two candles are 120,000 ms apart, so on one-minute bars the candle at 1'700'000'040'000 is
  // absent between them.
  request["candles"].push_back(live_candle(1'700'000'100'000));
  // The request is now well formed, and the unsupported bar makes the repair itself fail. That is
  // why the answer is 409 and not the 422 of a bad model.
  request["bar"] = "7m";
  const ClientResponse refused = send("POST", "/api/live/repair", request);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.detail(),
            "Automatic gap repair could not finish. Valid saved history is retained; unresolved gaps remain visible.");
  // Back to a valid bar, so that the extra key is the only thing left to refuse.
  request["bar"] = "1m";
  request["extra"] = true;
  EXPECT_EQ(send("POST", "/api/live/repair", request).status, 422);  // undeclared keys refused
}

}  // namespace
}  // namespace vexlo::http::testing

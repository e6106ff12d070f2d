// The Bitunix futures broker: only final REST rows enter the window, a new bar
// on the stream refreshes the recent page, and the push decoder's bar state
// carries over a reconnect within one bar.
#include <gtest/gtest.h>

#include "live/broker_harness.h"
#include "net/ws_stub.h"

namespace vexlo::market::live {
namespace {
using namespace testing;

const Market BITUNIX{"bitunix", "BTCUSDT", "1m", "futures"};

// A push decoder with bar state, as the venue's: when a later bar arrives, the
// previous bar's row comes once more, final by "successor-event".
class SuccessorParser final : public FrameParser {
 public:
  Json parse(const Json& frame) override {
    ++frames;
    Json out = Json::array();
    for (const Json& row : frame.value("rows", Json::array())) {
      if (previous && row["time"].get<std::int64_t>() > (*previous)["time"].get<std::int64_t>()) {
        Json done = *previous;
        done["final"] = true;
        done["finality"] = "successor-event";
        out.push_back(std::move(done));
      }
      previous = row;
      out.push_back(row);
    }
    return out;
  }
  std::optional<Json> previous;
  int frames = 0;
};

std::vector<std::int64_t> times_of(const Json& candles) {
  std::vector<std::int64_t> out;
  for (const Json& c : candles) out.push_back(c["time"].get<std::int64_t>());
  return out;
}

const Json* row_at(const Json& candles, std::int64_t time) {
  for (const Json& c : candles)
    if (c["time"] == time) return &c;
  return nullptr;
}

TEST(BitunixFuturesBroker, OnlyFinalRestRowsEnterTheWindow) {
  // The venue's pages show the forming bar and, on an older page, a stray open row.
  for (const Market& market : {BITUNIX, BYBIT}) {
    SCOPED_TRACE(market.exchange);
    Harness h;
    const std::int64_t open = h.clock->wall;
    h.pages = [&](const Fetch& f, std::vector<std::int64_t>*) {
      if (!f.before) return Json::array({candle(open - 2 * MINUTE, true, "interval-clock"),
                                         candle(open - MINUTE, true, "interval-clock"), candle(open, false)});
      if (*f.before == open - 2 * MINUTE - 1)
        return Json::array({candle(open - 4 * MINUTE, false), candle(open - 3 * MINUTE, true, "interval-clock")});
      return Json::array();
    };
    const std::string lease = h.service(market);
    h.connection();
    h.settle();
    const Json read = h.feeds->read(lease);
    const bool bitunix = market.exchange == "bitunix";
    const std::vector<std::int64_t> all{open - 4 * MINUTE, open - 3 * MINUTE, open - 2 * MINUTE, open - MINUTE, open};
    const std::vector<std::int64_t> finals{open - 3 * MINUTE, open - 2 * MINUTE, open - MINUTE};
    EXPECT_EQ(times_of(read["candles"]), bitunix ? finals : all);
    // Open rows still count as scanned history: the venue had them.
    EXPECT_EQ(read["historyLoaded"], 5);
    EXPECT_EQ(read["historyStatus"], "exhausted");
    EXPECT_EQ(read["historyReady"], true);
    EXPECT_EQ(read.contains("candleSchema"), bitunix);
  }
}

TEST(BitunixFuturesBroker, ALaterBarOnTheStreamRefreshesTheRecentPage) {
  Harness h;
  const std::int64_t open = h.clock->wall;
  Json rest_final = candle(open, true, "interval-clock", 42);
  rest_final["close"] = 1.25;
  h.pages = [&](const Fetch& f, std::vector<std::int64_t>*) {
    if (f.limit == HISTORY_REFRESH_ROWS)  // the forming bar is on the page too, and stays out
      return Json::array({rest_final, candle(open + MINUTE, false, "provider", 99)});
    if (!f.before) return Json::array({candle(open - MINUTE, true, "interval-clock")});
    return Json::array();
  };
  const std::string lease = h.service(BITUNIX);
  FedConnection& c = h.connection();
  h.settle();
  const std::size_t initial = h.fetches.size();

  // The newest stored row is final, then the frame holds no later bar: no refresh.
  h.push(c, frame_of({candle(open, false, "provider", 10)}));
  h.push(c, frame_of({candle(open, false, "provider", 20)}));
  EXPECT_EQ(h.fetches.size(), initial);

  // The next bar opens: the bar that ended is fetched again, once.
  h.push(c, frame_of({candle(open + MINUTE, false, "provider", 5)}));
  ASSERT_EQ(h.fetches.size(), initial + 1);
  EXPECT_EQ(h.fetches.back().limit, HISTORY_REFRESH_ROWS);
  EXPECT_FALSE(h.fetches.back().before);
  h.push(c, frame_of({candle(open + MINUTE, false, "provider", 6)}));
  EXPECT_EQ(h.fetches.size(), initial + 1);

  const Json candles = h.feeds->read(lease)["candles"];
  ASSERT_EQ(times_of(candles), (std::vector<std::int64_t>{open - MINUTE, open, open + MINUTE}));
  EXPECT_EQ(*row_at(candles, open), rest_final);
  EXPECT_EQ((*row_at(candles, open + MINUTE))["volume"], 6);  // the stream's row, not the page's
}

// The decoder of the last connection serves the next one while its last data is
// less than one bar old; after that a reconnect starts a fresh decoder.
TEST(BitunixFuturesBroker, TheDecoderCarriesOverAReconnectWithinOneBar) {
  Harness h;
  std::vector<std::shared_ptr<SuccessorParser>> parsers;
  h.new_parser = [&] { return parsers.emplace_back(std::make_shared<SuccessorParser>()); };
  const std::int64_t open = h.clock->wall;
  const std::string lease = h.service(BITUNIX);

  h.push(h.connection(), frame_of({candle(open, false)}));
  h.connection().push({std::nullopt, true});
  h.settle();  // one second of back-off on the virtual clock, then a new connection
  ASSERT_EQ(h.connections.size(), 2u);
  ASSERT_EQ(parsers.size(), 2u);
  h.push(h.connection(), frame_of({candle(open + MINUTE, false)}));
  EXPECT_EQ(parsers[0]->frames, 2);
  EXPECT_EQ(parsers[1]->frames, 0);
  Json candles = h.feeds->read(lease)["candles"];
  ASSERT_NE(row_at(candles, open), nullptr);
  EXPECT_EQ((*row_at(candles, open))["finality"], "successor-event");
  EXPECT_EQ((*row_at(candles, open))["final"], true);

  // A full bar without data: the next connection decodes afresh.
  h.clock->advance(std::chrono::milliseconds(MINUTE));
  h.connection().push({std::nullopt, true});
  h.settle();
  ASSERT_EQ(h.connections.size(), 3u);
  ASSERT_EQ(parsers.size(), 3u);
  h.push(h.connection(), frame_of({candle(open + 2 * MINUTE, false)}));
  EXPECT_EQ(parsers[0]->frames, 2);
  EXPECT_EQ(parsers[2]->frames, 1);
  candles = h.feeds->read(lease)["candles"];
  EXPECT_EQ((*row_at(candles, open + MINUTE))["final"], false);  // no successor row for it

  // The fresh decoder is the one kept from now on.
  h.connection().push({std::nullopt, true});
  h.settle();
  h.push(h.connection(), frame_of({candle(open + 3 * MINUTE, false)}));
  EXPECT_EQ(parsers[2]->frames, 2);
  EXPECT_EQ(parsers[3]->frames, 0);
  candles = h.feeds->read(lease)["candles"];
  EXPECT_EQ((*row_at(candles, open + 2 * MINUTE))["finality"], "successor-event");
}

// The same carried decoder over a real WebSocket: the loopback server closes
// the first session after the open bar, and the second session brings the next.
TEST(BitunixFuturesBroker, TheDecoderCarriesOverAServerCloseOnTheLoopback) {
  using net::testing::Pem;
  using net::testing::TempDir;
  using net::testing::TestAuthority;
  using net::testing::WsAnswer;
  using net::testing::WsStub;
  TempDir dir;
  TestAuthority authority{"bitunix-authority"};
  const Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  const std::string trust = authority.write_certificate(dir.path());
  const std::int64_t bar = wall_clock_ms() / MINUTE * MINUTE;
  WsStub server(identity, [&](const std::string& message, int connection) {
    if (message != R"({"op":"subscribe"})") return WsAnswer{};
    if (connection == 0) return WsAnswer{{{frame_of({candle(bar, false)})}}, true};
    return WsAnswer{{{frame_of({candle(bar + MINUTE, false)})}}, false};
  });

  asio::io_context io;
  std::vector<std::shared_ptr<SuccessorParser>> parsers;
  BrokerServices services;
  services.fetch = [](Market, long long, std::optional<std::int64_t>, std::vector<std::int64_t>*)
      -> asio::awaitable<Json> { co_return Json::array(); };
  const std::string url = server.url("/public/");
  services.stream_spec = [url, &parsers](Market) -> asio::awaitable<StreamSpec> {
    co_return StreamSpec{url, Json{{"op", "subscribe"}}, parsers.emplace_back(std::make_shared<SuccessorParser>())};
  };
  services.connect = net::websocket_connect({trust});
  auto feeds = std::make_unique<MarketFeeds>(io.get_executor(), system_feed_clock(), services);
  auto until = [&](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(milliseconds(5));
    }
    return done();
  };
  auto run = [&](auto task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    EXPECT_TRUE(until([&] { return f.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return f.get();
  };
  const std::string lease = run(feeds->subscribe_service(BITUNIX));
  ASSERT_TRUE(until([&] { return feeds->read(lease)["candles"].size() == 2; })) << feeds->read(lease).dump();
  const Json candles = feeds->read(lease)["candles"];
  EXPECT_EQ(candles[0]["finality"], "successor-event");
  EXPECT_EQ(candles[1]["time"], bar + MINUTE);
  EXPECT_EQ(server.sessions(), 2);
  ASSERT_EQ(parsers.size(), 2u);
  EXPECT_EQ(parsers[0]->frames, 2);
  EXPECT_EQ(parsers[1]->frames, 0);
  run(feeds->stop());
  feeds.reset();
  EXPECT_TRUE(until([&] { return server.ended() == 2; }));
}

}  // namespace
}  // namespace vexlo::market::live

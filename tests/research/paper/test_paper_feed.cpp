// A paper session on the real live feed registry, whose broker reads recorded
// REST pages and a loopback venue stream over TLS (a scripted WebSocket): the
// seed comes from the broker's buffered rows, the forward candle from its
// closed-candle observer under a view lease kept by a watcher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "../real_feed.h"
#include "common/canonical.h"
#include "market/live/live_catalog.h"
#include "market/net/websocket_client.h"
#include "net/ws_stub.h"
#include "paper_bench.h"

namespace vexlo::research::paper_testing {
namespace {

namespace asio = boost::asio;
using feed_testing::OffsetClock;
using feed_testing::RowsParser;
using feed_testing::run_until;
using market::net::testing::Pem;
using market::net::testing::TempDir;
using market::net::testing::TestAuthority;
using market::net::testing::WsAnswer;
using market::net::testing::WsPush;
using market::net::testing::WsStub;

Json venue_candle(std::int64_t time, double close, bool final) {
  Json row = candle(time, close, final);
  row["finality"] = "provider";
  row["source"] = "test-public";
  row["volumeUnit"] = "provider-native";
  return row;
}

TEST(PaperFeed, ASessionSeedsAndAdvancesOnTheRealFeeds) {
  // Start 58.5 s into a minute M of the clock the whole test shares.
  const std::int64_t real = market::wall_clock_ms();
  const std::int64_t M = (real / STEP + 10) * STEP;
  auto clock = std::make_shared<OffsetClock>(M + 58'500 - real);

  std::map<std::int64_t, Json> venue;
  for (std::int64_t t = M - 300 * STEP; t < M; t += STEP) venue[t] = venue_candle(t, 90, true);

  TempDir dir;
  TestAuthority authority{"paper-feed-authority"};
  Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  const std::string trust = authority.write_certificate(dir.path());
  // Once M has closed: M final, then the next minute forming.
  WsStub stream(identity, [clock, M](const std::string& message, int) {
    if (message.find("subscribe") == std::string::npos) return WsAnswer{};
    while (clock->wall_ms() < M + STEP + 200) std::this_thread::sleep_for(milliseconds(20));
    const auto frame = [](const Json& row) { return WsPush{Json{{"rows", Json::array({row})}}.dump()}; };
    return WsAnswer{{frame(venue_candle(M, 150, true)), frame(venue_candle(M + STEP, 99, false))}};
  });

  asio::io_context io;
  market::live::BrokerServices services;
  services.fetch = [&venue](market::Market, long long limit, std::optional<std::int64_t> before,
                            std::vector<std::int64_t>*) -> asio::awaitable<Json> {
    Json page = Json::array();
    for (const auto& [t, row] : venue) {
      if (!before || t <= *before) page.push_back(row);
    }
    while (static_cast<long long>(page.size()) > limit) page.erase(page.begin());
    co_return page;
  };
  services.stream_spec = [&stream](market::Market) -> asio::awaitable<market::live::StreamSpec> {
    co_return market::live::StreamSpec{stream.url(), Json{{"op", "subscribe"}}, std::make_shared<RowsParser>()};
  };
  services.connect = market::net::websocket_connect({trust});
  services.close_transports = []() -> asio::awaitable<void> { co_return; };
  market::live::MarketFeeds feeds(io.get_executor(), clock, std::move(services));

  experiment_testing::ExperimentFixture fixture;
  auto calc = std::make_shared<CountingCalculation>();
  PaperOptions options;
  options.clock = clock;
  options.policy = [] { return Json::object(); };
  options.calculation = [calc](const Json& payload, std::shared_ptr<worker::Cancellation> stop) {
    return (*calc)(payload, stop);
  };
  options.resolver = [](std::string exchange, std::string symbol, std::string bar,
                        std::string kind) -> asio::awaitable<market::Market> {
    co_return market::Market{exchange, symbol, bar, kind};
  };
  PaperManager paper(*fixture.store, &feeds, std::move(options));
  paper.create(OWNER, uuid(1), uuid(2), paper_spec_json());

  // Held until the start has taken its time, so that M closes 1.5 s after the
  // session's start however long the set-up and the start take.
  clock->hold(M + 58'500);
  auto started = asio::co_spawn(io, paper.start(OWNER, uuid(1)), asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return started.wait_for(milliseconds(0)) == std::future_status::ready; }));
  clock->resume();
  EXPECT_EQ(started.get()["status"], "starting");
  EXPECT_TRUE(run_until(io, [&] { return paper.read(OWNER, uuid(1))["acceptedBars"] == 1; }));

  const Json view = paper.read(OWNER, uuid(1));
  EXPECT_EQ(view["status"], "running") << view["error"];
  EXPECT_EQ(view["lastObservedAt"].is_number_integer(), true);
  Json stored;
  fixture.store->connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT document FROM research_paper");
    q.executeStep();
    stored = parse_json(q.getColumn(0).getString());
  });
  ASSERT_EQ(stored["seed"].size(), 5u);
  EXPECT_EQ(stored["seed"].back()["time"], M - STEP);
  const Json& observation = stored["observations"][0];
  EXPECT_EQ(observation["source"], "public-websocket-candle-final");
  EXPECT_EQ(observation["candle"]["time"], M);
  EXPECT_EQ(observation["candle"]["close"], 150.0);
  EXPECT_EQ(calc->last()["candles"], 6);
  const market::Market market{"bybit", "BTCUSDT", "1m", "futures"};
  ASSERT_NE(feeds.broker_of(market), nullptr);
  EXPECT_EQ(feeds.broker_of(market)->lease_count(), 1u);
  EXPECT_EQ(feeds.broker_of(market)->service_count(), 0u);  // a view lease

  // Shutdown: the task pauses and its lease goes.
  auto stopping = asio::co_spawn(io, paper.stop(), asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return stopping.wait_for(milliseconds(0)) == std::future_status::ready; }));
  stopping.get();
  EXPECT_EQ(paper.read(OWNER, uuid(1))["status"], "paused");
  const market::live::MarketBroker* broker = feeds.broker_of(market);
  EXPECT_TRUE(broker == nullptr || broker->lease_count() == 0);
  auto closing = asio::co_spawn(io, feeds.stop(), asio::use_future);
  EXPECT_TRUE(run_until(io, [&] { return closing.wait_for(milliseconds(0)) == std::future_status::ready; }));
  closing.get();
}

}  // namespace
}  // namespace vexlo::research::paper_testing

// End to end: the alert monitor on the real live feed registry, whose broker
// reads a loopback venue stream over TLS (a scripted WebSocket) and recorded
// REST pages, with the real store and the real worker. A closed-candle alert
// is seeded, baselined and fires on the next closed candle; a live price alert
// on the same market fires on its forming updates.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "../real_feed.h"
#include "alert_fixtures.h"
#include "common/canonical.h"
#include "market/live/live_catalog.h"
#include "market/net/websocket_client.h"
#include "net/ws_stub.h"
#include "research/alerts/monitor.h"
#include "worker/host/host.h"

namespace vexlo::research::alert_testing {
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
using std::chrono::milliseconds;

constexpr std::int64_t MONITOR_FEED_MINUTE = 60'000;

// The registry's feed service, noting the opening of each kind of observer:
// a task reads the wall clock for the observer's start just before.
class NotingFeeds final : public AlertFeeds {
 public:
  explicit NotingFeeds(AlertFeeds& inner) : inner_(inner) {}
  asio::awaitable<std::string> subscribe_service(market::Market market) override {
    return inner_.subscribe_service(std::move(market));
  }
  AlertQueue observe_closed(const std::string& lease, std::int64_t not_before_ms) override {
    AlertQueue queue = inner_.observe_closed(lease, not_before_ms);
    closed = true;
    return queue;
  }
  AlertQueue observe_updates(const std::string& lease, std::int64_t not_before_ms) override {
    AlertQueue queue = inner_.observe_updates(lease, not_before_ms);
    updates = true;
    return queue;
  }
  Json read(const std::string& lease) override { return inner_.read(lease); }
  asio::awaitable<void> release(std::string lease) override { return inner_.release(std::move(lease)); }
  asio::awaitable<std::string> subscribe(market::Market market) override { return inner_.subscribe(std::move(market)); }
  AlertQueue watch(const std::string& lease) override { return inner_.watch(lease); }

  bool closed = false;
  bool updates = false;

 private:
  AlertFeeds& inner_;
};

Json venue_candle(std::int64_t time, double close, bool final) {
  return Json{{"time", time},     {"open", 100.0},  {"high", std::max(100.0, close) + 1}, {"low", std::min(100.0, close) - 1},
              {"close", close},   {"volume", 10.0}, {"final", final},  {"finality", "provider"},
              {"source", "test-public"}, {"volumeUnit", "provider-native"}};
}

TEST(AlertMonitorFeed, ClosedAndLivePriceAlertsFireOnTheRealFeeds) {
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  worker::resume_workers();
  // Start 58.5 s into a minute M of the clock the whole test shares, held there
  // until both tasks have opened their observers, so that M closes 1.5 s
  // after that however long the set-up and the starts take.
  const std::int64_t real = market::wall_clock_ms();
  const std::int64_t minute = (real / MONITOR_FEED_MINUTE + 10) * MONITOR_FEED_MINUTE;
  auto clock = std::make_shared<OffsetClock>(minute + 58'500 - real);
  clock->hold(minute + 58'500);
  const std::int64_t M = minute;

  // Recorded REST history: 300 closed minutes before M, closes below the level.
  std::map<std::int64_t, Json> venue;
  for (std::int64_t t = M - 300 * MONITOR_FEED_MINUTE; t < M; t += MONITOR_FEED_MINUTE) venue[t] = venue_candle(t, 90, true);

  TempDir dir;
  TestAuthority authority{"alert-feed-authority"};
  Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  const std::string trust = authority.write_certificate(dir.path());
  // The stream answers the subscription once M has closed: M final above the
  // level, then the next minute forming below and above it.
  WsStub stream(identity, [clock, M](const std::string& message, int) {
    if (message.find("subscribe") == std::string::npos) return WsAnswer{};
    while (clock->wall_ms() < M + MONITOR_FEED_MINUTE + 200) std::this_thread::sleep_for(milliseconds(20));
    const auto frame = [](const Json& row) { return WsPush{Json{{"rows", Json::array({row})}}.dump()}; };
    return WsAnswer{{frame(venue_candle(M, 150, true)), frame(venue_candle(M + MONITOR_FEED_MINUTE, 99, false)),
                     frame(venue_candle(M + MONITOR_FEED_MINUTE, 101, false))}};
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
  const std::unique_ptr<AlertFeeds> registry = market_feed_service(feeds);
  NotingFeeds service(*registry);

  TempFolder folder;
  AlertStore store(folder.path() / "oxle-alerts", [clock] { return clock->wall_ms(); });
  Json closed_raw = spec(Json{{"bar", "1m"}});
  closed_raw["delivery"] = Json{{"native", true}, {"sound", false}};
  store.create(OWNER, uuid(1), uuid(101), closed_raw, true);
  Json live_raw = price_spec(Json{{"bar", "1m"}, {"condition", "above"}, {"frequency", "once_per_candle"}});
  live_raw["strategy"]["inputs"]["level"] = 100;
  live_raw["delivery"] = Json{{"native", true}, {"sound", false}};
  store.create(OWNER, uuid(2), uuid(102), live_raw, true);

  AlertMonitorServices collaborators;
  collaborators.clock = clock;
  collaborators.resolver = [](std::string exchange, std::string symbol, std::string bar,
                              std::string kind) -> asio::awaitable<market::Market> {
    co_return market::Market{exchange, symbol, bar, kind};
  };
  collaborators.acquire = [&venue](Json request, std::function<void()> check,
                                   std::function<asio::awaitable<void>(const Json&)> on_page) -> asio::awaitable<void> {
    check();
    Json page = Json::array();
    for (std::int64_t t = request["start"].get<std::int64_t>(); t < request["end"].get<std::int64_t>(); t += MONITOR_FEED_MINUTE) {
      page.push_back(venue.at(t));
    }
    co_await on_page(page);
  };
  AlertMonitor monitor(io.get_executor(), store, &service, collaborators);
  monitor.start();
  EXPECT_TRUE(run_until(io, [&] { return service.closed && service.updates; }));
  clock->resume();

  const auto total = [&](int n) { return store.events(OWNER, uuid(n))["total"].get<std::int64_t>(); };
  EXPECT_TRUE(run_until(io, [&] { return total(1) == 1 && total(2) == 1; }));

  const Json closed = store.events(OWNER, uuid(1))["items"][0];
  EXPECT_EQ(closed["candleOpenTimeMs"], M);
  EXPECT_EQ(closed["observationReceipt"]["source"], "public-websocket-candle-final");
  EXPECT_EQ(closed["triggerMode"], store.read(OWNER, uuid(1))["triggerMode"]);
  const Json live = store.events(OWNER, uuid(2))["items"][0];
  EXPECT_EQ(live["triggerPrice"], 101.0);
  EXPECT_EQ(live["candleOpenTimeMs"], M + MONITOR_FEED_MINUTE);
  EXPECT_EQ(live["timing"], "live");
  // Both outboxes hold both events.
  for (const Json& event : {closed, live}) {
    EXPECT_EQ(event["delivery"]["status"], "queued");
    EXPECT_EQ(event["nativeDelivery"]["status"], "queued");
  }
  EXPECT_EQ(store.pending_deliveries("macos").size(), 2u);
  // The closed-candle alert retained its seed and the fired candle.
  const Json rows = store.history_rows(OWNER, uuid(1), 1);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["time"], M);
  EXPECT_EQ(store.read(OWNER, uuid(1))["status"], "monitoring");
  EXPECT_EQ(feeds.broker_count(), 1u);  // one broker for both alerts

  auto closing = asio::co_spawn(io, monitor.close(), asio::use_future);
  EXPECT_TRUE(run_until(io, [&] { return closing.wait_for(milliseconds(0)) == std::future_status::ready; }));
  closing.get();
  auto stopping = asio::co_spawn(io, feeds.stop(), asio::use_future);
  EXPECT_TRUE(run_until(io, [&] { return stopping.wait_for(milliseconds(0)) == std::future_status::ready; }));
  stopping.get();
}

}  // namespace
}  // namespace vexlo::research::alert_testing

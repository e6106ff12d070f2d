// End to end over the served application: the research services built as
// the server builds them, the live feeds reading a loopback venue stream over
// TLS and recorded REST pages through the application's system services, the
// real alert store and the real worker. An alert created enabled through the
// routes is seeded from history, fires on the next closed candle of the
// stream, and its event appears in the feed route.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "http/routes/research_routes.h"
#include "market/live/live_catalog.h"
#include "market/net/websocket_client.h"
#include "net/ws_stub.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
using market::net::testing::Pem;
using market::net::testing::TestAuthority;
using market::net::testing::WsAnswer;
using market::net::testing::WsPush;
using market::net::testing::WsStub;
using namespace std::chrono_literals;

constexpr std::int64_t ALERT_ROUTES_E2E_MINUTE = 60'000;

// Real time, with the wall clock moved so that a minute closes soon after the start.
class OffsetClock final : public market::live::FeedClock {
 public:
  explicit OffsetClock(std::int64_t offset) : offset_(offset) {}
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override { return market::wall_clock_ms() + offset_; }
  asio::awaitable<void> sleep(std::chrono::milliseconds span) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  std::int64_t offset_;
};

// The venue's stream frames carry canonical rows as they are: {"rows": [...]}.
class RowsParser final : public market::live::FrameParser {
 public:
  Json parse(const Json& frame) override { return frame.value("rows", Json::array()); }
};

Json venue_candle(std::int64_t time, double close, bool final) {
  return Json{{"time", time},          {"open", 100.0},         {"high", std::max(100.0, close) + 1},
              {"low", std::min(100.0, close) - 1}, {"close", close}, {"volume", 10.0},
              {"final", final},        {"finality", "provider"}, {"source", "test-public"},
              {"volumeUnit", "provider-native"}};
}

const std::string ALERT_ROUTES_E2E_SCRIPT =
    "script(name='Alert Test', version=2, overlay=true)\n"
    "param level = float(100, min=0)\n"
    "bar:\n"
    "alert up = close > level\n";

class AlertRoutesEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }

  void SetUp() override {
    // Start 50 s into a minute M of the clock the whole test shares.
    const std::int64_t real = market::wall_clock_ms();
    M = (real / ALERT_ROUTES_E2E_MINUTE + 10) * ALERT_ROUTES_E2E_MINUTE;
    clock = std::make_shared<OffsetClock>(M + 50'000 - real);
    // Recorded REST history: 300 closed minutes before M, closes below the level.
    for (std::int64_t t = M - 300 * ALERT_ROUTES_E2E_MINUTE; t < M; t += ALERT_ROUTES_E2E_MINUTE) venue[t] = venue_candle(t, 90, true);
    trust = authority.write_certificate(certificates.path());
    // The stream answers the subscription once M has closed: M final above the level.
    stream = std::make_unique<WsStub>(identity, [c = clock, m = M](const std::string& message, int) {
      if (message.find("subscribe") == std::string::npos) return WsAnswer{};
      while (c->wall_ms() < m + ALERT_ROUTES_E2E_MINUTE + 200) std::this_thread::sleep_for(20ms);
      return WsAnswer{{WsPush{Json{{"rows", Json::array({venue_candle(m, 150, true)})}}.dump()}}};
    });

    HarnessOptions options;
    options.adjust = [this](ApplicationParts& parts) {
      const auto page = [this](market::Market, long long limit, std::optional<std::int64_t> before,
                               std::vector<std::int64_t>*) -> asio::awaitable<Json> {
        Json rows = Json::array();
        for (const auto& [t, row] : venue) {
          if (!before || t <= *before) rows.push_back(row);
        }
        while (static_cast<long long>(rows.size()) > limit) rows.erase(rows.begin());
        co_return rows;
      };
      parts.services.history_page = page;
      parts.services.resolve = [](std::string exchange, std::string symbol, std::string bar,
                                  std::string kind) -> asio::awaitable<market::Market> {
        co_return market::Market{exchange, symbol, bar, kind};
      };
      parts.live_market = [this, page](Application& app) {
        market::live::BrokerServices services;
        services.fetch = page;
        services.stream_spec = [this](market::Market) -> asio::awaitable<market::live::StreamSpec> {
          co_return market::live::StreamSpec{stream->url(), Json{{"op", "subscribe"}}, std::make_shared<RowsParser>()};
        };
        services.connect = market::net::websocket_connect({trust});
        services.close_transports = []() -> asio::awaitable<void> { co_return; };
        return std::make_unique<market::live::MarketFeeds>(app.loop(), clock, std::move(services));
      };
      parts.research_api = research_api_factory([this](Application&, ResearchServices& services) {
        services.alert_monitor.clock = clock;
        services.alert_clock = [c = clock] { return c->wall_ms(); };
      });
    };
    harness = std::make_unique<AppHarness>(std::move(options));
    client = harness->client();
    auth = bearer(harness->sign_in(std::string(MEMBER_TOKEN)));
  }

  void TearDown() override {
    client.reset();
    harness.reset();
  }

  std::int64_t M = 0;
  std::shared_ptr<OffsetClock> clock;
  std::map<std::int64_t, Json> venue;
  market::net::testing::TempDir certificates;
  TestAuthority authority{"alert-routes-authority"};
  Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  std::string trust;
  std::unique_ptr<WsStub> stream;
  std::unique_ptr<AppHarness> harness;
  std::unique_ptr<TestClient> client;
  HeaderList auth;
};

TEST_F(AlertRoutesEndToEnd, AnEnabledAlertFiresOnTheFeedAndItsEventIsInTheFeedRoute) {
  ASSERT_TRUE(harness->serving());
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const Json definition{{"name", "Breakout"},  {"exchange", "bybit"}, {"symbol", "BTCUSDT"},
                        {"bar", "1m"},         {"strategy", Json{{"code", ALERT_ROUTES_E2E_SCRIPT}}},
                        {"condition", "up"}};
  // The feed cursor before anything happened.
  const Json head = client->get("/api/alerts/feed", auth).json();
  ASSERT_TRUE(head["nextCursor"].is_number_integer()) << head.dump();

  const Json create{{"id", id}, {"operationId", "00000000-0000-4000-8000-000000000002"},
                    {"definition", definition}, {"enabled", true}};
  const ClientResponse created = client->post_json("/api/alerts", create, auth);
  ASSERT_EQ(created.status, 200) << created.body;

  const std::string target = "/api/alerts/feed?after=" + std::to_string(head["nextCursor"].get<std::int64_t>());
  Json feed;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    feed = client->get(target, auth).json();
  } while (feed["items"].empty() && std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(feed["items"].size(), 1u) << client->get("/api/alerts/" + id, auth).body;
  const Json& event = feed["items"][0];
  EXPECT_EQ(event["candleOpenTimeMs"], M);
  EXPECT_EQ(event["observationReceipt"]["source"], "public-websocket-candle-final");
  // The same event through the alert's own routes.
  const Json events = client->get("/api/alerts/" + id + "/events", auth).json();
  ASSERT_EQ(events["total"], 1);
  const Json read = client->get("/api/alerts/" + id, auth).json();
  EXPECT_EQ(read["status"], "monitoring");
  EXPECT_EQ(client->get("/api/alerts/capabilities", auth).json()["monitorHealthError"], Json());
}

}  // namespace
}  // namespace vexlo::http::testing

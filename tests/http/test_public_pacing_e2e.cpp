// The process's public REST pacing as the server child binds it: the public
// market side given to the application is the one transport that the download
// side and the runner's native preparation read through, so requests to one
// loopback venue from both are served one after the other and a 429 seen by
// one holds the other.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "common/json.h"
#include "http/public_market_binding.h"
#include "market/candle.h"
#include "market/download/venue_fetchers.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"
#include "net/fake_clock.h"
#include "net/tls_stub.h"
#include "runner/runner.h"
#include "venues/okx_history_model.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace stub = market::net::testing;
using namespace std::chrono_literals;

constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t FIRST = 1'699'999'200'000;  // a multiple of 6 hours
constexpr int CHART_BARS = 60;
constexpr std::string_view SYMBOL = "BTC-USDT-SWAP";

using market::testing::query_of;

bool asks_bar(const stub::StubRequest& r, std::string_view bar) {
  return r.target.starts_with(market::testing::OkxHistoryModel::RECENT_PATH) && query_of(r.target, "bar") == bar;
}

double close_at(std::int64_t t) { return 100.0 + static_cast<double>((t - FIRST) / HOUR % 50); }

// OKX's replies: the swap catalogue, no dated futures, and the candles of a
// long history on either bar.
stub::StubReply okx_reply(const stub::StubRequest& request) {
  if (request.target.starts_with("/api/v5/public/instruments")) {
    stub::StubReply reply;
    reply.body = query_of(request.target, "instType") == "SWAP"
                     ? R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP",)"
                       R"("settleCcy":"USDT","state":"live"}]})"
                     : R"({"code":"0","msg":"","data":[]})";
    return reply;
  }
  const std::int64_t step = query_of(request.target, "bar") == "4H" ? 4 * HOUR : HOUR;
  const market::testing::OkxHistoryModel history{step, FIRST - 24 * HOUR, FIRST + 240 * HOUR, 10'000};
  if (auto reply = history.reply(request)) return *reply;
  stub::StubReply missing;
  missing.status = 404;
  return missing;
}

// Two-hour chart candles and a three-hour timeframe they cannot make: the run
// prepares it from the venue's one-hour candles.
Json native_run() {
  Json candles = Json::array();
  for (int i = 0; i < CHART_BARS; ++i) {
    const std::int64_t t = FIRST + i * 2 * HOUR;
    candles.push_back({{"time", t},
                       {"open", close_at(t)},
                       {"high", close_at(t) + 1},
                       {"low", close_at(t) - 1},
                       {"close", close_at(t + HOUR)},
                       {"volume", 4.0}});
  }
  const std::string code =
      "script(name='Native pacing', kind=strategy, version=2)\nbar:\nh = htf(close, '3H')\n"
      "trade(when=nz(h > 120), enter=long, size=pct(10))\ntrade(when=nz(h < 110), exit=long)\n";
  return Json{{"exchange", "okx"},
              {"symbol", std::string(SYMBOL)},
              {"bar", "2H"},
              {"market", "futures"},
              {"candles", candles},
              {"strategy", Json{{"type", "oxle_v1"}, {"code", code}}},
              {"config", Json{{"initialCapital", 10000}, {"executionModel", "next_open"}}}};
}

class PublicPacingEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }
  ~PublicPacingEndToEnd() override {
    asio::co_spawn(harness.app().loop(), side->markets().close(), asio::use_future).get();
    harness.stop();
  }

  std::shared_ptr<market::live::PublicMarketSide> make_side() {
    market::live::PublicMarketSideOptions options;
    market::venues::PublicOrigins& o = options.origins;
    for (auto* origin : {&o.blofin, &o.bybit, &o.bitget, &o.bitunix, &o.okx, &o.hyperliquid, &o.bitunix_spot}) {
      *origin = venue.origin();
    }
    options.trust_root_file = trust;
    options.clock = clock;
    auto made = std::make_shared<market::live::PublicMarketSide>(options);
    made->transport()->watch_starts(
        [this](const std::string&, const std::string& path, stub::FakeClock::time_point at) {
          std::lock_guard lock(starts_guard);
          starts.push_back({path, at});
        });
    return made;
  }
  // What the transport started, in order: one request at a time, so the i-th
  // start is the venue's i-th arrival.
  struct Start {
    std::string path;
    stub::FakeClock::time_point at;
  };
  std::vector<Start> started() {
    std::lock_guard lock(starts_guard);
    return starts;
  }
  HarnessOptions options() {
    HarnessOptions o;
    o.adjust = [this](ApplicationParts& parts) { bind_public_market_side(parts, side); };
    return o;
  }

  // The preparation's first one-hour page is answered 429, once another
  // request waits at the venue's gate behind it (or the test gave up on one).
  stub::StubReply limited_reply(const stub::StubRequest& r) {
    stub::StubReply reply = okx_reply(r);
    if (!asks_bar(r, "1H") || limited.exchange(true)) return reply;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (side->transport()->queued(venue.origin()) < 2 && !download_over &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    reply.status = 429;
    reply.body = R"({"code":"50011","msg":"Too Many Requests"})";
    return reply;
  }

  stub::TestAuthority authority{"pacing-authority"};
  stub::TempDir certificates;
  std::string trust = authority.write_certificate(certificates.path());
  std::shared_ptr<stub::FakeClock> clock = std::make_shared<stub::FakeClock>();
  std::atomic<bool> limited{false};        // the limited page reached the venue
  std::atomic<bool> download_over{false};  // the test's download returned or failed
  std::mutex starts_guard;
  std::vector<Start> starts;
  stub::TlsStub venue{authority.issue("DNS:localhost"),
                      [this](const stub::StubRequest& r, int) { return limited_reply(r); },
                      [this] { return clock->stamp(); }};
  std::shared_ptr<market::live::PublicMarketSide> side = make_side();
  AppHarness harness{options()};
};

TEST_F(PublicPacingEndToEnd, ADownloadAndANativePreparationShareOneGateAndOneRateLimitHold) {
  Json run;
  std::atomic<bool> ran{false};
  std::thread preparing([&] {
    run = harness.app().runner().run_single_backtest(native_run());
    ran = true;
  });
  // The download starts while the preparation's limited page is in flight,
  // which the venue holds until the download waits at the gate behind it.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!limited && !ran && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  const bool in_flight = limited;
  std::vector<Json> downloaded;
  std::exception_ptr download_failure;
  if (in_flight) {
    try {
      downloaded = harness.app().system_services().venue_fetchers->fetch("okx", SYMBOL, "4H", 2, FIRST + 100 * HOUR);
    } catch (...) {
      download_failure = std::current_exception();
    }
  }
  download_over = true;
  preparing.join();
  if (download_failure) std::rethrow_exception(download_failure);

  ASSERT_TRUE(in_flight) << run.dump().substr(0, 600);
  ASSERT_FALSE(run.contains("error")) << run.dump().substr(0, 600);
  ASSERT_EQ(run["nativeTimeframeSources"].size(), 1U);
  EXPECT_EQ(run["nativeTimeframeSources"][0]["sourceBar"], "1H");
  EXPECT_EQ(downloaded.size(), 2U);

  std::vector<stub::StubRequest> seen = venue.requests();
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.arrival < b.arrival; });
  // The spacing is read off the instants the transport started each request:
  // the venue's stamps can be later, when another caller's back-off moved the
  // virtual clock on between a start and its arrival.
  const std::vector<Start> starts = started();
  ASSERT_EQ(starts.size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(starts[i].path, seen[i].target.substr(0, seen[i].target.find('?'))) << i;
    if (i == 0) continue;
    EXPECT_GE(seen[i].arrival, seen[i - 1].replied) << "two in flight: " << seen[i - 1].target << " and " << seen[i].target;
    EXPECT_GE(starts[i].at - starts[i - 1].at, 200ms) << seen[i].target;
  }
  const auto first_of = [&](auto pick) { return std::find_if(seen.begin(), seen.end(), pick) - seen.begin(); };
  const auto limited_page = first_of([](const auto& r) { return asks_bar(r, "1H"); });
  const auto download = first_of([](const auto& r) { return asks_bar(r, "4H"); });
  ASSERT_LT(download, std::ssize(seen));
  // The hold counts from the 429's arrival; the download waited it out, and
  // went before the preparation's own retry, which backs off outside the gate.
  EXPECT_GE(starts[download].at - starts[limited_page].at, 15s);
  const auto retry =
      std::find_if(seen.begin() + limited_page + 1, seen.end(), [](const auto& r) { return asks_bar(r, "1H"); }) -
      seen.begin();
  ASSERT_LT(retry, std::ssize(seen));
  EXPECT_LT(download, retry);
}

}  // namespace
}  // namespace vexlo::http::testing

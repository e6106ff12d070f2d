/*
 * Drives the blocking market calls used by download threads through the real facade, with a fake
 * Bybit backend behind it. The backend's coroutines produce hourly candles without a network, and
 * a test can spoil one row or make a page hang. MarketCalls runs those coroutines and returns
 * plain rows, passing the times of refused rows back separately. The tests cover calls from
 * several threads, cancellation through a stop flag, and a whole entire-history run whose pages
 * must be readable afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "download_fixtures.h"
#include "market/download/history_services.h"
#include "market/storage/history_storage.h"
#include "market/market_facade.h"
#include "market/net/public_transport.h"

namespace vexlo::market::download {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t MARKET_CALLS_HOUR = 3'600'000;
constexpr std::int64_t MARKET_CALLS_MIDNIGHT = 1'699'920'000'000;

// A Bybit-only network side: the catalogue lists BTCUSDT, pages are hours up to
// the cursor, and a row at `bad_time` fails the canonical check. With `hang`
// a page waits until it is cancelled.
class BybitBackend final : public PublicMarketBackend {
 public:
  venues::PublicOrigins venue_origins;
  // Atomic, as is the counter below, because the test thread and the thread running the coroutine
  // both use them.
  std::atomic<bool> hang{false};
  std::atomic<int> cancelled{0};
  // -1 is not a whole hour, so by default no row matches it.
  std::int64_t bad_time = -1;

  const venues::PublicOrigins& origins() const override { return venue_origins; }
  asio::awaitable<std::vector<std::string>> fetch_futures_instruments(std::string,
                                                                      venues::InstrumentDiscoveryConfig) override {
    co_return std::vector<std::string>{"BTCUSDT"};
  }
  asio::awaitable<venues::SpotCatalog> get_spot_catalog(std::string) override { co_return venues::SpotCatalog{}; }
  // The strings are taken by value, so they are copied into the coroutine's frame and outlive the
  // caller's arguments while it is suspended.
  Rows fetch_bybit_candles_rest(std::string, std::string, std::string, std::int64_t limit,
                                std::optional<std::int64_t> after_ms, std::optional<std::int64_t>) override {
    if (hang) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        // Cancelling the timer makes the wait throw. The count proves that the cancellation
        // arrived here, and rethrowing lets it end the call.
        ++cancelled;
        throw;
      }
    }
    std::vector<Candle> rows;
    // The cursor is required here. Rows run from its hour backwards and are inserted at the front,
    // so the page ascends and has exactly `limit` rows.
    for (std::int64_t t = *after_ms - *after_ms % MARKET_CALLS_HOUR; static_cast<std::int64_t>(rows.size()) < limit; t -= MARKET_CALLS_HOUR) {
      // A low of 10.5 lies above the open and close of 10, which breaks the price rule for that
      // row alone.
      rows.insert(rows.begin(), Candle{t, 10, 11, t == bad_time ? 10.5 : 9, 10, 1, {}, {}});
    }
    co_return rows;
  }
  Rows none() { co_return std::vector<Candle>{}; }
  Rows fetch_blofin_candles_rest(std::string, std::string, std::int64_t, std::optional<std::string>,
                                 std::optional<std::string>) override { return none(); }
  Rows fetch_okx_candles_rest(std::string, std::string, std::int64_t, std::optional<std::string>,
                              std::optional<std::string>) override { return none(); }
  Rows fetch_hyperliquid_candles_rest(std::string, std::string, std::int64_t, std::optional<std::string>,
                                      std::optional<std::string>) override { return none(); }
  Rows fetch_bitget_candles_rest(std::string, std::string, std::int64_t, std::optional<std::int64_t>,
                                 std::optional<std::int64_t>) override { return none(); }
  Rows fetch_bitunix_candles_rest(std::string, std::string, std::string, std::int64_t, std::optional<std::int64_t>,
                                  std::optional<std::int64_t>) override { return none(); }
  Rows fetch_spot_candles(std::string, std::string, std::string, std::int64_t, std::optional<std::int64_t>,
                          std::optional<std::int64_t>) override { return none(); }
  asio::awaitable<void> close_spot_market_data() override { co_return; }
};

// Order matters: the markets object is built from the backend and the transport, so both must be
// declared before it and are destroyed after it.
struct Facade {
  BybitBackend backend;
  net::PublicTransport transport{net::PublicTransportConfig{{}, {}}};
  PublicMarkets markets{backend, transport};
};

TEST(MarketCalls, PagesAndResolutionFromDownloadThreads) {
  Facade f;
  auto calls = std::make_shared<MarketCalls>(f.markets);
  // The symbol is given in another spelling and comes back as the one the catalogue lists.
  const Market resolved = calls->resolve(Market{"bybit", "btc-usdt", "1H", "futures"});
  EXPECT_EQ(resolved.symbol, "BTCUSDT");

  // A range job's page: valid rows, and the refused row's time for the cursor.
  f.backend.bad_time = MARKET_CALLS_MIDNIGHT + 2 * MARKET_CALLS_HOUR;
  const RangePageFetcher pages = range_page_fetcher(calls);
  std::vector<Json> refused;
  const Json record = {{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"}, {"tradingType", "futures"}};
  // The cursor rounds down to 03:00, so four rows cover 00:00 to 03:00. The 02:00 row is refused,
  // which leaves three.
  const auto page = pages(record, 4, MARKET_CALLS_MIDNIGHT + 3 * MARKET_CALLS_HOUR + 5, refused);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page.front()["time"], MARKET_CALLS_MIDNIGHT);
  EXPECT_EQ(page.back()["final"], true);
  EXPECT_EQ(refused, (std::vector<Json>{MARKET_CALLS_MIDNIGHT + 2 * MARKET_CALLS_HOUR}));

  // Calls from several threads share the one loop.
  EntireHistoryServices services;
  use_market_calls(services, calls);
  std::vector<std::thread> threads;
  std::atomic<int> rows{0};
  for (int k = 0; k < 4; ++k) {
    // Each thread has its own list for refused times; only the atomic total is shared. Four
    // threads with two rows each give 8.
    threads.emplace_back([&] {
      std::vector<Json> ignored;
      rows += static_cast<int>(services.fetch(resolved, 2, MARKET_CALLS_MIDNIGHT, ignored, nullptr).size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows.load(), 8);
}

TEST(MarketCalls, AStopFlagCancelsTheCallInFlight) {
  Facade f;
  auto calls = std::make_shared<MarketCalls>(f.markets);
  // Set before the call, so the page is sure to hang. The timer lasts an hour, so only the stop
  // flag can end the call soon.
  f.backend.hang = true;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // Gives the call time to get under way, since the flag is meant to stop it in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  std::vector<Json> refused;
  EXPECT_ANY_THROW(calls->fetch(Market{"bybit", "BTCUSDT", "1H", "futures"}, 10, MARKET_CALLS_MIDNIGHT, refused, &stop));
  // The thread refers to the local stop flag, so it is joined before the test ends.
  stopper.join();
  EXPECT_EQ(f.backend.cancelled.load(), 1);
}

// The chart job's preparation over the real saved-history reader, storage and
// facade: pages land in data/backfills, where the next run finds them.
TEST(MarketCalls, EntireHistoryOverTheRealServicesKeepsItsPages) {
  Facade f;
  testing::ScratchDir dir;
  const auto data = dir.path() / "data";
  auto storage = std::make_shared<HistoryStorage>([](const std::filesystem::path&) -> std::uintmax_t {
    return std::uintmax_t{1} << 40;
  });
  EntireHistoryServices services =
      entire_history_services(data, storage, std::make_shared<MarketCalls>(f.markets));
  services.sleep = [](double) {};
  // Seven milliseconds past 05:00: the 05:00 bar has only just opened, so the newest completed one
  // is 04:00.
  services.now_ms = [] { return MARKET_CALLS_MIDNIGHT + 5 * MARKET_CALLS_HOUR + 7; };
  EntireHistoryOptions two;
  two.max_requests = 2;
  const Json params = {{"exchange", "bybit"}, {"symbol", "btc-usdt"}, {"bar", "1H"}, {"tradingType", "futures"},
                       {"candles", Json::array()}};
  // The fake venue's history never ends, so the scan reaches its request limit.
  EXPECT_THROW(prepare_entire_history(params, data / "backfills", nullptr, {}, services, two), InvalidInputError);
  // Read under BTCUSDT although the request said btc-usdt, so the files must be kept under the
  // resolved symbol.
  const Json saved = services.read_saved(Market{"bybit", "BTCUSDT", "1H", "futures"});
  EXPECT_EQ(saved["candles"].size(), 2000u);  // two pages of the venue's 1,000
  EXPECT_EQ(saved["candles"].back()["time"], MARKET_CALLS_MIDNIGHT + 4 * MARKET_CALLS_HOUR);
  EXPECT_EQ(saved["cacheWarnings"], Json::array());
  // The admission was released: the folder is free again.
  EXPECT_NO_THROW(storage->release(storage->acquire(data / "backfills", 0)));
}

}  // namespace
}  // namespace vexlo::market::download

// The facade over the real venue backend and the real transport, against a loopback
// TLS server that answers with recorded venue replies.
#include "market/venue_backend.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <tuple>

#include "market/market_facade.h"
#include "net/fake_clock.h"
#include "net/tls_stub.h"
#include "venues/okx_history_model.h"
#include "venues/recorded_reader.h"

namespace vexlo::market {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::FakeClock;
using net::testing::run_on;
using net::testing::StubReply;
using net::testing::StubRequest;
using venues::testing::fixture;

// Without a question mark, find returns npos and substr then keeps the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// OKX's one-minute ETH history, deeper than its candle endpoint serves.
constexpr std::int64_t MINUTE = 60'000;
// This end is exclusive: the newest minute in the model opens at OKX_END - MINUTE.
constexpr std::int64_t OKX_END = 1'700'000'040'000;  // a minute boundary
constexpr std::int64_t OKX_ROWS = 700;
// Of the 700 minutes, the newest 350 come from the candle endpoint and the older 350 can be had
// only from the history endpoint.
constexpr std::int64_t OKX_RECENT = 350;
constexpr std::int64_t OKX_FIRST = OKX_END - OKX_ROWS * MINUTE;
constexpr testing::OkxHistoryModel OKX_ETH{MINUTE, OKX_FIRST, OKX_END, OKX_RECENT};

// The recorded replies of one futures venue (OKX) and one spot venue (Bitget),
// and OKX's ETH history deeper than its candle endpoint serves.
StubReply venue_reply(const StubRequest& request) {
  const std::string path = path_of(request.target);
  const std::string inst = testing::query_of(request.target, "instId");
  StubReply reply;
  if (inst == "ETH-USDT-SWAP" || inst == "ETH-USDT") {
    // When the model has no answer for the request, control falls through to the fixed replies
    // below.
    if (auto page = OKX_ETH.reply(request)) return *page;
  }
  // Instrument lists are matched on the full target, since the path is the same for all three and
  // only instType tells them apart.
  if (request.target == "/api/v5/public/instruments?instType=SPOT") {
    reply.body = R"({"code":"0","msg":"","data":[)"
                 R"({"instType":"SPOT","instId":"ETH-USDT","baseCcy":"ETH","quoteCcy":"USDT","state":"live"}]})";
  } else if (request.target == "/api/v5/public/instruments?instType=SWAP") {
    reply.body = fixture("okx_instruments_swap.json");
    reply.delay = 50ms;  // long enough for a second caller to queue behind it
  } else if (request.target == "/api/v5/public/instruments?instType=FUTURES") {
    // An empty list is still a valid reply, so the futures catalogue in these tests consists of
    // the swaps alone.
    reply.body = R"({"code":"0","msg":"","data":[]})";
  } else if (path == "/api/v5/market/candles") {
    reply.body = fixture("okx_candles.json");
  } else if (path == "/api/v2/spot/public/symbols") {
    reply.body = fixture("spot_bitget_symbols.json");
  } else if (path == "/api/v2/spot/market/candles") {
    reply.body = fixture("spot_bitget_candles.json");
  } else {
    // A request that no branch expects gets an error status, so a wrong path or query shows up in
    // the test.
    reply.status = 404;
  }
  return reply;
}

// Member order matters here because initialisers use earlier members: the authority signs the
// stub's certificate, the stub gives the origins, and the transport, backend and markets build on
// those. Destruction runs in reverse, so the warnings list outlives the backend whose callback
// writes to it.
class VenueBackendTest : public ::testing::Test {
 protected:
  asio::io_context io;
  net::testing::TempDir dir;
  net::testing::TestAuthority authority{"venue-authority"};
  net::testing::TlsStub stub{authority.issue("DNS:localhost"), [](const StubRequest& r, int) { return venue_reply(r); }};
  venues::PublicOrigins origins = [this] {
    venues::PublicOrigins o;
    // All seven venue origins point at the one loopback stub, so venues are told apart by path and
    // query, not by host.
    for (auto* field : {&o.blofin, &o.bybit, &o.bitget, &o.bitunix, &o.okx, &o.hyperliquid, &o.bitunix_spot})
      *field = stub.origin();
    return o;
  }();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  net::PublicTransport transport{public_transport_config(origins, client_options()), clock};
  std::vector<std::string> warnings;
  VenueMarketBackend backend{transport, origins, [this](const std::string& w) { warnings.push_back(w); }};
  PublicMarkets markets{backend, transport, clock};

  // Runs while the transport member is being initialised, so dir and authority must be declared
  // before it. The written root is what lets the client accept the stub's certificate.
  net::HttpClientOptions client_options() {
    net::HttpClientOptions options;
    options.trust_root_file = authority.write_certificate(dir.path());
    return options;
  }

  // Runs `body` on the fixture's loop, closing the loop's clients afterwards.
  template <class T>
  T on_loop(std::function<asio::awaitable<T>()> body) {
    // The result is held while the clients are closed on the same loop that opened them, and is
    // returned after that.
    return run_on(io, [&]() -> asio::awaitable<T> {
      T out = co_await body();
      co_await markets.close();
      co_return out;
    });
  }

  // Pages an OKX market backwards from OKX_END the way a download or an
  // entire-history preparation does, until a page comes back empty.
  std::vector<std::int64_t> page_back(const Market& market) {
    std::vector<std::int64_t> times;
    std::int64_t cursor = OKX_END;
    // The cap keeps a backend that never returns an empty page from looping forever. The ETH
    // history needs seven fetches, the last of them empty.
    for (int call = 0; call < 20; ++call) {
      const Json page =
          on_loop<Json>([&]() -> asio::awaitable<Json> { co_return co_await markets.fetch(market, 300, cursor); });
      if (page.empty()) break;
      // Pages arrive oldest first, so walking them in reverse keeps the collected times newest
      // first across page joins.
      for (auto it = page.rbegin(); it != page.rend(); ++it) times.push_back(it->at("time").get<std::int64_t>());
      // One millisecond before the oldest row already seen, so that row is not fetched twice.
      cursor = page[0].at("time").get<std::int64_t>() - 1;
    }
    return times;
  }

  std::vector<std::string> targets_under(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& request : stub.requests())
      if (path_of(request.target) == path) out.push_back(request.target);
    return out;
  }
};

TEST_F(VenueBackendTest, FuturesSymbolsResolveAgainstTheDiscoveredCatalogueAndPagesAreCanonical) {
  // The underscores in the input become the dashes of the listed symbol, and the resolved market
  // carries the listed form.
  const Market market =
      on_loop<Market>([&]() -> asio::awaitable<Market> { co_return co_await markets.resolve("okx", "BTC_USDT_SWAP", "1m"); });
  EXPECT_EQ(market, (Market{"okx", "BTC-USDT-SWAP", "1m", "futures"}));
  EXPECT_EQ(venues::testing::message_of([&] {
              // The futures catalogue holds swaps only, so the bare pair is refused instead of
              // being matched to a similar name.
              on_loop<Market>([&]() -> asio::awaitable<Market> { co_return co_await markets.resolve("okx", "btc-usdt", "1m"); });
            }),
            "Symbol is not in this public market catalogue");
  // The two requests are the SWAP and FUTURES lists of a single discovery. The second resolve,
  // though refused, adds none.
  EXPECT_EQ(targets_under("/api/v5/public/instruments").size(), 2u);  // one discovery, held for both

  // The 5000 rows asked for are cut to the 300 seen in the sent limit, and the end time travels as
  // the after parameter.
  const Json page =
      on_loop<Json>([&]() -> asio::awaitable<Json> { co_return co_await markets.fetch(market, 5000, 1700000200000); });
  EXPECT_EQ(targets_under("/api/v5/market/candles"),
            std::vector<std::string>{"/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=300&after=1700000200000"});
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].at("time"), 1700000000000);
  EXPECT_EQ(page[2].at("time"), 1700000120000);
  const Json& last = page[2];
  EXPECT_EQ(last.at("open").get<double>(), 37000.5);
  EXPECT_EQ(last.at("high").get<double>(), 37010.0);
  EXPECT_EQ(last.at("low").get<double>(), 36990.1);
  EXPECT_EQ(last.at("close").get<double>(), 37005.0);
  EXPECT_EQ(last.at("volume").get<double>(), 12.5);
  EXPECT_EQ(last.at("final"), true);  // long closed by the wall clock
  EXPECT_EQ(last.at("finality"), "interval-clock");
  EXPECT_EQ(last.at("source"), "okx-futures-public");
  EXPECT_EQ(last.at("volumeUnit"), "provider-native");
  EXPECT_EQ(page[1].at("volume").get<double>(), 0.0);  // an empty volume reads as none traded
  EXPECT_TRUE(warnings.empty());
}

TEST_F(VenueBackendTest, SpotPagesComeFromTheSpotCatalogueAndTheSpotEndpoints) {
  const Json listing =
      on_loop<Json>([&]() -> asio::awaitable<Json> { co_return co_await markets.catalogue("bitget", "spot"); });
  EXPECT_EQ(write_json(listing.at("markets")),
            R"([{"symbol":"BTCUSDC","wire":"BTCUSDC"},{"symbol":"ETHUSDT","wire":"ETHUSDT"},{"symbol":"ETHBTC","wire":"ETHBTC"}])");

  const Market market = on_loop<Market>(
      [&]() -> asio::awaitable<Market> { co_return co_await markets.resolve("bitget", "eth/usdt", "1H", "spot"); });
  EXPECT_EQ(market, (Market{"bitget", "ETHUSDT", "1H", "spot"}));
  // No end is given, so the sent target has no time bound. The bar 1H goes out as 1h, the spelling
  // this endpoint is sent.
  const Json page = on_loop<Json>([&]() -> asio::awaitable<Json> { co_return co_await markets.fetch(market, 2); });
  const auto sent = targets_under("/api/v2/spot/market/candles");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "/api/v2/spot/market/candles?symbol=ETHUSDT&granularity=1h&limit=2");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].at("time"), 1700000000000);  // oldest first
  EXPECT_EQ(page[0].at("volume").get<double>(), 12.5);
  EXPECT_EQ(page[1].at("close").get<double>(), 2011.5);
  EXPECT_EQ(page[1].at("source"), "bitget-spot-public");
  // The listing and the later resolve share one request.
  EXPECT_EQ(targets_under("/api/v2/spot/public/symbols").size(), 1u);  // the spot catalogue's own cache
}

TEST_F(VenueBackendTest, OkxPagesPastTheRecentWindowComeFromTheHistoryEndpoint) {
  const auto page_times = [](std::int64_t newest, std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(newest - i * MINUTE);
    return out;
  };
  // The expected list runs newest first, as page_back collects it, and starts one minute below the
  // exclusive end.
  const std::vector<std::int64_t> every_minute = page_times(OKX_END - MINUTE, OKX_ROWS);
  // Futures and spot: 300 and 50 recent rows, the recent endpoint empty once, then
  // the history endpoint alone in pages of 100 down to the venue's first minute.
  for (const auto& [symbol, trading_type, inst] :
       {std::tuple{"ETH-USDT-SWAP", "futures", "ETH-USDT-SWAP"}, std::tuple{"ETH-USDT", "spot", "ETH-USDT"}}) {
    SCOPED_TRACE(trading_type);
    // The stub's log keeps growing over both rounds of the loop, so only requests after this mark
    // belong to the current market.
    const std::size_t seen_before = stub.requests().size();
    const Market market = on_loop<Market>(
        [&]() -> asio::awaitable<Market> { co_return co_await markets.resolve("okx", symbol, "1m", trading_type); });
    EXPECT_EQ(page_back(market), every_minute);

    std::vector<std::string> sent;
    const auto all = stub.requests();
    // Discovery requests are left out, because whether they occur depends on what the catalogue
    // cache already holds.
    for (std::size_t i = seen_before; i < all.size(); ++i)
      if (path_of(all[i].target) != "/api/v5/public/instruments") sent.push_back(all[i].target);
    const std::string q = std::string("?instId=") + inst + "&bar=1m&limit=";
    const auto after = [](std::int64_t t) { return "&after=" + std::to_string(t); };
    const std::string recent = "/api/v5/market/candles" + q + "300";
    const std::string older = "/api/v5/market/history-candles" + q + "100";
    // The oldest recent row opens at OKX_END - 350 minutes, and the cursor is one millisecond
    // below it. The third fetch therefore finds the recent endpoint empty and repeats the same
    // cursor on the history endpoint.
    const std::int64_t first_history = OKX_END - OKX_RECENT * MINUTE - 1;
    // Row counts per request are 300, 50, 0, then 100, 100, 100, 50, 0, which add up to 700. After
    // its one empty reply the recent endpoint is not asked again for this market.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        recent + after(OKX_END),
                        recent + after(OKX_END - 300 * MINUTE - 1),
                        recent + after(first_history),
                        older + after(first_history),
                        older + after(first_history - 100 * MINUTE),
                        older + after(first_history - 200 * MINUTE),
                        older + after(first_history - 300 * MINUTE),
                        older + after(OKX_FIRST - 1),
                    }));
  }
  EXPECT_TRUE(warnings.empty());
}

TEST_F(VenueBackendTest, TwoLoopsAskingAtOnceMakeOneDiscovery) {
  // Both threads wait here until the other is ready, so the calls overlap. The 50 ms delay on the
  // swap list keeps the first discovery open while the second caller arrives.
  std::barrier start(2);
  Json results[2];
  auto ask = [&](int slot) {
    asio::io_context loop;
    start.arrive_and_wait();
    // Each thread writes its own slot, and the slots are read only after both joins, so no lock is
    // needed.
    results[slot] = run_on(loop, [&]() -> asio::awaitable<Json> {
      Json listing = co_await markets.catalogue("okx", "futures");
      // Clients belong to a loop, so each thread closes its own before its io_context goes away.
      co_await markets.close();
      co_return listing;
    });
  };
  std::thread a(ask, 0);
  std::thread b(ask, 1);
  a.join();
  b.join();
  // Two separate discoveries would show four requests here. The order also fixes that SWAP is
  // asked before FUTURES.
  EXPECT_EQ(targets_under("/api/v5/public/instruments"),
            (std::vector<std::string>{"/api/v5/public/instruments?instType=SWAP",
                                      "/api/v5/public/instruments?instType=FUTURES"}));
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(write_json(results[0].at("markets")),
            R"([{"symbol":"BTC-USDT-SWAP","wire":"BTC-USDT-SWAP"},{"symbol":"ETH-USDT-SWAP","wire":"ETH-USDT-SWAP"}])");
}

TEST(VenueBackendConfig, TheAllowListIsTheSevenOrigins) {
  // Default origins are needed here: in the fixture above all seven are the same stub address,
  // which could not show seven distinct entries.
  const venues::PublicOrigins origins;
  const auto config = public_transport_config(origins);
  EXPECT_EQ(config.allowed_origins.size(), 7u);
  // No request is sent. The transport is built only to ask which origins it would accept.
  net::PublicTransport transport(config);
  for (const auto& origin : origins.all()) EXPECT_TRUE(transport.allowed(origin)) << origin;
  EXPECT_FALSE(transport.allowed("https://example.test"));
}

}  // namespace
}  // namespace vexlo::market

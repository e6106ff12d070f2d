// Market selections against a venue on a loopback TLS server: the real public
// market facade, transport and OKX adapter read its pages, and the action
// service is a real one on a SQLite file in a temp folder.
#include "agent/state/agent_market.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/state/state.h"
#include "common/json.h"
#include "market/market_facade.h"
#include "market/net/public_reader.h"
#include "market/snapshots/research_chart.h"
#include "market/venue_backend.h"
#include "net/fake_clock.h"
#include "net/tls_stub.h"
#include "venues/okx_history_model.h"

namespace vexlo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using market::net::testing::FakeClock;
using market::net::testing::run_on;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using market::net::testing::TempDir;
using market::net::testing::TestAuthority;
using market::net::testing::TlsStub;
using market::testing::query_of;

constexpr std::int64_t MARKET_SELECTION_MINUTE = 60'000;
constexpr std::int64_t END = 1'700'000'040'000;  // a minute boundary, long past
// 20,000 one-minute candles of history. The largest selection here asks for 500, so no load runs
// into the beginning of what the stub can serve.
constexpr std::int64_t FIRST = END - 20'000 * MARKET_SELECTION_MINUTE;
// The catalogue's spelling of the instrument. Selections are made as btc_usdt_swap by default, so
// finding this form in a document shows that the symbol went through the catalogue.
constexpr const char* SYMBOL = "BTC-USDT-SWAP";
// A chart target is a JSON array kept as text: chart workspace, pane, exchange, symbol, bar and
// trading type. This one is the market being selected; OLD_TARGET is the chart on display when the
// selection is made, and differs in the symbol alone.
constexpr const char* MARKET_SELECTION_TARGET = R"(["main",0,"okx","BTC-USDT-SWAP","1m","futures"])";
constexpr const char* OLD_TARGET = R"(["main",0,"okx","ETH-USDT-SWAP","1m","futures"])";

// A target without a query comes back whole, because find gives npos and substr then takes
// everything.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
bool candle_path(const std::string& target) {
  const std::string path = path_of(target);
  return path == "/api/v5/market/candles" || path == "/api/v5/market/history-candles";
}

// OKX's one-minute BTC history of [FIRST, END), newest first, `after`
// exclusive, each reply cut to `page_rows`. The adapter pages on by itself
// until it has what was asked for, one millisecond under the oldest time;
// with `single_reply` the venue answers such a cursor off the minute grid with
// nothing, so that one facade page is one reply.
struct Venue {
  // reply() holds this from start to end, so the reply counter and the settings are read by one
  // request at a time. A delay is not waited out under the lock; it is handed back in the
  // StubReply.
  std::mutex guard;
  // An upper bound, applied together with the limit in the request and the endpoint's own cap; the
  // smallest of the three wins.
  std::int64_t page_rows = 300;
  bool single_reply = false;
  std::optional<std::int64_t> hole;  // a minute no wide page carries
  bool narrow_fills_hole = false;    // a page of at most 5 rows does carry it
  std::int64_t invalid_first = 0;    // the first candle reply's rows are all malformed
  int status = 200;                  // of every candle reply
  // Set on candle replies alone. The catalogue answers without it, so a test that slows the venue
  // down times out on the candles and not on resolving the symbol.
  std::chrono::milliseconds delay{0};
  // Counts refused and empty candle replies too, and is not reset within a test. Index 0, which
  // invalid_first looks for, is therefore the very first candle request the fixture's venue
  // receives.
  int candle_replies = 0;

  StubReply reply(const StubRequest& request) {
    std::lock_guard lock(guard);
    StubReply out;
    const std::string path = path_of(request.target);
    // Lists one live swap, and nothing for other instrument types. A symbol such as doge_usdt_swap
    // therefore fails at the catalogue, before a candle is asked for.
    if (path == "/api/v5/public/instruments") {
      const std::string type = query_of(request.target, "instType");
      out.body = type == "SWAP" ? R"({"code":"0","msg":"","data":[)"
                                  R"({"instType":"SWAP","instId":"BTC-USDT-SWAP","settleCcy":"USDT","state":"live"}]})"
                                : R"({"code":"0","msg":"","data":[]})";
      return out;
    }
    if (!candle_path(request.target)) {
      out.status = 404;
      return out;
    }
    const int index = candle_replies++;
    out.delay = delay;
    if (status != 200) {
      out.status = status;
      out.body = R"({"code":"50011","msg":"refused"})";
      return out;
    }
    const std::string after = query_of(request.target, "after");
    // With 20-row pages the selection's next cursor is END - 20 minutes, which divides evenly by a
    // minute and is served. The adapter's own follow-up is one millisecond lower, leaves a
    // remainder of 59,999 and gets the empty page that ends its paging.
    if (single_reply && !after.empty() && std::stoll(after) % MARKET_SELECTION_MINUTE != 0) {
      out.body = R"({"code":"0","msg":"","data":[]})";
      return out;
    }
    const std::int64_t asked = std::stoll(query_of(request.target, "limit"));
    // The members of the list must share one type for std::min. 300L makes the conditional a long,
    // which matches std::int64_t where that is long.
    const std::int64_t limit = std::min({asked, page_rows, path == "/api/v5/market/history-candles" ? 100 : 300L});
    Json data = Json::array();
    // Starts at the last completed minute, so the candle opening at END is not served. Skipped
    // minutes add no row, and the page then reaches further back until it has `limit` rows or
    // passes FIRST.
    for (std::int64_t t = END - MARKET_SELECTION_MINUTE; t >= FIRST && static_cast<std::int64_t>(data.size()) < limit; t -= MARKET_SELECTION_MINUTE) {
      if (!after.empty() && t >= std::stoll(after)) continue;
      // Decided by the limit the request asked for, not by the limit after capping. A wide request
      // cut to a few rows by page_rows still lacks the hole.
      if (hole && t == *hole && !(narrow_fills_hole && asked <= 5)) continue;
      // The price follows from the candle's time, so overlapping pages and repeated loads agree on
      // it. END is minute 28,333,334, so the newest candle, one minute earlier, has 28,333,333 %
      // 50 = 33 and a price of 2033.
      const std::string p = std::to_string(2000 + (t / MARKET_SELECTION_MINUTE) % 50);
      // The bad rows keep a good time, which is what lets a reader move its cursor past them. The
      // break ends the reply with the last bad row, so it carries no good candle at all.
      if (index == 0 && static_cast<std::int64_t>(data.size()) < invalid_first) {
        data.push_back({std::to_string(t), p, "1", "9999", p, "1.5", "1.5", "3000", "1"});  // high under low
        if (static_cast<std::int64_t>(data.size()) == invalid_first) break;
        continue;
      }
      data.push_back({std::to_string(t), p, p + ".5", p, p, "1.5", "1.5", "3000", "1"});
    }
    out.body = Json{{"code", "0"}, {"msg", ""}, {"data", data}}.dump();
    return out;
  }
};

// Keeps one line of id and status for each finished effect, in order. An empty list proves that a
// selection is still open as far as the workflows were told.
class Workflows : public WorkflowGate {
 public:
  void effect_finished(const std::string&, const Effect& effect) override {
    finished.push_back(effect.id + " " + effect.status);
  }
  std::vector<std::string> finished;
};

// The order of the members matters. The service needs the folder and the gate, the stub's handler
// reads the venue, and the markets refer to the backend, which refers to the transport.
// Destruction runs the other way round, so a member goes before what it depends on.
class MarketSelectionTest : public ::testing::Test {
 protected:
  asio::io_context io;  // outlives every client of the transport
  TempDir dir;
  std::shared_ptr<Workflows> workflows = std::make_shared<Workflows>();
  ActionService service{dir.path() / "agent", ServiceOptions{{}, {}, workflows}};
  Venue venue;
  TestAuthority authority{"selection-authority"};
  // A pointer, so that the connection failure case can take the venue away in the middle of a
  // test. The origins hold the address on their own and still name the port afterwards.
  std::unique_ptr<TlsStub> stub = std::make_unique<TlsStub>(
      authority.issue("DNS:localhost"), [this](const StubRequest& r, int) { return venue.reply(r); });
  market::venues::PublicOrigins origins = make_origins(stub->origin());
  std::shared_ptr<FakeClock> pacing = std::make_shared<FakeClock>();
  std::unique_ptr<market::net::PublicTransport> transport;
  std::unique_ptr<market::VenueMarketBackend> backend;
  std::unique_ptr<market::PublicMarkets> markets;
  std::string sid;
  // One id serves all selections of a test, so select() replaces whatever effect was stored under
  // it.
  std::string eid = "0123456789abcdef0123456789abcdef";
  std::vector<std::pair<long long, std::optional<std::int64_t>>> pages;  // the selection's own page calls
  // Runs inside the page call, after the call is recorded and before the venue is asked. Tests use
  // it to act while a selection is loading.
  std::function<asio::awaitable<void>()> on_page;

  static market::venues::PublicOrigins make_origins(const std::string& origin) {
    market::venues::PublicOrigins o;
    // The other venues point at the stub as well, so an adapter chosen by mistake would get its
    // 404 rather than reach a public exchange.
    for (auto* field : {&o.blofin, &o.bybit, &o.bitget, &o.bitunix, &o.okx, &o.hyperliquid, &o.bitunix_spot})
      *field = origin;
    return o;
  }
  // The test authority's certificate is the client's trust root here, which is what lets the
  // stub's localhost certificate pass. `step` is the client's own time-out, separate from the
  // limit on a whole selection.
  std::unique_ptr<market::net::PublicTransport> make_transport(std::chrono::milliseconds step) {
    market::net::HttpClientOptions options;
    options.trust_root_file = authority.write_certificate(dir.path());
    options.timeout = step;
    return std::make_unique<market::net::PublicTransport>(market::public_transport_config(origins, options), pacing);
  }
  void rebuild(std::chrono::milliseconds step) {
    // Closing is a coroutine and needs the io_context to run, so it cannot be left to the
    // destructor. The first call, from SetUp, has no markets to close yet.
    if (markets) run_on(io, [&]() -> asio::awaitable<void> { co_await markets->close(); });
    // The facade and the backend go before the transport is replaced, since both were built on a
    // reference to the old one. The new facade also starts without the catalogue the old one had
    // cached.
    markets.reset();
    backend.reset();
    transport = make_transport(step);
    backend = std::make_unique<market::VenueMarketBackend>(*transport, origins, [](const std::string&) {});
    markets = std::make_unique<market::PublicMarkets>(*backend, *transport, pacing);
  }

  void SetUp() override {
    rebuild(market::net::HTTP_TIMEOUT);
    const Json receipt = service.session("owner", Json("research"));
    sid = receipt["sessionId"].get<std::string>();
    // The chart on display before a selection. Its target must equal the target in the effect's
    // record for a load to go ahead, and the draft and strategy are there to show that admitting a
    // market leaves them alone.
    service.sessions.at(sid).chart_context =
        Json{{"target", OLD_TARGET}, {"candles", Json::array()}, {"timeframeMs", MARKET_SELECTION_MINUTE}, {"draft", "plot(close)"},
             {"strategy", Json{{"initialCapital", 1000}}}};
  }
  void TearDown() override { run_on(io, [&]() -> asio::awaitable<void> { co_await markets->close(); }); }

  // A pending selection of `count` one-minute candles ending with the minute before END.
  void select(std::int64_t count, Json end_time = END - MARKET_SELECTION_MINUTE, const std::string& symbol = "btc_usdt_swap") {
    // The effect goes straight into the service's map with its status left at the default, which
    // the tests read back as pending. `end_time` is a Json so that null, meaning no chosen end,
    // can be passed too.
    Effect effect;
    effect.id = eid;
    effect.session_id = sid;
    effect.kind = "market";
    effect.record = Json{{"workspace", service.sessions.at(sid).workspace},
                         {"target", OLD_TARGET},
                         {"market", Json{{"exchange", "okx"},
                                         {"symbol", symbol},
                                         {"bar", "1m"},
                                         {"tradingType", "futures"},
                                         {"candleCount", count},
                                         {"endTime", end_time}}}};
    service.effects[eid] = std::move(effect);
  }

  SelectionServices services(std::chrono::milliseconds limit = SELECTION_TIME_LIMIT) {
    SelectionServices out = public_selection_services(*markets);
    // A copy taken before out.fetch is replaced. The wrapper below calls this copy; calling
    // out.fetch would make it call itself.
    auto page = out.fetch;
    out.repair.fetch = page;  // the repair's pages are not the selection's
    out.fetch = [this, page](market::Market m, long long limit, std::optional<std::int64_t> before,
                             std::vector<std::int64_t>* invalid) -> asio::awaitable<Json> {
      // Recorded before the hook runs, so a page call whose hook throws is still counted. The
      // inner `limit` is a number of candles and hides the outer one, which is a duration.
      pages.emplace_back(limit, before);
      if (on_page) co_await on_page();
      co_return co_await page(std::move(m), limit, before, invalid);
    };
    // The same folder for every load of one test, so a repair in a later load can find what an
    // earlier one saved.
    out.backfills = dir.path() / "data" / "backfills";
    out.now_ms = [] { return END + 30'000; };  // the forming candle opened at END
    out.time_limit = limit;
    return out;
  }

  Json load(const SelectionServices& with) {
    return run_on(io, [&]() -> asio::awaitable<Json> { co_return co_await load_selection(service, sid, "owner", eid, with); });
  }
  // Turns ActionError alone into text. Other exceptions pass through and fail the test, and a load
  // that succeeds gives a text that no expected refusal equals.
  std::string refusal(const SelectionServices& with) {
    try {
      load(with);
    } catch (const ActionError& error) {
      return error.what();
    }
    return "no refusal";
  }
  // Looks the effect up afresh on each call. It throws once the effect is erased, and a reference
  // kept from it would then dangle.
  const Effect& effect() { return service.effects.at(eid); }
  // Counts what reached the stub on either candle path, including the adapter's own paging and the
  // repair's requests. `pages` counts the selection's calls instead, so the two can differ.
  int candle_requests() {
    int n = 0;
    for (const auto& r : stub->requests()) n += candle_path(r.target) ? 1 : 0;
    return n;
  }
};

std::vector<std::int64_t> times_of(const Json& candles) {
  std::vector<std::int64_t> out;
  for (const Json& c : candles) out.push_back(c["time"].get<std::int64_t>());
  return out;
}

TEST_F(MarketSelectionTest, ReadsAtMostTheBoundedPagesAskingForTheCandlesStillMissing) {
  // Pages of 20 rows where 300 were asked: ceil(count / 299) + 3 pages, each
  // asking for one more than is still missing.
  struct Case {
    std::int64_t count;
    std::vector<long long> limits;
  };
  venue.page_rows = 20;
  venue.single_reply = true;
  // For 100 candles the bound is 1 + 3 = 4 pages, and each page brings 20, so 100, 80, 60 and 40
  // are missing and one more is asked each time. For 500 it is 2 + 3 = 5 pages; 501 down to 421
  // would be asked, and the cap of 300 applies to each.
  for (const Case& c : {Case{100, {101, 81, 61, 41}}, Case{500, {300, 300, 300, 300, 300}}}) {
    SCOPED_TRACE(c.count);
    pages.clear();
    select(c.count);
    const Json document = load(services());
    std::vector<long long> limits;
    for (const auto& [limit, before] : pages) limits.push_back(limit);
    EXPECT_EQ(limits, c.limits);
    ASSERT_TRUE(pages[0].second.has_value());
    // The cursor is exclusive, so END is what it takes to include the chosen last candle, which
    // opens one minute earlier.
    EXPECT_EQ(*pages[0].second, END);
    EXPECT_EQ(*pages[1].second, END - 20 * MARKET_SELECTION_MINUTE);  // the oldest time of the page before
    const std::int64_t kept = 20 * static_cast<std::int64_t>(c.limits.size());
    ASSERT_EQ(document["candles"].size(), static_cast<std::size_t>(kept));
    EXPECT_EQ(document["candles"].front()["time"], END - kept * MARKET_SELECTION_MINUTE);
    EXPECT_EQ(document["candles"].back()["time"], END - MARKET_SELECTION_MINUTE);
    EXPECT_EQ(document["historyCoverage"]["partial"], true);
    // Missing intervals are gaps between loaded candles. Stopping short of the requested start, as
    // with 80 of 100, makes the result partial without adding one.
    EXPECT_EQ(document["historyCoverage"]["missingIntervals"], 0);
    EXPECT_EQ(effect().record["progress"], (Json{{"loaded", 20 * c.limits.size()}, {"requested", c.count}}));
    service.effects.erase(eid);
  }
}

TEST_F(MarketSelectionTest, BuildsTheMarketDocumentOfCompletedCandlesInTheCataloguesForm) {
  select(120);
  const Json document = load(services());
  EXPECT_EQ(pages.size(), 1u);  // 121 asked, one page reaches the start
  EXPECT_EQ(document["mode"], "market");
  EXPECT_EQ(document["symbol"], SYMBOL);
  EXPECT_EQ(document["exchange"], "okx");
  EXPECT_EQ(document["tradingType"], "futures");
  EXPECT_EQ(document["public"], true);
  EXPECT_EQ(document["dataSource"], "public-exchange");
  EXPECT_EQ(document["timeframeMs"], MARKET_SELECTION_MINUTE);
  EXPECT_EQ(document["liveBars"], Json(market::bars("okx", "futures")));
  EXPECT_EQ(document["trades"], Json::array());
  const Json& first = document["candles"][0];
  EXPECT_EQ(first["time"], END - 120 * MARKET_SELECTION_MINUTE);
  // These keys are bookkeeping on the way from the venue and must not end up in the document's
  // candles.
  for (const char* key : {"final", "source", "finality", "volumeUnit"}) EXPECT_FALSE(first.contains(key)) << key;
  const Json& history = document["historyCoverage"];
  EXPECT_EQ(history["availableCandles"], 120);
  EXPECT_EQ(history["missingIntervals"], 0);
  EXPECT_EQ(history["requestedCandles"], 120);
  EXPECT_EQ(history["requestedStartTime"], END - 120 * MARKET_SELECTION_MINUTE);
  EXPECT_EQ(history["requestedEndTime"], END - MARKET_SELECTION_MINUTE);
  EXPECT_EQ(history["recommendedRange"]["candleCount"], 120);
  EXPECT_EQ(document["qualityReceipt"]["status"], "complete");
  EXPECT_EQ(document["verification"]["candlesSha256"], market::snapshots::digest(document["candles"]));
  EXPECT_EQ(effect().status, "pending");  // only the acknowledgement applies it
  EXPECT_EQ(effect().record["loading"], false);
  EXPECT_EQ(effect().record["marketData"], document);
}

TEST_F(MarketSelectionTest, AnEndTimeThatIsNoCompletedAlignedOpenIsRefusedBeforeAnyCandleIsFetched) {
  struct Case {
    Json end_time;
    bool refused;
  };
  // The forming candle opened at END (the clock stands at END + 30 s).
  for (const Case& c : {Case{END, true}, Case{END + MARKET_SELECTION_MINUTE, true}, Case{END - MARKET_SELECTION_MINUTE - 1000, true},
                        Case{END - MARKET_SELECTION_MINUTE, false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.end_time.dump());
    pages.clear();
    select(50, c.end_time);
    // The stub's log grows over the cases, so the count is compared with the one just before the
    // refusal and not with zero.
    const int before = candle_requests();
    if (c.refused) {
      EXPECT_EQ(refusal(services()), END_TIME_REFUSED);
      EXPECT_EQ(candle_requests(), before);
      EXPECT_TRUE(pages.empty());
      EXPECT_EQ(effect().status, "failed");
      EXPECT_EQ(effect().record["error"], END_TIME_REFUSED);
    } else {
      const Json document = load(services());
      EXPECT_EQ(document["candles"].back()["time"], END - MARKET_SELECTION_MINUTE);
    }
    service.effects.erase(eid);
  }
}

TEST_F(MarketSelectionTest, APageOfOnlyInvalidRowsStillMovesTheCursorBack) {
  venue.invalid_first = 20;
  venue.single_reply = true;
  select(100);
  const Json document = load(services());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(*pages[1].second, END - 20 * MARKET_SELECTION_MINUTE);
  EXPECT_EQ(pages[1].first, 101);  // nothing was collected from the first page
  // The second page reaches the start; the newest twenty stay missing.
  EXPECT_EQ(document["candles"].size(), 80u);
  EXPECT_EQ(document["candles"].back()["time"], END - 21 * MARKET_SELECTION_MINUTE);
  EXPECT_EQ(document["historyCoverage"]["partial"], true);
}

TEST_F(MarketSelectionTest, OneHoleInFiveHundredIsRepairedOrLeftPartialWhenTheRepairCannotFillIt) {
  // No wide page carries the hole. First no narrow one either; then a narrow
  // page does, and the repair saves it; then the venue stops serving it again,
  // and the saved download fills it.
  const std::int64_t hole = END - 250 * MARKET_SELECTION_MINUTE;
  struct Case {
    std::string name;
    bool venue_fills;
    bool filled;
  };
  venue.hole = hole;
  // The order of the cases is part of the test. The third succeeds only because the second left
  // its repair in the backfills folder, and the first has to run while nothing is saved there.
  for (const Case& c : {Case{"unfilled", false, false}, Case{"from the venue", true, true},
                        Case{"from the saved download", false, true}}) {
    SCOPED_TRACE(c.name);
    venue.narrow_fills_hole = c.venue_fills;
    select(500);
    const Json document = load(services());
    const std::vector<std::int64_t> times = times_of(document["candles"]);
    const Json& history = document["historyCoverage"];
    EXPECT_EQ(history["requestedCandles"], 500);
    EXPECT_EQ(times.front(), END - 500 * MARKET_SELECTION_MINUTE);
    EXPECT_EQ(times.back(), END - MARKET_SELECTION_MINUTE);
    if (c.filled) {
      EXPECT_EQ(times.size(), 500u);
      EXPECT_EQ(history["missingIntervals"], 0);
      EXPECT_EQ(history["partial"], false);
      EXPECT_EQ(document["qualityReceipt"]["status"], "complete");
    } else {
      EXPECT_EQ(times.size(), 499u);
      EXPECT_EQ(std::count(times.begin(), times.end(), hole), 0);
      EXPECT_EQ(history["missingIntervals"], 1);
      // The hole leaves 249 candles after it and 250 before it, which makes the 499 loaded and the
      // two ranges.
      EXPECT_EQ(history["continuousRangeCount"], 2);
      EXPECT_EQ(history["partial"], true);
      EXPECT_EQ(document["qualityReceipt"]["status"], "incomplete");
    }
    service.effects.erase(eid);
  }
}

TEST_F(MarketSelectionTest, EachDownloadFailureFailsTheSelectionWithItsFixedSentence) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"time-out", "The exchange history request timed out after bounded retries."},
      {"overall limit", "The exchange history request timed out after bounded retries."},
      {"429", "The exchange is rate limiting public history requests; try again shortly."},
      {"451", "The exchange denied public history access from this connection."},
      {"500", "The exchange history service returned HTTP 500."},
      {"catalogue", "The exchange catalogue or candle response was unavailable or invalid for this market."},
      {"refused", "The public exchange connection failed; check connectivity and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The venue outlives a case, so its status and delay are put back before the next one changes
    // them.
    venue.status = 200;
    venue.delay = 0ms;
    // Two different clocks are tested. Here a single request gives up at 150 ms while the reply
    // takes 600; in the overall limit case the request would wait long enough, but the selection
    // as a whole stops at 150 ms.
    rebuild(c.name == "time-out" ? 150ms : market::net::HTTP_TIMEOUT);
    std::chrono::milliseconds limit = SELECTION_TIME_LIMIT;
    std::string symbol = "btc_usdt_swap";
    if (c.name == "time-out") venue.delay = 600ms;
    if (c.name == "overall limit") {
      venue.delay = 600ms;
      limit = 150ms;
    }
    if (c.name == "429" || c.name == "451" || c.name == "500") venue.status = std::stoi(c.name);
    if (c.name == "catalogue") symbol = "doge_usdt_swap";
    if (c.name == "refused") {
      // The catalogue is cached; the venue is gone when the candles are asked for.
      run_on(io, [&]() -> asio::awaitable<void> {
        co_await markets->resolve("okx", SYMBOL, "1m", "futures");
        // Closes the facade after the catalogue is cached, so that no connection is left open to
        // the stub and the candle request has to make a new one, which is refused.
        co_await markets->close();
      });
      stub.reset();
    }
    select(50, END - MARKET_SELECTION_MINUTE, symbol);
    const std::string expected = c.text + NO_DATA_APPLIED;
    EXPECT_EQ(refusal(services(limit)), expected);
    EXPECT_EQ(effect().status, "failed");
    EXPECT_EQ(effect().record["error"], expected);
    EXPECT_EQ(effect().record["loading"], false);
    EXPECT_FALSE(effect().record.contains("marketData"));
    // A failed download must leave the displayed chart as it was.
    EXPECT_EQ(service.sessions.at(sid).chart_context["target"], OLD_TARGET);
    ASSERT_FALSE(workflows->finished.empty());
    EXPECT_EQ(workflows->finished.back(), eid + " failed");
    // A failed selection answers with its error again, without a download.
    const std::size_t asked = pages.size();
    // The answer is now about the effect's status, not the download sentence again, and the
    // unchanged page count shows that the status is checked before anything is fetched.
    EXPECT_EQ(refusal(services(limit)), NO_LONGER_PENDING);
    EXPECT_EQ(pages.size(), asked);
    service.effects.erase(eid);
    if (!stub) break;  // the refused venue is the last case
  }
}

TEST(PublicFailure, OtherTimeOutsValueErrorsAndAnythingElse) {
  const auto text = [](std::exception_ptr e) { return public_failure(e); };
  const std::string timed_out = std::string("The exchange history request timed out after bounded retries.") + NO_DATA_APPLIED;
  EXPECT_EQ(text(std::make_exception_ptr(market::repair::RepairStalled(market::repair::IDLE_MESSAGE))), timed_out);
  // An UnavailableError with this storage message counts as a time-out, while the one in the loop
  // below gets the general sentence. The wording of the message therefore matters when it is
  // changed.
  EXPECT_EQ(text(std::make_exception_ptr(
                UnavailableError("History storage wait timed out. Saved data is retained; retry the operation."))),
            timed_out);
  EXPECT_EQ(text(std::make_exception_ptr(market::net::HttpTransportError("x", market::net::TransportFailure::timeout))),
            timed_out);
  // 403 shares its sentence with 451 and does not fall under the one that names the HTTP status.
  EXPECT_EQ(text(std::make_exception_ptr(market::net::HttpStatusError(market::net::HttpResponse(403, "")))),
            std::string("The exchange denied public history access from this connection.") + NO_DATA_APPLIED);
  EXPECT_EQ(text(std::make_exception_ptr(InvalidInputError("Interval unavailable for this exchange and market type"))),
            std::string("The exchange catalogue or candle response was unavailable or invalid for this market.") +
                NO_DATA_APPLIED);
  // The last one is an int, which does not derive from std::exception, so a handler for standard
  // exceptions alone would let it escape.
  for (auto e : {std::make_exception_ptr(UnavailableError("No public market history is configured.")),
                 std::make_exception_ptr(std::runtime_error("Missing candle field: time")), std::make_exception_ptr(7)})
    EXPECT_EQ(text(e), std::string("The public history service failed.") + NO_DATA_APPLIED);
}

TEST_F(MarketSelectionTest, ASecondLoadIsAnsweredFromMemoryAndAParallelOneIsRefused) {
  select(100);
  std::string parallel = "not tried";
  const SelectionServices with = services();
  on_page = [&]() -> asio::awaitable<void> {
    // Lets the parallel load be tried once; a later page of the outer load returns here at once.
    if (parallel != "not tried") co_return;
    try {
      // Starts a second load of the same effect while the first is waiting for its page, which is
      // the moment the loading flag has to be seen.
      co_await load_selection(service, sid, "owner", eid, with);
      parallel = "loaded";
    } catch (const ActionError& error) {
      parallel = error.what();
    }
  };
  const Json first = load(with);
  EXPECT_EQ(parallel, ALREADY_LOADING);
  const int requests = candle_requests();
  const std::size_t asked = pages.size();
  const Json second = load(with);
  // Compared as written text, so the stored document must also serialise to the same bytes, not
  // merely hold equal values.
  EXPECT_EQ(write_json(second), write_json(first));
  EXPECT_EQ(candle_requests(), requests);
  EXPECT_EQ(pages.size(), asked);
  EXPECT_EQ(effect().status, "pending");
  EXPECT_TRUE(workflows->finished.empty());
}

TEST_F(MarketSelectionTest, TheOwnerSwitchingTheChartDuringTheDownloadFailsTheSelection) {
  select(100);
  on_page = [&]() -> asio::awaitable<void> {
    // The session is changed under the service's lock, and the guard is released before the page
    // is fetched because the hook awaits nothing while it holds it.
    std::lock_guard guard(service.lock());
    service.sessions.at(sid).chart_context["target"] = MARKET_SELECTION_TARGET;
    co_return;
  };
  EXPECT_EQ(refusal(services()), CHART_CHANGED_WHILE_LOADING);
  // The same sentence before the download leaves the effect pending. Here the change was found
  // after the loading had begun, so the selection is over and has to be made anew.
  EXPECT_EQ(effect().status, "failed");
  EXPECT_EQ(effect().record["error"], CHART_CHANGED_WHILE_LOADING);
}

TEST_F(MarketSelectionTest, ARequestCancelledByItsCallerLeavesTheSelectionPendingForTheNextOne) {
  select(100);
  on_page = [&]() -> asio::awaitable<void> {
    // Clears the hook so that the second load runs through. This destroys the closure while its
    // coroutine is still running, so nothing after this line may use a capture.
    on_page = nullptr;
    throw boost::system::system_error(asio::error::operation_aborted);
    // Not reached, but a lambda needs a co_return or co_await in its body to be a coroutine;
    // without it the throw would happen in the call itself.
    co_return;
  };
  // The cancellation comes out as it went in, neither turned into an ActionError nor written to
  // the effect as a failure. The loading flag must still be cleared, or the next load would be
  // refused as a parallel one.
  EXPECT_THROW(load(services()), boost::system::system_error);
  EXPECT_EQ(effect().status, "pending");
  EXPECT_EQ(effect().record["loading"], false);
  EXPECT_FALSE(effect().record.contains("error"));
  EXPECT_TRUE(workflows->finished.empty());
  EXPECT_EQ(load(services())["candles"].size(), 100u);
}

TEST_F(MarketSelectionTest, ProbeRefusalsBeforeTheDownloadLeaveTheEffectAlone) {
  select(100);
  // Calls the loader directly because load() always speaks as the owner.
  EXPECT_THROW(run_on(io, [&]() -> asio::awaitable<Json> {
                 co_return co_await load_selection(service, sid, "intruder", eid, services());
               }),
               ActionError);
  service.sessions.at(sid).chart_context["target"] = MARKET_SELECTION_TARGET;
  EXPECT_EQ(refusal(services()), CHART_CHANGED_WHILE_LOADING);
  EXPECT_EQ(effect().status, "pending");
  EXPECT_FALSE(effect().record.contains("error"));
  service.effects.at(eid).status = "cancelled";
  // The chart still shows the other target at this point, yet the refusal is about the status, so
  // the status is judged before the chart.
  EXPECT_EQ(refusal(services()), NO_LONGER_PENDING);
  EXPECT_TRUE(pages.empty());
}

TEST_F(MarketSelectionTest, AdmissionTakesTheDisplayedTargetAndTheDocumentButKeepsDraftAndStrategy) {
  select(100);
  Session& session = service.sessions.at(sid);
  EXPECT_THROW(
      {
        try {
          apply_context(session, effect(), Json(MARKET_SELECTION_TARGET));
        } catch (const ActionError& e) {
          EXPECT_STREQ(e.what(), "Real market data has not been loaded");
          // Thrown on so that EXPECT_THROW sees it; without this the message would be checked but
          // the outer expectation would fail.
          throw;
        }
      },
      ActionError);
  const Json document = load(services());
  struct Case {
    std::string shown;
    std::string refusal;
  };
  const std::string mismatch = "The displayed chart does not match the requested market";
  // The first four differ from the requested market's target in one element, the fifth lacks the
  // trading type, and the last cannot be parsed. A refusal must leave the session's target
  // untouched, which the next case relies on.
  for (const Case& c : std::vector<Case>{
           {R"(["main",1,"okx","BTC-USDT-SWAP","1m","futures"])", mismatch},   // another pane
           {R"(["other",0,"okx","BTC-USDT-SWAP","1m","futures"])", mismatch},  // another chart workspace
           {R"(["main",0,"okx","btc-usdt-swap","1m","futures"])", mismatch},   // not the catalogue's form
           {R"(["main",0,"okx","BTC-USDT-SWAP","5m","futures"])", mismatch},
           {R"(["main",0,"okx","BTC-USDT-SWAP","1m"])", mismatch},
           {"not json", mismatch}}) {
    SCOPED_TRACE(c.shown);
    try {
      apply_context(session, effect(), Json(c.shown));
      ADD_FAILURE() << "admitted";
    } catch (const ActionError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    EXPECT_EQ(session.chart_context["target"], OLD_TARGET);
  }
  // The displayed target is right this time, but the session has left the chart the selection was
  // made on, so even a matching market is refused until the old target is back.
  session.chart_context["target"] = MARKET_SELECTION_TARGET;
  try {
    apply_context(session, effect(), Json(MARKET_SELECTION_TARGET));
    ADD_FAILURE() << "admitted";
  } catch (const ActionError& e) {
    EXPECT_STREQ(e.what(), "Chart context changed before market selection completed");
  }
  session.chart_context["target"] = OLD_TARGET;

  apply_context(session, effect(), Json(MARKET_SELECTION_TARGET));
  EXPECT_EQ(session.chart_context["target"], MARKET_SELECTION_TARGET);
  EXPECT_EQ(session.chart_context["candles"], document["candles"]);
  EXPECT_EQ(session.chart_context["timeframeMs"], MARKET_SELECTION_MINUTE);
  EXPECT_EQ(session.chart_context["historyCoverage"], document["historyCoverage"]);
  EXPECT_EQ(session.chart_context["draft"], "plot(close)");
  EXPECT_EQ(session.chart_context["strategy"], (Json{{"initialCapital", 1000}}));

  // A selection made without a chart target admits any workspace and pane.
  Effect untargeted = effect();
  untargeted.record["target"] = nullptr;
  session.chart_context["target"] = nullptr;
  apply_context(session, untargeted, Json(R"(["side",2,"okx","BTC-USDT-SWAP","1m","futures"])"));
  EXPECT_EQ(session.chart_context["target"], R"(["side",2,"okx","BTC-USDT-SWAP","1m","futures"])");
}

TEST_F(MarketSelectionTest, TheAcknowledgementAppliesALoadedSelectionOnlyForTheChartItAsked) {
  // Must come before the first ack_chart of a market effect, since it gives the service what
  // applies one.
  install_market_acknowledger(service);
  select(100);
  // Gives the effect's resulting status or the refusal's text, so both outcomes can be compared as
  // plain strings.
  const auto acknowledge = [&](bool success, const std::string& shown) -> std::string {
    try {
      return ack_chart(service, sid, "owner", eid, EffectAcknowledgement{success, Json(shown), {}, {}}).get<std::string>();
    } catch (const ActionError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(acknowledge(true, MARKET_SELECTION_TARGET), "Real market data has not been loaded");
  EXPECT_EQ(effect().status, "pending");
  const Json document = load(services());
  EXPECT_EQ(acknowledge(true, R"(["main",1,"okx","BTC-USDT-SWAP","1m","futures"])"),
            "The displayed chart does not match the requested market");
  // A refused acknowledgement does not use up the selection, so the right chart can still be
  // acknowledged afterwards.
  EXPECT_EQ(effect().status, "pending");
  EXPECT_EQ(service.sessions.at(sid).chart_context["target"], OLD_TARGET);
  EXPECT_EQ(acknowledge(true, MARKET_SELECTION_TARGET), "applied");
  EXPECT_EQ(service.sessions.at(sid).chart_context["candles"], document["candles"]);
  // One entry in all: the two refused acknowledgements and the load reported nothing to the
  // workflows.
  EXPECT_EQ(workflows->finished, std::vector<std::string>{eid + " applied"});
  // Applied: the document stays, but no further download.
  EXPECT_EQ(refusal(services()), NO_LONGER_PENDING);
}

}  // namespace
}  // namespace vexlo::agent

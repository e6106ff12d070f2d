// The market-data and live routes end to end: the served application with the
// server's own public market side and venue fetchers, over a loopback HTTPS
// venue and a loopback WebSocket venue stream (test certificates) that answer
// in the venue's own formats.
#include <gtest/gtest.h>

// The optimiser sees the handshake's response parser through paths where its
// optional content length looks unset; a false alarm inside the library.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "common/json.h"
#include "http/public_market_binding.h"
#include "http/routes/system_routes.h"
#include "market/candle.h"
#include "market/live/venue_streams.h"
#include "net/tls_stub.h"
#include "net/ws_stub.h"
#include "page_hold.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace stub = market::net::testing;

// Two loopback stubs stand in for the venue: one answers paged candle requests over HTTPS, the
// other sends an unfinished bar over a WebSocket. The fixture starts both, points the server's
// public market side at them with a test certificate as trust root, and signs a member in. Tests
// then drive the HTTP routes or the live socket and compare what comes back with prices computed
// from each bar's time. A page hold shared between the venue and a test keeps a download in flight
// while it is being cancelled. Times are epoch milliseconds, and dividing by the minute and
// multiplying back floors them to a bar's open.
constexpr std::int64_t MINUTE = 60'000;

// Splits at the first '=' of each pair and decodes no percent escapes. "/x?a=1&b&a=2" yields only
// a=2: a pair without '=' is dropped and a repeated name keeps its last value.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::string rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    rest = amp == std::string::npos ? std::string() : rest.substr(amp + 1);
  }
  return out;
}

std::string number(double v) { return write_json(Json(v)); }

// The venue's history: one candle a minute from three days before the test's
// start, every price a function of its time.
struct BybitVenue {
  std::int64_t listed = 0;
  // Raised by the venue's handler while the test body reads it, hence atomic.
  std::atomic<int> kline_requests{0};
  PageHold pages;

  // Cycles through the whole numbers 100 to 149; minute 123 gives 100 + 123 % 50 = 123. Being
  // static and pure, it lets a test work out the expected close from a candle's time alone.
  static double close_at(std::int64_t t) { return 100.0 + static_cast<double>((t / MINUTE) % 50); }

  // Fields run time, open, high, low, close, volume, turnover, all as strings. High and low sit
  // one either side of the close and the open half below it, so every row is a consistent candle.
  std::string row(std::int64_t t) const {
    const double c = close_at(t);
    return "[\"" + std::to_string(t) + "\",\"" + number(c - 0.5) + "\",\"" + number(c + 1) + "\",\"" +
           number(c - 1) + "\",\"" + number(c) + "\",\"5\",\"500\"]";
  }

  stub::StubReply answer(const stub::StubRequest& request) {
    stub::StubReply reply;
    const auto q = query_of(request.target);
    // The instrument list is answered without counting or waiting at the hold, so a closed hold
    // stops candle pages only.
    if (request.target.rfind("/v5/market/instruments-info", 0) == 0) {
      reply.body = R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)"
                   R"({"symbol":"BTCUSDT","contractType":"LinearPerpetual","status":"Trading","baseCoin":"BTC",)"
                   R"("quoteCoin":"USDT","settleCoin":"USDT","deliveryTime":"0"}],"nextPageCursor":""}})";
      return reply;
    }
    // The count test comes first because at() throws on a missing key. An unknown path, or a
    // candle request for another symbol, gets 404.
    if (request.target.rfind("/v5/market/kline", 0) != 0 || q.count("symbol") == 0 || q.at("symbol") != "BTCUSDT") {
      reply.status = 404;
      return reply;
    }
    // Counted before the hold, so a page still held already shows in the count; the backfill test
    // asserts on that.
    ++kline_requests;
    pages.pass();
    // With the clock at 630'000 the open bar starts at 600'000, so the newest closed one is
    // 540'000. The clock is read after the hold, so a held page is cut off by the time of its
    // release.
    const std::int64_t closed = market::wall_clock_ms() / MINUTE * MINUTE - MINUTE;  // the newest closed bar
    // The end is floored to a bar and capped at the newest closed one, so the open bar never comes
    // from here. The explicit template argument is needed because std::stoll returns long long,
    // which need not be the same type as std::int64_t.
    std::int64_t newest = q.count("end") ? std::min<std::int64_t>(std::stoll(q.at("end")) / MINUTE * MINUTE, closed) : closed;
    const std::int64_t oldest = q.count("start") ? std::max<std::int64_t>(std::stoll(q.at("start")), listed) : listed;
    const int limit = q.count("limit") ? std::stoi(q.at("limit")) : 200;
    std::string list;
    // Newest first, as the venue pages: end 540'000 with limit 3 gives 540'000, 480'000, 420'000.
    // A range that lies wholly before the listing gives an empty list with a success code.
    for (int n = 0; n < limit && newest >= oldest; ++n, newest -= MINUTE) {
      if (!list.empty()) list += ",";
      list += row(newest);
    }
    reply.body = R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","symbol":"BTCUSDT","list":[)" + list +
                 "]},\"retExtInfo\":{},\"time\":" + std::to_string(market::wall_clock_ms()) + "}";
    return reply;
  }
};

// A blocking WebSocket client; the io_context is never run because every call is synchronous. It
// is declared before the stream, which is built on it and must be destroyed first.
struct MarketRoutesE2eSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Returns the HTTP status of the upgrade, 101 when accepted. The handshake takes an error code
  // so that a refusal comes back as a status instead of an exception; a failed TCP connect still
  // throws. The Origin names the same host and port as the request, as a page served by the
  // application would send.
  int connect_local(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& request) { request.set(beast::http::field::origin, "http://" + host); }));
    websocket::response_type response;
    boost::system::error_code ec;
    ws.handshake(response, host, "/api/live/socket", ec);
    return static_cast<int>(response.result_int());
  }
  void send(const std::string& text) { ws.write(asio::buffer(text)); }
  // Blocks for one whole message. A close or any other error gives nullopt, which callers use as
  // the end of the stream.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

// Member order matters: the certificates and stubs must exist before the harness is built from
// options(), and the ticket needs the client-facing server running. Destruction runs in reverse,
// so the server goes before the venue it talks to.
class MarketRoutesEndToEnd : public ::testing::Test {
 protected:
  stub::TempDir certificates;
  stub::TestAuthority authority{"venue-authority"};
  stub::Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  std::string trust = authority.write_certificate(certificates.path());
  std::shared_ptr<BybitVenue> venue = [] {
    auto v = std::make_shared<BybitVenue>();
    // Floored to a minute so that it is itself a bar's open; 3 * 1440 makes 4320 minutes of
    // history. Set before the stub starts and not written again, so the handler reads it without a
    // lock.
    v->listed = market::wall_clock_ms() / MINUTE * MINUTE - 3 * 1440 * MINUTE;
    return v;
  }();
  stub::TlsStub rest{identity, [v = venue](const stub::StubRequest& request, int) { return v->answer(request); }};
  // The stream answers a subscription with the open bar, not yet confirmed.
  stub::WsStub stream{identity, [](const std::string& message, int) {
                        const Json sent = parse_json(message);
                        if (sent.value("op", "") != "subscribe") return stub::WsAnswer{};
                        // The close of 121.25 sent below cannot come from close_at, which gives
                        // whole numbers only, so a test can tell the streamed bar from history.
                        const std::int64_t open = market::wall_clock_ms() / MINUTE * MINUTE;
                        const Json frame{{"topic", "kline.1.BTCUSDT"},
                                         {"type", "snapshot"},
                                         {"ts", market::wall_clock_ms()},
                                         {"data", Json::array({Json{{"start", open},
                                                                    {"end", open + MINUTE - 1},
                                                                    {"interval", "1"},
                                                                    {"open", "120"},
                                                                    {"high", "121.5"},
                                                                    {"low", "119"},
                                                                    {"close", "121.25"},
                                                                    {"volume", "3"},
                                                                    {"turnover", "360"},
                                                                    {"confirm", false},
                                                                    {"timestamp", market::wall_clock_ms()}}})}};
                        return stub::WsAnswer{{{frame.dump()}}, false};
                      }};

  HarnessOptions options() {
    HarnessOptions o;
    // Captures this and reads the stubs' addresses when run, so rest, stream and trust must
    // already be initialised.
    o.adjust = [this](ApplicationParts& parts) {
      parts.settings->max_download_days = 30;
      parts.routes[RouteGroup::System].push_back(add_system_routes);
      parts.routes[RouteGroup::System].push_back(add_data_routes);
      // Replaces the fingerprint with one that depends on the row count alone: two sets of equal
      // length get the same one.
      parts.services.fingerprint_candles = [](const Json& candles) {
        return "rows-" + std::to_string(candles.size());
      };
      market::live::PublicMarketSideOptions side;
      side.origins.bybit = rest.origin();
      side.streams.bybit = stream.url("");
      side.trust_root_file = trust;
      bind_public_market_side(parts, std::make_shared<market::live::PublicMarketSide>(side));
    };
    return o;
  }

  AppHarness harness{options()};
  std::unique_ptr<TestClient> client = harness.client();
  std::string ticket = harness.sign_in(std::string(MEMBER_TOKEN));
  HeaderList auth = bearer(ticket);

  // A download still held at the venue when the server stops ends with its page.
  ~MarketRoutesEndToEnd() override { venue->pages.open(); }

  ClientResponse send(const std::string& method, const std::string& target, const std::optional<Json>& body = {}) {
    HeaderList headers = auth;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return client->send(method, target, headers, body ? std::optional<std::string>(body->dump()) : std::nullopt);
  }

  // Polls `target` until its "status" leaves the running ones.
  Json settled(const std::string& target) {
    Json record;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      record = send("GET", target).json();
      const std::string status = record.value("status", "");
      // Anything outside these four counts as settled, including a record with no status. On
      // timeout the last record is returned, so the caller's own assertion reports the status it
      // was stuck in.
      if (status != "running" && status != "saving" && status != "pausing" && status != "queued") return record;
      std::this_thread::sleep_for(50ms);
    }
    return record;
  }
};

TEST_F(MarketRoutesEndToEnd, AManagedDownloadIsSavedListedValidatedRepairedAndDeleted) {
  const std::string id = "3b2c1d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  const ClientResponse started = send(
      "POST", "/api/data/downloads",
      Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}, {"days", 1}, {"requestId", id}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = started.json().value("id", id);
  const Json record = settled("/api/data/downloads/" + key);
  ASSERT_EQ(record["status"], "complete") << record.dump();
  EXPECT_GE(venue->kline_requests.load(), 2);  // a day of minutes takes two pages

  const Json listed = send("GET", "/api/data").json();
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["exchange"], "bybit");
  EXPECT_EQ(listed["data"][0]["symbol"], "BTCUSDT");
  const Json coverage = send("GET", "/api/data/coverage?exchange=bybit&symbol=BTCUSDT&bar=1m").json();
  // A window opening mid-minute exactly 1440 minutes back holds 1439 closed bars: its first,
  // partial minute is left out at the start and the open bar at the end.
  EXPECT_GE(coverage["count"].get<std::int64_t>(), 1439) << coverage.dump();
  const Json validated = send("GET", "/api/data/validate?exchange=bybit&symbol=BTCUSDT&bar=1m").json();
  EXPECT_EQ(validated["validation"]["ok"], true) << validated.dump().substr(0, 400);
  EXPECT_EQ(validated["validation"]["gapCount"], 0);
  EXPECT_EQ(validated["coverage"]["count"], coverage["count"]);
  const ClientResponse repaired =
      send("POST", "/api/data/repair", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}});
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  // The repair counts every row of the series, not just mended ones: validation has just found no
  // gaps, yet the number equals the full coverage.
  EXPECT_EQ(repaired.json()["repairedCount"], coverage["count"]);
  const ClientResponse deleted =
      send("DELETE", "/api/data", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(send("GET", "/api/data").json()["data"].size(), 0u);
}

TEST_F(MarketRoutesEndToEnd, ABackfillIsCancelledResumedToItsFileAndFetched) {
  const std::int64_t now_bar = market::wall_clock_ms() / MINUTE * MINUTE;
  const std::string id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  // Both ends lie inside the venue's 4320 listed minutes and well before the open bar, so the
  // roughly 1900 bars asked for all exist and are closed.
  Json request{{"exchange", "bybit"}, {"symbol", "BTCUSDT"},  {"bar", "1m"},      {"tradingType", "futures"},
               {"startMs", now_bar - 2000 * MINUTE}, {"endMs", now_bar - 100 * MINUTE}, {"requestId", id}};
  // The venue holds the first page, so the cancel finds the work under way.
  venue->pages.close();
  const ClientResponse started = send("POST", "/api/live/backfill", request);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = started.json()["id"];
  const Json jobs = send("GET", "/api/live/backfill").json();
  ASSERT_EQ(jobs["jobs"].size(), 1u) << jobs.dump();
  // On a timeout the server's log lines are added as failures, to show why no page was requested,
  // before the assertion below ends the test.
  if (!venue->pages.wait_held(20s)) {
    for (const std::string& line : harness.log_lines()) ADD_FAILURE() << line;
  }
  ASSERT_GT(venue->kline_requests.load(), 0) << send("GET", "/api/live/backfill/" + key).body;
  // The cancel is answered once the download's task has ended, which needs its
  // page: it goes on a connection of its own, and the page is let go once the
  // download shows the pause asked for.
  std::future<ClientResponse> cancelling =
      std::async(std::launch::async, [canceller = harness.client(), this, &key] {
        return canceller->send("DELETE", "/api/live/backfill/" + key, auth);
      });
  // Declared after the future so that it is destroyed first. Should the test leave early, the page
  // is released before the future's destructor waits for the cancel; the other way round, that
  // wait would never end.
  const OpenOnExit let_go{venue->pages};
  // Starts as an object because value() throws on a null Json.
  Json pausing = Json::object();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (pausing.value("downloadState", "") != "pausing" && std::chrono::steady_clock::now() < give_up) {
    pausing = send("GET", "/api/live/backfill/" + key).json();
    if (pausing.value("downloadState", "") != "pausing") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pausing["downloadState"], "pausing") << pausing.dump().substr(0, 400);
  // Must come before get(): the cancel's answer waits for the page.
  venue->pages.open();
  const ClientResponse cancelled = cancelling.get();
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const Json paused = settled("/api/live/backfill/" + key);
  // Only completion is ruled out here, and the file stays 404 until the resumed job, under the
  // same key, has completed.
  EXPECT_NE(paused["status"], "complete") << paused.dump();
  EXPECT_EQ(send("GET", "/api/live/backfill/" + key + "/file").status, 404);

  const ClientResponse resumed = send("POST", "/api/live/backfill/" + key + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const Json done = settled("/api/live/backfill/" + key);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  const ClientResponse file = send("GET", "/api/live/backfill/" + key + "/file");
  ASSERT_EQ(file.status, 200) << file.body.substr(0, 200);
  EXPECT_FALSE(file.body.empty());
  EXPECT_NE(file.header("content-disposition").value_or("").find("attachment"), std::string::npos);
}

TEST_F(MarketRoutesEndToEnd, ALiveSocketShowsTheVenuesHistoryAndOpenBarAndGoesOnShowingIt) {
  MarketRoutesE2eSocket socket;
  ASSERT_EQ(socket.connect_local(harness.port()), 101);
  socket.send(Json{{"token", ticket},
                   {"market", Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}}}}.dump());
  const std::int64_t open = market::wall_clock_ms() / MINUTE * MINUTE;
  // Views follow the feed until the venue's history and open bar are in it.
  Json view;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto text = socket.read();
    ASSERT_TRUE(text);
    view = parse_json(*text);
    const Json& candles = view["candles"];
    // The emptiness check guards back(). The time is compared with >= because the minute may turn
    // between reading the clock and the venue sending its bar. More than 100 candles shows that
    // history arrived as well as the streamed bar.
    if (view.value("historyReady", false) && !candles.empty() && candles.back()["time"].get<std::int64_t>() >= open &&
        candles.size() > 100)
      break;
  }
  ASSERT_FALSE(view["candles"].empty()) << view.dump().substr(0, 400);
  const Json newest = view["candles"].back();
  EXPECT_EQ(newest["close"], 121.25) << newest.dump();
  EXPECT_EQ(newest["final"], false);
  // The last candle but one comes from the paged history, so its close must match the venue's
  // formula for its own time.
  const Json earlier = view["candles"][view["candles"].size() - 2];
  EXPECT_EQ(earlier["close"], BybitVenue::close_at(earlier["time"].get<std::int64_t>()));
  EXPECT_EQ(stream.targets().front(), "/v5/public/linear");
  // With the venue quiet the socket goes on showing the current view: the
  // feed's own republishing or, after ten quiet seconds, the keep-alive.
  for (int n = 0; n < 3; ++n) {
    // The limit is the ten-second keep-alive plus one second of slack. The stub sends a single
    // frame per subscription, so the repeated 121.25 comes from the view the server keeps.
    const auto before = std::chrono::steady_clock::now();
    const auto again = socket.read();
    ASSERT_TRUE(again);
    EXPECT_LE(std::chrono::steady_clock::now() - before, 11s);
    EXPECT_EQ(parse_json(*again)["candles"].back()["close"], 121.25);
  }
  socket.send("bye");
  // Drains views still on their way until a read fails, so the test ends only once the connection
  // has.
  while (socket.read()) {
  }
}

}  // namespace
}  // namespace vexlo::http::testing

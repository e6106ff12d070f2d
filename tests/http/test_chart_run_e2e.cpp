// The chart backtest end to end: the served application with the public
// market side over a loopback TLS venue, a chart whose range has a hole that
// the job downloads from the venue as a backfill before the run in a real
// worker process; and the refusals that come before any job.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.h"
#include "market/candle_store.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"
#include "market/public_markets.h"
#include "net/tls_stub.h"
#include "page_hold.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using market::net::testing::StubReply;
using market::net::testing::StubRequest;

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr const char* SYMBOL = "BTC-USDT-SWAP";

// Takes the price from the hour alone, so the venue's rows and the chart's rows agree without
// sharing data. The integer division comes first: two times within one hour give the same price.
// Values stay between 95 and 105, and a full wave takes about 44 hours (2π times 7), so fast and
// slow averages cross again and again.
double price_at(std::int64_t time) { return 100.0 + 5.0 * std::sin(static_cast<double>(time / HOUR_MS) / 7.0); }

// One OKX row [ts, o, h, l, c, vol, volCcy, volCcyQuote, confirm] of the venue's series.
std::string okx_row(std::int64_t time) {
  const double close = price_at(time);
  // Each candle opens at the close of the hour before, so the series has no price jumps, not even
  // at the edges of a hole.
  const double open = price_at(time - HOUR_MS);
  const auto text = [](double v) { return "\"" + std::to_string(v) + "\""; };
  // std::to_string writes six decimals, so a downloaded price can differ from the chart's double
  // for the same hour in the digits after that.
  return "[\"" + std::to_string(time) + "\"," + text(open) + "," + text(std::max(open, close) + 0.5) + "," +
         text(std::min(open, close) - 0.5) + "," + text(close) + ",\"7\",\"7\",\"700\",\"1\"]";
}

// Splits the part after '?' at each '&'. Nothing is percent-decoded, a piece without '=' is
// dropped and a repeated key keeps its last value: "/x?bar=1H&limit=5" gives bar "1H" and limit
// "5", and a target without '?' gives an empty map.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::size_t at = q + 1;
  while (at < target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// An OKX venue with the hourly series from `first` to the last closed hour.
struct LoopbackVenue {
  // The order of the fields matters: the certificate needs the authority, the trust file needs the
  // folder and the authority, and the stub comes last because its handler reads the other fields.
  // It is therefore also destroyed before them.
  market::net::testing::TempDir dir;
  market::net::testing::TestAuthority authority{"chart-venue-authority"};
  market::net::testing::Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  std::string trust = authority.write_certificate(dir.path());
  std::int64_t first = 0;
  std::int64_t last = 0;
  mutable PageHold pages;        // holds the candle pages while closed
  std::int64_t gap_from = 0;     // hours the venue never had: [gap_from, gap_to)
  std::int64_t gap_to = 0;
  market::net::testing::TlsStub rest{identity, [this](const StubRequest& request, int) { return answer(request); }};

  // Answers by target. The exact SWAP instrument query lists the one symbol, other instrument
  // queries get a valid but empty list, market paths get candles, and the rest gets 404. The range
  // and gap fields are read at each request, so a test may set them after the stub is built.
  StubReply answer(const StubRequest& request) const {
    StubReply reply;
    if (request.target == "/api/v5/public/instruments?instType=SWAP") {
      reply.body =
          R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP","settleCcy":"USDT","state":"live"}]})";
    } else if (request.target.rfind("/api/v5/public/instruments", 0) == 0) {
      reply.body = R"({"code":"0","msg":"","data":[]})";
    } else if (request.target.rfind("/api/v5/market/", 0) == 0) {
      // Held before the page is put together, so a closed gate stops the reply, while the
      // instrument queries above still go through.
      pages.pass();
      // Newest first: rows older than `after` (newer than `before`), at most `limit`.
      const auto q = query_of(request.target);
      const std::int64_t limit = q.count("limit") ? static_cast<std::int64_t>(std::stoll(q.at("limit"))) : 100;
      std::int64_t newest = last;
      // `after` is exclusive: the 1 ms taken off before rounding down drops a candle that opens
      // exactly there. With after = 10 h, 35,999,999 / 3,600,000 gives 9, so the newest row is 9
      // h; with 10 h + 1 ms it is 10 h.
      if (q.count("after")) newest = std::min<std::int64_t>(newest, (std::stoll(q.at("after")) - 1) / HOUR_MS * HOUR_MS);
      // `before` is exclusive too: with before = 10 h the floor is 10 h + 1 ms, so the oldest row
      // is 11 h.
      const std::int64_t floor = q.count("before") ? static_cast<std::int64_t>(std::stoll(q.at("before"))) + 1 : first;
      std::string data;
      std::int64_t rows = 0;
      // Only the hourly series: finer bars have nothing to repair from.
      if (q.count("bar") && q.at("bar") != "1H") newest = floor - HOUR_MS;
      // Walks back hour by hour to the later of `first` and the floor. Another bar size has put
      // `newest` below the floor, so the loop does not start and the reply is a successful empty
      // page.
      for (std::int64_t t = newest; t >= std::max(first, floor) && rows < limit; t -= HOUR_MS) {
        // Gap hours are skipped without counting towards the limit, so a page of 100 rows that
        // crosses a gap of 3 hours reaches back over 103 hours and gives no sign of the gap.
        if (t >= gap_from && t < gap_to) continue;
        if (!data.empty()) data += ",";
        data += okx_row(t);
        ++rows;
      }
      reply.body = R"({"code":"0","msg":"","data":[)" + data + "]}";
    } else {
      reply.status = 404;
    }
    return reply;
  }

  // Counts requests for market paths of whatever bar size, and not the instrument queries. A count
  // of zero therefore still allows the server to have looked up the symbol.
  int candle_requests() const {
    int n = 0;
    for (const StubRequest& r : rest.requests()) n += r.target.rfind("/api/v5/market/", 0) == 0 ? 1 : 0;
    return n;
  }
};

HarnessOptions chart_options(std::shared_ptr<market::live::PublicMarketSide> side) {
  HarnessOptions options;
  // The lambdas hold the shared pointer by value, so the market side lives at least as long as the
  // services that call it.
  options.adjust = [side](ApplicationParts& parts) {
    use_start_settings(parts);
    // As the server child binds its public market side.
    parts.services.resolve = [side](std::string exchange, std::string symbol, std::string bar,
                                    std::string trading_type) -> asio::awaitable<market::Market> {
      co_return co_await side->markets().resolve(std::move(exchange), std::move(symbol), std::move(bar),
                                                 std::move(trading_type));
    };
    parts.services.history_page = [side](market::Market m, long long limit, std::optional<std::int64_t> before,
                                         std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
      co_return co_await side->markets().fetch(std::move(m), limit, before, rejected);
    };
  };
  return options;
}

// Reads the stub's origin and the certificate file, so the venue must be fully built before this
// call. The trust file lets the client accept the certificate of the test's own authority.
std::shared_ptr<market::live::PublicMarketSide> side_of(const LoopbackVenue& venue) {
  market::live::PublicMarketSideOptions options;
  options.origins.okx = venue.rest.origin();
  options.trust_root_file = venue.trust;
  return std::make_shared<market::live::PublicMarketSide>(options);
}

class ChartRunEndToEnd : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is built, because the worker host is set up for the whole
  // process and not per test. The limits are fractions of a second, up to one second for the join.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }

  ChartRunEndToEnd() {
    // The body runs after the fields are built, so the server is already up when the range is set.
    // At 12:34 the last candle is the one of 10:00, which closed at 11:00 and stays complete even
    // if the hour turns during the test.
    venue.last = market::wall_clock_ms() / HOUR_MS * HOUR_MS - 2 * HOUR_MS;
    // Both ends count, so the venue has 401 candles.
    venue.first = venue.last - 400 * HOUR_MS;
  }
  // The order matters. The gate opens first, since a cancel test that stopped early may leave a
  // page held; then the clients are closed on the server's loop, and the get() waits for that;
  // only then may the loop stop.
  ~ChartRunEndToEnd() override {
    venue.pages.open();
    // The facade's clients of the server's loop, closed there while it runs.
    asio::co_spawn(harness.app().loop(), side->markets().close(), asio::use_future).get();
    harness.stop();
  }

  // Each field is built from the ones above it: the side from the venue, the server from the side,
  // the client and the sign-in from the server. Moving one up would read a field that is not built
  // yet.
  LoopbackVenue venue;
  std::shared_ptr<market::live::PublicMarketSide> side = side_of(venue);
  AppHarness harness{chart_options(side)};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  // The chart's rows from `from` for `count` hours, leaving out [hole, hole + holes).
  Json chart_rows(std::int64_t from, int count, int hole, int holes) const {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
      // `hole` is an index into the rows, not a time: count 100, hole 40 and holes 6 leave out
      // rows 40 to 45 and give 94 rows. With holes 0 no row is left out.
      if (i >= hole && i < hole + holes) continue;
      const std::int64_t t = from + i * HOUR_MS;
      const double close = price_at(t);
      const double open = price_at(t - HOUR_MS);
      rows.push_back({{"time", t},
                      {"open", open},
                      {"high", std::max(open, close) + 0.5},
                      {"low", std::min(open, close) - 0.5},
                      {"close", close},
                      {"volume", 7.0}});
    }
    return rows;
  }
  // The body has neither a history mode nor dates; tests that need them add the keys afterwards.
  static Json chart_body(Json candles, Json strategy = Json{{"type", "ema_cross"}, {"fast", 3}, {"slow", 8}}) {
    return Json{{"exchange", "okx"}, {"symbol", SYMBOL}, {"bar", "1H"}, {"strategy", std::move(strategy)},
                {"candles", std::move(candles)}};
  }
  ClientResponse post(const std::string& target, const Json& body) { return client->post_json(target, body, auth); }

  // Polls every 50 ms until the status is something other than queued or running. After 120 s it
  // gives back the job as it stands instead of throwing, so the caller's check of the status fails
  // and can print the job.
  Json settled(const std::string& id) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const Json job = client->get("/api/jobs/" + id, auth).json();
      const std::string status = job.value("status", "");
      if ((status != "queued" && status != "running") || std::chrono::steady_clock::now() > give_up) return job;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(ChartRunEndToEnd, AHoleInTheChartIsDownloadedFromTheVenueBeforeTheRun) {
  // 99 hours back with both ends counted makes 100 candles, which is the count expected below
  // although the chart sends only 94.
  const std::int64_t from = venue.last - 99 * HOUR_MS;
  const ClientResponse started = post("/api/backtest/chart", chart_body(chart_rows(from, 100, 40, 6)));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["jobId"];

  const Json job = settled(id);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["kind"], "chart-backtest");
  const Json& result = job["result"]["result"];
  // The six missing hours came from the venue: the run saw the whole frozen range.
  EXPECT_EQ(result["candleCount"], 100) << result.dump();
  EXPECT_GT(venue.candle_requests(), 0);
  bool saved = false;
  // The iterator throws if the folder does not exist, so a backfill that was never written fails
  // the test here as well.
  for (const auto& entry : fs::directory_iterator(harness.root() / "data" / "backfills"))
    saved = saved || entry.path().extension() == ".parquet" || entry.path().extension() == ".json";
  EXPECT_TRUE(saved);

  // The stream nobody followed gives every event, in order, up to "done".
  const ClientResponse stream = client->get("/api/jobs/" + id + "/stream", auth);
  std::vector<std::string> stages;
  std::vector<std::string> types;
  std::size_t at = 0;
  // Each event is "data: " (6 characters), the JSON and a blank line. The search goes on from the
  // blank line; if the last event has none, `end` is npos, the rest is parsed as its JSON and the
  // next search finds nothing.
  while ((at = stream.body.find("data: ", at)) != std::string::npos) {
    const std::size_t end = stream.body.find("\n\n", at);
    const Json event = parse_json(stream.body.substr(at + 6, end - at - 6));
    types.push_back(event.value("type", ""));
    if (event.value("type", "") == "progress") stages.push_back(event.value("stage", ""));
    at = end;
  }
  // Must stop the test when it fails, because front() and back() below need a vector that is not
  // empty.
  ASSERT_GE(types.size(), 3u) << stream.body;
  EXPECT_EQ(types.front(), "accepted");
  EXPECT_EQ(types.back(), "done");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Running local strategy on frozen chart candles"), stages.end())
      << stream.body;
}

TEST_F(ChartRunEndToEnd, SavedCandlesFillTheHoleWithoutTheVenue) {
  const std::int64_t from = venue.last - 99 * HOUR_MS;
  std::vector<market::Candle> saved;
  // Starting 40 hours in, these six rows are exactly rows 40 to 45 that the chart leaves out
  // below.
  for (const Json& row : chart_rows(from + 40 * HOUR_MS, 6, 0, 0)) {
    saved.push_back({.time = row["time"], .open = row["open"], .high = row["high"], .low = row["low"],
                     .close = row["close"], .volume = row["volume"], .provider_high = std::nullopt,
                     .provider_low = std::nullopt});
  }
  // Written to the server's own data folder before the job starts. Exchange, symbol and bar must
  // equal those of the request body, or the candles would not belong to the chart's series.
  market::CandleStore(harness.root() / "data").save_candles("okx", SYMBOL, "1H", saved);
  const ClientResponse started = post("/api/backtest/chart", chart_body(chart_rows(from, 100, 40, 6)));
  ASSERT_EQ(started.status, 200) << started.body;
  const Json job = settled(started.json()["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["result"]["result"]["candleCount"], 100);
  EXPECT_EQ(venue.candle_requests(), 0);
}

TEST_F(ChartRunEndToEnd, EntireHistoryScansTheVenueBackToItsFirstCandle) {
  // The chart brings only the newest 50 of the venue's 401 hours; the expected start and count
  // below can be met only with candles from the venue.
  Json body = chart_body(chart_rows(venue.last - 49 * HOUR_MS, 50, 0, 0));
  body["historyMode"] = "entire";
  const ClientResponse started = post("/api/backtest/chart", body);
  ASSERT_EQ(started.status, 200) << started.body;
  const Json job = settled(started.json()["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const Json& result = job["result"]["result"];
  const Json& history = result["history"];
  EXPECT_EQ(history["mode"], "entire") << result.dump();
  EXPECT_EQ(history["exchangeBoundaryReached"], true);
  EXPECT_EQ(history["startMs"], venue.first);
  EXPECT_EQ(history["candleCount"], (venue.last - venue.first) / HOUR_MS + 1);
}

TEST_F(ChartRunEndToEnd, AnEntireHistoryGapTheRepairCannotCloseLeavesTheNewestContinuousRange) {
  // The gap takes out hours 100, 101 and 102, so hour 103 (`gap_to`) is the first one after it.
  // The range from there to the last candle has 400 - 103 + 1 = 298 candles.
  venue.gap_from = venue.first + 100 * HOUR_MS;
  venue.gap_to = venue.gap_from + 3 * HOUR_MS;
  Json body = chart_body(chart_rows(venue.last - 49 * HOUR_MS, 50, 0, 0));
  body["historyMode"] = "entire";
  const ClientResponse started = post("/api/backtest/chart", body);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["jobId"];
  const Json job = settled(id);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const Json& result = job["result"]["result"];
  EXPECT_FALSE(result["history"]["selection"].is_null()) << result["history"].dump();
  EXPECT_EQ(result["history"]["startMs"], venue.gap_to);
  EXPECT_EQ(result["history"]["candleCount"], (venue.last - venue.gap_to) / HOUR_MS + 1);
  // The repair ran under the preparation's own admission and asked the venue.
  const std::string events = client->get("/api/jobs/" + id + "/stream", auth).body;
  EXPECT_NE(events.find("Repairing Entire history gaps from real exchange candles"), std::string::npos) << events;
  EXPECT_NE(events.find("Selecting a continuous range after automatic gap repair"), std::string::npos);
}

TEST_F(ChartRunEndToEnd, AScriptWhoseHigherTimeframeCannotWarmUpFailsTheJob) {
  // An average of 200 candles on 4H needs 800 hours, while the chart's 100 hours hold about 25
  // such candles. The request itself is accepted, and the shortage shows only as a failed job.
  const Json strategy{{"type", "oxle_v1"},
                      {"code", "script(name='Slow', kind=strategy, version=2)\nbar:\n"
                               "signal go = htf(ema(close, 200), '4H') > close\n"
                               "trade(when=go, enter=long, size=pct(10))\n"}};
  const ClientResponse started =
      post("/api/backtest/chart", chart_body(chart_rows(venue.last - 99 * HOUR_MS, 100, 0, 0), strategy));
  ASSERT_EQ(started.status, 200) << started.body;
  const Json job = settled(started.json()["jobId"]);
  EXPECT_EQ(job["status"], "failed") << job.dump();
  // Compares the start of the message only; what follows the first sentence is left open.
  EXPECT_EQ(job["error"].get<std::string>().rfind("Insufficient strategy history: 100 candles cannot warm up ema(200) on 4H.", 0),
            0u)
      << job.dump();
}

TEST_F(ChartRunEndToEnd, RefusalsComeBeforeAnyJob) {
  const std::int64_t from = venue.last - 49 * HOUR_MS;
  // The script declares no strategy kind, so it counts as an indicator.
  const ClientResponse indicator =
      post("/api/backtest/chart",
           chart_body(chart_rows(from, 50, 0, 0),
                      {{"type", "oxle_v1"},
                       {"code", "script(name='Plain', version=1)\nparam len = int(14)\nbar:\ns = sma(close, len)\n"}}));
  EXPECT_EQ(indicator.status, 400) << indicator.body;
  EXPECT_EQ(indicator.detail(), "Indicators can only be plotted. Use Add to chart; Backtest requires a strategy script.");

  Json entire = chart_body(chart_rows(from, 50, 0, 0));
  entire["historyMode"] = "entire";
  entire["start"] = from;
  const ClientResponse dated = post("/api/backtest/chart", entire);
  EXPECT_EQ(dated.status, 400) << dated.body;
  EXPECT_EQ(dated.detail(), "Entire history cannot be combined with custom dates.");

  Json forming = chart_body(chart_rows(from, 50, 0, 0));
  // This candle opens at the current hour and so is still forming, while the rows before it are
  // all complete.
  forming["candles"].push_back({{"time", market::wall_clock_ms() / HOUR_MS * HOUR_MS},
                                {"open", 100.0}, {"high", 101.0}, {"low", 99.0}, {"close", 100.5}, {"volume", 1.0}});
  const ClientResponse open = post("/api/backtest/chart", forming);
  EXPECT_EQ(open.status, 400) << open.body;
  EXPECT_EQ(open.detail(), "The run must contain completed, minute-aligned candles only.");

  Json bad_mode = chart_body(chart_rows(from, 50, 0, 0));
  bad_mode["historyMode"] = "all";
  // An unknown mode is answered with 422, unlike the 400 of the refusals above, whose values are
  // readable but not allowed.
  EXPECT_EQ(post("/api/backtest/chart", bad_mode).status, 422);

  // Checked once after all four requests: none of them may have left a job behind or asked for
  // candles.
  EXPECT_TRUE(client->get("/api/jobs", auth).json()["jobs"].empty());
  EXPECT_EQ(venue.candle_requests(), 0);
}

TEST_F(ChartRunEndToEnd, ACancelWhileTheHoleDownloadsEndsTheJobCancelled) {
  EXPECT_EQ(post("/api/backtest/chart/no-such-job/cancel", Json::object()).detail(), "Chart backtest not found");
  // The venue holds the hole's page until the cancel is answered.
  venue.pages.close();
  const std::int64_t from = venue.last - 99 * HOUR_MS;
  const ClientResponse started = post("/api/backtest/chart", chart_body(chart_rows(from, 100, 40, 6)));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["jobId"];
  // Waits until a candle request is really held. Without this the cancel could arrive before the
  // download began, and the test would cover a different case.
  ASSERT_TRUE(venue.pages.wait_held(30s)) << client->get("/api/jobs/" + id, auth).body;

  // Sent while the page is still held, so the answer cannot depend on the download coming to an
  // end. The gate opens right after it, before the checks.
  const ClientResponse cancel = post("/api/backtest/chart/" + id + "/cancel", Json::object());
  venue.pages.open();
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.json(), (Json{{"cancelled", true}, {"jobId", id}}));
  const Json job = settled(id);
  EXPECT_EQ(job["status"], "cancelled") << job.dump();
  // A cancelled job still carries a result, whose summary says that it was cancelled.
  EXPECT_EQ(job["result"]["result"]["summary"]["cancelled"], true) << job.dump();
  // A finished job is not cancelled again.
  EXPECT_EQ(post("/api/backtest/chart/" + id + "/cancel", Json::object()).json()["cancelled"], false);
}

}  // namespace
}  // namespace vexlo::http::testing

// The remote jobs with nothing injected: a backtest through the process's own
// runner, its run in the real worker child, and a download through the
// default venue fetch from a loopback TLS venue.
#include <gtest/gtest.h>

#include <cstdlib>

#include "session_fixtures.h"
#include "worker/host/host.h"

namespace vexlo::uplink::testing {
namespace {

using market::net::testing::StubReply;
using market::net::testing::StubRequest;
using market::net::testing::TestAuthority;
using market::net::testing::TlsStub;

constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t FIRST = 1'699'999'200'000;  // an hour's open

// Returns the raw text of one query parameter, without percent-decoding, or "" when it is absent.
// The key is compared only right after "?" or "&", so "end" does not match inside a longer name.
// For "/x?limit=5&end=9" and "end", the comparison fails at "limit", moves past the "&", matches
// there and returns "9".
std::string query_value(const std::string& target, const std::string& key) {
  const std::string needle = key + "=";
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at)) {
    ++at;
    if (target.compare(at, needle.size(), needle) != 0) continue;
    const std::size_t end = target.find('&', at);
    return target.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
  }
  return "";
}

// Bybit's kline answer: `limit` hours, newest first, from the hour at or
// before `end`.
StubReply bybit_page(const StubRequest& request) {
  // std::stoll and std::stoi throw on empty text, so a request has to carry both "end" and
  // "limit".
  const std::int64_t end = std::stoll(query_value(request.target, "end"));
  const int limit = std::stoi(query_value(request.target, "limit"));
  Json list = Json::array();
  // Integer division rounds down to the hour: an end of 1,700,001,000,000 gives a first candle at
  // 1,699,999,200,000. The loop counts rows, not time, so a page is always full and this venue's
  // history never runs out.
  for (std::int64_t t = end / HOUR * HOUR; list.size() < static_cast<std::size_t>(limit); t -= HOUR) {
    // The price depends on the candle's time alone, so overlapping pages agree on the same hour.
    // The high p + 2 and low p - 1 enclose the open p and close p + 1.
    const double p = 100.0 + static_cast<double>(t / HOUR % 11);
    list.push_back({std::to_string(t), std::to_string(p), std::to_string(p + 2), std::to_string(p - 1),
                    std::to_string(p + 1), "3.5", "350"});
  }
  StubReply reply;
  reply.body = Json{{"retCode", 0}, {"result", {{"category", "linear"}, {"list", list}}}}.dump();
  return reply;
}

// The client is stopped on io before the base fixture is torn down. The connection is built from
// io, which works because base members are constructed before those of this class.
class RemoteDefaults : public LinkFixture {
 protected:
  void TearDown() override {
    if (client) run_on(io, client->stop());
    LinkFixture::TearDown();
  }
  std::shared_ptr<FakeConnection> ws = std::make_shared<FakeConnection>(io);
};

TEST_F(RemoteDefaults, ABacktestRunsInTheProcessRunnersWorkerChild) {
  // The process's runner takes its folders from the environment at first use.
  const fs::path results = dir.path() / "runner-results";
  ::setenv("DATA_DIR", (dir.path() / "runner-data").c_str(), 1);
  ::setenv("RESULTS_DIR", results.c_str(), 1);
  ::setenv("STATE_DIR", (dir.path() / "runner-state").c_str(), 1);
  // The settings are fixed when the runner is first used, so the variables above must be set
  // before this call. If anything in the process had used the runner earlier, the folders would
  // differ and the test stops here.
  ASSERT_EQ(runner::runner().settings().results_dir, results) << "the process's runner was made before this test";
  // This has to come before the job, whose worker child is started from the executable named here.
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                 .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
  make_client(false, [](foundation::RuntimeSettings& s) { s.execution_model_default = "next_open"; });
  // Candles go into the data folder of the fixture's settings, while the result file is looked for
  // further down in the process runner's RESULTS_DIR.
  market::CandleStore(settings.data_dir).save_candles("okx", "BTC-USDT", "1H", walk_candles(400, FIRST));

  // No start or end is given, so the run covers all 400 saved candles, which candleCount confirms.
  const Json payload{{"exchange", "okx"},
                     {"symbol", "BTC-USDT"},
                     {"bar", "1H"},
                     {"strategy", Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}}};
  run_on(io, client->_run_remote_job(ws, "job-9", payload));
  ASSERT_EQ(ws->sent_types(), (std::vector<std::string>{"job.accepted", "job.progress", "job.result"}))
      << ws->sent.back();
  const Json result = ws->sent_json().back()["result"];
  // A run can fail and still be reported as "job.result" with an error inside, so the message
  // types alone do not prove success.
  ASSERT_FALSE(result.contains("error")) << write_json(result);
  EXPECT_EQ(result["candleCount"], 400);
  EXPECT_EQ(result["strategy"]["type"], "ema_cross");
  EXPECT_TRUE(result.contains("tradesCount"));
  EXPECT_GE(worker::worker_concurrency()["peak"].get<int>(), 1);  // a worker child ran it
  ASSERT_TRUE(result.contains("file") && result["file"].is_string());
  std::ifstream in(results / result["file"].get<std::string>());
  ASSERT_TRUE(in) << "saved under the process runner's results folder";
  const Json saved = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(saved["summary"].value("jobId", Json()), "job-9");
}

TEST_F(RemoteDefaults, ADownloadFetchesFromTheVenueThroughTheDefaultFetch) {
  // The venue's certificate is issued by an authority made for this test. The client accepts it
  // because the same authority's certificate is passed as its trust root, and because the
  // certificate names localhost and 127.0.0.1.
  TestAuthority authority{"remote-venue-authority"};
  TlsStub venue(authority.issue("DNS:localhost,IP:127.0.0.1"),
                [](const StubRequest& request, int) { return bybit_page(request); });
  make_client(false, {}, [&](NodeLinkOptions& o) {
    o.trust_root_file = authority.write_certificate(dir.path());
    o.venue_origins.bybit = venue.origin();
    // Returns at once, so waits during the download take no real time.
    o.download_wait = [](double) { return false; };
  });

  run_on(io, client->_run_remote_download(
                 ws, "d3", Json{{"exchange", "bybit"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"days", 1}}));
  const Json final = ws->sent_json().back();
  ASSERT_EQ(final["type"], "job.result") << final;
  const auto requests = venue.requests();
  ASSERT_FALSE(requests.empty());
  // The request carries the venue's own spelling: "BTC-USDT" becomes "BTCUSDT" and "1H" becomes
  // "60". The candles are stored under that symbol as well, as the load below shows.
  EXPECT_EQ(query_value(requests[0].target, "symbol"), "BTCUSDT");
  EXPECT_EQ(query_value(requests[0].target, "interval"), "60");
  const auto stored = market::CandleStore(settings.data_dir).load_candles("bybit", "BTCUSDT", "1H");
  // One day of hourly candles is 24. The venue would serve older hours without end, so this count
  // comes from the requested range, not from a lack of data.
  EXPECT_EQ(stored.size(), 24u);
  EXPECT_EQ(final["result"]["exchange"], "bybit");
}

}  // namespace
}  // namespace vexlo::uplink::testing

// The owner's chart backtest of a strategy that reads a one-hour timeframe on
// a four-hour chart, served with the public market side over a loopback TLS
// venue: the hourly source is acquired under the data folder's history
// admission, its pages are saved in the history folder as they arrive, a
// failure names how many candles were kept, and a covering snapshot serves the
// next run without the venue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.h"
#include "http/public_market_binding.h"
#include "market/candle_store.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"
#include "market/storage/history_storage.h"
#include "net/tls_stub.h"
#include "oxle/context_store.h"
#include "oxle/core/budget.h"
#include "venues/okx_history_model.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace native_acquire_e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace stub = market::net::testing;
using namespace std::chrono_literals;
using market::testing::query_of;

constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t FOUR_HOURS = 4 * HOUR;
constexpr std::int64_t FIRST = 1'700'006'400'000;  // a multiple of four hours, long closed
// Enough hourly candles for three venue pages of 300.
constexpr int CHART_BARS = 200;
// Candle times are opening times in milliseconds, so the last of the 200 bars opens 199 steps, or
// 796 hours, after FIRST.
constexpr std::int64_t LAST = FIRST + (CHART_BARS - 1) * FOUR_HOURS;
// The hourly source the run needs: one hour before the chart up to its last close.
constexpr std::int64_t SOURCE_START = FIRST - HOUR;
// Exclusive end. The last bar closes 800 hours after FIRST, so with the hour before the chart the
// range holds 801 hourly candles, more than two pages of 300 can carry.
constexpr std::int64_t SOURCE_END = LAST + FOUR_HOURS;
constexpr const char* SYMBOL = "BTC-USDT-SWAP";
// The leading space joins this to the candle count that the failure test puts in front of it.
constexpr const char* SAVED_NOTE =
    " completed native candles were saved; existing chart data and snapshots were retained.";

// Climbs by 1 an hour from 2000 to 2049, then drops back. FIRST is hour 472224 of the epoch, and
// 472224 % 50 is 24, so the chart opens at 2024.
double price(std::int64_t t) { return 2000.0 + static_cast<double>((t / HOUR) % 50); }

// Goes by the path prefix alone: a request for any bar size counts, one for the instrument
// catalogue does not.
bool candle_request(const stub::StubRequest& r) { return r.target.starts_with("/api/v5/market/"); }

// OKX with the swap catalogue and an hourly series that ends with the source
// range; after `pages_before_failure` hourly pages it refuses every further one.
struct HourlyVenue {
  stub::TestAuthority authority{"native-acquire-authority"};
  stub::TempDir certificates;
  std::string trust = authority.write_certificate(certificates.path());
  // Set it before the run starts. The default of 1048576 pages is far beyond what a run here
  // needs, so the venue does not fail unless a test lowers it.
  std::atomic<int> pages_before_failure{1 << 20};
  std::mutex lock;
  std::vector<std::int64_t> served;  // the hourly candle times answered, in order
  // Declared last because its handler uses the counter, the lock and the list above: they exist
  // before the stub can answer and are destroyed after it.
  stub::TlsStub rest{authority.issue("DNS:localhost"), [this](const stub::StubRequest& r, int) { return answer(r); }};

  stub::StubReply answer(const stub::StubRequest& request) {
    stub::StubReply reply;
    if (request.target.starts_with("/api/v5/public/instruments")) {
      reply.body = query_of(request.target, "instType") == "SWAP"
                       ? R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP",)"
                         R"("settleCcy":"USDT","state":"live"}]})"
                       : R"({"code":"0","msg":"","data":[]})";
      return reply;
    }
    if (candle_request(request) && query_of(request.target, "bar") == "1H") {
      // fetch_sub returns the value before the decrement. Starting from 2, the first two pages see
      // 2 and 1 and pass, the third sees 0 and is refused, and later ones see negative values and
      // are refused too.
      if (pages_before_failure.fetch_sub(1) <= 0) {
        reply.status = 400;
        reply.body = R"({"code":"51000","msg":"Parameter bar error"})";
        return reply;
      }
      // The series begins 100 hours before the needed range, so a page may hold candles the run
      // did not ask for. served_in_range() leaves those out of the count.
      const market::testing::OkxHistoryModel hourly{HOUR, SOURCE_START - 100 * HOUR, SOURCE_END, 10'000};
      if (auto page = hourly.reply(request)) {
        const Json rows = parse_json(page->body)["data"];
        std::lock_guard guard(lock);
        // The first element of an OKX row is the opening time, sent as text. It is recorded before
        // the page is returned, so the list covers what the run can have received.
        for (const Json& row : rows) served.push_back(std::stoll(row[0].get<std::string>()));
        return *page;
      }
    }
    reply.status = 404;
    return reply;
  }
  int candle_requests() const {
    const std::vector<stub::StubRequest> seen = rest.requests();
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), candle_request));
  }
  // The hourly candles of the source range the venue has answered.
  std::int64_t served_in_range() {
    std::lock_guard guard(lock);
    return std::count_if(served.begin(), served.end(),
                         [](std::int64_t t) { return t >= SOURCE_START && t < SOURCE_END; });
  }
};

using ::vexlo::testing::regular_files_in;

class NativeAcquireEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Done once, before any test builds its harness. The limits are fractions of a second, up to
    // one second for the join.
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }
  ~NativeAcquireEndToEnd() override {
    if (harness) {
      // The market side is closed on the application's own loop and waited for before stop(),
      // because the future could not complete once that loop no longer runs. A test that never
      // called serve() has no harness and skips both.
      asio::co_spawn(harness->app().loop(), side->markets().close(), asio::use_future).get();
      harness->stop();
    }
  }

  // The served application over `storage` (the history admission), with the
  // chart's four-hour candles saved in its data folder.
  void serve(std::shared_ptr<market::HistoryStorage> storage = std::make_shared<market::HistoryStorage>()) {
    HarnessOptions options;
    // Storage is captured by value, so the closure shares ownership of it. This is how a test
    // swaps in a history admission of its own, such as one that sees a full disk.
    options.adjust = [this, storage](ApplicationParts& parts) {
      use_start_settings(parts);
      bind_public_market_side(parts, side);
      parts.history_storage = storage;
    };
    harness = std::make_unique<AppHarness>(std::move(options));
    client = harness->client();
    auth = bearer(harness->sign_in(std::string(MEMBER_TOKEN)));
    std::vector<market::Candle> saved;
    for (const Json& row : chart()) {
      saved.push_back({.time = row["time"], .open = row["open"], .high = row["high"], .low = row["low"],
                       .close = row["close"], .volume = row["volume"], .provider_high = std::nullopt,
                       .provider_low = std::nullopt});
    }
    // Saved under the same exchange, symbol and bar that run_chart() names in its request, with
    // the same prices, so the posted chart and the stored one agree.
    market::CandleStore(data()).save_candles("okx", SYMBOL, "4H", saved);
  }

  static Json chart() {
    Json rows = Json::array();
    for (std::int64_t t = FIRST; t <= LAST; t += FOUR_HOURS) {
      const double open = price(t);
      // A bar closes at the price of its fourth hour. The first bar opens at 2024 and closes at
      // 2027; the seventh opens at 2048 and closes at 2001 after the wrap, which is why high and
      // low are taken with max and min.
      const double close = price(t + 3 * HOUR);
      rows.push_back({{"time", t}, {"open", open}, {"high", std::max(open, close) + 1}, {"low", std::min(open, close) - 1},
                      {"close", close}, {"volume", 6.0}});
    }
    return rows;
  }

  // The finished job of one chart backtest over the saved candles.
  Json run_chart() {
    const std::string code =
        "script(name='Hourly', kind=strategy, version=2)\nbar:\nh = htf(close, '1H')\n"
        "trade(when=nz(h > 2030), enter=long, size=pct(10))\ntrade(when=nz(h < 2010), exit=long)\n";
    const Json body{{"exchange", "okx"}, {"symbol", SYMBOL}, {"bar", "4H"},
                    {"strategy", {{"type", "oxle_v1"}, {"code", code}}}, {"candles", chart()}};
    const ClientResponse started = client->post_json("/api/backtest/chart", body, auth);
    // A refused start becomes a job of its own with a status no test accepts, so the status
    // assertion fails and prints the server's answer.
    if (started.status != 200) return Json{{"status", "refused"}, {"body", started.body}};
    const std::string id = started.json()["jobId"];
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const Json job = client->get("/api/jobs/" + id, auth).json();
      const std::string status = job.value("status", "");
      // After 120 seconds the job is returned as it stands, still queued or running, and the
      // caller's status assertion reports it instead of the test hanging.
      if ((status != "queued" && status != "running") || std::chrono::steady_clock::now() > give_up) return job;
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path data() const { return harness->root() / "data"; }
  fs::path pages() const { return data() / "backfills"; }
  fs::path snapshots() const { return oxle::ContextStore::default_directory(data()); }

  HourlyVenue venue;
  // Reads the stub's origin and certificate file while it is being initialized, so it must stay
  // below venue. That order also destroys it before the venue.
  std::shared_ptr<market::live::PublicMarketSide> side = [this] {
    market::live::PublicMarketSideOptions options;
    options.origins.okx = venue.rest.origin();
    options.trust_root_file = venue.trust;
    return std::make_shared<market::live::PublicMarketSide>(options);
  }();
  std::unique_ptr<AppHarness> harness;
  std::unique_ptr<TestClient> client;
  HeaderList auth;
};

TEST_F(NativeAcquireEndToEnd, AFullDataFolderIsRefusedBeforeAnyFetch) {
  // No room on the disk: the history folder's admission refuses the pages.
  serve(std::make_shared<market::HistoryStorage>([](const fs::path&) { return std::uintmax_t{0}; }));
  const Json job = run_chart();
  ASSERT_EQ(job["status"], "failed") << job.dump().substr(0, 1000);
  EXPECT_EQ(job["error"],
            "Not enough free disk space: history downloads keep a 256 MiB reserve. No saved files were changed.");
  // Looks at every request, the instrument catalogue included, not only those for candles.
  EXPECT_TRUE(venue.rest.requests().empty()) << "the venue was asked before the admission";
  EXPECT_EQ(regular_files_in(pages()), 0U);
  EXPECT_EQ(regular_files_in(snapshots()), 0U);
}

TEST_F(NativeAcquireEndToEnd, AVenueFailingAfterTwoPagesKeepsThemAndSaysHowManyCandles) {
  venue.pages_before_failure = 2;
  serve();
  const Json job = run_chart();
  ASSERT_EQ(job["status"], "failed") << job.dump().substr(0, 1000);
  // Counted from the venue's own record, so the expected number does not rest on what the
  // application says it kept.
  const std::int64_t kept = venue.served_in_range();
  ASSERT_GT(kept, 0);
  const std::string error = job["error"];
  const std::string note = " " + oxle::grouped_digits(kept) + SAVED_NOTE;
  // Guards the substr below: the sizes are unsigned, and a shorter error would wrap around and
  // make substr throw.
  ASSERT_GT(error.size(), note.size()) << error;
  EXPECT_EQ(error.substr(error.size() - note.size()), note) << error;
  // One file for each page that arrived; the refused third request leaves none.
  EXPECT_EQ(regular_files_in(pages()), 2U);
  EXPECT_EQ(regular_files_in(snapshots()), 0U) << "nothing published from a partial range";
}

TEST_F(NativeAcquireEndToEnd, TheAcquiredSourceListsItsPagesAndCoversTheNextRunWithoutTheVenue) {
  serve();
  const Json first = run_chart();
  ASSERT_EQ(first["status"], "completed") << first.dump().substr(0, 1000);
  const Json& sources = first["result"]["result"]["nativeTimeframeSources"];
  ASSERT_EQ(sources.size(), 1U) << first["result"].dump().substr(0, 1000);
  EXPECT_EQ(sources[0]["sourceBar"], "1H");
  EXPECT_EQ(sources[0]["reused"], false);
  EXPECT_EQ(sources[0]["startMs"], SOURCE_START);
  EXPECT_EQ(sources[0]["endMsExclusive"], SOURCE_END);
  const Json& retained = sources[0]["retainedPages"];
  ASSERT_GE(retained.size(), 2U) << sources.dump();
  std::int64_t candles = 0;
  for (const Json& page : retained) {
    candles += page["candles"].get<std::int64_t>();
    EXPECT_TRUE(fs::is_regular_file(pages() / page["file"].get<std::string>())) << page.dump();
  }
  // The pages together hold exactly the 801 candles of the range, so neither a gap nor an overlap
  // between pages is hidden by the total.
  EXPECT_EQ(candles, (SOURCE_END - SOURCE_START) / HOUR);
  // Taken between the two runs; the last check compares against it to show that the second run
  // asked for no candles.
  const int fetched = venue.candle_requests();

  const Json second = run_chart();
  ASSERT_EQ(second["status"], "completed") << second.dump().substr(0, 1000);
  const Json& again = second["result"]["result"]["nativeTimeframeSources"];
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0]["reused"], true);
  EXPECT_EQ(again[0]["snapshotId"], sources[0]["snapshotId"]);
  // A reused snapshot fetched nothing, so its entry carries no page list at all, not an empty one.
  EXPECT_FALSE(again[0].contains("retainedPages"));
  EXPECT_EQ(venue.candle_requests(), fetched);
}

}  // namespace native_acquire_e2e
}  // namespace vexlo::http::testing

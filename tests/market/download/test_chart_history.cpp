/*
 * Runs prepare_chart_history against fakes that count calls and keep a pretend clock, so no
 * network, storage or real waiting is involved. Missing chart candles are sought in a fixed order:
 * the chart's own rows, the cache, backfills from the venue, and finally the repair. The Harness
 * supplies the services, and its FakeVenue collects what the backfills did for the tests to
 * inspect. Refusals are checked together with these counters, because a refused run must not have
 * started a download.
 */
#include "market/download/chart_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t CHART_HISTORY_HOUR = 3'600'000;
constexpr std::int64_t DAY = 86'400'000;
// Midnight UTC, so buckets of 4H and 1D counted from here line up with the day.
constexpr std::int64_t START = 1'699'920'000'000;  // 2023-11-14 00:00 UTC

// The close alone varies and marks where a row came from. It may lie outside the fixed 9 to 12
// range, as 99 does in the fill test.
Json chart_history_candle(std::int64_t time, double close = 10) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 12.0}, {"low", 9.0}, {"close", close}, {"volume", 1.0}};
}

// By default sourceBar equals the chart's bar and candles is empty, so the whole range is missing.
Json params(const std::string& bar, std::int64_t start, std::int64_t end, Json candles = Json::array()) {
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", bar},         {"tradingType", "futures"},
              {"sourceBar", bar},    {"rangeStart", start}, {"rangeEnd", end}, {"candles", std::move(candles)}};
}

// A backfill on a fake clock: it runs for `runs_for` seconds of waiting, then
// ends with its rows; the cancel flag can be raised at a given fake time.
struct FakeVenue {
  // Fake seconds, moved forward by wait_for alone. A backfill takes its end time from this clock
  // when it is created, so runs_for must be set before the run starts.
  double clock = 0;
  double runs_for = 0;
  std::vector<double> waits;
  std::vector<std::pair<std::int64_t, std::int64_t>> started;
  std::vector<std::string> dropped;
  int cancelled = 0;
  int managers = 0;
  std::map<std::int64_t, Json> history;  // what the venue has, by time
  std::string status = "complete";
  std::string phase = "done";
  std::atomic<bool>* cancel_flag = nullptr;
  // The default of -1 never fires, as the clock starts at 0 and a cancel needs cancel_at to fall
  // inside a wait.
  double cancel_at = -1;
  std::int64_t step = CHART_HISTORY_HOUR;
};

class FakeBackfill : public ChartBackfill {
 public:
  FakeBackfill(FakeVenue& venue, std::int64_t a, std::int64_t b) : venue_(venue), a_(a), b_(b), ends_(venue.clock + venue.runs_for) {}
  // The clock moves by the time asked for but stops at the backfill's end: with 0.3 s left, a
  // longer wait advances 0.3. The max keeps it from running backwards when the end has already
  // passed. A wait of zero just asks whether the work is done, and a cancelled backfill never
  // reports that it is.
  bool wait_for(double seconds) override {
    if (seconds > 0) {
      venue_.waits.push_back(seconds);
      const double before = venue_.clock;
      venue_.clock = std::min(venue_.clock + seconds, std::max(ends_, before));
      if (venue_.cancel_flag && venue_.cancel_at >= before && venue_.cancel_at <= before + seconds)
        venue_.cancel_flag->store(true);
    }
    return !cancelled_ && venue_.clock >= ends_;
  }
  // Rows appear once the end is reached, and then just those in [a_, b_). The error text is
  // present even on success, so callers have to judge by status and phase.
  Json read() const override {
    Json rows = Json::array();
    if (venue_.clock >= ends_)
      for (auto it = venue_.history.lower_bound(a_); it != venue_.history.end() && it->first < b_; ++it)
        rows.push_back(it->second);
    return Json{{"status", venue_.status}, {"phase", venue_.clock >= ends_ ? venue_.phase : "downloading"},
                {"fetched", rows.size()}, {"rows", rows}, {"error", "Storage is busy."}};
  }
  void cancel() override {
    cancelled_ = true;
    ++venue_.cancelled;
  }

 private:
  FakeVenue& venue_;
  std::int64_t a_, b_;
  double ends_;
  bool cancelled_ = false;
};

class FakeBackfills : public ChartBackfills {
 public:
  explicit FakeBackfills(FakeVenue& venue) : venue_(venue) {}
  // Records the range before handing out the backfill, so the tests can compare both the number of
  // downloads and their bounds.
  std::unique_ptr<ChartBackfill> start(const Market& market, std::int64_t a, std::int64_t b,
                                       const std::string&) override {
    EXPECT_EQ(market.symbol, "BTC-USDT");  // the catalogue's spelling
    venue_.started.emplace_back(a, b);
    return std::make_unique<FakeBackfill>(venue_, a, b);
  }
  void drop(const std::string& id) override { venue_.dropped.push_back(id); }

 private:
  FakeVenue& venue_;
};

struct Harness {
  FakeVenue venue;
  std::vector<Json> cache;
  std::vector<std::string> offered = {"1m", "1H"};
  std::vector<std::string> progress;
  int cache_loads = 0;
  std::vector<std::uint64_t> budgets;
  bool refuse_budget = false;
  std::vector<Json> repair_rows;
  int repairs = 0;

  // The lambdas keep a pointer to this Harness, so it must outlive the services. Changes a test
  // makes to cache or offered afterwards are still seen.
  ChartHistoryServices services() {
    ChartHistoryServices s;
    s.load_cache = [this](const Market&, const std::vector<TimeRange>&) {
      ++cache_loads;
      return cache;
    };
    // The size is noted before the refusal, so a refused check is counted as well.
    s.check_budget = [this](const std::filesystem::path&, std::uint64_t bytes, std::size_t) {
      budgets.push_back(bytes);
      if (refuse_budget) throw InvalidInputError("History storage is full.");
    };
    // The chart says BTCUSDT and the resolved market BTC-USDT, which lets FakeBackfills::start
    // detect an unresolved name.
    s.resolve = [](const Market& m) {
      Market out = m;
      out.symbol = "BTC-USDT";
      return out;
    };
    s.make_backfills = [this](const std::filesystem::path&) {
      ++venue.managers;
      return std::make_unique<FakeBackfills>(venue);
    };
    s.repair_history = [this](const Market&, const CandleIndex&, const std::filesystem::path&, std::int64_t,
                              std::int64_t, const std::function<void()>& current_work) {
      ++repairs;
      // Calls the callback once before returning rows, as a repair that checks in during its work
      // would.
      current_work();
      return repair_rows;
    };
    s.bars = [this](const std::string&, const std::string&) { return offered; };
    s.page_limit = [](const Market&) { return std::int64_t{1000}; };
    int n = 0;
    // The counter lives in the lambda, so each call of services() starts again at id0.
    s.new_request_id = [n]() mutable { return "id" + std::to_string(n++); };
    return s;
  }

  // Services are built anew for each run. The folder does not have to exist, since the fakes
  // ignore the path.
  Json run(const Json& p, std::atomic<bool>* cancel = nullptr) {
    return prepare_chart_history(p, "/nonexistent/backfills", cancel,
                                 [this](const std::string& text) { progress.push_back(text); }, services());
  }
};

// Gives the error text, or "accepted" when the run succeeds, so a missing refusal shows up as a
// plain text mismatch.
std::string chart_history_refusal(Harness& h, const Json& p) {
  try {
    h.run(p);
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "accepted";
}

std::vector<std::int64_t> times_of(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const Json& row : rows) out.push_back(row["time"].get<std::int64_t>());
  return out;
}

TEST(ChartHistory, ACompleteRangeIsReturnedUnchanged) {
  Harness h;
  Json rows = Json::array();
  for (int i = 0; i < 4; ++i) rows.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR));
  const Json p = params("1H", START, START + 4 * CHART_HISTORY_HOUR, rows);
  // The result equals the request in all fields, not just in its candles.
  EXPECT_EQ(h.run(p), p);
  EXPECT_EQ(h.progress, std::vector<std::string>{"Checking data · selected range is complete"});
  EXPECT_EQ(h.cache_loads, 0);
  EXPECT_EQ(h.venue.managers, 0);
}

TEST(ChartHistory, SavedFinerCandlesAloneFillTheRangeWithoutDownloads) {
  Harness h;
  for (int i = 0; i < 8; ++i) h.cache.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR, i));
  const Json out = h.run(params("4H", START, START + 8 * CHART_HISTORY_HOUR));
  // Eight hourly rows with closes 0 to 7 make two 4H candles. The second takes its close from hour
  // 7, and no budget is asked for because nothing needs downloading.
  EXPECT_EQ(times_of(out["candles"]), (std::vector<std::int64_t>{START, START + 4 * CHART_HISTORY_HOUR}));
  EXPECT_EQ(out["candles"][1]["close"], 7);
  EXPECT_EQ(out["candles"][1]["high"], 12.0);
  EXPECT_EQ(h.venue.managers, 0);
  EXPECT_TRUE(h.budgets.empty());
  EXPECT_EQ(h.repairs, 0);
}

// Traces three 4H buckets, each filled in another way. Hours 0 to 3 come from the chart's own row,
// hours 4 to 7 from two cached and two downloaded rows, and hours 8 to 11 from the repair, because
// hour 10 is absent and hour 9 is not final.
TEST(ChartHistory, FillsFromCacheThenBackfillsThenRepair) {
  Harness h;
  h.offered = {"1m", "1H", "3H"};  // 3H does not divide 4H
  const std::int64_t end = START + 3 * 4 * CHART_HISTORY_HOUR;
  // The chart already holds the first bucket, so the cached hours with close 1 must not replace
  // it.
  Json p = params("4H", START, end, Json::array({chart_history_candle(START, 99)}));
  p["sourceBar"] = "3H";  // ignored: the longest compatible bar, 1H, is used
  for (int i = 0; i < 4; ++i) h.cache.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR, 1));                // replaced by the chart row
  for (int i = 4; i < 6; ++i) h.cache.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR, 2));                // half the second bucket
  for (int i = 6; i < 8; ++i) h.venue.history[START + i * CHART_HISTORY_HOUR] = chart_history_candle(START + i * CHART_HISTORY_HOUR, 3);  // its other half
  // The third bucket has a hole the venue cannot fill; the repair supplies its candle.
  for (int i = 8; i < 12; ++i)
    if (i != 10) h.venue.history[START + i * CHART_HISTORY_HOUR] = chart_history_candle(START + i * CHART_HISTORY_HOUR, 4);
  h.venue.history[START + 9 * CHART_HISTORY_HOUR]["final"] = false;  // incomplete rows never count
  h.repair_rows = {chart_history_candle(START + 8 * CHART_HISTORY_HOUR, 5)};
  h.venue.runs_for = 0.3;

  const Json out = h.run(p);
  EXPECT_EQ(times_of(out["candles"]), (std::vector<std::int64_t>{START, START + 4 * CHART_HISTORY_HOUR, START + 8 * CHART_HISTORY_HOUR}));
  EXPECT_EQ(out["candles"][0]["close"], 99);  // chart rows win
  EXPECT_EQ(out["candles"][1]["close"], 3);   // last member's close
  EXPECT_EQ(out["candles"][1]["open"], 10);
  // Four hourly volumes of 1 add up, which shows that cached and downloaded rows were joined in
  // one bucket.
  EXPECT_EQ(out["candles"][1]["volume"], 4.0);
  EXPECT_EQ(out["candles"][2]["close"], 5);
  EXPECT_EQ(h.repairs, 1);
  // Two source ranges, [6h, 8h) and [8h, 12h); a range per backfill, each dropped after.
  EXPECT_EQ(h.venue.started, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                 {START + 6 * CHART_HISTORY_HOUR, START + 12 * CHART_HISTORY_HOUR}}));
  // Hours 6 to 12 ran as a single backfill, so there is a single id to drop.
  EXPECT_EQ(h.venue.dropped, std::vector<std::string>{"id0"});
  // Six missing source candles at 160 bytes each plus 8,192 make 9,152.
  EXPECT_EQ(h.budgets, std::vector<std::uint64_t>{6 * 160 + 8'192});
  EXPECT_EQ(h.progress.front(), "Checking cached history");
  EXPECT_EQ(h.progress[1], "Downloading missing history · 0 / 6 source candles");
  EXPECT_EQ(h.progress.back(), "Repairing remaining gaps from real exchange candles");
}

TEST(ChartHistory, RefusalsComeBeforeAnyDownload) {
  struct Case {
    const char* name;
    Json p;
    std::vector<std::string> offered;
    std::string text;
  };
  // 258 hourly slots with the even ones held leave 129 separate gaps, one above the limit of 128.
  Json fragmented = Json::array();  // every other hour held: 129 one-hour gaps
  for (int i = 0; i < 258; i += 2) fragmented.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR));
  // Each size is just over its own limit and under the earlier ones. 174 days of 1m bars are
  // 250,560 candles, above 250,000; 1,667 hours are 100,020, above 100,000 but well within the
  // cache-work budget. For the first case, 7 minutes do not divide an hour.
  const std::vector<Case> cases = {
      {"no compatible bar", params("1H", START, START + 2 * CHART_HISTORY_HOUR), {"7m"},
       "The provider has no compatible history interval for this chart."},
      {"cache work", params("1D", START, START + 174 * DAY), {"1m"},
       "Selected gaps exceed the 250,000 source-candle cache-work budget. Choose a smaller range; no downloads "
       "started."},
      {"needed candles", params("1H", START, START + 1667 * CHART_HISTORY_HOUR), {"1m"},
       "This run needs more than 100,000 missing source candles. Choose a smaller date range before running."},
      {"fragments", params("1H", START, START + 258 * CHART_HISTORY_HOUR, fragmented), {"1H"},
       "This range has too many fragmented gaps (128 ranges / 512 requests maximum). Choose a smaller date range; "
       "no downloads started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.offered = c.offered;
    EXPECT_EQ(chart_history_refusal(h, c.p), c.text);
    EXPECT_EQ(h.venue.managers, 0);
    EXPECT_TRUE(h.venue.started.empty());
  }
  // A full store refuses after planning, yet still before a backfill manager is made.
  Harness full;
  full.refuse_budget = true;
  EXPECT_EQ(chart_history_refusal(full, params("1H", START, START + 2 * CHART_HISTORY_HOUR)), "History storage is full.");
  EXPECT_EQ(full.venue.managers, 0);
}

TEST(ChartHistory, MissingRangesWithoutBackfillsAreRefusedBeforeStorageIsCounted) {
  Harness h;
  ChartHistoryServices s = h.services();
  // An empty function stands for a program that has no backfills.
  s.make_backfills = nullptr;
  std::string message;
  try {
    prepare_chart_history(params("1H", START, START + 2 * CHART_HISTORY_HOUR), "/nonexistent/backfills", nullptr,
                          [](const std::string&) {}, s);
  } catch (const RuntimeFailure& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Chart history needs the public market backfills");
  // The missing backfills are reported before the budget is asked, so a user is not told about
  // storage when downloading is impossible anyway.
  EXPECT_TRUE(h.budgets.empty());
  // A range the cache covers needs none.
  for (int i = 0; i < 2; ++i) h.cache.push_back(chart_history_candle(START + i * CHART_HISTORY_HOUR, 1));
  EXPECT_EQ(prepare_chart_history(params("1H", START, START + 2 * CHART_HISTORY_HOUR), "/nonexistent/backfills", nullptr,
                                  [](const std::string&) {}, s)["candles"].size(),
            2u);
}

TEST(ChartHistory, ACancelDuringABackfillEndsWithinOnePoll) {
  Harness h;
  std::atomic<bool> cancel{false};
  // Far longer than the test needs, so the run can end early through the cancel alone.
  h.venue.runs_for = 100;
  h.venue.cancel_flag = &cancel;
  h.venue.cancel_at = 0.6;  // during the third poll
  EXPECT_THROW(h.run(params("1H", START, START + 4 * CHART_HISTORY_HOUR), &cancel), ChartRunCancelled);
  // Exactly three waits of one poll each: the flag rises during the third, and no fourth wait
  // follows.
  EXPECT_EQ(h.venue.waits, std::vector<double>(3, BACKFILL_POLL_SECONDS));
  EXPECT_LE(h.venue.clock - h.venue.cancel_at, BACKFILL_POLL_SECONDS);
  EXPECT_GE(h.venue.cancelled, 1);
  // A cancelled backfill still has to be dropped, or its id would stay with the manager.
  EXPECT_EQ(h.venue.dropped.size(), 1u);

  // With the flag set beforehand, the run stops before it even loads the cache.
  Harness before;
  std::atomic<bool> set{true};
  EXPECT_THROW(before.run(params("1H", START, START + 4 * CHART_HISTORY_HOUR), &set), ChartRunCancelled);
  EXPECT_EQ(before.cache_loads, 0);
}

TEST(ChartHistory, FailedBackfillsAndRemainingGaps) {
  {
    Harness h;
    h.venue.status = "error";
    // A failed request names the resolved market, the source bar and the raw millisecond bounds of
    // the range.
    EXPECT_EQ(chart_history_refusal(h, params("1H", START, START + 2 * CHART_HISTORY_HOUR)),
              "bybit futures BTC-USDT 1H: history request failed for " + std::to_string(START) + "–" +
                  std::to_string(START + 2 * CHART_HISTORY_HOUR) + "; completed downloads are retained. Retry Run to reuse them.");
    EXPECT_EQ(h.venue.dropped.size(), 1u);
  }
  {
    Harness h;
    h.venue.status = "error";
    // An error in the waiting phase passes on the backfill's own message, followed by "No backtest
    // ran.", in place of the text about a failed request.
    h.venue.phase = "waiting";
    EXPECT_EQ(chart_history_refusal(h, params("1H", START, START + 2 * CHART_HISTORY_HOUR)), "Storage is busy. No backtest ran.");
  }
  {
    // 10,001 slots with one hole the venue lacks: no repair, and the hole is named in UTC.
    Harness h;
    h.offered = {"1H"};
    // One hole in 10,001 hourly slots, at 26 hours after midnight on the 14th, which is 02:00 on
    // the 15th. The venue's history is empty, so the hole survives the download.
    const std::int64_t end = START + 10'001 * CHART_HISTORY_HOUR;
    Json rows = Json::array();
    for (std::int64_t t = START; t < end; t += CHART_HISTORY_HOUR)
      if (t != START + 26 * CHART_HISTORY_HOUR) rows.push_back(chart_history_candle(t));
    // A partial result is no failure: the run goes on and then reports what is still missing.
    h.venue.status = "partial";
    EXPECT_EQ(chart_history_refusal(h, params("1H", START, end, rows)),
              "bybit futures BTC-USDT cannot supply all required candles: 2023-11-15 02:00 UTC to 2023-11-15 03:00 "
              "UTC remains missing. No backtest ran. Choose a smaller continuous date range; completed downloads are "
              "retained.");
    EXPECT_EQ(h.repairs, 0);
  }
}

TEST(ChartHistory, NumberAndDateTexts) {
  EXPECT_EQ(with_thousands(0), "0");
  EXPECT_EQ(with_thousands(999), "999");
  EXPECT_EQ(with_thousands(12'345), "12,345");
  EXPECT_EQ(with_thousands(1'234'567), "1,234,567");
  // Seconds are cut off, not rounded: 90 minutes and 59.999 seconds after midnight still reads
  // 01:30.
  EXPECT_EQ(utc_minute(START + 90 * 60'000 + 59'999), "2023-11-14 01:30 UTC");
}

}  // namespace
}  // namespace vexlo::market::download

/*
 * Runs the whole-history preparation against an in-memory venue, with fixed clocks and scratch
 * directories in place of real services. The fixture's service callbacks serve pages and record
 * cursors, pauses, storage estimates and progress texts, which the tests then compare with exact
 * values. A scan starts at the newest closed bar, or just below what is already saved, and moves
 * back page by page until an empty page marks the boundary, saving pages as parquet files on the
 * way. Other tests stop that scan through limits, unreadable saved files or a cancel, and check
 * what stays on disk. The last test drives the request wait directly, using real threads and a
 * hand-set clock.
 */
#include "market/download/entire_history.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "download_fixtures.h"
#include "market/download/saved_history.h"
#include "parquet/reader.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::int64_t ENTIRE_HISTORY_HOUR = 3'600'000;
// 2023-11-14 00:00 UTC, on every bar's grid used here.
constexpr std::int64_t MIDNIGHT = 1'699'920'000'000;
// Lies 1,234 ms past an hour boundary, so the bar opening at ENTIRE_HISTORY_END has begun but not
// closed and must stay out of results.
constexpr std::int64_t ENTIRE_HISTORY_NOW = MIDNIGHT + 20 * 24 * ENTIRE_HISTORY_HOUR + 1'234;
constexpr std::int64_t ENTIRE_HISTORY_END = MIDNIGHT + 20 * 24 * ENTIRE_HISTORY_HOUR;  // the newest closed 1H bar ends here

// Prices are the same in every row, so a test can tell rows apart by time, and merged rows by
// their summed volume.
Json row(std::int64_t time, double volume = 1) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", volume},
              {"final", true}};
}

// The symbol is lower case on purpose: the fixture's resolve step turns it into "BTCUSDT", and its
// fetch checks that the resolved form arrives.
Json chart_params(const std::string& bar = "1H", const std::string& trading_type = "futures") {
  return Json{{"exchange", "bybit"}, {"symbol", "btcusdt"}, {"bar", bar}, {"tradingType", trading_type},
              {"candles", Json::array()}, {"historyMode", "entire"}};
}

// Waits on another thread for `done`, giving up after 20 s.
bool entire_history_wait_until(const std::function<bool()>& done) {
  // The steady clock cannot jump with wall-clock changes, so the 20 s limit holds even if the
  // system time is adjusted.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A directory that does not exist gives an empty list, because the error code overload yields an
// end iterator instead of throwing. Tests use this to show that nothing was written. Sorting is
// needed since directory order is unspecified.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The venue, the clocks and the saved history of one preparation.
class EntireHistory : public ::testing::Test {
 protected:
  // Must stay declared before backfills, whose initialiser calls dir.path(); members are
  // initialised in declaration order.
  ScratchDir dir;
  fs::path backfills = dir.path() / "backfills";
  std::set<std::int64_t> venue;  // 1H open times the exchange still offers
  // Upper bound on the rows in one fake page. Lowering it forces more requests out of the same
  // venue data, as the limits test does with 10.
  std::size_t page_rows = 1000;
  std::vector<std::int64_t> cursors;
  std::vector<std::string> texts;
  std::vector<double> sleeps;
  std::vector<std::uint64_t> estimates;
  // Counts calls of the release function handed out by acquire_storage; a value of 1 shows that
  // storage was given back exactly once, also after a failure.
  int released = 0;
  // No test moves this clock, so a wait measured with it sees no time pass and the idle limit
  // stays out of play in the fixture tests.
  std::atomic<double> clock{1000};
  std::map<std::string, Json> saved;  // by bar: {candles, cacheWarnings}
  std::vector<std::string> offered = {"1H"};

  // Returned by value, so a test can replace one callback and keep the rest. The callbacks hold
  // the fixture's this pointer and must not outlive the test.
  EntireHistoryServices services() {
    EntireHistoryServices s;
    s.bars = [this](const std::string&, const std::string&) { return offered; };
    s.resolve = [](const Market& m, CancelFlag) {
      Market out = m;
      out.symbol = "BTCUSDT";
      return out;
    };
    // Serves the newest rows opening at or before the cursor, oldest first, and an empty page once
    // nothing older exists. The empty page is what the scan takes as the exchange boundary.
    s.fetch = [this](const Market& m, std::int64_t limit, std::int64_t before, std::vector<Json>&, CancelFlag) {
      EXPECT_EQ(m.symbol, "BTCUSDT");
      EXPECT_EQ(limit, 1000);
      cursors.push_back(before);
      std::vector<Json> page;
      // upper_bound finds the first time after the cursor, and the loop steps back from there,
      // inserting at the front to keep ascending order. With times 1h, 2h, 3h, a cursor of 3h - 1
      // and two rows allowed, the page is 1h, 2h.
      for (auto it = venue.upper_bound(before); it != venue.begin() && page.size() < page_rows;) {
        --it;
        page.insert(page.begin(), row(*it));
      }
      return page;
    };
    // A bar with no entry reads as an empty history without warnings, so tests fill in only the
    // bars they care about.
    s.read_saved = [this](const Market& m) {
      const auto it = saved.find(m.bar);
      return it == saved.end() ? Json{{"candles", Json::array()}, {"cacheWarnings", Json::array()}} : it->second;
    };
    // Grants storage at once, but still runs the work callback and sends one waiting text, so both
    // paths are exercised. The returned function stands for giving the storage back.
    s.acquire_storage = [this](const fs::path&, std::uint64_t bytes, double timeout, const std::function<void()>& work,
                               const std::function<void(const std::string&)>& waiting) -> std::function<void()> {
      EXPECT_EQ(timeout, ENTIRE_IDLE_SECONDS);
      work();
      waiting("Waiting for the current history operation; saved data is retained");
      estimates.push_back(bytes);
      return [this] { ++released; };
    };
    s.now_ms = [] { return ENTIRE_HISTORY_NOW; };
    s.monotonic_seconds = [this] { return clock.load(); };
    // Records the pause instead of taking it, so tests can check the pacing without slowing down.
    s.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    return s;
  }

  std::function<void(const std::string&)> progress() {
    return [this](const std::string& t) { texts.push_back(t); };
  }

  // Reads the labelled backfill files of the market the way a later run does.
  std::vector<Json> backfill_rows(const std::string& bar = "1H") {
    // The pass-through callbacks leave rows as stored, so the result shows what the files hold and
    // how the reader merges them.
    HistoryReadServices read;
    read.canonical_candle = [](const Json& r) { return r; };
    read.clean_rows = [](const PlannedMarket&, const std::vector<Json>& r) { return r; };
    read.normalize = [](const std::string& s) { return s; };
    const Market m{"bybit", "BTCUSDT", bar, "futures"};
    const PlannedMarket planned{m.exchange, m.symbol, m.bar, m.trading_type, m.interval(), 1000, m.description(), {}};
    return read_saved_history(backfills, planned, {}, read);
  }

  // The range is half-open: an hour opening at `to` is not offered. From END - 50h to END this
  // gives 50 bars, the last opening at END - 1h.
  void venue_hours(std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; t += ENTIRE_HISTORY_HOUR) venue.insert(t);
  }
};

TEST_F(EntireHistory, ScansToTheBoundarySavingEveryPageAsALabelledFile) {
  venue_hours(ENTIRE_HISTORY_END - 2500 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END + ENTIRE_HISTORY_HOUR);  // the bar in progress is offered too
  const Json result = prepare_entire_history(chart_params(), backfills, nullptr, progress(), services());
  // The venue offers 2,501 bars, but the first cursor, END - 1, lies just below the opening of the
  // bar in progress, so that one is never fetched.
  EXPECT_EQ(result["candles"].size(), 2500u);
  EXPECT_EQ(result["rangeStart"], ENTIRE_HISTORY_END - 2500 * ENTIRE_HISTORY_HOUR);
  EXPECT_EQ(result["rangeEnd"], ENTIRE_HISTORY_END);
  EXPECT_EQ(result["historyBoundaryReached"], true);
  EXPECT_FALSE(result.contains("historySelection"));
  // Pages of 1,000, 1,000 and 500, then the empty page that is the boundary.
  EXPECT_EQ(cursors, (std::vector<std::int64_t>{ENTIRE_HISTORY_END - 1, ENTIRE_HISTORY_END - 1000 * ENTIRE_HISTORY_HOUR - 1, ENTIRE_HISTORY_END - 2000 * ENTIRE_HISTORY_HOUR - 1,
                                                ENTIRE_HISTORY_END - 2500 * ENTIRE_HISTORY_HOUR - 1}));
  // Four requests have three pauses between them: none comes before the first or after the last.
  EXPECT_EQ(sleeps, (std::vector<double>{0.2, 0.2, 0.2}));
  // A single entry shows that storage was asked for once for the whole scan, not once per page.
  EXPECT_EQ(estimates, (std::vector<std::uint64_t>{16'008'192}));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(texts.front(), "Reading downloaded history · 1H");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Waiting for the current history operation; saved data is retained"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading entire available history · 2,500 new candles · 3 requests"),
            texts.end());
  // Three pages and the whole prepared history, each its own file labelled with the source market.
  const auto files = files_in(backfills);
  ASSERT_EQ(files.size(), 4u);
  for (const fs::path& f : files) {
    EXPECT_TRUE(f.filename().string().starts_with("entire_"));
    EXPECT_EQ(f.extension(), ".parquet");  // no temporary file is left
    const auto file = parquet::ParquetFile::open(f);
    // The label is the file's only metadata entry; it is compared as parsed JSON, so key order and
    // spacing in the text do not matter.
    ASSERT_EQ(file.metadata().key_value.size(), 1u);
    EXPECT_EQ(parse_json(file.metadata().key_value[0].second), (Market{"bybit", "BTCUSDT", "1H", "futures"}.description()));
  }
  // The page files and the whole-history file hold every candle twice, 5,000 rows in all. Getting
  // 2,500 back shows that reading merges the copies.
  EXPECT_EQ(backfill_rows().size(), 2500u);
}

TEST_F(EntireHistory, SavedHistoryReachingTheBoundaryNeedsOneRequest) {
  venue_hours(ENTIRE_HISTORY_END - 50 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END);
  Json candles = Json::array();
  for (std::int64_t t : venue) candles.push_back(row(t));
  saved["1H"] = Json{{"candles", candles}, {"cacheWarnings", Json::array()}};
  const Json result = prepare_entire_history(chart_params(), backfills, nullptr, progress(), services());
  // Saved rows already run up to the newest closed bar, so the scan starts 1 ms below the oldest
  // of them. That one page is empty, which confirms the boundary.
  EXPECT_EQ(cursors, (std::vector<std::int64_t>{ENTIRE_HISTORY_END - 50 * ENTIRE_HISTORY_HOUR - 1}));
  EXPECT_EQ(result["candles"].size(), 50u);
  EXPECT_TRUE(files_in(backfills).empty());  // nothing new was downloaded
}

TEST_F(EntireHistory, TheLimitsRefuseAndKeepTheSavedPages) {
  venue_hours(ENTIRE_HISTORY_END - 100 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END);
  // At 10 rows a page the 100 bars need ten pages, so three requests stop well short of the
  // boundary.
  page_rows = 10;
  EntireHistoryOptions few;
  few.max_requests = 3;
  try {
    prepare_entire_history(chart_params(), backfills, nullptr, progress(), services(), few);
    FAIL() << "the request limit was passed";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(),
                 "Entire history reached its request limit before the exchange boundary. Completed downloads were "
                 "retained; no partial backtest ran.");
  }
  // One file for each completed page. No whole-history file is added, because the run was refused
  // before there was a full history to save.
  EXPECT_EQ(files_in(backfills).size(), 3u);
  EXPECT_EQ(released, 1);

  // A retry reading those files skips their slots: its first request starts below them.
  cursors.clear();
  auto s = services();
  // Feeds the files of the refused run back in as saved history. They hold 30 candles, so the
  // retry resumes at END - 30h - 1, then uses up its own three requests and is refused again.
  s.read_saved = [this](const Market& m) {
    return Json{{"candles", backfill_rows(m.bar)}, {"cacheWarnings", Json::array()}};
  };
  EXPECT_THROW(prepare_entire_history(chart_params(), backfills, nullptr, progress(), s, few), InvalidInputError);
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.front(), ENTIRE_HISTORY_END - 30 * ENTIRE_HISTORY_HOUR - 1);

  EntireHistoryOptions small;
  // The first page of 10 stays under this limit and the second brings the total to 20, so the
  // refusal comes after two pages.
  small.max_candles = 15;
  // A separate directory keeps the three earlier files out of the count below.
  ScratchDir other;
  try {
    prepare_entire_history(chart_params(), other.path(), nullptr, progress(), services(), small);
    FAIL() << "the download limit was passed";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(),
                 "Entire exchange history exceeds the 100,000 download-candle limit. Choose a date range; no partial "
                 "backtest ran.");
  }
  EXPECT_EQ(files_in(other.path()).size(), 2u);  // both pages, the one over the limit too

  // A single candle is not a history to backtest.
  venue = {ENTIRE_HISTORY_END - ENTIRE_HISTORY_HOUR};
  EXPECT_THROW(prepare_entire_history(chart_params(), dir.path() / "one", nullptr, progress(), services()),
               InvalidInputError);
}

TEST_F(EntireHistory, CacheWarningsRefuseOrWidenTheRange) {
  venue_hours(ENTIRE_HISTORY_END - 20 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END);
  // A read limit refuses the run before any download.
  saved["1H"] = Json{{"candles", Json::array()},
                     {"cacheWarnings", Json::array({{{"file", "a.parquet"}, {"reason", "file-limit"}}})}};
  try {
    prepare_entire_history(chart_params(), backfills, nullptr, progress(), services());
    FAIL() << "a read limit was passed over";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(),
                 "a.parquet: the saved-history read limit was reached. Choose a bounded date range; no history was "
                 "silently omitted.");
  }
  // With a start but no end the lost dates cannot be bounded, so the run is refused. The missing
  // file name is why the message opens with "Saved history".
  saved["1H"]["cacheWarnings"] = Json::array({{{"reason", "unreadable"}, {"minTimeMs", 5}}});
  try {
    prepare_entire_history(chart_params(), backfills, nullptr, progress(), services());
    FAIL() << "a file of unknown dates was passed over";
  } catch (const InvalidInputError& e) {
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(std::string(e.what()).rfind("Saved history: saved history is unreadable", 0), 0u);
  }
  // Covers both refusals above: neither reached the venue.
  EXPECT_TRUE(cursors.empty());

  // An unreadable file whose dates lie before the venue's oldest candle widens the range.
  const std::int64_t lost = ENTIRE_HISTORY_END - 30 * ENTIRE_HISTORY_HOUR;
  saved["1H"]["cacheWarnings"] = Json::array(
      {{{"file", "old.parquet"}, {"reason", "unreadable"}, {"minTimeMs", lost}, {"maxTimeMs", lost + 4 * ENTIRE_HISTORY_HOUR}}});
  // Without a repair that brings those dates back, a continuous range is chosen.
  std::vector<Json> warnings;
  // No repair callback is set here. The slots from 30 to 20 hours back stay empty, so the 20
  // candles the venue has become the chosen range and the warning is marked as excluded.
  Json result = prepare_entire_history(chart_params(), backfills, nullptr, progress(), services(), {}, &warnings);
  EXPECT_EQ(result["candles"].size(), 20u);
  EXPECT_TRUE(result.contains("historySelection"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["excludedFromRun"], true);
  EXPECT_FALSE(warnings[0].contains("recovered"));

  // A repair that supplies the missing slots recovers the warning.
  auto s = services();
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  // Supplies every hour of the range it is asked for and notes that range, so the test can check
  // exactly which slots were requested.
  s.repair_history = [&](const EntireRepairRequest& ask) {
    chunks.emplace_back(ask.start_ms, ask.end_ms);
    EXPECT_EQ(ask.chart.bar, "1H");
    EXPECT_EQ(ask.max_requests, MAX_REPAIR_CHUNK_REQUESTS);
    EntireRepairResult out;
    for (std::int64_t t = ask.start_ms; t < ask.end_ms; t += ENTIRE_HISTORY_HOUR) out.candles.push_back(row(t));
    out.requests = 1;
    out.source_work = static_cast<std::int64_t>(out.candles.size());
    return out;
  };
  // Cleared so that warnings[0] below belongs to this run and not to the one before.
  warnings.clear();
  result = prepare_entire_history(chart_params(), dir.path() / "second", nullptr, progress(), s, {}, &warnings);
  // One chunk covers the whole gap up to the venue's oldest candle, ten hours, and not just the
  // four the unreadable file spans. Those 10 rows and the venue's 20 make the 30 below.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::int64_t, std::int64_t>>{{lost, ENTIRE_HISTORY_END - 20 * ENTIRE_HISTORY_HOUR}}));
  EXPECT_EQ(result["candles"].size(), 30u);
  EXPECT_EQ(result["rangeStart"], lost);
  EXPECT_EQ(warnings[0]["recovered"], true);
  EXPECT_EQ(warnings[0]["message"],
            "An unreadable or older-format copy was bypassed after valid history covered all of its saved dates. The "
            "original file is retained.");
}

TEST_F(EntireHistory, ASpotTwoHourChartIsBuiltFromCompleteHourPairs) {
  // 2H is missing from the offered bars, so the chart has to be built from a finer one.
  offered = {"1m", "5m", "15m", "1H", "4H", "1D"};
  venue_hours(ENTIRE_HISTORY_END - 10 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END);
  venue.erase(ENTIRE_HISTORY_END - 3 * ENTIRE_HISTORY_HOUR);  // breaks one pair
  const Json result =
      prepare_entire_history(chart_params("2H", "spot"), backfills, nullptr, progress(), services());
  // Pairs 10-9, 8-7, 6-5, 2-1 hours back; 4-3 has no full pair, so a continuous range is chosen.
  EXPECT_EQ(texts[0], "Reading downloaded history · 1m");
  EXPECT_TRUE(result.contains("historySelection"));
  // The three adjacent pairs from 10 to 5 hours back are kept; the lone pair after the gap is
  // dropped, so the range ends at END - 4h.
  ASSERT_EQ(result["candles"].size(), 3u);
  EXPECT_EQ(result["candles"][0]["time"], ENTIRE_HISTORY_END - 10 * ENTIRE_HISTORY_HOUR);
  // Each source hour has volume 1, so 2.0 shows that both halves of the pair were added.
  EXPECT_EQ(result["candles"][0]["volume"], 2.0);
  EXPECT_EQ(result["rangeEnd"], ENTIRE_HISTORY_END - 4 * ENTIRE_HISTORY_HOUR);
  // Only the 1H pages were written; a 2H file would never be read back as a source.
  EXPECT_EQ(files_in(backfills).size(), 1u);
}

TEST_F(EntireHistory, CancellingDuringASaveLetsItFinish) {
  venue_hours(ENTIRE_HISTORY_END - 20 * ENTIRE_HISTORY_HOUR, ENTIRE_HISTORY_END);
  std::atomic<bool> cancel{false};
  auto s = services();
  // The budget check serves as a hook inside the save: it raises the cancel once the page has
  // arrived and before the preparation can return. The single complete file shows that the write
  // still finished, and no further file followed.
  s.check_budget = [&](const fs::path&, std::uint64_t) { cancel = true; };
  EXPECT_THROW(prepare_entire_history(chart_params(), backfills, &cancel, progress(), s), ChartRunCancelled);
  EXPECT_EQ(files_in(backfills).size(), 1u);
  EXPECT_EQ(backfill_rows().size(), 20u);
  EXPECT_EQ(released, 1);
}

TEST_F(EntireHistory, ACancelEndsAWaitingRequest) {
  std::atomic<bool> cancel{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> stopped{false};
  auto s = services();
  // Blocks until the stop flag it was given is raised, so the test can end only if the cancel is
  // passed on to the running request.
  s.fetch = [&](const Market&, std::int64_t, std::int64_t, std::vector<Json>&, CancelFlag stop) {
    waiting = true;
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
    return std::vector<Json>{};
  };
  // The cancel comes while the request waits, not before it was made.
  std::thread canceller([&] {
    // The wait gives up after 20 s and the cancel is set either way, so this thread always ends
    // and can be joined.
    entire_history_wait_until([&] { return waiting.load(); });
    cancel = true;
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(prepare_entire_history(chart_params(), backfills, &cancel, progress(), s), ChartRunCancelled);
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before the checks: destroying a thread that is still joinable would terminate the
  // program, and its lambda refers to locals of this test.
  canceller.join();
  // The flag is set after the request's loop ends, so seeing it here means the preparation did not
  // return ahead of its request.
  EXPECT_TRUE(stopped);  // the request was told to stop and was waited for
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(released, 1);
}

TEST_F(EntireHistory, APreparationWithoutAPageFetchIsRefusedBeforeItStarts) {
  auto s = services();
  s.fetch = nullptr;
  // Stays empty if nothing is thrown, so the comparison below also fails when the preparation
  // wrongly goes ahead.
  std::string message;
  try {
    prepare_entire_history(chart_params(), backfills, nullptr, progress(), s);
  } catch (const RuntimeFailure& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Entire history needs the public market page fetch");
  EXPECT_TRUE(estimates.empty());  // no storage was taken
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(files_in(backfills).empty());
}

TEST(AwaitRequest, TheIdleClockIsReadOnlyWhileTheRequestRuns) {
  // A request still running past the deadline fails with the idle text.
  std::atomic<double> now{0};
  const auto clock = [&] { return now.load(); };
  const auto start = [] { return 0.0; };
  try {
    await_request(
        [&](CancelFlag stop) {
          // The request itself moves the clock past the limit, so the deadline passes while it is
          // certainly running. It then waits to be told to stop, which await_request must do
          // before it can finish.
          now = ENTIRE_IDLE_SECONDS + 1;
          while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        nullptr, start, ENTIRE_IDLE_SECONDS, clock);
    FAIL() << "an idle request was waited for";
  } catch (const InvalidInputError& e) {
    // Building a std::string compares the text; two plain character pointers would be compared by
    // address.
    EXPECT_EQ(e.what(), std::string(ENTIRE_IDLE_MESSAGE));
  }

  // One that finished after the deadline passed, before the clock was looked at, is taken.
  // The request goes on once the clock is looked at, and the clock answers once the
  // request's thread has ended, so its result is in.
  std::promise<void> looked;
  std::shared_future<void> looked_at = looked.get_future().share();
  // Written by the request's thread and read by the clock callback, hence atomic. Zero means the
  // request has not started yet.
  std::atomic<pid_t> request_thread{0};
  bool ran = false;
  int looks = 0;
  // The promise is fulfilled on the first look only, since a second set_value would throw. The
  // callback then waits until the request's thread has left /proc/self/task, where Linux lists the
  // live threads of a process, and only then reports a time 100 s past the limit.
  const auto late_clock = [&] {
    if (looks++ == 0) looked.set_value();
    EXPECT_TRUE(entire_history_wait_until([&] {
      const pid_t tid = request_thread.load();
      return tid != 0 && !fs::exists("/proc/self/task/" + std::to_string(tid));
    }));
    return ENTIRE_IDLE_SECONDS + 100;
  };
  await_request(
      [&](CancelFlag) {
        request_thread = static_cast<pid_t>(::syscall(SYS_gettid));
        // Holds the request open until the clock is first read, which fixes the order without
        // relying on timing. The 20 s cap keeps a clock that is never read from hanging the test.
        looked_at.wait_for(std::chrono::seconds(20));
        ran = true;
      },
      nullptr, start, ENTIRE_IDLE_SECONDS, late_clock);
  EXPECT_TRUE(ran);
  // One look is enough: the finished request is noticed after it, so the late time is not turned
  // into an idle failure.
  EXPECT_EQ(looks, 1);

  // A failure of the request passes out.
  EXPECT_THROW(await_request([](CancelFlag) { throw RuntimeFailure("venue down"); }, nullptr, start,
                             ENTIRE_IDLE_SECONDS, start),
               RuntimeFailure);
}

}  // namespace
}  // namespace vexlo::market::download

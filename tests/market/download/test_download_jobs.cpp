/*
 * Runs the download manager against scripted venues and checks what it keeps in memory, in the
 * journal and in the saved dataset. Harness supplies a scratch folder, a fixed clock, waits that
 * do not sleep and an adjustable amount of free space, while FakeHistory or a small lambda answers
 * the page requests. A test usually starts a job, waits for its worker to finish and only then
 * reads the record and the shared counters. Fetchers and options hold pointers or references into
 * the test's locals, so those are declared before the manager that uses them. The later tests
 * extend the harness to downloads of an exact range, which also have to acquire storage.
 */
#include "market/download/download_jobs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/download/venue_fetchers.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::fake_services;
using testing::ScratchDir;

constexpr std::int64_t DOWNLOAD_JOBS_HOUR = 3'600'000;
constexpr std::int64_t DAY = 86'400'000;
constexpr std::int64_t DOWNLOAD_JOBS_NOW = 1'700'000'000'000 + 30 * 60'000;  // half past an hour
// The hour still forming is left out: 2,600,000 ms come off, which gives 1,699,999,200,000.
constexpr std::int64_t DOWNLOAD_JOBS_END = DOWNLOAD_JOBS_NOW - DOWNLOAD_JOBS_NOW % DOWNLOAD_JOBS_HOUR;
constexpr const char* ID_A = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* ID_B = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

Json hour_candle(std::int64_t time) {
  return Json{{"time", time}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}};
}

// A venue with every hour up to END, answering `rows` candles ending at the cursor,
// with optional holes; it records every cursor asked for.
struct FakeHistory {
  std::set<std::int64_t> holes;
  std::vector<std::int64_t> cursors;
  // Fetches run on the manager's worker, so the cursor list is guarded while it is written. The
  // tests read it without the lock, after wait has returned.
  std::mutex mutex;

  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as a manager may fetch.
  PageFetcher fetcher() {
    return [this](const std::string&, const std::string&, const std::string&, int rows, std::int64_t cursor) {
      std::lock_guard lock(mutex);
      cursors.push_back(cursor);
      std::vector<Json> page;
      // The walk starts at the slot containing the cursor and goes back in time, so pages come
      // newest first. A hole is skipped without counting towards rows, so a page with holes
      // reaches further back instead of coming up short.
      for (std::int64_t t = cursor - cursor % DOWNLOAD_JOBS_HOUR; t >= 0 && static_cast<int>(page.size()) < rows; t -= DOWNLOAD_JOBS_HOUR) {
        if (!holes.contains(t)) page.push_back(hour_candle(t));
      }
      return page;
    };
  }
};

// The option lambdas capture this harness, which therefore has to outlive the manager built from
// them.
struct Harness {
  ScratchDir dir;
  std::vector<double> waits;
  std::uint64_t free_bytes = std::uint64_t{1} << 40;

  DownloadJobsOptions options(PageFetcher fetch) {
    DownloadJobsOptions o;
    o.data_dir = dir.path() / "data";
    o.fetch_page = std::move(fetch);
    o.journal = fake_services(DOWNLOAD_JOBS_NOW);
    o.wait_for_pause = [this](PauseEvent& event, double seconds) {
      // Each requested delay is recorded instead of slept, so a test can check the pacing and
      // still run fast. The result says whether a pause was asked for, as a real wait would.
      waits.push_back(seconds);
      return event.is_set();
    };
    // The value is read at each call, so a test can lower free_bytes while the manager exists.
    o.free_bytes = [this](const fs::path&) { return free_bytes; };
    return o;
  }
};

// Catches the common Error base, so one helper covers the different refusal types. The word
// "accepted" stands for a call that did not throw.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(DownloadJobs, StartRefusalsAndIdempotence) {
  Harness h;
  FakeHistory venue;
  DownloadJobs jobs(h.options(venue.fetcher()));
  const std::string days_error = "History must be between 1 and 365 days";
  // Both ends just outside 1 to 365 are tried, then values that are not integers. The boolean
  // matters because a loose numeric conversion would read true as 1 and accept it.
  for (const Json& days : {Json(0), Json(366), Json(1.5), Json(true), Json("2")}) {
    EXPECT_EQ(refusal([&] { jobs.start("bybit", "BTCUSDT", "1H", days); }), days_error) << days.dump();
  }
  EXPECT_EQ(refusal([&] { jobs.start("bybit", std::string(101, 'A'), "1H", 1); }), "Choose a valid symbol");
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "   ", "1H", 1); }), "Choose a valid symbol");
  EXPECT_EQ(refusal([&] { jobs.start("bybit", 5, "1H", 1); }), "Choose a valid symbol");
  EXPECT_EQ(refusal([&] { jobs.start("kraken", "BTCUSDT", "1H", 1); }), "Unsupported exchange or timeframe");
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "BTCUSDT", "2H", 1); }), "Unsupported exchange or timeframe");
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "BTCUSDT", "1H", 1, "not-a-uuid"); }), "Invalid download ID");
  // None of the refused starts may leave a job behind.
  EXPECT_TRUE(jobs.list().empty());

  // The exchange case, the spaces and the dash are all normalised, so the plain spelling used
  // further down counts as the same request.
  const Json first = jobs.start("BYBIT", " btc-usdt ", "1H", 1, ID_A);
  EXPECT_EQ(first["symbol"], "BTCUSDT");
  EXPECT_EQ(first["startMs"], DOWNLOAD_JOBS_END - DAY);
  // The cursor names the last millisecond to fetch, so it starts one below the exclusive end.
  EXPECT_EQ(first["cursorMs"], DOWNLOAD_JOBS_END - 1);
  EXPECT_EQ(first["total"], 24);
  jobs.wait(ID_A);
  const Json done = jobs.read(ID_A);
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["message"], "Download complete.");
  // The same request again returns the stored record, even after stop.
  jobs.stop();
  // The lookup by ID has to come before the shutdown check, or a repeated request would be refused
  // here instead of answered.
  EXPECT_EQ(jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A), done);
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "BTCUSDT", "1H", 2, ID_A); }),
            "This download ID belongs to a different request");
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "BTCUSDT", "1H", 1, ID_B); }),
            "Downloads are shutting down; reopen Vexlo to resume.");
  EXPECT_EQ(refusal([&] { jobs.resume(ID_A); }), "This download has already finished");
  // The start refused for the shutdown must not have registered its ID.
  EXPECT_THROW(jobs.read(ID_B), NotFoundError);
}

TEST(DownloadJobs, DownloadsEveryPageIntoTheNamedDataset) {
  Harness h;
  FakeHistory venue;
  DownloadJobs jobs(h.options(venue.fetcher()));
  jobs.start("bybit", "BTCUSDT", "1H", 30, ID_A);  // 720 bars, four pages of 200
  jobs.wait(ID_A);
  const Json record = jobs.read(ID_A);
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["fetched"], 720);
  EXPECT_EQ(record["published"], 720);
  EXPECT_EQ(record["totalStored"], 720);
  EXPECT_EQ(venue.cursors.size(), 4u);
  // The first page covers the 200 newest hours, so the second request begins one millisecond
  // before the oldest of them.
  EXPECT_EQ(venue.cursors[1], DOWNLOAD_JOBS_END - 200 * DOWNLOAD_JOBS_HOUR - 1);
  // Pages are paced by the venue's delay.
  EXPECT_EQ(h.waits, std::vector<double>(4, rate_limit_delay("bybit")));
  CandleStore store(h.dir.path() / "data");
  const auto saved = store.load_candles("bybit", "BTCUSDT", "1H");
  ASSERT_EQ(saved.size(), 720u);
  // The newest-first pages end up in ascending order in the dataset, with the start of the range
  // in front.
  EXPECT_EQ(saved.front().time, DOWNLOAD_JOBS_END - 30 * DAY);
  // Once the job is finished, the journal on disk and the record in memory must be equal member
  // for member.
  EXPECT_EQ(read_journal_record(journal_path(jobs.directory(), ID_A)), record);
}

TEST(DownloadJobs, ARangeAlreadySavedSendsNoRequest) {
  Harness h;
  FakeHistory venue;
  {
    // The whole day is saved beforehand, and the scope closes this store before the manager opens
    // the same folder.
    CandleStore store(h.dir.path() / "data");
    std::vector<Candle> rows;
    for (std::int64_t t = DOWNLOAD_JOBS_END - DAY; t < DOWNLOAD_JOBS_END; t += DOWNLOAD_JOBS_HOUR) rows.push_back({t, 10, 11, 9, 10, 1, {}, {}});
    store.save_candles("bybit", "BTCUSDT", "1H", rows);
  }
  DownloadJobs jobs(h.options(venue.fetcher()));
  jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A);
  jobs.wait(ID_A);
  EXPECT_TRUE(venue.cursors.empty());
  EXPECT_EQ(jobs.read(ID_A)["status"], "complete");
  // Candles found in the dataset count as fetched, so the job reaches 24 of 24 without asking the
  // venue.
  EXPECT_EQ(jobs.read(ID_A)["fetched"], 24);
}

TEST(DownloadJobs, EmptyPagesAndHolesEndPartialWithinTheRecheckBounds) {
  {
    Harness h;
    int calls = 0;
    DownloadJobs jobs(h.options([&calls](const std::string&, const std::string&, const std::string&, int, std::int64_t) {
      ++calls;
      return std::vector<Json>{};
    }));
    jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A);
    jobs.wait(ID_A);
    const Json r = jobs.read(ID_A);
    EXPECT_EQ(calls, 3);  // the first and two rechecks
    // Only the two rechecks wait, half a second each. The first request goes out at once.
    EXPECT_EQ(h.waits, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(r["status"], "partial");
    EXPECT_EQ(r["stopReason"], "empty-response");
    EXPECT_EQ(r["message"],
              "No candles were returned for the requested dates. Existing saved data is unchanged; retry to check again.");
    EXPECT_EQ(r["qualityReceipt"]["status"], "incomplete");  // never published
    EXPECT_EQ(r["published"], 0);
  }
  {
    Harness h;
    FakeHistory venue;
    // Two of the 24 hours do not exist at the venue, so rechecking can never fill them and the
    // limit on repair calls has to end the job.
    venue.holes = {DOWNLOAD_JOBS_END - 3 * DOWNLOAD_JOBS_HOUR, DOWNLOAD_JOBS_END - 10 * DOWNLOAD_JOBS_HOUR};
    DownloadJobs jobs(h.options(venue.fetcher()));
    jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A);
    jobs.wait(ID_A);
    const Json r = jobs.read(ID_A);
    EXPECT_EQ(r["status"], "partial");
    EXPECT_EQ(r["fetched"], 22);
    EXPECT_LE(r["repairRequests"].get<int>(), MAX_REPAIR_CALLS);
    // One page covers the whole day, so every further request is a recheck.
    EXPECT_LE(venue.cursors.size(), 1u + MAX_REPAIR_CALLS);
    // Rechecks start at the newest missing slot, never at saved ones.
    EXPECT_EQ(venue.cursors[1], DOWNLOAD_JOBS_END - 2 * DOWNLOAD_JOBS_HOUR - 1);
    jobs.resume(ID_A);
    jobs.wait(ID_A);
    // The counter carries on across a resume, and each run has its own allowance, hence twice the
    // limit.
    EXPECT_LE(jobs.read(ID_A)["repairRequests"].get<int>(), 2 * MAX_REPAIR_CALLS);
  }
}

TEST(DownloadJobs, FailuresKeepCommittedPages) {
  Harness h;
  int calls = 0;
  DownloadJobs jobs(h.options([&calls](const std::string&, const std::string&, const std::string&, int, std::int64_t cursor) {
    ++calls;
    std::vector<Json> page;
    if (calls == 1) {
      // Five candles, from END - 1h back to END - 5h, are committed before the venue goes wrong.
      for (int k = 0; k < 5; ++k) page.push_back(hour_candle(cursor - cursor % DOWNLOAD_JOBS_HOUR - k * DOWNLOAD_JOBS_HOUR));
    } else {
      // Such a page gives the cursor nothing to move back to. The job has to stop with an error,
      // because asking again from the same cursor could go on for ever.
      page.push_back(hour_candle(cursor + DOWNLOAD_JOBS_HOUR));  // only rows newer than the cursor
    }
    return page;
  }));
  jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A);
  jobs.wait(ID_A);
  const Json r = jobs.read(ID_A);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"], "Download interrupted. Saved progress is kept; resume to retry.");
  EXPECT_EQ(r["fetched"], 5);
  EXPECT_EQ(r["published"], 5);  // the failure still publishes what was committed
  // The cursor stays just before the oldest committed candle, so a resume continues there.
  EXPECT_EQ(r["cursorMs"], DOWNLOAD_JOBS_END - 5 * DOWNLOAD_JOBS_HOUR - 1);

  // Disk space under the reserve refuses a resume, and a run at its next page.
  h.free_bytes = DOWNLOAD_DISK_RESERVE_BYTES - 1;
  EXPECT_EQ(refusal([&] { jobs.resume(ID_A); }),
            "Not enough free disk space. Saved downloads are kept; free space before resuming.");
}

TEST(DownloadJobs, OneDownloadAtATimeAndPause) {
  Harness h;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  auto options = h.options([&](const std::string&, const std::string&, const std::string&, int, std::int64_t cursor) {
    // Only the first call may set the promise, because setting it twice throws.
    if (calls++ == 0) entered.set_value();
    while (!release) std::this_thread::yield();
    return std::vector<Json>{hour_candle(cursor - cursor % DOWNLOAD_JOBS_HOUR)};
  });
  options.wait_for_pause = [](PauseEvent& e, double) { return e.is_set(); };
  DownloadJobs jobs(std::move(options));
  jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A);
  // Wait until the worker is inside the fetch, so the job is certainly running when the second
  // start is tried.
  entered.get_future().wait();
  EXPECT_EQ(refusal([&] { jobs.start("bybit", "ETHUSDT", "1H", 1, ID_B); }),
            "Another download is running. Pause it before starting or resuming another.");
  // A known request still answers while another runs.
  EXPECT_EQ(jobs.start("bybit", "BTCUSDT", "1H", 1, ID_A)["id"], job_key(ID_A));
  // Pause returns only when the worker has stopped, and the worker is held in the fetch, so the
  // call needs its own thread. Calling it here directly would deadlock.
  auto paused = std::async(std::launch::async, [&] { return jobs.pause(ID_A); });
  while (jobs.read(ID_A)["status"] != "pausing") std::this_thread::yield();
  // Released only once the status reads "pausing". Released earlier, the page could be committed
  // before the pause arrived, and the fetched count of 0 would no longer be certain.
  release = true;
  const Json r = paused.get();
  EXPECT_EQ(r["status"], "paused");
  EXPECT_EQ(r["message"], "Download paused. Saved candles are available to use.");
  EXPECT_EQ(r["fetched"], 0);  // the page in flight when the pause came is dropped
  // The paused job no longer holds the single running place. The release flag stays true, so this
  // second download runs through without blocking.
  EXPECT_NO_THROW(jobs.start("bybit", "ETHUSDT", "1H", 1, ID_B));
  jobs.wait(ID_B);
}

TEST(DownloadJobs, LoadingSkipsForeignJournalsAndMarksActiveOnesInterrupted) {
  Harness h;
  const fs::path dir = h.dir.path() / "data" / ".downloads";
  const auto services = fake_services(DOWNLOAD_JOBS_NOW);
  // A status of "running" on disk with no worker behind it is what a killed process leaves.
  Json active = {{"id", job_key(ID_A)}, {"status", "running"}, {"createdMs", 1}, {"startMs", 0}};
  write_journal(journal_path(dir, ID_A), active, {}, services);
  // The record names ID_A but is stored under other file names below, so neither copy may load or
  // replace the real ID_A job.
  Json foreign = {{"id", job_key(ID_A)}, {"status", "paused"}};
  write_journal(dir / (job_key(ID_B) + ".sqlite"), foreign, {}, services);  // names another key
  write_journal(dir / "not-a-uuid.sqlite", foreign, {}, services);
  std::ofstream(dir / "cccccccccccccccccccccccccccccccc.sqlite") << "not sqlite";
  DownloadJobs jobs(h.options(FakeHistory{}.fetcher()));
  ASSERT_EQ(jobs.list().size(), 1u);
  EXPECT_EQ(jobs.read(ID_A)["status"], "paused");
  EXPECT_EQ(jobs.read(ID_A)["message"], "Interrupted download. Saved progress is ready to resume.");
  // The conversion is in memory only.
  EXPECT_EQ(read_journal_record(journal_path(dir, ID_A))["status"], "running");
}

// The child downloads until it has committed some pages and then hangs in a
// fetch; the parent kills it with SIGKILL and resumes the job in a new manager.
TEST(DownloadJobs, ResumesFromTheCommittedCursorAfterSigkill) {
  Harness h;
  // The pipe lets the child report that it has reached its fourth fetch, so the kill needs no
  // guess about timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The fork comes before any manager exists, because only the calling thread survives in the
  // child and a worker started earlier would be missing there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    int calls = 0;
    auto options = h.options([&](const std::string&, const std::string&, const std::string&, int rows,
                                 std::int64_t cursor) {
      // The fourth request means that three pages have been handled. The child then hangs for
      // good, so no further page can be committed before the kill.
      if (++calls == 4) {
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      }
      std::vector<Json> page;
      for (std::int64_t t = cursor - cursor % DOWNLOAD_JOBS_HOUR; static_cast<int>(page.size()) < rows; t -= DOWNLOAD_JOBS_HOUR) {
        page.push_back(hour_candle(t));
      }
      return page;
    });
    options.publish_every = 1'000'000;  // nothing is published before the kill
    DownloadJobs jobs(std::move(options));
    jobs.start("bybit", "BTCUSDT", "1H", 60, ID_A);  // 1,440 bars
    // This wait is not expected to return. If it does, the child leaves with a plain exit code,
    // which the parent's signal check rejects, and _exit skips the destructors, so the shared
    // scratch folder is left alone.
    jobs.wait(ID_A);
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and fail instead of blocking for ever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure it is gone before a second manager opens its journal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  FakeHistory venue;
  // The harness was created before the fork, so parent and child share the same data folder, and
  // this manager loads the journal the child left.
  DownloadJobs jobs(h.options(venue.fetcher()));
  const Json interrupted = jobs.read(ID_A);
  EXPECT_EQ(interrupted["status"], "paused");
  EXPECT_EQ(interrupted["fetched"], 600);  // three committed pages of 200
  EXPECT_EQ(interrupted["published"], 0);
  EXPECT_EQ(interrupted["cursorMs"], DOWNLOAD_JOBS_END - 600 * DOWNLOAD_JOBS_HOUR - 1);
  jobs.recover();
  // Recovery alone publishes the 600 committed candles, before any new request is made.
  EXPECT_EQ(jobs.read(ID_A)["published"], 600);
  jobs.resume(ID_A);
  jobs.wait(ID_A);
  const Json done = jobs.read(ID_A);
  EXPECT_EQ(done["status"], "complete");
  ASSERT_FALSE(venue.cursors.empty());
  EXPECT_EQ(venue.cursors.front(), DOWNLOAD_JOBS_END - 600 * DOWNLOAD_JOBS_HOUR - 1);  // no committed page is asked again
  CandleStore store(h.dir.path() / "data");
  const auto saved = store.load_candles("bybit", "BTCUSDT", "1H");
  // 600 candles from the killed process and 840 from the resumed job make the full 60 days.
  ASSERT_EQ(saved.size(), 1440u);
  for (std::size_t k = 0; k < saved.size(); ++k) {
    // Checking each position against its expected hour would expose a gap, a duplicate or a wrong
    // order at the join between the two processes, which the count alone could miss.
    ASSERT_EQ(saved[k].time, DOWNLOAD_JOBS_END - 60 * DAY + static_cast<std::int64_t>(k) * DOWNLOAD_JOBS_HOUR);
  }
}

}  // namespace
}  // namespace vexlo::market::download

namespace vexlo::market::download {
namespace {

constexpr std::int64_t QUARTER = 900'000;

// The step and the bar name have to agree: 15m candles open every 900,000 ms. The market is
// repeated as JSON beside the plain members, so a change to one must be made in the other.
PlannedMarket range_market() {
  return {"bybit", "BTCUSDT", "15m", "futures", QUARTER, 1000,
          Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "15m"}, {"tradingType", "futures"},
               {"transport", "public-websocket"}},
          {"1m", "5m", "15m", "1H"}};
}

struct RangeHarness : Harness {
  std::vector<std::uint64_t> estimates;
  int releases = 0;
  std::vector<std::int64_t> refused_times;

  DownloadJobsOptions range_options() {
    // The ordinary page fetcher is left empty, because a range job gets its pages from
    // fetch_range_page.
    auto o = options({});
    o.fetch_range_page = [this](const Json&, int rows, std::int64_t cursor, std::vector<Json>& refused) {
      std::vector<Json> page;
      for (std::int64_t t = cursor - cursor % QUARTER; static_cast<int>(page.size()) < rows && t >= 0; t -= QUARTER) {
        if (std::find(refused_times.begin(), refused_times.end(), t) != refused_times.end()) {
          // A refused time is reported separately and does not count towards rows, so the page is
          // still filled from older slots.
          refused.push_back(t);
          continue;
        }
        Json row = hour_candle(t);
        page.push_back(row);
      }
      return page;
    };
    o.acquire_storage = [this](const fs::path&, std::uint64_t bytes, const std::function<void()>& current_work,
                               const std::function<void(const std::string&)>&) {
      // The caller's check runs before storage is granted, so a job that has been paused by then
      // does not take it.
      current_work();
      estimates.push_back(bytes);
      // The returned function gives the storage back. Counting its calls shows whether each grant
      // is released exactly once.
      return std::function<void()>([this] { ++releases; });
    };
    o.journal.save_backfill = [](const Json& record, const parquet::Table& table) {
      // The row count and exchange go into the name, so a test can tell from the record's
      // historyFile what was written.
      return "file-" + std::to_string(table.num_rows()) + "-" + record.value("exchange", "") + ".parquet";
    };
    o.history.canonical_candle = [](const Json& r) { return r; };
    o.history.clean_rows = [](const PlannedMarket&, const std::vector<Json>& r) { return r; };
    o.history.normalize = [](const std::string& s) { return s; };
    return o;
  }
};

TEST(RangeDownloads, StartRefusalsAndTheRecord) {
  RangeHarness h;
  DownloadJobs jobs(h.range_options());
  const std::int64_t end = DOWNLOAD_JOBS_END - DOWNLOAD_JOBS_END % QUARTER;
  EXPECT_EQ(refusal([&] { jobs.start_range(range_market(), end - DAY, end, ID_A, "curious"); }),
            "Unsupported download purpose");
  // One millisecond off the 15-minute grid is enough for a refusal: the bounds are not rounded as
  // they are for a chart run.
  EXPECT_EQ(refusal([&] { jobs.start_range(range_market(), end - DAY + 1, end, ID_A); }),
            "Use whole source-candle boundaries and an exact interval range.");
  // Set before the start, because the worker reads this list while it fetches.
  h.refused_times = {end - 2 * QUARTER};
  const Json started = jobs.start_range(range_market(), end - DAY, end, ID_A);
  // A day of 86,400,000 ms holds 96 slots of 900,000 ms.
  EXPECT_EQ(started["total"], 96);
  EXPECT_EQ(started["days"], 1);
  EXPECT_EQ(started["source"], "chart");
  jobs.wait(ID_A);
  const Json r = jobs.read(ID_A);
  // The estimate depends on the planned slots, not on what arrives: 96 * 160 + 8192 = 23,552
  // bytes, although only 95 candles are saved.
  EXPECT_EQ(h.estimates, (std::vector<std::uint64_t>{96 * 160 + 8192}));
  // The storage must already be released when wait returns, even though the job ends partial.
  EXPECT_EQ(h.releases, 1);
  EXPECT_EQ(r["fetched"], 95);
  // Rechecks may ask for the same slot and be refused again, so only a lower bound is certain.
  EXPECT_GE(r["invalid"].get<int>(), 1);  // the refused row moved the cursor and was counted
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["historyFile"], "file-95-bybit.parquet");
  // An ID is tied to its exact range: a start one day earlier is refused, while the same bounds
  // return the existing job.
  EXPECT_EQ(refusal([&] { jobs.start_range(range_market(), end - 2 * DAY, end, ID_A); }),
            "This download ID belongs to a different range");
  EXPECT_EQ(jobs.start_range(range_market(), end - DAY, end, ID_A)["id"], job_key(ID_A));
}

TEST(RangeDownloads, APauseWhileWaitingForStorageEndsPaused) {
  RangeHarness h;
  auto options = h.range_options();
  std::shared_ptr<std::promise<void>> waiting = std::make_shared<std::promise<void>>();
  options.acquire_storage = [waiting](const fs::path&, std::uint64_t, const std::function<void()>& current_work,
                                      const std::function<void(const std::string&)>& report) {
    report("Waiting for the current history operation; saved data is retained");
    // The promise is set once the job is waiting for storage, so the pause below is sure to arrive
    // during that wait.
    waiting->set_value();
    for (;;) {
      // The loop has no exit of its own, so the pause has to reach it as an exception thrown by
      // current_work. An implementation that only set a flag would hang here.
      current_work();
      std::this_thread::yield();
    }
    // Control does not get this far, but the statement gives the lambda the return type that
    // acquire_storage requires.
    return std::function<void()>();
  };
  DownloadJobs jobs(std::move(options));
  const std::int64_t end = DOWNLOAD_JOBS_END - DOWNLOAD_JOBS_END % QUARTER;
  jobs.start_range(range_market(), end - DAY, end, ID_A);
  waiting->get_future().wait();
  const Json r = jobs.pause(ID_A);
  EXPECT_EQ(r["status"], "paused");
  // The message differs from that of a pause during fetching, because this job had not yet begun
  // to fetch.
  EXPECT_EQ(r["message"], "Paused while waiting. Existing saved candles are retained.");
}

}  // namespace
}  // namespace vexlo::market::download

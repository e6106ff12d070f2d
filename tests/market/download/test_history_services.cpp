/*
 * Runs range downloads against a real HistoryStorage, with a fake venue, clock and free-space
 * figure, and checks that folder admission and the disk budget come before the first page.
 * StorageHarness wires these into the job options and counts pages, so a test can prove that
 * nothing was fetched. A test holds the backfills folder or lowers the free space, starts a job,
 * then reads the job's record for its message, status and quality receipt. The last test calls the
 * budget and admission functions directly, without a job.
 */
#include "market/download/history_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download_fixtures.h"
#include "market/candle_store.h"
#include "market/download/market_services.h"
#include "market/storage/history_storage.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::int64_t HISTORY_SERVICES_QUARTER = 900'000;
constexpr std::int64_t HISTORY_SERVICES_DAY = 86'400'000;
constexpr std::int64_t HISTORY_SERVICES_NOW = 1'700'000'000'000;
// The clock is 800,000 ms into a quarter hour, so the range ends at 1,699,999,200,000, where the
// last completed bar closes.
constexpr std::int64_t HISTORY_SERVICES_END = HISTORY_SERVICES_NOW - HISTORY_SERVICES_NOW % HISTORY_SERVICES_QUARTER;
constexpr const char* HISTORY_SERVICES_ID = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

PlannedMarket history_services_range_market() {
  const Market m{"bybit", "BTCUSDT", "15m", "futures"};
  return {m.exchange, m.symbol, m.bar, m.trading_type, HISTORY_SERVICES_QUARTER, 1000, m.description(), {"1m", "5m", "15m", "1H"}};
}

Json quarter_candle(std::int64_t t) {
  return Json{{"time", t}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0},
              {"final", true}};
}

// A range job over the real receipts, budget and admission of one HistoryStorage.
struct StorageHarness {
  ScratchDir dir;
  // Read through the storage callback at call time, so a test can change it after the storage is
  // built. The callback holds the harness's address, so the harness must outlive the storage's
  // users.
  std::uint64_t free_space = std::uint64_t{1} << 40;
  std::shared_ptr<HistoryStorage> storage =
      std::make_shared<HistoryStorage>([this](const fs::path&) -> std::uintmax_t { return free_space; });
  std::atomic<int> pages{0};

  DownloadJobsOptions options() {
    DownloadJobsOptions o;
    o.data_dir = dir.path() / "data";
    o.journal = testing::fake_services(HISTORY_SERVICES_NOW);
    // Reports the pause flag at once instead of sleeping for the given delay, which keeps the jobs
    // fast.
    o.wait_for_pause = [](PauseEvent& event, double) { return event.is_set(); };
    o.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
    o.fetch_range_page = [this](const Json&, int rows, std::int64_t cursor, std::vector<Json>&) {
      ++pages;
      std::vector<Json> page;
      // Starts at the bar holding the cursor and steps back one bar at a time. Inserting at the
      // front leaves the page in ascending time order.
      for (std::int64_t t = cursor - cursor % HISTORY_SERVICES_QUARTER; static_cast<int>(page.size()) < rows; t -= HISTORY_SERVICES_QUARTER) {
        page.insert(page.begin(), quarter_candle(t));
      }
      return page;
    };
    o.history = history_read_services();
    use_history_storage(o, storage, [] { return HISTORY_SERVICES_NOW; });
    return o;
  }
};

TEST(HistoryServices, ARangeJobWaitsForTheFolderAndPublishesAReceiptedFile) {
  StorageHarness h;
  const fs::path backfills = h.dir.path() / "data" / "backfills";
  // Another writer holds the folder: the job waits and says so.
  const Admission held = h.storage->acquire(backfills, 0);
  DownloadJobs jobs(h.options());
  jobs.start_range(history_services_range_market(), HISTORY_SERVICES_END - HISTORY_SERVICES_DAY, HISTORY_SERVICES_END, HISTORY_SERVICES_ID);
  // The job runs on its own thread, so its message is polled for at most 2,000 × 5 ms, about ten
  // seconds. The check after the loop then fails if the text never came.
  for (int i = 0; i < 2000 && jobs.read(HISTORY_SERVICES_ID).value("message", "") != WAITING_TEXT; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(jobs.read(HISTORY_SERVICES_ID)["message"], WAITING_TEXT);
  EXPECT_EQ(h.pages.load(), 0);
  // Must come before wait(), because the job is still queued behind this admission.
  h.storage->release(held);
  jobs.wait(HISTORY_SERVICES_ID);

  const Json r = jobs.read(HISTORY_SERVICES_ID);
  EXPECT_EQ(r["status"], "complete");
  // One day of quarter-hour bars: 24 × 4 = 96.
  EXPECT_EQ(r["fetched"], 96);
  const fs::path file = backfills / r["historyFile"].get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  const Json& receipt = r["qualityReceipt"];
  EXPECT_EQ(receipt["version"], 1);
  EXPECT_EQ(receipt["status"], "complete");
  EXPECT_EQ(receipt["market"], (Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "15m"},
                                     {"tradingType", "futures"}}));
  EXPECT_EQ(receipt["requested"]["candleCount"], 96);
  EXPECT_EQ(receipt["missingIntervals"], 0);
  // A SHA-256 digest is 256 bits, written as 64 hex digits.
  EXPECT_EQ(receipt["candlesSha256"].get<std::string>().size(), 64u);
  // The job released the folder: a new writer gets it at once.
  EXPECT_NO_THROW(h.storage->release(h.storage->acquire(backfills, 0)));

  // The saved-history reader of a later run finds the file.
  const Json saved = read_all_saved_history(h.dir.path() / "data", Market{"bybit", "BTCUSDT", "15m", "futures"},
                                            history_read_services());
  EXPECT_EQ(saved["candles"].size(), 96u);
  EXPECT_EQ(saved["cacheWarnings"], Json::array());
}

TEST(HistoryServices, AFullDiskRefusesTheRangeJobBeforeAnyPage) {
  StorageHarness h;
  h.free_space = 1024;  // under the 256 MiB reserve
  DownloadJobs jobs(h.options());
  jobs.start_range(history_services_range_market(), HISTORY_SERVICES_END - HISTORY_SERVICES_DAY, HISTORY_SERVICES_END, HISTORY_SERVICES_ID);
  jobs.wait(HISTORY_SERVICES_ID);
  const Json r = jobs.read(HISTORY_SERVICES_ID);
  EXPECT_EQ(r["status"], "error");
  // The record carries a general, resumable message and not the storage's own reason.
  EXPECT_EQ(r["error"], "Download interrupted. Saved progress is kept; resume to retry.");
  EXPECT_EQ(h.pages.load(), 0);
  // The refusal comes before the folder is even created.
  EXPECT_FALSE(fs::exists(h.dir.path() / "data" / "backfills"));
  // The journal keeps the receipt of no candles over the whole range.
  const Json& receipt = r["qualityReceipt"];
  EXPECT_EQ(receipt["status"], "incomplete");
  EXPECT_EQ(receipt["missingIntervals"], 96);
  EXPECT_EQ(receipt["actual"]["candleCount"], 0);
}

TEST(HistoryServices, TheBudgetAndAdmissionOfTheStorage) {
  ScratchDir dir;
  std::uintmax_t free_space = std::uint64_t{1} << 40;
  auto storage = std::make_shared<HistoryStorage>([&](const fs::path&) { return free_space; });
  const BudgetCheck budget = history_budget(storage);
  EXPECT_NO_THROW(budget(dir.path(), 1000));
  // Free space is 1 TiB here, so it is the size limit that refuses this request, not a full disk.
  EXPECT_THROW(budget(dir.path(), HISTORY_MAX_BYTES + 1), InvalidInputError);

  // A wait limit of zero fails at once while another holds the folder; the
  // current-work check runs first and may end the wait.
  const HistoryAdmission admit = history_admission(storage);
  const Admission held = storage->acquire(dir.path(), 0);
  EXPECT_THROW(admit(dir.path(), 0, 0, [] {}, {}), UnavailableError);
  // The wait limit is 10 this time, so the exception can only come from the check, and it reaches
  // the caller with its type unchanged.
  EXPECT_THROW(admit(dir.path(), 0, 10, [] { throw ChartRunCancelled(); }, {}), ChartRunCancelled);
  storage->release(held);
  auto release = admit(dir.path(), 0, 10, [] {}, {});
  // The callable returned by admit() owns the folder until it is called. A direct acquire() with
  // no wait reports ConflictError, where admit() reported UnavailableError.
  EXPECT_THROW(storage->acquire(dir.path(), 0), ConflictError);
  release();
  EXPECT_NO_THROW(storage->release(storage->acquire(dir.path(), 0)));
}

}  // namespace
}  // namespace vexlo::market::download

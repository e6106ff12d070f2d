/*
 * Checks the chart's view of the shared download jobs. A ManagedBackfills is built on a
 * DownloadJobs whose pages, storage and file writing are faked: chart jobs start through managed,
 * run in downloads and are read back through managed in the chart's terms. The range fetch records
 * the exchange it was asked for and can be held at a gate, which lets a test look at a job
 * halfway. Tests wait through downloads before they read a finished state.
 */
#include "market/backfill/managed_backfills.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "download/download_fixtures.h"

namespace vexlo::market::backfill {
namespace {
namespace fs = std::filesystem;
using download::testing::ScratchDir;

constexpr std::int64_t MANAGED_BACKFILLS_QUARTER = 900'000;
constexpr std::int64_t MANAGED_BACKFILLS_NOW = 1'700'000'100'000;
// The fixed now, 1,700,000,100,000, is exactly 1,888,889 quarter hours, so END equals it and the
// last bar of a range ending at END has just closed.
constexpr std::int64_t END = MANAGED_BACKFILLS_NOW / MANAGED_BACKFILLS_QUARTER * MANAGED_BACKFILLS_QUARTER;
const std::string ID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Json quarter(std::int64_t t) {
  return Json{{"time", t}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0},
              {"final", true}};
}

struct Managed : ::testing::Test {
  ScratchDir dir;
  std::vector<std::string> exchanges;
  std::vector<std::int64_t> refused_times;
  // Both flags are atomic because the fetch reads the gate and sets in_fetch on another thread
  // than the test's.
  std::atomic<bool> gate_open{true};
  std::atomic<bool> in_fetch{false};
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<download::DownloadJobs> downloads;
  // Declared after downloads, which it is built from, so it is destroyed first.
  std::unique_ptr<ManagedBackfills> managed;

  Managed() {
    download::DownloadJobsOptions o;
    o.data_dir = dir.path();
    o.fetch_page = [](const std::string&, const std::string&, const std::string&, int rows, std::int64_t cursor) {
      std::vector<Json> page;
      for (std::int64_t t = cursor - cursor % MANAGED_BACKFILLS_QUARTER; static_cast<int>(page.size()) < rows && t >= 0; t -= 3'600'000)
        page.push_back(quarter(t - t % 3'600'000));
      return page;
    };
    o.journal = download::testing::fake_services(MANAGED_BACKFILLS_NOW);
    o.wait_for_pause = [](download::PauseEvent& e, double) { return e.is_set(); };
    o.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
    o.fetch_range_page = [this](const Json& record, int rows, std::int64_t cursor, std::vector<Json>& refused) {
      exchanges.push_back(record.value("exchange", ""));
      if (exchanges.size() >= 2) {  // the first page is committed; the second waits at the gate
        in_fetch = true;
        while (!gate_open) std::this_thread::yield();
      }
      std::vector<Json> page;
      // Pages run newest first from the quarter hour at or before the cursor. A refused time is
      // reported and takes no place in the page, so the loop goes further back to fill it.
      for (std::int64_t t = cursor - cursor % MANAGED_BACKFILLS_QUARTER; static_cast<int>(page.size()) < rows && t >= 0; t -= MANAGED_BACKFILLS_QUARTER) {
        if (std::find(refused_times.begin(), refused_times.end(), t) != refused_times.end()) {
          refused.push_back(t);
          continue;
        }
        page.push_back(quarter(t));
      }
      return page;
    };
    o.acquire_storage = [](const fs::path&, std::uint64_t, const std::function<void()>& current,
                           const std::function<void(const std::string&)>&) {
      current();
      return std::function<void()>([] {});
    };
    // Nothing is written: the name carries the row count, so entire_7.parquet later shows that
    // seven rows were handed over for saving.
    o.journal.save_backfill = [](const Json&, const parquet::Table& table) {
      return "entire_" + std::to_string(table.num_rows()) + ".parquet";
    };
    o.history.canonical_candle = [](const Json& r) { return r; };
    o.history.clean_rows = [](const download::PlannedMarket&, const std::vector<Json>& r) { return r; };
    o.history.normalize = [](const std::string& s) { return s; };
    downloads = std::make_unique<download::DownloadJobs>(std::move(o));
    managed = std::make_unique<ManagedBackfills>(*downloads, dir.path() / "backfills", [this] { return now; });
  }
  ~Managed() override {
    // A fetch held at the gate would spin forever, so the gate opens before the downloads are
    // stopped.
    gate_open = true;
    downloads->stop();
  }
};

template <class F>
std::string managed_backfills_message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(Managed, AFinishedChartDownloadReadsWithItsRowsFileAndWarnings) {
  // One of the eight bars is refused, which leaves seven rows and a partial result. Rows come back
  // oldest first although pages are fetched newest first.
  refused_times = {END - 2 * MANAGED_BACKFILLS_QUARTER};
  const std::string id = managed->start(END - 8 * MANAGED_BACKFILLS_QUARTER, END, ID_A);  // the research market
  // The ID comes back without its dashes. The read below takes the dashed form, while jobs() is
  // keyed by the short one.
  EXPECT_EQ(id, "0f8fad5bd9cb469fa16570867728950e");
  downloads->wait(id);
  const Json r = managed->read(ID_A);
  EXPECT_EQ(exchanges.front(), "blofin");
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["downloadState"], "partial");
  EXPECT_EQ(r["resumable"], true);
  EXPECT_EQ(r["rows"].size(), 7u);
  EXPECT_EQ(r["rows"][0]["time"], END - 8 * MANAGED_BACKFILLS_QUARTER);
  EXPECT_EQ(r["file"], "entire_7.parquet");
  // The download's own message first, then the invalid count.
  ASSERT_EQ(r["warnings"].size(), 2u);
  EXPECT_EQ(r["warnings"][0], r["message"]);
  EXPECT_EQ(r["warnings"][1], std::to_string(r["invalid"].get<int>()) +
                                  " invalid provider candles omitted. Gaps remain; no prices were filled.");
  const auto jobs = managed->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.at(id)["path"], (dir.path() / "backfills" / "entire_7.parquet").string());
  EXPECT_EQ(jobs.at(id)["task"], false);
}

TEST_F(Managed, ARunningDownloadHasNoRowsUntilItIsPaused) {
  gate_open = false;
  managed->start(END - 2000 * MANAGED_BACKFILLS_QUARTER, END, ID_A);  // more than one page
  while (!in_fetch) std::this_thread::yield();
  // in_fetch is set on the second page, so one page is already fetched here, yet read shows no
  // rows while the job runs.
  const Json running = managed->read(ID_A);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["rows"], Json::array());
  EXPECT_EQ(running["warnings"], Json::array());
  // The page in flight returns only once the pause is asked for, so the run stops after it.
  std::thread opener([this] {
    // The limit keeps this thread from waiting forever: after twenty seconds the gate opens
    // anyway, so the held fetch can return and the checks can report the result.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (downloads->read(download::job_key(ID_A))["status"] != "pausing" &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    gate_open = true;
  });
  const Json paused = managed->cancel(ID_A);
  opener.join();
  EXPECT_EQ(paused["status"], "cancelled");
  EXPECT_EQ(paused["downloadState"], "paused");
  EXPECT_EQ(paused["resumable"], true);
  // The committed first page, and not the rest.
  EXPECT_GT(paused["rows"].size(), 0u);
  EXPECT_LT(paused["rows"].size(), 2000u);
  const Json resumed = managed->resume(ID_A);
  downloads->wait(resumed["id"].get<std::string>());
  EXPECT_EQ(managed->read(ID_A)["status"], "complete");
}

TEST_F(Managed, AnEarlyCancelRefusesTheStartAndOtherDownloadsStayInvisible) {
  // Cancelling an ID with no job is answered as cancelled and remembered: the start that follows
  // is refused until the injected now has moved on, here by 61 seconds.
  EXPECT_EQ(managed->cancel(ID_B), (Json{{"id", "7c9e6679742540de944be07fc1f90ae7"}, {"status", "cancelled"},
                                         {"downloadState", "paused"}, {"rows", Json::array()}}));
  EXPECT_EQ(managed_backfills_message_of([&] { managed->start(END - MANAGED_BACKFILLS_QUARTER, END, ID_B); }), "Download paused before it started.");
  now += std::chrono::seconds(61);
  EXPECT_NO_THROW(managed->start(END - MANAGED_BACKFILLS_QUARTER, END, ID_B));
  downloads->wait(download::job_key(ID_B));

  // A Data Manager download: not the chart's to list, read or pause.
  const Json other = downloads->start("bybit", "BTCUSDT", "1H", 1, ID_A);
  downloads->wait(ID_A);
  // This job was started through downloads directly, so managed answers for its valid ID as if no
  // such job existed. A malformed ID is a different error, invalid input.
  EXPECT_EQ(managed->jobs().count(download::job_key(ID_A)), 0u);
  EXPECT_THROW(managed->read(ID_A), NotFoundError);
  EXPECT_THROW(managed->cancel(ID_A), NotFoundError);
  EXPECT_THROW(managed->read("not-a-uuid"), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::market::backfill

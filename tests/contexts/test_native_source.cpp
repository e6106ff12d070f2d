// The synchronous native source acquisition against an in-memory venue, into
// a real snapshot store and page folder: boundaries, cancellation and its own
// time limit on a private loop, the history folder's admission before any
// fetch, the pages saved as they arrive and their count on a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "contexts/native_source.h"
#include "fake_provider.h"
#include "market/storage/history_storage.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "../temp_folder.h"

namespace vexlo::contexts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json native_source_request(const std::string& bar, std::int64_t start, std::int64_t end) {
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"bar", bar},
              {"start", start},      {"end", end},          {"maxRows", 100000},   {"retainPages", true}};
}

using ::vexlo::testing::regular_files_in;

class NativeSource : public ::testing::Test {
 protected:
  std::string failure(const Json& req, const std::atomic<bool>* cancel = nullptr) {
    try {
      acquire_native_source(req, cancel, services);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  fs::path pages() const { return services.root / PAGES_FOLDER; }

  const vexlo::testing::TempFolder folder;
  FakeProvider provider;
  NativeSourceServices services{.provider = &provider, .root = folder / "contexts", .data_dir = {}, .storage = {}};
};

TEST_F(NativeSource, ACompleteRangeIsPublishedOnceWithItsPage) {
  provider.fill(DAY0 - 5 * HOUR, DAY0 + 48 * HOUR, HOUR);
  const Json r = acquire_native_source(native_source_request("1H", DAY0, DAY0 + 48 * HOUR), nullptr, services);
  EXPECT_EQ(r["snapshot"]["rowCount"], 48);
  EXPECT_EQ(r["snapshot"]["staleAfterMs"], HOUR - 1);
  EXPECT_EQ(r["snapshot"]["gaps"], "null");
  EXPECT_EQ(r["coverage"]["complete"], true);
  EXPECT_EQ(r["publication"], NATIVE_PUBLICATION);
  ASSERT_EQ(r["coverage"]["retainedPages"].size(), 1U) << r["coverage"].dump();
  EXPECT_EQ(r["coverage"]["retainedPages"][0]["candles"], 48);
  EXPECT_TRUE(fs::is_regular_file(pages() / r["coverage"]["retainedPages"][0]["file"].get<std::string>()));
  EXPECT_EQ(oxle::ContextStore(services.root).context_metadata(r["snapshot"]["id"].get<std::string>())["rowCount"], 48);
  EXPECT_EQ(provider.closes.load(), 1) << "the loop's public connections are closed";

  // Without retainPages nothing is saved, and the same rows are the same snapshot.
  Json plain = native_source_request("1H", DAY0, DAY0 + 48 * HOUR);
  plain.erase("retainPages");
  const Json again = acquire_native_source(plain, nullptr, services);
  EXPECT_EQ(again["snapshot"]["id"], r["snapshot"]["id"]);
  EXPECT_FALSE(again["coverage"].contains("retainedPages"));
  EXPECT_EQ(regular_files_in(pages()), 1U);

  // The folder's admission is given back at the end: another acquisition
  // keeping pages in the same folder proceeds rather than wait out its time.
  Json kept = native_source_request("1H", DAY0, DAY0 + 48 * HOUR);
  kept["maxSeconds"] = 5;
  EXPECT_EQ(failure(kept), "<no error>");
}

TEST_F(NativeSource, RefusalsBeforeAnyFetch) {
  provider.fill(DAY0, DAY0 + 48 * HOUR, HOUR);
  EXPECT_EQ(failure(native_source_request("1H", DAY0, DAY0 + 3 * HOUR + MIN)),
            "Context range must align to native source candle boundaries.");
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(failure(native_source_request("1H", DAY0, DAY0 + 4 * HOUR), &cancelled), "Context acquisition cancelled.");
  // No room on the disk: the folder's admission refuses the page budget.
  services.storage = std::make_shared<market::HistoryStorage>([](const fs::path&) { return std::uintmax_t{0}; });
  EXPECT_EQ(failure(native_source_request("1H", DAY0, DAY0 + 4 * HOUR)),
            "Not enough free disk space: history downloads keep a 256 MiB reserve. No saved files were changed.");
  EXPECT_EQ(provider.resolves.load(), 0);
  EXPECT_EQ(provider.fetches.load(), 0);
  EXPECT_EQ(regular_files_in(folder.path()), 0U);
}

TEST_F(NativeSource, ACancelOrTheTimeLimitPublishesNothing) {
  provider.fill(DAY0, DAY0 + 48 * HOUR, HOUR);
  provider.delay = std::chrono::seconds(20);
  // Cancelled once the first page is being fetched, so the cancel ends a
  // fetch under way rather than being refused before it.
  std::atomic<bool> cancel{false};
  provider.on_fetch = [&] { cancel = true; };
  EXPECT_EQ(failure(native_source_request("1H", DAY0, DAY0 + 4 * HOUR), &cancel), "Context acquisition cancelled.");
  EXPECT_EQ(provider.fetches.load(), 1);
  provider.on_fetch = {};

  // With pages to keep, the folder's admission spends the time first.
  Json limited = native_source_request("1H", DAY0, DAY0 + 4 * HOUR);
  limited["maxSeconds"] = 0;
  EXPECT_EQ(failure(limited), "History storage wait timed out. Saved data is retained; retry the operation.");
  limited.erase("retainPages");
  EXPECT_EQ(failure(limited), "Native source acquisition reached its time limit; existing snapshots were retained.");
  EXPECT_EQ(regular_files_in(folder.path()), 0U);
}

TEST_F(NativeSource, AFailureAfterSavedPagesCountsTheirCandles) {
  // Only the newest 2,000 minutes exist: two full pages of 1,000 arrive, the third finds nothing.
  const std::int64_t end = DAY0 + 3000 * MIN;
  provider.fill(end - 2000 * MIN, end, MIN);
  EXPECT_THAT(failure(native_source_request("1m", DAY0, end)),
              ::testing::EndsWith(" 2,000 completed native candles were saved; existing chart data and snapshots were retained."));
  EXPECT_EQ(regular_files_in(pages()), 2U);
  EXPECT_EQ(regular_files_in(services.root), 2U) << "no snapshot beside the pages";
}

}  // namespace
}  // namespace vexlo::contexts

/*
 * Saves candle rows as labelled Parquet files in scratch folders, then checks the folder contents
 * and what the Parquet and saved-history readers get back. Rows from the helpers go straight
 * through save_download, or through a journal whose publication calls save_backfill_table. The
 * budget callback runs while the temporary .part file exists, and a throw from it must leave the
 * folder as it was.
 */
#include "market/download/backfill_file.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/candle_store.h"
#include "market/download/journal.h"
#include "market/download/saved_history.h"
#include "parquet/reader.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Fifteen minutes in milliseconds, in step with the "15m" in the descriptions; change both
// together.
constexpr std::int64_t BAR = 900'000;

Json description(const std::string& exchange) {
  Json d = {{"exchange", exchange}, {"symbol", "BTCUSDT"}, {"bar", "15m"}, {"tradingType", "futures"},
            {"transport", "public-websocket"}};
  if (exchange == "bitunix") d["candleSchema"] = "coin_qty_v3_reported_bounds_v1";
  return d;
}

// Keys are open times k * BAR, so rows(3) holds 0, 900,000 and 1,800,000. The loop counts down,
// but std::map orders by key, so callers still iterate oldest first.
std::map<std::int64_t, Json> rows(int count) {
  std::map<std::int64_t, Json> out;
  for (int k = count - 1; k >= 0; --k) {
    out[k * BAR] = Json{{"time", k * BAR}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.0},
                        {"volume", 1.0}, {"final", true}};
  }
  return out;
}

// The error_code overload turns a folder that cannot be opened into an empty list instead of an
// exception. Directory order is unspecified, so callers compare sizes, search, or expect a single
// entry.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

TEST(BackfillFile, WritesALabelledFileTheReadersFind) {
  ScratchDir dir;
  // Gains one entry per budget call. The single entry expected below therefore also shows that the
  // save without rows never asked for budget.
  std::vector<std::uint64_t> estimates;
  const auto budget = [&](const fs::path&, std::uint64_t bytes) {
    // The temporary file is already in the directory, so the budget counts it.
    const auto files = files_in(dir.path());
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const fs::path& p) { return p.extension() == ".part"; }));
    estimates.push_back(bytes);
  };
  // Without rows there is no path to return, and the target folder is not even created.
  EXPECT_EQ(save_download(dir.path() / "none", description("bybit"), {}, budget), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));

  const auto path = save_download(dir.path(), description("bybit"), rows(5000), budget);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with("entire_"));
  EXPECT_EQ(path->filename().string().size(), std::string("entire_").size() + 32 + std::string(".parquet").size());
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{*path});  // no temporary file left
  const auto file = parquet::ParquetFile::open(*path);
  ASSERT_EQ(file.metadata().key_value.size(), 1u);
  EXPECT_EQ(file.metadata().key_value[0].first, "vexlo.public-market");
  EXPECT_EQ(parse_json(file.metadata().key_value[0].second), description("bybit"));
  // 5,000 rows split into groups of 4,096 and 904.
  EXPECT_EQ(file.num_row_groups(), 2u);  // 4,096 rows a group
  // The size given to the budget equals the finished file's size to the byte.
  EXPECT_EQ(estimates, (std::vector<std::uint64_t>{fs::file_size(*path)}));

  // These services pass rows and names through untouched, so a difference in what is read back
  // comes from the file or its reader.
  HistoryReadServices services;
  services.canonical_candle = [](const Json& r) { return r; };
  services.clean_rows = [](const PlannedMarket&, const std::vector<Json>& r) { return r; };
  services.normalize = [](const std::string& s) { return s; };
  const PlannedMarket market{"bybit", "BTCUSDT", "15m", "futures", BAR, 1000, description("bybit"), {}};
  const auto read = read_saved_history(dir.path(), market, {}, services);
  ASSERT_EQ(read.size(), 5000u);
  EXPECT_EQ(read.back()["time"], 4999 * BAR);
  EXPECT_EQ(read.front()["final"], true);

  // A second save adds a file; the first stays.
  ASSERT_TRUE(save_download(dir.path(), description("bybit"), rows(2), budget));
  EXPECT_EQ(files_in(dir.path()).size(), 2u);
}

TEST(BackfillFile, BitunixLayoutAndARefusedBudgetLeaveNoFile) {
  ScratchDir dir;
  auto bitunix_rows = rows(3);
  // One row of three has providerHigh and none has providerLow, yet the file must hold both
  // columns: a row that lacks a key does not remove its column.
  bitunix_rows[0]["providerHigh"] = 10.5;
  const auto path = save_download(dir.path(), description("bitunix"), bitunix_rows, {});
  ASSERT_TRUE(path);
  const auto file = parquet::ParquetFile::open(*path);
  std::vector<std::string> names;
  for (const auto& leaf : file.leaves()) names.push_back(leaf.name);
  EXPECT_EQ(names, (std::vector<std::string>{"time", "open", "high", "low", "close", "volume", "providerHigh",
                                             "providerLow", "final", "partial"}));

  const auto refuse = [](const fs::path&, std::uint64_t) {
    throw InvalidInputError("History storage budget reached (1 GiB or 2,048 files).");
  };
  // The budget refuses after the .part file was created, so the count of one below shows that the
  // temporary file was removed too.
  EXPECT_THROW(save_download(dir.path(), description("bybit"), rows(3), refuse), InvalidInputError);
  EXPECT_EQ(files_in(dir.path()).size(), 1u);  // only the earlier file
}

}  // namespace
}  // namespace vexlo::market::download

namespace vexlo::market::download {
namespace {

// A range download's publication hands its journal table straight to the writer.
TEST(BackfillFile, PublishedJournalsBecomeLabelledFiles) {
  testing::ScratchDir dir;
  const fs::path journal = journal_path(dir.path() / ".downloads", std::string(32, 'b'));
  JournalServices services = testing::fake_services();
  const Json market = {{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "15m"}, {"tradingType", "futures"},
                       {"transport", "public-websocket"}};
  // The hook ignores the record it is given and labels the file with market, which has no id or
  // source. The name it returns ends up in record["historyFile"], where the test looks for the
  // file.
  services.save_backfill = [&](const Json&, const parquet::Table& table) {
    return save_backfill_table(dir.path() / "backfills", market, table, {}).filename().string();
  };
  Json record = {{"id", std::string(32, 'b')}, {"source", "chart"}, {"exchange", "bybit"}, {"bar", "15m"}};
  std::vector<Json> page;
  for (const auto& [time, row] : rows(3)) page.push_back(row);
  write_journal(journal, record, page, services);
  CandleStore unused(dir.path() / "data");
  publish_journal(journal, record, unused, services);
  const auto file = parquet::ParquetFile::open(dir.path() / "backfills" / record["historyFile"].get<std::string>());
  EXPECT_EQ(file.num_rows(), 3);
  EXPECT_EQ(parse_json(file.metadata().key_value.at(0).second), market);
}

}  // namespace
}  // namespace vexlo::market::download

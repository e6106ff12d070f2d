/*
 * Checks reading saved candles back from disk, using real Parquet files in a scratch directory.
 * One path looks up a named dataset inside an exchange folder by its file name. The other merges
 * backfill files, chosen by the market label stored in their metadata, with named rows passed in
 * by the caller. Both take the market and a set of services for cleaning rows and normalising
 * symbols, and both report problems as warnings rather than by throwing. The tests pin which
 * source wins a slot, which files are passed over, and that a file which can't be used stays on
 * disk.
 */
#include "market/download/saved_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/candle_store.h"
#include "parquet/writer.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Fifteen minutes in milliseconds. Candle times in these tests are multiples of it, so slot 10 is
// 9,000,000.
constexpr std::int64_t BAR = 900'000;

// The description doubles as the label that the backfill tests write into their files, so a change
// to its keys changes which files match. Only bitunix markets carry a candleSchema entry.
PlannedMarket market(const std::string& exchange = "bybit", const std::string& symbol = "BTC-USDT",
                     const std::string& type = "futures") {
  PlannedMarket m{exchange, symbol, "15m", type, BAR, 1000,
                  Json{{"exchange", exchange}, {"symbol", symbol}, {"bar", "15m"}, {"tradingType", type}}, {}};
  if (exchange == "bitunix") m.description["candleSchema"] = "coin_qty_v3_reported_bounds_v1";
  return m;
}

HistoryReadServices services() {
  HistoryReadServices s;
  s.canonical_candle = [](const Json& row) { return row; };
  // Throws on the first bad row instead of dropping it, so a single non-positive low refuses the
  // whole batch it came in.
  s.clean_rows = [](const PlannedMarket&, const std::vector<Json>& rows) {
    for (const Json& r : rows) {
      if (!r["low"].is_number() || r["low"].get<double>() <= 0) throw InvalidInputError("non-positive low");
    }
    return rows;
  };
  // Drops separators and upper-cases the rest, so BTC-USDT, btc_usdt and BTC/USDT all become
  // BTCUSDT. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  s.normalize = [](const std::string& symbol) {
    std::string out;
    for (const char c : symbol) {
      if (c != '_' && c != '-' && c != '/') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
  };
  return s;
}

// A backfill file of `times` with `close`, labelled with `label` (none: unlabelled).
void write_backfill(const fs::path& file, const std::vector<std::int64_t>& times, double close,
                    const std::optional<Json>& label) {
  // Values are pushed by column position, so this order must follow candles_schema. High and low
  // are close plus and minus 1, which means a close of 0 gives a low of -1 that clean_rows
  // refuses. The last two columns are null in each row.
  parquet::Table t = candles_schema();
  for (const std::int64_t time : times) {
    t.columns[0].push_int(time);
    t.columns[1].push_double(close);
    t.columns[2].push_double(close + 1);
    t.columns[3].push_double(close - 1);
    t.columns[4].push_double(close);
    t.columns[5].push_double(1.0);
    t.columns[6].push_null();
    t.columns[7].push_null();
  }
  parquet::WriteOptions o;
  if (label) o.key_value.emplace_back(std::string(MARKET_LABEL_KEY), write_json(*label));
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << parquet::write_table(t, o);
}

std::vector<std::int64_t> slots(std::int64_t first, int count) {
  std::vector<std::int64_t> out;
  for (int k = 0; k < count; ++k) out.push_back((first + k) * BAR);
  return out;
}

TEST(SavedHistory, NamedDatasetIsFoundByTheMarketSymbol) {
  ScratchDir dir;
  CandleStore store(dir.path());
  std::vector<Candle> rows;
  for (const auto t : slots(10, 4)) rows.push_back({t, 10, 11, 9, 10, 1, {}, {}});
  // Saved with an underscore but requested below with a dash, so the lookup succeeds only if names
  // are compared after normalising.
  store.save_candles("bybit", "BTC_USDT", "15m", rows);
  const auto [found_rows, found] = read_named_history(dir.path(), market(), services());
  EXPECT_TRUE(found);
  EXPECT_EQ(found_rows.size(), 4u);
  // The same symbol as a spot market must not pick up the futures dataset.
  const auto [spot_rows, spot_found] = read_named_history(dir.path(), market("bybit", "BTC-USDT", "spot"), services());
  EXPECT_FALSE(spot_found);
  // A window filter and a start bound.
  const HistoryWindows windows({{11 * BAR, 13 * BAR}});
  // The saved slots are 10 to 13. Two rows from a window of 11 to 13 show that one of its ends is
  // exclusive, while a start of 12 is inclusive and keeps 12 and 13.
  EXPECT_EQ(read_named_history(dir.path(), market(), services(), {.windows = &windows}).first.size(), 2u);
  EXPECT_EQ(read_named_history(dir.path(), market(), services(), {.start = 12 * BAR}).first.size(), 2u);

  std::vector<Json> warnings;
  // Four rows against a limit of three drop the oldest, slot 10, so the result begins at slot 11.
  const auto bounded = read_named_history(dir.path(), market(), services(), {.warnings = &warnings, .max_rows = 3});
  EXPECT_EQ(bounded.first.front()["time"], 11 * BAR);  // the newest three
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["reason"], "view-limit");
  EXPECT_EQ(warnings[0]["message"], "Chart shows the newest 3 candles; all original data remains saved.");

  // A file that is not Parquet is found, unreadable, and left in place.
  std::ofstream(dir.path() / "bybit" / "ETHUSDT_15m.parquet") << "junk";
  warnings.clear();
  const auto unreadable = read_named_history(dir.path(), market("bybit", "ETHUSDT"), services(), {.warnings = &warnings});
  // The flag tells a file that exists but can't be read from a dataset that isn't there; both give
  // no rows.
  EXPECT_TRUE(unreadable.second);
  EXPECT_TRUE(unreadable.first.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "Downloaded dataset is unreadable and retained for recovery.");
  EXPECT_TRUE(fs::exists(dir.path() / "bybit" / "ETHUSDT_15m.parquet"));
}

TEST(SavedHistory, NamedRowsBeatBackfillRowsAndLaterFilesBeatEarlier) {
  ScratchDir dir;
  const Json label = market().description;
  write_backfill(dir.path() / "a.parquet", slots(0, 4), 20, label);
  write_backfill(dir.path() / "b.parquet", slots(2, 4), 30, label);
  write_backfill(dir.path() / "c.parquet", slots(0, 8), 99, std::nullopt);  // unlabelled: passed over
  Json other = label;
  other["symbol"] = "ETHUSDT";
  write_backfill(dir.path() / "d.parquet", slots(0, 8), 77, other);
  write_backfill(dir.path() / "e.parquet", slots(0, 1), 0, label);  // low -1: refused
  // The named row sits in slot 3, which a.parquet and b.parquet also hold, so all three sources
  // compete for it.
  const std::vector<Json> named = {Json{{"time", 3 * BAR}, {"open", 5.0}, {"high", 6.0}, {"low", 4.0},
                                        {"close", 5.0}, {"volume", 1.0}}};
  std::vector<Json> warnings;
  const auto rows = read_saved_history(dir.path(), market(), named, services(), {.warnings = &warnings});
  std::vector<double> closes;
  for (const Json& r : rows) closes.push_back(r["close"].get<double>());
  // Slots 0 and 1 come from a.parquet (20). Slot 2 is in both files and the later b.parquet wins
  // (30). Slot 3 goes to the named row (5), and slots 4 and 5 exist only in b.parquet (30). A 99
  // or 77 here would mean a file without a matching label was read.
  EXPECT_EQ(closes, (std::vector<double>{20, 20, 30, 5, 30, 30}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["file"], "e.parquet");
  EXPECT_EQ(warnings[0]["minTimeMs"], 0);
  // Its only slot is held by valid rows of the other files.
  EXPECT_EQ(warnings[0]["recovered"], true);
}

TEST(SavedHistory, OlderBitunixFormatIsBypassedOnceCovered) {
  ScratchDir dir;
  const PlannedMarket m = market("bitunix", "BTCUSDT");
  Json legacy = m.description;
  legacy["candleSchema"] = "coin_qty_v3";
  Json older = m.description;
  older["candleSchema"] = "coin_qty_v2";
  // The bypassed file covers slots 2 and 3 and the readable one slots 0 to 2, so slot 3 is the
  // only gap left.
  write_backfill(dir.path() / "a.parquet", slots(2, 2), 10, older);
  write_backfill(dir.path() / "b.parquet", slots(0, 3), 10, legacy);
  std::vector<Json> warnings;
  auto rows = read_saved_history(dir.path(), m, {}, services(), {.warnings = &warnings});
  EXPECT_EQ(rows.size(), 3u);  // the legacy tag is read
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["reason"], "schema-version");
  EXPECT_EQ(warnings[0]["minTimeMs"], 2 * BAR);
  EXPECT_EQ(warnings[0]["maxTimeMs"], 3 * BAR);
  EXPECT_FALSE(warnings[0].contains("recovered"));  // slot 3 is not covered yet

  // Fills slot 3. With slot 2 already held by b.parquet, the whole range of the bypassed file is
  // now covered and its warning turns to recovered.
  write_backfill(dir.path() / "c.parquet", slots(3, 1), 10, m.description);
  warnings.clear();
  rows = read_saved_history(dir.path(), m, {}, services(), {.warnings = &warnings});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["recovered"], true);
  EXPECT_TRUE(fs::exists(dir.path() / "a.parquet"));
}

TEST(SavedHistory, OnlyTheLastFilesByNameAreRead) {
  ScratchDir dir;
  // The only file here whose label matches, so a single returned row would prove that it had been
  // read.
  write_backfill(dir.path() / "0000.parquet", slots(0, 1), 10, market().description);
  std::string unlabelled;
  {
    // Encodes the unlabelled file once and reuses its bytes for the copies below. The temporary
    // file has to go, or it would count as one more candidate.
    write_backfill(dir.path() / "tmp.parquet", slots(0, 1), 10, std::nullopt);
    std::ifstream in(dir.path() / "tmp.parquet", std::ios::binary);
    unlabelled.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(dir.path() / "tmp.parquet");
  }
  // With 0000.parquet this makes 2049 files. Zero padding keeps name order equal to numeric order,
  // so 0000 is the one furthest from the end.
  for (int k = 1; k <= 2048; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.parquet", k);
    std::ofstream(dir.path() / name, std::ios::binary) << unlabelled;
  }
  std::vector<Json> warnings;
  const auto rows = read_saved_history(dir.path(), market(), {}, services(), {.warnings = &warnings});
  EXPECT_TRUE(rows.empty());  // the first file by name is beyond the budget
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["reason"], "file-limit");
  EXPECT_EQ(warnings[0]["file"], nullptr);
}

TEST(SavedHistory, TwoNamedCandidatesPreferTheExactFileNameElseNameOrder) {
  // Every file below names the market BTC-USDT once normalised; the exact name
  // of the store is BTC_USDT_15m.parquet.
  ScratchDir dir;
  const fs::path folder = dir.path() / "bybit";
  // Returns the close of the first row, which identifies the file that was chosen, or -1 if no
  // rows came back.
  const auto close_of = [&] {
    const auto [rows, found] = read_named_history(dir.path(), market(), services());
    EXPECT_TRUE(found);
    return rows.empty() ? -1.0 : rows.front()["close"].get<double>();
  };
  write_backfill(folder / "BTCUSDT_15m.parquet", slots(0, 2), 20, std::nullopt);
  write_backfill(folder / "BTC_USDT_15m.parquet", slots(0, 2), 10, std::nullopt);
  // In byte order 'U' comes before '_', so plain name order would have given 20.
  EXPECT_EQ(close_of(), 10);  // though BTCUSDT sorts first
  fs::remove(folder / "BTC_USDT_15m.parquet");
  write_backfill(folder / "btc-usdt_15m.parquet", slots(0, 2), 30, std::nullopt);
  write_backfill(folder / "Btc_Usdt_15m.parquet", slots(0, 2), 40, std::nullopt);
  write_backfill(folder / "BTC-USDT_15m.parquet", slots(0, 2), 50, std::nullopt);
  write_backfill(folder / "b_t_c_usdt_15m.parquet", slots(0, 2), 60, std::nullopt);
  // Upper case sorts before lower case, and '-' before 'U', which puts this name ahead of BTCUSDT
  // as well as the mixed and lower-case ones.
  EXPECT_EQ(close_of(), 50);  // "BTC-USDT_15m.parquet" is the first name in byte order
}

}  // namespace
}  // namespace vexlo::market::download

#include "market/sweep_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/candle_store.h"
#include "market/download/market_services.h"

namespace vexlo::market {
namespace {
namespace fs = std::filesystem;
using download::testing::ScratchDir;

constexpr std::int64_t BAR = 900'000;
constexpr std::int64_t FIRST = 1'700'000'100 / 900 * BAR;  // a 15-minute open in 2023

template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct SweepHistory : ::testing::Test {
  ScratchDir dir;
  std::vector<std::vector<Json>> loader_calls;
  std::vector<Json> loader_rows;

  SweepHistoryOptions options(std::optional<std::int64_t> start = std::nullopt,
                              std::optional<std::int64_t> end = std::nullopt) {
    SweepHistoryOptions o;
    o.directory = dir.path();
    o.named_loader = [this](const std::string& e, const std::string& s, const std::string& b) {
      loader_calls.push_back({e, s, b});
      return loader_rows;
    };
    o.start = start;
    o.end = end;
    o.services = download::history_read_services();
    return o;
  }
  void save_named(const std::vector<int>& slots) {
    std::vector<Candle> rows;
    for (int k : slots) rows.push_back({FIRST + k * BAR, 10, 11, 9, 10, 1, {}, {}});
    CandleStore(dir.path()).save_candles("bybit", "BTCUSDT", "15m", rows);
  }
};

TEST_F(SweepHistory, UnknownVenuesAndBarsTakeTheNamedLoaderUnchecked) {
  loader_rows = {Json{{"time", -5}, {"low", -1}}};  // never validated on this road
  EXPECT_EQ(load_sweep_history("elsewhere", "BTCUSDT", "15m", options()), loader_rows);
  EXPECT_EQ(load_sweep_history("hyperliquid", "BTC", "6H", options()), loader_rows);
  EXPECT_EQ(loader_calls.size(), 2u);
  // A known market with neither a named dataset nor a backfill folder: the loader's rows as they are.
  EXPECT_EQ(load_sweep_history("bybit", "BTCUSDT", "15m", options()), loader_rows);
}

TEST_F(SweepHistory, ReadsTheRangeWithAnInclusiveEnd) {
  save_named({0, 1, 2, 3, 4, 5});
  const auto rows = load_sweep_history("bybit", "BTCUSDT", "15m", options(FIRST + BAR, FIRST + 3 * BAR));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.front()["time"], FIRST + BAR);
  EXPECT_EQ(rows.back()["time"], FIRST + 3 * BAR);
  EXPECT_TRUE(loader_calls.empty());
}

TEST_F(SweepHistory, RefusesGapsUnfinishedBarsAndUnverifiableFiles) {
  const std::string missing =
      "Finder history contains missing or unfinished intervals. Repair the selected range before sweeping; no "
      "candles were invented.";
  save_named({0, 1, 3});
  EXPECT_EQ(message_of([&] { load_sweep_history("bybit", "BTCUSDT", "15m", options()); }), missing);
  EXPECT_EQ(load_sweep_history("bybit", "BTCUSDT", "15m", options(std::nullopt, FIRST + BAR)).size(), 2u);

  // A forming last bar from the loader, with a backfill folder present.
  fs::create_directories(dir.path() / "backfills");
  loader_rows = {Json{{"time", FIRST}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}, {"volume", 1.0}},
                 Json{{"time", FIRST + BAR}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5},
                      {"volume", 1.0}, {"final", false}}};
  EXPECT_EQ(message_of([&] { load_sweep_history("bybit", "ETHUSDT", "15m", options()); }), missing);

  // A damaged backfill file whose dates nothing covers.
  std::ofstream(dir.path() / "backfills" / "entire_damaged.parquet") << "not parquet";
  const std::string refused = message_of([&] { load_sweep_history("bybit", "BTCUSDT", "15m", options(FIRST, FIRST + BAR)); });
  EXPECT_EQ(refused.rfind("Finder history could not be fully verified: ", 0), 0u) << refused;
  EXPECT_TRUE(fs::exists(dir.path() / "backfills" / "entire_damaged.parquet"));
}

}  // namespace
}  // namespace vexlo::market

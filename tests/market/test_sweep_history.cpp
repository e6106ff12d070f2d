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
std::string sweep_history_message_of(F&& f) {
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
  EXPECT_EQ(sweep_history_message_of([&] { load_sweep_history("bybit", "BTCUSDT", "15m", options()); }), missing);
  EXPECT_EQ(load_sweep_history("bybit", "BTCUSDT", "15m", options(std::nullopt, FIRST + BAR)).size(), 2u);

  // A forming last bar from the loader, with a backfill folder present.
  fs::create_directories(dir.path() / "backfills");
  loader_rows = {Json{{"time", FIRST}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}, {"volume", 1.0}},
                 Json{{"time", FIRST + BAR}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5},
                      {"volume", 1.0}, {"final", false}}};
  EXPECT_EQ(sweep_history_message_of([&] { load_sweep_history("bybit", "ETHUSDT", "15m", options()); }), missing);

  // A damaged backfill file whose dates nothing covers.
  std::ofstream(dir.path() / "backfills" / "entire_damaged.parquet") << "not parquet";
  const std::string refused = sweep_history_message_of([&] { load_sweep_history("bybit", "BTCUSDT", "15m", options(FIRST, FIRST + BAR)); });
  EXPECT_EQ(refused.rfind("Finder history could not be fully verified: ", 0), 0u) << refused;
  EXPECT_TRUE(fs::exists(dir.path() / "backfills" / "entire_damaged.parquet"));
}

// Offered bars the store does not keep come from a kept bar that divides them,
// read from the store itself as the runner reads it.
struct DerivedBarHistory : ::testing::Test {
  static constexpr std::int64_t HOUR = 3'600'000;
  static constexpr std::int64_t DAY_OPEN = 1'700'006'400'000;  // a multiple of 12 hours
  ScratchDir dir;

  SweepHistoryOptions options(std::optional<std::int64_t> start = std::nullopt,
                              std::optional<std::int64_t> end = std::nullopt) {
    SweepHistoryOptions o;
    o.directory = dir.path();
    o.named_loader = [root = dir.path()](const std::string& e, const std::string& s, const std::string& b) {
      std::vector<Json> rows;
      for (const Candle& c : CandleStore(root).load_candles(e, s, b)) rows.push_back(c.to_json());
      return rows;
    };
    o.start = start;
    o.end = end;
    o.services = download::history_read_services();
    return o;
  }
  // Bars k of `bar` from DAY_OPEN: open k, high k + 2, low k - 1, close k + 1, volume 1.
  void save(const std::string& bar, std::int64_t length, const std::vector<int>& slots) {
    std::vector<Candle> rows;
    for (int k : slots) {
      const double v = 100 + k;
      rows.push_back({DAY_OPEN + k * length, v, v + 2, v - 1, v + 1, 1, {}, {}});
    }
    CandleStore(dir.path()).save_candles("bybit", "BTCUSDT", bar, rows);
  }
  static std::vector<int> slots(int n) {
    std::vector<int> out;
    for (int k = 0; k < n; ++k) out.push_back(k);
    return out;
  }
};

TEST_F(DerivedBarHistory, TwoHourBarsComeFromSavedHourBars) {
  save("1H", HOUR, slots(8));
  const auto rows = load_sweep_history("bybit", "BTCUSDT", "2H", options(DAY_OPEN + 2 * HOUR, DAY_OPEN + 6 * HOUR));
  ASSERT_EQ(rows.size(), 3u);  // the 2H opens at hours 2, 4 and 6 (the end is inclusive)
  EXPECT_EQ(rows[0]["time"], DAY_OPEN + 2 * HOUR);
  EXPECT_EQ(rows[0]["open"], 102.0);
  EXPECT_EQ(rows[0]["high"], 105.0);
  EXPECT_EQ(rows[0]["low"], 101.0);
  EXPECT_EQ(rows[0]["close"], 104.0);
  EXPECT_EQ(rows[0]["volume"], 2.0);
  EXPECT_EQ(rows[2]["time"], DAY_OPEN + 6 * HOUR);

  const RunHistory run = load_run_history("bybit", "BTCUSDT", "2H", options(DAY_OPEN, DAY_OPEN + 6 * HOUR));
  EXPECT_EQ(run.range.size(), 4u);
  ASSERT_EQ(run.series.size(), 4u);  // the whole saved series, as 2H bars
  EXPECT_EQ(run.series[3]["close"], 108.0);
}

TEST_F(DerivedBarHistory, AMissingFinerBarIsAGapNotAnInventedBar) {
  save("1H", HOUR, {0, 1, 2, 4, 5});  // hour 3 is missing: the 2H bar at hour 2 cannot be built
  const std::string message = sweep_history_message_of([&] { load_sweep_history("bybit", "BTCUSDT", "2H", options()); });
  EXPECT_EQ(message.rfind("Finder history contains missing or unfinished intervals.", 0), 0u) << message;
  EXPECT_EQ(load_sweep_history("bybit", "BTCUSDT", "2H", options(DAY_OPEN, DAY_OPEN + HOUR)).size(), 1u);
}

TEST_F(DerivedBarHistory, TheLongestKeptBarThatDividesIsTheSource) {
  save("1H", HOUR, slots(24));
  save("4H", 4 * HOUR, {0, 1, 2});  // differs from the hours: open 100 + k
  save("1m", 60'000, slots(9));
  const auto twelve = load_sweep_history("bybit", "BTCUSDT", "12H", options(DAY_OPEN, DAY_OPEN));
  ASSERT_EQ(twelve.size(), 1u);
  EXPECT_EQ(twelve[0]["close"], 103.0);  // the third 4H bar's close, not the twelfth hour's
  const auto six = load_sweep_history("bybit", "BTCUSDT", "6H", options(DAY_OPEN, DAY_OPEN));
  ASSERT_EQ(six.size(), 1u);  // 4H does not divide 6H: from the hours
  EXPECT_EQ(six[0]["close"], 106.0);
  const auto three = load_sweep_history("bybit", "BTCUSDT", "3m", options(DAY_OPEN, DAY_OPEN + 360'000));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2]["close"], 109.0);
  // Nothing saved of any bar that divides it: no rows, and no refusal of the bar.
  EXPECT_TRUE(load_sweep_history("bitget", "BTCUSDT", "2H", options()).empty());
}

}  // namespace
}  // namespace vexlo::market

/*
 * Checks how a requested candle range is planned or refused, and how time windows are queried.
 * market() builds the planner's input with a chosen bar, length and page limit, and
 * history_ranges_refusal() turns an InvalidInputError into its text, so refusals compare as plain
 * strings. The clock is passed in as a fixed midnight, which keeps results independent of the day
 * the tests run.
 */
#include "market/download/history_ranges.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t HISTORY_RANGES_DAY = 86'400'000;
constexpr std::int64_t MINUTE = 60'000;
// Rounded down to a UTC midnight, 1,799,971,200,000. It is a boundary for the bar lengths used
// below, so a case leaves the grid only by the offset it adds.
constexpr std::int64_t HISTORY_RANGES_NOW = 1'800'000'000'000 - 1'800'000'000'000 % HISTORY_RANGES_DAY;

PlannedMarket market(const char* bar, std::int64_t interval, std::int64_t page_limit) {
  return {"bybit", "BTCUSDT", bar, "futures", interval, page_limit, Json{{"exchange", "bybit"}},
          {"1m", "3m", "5m", "15m", "30m", "1H", "4H", "1D"}};
}

std::string history_ranges_refusal(const PlannedMarket& m, std::int64_t start, std::int64_t end) {
  try {
    // Only InvalidInputError counts as a refusal; another exception escapes and fails the test.
    plan_market_range(m, start, end, HISTORY_RANGES_NOW);
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(RangePlan, FifteenMinutesOverThirtyDays) {
  const Json plan = plan_market_range(market("15m", 900'000, 1000), HISTORY_RANGES_NOW - 30 * HISTORY_RANGES_DAY, HISTORY_RANGES_NOW, HISTORY_RANGES_NOW);
  EXPECT_EQ(plan["candles"], 2880);
  // 2,880 candles at 1,000 a page fill three pages, and the plan allows one request more.
  EXPECT_EQ(plan["maximumRequests"], 4);
  EXPECT_EQ(plan["estimatedBytes"], 468'992);
  EXPECT_EQ(plan["market"], (Json{{"exchange", "bybit"}}));
  EXPECT_EQ(plan["startMs"], HISTORY_RANGES_NOW - 30 * HISTORY_RANGES_DAY);
}

TEST(RangePlan, Refusals) {
  const std::string boundary = "Use whole source-candle boundaries and an exact interval range.";
  const std::string size =
      "Choose 1\u2013100,000 completed source intervals per download. Larger date ranges require separate requests.";
  const auto m15 = market("15m", 900'000, 1000);
  EXPECT_EQ(history_ranges_refusal(m15, HISTORY_RANGES_NOW - HISTORY_RANGES_DAY + 1, HISTORY_RANGES_NOW), boundary);           // start off the minute grid
  EXPECT_EQ(history_ranges_refusal(m15, HISTORY_RANGES_NOW - HISTORY_RANGES_DAY + 60'000, HISTORY_RANGES_NOW), boundary);      // not whole bars
  EXPECT_EQ(history_ranges_refusal(m15, -900'000, 0), boundary);                  // negative start
  EXPECT_EQ(history_ranges_refusal(m15, HISTORY_RANGES_NOW, HISTORY_RANGES_NOW + 900'000), size);               // ends after now
  EXPECT_EQ(history_ranges_refusal(m15, HISTORY_RANGES_NOW, HISTORY_RANGES_NOW), size);                         // no bar at all
  EXPECT_EQ(history_ranges_refusal(market("1m", 60'000, 1000), HISTORY_RANGES_NOW - 100'001 * MINUTE, HISTORY_RANGES_NOW), size);
  EXPECT_EQ(history_ranges_refusal(market("1m", 60'000, 1000), HISTORY_RANGES_NOW - 100'000 * MINUTE, HISTORY_RANGES_NOW), "accepted");
  // A day holds twelve whole 2H bars, so the boundaries are fine; 2H is absent from the bars that
  // market() lists.
  EXPECT_EQ(history_ranges_refusal(market("2H", 7'200'000, 1000), HISTORY_RANGES_NOW - HISTORY_RANGES_DAY, HISTORY_RANGES_NOW), "Unsupported source interval");
  // 100,000 candles at a page of 100 need 1,001 requests.
  EXPECT_EQ(history_ranges_refusal(market("1m", 60'000, 100), HISTORY_RANGES_NOW - 100'000 * MINUTE, HISTORY_RANGES_NOW),
            "This range exceeds the bounded request budget; choose fewer candles.");
}

TEST(HistoryWindows, ContainsAndIntersects) {
  // Window starts are inside and ends outside: 0 and 29 are contained, 10 and 30 are not. The end
  // of an intersects() query is inclusive, so (10, 20) meets the window starting at 20 while (10,
  // 19) stays in the gap.
  const HistoryWindows w({{0, 10}, {20, 30}});
  for (const auto& [time, inside] : std::vector<std::pair<std::int64_t, bool>>{
           {0, true}, {29, true}, {10, false}, {15, false}, {-1, false}, {30, false}}) {
    EXPECT_EQ(w.contains(time), inside) << time;
  }
  EXPECT_FALSE(w.intersects(10, 19));
  EXPECT_TRUE(w.intersects(10, 20));
  EXPECT_TRUE(w.intersects(-5, 0));
  EXPECT_FALSE(w.intersects(30, 40));
  EXPECT_FALSE(HistoryWindows({}).contains(0));
}

}  // namespace
}  // namespace vexlo::market::download

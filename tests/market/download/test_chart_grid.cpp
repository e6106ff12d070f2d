/*
 * Checks the arithmetic that places candles on a time grid: parsing bar names, finding empty
 * slots, joining short bars into longer ones, and planning which source ranges to download. Ranges
 * are half-open pairs of millisecond times, and a CandleIndex maps each open time to its row. The
 * plan builds on the gaps: slots already in the source are taken out, and the rest is held to
 * fixed limits.
 */
#include "market/download/chart_grid.h"

#include <gtest/gtest.h>

namespace vexlo::market::download {
namespace {

constexpr std::int64_t CHART_GRID_MINUTE = 60'000;
constexpr std::int64_t HOUR = 3'600'000;

Json row(std::int64_t t, double close = 10) {
  return Json{{"time", t}, {"open", close}, {"high", close + 1}, {"low", close - 1}, {"close", close}, {"volume", 1.0}};
}

TEST(ChartGrid, BarLengths) {
  // Units are case-sensitive: m, H and D pass, while h, d and W throw. The count takes up to six
  // digits without a leading zero, and its largest value in days needs 64-bit arithmetic.
  EXPECT_EQ(bar_ms("1440m"), 86'400'000);
  EXPECT_EQ(bar_ms("4H"), 4 * HOUR);
  EXPECT_EQ(bar_ms("999999D"), 999'999LL * 86'400'000);
  for (const char* bad : {"1h", "1d", "01m", "0m", "1W", "m", "1000000m", "", "1.5H"}) {
    EXPECT_THROW(bar_ms(bad), InvalidInputError) << bad;
  }
}

TEST(ChartGrid, MissingRangesJoinConsecutiveSlots) {
  CandleIndex rows;
  for (const std::int64_t t : {0LL, 1LL, 4LL, 6LL}) rows[t * CHART_GRID_MINUTE] = row(t * CHART_GRID_MINUTE);
  // Slots 0, 1, 4 and 6 of 0 to 7 are held, so 2 and 3 join into one range while 5 and 7 stand
  // alone.
  EXPECT_EQ(missing_ranges(rows, 0, 8 * CHART_GRID_MINUTE, CHART_GRID_MINUTE),
            (std::vector<TimeRange>{{2 * CHART_GRID_MINUTE, 4 * CHART_GRID_MINUTE}, {5 * CHART_GRID_MINUTE, 6 * CHART_GRID_MINUTE}, {7 * CHART_GRID_MINUTE, 8 * CHART_GRID_MINUTE}}));
  EXPECT_TRUE(missing_ranges(rows, 0, 2 * CHART_GRID_MINUTE, CHART_GRID_MINUTE).empty());
  std::atomic<bool> cancelled{true};
  EXPECT_THROW(missing_ranges(rows, 0, 8 * CHART_GRID_MINUTE, CHART_GRID_MINUTE, &cancelled), ChartRunCancelled);
}

TEST(ChartGrid, AggregatesOnlyFullAlignedBuckets) {
  std::vector<Json> rows;
  for (std::int64_t h = 0; h < 12; ++h) {
    if (h != 6) rows.push_back(row(h * HOUR, static_cast<double>(h + 10)));
  }
  rows.push_back(Json{{"time", 13 * HOUR}, {"open", 1}, {"final", false}});  // not complete: left out
  const CandleIndex index = complete_index(rows);
  EXPECT_EQ(index.size(), 11u);
  // The phase of the range start is one hour: buckets at 1H, 5H, 9H.
  const CandleIndex out = aggregate_index(index, HOUR, 4 * HOUR, HOUR);
  // The bucket at 1H joins hours 1 to 4, with closes 11 to 14: open 11, high 14 + 1, low 11 - 1,
  // close 14, volume 4. Hour 0 falls in a bucket that starts before the data and is left out too.
  ASSERT_EQ(out.size(), 1u);  // 5H..9H holds the hole at 6H; 9H..13H lacks 12H
  EXPECT_EQ(out.begin()->second, (Json{{"time", HOUR}, {"open", 11.0}, {"high", 15.0}, {"low", 10.0},
                                       {"close", 14.0}, {"volume", 4.0}}));
  // With equal source and target bars the index comes back unchanged.
  EXPECT_EQ(aggregate_index(index, HOUR, HOUR, 0), index);
}

TEST(ChartGrid, SourcePlanBounds) {
  CandleIndex source;
  source[2 * CHART_GRID_MINUTE] = row(2 * CHART_GRID_MINUTE);
  const SourcePlan plan = required_source_ranges(source, {{0, 5 * CHART_GRID_MINUTE}}, CHART_GRID_MINUTE, 2);
  EXPECT_EQ(plan.ranges, (std::vector<TimeRange>{{0, 2 * CHART_GRID_MINUTE}, {3 * CHART_GRID_MINUTE, 5 * CHART_GRID_MINUTE}}));
  EXPECT_EQ(plan.needed, 4);
  EXPECT_EQ(plan.estimated_requests, 4);  // two ranges of 2 slots at a page of 2: 2 + 2
  // 1,000 slots at 300 a page take four pages, and one more request is added per range, giving 5.
  EXPECT_EQ(required_source_ranges({}, {{0, 1000 * CHART_GRID_MINUTE}}, CHART_GRID_MINUTE, 300).estimated_requests, 5);

  EXPECT_THROW(required_source_ranges({}, {{0, 100'001 * CHART_GRID_MINUTE}}, CHART_GRID_MINUTE, 1000), InvalidInputError);
  EXPECT_NO_THROW(required_source_ranges({}, {{0, 100'000 * CHART_GRID_MINUTE}}, CHART_GRID_MINUTE, 1000));
  std::vector<TimeRange> fragments;
  // Every second slot is a gap, so the 129 ranges cannot join. They need just 129 candles and 258
  // estimated requests, so it is the limit of 128 ranges that refuses them.
  for (std::int64_t k = 0; k < 129; ++k) fragments.emplace_back(2 * k * CHART_GRID_MINUTE, (2 * k + 1) * CHART_GRID_MINUTE);
  try {
    required_source_ranges({}, fragments, CHART_GRID_MINUTE, 1000);
    FAIL() << "129 fragments were planned";
  } catch (const InvalidInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "This range has too many fragmented gaps (128 ranges / 512 requests maximum). Choose a smaller date "
              "range; no downloads started.");
  }
  fragments.pop_back();
  EXPECT_EQ(required_source_ranges({}, fragments, CHART_GRID_MINUTE, 1000).ranges.size(), 128u);
}

}  // namespace
}  // namespace vexlo::market::download

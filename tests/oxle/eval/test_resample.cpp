#include "oxle/eval/contexts/resample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_context_support.h"
#include "oxle/core/errors.h"

namespace vexlo::oxle {
namespace {

using testing::candle;
using testing::envelope;

constexpr std::int64_t MIN = 60000;
constexpr std::int64_t RESAMPLE_HOUR = 3600000;

// 15 one-minute rows from `start`, row `skip` left out, row `forming` not final.
ValueList minutes(std::int64_t start, int count, int skip = -1, int forming = -1) {
  ValueList rows;
  for (int k = 0; k < count; ++k) {
    if (k == skip) continue;
    rows.push_back(candle(start + k * MIN, 10 + k, 20 + k, 5 + k, 11 + k, 1, k != forming, start + (k + 1) * MIN + k));
  }
  return rows;
}

TEST(ResampleContext, ProducesOnlyCompleteBuckets) {
  const ContextPtr full = resample_context(normalize_context(envelope(minutes(0, 15))), 15 * MIN);
  const ContextCandles& c = full->candles;
  ASSERT_EQ(c.size(), 1U);
  EXPECT_EQ(full->timeframe_ms, 15 * MIN);
  EXPECT_EQ(c.time[0], 0);
  EXPECT_EQ(c.open[0], 10);
  EXPECT_EQ(c.high[0], 34);
  EXPECT_EQ(c.low[0], 5);
  EXPECT_EQ(c.close[0], 25);
  EXPECT_EQ(c.volume[0], 15);
  EXPECT_EQ(c.final[0], 1);
  // The latest availableAt of its rows (14 ms after the last close) beats the close.
  EXPECT_EQ(c.available_at[0], 15 * MIN + 14);
  EXPECT_EQ(c.integral[0], INTEGRAL_ALL);

  // A missing or forming minute drops the whole bucket; no partial bar appears.
  EXPECT_EQ(resample_context(normalize_context(envelope(minutes(0, 15, 7))), 15 * MIN)->candles.size(), 0U);
  EXPECT_EQ(resample_context(normalize_context(envelope(minutes(0, 15, -1, 7))), 15 * MIN)->candles.size(), 0U);
  // Buckets count from the epoch: rows from minute 5 fill no 15-minute bucket.
  EXPECT_EQ(resample_context(normalize_context(envelope(minutes(5 * MIN, 15))), 15 * MIN)->candles.size(), 0U);
}

TEST(ResampleContext, KeepsTheKindOfEachValue) {
  ValueList rows = minutes(0, 2);
  rows[1] = candle(MIN, 10, 22.5, 5, 11.25, 0.5);
  const ContextPtr out = resample_context(normalize_context(envelope(rows)), 2 * MIN);
  const Value json = context_value(*out);
  const ValueMap& row = json.as_map().at("candles").as_list().at(0).as_map();
  EXPECT_TRUE(row.at("open").is_int());
  EXPECT_TRUE(row.at("high").is_double());   // 22.5 of the second row
  EXPECT_TRUE(row.at("low").is_int());       // 5, the first of the equal lows
  EXPECT_TRUE(row.at("close").is_double());
  EXPECT_TRUE(row.at("volume").is_double()); // an integer plus a float
}

// Highs, lows and the volume sum of whole numbers past 2^53 as the entries were
// given: the exact high wins over a float that rounds to the same double, and
// whole volumes add exactly until a float joins them.
TEST(ResampleContext, WholeNumbersPast53BitsStayExact) {
  const auto row = [](std::int64_t time, Value high, Value volume) {
    return Value(ValueMap{{"time", time}, {"open", 100}, {"high", std::move(high)}, {"low", 99},
                          {"close", 100}, {"volume", std::move(volume)}, {"final", true}});
  };
  const Value odd(std::int64_t{9007199254740993});
  const ContextPtr out = resample_context(
      normalize_context(envelope({row(0, Value(9007199254740992.0), odd), row(MIN, odd, Value(1)),
                                  row(2 * MIN, Value(101), odd), row(3 * MIN, Value(101), Value(1.0))})),
      2 * MIN);
  const Value json = context_value(*out);
  const ValueList& rows = json.as_map().at("candles").as_list();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].as_map().at("high"), odd);
  EXPECT_EQ(rows[0].as_map().at("volume"), Value(std::int64_t{9007199254740994}));
  // The whole part rounds once to its double, then the float is added.
  EXPECT_EQ(rows[1].as_map().at("volume"), Value(9007199254740992.0 + 1.0));
  EXPECT_EQ(out->candles.volume[0], 9007199254740994.0);
}

TEST(ResampleContext, SameOrLowerTargetAndNonMultiples) {
  const ContextPtr ctx = normalize_context(envelope(minutes(0, 3)));
  EXPECT_EQ(resample_context(ctx, MIN), ctx);
  EXPECT_EQ(resample_context(ctx, 1000), ctx);
  try {
    resample_context(ctx, 90000);
    FAIL();
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "HTF context interval must be an integer multiple of its source interval.");
  }
}

TEST(ResampleContext, SessionBucketsStartAtTheSessionOpen) {
  const std::int64_t open = 9 * RESAMPLE_HOUR + 30 * MIN, close = 16 * RESAMPLE_HOUR;
  ValueList rows;
  for (std::int64_t t = open; t < close; t += MIN) rows.push_back(candle(t, 10, 11, 9, 10, 1));
  Value payload = envelope(std::move(rows));
  payload = Value(payload.as_map().with(
      "calendar", Value(ValueMap{{"sessions", Value(ValueList{Value(ValueMap{{"start", open}, {"end", close}})})},
                                 {"carryAcrossSessions", false}})));
  const ContextPtr out = resample_context(normalize_context(payload), RESAMPLE_HOUR);
  // 09:30 .. 14:30; the 15:30 bucket holds 30 rows and is never complete.
  std::vector<std::int64_t> expected;
  for (std::int64_t t = open; t + RESAMPLE_HOUR <= close; t += RESAMPLE_HOUR) expected.push_back(t);
  EXPECT_EQ(out->candles.time, expected);
  ASSERT_NE(out->calendar, nullptr);  // the calendar passes through
}

}  // namespace
}  // namespace vexlo::oxle

#include "oxle/builtins/indicators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

using IndicatorColumn = std::vector<double>;

IndicatorColumns run(Indicator which, const IndicatorInputs& in, const IndicatorParams& p) {
  EvalBudget budget;
  return calculate(which, in, p, budget);
}

std::int64_t charged(Indicator which, const IndicatorInputs& in, const IndicatorParams& p) {
  EvalBudget budget;
  calculate(which, in, p, budget);
  return budget.limit() - budget.remaining();
}

IndicatorParams period(std::int64_t n) {
  IndicatorParams p;
  p.period = n;
  return p;
}

// Slots compared as bit patterns, so -0.0, 0.0 and NaN payload aside every
// difference counts; NaN equals NaN.
bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_column(const IndicatorColumn& got, const IndicatorColumn& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " bar " << i << " got " << got[i];
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " bar " << i;
    }
  }
}

// ---- The table ---------------------------------------------------------------------

TEST(IndicatorTable, RowsInOrderWithTheirSignatures) {
  struct Row {
    const char* name;
    std::vector<std::string_view> params;
    int required;
    int outputs;
    const char* example;
  };
  const Row rows[] = {
      {"supertrend", {"factor", "period"}, 2, 2, "supertrend(3,10)"},
      {"dmi", {"period", "smoothing"}, 2, 3, "dmi(14,14)"},
      {"adx", {"period", "smoothing"}, 2, 1, "adx(14,14)"},
      {"stoch", {"source", "high", "low", "period"}, 4, 1, "stoch(close,high,low,14)"},
      {"cci", {"source", "period"}, 2, 1, "cci((high+low+close)/3,20)"},
      {"mfi", {"source", "period"}, 2, 1, "mfi((high+low+close)/3,14)"},
      {"obv", {"source"}, 1, 1, "obv(close)"},
      {"linreg", {"source", "period", "offset"}, 2, 1, "linreg(close,20)"},
      {"percentile", {"source", "period", "percentage"}, 3, 1, "percentile(close,20,50)"},
      {"percentile_nearest_rank", {"source", "period", "percentage"}, 3, 1,
       "percentile_nearest_rank(close,20,50)"},
  };
  ASSERT_EQ(INDICATORS.size(), std::size(rows));
  std::size_t i = 0;
  for (const IndicatorSpec& spec : INDICATORS) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(static_cast<std::size_t>(spec.id), i);
    EXPECT_EQ(spec.name, rows[i].name);
    EXPECT_EQ(std::vector<std::string_view>(spec.params.begin(), spec.params.end()), rows[i].params);
    EXPECT_EQ(spec.required, rows[i].required);
    EXPECT_EQ(spec.outputs, rows[i].outputs);
    EXPECT_EQ(spec.example, rows[i].example);
    EXPECT_EQ(&INDICATORS.at(spec.id), &spec);
    EXPECT_EQ(INDICATORS.find(spec.name), &spec);
    EXPECT_EQ(spec.missing,
              "Missing/nonfinite inputs suppress output; rolling windows require complete observations.");
    EXPECT_EQ(spec.cost,
              "O(history) for stateful indicators; O(history \u00d7 period) for rolling statistics; "
              "percentile additionally sorts each window.");
    if (spec.id == Indicator::Linreg) {
      ASSERT_EQ(spec.defaults.size(), 1u);
      EXPECT_EQ(spec.defaults[0].param, "offset");
      EXPECT_EQ(spec.defaults[0].value, "0");
    } else {
      EXPECT_TRUE(spec.defaults.empty());
    }
    ++i;
  }
  // Lookups take the lower-cased name; the evaluator folds case first.
  EXPECT_EQ(INDICATORS.find("RSI"), nullptr);
  EXPECT_EQ(INDICATORS.find("Supertrend"), nullptr);
  EXPECT_FALSE(INDICATORS.contains(""));
}

TEST(IndicatorTable, Texts) {
  const IndicatorSpec& stoch = INDICATORS.at(Indicator::Stoch);
  EXPECT_EQ(stoch.doc,
            "100 \u00d7 (source - lowest(low)) / (highest(high) - lowest(low)). A zero-range window returns null; "
            "values are not silently clamped.");
  EXPECT_EQ(stoch.warmup, "period complete source/high/low observations.");
  EXPECT_EQ(INDICATORS.at(Indicator::Dmi).warmup,
            "DI: period + 1 OHLC observations. ADX: period + smoothing observations.");
  EXPECT_EQ(INDICATORS.at(Indicator::Supertrend).doc,
            "Retained ATR trailing bands. Returns (trend, direction), +1 bullish and -1 bearish. Starts bullish "
            "at the first ATR; this direction convention is Oxle-specific.");
  EXPECT_EQ(INDICATORS.at(Indicator::PercentileNearestRank).doc,
            "Rolling percentile at max(1,ceil(period \u00d7 percentage/100)); percentage zero selects the "
            "minimum. Percentage must be 0..100.");
  for (Indicator id : {Indicator::Cci, Indicator::Linreg, Indicator::Percentile, Indicator::PercentileNearestRank}) {
    EXPECT_EQ(INDICATORS.at(id).warmup, "period complete source observations.");
  }
  EXPECT_EQ(INDICATORS.at(Indicator::Mfi).warmup, "period + 1 complete source observations and period valid volumes.");
  EXPECT_EQ(INDICATORS.at(Indicator::Obv).warmup, "First finite source/volume starts a new segment at zero.");
}

TEST(IndicatorTable, SeriesAndNumericParameters) {
  EXPECT_TRUE(is_series_param(Indicator::Stoch, "source"));
  EXPECT_TRUE(is_series_param(Indicator::Stoch, "high"));
  EXPECT_TRUE(is_series_param(Indicator::Stoch, "low"));
  EXPECT_FALSE(is_series_param(Indicator::Stoch, "period"));
  EXPECT_TRUE(is_series_param(Indicator::Obv, "source"));
  EXPECT_FALSE(is_series_param(Indicator::Cci, "high"));
  EXPECT_FALSE(is_series_param(Indicator::Supertrend, "source"));
  EXPECT_FALSE(is_series_param(Indicator::Dmi, "period"));
}

// ---- Parameter checks ----------------------------------------------------------------

TEST(IndicatorParams, CheckedLikeCallArguments) {
  struct Case {
    Indicator which;
    const char* key;
    Value value;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {Indicator::Stoch, "period", Value(14), nullptr},
      {Indicator::Stoch, "period", Value(14.0), nullptr},
      {Indicator::Stoch, "period", Value(2.5), "stoch period must be an integer >= 1."},
      {Indicator::Cci, "period", Value(0), "cci period must be an integer >= 1."},
      {Indicator::Cci, "period", Value(-3.0), "cci period must be an integer >= 1."},
      {Indicator::Cci, "period", Value(true), "cci period must be a finite number."},
      {Indicator::Cci, "period", Value(), "cci period must be a finite number."},
      {Indicator::Cci, "period", Value("14"), "cci period must be a finite number."},
      {Indicator::Cci, "period", Value(NaN), "cci period must be a finite number."},
      {Indicator::Cci, "period", Value(Inf), "cci period must be a finite number."},
      // Whole, but past the 64-bit range: refused rather than cast.
      {Indicator::Cci, "period", Value(1e30), "cci period must be an integer >= 1."},
      {Indicator::Dmi, "smoothing", Value(0.5), "dmi smoothing must be an integer >= 1."},
      {Indicator::Linreg, "offset", Value(0), nullptr},
      {Indicator::Linreg, "offset", Value(-1), "linreg offset must be an integer >= 0."},
      {Indicator::Linreg, "offset", Value(0.25), "linreg offset must be an integer >= 0."},
      {Indicator::Percentile, "percentage", Value(0), nullptr},
      {Indicator::Percentile, "percentage", Value(100.0), nullptr},
      {Indicator::Percentile, "percentage", Value(100.5), "percentile percentage must be between 0 and 100."},
      {Indicator::PercentileNearestRank, "percentage", Value(-0.001),
       "percentile_nearest_rank percentage must be between 0 and 100."},
      {Indicator::PercentileNearestRank, "percentage", Value(NaN),
       "percentile_nearest_rank percentage must be a finite number."},
      {Indicator::Supertrend, "factor", Value(3), nullptr},
      {Indicator::Supertrend, "factor", Value(0.0), "supertrend factor must be positive."},
      {Indicator::Supertrend, "factor", Value(-2), "supertrend factor must be positive."},
      {Indicator::Supertrend, "factor", Value(-Inf), "supertrend factor must be a finite number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(INDICATORS.at(c.which).name) + " " + c.key);
    IndicatorParams p;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(set_numeric_param(c.which, c.key, c.value, p));
      continue;
    }
    try {
      set_numeric_param(c.which, c.key, c.value, p);
      ADD_FAILURE() << "accepted";
    } catch (const OxleLimitError&) {
      ADD_FAILURE() << "limit error";
    } catch (const OxleError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(IndicatorParams, StoresCheckedValues) {
  IndicatorParams p;
  set_numeric_param(Indicator::Dmi, "period", Value(7.0), p);
  set_numeric_param(Indicator::Dmi, "smoothing", Value(std::int64_t{9}), p);
  set_numeric_param(Indicator::Linreg, "offset", Value(4), p);
  set_numeric_param(Indicator::Supertrend, "factor", Value(2), p);
  set_numeric_param(Indicator::Percentile, "percentage", Value(12.5), p);
  EXPECT_EQ(p.period, 7);
  EXPECT_EQ(p.smoothing, 9);
  EXPECT_EQ(p.offset, 4);
  EXPECT_EQ(p.factor, 2.0);
  EXPECT_EQ(p.percentage, 12.5);
  // Series and foreign parameters are a caller fault, not a script error.
  EXPECT_THROW(set_numeric_param(Indicator::Stoch, "high", Value(1), p), InvalidInputError);
  EXPECT_THROW(set_numeric_param(Indicator::Cci, "offset", Value(1), p), InvalidInputError);
}

TEST(IndicatorParams, CalculateRefusesUncheckedParameters) {
  const IndicatorColumn x(5, 1.0);
  IndicatorParams p = period(0);
  EXPECT_THROW(run(Indicator::Cci, {.source = x}, p), OxleError);
  p = period(3);
  p.percentage = 101;
  EXPECT_THROW(run(Indicator::Percentile, {.source = x}, p), OxleError);
  p.factor = 0;
  EXPECT_THROW(run(Indicator::Supertrend, {.high = x, .low = x, .close = x}, p), OxleError);
  p.smoothing = 0;
  EXPECT_THROW(run(Indicator::Adx, {.high = x, .low = x, .close = x}, p), OxleError);
  p.offset = -1;
  EXPECT_THROW(run(Indicator::Linreg, {.source = x}, p), OxleError);
  EvalBudget budget;
  EXPECT_THROW(smooth(x, 0, budget), InvalidInputError);
}

// ---- Wilder smoothing ------------------------------------------------------------------

TEST(IndicatorSmooth, SeedsWithTheMeanAndResetsOnGaps) {
  EvalBudget budget;
  const IndicatorColumn values{1, 2, 3, 4, NaN, 6, 9, Inf, 3};
  const IndicatorColumn got = smooth(values, 3, budget);
  const double third = (2.0 * 2.0 + 4.0) / 3.0;
  expect_column(got, {NaN, NaN, 2.0, third, NaN, NaN, NaN, NaN, NaN}, "smooth");
  EXPECT_EQ(budget.limit() - budget.remaining(), 9);
  expect_column(smooth(IndicatorColumn{5, 7}, 1, budget), {5, 7}, "period 1");
  // A prior that overflows resets like a missing value.
  expect_column(smooth(IndicatorColumn{1e308, 1e308, 1, 2}, 2, budget), {NaN, NaN, NaN, 1.5}, "overflow");
}

// ---- Stateful indicators -----------------------------------------------------------------

TEST(IndicatorObv, RunsSegmentsThatRestartAtZero) {
  const IndicatorColumn source{10, 11, 11, 9, 12, NaN, 5, 6, 6, 4, 8};
  const IndicatorColumn volume{1, 2, 3, 4, 5, 6, 7, NaN, 9, -1, 11};
  const IndicatorColumns out = run(Indicator::Obv, {.source = source, .volume = volume}, {});
  // Bar 5 has no source, bar 7 no volume, bar 9 a negative volume: each gives
  // null and the next valid bar starts a new segment at 0.
  expect_column(out[0], {0, 2, 2, -2, 3, NaN, 0, NaN, 0, NaN, 0}, "obv");
  // A zero volume is a bar without trades, not a missing one: the segment goes on.
  const IndicatorColumn steps{10, 11, 11, 9};
  const IndicatorColumn quiet{0, 2, 0, 4};
  expect_column(run(Indicator::Obv, {.source = steps, .volume = quiet}, {})[0], {0, 2, 2, -2}, "zero volume");
}

TEST(IndicatorDmi, FlatMarketGivesZeroDirectionalIndex) {
  const IndicatorColumn flat(12, 5.0);
  IndicatorParams p = period(3);
  p.smoothing = 2;
  const IndicatorColumns out = run(Indicator::Dmi, {.high = flat, .low = flat, .close = flat}, p);
  ASSERT_EQ(out.size(), 3u);
  // Bar 0 has no previous bar, so DI starts after period + 1 bars, ADX after
  // period + smoothing.
  for (std::size_t i = 0; i < flat.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::isnan(out[0][i]), i < 3);
    EXPECT_EQ(std::isnan(out[1][i]), i < 3);
    EXPECT_EQ(std::isnan(out[2][i]), i < 4);
    if (i >= 4) {
      EXPECT_EQ(out[0][i], 0.0);
      EXPECT_EQ(out[1][i], 0.0);
      EXPECT_EQ(out[2][i], 0.0);
    }
  }
  const IndicatorColumns adx = run(Indicator::Adx, {.high = flat, .low = flat, .close = flat}, p);
  ASSERT_EQ(adx.size(), 1u);
  expect_column(adx[0], out[2], "adx is dmi's third output");
}

TEST(IndicatorDmi, MovementIsMutuallyExclusiveAndGapsRestartSmoothing) {
  //                 0    1    2    3    4    5    6    7    8
  const IndicatorColumn high{10, 12, 13, 13, 12, 14, NaN, 15, 16};
  const IndicatorColumn low{9, 10, 11, 10, 8, 12, 13, 14, 14};
  const IndicatorColumn close{9.5, 11, 12, 11, 9, 13, 14, 14.5, 15};
  IndicatorParams p = period(1);
  p.smoothing = 1;
  const IndicatorColumns out = run(Indicator::Dmi, {.high = high, .low = low, .close = close}, p);
  // With period 1 the smoothed values are the raw ones: DI = 100 x DM / TR.
  // Bar 1: up 2 > down -1, TR max(2, |12-9.5|, |10-9.5|) = 2.5.
  EXPECT_DOUBLE_EQ(out[0][1], 100.0 * 2 / 2.5);
  EXPECT_EQ(out[1][1], 0.0);
  // Bar 3: up 0, down 1 -> only -DM.
  EXPECT_EQ(out[0][3], 0.0);
  EXPECT_DOUBLE_EQ(out[1][3], 100.0 * 1 / 3);
  // Bar 4: up -1, down 2, TR max(4, 1, 3) = 4.
  EXPECT_DOUBLE_EQ(out[1][4], 50.0);
  EXPECT_DOUBLE_EQ(out[2][4], 100.0);
  // Bar 6 is incomplete and bar 7 has no complete previous bar: both null.
  EXPECT_TRUE(std::isnan(out[0][6]));
  EXPECT_TRUE(std::isnan(out[0][7]));
  EXPECT_TRUE(std::isnan(out[2][7]));
  EXPECT_DOUBLE_EQ(out[0][8], 100.0 * 1 / 2);
  // Equal up and down moves give no movement either way.
  const IndicatorColumn h2{10, 11}, l2{10, 9}, c2{10, 10};
  const IndicatorColumns tie = run(Indicator::Dmi, {.high = h2, .low = l2, .close = c2}, p);
  EXPECT_EQ(tie[0][1], 0.0);
  EXPECT_EQ(tie[1][1], 0.0);
  EXPECT_EQ(tie[2][1], 0.0);  // +DI + -DI = 0 gives DX 0, not a division by zero
}

TEST(IndicatorSupertrend, StartsBullishAtTheFirstAtrAndAfterEveryGap) {
  IndicatorColumn high, low, close;
  for (int i = 0; i < 30; ++i) {
    // Rising for 12 bars, then falling hard, then a gap, then rising again.
    const double mid = i < 12 ? 100 + i : i < 20 ? 112 - 4.0 * (i - 12) : 60 + i;
    high.push_back(mid + 1);
    low.push_back(mid - 1);
    close.push_back(mid);
  }
  high[21] = NaN;
  IndicatorParams p = period(3);
  p.factor = 1.5;
  const IndicatorColumns out = run(Indicator::Supertrend, {.high = high, .low = low, .close = close}, p);
  ASSERT_EQ(out.size(), 2u);
  const IndicatorColumn& trend = out[0];
  const IndicatorColumn& dir = out[1];
  // Supertrend keeps bar 0's high - low, so ATR exists from bar period - 1.
  EXPECT_TRUE(std::isnan(trend[1]));
  EXPECT_EQ(dir[2], 1.0);
  // The first value is the raw lower band: mid - factor x mean(TR of bars 0..2).
  const double atr0 = (2.0 + 2.0 + 2.0) / 3.0;
  EXPECT_DOUBLE_EQ(trend[2], 102.0 - 1.5 * atr0);
  // The lower band never falls while the trend is up.
  for (int i = 3; i < 12; ++i) EXPECT_GE(trend[i], trend[i - 1]) << i;
  // The fall turns it bearish at some bar before the gap.
  EXPECT_TRUE(std::any_of(dir.begin() + 12, dir.begin() + 21, [](double d) { return d == -1.0; }));
  EXPECT_EQ(dir[20], -1.0);
  // The gap at bar 21 clears the state: ATR restarts at bar 22 (true range of a
  // bar without a complete previous bar is high - low), so bars 21..23 are null
  // and bar 24 starts bullish with fresh bands.
  for (int i = 21; i <= 23; ++i) EXPECT_TRUE(std::isnan(dir[i])) << i;
  EXPECT_EQ(dir[24], 1.0);
  EXPECT_DOUBLE_EQ(trend[24], 84.0 - 1.5 * 2.0);
}

TEST(IndicatorSupertrend, BandsFollowTheRetentionRules) {
  // period 1: ATR is each bar's true range, so the raw bands are easy to see.
  const IndicatorColumn high{11, 12, 11.5, 9, 13};
  const IndicatorColumn low{9, 10, 10.5, 7, 11};
  const IndicatorColumn close{10, 11, 11, 8, 12.5};
  IndicatorParams p = period(1);
  p.factor = 1;
  const IndicatorColumns out = run(Indicator::Supertrend, {.high = high, .low = low, .close = close}, p);
  // Bar 0: TR 2, lower 8. Bar 1: TR 2, raw lower 9 > 8 -> 9.
  EXPECT_EQ(out[0][0], 8.0);
  EXPECT_EQ(out[0][1], 9.0);
  // Bar 2: TR max(1, 0.5, 0.5) = 1, raw lower 10 > 9 -> 10.
  EXPECT_EQ(out[0][2], 10.0);
  // Bar 3: TR max(2, 2, 4) = 4, raw lower 4: not above 10 and the previous
  // close 11 is not below it, so the band stays 10; close 8 < 10 turns bearish
  // and the kept upper band 12 is reported.
  EXPECT_EQ(out[1][3], -1.0);
  EXPECT_EQ(out[0][3], 12.0);
  // Bar 4: TR max(2, 5, 3) = 5, raw bands 7 and 17. The previous close 8 was
  // below the lower band, so it takes its raw value 7 although that is lower;
  // the upper band stays 12, close 12.5 > 12 turns bullish, trend = lower band.
  EXPECT_EQ(out[1][4], 1.0);
  EXPECT_EQ(out[0][4], 7.0);
}

TEST(IndicatorSupertrend, ACloseExactlyOnABandNeitherFlipsNorResetsIt) {
  // period 1, factor 1, as above; every band is exact.
  const IndicatorColumn high{11, 11, 10, 9, 11, 12};
  const IndicatorColumn low{9, 8, 8, 5, 9, 10};
  const IndicatorColumn close{10, 8, 9, 5, 11, 10.5};
  IndicatorParams p = period(1);
  p.factor = 1;
  const IndicatorColumns out = run(Indicator::Supertrend, {.high = high, .low = low, .close = close}, p);
  // Bar 1: bands 8 and 12 kept; close 8 is on the lower band, not below it.
  // Bar 2: raw lower 7, and the previous close 8 was not below the band: it stays 8.
  // Bar 3: close 5 < 8 turns bearish on the upper band 11.
  // Bar 4: close 11 is on the upper band, not above it.
  // Bar 5: raw upper 13, and the previous close 11 was not above the band: it stays 11.
  expect_column(out[1], {1, 1, 1, -1, -1, -1}, "direction");
  expect_column(out[0], {8, 8, 8, 11, 11, 11}, "trend");
}

// ---- Rolling indicators -----------------------------------------------------------------

TEST(IndicatorStoch, ZeroRangeIsNullAndValuesAreNotClamped) {
  const IndicatorColumn source{5, 5, 5, 5, 20, -10};
  const IndicatorColumn high{5, 5, 5, 5, 6, 6};
  const IndicatorColumn low{5, 5, 5, 5, 4, 4};
  const IndicatorColumns out = run(Indicator::Stoch, {.source = source, .high = high, .low = low}, period(3));
  expect_column(out[0], {NaN, NaN, NaN, NaN, 100.0 * 16 / 2, 100.0 * -14 / 2}, "stoch");
}

TEST(IndicatorMfi, FlowDirections) {
  IndicatorParams p = period(3);
  const IndicatorColumn rising{1, 2, 3, 4, 5};
  const IndicatorColumn flat(5, 7.0);
  const IndicatorColumn mixed{10, 11, 10, 12, 12};
  const IndicatorColumn volume{1, 1, 1, 1, 1};
  expect_column(run(Indicator::Mfi, {.source = rising, .volume = volume}, p)[0], {NaN, NaN, NaN, 100, 100}, "rising");
  expect_column(run(Indicator::Mfi, {.source = flat, .volume = volume}, p)[0], {NaN, NaN, NaN, NaN, NaN}, "flat");
  // Bar 3 window = bars 1..3: +11, -10, +12; bar 4 adds an unchanged bar (no flow).
  expect_column(run(Indicator::Mfi, {.source = mixed, .volume = volume}, p)[0],
                {NaN, NaN, NaN, 100.0 * 23 / 33, 100.0 * 12 / 22}, "mixed");
  // A negative or missing volume makes the bar incomplete for every window holding it.
  const IndicatorColumn bad_volume{1, 1, -1, 1, 1, 1};
  const IndicatorColumn rising6{1, 2, 3, 4, 5, 6};
  expect_column(run(Indicator::Mfi, {.source = rising6, .volume = bad_volume}, p)[0],
                {NaN, NaN, NaN, NaN, NaN, 100}, "negative volume");
  // The first window bar needs its predecessor's source.
  const IndicatorColumn gap_source{NaN, 2, 3, 4, 5};
  expect_column(run(Indicator::Mfi, {.source = gap_source, .volume = volume}, p)[0], {NaN, NaN, NaN, NaN, 100},
                "predecessor");
  // A zero volume adds no flow but keeps the bar complete.
  const IndicatorColumn quiet{1, 0, 1, 1, 1};
  expect_column(run(Indicator::Mfi, {.source = mixed, .volume = quiet}, p)[0],
                {NaN, NaN, NaN, 100.0 * 12 / 22, 100.0 * 12 / 22}, "zero volume");
}

TEST(IndicatorCci, MeanDeviationScaledAndZeroDeviationNull) {
  const IndicatorColumn source{3, 3, 3, 1, 2, 6};
  const IndicatorColumns out = run(Indicator::Cci, {.source = source}, period(3));
  // Window 1,2,6: mean 3, mean deviation (2 + 1 + 3) / 3 = 2.
  expect_column(out[0], {NaN, NaN, NaN, (1 - 7.0 / 3) / (0.015 * (8.0 / 9)), (2.0 - 2) / (0.015 * (2.0 / 3)),
                         (6.0 - 3) / (0.015 * 2)},
                "cci");
}

TEST(IndicatorLinreg, FitsTheWindowAndNeverLooksAhead) {
  IndicatorColumn line;
  for (int i = 0; i < 10; ++i) line.push_back(3.0 * i - 4);
  IndicatorParams p = period(5);
  // A perfectly linear window returns its last value; offset k the value k bars back.
  const IndicatorColumn at0 = run(Indicator::Linreg, {.source = line}, p)[0];
  p.offset = 2;
  const IndicatorColumn at2 = run(Indicator::Linreg, {.source = line}, p)[0];
  p.offset = 7;  // past the window's start: extrapolates backwards
  const IndicatorColumn at7 = run(Indicator::Linreg, {.source = line}, p)[0];
  for (int i = 4; i < 10; ++i) {
    EXPECT_DOUBLE_EQ(at0[i], line[i]) << i;
    EXPECT_DOUBLE_EQ(at2[i], line[i - 2]) << i;
    EXPECT_DOUBLE_EQ(at7[i], 3.0 * (i - 7) - 4) << i;
  }
  EXPECT_TRUE(std::isnan(at0[3]));
  // Period 1: variance 0, slope 0, the source itself.
  const IndicatorColumn noisy{4, -1, 7.5, NaN, 2};
  expect_column(run(Indicator::Linreg, {.source = noisy}, period(1))[0], noisy, "period 1");
  // Least squares of 1, 3, 2: slope 0.5, mean 2, read at x = 2.
  const IndicatorColumn three{1, 3, 2};
  EXPECT_DOUBLE_EQ(run(Indicator::Linreg, {.source = three}, period(3))[0][2], 2.5);
}

TEST(IndicatorPercentile, InterpolationAndNearestRank) {
  const IndicatorColumn source{40, 10, 30, 20};
  struct Case {
    Indicator which;
    double percentage;
    double want;
  };
  const Case cases[] = {
      {Indicator::Percentile, 50, 25},    // halfway between the 2nd and 3rd smallest
      {Indicator::Percentile, 0, 10},
      {Indicator::Percentile, 100, 40},
      {Indicator::Percentile, 25, 17.5},  // rank 0.75
      {Indicator::PercentileNearestRank, 50, 20},  // the 2nd smallest
      {Indicator::PercentileNearestRank, 0, 10},   // zero selects the minimum
      {Indicator::PercentileNearestRank, 100, 40},
      {Indicator::PercentileNearestRank, 25, 10},  // ceil(1) - 1 = 0
      {Indicator::PercentileNearestRank, 25.1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(INDICATORS.at(c.which).name) + " " + std::to_string(c.percentage));
    IndicatorParams p = period(4);
    p.percentage = c.percentage;
    expect_column(run(c.which, {.source = source}, p)[0], {NaN, NaN, NaN, c.want}, "percentile");
  }
}

// The sorted window is carried from bar to bar; it must hold what a fresh sort
// of each window holds, through gaps, duplicates and signed zeros.
TEST(IndicatorPercentile, CarriedWindowMatchesAFreshSort) {
  IndicatorColumn source;
  std::uint64_t state = 12345;
  for (int i = 0; i < 400; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int r = static_cast<int>(state >> 58);  // 0..63
    source.push_back(r == 0 ? NaN : r < 4 ? -0.0 : r < 8 ? 0.0 : static_cast<double>(r % 9) - 4);
  }
  for (std::int64_t per : {1, 2, 5, 16}) {
    for (double pct : {0.0, 33.3, 50.0, 90.0, 100.0}) {
      for (Indicator which : {Indicator::Percentile, Indicator::PercentileNearestRank}) {
        IndicatorParams p = period(per);
        p.percentage = pct;
        const IndicatorColumn got = run(which, {.source = source}, p)[0];
        for (std::size_t i = 0; i < source.size(); ++i) {
          double want = NaN;
          if (i + 1 >= static_cast<std::size_t>(per)) {
            IndicatorColumn w(source.begin() + static_cast<std::ptrdiff_t>(i + 1 - per),
                     source.begin() + static_cast<std::ptrdiff_t>(i + 1));
            if (std::all_of(w.begin(), w.end(), [](double x) { return std::isfinite(x); })) {
              std::stable_sort(w.begin(), w.end(), [](double a, double b) {
                return a < b || (a == b && std::signbit(a) && !std::signbit(b));
              });
              if (which == Indicator::PercentileNearestRank) {
                const double r = std::ceil(static_cast<double>(per) * pct / 100.0);
                want = w[r < 1 ? 0 : static_cast<std::size_t>(r) - 1];
              } else {
                const double rank = static_cast<double>(per - 1) * pct / 100.0;
                const auto a = static_cast<std::size_t>(std::floor(rank));
                const auto b = static_cast<std::size_t>(std::ceil(rank));
                want = w[a] + (w[b] - w[a]) * (rank - static_cast<double>(a));
              }
            }
          }
          ASSERT_TRUE(same_bits(got[i], want)) << "period " << per << " pct " << pct << " bar " << i << ": got "
                                               << got[i] << " want " << want;
        }
      }
    }
  }
}

TEST(IndicatorRolling, IncompleteObservationsSuppressTheWindow) {
  const IndicatorColumn source{1, 2, NaN, 4, 5, 6, Inf, 8};
  for (Indicator which : {Indicator::Cci, Indicator::Linreg, Indicator::Percentile, Indicator::PercentileNearestRank,
                          Indicator::Stoch}) {
    SCOPED_TRACE(INDICATORS.at(which).name);
    IndicatorParams p = period(3);
    p.percentage = 50;
    const IndicatorColumn hl(source.size(), 0.0);
    IndicatorColumn high(source.size(), 10.0);
    const IndicatorColumn out = run(which, {.source = source, .high = high, .low = hl}, p)[0];
    for (std::size_t i = 0; i < source.size(); ++i) EXPECT_EQ(std::isnan(out[i]), i != 5) << i;
  }
  // stoch also needs complete high and low.
  const IndicatorColumn s(6, 5.0);
  const IndicatorColumn h{6, 6, 6, NaN, 6, 6};
  const IndicatorColumn l{4, 4, 4, 4, 4, 4};
  expect_column(run(Indicator::Stoch, {.source = s, .high = h, .low = l}, period(2))[0], {NaN, 50, 50, NaN, NaN, 50},
                "stoch high gap");
}

TEST(IndicatorRolling, PeriodLongerThanTheChartGivesOnlyNulls) {
  const IndicatorColumn x{1, 2, 3, 4};
  for (const IndicatorSpec& spec : INDICATORS) {
    SCOPED_TRACE(spec.name);
    IndicatorParams p;
    p.period = spec.id == Indicator::Mfi ? 4 : 5;  // mfi also needs one bar before the window
    p.smoothing = 1;
    p.factor = 1;
    p.percentage = 50;
    const IndicatorColumns out = run(spec.id, {.source = x, .high = x, .low = x, .close = x, .volume = x}, p);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(spec.outputs));
    if (spec.id == Indicator::Obv) continue;  // obv has no period
    for (const IndicatorColumn& c : out) {
      ASSERT_EQ(c.size(), x.size());
      for (double v : c) EXPECT_TRUE(std::isnan(v));
    }
  }
  // A period far past any chart is no failure and allocates nothing for it.
  IndicatorParams huge = period(std::numeric_limits<std::int64_t>::max());
  huge.percentage = 50;
  EXPECT_TRUE(std::isnan(run(Indicator::Percentile, {.source = x}, huge)[0][3]));
  EXPECT_TRUE(std::isnan(run(Indicator::Linreg, {.source = x}, huge)[0][3]));
  EXPECT_TRUE(std::isnan(run(Indicator::Cci, {.source = x}, huge)[0][3]));
  huge.smoothing = huge.period;
  EXPECT_TRUE(std::isnan(run(Indicator::Dmi, {.high = x, .low = x, .close = x}, huge)[2][3]));
}

TEST(IndicatorRolling, ShortColumnsReadAsMissingPastTheirEnd) {
  const IndicatorColumn source{1, 2, 3, 4, 5};
  const IndicatorColumn volume{1, 1, 1};
  const IndicatorColumn obv = run(Indicator::Obv, {.source = source, .volume = volume}, {})[0];
  expect_column(obv, {0, 1, 2, NaN, NaN}, "obv");
  const IndicatorColumn hl{9, 9};
  const IndicatorColumn stoch = run(Indicator::Stoch, {.source = source, .high = hl, .low = source}, period(1))[0];
  EXPECT_EQ(stoch.size(), 5u);
  EXPECT_TRUE(std::isnan(stoch[4]));
}

// ---- Budget --------------------------------------------------------------------------------

TEST(IndicatorBudget, ChargesOutputsPassesAndVisitedWindowBars) {
  const std::int64_t n = 10;
  const IndicatorColumn x{1, 3, 2, 5, 4, 6, 8, 7, 9, 10};
  const IndicatorInputs in{.source = x, .high = x, .low = x, .close = x, .volume = x};
  IndicatorParams p = period(3);
  p.smoothing = 2;
  p.factor = 2;
  p.percentage = 50;
  const std::int64_t windows = n - 3 + 1;
  struct Case {
    Indicator which;
    std::int64_t steps;
  };
  const Case cases[] = {
      {Indicator::Obv, n + n},
      // outputs, true range, ATR, band loop
      {Indicator::Supertrend, 2 * n + n + n + n},
      // outputs, true range, three smoothings, DI loop, ADX smoothing
      {Indicator::Dmi, 3 * n + n + 3 * n + n + n},
      {Indicator::Adx, n + n + 3 * n + n + n},
      {Indicator::Stoch, n + windows * 3},
      {Indicator::Mfi, n + (windows - 1) * 3},
      {Indicator::Cci, n + windows * 3 * 3},
      {Indicator::Linreg, n + windows * 3 * 3},
      // visit plus period x max(1, ceil(log2 3)) = 3 x 2 for sorting
      {Indicator::Percentile, n + windows * (3 + 6)},
      {Indicator::PercentileNearestRank, n + windows * (3 + 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(INDICATORS.at(c.which).name);
    EXPECT_EQ(charged(c.which, in, p), c.steps);
  }
  // Sorting charges are at least one step per element even for period 1.
  IndicatorParams one = period(1);
  one.percentage = 50;
  EXPECT_EQ(charged(Indicator::Percentile, {.source = x}, one), n + n * 2);
  IndicatorParams four = period(4);
  four.percentage = 50;
  EXPECT_EQ(charged(Indicator::Percentile, {.source = x}, four), n + (n - 3) * (4 + 8));
}

TEST(IndicatorBudget, IncompleteWindowsChargeUpToTheirFirstMissingBar) {
  const IndicatorColumn source{1, 2, NaN, 4, 5, 6};
  // Windows end at 2 (visits 0,1,2), 3 (1,2), 4 (2), 5 (complete: 3 visits
  // plus the mean and deviation passes).
  EXPECT_EQ(charged(Indicator::Cci, {.source = source}, period(3)), 6 + 3 + 2 + 1 + 9);
  // mfi's bar 3 is incomplete too (its predecessor has no source): windows end
  // at 2 (visits 1,2), 3 (2), 4 (3), 5 (complete: 4,5).
  const IndicatorColumn volume(6, 1.0);
  EXPECT_EQ(charged(Indicator::Mfi, {.source = source, .volume = volume}, period(2)), 6 + 2 + 1 + 1 + 2);
}

TEST(IndicatorBudget, ExhaustionRaisesTheLimitError) {
  const IndicatorColumn x(1000, 1.0);
  EvalBudget budget;
  budget.charge(budget.limit() - 5000);
  IndicatorParams p = period(50);
  p.percentage = 50;
  EXPECT_THROW(calculate(Indicator::Percentile, {.source = x}, p, budget), OxleLimitError);
  EXPECT_TRUE(budget.exhausted());
}

// ---- Determinism ---------------------------------------------------------------------------

struct Candles {
  IndicatorColumn open, high, low, close, volume;
};

Candles read_candles() {
  std::ifstream in(std::string(VEXLO_TEST_DATA_DIR) + "/indicator_candles.csv");
  EXPECT_TRUE(in.good()) << "indicator_candles.csv missing";
  Candles c;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream row(line);
    std::string cell;
    std::vector<double> cells;
    while (std::getline(row, cell, ',')) cells.push_back(std::strtod(cell.c_str(), nullptr));
    EXPECT_EQ(cells.size(), 6u) << line;
    if (cells.size() != 6) continue;
    c.open.push_back(cells[1]);
    c.high.push_back(cells[2]);
    c.low.push_back(cells[3]);
    c.close.push_back(cells[4]);
    c.volume.push_back(cells[5]);
  }
  return c;
}

IndicatorColumn typical_price(const Candles& c) {
  IndicatorColumn tp(c.close.size());
  for (std::size_t i = 0; i < tp.size(); ++i) tp[i] = (c.high[i] + c.low[i] + c.close[i]) / 3;
  return tp;
}

// Every indicator is causal: the columns over a prefix of the chart equal, bit
// for bit, the same prefix of the columns over the whole chart. This is what
// lets an incremental append reproduce a whole-series result.
TEST(IndicatorDeterminism, PrefixesReproduceTheWholeSeriesBitForBit) {
  Candles c = read_candles();
  ASSERT_GE(c.close.size(), 1000u);
  c.close.resize(400);
  c.high.resize(400);
  c.low.resize(400);
  c.volume.resize(400);
  // Gaps, so the resets are part of what must reproduce.
  for (std::size_t i : {37u, 38u, 150u, 291u}) c.high[i] = NaN;
  c.volume[200] = NaN;
  const IndicatorColumn tp = typical_price(c);
  IndicatorParams p = period(9);
  p.smoothing = 5;
  p.factor = 2.5;
  p.offset = 2;
  p.percentage = 37.5;
  for (const IndicatorSpec& spec : INDICATORS) {
    SCOPED_TRACE(spec.name);
    const IndicatorInputs whole{.source = tp, .high = c.high, .low = c.low, .close = c.close, .volume = c.volume};
    const IndicatorColumns full = run(spec.id, whole, p);
    for (std::size_t len : {1u, 8u, 9u, 10u, 39u, 151u, 252u, 399u}) {
      const auto cut = [len](const IndicatorColumn& col) { return std::span<const double>(col).first(len); };
      const IndicatorColumns part = run(spec.id,
                                        {.source = cut(tp), .high = cut(c.high), .low = cut(c.low),
                                         .close = cut(c.close), .volume = cut(c.volume)},
                                        p);
      for (std::size_t o = 0; o < full.size(); ++o) {
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_TRUE(same_bits(part[o][i], full[o][i])) << "prefix " << len << " output " << o << " bar " << i;
        }
      }
    }
  }
}

// ---- Cross-check against technicalindicators ----------------------------------------------
//
// indicator_reference.json holds the outputs of the npm package technicalindicators
// (and, for the three indicators it lacks, a plain textbook computation) over the
// committed candles; tests/oxle/crosscheck/generate.js writes both files. Values
// are rounded to 12 significant digits there.

class IndicatorCrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    candles_ = new Candles(read_candles());
    std::ifstream in(std::string(VEXLO_TEST_DATA_DIR) + "/indicator_reference.json");
    std::stringstream text;
    text << in.rdbuf();
    reference_ = new Json(parse_json(text.str()));
  }
  static void TearDownTestSuite() {
    delete candles_;
    delete reference_;
  }

  static IndicatorColumn reference(const char* name) {
    const Json& values = reference_->at("series").at(name);
    IndicatorColumn out;
    for (const Json& v : values) out.push_back(v.is_null() ? NaN : v.get<double>());
    return out;
  }

  // Compares from bar `from` on: both have a value or both have none, values
  // within `rel` of each other (relative, or absolute below 1).
  static void compare(const IndicatorColumn& ours, const IndicatorColumn& theirs, std::size_t from, double rel, const char* what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    std::size_t compared = 0;
    for (std::size_t i = from; i < ours.size(); ++i) {
      ASSERT_EQ(std::isnan(ours[i]), std::isnan(theirs[i])) << what << " bar " << i;
      if (std::isnan(ours[i])) continue;
      EXPECT_NEAR(ours[i], theirs[i], rel * std::max(1.0, std::fabs(theirs[i]))) << what << " bar " << i;
      ++compared;
    }
    EXPECT_GT(compared, (ours.size() - from) * 9 / 10) << what;
  }

  static std::size_t first_value(const IndicatorColumn& c) {
    return static_cast<std::size_t>(std::find_if(c.begin(), c.end(), [](double v) { return !std::isnan(v); }) -
                                    c.begin());
  }

  static IndicatorInputs hlc() {
    return {.high = candles_->high, .low = candles_->low, .close = candles_->close, .volume = candles_->volume};
  }

  static inline Candles* candles_ = nullptr;
  static inline Json* reference_ = nullptr;
};

constexpr double TIGHT = 1e-9;

TEST_F(IndicatorCrossCheck, WilderSmoothing) {
  // The package's WEMA seeds with the simple mean and then adds (x - prior) / period,
  // the same recurrence written differently.
  EvalBudget budget;
  const IndicatorColumn ours = smooth(candles_->close, 14, budget);
  const IndicatorColumn theirs = reference("wilder14_close");
  EXPECT_EQ(first_value(ours), 13u);
  compare(ours, theirs, 0, TIGHT, "wilder");
}

TEST_F(IndicatorCrossCheck, DirectionalMovement) {
  // Same definitions: the first bar has no true range, +DM/-DM exclusive, Wilder
  // smoothing seeded by the mean; ADX smoothing = period. The package reports DI
  // only from the first ADX bar on, so DI is compared from there; its DX would be
  // NaN where +DI + -DI = 0, which this fixture never has.
  IndicatorParams p = period(14);
  p.smoothing = 14;
  const IndicatorColumns ours = run(Indicator::Dmi, hlc(), p);
  EXPECT_EQ(first_value(ours[0]), 14u);
  EXPECT_EQ(first_value(ours[2]), 27u);
  compare(ours[0], reference("dmi14_plus"), 27, TIGHT, "+DI");
  compare(ours[1], reference("dmi14_minus"), 27, TIGHT, "-DI");
  compare(ours[2], reference("dmi14_adx"), 0, TIGHT, "ADX");
  p = period(5);
  p.smoothing = 5;
  compare(run(Indicator::Adx, hlc(), p)[0], reference("dmi5_adx"), 0, TIGHT, "ADX 5");
}

TEST_F(IndicatorCrossCheck, Stochastic) {
  // Same %K; the package gives 0 for a zero-range window where stoch gives null
  // (the fixture has none).
  IndicatorInputs in = hlc();
  in.source = candles_->close;
  compare(run(Indicator::Stoch, in, period(14))[0], reference("stoch14"), 0, TIGHT, "stoch");
}

TEST_F(IndicatorCrossCheck, CommodityChannelIndex) {
  const IndicatorColumn tp = typical_price(*candles_);
  compare(run(Indicator::Cci, {.source = tp}, period(20))[0], reference("cci20"), 0, TIGHT, "cci");
}

TEST_F(IndicatorCrossCheck, MoneyFlowIndex) {
  // The package rounds to two decimals and ignores bar 0, so its first value is
  // one bar later than ours. It also counts an unchanged typical price as negative
  // flow where ours counts it as no flow: windows holding such a bar (the fixture
  // has three) must come out higher here and are compared only that way.
  const IndicatorColumn tp = typical_price(*candles_);
  const IndicatorColumn ours = run(Indicator::Mfi, {.source = tp, .volume = candles_->volume}, period(14))[0];
  const IndicatorColumn theirs = reference("mfi14");
  EXPECT_EQ(first_value(ours), 14u);
  std::size_t same_rule = 0;
  std::size_t unchanged_bar = 0;
  for (std::size_t i = 15; i < ours.size(); ++i) {
    ASSERT_EQ(std::isnan(ours[i]), std::isnan(theirs[i])) << "bar " << i;
    bool holds_unchanged = false;
    for (std::size_t j = i - 13; j <= i; ++j) holds_unchanged = holds_unchanged || tp[j] == tp[j - 1];
    if (holds_unchanged) {
      EXPECT_GT(ours[i], theirs[i]) << "bar " << i;
      ++unchanged_bar;
    } else {
      EXPECT_NEAR(ours[i], theirs[i], 0.0051) << "bar " << i;
      ++same_rule;
    }
  }
  EXPECT_GT(unchanged_bar, 0u);
  EXPECT_GT(same_rule, 900u);
}

TEST_F(IndicatorCrossCheck, OnBalanceVolume) {
  // The package uses bar 0 only as the first previous close and reports from bar 1
  // on; ours reports that bar as the segment's starting 0.
  const IndicatorColumn ours = run(Indicator::Obv, {.source = candles_->close, .volume = candles_->volume}, {})[0];
  EXPECT_EQ(ours[0], 0.0);
  compare(ours, reference("obv"), 1, TIGHT, "obv");
}

TEST_F(IndicatorCrossCheck, Supertrend) {
  // The reference runs the usual band rules on the package's ATR, whose true range
  // skips bar 0 where ours keeps high - low: the seeds differ by one bar and the
  // difference decays by (period - 1) / period a bar, so only the settled part is
  // compared. Our first value comes one bar earlier, bullish.
  IndicatorParams p = period(10);
  p.factor = 3;
  const IndicatorColumns ours = run(Indicator::Supertrend, hlc(), p);
  EXPECT_EQ(first_value(ours[0]), 9u);
  EXPECT_EQ(ours[1][9], 1.0);
  const IndicatorColumn dir = reference("supertrend_3_10_direction");
  compare(ours[0], reference("supertrend_3_10_trend"), 300, 1e-8, "trend");
  compare(ours[1], dir, 300, 0.0, "direction");
  EXPECT_TRUE(std::count(dir.begin() + 300, dir.end(), -1.0) > 20) << "fixture should have bearish stretches";
}

TEST_F(IndicatorCrossCheck, LinearRegression) {
  IndicatorParams p = period(20);
  compare(run(Indicator::Linreg, {.source = candles_->close}, p)[0], reference("linreg20_0"), 0, TIGHT, "offset 0");
  p.offset = 3;
  compare(run(Indicator::Linreg, {.source = candles_->close}, p)[0], reference("linreg20_3"), 0, TIGHT, "offset 3");
}

TEST_F(IndicatorCrossCheck, Percentiles) {
  const IndicatorColumn tp = typical_price(*candles_);
  struct Case {
    Indicator which;
    const IndicatorColumn* source;
    std::int64_t period;
    double percentage;
    const char* reference;
  };
  const Case cases[] = {
      {Indicator::Percentile, &candles_->close, 20, 50, "percentile20_50"},
      {Indicator::Percentile, &tp, 7, 30, "percentile7_30"},
      {Indicator::PercentileNearestRank, &candles_->close, 20, 50, "percentile_nearest_rank20_50"},
      {Indicator::PercentileNearestRank, &tp, 7, 0, "percentile_nearest_rank7_0"},
      {Indicator::PercentileNearestRank, &tp, 7, 85, "percentile_nearest_rank7_85"},
  };
  for (const Case& c : cases) {
    IndicatorParams p = period(c.period);
    p.percentage = c.percentage;
    compare(run(c.which, {.source = *c.source}, p)[0], reference(c.reference), 0, TIGHT, c.reference);
  }
}

}  // namespace
}  // namespace vexlo::oxle

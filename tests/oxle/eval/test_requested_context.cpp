#include "oxle/eval/contexts/requested_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_context_support.h"
#include "oxle/core/errors.h"
#include "test_evaluator.h"

namespace vexlo::oxle {
namespace {

using testing::candle;
using testing::envelope;

constexpr std::int64_t HOUR = 3600000;

// An hourly chart of `bars` closed bars from 00:00, close = 100 + bar.
std::shared_ptr<SeriesTable> hourly_chart(std::size_t bars) {
  std::vector<double> time, price;
  for (std::size_t i = 0; i < bars; ++i) {
    time.push_back(static_cast<double>(i) * HOUR);
    price.push_back(100.0 + static_cast<double>(i));
  }
  return testing::table({{"time", Column::numbers(time)},
                         {"open", Column::numbers(price)},
                         {"high", Column::numbers(price)},
                         {"low", Column::numbers(price)},
                         {"close", Column::numbers(price)},
                         {"volume", Column::numbers(std::vector<double>(bars, 1.0))}});
}

// Hourly stream rows from 00:00 with close = 10 x (hour + 1); `skip` left out;
// availableAt per hour where given.
Value stream_rows(int hours, int skip = -1, std::vector<std::pair<int, std::int64_t>> late = {},
                  std::int64_t stale_after_ms = 100 * HOUR) {
  ValueList rows;
  for (int h = 0; h < hours; ++h) {
    if (h == skip) continue;
    std::optional<std::int64_t> at;
    for (const auto& [hour, when] : late) {
      if (hour == h) at = when;
    }
    const double c = 10.0 * (h + 1);
    rows.push_back(candle(h * HOUR, c, c, c, c, 1, true, at));
  }
  return envelope(std::move(rows), HOUR, stale_after_ms);
}

struct Fixture {
  EvalContext ctx;
  explicit Fixture(std::size_t bars)
      : ctx(testing::counted_context(hourly_chart(bars), nullptr, Value("2"), "causal-1")) {
    ctx.timeframe_ms = HOUR;
  }
  void declare(const std::string& name, std::optional<Value> data = std::nullopt) {
    ctx.data_stream_names->insert(name);
    if (data) ctx.data_contexts->set(name, normalize_context(*data));
  }
  std::vector<Value> answers(const char* text, const std::string& stream, std::optional<std::int64_t> target,
                             bool rebind = false) {
    const ExprPtr e = testing::expr(text);
    std::vector<Value> out;
    for (std::int64_t i = 0; i < ctx.length; ++i) out.push_back(evaluate_requested_context(e, stream, target, i, ctx, rebind));
    return out;
  }
};

std::string refusal(Fixture& f, const std::string& stream, std::optional<std::int64_t> target) {
  try {
    f.answers("close", stream, target);
  } catch (const OxleError& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(RequestedContext, RefusesUndeclaredStreamsAndUnfitIntervals) {
  Fixture f(8);
  f.declare("btc", stream_rows(8));
  EXPECT_EQ(refusal(f, "eth", std::nullopt), "HTF context must name a declared stream.");
  const std::string unfit =
      "Explicit requested context requires an interval at least as high as its source and an integer source "
      "multiple. Lower intervals require a separate native candle snapshot.";
  EXPECT_EQ(refusal(f, "btc", 90 * 60000), unfit);
  EXPECT_EQ(refusal(f, "btc", 30 * 60000), unfit);
}

TEST(RequestedContext, AMissingHourLeavesAPlaceholderUntilStale) {
  // 4h buckets of 00:00, 04:00 (03:00..07:00 with 05:00 missing) and 08:00.
  Fixture f(16);
  f.declare("btc", stream_rows(16, 5, {}, 5 * HOUR));
  const std::vector<Value> got = f.answers("close * 1", "btc", 4 * HOUR);
  const Value none;
  // Bar i decides at (i + 1) h. Bucket 0 (close 40) from 04:00; bucket 1 never;
  // at 09:00 and later bucket 0 is over 5 h old; bucket 2 (close 120) from 12:00.
  const std::vector<Value> expected = {none,      none,      none,      Value(40.0), Value(40.0), Value(40.0),
                                       Value(40.0), Value(40.0), Value(40.0), none,      none,      Value(120.0),
                                       Value(120.0), Value(120.0), Value(120.0), Value(160.0)};
  EXPECT_EQ(got, expected);
}

TEST(RequestedContext, ABucketPublishedEarlyNeverSeesALaterPublishedOne) {
  // Bucket A (00:00-04:00) is published at 10:00, after bucket B (04:00-08:00)
  // at its close 08:00: B is computed with A hidden, and stays so.
  Fixture f(12);
  f.declare("btc", stream_rows(12, -1, {{3, 10 * HOUR}}));
  const std::vector<Value> got = f.answers("prev(close)", "btc", 4 * HOUR);
  const Value none;
  // Bars 7, 8 decide at 08:00, 09:00: B with A hidden. From 10:00, A is
  // published but older than B, so B stays selected; bar 11 sees bucket C,
  // whose prev is B's close 80.
  EXPECT_EQ(got[7], none);
  EXPECT_EQ(got[8], none);
  EXPECT_EQ(got[9], none);
  EXPECT_EQ(got[11], Value(80.0));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], none) << i;
}

TEST(RequestedContext, PublicationAfterTheLastDecisionIsHidden) {
  Fixture f(8);
  f.declare("btc", stream_rows(8, -1, {{7, 20 * HOUR}}));
  const std::vector<Value> got = f.answers("close * 1", "btc", 4 * HOUR);
  EXPECT_EQ(got[7], Value(40.0));  // bucket 1 publishes at 20:00, after the chart's 08:00
}

TEST(RequestedContext, StreamsWithoutDataFollowTheChartOrTheRequestedStream) {
  Fixture f(8);
  f.declare("btc", stream_rows(8));
  f.declare("alias");
  // Without rebinding, alias is the chart on the bucket clock: chart close 103 at 04:00.
  EXPECT_EQ(f.answers("alias.close * 1", "btc", 4 * HOUR)[3], Value(103.0));
  const std::vector<Value> rebound = f.answers("alias.close * 1", "btc", 4 * HOUR, true);
  EXPECT_EQ(rebound[3], Value(40.0));
  EXPECT_EQ(f.answers("alias.age_ms + alias.stale", "btc", 4 * HOUR, true)[7], Value(0.0));
}

TEST(RequestedContext, TheChartItselfWhenTheStreamHasNoData) {
  Fixture f(8);
  f.declare("chart2");
  const std::vector<Value> got = f.answers("close * 1", "chart2", 4 * HOUR);
  EXPECT_EQ(got[2], Value());
  EXPECT_EQ(got[3], Value(103.0));
  EXPECT_EQ(got[7], Value(107.0));
}

TEST(RequestedContext, AnswersAreComputedOncePerKey) {
  Fixture f(8);
  f.declare("btc", stream_rows(8));
  const ExprPtr e = testing::expr("close * 2");
  testing::evaluations() = 0;
  EXPECT_EQ(evaluate_requested_context(e, "btc", 4 * HOUR, 3, f.ctx), Value(80.0));
  const int first = testing::evaluations();
  EXPECT_GT(first, 0);
  EXPECT_EQ(evaluate_requested_context(e, "btc", 4 * HOUR, 7, f.ctx), Value(160.0));
  EXPECT_EQ(testing::evaluations(), first);
}

TEST(RequestedContext, RefusesOversizedBucketClocks) {
  Fixture f(3);
  for (int s = 0; s < 16; ++s) f.declare("s" + std::to_string(s));
  // A month of minutes: 44,640 slots x (7 + 9 x 16) columns > 5,000,000 cells.
  ValueList rows;
  for (std::int64_t m = 0; m < 44640; ++m) rows.push_back(candle(m * 60000, 10, 10, 10, 10, 1));
  f.ctx.data_contexts->set("s0", normalize_context(envelope(std::move(rows))));
  f.ctx.series->set("time", Column::numbers({0, 31.0 * 86400000, 31.0 * 86400000 + HOUR}));
  try {
    evaluate_requested_context(testing::expr("close"), "s0", std::nullopt, 0, f.ctx);
    FAIL();
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "Requested context series allocation exceeds the safe limit.");
  }
}

}  // namespace
}  // namespace vexlo::oxle

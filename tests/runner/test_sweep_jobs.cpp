// Sweep pieces on their own: job order and run keys, the job count, market
// statistics with the frozen-candle bound, sweep rows, scores and ranking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "runner/sweep.h"
#include "sweep_support.h"

namespace vexlo::runner {
namespace {

using testing::HOUR_MS;
using testing::SweepFixture;
using ::testing::ElementsAre;

// Drains the sequence through its own copy until next() returns nullopt. An exception from next()
// would leave here and lose the jobs gathered so far, so the test of a failing sequence calls
// next() itself.
std::vector<SweepJob> all_jobs(JobSequence sequence) {
  std::vector<SweepJob> jobs;
  while (std::optional<SweepJob> job = sequence.next()) jobs.push_back(std::move(*job));
  return jobs;
}

// One exchange, two symbols and one bar, times 2 x 3 strategy values and 2 config values, make 24
// jobs. The base slow 21 and commissionPct 0.1 are in neither range, so a job that shows them was
// built without the range. Tests edit their own copy.
JobSpace two_by_three_by_two() {
  JobSpace space;
  space.exchanges = {"okx"};
  space.symbols = {"BTC-USDT", "ETH-USDT"};
  space.bars = {"1H"};
  space.strategy = Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  space.config = Json{{"initialCapital", 10000}, {"commissionPct", 0.1}};
  space.param_ranges = Json{{"fast", {3, 5}}, {"slow", {15, 20, 30}}};
  space.config_ranges = Json{{"commissionPct", {0.05, 0.2}}};
  space.start_ms = 1000;
  space.end_ms = 2000;
  return space;
}

// With zero-based positions, a job's index is symbol * 12 + fast * 6 + slow * 2 + commission. The
// last job is 1 * 12 + 1 * 6 + 2 * 2 + 1 = 23, and index 6 is the first job with fast 5.
TEST(SweepJobs, TwentyFourRecordsInOrderWithTheLastKeyFastest) {
  const JobSpace space = two_by_three_by_two();
  const std::vector<SweepJob> jobs = all_jobs(JobSequence(space, "job-1"));
  ASSERT_EQ(jobs.size(), 24u);
  EXPECT_EQ(count_jobs(space), 24);
  std::vector<std::string> order;
  for (const SweepJob& job : jobs) {
    const Json& r = job.record;
    // commissionPct goes through write_json because std::to_string would give 0.050000 for 0.05.
    order.push_back(r["symbol"].get<std::string>() + ":" + std::to_string(r["strategy"]["fast"].get<int>()) + ":" +
                    std::to_string(r["strategy"]["slow"].get<int>()) + ":" + write_json(r["config"]["commissionPct"]));
  }
  EXPECT_EQ(order[0], "BTC-USDT:3:15:0.05");
  EXPECT_EQ(order[1], "BTC-USDT:3:15:0.2");
  EXPECT_EQ(order[2], "BTC-USDT:3:20:0.05");
  EXPECT_EQ(order[6], "BTC-USDT:5:15:0.05");
  EXPECT_EQ(order[12], "ETH-USDT:3:15:0.05");
  EXPECT_EQ(order[23], "ETH-USDT:5:30:0.2");

  std::vector<std::string> keys;
  // The member order of the record is part of what is checked, since ElementsAre compares position
  // by position. limitsApplied is there although no limits were passed, and sourceCandlesSha256 is
  // not, because no market is frozen.
  for (const auto& [key, value] : jobs[0].record.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("exchange", "symbol", "bar", "strategy", "config", "start", "end", "jobId", "runKey",
                                "limitsApplied"));
  EXPECT_EQ(jobs[0].record["jobId"], "job-1");
  EXPECT_EQ(jobs[0].record["config"]["initialCapital"], 10000);
  EXPECT_EQ(jobs[0].record["strategy"]["type"], "ema_cross");
  EXPECT_EQ(jobs[0].run_key.size(), 64u);
  EXPECT_EQ(jobs[0].record["runKey"], jobs[0].run_key);
}

// A run key depends on what is run, not on the job that asks for it: another job id and other
// limits must leave each key as it was, while a value written differently must change it.
TEST(SweepJobs, RunKeysIgnoreTheJobAndLimitsButNotTheValuesText) {
  const JobSpace space = two_by_three_by_two();
  const std::vector<SweepJob> plain = all_jobs(JobSequence(space));
  const std::vector<SweepJob> tagged = all_jobs(JobSequence(space, "other-job", Json{{"workers", 4}}));
  ASSERT_EQ(plain.size(), tagged.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].run_key, tagged[i].run_key);
  EXPECT_EQ(tagged[3].record["limitsApplied"]["workers"], 4);

  JobSpace as_float = space;
  // Only the first fast value becomes a float. Jobs 0 to 5 use it and jobs 6 to 11 use the
  // untouched 5, so a key must come from the job's own values and not from the whole range list.
  as_float.param_ranges = Json{{"fast", {3.0, 5}}, {"slow", {15, 20, 30}}};
  const std::vector<SweepJob> floats = all_jobs(JobSequence(as_float));
  EXPECT_NE(floats[0].run_key, plain[0].run_key);  // 3.0 is not 3
  EXPECT_EQ(floats[6].run_key, plain[6].run_key);  // fast 5 in both

  // A market listed twice runs twice under the same keys.
  JobSpace twice = space;
  twice.symbols = {"BTC-USDT", "BTC-USDT"};
  const std::vector<SweepJob> doubled = all_jobs(JobSequence(twice));
  // Each listing of the market gives 12 jobs, so job 12 is the first job of the second listing and
  // repeats job 0. Duplicate markets are not merged.
  EXPECT_EQ(doubled[0].run_key, doubled[12].run_key);
}

// An empty list of symbols, exchanges or range values makes the whole product zero. Having no
// ranges is different: it leaves one combination, the base strategy and config, for each market.
TEST(SweepJobs, EmptyListsGiveNoJobs) {
  struct Case {
    const char* name;
    std::function<void(JobSpace&)> edit;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"no symbols", [](JobSpace& s) { s.symbols.clear(); }, 0},
      {"no exchanges", [](JobSpace& s) { s.exchanges.clear(); }, 0},
      {"an empty value list", [](JobSpace& s) { s.param_ranges["slow"] = Json::array(); }, 0},
      {"no ranges at all",
       [](JobSpace& s) {
         // Null and an empty object both mean no ranges, so two symbols with one combination each
         // give 2 jobs.
         s.param_ranges = nullptr;
         s.config_ranges = Json::object();
       },
       2},
  };
  for (const Case& c : cases) {
    JobSpace space = two_by_three_by_two();
    c.edit(space);
    EXPECT_EQ(count_jobs(space), c.count) << c.name;
    // count_jobs gets its number without a sequence, so the jobs really produced are counted as
    // well to show that the two agree.
    const std::vector<SweepJob> jobs = all_jobs(JobSequence(space));
    EXPECT_EQ(static_cast<std::int64_t>(jobs.size()), c.count) << c.name;
    if (c.count == 2) {
      EXPECT_EQ(jobs[0].record["strategy"]["fast"], 5) << c.name;
      EXPECT_EQ(jobs[0].record["config"], space.config) << c.name;
    }
  }
}

// Only the BTC market is frozen, so one sequence holds jobs with captured candles (0 to 11) and
// jobs without (12 to 23). The plain sequence gives the keys to compare with.
TEST(SweepJobs, FrozenMarketsAreSharedAndKeyedByTheirDigest) {
  const JobSpace space = two_by_three_by_two();
  FrozenMarkets frozen;
  const auto candles = std::make_shared<const Json>(testing::hourly_candles(5));
  frozen[{"okx", "BTC-USDT", "1H"}] = candles;
  const std::vector<SweepJob> jobs = all_jobs(JobSequence(space, std::nullopt, nullptr, &frozen));
  const std::vector<SweepJob> plain = all_jobs(JobSequence(space));
  EXPECT_EQ(jobs[0].candles.get(), candles.get());  // the same list, never a copy
  EXPECT_EQ(jobs[0].record["sourceCandlesSha256"], digest(*candles));
  // The strategy, config and dates are equal in both sequences, so the difference in the key comes
  // from the frozen candles.
  EXPECT_NE(jobs[0].run_key, plain[0].run_key);
  EXPECT_EQ(jobs[12].candles, nullptr);  // ETH has no frozen candles
  EXPECT_FALSE(jobs[12].record.contains("sourceCandlesSha256"));
  EXPECT_EQ(jobs[12].run_key, plain[12].run_key);
}

// The frozen digest is written from typed records where every row is plain;
// it must be the rows' own digest in every shape, plain or not.
TEST(SweepJobs, AFrozenMarketsDigestIsItsRowsDigestInEveryShape) {
  // Each edited case starts from the same 3000 rows as the plain case, so only the edit can make
  // its digest differ from the plain one.
  const auto edited = [](auto&& edit) {
    Json rows = testing::hourly_candles(3000, 7);  // past one digest block
    edit(rows);
    return rows;
  };
  const struct {
    const char* name;
    Json rows;
  } cases[] = {
      {"plain", testing::hourly_candles(3000, 7)},
      {"negative zero, tiny and huge floats", edited([](Json& rows) {
         // Negative zero compares equal to 0.0 but has its own sign, so a check by value alone
         // would not notice it. The rows after it reach the largest finite double and the smallest
         // subnormal one.
         rows[1]["volume"] = -0.0;
         rows[2]["volume"] = 1e-300;
         rows[3]["high"] = 1.7976931348623157e308;
         rows[4]["low"] = 5e-324;
       })},
      {"an integer price", edited([](Json& rows) { rows[2500]["close"] = 101; })},
      {"a member more", edited([](Json& rows) { rows[10]["trades"] = 4; })},
      {"members in another order", edited([](Json& rows) {
         const Json row = rows[20];
         // The same six members and values, with volume moved to the front. Whatever digest()
         // makes of that order, the job's digest has to match it.
         rows[20] = Json{{"volume", row["volume"]}, {"time", row["time"]}, {"open", row["open"]},
                         {"high", row["high"]}, {"low", row["low"]}, {"close", row["close"]}};
       })},
      {"empty", Json::array()},
  };
  for (const auto& c : cases) {
    FrozenMarkets frozen;
    const auto candles = std::make_shared<const Json>(c.rows);
    frozen[{"okx", "BTC-USDT", "1H"}] = candles;
    const std::vector<SweepJob> jobs = all_jobs(JobSequence(two_by_three_by_two(), std::nullopt, nullptr, &frozen));
    EXPECT_EQ(jobs[0].record["sourceCandlesSha256"], digest(*candles)) << c.name;
  }
}

// The range replaces the strategy's type, so one market gives two jobs, the second with a type
// that cannot be used. Building the sequence does not throw; the error comes from the next() call
// that reaches the bad job, and later calls return nullopt instead of trying it again.
TEST(SweepJobs, AnUnsupportedStrategyInARangeEndsTheSequenceAtThatJob) {
  JobSpace space = two_by_three_by_two();
  space.config_ranges = nullptr;
  space.symbols = {"BTC-USDT"};
  space.param_ranges = Json{{"type", {"ema_cross", "no_such_type"}}};
  JobSequence sequence(space);
  EXPECT_TRUE(sequence.next().has_value());
  EXPECT_THROW(sequence.next(), Error);
  EXPECT_FALSE(sequence.next().has_value());
}

// A, B and E add up to 125,000 + 124,998 + 2 = 250,000 candles, exactly the bound. With F's 3
// candles in place of E's 2 the total is 250,001, one too many.
TEST(SweepMarketStats, FailedMarketsAreNotReadyAndTheFrozenBoundIsInclusive) {
  SweepFixture f;
  // The clock stands 300,000 hours after FIRST_CANDLE_MS, more hours than the longest market has
  // candles.
  f.now = testing::FIRST_CANDLE_MS + 300'000 * HOUR_MS;
  f.markets[{"okx", "A", "1H"}] = testing::hourly_candles(125'000, 1);
  f.markets[{"okx", "B", "1H"}] = testing::hourly_candles(124'998, 2);
  f.markets[{"okx", "C", "1H"}] = testing::hourly_candles(1, 3);  // too few candles to run: not ready
  f.markets[{"okx", "E", "1H"}] = testing::hourly_candles(2, 4);
  f.markets[{"okx", "F", "1H"}] = testing::hourly_candles(3, 5);
  const Runner r = f.make_sweep_runner();

  FrozenMarkets frozen;
  // C comes second in the request, so a market that is not ready must be passed over without
  // ending the walk. The counts of the others keep the order of the request, and C gets no frozen
  // entry.
  const MarketStats stats = collect_market_stats(r, {"okx"}, {"A", "C", "B", "E"}, {"1H"}, std::nullopt,
                                                 std::nullopt, &frozen);
  EXPECT_EQ(stats.to_json(), (Json{{"readyMarkets", 3}, {"candleCounts", {125'000, 124'998, 2}}}));
  EXPECT_EQ(frozen.size(), 3u);  // exactly 250,000 frozen candles

  FrozenMarkets over;
  try {
    collect_market_stats(r, {"okx"}, {"A", "B", "F"}, {"1H"}, std::nullopt, std::nullopt, &over);
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test as well.
    FAIL() << "250,001 frozen candles were accepted";
  } catch (const InvalidInputError& error) {
    EXPECT_STREQ(error.what(),
                 "Finder frozen history exceeds 250,000 source candles. Narrow the dates or markets; saved history is "
                 "retained.");
  }
  EXPECT_EQ(over.size(), 2u);  // the markets before the breach stay captured
  // Without freezing, any total is accepted.
  EXPECT_EQ(collect_market_stats(r, {"okx"}, {"A", "B", "F"}, {"1H"}).ready_markets, 3);
}

TEST(SweepRows, SlimmingKeepsTheRowKeysWithTheirDefaults) {
  // The input has one trade in its list but no tradesCount, and the slim row still says 0: the
  // count is not worked out from the list.
  const Json bare = slim_result(Json{{"sourceCandlesSha256", ""}, {"trades", Json::array({1})}});
  // Comparing the written text fixes the order of the keys and the kind of each default: null, 0,
  // an empty list or an empty object.
  EXPECT_EQ(write_json(bare),
            "{\"exchange\":null,\"symbol\":null,\"bar\":null,\"strategy\":null,\"config\":null,\"metrics\":null,"
            "\"tradesCount\":0,\"candleCount\":0,\"timeRange\":null,\"warnings\":[],\"provenance\":{},"
            "\"dataValidation\":{},\"runKey\":null}");
  const Json full = slim_result(Json{{"exchange", "okx"}, {"runKey", "k"}, {"sourceCandlesSha256", "abc"},
                                     {"equity", Json::array({1})}});
  EXPECT_EQ(full["sourceCandlesSha256"], "abc");
  EXPECT_EQ(full["runKey"], "k");
  EXPECT_FALSE(full.contains("equity"));
}

TEST(SweepRows, ScoresAndRankingListsMergeEachRunKeyOnce) {
  // The score is metrics.totalPnlPct as a double. A missing or null value scores 0, while text
  // that is no number throws instead of being scored as 0.
  EXPECT_EQ(score_result(Json{{"metrics", {{"totalPnlPct", 12.5}}}}), 12.5);
  EXPECT_EQ(score_result(Json{{"metrics", {{"totalPnlPct", -3}}}}), -3.0);
  EXPECT_EQ(score_result(Json::object()), 0.0);
  EXPECT_EQ(score_result(Json{{"metrics", {{"totalPnlPct", nullptr}}}}), 0.0);
  EXPECT_THROW(score_result(Json{{"metrics", {{"totalPnlPct", "much"}}}}), TypeMismatchError);

  // A null pct leaves totalPnlPct out of the metrics altogether, so row c below scores 0 and lands
  // between 5 and -3.
  const auto row = [](const char* key, Json pct, double pnl) {
    Json metrics = Json::object();
    if (!pct.is_null()) metrics["totalPnlPct"] = pct;
    metrics["totalPnl"] = pnl;
    return Json{{"runKey", key}, {"metrics", metrics}};
  };
  std::vector<Json> rows = {row("a", 5, 1), row("b", 12.5, 1), row("c", nullptr, 9), row("d", -3, 4)};
  // by_pnl is ordered by the totalPnlPct score and by_roi by totalPnl. Rows a and b tie on
  // totalPnl 1, and b stays ahead because it led in by_pnl, although a came first in the input.
  // merged takes by_pnl first and then the rows of by_roi it does not have yet, here none.
  const Ranking ranked = rank_results(rows, 10);
  std::vector<std::string> by_pnl, by_roi, merged;
  for (const Json& r : ranked.by_pnl) by_pnl.push_back(r["runKey"]);
  for (const Json& r : ranked.by_roi) by_roi.push_back(r["runKey"]);
  for (const Json& r : ranked.merged) merged.push_back(r["runKey"]);
  EXPECT_THAT(by_pnl, ElementsAre("b", "a", "c", "d"));
  EXPECT_THAT(by_roi, ElementsAre("c", "d", "b", "a"));  // equal totalPnl keeps the pnl order
  EXPECT_THAT(merged, ElementsAre("b", "a", "c", "d"));

  std::vector<Json> many;
  // The percentage rises with i while totalPnl falls, so the two rankings run in opposite
  // directions. The best ten are 24 down to 15 in one and 0 up to 9 in the other; they share no
  // row, so merged has 20 and its second half starts with row 0.
  for (int i = 0; i < 25; ++i) many.push_back(row(std::to_string(i).c_str(), i, 100 - i));
  const Ranking capped = rank_results(many, 10);
  EXPECT_EQ(capped.by_pnl.size(), 10u);
  EXPECT_EQ(capped.by_roi.size(), 10u);
  EXPECT_EQ(capped.merged.size(), 20u);
  EXPECT_EQ(capped.merged[0]["runKey"], "24");
  EXPECT_EQ(capped.merged[10]["runKey"], "0");
}

}  // namespace
}  // namespace vexlo::runner

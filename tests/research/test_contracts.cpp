// The pure calculations of an experiment run: fold plans, partitions and their
// receipts, training selection, cost stress and trade resampling.
#include "research/experiments/contracts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../refusal.h"
#include "common/canonical.h"
#include "research/experiments/reference_twister.h"

namespace vexlo::research {
namespace {

using vexlo::testing::refusal;

constexpr std::int64_t MINUTE = 60000;

// A null step leaves the `stepBars` key out, so the planner's own default applies. The parameter
// is a Json so that a case can pass a value of the wrong type, such as 2.0.
Json layout(const char* mode, int train, int validation, int test, Json step = nullptr) {
  Json out = {{"mode", mode}, {"trainBars", train}, {"validationBars", validation}, {"testBars", test}};
  if (!step.is_null()) out["stepBars"] = std::move(step);
  return out;
}

// The windows as "train|validation|test" spans, one fold per entry.
std::vector<std::string> folds(const Json& plan) {
  std::vector<std::string> out;
  for (const Json& w : plan["windows"]) {
    out.push_back(write_json(w["train"]) + write_json(w["validation"]) + write_json(w["test"]));
  }
  return out;
}

TEST(FoldPlan, ThousandCandlesInEachMode) {
  // A fold is 300 + 100 + 100 = 500 bars wide and the default step is validation plus test, 200.
  // Folds start at 0, 200 and 400. One at 600 would end at 1100, past the 1000 candles, so the
  // bars from 900 on stay unused.
  const Json rolling = chronological_windows(1000, layout("rolling", 300, 100, 100));
  EXPECT_EQ(folds(rolling), (std::vector<std::string>{"[0,300][300,400][400,500]", "[200,500][500,600][600,700]",
                                                      "[400,700][700,800][800,900]"}));
  EXPECT_EQ(rolling["unusedTailBars"], 100);
  EXPECT_EQ(rolling["windows"][2]["fold"], 2);

  // Training keeps its start at 0 and only its end moves, 300, 500, 700. The validation and test
  // spans are those of the rolling plan.
  const Json anchored = chronological_windows(1000, layout("anchored", 300, 100, 100));
  EXPECT_EQ(folds(anchored), (std::vector<std::string>{"[0,300][300,400][400,500]", "[0,500][500,600][600,700]",
                                                       "[0,700][700,800][800,900]"}));
  EXPECT_EQ(anchored["unusedTailBars"], 100);

  Json split_layout = layout("split", 300, 100, 100);
  split_layout["warmupBars"] = 50;
  // A split makes a single fold and leaves the other 500 bars unused. The comparison is on written
  // text, so it fixes the order of the keys as well as their values.
  const Json split = chronological_windows(1000, split_layout);
  EXPECT_EQ(write_json(split),
            R"({"windows":[{"fold":0,"train":[0,300],"validation":[300,400],"test":[400,500]}],"unusedTailBars":500,)"
            R"("boundaryContract":"flat-account-causal-past-warmup-1","warmupBars":50,)"
            R"("aggregation":"Independent simulations; fold returns are not compounded or a shared-capital portfolio."})");

  // A given step moves the folds by that much.
  EXPECT_EQ(folds(chronological_windows(1000, layout("rolling", 300, 100, 100, 300))),
            (std::vector<std::string>{"[0,300][300,400][400,500]", "[300,600][600,700][700,800]"}));
}

TEST(FoldPlan, EdgesAndRefusals) {
  // Count equal to the width: one fold whose test ends at the count.
  for (const char* mode : {"split", "rolling", "anchored"}) {
    const Json plan = chronological_windows(500, layout(mode, 300, 100, 100));
    EXPECT_EQ(folds(plan), std::vector<std::string>{"[0,300][300,400][400,500]"}) << mode;
    EXPECT_EQ(plan["unusedTailBars"], 0) << mode;
  }
  // With width 6 and step 4 the folds start at 0, 4, up to 28, and the last one ends at 34,
  // leaving 3 bars. A ninth would start at 32 and need 38 bars, so 37 is the largest count that
  // still gives eight folds.
  const Json eight = chronological_windows(37, layout("rolling", 2, 2, 2));
  EXPECT_EQ(eight["windows"].size(), 8u);
  EXPECT_EQ(write_json(eight["windows"][7]["test"]), "[32,34]");
  EXPECT_EQ(eight["unusedTailBars"], 3);

  struct Case {
    std::int64_t count;
    Json layout;
    std::string message;
  };
  // Several rows sit one off a bound: 38 candles ask for a ninth fold, 499 miss the width of 500
  // by one, and step 199 is one short of the 200 bars of a holdout. For a split, step 150 meets
  // the overlap rule first, while 200 passes it and is refused as a step. 2.0 is refused although
  // it is whole, because integers are not converted from floating point.
  const Case cases[] = {
      {38, layout("rolling", 2, 2, 2), "At most eight walk-forward folds are supported; use a larger step."},
      {38, layout("anchored", 2, 2, 2), "At most eight walk-forward folds are supported; use a larger step."},
      {499, layout("rolling", 300, 100, 100), "History is too short for the requested chronological partitions."},
      {1000, layout("rolling", 300, 100, 100, 199), "Walk-forward holdouts must not overlap; increase stepBars."},
      // The overlap test comes before the split's own.
      {1000, layout("split", 300, 100, 100, 150), "Walk-forward holdouts must not overlap; increase stepBars."},
      {1000, layout("split", 300, 100, 100, 200), "A single split does not take stepBars."},
      {1000, layout("rolling", 300, 100, 100, 2.0), "stepBars: Input should be a valid integer"},
      {1000, layout("rolling", 1, 100, 100), "trainBars: Input should be greater than or equal to 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { chronological_windows(c.count, c.layout); }), c.message) << write_json(c.layout);
  }
}

// A finished one-minute candle that becomes available exactly when it closes, one minute after
// `time`.
Json candle(std::int64_t time, double close) {
  return {{"time", time},  {"open", close},  {"high", close + 1},    {"low", close - 1},
          {"close", close}, {"volume", 10.0}, {"final", true}, {"availableAt", time + MINUTE}};
}

// Candle i opens at minute 1000 + i and closes at price 100 + i. No two are alike, so comparing a
// candle with one of the dataset shows which index was taken.
Json dataset(int count) {
  Json candles = Json::array();
  for (int i = 0; i < count; ++i) candles.push_back(candle(1000 * MINUTE + i * MINUTE, 100.0 + i));
  return {{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"market", "futures"}, {"timeframeMs", MINUTE},
          {"candles", candles}};
}

// A span is half-open. [10, 15) with a warm-up of 3 yields candles 7 to 14, eight in all, and
// decisions begin at position 3, which is candle 10.
TEST(Partition, CandlesDecisionStartAndReceipt) {
  const Json data = dataset(20);
  const Partition p = partition_data(data, Span{10, 15}, 3, Json::object());
  ASSERT_EQ(p.candles.size(), 8u);
  EXPECT_EQ(p.candles[0], data["candles"][7]);
  EXPECT_EQ(p.candles[7], data["candles"][14]);
  EXPECT_EQ(p.decision_start, 3u);

  // The hash is taken over the warm-up candles too, so it covers 7 to 14 although only five bars
  // are tested. Rebuilding the array here keeps the expected digest independent of
  // `partition_data`.
  Json stored = Json::array();
  for (int i = 7; i < 15; ++i) stored.push_back(data["candles"][i]);
  const Json receipt = partition_receipt(data, Span{10, 15}, 3);
  // The times follow from the minutes: 1010 * 60000 = 60600000 for the start, 1015 * 60000 =
  // 60900000 for the exclusive end and 1007 * 60000 = 60420000 for the warm-up.
  EXPECT_EQ(write_json(receipt),
            R"({"requestedStart":60600000,"requestedEndExclusive":60900000,"actualStart":60600000,)"
            R"("actualEndExclusive":60900000,"testedBars":5,"warmupBars":3,"warmupStart":60420000,"dataSha256":")" +
                digest(stored) + R"(","complete":true,"unresolvedGaps":[]})");

  // A span at 0 has no candles before it, whatever the warm-up.
  for (std::int64_t warmup : {0, 1, 2000}) {
    const Partition first = partition_data(data, Span{0, 4}, warmup, Json::object());
    EXPECT_EQ(first.decision_start, 0u);
    EXPECT_EQ(first.candles.size(), 4u);
    const Json r = partition_receipt(data, Span{0, 4}, warmup);
    // The receipt states the warm-up actually used, not the one asked for, so even a request for
    // 2000 reports 0 here.
    EXPECT_EQ(r["warmupBars"], 0);
    EXPECT_EQ(r["warmupStart"], r["requestedStart"]);
  }
  // A warm-up longer than the history before the span takes what there is.
  EXPECT_EQ(partition_receipt(data, Span{5, 6}, 100)["warmupBars"], 5);

  // An empty span is refused like one that leaves the dataset. The next one ends at 21 with only
  // 20 candles.
  EXPECT_EQ(refusal([&] { partition_data(data, Span{3, 3}, 0, Json::object()); }),
            "A partition span must lie inside its dataset.");
  EXPECT_EQ(refusal([&] { partition_receipt(data, Span{15, 21}, 0); }), "A partition span must lie inside its dataset.");
  // A reversed pair is already refused when the span is read, before any dataset is involved.
  EXPECT_EQ(refusal([] { Span::from_json(Json::array({4, 2})); }), "A partition span must lie inside its dataset.");
  EXPECT_EQ(Span::from_json(Json::array({2, 4})).end, 4u);
}

// Context rows must not show the strategy anything published after the partition's last close.
// Each row below breaks one condition or sits right on its edge, and its tag says what should
// happen to it.
TEST(Partition, StreamContextsCutToThePartition) {
  const Json data = dataset(20);
  // Span [10, 15) with warm-up 3: first candle at minute 1007, the span's last
  // bar closes at minute 1015.
  const std::int64_t before = (1000 + 7) * MINUTE;
  const std::int64_t until = (1000 + 15) * MINUTE;
  // The context uses two-minute candles against the dataset's one-minute ones, so a row's close
  // has to be worked out from its own timeframe.
  const std::int64_t two = 2 * MINUTE;
  Json rows = Json::array();
  // A null argument leaves the key out of the row entirely, which lets the cases test absent
  // fields rather than null ones.
  const auto row = [&](std::int64_t time, Json available, Json final_flag, const char* tag) {
    Json r = {{"time", time}, {"close", 1.0}, {"tag", tag}};
    if (!available.is_null()) r["availableAt"] = std::move(available);
    if (!final_flag.is_null()) r["final"] = std::move(final_flag);
    rows.push_back(std::move(r));
  };
  // The row opens at minute 1005 and is available by 1007, so it is its opening time alone that
  // drops it.
  row(before - two, before, true, "earlier than the first warm-up candle");
  row(before, before + two, true, "kept: first");
  // Without `availableAt` the close stands in: minute 1009 plus 2 is 1011, before 1015. A missing
  // final flag counts as final.
  row(before + two, nullptr, nullptr, "kept: no availableAt, no final flag");
  // This row and the two after it share the opening minute 1013 and differ only in flag and
  // publication. A forming row goes even though it is available in time, one millisecond late is
  // too late, and exactly at the close is still in.
  row(until - two, until, false, "forming");
  row(until - two, until + 1, true, "published after the close");
  row(until - two, until, true, "kept: published at the close");
  // The row opens at minute 1014, inside the span, but its two minutes end at 1016, after the last
  // close at 1015.
  row(until - MINUTE, nullptr, true, "available after the close by its own timeframe");
  const Json context = {{"exchange", "okx"}, {"symbol", "ETH-USDT"}, {"timeframeMs", two}, {"staleAfterMs", 1},
                        {"candles", rows}};
  const Partition p = partition_data(data, Span{10, 15}, 3, Json{{"eth", context}, {"empty", {{"candles", Json::array()}}}});

  ASSERT_EQ(p.contexts.size(), 2u);
  // The contexts keep the caller's order. Sorted by name, `empty` would come before `eth`.
  EXPECT_EQ(p.contexts.begin().key(), "eth");
  std::vector<std::string> kept;
  for (const Json& r : p.contexts["eth"]["candles"]) kept.push_back(r["tag"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"kept: first", "kept: no availableAt, no final flag",
                                            "kept: published at the close"}));
  // Everything but the candles must pass through unchanged, including `staleAfterMs`, which
  // removes no rows here.
  Json others = p.contexts["eth"];
  others.erase("candles");
  Json expected = context;
  expected.erase("candles");
  EXPECT_EQ(others, expected);
  // A context without candles stays present under its name instead of disappearing.
  EXPECT_TRUE(p.contexts["empty"]["candles"].empty());
}

// Every receipt carries candidate 0, while the tests expect 3, 2 and 1. The choice therefore
// reports the position in the array, not this field. The score is a Json so that booleans and NaN
// can be passed.
Json run(int trades, Json score, const char* run_id) {
  return {{"candidate", 0},
          {"inputs", {{"run", run_id}}},
          {"runId", run_id},
          {"metrics", {{"totalTrades", trades}, {"totalPnlPct", std::move(score)}, {"sharpeRatio", 1.0}}},
          {"coverage", {{"dataSha256", std::string("sha-") + run_id}}}};
}

TEST(TrainingSelection, HighestFiniteScoreWithEnoughTrades) {
  // Positions 0 and 1 have no usable number, as `true` does not count as 1, and position 2 has the
  // best score but one trade where two are required. Positions 3 and 4 tie at 3, and the earlier
  // one wins.
  const Json receipts = Json::array({run(5, true, "bool"), run(5, std::numeric_limits<double>::quiet_NaN(), "nan"),
                                     run(1, 50.0, "few"), run(5, 3, "first"), run(5, 3.0, "tie"),
                                     run(5, -1.0, "lower")});
  EXPECT_EQ(write_json(choose_training(receipts, "totalPnlPct", 2)),
            R"({"status":"selected","candidate":3,"score":"totalPnlPct","value":3,"inputs":{"run":"first"},)"
            R"("trainingRunId":"first","trainingDataSha256":"sha-first",)"
            R"("rule":"Training only; lowest original candidate index breaks ties. Frozen before validation/test."})");
  // Without the trade minimum the 50 of the run with one trade wins.
  EXPECT_EQ(choose_training(receipts, "totalPnlPct", 1)["candidate"], 2);
  // Negative scores are compared like any other.
  EXPECT_EQ(choose_training(Json::array({run(5, -5.0, "a"), run(5, -1.0, "b")}), "totalPnlPct", 1)["candidate"], 1);

  const std::string none =
      R"({"status":"no-eligible-training-run","candidate":null,)"
      R"("reason":"No finite training score with the required trade count. Holdouts were not evaluated."})";
  // Both runs fall out for different reasons: the first has a boolean score, the second one trade
  // of the two required. The result is a status with a null candidate, not a refusal.
  EXPECT_EQ(write_json(choose_training(Json::array({run(5, true, "a"), run(1, 9.0, "b")}), "totalPnlPct", 2)), none);
  EXPECT_EQ(write_json(choose_training(Json::array(), "totalPnlPct", 1)), none);
  // Absent trade counts are 0; an absent metric is no score.
  EXPECT_EQ(write_json(choose_training(Json::array({Json{{"metrics", {{"totalPnlPct", 4.0}}}}}), "totalPnlPct", 1)),
            none);
  // The run has trades and other scores, but no `profitFactor`, so no other metric is used in its
  // place.
  EXPECT_EQ(write_json(choose_training(Json::array({run(5, 1.0, "a")}), "profitFactor", 1)), none);
}

TEST(CostStress, ScalesFeesAndSlippageOnly) {
  const Json config = {{"commission_pct", 0.1}, {"slippage_pct", 0.05}, {"initial_capital", 1000.0},
                       {"commission_cash_per_order", 2}};
  // The expected values repeat the multiplication instead of naming a decimal, since 0.1 * 3.0 in
  // binary floating point is not exactly 0.3 and the comparison is exact.
  const Json stressed = stress_config(config, {{"feeMultiplier", 3}, {"slippageMultiplier", 1.5}});
  EXPECT_EQ(stressed["commission_pct"], 0.1 * 3.0);
  EXPECT_EQ(stressed["slippage_pct"], 0.05 * 1.5);
  // Cash commission follows the fee multiplier, 2 * 3 = 6, where the slippage multiplier would
  // give 3. The integer comes out as a floating-point number.
  EXPECT_EQ(write_json(stressed["commission_cash_per_order"]), "6.0");
  EXPECT_EQ(stressed["initial_capital"], 1000.0);
  EXPECT_EQ(stressed.size(), config.size());
  // The input must stay as it was, so that one base configuration can be stressed several times.
  EXPECT_EQ(config["commission_pct"], 0.1);

  Json without = config;
  without.erase("commission_cash_per_order");
  EXPECT_FALSE(stress_config(without, Json::object()).contains("commission_cash_per_order"));
  // With no multiplier given, fees are doubled: 0.1 becomes 0.2. A missing cash commission is not
  // added, and below a null one stays null.
  EXPECT_EQ(stress_config(without, Json::object())["commission_pct"], 0.2);
  without["commission_cash_per_order"] = nullptr;
  EXPECT_TRUE(stress_config(without, Json::object())["commission_cash_per_order"].is_null());

  EXPECT_EQ(refusal([&] { stress_config(config, {{"feeMultiplier", 11}}); }),
            "feeMultiplier: Input should be less than or equal to 10");
  // A misspelt multiplier is refused. Ignoring it would quietly run the default stress instead.
  EXPECT_EQ(refusal([&] { stress_config(config, {{"fee", 2}}); }), "fee: Extra inputs are not permitted");
}

// `pnl` is set to 0 beside `netPnl`, so a calculation that read the wrong key would show no gain
// or loss at all.
Json trades_of(const std::vector<double>& pnl) {
  Json out = Json::array();
  for (double v : pnl) out.push_back({{"netPnl", v}, {"pnl", 0.0}});
  return out;
}

TEST(Resampling, BoundsAndRefusals) {
  const std::string too_many = "Trade resampling exceeds two million draws; reduce bootstrapSamples.";
  const std::string not_finite = "Resampling requires finite net P&L and positive initial capital.";
  const Json one = trades_of({5.0});
  // With a single trade every draw takes it, so all 2000 samples end at 105 and every quantile is
  // the same.
  const Json report = bootstrap_trades(one, 100.0, 2000, 1);
  EXPECT_EQ(report["status"], "ready");
  EXPECT_EQ(report["samples"], 2000);
  EXPECT_EQ(report["returnPct"]["p05"], (105.0 / 100.0 - 1.0) * 100.0);
  EXPECT_EQ(report["returnPct"]["p05"], report["returnPct"]["p95"]);
  // Draws are trades times samples. 1001 * 2000 = 2002000 is over the bound, while 1000 * 2000 is
  // exactly two million and still accepted.
  EXPECT_EQ(refusal([] { bootstrap_trades(trades_of(std::vector<double>(1001, 1.0)), 100.0, 2000, 1); }), too_many);
  EXPECT_NO_THROW(bootstrap_trades(trades_of(std::vector<double>(1000, 1.0)), 100.0, 2000, 1));
  // The bound on trades holds even when nothing would be drawn, and comes first.
  Json many = trades_of(std::vector<double>(10001, 1.0));
  // The infinite value would be refused by itself with the other message, so getting `too_many`
  // shows that the size is checked first.
  many[0]["netPnl"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(refusal([&] { bootstrap_trades(many, 100.0, 0, 1); }), too_many);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // No samples are asked for, yet the values are still checked. The valid `pnl` beside a bad
  // `netPnl` does not step in, not even for null: the presence of the key decides.
  for (const Json& bad : {Json(nan), Json(inf), Json(true), Json("5"), Json(nullptr)}) {
    EXPECT_EQ(refusal([&] { bootstrap_trades(Json::array({{{"netPnl", bad}, {"pnl", 1.0}}}), 100.0, 0, 1); }),
              not_finite)
        << write_json(bad, {.non_finite = NonFinite::Names});
  }
  EXPECT_EQ(refusal([] { bootstrap_trades(Json::array({Json::object()}), 100.0, 10, 1); }), not_finite);
  for (double capital : {0.0, -1.0, nan, inf}) {
    EXPECT_EQ(refusal([&] { bootstrap_trades(one, capital, 10, 1); }), not_finite) << capital;
  }

  const std::string unavailable_prefix =
      R"({"profile":"iid-net-trade-cash-bootstrap-1","status":"unavailable",)";
  const std::string assumptions =
      R"("assumptions":"IID net-trade cash resampling with replacement, fixed initial capital, no compounding/)"
      R"(re-sizing, no serial dependence or new fee model. Simulated uncertainty is not a forecast."})";
  // Without trades there is nothing to draw from, so the report is unavailable and says 0 samples
  // although 200 were asked for. This is an answer, not a refusal.
  EXPECT_EQ(write_json(bootstrap_trades(Json::array(), 100.0, 200, 7)),
            unavailable_prefix + R"("trades":0,"samples":0,"seed":7,)" + assumptions);
  EXPECT_EQ(write_json(bootstrap_trades(one, 100.0, 0, 7)),
            unavailable_prefix + R"("trades":1,"samples":0,"seed":7,)" + assumptions);
}

TEST(Resampling, PnlWithoutNetPnlAndDrawdowns) {
  // `pnl` stands in only where there is no `netPnl` key.
  const Json gross = Json::array({{{"pnl", 4.0}}});
  EXPECT_EQ(bootstrap_trades(gross, 100.0, 3, 1)["returnPct"]["p50"], (104.0 / 100.0 - 1.0) * 100.0);

  // Rising cash never falls below its peak.
  const Json rising = bootstrap_trades(trades_of({1.0, 2.0, 3.0}), 100.0, 50, 3);
  EXPECT_EQ(write_json(rising["maxDrawdownPct"]), R"({"p05":0.0,"p50":0.0,"p95":0.0})");
  EXPECT_EQ(rising["endingCapitalNonpositiveFraction"], 0.0);

  const Json ruin = bootstrap_trades(trades_of({-80.0, -150.0}), 100.0, 40, 3);
  // Each sample draws as many trades as there are, here two. Even the mildest pair loses 2 * 80 =
  // 160 of the 100 in capital, so every sample ends below zero and the fall from the peak exceeds
  // 100 percent.
  EXPECT_EQ(ruin["endingCapitalNonpositiveFraction"], 1.0);
  EXPECT_GE(ruin["maxDrawdownPct"]["p05"].get<double>(), 100.0);

  // One trade of -50 on 100: cash 50 from a peak of 100.
  EXPECT_EQ(bootstrap_trades(trades_of({-50.0}), 100.0, 1, 1)["maxDrawdownPct"]["p50"], 50.0);
}

TEST(Resampling, LowerNearestRankQuantiles) {
  // Returns of 200 samples, recomputed here from the same draws; the trades are
  // spread so that neighbouring ranks differ.
  std::vector<double> pnl;
  // Signs alternate and sizes grow with the square root, starting at about 7.07 and -6.93, so sums
  // of different draws seldom coincide.
  for (int i = 0; i < 20; ++i) pnl.push_back(std::sqrt(i + 2.0) * (i % 2 == 0 ? 5.0 : -4.0));
  const std::uint64_t seed = 109;
  ReferenceTwister generator(seed);
  std::vector<double> returns;
  // The draws must be consumed in the same order as in the code under test: sample by sample, one
  // draw per trade. Any extra or reordered draw shifts all that follow, and the exact comparisons
  // below fail.
  for (int s = 0; s < 200; ++s) {
    double cash = 1000.0;
    for (std::size_t d = 0; d < pnl.size(); ++d) cash += pnl[generator.below(20)];
    returns.push_back((cash / 1000.0 - 1.0) * 100.0);
  }
  std::sort(returns.begin(), returns.end());
  // If these neighbours were equal, a rank that is off by one would go unnoticed. The ASSERT
  // guards the choice of seed and trades.
  ASSERT_NE(returns[9], returns[10]);
  ASSERT_NE(returns[189], returns[190]);
  const Json report = bootstrap_trades(trades_of(pnl), 1000.0, 200, seed);
  // The 5 percent quantile is the 10th of 200 sorted values, index 200 * 0.05 - 1 = 9. In the same
  // way the others are at 99 and 189. They are actual samples, not interpolated between two ranks.
  EXPECT_EQ(report["returnPct"]["p05"], returns[9]);
  EXPECT_EQ(report["returnPct"]["p50"], returns[99]);
  EXPECT_EQ(report["returnPct"]["p95"], returns[189]);
  EXPECT_EQ(report["trades"], 20);
  EXPECT_EQ(report["seed"], seed);
  EXPECT_TRUE(report["numericalContract"].get<std::string>().starts_with("MT19937"));
  // The same seed gives an identical report, while the next seed changes the returns.
  EXPECT_EQ(bootstrap_trades(trades_of(pnl), 1000.0, 200, seed), report);
  EXPECT_NE(bootstrap_trades(trades_of(pnl), 1000.0, 200, seed + 1)["returnPct"], report["returnPct"]);
}

// A type of its own, unrelated to the standard exceptions, so that catching it proves the
// callback's own exception came through.
struct Stop {};

TEST(Resampling, CancellationEverySixteenSamples) {
  int calls = 0;
  auto count = [&] { ++calls; };
  bootstrap_trades(trades_of({1.0, -1.0}), 100.0, 33, 1, count);
  EXPECT_EQ(calls, 3);  // before samples 0, 16 and 32

  calls = 0;
  // The throw happens at the second call, before sample 16, so the run is broken off partway. The
  // count staying at 2 shows that the callback is not called again afterwards.
  auto stop_second = [&] {
    if (++calls == 2) throw Stop{};
  };
  EXPECT_THROW(bootstrap_trades(trades_of({1.0, -1.0}), 100.0, 33, 1, stop_second), Stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vexlo::research

// A sweep row whose score reads as NaN ranks after every numeric score.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runner/sweep.h"

namespace vexlo::runner {
namespace {

using ::testing::ElementsAre;

Json row(const char* key, Json pct, double pnl) {
  return Json{{"runKey", key}, {"metrics", Json{{"totalPnlPct", std::move(pct)}, {"totalPnl", pnl}}}};
}

std::vector<std::string> keys(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r["runKey"]);
  return out;
}

TEST(SweepRanking, ANaNScoreRanksAfterEveryNumericScore) {
  for (const Json& nan : {Json(std::numeric_limits<double>::quiet_NaN()), Json("nan")}) {
    SCOPED_TRACE(nan.dump());
    // The NaN row comes first and has the best totalPnl.
    std::vector<Json> rows = {row("n", nan, 9), row("a", 5, 1), row("low", -1e308, 2), row("b", 12.5, 3)};
    const Ranking ranked = rank_results(rows, 10);
    EXPECT_THAT(keys(ranked.by_pnl), ElementsAre("b", "a", "low", "n"));
    EXPECT_THAT(keys(ranked.by_roi), ElementsAre("n", "b", "low", "a"));
    EXPECT_THAT(keys(ranked.merged), ElementsAre("b", "a", "low", "n"));

    // Cut to two rows a ranking, the NaN row reaches the merged list only from by_roi.
    std::vector<Json> again = {row("n", nan, 9), row("a", 5, 1), row("low", -1e308, 2), row("b", 12.5, 3)};
    const Ranking capped = rank_results(again, 2);
    EXPECT_THAT(keys(capped.by_pnl), ElementsAre("b", "a"));
    EXPECT_THAT(keys(capped.merged), ElementsAre("b", "a", "n"));
  }
}

}  // namespace
}  // namespace vexlo::runner

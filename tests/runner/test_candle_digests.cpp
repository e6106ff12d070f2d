// The kept candle digests: what a run takes for its candles is always their
// data digest, whether written now or kept from a run over the same candles.
#include <gtest/gtest.h>

#include <string>

#include "common/canonical.h"
#include "runner/candle_digests.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

Json with_final(Json rows) {
  for (Json& row : rows) row["final"] = true;
  return rows;
}

TEST(CandleDigests, TheDigestIsTheRowsDigestWrittenOnceForTheSameCandles) {
  for (const bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "rows with a final flag" : "plain rows");
    const Json rows = flagged ? with_final(testing::hourly_candles(300, 3)) : testing::hourly_candles(300, 3);
    CandleDigests digests;
    PendingCandleDigest first = digests.begin(rows);
    EXPECT_TRUE(first.known().empty());
    EXPECT_EQ(first.take(), digest(rows));
    // The same candles in another list: known before the run.
    const Json again = parse_json(write_json(rows));
    PendingCandleDigest second = digests.begin(again);
    EXPECT_EQ(second.known(), digest(rows));
    EXPECT_EQ(second.take(), digest(rows));
  }
}

// A run lends its rows to the worker body (a move) while their digest is written.
TEST(CandleDigests, RowsLentAwayWhileTheDigestIsWrittenGiveTheSameDigest) {
  for (const bool flagged : {false, true}) {
    Json rows = flagged ? with_final(testing::hourly_candles(3000, 9)) : testing::hourly_candles(3000, 9);
    const std::string expected = digest(rows);
    CandleDigests digests;
    PendingCandleDigest pending = digests.begin(rows);
    Json body = Json::object();
    body["candles"] = std::move(rows);
    rows = std::move(body["candles"]);
    EXPECT_EQ(pending.take(), expected);
  }
}

TEST(CandleDigests, AnyChangedRecordOrFlagIsWrittenAfresh) {
  const Json rows = with_final(testing::hourly_candles(200, 7));
  CandleDigests digests;
  digests.begin(rows).take();
  Json price = rows;
  price[150]["close"] = std::nextafter(price[150]["close"].get<double>(), 1e9);
  Json flag = rows;
  flag[3]["final"] = false;
  Json shorter = rows;
  shorter.erase(shorter.size() - 1);
  for (const Json* changed : {&price, &flag, &shorter}) {
    PendingCandleDigest pending = digests.begin(*changed);
    EXPECT_TRUE(pending.known().empty());
    EXPECT_EQ(pending.take(), digest(*changed));
  }
}

TEST(CandleDigests, RowsOfAnotherShapeAreLeftToTheirReaders) {
  Json integer_price = testing::hourly_candles(20);
  integer_price[4]["open"] = 100;
  Json extra = testing::hourly_candles(20);
  extra[0]["partial"] = false;
  Json reordered = Json::array();
  for (const Json& row : testing::hourly_candles(20)) {
    reordered.push_back(Json{{"open", row["open"]}, {"time", row["time"]}, {"high", row["high"]},
                             {"low", row["low"]}, {"close", row["close"]}, {"volume", row["volume"]}});
  }
  CandleDigests digests;
  for (const Json* rows : {&integer_price, &extra, &reordered}) {
    EXPECT_FALSE(candle_records(*rows).has_value());
    EXPECT_EQ(digests.begin(*rows).take(), "");
  }
}

}  // namespace
}  // namespace vexlo::runner

// The kept candle digests: what a run takes for its candles is always their
// data digest, whether written now or kept from a run over the same candles.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "common/canonical.h"
#include "runner/candle_digests.h"
#include "runner_support.h"
#include "worker/host/transport.h"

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

std::string replayed(const worker::EncodedMember& member) {
  std::string text;
  auto append = [&text](std::string_view piece) { text.append(piece); };
  member.replay(append);
  return text;
}

// The worker encoding of a kept run's candles is made once and sent again for
// the same candles; it is the text the transport writes for them in place.
TEST(CandleDigests, TheWorkerEncodingIsKeptWithTheDigest) {
  const Json rows = testing::hourly_candles(5000, 4);  // long enough to be encoded on several threads
  std::string in_place;
  auto append = [&in_place](std::string_view piece) { in_place.append(piece); };
  worker::json_parts(rows, append);
  CandleDigests digests;
  PendingCandleDigest first = digests.begin(rows);
  const std::shared_ptr<const worker::EncodedMember> encoded = first.encoding(rows);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(replayed(*encoded), in_place);
  first.take();
  const Json again = parse_json(write_json(rows));
  EXPECT_EQ(digests.begin(again).encoding(again), encoded);

  // A digest kept without an encoding takes one on the next run.
  CandleDigests bare;
  bare.begin(rows).take();
  PendingCandleDigest known = bare.begin(rows);
  ASSERT_FALSE(known.known().empty());
  const auto later = known.encoding(rows);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(bare.begin(rows).encoding(rows), later);

  // None for rows that are not kept, or that the transport refuses.
  Json extra = rows;
  extra[0]["partial"] = false;
  EXPECT_EQ(digests.begin(extra).encoding(extra), nullptr);
  Json missing = rows;
  missing[7]["close"] = std::nan("");
  EXPECT_EQ(digests.begin(missing).encoding(missing), nullptr);
}

}  // namespace
}  // namespace vexlo::runner

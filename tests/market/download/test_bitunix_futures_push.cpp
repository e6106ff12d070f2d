/*
 * Feeds hand-built kline and trade messages to one stateful decoder and checks which candle
 * records come out. A kline snapshot opens or updates the current bar; trades then move its close
 * and widen its high and low, but do nothing before a first snapshot. The messages in a test
 * depend on those before them, since the decoder remembers the last times, volume and prices, so
 * their order matters. Refused messages throw InvalidInputError, while messages that add nothing
 * return an empty list.
 */
#include "market/download/bitunix_futures_push.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t MINUTE = 60'000;
// The start of a minute, 2023-11-14T22:14:00Z; the remainder taken off is zero here, and keeps the
// value aligned if the base number changes. The literal ISO times in the trade test fall in this
// minute.
constexpr std::int64_t BITUNIX_FUTURES_PUSH_BAR = 1'700'000'040'000 - 1'700'000'040'000 % MINUTE;

// The canonical form keeps the reported high and low as providerHigh and providerLow, then widens
// high and low to take in open and close. Close 13 with a reported high of 12 gives high 13 and
// providerHigh 12.
FuturesCandles decoder() {
  PushServices s;
  s.canonical_candle = [](const Json& row) {
    Json out = row;
    const double o = row["open"].get<double>(), c = row["close"].get<double>();
    out["providerHigh"] = row["high"];
    out["providerLow"] = row["low"];
    out["high"] = std::max({o, c, row["high"].get<double>()});
    out["low"] = std::min({o, c, row["low"].get<double>()});
    return out;
  };
  s.validate_row = [](const Json& row, std::int64_t) {
    Json out = row;
    out["volumeUnit"] = "provider-native";
    return out;
  };
  return FuturesCandles({"bitunix", "futures", "BTCUSDT", "1m", MINUTE}, s);
}

// The open travels as text and the other prices as numbers, so both encodings are decoded in each
// snapshot.
Json kline(std::int64_t ts, double open, double high, double low, double close, double volume) {
  return Json{{"ch", "market_kline_1min"},
              {"symbol", "BTCUSDT"},
              {"ts", ts},
              {"data", {{"o", std::to_string(open)}, {"h", high}, {"l", low}, {"c", close}, {"b", volume}, {"q", 1}}}};
}

// The list is passed on as it stands, which lets a test send null, a number or text in its place.
Json trades(std::int64_t ts, const Json& list) {
  return Json{{"ch", "trade"}, {"symbol", "BTCUSDT"}, {"ts", ts}, {"data", list}};
}

TEST(FuturesCandles, SnapshotsAndTheBoundaryRule) {
  auto d = decoder();
  EXPECT_EQ(d.subscribe(), parse_json(R"({"op":"subscribe","args":[{"symbol":"BTCUSDT","ch":"market_kline_1min"},)"
                                      R"({"symbol":"BTCUSDT","ch":"trade"}]})"));
  const auto first = d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + 1000, 10, 12, 9, 11, 5));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["time"], BITUNIX_FUTURES_PUSH_BAR);
  EXPECT_EQ(first[0]["finality"], "provider-unconfirmed");
  EXPECT_EQ(first[0]["source"], "bitunix-futures-public-kline");
  EXPECT_EQ(first[0]["eventTime"], BITUNIX_FUTURES_PUSH_BAR + 1000);
  EXPECT_EQ(first[0]["partial"], false);
  EXPECT_TRUE(d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + 1000, 10, 13, 9, 11, 6)).empty());  // same ts
  // The old bar's closing values under the new interval's time are dropped.
  EXPECT_TRUE(d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + MINUTE + 10, 10, 12, 9, 11, 5)).empty());
  // This time is earlier than that of the message just dropped, so a dropped message must not
  // advance the decoder's clock.
  const auto still = d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + 2000, 10, 12.5, 9, 11.5, 6));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["time"], BITUNIX_FUTURES_PUSH_BAR);
  EXPECT_EQ(still[0]["volume"], 6.0);
  // A lower volume marks the reset of a new bar.
  const auto next = d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + MINUTE + 20, 10, 12.5, 9, 11.5, 1));
  // Volume fell from 6 to 1, so the message counts for the new minute although its prices repeat
  // the old bar's.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["time"], BITUNIX_FUTURES_PUSH_BAR + MINUTE);

  // The bad times are refused for the subscribed symbol and channel alone. With another symbol or
  // channel the same message is passed over, so that filter comes before the time check.
  for (const Json& ts : {Json(true), Json(0), Json(1.5), Json("5"), Json(nullptr)}) {
    Json m = kline(BITUNIX_FUTURES_PUSH_BAR, 1, 1, 1, 1, 1);
    m["ts"] = ts;
    EXPECT_THROW(d.decode(m), InvalidInputError) << ts.dump();
    m["symbol"] = "ETHUSDT";
    EXPECT_TRUE(d.decode(m).empty());
    m["symbol"] = "BTCUSDT";
    m["ch"] = "market_kline_5min";
    EXPECT_TRUE(d.decode(m).empty());
  }
  // Five minutes ahead on purpose: if a refused message moved the state, the snapshot at the end
  // of the test would be out of date and yield nothing.
  Json no_data = kline(BITUNIX_FUTURES_PUSH_BAR + 5 * MINUTE, 1, 1, 1, 1, 1);
  no_data["data"] = Json::array();
  EXPECT_THROW(d.decode(no_data), InvalidInputError);
  no_data["data"] = {{"o", 1}, {"h", 1}, {"l", 1}, {"c", "x"}, {"b", 1}};
  EXPECT_THROW(d.decode(no_data), InvalidInputError);
  // Refusals changed nothing: the next snapshot of the current bar still merges.
  EXPECT_EQ(d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + MINUTE + 30, 10, 12.5, 9, 11.5, 2)).at(0)["time"], BITUNIX_FUTURES_PUSH_BAR + MINUTE);
}

TEST(FuturesCandles, TradesMoveTheOpenBar) {
  auto d = decoder();
  const Json in_bar = Json::array({{{"t", BITUNIX_FUTURES_PUSH_BAR + 5000}, {"p", "11.5"}, {"v", "1"}}});
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 6000, in_bar)).empty());  // no snapshot yet
  d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + 10'000, 10, 12, 9, 11, 5));
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 10'000, in_bar)).empty());  // not after the last price
  // The bar's end is exclusive. A trade at exactly BITUNIX_FUTURES_PUSH_BAR + MINUTE belongs to
  // the next bar, so its price of 20 does not touch this one.
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 11'000, Json::array({{{"t", BITUNIX_FUTURES_PUSH_BAR + MINUTE}, {"p", 20}, {"v", 1}}}))).empty());

  // The first trade is at offset 11,900 ms and the second at 11,500 ms, so the close is 13 by time
  // and not by place in the list. The zero price and the time without a zone are skipped without
  // refusing the message; otherwise 99 would become the high.
  const auto moved = d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 12'000, Json::array({{{"t", "2023-11-14T22:14:11.900Z"}, {"p", 13}, {"v", 1}},
                                                                {{"t", BITUNIX_FUTURES_PUSH_BAR + 11'500}, {"p", 12.5}, {"v", 1}},
                                                                {{"t", BITUNIX_FUTURES_PUSH_BAR + 11'500}, {"p", 0}, {"v", 1}},
                                                                {{"t", "2023-11-14T22:14:11"}, {"p", 99}, {"v", 1}}})));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["close"], 13.0);  // the newest trade
  EXPECT_EQ(moved[0]["high"], 13.0);
  EXPECT_EQ(moved[0]["source"], "bitunix-futures-public-kline+trades");
  EXPECT_EQ(moved[0]["eventTime"], BITUNIX_FUTURES_PUSH_BAR + 12'000);
  // The new high is the close, so the reported bounds still explain the record.
  EXPECT_EQ(moved[0]["providerHigh"], 12.0);

  // Older trades in a later message only widen the bounds.
  const auto widened = d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 13'000, Json::array({{{"t", BITUNIX_FUTURES_PUSH_BAR + 2000}, {"p", 14}, {"v", 1}}})));
  ASSERT_EQ(widened.size(), 1u);
  EXPECT_EQ(widened[0]["high"], 14.0);
  EXPECT_EQ(widened[0]["close"], 13.0);
  // The event time stays at 12,000 although the message says 13,000, because the close did not
  // move.
  EXPECT_EQ(widened[0]["eventTime"], BITUNIX_FUTURES_PUSH_BAR + 12'000);
  // The high rose above the reported bound and the close: both bounds are cleared.
  EXPECT_EQ(widened[0]["providerHigh"], nullptr);
  EXPECT_EQ(widened[0]["providerLow"], nullptr);
  // A price of 12 lies inside the current 9 to 14 and is older than the close, so nothing changes
  // and no record is sent.
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 14'000, Json::array({{{"t", BITUNIX_FUTURES_PUSH_BAR + 2000}, {"p", 12}, {"v", 1}}}))).empty());

  // A snapshot published before the latest trade keeps the trade's close.
  const auto merged = d.decode(kline(BITUNIX_FUTURES_PUSH_BAR + 11'000, 10, 12, 8, 11, 7));
  // The snapshot at 11,000 is newer than the last one at 10,000, so its low and volume count, but
  // older than the trade at 11,900, so its close of 11 does not.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["close"], 13.0);
  EXPECT_EQ(merged[0]["low"], 8.0);
  EXPECT_EQ(merged[0]["volume"], 7.0);
  EXPECT_EQ(merged[0]["source"], "bitunix-futures-public-kline+trades");
  EXPECT_EQ(merged[0]["eventTime"], BITUNIX_FUTURES_PUSH_BAR + 12'000);

  EXPECT_THROW(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 20'000, nullptr)), InvalidInputError);
  EXPECT_THROW(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 20'000, 5)), InvalidInputError);
  // Text and an empty object give no trades, unlike the null and the number above, which are
  // refused.
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 20'000, "text")).empty());
  EXPECT_TRUE(d.decode(trades(BITUNIX_FUTURES_PUSH_BAR + 20'000, Json::object())).empty());
}

}  // namespace
}  // namespace vexlo::market::download

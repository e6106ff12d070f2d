/*
 * Encodes protobuf frames by hand and checks how the spot decoder turns them into candle records.
 * The helpers nest from the inside out: varints make fields, fields make a kline, the kline sits
 * in an item, and items repeat in a frame. The decoder keeps the current bar between frames and
 * reports it as final once a later bar arrives. Frames for other subscriptions give an empty list,
 * and malformed ones throw with a fixed message that the tests compare word for word.
 */
#include "market/download/bitunix_spot_push.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vexlo::market::download {
namespace {

constexpr std::int64_t BITUNIX_SPOT_PUSH_MINUTE = 60'000;
// 2023-11-14T22:13:20Z
constexpr std::int64_t T0 = 1'700'000'000'000 - 1'700'000'000'000 % BITUNIX_SPOT_PUSH_MINUTE;

// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still gives one byte.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The key is the field number shifted by three plus wire type 2, length-delimited. Field 18 gives
// 146, which itself needs two bytes, so the key must go through varint as well.
std::string bytes_field(std::uint64_t number, const std::string& value) {
  return varint((number << 3) | 2) + varint(value.size()) + value;
}
std::string varint_field(std::uint64_t number, std::uint64_t value) { return varint(number << 3) + varint(value); }

// Meant for times from 1970 on: a negative ms would give a negative remainder in the milliseconds
// field.
std::string iso(std::int64_t ms) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[80];  // room for any int the fields may hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// The defaults describe an item the decoder accepts, so a test sets just the part it wants to be
// wrong. Brace lists such as {seconds, event, 99} fill the members in order, so reordering them
// changes the tests.
struct Item {
  std::uint64_t open_seconds;
  std::string event;
  double close = 10;
  std::string symbol = "BTCUSDT";
  std::string channel = "spot_btcusdt_market_kline_1min";
  std::uint64_t type = 3;
};

std::string item_bytes(const Item& i) {
  const std::string kline = bytes_field(1, i.event) + bytes_field(2, i.symbol) + varint_field(3, i.open_seconds) +
                            bytes_field(4, "10") + bytes_field(5, std::to_string(i.close)) + bytes_field(6, "12") +
                            bytes_field(7, "9") + bytes_field(8, "1.5");
  return varint_field(1, i.type) + bytes_field(4, i.channel) + bytes_field(18, kline);
}

std::string frame(const std::vector<Item>& items, const std::string& event = "push") {
  std::string out = bytes_field(2, event);
  for (const Item& i : items) out += bytes_field(11, item_bytes(i));
  return out;
}

// Finality here depends on the now passed in: a bar is final once its open time plus one minute is
// not after now.
SpotCandles bitunix_spot_push_decoder() {
  PushServices s;
  s.canonical_candle = [](const Json& row) { return row; };
  s.validate_row = [](const Json& row, std::int64_t now) {
    Json out = row;
    out["final"] = row["time"].get<std::int64_t>() + BITUNIX_SPOT_PUSH_MINUTE <= now;
    out["finality"] = "interval-clock";
    return out;
  };
  return SpotCandles({"bitunix", "spot", "BTCUSDT", "1m", BITUNIX_SPOT_PUSH_MINUTE}, s);
}

std::string refusal(SpotCandles& d, const std::string& bytes) {
  try {
    d.decode(bytes);
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "accepted";
}

// Fractions are cut, not rounded, so 1.9999 s gives 1,999 ms. An offset is subtracted:
// 06:13:20+08:00 is 22:13:20Z the day before. A time without a zone gives nullopt, whereas text
// that is no valid date throws.
TEST(IsoInstant, Forms) {
  EXPECT_EQ(parse_iso_instant_ms("1970-01-01T00:00:01.9999Z"), 1999);
  EXPECT_EQ(parse_iso_instant_ms("2023-11-14T22:13:20Z"), 1'700'000'000'000);
  EXPECT_EQ(parse_iso_instant_ms("2023-11-15T06:13:20+08:00"), 1'700'000'000'000);
  EXPECT_EQ(parse_iso_instant_ms("2023-11-14T22:13:20"), std::nullopt);
  EXPECT_THROW(parse_iso_instant_ms("yesterday"), InvalidInputError);
  EXPECT_THROW(parse_iso_instant_ms("2023-13-14T22:13:20Z"), InvalidInputError);
}

TEST(SpotCandles, ClosesABarWhenALaterOneArrives) {
  auto d = bitunix_spot_push_decoder();
  EXPECT_EQ(d.subscribe(), (Json{{"event", "sub"}, {"channel", "spot_btcusdt_market_kline_1min"}}));
  EXPECT_EQ(SpotCandles::heartbeat(1700000000.9), (Json{{"event", "ping"}, {"ping", 1700000000}}));
  const auto seconds = static_cast<std::uint64_t>(T0 / 1000);
  auto first = d.decode(frame({{seconds, iso(T0 + 1000)}}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["time"], T0);
  // The bar is from 2023, so a wall clock would make it final; the now given to validate_row must
  // come from elsewhere than the current time.
  EXPECT_EQ(first[0]["final"], false);
  EXPECT_EQ(first[0]["finality"], "interval-clock");
  // An older or equal event is skipped.
  EXPECT_TRUE(d.decode(frame({{seconds, iso(T0 + 1000), 99}})).empty());
  const auto next = d.decode(frame({{seconds + 60, iso(T0 + BITUNIX_SPOT_PUSH_MINUTE + 5)}}));
  // One item in, two records out: the old bar first, closed by its successor, then the new one
  // still open.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["time"], T0);
  EXPECT_EQ(next[0]["final"], true);
  EXPECT_EQ(next[0]["finality"], "successor-event");
  EXPECT_EQ(next[1]["time"], T0 + BITUNIX_SPOT_PUSH_MINUTE);
  EXPECT_EQ(next[1]["final"], false);
}

TEST(SpotCandles, ItemsPassedOverOrRefused) {
  const auto seconds = static_cast<std::uint64_t>(T0 / 1000);
  struct Case {
    const char* name;
    std::string frame;
    std::string outcome;  // "empty", "accepted" or the error
  };
  Item other_symbol{seconds, iso(T0)};
  other_symbol.symbol = "ETHUSDT";
  Item other_channel{seconds, iso(T0)};
  other_channel.channel = "spot_btcusdt_market_kline_5min";
  Item other_type{seconds, iso(T0)};
  other_type.type = 2;
  // For a bar opening at T0, an event at T0 + 1 minute is late and passed over, while T0 - 1 ms
  // and T0 + 2 minutes are refused as a mismatch. In the plain text case the leading brace is byte
  // 0x7B, whose low three bits give wire type 3, which the decoder does not support.
  const std::vector<Case> cases = {
      {"not a push", frame({{seconds, iso(T0)}}, "pong"), "empty"},
      {"another symbol", frame({other_symbol}), "empty"},
      {"another channel", frame({other_channel}), "empty"},
      {"another item type", frame({other_type}), "empty"},
      {"arrived after its bar", frame({{seconds, iso(T0 + BITUNIX_SPOT_PUSH_MINUTE)}}), "empty"},
      {"event before the bar", frame({{seconds, iso(T0 - 1)}}), "Public candle/event interval mismatch"},
      {"event two bars on", frame({{seconds, iso(T0 + 2 * BITUNIX_SPOT_PUSH_MINUTE)}}), "Public candle/event interval mismatch"},
      {"no zone", frame({{seconds, "2023-11-14T22:13:20"}}), "Missing public event timezone"},
      {"open time 2^31", frame({{2'147'483'648, iso(T0)}}), "Invalid public candle time"},
      {"open time 0", frame({{0, iso(T0)}}), "Invalid public candle time"},
      {"item not bytes", bytes_field(2, "push") + varint_field(11, 5), "Invalid public market item"},
      {"event given twice", bytes_field(2, "push") + bytes_field(2, "push"), "Invalid public candle field"},
      {"plain text", "{\"event\":\"pong\"}", "Unsupported public protobuf wire type"},
  };
  for (const Case& c : cases) {
    // A new decoder per case, so no bar or event time carries over from the case before.
    auto d = bitunix_spot_push_decoder();
    std::string outcome;
    try {
      outcome = d.decode(c.frame).empty() ? "empty" : "accepted";
    } catch (const InvalidInputError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // A fault anywhere in a frame delivers none of its records.
  auto d = bitunix_spot_push_decoder();
  // The first item is valid alone. The second opens at T0 + 120 s with an event at T0 + 60 s,
  // before its own bar, and this makes the whole frame throw.
  EXPECT_EQ(refusal(d, frame({{seconds, iso(T0)}, {seconds + 120, iso(T0 + BITUNIX_SPOT_PUSH_MINUTE)}})), "Public candle/event interval mismatch");
  EXPECT_THROW(SpotCandles({"bitunix", "futures", "BTCUSDT", "1m", BITUNIX_SPOT_PUSH_MINUTE}, {}), InvalidInputError);
  EXPECT_THROW(SpotCandles({"bitunix", "spot", "BTCUSDT", "3m", 3 * BITUNIX_SPOT_PUSH_MINUTE}, {}), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::market::download

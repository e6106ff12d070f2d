/*
 * Checks both ends of a byte protocol that carries JSON between a parent process and its worker
 * child. On the sending side a value is cut into text pieces, directly or replayed from a member
 * encoded beforehand, and the tests compare the piece boundaries as well as the joined bytes. On
 * the reading side the strict reader, the reader fed a growing prefix and the summary reader are
 * each held to a slower reference built here, refusals included. Last come the frames themselves,
 * sent through real pipes: the child's checks of its input, oversize frames and the error payload.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/json_big_integers.h"
#include "oxle/core/errors.h"
#include "worker/host/protocol.h"
#include "worker/host/transport.h"

namespace vexlo::worker {
namespace {

// Copies each piece as it is handed over, so a test can check where the text was cut and not just
// what it adds up to.
std::vector<std::string> pieces_of(const Json& value) {
  std::vector<std::string> pieces;
  auto sink = [&](std::string_view piece) { pieces.emplace_back(piece); };
  json_parts(value, sink);
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Pieces produced before the refusal are thrown away; just the message counts. Another exception
// type is not caught and fails the test.
std::string refusal_of(const Json& value) {
  try {
    pieces_of(value);
  } catch (const InvalidInputError& error) {
    return error.what();
  }
  return "(none)";
}

TEST(JsonParts, LongTextsGoInRunsOfCodePoints) {
  // 10000 = 4096 + 4096 + 1808, and the two quotes are pieces of their own, which makes five.
  const std::vector<std::string> ascii = pieces_of(Json(std::string(10000, 'a')));
  ASSERT_EQ(ascii.size(), 5u);
  EXPECT_EQ(ascii[0], "\"");
  EXPECT_EQ(ascii[1].size(), 4096u);
  EXPECT_EQ(ascii[2].size(), 4096u);
  EXPECT_EQ(ascii[3].size(), 1808u);
  EXPECT_EQ(ascii[4], "\"");
  // A character beyond the basic plane is counted once and never split.
  const std::string text = std::string(4095, 'b') + "\xF0\x9F\x98\x80" + "c";
  const std::vector<std::string> astral = pieces_of(Json(text));
  ASSERT_EQ(astral.size(), 4u);
  EXPECT_EQ(astral[1], std::string(4095, 'b') + "\\ud83d\\ude00");
  EXPECT_EQ(astral[2], "c");
  EXPECT_EQ(pieces_of(Json("")), (std::vector<std::string>{"\"", "\""}));
}

TEST(JsonParts, EscapesEverythingOutsidePrintableAscii) {
  // The edge of the printable range is tested from both sides: 0x7F is escaped although it is
  // ASCII, while "~" just below it is not.
  EXPECT_EQ(joined(pieces_of(Json("q\"b\\\b\f\n\r\t\x01\x7F~ \xC3\xA9"))),
            R"("q\"b\\\b\f\n\r\t\u0001\u007f~ \u00e9")");
}

TEST(JsonParts, SmallFlatObjectsAreOnePieceWithTheGeneralBytes) {
  // Covers the kinds of value a flat object may hold, so that the one-piece path is checked
  // against fixed bytes for each.
  const Json small = {{"a", 1}, {"b", 0.5}, {"c", "x\xC3\xA9"}, {"d", nullptr}, {"e", true}, {"f", -2}, {"g", 1e21}};
  const std::vector<std::string> one = pieces_of(small);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], R"({"a":1,"b":0.5,"c":"x\u00e9","d":null,"e":true,"f":-2,"g":1e+21})");
  // Each of these takes the general path, member by member, to the same bytes
  // as the common writer gives.
  Json seventeen = Json::object();
  // Seventeen members, a key or a text of 129 characters, and a nested list are each enough on
  // their own to leave the one-piece path.
  for (int i = 0; i < 17; ++i) seventeen["k" + std::to_string(i)] = i;
  const Json long_key = {{std::string(129, 'k'), 1}};
  const Json long_text = {{"k", std::string(129, 'v')}};
  const Json nested = {{"k", Json::array({1})}};
  for (const Json& general : {seventeen, long_key, long_text, nested}) {
    const std::vector<std::string> pieces = pieces_of(general);
    EXPECT_GT(pieces.size(), 1u);
    // The number of pieces may differ between the two paths, but the bytes may not.
    EXPECT_EQ(joined(pieces), write_json(general, {.ensure_ascii = true}));
  }
  // 128 characters is still small.
  EXPECT_EQ(pieces_of(Json{{std::string(128, 'k'), std::string(128, 'v')}}).size(), 1u);
  EXPECT_EQ(joined(pieces_of(Json::object())), "{}");
}

TEST(JsonParts, NestingLimitAndFiniteNumbers) {
  // The n-th nested list sits at depth n under the top object's member.
  auto lists = [](int depth, Json inner) {
    Json v = std::move(inner);
    // The loop starts at 1, so depth 1 adds no wrapper and depth 128 puts 127 lists around the
    // inner one.
    for (int i = 1; i < depth; ++i) v = Json::array({v});
    return Json{{"m", v}};
  };
  EXPECT_EQ(refusal_of(lists(128, Json::array())), "(none)");
  EXPECT_EQ(refusal_of(lists(129, Json::array())), "Worker input exceeds JSON nesting limit128.");
  // The list itself is still at depth 128, but the number inside it is one level deeper and goes
  // over the limit, while the empty list above passed.
  EXPECT_EQ(refusal_of(lists(128, Json::array({1}))), "Worker input exceeds JSON nesting limit128.");
  // Each bad number is tried directly in a flat object and again inside a list, because those two
  // shapes are written by different paths.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(refusal_of(Json{{"a", bad}}), "Worker input requires finite JSON numbers.");
    EXPECT_EQ(refusal_of(Json{{"a", Json::array({bad})}}), "Worker input requires finite JSON numbers.");
  }
  EXPECT_EQ(refusal_of(Json::binary({1, 2})), "Worker input contains a non-JSON value (binary).");
}

// A member encoded once gives, in its request, the very pieces of the request
// encoded whole: the frames they are packed into cannot differ.
TEST(EncodedMember, ReplaysThePiecesOfTheWholeRequest) {
  // Forty flat rows give one piece each. The last row has a text longer than one run and breaks
  // into several, so the replay must keep the cuts inside a row too.
  Json rows = Json::array();
  for (int i = 0; i < 40; ++i) {
    rows.push_back(Json{{"time", 1000 * i}, {"open", 1.5 + i}, {"high", 2.25}, {"low", 0.1}, {"close", 1e-7 * i},
                        {"volume", 3}});
  }
  rows.push_back(Json{{"time", 1}, {"note", std::string(5000, 'x') + "\u00e9"}});
  const Json cfg{{"a", 1}, {"nested", Json{{"b", Json::array({1, 2})}}}};
  // The member is placed once at the front and once at the end, since the separators around it
  // differ between the two.
  for (const bool first : {true, false}) {
    Json whole = Json::object();
    // The hollow request holds null where the member belongs. That placeholder fixes the position
    // at which the encoded pieces are put in.
    Json hollow = Json::object();
    if (first) {
      whole["candles"] = rows;
      hollow["candles"] = nullptr;
    }
    whole["cfg"] = cfg;
    hollow["cfg"] = cfg;
    whole["flag"] = true;
    hollow["flag"] = true;
    if (!first) {
      whole["candles"] = rows;
      hollow["candles"] = nullptr;
    }
    const EncodedMember encoded("candles", rows);
    std::vector<std::string> replayed;
    auto sink = [&](std::string_view piece) { replayed.emplace_back(piece); };
    json_parts_with(hollow, encoded, sink);
    EXPECT_EQ(replayed, pieces_of(whole)) << first;
    // A request with nothing else structured: the hollow body alone would be one flat piece.
    Json small{{"candles", nullptr}, {"x", 1}};
    std::vector<std::string> alone;
    auto keep = [&](std::string_view piece) { alone.emplace_back(piece); };
    json_parts_with(small, encoded, keep);
    EXPECT_EQ(alone, pieces_of(Json{{"candles", rows}, {"x", 1}}));
  }
  // Encoding happens in the constructor, so a non-finite number is refused there and not at
  // replay.
  EXPECT_THROW(EncodedMember("candles", Json::array({Json{{"v", std::nan("")}}})), InvalidInputError);
  // A bare number is refused as a member value.
  EXPECT_THROW(EncodedMember("candles", Json(3)), InvalidInputError);
}

// Replays the member alone, without a request around it, so the result can be compared with
// pieces_of() of the same list.
std::vector<std::string> replayed_pieces(const EncodedMember& encoded) {
  std::vector<std::string> pieces;
  auto sink = [&](std::string_view piece) { pieces.emplace_back(piece); };
  encoded.replay(sink);
  return pieces;
}

// Builds the member just for its refusal; threads sets how many threads may share the encoding.
std::string encoding_refusal(const Json& value, unsigned threads) {
  try {
    const EncodedMember encoded("candles", value, threads);
  } catch (const InvalidInputError& error) {
    return error.what();
  }
  return "(none)";
}

TEST(EncodedMember, ThreadsGiveTheOnePassPiecesAndItsFirstRefusal) {
  // Lists on both sides of the threaded length, with rows that break into
  // several pieces (a long text) and a nested one, cut over a few threads.
  for (const std::size_t count : {PARALLEL_ELEMENTS - 1, PARALLEL_ELEMENTS, PARALLEL_ELEMENTS + 7}) {
    // One element below the threaded length, exactly at it, and seven above, where the list does
    // not divide evenly by two, three, four or seven threads for every length.
    Json rows = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      rows.push_back(Json{{"time", static_cast<std::int64_t>(i)}, {"close", 0.1 * static_cast<double>(i)}});
    }
    // An early row that gives several pieces, so a thread cannot assume one piece per row.
    rows[1] = Json{{"note", std::string(TEXT_RUN_CODE_POINTS + 5, 'y')}};
    // A nested row in the middle, near where two threads would divide the list.
    rows[count / 2] = Json{{"deep", Json::array({Json::array({1, 2}), Json::object()})}};
    const std::vector<std::string> serial = pieces_of(rows);
    for (const unsigned threads : {1U, 2U, 3U, 4U, 7U}) {
      const EncodedMember encoded("candles", rows, threads);
      EXPECT_EQ(replayed_pieces(encoded), serial) << count << " " << threads;
      // The byte count must be the sum of the piece lengths, however many threads did the
      // encoding.
      EXPECT_EQ(encoded.bytes(), joined(serial).size());
    }
    // Two refusals in different runs: the one earlier in the list is raised.
    Json refused = rows;
    // The bad number sits near the end and the deep list at a third of the length. With several
    // threads the later one may well be met first, yet the earlier must win.
    refused[count - 2] = Json{{"v", std::nan("")}};
    Json deep = Json::array();
    // Wraps a list MAX_JSON_DEPTH times, so together with the starting list it is one level too
    // deep in any position.
    for (std::size_t level = 0; level < MAX_JSON_DEPTH; ++level) deep = Json::array({deep});
    refused[count / 3] = deep;
    // The one-thread run gives the reference. Checking that it speaks of nesting proves that it
    // met the deep list and not the later number.
    const std::string first = encoding_refusal(refused, 1);
    EXPECT_THAT(first, ::testing::HasSubstr("nesting"));
    for (const unsigned threads : {2U, 4U}) EXPECT_EQ(encoding_refusal(refused, threads), first) << threads;
  }
}

// The value with the kind of every number spelled out: unsigned, signed and
// float numbers of one value compare equal as Json.
std::string typed(const Json& value) {
  // A plain comparison would let a reader turn 1 into 1.0 unnoticed. Here 3 read as unsigned gives
  // "u3", -2 gives "i-2" and 2.5 gives "f2.5".
  switch (value.type()) {
    case Json::value_t::number_unsigned: return "u" + write_json(value);
    case Json::value_t::number_integer: return "i" + write_json(value);
    case Json::value_t::number_float: return "f" + write_json(value);
    case Json::value_t::array: {
      std::string out = "[";
      // Each element is followed by a comma, the last one too. Both sides of a comparison are
      // built this way, so it does no harm.
      for (const Json& element : value) out += typed(element) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) out += key + ":" + typed(member) + ",";
      return out + "}";
    }
    // Texts, booleans, null and whole numbers past 64 bits have no second kind to tell apart here,
    // so their written form is enough.
    default: return write_json(value);
  }
}

// The general reader's answer (or refusal) for a text, as strict_loads gave it
// before its fast path for the parent's candle rows.
std::string general_answer(std::string_view text) {
  try {
    // NaN literals and overflowing numbers are let through as non-finite values on purpose; the
    // walk below then finds both in one place.
    Json value = parse_json_exact_integers(text, JsonReadOptions{.max_depth = READ_DEPTH, .non_finite_literals = true,
                                                                 .overflow_to_infinity = true});
    // A stack of pointers into value, which must not change during the walk. The order of visits
    // does not matter, because any non-finite number gives the same answer.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
      const Json* at = pending.back();
      pending.pop_back();
      if (at->is_number_float() && !std::isfinite(at->get<double>())) return "refused: non-finite";
      if (at->is_structured()) {
        for (const Json& child : *at) pending.push_back(&child);
      }
    }
    return typed(value);
  } catch (const std::exception& error) {
    return std::string("refused: ") + error.what();
  }
}

// A non-finite refusal is reduced to the fixed text that general_answer() uses, so its handler
// must come before the general one. Other refusals keep their message, so the two readers have to
// agree on the wording as well.
std::string strict_answer(std::string_view text) {
  try {
    return typed(strict_loads(text));
  } catch (const oxle::OxleError&) {
    return "refused: non-finite";
  } catch (const std::exception& error) {
    return std::string("refused: ") + error.what();
  }
}

// ArrivingText over `text` arriving `step` bytes at a time.
std::string arriving_answer(std::string_view text, std::size_t step) {
  try {
    ArrivingText reader;
    // Each call passes the whole text received so far, not just the new bytes. For 10 bytes and a
    // step of 7 it is advance(first 7) and then finish(all 10); a text no longer than the step
    // goes straight to finish().
    for (std::size_t at = step; at < text.size(); at += step) reader.advance(text.substr(0, at));
    return typed(reader.finish(text));
  } catch (const oxle::OxleError&) {
    return "refused: non-finite";
  } catch (const std::exception& error) {
    return std::string("refused: ") + error.what();
  }
}

// The candle rows the parent writes take a reader of their own; its values,
// their kinds and every refusal are the general reader's, whatever the text,
// and however its pieces arrive (a row or a number cut anywhere).
TEST(StrictLoads, TheCandleRowsOfARequestReadAsTheGeneralReaderReadsThem) {
  // One row in the plain shape: fixed member order, no spaces, and numbers as a whole, a decimal,
  // a negative zero and an exponent.
  const std::string row = R"({"time":1699999200000,"open":100.0,"high":102.08810711466224,"low":-0.0,)"
                          R"("close":1e-07,"volume":3})";
  const std::string rest = R"("cfg":{"a":[1,-2,2.5]},"strategy":{"code":"xé"},"flag":true})";
  // The first texts are well formed. The others each break the plain shape in some way: extra or
  // reordered members, spaces, repeated keys, odd numbers, or a text that ends too early or goes
  // on too long.
  const std::vector<std::string> texts = {
      R"({"candles":[)" + row + "," + row + "]," + rest,
      R"({"candles":[],)" + rest,
      R"({"candles":[{"time":-5,"open":0,"high":-0,"low":18446744073709551615,"close":-9223372036854775808,)"
      R"("volume":1E+2}],)" + rest,
      R"({"candles":[{"time":1,"open":1.5,"high":2,"low":1,"close":2,"volume":1,"extra":1}],)" + rest,
      R"({"candles":[{"open":1.5,"time":1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[ )" + row + "]," + rest,
      R"({"candles":[)" + row + R"(],"candles":[],)" + rest,
      R"({"candles":[)" + row + R"(],"cfg":1,)" + rest,
      R"({"candles":[{"time":1,"open":NaN,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1e999,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1e-999,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":01,"open":1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":99999999999999999999,"open":1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":-9223372036854775809,"open":1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1.,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1.e5,"high":.5,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":00,"open":-,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":-0,"open":-0.0,"high":1e5,"low":1E+2,"close":2.5e-3,"volume":0.1}],)" + rest,
      R"({"candles":[{"time":1,"open":123456789012345678901.5,"high":9007199254740993.0,"low":1e22,)"
      R"("close":1e23,"volume":4.9e-324}],)" + rest,
      // Decimals at the edges of the exact short form: 22 and 23 places, a
      // mantissa past 2^53, one at it, the classic sums.
      R"({"candles":[{"time":1,"open":0.1000000000000000000001,"high":0.12345678901234567890123,)"
      R"("low":4503599627370496.5,"close":0.30000000000000004,"volume":900719925474099.2}],)" + rest,
      R"({"candles":[{"time":1,"open":-0.0,"high":-12.5,"low":0.000000000000000000001,"close":7.0e0,)"
      R"("volume":1234567.0000001}],)" + rest,
      R"({"candles":[{"time":1,"open":1.5e,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1.5e5.3,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":+1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[{"time":1,"open":1,"high":2,"low":1,"close":2,"volume":0x10}],)" + rest,
      R"({"candles":[{"time":18446744073709551616,"open":1,"high":2,"low":1,"close":2,"volume":1}],)" + rest,
      R"({"candles":[)" + row + R"(],"cfg":NaN})",
      R"({"candles":[)" + row + "]}",
      R"({"candles":[)" + row + "],",
      R"({"candles":[)" + row + "],}",
      R"({"candles":[)" + row + "], }",
      R"({"candles":[)" + row,
      R"({"candles":[)" + row + "]," + rest + " x",
      // A row longer than the longest of that shape: the general reader's.
      R"({"candles":[{"time":1,"open":1.)" + std::string(5000, '0') + R"(,"high":2,"low":1,"close":2,"volume":1}],)" +
          rest,
      R"({"candles":[)" + row + "," + row + "," + row + "]," + rest,
  };
  for (const std::string& text : texts) {
    // The answer is computed once per text and used as the reference for the whole read and for
    // the piecewise ones.
    const std::string general = general_answer(text);
    EXPECT_EQ(strict_answer(text), general) << text;
    // Step 1 cuts at each byte, inside numbers, keys and the two-byte character too. 4096 reaches
    // the end of nearly all these texts in one go, but not of the row with 5000 zeros.
    for (const std::size_t step : {1, 7, 64, 4096}) EXPECT_EQ(arriving_answer(text, step), general) << step << " " << text;
  }
}

// Prices as the parent writes them (the shortest text of each double, over
// the magnitudes candles have) read back to the very same doubles.
TEST(StrictLoads, CandlePricesReadBackToTheirOwnDoubles) {
  // The fixed seed makes a failure repeat with the same prices.
  std::mt19937_64 random(20261229);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Exponents from -9 to 9 with a mantissa from 1 up to 10 give prices from about 1e-9 to just
  // under 1e10.
  std::uniform_int_distribution<int> exponent(-9, 9);
  Json rows = Json::array();
  for (int i = 0; i < 4000; ++i) {
    const double price = mantissa(random) * std::pow(10.0, exponent(random));
    // high and low are the doubles right next to the price, so a reader that is off by one in the
    // last place is caught. volume is rounded to four decimals, which gives a short text, and 0.0
    // for the smallest prices.
    rows.push_back({{"time", i}, {"open", price}, {"high", std::nextafter(price, 1e300)},
                    {"low", std::nextafter(price, 0.0)}, {"close", -price}, {"volume", std::round(price * 1e4) / 1e4}});
  }
  Json body = Json::object();
  body["candles"] = rows;
  body["cfg"] = Json::object();
  std::string text;
  auto collect = [&](std::string_view piece) { text += piece; };
  json_parts(body, collect);
  const Json back = strict_loads(text);
  // Stops the test here if rows were lost, because the loop below indexes both lists by the same
  // i.
  ASSERT_EQ(back["candles"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const char* key : {"open", "high", "low", "close", "volume"}) {
      // A rounded volume can be whole; it must still come back as a float and not as an integer.
      ASSERT_TRUE(back["candles"][i][key].is_number_float());
      EXPECT_EQ(back["candles"][i][key].get<double>(), rows[i][key].get<double>()) << i << " " << key;
    }
  }
}

// Exact order amounts past 64 bits cross the pipes as their digits, both ways.
TEST(StrictLoads, WholeNumbersPast64BitsCrossExactly) {
  // Thirty-eight digits, far more than a 64-bit integer or a double can hold exactly.
  const std::string digits = "12345678901234567890123456789012345678";
  Json body = Json::object();
  // Both signs are sent, because the minus is part of the digits and must not be lost.
  body["event"] = Json{{"amount", big_integer_json(digits)}, {"neg", big_integer_json("-" + digits)}};
  std::string text;
  auto collect = [&](std::string_view piece) { text += piece; };
  json_parts(body, collect);
  EXPECT_EQ(text, R"({"event":{"amount":)" + digits + R"(,"neg":-)" + digits + "}}");
  const Json back = strict_loads(text);
  // Such a number is held as its digits, so the check is on the text and no rounding can hide in
  // it.
  const Json::binary_t* amount = big_integer_digits(back["event"]["amount"]);
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(std::string(amount->begin(), amount->end()), digits);
  EXPECT_EQ(back, body);
  auto ignore = [](std::string_view) {};
  // Big numbers pass through a binary value, but other binary content must still be refused.
  EXPECT_THROW(json_parts(Json::binary({1, 2}), ignore), InvalidInputError);
}

TEST(StrictLoads, RefusesNonFiniteNumbersAndKeepsTheLastDuplicate) {
  // Covers the literals and plain overflow, at the top level and nested; each must give the same
  // message.
  for (const char* text : {R"({"a":NaN})", "[Infinity]", "-Infinity", "1e999", R"({"a":[-1.5e400]})"}) {
    try {
      strict_loads(text);
      ADD_FAILURE() << text;
    } catch (const oxle::OxleError& error) {
      EXPECT_STREQ(error.what(), "Worker transport requires finite JSON numbers.") << text;
    }
  }
  // The last value wins but stays in the place of the first "a", so the written text starts with
  // 3.0.
  const Json v = strict_loads(R"({"a":1,"b":2,"a":3.0})");
  EXPECT_EQ(write_json(v), R"({"a":3.0,"b":2})");
  EXPECT_TRUE(strict_loads("1").is_number_integer());
  // An exponent makes the number a float even though 1e2 is whole.
  EXPECT_TRUE(strict_loads("1e2").is_number_float());
  // A text that is cut short is a different refusal from a non-finite number and has its own type.
  EXPECT_THROW(strict_loads("{\"a\":"), InvalidInputError);
}

constexpr std::array<std::string_view, 3> SUMMARY_LISTS = {"trades", "equity", "panels"};

// strict_loads of `text` with the summary's lists as nulls of their lengths.
Json elided(std::string_view text) {
  // This is the slow reference for the summary reader: read the whole text, then replace the
  // lists.
  Json value = strict_loads(text);
  if (!value.contains("result") || !value["result"].is_object()) return value;
  for (auto& [key, member] : value["result"].items()) {
    // Only real lists directly under "result" are replaced. "trades" as a text or "panels" as an
    // object stays as it is, and so does a list with another name.
    if (member.is_array() && std::find(SUMMARY_LISTS.begin(), SUMMARY_LISTS.end(), key) != SUMMARY_LISTS.end()) {
      // array_t(n) makes n null elements, so a list of two trades becomes [null, null]: the length
      // is kept and the content dropped.
      member = Json(Json::array_t(member.size()));
    }
  }
  return value;
}

TEST(ReplySummary, ReadsWhatStrictLoadsReadsWithTheListsAsTheirLengths) {
  // Packs in what a reader must step over correctly without keeping it: escaped quotes, a bracket
  // nest, characters of several bytes, and a number so small that it underflows.
  const std::string trade = R"({"dir":"long","entryTime":1577856600000,"pnl":-1.3473135376256495,"tag":null,)"
                            R"("reason":"stop \"hit\" \u00e9 é 😀","entryLegs":[{"qty":0.5,"x":[1,[2,{}]]}],)"
                            R"("marketExit":true,"mfe":1e-400,"big":1.5E+200,"neg":-0,"u":18446744073709551})";
  const std::string meta = R"("meta":{"name":"x","inputs":{"a":[1,2.5]},"a":1,"a":2})";
  // These vary the spacing, the order of "result" and "meta", the kind of value under the list
  // names, and whether there is a result at all. The summary reader must answer each one itself.
  const std::vector<std::string> texts = {
      R"({"result":{"metrics":{"totalTrades":2},"equity":[{"time":1,"equity":10000.0},{"time":2,"equity":9.5}],)"
      R"("trades":[)" + trade + "," + trade + R"(],"warnings":["w"],"panels":[]},)" + meta + "}",
      R"({ "result" : { "trades" : [ )" + trade + R"( ] , "equity" : [ ] } , )" + meta + " }\n",
      R"({"result":{"panels":{"not":"a list"},"trades":"text","equity":null},)" + meta + "}",
      R"({"meta":{},"result":{"trades":[[],{},"é",true,false,null,1,-2.5e-3]}})",
      R"({"result":[1,2],"meta":1})",
      R"({})",
  };
  for (const std::string& text : texts) {
    const std::optional<Json> summary = reply_summary_loads(text, SUMMARY_LISTS);
    ASSERT_TRUE(summary.has_value()) << text;
    EXPECT_EQ(write_json(*summary), write_json(elided(text))) << text;
  }
  const std::optional<Json> first = reply_summary_loads(texts[0], SUMMARY_LISTS);
  // The trades are there by count only, while the metrics keep their values.
  EXPECT_EQ((*first)["result"]["trades"].size(), 2u);
  EXPECT_EQ((*first)["result"]["trades"][1], Json());
  EXPECT_EQ((*first)["result"]["metrics"]["totalTrades"], 2);
}

// Every text strict_loads refuses, and every one the summary reader cannot
// vouch for, is left to strict_loads, so its refusals stay its own.
TEST(ReplySummary, LeavesRefusedAndDoubtfulTextsToStrictLoads) {
  // The doubtful value comes second, after a good trade, so the reader has already begun to skip
  // the list when it meets it.
  const auto reply = [](const std::string& trade) {
    return R"({"result":{"metrics":{},"trades":[{"a":1},)" + trade + R"(]},"meta":{}})";
  };
  // Seventy nested lists, which strict_loads still reads but the summary reader declines.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The flag separates two reasons for declining. With true the text is bad and strict_loads must
  // raise the refusal; with false it can be read, and the summary reader just does not take it on.
  const std::vector<std::pair<std::string, bool>> texts = {
      // (text, strict_loads refuses it)
      {reply("NaN"), true},
      {reply("-Infinity"), true},
      {reply("1e400"), true},
      {reply(R"({"x":[1e999]})"), true},
      // Whole numbers past 64 bits cross the pipes exactly as their digits.
      {reply("123456789012345678901234"), false},
      {reply("-9223372036854775809"), false},
      {reply(R"("\ud800")"), true},
      {reply(R"("\ud83d\ude00")"), false},
      {reply("\"\xff\""), true},
      {reply("\"\xc0\x80\""), true},
      {reply("\"\xed\xa0\x80\""), true},
      {reply("\"a\nb\""), true},
      {reply(R"("\x")"), true},
      {reply("01"), true},
      {reply("1."), true},
      {reply("[1,]"), true},
      {reply("{\"a\"}"), true},
      {reply("tru"), true},
      {reply(deep), false},
      {R"({"result":{"trades":[]},"meta":NaN})", true},
      {R"({"result":{"trades":[],"trades":[1]},"meta":{}})", false},
      {R"({"result":{},"result":{},"meta":{}})", false},
      {R"({"res\u0075lt":{"trades":[1]}})", false},
      {R"({"result":{"trades":[1]}} x)", true},
      {R"({"result":{"trades":[1]})", true},
      {"\xEF\xBB\xBF{\"result\":{}}", false},
      {R"( {"result":{}})", false},
      {R"([{"result":{}}])", false},
  };
  for (const auto& [text, refused] : texts) {
    // Declining means an empty answer, never an exception, so a caller can go on to strict_loads.
    EXPECT_FALSE(reply_summary_loads(text, SUMMARY_LISTS).has_value()) << text;
    bool threw = false;
    try {
      strict_loads(text);
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(threw, refused) << text;
  }
}

// Freeing a summary takes its flat lists apart element by element, at any
// depth of member objects, and leaves every other value to the library.
TEST(ReplySummary, FreesFlatListsAtAnyDepthAndEverythingElse) {
  // Mixes lists of plain values with lists that hold objects or other lists, and puts one of them
  // a level deeper under "inner".
  Json value = parse_json(R"({"result":{"equity":[null,null,1,"x",true],"trades":[{"a":[1]},null],)"
                           R"("inner":{"equity":[2.5,null]},"metrics":{"x":1}},"meta":[[1],[2]],"n":3})");
  // A long list of nulls, the form in which a summary holds its trades.
  value["result"]["big"] = Json(Json::array_t(100000));
  // The value is moved in and must not be used afterwards.
  free_flat_lists(std::move(value));
  // A list or a null at the top has no members to walk through and must be accepted as well.
  free_flat_lists(Json::array({Json::array({1, 2})}));
  free_flat_lists(Json());
  SUCCEED();  // the sanitizers hold every freeing to account
}

// The child's side of the input pipe, run in this process over a real pipe pair.
struct ChildPipes {
  // The test writes to input[1] and reads from result[0]. The other two ends, input[0] and
  // result[1], are handed to bootstrap_worker().
  int input[2];
  int result[2];
  ChildPipes() {
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
  }
  ~ChildPipes() {
    // Closes just the test's own ends. After exchange() input[1] is -1, and closing that fails
    // with EBADF without touching another descriptor.
    for (int fd : {input[1], result[0]}) ::close(fd);
  }
  // Sends `frames`, runs the bootstrap with an echo entry, returns the frames it answered.
  std::vector<std::string> exchange(const std::vector<std::pair<char, std::string>>& frames, std::int64_t input_limit) {
    // The frames are all written before the bootstrap reads any, on the same thread, so together
    // they must fit in the pipe's buffer.
    for (const auto& [kind, payload] : frames) write_frame(input[1], kind, payload);
    ::close(input[1]);
    // Closing the write end is what shows the bootstrap that the input is over. Setting it to -1
    // keeps the destructor from closing a number that may belong to something else by then.
    input[1] = -1;
    const WorkerEntry echo = [](ResultChannel& send, const Json& body, std::int64_t limit) {
      // Sends the request straight back, so an accepted input shows up in the answer byte for
      // byte.
      send_worker_result(send, body, limit);
    };
    bootstrap_worker(result[1], input[0], echo, 1 << 20, input_limit);
    std::vector<std::string> answer;
    std::string frame;
    while (read_frame(result[0], frame) == FrameStatus::Frame) answer.push_back(frame);
    return answer;
  }
};

TEST(WorkerBootstrap, InputChecksOfTheChild) {
  // frames holds kind and payload. In answer each string is a whole frame, kind byte first, so
  // "D{}" is a data frame that carries {}.
  struct Case {
    std::vector<std::pair<char, std::string>> frames;
    std::int64_t limit;
    std::vector<std::string> answer;
  };
  // 6 bytes up to the opening quote of the text, 10 letters and 2 closing bytes make 18.
  const std::string exact = R"({"p":"xxxxxxxxxx"})";  // 18 bytes
  // The 18-byte text passes with a limit of 18 and fails with 17, both in one frame and split into
  // 5 + 13. The limit therefore counts the sum of the data frames and not each one alone.
  const Case cases[] = {
      {{{'D', "{}"}, {'F', ""}}, 100, {"R", "D{}", "F"}},
      {{{'D', exact.substr(0, 5)}, {'D', exact.substr(5)}, {'F', ""}}, 18, {"R", "D" + exact, "F"}},
      // A budget too large to reserve at once: the text grows as it comes.
      {{{'D', exact.substr(0, 5)}, {'D', exact.substr(5)}, {'F', ""}},
       std::numeric_limits<std::int64_t>::max(), {"R", "D" + exact, "F"}},
      {{{'D', exact.substr(0, 5)}, {'D', exact.substr(5)}, {'F', ""}}, 17,
       {R"(E{"message":"Worker input exceeds its JSON transport budget."})"}},
      {{{'D', exact}, {'F', ""}}, 17, {R"(E{"message":"Worker input exceeds its JSON transport budget."})"}},
      {{{'D', "[1]"}, {'F', ""}}, 100, {R"(E{"message":"Worker input must be a JSON object."})"}},
      {{{'D', "{}"}, {'F', "x"}}, 100, {R"(E{"message":"Invalid worker input transport frame."})"}},
      {{{'P', "{}"}}, 100, {R"(E{"message":"Invalid worker input transport frame."})"}},
      {{{'D', "{}"}}, 100, {R"(E{"message":"Study worker failed (end of input)."})"}},
      {{{'D', R"({"a":NaN})"}, {'F', ""}}, 100, {R"(E{"message":"Worker transport requires finite JSON numbers.","diagnostic":{"message":"Worker transport requires finite JSON numbers.","severity":"error","line":null,"column":null,"endLine":null,"endColumn":null}})"}},
      // The launch record: pieces before the request, none after it, and only
      // the members a parent hands over. It is not part of the input budget.
      {{{'L', "{"}, {'L', "}"}, {'D', exact}, {'F', ""}}, 18, {"R", "D" + exact, "F"}},
      {{{'D', "{}"}, {'L', "{}"}, {'F', ""}}, 100, {R"(E{"message":"Invalid worker input transport frame."})"}},
      {{{'L', R"({"settings":{}})"}, {'D', "{}"}, {'F', ""}}, 100, {R"(E{"message":"Invalid worker launch record."})"}},
      {{{'L', "[]"}, {'D', "{}"}, {'F', ""}}, 100, {R"(E{"message":"Invalid worker launch record."})"}},
      {{{'L', R"({"engineIdentity":{"compiler":"x"}})"}, {'D', "{}"}, {'F', ""}}, 100,
       {R"(E{"message":"The engine identity record does not hold together."})"}},
  };
  for (const Case& c : cases) {
    // A new pair of pipes for each case, since exchange() uses up the write end and no frame may
    // be left over for the next case.
    ChildPipes pipes;
    EXPECT_EQ(pipes.exchange(c.frames, c.limit), c.answer) << c.frames[0].second;
  }
}

TEST(WorkerFrames, OversizeFramesAreRefusedUnread) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // One byte over the largest frame the reader takes.
  const std::uint32_t too_long = MAX_FRAME_BYTES + 1;
  // The length is sent with its lowest byte first. The top byte is fixed at 0, so this holds as
  // long as the length fits in 24 bits.
  const unsigned char head[4] = {static_cast<unsigned char>(too_long), static_cast<unsigned char>(too_long >> 8),
                                 static_cast<unsigned char>(too_long >> 16), 0};
  // The frame after the head is larger than the pipe holds, so its writer
  // waits for the reader. However the reads go, the read end is closed before
  // the join: a writer left waiting fails with EPIPE instead of hanging the test.
  std::thread writer([&] {
    // SIGPIPE is blocked in this thread, so a write to a closed pipe returns EPIPE and does not
    // end the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    if (::write(ends[1], head, 4) == 4) {
      try {
        // The payload and its kind byte together are exactly the largest frame allowed, so this
        // tests the other side of the limit.
        write_frame(ends[1], 'D', std::string(PACKET_BYTES, 'x'));
      } catch (...) {
      }
    }
    ::close(ends[1]);
  });
  std::string frame;
  // The refusal rests on the length alone. Just the four bytes of the head are consumed, which is
  // why the next read finds a proper frame directly behind it.
  EXPECT_EQ(read_frame(ends[0], frame), FrameStatus::Oversize);
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(read_frame(ends[0], frame), FrameStatus::Frame);
  EXPECT_EQ(frame.size(), MAX_FRAME_BYTES);
  // The writer has closed its end by then, or this read waits until it does.
  EXPECT_EQ(read_frame(ends[0], frame), FrameStatus::EndOfFile);
  ::close(ends[0]);
  writer.join();
}

TEST(WorkerErrorPayload, MessagesAreCutAndScriptErrorsKeepTheirDiagnostic) {
  // 5000 characters are cut to 4096, and an error that is not a script error gets no diagnostic.
  const std::string long_message(5000, 'm');
  const Json plain = worker_error_payload(std::make_exception_ptr(InvalidInputError(long_message)));
  EXPECT_EQ(plain, (Json{{"message", std::string(4096, 'm')}}));
  const Json script = worker_error_payload(
      std::make_exception_ptr(oxle::OxleError("Bad", {.line = 2, .col = 4, .end_line = 2, .end_col = 9, .hint = "h"})));
  // The message carries the position in words, while the diagnostic keeps the bare text and gives
  // the position in members of its own.
  EXPECT_EQ(script["message"], "Bad (line 2, col 4)");
  EXPECT_EQ(script["diagnostic"]["message"], "Bad");
  EXPECT_EQ(script["diagnostic"]["endColumn"], 9);
  EXPECT_EQ(script["diagnostic"]["hint"], "h");
  // Running out of memory has a fixed message, not the library's what() text.
  EXPECT_EQ(worker_error_payload(std::make_exception_ptr(std::bad_alloc())),
            (Json{{"message", "Study worker failed (out of memory)."}}));
}

}  // namespace
}  // namespace vexlo::worker

// The order-event validators: amounts read exactly from plain decimals (JSON
// numbers through their canonical text), bounded texts, key sets and integers,
// the exact and display forms, and the canonical text with its byte bound.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "order_sim_fixtures.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay::order_sim {
namespace {

using order_sim_test::js;
using order_sim_test::refusal;

// Joins numerator and denominator as "n/d", so that the tables compare exact values without
// passing through a double.
std::string exact_text(const Rational& r) {
  const Json e = _exact(r);
  return e["numerator"].get<std::string>() + "/" + e["denominator"].get<std::string>();
}

TEST(OrderSimNumber, AcceptsPlainDecimalsExactly) {
  struct Case {
    const char* json;  // the value as JSON text
    const char* exact;
  };
  // A bare 0.1 gives 1/10 and not the nearby binary fraction, because the number is read through
  // its shortest text. Fractions come out reduced, -2.5 as -5/2, and negative zero becomes plain
  // 0/1. The 38-digit integers sit exactly on the digit limit, once as text and once as a JSON
  // number.
  const Case cases[] = {
      {R"("0.1")", "1/10"},
      {R"(0.1)", "1/10"},
      {R"("-2.5")", "-5/2"},
      {R"("-0")", "0/1"},
      {R"(1E2)", "100/1"},  // a double, written 100.0
      {R"("12345678901234567890123456789012345678")", "12345678901234567890123456789012345678/1"},
      {R"(12345678901234567890123456789012345678)", "12345678901234567890123456789012345678/1"},
      {R"("0.000000000000000001")", "1/1000000000000000000"},  // 18 fraction digits
      {R"("0.00001")", "1/100000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_text(_number(js(c.json), "quantity")), c.exact) << c.json;
  }
}

// The name passed in starts the message, so a caller learns which field was wrong.
TEST(OrderSimNumber, RefusalsNameTheCaller) {
  struct Case {
    const char* json;
    const char* name;
    bool positive;
    const char* message;
  };
  const char* plain = " requires a plain decimal, without exponent notation.";
  const char* bounds = " exceeds decimal precision bounds.";
  // The same amount can pass as text and fail as a number: "0.00001" is plain, but the double is
  // written 1e-05 and so has an exponent. The bounds are 38 digits in all and 18 after the point.
  // 37 digits before the point and 2 after it make 39 and fail.
  const Case cases[] = {
      {"true", "quantity", false, " requires an explicit finite decimal amount."},
      {"null", "quantity", false, " requires an explicit finite decimal amount."},
      {"[1]", "quantity", false, " requires an explicit finite decimal amount."},
      {"0.00001", "quantity", false, plain},  // reaches the check as 1e-05
      {"1e16", "quantity", false, plain},     // 1e+16
      {R"("00.1")", "quantity", false, plain},
      {R"("1.")", "quantity", false, plain},
      {R"(".5")", "quantity", false, plain},
      {R"("+1")", "quantity", false, plain},
      {R"("1e3")", "quantity", false, plain},
      {R"(" 1")", "quantity", false, plain},
      {R"("123456789012345678901234567890123456789")", "quantity", false, bounds},
      {"123456789012345678901234567890123456789", "quantity", false, bounds},
      {R"("1234567890123456789012345678901234567.89")", "quantity", false, bounds},  // 39 digits in all
      {R"("0.0000000000000000001")", "price", false, bounds},                      // 19 fraction digits
      {R"("0")", "price", true, " must be positive."},
      {R"("-0.5")", "price", true, " must be positive."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { _number(js(c.json), c.name, c.positive); }), std::string(c.name) + c.message) << c.json;
  }
  // Leading zeros of the fraction do not count towards the 38 digits.
  EXPECT_EQ(exact_text(_number(js(R"("0.000000000000000012")"), "q")), "3/250000000000000000");
  // More than 80 characters is never plain, even with few significant digits.
  EXPECT_EQ(refusal([] { _number(Json(std::string(79, '0') + "01"), "q"); }), std::string("q") + plain);
}

TEST(OrderSimIntegers, BoundedAtTwoToTheFiftyThreeLessOne) {
  // The limit is 2^53 - 1, up to which a double still holds each integer exactly.
  EXPECT_EQ(_integer(js("9007199254740991"), "time"), 9007199254740991);
  EXPECT_EQ(_integer(js("0"), "time"), 0);
  EXPECT_EQ(_integer(js("5"), "maxEvents", 1), 5);
  // 1.0 and 1e3 are whole in value but parse as doubles, and only the integer type is accepted.
  // The 30-digit number must give the same refusal instead of wrapping.
  for (const char* text : {"9007199254740992", "-1", "1.0", "true", R"("1")", "null", "1e3",
                           "123456789012345678901234567890"}) {
    EXPECT_EQ(refusal([&] { _integer(js(text), "time"); }), "time must be a bounded integer >= 0.") << text;
  }
  // The third argument raises the minimum from 0 to 1, and the message shows the minimum in force.
  EXPECT_EQ(refusal([] { _integer(js("0"), "maxEvents", 1); }), "maxEvents must be a bounded integer >= 1.");
}

TEST(OrderSimTexts, BoundedAndTrimmed) {
  EXPECT_EQ(_text(Json("a b"), "tag"), "a b");
  EXPECT_EQ(_text(Json(std::string(160, 'x')), "tag"), std::string(160, 'x'));
  // 160 characters of two bytes each are still 160 characters.
  std::string wide;
  // The two bytes encode one character in UTF-8, so the text is 320 bytes long. A limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 160; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(_text(Json(wide), "tag"), wide);
  // White space at either end is refused, the two-byte no-break space included, while the inner
  // space of "a b" passes above. The newline is refused even in the middle of a text.
  for (const Json& bad : {Json(""), Json(std::string(161, 'x')), Json(" a"), Json("a\t"), Json("a\xc2\xa0"),
                          Json("a\nb"), Json(1), Json(nullptr)}) {
    EXPECT_EQ(refusal([&] { _text(bad, "tag"); }), "Invalid tag.") << bad.dump();
  }
}

TEST(OrderSimKeys, ListsTheRequiredKeysSorted) {
  const char* submit = "Invalid order-event fields; required: action, id, kind, orderType, quantity, revision, side, time";
  const auto keys = [](const Json& v) {
    // The required keys are given here out of order, and the message must still list them
    // alphabetically. The optional tag may be present or absent and is never listed.
    _keys(v, {"id", "kind", "side", "time", "action", "quantity", "revision", "orderType"}, {"tag"});
  };
  EXPECT_EQ(refusal([&] { keys(js(R"({"id":1})")); }), submit);
  EXPECT_EQ(refusal([&] { keys(js("[]")); }), submit);
  // All required keys are present, so the unknown x alone causes the refusal.
  EXPECT_EQ(refusal([&] {
              keys(js(R"({"id":1,"kind":1,"side":1,"time":1,"action":1,"quantity":1,"revision":1,"orderType":1,"x":1})"));
            }),
            submit);
  EXPECT_NO_THROW(
      keys(js(R"({"id":1,"kind":1,"side":1,"time":1,"action":1,"quantity":1,"revision":1,"orderType":1,"tag":1})")));
  // Without required keys the list is empty, and the message ends right after the colon and its
  // space.
  EXPECT_EQ(refusal([] { _keys(js(R"({"x":1})"), {}, {"quantity"}); }), "Invalid order-event fields; required: ");
}

TEST(OrderSimExact, FormsAndBounds) {
  // The dump keeps numerator before denominator, the order of insertion. The canonical writer
  // tested below sorts its keys instead.
  EXPECT_EQ(_exact(Rational(1, 10)).dump(), R"({"numerator":"1","denominator":"10"})");
  EXPECT_EQ(_exact(Rational(-5, 2)).dump(), R"({"numerator":"-5","denominator":"2"})");
  EXPECT_EQ(_exact(Rational(0)).dump(), R"({"numerator":"0","denominator":"1"})");
  EXPECT_EQ(_display(Rational(1, 10)), Json(0.1));
  // 2^8192 needs 8,193 bits; 2^8192 - 1 exactly 8,192.
  const BigInt big = BigInt(1) << 8192;
  EXPECT_NO_THROW(_exact(Rational(big - 1)));
  // The bit limit applies to numerator and denominator separately, so a tiny value with a huge
  // denominator is refused just like a huge value.
  EXPECT_EQ(refusal([&] { _exact(Rational(big)); }), "Exact order ledger resource limit exceeded.");
  EXPECT_EQ(refusal([&] { _exact(Rational(BigInt(1), big)); }), "Exact order ledger resource limit exceeded.");
  // The largest double lies just below 2^1024, so 2^8192 has no finite display form.
  EXPECT_EQ(refusal([&] { _display(Rational(big)); }), "Order ledger display overflow.");
  // Nearest double, ties to even: 2^53 + 1 lies halfway and goes to 2^53.
  EXPECT_EQ(_display(Rational((BigInt(1) << 53) + 1)), Json(9007199254740992.0));
}

TEST(OrderSimCanonical, TextRulesAndByteBound) {
  // Keys are sorted, non-ASCII characters are escaped, and 1e16 gains its plus sign. 100.0 keeps
  // its fraction, so it stays distinct from the integer 100. Digests depend on this text, so
  // changing any of these rules changes them.
  EXPECT_EQ(_json(js(R"({"b":[1,0.1,1e-05,1e16,100.0],"a":"\u00e9"})")), R"({"a":"\u00e9","b":[1,0.1,1e-05,1e+16,100.0]})");
  EXPECT_EQ(refusal([] { _json(Json(std::nan(""))); }), "Order event must contain finite JSON values.");
  // The bound covers the whole text: quotes included.
  EXPECT_NO_THROW(_json(Json(std::string(MAX_BYTES - 2, 'a'))));
  // The two quotes count, so MAX_BYTES - 1 letters make a text one byte over the limit.
  EXPECT_EQ(refusal([] { _json(Json(std::string(MAX_BYTES - 1, 'a'))); }), "Order-event JSON byte limit exceeded.");
  EXPECT_EQ(_digest(js("{}")), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(OrderSimCanonical, BigIntegersSurviveEveryReadAndWrite) {
  // The second value is 2^64, one past the unsigned 64-bit range, and the third is one below the
  // signed range. Neither fits a native integer, and a double would lose digits. The keys are
  // already sorted, so the output can equal the input.
  const std::string text = R"({"q":-123456789012345678901234567890,"r":18446744073709551616,"s":-9223372036854775809})";
  const Json value = parse_order_json(text);
  EXPECT_EQ(_json(value), text);
  EXPECT_EQ(write_json(value), text);
  EXPECT_EQ(canonical_round_trip(value), value);
  EXPECT_EQ(exact_text(_number(value["r"], "q")), "18446744073709551616/1");
  EXPECT_TRUE(same_json_value(value, parse_order_json(_json(value))));
  // The general reader still refuses them.
  EXPECT_THROW(parse_json(text), InvalidInputError);
  // Through the general reader too: an underflowing float is left to it.
  EXPECT_EQ(_json(parse_order_json("[ 99999999999999999999 , -99999999999999999999, 1e-400 ]")),
            "[99999999999999999999,-99999999999999999999,0.0]");
}

}  // namespace
}  // namespace vexlo::replay::order_sim

/*
 * Calls evaluate_text by function name with positional arguments and compares the text it returns,
 * or the refusal it raises, with exact strings. An empty optional in the argument list means the
 * argument was left out and its default applies, while an empty Value is a null the caller passed.
 * The small helpers make a fresh budget per call, so charges do not add up between checks; the
 * last test holds its own budget to measure them. Checks in named zones run when the engine
 * reports a time zone database.
 */
#include "oxle/values/label_text.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxle/core/budget.h"
#include "oxle/core/engine_module.h"
#include "oxle/core/errors.h"
#include "oxle/core/time_zone.h"
#include "test_support.h"

namespace vexlo::oxle {
namespace {

using Args = std::vector<std::optional<Value>>;

Value label_text_call(std::string_view name, const Args& args) {
  EvalBudget budget;
  return evaluate_text(name, args, budget);
}

// A result that is not text comes back as its kind in angle brackets, so a wrong null or number
// shows up in the failed comparison by kind.
std::string text_of(std::string_view name, const Args& args) {
  const Value v = label_text_call(name, args);
  return v.is_text() ? v.as_text() : "<" + std::string(v.kind_name()) + ">";
}

std::string label_text_message_of(std::string_view name, const Args& args) {
  return test_support::oxle_message([&] { label_text_call(name, args); });
}

// Rounding works on the exact value of the double, not on its decimal spelling, and two decimals
// are the default. 0.125 and 0.375 are exact in binary, so both are true ties: they go to the even
// digits 0.12 and 0.38. The integer 2^53 + 1 has no double of its own and prints as 2^53. Decimals
// may come as a double if it is whole, such as 12.0.
TEST(FormatNumber, FixedPointFromTheBinaryValue) {
  struct Case {
    Args args;
    std::string_view want;
  } cases[] = {
      {{Value(1.005)}, "1.00"},  // 1.005 lies just below the tie
      {{Value(1.005), Value(3)}, "1.005"},
      {{Value(-0.001)}, "-0.00"},  // the sign stays
      {{Value(2.675), Value(2)}, "2.67"},
      {{Value(0.125), Value(2)}, "0.12"},  // an exact tie goes to even
      {{Value(0.375), Value(2)}, "0.38"},
      {{Value(12345678.9), Value(0)}, "12345679"},
      {{Value(1e21), Value(1)}, "1000000000000000000000.0"},  // no exponent, no grouping
      {{Value(7)}, "7.00"},
      {{Value(std::int64_t{9007199254740993})}, "9007199254740992.00"},
      {{Value(0.1), Value(12.0)}, "0.100000000000"},
      {{Value(3.14159), std::nullopt}, "3.14"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of("format_number", c.args), c.want);
}

TEST(FormatNumber, RefusalsAndNulls) {
  EXPECT_TRUE(label_text_call("format_number", {Value()}).is_null());
  // A null value wins over a bad second argument: null comes back before the decimals are looked
  // at.
  EXPECT_TRUE(label_text_call("format_number", {Value(), Value("bad decimals")}).is_null());
  // Booleans do not count as numbers, and text is not parsed, even when it spells one.
  for (const Value& bad : {Value(true), Value("1"), Value(std::nan("")), Value(std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(label_text_message_of("format_number", {bad}), "format_number value must be finite numeric or null.");
  }
  // 13 and -1 lie one step outside the range, and 1e300 is whole but far too large. A null passed
  // for the decimals is refused, whereas leaving the argument out gives two decimals.
  for (const Value& bad : {Value(13), Value(-1), Value(2.5), Value(true), Value(), Value(1e300)}) {
    EXPECT_EQ(label_text_message_of("format_number", {Value(1.0), bad}), "format_number decimals must be an integer from 0 to 12.");
  }
  // 1e300 with 12 decimals is far past the label limit: refused, never cut.
  EXPECT_EQ(label_text_message_of("format_number", {Value(1e300), Value(12)}), "Formatted label text exceeds 256 characters.");
}

// The product is what gets formatted: 0.0125 x 100 = 1.25. The value 1e307 is finite by itself,
// but times 100 it passes the largest double, about 1.8e308.
TEST(FormatPercent, ScalesByHundred) {
  EXPECT_EQ(text_of("format_percent", {Value(0.0125), Value(2)}), "1.25%");
  EXPECT_EQ(text_of("format_percent", {Value(1)}), "100.00%");
  // -0.00001 x 100 is -0.001, which rounds to zero at one decimal and keeps its minus sign.
  EXPECT_EQ(text_of("format_percent", {Value(-0.00001), Value(1)}), "-0.0%");
  // A whole number is scaled exactly and rounded once: (2^53 + 1) x 100 is
  // ...300, whose nearest double is ...328 (rounding to 2^53 first gives ...200).
  EXPECT_EQ(text_of("format_percent", {Value(std::int64_t{9007199254740993}), Value(0)}), "900719925474099328%");
  // Overflow to infinity gives null, not an error.
  EXPECT_TRUE(label_text_call("format_percent", {Value(1e307)}).is_null());
  EXPECT_EQ(label_text_message_of("format_percent", {Value(1), Value(13)}),
            "format_percent decimals must be an integer from 0 to 12.");
}

// Milliseconds are split by rounding down, so -1 is second -1 plus 999 ms, not second 0 minus 1
// ms. The zone defaults to UTC and the pattern to datetime, which drops the milliseconds that iso
// shows. Zone text is accepted with outer blanks and in lower case. The two longest values are the
// first and last milliseconds of years 1 to 9999.
TEST(FormatTime, PatternsAndZones) {
  struct Case {
    Args args;
    std::string_view want;
  } cases[] = {
      {{Value(0), Value("UTC"), Value("iso")}, "1970-01-01T00:00:00.000+00:00"},
      {{Value(-1), Value("UTC"), Value("datetime")}, "1969-12-31 23:59:59"},
      {{Value(-1), Value("UTC"), Value("iso")}, "1969-12-31T23:59:59.999+00:00"},
      {{Value(1704164645678)}, "2024-01-02 03:04:05"},
      {{Value(1704164645678.0), Value("UTC"), Value("date")}, "2024-01-02"},
      {{Value(1704164645678), std::nullopt, Value("time")}, "03:04:05"},
      {{Value(1704164645678), Value(" utc "), Value("iso")}, "2024-01-02T03:04:05.678+00:00"},
      {{Value(-62135596800000)}, "0001-01-01 00:00:00"},
      {{Value(253402300799999), Value("UTC"), Value("iso")}, "9999-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of("format_time", c.args), c.want);
  if (engine_module().timezone_database_present) {
    // New York is five hours behind in January, so the date moves back a day as well.
    EXPECT_EQ(text_of("format_time", {Value(1704164645678), Value("America/New_York"), Value("iso")}),
              "2024-01-01T22:04:05.678-05:00");
    EXPECT_EQ(text_of("format_time", {Value(1704164645678), Value("Asia/Kolkata"), Value("datetime")}),
              "2024-01-02 08:34:05");
    // Local mean time offsets have seconds, and then show them (Paris kept
    // +00:09:21 until 1891).
    const std::int64_t offset = _resolve_timezone("Europe/Paris").utc_offset_seconds(-2840140800);
    // 561 seconds is 9 minutes 21 seconds. The text is checked only where the installed zone data
    // gives this offset for 1880. The offset lookup takes seconds, format_time milliseconds.
    if (offset == 561) {
      EXPECT_EQ(text_of("format_time", {Value(-2840140800000), Value("Europe/Paris"), Value("iso")}),
                "1880-01-01T00:09:21.000+00:09:21");
    }
  }
}

TEST(FormatTime, Refusals) {
  // Unknown names such as Mars/Olympus get the outside-domain message below; this one gets the tz
  // message, which shows that its length is refused first.
  const std::string long_zone(129, 'a');
  // The two long limits are one millisecond outside the years 1 to 9999. 1e300 is a whole number,
  // so it passes the integer check and fails on the domain instead.
  struct Case {
    Args args;
    std::string_view message;
  } cases[] = {
      {{Value(1.5)}, "format_time value must be integer Unix milliseconds."},
      {{Value(true)}, "format_time value must be finite numeric or null."},
      {{Value(0), Value()}, "format_time tz must be an IANA timezone."},  // given as null: no default
      {{Value(0), Value(3)}, "format_time tz must be an IANA timezone."},
      {{Value(0), Value(long_zone)}, "format_time tz must be an IANA timezone."},  // before any lookup
      {{Value(0), Value("UTC"), Value("DATE")}, "format_time pattern must be date, time, datetime or iso."},
      {{Value(0), Value("UTC"), Value()}, "format_time pattern must be date, time, datetime or iso."},
      {{Value(-62135596800001)}, "format_time timestamp or timezone is outside the supported domain."},
      {{Value(253402300800000)}, "format_time timestamp or timezone is outside the supported domain."},
      {{Value(1e300)}, "format_time timestamp or timezone is outside the supported domain."},
      {{Value(std::numeric_limits<std::int64_t>::min())},
       "format_time timestamp or timezone is outside the supported domain."},
  };
  for (const Case& c : cases) EXPECT_EQ(label_text_message_of("format_time", c.args), c.message);
  if (engine_module().timezone_database_present) {
    EXPECT_EQ(label_text_message_of("format_time", {Value(0), Value("Mars/Olympus")}),
              "format_time timestamp or timezone is outside the supported domain.");
    EXPECT_EQ(label_text_message_of("format_time", {Value(0), Value("../../etc/passwd")}),
              "format_time timestamp or timezone is outside the supported domain.");
    // Local time past 9999 in a zone east of UTC.
    EXPECT_EQ(label_text_message_of("format_time", {Value(253402300799000), Value("Asia/Tokyo")}),
              "format_time timestamp or timezone is outside the supported domain.");
  }
  // As in format_number, a null value returns null before the wrong zone and pattern are checked.
  EXPECT_TRUE(label_text_call("format_time", {Value(), Value(3), Value("bad")}).is_null());
}

TEST(TextConcat, JoinsWithinTheLabelLimit) {
  EXPECT_EQ(text_of("text_concat", {Value("Price "), Value("1.00")}), "Price 1.00");
  // Null on either side gives null, and it comes before the type check: the number 5 raises no
  // error here.
  EXPECT_TRUE(label_text_call("text_concat", {Value(), Value(5)}).is_null());
  EXPECT_TRUE(label_text_call("text_concat", {Value("a"), Value()}).is_null());
  EXPECT_EQ(label_text_message_of("text_concat", {Value("a"), Value(1)}), "text_concat requires text values.");
  // 200 + 56 = 256 characters is the longest result allowed; the next check adds one more and is
  // refused.
  EXPECT_EQ(text_of("text_concat", {Value(std::string(200, 'x')), Value(std::string(56, 'y'))}).size(), 256U);
  EXPECT_EQ(label_text_message_of("text_concat", {Value(std::string(200, 'x')), Value(std::string(57, 'y'))}),
            "Formatted label text exceeds 256 characters.");
  // Characters, not bytes: 256 two-byte characters pass.
  std::string wide;
  // 128 rounds give 128 characters in 256 bytes, so joining the text to itself makes 256
  // characters in 512 bytes.
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(label_text_call("text_concat", {Value(wide), Value(wide)}).is_text());
}

TEST(TextEvaluate, ChargesOneStepPlusOnePerCharacter) {
  EvalBudget budget;
  const std::int64_t before = budget.remaining();
  const Args args = {Value(0.0125), Value(2)};
  EXPECT_EQ(evaluate_text("format_percent", args, budget), Value("1.25%"));
  // One step for the call and five for the characters of "1.25%". The null result that follows has
  // no characters and costs just the one step, which makes seven in all.
  EXPECT_EQ(budget.remaining(), before - 1 - 5);
  const Args null_args = {Value()};
  evaluate_text("format_number", null_args, budget);
  EXPECT_EQ(budget.remaining(), before - 7);
  ASSERT_EQ(text_functions_table().size(), 4U);
  // Defaults are stored as source text, so the quotes are part of the string.
  EXPECT_EQ(text_functions_table()[2].defaults[0].value, "\"UTC\"");
  EXPECT_THROW(label_text_call("format_nope", {}), RuntimeFailure);
}

}  // namespace
}  // namespace vexlo::oxle

/*
 * Tests the checks on the values a program runs with: its inputs, its candles and the numbers of
 * its order rules, together with the warnings drawn from its script settings. Programs come from
 * the unvalidated parser, or are built by hand where a default has to break its own declaration.
 * Most tests turn the raised OxleError into its message and compare the whole text, so the wording
 * and the order of the checks are both fixed here. Order rules are run with a recording evaluator,
 * which shows which fields were asked for and where the check stopped. The last test holds the
 * number form of the order check to the results of the value form.
 */
#include "oxle/check/input_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "unvalidated_parse.h"
#include "oxle/placeholder_services.h"

namespace vexlo::oxle {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The placeholder services are installed before each test and again after it, so a test starts
// from the same set whatever ran earlier.
class InputChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { install_placeholder_services(); }
  void TearDown() override { install_placeholder_services(); }
};

// The message of the OxleError that `fn` raises, "<no error>" when it passes.
// These errors never carry a position.
template <class Fn>
std::string input_checks_message_of(Fn&& fn) {
  try {
    fn();
  } catch (const OxleError& e) {
    // These expectations do not end the function, so the message is still returned and compared
    // even if a position turns up.
    EXPECT_FALSE(e.line().has_value()) << e.message();
    EXPECT_FALSE(e.col().has_value()) << e.message();
    return e.message();
  }
  return "<no error>";
}

// An empty map, which is not the same as a null value: validate_inputs accepts the first and
// refuses the second.
const Value NO_OVERRIDES{ValueMap{}};

// Drops the merged map and keeps the outcome only. Tests that need the merged values call
// validate_inputs themselves.
std::string input_message(const OxleProgram& program, const Value& overrides) {
  return input_checks_message_of([&] { validate_inputs(program, overrides); });
}

// A program with one input `x` of default `value` and declaration `decl`.
OxleProgram one_input(const Value& value, ValueMap decl) {
  // Nothing checks the default against the declaration here. With NO_OVERRIDES the tests can thus
  // show that defaults go through the same checks as overrides.
  OxleProgram program;
  program.inputs = ValueMap{{"x", value}};
  program.input_meta = ValueMap{{"x", Value(std::move(decl))}};
  return program;
}

std::string text_of_chars(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";  // é, two bytes
  return text;
}

// ---- inputs -----------------------------------------------------------------

TEST_F(InputChecksTest, OverridesMustBeAMapOfDeclaredInputs) {
  const OxleProgram program = oxle::test_support::parse_unvalidated("param length = int(20)\nparam mode = string(\"Mode\", \"fast\")\n");
  // The last of these has the right field name but is made by make_object. Despite the word
  // "object" in the message, only a map is accepted.
  for (const Value& bad :
       {Value(ValueList{Value(1)}), Value(), Value("length=3"), Value(3), make_object({{"length", Value(3)}})}) {
    EXPECT_EQ(input_message(program, bad), "Oxle inputs must be an object.") << bad;
  }
  // zeta comes first in the map, but alpha is the one reported: unknown names are taken in sorted
  // order. length is declared, so it plays no part.
  EXPECT_EQ(input_message(program, Value(ValueMap{{"zeta", Value(1)}, {"length", Value(3)}, {"alpha", Value(2)}})),
            "Unknown Oxle input: alpha");
  // Code-point order: "z" (U+007A) comes before "é" (U+00E9).
  EXPECT_EQ(input_message(program, Value(ValueMap{{"\xC3\xA9t\xC3\xA9", Value(1)}, {"zeta", Value(2)}})),
            "Unknown Oxle input: zeta");
  // Names compare exactly.
  EXPECT_EQ(input_message(program, Value(ValueMap{{"Length", Value(3)}})), "Unknown Oxle input: Length");
}

TEST_F(InputChecksTest, MergesOverridesInDeclarationOrderAndLeavesTheProgramAlone) {
  const OxleProgram program =
      oxle::test_support::parse_unvalidated("param c = int(1)\nparam a = float(2.5)\nparam b = bool(true)\nparam d = string(\"D\", \"x\")\n");
  // A copy taken before the call, to show afterwards that merging did not write into the program.
  const ValueMap defaults = program.inputs;

  // The overrides name d before c, yet the result keeps the order c, a, b, d of the declarations.
  // Overrides replace values in place and do not move them.
  const ValueMap merged = validate_inputs(program, Value(ValueMap{{"d", Value("y")}, {"c", Value(7)}}));
  // Fatal on a mismatch, because the next lines index four entries.
  ASSERT_EQ(merged.size(), 4u);
  const std::vector<std::string> order = {merged.entries()[0].first, merged.entries()[1].first,
                                          merged.entries()[2].first, merged.entries()[3].first};
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(*merged.find("c"), Value(7));
  EXPECT_EQ(*merged.find("a"), Value(2.5));
  EXPECT_EQ(*merged.find("b"), Value(true));
  EXPECT_EQ(*merged.find("d"), Value("y"));
  EXPECT_EQ(program.inputs, defaults);

  EXPECT_EQ(validate_inputs(program, NO_OVERRIDES), defaults);
  // A program without inputs gives an empty map, not an error.
  EXPECT_TRUE(validate_inputs(OxleProgram{}, NO_OVERRIDES).empty());
}

TEST_F(InputChecksTest, NumberInputs) {
  // n has both bounds and f only an upper one, so the cases can tell a missing bound from a bound
  // that is met.
  const OxleProgram program = oxle::test_support::parse_unvalidated("param n = int(5, min = 1, max = 10)\nparam f = float(0.5, max = 1)\n");
  struct Case {
    const char* name;
    Value value;
    std::string expected;
  };
  // The cases fix the order finite number, whole number, range. For n, 2.5 lies within 1 to 10 and
  // fails as no integer, while 2.0 passes because a whole double counts as one. -0.0 is whole too
  // and fails only because it is below 1. A bool is not read as 0 or 1, and the text "3" is not
  // converted. For f, -1e300 passes as there is no minimum, and 1 passes because the maximum is
  // inclusive.
  const std::vector<Case> cases = {
      {"n", Value(2.5), "n must be an integer."},
      {"n", Value(true), "n must be a finite number."},
      {"n", Value(false), "n must be a finite number."},
      {"n", Value(2.0), "<no error>"},
      {"n", Value(-0.0), "n is outside its declared range."},
      {"n", Value(NaN), "n must be a finite number."},
      {"n", Value(Inf), "n must be a finite number."},
      {"n", Value("3"), "n must be a finite number."},
      {"n", Value(), "n must be a finite number."},
      {"n", Value(1), "<no error>"},
      {"n", Value(10.0), "<no error>"},
      {"n", Value(0), "n is outside its declared range."},
      {"n", Value(11), "n is outside its declared range."},
      {"f", Value(2.5), "f is outside its declared range."},
      {"f", Value(0.25), "<no error>"},
      {"f", Value(-1e300), "<no error>"},
      {"f", Value(1), "<no error>"},
      {"f", Value(-Inf), "f must be a finite number."},
  };
  for (const Case& c : cases) {
    // The input that is not overridden keeps its default, 5 or 0.5, which is within range, so the
    // message can only come from the case's own value.
    EXPECT_EQ(input_message(program, Value(ValueMap{{c.name, c.value}})), c.expected) << c.name << " = " << c.value;
  }
}

TEST_F(InputChecksTest, RangeComparesIntegersWithDoubleBoundsExactly) {
  // 2^53 + 1 rounds to the bound 2^53 as a double, but lies above it.
  const double bound = 9007199254740992.0;
  // Compared as doubles, 9007199254740993 would become 9007199254740992, equal the maximum and
  // pass. It is refused only if the integer is compared without being rounded first.
  const OxleProgram capped = one_input(Value(std::int64_t{9007199254740993}), {{"type", "int"}, {"max", bound}});
  EXPECT_EQ(input_message(capped, NO_OVERRIDES), "x is outside its declared range.");
  // The other side: one below the bound is a distinct integer and must be refused by the minimum.
  const OxleProgram floored = one_input(Value(std::int64_t{9007199254740991}), {{"type", "int"}, {"min", bound}});
  EXPECT_EQ(input_message(floored, NO_OVERRIDES), "x is outside its declared range.");
  // With both bounds on the value itself, it passes only if both are inclusive.
  EXPECT_EQ(
      input_message(one_input(Value(std::int64_t{9007199254740992}), {{"type", "int"}, {"min", bound}, {"max", bound}}),
                    NO_OVERRIDES),
      "<no error>");
  // A null bound is no bound.
  EXPECT_EQ(
      input_message(one_input(Value(1e300), {{"type", "float"}, {"min", Value()}, {"max", Value()}}), NO_OVERRIDES),
      "<no error>");
}

TEST_F(InputChecksTest, UndeclaredTypeIsFloat) {
  // Three ways to leave the type out: an empty declaration, one with other members only, and a
  // type that is null.
  for (const ValueMap& decl : {ValueMap{}, ValueMap{{"label", "x"}}, ValueMap{{"type", Value()}}}) {
    // 2.5 would be refused as an int, and the text "2.5" below would be accepted as a string, so
    // the pair leaves float as the type in use.
    EXPECT_EQ(input_message(one_input(Value(2.5), decl), NO_OVERRIDES), "<no error>");
    EXPECT_EQ(input_message(one_input(Value("2.5"), decl), NO_OVERRIDES), "x must be a finite number.");
  }
  // The range is applied even when the type is left out.
  EXPECT_EQ(input_message(one_input(Value(2.5), {{"max", 2.0}}), NO_OVERRIDES), "x is outside its declared range.");
  // No metadata entry at all.
  OxleProgram bare;
  // input_meta has no entry for x, and the default still gets the float check instead of being
  // skipped.
  bare.inputs = ValueMap{{"x", Value(true)}};
  EXPECT_EQ(input_message(bare, NO_OVERRIDES), "x must be a finite number.");
}

TEST_F(InputChecksTest, BoolInputs) {
  const OxleProgram program = oxle::test_support::parse_unvalidated("param on = bool(true)\n");
  EXPECT_EQ(input_message(program, Value(ValueMap{{"on", Value(false)}})), "<no error>");
  // Numbers and the text "true" are not converted. A null override is refused as well; it does not
  // fall back to the default.
  for (const Value& bad : {Value(1), Value(0.0), Value("true"), Value()}) {
    EXPECT_EQ(input_message(program, Value(ValueMap{{"on", bad}})), "on must be true or false.") << bad;
  }
}

TEST_F(InputChecksTest, TextInputsCountCodePointsThenCheckOptions) {
  const OxleProgram program =
      oxle::test_support::parse_unvalidated("param label = string(\"Label\", \"a\")\nparam tf = timeframe(\"Timeframe\", \"1h\")\n");
  const auto with_label = [&](const Value& v) { return input_message(program, Value(ValueMap{{"label", v}})); };
  EXPECT_EQ(with_label(Value(text_of_chars(256))), "<no error>");  // 512 bytes
  // 257 characters in 514 bytes fail just as 257 single-byte letters do, while 256 characters in
  // 512 bytes pass. The limit therefore counts characters and is inclusive.
  EXPECT_EQ(with_label(Value(text_of_chars(257))), "label must be text of at most 256 characters.");
  EXPECT_EQ(with_label(Value(std::string(257, 'a'))), "label must be text of at most 256 characters.");
  EXPECT_EQ(with_label(Value("")), "<no error>");
  // A lone 0xFF byte is not valid UTF-8. It is far below the limit in length and still gets the
  // same message, so the text must decode as well as fit.
  for (const Value& bad : {Value(1), Value(true), Value(), Value(std::string("\xFF"))}) {
    EXPECT_EQ(with_label(bad), "label must be text of at most 256 characters.") << bad;
  }
  // Every type other than int, float and bool is text.
  EXPECT_EQ(input_message(program, Value(ValueMap{{"tf", Value(60)}})), "tf must be text of at most 256 characters.");

  const OxleProgram choice = oxle::test_support::parse_unvalidated("param mode = string(\"Mode\", \"fast\", options = [\"fast\", \"slow\"])\n");
  const auto with_mode = [&](const Value& v) { return input_message(choice, Value(ValueMap{{"mode", v}})); };
  EXPECT_EQ(with_mode(Value("slow")), "<no error>");
  // Options are compared exactly, including letter case.
  EXPECT_EQ(with_mode(Value("Slow")), "mode is not an available option.");
  EXPECT_EQ(with_mode(Value("medium")), "mode is not an available option.");
  // This value is both too long and not an option. The text check comes first, so its message is
  // the one reported.
  EXPECT_EQ(with_mode(Value(std::string(257, 'x'))), "mode must be text of at most 256 characters.");
  EXPECT_EQ(with_mode(Value(1)), "mode must be text of at most 256 characters.");
}

TEST_F(InputChecksTest, OptionsCompareNumbersByValueAndNothingElseAcrossKinds) {
  // One integer and one fractional number, so the cases can cross integer with double and number
  // with other kinds.
  const Value numbers(ValueList{Value(1), Value(2.5)});
  // The double 1.0 matches the integer option 1, since numbers are compared by value and not by
  // how they are stored.
  EXPECT_EQ(input_message(one_input(Value(1.0), {{"type", "float"}, {"options", numbers}}), NO_OVERRIDES),
            "<no error>");
  EXPECT_EQ(input_message(one_input(Value(2.5), {{"type", "float"}, {"options", numbers}}), NO_OVERRIDES),
            "<no error>");
  // 2 is a good integer but is not in the list. The options are also checked for number types, not
  // just for text.
  EXPECT_EQ(input_message(one_input(Value(2), {{"type", "int"}, {"options", numbers}}), NO_OVERRIDES),
            "x is not an available option.");
  // true would equal 1 if a bool were read as a number. It has to be refused, and so does the text
  // "1" below.
  EXPECT_EQ(
      input_message(one_input(Value(true), {{"type", "bool"}, {"options", Value(ValueList{Value(1)})}}), NO_OVERRIDES),
      "x is not an available option.");
  EXPECT_EQ(input_message(one_input(Value("1"), {{"type", "string"}, {"options", numbers}}), NO_OVERRIDES),
            "x is not an available option.");
  // An empty list offers no choice to check against.
  EXPECT_EQ(input_message(one_input(Value("z"), {{"type", "string"}, {"options", Value(ValueList{})}}), NO_OVERRIDES),
            "<no error>");
}

TEST_F(InputChecksTest, ChecksInputsInDeclarationOrder) {
  const OxleProgram program = oxle::test_support::parse_unvalidated("param b = int(1)\nparam a = bool(true)\n");
  // Both overrides are bad, and a comes first in the map. b is reported because it is declared
  // first.
  EXPECT_EQ(input_message(program, Value(ValueMap{{"a", Value(1)}, {"b", Value(1.5)}})), "b must be an integer.");
}

// ---- candles ----------------------------------------------------------------

Value bar(Value time, Value open = 10, Value high = 12, Value low = 9, Value close = 11, Value volume = 5) {
  // The default prices keep the contract: low 9 is below open 10 and close 11, high 12 is above
  // both, and volume 5 is not negative. A test can therefore change one field and know that
  // nothing else is wrong.
  return Value(
      ValueMap{{"time", time}, {"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

// Returns a new row with the key set and leaves the given row as it was. A key the row does not
// have yet, such as "final", is added.
Value with(const Value& row, std::string key, Value value) { return Value(row.as_map().with(std::move(key), value)); }

// Good bars whose times start at 1700000000000 and move by step, so clock(3) ends at
// 1700000120000. A step of zero or less builds the clocks that must be refused.
ValueList clock(int count, std::int64_t step = 60000) {
  ValueList rows;
  for (int i = 0; i < count; ++i) rows.push_back(bar(Value(std::int64_t{1700000000000} + i * step)));
  return rows;
}

std::string candle_message(const ValueList& rows) {
  return input_checks_message_of([&] { validate_causal_data(rows); });
}

// One message covers both a forming bar in the wrong place and a bar marked incomplete, and one
// covers both wrong order and gaps. The tests cannot tell these apart by text, so each case sets
// up one fault.
const std::string FORMING = "Causal history requires complete closed bars; only the newest bar may be forming.";
const std::string IRREGULAR = "Causal history requires strictly ordered regular candle times without gaps.";

TEST_F(InputChecksTest, CausalDataNeedsTwoBars) {
  const std::string few = "causal-1 requires at least two bars to establish the chart interval.";
  // One bar gives no time difference, so there is no interval to hold later bars to. Two are
  // enough.
  EXPECT_EQ(candle_message({}), few);
  EXPECT_EQ(candle_message(clock(1)), few);
  EXPECT_EQ(candle_message(clock(2)), "<no error>");
  EXPECT_EQ(candle_message(clock(50)), "<no error>");
}

TEST_F(InputChecksTest, OnlyTheNewestBarMayBeForming) {
  struct Case {
    const char* key;
    Value flag;
    bool newest_ok;   // passes on the newest row
    bool earlier_ok;  // passes on a row before it
  };
  // The three flags are read differently. final and complete count only when they are exactly
  // false: 0 or null passes. partial counts when its value is truthy, so 1 and "yes" are refused
  // while 0.0, the empty text and null pass. Only final = false is forgiven on the newest row;
  // partial and complete = false are refused there too.
  const std::vector<Case> cases = {
      {"final", Value(false), true, false},    {"final", Value(0), true, true},
      {"final", Value(), true, true},          {"final", Value(true), true, true},
      {"partial", Value(true), false, false},  {"partial", Value(1), false, false},
      {"partial", Value("yes"), false, false}, {"partial", Value(false), true, true},
      {"partial", Value(0.0), true, true},     {"partial", Value(""), true, true},
      {"partial", Value(), true, true},        {"complete", Value(false), false, false},
      {"complete", Value(0), true, true},      {"complete", Value(true), true, true},
  };
  for (const Case& c : cases) {
    // The flag goes on the last of three rows here and on the middle one below, and the other rows
    // carry no flags.
    ValueList newest = clock(3);
    newest[2] = with(newest[2], c.key, c.flag);
    EXPECT_EQ(candle_message(newest), c.newest_ok ? "<no error>" : FORMING) << c.key << " = " << c.flag << " newest";
    ValueList earlier = clock(3);
    earlier[1] = with(earlier[1], c.key, c.flag);
    EXPECT_EQ(candle_message(earlier), c.earlier_ok ? "<no error>" : FORMING) << c.key << " = " << c.flag << " earlier";
  }
}

TEST_F(InputChecksTest, CandleTimesFollowOneRegularClock) {
  ValueList gap = clock(4);
  // The earlier steps are 60000 and this one is 120000, as if one bar had been left out. The times
  // still rise, so the order alone would not reveal it.
  gap[3] = bar(Value(gap[2].as_map().at("time").as_int() + 120000));
  EXPECT_EQ(candle_message(gap), IRREGULAR);

  ValueList equal = clock(3);
  // The first step becomes 0, so the very first pair fails.
  equal[1] = equal[0];
  EXPECT_EQ(candle_message(equal), IRREGULAR);
  // These clocks are perfectly regular, with steps of 0 and -60000. Equal steps are not enough;
  // they must be positive too.
  EXPECT_EQ(candle_message(clock(3, 0)), IRREGULAR);
  EXPECT_EQ(candle_message(clock(3, -60000)), IRREGULAR);

  // Whole doubles mix with integers.
  EXPECT_EQ(candle_message({bar(Value(0)), bar(Value(60000.0)), bar(Value(120000))}), "<no error>");
  // The steps are 60000 and 60001, so one unit of difference is enough to refuse the rows.
  EXPECT_EQ(candle_message({bar(Value(0.0)), bar(Value(60000)), bar(Value(120001.0))}), IRREGULAR);

  // Integer times are exact: 2^53 + 1 is not 2^53, and steps near the ends of
  // the 64-bit range do not overflow.
  const std::int64_t big = std::int64_t{1} << 53;
  // As doubles, big + 1 would round back to big and the first step would be 0 instead of 1.
  EXPECT_EQ(candle_message({bar(Value(big)), bar(Value(big + 1)), bar(Value(big + 2))}), "<no error>");
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // From lo to -1 is 2^63 - 1, and from -1 to hi - 1 is the same, so the clock is regular with the
  // largest step that a signed 64-bit integer holds.
  EXPECT_EQ(candle_message({bar(Value(lo)), bar(Value(std::int64_t{-1})), bar(Value(hi - 1))}), "<no error>");
  // The second step is now 2^63, one more than the first and one too large for a signed 64-bit
  // integer. It has to be seen as a different step, not as a wrapped one.
  EXPECT_EQ(candle_message({bar(Value(lo)), bar(Value(std::int64_t{-1})), bar(Value(hi))}), IRREGULAR);
}

TEST_F(InputChecksTest, CandlesKeepTheOhlcvContract) {
  struct Case {
    Value row;
    std::string expected;
  };
  // The time that clock(3) gives its last row, so the replaced row keeps the clock regular and
  // only the contract can fail.
  const Value t(std::int64_t{1700000120000});
  // Prices may touch: a bar with four equal prices passes, and so does a close equal to the high.
  // A volume of 0 or -0.0 is allowed and -1 is not. A time of 1700000120000.5 is finite, so it
  // passes the field check and is refused by the contract, which wants a whole number.
  const std::vector<Case> cases = {
      {bar(t, 10, 10.5, 9, 11), "Candle 2 violates the OHLCV contract."},   // high below close
      {bar(t, 13, 12, 9, 11), "Candle 2 violates the OHLCV contract."},     // high below open
      {bar(t, 10, 12, 10.5, 11), "Candle 2 violates the OHLCV contract."},  // low above open
      {bar(t, 10, 12, 11.5, 11), "Candle 2 violates the OHLCV contract."},  // low above close
      {bar(t, 10, 12, 9, 11, -1), "Candle 2 violates the OHLCV contract."},
      {bar(Value(1700000120000.5)), "Candle 2 violates the OHLCV contract."},
      {bar(t, 10, 10, 10, 10, 0), "<no error>"},
      {bar(t, 10, 12.0, 9.0, 12, -0.0), "<no error>"},
  };
  for (const Case& c : cases) {
    ValueList rows = clock(3);
    rows[2] = c.row;
    EXPECT_EQ(candle_message(rows), c.expected) << c.row;
  }
  // The contract is checked before the row's flags and its time step.
  ValueList rows = clock(3);
  // This row has three faults: a high of 1 below its low of 9, a set partial flag, and time 0,
  // which is earlier than the row before it. Only the first is reported.
  rows[1] = with(bar(Value(0), 10, 1, 9, 11), "partial", Value(true));
  EXPECT_EQ(candle_message(rows), "Candle 1 violates the OHLCV contract.");
}

TEST_F(InputChecksTest, CandleFieldsMustBeFiniteNumbers) {
  const std::vector<std::string> fields = {"time", "open", "high", "low", "close", "volume"};
  for (const std::string& field : fields) {
    // A bool is not a number here, and text is not converted. Both get the same message as NaN, an
    // infinity and null.
    for (const Value& bad : {Value(true), Value(NaN), Value(-Inf), Value("10"), Value()}) {
      ValueList rows = clock(2);
      rows[1] = with(rows[1], field, bad);
      EXPECT_EQ(candle_message(rows), "Candle 1 " + field + " must be finite numeric data.") << field << " = " << bad;
    }
  }
  // Fields are checked in their fixed order; a missing one counts as bad.
  ValueMap missing_close;
  const Value full = clock(1)[0];
  // Rebuilds the row without its close, by copying the other entries one at a time into a new map.
  for (const auto& [key, value] : full.as_map()) {
    if (key != "close") missing_close = missing_close.with(key, value);
  }
  ValueList rows = clock(2);
  // Now close is absent and volume is bad. close comes earlier in the field order, so it is named,
  // and a missing field gets the same message as a bad one.
  rows[0] = with(Value(missing_close), "volume", Value(false));
  EXPECT_EQ(candle_message(rows), "Candle 0 close must be finite numeric data.");
  // A row that is a list instead of a map fails at time, the first field, as if it had no fields.
  // The second row is there to satisfy the minimum of two.
  EXPECT_EQ(candle_message({Value(ValueList{}), clock(1)[0]}), "Candle 0 time must be finite numeric data.");
}

// ---- warnings ---------------------------------------------------------------

const std::string LEGACY_WARNING =
    "Legacy Oxle semantics: nz(null) stays null, equal-endpoint sessions match one minute, and HTF may repaint. Use "
    "an explicit migration preview before changing to script(version = 2).";

// Takes the names already joined, so the tests spell out which settings are listed and in what
// order.
std::string header_warning(const std::string& names) {
  return "Script header defaults (" + names +
         ") are metadata/UI defaults; the explicit backtest configuration is authoritative. Review effective "
         "configuration before running.";
}

TEST_F(InputChecksTest, WarningsNameHeaderOrderSettingsThenTheLegacyProfile) {
  // The header gives size_pct before hedging and the warning lists them sorted. kind is a setting
  // too, but not one that the warning names.
  const OxleProgram legacy = oxle::test_support::parse_unvalidated("script(kind=strategy, size_pct=10, hedging=true)\n");
  EXPECT_EQ(program_warnings(legacy), (std::vector<std::string>{header_warning("hedging, size_pct"), LEGACY_WARNING}));

  // With version 2 and no order settings neither warning applies, and the list is empty.
  EXPECT_TRUE(program_warnings(oxle::test_support::parse_unvalidated("script(kind=strategy, version=2)\n")).empty());
  EXPECT_EQ(program_warnings(oxle::test_support::parse_unvalidated("script(kind=indicator)\n")), std::vector<std::string>{LEGACY_WARNING});
  EXPECT_EQ(program_warnings(oxle::test_support::parse_unvalidated("script(kind=strategy, version=2, pyramiding=2, initial_capital=5)\n")),
            std::vector<std::string>{header_warning("initial_capital, pyramiding")});

  OxleProgram every;
  // Settings count by being present, not by their value: reverse, pyramiding and hedging are false
  // here and are still named. max_entries and semantics are not among the ten names. The causal-1
  // profile keeps the legacy warning out, so the header warning stands alone.
  every.settings = ValueMap{{"slippage_pct", 1},   {"limit", 1},           {"commission_cash_per_order", 1},
                            {"reverse", false},    {"size_pct", 1},        {"fee_discount_pct", 1},
                            {"pyramiding", false}, {"initial_capital", 1}, {"commission_pct", 1},
                            {"hedging", false},    {"max_entries", 3},     {"semantics", "causal-1"}};
  EXPECT_EQ(program_warnings(every),
            std::vector<std::string>{header_warning("commission_cash_per_order, commission_pct, fee_discount_pct, "
                                                    "hedging, initial_capital, limit, pyramiding, reverse, size_pct, "
                                                    "slippage_pct")});

  // Without a profile setting the program is legacy-1.
  for (const ValueMap& settings : {ValueMap{}, ValueMap{{"semantics", Value()}}, ValueMap{{"semantics", "legacy-1"}}}) {
    OxleProgram program;
    program.settings = settings;
    EXPECT_EQ(program_warnings(program), std::vector<std::string>{LEGACY_WARNING});
  }
}

// ---- order values -----------------------------------------------------------

// Each order field reads an identifier of its own name, so the evaluator can
// record what it was asked for.
struct OrderHarness {
  // The value for each field name. A name that is not in the map evaluates to null.
  ValueMap values;
  // The fields of the latest check in the order they were evaluated, including the one that
  // failed.
  std::vector<std::string> asked;

  std::string check(const OxleOrderRule& rule, std::int64_t bar = 7) {
    // Cleared first, so one harness can run several checks and asked describes only the last.
    asked.clear();
    return input_checks_message_of([&] {
      validate_order_values(
          rule,
          [&](const ExprPtr& expr) {
            // Reads the expression as an identifier, so rules checked through this harness must be
            // built with ident().
            const std::string& name = expr->as<ExprIdent>().name;
            asked.push_back(name);
            const Value* v = values.find(name);
            return v != nullptr ? *v : Value();
          },
          bar);
    });
  }
};

ExprPtr ident(std::string name) { return make_expr(ExprIdent{.name = std::move(name)}); }

// Sets the order values and also condition, cancel_when_expr and tag_expr, which must not be
// evaluated. The harness would record them if they were.
OxleOrderRule full_rule() {
  OxleOrderRule rule{.condition = ident("condition"), .action = "enter", .side = "long"};
  rule.price_expr = ident("price_expr");
  rule.cancel_when_expr = ident("cancel_when_expr");
  rule.expire_after_expr = ident("expire_after_expr");
  rule.tag_expr = ident("tag_expr");
  rule.size_expr = ident("size_expr");
  rule.risk_expr = ident("risk_expr");
  rule.max_notional_expr = ident("max_notional_expr");
  rule.min_rr_expr = ident("min_rr_expr");
  rule.min_stop_pct_expr = ident("min_stop_pct_expr");
  rule.max_stop_pct_expr = ident("max_stop_pct_expr");
  rule.stoploss_expr = ident("stoploss_expr");
  rule.takeprofit_expr = ident("takeprofit_expr");
  return rule;
}

// The sequence matters as well as the names: it is compared with the recorded order of evaluation,
// which decides the field that is reported when several are bad.
const std::vector<std::string> ORDER_FIELDS = {
    "price_expr",  "expire_after_expr", "size_expr",         "risk_expr",     "max_notional_expr",
    "min_rr_expr", "min_stop_pct_expr", "max_stop_pct_expr", "stoploss_expr", "takeprofit_expr",
};

ValueMap usable_values() {
  ValueMap values;
  // with returns a new map, so the result has to be assigned back. The value 2 is positive and
  // whole, which suits all the fields, the expiry included.
  for (const std::string& field : ORDER_FIELDS) values = values.with(field, Value(2));
  return values;
}

// Used for a value that is not a finite number, null included. The message below is for a finite
// number that is negative, or zero where zero is not allowed.
std::string unresolved(const std::string& field, std::int64_t bar) {
  return "Order " + field + " is unresolved at bar " + std::to_string(bar) +
         "; gate the condition until inputs are ready.";
}
std::string invalid(const std::string& field, std::int64_t bar) {
  return "Order " + field + " is invalid at bar " + std::to_string(bar) + "; supply a positive value.";
}

TEST_F(InputChecksTest, OrderFieldsAreEvaluatedInOrderAndOnlyWhenPresent) {
  OrderHarness h{usable_values(), {}};
  EXPECT_EQ(h.check(full_rule()), "<no error>");
  EXPECT_EQ(h.asked, ORDER_FIELDS);  // condition, cancel_when and tag are not order values

  // Absent fields are skipped without asking the evaluator. If they were evaluated, the harness
  // would give null and the check would fail.
  OxleOrderRule sparse{.condition = ident("condition"), .action = "exit", .side = "short"};
  sparse.size_expr = ident("size_expr");
  sparse.stoploss_expr = ident("stoploss_expr");
  EXPECT_EQ(h.check(sparse), "<no error>");
  EXPECT_EQ(h.asked, (std::vector<std::string>{"size_expr", "stoploss_expr"}));

  // A rule with no expressions passes without a single call.
  EXPECT_EQ(h.check(OxleOrderRule{}), "<no error>");
  EXPECT_TRUE(h.asked.empty());
}

TEST_F(InputChecksTest, OrderCheckStopsAtTheFirstBadField) {
  // Two fields are bad: size_expr is 0 and stoploss_expr is null. size_expr comes third in the
  // order and stoploss_expr ninth, so only the first is reported.
  OrderHarness h{usable_values().with("size_expr", Value(0)).with("stoploss_expr", Value()), {}};
  EXPECT_EQ(h.check(full_rule(), 12), invalid("size_expr", 12));
  // The list ends with the failing field, which shows that nothing after it was evaluated.
  EXPECT_EQ(h.asked, (std::vector<std::string>{"price_expr", "expire_after_expr", "size_expr"}));
}

TEST_F(InputChecksTest, OrderValuesMustBeUsableNumbers) {
  // These four fields accept zero. The other six need a value above it.
  const std::vector<std::string> zero_ok = {"expire_after_expr", "min_rr_expr", "min_stop_pct_expr",
                                            "max_stop_pct_expr"};
  for (const std::string& field : ORDER_FIELDS) {
    const bool zero_allowed = std::find(zero_ok.begin(), zero_ok.end(), field) != zero_ok.end();
    const auto with_value = [&](const Value& v) {
      // The other fields hold 2, so the message can only be about the field under test.
      OrderHarness h{usable_values().with(field, v), {}};
      return h.check(full_rule(), 42);
    };
    for (const Value& bad :
         {Value(), Value(true), Value(false), Value(NaN), Value(Inf), Value("3"), Value(ValueList{Value(1)})}) {
      EXPECT_EQ(with_value(bad), unresolved(field, 42)) << field << " = " << bad;
    }
    // Negative values are refused in all ten fields, including those that accept zero.
    EXPECT_EQ(with_value(Value(-1)), invalid(field, 42)) << field;
    EXPECT_EQ(with_value(Value(-0.5)), invalid(field, 42)) << field;
    EXPECT_EQ(with_value(Value(0)), zero_allowed ? "<no error>" : invalid(field, 42)) << field;
    EXPECT_EQ(with_value(Value(0.0)), zero_allowed ? "<no error>" : invalid(field, 42)) << field;
    // The smallest case of a positive value: it passes wherever a fraction is allowed. The expiry
    // refuses it for not being whole, with a message that names no bar.
    EXPECT_EQ(with_value(Value(1e-9)),
              field == "expire_after_expr" ? "Order expiry must be an integer number of bars." : "<no error>")
        << field;
  }
}

TEST_F(InputChecksTest, OrderExpiryIsAWholeNumberOfBars) {
  const auto expiry = [](const Value& v) {
    // The map holds only the expiry and the rule has only that expression, so no other field is
    // evaluated.
    OrderHarness h{ValueMap{{"expire_after_expr", v}}, {}};
    OxleOrderRule rule;
    rule.expire_after_expr = ident("expire_after_expr");
    // The bar only goes into the message, so even -1 is printed as given.
    return h.check(rule, -1);
  };
  EXPECT_EQ(expiry(Value(2.5)), "Order expiry must be an integer number of bars.");
  EXPECT_EQ(expiry(Value(3.0)), "<no error>");
  EXPECT_EQ(expiry(Value(3)), "<no error>");
  // -2.5 is both negative and fractional.
  EXPECT_EQ(expiry(Value(-2.5)), invalid("expire_after_expr", -1));  // negativity is reported first
  EXPECT_EQ(expiry(Value()), unresolved("expire_after_expr", -1));
}

TEST_F(InputChecksTest, NullStopLossIsUnresolvedAtItsBar) {
  OrderHarness h{usable_values().with("stoploss_expr", Value()), {}};
  EXPECT_EQ(h.check(full_rule(), 3),
            "Order stoploss_expr is unresolved at bar 3; gate the condition until inputs are ready.");
  // The contrast to a null stop: a min_rr_expr of 0 is a real value and passes, so zero is not
  // taken for unresolved.
  OrderHarness min_rr{usable_values().with("min_rr_expr", Value(0)), {}};
  EXPECT_EQ(min_rr.check(full_rule(), 3), "<no error>");
}

// The number form refuses what the value form refuses for the Double of each
// value, at the same field, asking for the fields in the same order.
TEST_F(InputChecksTest, OrderNumbersAreCheckedAsTheirDoubles) {
  // Covers the three outcomes and their edges: NaN and the infinities are unresolved, negative
  // numbers are invalid, and both zeros depend on the field. 2.5 against 3.0 separates a
  // fractional expiry from a whole one.
  const std::vector<double> numbers = {NaN, Inf, -Inf, -1.0, -0.5, -0.0, 0.0, 1e-9, 2.5, 3.0, 1e300};
  for (const std::string& field : ORDER_FIELDS) {
    for (const double x : numbers) {
      OrderHarness h{usable_values().with(field, Value(x)), {}};
      // The value form supplies the expected message, so this test compares the two forms and
      // leaves the messages themselves to the tests above.
      const std::string expected = h.check(full_rule(), 9);
      // Copied out of the harness so that it can be compared with the fields the number form asks
      // for.
      const std::vector<std::string> asked = h.asked;
      std::vector<std::string> asked_numbers;
      const auto number = [&](const ExprPtr& expr) {
        const std::string& name = expr->as<ExprIdent>().name;
        asked_numbers.push_back(name);
        // Mirrors usable_values(): the field under test gets x and the others get 2.0, so both
        // forms see the same numbers.
        return name == field ? x : 2.0;
      };
      EXPECT_EQ(input_checks_message_of([&] { validate_order_numbers(full_rule(), number, 9); }), expected) << field << " = " << x;
      // Equal messages alone would not show that the number form also stops at the same field.
      // Equal lists of requests do.
      EXPECT_EQ(asked_numbers, asked) << field << " = " << x;
    }
  }
}

}  // namespace
}  // namespace vexlo::oxle

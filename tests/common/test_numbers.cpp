#include "common/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "number_text_cases.h"

namespace vexlo {
namespace {

constexpr double NUMBERS_INF = std::numeric_limits<double>::infinity();
constexpr double NUMBERS_QUIET_NAN = std::numeric_limits<double>::quiet_NaN();


TEST(FormatFloat, NumberTextTable) {
  for (const auto& c : NUMBER_TEXTS) {
    EXPECT_EQ(format_float(c.value), c.text) << c.text;
    EXPECT_EQ(format_float_lower(c.value), c.text) << c.text;
  }
}

TEST(FormatFloat, NonFiniteNames) {
  EXPECT_EQ(format_float(NUMBERS_QUIET_NAN), "NaN");
  EXPECT_EQ(format_float(NUMBERS_INF), "Infinity");
  EXPECT_EQ(format_float(-NUMBERS_INF), "-Infinity");
  EXPECT_EQ(format_float_lower(NUMBERS_QUIET_NAN), "nan");
  EXPECT_EQ(format_float_lower(NUMBERS_INF), "inf");
  EXPECT_EQ(format_float_lower(-NUMBERS_INF), "-inf");
}

TEST(FormatFloat, TextReadsBackToTheSameDouble) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.2250738585072014e-308, 4.9406564584124654e-324,
                           9007199254740993.0, 1e21, 123456789.123456789, -7.0e-5};
  for (double v : values) {
    const auto back = parse_python_float(format_float(v));
    ASSERT_TRUE(back.has_value()) << format_float(v);
    EXPECT_EQ(*back, v) << format_float(v);
  }
}

// Significands of every digit count, at the bounds where the digit writer
// changes block (8 and 16 digits) and its head (one or two digits left).
TEST(FormatFloat, EveryDigitCountAroundTheBlockBounds) {
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 16; ++digits, power *= 10) {
    for (const std::uint64_t whole : {power, power + 1, power * 10 - 1, power * 5 + 3}) {
      if (whole >= 10'000'000'000'000'000ULL) continue;  // exponent form from 10^16
      const double v = static_cast<double>(whole);
      if (static_cast<std::uint64_t>(v) != whole) continue;  // not a double
      EXPECT_EQ(format_float(v), std::to_string(whole) + ".0") << whole;
      EXPECT_EQ(format_float(-v), "-" + std::to_string(whole) + ".0") << whole;
    }
  }
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.2345678901234567, "1.2345678901234567"},
               {12345678.9, "12345678.9"},
               {123456789.1, "123456789.1"},
               {0.12345678901234568, "0.12345678901234568"},
               {9.999999999999997e+22, "9.999999999999997e+22"},
               {1e23, "1e+23"},
               {1.0000000000000002, "1.0000000000000002"},
               {10000000000000002.0, "1.0000000000000002e+16"},
               {99999999.5, "99999999.5"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// The fast roads of format_float_to (short decimals, then the shortest digits
// placed by whole copies) must give the general road's text for every double. The table: doubles of random bits (every magnitude,
// subnormals), short decimals of every digit count and scale as prices and
// volumes carry them, and the few ulps around them, around powers of ten and
// two, and around the bounds of the fast road (1e-4, 2^50, each binary
// exponent where its scale changes).
std::vector<double> number_text_table() {
  std::mt19937_64 engine(62);
  std::vector<double> out;
  const auto with_neighbours = [&out](double v, int ulps) {
    double up = v;
    double down = v;
    out.push_back(v);
    for (int i = 0; i < ulps; ++i) {
      up = std::nextafter(up, NUMBERS_INF);
      down = std::nextafter(down, -NUMBERS_INF);
      out.push_back(up);
      out.push_back(down);
    }
  };
  for (int i = 0; i < 300'000; ++i) {
    const double v = std::bit_cast<double>(engine());
    if (std::isfinite(v)) out.push_back(v);
  }
  std::uint64_t digits_cap = 1;
  for (int digits = 1; digits <= 17; ++digits) {
    digits_cap *= 10;
    std::uniform_int_distribution<std::uint64_t> whole(1, digits_cap - 1);
    for (int scale = 0; scale <= 22; ++scale) {
      for (int i = 0; i < 400; ++i) {
        const double v = static_cast<double>(whole(engine)) / std::pow(10.0, scale);
        with_neighbours(i % 2 == 0 ? v : -v, i % 8 == 0 ? 2 : 0);
      }
    }
  }
  // Full-precision values of every positional and nearby exponent scale, as
  // equity curves and ratios carry them.
  std::uniform_real_distribution<double> log_scale(std::log(1e-6), std::log(1e18));
  for (int i = 0; i < 300'000; ++i) {
    const double v = std::exp(log_scale(engine));
    out.push_back(i % 2 == 0 ? v : -v);
  }
  // Prices to the cent and volumes to eight places, as venues send them.
  std::uniform_real_distribution<double> price(0.0, 200'000.0);
  for (int i = 0; i < 100'000; ++i) {
    out.push_back(std::round(price(engine) * 100.0) / 100.0);
    out.push_back(std::round(price(engine) * 1e8) / 1e8);
  }
  for (int e = -30; e <= 30; ++e) with_neighbours(std::pow(10.0, e), 3);
  for (int e = -1074; e <= 1023; ++e) with_neighbours(std::ldexp(1.0, e), 3);
  for (double v : {1e-4, 0x1p50, 0x1p49, 0x1p50 - 0.5, 0x1p49 + 0.125, 1e15, 999999999999999.9, 0.00010000000000000002})
    with_neighbours(v, 8);
  // Halfway points and near-halfway points of short decimals at the scale the
  // road uses for their exponent.
  for (int e = -14; e <= 50; ++e) {
    const double base = std::ldexp(1.0, e);
    for (int i = 1; i < 40; ++i) with_neighbours(base * (1.0 + i / 64.0) + 0.5e-9, 1);
  }
  out.push_back(std::numeric_limits<double>::denorm_min());
  out.push_back(std::numeric_limits<double>::min());
  out.push_back(std::numeric_limits<double>::max());
  out.push_back(0.0);
  out.push_back(-0.0);
  return out;
}

TEST(FormatFloat, ShortDecimalRoadGivesTheGeneralText) {
  std::size_t mismatches = 0;
  for (const double v : number_text_table()) {
    char fast[FLOAT_TEXT_CAPACITY];
    char general[FLOAT_TEXT_CAPACITY];
    const std::string_view a(fast, format_float_to(v, fast));
    const std::string_view b(general, format_float_general_to(v, general));
    if (a != b && ++mismatches <= 20) {
      ADD_FAILURE() << std::bit_cast<std::uint64_t>(v) << ": " << a << " against " << b;
    }
  }
  EXPECT_EQ(mismatches, 0U);
  for (const auto& c : NUMBER_TEXTS) {
    char general[FLOAT_TEXT_CAPACITY];
    EXPECT_EQ(std::string_view(general, format_float_general_to(c.value, general)), c.text) << c.text;
  }
}

// Every digit count and the edges of the eight-digit blocks, both signs and
// the ends of both types, then random values of every width: the text of
// std::to_chars, and nothing written past the buffer's capacity.
TEST(FormatInteger, GivesTheStandardText) {
  std::vector<std::uint64_t> magnitudes = {0, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 1; p <= std::numeric_limits<std::uint64_t>::max() / 10; p *= 10) {
    magnitudes.insert(magnitudes.end(), {p - 1, p, p + 1, 2 * p - 1, 9 * p, 10 * p - 1});
  }
  std::mt19937_64 engine(2026);
  for (int i = 0; i < 20'000; ++i) magnitudes.push_back(engine() >> (engine() % 64));
  const auto check = [](auto value) {
    char want[24];
    const std::size_t want_size = static_cast<std::size_t>(std::to_chars(want, want + sizeof want, value).ptr - want);
    char got[INTEGER_TEXT_CAPACITY + 1];
    got[INTEGER_TEXT_CAPACITY] = 'x';
    const std::size_t size = format_integer_to(value, got);
    EXPECT_EQ(std::string_view(got, size), std::string_view(want, want_size));
    EXPECT_EQ(got[INTEGER_TEXT_CAPACITY], 'x') << want;
  };
  for (const std::uint64_t m : magnitudes) {
    check(m);
    const auto low = static_cast<std::int64_t>(m >> 1);
    check(low);
    check(-low);
  }
  check(std::numeric_limits<std::int64_t>::min());
  check(std::numeric_limits<std::int64_t>::max());
}

TEST(ShortestDigits, DigitsAndExponent) {
  auto d = shortest_digits(123.456);
  EXPECT_FALSE(d.negative);
  EXPECT_EQ(d.digits, "123456");
  EXPECT_EQ(d.exponent, 2);
  d = shortest_digits(-0.00015);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "15");
  EXPECT_EQ(d.exponent, -4);
  d = shortest_digits(100.0);
  EXPECT_EQ(d.digits, "1");
  EXPECT_EQ(d.exponent, 2);
  d = shortest_digits(0.0);
  EXPECT_EQ(d.digits, "0");
  EXPECT_EQ(d.exponent, 0);
  d = shortest_digits(5e-324);
  EXPECT_EQ(d.digits, "5");
  EXPECT_EQ(d.exponent, -324);
}

// The digits must be exactly the standard library's shortest round-trip digits
// (the ones every stored digest was computed with), over random bit patterns
// of every magnitude and the neighbours of powers of ten.
TEST(ShortestDigits, SameDigitsAsTheStandardLibrary) {
  const auto reference = [](double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string text(buf, r.ptr);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return std::make_pair(digits, std::stoi(text.substr(e + 1)));
  };
  std::mt19937_64 random(7);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (int p = -323; p <= 308; ++p) {
    const double power = std::strtod(("1e" + std::to_string(p)).c_str(), nullptr);
    values.insert(values.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, NUMBERS_INF)});
  }
  for (std::uint64_t n = 1; n < 2000; ++n) values.push_back(static_cast<double>(n) / 1000.0);
  for (double v : values) {
    const DecimalDigits d = shortest_digits(v);
    const auto [digits, exponent] = reference(v);
    ASSERT_EQ(d.digits, digits) << format_float(v);
    ASSERT_EQ(d.exponent, exponent) << format_float(v);
    ASSERT_EQ(d.negative, std::signbit(v));
  }
}

TEST(ParsePythonFloat, AcceptedTexts) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {" 1_000.5 ", 1000.5},
      {"1e5", 100000.0},
      {"1E+05", 100000.0},
      {"1e1_0", 1e10},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.e5", 100000.0},
      {"0_0.0_1", 0.01},
      {"\t\n 7 \r\f\v", 7.0},
      {"-inf", -NUMBERS_INF},
      {"+Infinity", NUMBERS_INF},
      {"iNfInItY", NUMBERS_INF},
      {"1e999", NUMBERS_INF},
      {"-1e999", -NUMBERS_INF},
      {"1e-999", 0.0},
      {"2e-324", 0.0},
      {"5e-324", 5e-324},
      {"1797693134862315708145274237317043567981e269", 1.7976931348623157e308},
      {"1.7976931348623159e308", NUMBERS_INF},  // past the halfway point to the next power
      {"\xc2\xa0" "1.5\xe2\x80\x83", 1.5},   // no-break space, em space
      {"\xd9\xa1\xd9\xa2\xd9\xa3", 123.0},    // Arabic-Indic digits
      {"\xf0\x9d\x9f\x99.5", 1.5},            // mathematical double-struck one
  };
  for (const auto& c : cases) {
    const auto v = parse_python_float(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
  }
  const auto nan = parse_python_float("nAn");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::isnan(parse_python_float("-NaN").value_or(0.0)));
  EXPECT_TRUE(std::signbit(*parse_python_float("-0.0")));
}

TEST(ParsePythonFloat, RefusedTexts) {
  const char* cases[] = {
      "", "   ", "1__0", "_1", "1_", "1_.5", "1._5", "1e_5", "1e5_", "0x10", ".", "e5", "1e", "1e+",
      "infinit", "infinityy", "nana", "1.5x", "+-1", "--1", "1 2", "1,5", "\xff", "\xc3", "\xc2\xa0",
      "1\xc3\xa9", "in f",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_python_float(text).has_value()) << text;
}

TEST(ParsePythonInt, Table) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {" -17 ", -17},
      {"+5", 5},
      {"1_000", 1000},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"\xd9\xa4\xd9\xa2", 42},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_int(c.text), c.value) << c.text;
}

TEST(CheckedInt64, RangeEdges) {
  // 9223372036854775807.0 is 2^63 after rounding to a double: out of range.
  EXPECT_EQ(checked_int64(9223372036854775807.0), std::nullopt);
  EXPECT_EQ(checked_int64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(checked_int64(9223372036854774784.0), 9223372036854774784LL);  // largest below 2^63
  EXPECT_EQ(checked_int64(-9223372036854777856.0), std::nullopt);           // next below -2^63
  EXPECT_EQ(checked_int64(NUMBERS_QUIET_NAN), std::nullopt);
  EXPECT_EQ(checked_int64(NUMBERS_INF), std::nullopt);
  EXPECT_EQ(checked_int64(-NUMBERS_INF), std::nullopt);
  EXPECT_EQ(checked_int64(-2.9), -2);
  EXPECT_EQ(checked_int64(2.9), 2);
  EXPECT_EQ(checked_int64(-0.5), 0);
}

TEST(SaturatingInt64, ClampsAndTruncates) {
  constexpr auto LARGEST_INT64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto SMALLEST_INT64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_int64(9223372036854775807.0), LARGEST_INT64);
  EXPECT_EQ(saturating_int64(1e300), LARGEST_INT64);
  EXPECT_EQ(saturating_int64(NUMBERS_INF), LARGEST_INT64);
  EXPECT_EQ(saturating_int64(-NUMBERS_INF), SMALLEST_INT64);
  EXPECT_EQ(saturating_int64(-1e300), SMALLEST_INT64);
  EXPECT_EQ(saturating_int64(-9223372036854775808.0), SMALLEST_INT64);
  EXPECT_EQ(saturating_int64(NUMBERS_QUIET_NAN), 0);
  EXPECT_EQ(saturating_int64(-7.8), -7);
}

TEST(IsExactInt64, Table) {
  EXPECT_TRUE(is_exact_int64(0.0));
  EXPECT_TRUE(is_exact_int64(-0.0));
  EXPECT_TRUE(is_exact_int64(-9223372036854775808.0));
  EXPECT_TRUE(is_exact_int64(4503599627370497.0));
  EXPECT_FALSE(is_exact_int64(9223372036854775807.0));
  EXPECT_FALSE(is_exact_int64(0.5));
  EXPECT_FALSE(is_exact_int64(NUMBERS_QUIET_NAN));
  EXPECT_FALSE(is_exact_int64(NUMBERS_INF));
}

TEST(RoundHalfEven, ExactBinaryValue) {
  const struct {
    double value;
    int digits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.125, 2, 0.12},  // exact tie, to even
      {0.375, 2, 0.38},
      {-0.125, 2, -0.12},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.5, 0, 0.0},
      {1.005, 2, 1.0},
      {123.456, 1, 123.5},
      {1e-320, 322, 1e-320},
      {5e-324, 323, 0.0},
      {5e-324, 400, 5e-324},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1250.5, -2, 1300.0},  // the fraction breaks the tie
      {14.9, -1, 10.0},      // rounding to a whole number first would make a false tie
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {-15.0, -1, -20.0},
      {60.0, -2, 100.0},
      {50.0, -2, 0.0},
      {4.0, -5, 0.0},
      {1e300, -400, 0.0},
      {9.5e15, -16, 1e16},
  };
  for (const auto& c : cases) {
    const double r = round_half_even(c.value, c.digits);
    EXPECT_EQ(r, c.expected) << c.value << " to " << c.digits;
  }
}

TEST(RoundHalfEven, SignsAndNonFinite) {
  EXPECT_TRUE(std::signbit(round_half_even(-4.0, -1)));
  EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
  EXPECT_FALSE(std::signbit(round_half_even(4.0, -1)));
  EXPECT_TRUE(std::isnan(round_half_even(NUMBERS_QUIET_NAN, 2)));
  EXPECT_EQ(round_half_even(-NUMBERS_INF, 2), -NUMBERS_INF);
  EXPECT_EQ(round_half_even(1.7976931348623157e+308, -308), NUMBERS_INF);  // 2e308 has no double
}

}  // namespace
}  // namespace vexlo

#pragma once
// Number texts, number reading and range-checked conversions shared by every layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

// The number text rule of the canonical digests and of JSON output: the shortest
// digits that read back as the same double; positional for decimal exponents
// -4..15 with ".0" appended when no fraction digit remains (1.0, 100.0, 0.0001,
// -0.0); otherwise d[.ddd]e±XX (1e+16, 1.5e-05, 1.2345678901234568e+17).
// NaN and the infinities give "NaN", "Infinity", "-Infinity".
std::string format_float(double value);
// As format_float, but NaN and the infinities give "nan", "inf", "-inf".
std::string format_float_lower(double value);
// format_float into a caller buffer of at least FLOAT_TEXT_CAPACITY bytes, for
// hot writers; returns the length (no terminating zero). Bytes of the buffer
// past that length may be overwritten: they are scratch.
inline constexpr std::size_t FLOAT_TEXT_CAPACITY = 32;
std::size_t format_float_to(double value, char* out);
// format_float_to by the general shortest-digits road alone, without the fast
// road of short decimals (few-digit prices and volumes): the same text for every
// double, for tests and benchmarks that hold the two side by side.
std::size_t format_float_general_to(double value, char* out);

// The decimal text of an integer (std::to_chars's) into a caller buffer of at
// least INTEGER_TEXT_CAPACITY bytes, for hot writers; returns the length.
// Bytes of the buffer past that length may be overwritten: they are scratch.
// Eight digits at a time in 32-bit arithmetic, whose pairs do not wait on each
// other, where std::to_chars waits on each pair in turn.
inline constexpr std::size_t INTEGER_TEXT_CAPACITY = 20;
std::size_t format_integer_to(std::int64_t value, char* out);
std::size_t format_integer_to(std::uint64_t value, char* out);

// The shortest round-trip decimal digits of a finite double: `digits` has no
// leading or trailing zeros (except the single "0" of zero) and
// value = 0.d1d2...dn x 10^(exponent + 1), i.e. d1.d2...dn x 10^exponent.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(double value);

// Reads a number the way the scripting layer's float() does: surrounding white
// space ignored, optional sign, digits with single underscores between digits,
// optional fraction and exponent, or inf/infinity/nan in any case. Values past
// the double range become +-infinity. Returns nullopt for anything else.
std::optional<double> parse_python_float(std::string_view text);
// Whole-number reading with the same white-space, sign and underscore rules;
// nullopt when malformed or outside the int64 range.
std::optional<std::int64_t> parse_python_int(std::string_view text);

// Range-checked conversions: a double past the int64 range is never cast.
// Truncates toward zero; nullopt for NaN, infinities and out-of-range values.
std::optional<std::int64_t> checked_int64(double value) noexcept;
// Truncates toward zero, clamping to [INT64_MIN, INT64_MAX]; NaN gives 0.
std::int64_t saturating_int64(double value) noexcept;
// True when `value` is finite, integral and exactly representable as int64.
bool is_exact_int64(double value) noexcept;

// Display rounding to `digits` decimals by round-half-even on the exact binary
// value (0.125 -> 0.12, 2.675 -> 2.67 because 2.675 is below the tie).
// Negative `digits` rounds to tens, hundreds, ... Non-finite values pass through.
double round_half_even(double value, int digits);

}  // namespace vexlo

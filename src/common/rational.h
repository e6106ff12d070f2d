#pragma once
// Exact rationals over Boost.Multiprecision, for decimal-origin arithmetic.
#include <cstddef>
#include <string>
#include <string_view>

// cpp_int.hpp includes <iostream>, whose static std::ios_base::Init object would
// give every file that includes this header a static constructor; it needs
// only the stream declarations, so the header's own guard is held shut while
// it is read (and released again for any file that includes <iostream>).
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#define VEXLO_IOSTREAM_HELD
#endif
#include <boost/multiprecision/cpp_int.hpp>
#ifdef VEXLO_IOSTREAM_HELD
#undef _GLIBCXX_IOSTREAM
#undef VEXLO_IOSTREAM_HELD
#endif

namespace vexlo {

using BigInt = boost::multiprecision::cpp_int;
using Rational = boost::multiprecision::cpp_rational;  // always in lowest terms

// Bit length of |value| (0 for zero).
std::size_t bit_length(const BigInt& value);
// Bit lengths of |numerator| and of the denominator, read in place.
std::size_t numerator_bits(const Rational& value) noexcept;
std::size_t denominator_bits(const Rational& value) noexcept;

// The double nearest to `value`, ties to even, computed exactly (never through
// an intermediate rounding). Too large for a finite double gives +-infinity;
// too small gives (signed) zero; subnormals are produced where they are nearest.
double to_double(const Rational& value);

// The exact rational of a decimal text: "0.001" is 1/1000, "-2.5e3" is -2500.
// Throws InvalidInputError on malformed text.
Rational rational_from_decimal(std::string_view text);

// The rational of a finite double's shortest round-trip decimal text (0.1 is
// 1/10, 2.675 is 107/40, -0.0 is 0). Throws InvalidInputError when not finite.
Rational rational_from_shortest(double value);

// The largest integer not above `value`.
BigInt floor_of(const Rational& value);

std::string to_decimal_string(const BigInt& value);

}  // namespace vexlo

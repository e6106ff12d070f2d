#include "common/numbers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

namespace vexlo {

namespace {

// 2^63 as a double; every double below it in magnitude truncates into int64 range.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Past 323 decimals rounding leaves every double as it is (the smallest
// subnormal is about 4.9e-324); past 308 places left of the point it gives
// zero for every double (the largest is about 1.8e308).
constexpr int ROUND_DIGITS_MAX = 323;
constexpr int ROUND_DIGITS_MIN = -308;

// Shortest round-trip digits of a finite double, without allocating.
struct RawDigits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exponent = 0;
};

// "00" .. "99", for writing two digits at a time.
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

constexpr std::array<std::uint64_t, 20> POWERS_OF_TEN = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < powers.size(); ++i, p *= 10) powers[i] = p;
  return powers;
}();

// How many decimal digits `n` has (1 for zero): log10 from the bit width, then
// one comparison.
int decimal_length(std::uint64_t n) {
  const std::uint64_t m = n | 1;
  const int guess = (static_cast<int>(std::bit_width(m)) * 1233) >> 12;
  return guess + 1 - (m < POWERS_OF_TEN[static_cast<std::size_t>(guess)] ? 1 : 0);
}

// The last two digits of `n` before `at`.
inline void put_pair(char*& at, std::uint32_t n) {
  const std::size_t pair = static_cast<std::size_t>(n) * 2;
  *--at = DIGIT_PAIRS[pair + 1];
  *--at = DIGIT_PAIRS[pair];
}

// The decimal digits of `n` (at most 20), most significant first; returns how
// many. Written from the end: blocks of eight digits in 32-bit arithmetic, whose
// pairs do not wait on each other, then the head.
int write_decimal(std::uint64_t n, char* out) {
  constexpr std::uint64_t BLOCK = 100'000'000;
  const int count = decimal_length(n);
  char* at = out + count;
  while (n >= BLOCK) {
    const auto block = static_cast<std::uint32_t>(n % BLOCK);
    n /= BLOCK;
    const std::uint32_t high = block / 10'000;
    const std::uint32_t low = block % 10'000;
    put_pair(at, low % 100);
    put_pair(at, low / 100);
    put_pair(at, high % 100);
    put_pair(at, high / 100);
  }
  auto head = static_cast<std::uint32_t>(n);
  while (head >= 100) {
    put_pair(at, head % 100);
    head /= 100;
  }
  if (head >= 10) {
    put_pair(at, head);
  } else {
    *--at = static_cast<char>('0' + head);
  }
  return count;
}

// The digits come from the shortest-round-trip conversion fmt is built on
// (Dragonbox), which gives the same digits as std::to_chars: the shortest that
// read back as the value, the nearest to it among those, ties to even.
RawDigits raw_shortest(double value) {
  RawDigits out;
  out.negative = std::signbit(value);
  if (value == 0.0) {
    out.digits[0] = '0';
    out.count = 1;
    return out;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  std::uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  out.count = write_decimal(significand, out.digits);
  out.exponent = exponent + out.count - 1;
  return out;
}

std::size_t general_finite_to(double value, char* out) {
  const RawDigits d = raw_shortest(value);
  const char* digits = d.digits;
  const int n = d.count;
  const int e = d.exponent;
  char* p = out;
  const auto fill = [&p](int count, char c) {
    std::memset(p, c, static_cast<std::size_t>(count));
    p += count;
  };
  const auto copy = [&p](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  if (d.negative) *p++ = '-';
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      *p++ = '0';
      *p++ = '.';
      fill(-e - 1, '0');
      copy(digits, n);
    } else if (n <= e + 1) {
      copy(digits, n);
      fill(e + 1 - n, '0');
      *p++ = '.';
      *p++ = '0';
    } else {
      copy(digits, e + 1);
      *p++ = '.';
      copy(digits + e + 1, n - e - 1);
    }
    return static_cast<std::size_t>(p - out);
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    copy(digits + 1, n - 1);
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const int magnitude = e < 0 ? -e : e;
  if (magnitude < 10) *p++ = '0';
  p = std::to_chars(p, out + FLOAT_TEXT_CAPACITY, magnitude).ptr;
  return static_cast<std::size_t>(p - out);
}

// The short decimals candles carry (30123.45, 0.0125, 1523.875) take a road
// of their own to the same text. For |v| in [2^E, 2^(E+1)) scaled by 10^K with
// 2^(E+1) * 10^K <= 2^50: the scaled rounding interval of v (the decimals that
// read back as v) is at most 1/8 wide, so at most one whole number M lies in
// it; M is v * 10^K rounded, and M / 10^K == v (both exact doubles, one
// correctly rounded division: what reading the text M * 10^-K gives) says it
// does. Then M with its trailing zeros dropped is the shortest text that reads
// back as v, and the only one of its length: every point of so narrow an
// interval has the same leading decimal place (or the interval holds a power of
// ten, which is M), so fewer fraction digits mean fewer digits. Values below
// 1e-4 (exponent form) and from 2^50 on take the general road. No branch on
// the digits: a mispredicted one costs more than the whole road.
constexpr int SHORT_MIN_EXPONENT = -14;  // 2^-14 < 1e-4
constexpr int SHORT_MAX_EXPONENT = 49;
constexpr double SHORT_LOWEST = 1e-4;
constexpr double SHORT_BOUND = 0x1p50;
constexpr int SHORT_DIGITS = 16;  // M < 2^50 < 10^16

// K for each binary exponent E from SHORT_MIN_EXPONENT: the most fraction
// digits with 10^K <= 2^(49 - E).
constexpr std::array<int, SHORT_MAX_EXPONENT - SHORT_MIN_EXPONENT + 1> SHORT_SCALE = [] {
  std::array<int, SHORT_MAX_EXPONENT - SHORT_MIN_EXPONENT + 1> scale{};
  for (int e = SHORT_MIN_EXPONENT; e <= SHORT_MAX_EXPONENT; ++e) {
    const std::uint64_t room = std::uint64_t{1} << (SHORT_MAX_EXPONENT - e);
    int k = 0;
    while (k + 1 < static_cast<int>(POWERS_OF_TEN.size()) && POWERS_OF_TEN[static_cast<std::size_t>(k + 1)] <= room) {
      ++k;
    }
    scale[static_cast<std::size_t>(e - SHORT_MIN_EXPONENT)] = k;
  }
  return scale;
}();

constexpr std::array<double, 20> DOUBLE_POWERS_OF_TEN = [] {
  std::array<double, 20> powers{};
  double p = 1.0;
  for (std::size_t i = 0; i < powers.size(); ++i, p *= 10.0) powers[i] = p;
  return powers;
}();

// Eight digits of n (< 10^8), leading zeros kept; the pairs do not wait on each other.
inline void write_eight(std::uint32_t n, char* out) {
  const std::uint32_t high = n / 10'000;
  const std::uint32_t low = n % 10'000;
  std::memcpy(out, &DIGIT_PAIRS[static_cast<std::size_t>(high / 100) * 2], 2);
  std::memcpy(out + 2, &DIGIT_PAIRS[static_cast<std::size_t>(high % 100) * 2], 2);
  std::memcpy(out + 4, &DIGIT_PAIRS[static_cast<std::size_t>(low / 100) * 2], 2);
  std::memcpy(out + 6, &DIGIT_PAIRS[static_cast<std::size_t>(low % 100) * 2], 2);
}

// The high bit of each byte of `word` that is not '0', no other bit.
inline std::uint64_t not_zero_digits(std::uint64_t word) {
  constexpr std::uint64_t ZEROS = 0x3030303030303030ULL;
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = word ^ ZEROS;
  return (((x & LOW7) + LOW7) | x) & ~LOW7;
}

// The text of a short decimal, or 0 when `value` is not one (or is zero).
// Writes whole 8- and 16-byte copies, all inside FLOAT_TEXT_CAPACITY: M's
// digits and its K fraction digits together are at most 16, plus sign, point
// and the "0" of values below one.
inline std::size_t short_decimal_to(double value, char* out) {
  const double a = std::fabs(value);
  if (!(a >= SHORT_LOWEST && a < SHORT_BOUND)) return 0;
  const int e = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7ff) - 1023;
  const int k = SHORT_SCALE[static_cast<std::size_t>(e - SHORT_MIN_EXPONENT)];
  const double scale = DOUBLE_POWERS_OF_TEN[static_cast<std::size_t>(k)];
  // The product is below 2^50, so adding one half is exact: M rounds it.
  const auto m = static_cast<std::uint64_t>(static_cast<std::int64_t>(a * scale + 0.5));
  if (static_cast<double>(static_cast<std::int64_t>(m)) / scale != a) return 0;
  // The sixteen digits of M after eight zeros (the fraction's leading zeros
  // below 0.01), in room for the copies.
  char text[48];
  std::memset(text, '0', sizeof text);
  char* const digits = text + 8;
  write_eight(static_cast<std::uint32_t>(m / 100'000'000), digits);
  write_eight(static_cast<std::uint32_t>(m % 100'000'000), digits + 8);
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::memcpy(&head, digits, 8);
  std::memcpy(&tail, digits + 8, 8);
  const std::uint64_t head_set = not_zero_digits(head);
  const std::uint64_t tail_set = not_zero_digits(tail);
  // Leading and trailing '0' characters of the sixteen (M is not zero).
  const int leading = head_set != 0 ? std::countr_zero(head_set) / 8 : 8 + std::countr_zero(tail_set) / 8;
  const int trailing = tail_set != 0 ? std::countl_zero(tail_set) / 8 : 8 + std::countl_zero(head_set) / 8;
  const int whole_digits = std::max(SHORT_DIGITS - leading - k, 1);  // "0" below one
  const int fraction_digits = std::max(k - trailing, 0);
  char* p = out;
  *p = '-';
  p += std::signbit(value) ? 1 : 0;
  std::memcpy(p, digits + SHORT_DIGITS - k - whole_digits, 16);
  p += whole_digits;
  *p++ = '.';
  if (fraction_digits == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }
  std::memcpy(p, digits + SHORT_DIGITS - k, 8);
  if (fraction_digits > 8) std::memcpy(p + 8, digits + SHORT_DIGITS + 8 - k, 8);
  if (fraction_digits > 16) std::memcpy(p + 16, digits + SHORT_DIGITS + 16 - k, 8);
  return static_cast<std::size_t>(p + fraction_digits - out);
}

// Eight digits of n (< 10^8) as the bytes of a word, the first in the lowest byte.
inline std::uint64_t eight_digits_word(std::uint32_t n) {
  const std::uint32_t high = n / 10'000;
  const std::uint32_t low = n % 10'000;
  const auto pair = [](std::uint32_t k) {
    std::uint16_t bytes = 0;
    std::memcpy(&bytes, &DIGIT_PAIRS[static_cast<std::size_t>(k) * 2], 2);
    return std::uint64_t{bytes};
  };
  return pair(high / 100) | pair(high % 100) << 16 | pair(low / 100) << 32 | pair(low % 100) << 48;
}

// d.ddd with the point after e + 1 <= 15 whole digits and a fraction (n > e + 1),
// from the digits of `significand` (n of them) at p; returns the length. The
// digits, padded with zeros to seventeen, go to a scratch in three stores;
// the whole digits are copied from it in one 16-byte copy, the point written
// over the first digit past them and the fraction copied after it (8 bytes
// for a fraction of at most 8 digits, so that a sign before p still keeps
// every write inside FLOAT_TEXT_CAPACITY). Fewer instructions than placing
// the point in registers, which is what full-precision values are bound by.
inline std::size_t whole_and_fraction_to(std::uint64_t significand, int n, int e, char* p) {
  constexpr std::uint64_t EIGHT = 100'000'000;
  const std::uint64_t field = significand * POWERS_OF_TEN[static_cast<std::size_t>(17 - n)];  // < 10^17
  const std::uint64_t head = field / EIGHT;
  const std::uint64_t middle = eight_digits_word(static_cast<std::uint32_t>(head % EIGHT));
  const std::uint64_t last = eight_digits_word(static_cast<std::uint32_t>(field - head * EIGHT));
  char digits[32];
  std::memset(digits + 16, '0', 16);
  digits[0] = static_cast<char>('0' + head / EIGHT);
  std::memcpy(digits + 1, &middle, 8);
  std::memcpy(digits + 9, &last, 8);
  std::memcpy(p, digits, 16);
  p[e + 1] = '.';
  // n - e - 1 fraction digits: at most 16 - e.
  std::memcpy(p + e + 2, digits + e + 1, 8);
  if (e < 8) std::memcpy(p + e + 10, digits + e + 9, 8);
  return static_cast<std::size_t>(n + 1);
}

// The general road's text straight from the shortest digits, without the
// digit string between: the up to seventeen digits written in fixed blocks
// into a zero-filled scratch, then placed by whole 8- and 16-byte copies, all
// inside FLOAT_TEXT_CAPACITY (full-precision values: equity, ratios).
inline std::size_t shortest_finite_to(double value, char* out) {
  char* p = out;
  *p = '-';
  p += std::signbit(value) ? 1 : 0;
  if (value == 0.0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  std::uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  const int n = decimal_length(significand);  // at most 17
  const int e = exponent + n - 1;
  if constexpr (std::endian::native == std::endian::little) {
    if (e >= 0 && e <= 14 && n > e + 1) return static_cast<std::size_t>(p - out) + whole_and_fraction_to(significand, n, e, p);
  }
  char text[48];
  std::memset(text, '0', sizeof text);
  constexpr std::uint64_t EIGHT = 100'000'000;
  text[8] = static_cast<char>('0' + significand / (EIGHT * EIGHT));
  write_eight(static_cast<std::uint32_t>(significand / EIGHT % EIGHT), text + 9);
  write_eight(static_cast<std::uint32_t>(significand % EIGHT), text + 17);
  const char* const digits = text + 25 - n;  // then zeros to the end of `text`
  if (e >= -4 && e <= 15) {
    if (e < 0) {
      std::memcpy(p, "0.0000", 6);
      p += 1 - e;
      std::memcpy(p, digits, 24);
      return static_cast<std::size_t>(p + n - out);
    }
    // The whole digits (e + 1 <= 16), zeros past the last digit included.
    std::memcpy(p, digits, 16);
    p += e + 1;
    *p++ = '.';
    const int fraction = n - e - 1;
    if (fraction <= 0) {
      *p++ = '0';
      return static_cast<std::size_t>(p - out);
    }
    std::memcpy(p, digits + e + 1, 8);
    if (fraction > 8) std::memcpy(p + 8, digits + e + 9, 8);
    return static_cast<std::size_t>(p + fraction - out);
  }
  *p = digits[0];
  p[1] = '.';
  std::memcpy(p + 2, digits + 1, 16);
  p += n > 1 ? n + 1 : 1;
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(e < 0 ? -e : e);
  if (magnitude >= 100) {
    *p++ = static_cast<char>('0' + magnitude / 100);
  }
  std::memcpy(p, &DIGIT_PAIRS[static_cast<std::size_t>(magnitude % 100) * 2], 2);
  return static_cast<std::size_t>(p + 2 - out);
}

std::size_t format_finite_to(double value, char* out) {
  if (const std::size_t n = short_decimal_to(value, out)) return n;
  return shortest_finite_to(value, out);
}

std::size_t non_finite_to(double value, bool lower, char* out) {
  const std::string_view text = std::isnan(value) ? (lower ? "nan" : "NaN")
                                : value > 0       ? (lower ? "inf" : "Infinity")
                                                  : (lower ? "-inf" : "-Infinity");
  text.copy(out, text.size());
  return text.size();
}

bool is_ascii_space(unsigned char c) {
  // The ASCII members of the Unicode white-space set (tab..CR, 0x1C..0x1F, blank).
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Brings a number text to plain ASCII: white space trimmed at both ends,
// decimal digits of any script replaced by their ASCII digit. Returns false
// for invalid UTF-8; other non-ASCII characters stay and fail the grammar.
bool to_ascii_number_text(std::string_view text, std::string& out) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
    out.assign(text.substr(begin, end - begin));
    return true;
  }
  if (!text::is_valid_utf8(text)) return false;
  const std::u32string points = text::decode(text::trim(text));
  out.clear();
  out.reserve(points.size());
  for (char32_t c : points) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (text::is_decimal_digit(c)) {
      const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
      if (value < 0 || value > 9) return false;
      out.push_back(static_cast<char>('0' + value));
    } else {
      out.push_back('\x7f');  // fails the grammar below
    }
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between digits starting at `pos`,
// appending the digits (without underscores) to `digits`. Returns the number of
// digits read; `pos` ends after the last digit. A stray underscore makes it -1.
long long read_digit_part(std::string_view s, std::size_t& pos, std::string& digits) {
  long long count = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (is_digit(c)) {
      digits.push_back(c);
      ++count;
      ++pos;
    } else if (c == '_') {
      if (count == 0 || pos + 1 >= s.size() || !is_digit(s[pos + 1])) return -1;
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Rounds the decimal integer text `digits` (no sign) half-even at `drop` places
// from the right; `sticky` tells whether nonzero digits stood beyond the text.
std::string round_integer_text(const std::string& digits, std::size_t drop, bool sticky) {
  if (drop > digits.size()) return "0";  // below half of 10^drop
  const std::size_t keep = digits.size() - drop;
  std::string head = digits.substr(0, keep);
  if (drop == 0) return head.empty() ? "0" : head;
  const char first_dropped = digits[keep];
  bool rest_nonzero = sticky;
  for (std::size_t i = keep + 1; i < digits.size() && !rest_nonzero; ++i) rest_nonzero = digits[i] != '0';
  bool up = false;
  if (first_dropped > '5') {
    up = true;
  } else if (first_dropped == '5') {
    const bool last_odd = !head.empty() && ((head.back() - '0') % 2 == 1);
    up = rest_nonzero || last_odd;
  }
  if (head.empty()) head.push_back('0');
  if (up) {
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i > 0) {
      ++head[i - 1];
    } else {
      head.assign(head.size() + 1, '0');  // all nines: 99 -> 100
      head[0] = '1';
    }
  }
  head.append(drop, '0');
  return head;
}

double read_back(const char* first, const char* last, bool negative) {
  double result = 0.0;
  const auto r = std::from_chars(first, last, result);
  if (r.ec == std::errc::result_out_of_range) result = std::numeric_limits<double>::infinity();
  return negative ? -result : result;
}

}  // namespace

DecimalDigits shortest_digits(double value) {
  const RawDigits raw = raw_shortest(value);
  DecimalDigits out;
  out.negative = raw.negative;
  out.digits.assign(raw.digits, static_cast<std::size_t>(raw.count));
  out.exponent = raw.exponent;
  return out;
}

namespace {

// The digits of n as words of eight: below 10^16 (times in milliseconds, counts)
// the leading word shifted past its leading zeros, then the last eight digits
// where there are more than eight, each one store of 8 bytes (so up to 16
// bytes are written); longer values digit pair by pair.
std::size_t integer_digits_to(std::uint64_t n, char* out) {
  constexpr std::uint64_t EIGHT = 100'000'000;
  if constexpr (std::endian::native == std::endian::little) {
    if (n < EIGHT * EIGHT) {
      const std::uint64_t high = n / EIGHT;
      const auto low = static_cast<std::uint32_t>(n - high * EIGHT);
      const auto lead = static_cast<std::uint32_t>(high != 0 ? high : low);
      const int count = decimal_length(lead);
      const std::uint64_t word = eight_digits_word(lead) >> (8 * (8 - count));
      std::memcpy(out, &word, 8);
      if (high == 0) return static_cast<std::size_t>(count);
      const std::uint64_t tail = eight_digits_word(low);
      std::memcpy(out + count, &tail, 8);
      return static_cast<std::size_t>(count + 8);
    }
  }
  return static_cast<std::size_t>(write_decimal(n, out));
}

}  // namespace

std::size_t format_integer_to(std::uint64_t value, char* out) { return integer_digits_to(value, out); }

std::size_t format_integer_to(std::int64_t value, char* out) {
  if (value >= 0) return integer_digits_to(static_cast<std::uint64_t>(value), out);
  *out = '-';
  // The magnitude in unsigned arithmetic: -INT64_MIN has no int64.
  return 1 + integer_digits_to(std::uint64_t{0} - static_cast<std::uint64_t>(value), out + 1);
}

std::size_t format_float_to(double value, char* out) {
  if (!std::isfinite(value)) return non_finite_to(value, false, out);
  return format_finite_to(value, out);
}

std::size_t format_float_general_to(double value, char* out) {
  if (!std::isfinite(value)) return non_finite_to(value, false, out);
  return general_finite_to(value, out);
}

std::string format_float(double value) {
  char buf[FLOAT_TEXT_CAPACITY];
  return std::string(buf, format_float_to(value, buf));
}

std::string format_float_lower(double value) {
  char buf[FLOAT_TEXT_CAPACITY];
  const std::size_t n = std::isfinite(value) ? format_finite_to(value, buf) : non_finite_to(value, true, buf);
  return std::string(buf, n);
}

std::optional<double> parse_python_float(std::string_view text) {
  std::string s;
  if (!to_ascii_number_text(text, s) || s.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    pos = 1;
  }
  const std::string_view rest = std::string_view(s).substr(pos);
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_ascii_case(rest, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  std::string clean;  // digits '.' digits 'e' sign digits, underscores removed
  clean.reserve(s.size());
  const long long int_digits = read_digit_part(s, pos, clean);
  if (int_digits < 0) return std::nullopt;
  long long frac_digits = 0;
  if (pos < s.size() && s[pos] == '.') {
    clean.push_back('.');
    ++pos;
    frac_digits = read_digit_part(s, pos, clean);
    if (frac_digits < 0) return std::nullopt;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  // Decimal exponent of the leading significant digit, to tell overflow from
  // underflow when the value is outside the double range.
  long long magnitude_exponent = 0;
  {
    long long position = int_digits;  // digits before the point
    bool found = false;
    for (char c : clean) {
      if (c == '.') continue;
      --position;
      if (c != '0') {
        found = true;
        break;
      }
    }
    magnitude_exponent = found ? position : std::numeric_limits<long long>::min() / 2;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    clean.push_back('e');
    ++pos;
    bool exp_negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      exp_negative = s[pos] == '-';
      clean.push_back(s[pos]);
      ++pos;
    }
    const std::size_t exp_start = clean.size();
    if (read_digit_part(s, pos, clean) <= 0) return std::nullopt;
    long long exp_value = 0;
    for (std::size_t i = exp_start; i < clean.size(); ++i) {
      exp_value = std::min<long long>(exp_value * 10 + (clean[i] - '0'), 1'000'000'000LL);
    }
    magnitude_exponent += exp_negative ? -exp_value : exp_value;
  }
  if (pos != s.size()) return std::nullopt;

  double result = 0.0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), result);
  if (r.ec == std::errc::result_out_of_range) {
    result = magnitude_exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -result : result;
}

std::optional<std::int64_t> parse_python_int(std::string_view text) {
  std::string s;
  if (!to_ascii_number_text(text, s) || s.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    pos = 1;
  }
  std::string digits;
  if (read_digit_part(s, pos, digits) <= 0 || pos != s.size()) return std::nullopt;
  // Accumulate negatively so INT64_MIN is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    const int digit = c - '0';
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == min) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> checked_int64(double value) noexcept {
  // NaN fails both comparisons; 2^63 itself is out of range, -2^63 is in it.
  if (!(value >= -TWO_POW_63 && value < TWO_POW_63)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::int64_t saturating_int64(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
  if (value < -TWO_POW_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

bool is_exact_int64(double value) noexcept {
  return value >= -TWO_POW_63 && value < TWO_POW_63 && std::trunc(value) == value;
}

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits > ROUND_DIGITS_MAX) return value;
  if (digits < ROUND_DIGITS_MIN) return std::copysign(0.0, value);
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  if (digits >= 0) {
    // Fixed-precision text is exact and rounds ties to even on the binary value.
    std::array<char, 720> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude,
                                 std::chars_format::fixed, digits);
    return read_back(buf.data(), r.ptr, negative);
  }
  // Tens, hundreds, ...: round the exact integer part, with the fraction as
  // the sticky part so that a fraction never makes a false tie.
  const double whole = std::trunc(magnitude);
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), whole,
                               std::chars_format::fixed, 0);
  const std::string rounded = round_integer_text(std::string(buf.data(), r.ptr),
                                                 static_cast<std::size_t>(-digits), whole != magnitude);
  return read_back(rounded.data(), rounded.data() + rounded.size(), negative);
}

}  // namespace vexlo

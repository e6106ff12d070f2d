/*
 * Turns loosely typed JSON members of a job payload into text and 64-bit integers. The two entry
 * points are independent and keep no state. whole_number picks the conversion by JSON type and
 * hands strings to from_text. Numbers out of range are clamped, while values that hold no number
 * end in an InvalidInputError.
 */
#include "uplink/remote_values.h"
#include "common/json_truth.h"

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/text.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace {

constexpr std::int64_t MAX_WHOLE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN_WHOLE = std::numeric_limits<std::int64_t>::min();
// 2^63 as a double: the first value past the int64 range.
constexpr double TWO_POW_63 = 9223372036854775808.0;

[[noreturn]] void refuse(const Json& value) {
  throw InvalidInputError("Cannot convert " + text_form(value).value_or("null") + " to a whole number");
}

std::int64_t from_text(const Json& value) {
  const std::string_view t = text::trim(value.get_ref<const std::string&>());
  std::size_t i = 0;
  bool negative = false;
  // Takes at most one sign; a second one fails the digit test below.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Catches empty and blank text as well as a lone sign.
  if (i == t.size()) refuse(value);
  // Magnitudes in unsigned arithmetic, saturating once past the range.
  const std::uint64_t cap = static_cast<std::uint64_t>(MAX_WHOLE) + 1;  // |MIN_WHOLE|
  std::uint64_t magnitude = 0;
  bool digit_before = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      // "1_000" is accepted; "_1", "1__0" and "1_" are refused.
      if (!digit_before || i + 1 == t.size() || t[i + 1] < '0' || t[i + 1] > '9') refuse(value);
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') refuse(value);
    digit_before = true;
    // Stops growing once past the range: the result saturates anyway.
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication so that nothing wraps. After 922337203685477580, a
    // digit 8 gives exactly 2^63, while a 9 gives cap + 1, which then stays. Later characters are
    // still checked.
    if (magnitude <= cap) magnitude = magnitude > (cap - d) / 10 ? cap + 1 : magnitude * 10 + d;
  }
  // 2^63 has no positive int64 form to negate, so it maps to MIN_WHOLE directly.
  if (negative) return magnitude >= cap ? MIN_WHOLE : -static_cast<std::int64_t>(magnitude);
  return magnitude > static_cast<std::uint64_t>(MAX_WHOLE) ? MAX_WHOLE : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string payload_text(const Json& payload, const char* key, std::string_view fallback) {
  const auto it = payload.find(key);
  // A present but falsy member counts as absent: 0 gives the fallback, 15 gives "15".
  if (it == payload.end() || !json_truthy(*it)) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return _json_dumps(*it);
}

std::int64_t whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(MAX_WHOLE) ? MAX_WHOLE : static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (std::isnan(v)) throw InvalidInputError("Cannot convert NaN to a whole number");
      if (std::isinf(v)) throw InvalidInputError("Cannot convert Infinity to a whole number");
      const double cut = std::trunc(v);
      // The upper test includes 2^63, which int64 cannot hold; the lower one excludes -2^63, which
      // it can. Casting a double outside the range would be undefined behaviour.
      if (cut >= TWO_POW_63) return MAX_WHOLE;
      if (cut < -TWO_POW_63) return MIN_WHOLE;
      return static_cast<std::int64_t>(cut);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return from_text(value);
    default:
      refuse(value);
  }
}

}  // namespace vexlo::uplink

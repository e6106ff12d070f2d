/*
 * Turns loosely typed JSON into checked values and exact amounts into JSON, so that the simulator
 * can work in rationals throughout. Input passes through _keys, _text, _integer and _number, which
 * refuse by throwing OxleError. Output passes through DualRecord, which keeps a rounded display
 * form and an exact form side by side under the same keys. Text that is hashed, measured or read
 * back comes from _json, so one canonical form and one size limit apply to them all.
 */
#include "replay/order_sim/order_validators.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/json_big_integers.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "common/text.h"
#include "oxle/core/errors.h"

namespace vexlo::replay::order_sim {

namespace {

[[noreturn]] void order_validators_refuse(const std::string& message) { throw oxle::OxleError(message); }

std::string named(std::string_view name, std::string_view rest) {
  std::string out(name);
  out += rest;
  return out;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const auto digit = [&s](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (!digit(i)) return false;
  // A leading zero must stand alone: "0.5" passes, while "007" stops at its second character,
  // which is not a point.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  if (!digit(i)) return false;
  while (digit(i)) ++i;
  return i == s.size();
}

}  // namespace

bool is_active(std::string_view status) noexcept {
  return std::find(std::begin(ACTIVE), std::end(ACTIVE), status) != std::end(ACTIVE);
}

Json parse_order_json(std::string_view text) {
  return parse_json_exact_integers(text);
}

std::string _json(const Json& value) {
  std::string text;
  try {
    // Failures of the serializer are turned into the simulator's own error type, so callers meet a
    // single kind of refusal.
    text = canonical_json(value, CanonicalForm::Digest);
  } catch (const Error&) {
    // NaN, an infinity, a value of no JSON kind or text that is not UTF-8.
    order_validators_refuse("Order event must contain finite JSON values.");
  }
  if (text.size() > MAX_BYTES) order_validators_refuse("Order-event JSON byte limit exceeded.");
  return text;
}

std::string _digest(const Json& value) { return sha256_hex(_json(value)); }

Json canonical_round_trip(const Json& value) { return parse_order_json(_json(value)); }

// Reads the amount through its decimal text, so strings and numbers obey the same rules and no
// binary rounding enters after that. "-12.50" gives digits 1250 and two fraction places, hence
// -1250/100, which is -25/2.
Rational _number(const Json& value, std::string_view name, bool positive) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    text = format_float(value.get<double>());
  } else if (const Json::binary_t* digits = big_integer_digits(value)) {
    text.assign(digits->begin(), digits->end());
  } else {
    order_validators_refuse(named(name, " requires an explicit finite decimal amount."));
  }
  // A float whose text comes out with an exponent is refused here too. The length is tested first,
  // which bounds the work below.
  if (text.size() > MAX_AMOUNT_CHARS || !plain_decimal(text)) {
    order_validators_refuse(named(name, " requires a plain decimal, without exponent notation."));
  }
  std::string digits;
  std::size_t fraction = 0;
  const std::size_t point = text.find('.');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') digits.push_back(text[i]);
  }
  if (point != std::string::npos) fraction = text.size() - point - 1;
  const std::size_t first = digits.find_first_not_of('0');
  // Leading zeros do not count: "0.05" has the digits 005, so one is significant, with two
  // fraction places.
  const std::size_t significant = first == std::string::npos ? 0 : digits.size() - first;
  if (significant > MAX_AMOUNT_DIGITS || fraction > MAX_FRACTION_DIGITS) {
    order_validators_refuse(named(name, " exceeds decimal precision bounds."));
  }
  // Leading zeros must go because the big-integer constructor reads a number starting with 0 as
  // octal: "012" would become 10. An amount of only zeros keeps a single "0".
  BigInt numerator(first == std::string::npos ? std::string("0") : digits.substr(first));
  if (text.front() == '-') numerator = -numerator;
  BigInt denominator = 1;
  for (std::size_t i = 0; i < fraction; ++i) denominator *= 10;
  const Rational result(numerator, denominator);
  if (positive && result <= 0) order_validators_refuse(named(name, " must be positive."));
  return result;
}

// Accepts text whose length is counted in code points, not bytes, with no white space at either
// end and no control character below 32. Validity is tested before decoding.
std::string _text(const Json& value, std::string_view name) {
  const auto invalid = [name]() { order_validators_refuse("Invalid " + std::string(name) + "."); };
  if (!value.is_string()) invalid();
  const std::string& s = value.get_ref<const std::string&>();
  if (!text::is_valid_utf8(s)) invalid();
  const std::u32string points = text::decode(s);
  if (points.empty() || points.size() > MAX_TEXT_CHARS) invalid();
  if (text::is_white_space(points.front()) || text::is_white_space(points.back())) invalid();
  for (const char32_t c : points) {
    if (c < 32) invalid();
  }
  return s;
}

// The object must hold each required key and nothing outside the two lists, so a misspelt field is
// refused instead of ignored.
void _keys(const Json& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional) {
  bool ok = value.is_object();
  if (ok) {
    for (const std::string_view key : required) {
      if (!value.contains(key)) ok = false;
    }
    for (auto it = value.begin(); ok && it != value.end(); ++it) {
      const std::string& key = it.key();
      const auto same = [&key](std::string_view k) { return k == key; };
      if (std::none_of(required.begin(), required.end(), same) && std::none_of(optional.begin(), optional.end(), same)) {
        ok = false;
      }
    }
  }
  if (ok) return;
  // Sorted so the message does not depend on the order in which a caller lists the keys.
  std::vector<std::string_view> sorted(required.begin(), required.end());
  std::sort(sorted.begin(), sorted.end());
  std::string message = "Invalid order-event fields; required: ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) message += ", ";
    message += sorted[i];
  }
  order_validators_refuse(message);
}

std::int64_t _integer(const Json& value, std::string_view name, std::int64_t minimum) {
  if (value.is_number_unsigned()) {
    const std::uint64_t v = value.get<std::uint64_t>();
    // The upper limit is tested while the value is still unsigned; casting first could wrap a huge
    // value to a negative one. A float such as 3.0 reaches neither branch and is refused.
    if (v <= static_cast<std::uint64_t>(MAX_INTEGER) && static_cast<std::int64_t>(v) >= minimum) {
      return static_cast<std::int64_t>(v);
    }
  } else if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    if (v >= minimum && v <= MAX_INTEGER) return v;
  }
  order_validators_refuse(named(name, " must be a bounded integer >= " + std::to_string(minimum) + "."));
}

bool is_integer_equal(const Json& value, std::int64_t expected) noexcept {
  if (value.is_number_unsigned()) {
    // Without the sign test, an expected -1 would cast to 18446744073709551615 and match that
    // value.
    return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  }
  return value.is_number_integer() && value.get<std::int64_t>() == expected;
}

Json _exact(const Rational& value) {
  // Exact sums and averages can make fractions grow without end, so the size is bounded before the
  // costly conversion to decimal text.
  if (numerator_bits(value) > MAX_EXACT_BITS || denominator_bits(value) > MAX_EXACT_BITS) {
    order_validators_refuse("Exact order ledger resource limit exceeded.");
  }
  Json out = Json::object();
  out["numerator"] = to_decimal_string(boost::multiprecision::numerator(value));
  out["denominator"] = to_decimal_string(boost::multiprecision::denominator(value));
  return out;
}

// Rounds to the nearest double for reading, so 1/3 is approximate here and exact only in _exact.
// An amount too large for a double is refused, since JSON has no infinity.
Json _display(const Rational& value) {
  const double d = to_double(value);
  if (!std::isfinite(d)) order_validators_refuse("Order ledger display overflow.");
  return Json(d);
}

DualRecord::DualRecord() : values_(Json::object()), exact_(Json::object()) {}

// For values that are not amounts, which read the same in both forms.
DualRecord& DualRecord::add(std::string_view key, const Json& value) {
  values_[std::string(key)] = value;
  exact_[std::string(key)] = value;
  return *this;
}

DualRecord& DualRecord::add(std::string_view key, const Rational& value) {
  exact_[std::string(key)] = _exact(value);
  values_[std::string(key)] = _display(value);
  return *this;
}

// Nests display under display and exact under exact, so the two sides never mix.
DualRecord& DualRecord::add(std::string_view key, const DualRecord& value) {
  values_[std::string(key)] = value.values_;
  exact_[std::string(key)] = value.exact_;
  return *this;
}

// Copies the other record's fields to the top level; a key present in both takes the other
// record's value.
DualRecord& DualRecord::append(const DualRecord& other) {
  for (auto it = other.values_.begin(); it != other.values_.end(); ++it) values_[it.key()] = it.value();
  for (auto it = other.exact_.begin(); it != other.exact_.end(); ++it) exact_[it.key()] = it.value();
  return *this;
}

}  // namespace vexlo::replay::order_sim

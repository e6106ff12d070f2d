#pragma once
// The order-event validators and exact amounts, shared by the order simulator,
// the order-script admission policy and the order scripts. Every refusal is an
// OxleError carrying only its message, worded for the client.
//
//   Rational q = _number(Json("0.3"), "quantity", true);   // exactly 3/10
//   Json e = _exact(q);     // {"numerator":"3","denominator":"10"}
//   Json d = _display(q);   // 0.3
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/rational.h"

namespace vexlo::replay::order_sim {

inline constexpr std::string_view PROFILE = "oxle-order-events-1";
inline constexpr std::int64_t MAX_EVENTS = 10000;
inline constexpr std::size_t MAX_ORDERS = 1000;
inline constexpr std::size_t MAX_BYTES = 16777216;
inline constexpr std::size_t MAX_TRACE = 100000;
inline constexpr std::size_t MAX_EXACT_BITS = 8192;
inline constexpr std::int64_t MAX_INTEGER = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t MAX_AMOUNT_CHARS = 80;
inline constexpr std::size_t MAX_AMOUNT_DIGITS = 38;
inline constexpr std::size_t MAX_FRACTION_DIGITS = 18;
inline constexpr std::size_t MAX_TEXT_CHARS = 160;

// The statuses in which an order can still fill.
inline constexpr std::string_view ACTIVE[] = {"active", "triggered", "partially-filled"};
bool is_active(std::string_view status) noexcept;

// The reader every configuration and event text goes through: integer literals
// kept exact at any length, every other number a double.
Json parse_order_json(std::string_view text);

// Canonical JSON: sorted keys, "," and ":", ASCII with \u escapes, NaN refused.
std::string _json(const Json& value);
// Lower-case hex SHA-256 of `_json`.
std::string _digest(const Json& value);
// `_json` read back: keys sorted, every check applied.
Json canonical_round_trip(const Json& value);

Rational _number(const Json& value, std::string_view name, bool positive = false);
std::string _text(const Json& value, std::string_view name);
void _keys(const Json& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional = {});
std::int64_t _integer(const Json& value, std::string_view name, std::int64_t minimum = 0);
// True when `value` is a JSON integer (no boolean, no 1.0) equal to `expected`.
bool is_integer_equal(const Json& value, std::int64_t expected) noexcept;

// {"numerator", "denominator"} as decimal texts; past 8,192 bits refused.
Json _exact(const Rational& value);
// The nearest double; past the double range refused.
Json _display(const Rational& value);

// A record built in its display and exact forms at once: rationals go to each
// through `_display` and `_exact`, every other value into both unchanged.
class DualRecord {
 public:
  DualRecord();
  DualRecord& add(std::string_view key, const Json& value);
  DualRecord& add(std::string_view key, const Rational& value);
  DualRecord& add(std::string_view key, const DualRecord& value);
  // Appends every member of `other`, in its order.
  DualRecord& append(const DualRecord& other);
  const Json& values() const noexcept { return values_; }
  const Json& exact() const noexcept { return exact_; }

 private:
  Json values_;
  Json exact_;
};

}  // namespace vexlo::replay::order_sim

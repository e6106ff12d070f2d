#include "runner/sweep_ranges.h"

#include <limits>

#include "common/errors.h"
#include "common/numbers.h"

namespace vexlo::runner {

namespace {

std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

double number_of(const Json& value, const char* what) {
  if (!value.is_number() || value.is_boolean()) throw InvalidInputError(std::string("Range ") + what + " must be a number.");
  return value.get<double>();
}

}  // namespace

std::string range_limit_message(std::int64_t limit) {
  return "Range expands beyond safe limit of " + std::to_string(limit) + " values.";
}

Json _expand_range_spec(const Json& value, std::int64_t limit) {
  Json values = Json::array();
  if (value.is_array()) {
    if (static_cast<std::int64_t>(value.size()) > limit) throw InvalidInputError(range_limit_message(limit));
    for (const Json& member : value) values.push_back(number_of(member, "values"));
    return values;
  }
  if (value.is_object()) {
    const double from = number_of(value.at("from"), "from");
    const double to = number_of(value.at("to"), "to");
    const double step = value.contains("step") && !value["step"].is_null() ? number_of(value["step"], "step") : 1.0;
    // The running sum is never rounded: rounding it would move later values.
    double current = from;
    while (current <= to + RANGE_END_TOLERANCE) {
      if (static_cast<std::int64_t>(values.size()) >= limit) throw InvalidInputError(range_limit_message(limit));
      values.push_back(round_half_even(current, RANGE_VALUE_DIGITS));
      current += step;
    }
    return values;
  }
  if (value.is_number() && !value.is_boolean()) {
    if (limit < 1) throw InvalidInputError(range_limit_message(limit));
    values.push_back(value);
    return values;
  }
  throw InvalidInputError("Input should be a range object, a list of numbers or a number");
}

ExpandedRanges _parse_sweep_ranges(const Json& ranges, std::int64_t limit) {
  ExpandedRanges expanded;
  if (ranges.is_null() || (ranges.is_object() && ranges.empty())) return expanded;
  if (!ranges.is_object()) throw InvalidInputError("Ranges must be a mapping of names to range values.");
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    Json values = _expand_range_spec(it.value(), limit);
    expanded.combinations = saturating_multiply(expanded.combinations, static_cast<std::int64_t>(values.size()));
    expanded.ranges[it.key()] = std::move(values);
  }
  return expanded;
}

}  // namespace vexlo::runner

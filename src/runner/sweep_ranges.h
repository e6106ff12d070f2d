#pragma once
// The expansion of a sweep's range values into the lists its jobs run over,
// shared by the sweep routes and the research experiments' Finder ranges.
//
//   ExpandedRanges ranges = _parse_sweep_ranges(request["paramRanges"]);
//   // ranges.ranges: {"fast": [3.0, 5.0, 8.0]}, ranges.combinations: 3
#include <cstdint>
#include <string>

#include "common/json.h"

namespace vexlo::runner {

inline constexpr std::int64_t DEFAULT_MAX_RANGE_VALUES = 200;
// A range's end is reached despite the drift of the running sum.
inline constexpr double RANGE_END_TOLERANCE = 1e-9;
inline constexpr int RANGE_VALUE_DIGITS = 8;

// "Range expands beyond safe limit of {limit} values."
std::string range_limit_message(std::int64_t limit);

// The values of one range value: a list's members as floats, a range object
// {from, to, step (default 1)} walked by a running sum whose values are stored
// rounded to 8 decimals, or one number as it was given. InvalidInputError with
// the limit's message for more than `limit` values (a range stops before
// computing the one past the limit).
Json _expand_range_spec(const Json& value, std::int64_t limit = DEFAULT_MAX_RANGE_VALUES);

struct ExpandedRanges {
  Json ranges = Json::object();   // name -> list of values, in the map's order
  std::int64_t combinations = 1;  // product of the list lengths, saturating at INT64_MAX
};
// Every entry of a map of range values; absent (null) or empty gives {} and 1.
ExpandedRanges _parse_sweep_ranges(const Json& ranges, std::int64_t limit = DEFAULT_MAX_RANGE_VALUES);

}  // namespace vexlo::runner

#pragma once
// The small readers one Oxle backtest turns script values with: run settings
// from the script header or inputs, condition truth, order tags, and the
// calendar day of a bar time in a named zone.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "backtest/book/run_cells.h"
#include "backtest/numeric.h"
#include "oxle/core/time_zone.h"
#include "oxle/core/value.h"

namespace vexlo::backtest::oxle_driver {

// The first of `keys` the script's settings hold (even when it holds null
// there), else the first the evaluated inputs hold; nullptr when neither does.
// Every key is tried in the settings before any in the inputs.
const oxle::Value* read_setting(const oxle::ValueMap& settings, const oxle::ValueMap& inputs,
                                std::initializer_list<std::string_view> keys);

// Whether a condition value counts as true: a boolean as is; null false; a
// number true when finite and not zero; anything else by emptiness (so the
// text "false" is true).
bool _truthy(const oxle::Value& value) noexcept;
template <RunNumber N>
bool _truthy_number(const N& value) noexcept {
  return is_finite_number(value) && !(value == N(0.0));
}

// The value's text as order texts use it: text as is, integers in digits,
// doubles in shortest form with a ".0" kept (3.0), True/False, null as None.
std::string value_text(const oxle::Value& value);
// A falsy value is no tag; otherwise its text, trimmed; nothing when blank.
std::optional<std::string> _normalize_tag(const oxle::Value& value);

// The zone of `name`: UTC for nothing, a blank name or any spelling of "UTC",
// for a name the database does not hold and when no database is present.
oxle::TimeZone _resolve_timezone(std::optional<std::string_view> name) noexcept;
// The calendar's range _day_bucket converts (0001-01-01 to 9999-12-31), in ms
// after the epoch; both ends are UTC midnights.
inline constexpr std::int64_t CALENDAR_FIRST_MS = -62'135'596'800'000;
inline constexpr std::int64_t CALENDAR_END_MS = 253'402'300'800'000;

// The local calendar day of a bar time (milliseconds after the epoch) in the
// zone; (1970, 1, 1) for a time outside the calendar's range.
book::DayBucket _day_bucket(double time_ms, std::optional<std::string_view> tz_name) noexcept;
// The same in a zone already resolved by _resolve_timezone.
book::DayBucket _day_bucket(double time_ms, const oxle::TimeZone& zone) noexcept;
// As above for a runtime value: a missing or non-numeric time gives (1970, 1, 1).
book::DayBucket _day_bucket(const oxle::Value& time_ms, std::optional<std::string_view> tz_name) noexcept;

// The side entry caps a run admits at most.
inline constexpr std::int64_t MAX_SIDE_ENTRIES = 20;

struct EntryCaps {
  std::int64_t max_long_entries = 1;
  std::int64_t max_short_entries = 1;
};
// The side caps from the script's settings and inputs, defaulting to the common
// cap (itself defaulting to `configured`), a falsy side cap counting as 1, each
// clamped to 1..MAX_SIDE_ENTRIES.
EntryCaps read_entry_caps(const oxle::ValueMap& settings, const oxle::ValueMap& inputs, std::int64_t configured);

}  // namespace vexlo::backtest::oxle_driver

/*
 * Turns loosely typed script values into plain C++ ones: a setting found under several spellings,
 * a truth, a text or tag, a calendar day, the entry caps. The day readers feed one another: the
 * overload for a runtime value extracts a number, the one with a zone name resolves the zone, and
 * the one with a resolved zone does the arithmetic. Bad times and unknown zones yield a default
 * instead of an error, as these readers are noexcept. No state is kept between calls.
 */
#include "backtest/oxle/setting_readers.h"

#include <chrono>
#include <cmath>

#include <date/date.h>

#include "backtest/coercions.h"
#include "common/text.h"
#include "oxle/core/errors.h"

namespace vexlo::backtest::oxle_driver {

namespace {

constexpr double MS_PER_SECOND = 1000.0;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;
// The calendar's range in seconds after the epoch (exact as doubles).
constexpr double FIRST_SECOND = static_cast<double>(CALENDAR_FIRST_MS / 1000);
// Exclusive: a time of 253'402'300'799.5 s still converts, 253'402'300'800 s does not.
constexpr double END_SECOND = static_cast<double>(CALENDAR_END_MS / 1000);

std::int64_t setting_int(const oxle::Value* value, std::int64_t fallback) {
  return value == nullptr ? fallback : _as_int(*value, fallback);
}

}  // namespace

const oxle::Value* read_setting(const oxle::ValueMap& settings, const oxle::ValueMap& inputs,
                                std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const oxle::Value* value = settings.find(key)) return value;
  }
  // A second loop, so that "maxEntries" in the settings beats "max_entries" in the inputs though
  // the latter comes earlier in `keys`.
  for (std::string_view key : keys) {
    if (const oxle::Value* value = inputs.find(key)) return value;
  }
  return nullptr;
}

bool _truthy(const oxle::Value& value) noexcept {
  switch (value.kind()) {
    case oxle::ValueKind::Null:
      return false;
    case oxle::ValueKind::Bool:
      return value.as_bool();
    case oxle::ValueKind::Int:
      return value.as_int() != 0;
    case oxle::ValueKind::Double:
      return _truthy_number(value.as_double());
    case oxle::ValueKind::Text:
      return !value.if_text()->empty();
    case oxle::ValueKind::List:
      return !value.if_list()->empty();
    case oxle::ValueKind::Map:
      return !value.if_map()->empty();
    case oxle::ValueKind::Array:
    case oxle::ValueKind::TypedArray:
      return !value.array_items()->empty();
    case oxle::ValueKind::Object:
    case oxle::ValueKind::TypedObject:
    case oxle::ValueKind::Color:
    case oxle::ValueKind::Reference:
    case oxle::ValueKind::Link:
      // These kinds have no emptiness to test, so their mere presence is true.
      return true;
  }
  return true;
}

std::string value_text(const oxle::Value& value) {
  if (const std::string* text = value.if_text()) return *text;
  return text_form(oxle::value_to_json(value));
}

// Truth is tested on the value, not its text: the integer 0 is no tag, while the text "0" is one.
// Blank text passes that test and is stopped after trimming.
std::optional<std::string> _normalize_tag(const oxle::Value& value) {
  if (!_truthy(value)) return std::nullopt;
  // Kept in a local because `trimmed` is a view into it; the return copies the view out.
  const std::string text = value_text(value);
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

oxle::TimeZone _resolve_timezone(std::optional<std::string_view> name) noexcept {
  if (!name || text::trim(*name).empty()) return oxle::TimeZone::utc();
  try {
    return oxle::_resolve_timezone(text::trim(*name));
  } catch (...) {
    // An unknown or malformed name, or no database: the reset day runs in UTC.
    return oxle::TimeZone::utc();
  }
}

book::DayBucket _day_bucket(double time_ms, std::optional<std::string_view> tz_name) noexcept {
  const double seconds = time_ms / MS_PER_SECOND;
  // Tested here as well as in the overload below, so a time that would be refused costs no zone
  // lookup.
  if (!std::isfinite(seconds) || seconds < FIRST_SECOND || seconds >= END_SECOND) return {};
  return _day_bucket(time_ms, _resolve_timezone(tz_name));
}

book::DayBucket _day_bucket(double time_ms, const oxle::TimeZone& zone) noexcept {
  const double seconds = time_ms / MS_PER_SECOND;
  // Must precede the cast to an integer, which is undefined for NaN and for values too large for
  // the type.
  if (!std::isfinite(seconds) || seconds < FIRST_SECOND || seconds >= END_SECOND) return {};
  try {
    // Floor, not truncation: -500 ms is -0.5 s and must become -1, a second of 1969-12-31, not 0.
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const std::int64_t local = whole + zone.utc_offset_seconds(whole);
    std::int64_t days = local / SECONDS_PER_DAY;
    // Integer division rounds towards zero, so a negative remainder moves one day back: -1 s gives
    // 0, then -1 (1969-12-31), while -86'400 s divides evenly and stays at -1.
    if (local % SECONDS_PER_DAY < 0) --days;
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    if (!ymd.ok()) return {};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
  } catch (...) {
    return {};
  }
}

book::DayBucket _day_bucket(const oxle::Value& time_ms, std::optional<std::string_view> tz_name) noexcept {
  // A boolean is held back from _as_float and counts as no time.
  const std::optional<double> ms = time_ms.is_bool() ? std::nullopt : _as_float(time_ms);
  if (!ms) return {};
  return _day_bucket(*ms, tz_name);
}

EntryCaps read_entry_caps(const oxle::ValueMap& settings, const oxle::ValueMap& inputs, std::int64_t configured) {
  const std::int64_t common = setting_int(
      read_setting(settings, inputs, {"max_entries", "maxEntries", "pyramiding_max_entries", "pyramidingMaxEntries"}),
      configured);
  // With `configured` 3 and a common cap of 0, each side defaults to 1. A common cap of 50 is not
  // cut here; the clamp in side_cap brings it to 20.
  const std::int64_t side_default = common != 0 ? common : 1;
  const auto side_cap = [&](std::initializer_list<std::string_view> keys) {
    std::int64_t cap = setting_int(read_setting(settings, inputs, keys), side_default);
    if (cap == 0) cap = 1;
    return _clamp<std::int64_t>(cap, 1, MAX_SIDE_ENTRIES);
  };
  EntryCaps caps;
  caps.max_long_entries = side_cap({"max_long_entries", "maxLongEntries"});
  caps.max_short_entries = side_cap({"max_short_entries", "maxShortEntries"});
  return caps;
}

}  // namespace vexlo::backtest::oxle_driver

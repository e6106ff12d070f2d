// The calendar builtins: timestamp, the calendar fields and in_session. Each
// call works out its value for the current bar from wall-clock time in a named
// zone; nothing is cached.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/core/session_window.h"
#include "oxle/core/time_zone.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/call_args.h"
#include "oxle/eval/core/zoned_time.h"

namespace vexlo::oxle {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::int64_t MILLIS_PER_SECOND = 1000;
// Earlier than any zone's offset reaches: the search for a wall-clock time's
// offset starts this far before it.
constexpr std::int64_t OFFSET_SEARCH_LEAD_SECONDS = 2 * SECONDS_PER_DAY;
// Offset spans looked at per conversion; a zone changes its offset at most a
// few times within the search window.
constexpr int MAX_OFFSET_SPANS = 16;
constexpr int MINUTES_PER_HOUR = 60;

// Instant + offset, leaving the open ends of a span open.
std::int64_t wall_clock(std::int64_t instant, std::int64_t offset) noexcept {
  if (instant == std::numeric_limits<std::int64_t>::min() || instant == std::numeric_limits<std::int64_t>::max()) {
    return instant;
  }
  return instant + offset;
}

// The UTC second of the wall-clock second `local` in `zone`. A time shown twice
// (the clocks went back) is its first occurrence; a time never shown (the clocks
// went forward) takes the offset in force before the change, so 02:30 in a
// skipped 02:00-03:00 comes out as the instant shown as 03:30.
std::int64_t utc_of_wall_clock(const TimeZone& zone, std::int64_t local) {
  if (zone.is_fixed_utc()) return local;
  TimeZone::OffsetSpan span = zone.utc_offset_span(local - OFFSET_SEARCH_LEAD_SECONDS);
  std::int64_t before = span.offset;
  for (int i = 0; i < MAX_OFFSET_SPANS; ++i) {
    if (wall_clock(span.begin, span.offset) > local) break;
    if (local < wall_clock(span.end, span.offset)) return local - span.offset;
    before = span.offset;
    if (span.end == std::numeric_limits<std::int64_t>::max()) break;
    span = zone.utc_offset_span(span.end);
  }
  return local - before;
}

// A number's integer part when it lies in [lo, hi].
std::optional<int> whole_in(std::optional<double> v, int lo, int hi) {
  if (!v) return std::nullopt;
  const double w = std::trunc(*v);
  if (!(w >= lo && w <= hi)) return std::nullopt;
  return static_cast<int>(w);
}

Value timestamp(const CallFrame& f) {
  const std::optional<double> year = f.number(0);
  const std::optional<double> month = f.number(1);
  const std::optional<double> day = f.number(2);
  // Absent, missing and zero alike count as 0.
  const double hour = f.has(3) ? f.number(3).value_or(0.0) : 0.0;
  const double minute = f.has(4) ? f.number(4).value_or(0.0) : 0.0;
  const std::optional<std::string> tz = _arg_string(f.expr(5), f.idx(), f.ctx(), std::string("UTC"));
  if (!year || !month || !day) return Value();
  // Fields out of their calendar range and an unknown zone give missing.
  const std::optional<int> y = whole_in(year, 1, 9999);
  const std::optional<int> mo = whole_in(month, 1, 12);
  const std::optional<int> d = whole_in(day, 1, 31);
  const std::optional<int> h = whole_in(hour, 0, 23);
  const std::optional<int> mi = whole_in(minute, 0, MINUTES_PER_HOUR - 1);
  if (!y || !mo || !d || !h || !mi) return Value();
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return Value();
  TimeZone zone;
  try {
    zone = _resolve_timezone(tz);
  } catch (const OxleError&) {
    return Value();
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t local = days * SECONDS_PER_DAY + *h * SECONDS_PER_HOUR + *mi * SECONDS_PER_MINUTE;
  return Value(utc_of_wall_clock(zone, local) * MILLIS_PER_SECOND);
}

enum class CalendarField : std::uint8_t { Year, Month, DayOfMonth, DayOfWeek, Hour, Minute };

int field_of(const ZonedDateTime& dt, CalendarField field) noexcept {
  switch (field) {
    case CalendarField::Year:
      return dt.year;
    case CalendarField::Month:
      return dt.month;
    case CalendarField::DayOfMonth:
      return dt.day;
    case CalendarField::DayOfWeek:
      return dt.isoweekday();
    case CalendarField::Hour:
      return dt.hour;
    case CalendarField::Minute:
      return dt.minute;
  }
  return 0;
}

// The bar time as the calendar builtins read it: through get, so a binding or an
// input named time is found before the column.
Value bar_time(const CallFrame& f) { return f.ctx().get("time", f.idx()); }

template <CalendarField F>
Value calendar_field(const CallFrame& f) {
  const Value time = f.has(0) ? f.arg(0) : bar_time(f);
  const std::optional<std::string> tz = _arg_string(f.expr(1), f.idx(), f.ctx(), std::string("UTC"));
  const std::optional<ZonedDateTime> dt = _datetime_from_ms(time, tz);
  return dt ? Value(std::int64_t{field_of(*dt, F)}) : Value();
}

Value in_session(const CallFrame& f) {
  const std::optional<std::string> session = _arg_string(f.expr(0), f.idx(), f.ctx(), std::string());
  const std::optional<std::string> tz = _arg_string(f.expr(1), f.idx(), f.ctx(), std::string("UTC"));
  const std::optional<SessionWindow> window = _parse_session_window(session.value_or(std::string()));
  // The zone is resolved before the session text is judged.
  const std::optional<ZonedDateTime> dt = _datetime_from_ms(bar_time(f), tz);
  if (!window) throw OxleError("Session must be one valid HHmm-HHmm interval.");
  if (!dt) return Value(false);
  const int m = dt->hour * MINUTES_PER_HOUR + dt->minute;
  const int start = window->start_minute;
  const int end = window->end_minute;
  // Version-2 scripts read an empty window as the whole day.
  if (start == end && f.ctx().semantics == Semantics::Causal) return Value(true);
  if (start <= end) return Value(start <= m && m <= end);
  return Value(m >= start || m <= end);
}

BuiltinRule field_rule(BuiltinFn fn) { return {.fn = fn, .params = {"value", "tz"}}; }

}  // namespace

void register_calendar_builtins(BuiltinRegistry& r) {
  r.add(BuiltinId::Timestamp, {.fn = &timestamp, .params = {"year", "month", "day", "hour", "minute", "tz"},
                               .min_args = 3, .arity_label = "timestamp",
                               .arity_suffix = " requires at least year, month, and day"});
  r.add(BuiltinId::Year, field_rule(&calendar_field<CalendarField::Year>));
  r.add(BuiltinId::Month, field_rule(&calendar_field<CalendarField::Month>));
  r.add({BuiltinId::DayOfMonth, BuiltinId::Dayofmonth}, field_rule(&calendar_field<CalendarField::DayOfMonth>));
  r.add({BuiltinId::DayOfWeek, BuiltinId::Dayofweek}, field_rule(&calendar_field<CalendarField::DayOfWeek>));
  r.add(BuiltinId::Hour, field_rule(&calendar_field<CalendarField::Hour>));
  r.add(BuiltinId::Minute, field_rule(&calendar_field<CalendarField::Minute>));
  r.add(BuiltinId::InSession, {.fn = &in_session, .params = {"session", "tz"}, .min_args = 1,
                               .arity_label = "in_session", .arity_suffix = " requires a session string"});
}

}  // namespace vexlo::oxle

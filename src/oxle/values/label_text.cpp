/*
 * Turns numbers, timestamps and text pairs into short label texts for the script builtins, through
 * one table of rows. Both evaluate_text overloads find a row, by id or by name, and pass it to
 * evaluate_row, which checks the arguments, picks the work by the row's position in the table and
 * applies the length limit to the finished text. The budget is charged one unit before the work
 * and the character count after it. Values a script may get wrong raise OxleError, while a
 * caller's misuse, such as an unknown builtin, raises RuntimeFailure.
 */
#include "oxle/values/label_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include <date/date.h>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "oxle/core/budget.h"
#include "oxle/core/time_zone.h"
#include "oxle/core/errors.h"

namespace vexlo::oxle {

namespace {

constexpr std::string_view NUMBER_PARAMS[] = {"value", "decimals"};
constexpr std::string_view TIME_PARAMS[] = {"value", "tz", "pattern"};
constexpr std::string_view CONCAT_PARAMS[] = {"left", "right"};
// The evaluation code does not read these defaults: decimals_of returns 2 and evaluate_row builds
// "UTC" and "datetime" itself. A changed default has to be changed in both places.
constexpr BuiltinDefault NUMBER_DEFAULTS[] = {{"decimals", "2"}};
constexpr BuiltinDefault TIME_DEFAULTS[] = {{"tz", "\"UTC\""}, {"pattern", "\"datetime\""}};

// ORDER TEXT BUILTINS: the rows below and the TextFn enum.
enum class TextFn { Number, Percent, Time, Concat };

// evaluate_row casts a row's index straight to TextFn, so a row moved or inserted without the same
// change in the enum would run another builtin's branch.
constexpr BuiltinRow TEXT_FUNCTIONS[] = {
    {"format_number", NUMBER_PARAMS, 1, NUMBER_DEFAULTS, "format_number(close,2)",
     "Format a finite number with 0..12 decimal places, fixed decimal point and no grouping. Null remains null. "
     "Binary64 fixed-point rounding; not exact financial arithmetic."},
    {"format_percent", NUMBER_PARAMS, 1, NUMBER_DEFAULTS, "format_percent(0.0125,2)",
     "Format a fractional ratio as a percentage: 0.0125 becomes 1.25%. Uses 0..12 decimal places; null remains "
     "null."},
    {"format_time", TIME_PARAMS, 1, TIME_DEFAULTS, "format_time(time,\"UTC\",\"date\")",
     "Format integer Unix milliseconds in an IANA timezone. Patterns: date (YYYY-MM-DD), time (HH:mm:ss), "
     "datetime (both), iso (offset-bearing ISO 8601). No host timezone dependency."},
    {"text_concat", CONCAT_PARAMS, 2, {}, "text_concat(\"Price \",format_number(close))",
     "Concatenate text values, propagating null. Formatted label text is limited to 256 characters; over-limit "
     "output rejects rather than truncating."},
};

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
constexpr std::int64_t MIN_SECONDS = -62135596800;
constexpr std::int64_t MAX_SECONDS = 253402300799;
// 2^63 as a double: the first double past the int64 range.
constexpr double TWO63 = 9223372036854775808.0;

// A missing argument reads as null here, so callers that treat an omitted argument differently
// from an explicit null must ask given() first. The result refers into args or to the static null,
// so it must not outlive args.
const Value& arg_at(std::span<const std::optional<Value>> args, std::size_t i) {
  static const Value null_value;
  return i < args.size() && args[i] ? *args[i] : null_value;
}

bool given(std::span<const std::optional<Value>> args, std::size_t i) {
  return i < args.size() && args[i].has_value();
}

// A finite integer or double; a boolean is not a number here.
bool is_finite_number(const Value& v) noexcept {
  if (v.is_int()) return true;
  const double* d = v.if_double();
  return d != nullptr && std::isfinite(*d);
}

[[noreturn]] void outside_domain() {
  throw OxleError("format_time timestamp or timezone is outside the supported domain.");
}

// Needs n in 0..99: 7 gives "07", while a negative or larger n would yield characters that are not
// digits.
std::string two_digits(std::int64_t n) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + n / 10);
  out[1] = static_cast<char>('0' + n % 10);
  return out;
}

// Expects what evaluate_row has already checked: a finite number, and one of the four pattern
// names. The instant is split into seconds and milliseconds, shifted by the zone's offset at that
// instant, then split into a day number and a time of day.
std::string format_time_text(const Value& value, std::string_view tz, std::string_view pattern) {
  std::int64_t millis = 0;
  if (const std::int64_t* i = value.if_int()) {
    millis = *i;
  } else {
    const double d = *value.if_double();
    if (std::floor(d) != d) throw OxleError("format_time value must be integer Unix milliseconds.");
    // A whole double past the int64 range is far outside the years 1..9999.
    if (!(d >= -TWO63 && d < TWO63)) outside_domain();
    millis = static_cast<std::int64_t>(d);
  }
  // Floor division, so that negative times keep a remainder of 0..999.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // Example: -1 ms divides to 0 seconds, rest -1, and becomes second -1 with rest 999, which is
  // 1969-12-31T23:59:59.999 in UTC.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) outside_domain();

  TimeZone zone;
  // A zone that cannot be resolved gets the same message as a timestamp out of range.
  try {
    zone = _resolve_timezone(tz);
  } catch (const OxleError&) {
    outside_domain();
  }
  const std::int64_t offset = zone.utc_offset_seconds(seconds);
  const std::int64_t local = seconds + offset;
  // The shift can leave the years 1..9999 even when the UTC instant is inside them:
  // 9999-12-31T23:59:59Z at +01:00 would fall in year 10000.
  if (local < MIN_SECONDS || local > MAX_SECONDS) outside_domain();

  std::int64_t days = local / 86400;
  std::int64_t of_day = local % 86400;
  // The same floor correction for days: local second -1 becomes day -1 at 86399, that is
  // 1969-12-31 23:59:59.
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  char date_buf[32];
  std::snprintf(date_buf, sizeof date_buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const std::string date_part(date_buf);
  const std::string clock_part =
      two_digits(of_day / 3600) + ":" + two_digits(of_day / 60 % 60) + ":" + two_digits(of_day % 60);

  if (pattern == "date") return date_part;
  if (pattern == "time") return clock_part;
  if (pattern == "datetime") return date_part + " " + clock_part;
  // iso: milliseconds and the offset, with seconds only when it has them.
  char millis_buf[16];
  std::snprintf(millis_buf, sizeof millis_buf, ".%03d", static_cast<int>(rest));
  // The sign is written separately, because dividing a negative offset would give two_digits
  // negative parts. Example: -12600 has magnitude 12600 and prints as "-03:30".
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  std::string out = date_part + "T" + clock_part + millis_buf + (offset < 0 ? "-" : "+") +
                    two_digits(magnitude / 3600) + ":" + two_digits(magnitude / 60 % 60);
  if (magnitude % 60 != 0) out += ":" + two_digits(magnitude % 60);
  return out;
}

// Omitted decimals mean 2, but an explicit null is refused, as it is neither integer nor double. A
// whole double such as 2.0 is accepted; 2.5 falls through to the error.
int decimals_of(std::span<const std::optional<Value>> args, std::string_view name) {
  if (!given(args, 1)) return 2;
  const Value& v = arg_at(args, 1);
  if (const std::int64_t* i = v.if_int()) {
    if (*i >= 0 && *i <= FORMAT_MAX_DECIMALS) return static_cast<int>(*i);
  } else if (const double* d = v.if_double(); d != nullptr && std::isfinite(*d)) {
    // Range-checked before the cast.
    if (*d >= 0.0 && *d <= FORMAT_MAX_DECIMALS && std::floor(*d) == *d) return static_cast<int>(*d);
  }
  throw OxleError(std::string(name) + " decimals must be an integer from 0 to 12.");
}

}  // namespace

std::span<const BuiltinRow> text_functions_table() { return TEXT_FUNCTIONS; }

const BuiltinRow* find_text_builtin(std::string_view name) noexcept {
  for (const BuiltinRow& row : TEXT_FUNCTIONS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Rounds the exact binary value, not the decimal the script wrote: 1.005 with 2 decimals gives
// "1.00", because the nearest double lies just below 1.005.
std::string fixed_text(double value, int decimals) {
  if (!std::isfinite(value)) throw InvalidInputError("Fixed-point text needs a finite number.");
  if (decimals < 0 || decimals > FORMAT_MAX_DECIMALS) throw InvalidInputError("Fixed-point decimals out of range.");
  // The largest double has 309 integer digits; with sign, point and 12
  // decimals that fits.
  std::array<char, 340> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) throw RuntimeFailure("Fixed-point text does not fit its buffer.");
  // to_chars writes no terminating zero, so the end comes from result.ptr.
  return std::string(buf.data(), result.ptr);
}

namespace {

// The row of each builtin id in the table, resolved once.
const BuiltinRow* text_row(BuiltinId id) {
  // Ids of builtins outside this table keep nullptr, which evaluate_text turns into a failure.
  static const std::array<const BuiltinRow*, BUILTIN_COUNT> rows = [] {
    std::array<const BuiltinRow*, BUILTIN_COUNT> out{};
    for (const BuiltinRow& row : TEXT_FUNCTIONS) {
      if (const std::optional<BuiltinId> id = find_builtin_id(row.name)) out[static_cast<std::size_t>(*id)] = &row;
    }
    return out;
  }();
  return rows[static_cast<std::size_t>(id)];
}

Value evaluate_row(const BuiltinRow* row, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const std::string_view name = row->name;
  if (args.size() > row->params.size()) throw RuntimeFailure("Too many bound arguments for " + std::string(name));
  const auto fn = static_cast<TextFn>(row - TEXT_FUNCTIONS);

  budget.charge(1);
  std::string out;
  if (fn == TextFn::Concat) {
    const Value& left = arg_at(args, 0);
    const Value& right = arg_at(args, 1);
    // Null is tested before the types, so null joined with a number gives null instead of an
    // error.
    if (left.is_null() || right.is_null()) return Value();
    if (!left.is_text() || !right.is_text()) throw OxleError("text_concat requires text values.");
    out = left.as_text() + right.as_text();
  } else {
    const Value& value = arg_at(args, 0);
    // A null value returns before the other arguments are looked at, so bad decimals or an unknown
    // timezone beside it go unreported.
    if (value.is_null()) return Value();
    if (!is_finite_number(value)) throw OxleError(std::string(name) + " value must be finite numeric or null.");
    if (fn == TextFn::Time) {
      // These are local copies, and tz_text and pattern_text point into them, so they must live
      // until format_time_text returns. An explicit null is not replaced by the default and is
      // refused below.
      const Value tz = given(args, 1) ? arg_at(args, 1) : Value("UTC");
      const Value pattern = given(args, 2) ? arg_at(args, 2) : Value("datetime");
      const std::string* tz_text = tz.if_text();
      // A text of more than 4 x 128 bytes has more than 128 characters: no need
      // to decode it.
      if (tz_text == nullptr || tz_text->size() > 4 * FORMAT_TIME_MAX_TZ_CHARS ||
          !text::is_valid_utf8(*tz_text) || text::length(*tz_text) > FORMAT_TIME_MAX_TZ_CHARS) {
        throw OxleError("format_time tz must be an IANA timezone.");
      }
      const std::string* pattern_text = pattern.if_text();
      if (pattern_text == nullptr || (*pattern_text != "date" && *pattern_text != "time" &&
                                      *pattern_text != "datetime" && *pattern_text != "iso")) {
        throw OxleError("format_time pattern must be date, time, datetime or iso.");
      }
      out = format_time_text(value, *tz_text, *pattern_text);
    } else {
      const int decimals = decimals_of(args, name);
      double number = 0.0;
      if (const std::int64_t* i = value.if_int()) {
        // Scale the whole number exactly, so that the text rounds only once.
        const __int128 scaled = static_cast<__int128>(*i) * (fn == TextFn::Percent ? 100 : 1);
        // The product needs the wider type: an int64 times 100 can overflow 64 bits but stays
        // within 2^70.
        number = static_cast<double>(scaled);
      } else {
        number = *value.if_double();
        if (fn == TextFn::Percent) number *= 100.0;
      }
      // Only the percent scaling of a double can get here, since the input was finite: 1e307 times
      // 100 overflows to infinity and gives null.
      if (!std::isfinite(number)) return Value();
      out = fixed_text(number, decimals);
      if (fn == TextFn::Percent) out += '%';
    }
  }
  // Counts characters, or bytes when the text is not valid UTF-8, with the percent sign included.
  // A finite number can exceed the limit too: 1e300 with 2 decimals has 304 characters and is
  // refused.
  const std::size_t chars = text::is_valid_utf8(out) ? text::length(out) : out.size();
  if (chars > LABEL_TEXT_MAX_CHARS) throw OxleError("Formatted label text exceeds 256 characters.");
  budget.charge(static_cast<std::int64_t>(chars));
  return Value(std::move(out));
}

}  // namespace

Value evaluate_text(BuiltinId id, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const BuiltinRow* row = text_row(id);
  if (row == nullptr) throw RuntimeFailure("Not a text builtin: " + std::string(builtin_name(id)));
  return evaluate_row(row, args, budget);
}

Value evaluate_text(std::string_view name, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const BuiltinRow* row = find_text_builtin(name);
  if (row == nullptr) throw RuntimeFailure("Not a text builtin: " + std::string(name));
  return evaluate_row(row, args, budget);
}

}  // namespace vexlo::oxle

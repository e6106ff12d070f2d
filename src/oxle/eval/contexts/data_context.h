#pragma once
// Data contexts: OHLCV series beside the chart with an explicit identity,
// interval, finality and publication policy, as every part of the system hands
// them on (declared streams, the chart seen at a coarser clock, native source
// candles). This module validates and normalises them; resample.h builds
// complete coarser buckets and align.h joins a context onto the chart's
// decision times.
//
// The publication rule: a context row may serve a decision at time d only when
// it is final and its availableAt is at most d; availableAt is never before the
// row's close (time + timeframeMs).
//
// Everything here is pure: inputs are never changed, results are new immutable
// values shared by pointer. Long loops call the caller's `control` hook before
// row 0 and every CONTEXT_CONTROL_EVERY rows; whatever it raises passes through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxle/core/data_fields.h"
#include "oxle/core/value.h"
#include "oxle/eval/kernels/column_view.h"

namespace vexlo::oxle {

inline constexpr std::size_t MAX_CONTEXTS = 16;  // named data contexts of one run
// Candles of one context, and of all contexts of one run together.
inline constexpr std::size_t MAX_CONTEXT_ROWS = 500000;
// Nesting bound of requested-context evaluations; the evaluator refuses deeper.
inline constexpr std::int64_t MAX_HTF_DEPTH = 8;
inline constexpr std::size_t MAX_SESSION_WINDOWS = 10000;  // windows of one calendar
inline constexpr std::int64_t MIN_CONTEXT_TIMEFRAME_MS = 60000;
inline constexpr std::size_t MAX_CONTEXT_TEXT = 128;  // code points of exchange, symbol, market
inline constexpr std::size_t CONTEXT_CONTROL_EVERY = 512;
// The chart's own context never turns stale in practice: a million bars.
inline constexpr std::int64_t CHART_STALE_BARS = 1000000;

// What an unavailable or stale row does: give nulls, or fail the evaluation.
enum class ContextGaps : std::uint8_t { Null, Error };
// "asof" takes the newest published row; "exact" also requires it to close at
// the decision.
enum class ContextAlignment : std::uint8_t { Asof, Exact };

struct SessionSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const SessionSpan&, const SessionSpan&) = default;
};

// Explicit trading sessions: sorted by start, never overlapping (one window's
// end may equal the next one's start).
struct SessionCalendar {
  std::vector<SessionSpan> sessions;
  bool carry_across_sessions = false;
  friend bool operator==(const SessionCalendar&, const SessionCalendar&) = default;
};

// Bits of ContextCandles::integral: the field was given as a whole number. The
// snapshot digest tells 100 from 100.0, so normalisation keeps the difference.
inline constexpr std::uint8_t INTEGRAL_OPEN = 1, INTEGRAL_HIGH = 2, INTEGRAL_LOW = 4, INTEGRAL_CLOSE = 8,
                              INTEGRAL_VOLUME = 16;
inline constexpr std::uint8_t INTEGRAL_ALL = 31;
// Field positions of ContextNumber rows: field f has the bit 1 << f.
inline constexpr std::size_t FIELD_OPEN = 0, FIELD_HIGH = 1, FIELD_LOW = 2, FIELD_CLOSE = 3, FIELD_VOLUME = 4;

// One OHLCV entry as given: a whole number exactly (`whole`, with `value` its
// nearest double) or a float (`value`, `whole` 0).
struct ContextNumber {
  double value = 0.0;
  std::int64_t whole = 0;
  bool integral = false;

  static ContextNumber of_whole(std::int64_t n) noexcept { return {static_cast<double>(n), n, true}; }
  static ContextNumber of_float(double v) noexcept { return {v, 0, false}; }
  // Kind and value alike: 1 and 1.0 differ.
  friend bool operator==(const ContextNumber&, const ContextNumber&) = default;
};
// The order of a finite float against a whole number (-1, 0 or 1), exactly.
int compare_float_whole(double value, std::int64_t whole) noexcept;
// The numeric order of two entries, exact across whole numbers and floats
// (-1, 0 or 1): 9007199254740993 is above 9007199254740992.0, and 1 equals 1.0.
inline int compare_numbers(const ContextNumber& a, const ContextNumber& b) noexcept {
  if (a.integral && b.integral) return (a.whole > b.whole) - (a.whole < b.whole);
  if (!a.integral && !b.integral) return (a.value > b.value) - (a.value < b.value);
  return a.integral ? -compare_float_whole(b.value, a.whole) : compare_float_whole(a.value, b.whole);
}

// The candle rows of a context as columns, one entry per row in ascending time.
// The evaluator reads the double columns; a whole number past the doubles'
// exact range is held rounded there and exact in `wide`, so the canonical form
// (and the snapshot id) keeps every 64-bit integer as given.
struct ContextCandles {
  std::vector<std::int64_t> time;
  std::vector<double> open, high, low, close, volume;
  std::vector<std::uint8_t> final;  // non-zero: a closed bar
  std::vector<std::int64_t> available_at;
  std::vector<std::uint8_t> integral;  // INTEGRAL_* bits per row
  // Empty unless a row holds a whole number a double cannot: then the exact
  // whole numbers of every row, by field (0 where the field is a float).
  std::vector<std::array<std::int64_t, 5>> wide;

  std::size_t size() const noexcept { return time.size(); }
  void reserve(std::size_t n);
  // Appends a row of entries as given.
  void push_back(std::int64_t row_time, const std::array<ContextNumber, 5>& ohlcv, bool row_final,
                 std::int64_t row_available_at);
  // Field f (FIELD_*) of a row as given.
  ContextNumber number(std::size_t row, std::size_t field) const noexcept {
    const double v = column(field)[row];
    if ((integral[row] & (1U << field)) == 0) return ContextNumber::of_float(v);
    return {v, wide.empty() ? static_cast<std::int64_t>(v) : wide[row][field], true};
  }
  std::array<ContextNumber, 5> numbers(std::size_t row) const noexcept {
    return {number(row, FIELD_OPEN), number(row, FIELD_HIGH), number(row, FIELD_LOW), number(row, FIELD_CLOSE),
            number(row, FIELD_VOLUME)};
  }
  const std::vector<double>& column(std::size_t field) const noexcept {
    switch (field) {
      case FIELD_OPEN: return open;
      case FIELD_HIGH: return high;
      case FIELD_LOW: return low;
      case FIELD_CLOSE: return close;
      default: return volume;
    }
  }
};

// A normalised context envelope. Treat it as immutable: it is shared.
struct ContextEnvelope {
  std::string exchange;
  std::string symbol;
  std::optional<std::string> market;
  std::int64_t timeframe_ms = 0;
  std::int64_t stale_after_ms = 0;
  ContextGaps gaps = ContextGaps::Null;
  std::optional<ContextAlignment> alignment;  // kept only when the input had the key
  std::shared_ptr<const SessionCalendar> calendar;
  ContextCandles candles;
};
using ContextPtr = std::shared_ptr<const ContextEnvelope>;

// The hook long loops call; nullptr for none.
using ContextControl = const std::function<void()>*;

// Selectors a declared stream fixes; the envelope must carry the same values.
struct ContextSelectors {
  std::optional<std::string> exchange{};
  std::optional<std::string> symbol{};
  std::optional<std::string> market{};
  std::optional<std::int64_t> timeframe_ms{};
};

// The chart rows the chart context and the alignment read, as columns of equal
// length. `final` holds 0 where a row is explicitly not final (a forming bar);
// empty means every row is final. `observed_at` is missing where a row carries
// no observation time. `integral` says which OHLCV columns hold whole numbers.
struct ChartRows {
  ColumnView time, open, high, low, close, volume;
  std::span<const std::uint8_t> final;
  ColumnView observed_at;
  std::uint8_t integral = 0;

  std::size_t size() const noexcept { return time.size(); }
  bool is_forming(std::size_t i) const noexcept { return !final.empty() && final[i] == 0; }
};

// The integer rule: a number (not a Boolean), finite, integral and at least
// `minimum`; else "{label} must be an integer >= {minimum}.".
std::int64_t _integer(const Value& value, std::string_view label, std::int64_t minimum = 0);
// The same rule for a column entry (missing fails).
std::int64_t _integer(double value, bool missing, std::string_view label, std::int64_t minimum = 0);

// Validates a calendar object and returns it with its windows sorted.
SessionCalendar _calendar(const Value& calendar);
// The window of the bar [time, time + step): the one with the greatest start <=
// time, provided time + step <= its end.
std::optional<std::size_t> _session_for_row(const SessionCalendar& calendar, std::int64_t time, std::int64_t step);
// The window of decision time d: the greatest start < d, provided d <= its end
// (a close on a window's end belongs to that window).
std::optional<std::size_t> _session_at(const SessionCalendar& calendar, std::int64_t decision);

// Validates a context envelope (a map as the JSON reader gives it) and returns
// its normalised form; every failure is an OxleError naming the first broken
// rule.
ContextPtr normalize_context(const Value& payload, const ContextSelectors& selectors = {},
                             ContextControl control = nullptr);
// The chart's own candles as a context of interval `step`.
ContextPtr chart_context(const ChartRows& rows, std::int64_t step, ContextControl control = nullptr);

// The JSON form of a normalised envelope: its keys in the normalised order,
// "alignment" and "calendar" only when present, whole numbers as integers.
Value context_value(const ContextEnvelope& envelope);

}  // namespace vexlo::oxle

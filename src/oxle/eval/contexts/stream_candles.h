#pragma once
// Preparation of candle data for the data contexts of one evaluation: loose
// field coercions, the chart interval, bucket aggregation, the as-of alignment
// of a candle list onto the chart bars, and the stream selector texts.
//
// Candle rows are runtime maps as callers supply them; only "time", "open",
// "high", "low", "close" and "volume" are read, coerced on every read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"

namespace vexlo::oxle {

class EvalContext;

// Epoch milliseconds: an integer as it is, anything else by whole-number and
// then floating-point conversion truncated toward zero; nothing for null, a
// bool, what does not convert, and a value past the int64 range.
std::optional<std::int64_t> _coerce_candle_time(const Value& value);
// A finite double, or nothing (null, bool, unparsable or non-finite).
std::optional<double> _coerce_candle_float(const Value& value);

// The first strictly positive step between consecutive usable times.
// OxleError when a row is not a map, or when the step is past the int64 range.
std::optional<std::int64_t> _chart_timeframe_ms(const ValueList& candles);
// The same over a bar-time column of `n` entries (each entry read as a row's
// "time" is).
std::optional<std::int64_t> chart_timeframe_of(const Column& time, std::int64_t n);

// The first two usable bar times of which the later is greater, in bar
// order: `time_at(i)` gives bar i's time, or nothing where it has none.
template <class TimeAt>
std::optional<std::pair<std::int64_t, std::int64_t>> first_time_rise(std::size_t n, const TimeAt& time_at) {
  std::optional<std::int64_t> prev;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::int64_t> current = time_at(i);
    if (!current) continue;
    if (prev && *current > *prev) return std::pair{*prev, *current};
    prev = current;
  }
  return std::nullopt;
}

// later − earlier, the chart interval between two bar times; OxleError "Context
// calculations require a known chart interval." when the difference is past the
// int64 range (bar times at both ends of it).
std::int64_t chart_step_ms(std::int64_t earlier, std::int64_t later);

// Consecutive candles of one `timeframe_ms` bucket merged into one record
// {time, open, high, low, close, volume}: time and close of the bucket's last
// candle with a close. timeframe_ms <= 0: the rows themselves, in a new list.
ValueList _aggregate_stream_candles(const ValueList& candles, std::int64_t timeframe_ms);

// The six columns "time" .. "volume", one entry per base candle: the latest
// stream candle at or before the bar's time (missing before the first).
// Elements of `stream_candles` that are no maps, or whose time coerces to
// nothing, are dropped before sorting (one such element would otherwise sort
// first and block every later candle).
SeriesTable _align_stream_candles(const ValueList& base_candles, const ValueList& stream_candles);

// A stream selector evaluated once at bar 0, as trimmed text; nothing for no
// expression, a null value or blank text. OxleError
// "Stream <label> must resolve to text, not bool." for a bool.
std::optional<std::string> _resolve_stream_selector_value(const ExprPtr& expr, EvalContext& ctx,
                                                          std::string_view label);

}  // namespace vexlo::oxle

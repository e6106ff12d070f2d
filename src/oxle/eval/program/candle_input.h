#pragma once
// The chart candles of one evaluation as the run's series: the six candle
// columns, "__closed__" and the observation times, built either from candle
// columns (moved in, no per-bar work beyond the closed flags) or from a list of
// candle maps in one pass over each row's keys.
//
// From columns, the times and the closed flags are built only when first used.
// Both give the columns the list of maps has always given: a field whose
// values are all numbers of one kind (float, whole number within 2^53, bool)
// is a number column of that kind, any other mix keeps Value cells, a field
// absent everywhere is a column of missing entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/candle_columns.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"

namespace vexlo::oxle {

// The first rise between present bar times (earlier, later), the pair the
// chart interval is the difference of; none where the times never rise.
// `known` where the candles gave it without a read of the time column.
struct ChartRise {
  bool known = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> rise;
};

// The times of the first two bars as the time column reads them (nothing where
// a bar has none); `known` where the candles gave them without a read of the
// column.
struct LeadingTimes {
  bool known = false;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> second;
};

struct CandleSeries {
  Column time, open, high, low, close, volume;
  Column closed;    // Boolean: the bar is final
  Column observed;  // "observedAt" of each row; empty (reads as missing) where no row has one
  ChartRise first_rise;
  LeadingTimes leading_times{};
};

// OxleError "Candle rows must be objects." for a row that is not a map.
CandleSeries candle_series_from_rows(const ValueList& rows);
CandleSeries candle_series_from_columns(CandleColumns&& candles);
// candle_series_from_columns for a series made once and read by many runs at
// once: its columns are read-only (Column::make_read_only), and each run takes
// a copy of the handles.
CandleSeries shared_candle_series(CandleColumns&& candles);

// Candle maps read back from candle columns ("time" .. "volume" where present,
// "final": false on a forming bar), for the checks that read rows.
ValueList candle_rows(const CandleColumns& candles);
// The same from a run's series table ("time" .. "volume", "__closed__"), for
// the streams that align rows.
ValueList candle_rows(const SeriesTable& series, std::size_t n);

// Host truthiness of a caller-supplied value: not null, false, zero, or an
// empty text or collection.
bool host_truthy(const Value& v);

}  // namespace vexlo::oxle

#include "oxle/eval/program/candle_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oxle/core/errors.h"
#include "oxle/eval/contexts/stream_candles.h"
#include "oxle/eval/core/whole_numbers.h"
#include "oxle/eval/core/zoned_time.h"

namespace vexlo::oxle {

namespace {

// The keys one candle row is read for, in this order.
enum RowKey : std::size_t { TIME, OPEN, HIGH, LOW, CLOSE, VOLUME, OBSERVED, PARTIAL, FINAL, COMPLETE, ROW_KEYS };
constexpr std::array<std::string_view, ROW_KEYS> ROW_KEY_NAMES = {
    "time", "open", "high", "low", "close", "volume", "observedAt", "partial", "final", "complete"};
constexpr std::size_t CANDLE_FIELDS = 6;

// Reads each entry of the row once, keeping a pointer per known key.
void read_row(const ValueMap& row, std::array<const Value*, ROW_KEYS>& slots) {
  slots.fill(nullptr);
  for (const auto& [key, value] : row) {
    for (std::size_t k = 0; k < ROW_KEYS; ++k) {
      if (slots[k] == nullptr && key == ROW_KEY_NAMES[k]) {
        slots[k] = &value;
        break;
      }
    }
  }
}

bool is_false(const Value* v) { return v != nullptr && v->is_bool() && !v->as_bool(); }

// A field filled row by row as Column::set fills it, without a boxed write
// per cell while its values keep one numeric kind: the typed entries are
// gathered in plain vectors and become the column at the end. The first value
// of another kind turns the field into the general column once.
class FieldBuilder {
 public:
  explicit FieldBuilder(std::size_t n) : values_(n, NAN), missing_(n, 1) {}

  void put(std::size_t i, const Value* v) {
    if (v == nullptr || v->is_null()) return;  // entries start missing
    if (general_) {
      column_.set(i, *v);
      return;
    }
    double number = 0.0;
    const ColumnKind kind = numeric_kind(*v, number);
    if (kind_ == ColumnKind::Empty && kind != ColumnKind::Values) kind_ = kind;
    if (kind == kind_) {
      values_[i] = number;
      missing_[i] = 0;
      return;
    }
    column_ = typed();
    general_ = true;
    column_.set(i, *v);
  }

  Column finish() { return general_ ? std::move(column_) : typed(); }

 private:
  // The column kind one value keeps a numeric column in (Values: it needs cells).
  static ColumnKind numeric_kind(const Value& v, double& out) noexcept {
    if (const double* d = v.if_double()) {
      out = *d;
      return ColumnKind::Number;
    }
    if (const std::int64_t* w = v.if_int()) {
      if (*w > COLUMN_EXACT_INTEGER_LIMIT || *w < -COLUMN_EXACT_INTEGER_LIMIT) return ColumnKind::Values;
      out = static_cast<double>(*w);
      return ColumnKind::Integer;
    }
    if (const bool* b = v.if_bool()) {
      out = *b ? 1.0 : 0.0;
      return ColumnKind::Boolean;
    }
    return ColumnKind::Values;
  }

  Column typed() {
    if (kind_ == ColumnKind::Empty) return Column::missing(values_.size());
    return Column::numbers_of_kind(kind_, std::move(values_), std::move(missing_));
  }

  std::vector<double> values_;
  std::vector<std::uint8_t> missing_;
  ColumnKind kind_ = ColumnKind::Empty;
  bool general_ = false;
  Column column_;
};

bool any_set(const std::vector<std::uint8_t>& mask) {
  for (const std::uint8_t m : mask) {
    if (m != 0) return true;
  }
  return false;
}

bool all_set(const std::vector<std::uint8_t>& mask, std::size_t n) {
  if (mask.size() != n) return n == 0;
  for (const std::uint8_t m : mask) {
    if (m == 0) return false;
  }
  return true;
}

// A float field: its values as they are, the mask kept only where it marks
// something (an empty mask reads as nothing missing).
Column float_column(std::vector<double>&& values, std::vector<std::uint8_t>&& missing) {
  const std::size_t n = values.size();
  if (n == 0 || all_set(missing, n)) return Column::missing(n);
  if (!any_set(missing)) return Column::numbers(std::move(values));
  return Column::numbers(std::move(values), std::move(missing));
}

// Whether every present time lies within the exact range.
bool exact_times(std::span<const std::int64_t> time, std::span<const std::uint8_t> missing) noexcept {
  bool exact = true;
  for (std::size_t i = 0; i < time.size(); ++i) {
    const std::int64_t t = time[i];
    exact &= missing_at(missing, i) | ((t <= COLUMN_EXACT_INTEGER_LIMIT) & (t >= -COLUMN_EXACT_INTEGER_LIMIT));
  }
  return exact;
}

// Bar times: a whole-number column, unless a time does not fit a double
// exactly, which keeps Value cells as the row path does. Built on the first
// use of the column, so a run that never reads the times neither converts
// them nor reads them.
Column time_column(std::vector<std::int64_t>&& time, std::vector<std::uint8_t>&& missing) {
  const std::size_t n = time.size();
  if (n == 0) return Column::missing(0);
  // Where every time is present and exact, the build gives them as whole
  // numbers: the leading ones (which the chart step reads) are known now.
  Column head;
  if (!any_set(missing) && exact_times(time, missing)) {
    const std::size_t count = std::min(n, RESOLUTION_SAMPLE_TIMES);
    std::vector<double> leading(count);
    for (std::size_t i = 0; i < count; ++i) leading[i] = static_cast<double>(time[i]);
    head = Column::written(ColumnKind::Integer, std::move(leading), {});
  }
  // The times' storage goes back to the pool whether the column is built or not.
  auto build = [held = HeldBuffer<std::int64_t>(std::move(time)),
                missing = std::move(missing)](std::vector<double>&& values) mutable {
    const std::vector<std::int64_t>& time = held.get();
    const std::size_t count = time.size();
    if (all_set(missing, count)) {
      give_back_buffer(std::move(values));
      return Column::missing(count);
    }
    const bool masked = any_set(missing);
    // The common case in one pass: the range check and the conversion.
    if (!masked && exact_doubles(time, values)) return Column::written(ColumnKind::Integer, std::move(values), {});
    if (!exact_times(time, missing)) {  // rare: cells, as the row path keeps them
      give_back_buffer(std::move(values));
      Column column = Column::missing(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!missing_at(missing, i)) column.set(i, Value(time[i]));
      }
      return column;
    }
    if (!masked) {
      for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<double>(time[i]);
      return Column::written(ColumnKind::Integer, std::move(values), {});
    }
    for (std::size_t i = 0; i < count; ++i) {
      const bool gone = missing[i] != 0;
      values[i] = gone ? NAN : static_cast<double>(time[i]);
      missing[i] = gone ? 1 : 0;
    }
    return Column::written(ColumnKind::Integer, std::move(values), std::move(missing));
  };
  return Column::deferred(n, std::move(build), std::move(head));
}

// The first rise between present bar times, as the chart interval reads it,
// from the first few entries of the times as they came.
ChartRise first_rise(const std::vector<std::int64_t>& time, const std::vector<std::uint8_t>& missing) noexcept {
  ChartRise out;
  out.known = true;
  out.rise = first_time_rise(time.size(), [&](std::size_t i) {
    return missing_at(missing, i) ? std::nullopt : std::optional<std::int64_t>(time[i]);
  });
  return out;
}

// Observation times: nothing at all where no row carries one (the aligner
// reads past the end as missing), so most runs allocate no column for them.
Column observed_column(Column&& observed) {
  return observed.kind() == ColumnKind::Empty ? Column() : std::move(observed);
}

Column closed_column(std::vector<double>&& closed) {
  return Column::numbers_of_kind(ColumnKind::Boolean, std::move(closed), {});
}

// The closed flags of candle columns: 1.0 unless the bar is forming, built on
// the first use of the column.
Column closed_column(std::vector<std::uint8_t>&& forming, std::size_t n) {
  if (n == 0) return closed_column(std::vector<double>{});
  return Column::deferred(n, [forming = std::move(forming)](std::vector<double>&& values) {
    if (forming.empty()) {
      fill_doubles(values, 1.0);
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = forming[i] != 0 ? 0.0 : 1.0;
    }
    return Column::written(ColumnKind::Boolean, std::move(values), {});
  });
}

}  // namespace

bool host_truthy(const Value& v) {
  if (v.is_null()) return false;
  if (const bool* b = v.if_bool()) return *b;
  if (const std::int64_t* i = v.if_int()) return *i != 0;
  if (const double* d = v.if_double()) return *d != 0.0;
  if (const std::string* t = v.if_text()) return !t->empty();
  if (const ValueList* l = v.if_list()) return !l->empty();
  if (const ValueMap* m = v.if_map()) return !m->empty();
  return true;
}

CandleSeries candle_series_from_rows(const ValueList& rows) {
  const std::size_t n = rows.size();
  std::vector<FieldBuilder> fields;
  fields.reserve(CANDLE_FIELDS + 1);
  for (std::size_t f = 0; f <= CANDLE_FIELDS; ++f) fields.emplace_back(n);  // the six, then observedAt
  std::vector<double> closed(n, 0.0);
  std::array<const Value*, ROW_KEYS> slots{};
  for (std::size_t i = 0; i < n; ++i) {
    const ValueMap* row = rows[i].if_map();
    if (row == nullptr) throw OxleError("Candle rows must be objects.");
    read_row(*row, slots);
    const bool open = is_false(slots[FINAL]) || is_false(slots[COMPLETE]) ||
                      (slots[PARTIAL] != nullptr && host_truthy(*slots[PARTIAL]));
    closed[i] = open ? 0.0 : 1.0;
    for (std::size_t f = 0; f <= CANDLE_FIELDS; ++f) fields[f].put(i, slots[f]);
  }
  return CandleSeries{fields[TIME].finish(),   fields[OPEN].finish(),   fields[HIGH].finish(),
                      fields[LOW].finish(),    fields[CLOSE].finish(),  fields[VOLUME].finish(),
                      closed_column(std::move(closed)), observed_column(fields[OBSERVED].finish()), ChartRise{}};
}

CandleSeries candle_series_from_columns(CandleColumns&& candles) {
  candles.check();
  const std::size_t n = candles.size();
  Column closed = closed_column(std::move(candles.forming), n);
  const ChartRise rise = first_rise(candles.time, candles.time_missing);
  // Every time the column holds reads back as the whole number it is.
  const auto leading = [&](std::size_t i) {
    return i < n && !missing_at(candles.time_missing, i) ? std::optional<std::int64_t>(candles.time[i]) : std::nullopt;
  };
  const LeadingTimes times{true, leading(0), leading(1)};
  return CandleSeries{time_column(std::move(candles.time), std::move(candles.time_missing)),
                      float_column(std::move(candles.open), std::move(candles.open_missing)),
                      float_column(std::move(candles.high), std::move(candles.high_missing)),
                      float_column(std::move(candles.low), std::move(candles.low_missing)),
                      float_column(std::move(candles.close), std::move(candles.close_missing)),
                      float_column(std::move(candles.volume), std::move(candles.volume_missing)),
                      std::move(closed), Column(), rise, times};
}

CandleSeries shared_candle_series(CandleColumns&& candles) {
  CandleSeries series = candle_series_from_columns(std::move(candles));
  for (Column* column : {&series.time, &series.open, &series.high, &series.low, &series.close, &series.volume,
                         &series.closed, &series.observed}) {
    column->make_read_only();
  }
  return series;
}

ValueList candle_rows(const CandleColumns& candles) {
  candles.check();
  const std::size_t n = candles.size();
  const std::array<const std::vector<double>*, 5> prices = {&candles.open, &candles.high, &candles.low,
                                                             &candles.close, &candles.volume};
  const std::array<const std::vector<std::uint8_t>*, 5> masks = {
      &candles.open_missing, &candles.high_missing, &candles.low_missing, &candles.close_missing,
      &candles.volume_missing};
  ValueList rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<ValueMap::Entry> entries;
    entries.reserve(CANDLE_FIELDS + 1);
    if (!missing_at(candles.time_missing, i)) entries.emplace_back("time", Value(candles.time[i]));
    for (std::size_t f = 0; f < prices.size(); ++f) {
      if (!missing_at(*masks[f], i)) entries.emplace_back(std::string(ROW_KEY_NAMES[f + 1]), Value((*prices[f])[i]));
    }
    if (candles.is_forming(i)) entries.emplace_back("final", Value(false));
    rows.emplace_back(ValueMap(std::move(entries)));
  }
  return rows;
}

ValueList candle_rows(const SeriesTable& series, std::size_t n) {
  std::array<const Column*, CANDLE_FIELDS> fields{};
  for (std::size_t f = 0; f < CANDLE_FIELDS; ++f) fields[f] = series.find(ROW_KEY_NAMES[f]);
  const Column* closed = series.find("__closed__");
  ValueList rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<ValueMap::Entry> entries;
    entries.reserve(CANDLE_FIELDS + 1);
    for (std::size_t f = 0; f < CANDLE_FIELDS; ++f) {
      if (fields[f] == nullptr || fields[f]->is_missing(i)) continue;
      entries.emplace_back(std::string(ROW_KEY_NAMES[f]), fields[f]->at(i));
    }
    if (closed != nullptr && !closed->at(i).is_null() && !closed->at(i).as_bool()) {
      entries.emplace_back("final", Value(false));
    }
    rows.emplace_back(ValueMap(std::move(entries)));
  }
  return rows;
}

}  // namespace vexlo::oxle

// Spread and extremes over a trailing window: atr, stdev, dev, and the rolling
// extreme family highest, lowest, highestbars, lowestbars.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/core/append_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/deviation.h"
#include "oxle/eval/kernels/rolling.h"
#include "oxle/eval/kernels/series_support.h"

namespace vexlo::oxle {

namespace {

constexpr std::size_t SOURCE = 0;

Value atr_builtin(const CallFrame& f) {
  const std::optional<double> period = f.number(0);
  if (!period) return Value();
  const double scalars[] = {normalise_period(*period)};
  // No source: the true range depends on the chart candles alone.
  const SeriesRequest request{.tag = "atr", .name = {}, .series_args = {}, .scalars = scalars,
                              .choice = CacheChoice::Stable, .cells = f.ctx().length};
  const CacheEntry& entry = cached_series(f, request, [&]() -> CacheEntry {
    // The true range is worked bar by bar beside its average: no column of
    // it, and storage the kernel writes in full.
    const std::size_t n = bar_count(f.ctx());
    Column out = Column::written(ColumnKind::Number, column_values_buffer(n), column_mask_buffer(n));
    atr_series(range_views(CandleViews(f.ctx())), scalars[0], out.out());
    return out;
  });
  return f.column_result(std::get<Column>(entry), request.series_args);
}

template <PeriodKernel Kernel>
Value deviation(const CallFrame& f, std::string_view tag) {
  const std::optional<double> period = f.number(1);
  if (!period) return Value();
  const double p = normalise_period(*period);
  const auto n = series_length(f.ctx());
  // The mean, then the deviations from it: two passes over every window.
  return window_period_value(f, tag, CacheChoice::StableWhenSource, SOURCE, p, Kernel,
                             fresh_window_form(reduce_length(p, n), 2));
}

Value stdev_builtin(const CallFrame& f) { return deviation<&stdev_series>(f, "stdev"); }
Value dev_builtin(const CallFrame& f) { return deviation<&dev_series>(f, "dev"); }

// One pass gives the values and the offsets; the call name keys the entry, so
// highest and highestbars each keep their own pair. A window not yet p bars
// long covers the bars there are.
Value extreme_builtin(const CallFrame& f) {
  const std::optional<double> period = f.number(1);
  if (!period) return Value();
  const std::string& name = f.name();
  const double scalars[] = {normalise_period(*period)};
  const std::size_t args[] = {SOURCE};
  const SeriesRequest request{.tag = "extreme", .name = name, .series_args = args, .scalars = scalars,
                              .choice = CacheChoice::Run, .cells = 2 * f.ctx().length};
  const ExtremeMode mode = name.find("high") != std::string::npos ? ExtremeMode::Highest : ExtremeMode::Lowest;
  const auto fill = [&](SourceViews sources, std::size_t, OutputSpans outs) {
    rolling_extreme_series(sources[0], scalars[0], mode, ExtremeOut{outs[0], outs[1]});
  };
  static constexpr ColumnKind VALUE_AND_OFFSET[] = {ColumnKind::Number, ColumnKind::Integer};
  const ColumnGroup& pair =
      series_call_group(f, request, VALUE_AND_OFFSET, fill,
                        AppendForm{.lookback = reduce_length(scalars[0], series_length(f.ctx())),
                                   .missing_before_full = false});
  return pair[name.find("bars") != std::string::npos ? 1 : 0].at(f.idx());
}

}  // namespace

void register_extreme_builtins(BuiltinRegistry& r) {
  r.add(BuiltinId::Atr, {.fn = &atr_builtin, .params = {"period"}, .min_args = 1,
                         .arity_suffix = " requires 1 argument"});
  const BuiltinRule source_period{.params = {"source", "period"}, .min_args = 2,
                                  .arity_suffix = " requires 2 arguments"};
  BuiltinRule stdev = source_period;
  stdev.resumable = true;
  stdev.fn = &stdev_builtin;
  r.add(BuiltinId::Stdev, stdev);
  BuiltinRule dev = source_period;
  dev.resumable = true;
  dev.fn = &dev_builtin;
  r.add(BuiltinId::Dev, dev);
  BuiltinRule extreme = source_period;
  extreme.fn = &extreme_builtin;
  extreme.resumable = true;
  r.add({BuiltinId::Highest, BuiltinId::Lowest, BuiltinId::Highestbars, BuiltinId::Lowestbars}, extreme);
}

}  // namespace vexlo::oxle

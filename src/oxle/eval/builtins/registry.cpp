// The registry builtins: the colour, label-text and research-indicator tables
// of the value model, each served by an adapter that evaluates the bound
// arguments and hands them to the table's core. A user calc function of the
// call's name (as written or lower-cased) takes any of them over.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxle/builtins/indicators.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/append_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/values/color.h"
#include "oxle/values/label_text.h"

namespace vexlo::oxle {

namespace {

// The most parameters a colour or text builtin has (color_gradient).
constexpr std::size_t MAX_VALUE_BUILTIN_PARAMS = 5;
// The most parameters of either kind an indicator has.
constexpr std::size_t MAX_INDICATOR_SERIES = 3;
constexpr std::size_t MAX_INDICATOR_NUMERIC = 3;

using ValueCore = Value (*)(BuiltinId id, std::span<const std::optional<Value>> args, EvalBudget& budget);

// Each given argument at the bar, in parameter order; absent ones stay empty.
Value value_builtin(const CallFrame& f, ValueCore core) {
  std::array<std::optional<Value>, MAX_VALUE_BUILTIN_PARAMS> args{};
  const std::size_t n = std::min(f.count(), args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (f.has(i)) args[i] = f.arg(i);
  }
  return core(f.call().id, std::span<const std::optional<Value>>(args.data(), n), *f.ctx().budget);
}

Value color_builtin(const CallFrame& f) { return value_builtin(f, &evaluate_color); }
Value text_builtin(const CallFrame& f) { return value_builtin(f, &evaluate_text); }

std::vector<std::string> param_names(std::span<const std::string_view> params) {
  return {params.begin(), params.end()};
}

BuiltinRule registry_rule(BuiltinFn fn, std::string_view name, std::span<const std::string_view> params) {
  return {.fn = fn, .params = param_names(params), .bind_label = std::string(name),
          .shadowing = Shadowing::Always};
}

// ---- Research indicators ----------------------------------------------------

// The most parameters an indicator has.
constexpr std::size_t MAX_INDICATOR_PARAMS = MAX_INDICATOR_SERIES + MAX_INDICATOR_NUMERIC;

// Which input column a series parameter fills.
enum class SeriesInput : std::uint8_t { Source, High, Low };

// Where each parameter of an indicator goes, worked out once per indicator, so
// that no call compares a parameter name: series parameters and numeric ones,
// each in the order of their names (the cache key lists both sorted by name),
// with what each feeds and each numeric default.
struct IndicatorLayout {
  const IndicatorSpec* spec = nullptr;
  std::array<std::size_t, MAX_INDICATOR_SERIES> series{};  // argument positions
  std::array<SeriesInput, MAX_INDICATOR_SERIES> series_input{};
  std::size_t series_count = 0;
  std::array<std::size_t, MAX_INDICATOR_NUMERIC> numeric{};
  std::array<IndicatorParam, MAX_INDICATOR_NUMERIC> numeric_param{};
  std::size_t numeric_count = 0;
  // By argument position: the numeric parameter (none for a series one) and
  // its default, in parameter order as the checks run.
  std::array<std::optional<IndicatorParam>, MAX_INDICATOR_PARAMS> param{};
  std::array<Value, MAX_INDICATOR_PARAMS> defaults{};
};

Value default_value(const IndicatorSpec& spec, std::string_view param) {
  for (const IndicatorDefault& d : spec.defaults) {
    if (d.param == param) return Value(std::stod(std::string(d.value)));
  }
  return Value();
}

SeriesInput series_input(std::string_view param) {
  if (param == "source") return SeriesInput::Source;
  if (param == "high") return SeriesInput::High;
  if (param == "low") return SeriesInput::Low;
  throw RuntimeFailure("indicator series parameter without an input: " + std::string(param));
}

IndicatorLayout make_layout(const IndicatorSpec& spec) {
  IndicatorLayout layout;
  layout.spec = &spec;
  if (spec.params.size() > MAX_INDICATOR_PARAMS) throw RuntimeFailure("indicator has too many parameters");
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    if (is_series_param(spec.id, spec.params[i])) continue;
    layout.param[i] = numeric_param(spec.id, spec.params[i]);
    if (!layout.param[i]) throw RuntimeFailure("indicator parameter of no kind: " + std::string(spec.params[i]));
    layout.defaults[i] = default_value(spec, spec.params[i]);
  }
  std::vector<std::size_t> order(spec.params.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return spec.params[a] < spec.params[b]; });
  for (const std::size_t i : order) {
    if (!layout.param[i]) {
      if (layout.series_count == layout.series.size()) throw RuntimeFailure("indicator has too many series");
      layout.series_input[layout.series_count] = series_input(spec.params[i]);
      layout.series[layout.series_count++] = i;
    } else {
      if (layout.numeric_count == layout.numeric.size()) throw RuntimeFailure("indicator has too many parameters");
      layout.numeric_param[layout.numeric_count] = *layout.param[i];
      layout.numeric[layout.numeric_count++] = i;
    }
  }
  return layout;
}

const IndicatorLayout& layout_of(Indicator which) {
  static const std::vector<IndicatorLayout> layouts = [] {
    std::vector<IndicatorLayout> out;
    for (const IndicatorSpec& spec : INDICATORS) out.push_back(make_layout(spec));
    return out;
  }();
  return layouts[static_cast<std::size_t>(which)];
}

// The input column a series argument's numbers go to.
std::vector<double>& series_target(SeriesInput input, std::vector<double>& source, std::vector<double>& high,
                                   std::vector<double>& low) noexcept {
  switch (input) {
    case SeriesInput::Source:
      return source;
    case SeriesInput::High:
      return high;
    case SeriesInput::Low:
      return low;
  }
  return source;
}

// A column's numbers with NaN wherever the entry is missing, as the indicator
// core reads them; `n` entries (missing past the column's end).
std::vector<double> nan_numbers(const Column& column, std::size_t n) {
  const ColumnView view = column.view();
  std::vector<double> out(n, NAN);
  for (std::size_t i = 0; i < n && i < view.size(); ++i) {
    if (view.is_number(i)) out[i] = view.values[i];
  }
  return out;
}

std::vector<double> chart_numbers(const EvalContext& ctx, std::string_view name, std::size_t n) {
  const Column* column = ctx.find_column(name);
  return column != nullptr ? nan_numbers(*column, n) : std::vector<double>(n, NAN);
}

CacheEntry compute_indicator(const CallFrame& f, const IndicatorLayout& layout, const IndicatorParams& params) {
  const IndicatorSpec& spec = *layout.spec;
  const std::size_t n = series_length(f.ctx());
  std::vector<double> source;
  std::vector<double> high;
  std::vector<double> low;
  for (std::size_t k = 0; k < layout.series_count; ++k) {
    const std::size_t i = layout.series[k];
    std::vector<double> values = f.has(i) ? nan_numbers(argument_series(f, i), n) : std::vector<double>(n, NAN);
    series_target(layout.series_input[k], source, high, low) = std::move(values);
  }
  const bool takes_high_low = spec.id == Indicator::Stoch;
  if (!takes_high_low) {
    high = chart_numbers(f.ctx(), "high", n);
    low = chart_numbers(f.ctx(), "low", n);
  }
  const std::vector<double> close = chart_numbers(f.ctx(), "close", n);
  const std::vector<double> volume = chart_numbers(f.ctx(), "volume", n);
  const IndicatorInputs inputs{.source = source, .high = high, .low = low, .close = close, .volume = volume};
  IndicatorColumns columns = calculate(spec.id, inputs, params, *f.ctx().budget);
  std::vector<Column> out;
  out.reserve(columns.size());
  for (std::vector<double>& c : columns) {
    std::vector<std::uint8_t> missing(c.size(), 0);
    for (std::size_t i = 0; i < c.size(); ++i) missing[i] = std::isfinite(c[i]) ? 0 : 1;
    out.push_back(Column::numbers(std::move(c), std::move(missing)));
  }
  if (out.size() == 1) return std::move(out.front());
  return ColumnGroup{std::move(out)};
}

// The bars an indicator's value at a bar reads, for those that work each window
// afresh; 0 for those that carry state from bar to bar or read only the chart.
std::size_t indicator_lookback(Indicator which, const IndicatorParams& params) {
  const auto period = static_cast<std::size_t>(std::max<std::int64_t>(params.period, 1));
  switch (which) {
    case Indicator::Stoch:
    case Indicator::Cci:
    case Indicator::Linreg:
    case Indicator::Percentile:
    case Indicator::PercentileNearestRank:
      return period;
    case Indicator::Mfi:
      // The money flow of a bar compares it with the bar before.
      return period == std::numeric_limits<std::size_t>::max() ? period : period + 1;
    case Indicator::Supertrend:
    case Indicator::Dmi:
    case Indicator::Adx:
    case Indicator::Obv:
      return 0;
  }
  return 0;
}

// The numbers of `view` with NaN where the entry is missing.
void nan_numbers_into(ColumnView view, std::vector<double>& out) {
  out.assign(view.size(), NAN);
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view.is_number(i)) out[i] = view.values[i];
  }
}

// The chart column's bars first .. first + len - 1 (NaN past its end).
void chart_window_into(const EvalContext& ctx, std::string_view name, std::size_t first, std::size_t len,
                       std::vector<double>& out) {
  out.assign(len, NAN);
  const Column* column = ctx.find_column(name);
  if (column == nullptr) return;
  const ColumnView view = column->view();
  for (std::size_t i = 0; i < len && first + i < view.size(); ++i) {
    if (view.is_number(first + i)) out[i] = view.values[first + i];
  }
}

// A one-output indicator over its series arguments' views (bars first ..),
// with the chart columns it reads over the same bars.
void fill_indicator(const CallFrame& f, const IndicatorLayout& layout, const IndicatorParams& params,
                    SourceViews sources, std::size_t first, ColumnOut out) {
  const IndicatorSpec& spec = *layout.spec;
  const std::size_t len = out.size();
  std::vector<double> source;
  std::vector<double> high;
  std::vector<double> low;
  for (std::size_t k = 0; k < layout.series_count; ++k) {
    nan_numbers_into(sources[k], series_target(layout.series_input[k], source, high, low));
  }
  if (spec.id != Indicator::Stoch) {
    chart_window_into(f.ctx(), "high", first, len, high);
    chart_window_into(f.ctx(), "low", first, len, low);
  }
  std::vector<double> close;
  std::vector<double> volume;
  chart_window_into(f.ctx(), "close", first, len, close);
  chart_window_into(f.ctx(), "volume", first, len, volume);
  const IndicatorInputs inputs{.source = source, .high = high, .low = low, .close = close, .volume = volume};
  const IndicatorColumns columns = calculate(spec.id, inputs, params, *f.ctx().budget);
  for (std::size_t i = 0; i < len; ++i) {
    const double v = columns[0][i];
    if (std::isfinite(v)) {
      out.set(i, v);
    } else {
      out.set_missing(i);
    }
  }
}

// obv resumed: the source's entry and the chart volume at the bar, stepped.
struct ObvStep {
  Column volume;  // empty without a volume column
  void operator()(ObvState& state, SourceViews sources, std::size_t q, OutputSpans outs) const {
    const double s = sources[0].is_number(q) ? sources[0].values[q] : NAN;
    double v = NAN;
    if (q < volume.size()) {
      const ColumnView view = volume.view();
      if (view.is_number(q)) v = view.values[q];
    }
    const double result = state.step(s, v);
    if (std::isfinite(result)) {
      outs[0].set(q, result);
    } else {
      outs[0].set_missing(q);
    }
  }
};

// The indicator row of each builtin id, resolved once.
const IndicatorSpec* indicator_of(BuiltinId id) {
  static const std::array<const IndicatorSpec*, BUILTIN_COUNT> rows = [] {
    std::array<const IndicatorSpec*, BUILTIN_COUNT> out{};
    for (const IndicatorSpec& spec : INDICATORS) {
      if (const std::optional<BuiltinId> id = find_builtin_id(spec.name)) out[static_cast<std::size_t>(*id)] = &spec;
    }
    return out;
  }();
  return rows[static_cast<std::size_t>(id)];
}

Value indicator_builtin(const CallFrame& f) {
  const IndicatorSpec* spec = indicator_of(f.call().id);
  if (spec == nullptr) throw RuntimeFailure("Not an indicator: " + f.name());
  const IndicatorLayout& layout = layout_of(spec->id);
  // Numeric parameters are checked in parameter order (the first failing one
  // names itself), then keyed in name order.
  IndicatorParams params;
  for (std::size_t i = 0; i < spec->params.size(); ++i) {
    const std::optional<IndicatorParam> param = layout.param[i];
    if (!param) continue;
    set_numeric_param(spec->id, *param, f.has(i) ? f.arg(i) : layout.defaults[i], params);
  }
  std::array<double, MAX_INDICATOR_NUMERIC> scalars{};
  for (std::size_t k = 0; k < layout.numeric_count; ++k) scalars[k] = numeric_param_value(params, layout.numeric_param[k]);
  const SeriesRequest request{.tag = INDICATOR_CACHE_TAG, .name = spec->name,
                              .series_args = std::span<const std::size_t>(layout.series.data(), layout.series_count),
                              .scalars = std::span<const double>(scalars.data(), layout.numeric_count),
                              .choice = CacheChoice::StableWhenSource,
                              .cells = f.ctx().length * spec->outputs};
  // A windowed indicator with every series argument given resumes on the
  // bar-ordered path; the others are worked over the whole chart.
  // A window longer than the bars reads as the bars there are (and is never
  // complete): capped there, so its work is counted by the bars it can read.
  const std::size_t lookback =
      spec->outputs == 1 ? std::min(indicator_lookback(spec->id, params), series_length(f.ctx()) + 1) : 0;
  bool bound = lookback > 0;
  for (std::size_t k = 0; bound && k < layout.series_count; ++k) bound = f.has(layout.series[k]);
  const auto fill = [&](SourceViews sources, std::size_t first, ColumnOut out) {
    fill_indicator(f, layout, params, sources, first, out);
  };
  if (bound) return series_call_value(f, request, ColumnKind::Number, fill, fresh_window_form(lookback));
  if (spec->id == Indicator::Obv && f.has(layout.series[0])) {
    const auto make = [&]() -> std::unique_ptr<AppendKernel> {
      const Column* volume = f.ctx().find_column("volume");
      return std::make_unique<StateKernel<ObvState, ObvStep>>(ObvState(), ObvStep{volume ? *volume : Column()});
    };
    return series_call_value(f, request, ColumnKind::Number, fill, AppendForm{.make = make});
  }
  const CacheEntry& entry = cached_series(f, request, [&] { return compute_indicator(f, layout, params); });
  if (const Column* column = std::get_if<Column>(&entry)) return column_value(*column, f.idx());
  return group_tuple_value(std::get<ColumnGroup>(entry), f.idx());
}

}  // namespace

void register_registry_builtins(BuiltinRegistry& r) {
  for (const BuiltinRow& row : colors_table()) {
    const std::optional<BuiltinId> id = find_builtin_id(row.name);
    if (!id) throw RuntimeFailure("colour builtin without an id: " + std::string(row.name));
    r.add(*id, registry_rule(&color_builtin, row.name, row.params));
  }
  for (const BuiltinRow& row : text_functions_table()) {
    const std::optional<BuiltinId> id = find_builtin_id(row.name);
    if (!id) throw RuntimeFailure("text builtin without an id: " + std::string(row.name));
    r.add(*id, registry_rule(&text_builtin, row.name, row.params));
  }
  for (const IndicatorSpec& spec : INDICATORS) {
    const std::optional<BuiltinId> id = find_builtin_id(spec.name);
    if (!id) throw RuntimeFailure("indicator without an id: " + std::string(spec.name));
    // Every indicator's value at a bar reads its arguments up to that bar.
    BuiltinRule rule = registry_rule(&indicator_builtin, spec.name, spec.params);
    rule.resumable = true;
    r.add(*id, std::move(rule));
  }
}

}  // namespace vexlo::oxle

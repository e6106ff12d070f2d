// The candle builtins: ha_open .. ha_close, corr, vwap, vwap_stdev, prev_high,
// prev_low, prev_close. The candle series are computed and cached by their
// series functions; the branches pick the value at the bar. Only corr follows
// the series-call cache protocol, over two script series.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "oxle/core/errors.h"
#include "oxle/eval/builtins/calendar_series.h"
#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/core/append_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/call_args.h"

namespace vexlo::oxle {

namespace {

// The column order of the Heikin-Ashi group.
enum class HaColumn : std::size_t { Open = 0, High = 1, Low = 2, Close = 3 };

template <HaColumn C>
Value heikin_ashi(const CallFrame& f) {
  return _heikin_ashi_series(f.ctx())[static_cast<std::size_t>(C)].at(f.idx());
}

Value correlation(const CallFrame& f) {
  const std::optional<double> period = f.number(2);
  if (!period || *period < 1.0 || *period != std::trunc(*period)) {
    throw OxleError(f.name() + " period must be an integer >= 1.");
  }
  const std::size_t sources[] = {0, 1};
  const double scalars[] = {*period};
  EvalContext& ctx = f.ctx();
  // Both names share one tag, so corr and correlation share one entry.
  const SeriesRequest request{.tag = "corr", .name = {}, .series_args = sources, .scalars = scalars,
                              .choice = CacheChoice::StableWhenSource, .cells = ctx.length};
  // No window is ever complete past the bar count: the same all-missing result
  // without casting an enormous period.
  const double bars = static_cast<double>(std::max<std::int64_t>(ctx.length, 0)) + 1.0;
  const auto window = static_cast<std::int64_t>(std::min(*period, bars));
  const auto fill = [&](SourceViews views, std::size_t, ColumnOut out) {
    _corr_series(views[0], views[1], window, *ctx.budget, out);
  };
  return series_call_value(f, request, ColumnKind::Number, fill,
                           fresh_window_form(static_cast<std::size_t>(window), 2));
}

// The reset and zone of a calendar-period call, as its series function takes
// them: the reset checked against the builtin's own message, an empty zone UTC.
struct PeriodArgs {
  std::string reset;
  std::string tz;
};

PeriodArgs period_args(const CallFrame& f, std::string_view label) {
  const std::string reset = _arg_string(f.expr(0), f.idx(), f.ctx(), std::string("day")).value_or("day");
  std::string tz = _arg_string(f.expr(1), f.idx(), f.ctx(), std::string("UTC")).value_or("UTC");
  if (tz.empty()) tz = "UTC";
  return PeriodArgs{normalize_calendar_reset(label, reset), std::move(tz)};
}

bool literal_text(const CallFrame& f, std::size_t i) { return !f.has(i) || f.expr(i)->kind() == ExprKind::String; }

// A calendar-period column read at the bar. With literal (or absent) reset and
// zone the column is the same at every bar, so the call holds it after the first
// one; the literals are still evaluated, each bar, as every node is.
template <class Series>
Value period_value(const CallFrame& f, std::string_view label, Series&& series) {
  SeriesSlot& slot = f.slot();
  if (slot.held) {
    for (std::size_t i = 0; i < f.count(); ++i) {
      if (f.has(i)) (void)f.arg(i);
    }
    return std::get<Column>(slot.entry).at(f.idx());
  }
  const PeriodArgs args = period_args(f, label);
  Column column = series(f.ctx(), args);
  if (literal_text(f, 0) && literal_text(f, 1)) {
    // These series live in the stable cache, which outlives the run.
    slot.held = true;
    slot.stable = true;
    slot.scalars.set({});
    slot.entry = column;
  }
  return column.at(f.idx());
}

Value vwap(const CallFrame& f) {
  return period_value(f, "vwap", [](EvalContext& ctx, const PeriodArgs& a) {
    return _vwap_series(ctx, a.reset, std::string_view(a.tz));
  });
}

Value vwap_stdev(const CallFrame& f) {
  return period_value(f, "vwap_stdev", [](EvalContext& ctx, const PeriodArgs& a) {
    return _vwap_stdev_series(ctx, a.reset, std::string_view(a.tz));
  });
}

// Which candle column the previous-period builtin reports.
enum class PrevColumn : std::uint8_t { High, Low, Close };

constexpr std::string_view prev_column_name(PrevColumn c) noexcept {
  switch (c) {
    case PrevColumn::High:
      return "high";
    case PrevColumn::Low:
      return "low";
    case PrevColumn::Close:
      return "close";
  }
  return "close";
}

template <PrevColumn C>
Value previous_period(const CallFrame& f) {
  return period_value(f, f.name(), [](EvalContext& ctx, const PeriodArgs& a) {
    return _prev_period_series(ctx, a.reset, std::string_view(a.tz), prev_column_name(C));
  });
}

BuiltinRule period_rule(BuiltinFn fn) { return {.fn = fn, .params = {"reset", "tz"}}; }

}  // namespace

void register_candle_builtins(BuiltinRegistry& r) {
  // Arguments are neither checked nor evaluated.
  const auto ignored = [](BuiltinFn fn) { return BuiltinRule{.fn = fn, .form = ArgForm::Ignored}; };
  r.add(BuiltinId::HaOpen, ignored(&heikin_ashi<HaColumn::Open>));
  r.add(BuiltinId::HaHigh, ignored(&heikin_ashi<HaColumn::High>));
  r.add(BuiltinId::HaLow, ignored(&heikin_ashi<HaColumn::Low>));
  r.add(BuiltinId::HaClose, ignored(&heikin_ashi<HaColumn::Close>));
  // No count check: a call without a period evaluates an absent node.
  r.add({BuiltinId::Corr, BuiltinId::Correlation},
        {.fn = &correlation, .params = {"source1", "source2", "period"}, .resumable = true});
  r.add(BuiltinId::Vwap, period_rule(&vwap));
  r.add(BuiltinId::VwapStdev, period_rule(&vwap_stdev));
  r.add(BuiltinId::PrevHigh, period_rule(&previous_period<PrevColumn::High>));
  r.add(BuiltinId::PrevLow, period_rule(&previous_period<PrevColumn::Low>));
  r.add(BuiltinId::PrevClose, period_rule(&previous_period<PrevColumn::Close>));
}

}  // namespace vexlo::oxle

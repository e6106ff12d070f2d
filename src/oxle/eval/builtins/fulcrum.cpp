// fulcrum_signal_v1: the pivot-levels strategy engine over every candle of the
// context. Its parameters are read once, at bar 0, whatever bar is evaluated;
// the engine's entry list (1 long, -1 short, 0 none) is kept in the run cache
// under the engine's version and the parameters as read, so a given 5.0 and
// the default 5 share one run of the engine.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "oxle/core/coercions.h"
#include "oxle/eval/builtins/fulcrum_binding.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/zoned_time.h"
#include "oxle/eval/kernels/controlled_range.h"

namespace vexlo::oxle {

namespace {

constexpr std::string_view FULCRUM_TAG = "fulcrum";
constexpr std::string_view DEFAULT_DET_MODE = "structure";

// ORDER: the parameters in binding order.
enum Param : std::size_t {
  DetMode, PivotLen, MinRun, BreakVal, RewardRisk, SlBuffer, StopWhenUp, MaxLossesDay,
};

// The numeric read at bar 0: the default when the parameter is absent or reads
// as no number.
double arg_num(const CallFrame& f, std::size_t i, double default_value) {
  if (!f.has(i)) return default_value;
  const std::optional<double> v = _to_number(f.arg_at(i, 0));
  return v ? *v : default_value;
}

struct FulcrumArgs {
  std::string det_mode{DEFAULT_DET_MODE};
  double pivot_len = 5;
  double min_run = 1;
  double break_val = 0;
  double reward_risk = 4;
  double sl_buffer = 0.05;
  bool stop_when_up = false;
  double max_losses_day = 0;
};

FulcrumArgs read_args(const CallFrame& f) {
  FulcrumArgs a;
  if (f.has(DetMode)) {
    const Value mode = f.arg_at(DetMode, 0);
    if (const std::string* text = mode.if_text(); text != nullptr && !text->empty()) a.det_mode = *text;
  }
  a.pivot_len = arg_num(f, PivotLen, a.pivot_len);
  a.min_run = arg_num(f, MinRun, a.min_run);
  a.break_val = arg_num(f, BreakVal, a.break_val);
  a.reward_risk = arg_num(f, RewardRisk, a.reward_risk);
  a.sl_buffer = arg_num(f, SlBuffer, a.sl_buffer);
  if (f.has(StopWhenUp)) a.stop_when_up = _to_bool(f.arg_at(StopWhenUp, 0));
  a.max_losses_day = arg_num(f, MaxLossesDay, a.max_losses_day);
  return a;
}

// The candle column as engine rows read it (NaN where no number), cut to the
// context's `n` bars; the copy polls the run control, so a long history stays
// cancellable. An absent column gives no values (every row misses it).
std::span<const double> chart_values(const EvalContext& ctx, std::string_view name, std::size_t n,
                                     std::vector<double>& storage) {
  const Column* column = ctx.find_column(name);
  if (column == nullptr) return {};
  const ColumnView view = column->view();
  const auto count = static_cast<std::int64_t>(std::min(view.size(), n));
  storage.assign(static_cast<std::size_t>(count), NAN);
  for (const std::int64_t i : ControlledRange(count)) {
    const auto k = static_cast<std::size_t>(i);
    if (view.is_number(k)) storage[k] = view.values[k];
  }
  return storage;
}

Column run_engine(EvalContext& ctx, const FulcrumArgs& a) {
  const FulcrumBinding& engine = fulcrum_binding();
  const std::size_t n = series_length(ctx);
  std::vector<double> time, open, high, low, close;
  const Column* times = ctx.find_column("time");
  const fulcrum::Candles rows{.size = n, .time = chart_values(ctx, "time", n, time),
                              .open = chart_values(ctx, "open", n, open), .high = chart_values(ctx, "high", n, high),
                              .low = chart_values(ctx, "low", n, low), .close = chart_values(ctx, "close", n, close)};
  const fulcrum::FulcrumParams params{
      .det_mode = a.det_mode, .pivot_len = std::trunc(a.pivot_len), .min_run = std::trunc(a.min_run),
      .break_val = a.break_val, .reward_risk = a.reward_risk, .sl_buffer = a.sl_buffer,
      .stop_when_up = a.stop_when_up, .max_losses_day = std::trunc(a.max_losses_day),
      .timeframe_ms = static_cast<double>(_resolution_ms_from_times(times != nullptr ? *times : Column()))};
  const std::vector<int> entries = engine.compute_entries(rows, params);
  Column out = output_column(ctx);
  ColumnOut cells = out.out();
  for (std::size_t i = 0; i < cells.size(); ++i) cells.set(i, i < entries.size() ? entries[i] : 0);
  out.retag(ColumnKind::Integer);
  return out;
}

Value fulcrum_builtin(const CallFrame& f) {
  const FulcrumArgs a = read_args(f);
  CacheKey::Builder key;
  key.text(FULCRUM_TAG).text(fulcrum_binding().engine_version).text(a.det_mode);
  key.number(a.pivot_len).number(a.min_run).number(a.break_val).number(a.reward_risk).number(a.sl_buffer);
  key.boolean(a.stop_when_up).number(a.max_losses_day);
  EvalContext& ctx = f.ctx();
  const CacheEntry& entry =
      keyed_series(ctx, key.build(), false, ctx.length, [&]() -> CacheEntry { return run_engine(ctx, a); });
  return std::get<Column>(entry).at(f.idx());
}

}  // namespace

void register_fulcrum_builtins(BuiltinRegistry& r) {
  r.add(BuiltinId::FulcrumSignalV1,
        {.fn = &fulcrum_builtin,
         .params = {"det_mode", "pivot_len", "min_run", "break_val", "reward_risk", "sl_buffer", "stop_when_up",
                    "max_losses_day"},
         .bind_label = "fulcrum_signal_v1"});
}

}  // namespace vexlo::oxle

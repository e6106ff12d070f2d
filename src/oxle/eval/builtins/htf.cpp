// The higher-timeframe builtins: htf, which evaluates an expression on a
// coarser clock and gives the value known at the chart bar, and the version-1
// candles htf_open .. htf_close of fixed intervals.
//
// htf reads its smoothing and timeframe at the first bar, so one call takes one
// route for the whole chart; the routes keep whole chart results, which the
// call holds between bars.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <variant>

#include "oxle/core/errors.h"
#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/contexts/htf_bucket_route.h"
#include "oxle/eval/contexts/htf_expansion.h"
#include "oxle/eval/contexts/htf_route.h"
#include "oxle/eval/contexts/requested_context.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/expr_entry.h"

namespace vexlo::oxle {

namespace {

enum HtfParam : std::size_t { EXPRESSION = 0, TIMEFRAME = 1, SMOOTH = 2, CONTEXT = 3 };

// Version 1 evaluates an htf inside a calc body on the chart, where the
// body's bindings mean nothing; this comes before the arity test.
void refuse_bindings_in_version_1(const CallFrame& f) {
  if (!f.ctx().bindings.empty() && f.ctx().semantics != Semantics::Causal) {
    throw OxleError("htf() inside calc is not supported with lexical series bindings in V1.");
  }
}

// The expression as the routes evaluate it: under "causal-1" its expansion,
// made once per structural key and context.
const ExprPtr& route_expression(const CallFrame& f) {
  EvalContext& ctx = f.ctx();
  const ExprPtr& written = f.expr(EXPRESSION);
  if (ctx.semantics != Semantics::Causal || !written) return written;
  const CacheKey& key = ctx.expr_key(written);
  auto it = ctx.htf_expression_cache.find(key);
  if (it == ctx.htf_expression_cache.end()) {
    it = ctx.htf_expression_cache.emplace(key, expand_htf_expression(written, ctx)).first;
  }
  return it->second;
}

// The bucket route's chart values, held by the call while its interval and
// smoothing stay the same (the interval in two exact halves).
Value bucket_value(const CallFrame& f, const ExprPtr& expr, std::int64_t htf_ms, std::int64_t chart_ms,
                   bool smooth) {
  const auto bits = static_cast<std::uint64_t>(htf_ms);
  const double scalars[] = {static_cast<double>(bits >> 32U), static_cast<double>(bits & 0xFFFFFFFFU),
                            smooth ? 1.0 : 0.0};
  const SeriesRequest request{.tag = "htfeval", .name = {}, .series_args = {}, .scalars = scalars};
  if (const CacheEntry* held = held_series(f, request)) return std::get<Column>(*held).at(f.idx());
  const HtfBucketResult result = htf_bucket_values(expr, htf_ms, chart_ms, smooth, f.ctx());
  SeriesSlot& slot = f.slot();
  slot.held = true;
  slot.stable = result.long_lived;
  slot.scalars.set(scalars);
  slot.key = result.key;
  slot.entry = result.values;
  return result.values.at(f.idx());
}

Value htf(const CallFrame& f) {
  EvalContext& ctx = f.ctx();
  const bool causal = ctx.semantics == Semantics::Causal;
  check_htf_nesting(ctx);
  const ExprPtr& expr = route_expression(f);

  bool smooth = false;
  if (f.has(SMOOTH)) {
    const Value asked = f.arg_at(SMOOTH, 0);
    const bool* flag = asked.if_bool();
    smooth = flag != nullptr && *flag;
  }
  if (smooth && causal) throw OxleError("causal-1 rejects future-dependent HTF smoothing");
  const std::optional<std::int64_t> htf_ms = read_htf_timeframe(f.arg_at(TIMEFRAME, 0));

  if (f.has(CONTEXT)) {
    const ExprPtr& stream = f.expr(CONTEXT);
    if (causal && stream->kind() == ExprKind::String) {
      return evaluate_requested_context(expr, stream->as<ExprString>().value, htf_ms, f.idx(), ctx);
    }
    throw OxleError("Explicit HTF context requires a V2 literal stream name.");
  }

  const HtfRoutePlan plan = plan_htf_route(ctx, htf_ms);
  switch (plan.route) {
    case HtfRoute::Missing:
      return Value();
    case HtfRoute::Plain:
      return _eval_expr(expr, f.idx(), ctx);
    case HtfRoute::Native:
      return evaluate_requested_context(expr, plan.stream, htf_ms, f.idx(), ctx, true);
    case HtfRoute::Bucket:
      return bucket_value(f, expr, *htf_ms, plan.chart_ms, smooth);
  }
  return Value();
}

// The column order of the version-1 candle group.
enum class HtfColumn : std::size_t { Open = 0, High = 1, Low = 2, Close = 3 };

// The interval is read at the current bar, a bare number of milliseconds.
template <HtfColumn C>
Value htf_candle(const CallFrame& f) {
  return _htf_series(f.ctx(), f.arg(0))[static_cast<std::size_t>(C)].at(f.idx());
}

}  // namespace

void register_htf_builtins(BuiltinRegistry& r) {
  r.add(BuiltinId::Htf, {.fn = &htf,
                         .params = {"expression", "timeframe", "smooth", "context"},
                         .min_args = 2,
                         .arity_label = "htf",
                         .arity_suffix = " requires 2 arguments",
                         .bind_label = "htf",
                         .precheck = &refuse_bindings_in_version_1});
  const auto candle = [](BuiltinFn fn) {
    return BuiltinRule{.fn = fn, .params = {"resolution_ms"}, .min_args = 1, .arity_suffix = " requires 1 argument"};
  };
  r.add(BuiltinId::HtfOpen, candle(&htf_candle<HtfColumn::Open>));
  r.add(BuiltinId::HtfHigh, candle(&htf_candle<HtfColumn::High>));
  r.add(BuiltinId::HtfLow, candle(&htf_candle<HtfColumn::Low>));
  r.add(BuiltinId::HtfClose, candle(&htf_candle<HtfColumn::Close>));
}

}  // namespace vexlo::oxle

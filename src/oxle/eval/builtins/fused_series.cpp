#include "oxle/eval/builtins/fused_series.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/coercions.h"
#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/cache_keys.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/controlled_range.h"
#include "oxle/eval/kernels/oscillators.h"
#include "oxle/eval/kernels/true_range.h"

namespace vexlo::oxle {

namespace {

enum class Chain : std::uint8_t { Ema, Rma, Rsi, Atr };

// One call's result to work: its chain, source, normalised period and key.
struct Pending {
  Chain chain{};
  ColumnView source;  // empty for atr (the candles)
  double period = 0.0;
  CacheKey key;
};

// The chain of a builtin, and its tag in the cache key (as its handler keys it).
std::optional<Chain> chain_of(BuiltinId id) noexcept {
  switch (id) {
    case BuiltinId::Ema:
      return Chain::Ema;
    case BuiltinId::Rma:
    case BuiltinId::Wilder:
      return Chain::Rma;
    case BuiltinId::Rsi:
      return Chain::Rsi;
    case BuiltinId::Atr:
      return Chain::Atr;
    default:
      return std::nullopt;
  }
}

const char* tag_of(Chain chain) noexcept {
  switch (chain) {
    case Chain::Ema:
      return "ema";
    case Chain::Rma:
      return "rma";
    case Chain::Rsi:
      return "rsi";
    case Chain::Atr:
      return "atr";
  }
  return "";
}

// A literal number argument, as the handler's f.number(i) reads it.
std::optional<double> literal_number(const Plan& plan, std::uint32_t arg) {
  if (arg == NO_PLAN_NODE) return std::nullopt;
  const PlanNode& n = plan.nodes[arg];
  if (n.op != PlanOp::Number) return std::nullopt;
  const std::optional<double> v = _to_number(n.literal);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

enum class Verdict : std::uint8_t { Fuse, Skip, Stop };

// Whether the statement's result can be worked here (Fuse, into `out`), is
// worked already or held by its call (Skip: the call computes nothing), or
// ends the run (Stop).
Verdict classify(const OxleAssignment& a, EvalContext& ctx, Pending& out) {
  // A statement that writes a column the run reads (a candle name) ends it:
  // the calls after it read the new column.
  if (a.side_effect || a.names.size() != 1 || ctx.is_stable_series_name(a.names[0]) ||
      !column_candidate(a.expr, ctx)) {
    return Verdict::Stop;
  }
  const PlannedNode ref = plan_node(a.expr, ctx);
  const Plan& plan = *ref.plan;
  const PlanCall& call = plan.calls[ref.node().call];
  const std::optional<Chain> chain = chain_of(call.id);
  if (call.static_error || !chain) return Verdict::Stop;
  const std::size_t arity = *chain == Chain::Atr ? 1 : 2;
  if (call.args.size() != arity) return Verdict::Stop;
  const std::optional<double> period = literal_number(plan, call.args[arity - 1]);
  if (!period) return Verdict::Stop;
  out.chain = *chain;
  out.period = normalise_period(*period);
  CacheKey::Builder key;
  key.text(tag_of(*chain));
  const std::size_t n = series_length(ctx);
  if (*chain != Chain::Atr) {
    // The handler's source: a stable column read in place, of every bar.
    const ExprPtr& source = call.arg_exprs[0];
    if (call.args[0] == NO_PLAN_NODE || plan.nodes[call.args[0]].op != PlanOp::Ident) return Verdict::Stop;
    const Column* column = direct_column(source, ctx);
    if (column == nullptr || column->size() != n || !_expr_is_stable(source, ctx)) return Verdict::Stop;
    out.source = column->view();
    key.key(ctx.expr_key(source));
  }
  key.number(out.period);
  out.key = key.build();
  if (ref.state->calls[ref.node().call].slot.held || ctx.stable_cache->contains(out.key)) return Verdict::Skip;
  return Verdict::Fuse;
}

template <class State>
struct Lane {
  State state;
  ColumnView source;
  ColumnOut out;
};

}  // namespace

std::size_t prefill_stepped_series(std::span<const OxleAssignment> statements, EvalContext& ctx) {
  std::vector<Pending> pending;
  for (const OxleAssignment& a : statements) {
    Pending p;
    const Verdict verdict = classify(a, ctx, p);
    if (verdict == Verdict::Stop) break;
    if (verdict == Verdict::Skip) continue;
    bool again = false;
    for (const Pending& q : pending) again = again || q.key == p.key;
    if (!again) pending.push_back(std::move(p));
  }
  if (pending.size() < 2) return 0;
  // Each call counts its bars as cells and as kernel work (one read per bar).
  const std::int64_t cells = ctx.length;
  const auto count = static_cast<std::int64_t>(pending.size());
  const EvalBudget& budget = *ctx.budget;
  if (saturated_product(cells, count) > OXLE_MAX_CACHED_SERIES_CELLS - budget.series_cells() ||
      saturated_product(cells, count) > OXLE_MAX_KERNEL_WORK - budget.kernel_work()) {
    return 0;
  }

  const std::size_t n = series_length(ctx);
  const RangeViews bars = range_views(CandleViews(ctx));
  std::vector<Column> columns;
  columns.reserve(pending.size());
  std::vector<Lane<EmaState>> emas;
  std::vector<Lane<RmaState>> rmas;
  std::vector<Lane<RsiState>> rsis;
  std::vector<Lane<AtrState>> atrs;
  for (const Pending& p : pending) {
    columns.push_back(Column::written(ColumnKind::Number, column_values_buffer(n), column_mask_buffer(n)));
    const ColumnOut out = columns.back().out();
    switch (p.chain) {
      case Chain::Ema:
        emas.push_back({ema_state(p.period, n), p.source, out});
        break;
      case Chain::Rma:
        rmas.push_back({rma_state(p.period, n), p.source, out});
        break;
      case Chain::Rsi:
        rsis.push_back({RsiState(p.period, n), p.source, out});
        break;
      case Chain::Atr:
        atrs.push_back({AtrState(p.period, n), {}, out});
        break;
    }
  }
  for (const std::int64_t bar : ControlledRange(static_cast<std::int64_t>(n))) {
    const auto i = static_cast<std::size_t>(bar);
    for (Lane<EmaState>& l : emas) l.state.step(l.source, i, l.out);
    for (Lane<RmaState>& l : rmas) l.state.step(l.source, i, l.out);
    for (Lane<RsiState>& l : rsis) l.state.step(l.source, i, l.out);
    for (Lane<AtrState>& l : atrs) l.state.step(bars, i, l.out);
  }
  // As each call would store its own: work counted, stored, cells counted.
  for (std::size_t k = 0; k < pending.size(); ++k) {
    reserve_kernel_work(ctx, cells);
    _cache_set(ctx, pending[k].key, std::move(columns[k]), true);
    reserve_series_cells(ctx, cells);
  }
  return pending.size();
}

}  // namespace vexlo::oxle

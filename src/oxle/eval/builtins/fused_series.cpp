#include "oxle/eval/builtins/fused_series.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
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

struct FusedLanes {
  std::vector<Lane<EmaState>>& emas;
  std::vector<Lane<RmaState>>& rmas;
  std::vector<Lane<RsiState>>& rsis;
  std::vector<Lane<AtrState>>& atrs;
  RangeViews bars;
};

// Any number of lanes of each chain; the states live in the lanes' vectors.
void any_loop(const FusedLanes& lanes, std::size_t n) {
  for (const std::int64_t bar : ControlledRange(static_cast<std::int64_t>(n))) {
    const auto i = static_cast<std::size_t>(bar);
    for (Lane<EmaState>& l : lanes.emas) l.state.step(l.source, i, l.out);
    for (Lane<RmaState>& l : lanes.rmas) l.state.step(l.source, i, l.out);
    for (Lane<RsiState>& l : lanes.rsis) l.state.step(l.source, i, l.out);
    for (Lane<AtrState>& l : lanes.atrs) l.state.step(lanes.bars, i, l.out);
  }
}

template <class State, std::size_t N, std::size_t... K>
std::array<Lane<State>, N> local_lanes(const std::vector<Lane<State>>& lanes, std::index_sequence<K...>) {
  return {lanes[K]...};
}

// Up to the fixed counts of each chain: the lanes are copied into locals
// whose address never leaves the loop, so the compiler keeps the states in
// registers rather than reloading them after every store through the outputs.
template <std::size_t E, std::size_t R, std::size_t S, std::size_t A>
void counted_loop(const FusedLanes& lanes, std::size_t n) {
  [[maybe_unused]] std::array<Lane<EmaState>, E> emas =
      local_lanes<EmaState, E>(lanes.emas, std::make_index_sequence<E>{});
  [[maybe_unused]] std::array<Lane<RmaState>, R> rmas =
      local_lanes<RmaState, R>(lanes.rmas, std::make_index_sequence<R>{});
  [[maybe_unused]] std::array<Lane<RsiState>, S> rsis =
      local_lanes<RsiState, S>(lanes.rsis, std::make_index_sequence<S>{});
  [[maybe_unused]] std::array<Lane<AtrState>, A> atrs =
      local_lanes<AtrState, A>(lanes.atrs, std::make_index_sequence<A>{});
  [[maybe_unused]] const RangeViews bars = lanes.bars;
  for (const std::int64_t bar : ControlledRange(static_cast<std::int64_t>(n))) {
    [[maybe_unused]] const auto i = static_cast<std::size_t>(bar);
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (emas[K].state.step(emas[K].source, i, emas[K].out), ...);
    }(std::make_index_sequence<E>{});
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (rmas[K].state.step(rmas[K].source, i, rmas[K].out), ...);
    }(std::make_index_sequence<R>{});
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (rsis[K].state.step(rsis[K].source, i, rsis[K].out), ...);
    }(std::make_index_sequence<S>{});
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (atrs[K].state.step(bars, i, atrs[K].out), ...);
    }(std::make_index_sequence<A>{});
  }
}

// The largest counts of each chain with a loop of their own; more of any
// chain take any_loop.
constexpr std::size_t MAX_EMA = 2;
constexpr std::size_t MAX_OTHER = 1;

using FusedLoop = void (*)(const FusedLanes&, std::size_t);

template <std::size_t... Codes>
constexpr std::array<FusedLoop, sizeof...(Codes)> loop_table(std::index_sequence<Codes...>) {
  // Code: ema count + 3 * (rma + 2 * (rsi + 2 * atr)).
  return {&counted_loop<Codes % 3, Codes / 3 % 2, Codes / 6 % 2, Codes / 12 % 2>...};
}

FusedLoop fixed_loop(const FusedLanes& lanes) noexcept {
  static constexpr auto LOOPS = loop_table(std::make_index_sequence<(MAX_EMA + 1) * 8>{});
  if (lanes.emas.size() > MAX_EMA || lanes.rmas.size() > MAX_OTHER || lanes.rsis.size() > MAX_OTHER ||
      lanes.atrs.size() > MAX_OTHER) {
    return nullptr;
  }
  return LOOPS[lanes.emas.size() + 3 * (lanes.rmas.size() + 2 * (lanes.rsis.size() + 2 * lanes.atrs.size()))];
}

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
  const FusedLanes lanes{emas, rmas, rsis, atrs, bars};
  if (const FusedLoop loop = fixed_loop(lanes)) {
    loop(lanes, n);
  } else {
    any_loop(lanes, n);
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

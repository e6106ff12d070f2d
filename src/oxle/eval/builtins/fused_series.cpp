#include "oxle/eval/builtins/fused_series.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/side_threads.h"
#include "oxle/core/builtin_ids.h"
#include "oxle/core/coercions.h"
#include "oxle/core/run_control.h"
#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/cache_keys.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/controlled_range.h"
#include "oxle/eval/kernels/double_bits.h"
#include "oxle/eval/kernels/oscillators.h"
#include "oxle/eval/kernels/select.h"
#include "oxle/eval/kernels/series_support.h"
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

// ---- Steady blocks ----------------------------------------------------------
// Once every average is seeded and every input of a block is a number, each
// bar of the block only steps the recurrences, with their states in
// registers and no test per bar; rsi's ratio is worked after the block, four
// bars at a time where the machine allows. The operations are those of the
// states' own steps, in the same order, so the bits are the same. A block
// that is not steady is worked bar by bar by the states.

// Bars worked at a time: the run's poll comes before each block, at the
// positions ControlledRange polls.
constexpr std::size_t BLOCK = static_cast<std::size_t>(ControlledRange::POLL_EVERY);
// Doubles in a cache line: one fetch ahead for each.
constexpr std::size_t PREFETCH_STRIDE = 8;
// Inputs of a steady block are at most this large, so no difference of two
// of them (a change of the close, a true range) overflows: such blocks need
// no test of the differences. Larger prices take the bar-by-bar steps.
constexpr double STEADY_PRICE_LIMIT = std::numeric_limits<double>::max() / 2.0;
// Columns a steady block reads at most: two emas', an rma's and an rsi's
// sources and atr's three prices.
constexpr std::size_t MAX_NEEDED_COLUMNS = 8;

// Entries of one column a steady block needs as numbers.
struct Needed {
  const double* values = nullptr;
  const std::uint8_t* missing = nullptr;  // null: nothing missing
  std::size_t size = 0;
  std::size_t from = 0;
  std::size_t to = 0;
};

// The needs of a block, one per column (a column needed twice is needed
// over both stretches together, which is never weaker).
struct BlockNeeds {
  std::array<Needed, MAX_NEEDED_COLUMNS> columns{};
  std::size_t count = 0;
  bool ok = true;

  void need(const ColumnView& v, std::size_t from, std::size_t to) noexcept {
    const std::uint8_t* missing = v.missing.empty() ? nullptr : v.missing.data();
    for (std::size_t k = 0; k < count; ++k) {
      Needed& c = columns[k];
      if (c.values == v.values.data() && c.missing == missing) {
        c.from = std::min(c.from, from);
        c.to = std::max(c.to, to);
        return;
      }
    }
    if (count == columns.size()) {
      ok = false;
      return;
    }
    columns[count++] = Needed{v.values.data(), missing, v.size(), from, to};
  }

  // Whether every needed entry is present and within STEADY_PRICE_LIMIT. On
  // the bits, so the loops vectorise: below the sign bit, magnitudes order
  // as integers (NaN above the infinities), and limit - magnitude sets the
  // top bit exactly where the magnitude is over the limit.
  bool met() const noexcept {
    if (!ok) return false;
    constexpr std::uint64_t MAGNITUDE_BITS = 0x7fffffffffffffff;
    const std::uint64_t limit = bits_of(STEADY_PRICE_LIMIT);
    for (std::size_t k = 0; k < count; ++k) {
      const Needed& c = columns[k];
      if (c.to > c.size) return false;
      std::uint64_t over = 0;
      for (std::size_t i = c.from; i < c.to; ++i) over |= limit - (bits_of(c.values[i]) & MAGNITUDE_BITS);
      if ((over >> 63) != 0) return false;
      if (c.missing != nullptr) {
        std::uint8_t any = 0;
        for (std::size_t i = c.from; i < c.to; ++i) any |= c.missing[i];
        if (any != 0) return false;
      }
    }
    return true;
  }
};

// rsi from its averaged gains and losses, as RsiState::step gives it:
// missing where either average is not finite, 100 where the loss is zero.
inline void rsi_entries(const double* gains, const double* losses, double* out, std::uint8_t* __restrict missing,
                        std::size_t len) noexcept {
  const std::uint64_t hundred = bits_of(100.0);
  const std::uint64_t gone = bits_of(static_cast<double>(NAN));
  for (std::size_t k = 0; k < len; ++k) {
    const double g = gains[k];
    const double l = losses[k];
    const std::uint64_t keep = finite_bits(g) & finite_bits(l);
    const std::uint64_t zero = ~nonzero_bits(l);
    const std::uint64_t kept = (hundred & zero) | (bits_of(rsi_of(g, l)) & ~zero);
    out[k] = std::bit_cast<double>((kept & keep) | (gone & ~keep));
    missing[k] = static_cast<std::uint8_t>(~keep & 1);
  }
}

VEXLO_WINDOW_AVX2 void rsi_avx2(const double* gains, const double* losses, double* out, std::uint8_t* missing,
                                std::size_t len) noexcept {
  rsi_entries(gains, losses, out, missing, len);
}

// The rsi averages of steady blocks, whose ratio is worked after the loop,
// side by side (two divisions a bar: bound by the divider, which the
// recurrences keep busy): the gain averages in the rsi column itself, the
// loss averages beside, and the blocks to work.
struct BlockScratch {
  std::vector<double> loss_averages;
  std::vector<std::size_t> blocks;  // first bars of the steady blocks
};

// Blocks of rsi ratios worked side by side at least so many at a time.
constexpr std::size_t RATIO_BLOCKS = 8;
// Bars before the end of a long loop at which the helpers for the passes
// after it are woken: about a tenth of a millisecond.
constexpr std::size_t WAKE_AHEAD_BARS = 24 * BLOCK;

// The ratio of every steady block of `scratch` into the rsi column `out`.
void steady_ratios(const ColumnOut& out, std::size_t n, const BlockScratch& scratch) {
  const std::vector<std::size_t>& blocks = scratch.blocks;
  const std::size_t parts = side_by_side_parts(blocks.size(), RATIO_BLOCKS);
  const bool avx2 = window_avx2();
  auto part = [&](std::size_t k) noexcept {
    const auto [first, end] = side_by_side_range(blocks.size(), parts, k);
    for (std::size_t at = first; at < end; ++at) {
      const std::size_t b = blocks[at];
      const std::size_t len = std::min(BLOCK, n - b);
      double* values = out.values.data() + b;
      std::uint8_t* missing = out.missing.data() + b;
      // In place: each entry's gain average is read before its ratio is written.
      if (avx2) {
        rsi_avx2(values, scratch.loss_averages.data() + b, values, missing, len);
      } else {
        rsi_entries(values, scratch.loss_averages.data() + b, values, missing, len);
      }
    }
  };
  run_side_by_side(parts, part);
}

// The running values, steps and spans of a steady block's averages of one
// kind over sources of their own.
template <class Step, std::size_t N>
struct LocalAverages {
  std::array<double, N> value{};
  std::array<Step, N> steps{};
  std::array<const double*, N> in{};
  std::array<double*, N> out{};

  LocalAverages(std::array<Lane<RecursiveAverage<Step>>, N>& lanes, std::size_t b) noexcept {
    for (std::size_t k = 0; k < N; ++k) {
      value[k] = lanes[k].state.previous();
      steps[k] = lanes[k].state.stepper();
      in[k] = lanes[k].source.values.data() + b;
      out[k] = lanes[k].out.values.data() + b;
    }
  }
  // Bar j of the block.
  [[gnu::always_inline]] void step(std::size_t j) noexcept {
    for (std::size_t k = 0; k < N; ++k) {
      value[k] = steps[k](value[k], in[k][j]);
      out[k][j] = value[k];
    }
  }
  [[gnu::always_inline]] void prefetch(std::size_t j) const noexcept {
    for (std::size_t k = 0; k < N; ++k) __builtin_prefetch(in[k] + j);
  }
  // The block's outputs present and the states carried on.
  void finish(std::array<Lane<RecursiveAverage<Step>>, N>& lanes, std::size_t b, std::size_t len) const noexcept {
    for (std::size_t k = 0; k < N; ++k) {
      std::fill_n(lanes[k].out.missing.data() + b, len, std::uint8_t{0});
      lanes[k].state.carry(value[k]);
    }
  }
};

// Bars [b, e) worked as a steady block, or false (nothing changed) where a
// state or an input is not steady there. At most one rsi: its averages use
// the scratch.
template <std::size_t E, std::size_t R, std::size_t S, std::size_t A>
bool steady_block(std::array<Lane<EmaState>, E>& emas, std::array<Lane<RmaState>, R>& rmas,
                  std::array<Lane<RsiState>, S>& rsis, std::array<Lane<AtrState>, A>& atrs, const RangeViews& bars,
                  std::size_t b, std::size_t e, std::size_t n, BlockScratch& scratch) noexcept {
  static_assert(S <= 1);
  BlockNeeds needs;
  for (const Lane<EmaState>& l : emas) {
    if (!l.state.steady()) return false;
    needs.need(l.source, b, e);
  }
  for (const Lane<RmaState>& l : rmas) {
    if (!l.state.steady()) return false;
    needs.need(l.source, b, e);
  }
  // rsi and atr read the bar before: never the first block.
  for (Lane<RsiState>& l : rsis) {
    if (b == 0 || !l.state.gain().steady() || !l.state.loss().steady()) return false;
    needs.need(l.source, b - 1, e);
  }
  for (Lane<AtrState>& l : atrs) {
    if (b == 0 || !l.state.rma().steady()) return false;
    needs.need(bars.high, b, e);
    needs.need(bars.low, b, e);
    needs.need(bars.close, b - 1, e - 1);
  }
  if (!needs.met()) return false;
  const std::size_t len = e - b;
  // The states and the spans in locals whose address never leaves the loop.
  LocalAverages<EmaStep, E> ema(emas, b);
  LocalAverages<RmaStep, R> rma(rmas, b);
  std::array<double, S> gain{};
  std::array<double, S> loss{};
  std::array<RmaStep, S> gain_step{};
  std::array<RmaStep, S> loss_step{};
  std::array<const double*, S> rsi_in{};
  std::array<const double*, S> rsi_before{};  // the bar before each
  for (std::size_t k = 0; k < S; ++k) {
    gain[k] = rsis[k].state.gain().previous();
    loss[k] = rsis[k].state.loss().previous();
    gain_step[k] = rsis[k].state.gain().stepper();
    loss_step[k] = rsis[k].state.loss().stepper();
    rsi_in[k] = rsis[k].source.values.data() + b;
    rsi_before[k] = rsis[k].source.values.data() + (b - 1);
  }
  std::array<double, A> atr{};
  std::array<RmaStep, A> atr_step{};
  std::array<double*, A> atr_out{};
  for (std::size_t k = 0; k < A; ++k) {
    atr[k] = atrs[k].state.rma().previous();
    atr_step[k] = atrs[k].state.rma().stepper();
    atr_out[k] = atrs[k].out.values.data() + b;
  }
  // Read only with an atr, whose block starts past bar 0.
  const double* high = A > 0 ? bars.high.values.data() + b : nullptr;
  const double* low = A > 0 ? bars.low.values.data() + b : nullptr;
  const double* close_before = A > 0 ? bars.close.values.data() + (b - 1) : nullptr;
  double* gain_averages = S > 0 ? rsis[0].out.values.data() + b : nullptr;
  double* loss_averages = S > 0 ? scratch.loss_averages.data() + b : nullptr;
  // The next block's inputs are fetched while the recurrences wait on their
  // divisions, so its test finds them in the cache.
  const std::size_t fetch_end = b + len < n ? std::min(len, n - (b + len)) : 0;
  for (std::size_t j = 0; j < len; ++j) {
    if (j % PREFETCH_STRIDE == 0 && j < fetch_end) {
      ema.prefetch(len + j);
      rma.prefetch(len + j);
      for (std::size_t k = 0; k < S; ++k) __builtin_prefetch(rsi_in[k] + len + j);
      if constexpr (A > 0) {
        __builtin_prefetch(high + len + j);
        __builtin_prefetch(low + len + j);
        __builtin_prefetch(close_before + len + j);
      }
    }
    ema.step(j);
    rma.step(j);
    for (std::size_t k = 0; k < S; ++k) {
      const double delta = rsi_in[k][j] - rsi_before[k][j];
      gain[k] = gain_step[k](gain[k], rsi_gain(delta));
      loss[k] = loss_step[k](loss[k], rsi_loss(delta));
      gain_averages[j] = gain[k];
      loss_averages[j] = loss[k];
    }
    for (std::size_t k = 0; k < A; ++k) {
      atr[k] = atr_step[k](atr[k], true_range_with(high[j], low[j], close_before[j]));
      atr_out[k][j] = atr[k];
    }
  }
  ema.finish(emas, b, len);
  rma.finish(rmas, b, len);
  if constexpr (S > 0) scratch.blocks.push_back(b);
  for (std::size_t k = 0; k < S; ++k) {
    rsis[k].state.gain().carry(gain[k]);
    rsis[k].state.loss().carry(loss[k]);
  }
  for (std::size_t k = 0; k < A; ++k) {
    std::fill_n(atrs[k].out.missing.data() + b, len, std::uint8_t{0});
    atrs[k].state.rma().carry(atr[k]);
  }
  return true;
}

// Up to the fixed counts of each chain: the lanes are copied into locals
// whose address never leaves the loop, so the compiler keeps the states in
// registers rather than reloading them after every store through the outputs.
// Steady blocks take steady_block; the rest are stepped bar by bar.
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
  BlockScratch scratch;
  if constexpr (S > 0) {
    scratch.loss_averages = column_values_buffer(n);
    scratch.blocks.reserve(n / BLOCK + 1);
  }
  const ControlPoll* poll = active_control();
  // Where the loop is about this long from its end, so helpers for the
  // passes after it are awake when they start.
  const std::size_t wake_at = n >= 2 * WAKE_AHEAD_BARS ? n - WAKE_AHEAD_BARS : n;
  for (std::size_t b = 0; b < n; b += BLOCK) {
    if (poll != nullptr) (*poll)();
    if (b <= wake_at && wake_at < b + BLOCK) expect_side_by_side();
    const std::size_t e = std::min(n, b + BLOCK);
    if (steady_block(emas, rmas, rsis, atrs, bars, b, e, n, scratch)) continue;
    for (std::size_t i = b; i < e; ++i) {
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
  if constexpr (S > 0) {
    steady_ratios(rsis[0].out, n, scratch);
    give_back_buffer(std::move(scratch.loss_averages));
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

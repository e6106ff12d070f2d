#pragma once
// The builtin call convention of the evaluator: what a builtin handler receives,
// how a family registers its builtins, and the shared steps of the series
// builtins (scalar normalisation, the cache protocol, the cell limit).
//
// A family registers one BuiltinRule per BuiltinId of its rows in builtins.def
// in its registration function (declared below, called once when the rule
// table is built). The plan does the
// arity check and the binding once per call node, in the rule's form; the
// handler runs per bar with its arguments already bound.
//
//   Value my_abs(const CallFrame& f) {
//     const std::optional<double> v = f.number(0);
//     return v ? Value(std::fabs(*v)) : Value();
//   }
//   void register_value_math_builtins(BuiltinRegistry& r) {
//     r.add(BuiltinId::Abs, {.fn = &my_abs, .params = {"value"}, .min_args = 1,
//                            .arity_label = "abs", .arity_suffix = " requires 1 argument",
//                            .bind_label = "abs"});
//   }
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/errors.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/cache_keys.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/plan.h"

namespace vexlo::oxle {

// The cells (bars x outputs) that builtin results computed in one evaluation may
// hold in the caches together. Each distinct normalised scalar keeps a whole
// series (sum(x, bar_index + 1) would keep n series of n cells), so the total is
// bounded; four times the largest series allocation a single request may make.
inline constexpr std::int64_t OXLE_MAX_CACHED_SERIES_CELLS = 4 * OXLE_MAX_SERIES_CELLS;

// The source positions the series kernels of one evaluation may read together
// (a whole series of a kernel that works every window of p bars afresh reads
// about p per bar). Counted before each kernel runs, so a run whose kernels
// would read more is refused instead of running for minutes; neither the step
// budget nor the cell limit bounds it (one long window costs one series).
inline constexpr std::int64_t OXLE_MAX_KERNEL_WORK = 10'000'000'000;

// What one evaluation of a builtin call sees: its bound arguments, the bar and
// the context. Cheap to make; lives for one call.
class CallFrame {
 public:
  static constexpr std::size_t WHOLE_VALUE = static_cast<std::size_t>(-1);
  // Every item, read by the caller from the served group (served_group()).
  static constexpr std::size_t ALL_ITEMS = WHOLE_VALUE - 1;
  // The whole column a one-output series call indexes (served_column()).
  static constexpr std::size_t WHOLE_COLUMN = WHOLE_VALUE - 2;

  // `item`: the one tuple item the caller wants (WHOLE_VALUE: the value;
  // ALL_ITEMS: the group of a tuple result).
  // `state`: the context's run state of `plan`.
  CallFrame(const Plan& plan, const PlanCall& call, PlanRunState& state, std::int64_t idx, EvalContext& ctx,
            std::size_t item = WHOLE_VALUE) noexcept
      : plan_(plan), call_(call), state_(state), idx_(idx), ctx_(ctx), item_(item) {}

  std::int64_t idx() const noexcept { return idx_; }
  EvalContext& ctx() const noexcept { return ctx_; }
  const PlanCall& call() const noexcept { return call_; }
  // What the call keeps between bars in this context.
  CallState& state() const noexcept { return state_.calls[static_cast<std::size_t>(&call_ - plan_.calls.data())]; }
  SeriesSlot& slot() const noexcept { return state().slot; }
  const ExprCall& node() const noexcept { return *call_.node; }
  // The lower-cased call name.
  const std::string& name() const noexcept { return call_.call_name; }

  // Bound form: parameters; positional form: the written arguments.
  std::size_t count() const noexcept { return call_.args.size(); }
  bool has(std::size_t i) const noexcept { return i < call_.args.size() && call_.args[i] != NO_PLAN_NODE; }
  // The argument's expression (null when unbound), for series and keys.
  const ExprPtr& expr(std::size_t i) const noexcept;

  // The argument evaluated at the current bar (or at `bar`) through the
  // evaluation entry; an unbound argument evaluates as an absent node and
  // fails with "Unsupported expression node".
  Value arg(std::size_t i) const { return arg_at(i, idx_); }
  Value arg_at(std::size_t i, std::int64_t bar) const;
  // _to_number of arg(i) into `out`; false when it gives none.
  bool number_into(std::size_t i, double& out) const;
  std::optional<double> number(std::size_t i) const {
    double v = 0.0;
    if (number_into(i, v)) return v;
    return std::nullopt;
  }

  // Reports the selection (a 0-based argument position or a label text) to an
  // active condition trace; one null check when there is none.
  void branch(std::size_t position) const;
  void branch(std::string_view label) const;

  // A tuple result: the tuple value of the group's entries at the bar, or,
  // when the caller asked for one item, that entry alone (no tuple is built).
  Value tuple_result(const ColumnGroup& group) const;
  bool item_served() const noexcept { return item_served_; }
  // Under ALL_ITEMS, the group tuple_result was given (null before); it stays
  // valid until the cache holding it changes.
  const ColumnGroup* served_group() const noexcept { return served_group_; }

  // A one-output series result: its entry at the bar, or, when the caller
  // asked for the column (WHOLE_COLUMN), null with the column kept for it
  // together with the argument positions read as whole series (every other
  // argument is read at each bar).
  Value column_result(const Column& column, std::span<const std::size_t> series_args) const;
  // Under WHOLE_COLUMN, the column column_result was given (item_served()).
  const Column& served_column() const noexcept { return served_column_; }
  // Whether argument `i` was read as a whole series by the served call.
  bool served_as_series(std::size_t i) const noexcept {
    return i < SERIES_MASK_BITS && (served_series_ & (std::uint32_t{1} << i)) != 0;
  }

 private:
  const Plan& plan_;
  const PlanCall& call_;
  PlanRunState& state_;
  std::int64_t idx_;
  EvalContext& ctx_;
  std::size_t item_;
  static constexpr std::size_t SERIES_MASK_BITS = 32;
  mutable bool item_served_ = false;
  mutable const ColumnGroup* served_group_ = nullptr;
  mutable Column served_column_{};
  mutable std::uint32_t served_series_ = 0;
};

using BuiltinFn = Value (*)(const CallFrame& frame);
// A test that comes before the call's arity and binding errors.
using BuiltinCheck = void (*)(const CallFrame& frame);

// How a rule's arguments are taken.
enum class ArgForm : std::uint8_t {
  Bound,       // _bind_call_args to `params`
  Positional,  // any number, in written order; named ones refused (" does not support named arguments")
  NoArgs,      // any argument refused (" does not take arguments", named ones counted)
  Ignored,     // arguments neither checked nor evaluated
};

// Whether a user calc function of the call's name (as written or lower-cased)
// takes the call over.
enum class Shadowing : std::uint8_t {
  Never,
  Always,          // registry builtins
  ScriptVersion1,  // iteration and composition builtins, in version-1 scripts
  Reference,       // reference builtins, while the reference profile is off
};

struct BuiltinRule {
  BuiltinFn fn = nullptr;
  std::vector<std::string> params{};
  ArgForm form = ArgForm::Bound;
  // Arity: fewer than `min_args` arguments fail with arity_label + arity_suffix
  // (an empty label: the call name). An empty suffix means no count check.
  std::size_t min_args = 0;
  std::string arity_label{};
  std::string arity_suffix{};
  std::string bind_label{};  // the name in binding messages; empty: the call name
  bool allow_extra = false;  // surplus positional arguments appended after the parameters
  // Positional form: the refusal of a named argument, after the name; empty:
  // " does not support named arguments".
  std::string named_suffix{};
  // Refused before binding with " requires Oxle version 2." unless the
  // script's version is "2".
  bool version_2_only = false;
  Shadowing shadowing = Shadowing::Never;
  BuiltinCheck precheck = nullptr;  // run at every evaluation, before anything else of the call
  // Its value at a bar depends only on its arguments at that bar and earlier
  // ones, and a series result resumes bar by bar (oxle/eval/append_series.h).
  bool resumable = false;
  // Column form: its value at every bar is the entry of the one column it
  // hands to CallFrame::column_result, unchanged, once its per-bar arguments
  // are constant; a whole-column caller takes that column (column_eval.h).
  bool column_form = false;
};

class BuiltinRegistry {
 public:
  // Registers the rule of `id`; a second rule for one id is a programming error.
  void add(BuiltinId id, BuiltinRule rule);
  // The same rule for several ids (aliases and one-branch families).
  void add(std::initializer_list<BuiltinId> ids, const BuiltinRule& rule);
  const BuiltinRule* find(BuiltinId id) const noexcept;
  // Sets `resumable` on the registered rules of `ids`.
  void mark_resumable(std::initializer_list<BuiltinId> ids);
  // Sets `column_form` on the registered rules of `ids`.
  void mark_column_form(std::initializer_list<BuiltinId> ids);

 private:
  friend const BuiltinRegistry& builtin_registry();
  std::array<std::optional<BuiltinRule>, BUILTIN_COUNT> rules_{};
  BuiltinFamily family_{};  // the family now registering: the only one whose ids it may add
};

// The process's rule table, built once on first use from the families below;
// refuses a rule outside the family the builtin table names and a row without
// a rule.
const BuiltinRegistry& builtin_registry();

// Family registration points, one per family source file (BuiltinFamily).
void register_conditional_builtins(BuiltinRegistry& r);  // if, lag, prev, pct
void register_value_math_builtins(BuiltinRegistry& r);   // coalesce .. clamp
void register_bar_time_builtins(BuiltinRegistry& r);     // is_closed_bar .. position_*
void register_calendar_builtins(BuiltinRegistry& r);     // timestamp, calendar fields, in_session
void register_candle_builtins(BuiltinRegistry& r);       // ha_*, corr, vwap, prev_*
void register_average_builtins(BuiltinRegistry& r);      // sma .. rma
void register_extreme_builtins(BuiltinRegistry& r);      // atr, stdev, dev, highest ..
void register_oscillator_builtins(BuiltinRegistry& r);   // rsi .. valuewhen
void register_band_builtins(BuiltinRegistry& r);         // macd, bbands, pivots, crosses
void register_reference_builtins(BuiltinRegistry& r);    // iteration, composition
void register_reference_cell_builtins(BuiltinRegistry& r);  // ref_cell, ref_clone, ref_read, ref_write
void register_registry_builtins(BuiltinRegistry& r);     // colour, label-text and indicator tables
void register_fulcrum_builtins(BuiltinRegistry& r);      // fulcrum_signal_v1
void register_kq_builtins(BuiltinRegistry& r);           // kq_trail .. kq_signal
void register_htf_builtins(BuiltinRegistry& r);          // htf, htf_open .. htf_close

// Marks the builtins that have a column form (column_forms.cpp).
void mark_column_forms(BuiltinRegistry& r);

// The rule of the engine's $-calls ($htf.tuple, $htf.checked, $htf.item,
// $bounded_range, $record): every argument in written order, unchecked.
const BuiltinRule& lowered_call_rule();

// ---- Shared steps of the series builtins ------------------------------------

// A period or length: the integer part toward zero, raised to `floor_value`.
double normalise_period(double value, double floor_value = 1.0) noexcept;

// Which cache a series call's result lives in.
enum class CacheChoice : std::uint8_t {
  Run,               // the per-run cache
  Stable,            // the stable cache, always (candle-only results)
  StableWhenSource,  // the stable cache when every series argument is stable
};

// A series call's key and cache: the key is `tag`, then `name` when not empty,
// then the expression keys of the `series_args` (argument positions), then the
// normalised `scalars`. `cells` (bars x outputs) is counted against
// OXLE_MAX_CACHED_SERIES_CELLS before anything is computed.
struct SeriesRequest {
  std::string_view tag;
  std::string_view name;
  std::span<const std::size_t> series_args;
  std::span<const double> scalars;
  CacheChoice choice = CacheChoice::Run;
  std::int64_t cells = 0;
  // The source positions computing it reads, counted against
  // OXLE_MAX_KERNEL_WORK before it is computed; 0: one per cell.
  std::int64_t work = 0;
};

// The whole result of a series call: the call's held entry when its scalars are
// unchanged (and a per-run entry is still cached), else the entry cached under
// the key, else `compute()` stored under it. Nothing is stored or held when
// computing fails; the cell limit refuses with OxleLimitError before computing.
const CacheEntry* held_series(const CallFrame& frame, const SeriesRequest& request);
const CacheEntry& store_series(const CallFrame& frame, const SeriesRequest& request,
                               const std::function<CacheEntry()>& compute);
// The entry cached under `key` (the stable cache when `stable`), else
// `compute()` stored under it after `cells` are counted against the limit, for
// results a call reads under a key of its own building (a family's shared
// entry, a key with texts). No slot is held.
const CacheEntry& keyed_series(EvalContext& ctx, const CacheKey& key, bool stable, std::int64_t cells,
                               const std::function<CacheEntry()>& compute);
template <class Compute>
const CacheEntry& cached_series(const CallFrame& frame, const SeriesRequest& request, Compute&& compute) {
  if (const CacheEntry* held = held_series(frame, request)) return *held;
  return store_series(frame, request, std::function<CacheEntry()>(std::forward<Compute>(compute)));
}

// The entry at the frame's bar of a one-column result: `fill(source column,
// output)` computes it over the series of argument `source` on a miss; the
// output has the source's length and is tagged `kind`.
template <class Fill>
Value source_series_value(const CallFrame& frame, const SeriesRequest& request, std::size_t source, Fill&& fill,
                          ColumnKind kind = ColumnKind::Number);

// The common single-output form: a kernel over the series of argument
// `source` with one normalised scalar, output tagged `kind`.
using PeriodKernel = void (*)(ColumnView values, double period, ColumnOut out);
Value period_series_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                          double period, PeriodKernel kernel, ColumnKind kind = ColumnKind::Number);

// A request over argument `source` alone, of the context's length in cells.
inline SeriesRequest one_source_request(const CallFrame& frame, std::string_view tag, CacheChoice choice,
                                        const std::size_t& source, std::span<const double> scalars) {
  return SeriesRequest{.tag = tag, .name = {}, .series_args = std::span<const std::size_t>(&source, 1),
                       .scalars = scalars, .choice = choice, .cells = frame.ctx().length};
}

// Whether the request's result lives in the stable cache, and its key.
bool request_is_stable(const CallFrame& frame, const SeriesRequest& request);
CacheKey series_request_key(const CallFrame& frame, const SeriesRequest& request);
// Counts `cells` against OXLE_MAX_CACHED_SERIES_CELLS, refusing with
// OxleLimitError when they do not fit.
void reserve_series_cells(EvalContext& ctx, std::int64_t cells);
// Counts `work` (source positions a kernel is about to read) against
// OXLE_MAX_KERNEL_WORK, refusing with OxleLimitError when it does not fit.
void reserve_kernel_work(EvalContext& ctx, std::int64_t work);
// a · b, or the largest int64 where the product does not fit.
std::int64_t saturated_product(std::int64_t a, std::int64_t b) noexcept;

// Whether the series of argument `i` may live in the stable cache.
bool stable_argument(const CallFrame& frame, std::size_t i);

// The column of argument `i` over every bar (_eval_series).
Column argument_series(const CallFrame& frame, std::size_t i);

// A number column of the context's length for a kernel to fill.
Column output_column(const EvalContext& ctx);

// The entry at the frame's bar of a column, and of each column of a group as a
// tuple value.
Value column_value(const Column& column, std::int64_t idx);
Value group_tuple_value(const ColumnGroup& group, std::int64_t idx);


// The call of a user calc function, for a call name that no builtin rule
// serves: defined with the calc calls (oxle/eval/calls/calc_call.cpp), which
// stand above the evaluator and call back into it. The frame's call state
// holds the site it keeps (calc_site).
Value evaluate_calc_call(const CallFrame& frame);
// The same call with its value spread into `out` (item k of a tuple value, a
// plain value as item 0, missing past the end), building no tuple value.
void evaluate_calc_call_items(const CallFrame& frame, std::span<Value> out);

template <class Fill>
Value source_series_value(const CallFrame& frame, const SeriesRequest& request, std::size_t source, Fill&& fill,
                          ColumnKind kind) {
  const CacheEntry& entry = cached_series(frame, request, [&]() -> CacheEntry {
    const Column values = argument_series(frame, source);
    Column out = Column::for_output(values.size());
    fill(values, out.out());
    if (kind != ColumnKind::Number) out.retag(kind);
    return out;
  });
  return frame.column_result(std::get<Column>(entry), request.series_args);
}

}  // namespace vexlo::oxle

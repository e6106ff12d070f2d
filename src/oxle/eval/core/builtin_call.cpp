/*
 * Keeps whole-series builtin results so that a call does not work its series again at every bar,
 * and builds the table of builtin rules. A series request is answered from the frame's slot by
 * held_series when its scalars still match; when that returns null, store_series builds the key,
 * looks in the run or the stable cache, and computes on a miss. Each such computation is charged
 * to the context's shared budget for cells and kernel work, and exceeding either limit throws
 * OxleLimitError. The rule table is filled family by family on first use and checked for gaps
 * before it is handed out.
 */
#include "oxle/eval/core/builtin_call.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "common/errors.h"
#include "oxle/eval/core/series_eval.h"

namespace vexlo::oxle {

// Picks the cache a result is stored in: true for the stable cache, false for the run cache. Run
// gives false even over stable sources; outlives_run_cache handles that case by letting the slot
// keep the result. StableWhenSource needs every series argument to be stable, so one unstable
// source is enough for the run cache.
bool request_is_stable(const CallFrame& frame, const SeriesRequest& request) {
  switch (request.choice) {
    case CacheChoice::Run:
      return false;
    case CacheChoice::Stable:
      return true;
    case CacheChoice::StableWhenSource:
      for (const std::size_t i : request.series_args) {
        if (!stable_argument(frame, i)) return false;
      }
      return true;
  }
  return false;
}

// The key names the source expressions and the scalars, not the cells read. Periods 14 and 20 over
// one source therefore make two entries, and whatever else changes a result has to be in the tag,
// the name or the scalars.
CacheKey series_request_key(const CallFrame& frame, const SeriesRequest& request) {
  CacheKey::Builder key;
  key.text(request.tag);
  if (!request.name.empty()) key.text(request.name);
  for (const std::size_t i : request.series_args) key.key(frame.ctx().expr_key(frame.expr(i)));
  for (const double s : request.scalars) key.number(s);
  return key.build();
}

namespace {

// Whether the call may keep its result across the run cache's clears: a stable
// one, and a per-run one over series that do not depend on the runtime state
// (nor on reference cells), which is the same at every bar. Otherwise a call
// written inline in a bar-by-bar condition would recompute its whole series,
// and count its cells again, at every bar. A request without series arguments
// reads what its key does not name (the chart candles), so it is not kept.
bool outlives_run_cache(const CallFrame& frame, const SeriesRequest& request, bool stable) {
  if (stable) return true;
  if (request.series_args.empty()) return false;
  for (const std::size_t i : request.series_args) {
    if (!stable_argument(frame, i)) return false;
  }
  return true;
}

// `stable` here is the answer of outlives_run_cache, not the choice of cache: held_series trusts a
// slot so marked without looking in any cache.
void hold(SeriesSlot& slot, const SeriesRequest& request, CacheKey key, const CacheEntry& entry, bool stable) {
  slot.held = true;
  slot.stable = stable;
  slot.scalars.set(request.scalars);
  slot.key = std::move(key);
  slot.entry = entry;
}

}  // namespace

// Relies on family_ being set by builtin_registry before the family's registration function runs;
// a second rule for an id, or an id of another family, throws.
void BuiltinRegistry::add(BuiltinId id, BuiltinRule rule) {
  std::optional<BuiltinRule>& slot = rules_[static_cast<std::size_t>(id)];
  if (slot) throw RuntimeFailure("builtin registered twice: " + std::string(builtin_name(id)));
  if (builtin_family(id) != family_) {
    throw RuntimeFailure("builtin registered outside its family: " + std::string(builtin_name(id)));
  }
  slot = std::move(rule);
}

void BuiltinRegistry::add(std::initializer_list<BuiltinId> ids, const BuiltinRule& rule) {
  for (const BuiltinId id : ids) add(id, rule);
}

// Must run after add for the same ids, since it changes the stored rule in place and throws when
// there is none.
void BuiltinRegistry::mark_resumable(std::initializer_list<BuiltinId> ids) {
  for (const BuiltinId id : ids) {
    std::optional<BuiltinRule>& slot = rules_[static_cast<std::size_t>(id)];
    if (!slot) throw RuntimeFailure("builtin not registered: " + std::string(builtin_name(id)));
    slot->resumable = true;
  }
}

void BuiltinRegistry::mark_column_form(std::initializer_list<BuiltinId> ids) {
  for (const BuiltinId id : ids) {
    std::optional<BuiltinRule>& slot = rules_[static_cast<std::size_t>(id)];
    if (!slot) throw RuntimeFailure("builtin not registered: " + std::string(builtin_name(id)));
    slot->column_form = true;
  }
}

const BuiltinRule* BuiltinRegistry::find(BuiltinId id) const noexcept {
  const std::optional<BuiltinRule>& slot = rules_[static_cast<std::size_t>(id)];
  return slot ? &*slot : nullptr;
}

namespace {

// Has no default case, so compilers that warn about unhandled enumerators can point out a family
// missing here.
void register_family(BuiltinFamily family, BuiltinRegistry& r) {
  switch (family) {
    case BuiltinFamily::Conditional: return register_conditional_builtins(r);
    case BuiltinFamily::ValueMath: return register_value_math_builtins(r);
    case BuiltinFamily::BarTime: return register_bar_time_builtins(r);
    case BuiltinFamily::Calendar: return register_calendar_builtins(r);
    case BuiltinFamily::Candle: return register_candle_builtins(r);
    case BuiltinFamily::Average: return register_average_builtins(r);
    case BuiltinFamily::Extreme: return register_extreme_builtins(r);
    case BuiltinFamily::Oscillator: return register_oscillator_builtins(r);
    case BuiltinFamily::Band: return register_band_builtins(r);
    case BuiltinFamily::Collection: return register_reference_builtins(r);
    case BuiltinFamily::ReferenceCell: return register_reference_cell_builtins(r);
    case BuiltinFamily::Registry: return register_registry_builtins(r);
    case BuiltinFamily::Fulcrum: return register_fulcrum_builtins(r);
    case BuiltinFamily::Kq: return register_kq_builtins(r);
    case BuiltinFamily::Htf: return register_htf_builtins(r);
  }
}

// Has to name the last enumerator: builtin_registry walks from 0 to this value, and a family
// placed after it would never be registered, leaving its builtins to fail the check for missing
// rules.
constexpr BuiltinFamily LAST_FAMILY = BuiltinFamily::Htf;

}  // namespace

// The static local is initialised once, also when threads race to the first call. If a check
// throws, the table stays uninitialised and the next call builds it again.
const BuiltinRegistry& builtin_registry() {
  static const BuiltinRegistry registry = [] {
    BuiltinRegistry r;
    for (std::size_t f = 0; f <= static_cast<std::size_t>(LAST_FAMILY); ++f) {
      r.family_ = static_cast<BuiltinFamily>(f);
      register_family(r.family_, r);
    }
    // The builtin table promises a rule for every row.
    for (std::size_t i = 0; i < BUILTIN_COUNT; ++i) {
      if (!r.rules_[i]) throw RuntimeFailure("builtin without a rule: " + std::string(builtin_name(static_cast<BuiltinId>(i))));
    }
    // Comes after every family is registered, because mark_column_form throws for an id without a
    // rule.
    mark_column_forms(r);
    return r;
  }();
  return registry;
}

// Truncates toward zero, then applies the floor: with a floor of 1, 14.9 gives 14, while 0.7 and
// -3.8 give 1. NaN fails the comparison and comes back as NaN.
double normalise_period(double value, double floor_value) noexcept {
  const double whole = std::trunc(value);
  return whole < floor_value ? floor_value : whole;
}

// Null means the caller has to go through store_series. Only the scalars are compared, which is
// cheaper than building a key but requires that a slot serves one call with an unchanging tag and
// sources.
const CacheEntry* held_series(const CallFrame& frame, const SeriesRequest& request) {
  SeriesSlot& slot = frame.slot();
  if (!slot.held || !slot.scalars.same(request.scalars)) return nullptr;
  // A stable result, or one over stable series, stays valid for the context's
  // life; any other per-run one only while the run cache still holds it (a
  // reference write or a new bar's runtime state empties that cache).
  if (slot.stable) return &slot.entry;
  ResultCache& cache = frame.ctx().cache;
  const auto it = cache.find(slot.key);
  if (it == cache.end()) {
    // Forgets the result, so later requests return null at the first test until store_series fills
    // the slot again.
    slot.held = false;
    return nullptr;
  }
  return &it->second;
}

namespace {
const CacheEntry& computed_series(EvalContext& ctx, const CacheKey& key, bool stable, std::int64_t cells,
                                  std::int64_t work, const std::function<CacheEntry()>& compute);

void check_series_cells(const EvalContext& ctx, std::int64_t cells) {
  // Subtracts from the limit instead of adding to the count, so a huge `cells` cannot overflow the
  // sum. With room for 10 more cells, 10 passes and 11 throws. Nothing is charged here.
  if (cells > OXLE_MAX_CACHED_SERIES_CELLS - ctx.budget->series_cells()) {
    throw OxleLimitError("Oxle builtin series exceed the cache limit of " + grouped_digits(OXLE_MAX_CACHED_SERIES_CELLS) +
                         " cells for this evaluation; a period that changes from bar to bar keeps one whole series "
                         "per distinct value. Use a fixed period or fewer distinct values.");
  }
}
}  // namespace

const CacheEntry& store_series(const CallFrame& frame, const SeriesRequest& request,
                               const std::function<CacheEntry()>& compute) {
  EvalContext& ctx = frame.ctx();
  SeriesSlot& slot = frame.slot();
  CacheKey key = series_request_key(frame, request);
  const bool stable = request_is_stable(frame, request);
  const bool kept = outlives_run_cache(frame, request, stable);
  // The cache follows `stable`, not `kept`: a per-run result over stable series goes into the run
  // cache, yet its slot still answers after that cache is emptied.
  ResultCache& cache = stable ? *ctx.stable_cache : ctx.cache;
  if (const auto it = cache.find(key); it != cache.end()) {
    // The stored key itself, so that later checks compare one key object.
    hold(slot, request, it->first, it->second, kept);
    return slot.entry;
  }
  // A request that leaves `work` at zero is charged its cell count as kernel work.
  const CacheEntry& stored =
      computed_series(ctx, key, stable, request.cells, request.work > 0 ? request.work : request.cells, compute);
  hold(slot, request, std::move(key), stored, kept);
  return slot.entry;
}

// For callers that bring their own key. No slot is involved, so every call pays for a lookup, and
// the returned reference points into the cache rather than into a slot.
const CacheEntry& keyed_series(EvalContext& ctx, const CacheKey& key, bool stable, std::int64_t cells,
                               const std::function<CacheEntry()>& compute) {
  ResultCache& cache = stable ? *ctx.stable_cache : ctx.cache;
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  return computed_series(ctx, key, stable, cells, cells, compute);
}

namespace {
// A key the cache does not hold: checked against the cell limit, computed and
// stored.
const CacheEntry& computed_series(EvalContext& ctx, const CacheKey& key, bool stable, std::int64_t cells,
                                  std::int64_t work, const std::function<CacheEntry()>& compute) {
  // Both limits are tested before the kernel runs, so an oversized request fails without doing the
  // work. Kernel work is charged up front and stays charged if `compute` throws; cells are charged
  // only once the entry is stored.
  check_series_cells(ctx, cells);
  reserve_kernel_work(ctx, work);
  CacheEntry entry = compute();
  const CacheEntry& stored = _cache_set(ctx, key, std::move(entry), stable);
  // The computation may itself have stored results (a shared family entry).
  ctx.budget->set_series_cells(ctx.budget->series_cells() + cells);
  return stored;
}
}  // namespace

// Charges cells held outside computed_series against the same limit. When the check throws, the
// count is unchanged.
void reserve_series_cells(EvalContext& ctx, std::int64_t cells) {
  check_series_cells(ctx, cells);
  ctx.budget->set_series_cells(ctx.budget->series_cells() + cells);
}

void reserve_kernel_work(EvalContext& ctx, std::int64_t work) {
  EvalBudget& budget = *ctx.budget;
  if (work > OXLE_MAX_KERNEL_WORK - budget.kernel_work()) {
    throw OxleLimitError("Oxle series kernels exceed the work limit of " + grouped_digits(OXLE_MAX_KERNEL_WORK) +
                         " bar reads for this evaluation; every window of a long period is read afresh. Use "
                         "shorter periods or a shorter date range.");
  }
  budget.set_kernel_work(budget.kernel_work() + work);
}

// Multiplying 4e9 by 4e9 gives 1.6e19, beyond the 64-bit range, so the maximum is returned. A
// wrapped product could turn negative and slip past the limit checks. Meant for non-negative
// operands, as every overflow maps to the maximum.
std::int64_t saturated_product(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max() : product;
}

// The period is both the request's only scalar and the kernel's argument, unchanged. Callers
// wanting 14.2 and 14.9 to share one series have to pass them through normalise_period first.
Value period_series_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                          double period, PeriodKernel kernel, ColumnKind kind) {
  const double scalars[] = {period};
  return source_series_value(
      frame, one_source_request(frame, tag, choice, source, scalars), source,
      [&](const Column& values, ColumnOut out) { kernel(values.view(), period, out); }, kind);
}

bool stable_argument(const CallFrame& frame, std::size_t i) { return _expr_is_stable(frame.expr(i), frame.ctx()); }

Column argument_series(const CallFrame& frame, std::size_t i) { return _eval_series(frame.expr(i), frame.ctx()); }

Column output_column(const EvalContext& ctx) {
  return Column::for_output(series_length(ctx));
}

Value column_value(const Column& column, std::int64_t idx) { return column.at(idx); }

// Reads every line of the group at the same bar, so the tuple's items follow the order of the
// group's columns.
Value group_tuple_value(const ColumnGroup& group, std::int64_t idx) {
  ValueList items;
  items.reserve(group.size());
  for (const Column& c : group.columns) items.push_back(c.at(idx));
  return make_tuple_value(std::move(items));
}

}  // namespace vexlo::oxle

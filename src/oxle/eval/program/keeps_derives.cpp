// The keep and derive stage: native contexts registered, stable names fixed,
// one column per keep and derive name allocated, then either the early result
// of a broker-reference program, the bar-ordered path (all statements at bar 0,
// then at bar 1, ...) or the plain path (each derive over every bar in turn).
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/builtins/fused_series.h"
#include "oxle/eval/contexts/native_names.h"
#include "oxle/eval/core/append_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/program/native_registration.h"
#include "oxle/eval/program/program_run.h"
#include "oxle/eval/program/runtime_derives.h"
#include "oxle/values/reference_heap.h"

namespace vexlo::oxle {

namespace {

void register_native_contexts(ProgramRun& run) {
  const ValueMap* payload = run.options.stream_candles.if_map();
  if (payload == nullptr) return;
  std::set<std::optional<std::string>> declared;
  for (const OxleStreamRecord& def : run.program.streams) {
    declared.insert(def.name.empty() ? std::nullopt : std::optional<std::string>(def.name));
  }
  if (run.options.native_contexts != nullptr) {
    run.options.native_contexts->register_contexts(*run.ctx, *payload, declared);
    return;
  }
  // Without the registration only what needs no envelope work is decided: a
  // supplied native context is refused rather than silently left out.
  for (const auto& name : declared) {
    if (name && name->starts_with(NATIVE_STREAM_PREFIX)) {
      throw OxleError("The _vexlo_native_ stream prefix is reserved for automatic native data.");
    }
  }
  for (const auto& [key, value] : *payload) {
    if (native_step(key) && !declared.contains(key)) {
      throw RuntimeFailure("Oxle native timeframe contexts are not installed");
    }
  }
}

// Handles to the named columns, resolved once for a pass: handles share their
// entries, so writes through them land in the table's columns.
std::vector<Column> columns_of(const SeriesTable& series, const std::vector<std::string>& names) {
  std::vector<Column> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) columns.push_back(*series.find(name));
  return columns;
}

// Stores `value` for `a` at bar i into its columns (`columns_of` its names): a
// tuple spread over the names (missing elements null), a non-tuple value of a
// tuple assignment under the first name, a single name's value (as a truth
// value when `coerce`).
void store(std::span<Column> columns, const OxleAssignment& a, std::size_t i, const Value& value, bool coerce) {
  if (a.tuple()) {
    if (const ValueList* items = tuple_items(value)) {
      for (std::size_t k = 0; k < columns.size(); ++k) columns[k].set(i, k < items->size() ? (*items)[k] : Value());
      return;
    }
    columns[0].set(i, value);
    for (std::size_t k = 1; k < columns.size(); ++k) columns[k].set(i, Value());
    return;
  }
  if (columns.size() == 1) columns[0].set(i, coerce ? Value(_to_bool(value)) : value);
}

// A tuple assignment's items at bar `i`, read without building the tuple.
void store_items(ProgramRun& run, std::span<Column> columns, const OxleAssignment& a, std::size_t i,
                 EvalContext& ctx) {
  if (run.tuple_scratch.size() < columns.size()) run.tuple_scratch.resize(columns.size());
  const std::span<Value> items(run.tuple_scratch.data(), columns.size());
  evaluate_tuple_items(a.expr, static_cast<std::int64_t>(i), ctx, items);
  for (std::size_t k = 0; k < columns.size(); ++k) columns[k].set(i, items[k]);
}

// Whether a single-name statement's value is always a number or missing, so
// that its bars are stored without building a value.
bool numeric_statement(const OxleAssignment& a, EvalContext& ctx) {
  return !a.side_effect && !a.tuple() && a.names.size() == 1 && !a.bool_series && numeric_node(a.expr, ctx);
}

// A numeric statement's value at bar i into its column.
void store_number(Column& target, const OxleAssignment& a, std::size_t i, EvalContext& ctx) {
  double value = 0.0;
  if (evaluate_number(a.expr, static_cast<std::int64_t>(i), ctx, value)) {
    target.set_number(i, value);
  } else {
    target.set_missing(i);
  }
}

// A numeric statement's value at bar i stored as set_number and set_missing
// would, straight into its column's cells while the column stays a number one.
void store_number(Column& target, const Column::NumberCells& cells, std::size_t i, const BarNumber& number) {
  double value = 0.0;
  const bool present = number.value(static_cast<std::int64_t>(i), value);
  if (cells.values == nullptr || (*cells.kind != ColumnKind::Empty && *cells.kind != ColumnKind::Number))
      [[unlikely]] {
    return present ? target.set_number(i, value) : target.set_missing(i);
  }
  if (present) {
    cells.values[i] = value;
    cells.missing[i] = 0;
    if (*cells.kind == ColumnKind::Empty) [[unlikely]] *cells.kind = ColumnKind::Number;
  } else {
    cells.values[i] = NAN;
    cells.missing[i] = 1;
  }
}

// The cells of a column of the run's length (all null otherwise).
Column::NumberCells run_cells(const ProgramRun& run, Column& target) {
  const Column::NumberCells cells = target.number_cells();
  return cells.size == static_cast<std::size_t>(run.n) ? cells : Column::NumberCells{};
}

// The per-bar pass of a numeric statement of the plain path: worked as a
// BarNumber where it can be, whose steps are charged as the pass's bars would
// charge them, before the bars are worked.
void number_pass(ProgramRun& run, const OxleAssignment& a, Column& target) {
  EvalContext& ctx = *run.ctx;
  // Its own name is the only column the pass writes.
  const NameSet own{a.names[0]};
  BarNumber number;
  const Column::NumberCells cells = run_cells(run, target);
  if (cells.values == nullptr || !number.make(a.expr, ctx, &own)) {
    run.pass([&](std::int64_t i) { store_number(target, a, static_cast<std::size_t>(i), ctx); });
    return;
  }
  run.charge_pass(number.steps(), a.expr.get());
  number.fill(cells);
}

// Cells the per-run cache's whole-series entries hold.
std::int64_t cached_cells(const ResultCache& cache) {
  std::int64_t cells = 0;
  for (const auto& [key, entry] : cache) {
    if (const Column* c = std::get_if<Column>(&entry)) cells += static_cast<std::int64_t>(c->size());
    if (const ColumnGroup* g = std::get_if<ColumnGroup>(&entry)) {
      for (const Column& c : g->columns) cells += static_cast<std::int64_t>(c.size());
    }
  }
  return cells;
}

// Empties the per-bar cache and gives back the cells its series held to the
// run's cached-cell count: otherwise every bar would count its recomputed
// series again and a bar-ordered program with one series builtin over a keep
// would hit the cache limit after a few thousand bars. The count never drops
// below what it was when the pass began.
void clear_bar_cache(EvalContext& ctx, std::int64_t floor_cells) {
  const std::int64_t freed = cached_cells(ctx.cache);
  clear_run_cache(ctx);
  // Resumed results stay for the whole stage.
  const std::int64_t floor = floor_cells + (ctx.append ? ctx.append->cells() : 0);
  ctx.budget->set_series_cells(std::max(floor, ctx.budget->series_cells() - freed));
}

// Names some keep or derive reads: a statement that writes one drops what the
// bar cached so far, so no later statement of the bar is served a result
// worked over the cell before it was written.
std::set<std::string> read_names(const ProgramRun& run) {
  std::set<std::string> names;
  for (const auto* list : {&run.program.keeps, &run.program.derive}) {
    for (const OxleAssignment& a : *list) {
      const std::set<std::string> refs = expr_references(a.expr, run.program.functions);
      names.insert(refs.begin(), refs.end());
    }
  }
  return names;
}

// Derive names some derive statement reads before the name's last assignment
// has run (its own statement included), or whose column another statement
// than its single-name assignments writes.
std::set<std::string> read_unfilled(const ProgramRun& run) {
  const std::vector<OxleAssignment>& derive = run.program.derive;
  std::map<std::string, std::size_t> last;
  std::set<std::string> early;
  for (std::size_t k = 0; k < derive.size(); ++k) {
    const OxleAssignment& a = derive[k];
    for (const std::string& name : a.names) {
      last[name] = k;
      if (a.side_effect || a.tuple() || a.names.size() != 1) early.insert(name);
    }
  }
  for (std::size_t k = 0; k < derive.size(); ++k) {
    for (const std::string& name : expr_references(derive[k].expr, run.program.functions)) {
      const auto it = last.find(name);
      if (it != last.end() && k <= it->second) early.insert(name);
    }
  }
  return early;
}

bool writes_any(const OxleAssignment& a, const std::set<std::string>& names) {
  if (a.side_effect) return false;
  return std::any_of(a.names.begin(), a.names.end(), [&](const std::string& n) { return names.contains(n); });
}

// Resumed series results for the stage, unless the caller asked for the
// recomputing reference; their cells are given back when the stage ends.
class AppendScope {
 public:
  explicit AppendScope(ProgramRun& run) : ctx_(*run.ctx) {
    if (!run.options.recompute_bar_ordered) ctx_.append = std::make_shared<AppendSeries>();
  }
  ~AppendScope() {
    if (!ctx_.append) return;
    ctx_.budget->set_series_cells(std::max<std::int64_t>(0, ctx_.budget->series_cells() - ctx_.append->cells()));
    ctx_.append.reset();
  }
  AppendScope(const AppendScope&) = delete;
  AppendScope& operator=(const AppendScope&) = delete;
  void at(std::int64_t bar) {
    if (ctx_.append) ctx_.append->set_bar(bar);
  }

 private:
  EvalContext& ctx_;
};

void bar_ordered(ProgramRun& run, const std::vector<OxleAssignment>& keeps) {
  EvalContext& ctx = *run.ctx;
  AppendScope append(run);
  const std::set<std::string> read = read_names(run);
  std::vector<bool> keep_writes;
  std::vector<bool> derive_writes;
  for (const OxleAssignment& k : keeps) keep_writes.push_back(writes_any(k, read));
  for (const OxleAssignment& d : run.program.derive) derive_writes.push_back(writes_any(d, read));
  SeriesTable& series = *run.series;
  ReferenceHeap* heap = run.reference_profile ? ctx.reference_heap.get() : nullptr;
  std::vector<std::string> names;  // keeps then derives, first occurrence kept
  if (heap != nullptr) {
    std::unordered_set<std::string> seen;
    const auto add = [&](const OxleAssignment& a) {
      for (const std::string& name : a.names) {
        if (seen.insert(name).second) names.push_back(name);
      }
    };
    for (const OxleAssignment& k : keeps) add(k);
    for (const OxleAssignment& d : run.program.derive) add(d);
  }
  ValueList retained;
  ValueList frozen;
  const Column& closed = *series.find("__closed__");
  const std::int64_t floor_cells = ctx.budget->series_cells();
  std::vector<std::vector<Column>> keep_columns;
  for (const OxleAssignment& k : keeps) keep_columns.push_back(columns_of(series, k.names));
  std::vector<std::vector<Column>> derive_columns;
  std::vector<bool> derive_numeric;
  for (const OxleAssignment& d : run.program.derive) {
    derive_columns.push_back(d.side_effect ? std::vector<Column>{} : columns_of(series, d.names));
    derive_numeric.push_back(numeric_statement(d, ctx));
  }
  // Numeric derives worked as BarNumbers: the stage's own names are read
  // through the table, since every bar writes them.
  NameSet written;
  for (const auto* list : {&keeps, &run.program.derive}) {
    for (const OxleAssignment& a : *list) written.insert(a.names.begin(), a.names.end());
  }
  std::vector<BarNumber> numbers(run.program.derive.size());
  std::vector<bool> derive_bar_number(run.program.derive.size(), false);
  std::vector<Column::NumberCells> derive_cells(run.program.derive.size());
  for (std::size_t d = 0; d < run.program.derive.size(); ++d) {
    if (!derive_numeric[d]) continue;
    derive_cells[d] = run_cells(run, derive_columns[d][0]);
    derive_bar_number[d] = numbers[d].make(run.program.derive[d].expr, ctx, &written);
  }
  std::vector<Column> heap_columns = heap != nullptr ? columns_of(series, names) : std::vector<Column>{};
  run.pass([&](std::int64_t bar) {
    const auto i = static_cast<std::size_t>(bar);
    clear_bar_cache(ctx, floor_cells);
    append.at(bar);
    if (heap != nullptr) heap->begin(bar);
    if (bar == 0) {
      for (std::size_t k = 0; k < keeps.size(); ++k) {
        store(keep_columns[k], keeps[k], i, _eval_expr(keeps[k].expr, bar, ctx), false);
        if (keep_writes[k]) clear_bar_cache(ctx, floor_cells);
      }
      std::vector<ValueMap::Entry> initial;
      for (const OxleAssignment& keep : keeps) {
        for (const std::string& name : keep.names) initial.emplace_back(name, series.find(name)->at(i));
      }
      run.initial_keeps = ValueMap(std::move(initial));
    } else {
      for (std::vector<Column>& columns : keep_columns) {
        for (Column& column : columns) {
          const Value previous = column.at(i - 1);
          column.set(i, heap != nullptr ? heap->promote(previous) : previous);
        }
      }
    }
    for (std::size_t d = 0; d < run.program.derive.size(); ++d) {
      const OxleAssignment& a = run.program.derive[d];
      if (a.side_effect) {
        (void)_eval_expr(a.expr, bar, ctx);
        continue;
      }
      if (derive_bar_number[d]) {
        BarNumber& number = numbers[d];
        // A name added since (another statement's work) may resolve otherwise.
        if (number.stamp() != ctx.plan_states->names_stamp(ctx)) [[unlikely]] {
          derive_bar_number[d] = number.make(a.expr, ctx, &written);
        }
      }
      if (derive_bar_number[d]) {
        ctx.budget->charge_steps(numbers[d].steps(), a.expr.get());
        store_number(derive_columns[d][0], derive_cells[d], i, numbers[d]);
      } else if (derive_numeric[d]) {
        store_number(derive_columns[d][0], a, i, ctx);
      } else if (a.tuple()) {
        store_items(run, derive_columns[d], a, i, ctx);
      } else {
        store(derive_columns[d], a, i, _eval_expr(a.expr, bar, ctx), a.bool_series);
      }
      if (derive_writes[d]) clear_bar_cache(ctx, floor_cells);
    }
    if (heap == nullptr) return;
    retained.clear();
    frozen.clear();
    for (const std::string& name : names) retained.push_back(series.find(name)->at(i));
    for (const OxleAssignment& keep : keeps) {
      for (const std::string& name : keep.names) frozen.push_back(series.find(name)->at(i));
    }
    const ValueList stored = heap->finish(retained, frozen, _to_bool(closed.at(i)));
    for (std::size_t k = 0; k < names.size(); ++k) heap_columns[k].set(i, stored[k]);
  });
}

// Drops what a derive's pass cached while it read a column that was not yet
// complete (its own or a later derive's): a whole-series result over such a
// column would otherwise serve later statements with the unfilled values.
class UnfilledGuard {
 public:
  UnfilledGuard(ProgramRun& run, const OxleAssignment& a, const std::set<std::string>& unfilled) : run_(run) {
    for (const std::string& name : expr_references(a.expr, run.program.functions)) {
      if (unfilled.contains(name)) {
        active_ = true;
        break;
      }
    }
    if (!active_) return;
    before_.reserve(run.ctx->cache.size());
    for (const auto& [key, entry] : run.ctx->cache) before_.insert(key);
  }
  void drop_new_entries() {
    if (!active_) return;
    ResultCache& cache = run_.ctx->cache;
    for (auto it = cache.begin(); it != cache.end();) {
      it = before_.contains(it->first) ? std::next(it) : cache.erase(it);
    }
  }

 private:
  ProgramRun& run_;
  bool active_ = false;
  std::unordered_set<CacheKey, CacheKeyHash> before_;
};

// One derive name's value at bar i, written through its column resolved once
// for the pass (as a truth value when `coerce`).
void store_one(Column& target, std::size_t i, const Value& value, bool coerce) {
  target.set(i, coerce ? Value(_to_bool(value)) : value);
}

// Entries `first` .. n - 1 of `source` stored as the per-bar pass stores them.
void store_column(const ProgramRun& run, Column& target, const Column& source, std::size_t first, bool coerce) {
  if (!coerce) return target.set_from(source, first);
  for (std::size_t i = first; i < static_cast<std::size_t>(run.n); ++i) store_one(target, i, source.at(i), true);
}

// The pass of a derive of one name. Operators over columns that are complete
// are worked over every bar at once. Where its value is a column-form call,
// bars 0 and 1 are evaluated as ever with the call asked for its column; when
// both bars are served the same column, every later bar charges the steps bar
// 1 charged (so progress, polls and exhaustion come at the same bars) and the
// column's entries are copied in once, after the pass.
// Whether `source` may become the derive's column as it stands instead of being
// copied into the column allocated for it: the stored entries would equal the
// source's (no truth coercion, a numeric kind, some entry present, so the
// copy would take the source's kind), nothing wrote the name before or writes
// it after this statement, and no other name of the table holds the source (it would then
// be shared by two results).
bool adoptable(const ProgramRun& run, const OxleAssignment& a, const Column& source, bool untouched,
               bool assigned_later) {
  // An earlier assignment of the name wrote entries whose kind the copy would meet.
  if (a.bool_series || !untouched || assigned_later || source.size() != static_cast<std::size_t>(run.n)) {
    return false;
  }
  const ColumnKind kind = source.kind();
  if (kind != ColumnKind::Number && kind != ColumnKind::Integer && kind != ColumnKind::Boolean) return false;
  const ColumnView view = source.view();
  if (!view.missing.empty() && std::memchr(view.missing.data(), 0, view.missing.size()) == nullptr) return false;
  return std::none_of(run.series->begin(), run.series->end(),
                      [&](const auto& entry) { return same_column(entry.second, source); });
}

// Entries of `source` from `first` on as the derive's: the table's entry is
// replaced by `source` where it may be adopted, else they are copied in.
struct Placement {
  bool untouched = false;       // the name's column held nothing before this statement
  bool assigned_later = false;  // a later statement writes the name again
};

void store_whole(ProgramRun& run, const OxleAssignment& a, Column& target, const Column& source, std::size_t first,
                 Placement placement) {
  if (adoptable(run, a, source, placement.untouched, placement.assigned_later)) {
    run.series->set(a.names[0], source);
    return;
  }
  store_column(run, target, source, first, a.bool_series);
}

void single_pass(ProgramRun& run, const OxleAssignment& a, const std::set<std::string>& unfilled,
                 bool assigned_later) {
  EvalContext& ctx = *run.ctx;
  Column target = *run.series->find(a.names[0]);
  const Placement placement{target.kind() == ColumnKind::Empty, assigned_later};
  const std::optional<WholeColumn> whole =
      run.options.column_paths ? whole_column(a.expr, ctx, unfilled, true) : std::nullopt;
  if (whole) {
    // Operators over whole columns: every bar charges what its nodes would.
    run.charge_pass(*whole, a.expr.get());
    const bool placeless = target.size() != static_cast<std::size_t>(run.n);
    if (placeless && !adoptable(run, a, whole->column, true, assigned_later)) {
      target = Column::missing(static_cast<std::size_t>(run.n));
      run.series->set(a.names[0], target);
    }
    store_whole(run, a, target, whole->column, 0, placement);
    return;
  }
  // The per-bar pass writes its entries into the name's own column; a
  // column-form call's column, which it mostly takes as its own, is only
  // placed when its bars need one.
  bool placed = target.size() == static_cast<std::size_t>(run.n);
  std::array<Value, 2> early;  // bars 0 and 1 while unplaced
  std::size_t early_count = 0;
  const auto place = [&] {
    if (placed) return;
    target = Column::missing(static_cast<std::size_t>(run.n));
    run.series->set(a.names[0], target);
    placed = true;
    for (std::size_t k = 0; k < early_count; ++k) store_one(target, k, early[k], a.bool_series);
  };
  const bool candidate = run.options.column_paths && column_candidate(a.expr, ctx);
  if (!candidate) {
    place();
    if (numeric_statement(a, ctx)) {
      number_pass(run, a, target);
    } else {
      run.pass([&](std::int64_t i) { store_one(target, static_cast<std::size_t>(i), _eval_expr(a.expr, i, ctx),
                                               a.bool_series); });
    }
    return;
  }
  enum class Phase : std::uint8_t { First, Second, Whole, PerBar };
  Phase phase = Phase::First;
  Column served;
  std::int64_t steps = 0;
  const ExprNode* charged = a.expr.get();
  const auto keep = [&](std::size_t k, const Value& value) {
    if (placed) return store_one(target, k, value, a.bool_series);
    early[early_count++] = value;
  };
  const auto bar = [&](std::int64_t i) {
    const auto k = static_cast<std::size_t>(i);
    switch (phase) {
      case Phase::Whole:
        ctx.budget->charge_steps(steps, charged);
        return;
      case Phase::PerBar:
        store_one(target, k, _eval_expr(a.expr, i, ctx), a.bool_series);
        return;
      case Phase::First: {
        const Value value = evaluate_for_column(a.expr, i, ctx, served);
        phase = served.size() == static_cast<std::size_t>(run.n) ? Phase::Second : Phase::PerBar;
        keep(k, value);
        if (phase == Phase::PerBar) place();
        return;
      }
      case Phase::Second: {
        const std::int64_t before = ctx.budget->remaining();
        Column again;
        const Value value = evaluate_for_column(a.expr, i, ctx, again);
        steps = before - ctx.budget->remaining();
        phase = same_column(again, served) ? Phase::Whole : Phase::PerBar;
        keep(k, value);
        if (phase == Phase::PerBar) place();
        return;
      }
    }
  };
  if (run.options.control || ctx.budget->has_check()) {
    run.pass(bar);
  } else {
    // Without progress reports or polls nothing sees the bars: once the
    // column stands for them, the rest are charged at once.
    for (std::int64_t i = 0; i < run.n; ++i) {
      if (phase == Phase::Whole) {
        ctx.budget->charge(saturated_product(steps, run.n - i), charged);
        break;
      }
      bar(i);
    }
    ++run.completed_passes;
  }
  if (phase != Phase::Whole) return place();
  // Bars 0 and 1 kept the served column's own entries.
  if (!placed && adoptable(run, a, served, placement.untouched, placement.assigned_later)) {
    run.series->set(a.names[0], served);
    return;
  }
  place();
  store_whole(run, a, target, served, 2, placement);
}

void plain(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  std::set<std::string> unfilled;
  for (const OxleAssignment& a : run.program.derive) unfilled.insert(a.names.begin(), a.names.end());
  for (const OxleAssignment& a : run.program.derive) {
    if (!a.side_effect && !a.tuple() && a.names.size() != 1) continue;
    const auto later = [&](const std::string& name) {
      return std::any_of(&a + 1, run.program.derive.data() + run.program.derive.size(),
                         [&](const OxleAssignment& b) {
                           return std::find(b.names.begin(), b.names.end(), name) != b.names.end();
                         });
    };
    if (run.options.column_paths) {
      (void)prefill_stepped_series(std::span(&a, run.program.derive.data() + run.program.derive.size()), ctx);
    }
    UnfilledGuard guard(run, a, unfilled);
    if (a.side_effect) {
      run.pass([&](std::int64_t i) { (void)_eval_expr(a.expr, i, ctx); });
    } else if (a.tuple()) {
      std::vector<Column> columns = columns_of(*run.series, a.names);
      run.pass([&](std::int64_t i) { store_items(run, columns, a, static_cast<std::size_t>(i), ctx); });
    } else {
      single_pass(run, a, unfilled, later(a.names[0]));
    }
    guard.drop_new_entries();
    // A name assigned again later is complete only after its last assignment.
    for (const std::string& name : a.names) {
      if (!later(name)) unfilled.erase(name);
    }
  }
}

}  // namespace

bool run_keeps_and_derives(ProgramRun& run) {
  register_native_contexts(run);
  EvalContext& ctx = *run.ctx;
  auto stable = std::make_shared<NameSet>();
  for (const auto& [name, column] : *run.series) stable->insert(name);
  ctx.stable_series_names = std::move(stable);

  const std::vector<OxleAssignment>& keeps = run.program.keeps;
  const std::size_t n = static_cast<std::size_t>(run.n);
  for (const OxleAssignment& keep : keeps) {
    for (const std::string& name : keep.names) run.series->set(name, Column::missing(n));
  }
  const bool plain_path =
      !run.broker_references && keeps.empty() && !run.reference_profile && !run.program.bar_ordered;
  const std::set<std::string> early = plain_path ? read_unfilled(run) : std::set<std::string>{};
  std::set<std::string> placed;
  for (const OxleAssignment& a : run.program.derive) {
    if (a.side_effect) continue;
    // The plain path gives a single-name derive its column when its statement
    // runs (most take the whole column they are served); a name read before
    // it is complete needs its missing entries from the start.
    const bool deferred = plain_path && !a.tuple() && a.names.size() == 1 && !early.contains(a.names[0]);
    for (const std::string& name : a.names) {
      // Assigned again: the first assignment's entry holds its place.
      if (!placed.insert(name).second && deferred) continue;
      run.series->set(name, deferred ? Column() : Column::missing(n));
    }
  }

  if (run.broker_references) {
    for (const auto& [name, expr] : run.program.signals) {
      run.signals.push_back(FlagColumn{name, false_column(run.n)});
    }
    for (const OxleAlertDef& alert : run.program.alerts) {
      run.alerts.push_back(FlagColumn{alert.name, false_column(run.n)});
    }
    for (const FlagColumn& s : run.signals) run.series->set(s.name, s.values);
    for (const FlagColumn& a : run.alerts) run.series->set(a.name, a.values);
    run.events_by_index = empty_events_by_index(n);
    return false;
  }

  if (!keeps.empty() || run.reference_profile || run.program.bar_ordered) {
    bar_ordered(run, keeps);
  } else {
    plain(run);
  }
  return true;
}

}  // namespace vexlo::oxle

#include "oxle/eval/core/append_series.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "oxle/core/builtin_ids.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/kernels/series_support.h"

namespace vexlo::oxle {

struct AppendEntry {
  std::vector<ExprPtr> exprs;    // per source: the expression evaluated cell by cell; null: a stored column
  std::vector<Column> columns;   // per source: the stored column itself, or the cells evaluated so far
  std::vector<ColumnView> views;
  ColumnGroup outs;
  std::vector<ColumnOut> spans;
  std::size_t frontier = 0;      // out[0 .. frontier) are final
  std::unique_ptr<AppendKernel> kernel;  // null: the window form
  std::vector<ColumnView> window;
  std::vector<ScratchColumn> scratch;  // per output, at least the window's length
  std::size_t scratch_capacity = 0;
  std::vector<ColumnOut> scratch_spans;  // per output, the window's length
};

namespace {

std::atomic<std::uint64_t> next_generation{1};

// A count of source positions as kernel work, saturated.
std::int64_t as_work(std::size_t positions) noexcept {
  constexpr auto MAX = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(positions < MAX ? positions : MAX);
}

// What one bar's value over a window of `len` bars reads: the window, and the
// form's own work on it.
std::int64_t window_work(std::size_t len, const AppendForm& form) noexcept {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const std::int64_t own = as_work(form.window_work);
  return as_work(len) > MAX - own ? MAX : as_work(len) + own;
}

void hold_entry(SeriesSlot& slot, const AppendSeries& app, AppendEntry* entry,
                std::span<const double> scalars) {
  slot.append_generation = app.generation();
  slot.append_entry = entry;
  slot.append_scalars.set(scalars);
}

// The resumed result of the request, made on first use; null when a source
// does not resume.
AppendEntry* resumed_entry(const CallFrame& frame, const SeriesRequest& request, const AppendForm& form,
                           std::span<const ColumnKind> kinds, AppendSeries& app) {
  if (form.lookback == 0 && !form.make) return nullptr;  // no way to resume: the whole series
  SeriesSlot& slot = frame.slot();
  if (slot.append_generation == app.generation() && slot.append_scalars.same(request.scalars)) {
    return slot.append_entry;
  }
  EvalContext& ctx = frame.ctx();
  const auto n = static_cast<std::size_t>(ctx.length);
  for (const std::size_t i : request.series_args) {
    if (!app.resumable(frame.expr(i), ctx)) return nullptr;
  }
  for (const std::size_t i : form.direct_sources) {
    if (direct_column(frame.expr(i), ctx) == nullptr) return nullptr;
  }
  CacheKey key = series_request_key(frame, request);
  auto& entries = app.entries();
  auto it = entries.find(key);
  if (it == entries.end()) {
    auto entry = std::make_unique<AppendEntry>();
    std::int64_t cells = static_cast<std::int64_t>(n * kinds.size());
    for (const std::size_t i : request.series_args) {
      const Column* stored = direct_column(frame.expr(i), ctx);
      if (stored != nullptr && stored->size() != n) return nullptr;
      entry->exprs.push_back(stored != nullptr ? nullptr : frame.expr(i));
      entry->columns.push_back(stored != nullptr ? *stored : Column::missing(n));
      if (stored == nullptr) cells += static_cast<std::int64_t>(n);
    }
    reserve_series_cells(ctx, cells);
    app.add_cells(cells);
    entry->views.resize(entry->columns.size());
    entry->window.resize(entry->columns.size());
    for (const ColumnKind kind : kinds) {
      entry->outs.columns.push_back(Column::for_output(n));
      entry->spans.push_back(entry->outs.columns.back().out());
      if (kind != ColumnKind::Number) entry->outs.columns.back().retag(kind);
    }
    if (form.lookback == 0) entry->kernel = form.make();
    it = entries.emplace(std::move(key), std::move(entry)).first;
  }
  hold_entry(slot, app, it->second.get(), request.scalars);
  return it->second.get();
}

void window_step(AppendEntry& e, std::size_t q, EvalContext& ctx, const GroupFill& fill, const AppendForm& form) {
  if (form.missing_before_full && q + 1 < form.lookback) {
    for (const ColumnOut& out : e.spans) out.set_missing(q);
    return;
  }
  const std::size_t len = std::min(form.lookback, q + 1);
  const std::size_t first = q + 1 - len;
  reserve_kernel_work(ctx, window_work(len, form));
  for (std::size_t k = 0; k < e.views.size(); ++k) {
    const ColumnView& v = e.views[k];
    e.window[k] = ColumnView{v.values.subspan(first, len),
                             v.missing.empty() ? std::span<const std::uint8_t>{} : v.missing.subspan(first, len)};
  }
  // The scratch columns only grow: a window whose length changes from bar to
  // bar reuses them.
  if (e.scratch.empty() || e.scratch_capacity < len) {
    e.scratch.assign(e.spans.size(), ScratchColumn(len));
    e.scratch_capacity = len;
  }
  e.scratch_spans.clear();
  for (ScratchColumn& c : e.scratch) {
    const ColumnOut whole = c.out();
    e.scratch_spans.push_back(ColumnOut{whole.values.first(len), whole.missing.first(len)});
  }
  fill(e.window, first, e.scratch_spans);
  for (std::size_t k = 0; k < e.spans.size(); ++k) {
    e.spans[k].values[q] = e.scratch_spans[k].values[len - 1];
    e.spans[k].missing[q] = e.scratch_spans[k].missing[len - 1];
  }
}

// Works the entry's cells from its frontier to `q`: those before the current
// bar become final, the current bar's is worked from the state before it.
void advance(AppendEntry& e, std::size_t q, std::size_t bar, EvalContext& ctx, const GroupFill& fill,
             const AppendForm& form) {
  for (std::size_t p = e.frontier; p <= q; ++p) {
    const bool final = p < bar;
    for (std::size_t k = 0; k < e.exprs.size(); ++k) {
      if (e.exprs[k] == nullptr) continue;
      ctx.budget->charge(1, nullptr);
      e.columns[k].set(p, _eval_expr(e.exprs[k], static_cast<std::int64_t>(p), ctx));
    }
    for (std::size_t k = 0; k < e.columns.size(); ++k) e.views[k] = e.columns[k].view();
    if (e.kernel != nullptr) {
      reserve_kernel_work(ctx, 1);
      e.kernel->step(e.views, p, final, e.spans);
    } else {
      window_step(e, p, ctx, fill, form);
    }
    if (final) e.frontier = p + 1;
  }
}

}  // namespace

AppendSeries::AppendSeries() : root_(this), generation_(next_generation.fetch_add(1)) {}
AppendSeries::~AppendSeries() = default;

std::int64_t AppendSeries::cells() const noexcept {
  std::int64_t total = cells_;
  for (const auto& [key, scope] : scopes_) total += scope->cells();
  return total;
}

std::shared_ptr<AppendSeries> AppendSeries::scope_series(const CacheKey& site, std::size_t index) {
  std::shared_ptr<AppendSeries>& scope = scopes_[ScopeKey{site, index}];
  if (!scope) {
    scope = std::make_shared<AppendSeries>();
    scope->root_ = root_;
  }
  return scope;
}

const CacheEntry& AppendSeries::candle_result(EvalContext& ctx, const CacheKey& key, std::int64_t cells,
                                              FunctionRef<CacheEntry()> compute) {
  if (const auto it = candle_results_.find(key); it != candle_results_.end()) return it->second;
  reserve_series_cells(ctx, cells);
  reserve_kernel_work(ctx, cells);
  cells_ += cells;
  return candle_results_.emplace(key, compute()).first->second;
}

bool AppendSeries::resumable(const ExprPtr& node, EvalContext& ctx) {
  if (!node) return false;
  if (const auto it = resumable_.find(node.get()); it != resumable_.end()) return it->second;
  // Provisional while the node's parts are looked at: a calc function that
  // calls itself is not resumed.
  resumable_.emplace(node.get(), false);
  bool result = false;
  if (_expr_is_stable(node, ctx)) {
    result = true;
  } else {
    switch (node->kind()) {
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::Null:
      case ExprKind::String:
        result = true;
        break;
      case ExprKind::Ident: {
        // A calc parameter or body name reads its bound expression in the
        // binding's scope; any other name reads a column or an input.
        const Binding* binding = ctx.bindings.find(node->as<ExprIdent>().name);
        if (binding == nullptr) {
          result = true;
        } else {
          EvalContext& scope = binding->scope != nullptr ? *binding->scope : ctx;
          result = scope.append != nullptr && scope.append->resumable(binding->expr, scope);
        }
        break;
      }
      case ExprKind::Unary:
        result = resumable(node->as<ExprUnary>().operand, ctx);
        break;
      case ExprKind::Binary: {
        const ExprBinary& b = node->as<ExprBinary>();
        result = resumable(b.left, ctx) && resumable(b.right, ctx);
        break;
      }
      case ExprKind::Call:
        result = resumable_call(node->as<ExprCall>(), ctx);
        break;
    }
  }
  resumable_[node.get()] = result;
  return result;
}

bool AppendSeries::resumable_call(const ExprCall& call, EvalContext& ctx) {
  for (const ExprCallArg& arg : call.args) {
    if (!resumable(arg.expr, ctx)) return false;
  }
  const std::string lower = lower_call_name(call.name);
  const std::optional<BuiltinId> id = find_builtin_id(lower);
  const BuiltinRule* rule = id ? builtin_registry().find(*id) : nullptr;
  const OxleFunction* fn = ctx.find_function(call.name);
  if (fn == nullptr) fn = ctx.find_function(lower);
  // Where a calc function may take a builtin's name over, both must resume.
  if (rule != nullptr && !rule->resumable) return false;
  if (fn != nullptr && !resumable_function(*fn, ctx)) return false;
  return rule != nullptr || fn != nullptr;
}

// A calc function resumes when it has no loop and everything it evaluates
// does: its parameters are bound to the call's arguments (checked by the
// caller), its body names to its own statements.
bool AppendSeries::resumable_function(const OxleFunction& fn, EvalContext& ctx) {
  if (const auto it = functions_.find(&fn); it != functions_.end()) return it->second;
  functions_.emplace(&fn, false);
  bool result = !contains_loop(fn);
  for (const OxleAssignment& statement : fn.body) {
    if (!result) break;
    result = resumable(statement.expr, ctx);
  }
  for (const ExprPtr& e : fn.return_exprs) {
    if (!result) break;
    result = resumable(e, ctx);
  }
  functions_[&fn] = result;
  return result;
}

namespace {

// The resumed entry of the call at the frame's bar, worked up to it; null when
// the call takes the whole-series path.
AppendEntry* resumed(const CallFrame& frame, const SeriesRequest& request, std::span<const ColumnKind> kinds,
                     const GroupFill& fill, const AppendForm& form) {
  EvalContext& ctx = frame.ctx();
  AppendSeries* app = ctx.append.get();
  const std::int64_t idx = frame.idx();
  if (app == nullptr || idx < 0 || idx > app->bar() || ctx.length <= 0 || ctx.publication_mask ||
      request_is_stable(frame, request)) {
    return nullptr;
  }
  AppendEntry* e = resumed_entry(frame, request, form, kinds, *app);
  if (e != nullptr) advance(*e, static_cast<std::size_t>(idx), static_cast<std::size_t>(app->bar()), ctx, fill, form);
  return e;
}

// The plain path's entry of a window-form call whose scalars differ from those
// of the whole series it holds, worked at the frame's bar over that bar's
// window alone; null when the call takes its whole series.
AppendEntry* windowed(const CallFrame& frame, const SeriesRequest& request, std::span<const ColumnKind> kinds,
                      const GroupFill& fill, const AppendForm& form) {
  SeriesSlot& slot = frame.slot();
  if (form.lookback == 0 || slot.scalars.count == 0 || request.scalars.size() > HeldScalars::MAX_SCALARS ||
      slot.scalars.same(request.scalars)) {
    return nullptr;
  }
  EvalContext& ctx = frame.ctx();
  const std::int64_t idx = frame.idx();
  const std::size_t n = series_length(ctx);
  if (idx < 0 || static_cast<std::size_t>(idx) >= n) return nullptr;
  const auto q = static_cast<std::size_t>(idx);
  std::shared_ptr<AppendEntry>& e = slot.window_entry;
  if (!e) {
    auto made = std::make_shared<AppendEntry>();
    reserve_series_cells(ctx, static_cast<std::int64_t>(n * kinds.size()));
    for (const ColumnKind kind : kinds) {
      made->outs.columns.push_back(Column::for_output(n));
      made->spans.push_back(made->outs.columns.back().out());
      if (kind != ColumnKind::Number) made->outs.columns.back().retag(kind);
    }
    made->columns.reserve(request.series_args.size());
    made->views.resize(request.series_args.size());
    made->window.resize(request.series_args.size());
    e = std::move(made);
  }
  // The sources as the whole-series path reads them (cached after the first
  // bar); a bar past a shorter source takes the whole-series path.
  e->columns.clear();
  for (const std::size_t i : request.series_args) {
    e->columns.push_back(argument_series(frame, i));
    if (e->columns.back().size() <= q) return nullptr;
  }
  for (std::size_t k = 0; k < e->columns.size(); ++k) e->views[k] = e->columns[k].view();
  window_step(*e, q, ctx, fill, form);
  return e.get();
}

// The request as the whole-series path counts it: the kernel reads `bar_work`
// source positions per cell.
SeriesRequest whole_request(const SeriesRequest& request, const AppendForm& form) {
  SeriesRequest whole = request;
  whole.work = saturated_product(request.cells, as_work(form.bar_work));
  return whole;
}

// The output of a kernel over whole sources, which writes every entry of both
// spans: reused storage, not pre-filled.
Column full_output(std::size_t n) {
  std::vector<double> values = column_values_buffer(n);
  std::vector<std::uint8_t> missing = column_mask_buffer(n);
  return Column::written(ColumnKind::Number, std::move(values), std::move(missing));
}

// The whole-series sources of the request, and the length of the result.
std::size_t whole_sources(const CallFrame& frame, const SeriesRequest& request, std::vector<Column>& columns,
                          std::vector<ColumnView>& views) {
  std::size_t n = series_length(frame.ctx());
  columns.reserve(request.series_args.size());
  for (std::size_t k = 0; k < request.series_args.size(); ++k) {
    columns.push_back(argument_series(frame, request.series_args[k]));
    n = k == 0 ? columns.back().size() : std::min(n, columns.back().size());
  }
  for (const Column& c : columns) views.push_back(c.view());
  return n;
}

}  // namespace

const Column& series_call_column(const CallFrame& frame, const SeriesRequest& request, ColumnKind kind,
                                 const SeriesFill& fill, const AppendForm& form) {
  const auto one = [&fill](SourceViews sources, std::size_t first, OutputSpans outs) { fill(sources, first, outs[0]); };
  const std::span<const ColumnKind> kinds(&kind, 1);
  if (AppendEntry* e = resumed(frame, request, kinds, one, form)) return e->outs.columns[0];
  if (AppendEntry* e = windowed(frame, request, kinds, one, form)) return e->outs.columns[0];
  const CacheEntry& entry = cached_series(frame, whole_request(request, form), [&]() -> CacheEntry {
    std::vector<Column> columns;
    std::vector<ColumnView> views;
    Column out = full_output(whole_sources(frame, request, columns, views));
    fill(views, 0, out.out());
    if (kind != ColumnKind::Number) out.retag(kind);
    return out;
  });
  return std::get<Column>(entry);
}

const ColumnGroup& series_call_group(const CallFrame& frame, const SeriesRequest& request,
                                     std::span<const ColumnKind> kinds,
                                     const GroupFill& fill, const AppendForm& form) {
  if (AppendEntry* e = resumed(frame, request, kinds, fill, form)) return e->outs;
  if (AppendEntry* e = windowed(frame, request, kinds, fill, form)) return e->outs;
  const CacheEntry& entry = cached_series(frame, whole_request(request, form), [&]() -> CacheEntry {
    std::vector<Column> columns;
    std::vector<ColumnView> views;
    const std::size_t n = whole_sources(frame, request, columns, views);
    ColumnGroup group;
    std::vector<ColumnOut> outs;
    for (std::size_t k = 0; k < kinds.size(); ++k) group.columns.push_back(full_output(n));
    for (Column& c : group.columns) outs.push_back(c.out());
    fill(views, 0, outs);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (kinds[k] != ColumnKind::Number) group.columns[k].retag(kinds[k]);
    }
    return group;
  });
  return std::get<ColumnGroup>(entry);
}

Value window_period_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                          double period, PeriodKernel kernel, const AppendForm& form, ColumnKind kind) {
  const double scalars[] = {period};
  const auto fill = [&](SourceViews sources, std::size_t, ColumnOut out) {
    kernel(sources[0], period, out);
  };
  return series_call_value(frame, one_source_request(frame, tag, choice, source, scalars), kind, fill, form);
}

}  // namespace vexlo::oxle

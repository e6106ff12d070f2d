#pragma once
// Series results that resume bar by bar on the bar-ordered path.
//
// There every statement runs at bar 0, then at bar 1, ...; a series builtin over
// a keep or a derive cannot keep its whole-series result from one bar to the
// next, because the column it reads grows by a cell every bar (and its newest
// cell may still change within the bar). Recomputing it over every bar at every
// bar costs O(n²). Every series kernel is causal: its value at bar q depends on
// its sources' cells 0..q alone. So a result resumes instead: cells before the
// current bar are final, and each one is worked once, when it has become final;
// the current bar's cell is worked afresh at every request from the kernel's
// state at the bar before, and never committed. The values are those of the
// whole-series kernel over the same cells, bit for bit: a window kernel runs on
// the window's cells alone (its value depends on them alone), a stepped kernel
// runs the very step its whole-series pass runs.
//
// A call resumes when its source expressions are resumable: literals, names,
// operators, and the builtins whose rule says `resumable` (per-bar builtins and
// the series builtins that go through series_call_value), over resumable
// arguments; anything else (calc calls, reference cells, runtime state, data
// requests) takes the whole-series path. Only the top-level context resumes:
// a calc body, a higher-timeframe child and a loop child take the whole-series
// path.
//
// Step charges: a resumed source expression is charged one step per cell it
// evaluates (each cell at most twice: once tentative, once final), where the
// whole-series path charges the context's length at every bar.
//
// The window form serves the plain path too: a window-form call whose scalars
// changed since the whole series it holds (a period that changes from bar to
// bar) works the bar's window alone over the whole-series sources, instead of
// a whole series per distinct period; the value is the same, bit for bit.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/function_ref.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/kernels/column_view.h"

namespace vexlo::oxle {

// The numeric readings of a call's sources over every bar of the context, and
// the outputs of a call (one, or the lines of a tuple result).
using SourceViews = std::span<const ColumnView>;
using OutputSpans = std::span<const ColumnOut>;

// A kernel resumed bar by bar.
class AppendKernel {
 public:
  virtual ~AppendKernel() = default;
  // Writes out[q] from the sources' cells 0..q. `commit`: cell q of every
  // source is final and the state moves past q; otherwise q is the current bar
  // and the state stays where it is.
  virtual void step(SourceViews sources, std::size_t q, bool commit, OutputSpans outs) = 0;
};

// The step of a state over one source: `step(source, q, out)`, or
// `step(source, q, outs)` for several outputs.
struct SourceStep {
  template <class State>
  void operator()(State& state, SourceViews sources, std::size_t q, OutputSpans outs) const {
    if constexpr (requires { state.step(sources[0], q, outs[0]); }) {
      state.step(sources[0], q, outs[0]);
    } else {
      state.step(sources[0], q, outs);
    }
  }
};

// A stepped kernel over a copyable state: `Step` writes entry q and moves the
// state past q, as the whole-series kernel does for q = 0 .. n-1. A tentative
// step works on a copy.
template <class State, class Step = SourceStep>
class StateKernel final : public AppendKernel {
 public:
  explicit StateKernel(State state, Step step = {}) : state_(std::move(state)), step_(std::move(step)) {}
  void step(SourceViews sources, std::size_t q, bool commit, OutputSpans outs) override {
    if (commit) {
      step_(state_, sources, q, outs);
      return;
    }
    State tentative = state_;
    step_(tentative, sources, q, outs);
  }

 private:
  State state_;
  Step step_;
};

// A kernel over the sources' views: `first` is the context bar of the views'
// entry 0 (0 for the whole series, the window's first bar when resumed).
using SeriesFill = FunctionRef<void(SourceViews sources, std::size_t first, ColumnOut out)>;
using GroupFill = FunctionRef<void(SourceViews sources, std::size_t first, OutputSpans outs)>;

// How a series call resumes.
struct AppendForm {
  // > 0: the window form: the value at bar q is the fill over the sources'
  // cells max(0, q + 1 - lookback) .. q, at its last entry.
  std::size_t lookback = 0;
  // Window form: bars q with q + 1 < lookback are missing without running the
  // fill (the kernel needs a whole window for a value).
  bool missing_before_full = true;
  // Otherwise the stepped form: the kernel, made once per resumed result.
  FunctionRef<std::unique_ptr<AppendKernel>()> make{};
  // The values sources (argument positions) that must be plain column names:
  // the call reads their cells as stored, not only their numeric reading.
  std::span<const std::size_t> direct_sources{};
  // The source positions the kernel reads, counted against OXLE_MAX_KERNEL_WORK
  // before it runs: `bar_work` per bar of a whole series (1: the kernel carries
  // its state from bar to bar or reads a fixed few bars), and the window's
  // length plus `window_work` for one bar's value over its window alone.
  std::size_t bar_work = 1;
  std::size_t window_work = 0;
};

// The window form of a kernel that works every window of `lookback` bars
// afresh, `passes` times over it.
inline AppendForm fresh_window_form(std::size_t lookback, std::size_t passes = 1) noexcept {
  std::size_t work = 0;
  if (__builtin_mul_overflow(passes, lookback, &work)) work = static_cast<std::size_t>(-1);
  return AppendForm{.lookback = lookback, .bar_work = work, .window_work = work};
}

struct AppendEntry;

// The bar-ordered path's resumed results for one context, at its current bar:
// the top-level context's, or one scope's of a calc call (a calc call's scopes
// are built afresh whenever the bar's cache is emptied; what they resume stays
// with the call site).
class AppendSeries {
 public:
  AppendSeries();
  ~AppendSeries();
  AppendSeries(const AppendSeries&) = delete;
  AppendSeries& operator=(const AppendSeries&) = delete;

  // The bar the statements are evaluated at; cells before it are final.
  std::int64_t bar() const noexcept { return root_->bar_; }
  void set_bar(std::int64_t bar) noexcept { root_->bar_ = bar; }
  // Cells the resumed results hold, counted against the builtin cache limit
  // (calc scopes' included); `add_cells` counts more.
  std::int64_t cells() const noexcept;
  void add_cells(std::int64_t cells) noexcept { cells_ += cells; }

  std::uint64_t generation() const noexcept { return generation_; }
  // Whether `node` may be evaluated at any bar up to the current one with the
  // value the whole-series path would give it there (memoised per node).
  bool resumable(const ExprPtr& node, EvalContext& ctx);
  std::unordered_map<CacheKey, std::unique_ptr<AppendEntry>, CacheKeyHash>& entries() noexcept { return entries_; }
  // The resumed results of scope `index` of the calc call keyed `site`.
  std::shared_ptr<AppendSeries> scope_series(const CacheKey& site, std::size_t index);
  // A result over the chart candles alone that the run cache would keep: the
  // candles do not change within the stage, so it is worked once for the
  // stage instead of once per bar.
  const CacheEntry& candle_result(EvalContext& ctx, const CacheKey& key, std::int64_t cells,
                                  FunctionRef<CacheEntry()> compute);

 private:
  struct ScopeKey {
    CacheKey site;
    std::size_t index;
    friend bool operator==(const ScopeKey&, const ScopeKey&) = default;
  };
  struct ScopeKeyHash {
    std::size_t operator()(const ScopeKey& k) const noexcept { return k.site.hash() * 31 + k.index; }
  };

  bool resumable_call(const ExprCall& call, EvalContext& ctx);
  bool resumable_function(const OxleFunction& fn, EvalContext& ctx);

  AppendSeries* root_;
  std::int64_t bar_ = 0;
  std::int64_t cells_ = 0;
  std::uint64_t generation_;
  std::unordered_map<const ExprNode*, bool> resumable_;
  std::unordered_map<const OxleFunction*, bool> functions_;
  std::unordered_map<CacheKey, std::unique_ptr<AppendEntry>, CacheKeyHash> entries_;
  std::unordered_map<ScopeKey, std::shared_ptr<AppendSeries>, ScopeKeyHash> scopes_;
  ResultCache candle_results_;
};

// A call's result over the chart candles alone, kept in the run cache, or on
// the bar-ordered path for the stage.
template <class Compute>
const CacheEntry& candle_series(const CallFrame& frame, const SeriesRequest& request, Compute&& compute) {
  if (AppendSeries* app = frame.ctx().append.get()) {
    return app->candle_result(frame.ctx(), series_request_key(frame, request), request.cells, compute);
  }
  return cached_series(frame, request, std::forward<Compute>(compute));
}

// The value at the frame's bar of a one-output series call over the argument
// positions `request.series_args`: resumed (`form`) when the context resumes
// and the sources allow it, else the whole-series result of `fill` cached as
// the request says. The output is tagged `kind`.
const Column& series_call_column(const CallFrame& frame, const SeriesRequest& request, ColumnKind kind,
                                 const SeriesFill& fill, const AppendForm& form);
inline Value series_call_value(const CallFrame& frame, const SeriesRequest& request, ColumnKind kind,
                               const SeriesFill& fill, const AppendForm& form) {
  return frame.column_result(series_call_column(frame, request, kind, fill, form), request.series_args);
}
// The same for a call whose lines (one per entry of `kinds`, tagged so) are
// computed together.
const ColumnGroup& series_call_group(const CallFrame& frame, const SeriesRequest& request,
                                     std::span<const ColumnKind> kinds,
                                     const GroupFill& fill, const AppendForm& form);

// A window-form call over one source with one period kernel.
Value window_period_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                          double period, PeriodKernel kernel, const AppendForm& form,
                          ColumnKind kind = ColumnKind::Number);

// A stepped-form call over one source: `kernel` fills the whole series, `State`
// (made by `make_state(n)`) resumes it.
template <class MakeState>
Value stepped_period_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                           std::span<const double> scalars, const SeriesFill& fill, MakeState make_state,
                           ColumnKind kind = ColumnKind::Number) {
  const std::size_t n = series_length(frame.ctx());
  const auto make = [&]() -> std::unique_ptr<AppendKernel> {
    return std::make_unique<StateKernel<decltype(make_state(n))>>(make_state(n));
  };
  return series_call_value(frame, one_source_request(frame, tag, choice, source, scalars), kind, fill,
                           AppendForm{.make = make});
}

// A stepped-form call of a period kernel over one source: `Kernel` fills the
// whole series, the state `make_state(period, n)` resumes it.
template <PeriodKernel Kernel, class MakeState>
Value stepped_kernel_value(const CallFrame& frame, std::string_view tag, CacheChoice choice, std::size_t source,
                           double period, MakeState make_state, ColumnKind kind = ColumnKind::Number) {
  const double scalars[] = {period};
  const auto fill = [&](SourceViews sources, std::size_t, ColumnOut out) { Kernel(sources[0], period, out); };
  return stepped_period_value(frame, tag, choice, source, scalars, fill,
                              [&](std::size_t n) { return make_state(period, n); }, kind);
}

}  // namespace vexlo::oxle

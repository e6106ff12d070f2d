#pragma once
// The evaluation context: the state of one evaluation of one candle set.
//
// The parsed program stays immutable during a run; the context holds what the
// run itself owns: the named columns, the inputs, the lazily evaluated local
// names of calc bodies, the result caches, the broker runtime state a bar-by-bar
// caller supplies, and the run's one step budget. It is a plain mutable record:
// builders of contexts and bar-by-bar callers set its fields directly.
//
// Sharing: fields held by shared_ptr are shared with the caller or with child
// contexts exactly where the child builders below say so; everything else is the
// context's own. A child allocates only what it uses (its own caches start as
// empty containers, which allocate nothing).
//
// Threads: a context, its caches and its budget belong to the one thread that
// runs the evaluation; nothing here is locked. A context is neither copied nor
// moved (children and bindings point at their parents).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "oxle/core/budget.h"
#include "oxle/core/nodes.h"
#include "oxle/core/run_profile.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/cache_keys.h"
#include "oxle/eval/core/column.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

class AppendSeries;
class EvalContext;
class ExprPlanStore;
class PlanStates;
class ReferenceHeap;
struct CalcScopeChain;
struct ContextEnvelope;  // both in oxle/eval/contexts/data_context.h
struct SessionCalendar;

using InputTable = NameTable<Value>;
using ContextPtr = std::shared_ptr<const ContextEnvelope>;
// Declared data streams by name: their normalised context envelopes.
using DataContextTable = NameTable<ContextPtr>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// What the result caches hold: a runtime value, a column or a group of columns
// computed together. Keys name their kind in their first element
// ("series", "vwap", "true_range", "heikin_ashi", "htf", ...), so kinds never
// collide.
using CacheEntry = std::variant<Value, Column, ColumnGroup>;
using ResultCache = std::unordered_map<CacheKey, CacheEntry, CacheKeyHash>;

// A lazily evaluated local name of a calc body: `expr` evaluated in `scope` (the
// context the binding was made for when null); with `item`, that component of the
// tuple value it yields. The scope outlives every context holding the binding.
struct Binding {
  ExprPtr expr{};
  EvalContext* scope = nullptr;
  std::optional<std::size_t> item{};
};
using BindingTable = NameTable<Binding>;

// The expression evaluator proper: the value of `node` at bar `idx` in `ctx`.
// Contexts call it through their `evaluator` field, which builders copy into
// children; a new root context takes evaluate_expression (oxle/eval/core/evaluator.h).
using ExprEvalFn = Value (*)(const ExprPtr& node, std::int64_t idx, EvalContext& ctx);

// The clock of a nested higher-timeframe context: another stream's or
// timeframe's columns and what goes with them.
struct NestedClock {
  std::shared_ptr<SeriesTable> series{};
  std::optional<std::int64_t> timeframe_ms{};
  std::shared_ptr<const SessionCalendar> htf_calendar{};
  std::shared_ptr<DataContextTable> data_contexts{};
  // Null when every bar is known (published).
  std::shared_ptr<const std::vector<std::uint8_t>> publication_mask{};
};

// A root context for callers that hold finished columns: stream names from the
// "<stream>.<candle field>" columns and the keys of `data_contexts`; under
// "causal-1" the bar resolution of the "time" column.
EvalContext build_eval_context(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> inputs,
                               const Value& script_version = Value("1"), std::string semantics = "legacy-1",
                               std::shared_ptr<DataContextTable> data_contexts = nullptr);

class EvalContext final {
 public:
  // A root context over `series` and `inputs` (both held, not copied; null means
  // an empty table). `script_version` is its text form, or "1" when it is null,
  // false, zero or empty. `length` is the length of the first column inserted.
  EvalContext(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> inputs,
              const Value& script_version = Value("1"), std::string semantics = "legacy-1");
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;
  ~EvalContext();

  // The context of a calc-function call made from `caller`: the caller's series,
  // a copy of its inputs and bindings, its caches of stable results, budget,
  // functions and clock state shared; its own empty `cache`; the local names of
  // the caller plus `params` and `body_names`; depth + 1; runtime state read
  // from the caller's owner.
  static EvalContext function_child(EvalContext& caller, std::span<const std::string> params,
                                    std::span<const std::string> body_names);
  // A context on another clock: its own columns and caches, the parent's inputs,
  // versions, budget, functions and stream names; nested one level deeper.
  static EvalContext htf_child(EvalContext& parent, NestedClock clock);
  // A loop or iteration body: no columns, `inputs` as its names, the parent's
  // versions, functions and budget; `raise_depth` counts it as a call.
  static EvalContext loop_child(EvalContext& parent, std::shared_ptr<InputTable> inputs, bool raise_depth);
  // The panel renderer's copy of a finished context: same fields, a copy of the
  // series table, empty caches, no runtime owner, runtime index -1 with
  // `frames` as the history, and a fresh budget for its bar count.
  static EvalContext panel_copy(const EvalContext& finished,
                                std::unordered_map<std::int64_t, Value> frames = {});

  // The value of `name` at bar `idx`: a binding (evaluated afresh on every
  // read), else an input (whatever `idx`), else the column's entry (missing
  // before bar 0 and past the column's own end), else missing.
  Value get(std::string_view name, std::int64_t idx);
  // The broker runtime state of bar `index` read from the owner (the runtime
  // owner, or this context): its `key` entry, or `default_value` when the state
  // or the key is absent. Never charges, never raises.
  Value get_runtime(std::string_view key, const Value& default_value, std::int64_t index) const;
  // The column of exactly that name, or nullptr.
  const Column* find_column(std::string_view name) const noexcept;

  // ("series", expression key) of `node`, built once per node for the run.
  const CacheKey& series_key(const ExprPtr& node);
  // The interned expression key of `node` (the run's key table).
  const CacheKey& expr_key(const ExprPtr& node);

  // What the stability rules read (_expr_is_stable). caches() holds only the
  // stability memo and the key table; results live in cache / stable_cache
  // below, reached through _cache_get / _cache_set.
  EvalCaches& caches() { return stability_; }
  // Parameters and body names of the calc-function calls being evaluated.
  bool is_local_param(std::string_view name) const;
  bool has_input(std::string_view name) const;
  // Series whose values do not depend on the runtime state.
  bool is_stable_series_name(std::string_view name) const;
  // The calc function stored under exactly `name`, or nullptr.
  const OxleFunction* find_function(std::string_view name) const;

  // ---- The record ----------------------------------------------------------
  std::shared_ptr<SeriesTable> series;
  std::shared_ptr<InputTable> inputs;
  ResultCache cache;  // emptied by bar-by-bar callers before each bar, through clear_run_cache
  std::uint64_t cache_generation = 0;  // counts clear_run_cache calls
  // The scope chains of the calc calls made in this context, by call site, for
  // the whole run (calc_call.cpp): their scopes' caches are emptied when this
  // context's cache is, but the chains are never built again.
  std::unordered_map<CacheKey, std::shared_ptr<CalcScopeChain>, CacheKeyHash> calc_chains;
  std::shared_ptr<ResultCache> stable_cache;          // results of stable expressions
  std::shared_ptr<ResultCache> requested_data_cache;  // requested-context results
  std::unordered_map<CacheKey, ExprPtr, CacheKeyHash> htf_expression_cache;
  std::shared_ptr<std::unordered_map<const OxleFunction*, bool>> function_loop_cache;
  std::shared_ptr<NameSet> stable_series_names;  // columns independent of the runtime state
  std::shared_ptr<const OxleFunctionMap> functions;
  std::int64_t _call_depth = 0;
  ScriptVersionText script_version;
  SemanticsText semantics;
  std::optional<std::int64_t> timeframe_ms;
  Value runtime_state;  // null: none
  std::optional<std::int64_t> runtime_index;
  std::unordered_map<std::int64_t, Value> runtime_history;
  EvalContext* runtime_owner = nullptr;  // null: this context
  std::shared_ptr<ReferenceHeap> reference_heap;
  bool reference_profile = false;
  bool htf_nested = false;
  std::int64_t htf_depth = 0;
  std::shared_ptr<const SessionCalendar> htf_calendar;  // null: no sessions
  std::shared_ptr<DataContextTable> data_contexts;
  std::shared_ptr<NameSet> data_stream_names;
  Column observed_at;
  std::shared_ptr<const std::vector<std::uint8_t>> publication_mask;  // non-zero: published
  NameSet local_params;
  BindingTable bindings;
  std::int64_t length = 0;
  std::shared_ptr<EvalBudget> budget;
  ExprEvalFn evaluator = nullptr;
  // The evaluator's resolved plans (oxle/eval/core/plan.h), immutable and
  // shared: children start with their parent's store and keep it while they
  // plan as it does (same functions, script version and reference profile).
  std::shared_ptr<ExprPlanStore> plans;
  // This context's own run state of those plans (identifier resolutions, held
  // series results, calc call sites); made on first evaluation.
  std::unique_ptr<PlanStates> plan_states;
  // Set while the bar-ordered path resumes series results (append_series.h);
  // children never take it over.
  std::shared_ptr<AppendSeries> append;

 private:
  struct FunctionChildTag {};
  struct HtfChildTag {};
  struct LoopChildTag {};
  struct PanelCopyTag {};
  struct BuildTag {};
  struct SeriesKeyMemo;

  friend EvalContext build_eval_context(std::shared_ptr<SeriesTable>, std::shared_ptr<InputTable>, const Value&,
                                        std::string, std::shared_ptr<DataContextTable>);
  EvalContext(BuildTag, std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> inputs,
              const Value& script_version, std::string semantics, std::shared_ptr<DataContextTable> data_contexts);

  EvalContext(FunctionChildTag, EvalContext& caller, std::span<const std::string> params,
              std::span<const std::string> body_names);
  EvalContext(HtfChildTag, EvalContext& parent, NestedClock clock);
  EvalContext(LoopChildTag, EvalContext& parent, std::shared_ptr<InputTable> inputs, bool raise_depth);
  EvalContext(PanelCopyTag, const EvalContext& finished, std::unordered_map<std::int64_t, Value> frames);

  EvalCaches stability_;  // only expr_stability_cache (own) and expr_keys (shared)
  std::shared_ptr<SeriesKeyMemo> series_keys_;
};

// The result cached under `key`: the context's own cache first, then the stable
// cache; nullptr when neither holds it. The pointer stays valid until that entry
// is replaced or its cache cleared.
const CacheEntry* _cache_get(EvalContext& ctx, const CacheKey& key);
// Empties the context's run cache (what a bar-by-bar caller does before each
// bar, and a reference write); the scopes of its calc chains follow when next used.
void clear_run_cache(EvalContext& ctx) noexcept;
// Stores `entry` in the stable cache when `stable`, else in the context's own
// cache, and returns the stored entry.
const CacheEntry& _cache_set(EvalContext& ctx, const CacheKey& key, CacheEntry entry, bool stable = false);

// The context's bar count as a column length.
inline std::size_t series_length(const EvalContext& ctx) noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(ctx.length, 0));
}

}  // namespace vexlo::oxle

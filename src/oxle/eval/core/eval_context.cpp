/*
 * Builds the contexts in which expressions are evaluated and answers their lookups: names, runtime
 * state, cache keys and cached results. A root context fills in every table it was not given. A
 * derived context takes some tables of its source by pointer, copies others and starts the rest
 * afresh, and that choice decides which writes, cached results and charges pass between the two.
 * Reading a name can call the evaluator, which may come back here for further names. Cached
 * results live either in the run cache, which clear_run_cache empties, or in the stable cache,
 * which it leaves alone.
 */
#include "oxle/eval/core/eval_context.h"

#include <array>
#include <utility>

#include "oxle/core/coercions.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/core/zoned_time.h"
#include "oxle/syntax/param_parser.h"
#include "oxle/values/reference_heap.h"

namespace vexlo::oxle {

namespace {


// The truth test of the script version argument: null, false, zero and empty
// text give "1".
std::string version_text(const Value& version) {
  if (version.is_null()) return "1";
  if (const bool* b = version.if_bool()) return *b ? value_text_form(version) : "1";
  if (const std::int64_t* i = version.if_int()) return *i != 0 ? value_text_form(version) : "1";
  // NaN differs from 0.0, so it counts as true here and is rendered by value_text_form.
  if (const double* d = version.if_double()) return *d != 0.0 ? value_text_form(version) : "1";
  if (const std::string* t = version.if_text()) return t->empty() ? "1" : *t;
  // Kinds without a test above are rendered even when they hold nothing, so an empty list or map
  // does not give "1".
  return value_text_form(version);
}

// A snapshot of the column names at this moment: a column added to the table later is not in the
// set, which is how is_stable_series_name tells the two apart.
std::shared_ptr<NameSet> names_of(const SeriesTable& series) {
  auto names = std::make_shared<NameSet>();
  for (const auto& [name, column] : series) names->insert(name);
  return names;
}

// The bar count is the size of the first column alone; the other columns are not compared with it.
// A table without columns gives 0 bars.
std::int64_t first_length(const SeriesTable& series) {
  return series.empty() ? 0 : static_cast<std::int64_t>(series.entries().front().second.size());
}

// The components of a binding's value: a tuple value's "values" (none when it
// has none), else the value itself.
Value component(const Value& value, std::size_t item) {
  // A tuple holding (5, 7) gives 7 for item 1 and null for item 2. A plain 5 gives 5 for item 0
  // and null for any other item, so a destructured binding reads null where the value has too few
  // parts.
  if (const ValueMap* map = value.if_map()) {
    const Value* tag = map->find("_tuple");
    if (tag != nullptr && _to_bool(*tag)) {
      const Value* values = map->find("values");
      const ValueList* items = values != nullptr ? values->if_list() : nullptr;
      if (items == nullptr || item >= items->size()) return Value();
      return (*items)[item];
    }
  }
  return item == 0 ? value : Value();
}

// An empty stability memo over the key table of `from` (built without a table
// of its own).
EvalCaches sharing_keys(const EvalCaches& from) {
  // With the key table in common, a node keeps one key in both contexts and results cached by one
  // can be found by the other. The stability results start empty, as a child may have further
  // local names.
  return EvalCaches{.expr_stability_cache = {}, .expr_keys = from.expr_keys};
}

constexpr std::array<std::string_view, 6> CANDLE_FIELDS = {"time", "open", "high", "low", "close", "volume"};

}  // namespace

// Series keys by node, each node held so that its address stays its own.
struct EvalContext::SeriesKeyMemo {
  std::unordered_map<const ExprNode*, std::pair<ExprPtr, CacheKey>> keys;
};

// Members are initialised in their declaration order, not in the order written here: series has to
// be declared before stable_series_names and length, which read it, and length before budget.
// Those initialisers use the member, not the parameter, since the parameter may be null and has
// been moved from.
EvalContext::EvalContext(std::shared_ptr<SeriesTable> series_table, std::shared_ptr<InputTable> input_table,
                         const Value& version, std::string semantics_text)
    : series(series_table ? std::move(series_table) : std::make_shared<SeriesTable>()),
      inputs(input_table ? std::move(input_table) : std::make_shared<InputTable>()),
      stable_cache(std::make_shared<ResultCache>()),
      requested_data_cache(std::make_shared<ResultCache>()),
      function_loop_cache(std::make_shared<std::unordered_map<const OxleFunction*, bool>>()),
      stable_series_names(names_of(*series)),
      functions(std::make_shared<const OxleFunctionMap>()),
      script_version(version_text(version)),
      semantics(std::move(semantics_text)),
      data_contexts(std::make_shared<DataContextTable>()),
      data_stream_names(std::make_shared<NameSet>()),
      length(first_length(*series)),
      budget(std::make_shared<EvalBudget>(length)),
      evaluator(&evaluate_expression),
      series_keys_(std::make_shared<SeriesKeyMemo>()) {}

// The inputs are copied, so a value the call puts there does not reach the caller, while series,
// stable cache and budget are the caller's own: charges in the call count against the same budget.
// The caller's run cache is not taken over. runtime_owner is passed on from the outermost caller,
// so calls nested three deep still find the runtime state in one step; that context must outlive
// its children.
EvalContext::EvalContext(FunctionChildTag, EvalContext& caller, std::span<const std::string> params,
                         std::span<const std::string> body_names)
    : series(caller.series),
      inputs(std::make_shared<InputTable>(*caller.inputs)),
      stable_cache(caller.stable_cache),
      requested_data_cache(caller.requested_data_cache),
      function_loop_cache(caller.function_loop_cache),
      stable_series_names(caller.stable_series_names),
      functions(caller.functions),
      _call_depth(caller._call_depth + 1),
      script_version(caller.script_version),
      semantics(caller.semantics),
      timeframe_ms(caller.timeframe_ms),
      runtime_owner(caller.runtime_owner != nullptr ? caller.runtime_owner : &caller),
      reference_heap(caller.reference_heap),
      reference_profile(caller.reference_profile),
      htf_nested(caller.htf_nested),
      htf_depth(caller.htf_depth),
      htf_calendar(caller.htf_calendar),
      data_contexts(caller.data_contexts),
      data_stream_names(caller.data_stream_names),
      observed_at(caller.observed_at),
      publication_mask(caller.publication_mask),
      local_params(caller.local_params),
      bindings(caller.bindings),
      length(caller.length),
      budget(caller.budget),
      evaluator(caller.evaluator),
      plans(caller.plans),
      stability_(sharing_keys(caller.stability_)),
      series_keys_(caller.series_keys_) {
  // Added to the names copied from the caller, so inside nested calls the outer calls' local names
  // still count as local.
  local_params.insert(params.begin(), params.end());
  local_params.insert(body_names.begin(), body_names.end());
}

// The nested clock brings its own columns, so the same expression key would stand for different
// values here: the result caches and the series key memo start empty instead of being shared.
// Inputs, functions, plans and budget stay the parent's. Bindings, local names and the runtime
// owner are not carried over, so names resolve only against the inputs and the nested columns, and
// get_runtime looks at this context alone.
EvalContext::EvalContext(HtfChildTag, EvalContext& parent, NestedClock clock)
    : series(clock.series ? std::move(clock.series) : std::make_shared<SeriesTable>()),
      inputs(parent.inputs),
      stable_cache(std::make_shared<ResultCache>()),
      requested_data_cache(std::make_shared<ResultCache>()),
      function_loop_cache(std::make_shared<std::unordered_map<const OxleFunction*, bool>>()),
      stable_series_names(names_of(*series)),
      functions(parent.functions),
      script_version(parent.script_version),
      semantics(parent.semantics),
      timeframe_ms(clock.timeframe_ms),
      htf_nested(true),
      htf_depth(parent.htf_depth + 1),
      htf_calendar(std::move(clock.htf_calendar)),
      data_contexts(clock.data_contexts ? std::move(clock.data_contexts) : std::make_shared<DataContextTable>()),
      data_stream_names(parent.data_stream_names),
      publication_mask(std::move(clock.publication_mask)),
      length(first_length(*series)),
      budget(parent.budget),
      evaluator(parent.evaluator),
      plans(parent.plans),
      series_keys_(std::make_shared<SeriesKeyMemo>()) {}

// A context without columns: names resolve through the given input table, which is held and not
// copied, so later writes by its owner are seen here. Caches are fresh, but the budget is the
// parent's, so the work of the loop is charged there. With raise_depth a parent at depth 2 gives a
// child at depth 3, otherwise the child stays at 2.
EvalContext::EvalContext(LoopChildTag, EvalContext& parent, std::shared_ptr<InputTable> input_table,
                         bool raise_depth)
    : series(std::make_shared<SeriesTable>()),
      inputs(input_table ? std::move(input_table) : std::make_shared<InputTable>()),
      stable_cache(std::make_shared<ResultCache>()),
      requested_data_cache(std::make_shared<ResultCache>()),
      function_loop_cache(std::make_shared<std::unordered_map<const OxleFunction*, bool>>()),
      stable_series_names(std::make_shared<NameSet>()),
      functions(parent.functions),
      _call_depth(parent._call_depth + (raise_depth ? 1 : 0)),
      script_version(parent.script_version),
      semantics(parent.semantics),
      data_contexts(std::make_shared<DataContextTable>()),
      data_stream_names(std::make_shared<NameSet>()),
      budget(parent.budget),
      evaluator(parent.evaluator),
      plans(parent.plans),
      series_keys_(std::make_shared<SeriesKeyMemo>()) {}

// The series table is copied, so columns added while working on the copy do not appear in the
// finished context, and the fresh budget leaves the finished one's charges alone. runtime_index is
// -1, which no real bar matches, so get_runtime takes the state of every bar from the given frames
// and not from the empty runtime_state. No runtime owner is set, since an owner would be asked in
// place of these frames.
EvalContext::EvalContext(PanelCopyTag, const EvalContext& finished, std::unordered_map<std::int64_t, Value> frames)
    : series(std::make_shared<SeriesTable>(*finished.series)),
      inputs(finished.inputs),
      stable_cache(std::make_shared<ResultCache>()),
      requested_data_cache(std::make_shared<ResultCache>()),
      function_loop_cache(finished.function_loop_cache),
      stable_series_names(finished.stable_series_names),
      functions(finished.functions),
      _call_depth(finished._call_depth),
      script_version(finished.script_version),
      semantics(finished.semantics),
      timeframe_ms(finished.timeframe_ms),
      runtime_index(-1),
      runtime_history(std::move(frames)),
      reference_heap(finished.reference_heap),
      reference_profile(finished.reference_profile),
      htf_nested(finished.htf_nested),
      htf_depth(finished.htf_depth),
      htf_calendar(finished.htf_calendar),
      data_contexts(finished.data_contexts),
      data_stream_names(finished.data_stream_names),
      observed_at(finished.observed_at),
      publication_mask(finished.publication_mask),
      local_params(finished.local_params),
      bindings(finished.bindings),
      length(finished.length),
      budget(std::make_shared<EvalBudget>(finished.length)),
      evaluator(finished.evaluator),
      plans(finished.plans),
      stability_(sharing_keys(finished.stability_)),
      series_keys_(finished.series_keys_) {}

EvalContext::~EvalContext() = default;

EvalContext EvalContext::function_child(EvalContext& caller, std::span<const std::string> params,
                                        std::span<const std::string> body_names) {
  // Returned without a named local, so the context is constructed directly in the caller's object
  // and is not moved; addresses of a context, such as runtime_owner, rely on it staying in place.
  return EvalContext(FunctionChildTag{}, caller, params, body_names);
}

EvalContext EvalContext::htf_child(EvalContext& parent, NestedClock clock) {
  return EvalContext(HtfChildTag{}, parent, std::move(clock));
}

EvalContext EvalContext::loop_child(EvalContext& parent, std::shared_ptr<InputTable> input_table, bool raise_depth) {
  return EvalContext(LoopChildTag{}, parent, std::move(input_table), raise_depth);
}

EvalContext EvalContext::panel_copy(const EvalContext& finished, std::unordered_map<std::int64_t, Value> frames) {
  return EvalContext(PanelCopyTag{}, finished, std::move(frames));
}

// A binding hides an input of the same name, and an input hides a column. An input gives the same
// value at every bar, whatever idx is; an unknown name gives null and raises nothing.
Value EvalContext::get(std::string_view name, std::int64_t idx) {
  if (const Binding* binding = bindings.find(name)) {
    // Copied out: evaluating the binding may add bindings to this context.
    const ExprPtr expr = binding->expr;
    const std::optional<std::size_t> item = binding->item;
    // The expression is evaluated where it was bound, so its names mean what they meant there even
    // if this context has others of the same name. No scope means this context.
    EvalContext& scope = binding->scope != nullptr ? *binding->scope : *this;
    Value value = _eval_expr(expr, idx, scope);
    if (!item) return value;
    return component(value, *item);
  }
  if (const Value* input = inputs->find(name)) return *input;
  if (const Column* column = series->find(name)) return column->at(idx);
  return Value();
}

// State is read from the owner, so a function body sees the runtime of the script that called it.
// A bar without state, a state that is not a map and an absent key all give the default; a key
// that is present with a null value gives null.
Value EvalContext::get_runtime(std::string_view key, const Value& default_value, std::int64_t index) const {
  const EvalContext& owner = runtime_owner != nullptr ? *runtime_owner : *this;
  const Value* state = nullptr;
  // The bar in progress is looked up first, so its live state wins over a history entry for the
  // same index.
  if (owner.runtime_index && *owner.runtime_index == index) {
    state = &owner.runtime_state;
  } else if (const auto it = owner.runtime_history.find(index); it != owner.runtime_history.end()) {
    state = &it->second;
  }
  const ValueMap* map = state != nullptr ? state->if_map() : nullptr;
  if (map == nullptr) return default_value;
  const Value* found = map->find(key);
  return found != nullptr ? *found : default_value;
}

const Column* EvalContext::find_column(std::string_view name) const noexcept { return series->find(name); }

const CacheKey& EvalContext::expr_key(const ExprPtr& node) { return stability_.expr_keys->key_of(node); }

// The reference points into a node-based map, so it stays valid while further keys are added.
// Function children and panel copies share the memo and reuse the keys.
const CacheKey& EvalContext::series_key(const ExprPtr& node) {
  auto& keys = series_keys_->keys;
  if (const auto it = keys.find(node.get()); it != keys.end()) return it->second.second;
  // The "series" prefix keeps this key apart from expr_key of the same node, so a whole series and
  // a single result can be cached side by side.
  CacheKey key = CacheKey::Builder().text("series").key(expr_key(node)).build();
  // The node is stored next to its key: if it were freed, another node could be allocated at the
  // same address and would be given this key.
  return keys.emplace(node.get(), std::make_pair(node, std::move(key))).first->second.second;
}

bool EvalContext::is_local_param(std::string_view name) const { return local_params.contains(name); }
bool EvalContext::has_input(std::string_view name) const { return inputs->contains(name); }
bool EvalContext::is_stable_series_name(std::string_view name) const {
  return stable_series_names && stable_series_names->contains(name);
}
const OxleFunction* EvalContext::find_function(std::string_view name) const {
  // Qualified because the member function of the same name hides the free one inside this class.
  return functions ? oxle::find_function(*functions, name) : nullptr;
}

// The run cache is asked first, so its entry hides a stable one under the same key. The pointer
// refers to the entry inside the cache: do not hold it across clear_run_cache.
const CacheEntry* _cache_get(EvalContext& ctx, const CacheKey& key) {
  if (const auto it = ctx.cache.find(key); it != ctx.cache.end()) return &it->second;
  if (const auto it = ctx.stable_cache->find(key); it != ctx.stable_cache->end()) return &it->second;
  return nullptr;
}

// An entry already under the key is replaced. Pass stable only for a result that holds beyond the
// current run: it survives clear_run_cache and is visible to every context sharing the stable
// cache, such as function children.
const CacheEntry& _cache_set(EvalContext& ctx, const CacheKey& key, CacheEntry entry, bool stable) {
  ResultCache& target = stable ? *ctx.stable_cache : ctx.cache;
  return target.insert_or_assign(key, std::move(entry)).first->second;
}

// The delegated constructor finishes first, so the body can rely on series and data_contexts being
// set.
EvalContext::EvalContext(BuildTag, std::shared_ptr<SeriesTable> series_table, std::shared_ptr<InputTable> input_table,
                         const Value& version, std::string semantics_text,
                         std::shared_ptr<DataContextTable> declared)
    : EvalContext(std::move(series_table), std::move(input_table), version, std::move(semantics_text)) {
  // An empty declared table is treated like none, and the fresh one stays.
  if (declared && !declared->empty()) data_contexts = std::move(declared);
  for (const auto& [name, column] : *series) {
    // The last dot splits the name, so a stream name may hold dots itself: "A.B.close" gives the
    // stream "A.B". A plain "close" has no stream and is skipped, and so is "A.rsi", whose field
    // is not a candle field.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view field = std::string_view(name).substr(dot + 1);
    for (const std::string_view candle : CANDLE_FIELDS) {
      if (field == candle) {
        data_stream_names->insert(name.substr(0, dot));
        break;
      }
    }
  }
  // Declared contexts count as streams even when no column carries their name.
  for (const auto& [name, envelope] : *data_contexts) data_stream_names->insert(name);
  // The bar spacing is derived from the times only under causal semantics; otherwise timeframe_ms
  // keeps its initial value. Without a "time" column the helper is given an empty one.
  if (semantics == Semantics::Causal) {
    const Column* times = find_column("time");
    timeframe_ms = _resolution_ms_from_times(times != nullptr ? *times : Column());
  }
}

EvalContext build_eval_context(std::shared_ptr<SeriesTable> series, std::shared_ptr<InputTable> inputs,
                               const Value& script_version, std::string semantics,
                               std::shared_ptr<DataContextTable> data_contexts) {
  return EvalContext(EvalContext::BuildTag{}, std::move(series), std::move(inputs), script_version,
                     std::move(semantics), std::move(data_contexts));
}

void clear_run_cache(EvalContext& ctx) noexcept {
  // An emptied map keeps its buckets, and clear() wipes them all: a cache
  // that grew once would be wiped at every bar though it holds nothing.
  if (!ctx.cache.empty()) ctx.cache.clear();
  // Raised even when there was nothing to clear, so a generation number noted before this call no
  // longer matches after it.
  ++ctx.cache_generation;
}

}  // namespace vexlo::oxle

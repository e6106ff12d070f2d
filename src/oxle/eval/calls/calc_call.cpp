#include "oxle/eval/calls/calc_call.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oxle/builtins/call_binding.h"
#include "oxle/core/errors.h"
#include "oxle/eval/calls/loop_eval.h"
#include "oxle/eval/core/append_series.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"
#include "oxle/values/typed_values.h"

namespace vexlo::oxle {

// What a call site resolves once: the function, the bound arguments, the
// labels of its checks and the key of its scope chain.
struct CalcSite {
  const OxleFunction* fn = nullptr;
  std::optional<std::string> bind_error;
  std::vector<ExprPtr> bound;       // per parameter; null where unsupplied
  std::vector<ExprPtr> scope_args;  // what S0 binds per parameter (array parameters checked at each read)
  std::vector<std::string> param_labels;
  std::vector<std::string> body_names;
  std::string return_label;
  bool loop = false;
  CacheKey key;
};

namespace {

const ExprPtr& null_literal() {
  static const ExprPtr node = make_expr(ExprNull{});
  return node;
}

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The parameter's declared type: the one at the first position of its name.
std::optional<std::string_view> declared_type(const OxleFunction& fn, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    if (fn.params[i] == fn.params[index]) return fn.param_type(i);
  }
  return fn.param_type(index);
}

// An array argument is read through a check of its type made nullable.
ExprPtr checked_array_arg(const ExprPtr& arg, std::string_view type, const std::string& label) {
  std::string nullable(type);
  if (nullable.empty() || nullable.back() != '?') nullable.push_back('?');
  return make_expr(ExprCall{.name = "$htf.checked",
                            .args = {ExprCallArg{.expr = arg},
                                     ExprCallArg{.expr = make_expr(ExprString{.value = std::move(nullable)})},
                                     ExprCallArg{.expr = make_expr(ExprString{.value = label})}}});
}

bool function_has_loop(EvalContext& ctx, const OxleFunction& fn) {
  auto& memo = *ctx.function_loop_cache;
  if (const auto it = memo.find(&fn); it != memo.end()) return it->second;
  const bool loop = contains_loop(fn);
  memo.emplace(&fn, loop);
  return loop;
}

std::shared_ptr<CalcSite> make_site(const CallFrame& frame, const OxleFunction& fn) {
  EvalContext& ctx = frame.ctx();
  const ExprCall& call = frame.node();
  auto site = std::make_shared<CalcSite>();
  site->fn = &fn;
  site->bound.assign(fn.params.size(), ExprPtr());
  try {
    BoundCallArgs bound = _bind_call_args(call, fn.params, call.name, false);
    for (std::size_t i = 0; i < bound.bound.size() && i < site->bound.size(); ++i) {
      site->bound[i] = std::move(bound.bound[i].second);
    }
  } catch (const OxleError& e) {
    site->bind_error = e.message();
  }
  site->param_labels.reserve(fn.params.size());
  site->scope_args.reserve(fn.params.size());
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    site->param_labels.push_back(call.name + " " + fn.params[i]);
    const ExprPtr& arg = site->bound[i];
    const std::optional<std::string_view> type = arg ? declared_type(fn, i) : std::nullopt;
    const bool array = type && type->find("array<") != std::string_view::npos;
    site->scope_args.push_back(array ? checked_array_arg(arg, *type, site->param_labels.back()) : arg);
  }
  for (const OxleAssignment& statement : fn.body) {
    site->body_names.insert(site->body_names.end(), statement.names.begin(), statement.names.end());
  }
  site->return_label = call.name + " return";
  site->loop = function_has_loop(ctx, fn);
  site->key = CacheKey::Builder().text("calc-scope").key(ctx.expr_key(frame.call().source)).build();
  return site;
}

const CalcSite& calc_call_site_of(const CallFrame& frame) {
  EvalContext& ctx = frame.ctx();
  // Per context and store, and a store is made for one function table.
  std::shared_ptr<CalcSite>& site = frame.state().calc_site;
  if (site) [[likely]] return *site;
  const ExprCall& call = frame.node();
  const OxleFunction* fn = ctx.find_function(call.name);
  if (fn == nullptr) fn = ctx.find_function(frame.name());
  if (fn == nullptr) throw OxleError("Unknown function: " + call.name);
  site = make_site(frame, *fn);
  return *site;
}

// Scope `index` of the site's chain. On the bar-ordered path it resumes what
// the same scope of the site resumed at earlier bars.
std::unique_ptr<EvalContext> new_scope(EvalContext& ctx, const CalcSite& site, std::size_t index) {
  auto scope = std::unique_ptr<EvalContext>(
      new EvalContext(EvalContext::function_child(ctx, site.fn->params, site.body_names)));
  if (ctx.append) scope->append = ctx.append->scope_series(site.key, index);
  return scope;
}

std::shared_ptr<CalcScopeChain> build_chain(EvalContext& ctx, const CalcSite& site) {
  const OxleFunction& fn = *site.fn;
  auto chain = std::make_shared<CalcScopeChain>();
  chain->scopes.reserve(fn.body.size() + 1);
  std::unique_ptr<EvalContext> s0 = new_scope(ctx, site, 0);
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    const ExprPtr& arg = site.scope_args[i];
    s0->bindings.set(fn.params[i], Binding{.expr = arg ? arg : null_literal(), .scope = &ctx, .item = std::nullopt});
  }
  chain->scopes.push_back(std::move(s0));
  for (const OxleAssignment& statement : fn.body) {
    EvalContext& previous = chain->last();
    std::unique_ptr<EvalContext> next = new_scope(ctx, site, chain->scopes.size());
    next->bindings = previous.bindings;
    for (std::size_t k = 0; k < statement.names.size(); ++k) {
      const std::optional<std::size_t> item = statement.tuple() ? std::optional<std::size_t>(k) : std::nullopt;
      next->bindings.set(statement.names[k], Binding{.expr = statement.expr, .scope = &previous, .item = item});
    }
    chain->scopes.push_back(std::move(next));
  }
  return chain;
}

// The chain of the site in `ctx`, built once per run: the call's own state
// holds the one it last ran in, the context's table the one per scope key.
// Where the invoking context's cache was emptied since its last use, so are
// its scopes' caches: what they held was worked out over cells the caller may
// have written since. A chain made while another resumed-series state was set
// is made again.
std::shared_ptr<CalcScopeChain> chain_of(EvalContext& ctx, const CalcSite& site, CallState& state) {
  std::shared_ptr<CalcScopeChain>& held = state.calc_chain;
  if (!held || held->append != ctx.append.get()) [[unlikely]] {
    held.reset();
    if (const auto it = ctx.calc_chains.find(site.key); it != ctx.calc_chains.end()) {
      if (it->second->append == ctx.append.get()) held = it->second;
    }
    if (!held) {
      held = build_chain(ctx, site);
      held->generation = ctx.cache_generation;
      held->append = ctx.append.get();
      ctx.calc_chains.insert_or_assign(site.key, held);
    }
  }
  CalcScopeChain& chain = *held;
  if (chain.generation != ctx.cache_generation) {
    for (const std::unique_ptr<EvalContext>& scope : chain.scopes) clear_run_cache(*scope);
    chain.generation = ctx.cache_generation;
  }
  return held;
}

}  // namespace

namespace {

// What both forms of a call do before the returns: the depth bound, the
// binding and parameter checks; a function with loops is evaluated whole
// (`whole`), else the chain the returns are read in comes back.
std::shared_ptr<CalcScopeChain> enter_call(const CallFrame& frame, const CalcSite*& site_out, Value& whole,
                                           bool& done) {
  EvalContext& ctx = frame.ctx();
  const std::int64_t idx = frame.idx();
  const CalcSite& site = calc_call_site_of(frame);
  site_out = &site;
  if (ctx._call_depth >= MAX_CALC_CALL_DEPTH) throw OxleError("Max recursion depth exceeded calling " + frame.name());
  if (site.bind_error) throw OxleError(*site.bind_error);
  const OxleFunction& fn = *site.fn;
  if (!fn.param_types.empty()) {
    const std::size_t typed = std::min(fn.params.size(), fn.param_types.size());
    for (std::size_t i = 0; i < typed; ++i) {
      (void)check_value(_eval_expr(site.bound[i], idx, ctx), fn.param_type(i), site.param_labels[i], ctx.budget.get());
    }
  }
  if (site.loop) {
    whole = evaluate_function(fn, frame.node(), idx, ctx);
    done = true;
    return nullptr;
  }
  done = false;
  return chain_of(ctx, site, frame.state());
}

Value single_return(const CallFrame& frame, const CalcSite& site, EvalContext& local) {
  const OxleFunction& fn = *site.fn;
  Value value = _eval_expr(fn.return_exprs.front(), frame.idx(), local);
  if (!has_text(fn.return_type)) return value;
  return check_value(value, *fn.return_type, site.return_label, frame.ctx().budget.get());
}

}  // namespace

Value evaluate_calc_call(const CallFrame& frame) {
  const CalcSite* site = nullptr;
  Value whole;
  bool done = false;
  // Held for the evaluation: a reference write inside it may empty the cache.
  const std::shared_ptr<CalcScopeChain> chain = enter_call(frame, site, whole, done);
  if (done) return whole;
  const OxleFunction& fn = *site->fn;
  EvalContext& local = chain->last();
  if (fn.return_exprs.empty()) return Value();
  if (fn.return_exprs.size() == 1) return single_return(frame, *site, local);
  ValueList values;
  values.reserve(fn.return_exprs.size());
  for (const ExprPtr& e : fn.return_exprs) values.push_back(_eval_expr(e, frame.idx(), local));
  return make_tuple_value(std::move(values));
}

void evaluate_calc_call_items(const CallFrame& frame, std::span<Value> out) {
  const CalcSite* site = nullptr;
  Value whole;
  bool done = false;
  const std::shared_ptr<CalcScopeChain> chain = enter_call(frame, site, whole, done);
  const auto spread = [&](const Value& value) {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = tuple_item(value, k);
  };
  if (done) return spread(whole);
  const OxleFunction& fn = *site->fn;
  EvalContext& local = chain->last();
  if (fn.return_exprs.size() < 2) return spread(fn.return_exprs.empty() ? Value() : single_return(frame, *site, local));
  // Every return is evaluated, in order, as the tuple value would be.
  for (std::size_t k = 0; k < fn.return_exprs.size(); ++k) {
    Value value = _eval_expr(fn.return_exprs[k], frame.idx(), local);
    if (k < out.size()) out[k] = std::move(value);
  }
  for (std::size_t k = fn.return_exprs.size(); k < out.size(); ++k) out[k] = Value();
}

}  // namespace vexlo::oxle

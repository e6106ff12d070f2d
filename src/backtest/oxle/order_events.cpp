#include "backtest/oxle/order_events.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "backtest/coercions.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/setting_readers.h"
#include "oxle/check/input_checks.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/evaluator.h"

namespace vexlo::backtest::oxle_driver {

[[noreturn]] void rethrow_condition_failure(std::int64_t index) {
  try {
    throw;
  } catch (const oxle::OxleError&) {
    throw;
  } catch (const std::exception& error) {
    std::throw_with_nested(
        oxle::OxleError("Order condition failed at bar " + std::to_string(index) + ": " + error.what()));
  }
}

namespace {

using oxle::OxleOrderEvent;
using oxle::OxleOrderRule;
using oxle::Value;

constexpr std::string_view SEMANTICS_KEY = "semantics";
constexpr std::string_view CAUSAL_SEMANTICS = "causal-1";
constexpr std::string_view LEGACY_SEMANTICS = "legacy-1";

constexpr std::string_view EXPIRY_NOT_WHOLE = "Order expiry must be an integer number of bars.";
constexpr std::string_view PROTECTION_UNRESOLVED =
    "Account-state reference protection must resolve at the close-decision phase; gate the rule until ready.";

// An order argument as the legacy warnings name it: the rule's expression and
// whether the event's value came out empty.
struct ResolutionPair {
  std::string_view name;
  oxle::ExprPtr OxleOrderRule::*expr;
  bool (*unresolved)(const OxleOrderEvent&);
};

template <auto Member>
bool empty_field(const OxleOrderEvent& event) {
  return !(event.*Member).has_value();
}

// ORDER: the order the legacy warnings are written in.
constexpr std::array<ResolutionPair, 10> RESOLUTION_PAIRS = {{
    {"price_expr", &OxleOrderRule::price_expr, &empty_field<&OxleOrderEvent::price_value>},
    {"size_expr", &OxleOrderRule::size_expr, &empty_field<&OxleOrderEvent::size_value>},
    {"risk_expr", &OxleOrderRule::risk_expr, &empty_field<&OxleOrderEvent::risk_value>},
    {"stoploss_expr", &OxleOrderRule::stoploss_expr, &empty_field<&OxleOrderEvent::stoploss>},
    {"takeprofit_expr", &OxleOrderRule::takeprofit_expr, &empty_field<&OxleOrderEvent::takeprofit>},
    {"max_notional_expr", &OxleOrderRule::max_notional_expr, &empty_field<&OxleOrderEvent::max_notional_value>},
    {"min_rr_expr", &OxleOrderRule::min_rr_expr, &empty_field<&OxleOrderEvent::min_rr_value>},
    {"min_stop_pct_expr", &OxleOrderRule::min_stop_pct_expr, &empty_field<&OxleOrderEvent::min_stop_pct_value>},
    {"max_stop_pct_expr", &OxleOrderRule::max_stop_pct_expr, &empty_field<&OxleOrderEvent::max_stop_pct_value>},
    {"expire_after_expr", &OxleOrderRule::expire_after_expr, &empty_field<&OxleOrderEvent::expire_after>},
}};

// The index a decided event moved out of the evaluation's events is left
// with: no bar's, so that it is never taken twice.
constexpr std::int64_t TAKEN_EVENT_INDEX = -1;

// The protection the account-reference mode insists on (the same pairs as above).
constexpr std::array<std::size_t, 2> PROTECTION_PAIRS = {3, 4};

bool semantics_is(const oxle::ValueMap& settings, std::string_view wanted, bool when_absent) {
  const Value* semantics = settings.find(SEMANTICS_KEY);
  if (semantics == nullptr) return when_absent;
  const std::string* text = semantics->if_text();
  return text != nullptr && *text == wanted;
}

// The scope of one rule's condition in the run's trace, closed also on failure.
class ConditionScope {
 public:
  ConditionScope(BrokerConditionTrace* trace, std::int64_t index, std::int64_t rule_id) : trace_(trace) {
    if (trace_ != nullptr) trace_->begin_condition(index, rule_id);
  }
  ~ConditionScope() {
    if (trace_ != nullptr) trace_->end_condition();
  }
  ConditionScope(const ConditionScope&) = delete;
  ConditionScope& operator=(const ConditionScope&) = delete;

 private:
  BrokerConditionTrace* trace_;
};

std::string legacy_warning(std::string_view field, std::int64_t idx) {
  return "Legacy Oxle " + std::string(field) + " was unresolved at bar " + std::to_string(idx) +
         "; that instruction was not applied. Gate the rule until warmup completes or review causal-1.";
}

std::string legacy_repeat_line(std::string_view field, std::int64_t rule_id, std::int64_t repeats) {
  return "Legacy Oxle " + std::string(field) + " of rule " + std::to_string(rule_id) + " was unresolved again at " +
         std::to_string(repeats) + " later bar(s); those instructions were not applied.";
}

// The first time a (rule, field) is unresolved writes the warning; later bars
// only raise the count on one line of their own, so the list stays bounded by
// the program, not by the run's length.
void warn_unresolved(std::vector<LegacyRepeat>& repeats,
                     std::vector<std::string>& warnings, std::int64_t rule_id, std::size_t field, std::int64_t idx) {
  for (LegacyRepeat& seen : repeats) {
    if (seen.rule_id != rule_id || seen.field != field) continue;
    ++seen.repeats;
    std::string line = legacy_repeat_line(RESOLUTION_PAIRS[field].name, rule_id, seen.repeats);
    if (seen.line) {
      warnings[*seen.line] = std::move(line);
    } else {
      seen.line = warnings.size();
      warnings.push_back(std::move(line));
    }
    return;
  }
  warnings.push_back(legacy_warning(RESOLUTION_PAIRS[field].name, idx));
  repeats.push_back({.rule_id = rule_id, .field = field, .repeats = 0, .line = std::nullopt});
}

// The event the whole-program evaluation decided for a fired rule, its steps
// charged (take_decided_event below), for the caller to move out; null where
// the event is evaluated here.
template <RunNumber N>
OxleOrderEvent* decided_event(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule, std::int64_t idx);

// _build_runtime_event into `e`, a default event.
template <RunNumber N>
void build_runtime_event_into(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule, std::int64_t idx,
                              OxleOrderEvent& e);

// One rule's outcome at a bar: the diagnostics, the inspection (which reads
// `value`, present whenever an inspection runs), the audit, the event on a
// rising edge, and the rule's previous state.
template <RunNumber N>
[[gnu::always_inline]] inline void settle_rule(OxleRun<N>& run, const OxleOrderRule& rule, std::size_t r, std::int64_t index, const N& ref_price,
                 bool cond, bool null, const Value* value, std::vector<OxleOrderEvent>& events) {
  const auto rule_id = static_cast<std::int64_t>(r);
  const bool triggered = cond && !run.rule_prev_states[r];
  run.strategy_diagnostics->condition(rule_id, null, cond, triggered);
  if (run.inspection_capture) run.inspection_capture->condition(index, rule_id, *value, cond, triggered);
  // A signal record reaches nothing but the audit callback.
  if (run.args.audit) {
    const std::array<book::AuditDetail<N>, 3> details = {{
        {"ruleId", rule_id},
        {"condition", cond},
        {"triggered", triggered},
    }};
    run.emit_audit("signal", index, ref_price, details);
  }
  if (triggered) {
    if (OxleOrderEvent* decided = decided_event(run, rule_id, rule, index)) {
      events.push_back(std::move(*decided));
      decided->index = TAKEN_EVENT_INDEX;
      run.rule_prev_states[r] = cond;
      return;
    }
    // Built where it stays: the event is large and read again at once.
    events.emplace_back();
    try {
      build_runtime_event_into(run, rule_id, rule, index, events.back());
    } catch (...) {
      events.pop_back();
      throw;
    }
  }
  run.rule_prev_states[r] = cond;
}

// A rule whose condition is read from its column's bits: the steps its
// evaluation would charge, then its outcome.
template <RunNumber N>
[[gnu::always_inline]] inline void settle_from_bits(OxleRun<N>& run, oxle::EvalBudget& budget,
                                                    const OxleOrderRule& rule, std::size_t r, std::int64_t index,
                                                    const N& ref_price, std::uint8_t bits,
                                                    std::vector<OxleOrderEvent>& events) {
  const oxle::WholeColumn& whole = run.rule_truths[r].column;
  try {
    budget.charge_steps(whole.uniform() ? whole.steps : whole.steps_at(index), rule.condition.get());
  } catch (...) {
    rethrow_condition_failure(index);
  }
  settle_rule(run, rule, r, index, ref_price, (bits & RULE_TRUE_BIT) != 0, (bits & RULE_NULL_BIT) != 0, nullptr,
              events);
}

// A rule evaluated as a value: from its column when the columns hold, else at
// the bar inside its trace scope.
template <RunNumber N>
void settle_from_value(OxleRun<N>& run, BrokerConditionTrace* trace, bool columns_hold, const OxleOrderRule& rule,
                       std::size_t r, std::int64_t index, const N& ref_price, std::vector<OxleOrderEvent>& events) {
  const auto& truth = run.rule_truths[r];
  Value value;
  bool cond = false;
  bool null = false;
  try {
    if (truth.whole && columns_hold) {
      const oxle::WholeColumn& whole = truth.column;
      run.eval_ctx->budget->charge_steps(whole.uniform() ? whole.steps : whole.steps_at(index),
                                         rule.condition.get());
      value = whole.column.at(index);
    } else {
      const ConditionScope scope(trace, index, static_cast<std::int64_t>(r));
      value = run.eval_value(rule.condition, index);
    }
    cond = _truthy(value);
    null = value.is_null();
  } catch (...) {
    rethrow_condition_failure(index);
  }
  settle_rule(run, rule, r, index, ref_price, cond, null, &value, events);
}

// The rules of a step whose facts the loop fixed (column_rules): no trace, no
// inspection, a historical bar, the columns holding.
template <RunNumber N>
void column_rule_events(OxleRun<N>& run, std::int64_t index, const N& ref_price,
                        std::vector<OxleOrderEvent>& events) {
  events.clear();
  if (run.step_facts.index_only) {
    oxle::EvalContext& ctx = *run.eval_ctx;
    ctx.runtime_index = index;
    oxle::clear_run_cache(ctx);
  } else {
    run.prepare_decision(index, ref_price, true);
  }
  const std::vector<OxleOrderRule>& rules = run.program().execute;
  oxle::EvalBudget& budget = *run.eval_ctx->budget;  // a historical run keeps its context
  const auto at = static_cast<std::size_t>(index);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const auto& truth = run.rule_truths[r];
    if (truth.whole && index >= 0 && at < truth.reading.size()) {
      settle_from_bits(run, budget, rules[r], r, index, ref_price, truth.reading[at], events);
    } else {
      settle_from_value(run, nullptr, true, rules[r], r, index, ref_price, events);
    }
  }
}

}  // namespace

template <RunNumber N>
void _runtime_events_for_bar(OxleRun<N>& run, std::int64_t index, const N& ref_price,
                             std::vector<OxleOrderEvent>& events) {
  if (run.step_facts.column_rules) {
    column_rule_events(run, index, ref_price, events);
    return;
  }
  events.clear();
  oxle::ConditionTrace* installed = run.eval_ctx->budget->condition_tracer();
  BrokerConditionTrace* trace = installed != nullptr ? dynamic_cast<BrokerConditionTrace*>(installed) : nullptr;
  if (trace != nullptr) trace->set_phase(PHASE_BROKER_CALCULATION);

  bool final = true;
  if (!run.observation.is_null()) {
    const auto it = run.observation.is_object() ? run.observation.find("final") : run.observation.end();
    final = it != run.observation.end() && !is_falsy(*it);
  }
  run.prepare_decision(index, ref_price, final);

  const std::vector<OxleOrderRule>& rules = run.program().execute;
  const bool columns_hold = trace == nullptr && run.rule_truths_hold();
  // A condition read from its column is boxed only for an inspection, the one
  // reader of the value itself.
  const bool read_bits = columns_hold && !run.inspection_capture;
  const auto at = static_cast<std::size_t>(index);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const auto& truth = run.rule_truths[r];
    if (read_bits && truth.whole && index >= 0 && at < truth.reading.size()) {
      settle_from_bits(run, *run.eval_ctx->budget, rules[r], r, index, ref_price, truth.reading[at], events);
    } else {
      settle_from_value(run, trace, columns_hold, rules[r], r, index, ref_price, events);
    }
  }
}

template <RunNumber N>
std::vector<OxleOrderEvent> _runtime_events_for_bar(OxleRun<N>& run, std::int64_t index, const N& ref_price) {
  std::vector<OxleOrderEvent> events;
  _runtime_events_for_bar(run, index, ref_price, events);
  return events;
}

OrderSemantics order_semantics_of(const oxle::ValueMap& settings) {
  return {.causal = semantics_is(settings, CAUSAL_SEMANTICS, false),
          .legacy = semantics_is(settings, LEGACY_SEMANTICS, true)};
}

namespace {

// The numeric arguments the causal check evaluated at a bar, each with its
// value and the steps its evaluation charged.
struct KeptArguments {
  struct Kept {
    const oxle::ExprNode* expr = nullptr;
    Value value;
    std::int64_t steps = 0;
  };
  std::array<Kept, 10> kept{};
  std::size_t count = 0;

  const Kept* find(const oxle::ExprPtr& expr) const noexcept {
    for (std::size_t k = 0; k < count; ++k) {
      if (kept[k].expr == expr.get()) return &kept[k];
    }
    return nullptr;
  }
};

// Whether the event may be built from the values the causal check kept rather
// than by evaluating each argument again: the loop's facts fixed, nothing that
// sees single charges or evaluations (a profile, a trace, an inspection), the
// plain evaluator at the root context, and plain arguments, whose second
// evaluation would give the same value for the same steps.
template <RunNumber N>
bool keeps_checked_values(const OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule) {
  const auto r = static_cast<std::size_t>(rule_id);
  if (!run.step_facts.fixed || run.inspection_capture || rule_id < 0 || r >= run.plain_order_arguments.size() ||
      !run.plain_order_arguments[r] || &run.program().execute[r] != &rule) {
    return false;
  }
  const oxle::EvalContext& ctx = *run.eval_ctx;
  return ctx.evaluator == &oxle::evaluate_expression && ctx.bindings.size() == 0 &&
         ctx.budget->profiler() == nullptr && ctx.budget->condition_tracer() == nullptr;
}

// Where nothing in the decision reads the runtime state, the whole-program
// evaluation decided this rule's event at this bar from the same columns,
// after the same causal check: that event, for the steps the check and the
// arguments would charge here in turn (decided_event_charges). Null where
// the rule has no such charges or the evaluation holds no such event.
template <RunNumber N>
OxleOrderEvent* decided_event(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule, std::int64_t idx) {
  const auto r = static_cast<std::size_t>(rule_id);
  if (!run.step_facts.index_only || !run.step_facts.causal || idx < 0 || r >= run.decided_event_charges.size() ||
      !run.decided_event_charges[r] || !keeps_checked_values(run, rule_id, rule)) {
    return nullptr;
  }
  // The loop asks in ascending bars: the fired bars are walked once.
  const auto& fired = run.strategy.eval_result.events_by_index.fired();
  std::size_t& at = run.decided_cursor;
  const auto bar = static_cast<std::size_t>(idx);
  if (at > 0 && (at > fired.size() || fired[at - 1].first >= bar)) at = 0;  // asked out of order
  while (at < fired.size() && fired[at].first < bar) ++at;
  if (at >= fired.size() || fired[at].first != bar) return nullptr;
  // Nothing reads the evaluation's events but this lookup, once per fired
  // rule and bar: the caller moves the event out and marks it taken
  // (TAKEN_EVENT_INDEX), so that a later ask for it (the steps run again)
  // finds none and evaluates the event at the bar. The events live in the
  // store's own storage, which the run's const strategy does not make const.
  auto& store = const_cast<oxle::EventsByIndex&>(run.strategy.eval_result.events_by_index);
  const std::size_t first = at == 0 ? 0 : fired[at - 1].second;
  OxleOrderEvent* decided = nullptr;
  for (std::size_t k = first; k < fired[at].second; ++k) {
    OxleOrderEvent& held = store.slot(k);
    if (held.rule_id == rule_id && held.index == idx) {
      decided = &held;
      break;
    }
  }
  if (decided == nullptr) return nullptr;
  for (const auto& charge : *run.decided_event_charges[r]) run.charge_as_evaluated(charge);
  return decided;
}

template <RunNumber N>
bool take_decided_event(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule, std::int64_t idx,
                        OxleOrderEvent& e) {
  OxleOrderEvent* decided = decided_event(run, rule_id, rule, idx);
  if (decided == nullptr) return false;
  e = std::move(*decided);
  decided->index = TAKEN_EVENT_INDEX;
  return true;
}

template <RunNumber N>
void build_runtime_event_into(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule, std::int64_t idx,
                              OxleOrderEvent& e) {
  const OrderSemantics semantics = run.step_facts.fixed
                                       ? OrderSemantics{.causal = run.step_facts.causal, .legacy = run.step_facts.legacy}
                                       : order_semantics_of(run.settings);
  if (semantics.causal && take_decided_event(run, rule_id, rule, idx, e)) return;
  KeptArguments kept;
  const bool reuse = semantics.causal && keeps_checked_values(run, rule_id, rule);
  if (reuse) {
    struct Keeper {
      OxleRun<N>* run;
      KeptArguments* kept;
      std::int64_t idx;
    } keeper{&run, &kept, idx};
    // One pointer: the callback stays in the function's own storage.
    oxle::validate_order_values(
        rule,
        [k = &keeper](const oxle::ExprPtr& expression) {
          const oxle::EvalBudget& budget = *k->run->eval_ctx->budget;
          const std::int64_t before = budget.remaining();
          Value value = k->run->eval_value(expression, k->idx);
          if (k->kept->count < k->kept->kept.size()) {
            k->kept->kept[k->kept->count++] = {expression.get(), value, before - budget.remaining()};
          }
          return value;
        },
        idx);
  } else if (semantics.causal) {
    oxle::validate_order_values(
        rule, [&](const oxle::ExprPtr& expression) { return run.eval_value(expression, idx); }, idx);
  }
  // An argument read again: the kept value for the steps its evaluation
  // charged, else evaluated afresh.
  const auto reading_of = [&](const oxle::ExprPtr& expr) -> NumberReading<N> {
    if (reuse) {
      if (const KeptArguments::Kept* known = kept.find(expr)) return run.known_number(expr, known->value, known->steps);
    }
    return run.eval_number(expr, idx);
  };
  // An absent argument evaluates to nothing and charges nothing: its field
  // keeps the empty default, written in place.
  const auto number_into = [&](std::optional<double>& field, const oxle::ExprPtr& expr) {
    if (expr) field = reading_of(expr).as_double();
  };
  // An absent tag falls back to nothing.
  const auto tag_into = [&](std::optional<std::string>& field, const oxle::ExprPtr& expr) {
    if (!expr) return;
    const std::optional<std::string> text = run.eval_stringish(expr, idx, std::nullopt);
    if (text) field = _normalize_tag(Value(*text));
  };

  e.index = idx;
  e.rule_id = rule_id;
  e.action = rule.action;
  e.side = rule.side;
  e.order_type = rule.order_type;
  number_into(e.price_value, rule.price_expr);
  e.cancel_when_expr = rule.cancel_when_expr;
  if (rule.expire_after_expr) {
    const NumberReading<N> expiry = reading_of(rule.expire_after_expr);
    // A NaN or an infinity has no whole number of bars.
    if (expiry.nonfinite) throw oxle::OxleError(std::string(EXPIRY_NOT_WHOLE));
    e.expire_after = oxle::expire_after_from(expiry.as_double());
  }
  tag_into(e.tag_value, rule.tag_expr);
  tag_into(e.target_value, rule.target_expr);
  e.size_type = rule.size_type;
  number_into(e.size_value, rule.size_expr);
  number_into(e.stoploss, rule.stoploss_expr);
  number_into(e.takeprofit, rule.takeprofit_expr);
  e.risk_type = rule.risk_type;
  number_into(e.risk_value, rule.risk_expr);
  e.max_notional_type = rule.max_notional_type;
  number_into(e.max_notional_value, rule.max_notional_expr);
  number_into(e.min_rr_value, rule.min_rr_expr);
  number_into(e.min_stop_pct_value, rule.min_stop_pct_expr);
  number_into(e.max_stop_pct_value, rule.max_stop_pct_expr);
  e.stoploss_expr = rule.stoploss_expr;
  e.takeprofit_expr = rule.takeprofit_expr;

  if (run.strategy.broker_references) {
    for (const std::size_t pair : PROTECTION_PAIRS) {
      const ResolutionPair& p = RESOLUTION_PAIRS[pair];
      if (rule.*p.expr && p.unresolved(e)) throw oxle::OxleError(std::string(PROTECTION_UNRESOLVED));
    }
  }
  if (semantics.legacy) {
    for (std::size_t field = 0; field < RESOLUTION_PAIRS.size(); ++field) {
      const ResolutionPair& p = RESOLUTION_PAIRS[field];
      if (!(rule.*p.expr) || !p.unresolved(e)) continue;
      warn_unresolved(run.orders.legacy_repeats, run.cells.warnings, rule_id, field, idx);
    }
  }
}

}  // namespace

template <RunNumber N>
OxleOrderEvent _build_runtime_event(OxleRun<N>& run, std::int64_t rule_id, const OxleOrderRule& rule,
                                    std::int64_t idx) {
  OxleOrderEvent e;
  build_runtime_event_into(run, rule_id, rule, idx, e);
  return e;
}

template void _runtime_events_for_bar(OxleRun<double>&, std::int64_t, const double&, std::vector<OxleOrderEvent>&);
template void _runtime_events_for_bar(OxleRun<Exact>&, std::int64_t, const Exact&, std::vector<OxleOrderEvent>&);
template std::vector<OxleOrderEvent> _runtime_events_for_bar(OxleRun<double>&, std::int64_t, const double&);
template std::vector<OxleOrderEvent> _runtime_events_for_bar(OxleRun<Exact>&, std::int64_t, const Exact&);
template OxleOrderEvent _build_runtime_event(OxleRun<double>&, std::int64_t, const OxleOrderRule&, std::int64_t);
template OxleOrderEvent _build_runtime_event(OxleRun<Exact>&, std::int64_t, const OxleOrderRule&, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

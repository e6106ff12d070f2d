// The calls the engine lowers scripts into and the version-2 value model: the
// reference builtins behind the reference gate, the $-calls of the
// higher-timeframe expansion, bounded loops and record constructors, and the
// iteration and composition builtins. The evaluator gates, evaluates the
// arguments at the bar and hands over; the values' rules are their modules'.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "oxle/builtins/iteration.h"
#include "oxle/core/coercions.h"
#include "oxle/eval/calls/iteration_eval.h"
#include "oxle/eval/calls/range_value.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/values/composition.h"
#include "oxle/values/typed_values.h"

namespace vexlo::oxle {

namespace {

std::vector<std::string> param_names(std::span<const std::string_view> params) {
  return std::vector<std::string>(params.begin(), params.end());
}

Value iteration_builtin(const CallFrame& f) {
  return evaluate_iteration(f.call().id, f.node(), f.idx(), f.ctx());
}

Value composition_builtin(const CallFrame& f) {
  const BuiltinId id = f.call().id;
  const CompositionDef* def = find_composition(id);
  const bool variadic = def->params.size() == 1 && def->params.front() == "*";
  if (!variadic) {
    for (int i = 0; i < def->required; ++i) {
      if (!f.has(static_cast<std::size_t>(i))) {
        throw OxleError(f.name() + " requires argument: " + std::string(def->params[static_cast<std::size_t>(i)]));
      }
    }
  }
  std::vector<Value> values;
  values.reserve(f.count());
  for (std::size_t i = 0; i < f.count(); ++i) {
    if (variadic || f.has(i)) {
      values.push_back(f.arg(i));
    } else {
      values.push_back(id == BuiltinId::ArraySort && def->params[i] == "descending" ? Value(false) : Value());
    }
  }
  return evaluate_composition(id, values, *f.ctx().budget);
}

// The text of a string literal, null for anything else (the lowering writes
// types and labels as literals; they are read, not evaluated).
std::optional<std::string> literal_text(const ExprPtr& e) {
  if (e) {
    if (const ExprString* s = e->get_if<ExprString>()) return s->value;
  }
  return std::nullopt;
}

std::vector<Value> evaluated(const CallFrame& f, std::size_t from) {
  std::vector<Value> values;
  for (std::size_t i = from; i < f.count(); ++i) values.push_back(f.arg(i));
  return values;
}

Value htf_checked(const CallFrame& f) {
  EvalBudget* budget = f.ctx().budget.get();
  // Triples of (type, label, argument) from position 3; the values tested are
  // not kept.
  for (std::size_t i = 3; i + 2 < f.count(); i += 3) {
    const Value v = f.arg(i + 2);
    const std::optional<std::string> type = literal_text(f.expr(i));
    (void)check_value(v, type, literal_text(f.expr(i + 1)).value_or(""), budget);
  }
  const Value result = f.arg(0);
  const std::optional<std::string> type = literal_text(f.expr(1));
  if (!type) return result;
  return check_value(result, type, literal_text(f.expr(2)).value_or(""), budget);
}

// The item at a literal position of a tuple value, or of the one-item list of
// a plain value; missing past the end.
Value htf_item(const CallFrame& f) {
  const ExprNumber* literal = f.expr(1) ? f.expr(1)->get_if<ExprNumber>() : nullptr;
  const double position = literal != nullptr ? std::trunc(literal->value) : 0.0;
  if (position < 0.0 || !f.has(0)) {
    (void)f.arg(0);  // evaluated all the same (an absent one fails)
    return Value();
  }
  return evaluate_tuple_item(f.expr(0), static_cast<std::size_t>(position), f.idx(), f.ctx());
}

Value lowered_builtin(const CallFrame& f) {
  switch (f.call().lowered) {
    case LoweredCall::HtfTuple:
      return make_tuple_value(evaluated(f, 0));
    case LoweredCall::HtfChecked:
      return htf_checked(f);
    case LoweredCall::HtfItem:
      return htf_item(f);
    case LoweredCall::BoundedRange: {
      const std::vector<Value> bounds = evaluated(f, 0);
      return range_value(bounds, *f.ctx().budget);
    }
    case LoweredCall::Record: {
      const std::vector<Value> fields = evaluated(f, 1);
      return construct_record(literal_text(f.expr(0)).value_or(""), fields, f.ctx().budget.get());
    }
  }
  throw OxleError("Unsupported expression node");
}

}  // namespace

const BuiltinRule& lowered_call_rule() {
  static const BuiltinRule rule{.fn = &lowered_builtin, .form = ArgForm::Positional};
  return rule;
}

void register_reference_builtins(BuiltinRegistry& r) {
  for (const IterationDef& def : iteration_defs()) {
    r.add(*find_builtin_id(def.name),
          {.fn = &iteration_builtin, .form = ArgForm::Ignored, .shadowing = Shadowing::ScriptVersion1});
  }
  for (const CompositionDef& def : composition_defs()) {
    const bool variadic = def.params.size() == 1 && def.params.front() == "*";
    BuiltinRule rule{.fn = &composition_builtin, .version_2_only = true, .shadowing = Shadowing::ScriptVersion1};
    if (variadic) {
      rule.form = ArgForm::Positional;
      rule.named_suffix = " does not accept named arguments.";
    } else {
      rule.params = param_names(def.params);
    }
    r.add(*find_builtin_id(def.name), rule);
  }
}

}  // namespace vexlo::oxle

/*
 * Evaluates an expression node at one bar by walking its resolved plan. eval_node yields a Value,
 * operand reads a node as a plain number, and BarNumber turns an arithmetic tree into postfix ops
 * run bar by bar or in blocks; all three must agree on what counts as missing. Names resolve to
 * table positions held in the run state and are looked up again when the name stamp changes. The
 * tree walkers charge the budget and honour the publication mask and condition trace, while
 * BarNumber does neither and refuses such contexts. Calls go through CallFrame, which can also
 * carry back a whole column or group.
 */
#include "oxle/eval/core/evaluator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"

namespace vexlo::oxle {

namespace {

constexpr std::string_view UNSUPPORTED_NODE = "Unsupported expression node";


Value eval_node(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx);

// Sub-expressions: straight from the plan, unless a condition trace is active,
// which must see every node through the evaluation entry.
inline Value eval_child(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx) {
  if (ctx.budget->condition_tracer() != nullptr) [[unlikely]] return _eval_expr(plan.nodes[i].source, idx, ctx);
  return eval_node(plan, st, i, idx, ctx);
}

// True where the mask holds a zero for the bar. Without a mask, before bar 0 and past the mask's
// end the answer is false: with the mask {1, 0}, bar 1 is unpublished while bars -1 and 2 are not.
inline bool unpublished(const EvalContext& ctx, std::int64_t idx) noexcept {
  const std::vector<std::uint8_t>* mask = ctx.publication_mask.get();
  return mask != nullptr && idx >= 0 && static_cast<std::size_t>(idx) < mask->size() &&
         (*mask)[static_cast<std::size_t>(idx)] == 0;
}

PlannedNode plan_of(const ExprPtr& node, EvalContext& ctx) { return plan_node(node, ctx); }

// Finds where a name lives and stores its table position in the slot, so later reads index the
// table instead of hashing the name. The position holds for as long as the stamp taken here equals
// the context's current one; readers compare the two before using the slot.
void resolve(IdentState& slot, const std::string& name, const EvalContext& ctx) {
  slot.stamp = ctx.plan_states->names_stamp(ctx);
  // The plan found for an earlier binding must go too: after this call the slot may point at
  // another binding, and a kept plan would evaluate the old expression.
  slot.binding_store = nullptr;
  slot.binding_plan = nullptr;
  slot.binding_state = nullptr;
  // Bindings first, then inputs, then columns, as EvalContext::get reads them.
  using Source = IdentState::Source;
  const auto at = [&](const auto& table, Source source) {
    const std::size_t position = table.position_of(name);
    if (position == table.NO_POSITION) return false;
    slot.position = static_cast<std::uint32_t>(position);
    slot.source = source;
    return true;
  };
  if (at(ctx.bindings, Source::Binding) || at(*ctx.inputs, Source::Input) || at(*ctx.series, Source::Column)) return;
  slot.source = Source::Missing;
}

// A calc body's name: its bound expression in the binding's scope, straight
// from that scope's plan (found once per resolution) unless a trace must see
// it. A scope's bindings never change once its chain is built, and the chain
// is held while anything evaluates in it.
Value read_binding(IdentState& slot, std::int64_t idx, EvalContext& ctx) {
  const Binding& binding = ctx.bindings.entries()[slot.position].second;
  EvalContext& scope = binding.scope != nullptr ? *binding.scope : ctx;
  // Copied out: evaluating the binding may add bindings to this context.
  const std::optional<std::size_t> item = binding.item;
  Value value;
  if (ctx.budget->condition_tracer() != nullptr || scope.evaluator != &evaluate_expression || !binding.expr)
      [[unlikely]] {
    // A copy of the pointer keeps the expression alive during the call, since growing the binding
    // table could move the entry that `binding` refers to.
    const ExprPtr expr = binding.expr;
    value = _eval_expr(expr, idx, scope);
  } else {
    // The plan pointer belongs to one plan store, so it is looked up again when the scope has
    // switched to a different store as well as on first use.
    if (slot.binding_plan == nullptr || slot.binding_store != scope.plans.get()) [[unlikely]] {
      const PlannedNode planned = plan_of(binding.expr, scope);
      slot.binding_store = scope.plans.get();
      slot.binding_plan = planned.plan;
      slot.binding_state = planned.state;
      slot.binding_index = planned.index;
    }
    value = eval_node(*slot.binding_plan, *slot.binding_state, slot.binding_index, idx, scope);
  }
  // A binding with an item stands for one component of a tuple: for the value (5, 7) and item 1
  // the name reads as 7. The whole tuple is evaluated on each such read.
  return item ? tuple_item(value, *item) : value;
}

// Whether the identifier names an input, for the publication mask.
bool names_input(const PlanNode& n, const EvalContext& ctx) {
  return ctx.inputs->contains(n.source->as<ExprIdent>().name);
}

// Reads a name through its slot, resolving it first when the stamp is out of date. Only a column
// uses `idx` directly; an input gives the same value at any bar, and a binding passes the bar on
// to its expression.
Value read_ident(const PlanNode& n, PlanRunState& st, std::int64_t idx, EvalContext& ctx) {
  IdentState& slot = st.idents[n.ident];
  if (slot.stamp != ctx.plan_states->names_stamp(ctx)) [[unlikely]] {
    resolve(slot, n.source->as<ExprIdent>().name, ctx);
  }
  switch (slot.source) {
    case IdentState::Source::Binding:
      return read_binding(slot, idx, ctx);
    case IdentState::Source::Input:
      return ctx.inputs->entries()[slot.position].second;
    case IdentState::Source::Column:
      return ctx.series->entries()[slot.position].second.at(idx);
    case IdentState::Source::Missing:
      return Value();
  }
  return Value();
}

// _to_number and _to_bool, inline for the operators: the out-of-line forms
// return an optional through memory and stall on it at every operand.
inline bool as_number(const Value& v, double& out) noexcept {
  if (const double* d = v.if_double()) {
    out = *d;
    return std::isfinite(*d);
  }
  if (v.is_null()) return false;
  if (const std::int64_t* i = v.if_int()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const bool* b = v.if_bool()) {
    out = *b ? 1.0 : 0.0;
    return true;
  }
  return false;
}

// Null, strings, NaN and also infinities count as false, since as_number rejects them; a finite
// number is true unless it is zero.
inline bool truth(const Value& v) noexcept {
  if (const bool* b = v.if_bool()) return *b;
  double d = 0.0;
  return as_number(v, d) && d != 0.0;
}

inline bool is_nan(const Value& v) noexcept {
  const double* d = v.if_double();
  return d != nullptr && std::isnan(*d);
}

// Numbers and bools compare as doubles, so 1 equals 1.0 and true. A NaN equals nothing, itself
// included. Whatever else is left, such as two strings, or an infinity against a number, falls to
// the comparison of Value.
bool values_equal(const Value& left, const Value& right) {
  double a = 0.0;
  double b = 0.0;
  if (as_number(left, a) && as_number(right, b)) return a == b;
  if (is_nan(left) || is_nan(right)) return false;
  return left == right;
}

// The operator's text for the error messages, empty for a node that is neither unary nor binary.
std::string op_text(const ExprPtr& source) {
  if (const ExprUnary* u = source->get_if<ExprUnary>()) return u->op;
  if (const ExprBinary* b = source->get_if<ExprBinary>()) return b->op;
  return std::string();
}

Value call_calc(const Plan& plan, PlanRunState& st, const PlanNode& n, std::int64_t idx, EvalContext& ctx) {
  return evaluate_calc_call(CallFrame(plan, plan.calls[n.call], st, idx, ctx));
}

// The operators: both operands, always, left first (no short circuit).
bool operand(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx, double& out);

// The sum, difference, product or quotient of two numbers: false where the
// operator gives null (a zero divisor, -0.0 included).
inline bool combine(PlanOp op, double a, double b, double& out) noexcept {
  if (op == PlanOp::Add) {
    out = a + b;
  } else if (op == PlanOp::Sub) {
    out = a - b;
  } else if (op == PlanOp::Mul) {
    out = a * b;
  } else {
    if (b == 0.0) return false;
    out = a / b;
  }
  return true;
}

bool ident_number(const PlanNode& n, PlanRunState& st, std::int64_t idx, EvalContext& ctx, double& out);

// An operand read as a number: exactly as_number of the node's value, without
// building the values of nested arithmetic, literals or column reads.
bool operand(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx, double& out) {
  const PlanNode& n = plan.nodes[i];
  // A trace has to see the node as a Value evaluation, so the shortcuts below are skipped.
  // eval_child then takes the evaluation entry, and nothing is charged here.
  if (ctx.budget->condition_tracer() != nullptr) [[unlikely]] return as_number(eval_child(plan, st, i, idx, ctx), out);
  switch (n.op) {
    case PlanOp::Add:
    case PlanOp::Sub:
    case PlanOp::Mul:
    case PlanOp::Div: {
      // The same single step that eval_node charges for this node, taken before the mask test, so
      // a run costs the same by either path. At an unpublished bar the operands are neither
      // evaluated nor charged.
      ctx.budget->charge(1, n.source.get());
      if (unpublished(ctx, idx)) [[unlikely]] return false;
      double a = 0.0;
      double b = 0.0;
      // Both reads are stored before they are tested. Folding them into one && would skip the
      // right operand when the left is missing, and with it the right side's charges and errors.
      const bool left = operand(plan, st, n.a, idx, ctx, a);
      const bool right = operand(plan, st, n.b, idx, ctx, b);
      // An overflow is a value that reads as missing, as an infinity does.
      return left && right && combine(n.op, a, b, out) && std::isfinite(out);
    }
    case PlanOp::Neg: {
      ctx.budget->charge(1, n.source.get());
      if (unpublished(ctx, idx)) [[unlikely]] return false;
      double v = 0.0;
      // An operand that is present is finite, so its negation is too and needs no further check.
      if (!operand(plan, st, n.a, idx, ctx, v)) return false;
      out = -v;
      return true;
    }
    case PlanOp::Number:
    case PlanOp::Bool:
    case PlanOp::Null:
    case PlanOp::String:
      ctx.budget->charge(1, n.source.get());
      return as_number(n.literal, out);
    case PlanOp::Ident:
      ctx.budget->charge(1, n.source.get());
      if (unpublished(ctx, idx) && !names_input(n, ctx)) [[unlikely]] return false;
      return ident_number(n, st, idx, ctx, out);
    default:
      // No charge in this branch, because eval_node takes the step for the node itself; charging
      // here would count it twice.
      return as_number(eval_node(plan, st, i, idx, ctx), out);
  }
}

// read_ident read as a number: a column's entry straight from its numbers, a
// calc body's name through its bound expression's operand.
bool ident_number(const PlanNode& n, PlanRunState& st, std::int64_t idx, EvalContext& ctx, double& out) {
  IdentState& slot = st.idents[n.ident];
  if (slot.stamp != ctx.plan_states->names_stamp(ctx)) [[unlikely]] {
    resolve(slot, n.source->as<ExprIdent>().name, ctx);
  }
  switch (slot.source) {
    case IdentState::Source::Column:
      return ctx.series->entries()[slot.position].second.number_at(idx, out);
    case IdentState::Source::Input:
      return as_number(ctx.inputs->entries()[slot.position].second, out);
    case IdentState::Source::Missing:
      return false;
    case IdentState::Source::Binding:
      break;
  }
  const Binding& binding = ctx.bindings.entries()[slot.position].second;
  EvalContext& scope = binding.scope != nullptr ? *binding.scope : ctx;
  // Picking an item needs the tuple as a Value, and a scope with another evaluator must be asked
  // through it, so these cases go the long way through read_binding.
  if (binding.item || scope.evaluator != &evaluate_expression || !binding.expr) [[unlikely]] {
    return as_number(read_binding(slot, idx, ctx), out);
  }
  if (slot.binding_plan == nullptr || slot.binding_store != scope.plans.get()) [[unlikely]] {
    const PlannedNode planned = plan_of(binding.expr, scope);
    slot.binding_store = scope.plans.get();
    slot.binding_plan = planned.plan;
    slot.binding_state = planned.state;
    slot.binding_index = planned.index;
  }
  // The bound expression is charged and masked by its own scope, on top of the step already taken
  // for the name itself.
  return operand(*slot.binding_plan, *slot.binding_state, slot.binding_index, idx, scope, out);
}

// The value of an arithmetic or negation node as a number (false: missing),
// as eval_node gives it: an overflow at the top stays the infinity it is.
bool top_number(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx, double& out) {
  const PlanNode& n = plan.nodes[i];
  ctx.budget->charge(1, n.source.get());
  if (unpublished(ctx, idx)) [[unlikely]] return false;
  double a = 0.0;
  if (n.op == PlanOp::Neg) {
    if (!operand(plan, st, n.a, idx, ctx, a)) return false;
    out = -a;
    return true;
  }
  double b = 0.0;
  const bool left = operand(plan, st, n.a, idx, ctx, a);
  const bool right = operand(plan, st, n.b, idx, ctx, b);
  return left && right && combine(n.op, a, b, out);
}

// A missing operand or a zero divisor gives null: null + 2 and 3 / 0 are both null. An overflow is
// returned as the infinity it is, because the finite test belongs to operand, which applies it
// when this result feeds another operator. The caller has already charged the node and tested the
// mask.
Value arithmetic(const Plan& plan, PlanRunState& st, const PlanNode& n, std::int64_t idx, EvalContext& ctx) {
  double a = 0.0;
  double b = 0.0;
  const bool left = operand(plan, st, n.a, idx, ctx, a);
  const bool right = operand(plan, st, n.b, idx, ctx, b);
  double r = 0.0;
  if (!left || !right || !combine(n.op, a, b, r)) return Value();
  return Value(r);
}

// A missing operand makes the comparison false, not null, so with x missing both x < 1 and x >= 1
// are false and one is not the negation of the other.
Value ordering(const Plan& plan, PlanRunState& st, const PlanNode& n, std::int64_t idx, EvalContext& ctx) {
  double a = 0.0;
  double b = 0.0;
  const bool left = operand(plan, st, n.a, idx, ctx, a);
  const bool right = operand(plan, st, n.b, idx, ctx, b);
  if (!left || !right) return Value(false);
  if (n.op == PlanOp::Lt) return Value(a < b);
  if (n.op == PlanOp::Le) return Value(a <= b);
  if (n.op == PlanOp::Gt) return Value(a > b);
  return Value(a >= b);
}

// The operands are evaluated as Values, since strings and nulls can be compared too. Ne is the
// exact negation of Eq, so a NaN is unequal to itself.
Value equality(const Plan& plan, PlanRunState& st, const PlanNode& n, std::int64_t idx, EvalContext& ctx) {
  const Value left = eval_child(plan, st, n.a, idx, ctx);
  const Value right = eval_child(plan, st, n.b, idx, ctx);
  return Value(values_equal(left, right) == (n.op == PlanOp::Eq));
}

// The right side is evaluated even when the left already decides the result, so its steps and
// errors occur regardless. The result is a bool even for missing operands, which count as false.
Value logical(const Plan& plan, PlanRunState& st, const PlanNode& n, std::int64_t idx, EvalContext& ctx) {
  const bool left = truth(eval_child(plan, st, n.a, idx, ctx));
  const bool right = truth(eval_child(plan, st, n.b, idx, ctx));
  return Value(n.op == PlanOp::And ? (left && right) : (left || right));
}

// The general path: one step is charged on entry, then the op decides. The mask is tested case by
// case because literals, input names and unsupported nodes are exempt from it. operand and
// top_number repeat the charge and mask rules for the nodes they take over, so a change here must
// be made there as well.
Value eval_node(const Plan& plan, PlanRunState& st, std::uint32_t i, std::int64_t idx, EvalContext& ctx) {
  const PlanNode& n = plan.nodes[i];
  ctx.budget->charge(1, n.source.get());
  // Literals are never masked; an identifier naming an input is read even at
  // an unpublished bar; everything else is missing there.
  switch (n.op) {
    case PlanOp::Number:
    case PlanOp::Bool:
    case PlanOp::Null:
    case PlanOp::String:
      return n.literal;
    case PlanOp::Ident:
      if (unpublished(ctx, idx) && !names_input(n, ctx)) [[unlikely]] return Value();
      return read_ident(n, st, idx, ctx);
    case PlanOp::Unsupported:
      // Thrown even at an unpublished bar, unlike the unsupported operators below, which give null
      // there.
      throw OxleError(std::string(UNSUPPORTED_NODE));
    case PlanOp::Neg: {
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      double v = 0.0;
      return operand(plan, st, n.a, idx, ctx, v) ? Value(-v) : Value();
    }
    case PlanOp::Not:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      // A missing operand is false, so its negation is true and not null.
      return Value(!truth(eval_child(plan, st, n.a, idx, ctx)));
    case PlanOp::UnaryUnsupported:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      (void)eval_child(plan, st, n.a, idx, ctx);
      throw OxleError("Unsupported unary op: " + op_text(n.source));
    case PlanOp::Add:
    case PlanOp::Sub:
    case PlanOp::Mul:
    case PlanOp::Div:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      return arithmetic(plan, st, n, idx, ctx);
    case PlanOp::Lt:
    case PlanOp::Le:
    case PlanOp::Gt:
    case PlanOp::Ge:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      return ordering(plan, st, n, idx, ctx);
    case PlanOp::Eq:
    case PlanOp::Ne:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      return equality(plan, st, n, idx, ctx);
    case PlanOp::And:
    case PlanOp::Or:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      return logical(plan, st, n, idx, ctx);
    case PlanOp::BinaryUnsupported:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      (void)eval_child(plan, st, n.a, idx, ctx);
      (void)eval_child(plan, st, n.b, idx, ctx);
      throw OxleError("Unsupported op: " + op_text(n.source));
    case PlanOp::Builtin:
    case PlanOp::Lowered: {
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      const PlanCall& call = plan.calls[n.call];
      // The order decides which error a bad call reports: the rule's precheck first, then the
      // error stored in the plan, then whatever the function raises. Since the mask is tested
      // before all three, a call with a stored error gives null at an unpublished bar and throws
      // at a published one.
      if (call.rule->precheck != nullptr) [[unlikely]] call.rule->precheck(CallFrame(plan, call, st, idx, ctx));
      if (call.static_error) throw OxleError(*call.static_error);
      return call.rule->fn(CallFrame(plan, call, st, idx, ctx));
    }
    case PlanOp::Calc:
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      return call_calc(plan, st, n, idx, ctx);
  }
  throw OxleError(std::string(UNSUPPORTED_NODE));
}

}  // namespace

// Finds the plan of the node in this context, then walks it. A null node is charged one step
// before it throws, so even that failure counts against the budget.
Value evaluate_expression(const ExprPtr& node, std::int64_t idx, EvalContext& ctx) {
  if (!node) [[unlikely]] {
    ctx.budget->charge(1, nullptr);
    throw OxleError(std::string(UNSUPPORTED_NODE));
  }
  const PlannedNode ref = plan_of(node, ctx);
  return eval_node(*ref.plan, *ref.state, ref.index, idx, ctx);
}

// Tells whether the node is one that top_number can work, judged by its planned op alone and
// without evaluating anything. Comparisons and logical operators are excluded, as they give bools.
bool numeric_node(const ExprPtr& node, EvalContext& ctx) {
  if (!node) return false;
  const PlanOp op = plan_of(node, ctx).node().op;
  return op == PlanOp::Add || op == PlanOp::Sub || op == PlanOp::Mul || op == PlanOp::Div || op == PlanOp::Neg;
}

// The direct path expects a node for which numeric_node is true, because top_number handles
// nothing else. An infinity from an overflow at the top counts as a number on both paths.
bool evaluate_number(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, double& out) {
  if (!node || ctx.budget->condition_tracer() != nullptr || ctx.evaluator != &evaluate_expression) [[unlikely]] {
    const Value value = _eval_expr(node, idx, ctx);
    // Only a double is accepted, which is what the arithmetic operators produce; an int or a bool
    // here reads as no number.
    const double* d = value.if_double();
    if (d == nullptr) return false;
    out = *d;
    return true;
  }
  const PlannedNode ref = plan_of(node, ctx);
  return top_number(*ref.plan, *ref.state, ref.index, idx, ctx, out);
}

// ---- BarNumber ------------------------------------------------------------------

bool BarNumber::make(const ExprPtr& node, EvalContext& ctx, const NameSet* live) {
  ops_.clear();
  depth_ = 0;
  series_ = ctx.series.get();
  const EvalBudget& budget = *ctx.budget;
  if (!node || budget.condition_tracer() != nullptr || budget.profiler() != nullptr ||
      ctx.publication_mask != nullptr || ctx.evaluator != &evaluate_expression) {
    return false;
  }
  const PlannedNode ref = plan_of(node, ctx);
  const PlanOp op = ref.node().op;
  if (op != PlanOp::Add && op != PlanOp::Sub && op != PlanOp::Mul && op != PlanOp::Div && op != PlanOp::Neg) {
    return false;
  }
  stamp_ = ctx.plan_states->names_stamp(ctx);
  // A failure deep in the tree leaves the ops added before it, so they are dropped.
  if (!add(*ref.plan, *ref.state, ref.index, ctx, live, 1)) {
    ops_.clear();
    return false;
  }
  // Operands are pushed before their operator, which makes the last op the root. Only there may an
  // overflow stay an infinity.
  ops_.back().top = true;
  return true;
}

// Appends the ops of a subtree, operands first. `depth` is the stack level its result will occupy:
// (a + b) + c needs 2 levels, a + (b + c) needs 3, because a and b both wait while c is read.
// Names that are bindings, and calls, comparisons or logical operators, make it fail.
bool BarNumber::add(const Plan& plan, PlanRunState& st, std::uint32_t i, EvalContext& ctx, const NameSet* live,
                    std::size_t depth) {
  if (depth > MAX_DEPTH) return false;
  depth_ = std::max(depth_, depth);
  const PlanNode& n = plan.nodes[i];
  Op op;
  switch (n.op) {
    case PlanOp::Number:
    case PlanOp::Bool:
    case PlanOp::Null:
    case PlanOp::String:
      op.present = as_number(n.literal, op.number);
      break;
    case PlanOp::Ident: {
      IdentState& slot = st.idents[n.ident];
      const std::string& name = n.source->as<ExprIdent>().name;
      if (slot.stamp != ctx.plan_states->names_stamp(ctx)) resolve(slot, name, ctx);
      switch (slot.source) {
        case IdentState::Source::Binding:
          return false;
        case IdentState::Source::Missing:
          break;
        case IdentState::Source::Input:
          // An input is frozen into the op as a constant, so a later change to its value is not
          // seen until the ops are made again.
          op.present = as_number(ctx.inputs->entries()[slot.position].second, op.number);
          break;
        case IdentState::Source::Column: {
          op.position = slot.position;
          // A column named in `live` is looked up by position on each read, so entries written
          // after make are seen.
          if (live != nullptr && live->contains(name)) {
            op.kind = Kind::Live;
            break;
          }
          const ColumnView view = ctx.series->entries()[slot.position].second.view();
          op.kind = Kind::Entries;
          // These are raw pointers into the column's storage and its size as of now. The ops are
          // valid while that storage stays in place, and entries appended later lie past `size`
          // and read as missing.
          op.values = view.values.data();
          op.missing = view.missing.empty() ? nullptr : view.missing.data();
          op.size = view.values.size();
          break;
        }
      }
      break;
    }
    case PlanOp::Neg:
      if (!add(plan, st, n.a, ctx, live, depth)) return false;
      op.kind = Kind::Neg;
      break;
    case PlanOp::Add:
    case PlanOp::Sub:
    case PlanOp::Mul:
    case PlanOp::Div:
      // The right operand waits on the stack one level above the left.
      if (!add(plan, st, n.a, ctx, live, depth) || !add(plan, st, n.b, ctx, live, depth + 1)) return false;
      op.kind = n.op == PlanOp::Add ? Kind::Add : n.op == PlanOp::Sub ? Kind::Sub : n.op == PlanOp::Mul ? Kind::Mul
                                                                                                      : Kind::Div;
      break;
    default:
      return false;
  }
  ops_.push_back(op);
  return true;
}

// Runs the ops on a small stack, valid only after make returned true. For a / b - 1 with a = 6 and
// b = 2 the stack goes 6, then 6 2, then 3, then 3 1, then 2. `out` is written even when the
// result is missing.
bool BarNumber::value(std::int64_t idx, double& out) const noexcept {
  std::array<double, MAX_DEPTH + 1> numbers;
  std::array<bool, MAX_DEPTH + 1> present;
  std::size_t top = 0;  // entries on the stack
  const auto k = static_cast<std::size_t>(idx);
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Kind::Constant:
        numbers[top] = op.number;
        present[top++] = op.present;
        break;
      case Kind::Entries: {
        double v = 0.0;
        // The sign is tested before `k` is used, since a negative bar turns into a huge unsigned
        // index.
        bool ok = idx >= 0 && k < op.size && (op.missing == nullptr || op.missing[k] == 0);
        if (ok) {
          v = op.values[k];
          ok = std::isfinite(v);
        }
        numbers[top] = v;
        present[top++] = ok;
        break;
      }
      case Kind::Live: {
        double v = 0.0;
        present[top] = series_->entries()[op.position].second.number_at(idx, v);
        numbers[top++] = v;
        break;
      }
      case Kind::Neg:
        // Presence is left alone: negating neither makes a number missing nor brings one back.
        numbers[top - 1] = -numbers[top - 1];
        break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div: {
        --top;
        const double a = numbers[top - 1];
        const double b = numbers[top];
        double r = 0.0;
        bool ok = present[top - 1] && present[top];
        if (op.kind == Kind::Add) {
          r = a + b;
        } else if (op.kind == Kind::Sub) {
          r = a - b;
        } else if (op.kind == Kind::Mul) {
          r = a * b;
        } else if (b == 0.0) {
          ok = false;
        } else {
          r = a / b;
        }
        // Inside, an overflow reads as missing, as an infinity does.
        numbers[top - 1] = r;
        present[top - 1] = ok && (op.top || std::isfinite(r));
        break;
      }
    }
  }
  out = numbers[0];
  return present[0];
}

// The block form of the operators in value(). Level n of the stack starts at n * BLOCK, and a
// binary operator writes its result over the left operand's level and lowers `top` by one.
// Presence flags must be exactly 0 or 1, as they are joined by bitwise &.
void BarNumber::combine(const Op& op, std::size_t& top, std::size_t count, double* numbers,
                        std::uint8_t* present) noexcept {
  if (op.kind == Kind::Neg) {
    double* x = numbers + (top - 1) * BLOCK;
    for (std::size_t j = 0; j < count; ++j) x[j] = -x[j];
    return;
  }
  --top;
  double* a = numbers + (top - 1) * BLOCK;
  std::uint8_t* pa = present + (top - 1) * BLOCK;
  const double* b = numbers + top * BLOCK;
  const std::uint8_t* pb = present + top * BLOCK;
  // Inside, an overflow reads as missing, as an infinity does.
  const bool top_op = op.top;
  if (op.kind == Kind::Add) {
    for (std::size_t j = 0; j < count; ++j) {
      a[j] = a[j] + b[j];
      pa[j] = pa[j] & pb[j] & (top_op || std::isfinite(a[j]));
    }
  } else if (op.kind == Kind::Sub) {
    for (std::size_t j = 0; j < count; ++j) {
      a[j] = a[j] - b[j];
      pa[j] = pa[j] & pb[j] & (top_op || std::isfinite(a[j]));
    }
  } else if (op.kind == Kind::Mul) {
    for (std::size_t j = 0; j < count; ++j) {
      a[j] = a[j] * b[j];
      pa[j] = pa[j] & pb[j] & (top_op || std::isfinite(a[j]));
    }
  } else {
    for (std::size_t j = 0; j < count; ++j) {
      const bool zero = b[j] == 0.0;
      // A zero divisor stores 0.0 and clears the flag, matching the result of value() for that
      // bar; -0.0 compares equal to zero and is caught as well.
      a[j] = zero ? 0.0 : a[j] / b[j];
      pa[j] = pa[j] & pb[j] & !zero & (top_op || std::isfinite(a[j]));
    }
  }
}

// Runs the whole program over `count` bars, one op at a time, leaving the result in level 0.
// `leaf` is called just for column reads and decides which bar each cell stands for, which is how
// fill and gather share this loop. Both buffers need depth_ * BLOCK cells, and `count` may not
// exceed BLOCK.
template <class Leaf>
void BarNumber::work_block(std::size_t count, const Leaf& leaf, double* numbers, std::uint8_t* present) const {
  std::size_t top = 0;
  for (const Op& op : ops_) {
    if (op.kind != Kind::Constant && op.kind != Kind::Entries && op.kind != Kind::Live) {
      combine(op, top, count, numbers, present);
      continue;
    }
    double* v = numbers + top * BLOCK;
    std::uint8_t* p = present + top * BLOCK;
    ++top;
    if (op.kind == Kind::Constant) {
      std::fill_n(v, count, op.number);
      std::fill_n(p, count, static_cast<std::uint8_t>(op.present));
    } else {
      leaf(op, v, p);
    }
  }
}

// Works out bars 0 to cells.size - 1 in order and writes them as column cells: a missing bar
// becomes NaN with its missing flag set, while an infinity from the top operator is stored as a
// present number.
void BarNumber::fill(const Column::NumberCells& cells) {
  stack_.numbers.resize(depth_ * BLOCK);
  stack_.present.resize(depth_ * BLOCK);
  bool any = false;
  for (std::size_t first = 0; first < cells.size; first += BLOCK) {
    const std::size_t count = std::min(BLOCK, cells.size - first);
    work_block(count, [&](const Op& op, double* v, std::uint8_t* p) {
      if (op.kind == Kind::Live) {
        for (std::size_t j = 0; j < count; ++j) {
          v[j] = 0.0;
          p[j] = series_->entries()[op.position].second.number_at(static_cast<std::int64_t>(first + j), v[j]);
        }
        return;
      }
      // Entries past the column's end read as missing.
      const std::size_t held = first >= op.size ? 0 : std::min(count, op.size - first);
      for (std::size_t j = 0; j < held; ++j) {
        v[j] = op.values[first + j];
        p[j] = std::isfinite(v[j]) && (op.missing == nullptr || op.missing[first + j] == 0);
      }
      std::fill_n(v + held, count - held, 0.0);
      std::fill_n(p + held, count - held, std::uint8_t{0});
    }, stack_.numbers.data(), stack_.present.data());
    const double* v = stack_.numbers.data();
    const std::uint8_t* p = stack_.present.data();
    for (std::size_t j = 0; j < count; ++j) {
      const bool present = p[j] != 0;
      cells.values[first + j] = present ? v[j] : NAN;
      cells.missing[first + j] = present ? 0 : 1;
      any = any || present;
    }
  }
  // A number makes an Empty column a Number one.
  if (any && *cells.kind == ColumnKind::Empty) *cells.kind = ColumnKind::Number;
}

void BarNumber::gather(std::span<const std::int64_t> bars, std::span<double> out, std::span<std::uint8_t> present) {
  gather(bars, out, present, stack_);
}

// As fill, but for the listed bars, which may repeat or come in any order. The scratch stack is
// the caller's, so the object is left unchanged. `out` and `present` need room for as many entries
// as `bars`. A missing bar leaves an arbitrary number in `out`, for example 0.0 after a division
// by zero, so `present` has to be read with it.
void BarNumber::gather(std::span<const std::int64_t> bars, std::span<double> out, std::span<std::uint8_t> present,
                       Stack& stack) const {
  stack.numbers.resize(depth_ * BLOCK);
  stack.present.resize(depth_ * BLOCK);
  for (std::size_t first = 0; first < bars.size(); first += BLOCK) {
    const std::size_t count = std::min(BLOCK, bars.size() - first);
    const std::int64_t* at = bars.data() + first;
    work_block(
        count,
        [&](const Op& op, double* v, std::uint8_t* p) {
          if (op.kind == Kind::Live) {
            for (std::size_t j = 0; j < count; ++j) {
              v[j] = 0.0;
              p[j] = series_->entries()[op.position].second.number_at(at[j], v[j]);
            }
            return;
          }
          // As value(): a bar outside the column reads as missing.
          for (std::size_t j = 0; j < count; ++j) {
            const bool inside = at[j] >= 0 && static_cast<std::size_t>(at[j]) < op.size;
            const std::size_t k = inside ? static_cast<std::size_t>(at[j]) : 0;
            v[j] = inside ? op.values[k] : 0.0;
            p[j] = inside && std::isfinite(v[j]) && (op.missing == nullptr || op.missing[k] == 0);
          }
        },
        stack.numbers.data(), stack.present.data());
    std::copy_n(stack.numbers.data(), count, out.data() + first);
    std::copy_n(stack.present.data(), count, present.data() + first);
  }
}

bool BarNumber::reads_live() const noexcept {
  return std::any_of(ops_.begin(), ops_.end(), [](const Op& op) { return op.kind == Kind::Live; });
}

// Evaluates a tuple expression for one component, letting a builtin compute just that one when it
// can. Other nodes, and traced evaluations, produce the whole value first and the item is then
// picked from it.
Value evaluate_tuple_item(const ExprPtr& node, std::size_t item, std::int64_t idx, EvalContext& ctx) {
  Value value;
  if (node && ctx.budget->condition_tracer() == nullptr) {
    const PlannedNode ref = plan_of(node, ctx);
    const PlanNode& n = ref.plan->nodes[ref.index];
    if (n.op != PlanOp::Builtin) {
      value = eval_node(*ref.plan, *ref.state, ref.index, idx, ctx);
    } else {
      // As eval_node does for a call, asking the builtin for the one item.
      ctx.budget->charge(1, n.source.get());
      if (unpublished(ctx, idx)) [[unlikely]] return Value();
      const PlanCall& call = ref.plan->calls[n.call];
      if (call.rule->precheck != nullptr) [[unlikely]] call.rule->precheck(CallFrame(*ref.plan, call, *ref.state, idx, ctx));
      if (call.static_error) throw OxleError(*call.static_error);
      const CallFrame frame(*ref.plan, call, *ref.state, idx, ctx, item);
      value = call.rule->fn(frame);
      // A served value is already the item. Passing it to tuple_item would turn a plain number
      // asked for as item 2 into null.
      if (frame.item_served()) return value;
    }
  } else {
    value = _eval_expr(node, idx, ctx);
  }
  return tuple_item(value, item);
}

namespace {
// Fills all of `out`: components beyond its size are dropped, absent ones become null. Spreading a
// null value therefore clears every entry.
void spread(const Value& value, std::span<Value> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = tuple_item(value, k);
}
}  // namespace

// The form for callers that want several components from one evaluation. Charge, mask, precheck
// and stored error follow the order in eval_node and must be kept in step with it.
void evaluate_tuple_items(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, std::span<Value> out) {
  if (!node || ctx.budget->condition_tracer() != nullptr) return spread(_eval_expr(node, idx, ctx), out);
  const PlannedNode ref = plan_of(node, ctx);
  const PlanNode& n = ref.plan->nodes[ref.index];
  if (n.op == PlanOp::Calc) {
    // As eval_node does, the calc call writing its returns straight into `out`.
    ctx.budget->charge(1, n.source.get());
    if (unpublished(ctx, idx)) [[unlikely]] return spread(Value(), out);
    return evaluate_calc_call_items(CallFrame(*ref.plan, ref.plan->calls[n.call], *ref.state, idx, ctx), out);
  }
  if (n.op != PlanOp::Builtin) return spread(eval_node(*ref.plan, *ref.state, ref.index, idx, ctx), out);
  // As eval_node does for a call, asking the builtin for its group.
  ctx.budget->charge(1, n.source.get());
  if (unpublished(ctx, idx)) [[unlikely]] return spread(Value(), out);
  const PlanCall& call = ref.plan->calls[n.call];
  if (call.rule->precheck != nullptr) [[unlikely]] call.rule->precheck(CallFrame(*ref.plan, call, *ref.state, idx, ctx));
  if (call.static_error) throw OxleError(*call.static_error);
  const CallFrame frame(*ref.plan, call, *ref.state, idx, ctx, CallFrame::ALL_ITEMS);
  const Value value = call.rule->fn(frame);
  // A builtin that did not hand over its group returned an ordinary value, which is split up here
  // instead.
  if (!frame.item_served()) return spread(value, out);
  const ColumnGroup& group = *frame.served_group();
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = k < group.size() ? group[k].at(idx) : Value();
}

// A value that is not a tuple acts as its own item 0: for 7, item 0 is 7 and item 1 is null. An
// index past the end of a tuple is null as well.
Value tuple_item(const Value& value, std::size_t item) {
  if (const ValueList* items = tuple_items(value)) return item < items->size() ? (*items)[item] : Value();
  return item == 0 ? value : Value();
}

// ---- CallFrame ------------------------------------------------------------------

const ExprPtr& CallFrame::expr(std::size_t i) const noexcept {
  // The function returns a reference, so the null pointer given for an absent argument needs
  // static storage.
  static const ExprPtr none;
  return i < call_.arg_exprs.size() ? call_.arg_exprs[i] : none;
}

// Evaluates the argument afresh at `bar`, which need not be the frame's own bar; nothing is
// remembered here, so repeated calls repeat the work and the charges. An absent argument is passed
// on to the evaluation entry as a null node.
Value CallFrame::arg_at(std::size_t i, std::int64_t bar) const {
  if (!has(i)) return _eval_expr(ExprPtr(), bar, ctx_);
  return eval_child(plan_, state_, call_.args[i], bar, ctx_);
}

bool CallFrame::number_into(std::size_t i, double& out) const { return as_number(arg(i), out); }

namespace {
// A tracer of another type is ignored, since only ExprConditionTrace takes branch reports.
void report_branch(EvalContext& ctx, const ExprNode& call, const Value& selection) {
  if (auto* trace = dynamic_cast<ExprConditionTrace*>(ctx.budget->condition_tracer())) trace->branch(call, selection);
}
}  // namespace

void CallFrame::branch(std::size_t position) const {
  if (ctx_.budget->condition_tracer() != nullptr) [[unlikely]] report_branch(ctx_, *call_.source, Value(position));
}

void CallFrame::branch(std::string_view label) const {
  if (ctx_.budget->condition_tracer() != nullptr) [[unlikely]] report_branch(ctx_, *call_.source, Value(label));
}

// Normally gives the column's entry at the frame's bar. When the caller asked for WHOLE_COLUMN,
// the column is left in the frame and the returned null means nothing; the caller must look at the
// served flag. The mask records which arguments the builtin named as series: indexes 0 and 2 give
// binary 101, that is 5.
Value CallFrame::column_result(const Column& column, std::span<const std::size_t> series_args) const {
  if (item_ != WHOLE_COLUMN) return column.at(idx_);
  item_served_ = true;
  served_column_ = column;
  served_series_ = 0;
  for (const std::size_t i : series_args) {
    // An index at or beyond the mask's width sets no bit, as shifting by that much would be
    // undefined.
    if (i < SERIES_MASK_BITS) served_series_ |= std::uint32_t{1} << i;
  }
  return Value();
}

// Answers in the shape the caller asked for: a tuple of all entries at the bar, the whole group,
// or a single entry. A WHOLE_COLUMN request still gets a tuple and is not marked as served.
Value CallFrame::tuple_result(const ColumnGroup& group) const {
  if (item_ == WHOLE_VALUE || item_ == WHOLE_COLUMN) return group_tuple_value(group, idx_);
  if (item_ == ALL_ITEMS) {
    item_served_ = true;
    // Only the address is kept, so the group must outlive the builtin's return; a group local to
    // the builtin would be gone when evaluate_tuple_items reads it.
    served_group_ = &group;
    return Value();
  }
  item_served_ = true;
  return item_ < group.size() ? group[item_].at(idx_) : Value();
}

}  // namespace vexlo::oxle

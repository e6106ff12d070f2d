#pragma once
// The resolved plan of an expression: what the evaluator runs instead of the
// parse records.
//
// Before a tree is first evaluated in a context it becomes one Plan: a flat,
// per-context array of bound nodes (operator enum, builtin rule, identifier
// slots, prebuilt literals, call arguments bound once). Nothing per bar looks
// at an operator text or a call name again. Plans are built lazily, one per
// root reached through the evaluation entry, and kept for the life of the
// context (ExprPlanStore); every node of a plan is indexed by its source node,
// so a sub-expression reached again through the entry (the condition trace, a
// series evaluation of an argument) finds its node without building anything.
//
// Mutable parts (the identifier slots and the held results of series calls)
// are caches of what the context would give; they never change a result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/cache_keys.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

struct AppendEntry;
struct BuiltinRule;
struct CalcSite;
struct Plan;
class ExprPlanStore;

inline constexpr std::uint32_t NO_PLAN_NODE = 0xFFFFFFFFu;

// ORDER: the dispatch switch in evaluator.cpp covers every kind, no default.
enum class PlanOp : std::uint8_t {
  Number, Bool, Null, String,   // literals, prebuilt
  Ident,                        // input or column slot, resolved lazily
  Neg, Not, UnaryUnsupported,
  Add, Sub, Mul, Div,
  Lt, Le, Gt, Ge, Eq, Ne,
  And, Or, BinaryUnsupported,
  Builtin,                      // a registered builtin rule
  Lowered,                      // a $-call of the engine's lowering passes
  Calc,                         // a user calc function (or no function at all); has a call
  Unsupported,                  // an absent node
};

// The engine's own call names ($-names); scripts cannot write them.
enum class LoweredCall : std::uint8_t { HtfTuple, HtfChecked, HtfItem, BoundedRange, Record };

// Where an identifier's value comes from, cached against the tables it was
// resolved in: a table replaced or grown since then is resolved again.
struct IdentSlot {
  // The tables' entry ends: an append or a replaced table moves them (an entry
  // replaced in place does not, and is read through the same pointer).
  const SeriesTable* series = nullptr;
  const InputTable* inputs = nullptr;
  const SeriesTable::Entry* series_end = nullptr;
  const InputTable::Entry* inputs_end = nullptr;
  const BindingTable* bindings = nullptr;
  std::size_t bindings_size = 0;
  const Binding* binding = nullptr;  // set: a calc body's lazy binding (before inputs)
  // The bound expression's plan node in the binding's scope, found on first read.
  const ExprPlanStore* binding_store = nullptr;
  const Plan* binding_plan = nullptr;
  std::uint32_t binding_index = 0;
  const Value* input = nullptr;    // set: the input's value
  const Column* column = nullptr;  // set: the column (neither: missing)
  bool resolved = false;
};

// The normalised scalars a held result's key was built from. More than
// MAX_SCALARS never compare equal, so such a result is looked up every time.
struct HeldScalars {
  static constexpr std::size_t MAX_SCALARS = 6;  // kq_score keys five
  std::array<double, MAX_SCALARS> values{};
  std::size_t count = 0;

  bool same(std::span<const double> scalars) const noexcept {
    if (count != scalars.size() || count > MAX_SCALARS) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i] != scalars[i]) return false;
    }
    return true;
  }
  void set(std::span<const double> scalars) noexcept {
    count = scalars.size();
    for (std::size_t i = 0; i < count && i < MAX_SCALARS; ++i) values[i] = scalars[i];
  }
};

// The result a series call holds between bars: the cache entry of its last key
// and the normalised scalars that key was built from.
struct SeriesSlot {
  bool held = false;
  bool stable = false;  // valid for the context's life (a stable result, or one over stable series)
  HeldScalars scalars;
  CacheKey key{};
  CacheEntry entry{};
  // The resumed result of the bar-ordered path (oxle/eval/append_series.h),
  // valid while that path's generation is the one held.
  std::uint64_t append_generation = 0;
  AppendEntry* append_entry = nullptr;
  HeldScalars append_scalars;
  // The plain path's values of a window-form call whose scalars changed since
  // the held result, worked window by window (oxle/eval/append_series.h).
  std::shared_ptr<AppendEntry> window_entry;
};

struct PlanCall {
  BuiltinId id{};
  const BuiltinRule* rule = nullptr;
  LoweredCall lowered{};
  std::string call_name;           // lower-cased
  const ExprCall* node = nullptr;  // the source call
  ExprPtr source;
  // The arity or binding error the call raises when it is evaluated (not when
  // it is planned: a branch never taken must not fail).
  std::optional<std::string> static_error;
  // Bound form: one entry per parameter in parameter order (NO_PLAN_NODE where
  // unbound). Positional and lowered forms: every argument in written order.
  std::vector<std::uint32_t> args;
  std::vector<ExprPtr> arg_exprs;  // the source expression of each entry (null where unbound)
  mutable SeriesSlot slot;
  // A calc call's resolved function, binding and scope key (oxle/eval/calc_call.h).
  mutable std::shared_ptr<CalcSite> calc_site;
};

struct PlanNode {
  PlanOp op = PlanOp::Unsupported;
  ExprPtr source;  // the parse record: budget and profile attribution, tracing, messages
  std::uint32_t a = NO_PLAN_NODE;  // operand / left
  std::uint32_t b = NO_PLAN_NODE;  // right
  std::uint32_t call = NO_PLAN_NODE;
  Value literal;
  mutable IdentSlot slot;
};

struct Plan {
  std::vector<PlanNode> nodes;  // children before parents; the root is last
  std::vector<PlanCall> calls;
  std::uint32_t root = NO_PLAN_NODE;
};

// The plans of one context. Building resolves names against the context as it
// is then: its functions, reference profile and script version decide calc
// shadowing; identifiers are resolved at evaluation (slots).
class ExprPlanStore {
 public:
  struct Ref {
    const Plan* plan = nullptr;
    std::uint32_t index = NO_PLAN_NODE;
  };

  // The plan node of `node` (non-null), building a plan rooted at it when no
  // plan holds it yet.
  Ref find_or_build(const ExprPtr& node, const EvalContext& ctx);
  std::size_t node_count() const noexcept { return index_.size(); }

 private:
  const ExprNode* last_node_ = nullptr;
  Ref last_{};
  std::unordered_map<const ExprNode*, Ref> index_;
  std::vector<std::unique_ptr<Plan>> plans_;
};

}  // namespace vexlo::oxle

#pragma once
// The resolved plan of an expression: what the evaluator runs instead of the
// parse records, beside the run state each context keeps for it.
//
// Before a tree is first evaluated it becomes one Plan: a flat array of bound
// nodes (operator enum, builtin rule, prebuilt literals, call arguments bound
// once). Nothing per bar looks at an operator text or a call name again. Plans
// are built lazily, one per root reached through the evaluation entry, and
// kept in an ExprPlanStore; every node of a plan is indexed by its source node,
// so a sub-expression reached again through the entry (the condition trace, a
// series evaluation of an argument) finds its node without building anything.
//
// A plan is immutable once built and shared by every context that plans the
// same way: a store is made for what planning reads of a context (its calc
// functions, script version and reference profile), and child contexts take
// their parent's store whenever they agree with it on those.
//
// What changes during a run lives beside the plan, per context: a PlanRunState
// per plan (identifier resolutions, the held results of series calls, calc call
// sites), sized once from the plan and indexed by the node's slot. Those are
// caches of what the context would give; they never change a result.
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
struct CalcScopeChain;
struct CalcSite;
struct Plan;
struct PlanRunState;
class ExprPlanStore;

inline constexpr std::uint32_t NO_PLAN_NODE = 0xFFFFFFFFu;

// ORDER: the dispatch switch in evaluator.cpp covers every kind, no default.
enum class PlanOp : std::uint8_t {
  Number, Bool, Null, String,   // literals, prebuilt
  Ident,                        // binding, input or column, resolved per context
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

// Where an identifier's value comes from in one context: a position in one of
// its name tables. Tables only grow and replace entries in place, so a
// resolution holds while the sum of their sizes (the names stamp) is the one it
// was made at; a name added since may shadow it, so it is then made again.
struct IdentState {
  enum class Source : std::uint8_t { Missing, Binding, Input, Column };
  std::uint64_t stamp = 0;  // 0: never resolved (a real stamp is never 0)
  Source source = Source::Missing;
  std::uint32_t position = 0;  // the entry's position in its table
  // A binding's bound expression: its plan node and run state in the
  // binding's scope, found on first read and kept while that scope's store is.
  const ExprPlanStore* binding_store = nullptr;
  const Plan* binding_plan = nullptr;
  PlanRunState* binding_state = nullptr;
  std::uint32_t binding_index = 0;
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
};

// What a call keeps between bars in one context.
struct CallState {
  SeriesSlot slot;
  // A calc call's resolved function, binding and scope key, and the scope
  // chain it last ran in (oxle/eval/calls/calc_call.h).
  std::shared_ptr<CalcSite> calc_site;
  std::shared_ptr<CalcScopeChain> calc_chain;
};

struct PlanNode {
  PlanOp op = PlanOp::Unsupported;
  ExprPtr source;  // the parse record: budget and profile attribution, tracing, messages
  std::uint32_t a = NO_PLAN_NODE;  // operand / left
  std::uint32_t b = NO_PLAN_NODE;  // right
  std::uint32_t call = NO_PLAN_NODE;   // Builtin, Lowered, Calc: the call's index
  std::uint32_t ident = NO_PLAN_NODE;  // Ident: its state's index
  Value literal;
};

struct Plan {
  std::vector<PlanNode> nodes;  // children before parents; the root is last
  std::vector<PlanCall> calls;
  std::uint32_t ident_count = 0;
  std::uint32_t root = NO_PLAN_NODE;
  std::uint32_t id = 0;  // its position in its store
};

// One plan's run state in one context, sized once from the plan.
struct PlanRunState {
  explicit PlanRunState(const Plan& plan) : idents(plan.ident_count), calls(plan.calls.size()) {}
  std::vector<IdentState> idents;  // by PlanNode::ident
  std::vector<CallState> calls;    // by PlanNode::call
};

// The plans made for one way of planning: the calc functions, script version
// and reference profile of the context that made the store decide calc
// shadowing; every context that agrees on those may share it. Identifiers are
// resolved per context, at evaluation (IdentState).
class ExprPlanStore {
 public:
  struct Ref {
    const Plan* plan = nullptr;
    std::uint32_t index = NO_PLAN_NODE;
  };

  explicit ExprPlanStore(const EvalContext& ctx) noexcept;
  // Whether `ctx` plans as the context this store was made for.
  bool plans_for(const EvalContext& ctx) const noexcept;
  // The plan node of `node` (non-null), building a plan rooted at it when no
  // plan holds it yet.
  Ref find_or_build(const ExprPtr& node, const EvalContext& ctx);
  std::size_t node_count() const noexcept { return index_.size(); }
  std::size_t plan_count() const noexcept { return plans_.size(); }

 private:
  const OxleFunctionMap* functions_;
  ScriptVersion script_version_;
  bool reference_profile_;
  const ExprNode* last_node_ = nullptr;
  Ref last_{};
  std::unordered_map<const ExprNode*, Ref> index_;
  std::vector<std::unique_ptr<Plan>> plans_;
};

// A planned node in one context: the plan, the node and the context's state.
struct PlannedNode {
  const Plan* plan = nullptr;
  std::uint32_t index = NO_PLAN_NODE;
  PlanRunState* state = nullptr;
  const PlanNode& node() const noexcept { return plan->nodes[index]; }
};

// The run state of one context for every plan of its store.
class PlanStates {
 public:
  // The state of `plan` (of `ctx`'s store), made on first use. A store
  // replaced since the last call, or a series or input table replaced, drops
  // what was resolved against the old ones; states handed out before stay
  // valid for the context's life.
  PlanRunState& of(const Plan& plan, const EvalContext& ctx);
  // What an identifier resolution is made at (IdentState::stamp).
  std::uint64_t names_stamp(const EvalContext& ctx) const noexcept;
  // Keeps a store the context no longer plans with alive for the context's
  // life: a frame further up may still run one of its plans.
  void retire(std::shared_ptr<ExprPlanStore> store);
  // The planned node of `node` found last in this context, while the store and
  // tables it was found with are the context's (nullptr otherwise): a context
  // evaluates a few roots again and again, and the shared store's index would
  // be hashed at every entry.
  const PlannedNode* recent(const ExprNode* node, const EvalContext& ctx) const noexcept;
  void remember(const ExprNode* node, const PlannedNode& planned) noexcept;

 private:
  static constexpr std::size_t RECENT_SLOTS = 4;  // direct-mapped by node address
  struct Recent {
    const ExprNode* node = nullptr;
    PlannedNode planned{};
  };
  static std::size_t recent_slot(const ExprNode* node) noexcept {
    return (reinterpret_cast<std::uintptr_t>(node) >> 4) & (RECENT_SLOTS - 1);
  }

  const ExprPlanStore* store_ = nullptr;
  const void* series_ = nullptr;
  const void* inputs_ = nullptr;
  std::uint64_t epoch_ = 1;
  std::vector<std::unique_ptr<PlanRunState>> states_;  // by Plan::id
  std::vector<std::unique_ptr<PlanRunState>> retired_;
  std::vector<std::shared_ptr<ExprPlanStore>> retired_stores_;
  std::array<Recent, RECENT_SLOTS> recent_{};
};

// The plan node of `node` (non-null) in `ctx`: the context's store is taken
// over from its parent, or made, when it has none that plans as it does.
PlannedNode plan_node(const ExprPtr& node, EvalContext& ctx);

}  // namespace vexlo::oxle

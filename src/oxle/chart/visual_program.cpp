/*
 * Cuts a program down to the parts its drawings depend on. Slicer seeds a work list with the names
 * the draws and the extra expressions read, then follows them through assignments, signals, alerts
 * and function bodies until no new name turns up. The order matters: seeding and walking fill the
 * list, drain empties it, and only then does result know which parts to copy. A program with a
 * "references" setting is validated and returned stripped but unsliced.
 */
#include "oxle/chart/visual_program.h"

#include <array>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "oxle/builtins/call_binding.h"
#include "oxle/check/reference_validation.h"
#include "oxle/core/errors.h"
#include "oxle/values/color.h"

namespace vexlo::oxle {
namespace {

// The draw members that name series.
constexpr std::array<std::string_view, 13> DRAW_SERIES_FIELDS = {
    "series", "seriesA", "seriesB", "when", "at", "textSeries", "objectIdSeries", "x1", "x2", "y1", "y2", "xs", "ys"};
// The direction a heat colour falls back on when its spec names none; it is requested only if the
// program assigns it.
constexpr std::string_view HEAT_DIRECTION = "trend_dir";

using NameSet = std::unordered_set<std::string>;

// Used on both paths. The copy becomes an indicator without execution, risk, panels or rules, and
// the rest, drawings included, is carried over.
OxleProgram stripped(const OxleProgram& program) {
  OxleProgram out = program;
  out.kind = "indicator";
  out.execute.clear();
  out.risk.reset();
  out.panels.clear();
  out.rules.clear();
  return out;
}

// Null both when the member is missing and when it is not text. The pointer reaches into the map,
// which must stay alive.
const std::string* text_member(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  return v != nullptr && v->is_text() ? &v->as_text() : nullptr;
}

bool assigns_any(const OxleAssignment& a, const NameSet& names) {
  for (const std::string& n : a.names) {
    if (names.contains(n)) return true;
  }
  return false;
}

// Finds the names and functions reachable from the drawings. Its tables hold pointers into the
// program's assignments and expressions, so the program must outlive the slicer and stay
// unchanged.
class Slicer {
 public:
  explicit Slicer(const OxleProgram& program) : program_(program) {
    // A name can be assigned more than once, in keeps and in derive, so each name maps to a list
    // and drain follows all of them.
    for (const OxleAssignment& a : program.keeps) {
      for (const std::string& n : a.names) assignments_[n].push_back(&a);
    }
    for (const OxleAssignment& a : program.derive) {
      for (const std::string& n : a.names) assignments_[n].push_back(&a);
    }
    for (const auto& [name, expr] : program.signals) signals_.emplace(name, expr.get());
    for (const OxleAlertDef& alert : program.alerts) alerts_.emplace(alert.name, alert.expr.get());
  }

  void seed_draws() {
    for (const Value& item : program_.render) {
      const ValueMap* draw = item.if_map();
      if (draw == nullptr) continue;
      for (std::string_view field : DRAW_SERIES_FIELDS) {
        if (const std::string* name = text_member(*draw, field)) pend(*name);
      }
      const Value* color = draw->find("color");
      const ValueMap* spec = color != nullptr ? color->if_map() : nullptr;
      const std::string* type = spec != nullptr ? text_member(*spec, "type") : nullptr;
      // Only a heat colour has series of its own to add; other colour specs are passed over.
      if (type == nullptr || *type != "heat") continue;
      if (const std::string* series = text_member(*spec, "series")) pend(*series);
      if (const std::string* dir = text_member(*spec, "dir")) {
        pend(*dir);
      } else if (assignments_.contains(std::string(HEAT_DIRECTION))) {
        pend(std::string(HEAT_DIRECTION));
      }
    }
    for (const std::string& name : series_names(program_)) pend(name);
  }

  // Visits an expression with an explicit stack, so deep nesting does not use up the call stack.
  // The mask holds the names local to a function body and is null for code outside functions.
  void walk(const ExprNode* root, const NameSet* mask) {
    if (root == nullptr) return;
    stack_.push_back({root, mask});
    while (!stack_.empty()) {
      // Copied before the pop, because visit pushes onto the same vector and may reallocate it.
      const auto [node, local] = stack_.back();
      stack_.pop_back();
      visit(*node, local);
    }
  }

  void drain() {
    while (!pending_.empty()) {
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      // Marking the name before following it ends cycles: for x = x + 1 the walk meets x again,
      // and pend drops it as already included.
      if (!included_.insert(name).second) continue;
      if (const auto it = assignments_.find(name); it != assignments_.end()) {
        for (const OxleAssignment* a : it->second) {
          // An assignment to several names is reached through each of them but needs only one
          // walk.
          if (!walked_.insert(a).second) continue;
          // An assignment is copied whole, so drawing a from one that sets a and b also brings in
          // b and whatever else assigns b.
          for (const std::string& sibling : a->names) pend(sibling);
          walk(a->expr.get(), nullptr);
        }
      }
      // No branch excludes another: a name may be an assignment, a signal and an alert at once,
      // and all of their expressions are followed.
      if (const auto it = signals_.find(name); it != signals_.end()) walk(it->second, nullptr);
      if (const auto it = alerts_.find(name); it != alerts_.end()) walk(it->second, nullptr);
    }
  }

  // Filters each list of the program in its own order, so the kept parts stay in authored order.
  // Call it after drain, when the included names are complete.
  OxleProgram result() const {
    OxleProgram out = stripped(program_);
    out.guards.clear();
    // Judged by the full program's keeps, so the slice stays bar ordered even if none of them
    // survives the cut.
    out.bar_ordered = program_.bar_ordered || !program_.keeps.empty();
    out.derive.clear();
    for (const OxleAssignment& a : program_.derive) {
      // Derived assignments with side effects are dropped even when a drawing reads their name;
      // keeps have no such filter.
      if (!a.side_effect && assigns_any(a, included_)) out.derive.push_back(a);
    }
    out.keeps.clear();
    for (const OxleAssignment& a : program_.keeps) {
      if (assigns_any(a, included_)) out.keeps.push_back(a);
    }
    out.keep_names.clear();
    for (const std::string& n : program_.keep_names) {
      if (included_.contains(n)) out.keep_names.push_back(n);
    }
    out.signals.clear();
    for (const auto& signal : program_.signals) {
      if (included_.contains(signal.first)) out.signals.push_back(signal);
    }
    out.alerts.clear();
    for (const OxleAlertDef& alert : program_.alerts) {
      if (included_.contains(alert.name)) out.alerts.push_back(alert);
    }
    NameSet prefixes;
    // A dotted name keeps the stream named before its first dot, so daily.close keeps the stream
    // daily.
    for (const std::string& n : included_) {
      if (const auto dot = n.find('.'); dot != std::string::npos) prefixes.insert(n.substr(0, dot));
    }
    out.streams.clear();
    for (const OxleStreamRecord& stream : program_.streams) {
      if (prefixes.contains(stream.name)) out.streams.push_back(stream);
    }
    out.functions.clear();
    for (const auto& fn : program_.functions) {
      if (functions_.contains(fn.first)) out.functions.push_back(fn);
    }
    return out;
  }

 private:
  struct Item {
    const ExprNode* node;
    const NameSet* mask;
  };

  // A name may wait in the list twice, since only included names are turned away here; drain skips
  // the second one.
  void pend(std::string name) {
    if (!included_.contains(name)) pending_.push_back(std::move(name));
  }

  void push(const ExprPtr& child, const NameSet* mask) {
    if (child) stack_.push_back({child.get(), mask});
  }

  void visit(const ExprNode& node, const NameSet* mask) {
    switch (node.kind()) {
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::Null:
      case ExprKind::String: return;
      case ExprKind::Ident: {
        const std::string& name = node.as<ExprIdent>().name;
        // A parameter or body variable hides a program name of the same spelling, so it must not
        // pull that one into the slice.
        if (mask != nullptr && mask->contains(name)) return;
        pend(name);
        // A function can be named without being called, and its body is then needed as well.
        if (find_function(program_.functions, name) != nullptr) reach_function(name);
        return;
      }
      case ExprKind::Unary: push(node.as<ExprUnary>().operand, mask); return;
      case ExprKind::Binary: {
        const auto& binary = node.as<ExprBinary>();
        // The stack is last in, first out, so pushing the right side first means the left is
        // visited first. Call arguments are pushed in reverse for the same reason.
        push(binary.right, mask);
        push(binary.left, mask);
        return;
      }
      case ExprKind::Call: visit_call(node.as<ExprCall>(), mask); return;
    }
  }

  void visit_call(const ExprCall& call, const NameSet* mask) {
    for (auto it = call.args.rbegin(); it != call.args.rend(); ++it) push(it->expr, mask);
    const std::string lower = text::to_lower(call.name);
    if (lower == "htf") {
      static const std::array<std::string, 4> HTF_PARAMS = {"expression", "timeframe", "smooth", "context"};
      try {
        const BoundCallArgs bound = _bind_call_args(call, HTF_PARAMS);
        // Index 3 is "context" in HTF_PARAMS, so the two must change together. A literal context
        // "daily" requests daily.close, which makes result keep that stream; a computed context
        // adds no stream name here.
        const ExprPtr& context = bound.bound[3].second;
        if (context && context->is<ExprString>()) pend(context->as<ExprString>().value + ".close");
      } catch (const OxleError&) {
        // a malformed htf call binds no context; validation reports it
      }
    }
    // The exact spelling wins; the lower-case form is tried only when no function has that name.
    if (find_function(program_.functions, call.name) != nullptr) {
      reach_function(call.name);
    } else if (find_function(program_.functions, lower) != nullptr) {
      reach_function(lower);
    }
  }

  void reach_function(const std::string& name) {
    // Marking the function before its body is queued lets recursive functions end. Callers have
    // already found the name in the program, so the lookup below needs no null check.
    if (!functions_.insert(name).second) return;
    const OxleFunction* fn = find_function(program_.functions, name);
    NameSet& mask = masks_.emplace_back();
    for (const std::string& p : fn->params) mask.insert(p);
    // All local names are gathered before any body expression is visited, so a variable read ahead
    // of its assignment still counts as local.
    for (const OxleAssignment& a : fn->body) {
      for (const std::string& n : a.names) mask.insert(n);
    }
    for (const OxleAssignment& a : fn->body) push(a.expr, &mask);
    for (const ExprPtr& r : fn->return_exprs) push(r, &mask);
  }

  const OxleProgram& program_;
  std::unordered_map<std::string, std::vector<const OxleAssignment*>> assignments_;
  std::unordered_map<std::string, const ExprNode*> signals_;
  std::unordered_map<std::string, const ExprNode*> alerts_;
  std::vector<std::string> pending_;
  NameSet included_;
  std::unordered_set<const OxleAssignment*> walked_;
  NameSet functions_;
  std::vector<Item> stack_;
  // Stack items point at these masks while more are added. A deque keeps references to its
  // elements valid when it grows at the end; a vector would not.
  std::deque<NameSet> masks_;
};

}  // namespace

OxleProgram visual_program(const OxleProgram& program, std::span<const ExprPtr> extra_exprs) {
  if (program.settings.contains("references")) {
    (void)validate_reference_program(program);
    return stripped(program);
  }
  Slicer slicer(program);
  slicer.seed_draws();
  // Extra expressions are walked outside any function, so none of their names is masked. This has
  // to precede drain, which resolves the names they request.
  for (const ExprPtr& expr : extra_exprs) slicer.walk(expr.get(), nullptr);
  slicer.drain();
  return slicer.result();
}

}  // namespace vexlo::oxle

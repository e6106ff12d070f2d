#pragma once
// Whole-column paths of the plain derive pass: a statement whose per-bar value
// is the entry of one column already computed takes that column instead of
// evaluating every bar.
//
// A call of a builtin with a column form (BuiltinRule::column_form) serves
// the very column its per-bar path indexes; it may stand for the per-bar
// values only while every argument the call reads at each bar is a literal or
// an input (so each bar reads the same column and charges the same steps).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

// Whether `node` is a call of a builtin with a column form, in a context whose
// per-bar evaluation a column can stand for: the plain evaluator, no condition
// trace or cost profile (both must see every bar), no publication mask, no
// resumed series (the bar-ordered path).
bool column_candidate(const ExprPtr& node, EvalContext& ctx);

// The value of `node` at bar `idx`, charged and raised exactly as
// evaluate_expression gives it, where `node` is a column candidate. When the
// call serves its column and every argument it reads per bar is a literal or an
// input, `served` becomes that column and the value is its entry at `idx`;
// otherwise `served` is left empty.
Value evaluate_for_column(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, Column& served);

// ---- Whole-column expressions ------------------------------------------------

// An expression of operators over numeric columns, inputs and literals
// evaluated over every bar at once, with exactly the per-bar operator rules:
// arithmetic gives missing for a missing or non-finite operand and a zero
// divisor; comparisons give false there; == and != compare numbers, then
// NaN, then values; and, or and not read truth values; no short circuit.
//
// lag(x, k) with a literal offset and prev(x) without a fallback join them
// inside such an expression (not as its root, whose kind would follow x's):
// x is evaluated at bar i - k only where that bar exists, so the first bars
// charge fewer steps.
//
// if(c, a, b) joins them where its caller takes steps that follow the data
// (`data_steps`): c at every bar, then a where c holds and b elsewhere, so
// each bar charges the nodes of the branch it took.
struct WholeColumn {
  Column column;            // Number (arithmetic, negation) or Boolean (the rest)
  std::int64_t steps = 0;   // what every bar charges: one per node
  // Steps charged only from a bar on (the nodes under a lag): {from, steps}.
  std::vector<std::pair<std::int64_t, std::int64_t>> later_steps;
  // Steps that follow the data, as running sums: bars 0 .. i - 1 charge
  // chosen_steps[i] of them (empty: none).
  std::vector<std::int64_t> chosen_steps;

  // Whether every bar charges `steps` alone.
  bool uniform() const noexcept { return later_steps.empty() && chosen_steps.empty(); }

  // What bar i charges, and bars first .. end - 1 together (saturated).
  std::int64_t steps_at(std::int64_t i) const noexcept;
  std::int64_t steps_over(std::int64_t first, std::int64_t end) const noexcept;
};

// The column of `node` over the context's bars, or nothing when a node is
// outside that set (a call, text, a binding, a column of Value cells or one
// shorter than the context, a name in `unfilled`) or the context is not one a
// column can stand for (see column_candidate). Charges nothing.
// With `data_steps` false, an expression whose steps per bar would follow the
// data is refused.
std::optional<WholeColumn> whole_column_of(const ExprPtr& node, EvalContext& ctx,
                                           const std::function<bool(const std::string&)>& unfilled,
                                           bool data_steps = false);
// Takes the truth of an expression block by block. Long series are cut into
// stretches of bars worked side by side (see common/side_threads.h): the
// blocks of one stretch come in bar order on one thread, each stretch on a
// thread of its own.
class TruthSink {
 public:
  virtual ~TruthSink() = default;
  // The most stretches the sink takes (1: every block in bar order, on the
  // caller's thread).
  virtual std::size_t most_stretches() const noexcept = 0;
  // The stretches: bars bounds[s] .. bounds[s + 1] - 1 for stretch s, in bar
  // order, each holding at least one bar (a series without bars is one
  // empty stretch). Called once, on the caller's thread, before any block.
  virtual void cut(const std::vector<std::size_t>& bounds) = 0;
  // Entries first .. first + count - 1 of stretch `s`, each 1.0 or 0.0
  // (never missing).
  virtual void take(std::size_t s, std::size_t first, const double* truth, std::size_t count) = 0;
};

// As whole_column_of, where only the truth of `node` is wanted: where its
// root is a comparison, and, or or not worked block by block, the blocks go
// to `sink` and the result holds no column (the steps only); otherwise the
// result holds the column and `sink` is not called.
std::optional<WholeColumn> whole_truth_of(const ExprPtr& node, EvalContext& ctx,
                                          const std::function<bool(const std::string&)>& unfilled, bool data_steps,
                                          TruthSink& sink);

template <class Unfilled>
std::optional<WholeColumn> whole_column(const ExprPtr& node, EvalContext& ctx, const Unfilled& unfilled,
                                        bool data_steps = false) {
  return whole_column_of(
      node, ctx, [&](const std::string& name) { return unfilled.contains(name); }, data_steps);
}

}  // namespace vexlo::oxle

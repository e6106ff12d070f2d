#pragma once
// The expression evaluator: the value of one expression node at one bar.
//
// evaluate_expression is the ExprEvalFn the evaluation entry (_eval_expr_impl)
// calls through a context's `evaluator` field, which every root context starts
// with. It runs the node's resolved plan (oxle/eval/core/plan.h) with the
// context's run state of it: every node charges one step first; sub-expressions
// are evaluated straight from the plan while no condition trace is active and
// through the evaluation entry while one is, so a trace and the cost profile
// see every node either way.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {
struct Plan;
struct PlanRunState;
}  // namespace vexlo::oxle

namespace vexlo::oxle {

Value evaluate_expression(const ExprPtr& node, std::int64_t idx, EvalContext& ctx);

// Whether `node` is an arithmetic operator or a negation, whose value is
// always a number or missing: evaluate_number serves it.
bool numeric_node(const ExprPtr& node, EvalContext& ctx);

// The value of a numeric_node at `idx` without building it: true with `out`
// the number (an overflow kept as its infinity), false where it is missing.
// Charges and throws exactly as evaluate_expression does.
bool evaluate_number(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, double& out);

// A numeric_node worked for one pass of the per-bar path without visiting its
// plan: made once, it holds the operand columns' entries, the literals and the
// inputs read as numbers, so a bar is a few loads and operations; its value at
// a bar is evaluate_number's bit for bit. Its steps (one per node) are charged
// by the caller, once per bar or per pass.
class BarNumber {
 public:
  // Deeper expressions stay on the plan.
  static constexpr std::size_t MAX_DEPTH = 32;

  // Makes the program of `node` in `ctx`; false where it cannot stand for the
  // plan: a node other than arithmetic, a negation, a literal or a name of a
  // column or input (a calc body's name is neither), an expression deeper than MAX_DEPTH,
  // or a context that must see every node (a condition trace, a cost profile,
  // a publication mask, another evaluator). A column named in `live` is read
  // through its table at every bar, since the pass writes it; the others are
  // read straight from their entries, which nothing may write during the pass.
  bool make(const ExprPtr& node, EvalContext& ctx, const NameSet* live = nullptr);
  // The names stamp it was made at: once the context's differs, a name may
  // resolve otherwise and it must be made again.
  std::uint64_t stamp() const noexcept { return stamp_; }
  // The steps one bar charges on the plan.
  std::int64_t steps() const noexcept { return static_cast<std::int64_t>(ops_.size()); }
  // The value at `idx`: true with `out` set, false where it is missing.
  bool value(std::int64_t idx, double& out) const noexcept;
  // The values at bars 0 .. cells.size - 1 stored into `cells` as set_number
  // and set_missing would store them, worked a block of bars per operation.
  // For a pass that writes no other column: a bar reads only its own entries,
  // so a block reads what bar by bar would, its own column included.
  void fill(const Column::NumberCells& cells);
  // The values at each of `bars` (any order, any bar) into `out`, with
  // `present` 1 where value() would give true: worked an operation at a time
  // over a block of bars, so the reads of scattered bars overlap.
  void gather(std::span<const std::int64_t> bars, std::span<double> out, std::span<std::uint8_t> present);
  // The block stack of a gather.
  struct Stack {
    std::vector<double> numbers;
    std::vector<std::uint8_t> present;
  };
  // As gather, on `stack`: gathers of one BarNumber may run side by side,
  // each on a stack of its own, where it reads no live column.
  void gather(std::span<const std::int64_t> bars, std::span<double> out, std::span<std::uint8_t> present,
              Stack& stack) const;
  // Whether it reads a column through its table (see make's `live`).
  bool reads_live() const noexcept;

 private:
  enum class Kind : std::uint8_t { Constant, Entries, Live, Add, Sub, Mul, Div, Neg };
  struct Op {
    Kind kind = Kind::Constant;
    bool present = false;  // Constant
    bool top = false;      // the root: an overflow stays its infinity
    double number = 0.0;   // Constant
    const double* values = nullptr;        // Entries
    const std::uint8_t* missing = nullptr;  // Entries; null without a mask
    std::size_t size = 0;                   // Entries
    std::size_t position = 0;               // Live: the column's table position
  };
  bool add(const Plan& plan, PlanRunState& st, std::uint32_t i, EvalContext& ctx, const NameSet* live,
           std::size_t depth);
  // An operator over the top of the block stack (`top` entries, `count` bars).
  static void combine(const Op& op, std::size_t& top, std::size_t count, double* numbers,
                      std::uint8_t* present) noexcept;
  // Every op over one block of `count` bars onto the block stack (`numbers`
  // and `present`, depth_ blocks each); `leaf(op, values, present)` reads an
  // Entries or Live operand's entries.
  template <class Leaf>
  void work_block(std::size_t count, const Leaf& leaf, double* numbers, std::uint8_t* present) const;

  static constexpr std::size_t BLOCK = 256;  // bars fill works an operation over at once

  std::vector<Op> ops_;  // in evaluation order: operands before their operator
  std::size_t depth_ = 0;  // the most entries the stack holds
  Stack stack_;  // fill's and gather's own block stack: depth_ blocks
  const SeriesTable* series_ = nullptr;
  std::uint64_t stamp_ = 0;
};

// Item `item` of the value of `node` at `idx` (a tuple value's item, a plain
// value's only item at 0, missing past the end). For a builtin that caches a
// group of columns the item is read from its column, without building the
// tuple value; charges exactly what evaluating `node` charges.
Value evaluate_tuple_item(const ExprPtr& node, std::size_t item, std::int64_t idx, EvalContext& ctx);

// Every item of the value of `node` at `idx` into `out` (item k, or missing
// past the end), evaluating it once; a builtin that caches a group of columns
// fills them from its columns without building the tuple value.
void evaluate_tuple_items(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, std::span<Value> out);

// Item `item` of a value: a tuple value's item, a plain value's only item at 0,
// missing past the end.
Value tuple_item(const Value& value, std::size_t item);

}  // namespace vexlo::oxle

#pragma once
// The evaluation step budget of one run, and the per-run slots it captures.
//
// A script may do only a bounded amount of work that grows with the number of
// candles. Every piece of code that works on behalf of the script charges steps
// to the run's one EvalBudget; when they run out, the charge raises
// OxleLimitError. The budget is also where the run's cancellation hook, cost
// profile and condition trace are reached from, so code running later or on
// another thread still finds the run's own ones.
//
// charge() is the hottest call of the engine (once per visited expression node):
// it is inline, allocates nothing and does constant work.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "oxle/core/errors.h"

namespace vexlo::oxle {

struct ExprNode;  // oxle/core/nodes.h; the budget only passes node identities on

// ---- Per-run slots ------------------------------------------------------------
//
// Values that belong to the run a thread is doing (the cost profile, the
// condition trace, the run control) live in thread-local slots. A slot is set only
// through a ScopedSlot guard, which restores the previous value when the scope
// ends, normally or by an exception, so a nested run gives the outer one back.

template <class T, T* (*Exchange)(T*) noexcept>
class [[nodiscard]] ScopedSlot {
 public:
  explicit ScopedSlot(T* value) noexcept : previous_(Exchange(value)) {}
  ~ScopedSlot() { Exchange(previous_); }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

 private:
  T* previous_;
};

// The cost profile of a run: attributes charged steps to source locations. The
// inspection layer implements it; this layer only forwards charges.
class CostProfile {
 public:
  // `node` is the expression node the steps were charged for, by identity, or
  // nullptr for unattributed work. Must accept any node and any step count.
  virtual void visit(const ExprNode* node, std::int64_t steps) = 0;

 protected:
  ~CostProfile() = default;
};

// The executed-condition trace of a run. Opaque here: the inspection layer
// defines it and the expression entry point is its only reader.
class ConditionTrace {
 public:
  virtual ~ConditionTrace() = default;
};

// The profile or trace active on this thread, nullptr when none is.
CostProfile* current_profile() noexcept;
ConditionTrace* current_trace() noexcept;
// Set the slot and return the previous value; use the scope guards below.
CostProfile* exchange_current_profile(CostProfile* profile) noexcept;
ConditionTrace* exchange_current_trace(ConditionTrace* trace) noexcept;

using ProfileScope = ScopedSlot<CostProfile, &exchange_current_profile>;
using TraceScope = ScopedSlot<ConditionTrace, &exchange_current_trace>;

// ---- The budget ---------------------------------------------------------------

class EvalBudget {
 public:
  // Steps between two calls of the check hook. Its own value: it only happens to
  // equal OXLE_EVAL_STEPS_PER_CANDLE, and changing the per-candle grant must not
  // change how often a run polls.
  static constexpr std::int64_t CHECK_INTERVAL = 1024;

  // limit = min(max(count x OXLE_EVAL_STEPS_PER_CANDLE, OXLE_BASE_EVAL_STEPS),
  // OXLE_MAX_EVAL_STEPS); a negative count counts as 0. Captures the profile and
  // trace active on this thread now, for the life of the budget.
  explicit EvalBudget(std::int64_t candle_count = 0) noexcept;
  // A count given as a number: its integer part (cut toward zero); +infinity
  // counts as the largest count, -infinity as 0; NaN is refused (InvalidInputError).
  static EvalBudget from_candle_count(double candle_count);

  EvalBudget(const EvalBudget&) = delete;
  EvalBudget& operator=(const EvalBudget&) = delete;
  EvalBudget(EvalBudget&&) noexcept = default;
  EvalBudget& operator=(EvalBudget&&) noexcept = default;

  // Charges `steps` on behalf of `node`: the profile sees them first (so steps
  // that exhaust the budget are still attributed), then `remaining` drops; every
  // CHECK_INTERVAL steps the hook runs once (what it raises propagates and wins
  // over exhaustion); below zero the charge raises OxleLimitError.
  void charge(std::int64_t steps = 1, const ExprNode* node = nullptr) {
#ifndef VEXLO_OXLE_NO_INSPECTION_HOOKS
    if (profiler_ != nullptr) profiler_->visit(node, steps);
#else
    (void)node;
#endif
    if (__builtin_sub_overflow(remaining_, steps, &remaining_)) [[unlikely]] {
      remaining_ = steps > 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    }
    // One comparison on the common path: threshold_ is the next hook turn while
    // a hook is installed, and -1 (exhaustion) otherwise.
    if (remaining_ <= threshold_) [[unlikely]] on_threshold();
  }

  // Charges `steps` exactly as that many charges of one step would: the hook
  // runs at the very steps it would run at then (exhaustion is raised by the
  // end of the call). For whole-column work that stands for per-bar steps.
  void charge_steps(std::int64_t steps, const ExprNode* node = nullptr) {
    while (steps > 0) {
      std::int64_t part = steps;
      if (check_ && remaining_ > next_check_ && remaining_ - next_check_ < part) part = remaining_ - next_check_;
      // Stops at the first step over the budget, as single charges do, so no
      // hook turn past that step is reached.
      if (remaining_ >= 0 && remaining_ < part) part = remaining_ + 1;
      charge(part, node);
      steps -= part;
    }
  }

  // Lowers `remaining` without charging, for work done elsewhere (rows an
  // incremental append does not re-evaluate). Takes effect at the next charge.
  void deduct(std::int64_t steps) noexcept;

  // Installs (or, with an empty function, removes) the hook called every
  // CHECK_INTERVAL steps to poll cancellation and deadlines. While no hook is
  // installed the next turn does not move, so a hook installed late runs on the
  // very next charge.
  void set_check(std::function<void()> hook);
  bool has_check() const noexcept { return check_ != nullptr; }
  // Calls the hook now when one is installed (the data-context row loops use it
  // as their own cancellation poll).
  void poll() const {
    if (check_) (*check_)();
  }

  std::int64_t candle_count() const noexcept { return candle_count_; }
  std::int64_t limit() const noexcept { return limit_; }
  std::int64_t remaining() const noexcept { return remaining_; }
  std::int64_t next_check() const noexcept { return next_check_; }
  bool exhausted() const noexcept { return remaining_ < 0; }
  CostProfile* profiler() const noexcept { return profiler_; }
  ConditionTrace* condition_tracer() const noexcept { return condition_tracer_; }

  // Running total of collection nodes the run's composition builtins allocated.
  // The budget only carries it.
  std::int64_t composition_nodes() const noexcept { return composition_nodes_; }
  void set_composition_nodes(std::int64_t nodes) noexcept { composition_nodes_ = nodes; }
  // Running total of the cells of builtin result series the run computed and
  // cached; the evaluator holds it against its limit. The budget only carries it.
  std::int64_t series_cells() const noexcept { return series_cells_; }
  void set_series_cells(std::int64_t cells) noexcept { series_cells_ = cells; }
  // Running total of the source positions the run's series kernels read; the
  // evaluator holds it against its limit. Counted apart from the steps, which
  // it does not change. The budget only carries it.
  std::int64_t kernel_work() const noexcept { return kernel_work_; }
  void set_kernel_work(std::int64_t work) noexcept { kernel_work_ = work; }

 private:
  void on_threshold();
  [[noreturn]] void raise_exhausted() const;
  void update_threshold() noexcept;

  std::int64_t candle_count_ = 0;
  std::int64_t limit_ = 0;
  std::int64_t remaining_ = 0;
  std::int64_t next_check_ = 0;
  std::int64_t threshold_ = -1;
  // Shared so a hook that replaces itself while running stays alive until it
  // returns; copying the pointer allocates nothing.
  std::shared_ptr<const std::function<void()>> check_;
  CostProfile* profiler_ = nullptr;
  ConditionTrace* condition_tracer_ = nullptr;
  std::int64_t composition_nodes_ = 0;
  std::int64_t series_cells_ = 0;
  std::int64_t kernel_work_ = 0;
};

// Decimal digits with a comma between groups of three: 20000000 -> "20,000,000".
std::string grouped_digits(std::int64_t value);

// The exhaustion message, with both numbers grouped by commas:
// "Oxle execution budget exceeded (20,000,000 computation steps for 0 candles);
// the run did not complete. Use a shorter date range or simplify the script."
std::string budget_exhausted_message(std::int64_t limit, std::int64_t candle_count);

}  // namespace vexlo::oxle

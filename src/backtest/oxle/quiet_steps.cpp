#include <cstddef>
#include <cstdint>
#include <vector>

#include "backtest/oxle/order_events.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/step_phases.h"
#include "oxle/core/budget.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::backtest::oxle_driver {

namespace {

// Whether the run lets its bars up to `end` take the quiet road: the loop's
// facts fixed with the rules read from their bits and a decision that only
// moves the runtime index; no capture, audit, risk block or recorded step.
template <RunNumber N>
bool quiet_road_open(const OxleRun<N>& run, std::int64_t end) {
  const auto& facts = run.step_facts;
  if (!facts.fixed || !facts.column_rules || !facts.index_only) return false;
  if (!run.typed_candles || run.args.recorded || run.args.audit || run.visual_capture || run.inspection_capture) {
    return false;
  }
  if (run.cells.risk_block != nullptr) return false;
  if (run.typed_candles->size() < static_cast<std::size_t>(end)) return false;
  for (const auto& truth : run.rule_truths) {
    if (!truth.whole || truth.reading.size() < static_cast<std::size_t>(end)) return false;
  }
  return true;
}

// Nothing waits for this bar's open: no queued event, resting order or
// protection update.
template <RunNumber N>
bool nothing_waits(const OrderCells<N>& orders) {
  return orders.pending_events.empty() && orders.live_pending_orders.empty() && orders.pending_protect_updates.empty();
}

template <RunNumber N>
bool any_open(const book::RunCells<N>& cells) {
  return cells.long_pos.qty != N{} || cells.short_pos.qty != N{};
}

}  // namespace

template <RunNumber N>
std::int64_t quiet_steps(OxleRun<N>& run, std::int64_t from, std::int64_t end) {
  if (from < 0 || from >= end || !quiet_road_open(run, end)) return from;
  const std::vector<oxle::OxleOrderRule>& rules = run.program().execute;
  const std::size_t count = rules.size();
  oxle::EvalContext& ctx = *run.eval_ctx;
  oxle::EvalBudget& budget = *ctx.budget;  // a historical run keeps its context
  DiagnosticsCapture& diagnostics = *run.strategy_diagnostics;
  const Candle* typed = run.typed_candles->data();
  const bool margin = run.step_facts.margin;
  book::RunCells<N>& cells = run.cells;
  std::int64_t index = from;
  for (; index < end; ++index) {
    const auto at = static_cast<std::size_t>(index);
    if (!nothing_waits(run.orders)) break;
    bool rises = false;
    for (std::size_t r = 0; r < count; ++r) {
      rises = rises || ((run.rule_truths[r].reading[at] & RULE_TRUE_BIT) != 0 && !run.rule_prev_states[r]);
    }
    if (rises) break;
    if (index != from) diagnostics.set_execution_index(index);
    // The opening phase without a risk block or anything waiting.
    const StepPrices<N> p = typed_step_prices<N>(typed[at]);
    run.book.sync_daily_risk(index, p.t, N{});
    if (margin && any_open(cells)) run.book._maybe_liquidate_at(p.o, p.t, index);
    open_records_at_open(run, p, index);
    // The closing phase: funding, the decision, each rule without an edge,
    // the point and the exposure.
    pay_funding(run, p, index);
    ctx.runtime_index = index;
    oxle::clear_run_cache(ctx);
    for (std::size_t r = 0; r < count; ++r) {
      const auto& truth = run.rule_truths[r];
      const oxle::WholeColumn& whole = truth.column;
      try {
        budget.charge_steps(whole.uniform() ? whole.steps : whole.steps_at(index), rules[r].condition.get());
      } catch (...) {
        rethrow_condition_failure(index);
      }
      const std::uint8_t bits = truth.reading[at];
      const bool cond = (bits & RULE_TRUE_BIT) != 0;
      diagnostics.condition(static_cast<std::int64_t>(r), (bits & RULE_NULL_BIT) != 0, cond, false);
      run.rule_prev_states[r] = cond;
    }
    run.equity_curve.push_back({p.t, step_equity(cells, p.cl)});
    if (any_open(cells)) ++run.exposure_bars;
  }
  return index;
}

template std::int64_t quiet_steps(OxleRun<double>&, std::int64_t, std::int64_t);
template std::int64_t quiet_steps(OxleRun<Exact>&, std::int64_t, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

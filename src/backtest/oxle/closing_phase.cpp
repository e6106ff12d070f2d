#include <optional>
#include <string_view>
#include <utility>

#include "backtest/book/position.h"
#include "backtest/book/valuation.h"
#include "backtest/oxle/audit_trail.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/order_events.h"
#include "backtest/oxle/order_queues.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/step_phases.h"

namespace vexlo::backtest::oxle_driver {

namespace {

// `text` lower-cased equals `word` (lower-case ASCII). No other character
// lower-cases to an ASCII letter but the Kelvin sign, which no order kind holds.
bool equals_lower(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// An order kind that rests until the price reaches it; an absent or empty type is a market order.
bool resting_kind(const std::optional<std::string>& order_type) {
  if (!order_type || order_type->empty()) return false;
  return equals_lower(*order_type, "limit") || equals_lower(*order_type, "stop");
}

}  // namespace

template <RunNumber N>
void closing_phase(OxleRun<N>& run, const LoopStep& step, const StepPrices<N>& p, StepScratch<N>& scratch) {
  book::RunCells<N>& cells = run.cells;
  OrderCells<N>& orders = run.orders;
  const std::int64_t index = step.index;
  const bool same_close = orders.same_close;
  const bool recorded = run.args.recorded.has_value();
  const bool finalize = run.step_facts.fixed ? run.step_facts.finalize
                                             : !run.args.finalize.is_boolean() || run.args.finalize.template get<bool>();
  // Nothing decided at the last bar of a finalising historical run can wait for a later bar.
  const bool final_bar = index >= run.n - 1 && finalize && !recorded;

  if (step.final) pay_funding(run, p, index);
  _runtime_events_for_bar(run, index, p.cl, scratch.events);

  if (run.inspection_capture) {
    const N before_orders = step_equity(cells, p.cl);
    run.inspection_capture->sample(index, *run.eval_ctx, to_double(cells.cash), to_double(before_orders));
  }
  if (run.visual_capture) run.visual_capture->sample(index, *step.row, *run.eval_ctx, step.observation, false);

  if (!scratch.events.empty()) {
    scratch.immediate.clear();
    // Each event is routed once and the list is refilled at the next close: a
    // routed event is moved, not copied.
    for (oxle::OxleOrderEvent& event : scratch.events) {
      const bool order_action = event.action == "enter" || event.action == "exit";
      if (order_action && resting_kind(event.order_type)) {
        if (event.action == "exit") {
          const book::Position<N>& pos = event.side == "long" ? cells.long_pos : cells.short_pos;
          const std::optional<std::string_view> target =
              event.target_value ? std::optional<std::string_view>(*event.target_value) : std::nullopt;
          // Nothing to exit: the order is dropped without trace.
          if (book::at_most_eps(book::_position_qty_for(pos, cells.eps, target), cells.eps)) continue;
        }
        if (final_bar) {
          ++orders.dropped_signal_count;
          continue;
        }
        const std::optional<std::int64_t> available_at =
            step.observation != nullptr ? std::optional<std::int64_t>(p.t) : std::nullopt;
        _replace_live_pending_order(run,
                                    LivePendingOxleOrder{recorded ? index : index + 1, index, std::move(event), available_at});
        continue;
      }
      if (same_close) {
        _queue_pending_event(run, scratch.immediate, index, std::move(event));
      } else if (final_bar) {
        ++orders.dropped_signal_count;
      } else {
        _queue_pending_event(run, orders.pending_events, index, std::move(event));
      }
    }
    if (same_close && !scratch.immediate.empty()) {
      apply_events<N>(run, scratch.immediate, p.cl, p.t, index);
      scratch.immediate.clear();
    }
  }

  // The walk and the drawdown take the points after the loop (fold_step_equity).
  run.equity_curve.push_back({p.t, step_equity(cells, p.cl)});
  // Close records reach nothing but the audit callback.
  if (run.args.audit) emit_audit(run, step.final ? "bar_close" : "observation", index, p.cl);
  if (step.final && (cells.long_pos.qty != N{} || cells.short_pos.qty != N{})) ++run.exposure_bars;
}

template <RunNumber N>
void pay_funding(OxleRun<N>& run, const StepPrices<N>& p, std::int64_t index) {
  book::RunCells<N>& cells = run.cells;
  // A record without open legs pays no funding.
  if (!cells.long_pos.active_legs.empty()) run.book.apply_funding(cells.long_pos, p.cl, index);
  if (!cells.short_pos.active_legs.empty()) run.book.apply_funding(cells.short_pos, p.cl, index);
}

template void closing_phase(OxleRun<double>&, const LoopStep&, const StepPrices<double>&, StepScratch<double>&);
template void closing_phase(OxleRun<Exact>&, const LoopStep&, const StepPrices<Exact>&, StepScratch<Exact>&);
template void pay_funding(OxleRun<double>&, const StepPrices<double>&, std::int64_t);
template void pay_funding(OxleRun<Exact>&, const StepPrices<Exact>&, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

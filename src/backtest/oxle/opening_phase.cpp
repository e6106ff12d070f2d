/*
 * Turns one step of the run into prices and carries out everything that happens at the start of
 * its bar. Positions carried in are tested for liquidation first, then the due queued events fill
 * at the open, then the resting orders trade, and last the surviving positions get their excursion
 * and stop checks. Each stage works on what the earlier ones left in run.cells and run.orders, so
 * the order of calls decides the result. StepScratch lends its buffers to the event queue so that
 * bars can reuse their memory.
 */
#include <utility>

#include "backtest/book/valuation.h"
#include "backtest/coercions.h"
#include "backtest/oxle/live_orders.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/step_phases.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

namespace {

const Json& entry(const Json& map, std::string_view key) {
  // Static because a reference to it is returned; a missing key then reads exactly like a JSON
  // null.
  static const Json null_value;
  const auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

const Json& required(const Json& observation, std::string_view key) {
  const auto it = observation.find(key);
  if (it == observation.end()) throw RuntimeFailure("Recorded observation has no " + std::string(key));
  return *it;
}

// read_number of a price entry; absent, unreadable or zero give `fallback`. A
// non-finite reading passes as it was read.
template <RunNumber N>
N price_or(const Json& row, std::string_view key, const N& fallback) {
  const NumberReading<N> reading = read_number<N>(entry(row, key));
  if (reading.amount) return *reading.amount == N{} ? fallback : *reading.amount;
  if (reading.nonfinite) return number<N>(*reading.nonfinite);
  return fallback;
}

template <RunNumber N>
StepPrices<N> step_prices(const LoopStep& step) {
  StepPrices<N> p;
  // An observation wins over a candle, and a candle over a row. The row is used without a test, so
  // a step with neither of the others must carry one.
  if (step.observation != nullptr) {
    const Json& observation = *step.observation;
    const std::optional<std::int64_t> t = _as_int(required(observation, "time"));
    if (!t) throw RuntimeFailure("Recorded observation time is not a whole number");
    p.t = *t;
    const std::optional<double> price = _as_float(required(observation, "price"));
    if (!price) throw RuntimeFailure("Recorded observation price is not a number");
    p.o = number<N>(*price);
    // A single recorded price makes a bar without range, so resting orders and stops are tested
    // against that price alone.
    p.h = p.o;
    p.l = p.o;
    p.cl = p.o;
    return p;
  }
  if (step.candle != nullptr) return typed_step_prices<N>(*step.candle);
  const Json& row = *step.row;
  // An unreadable time becomes 0 here, while an observation's time throws.
  p.t = _as_int(entry(row, "time")).value_or(0);
  p.o = price_or<N>(row, "open", number<N>(0.0));
  // The open must be read first because it is the fallback for the rest: open 50, high 0, no low
  // and close 52 give 50, 50, 50 and 52.
  p.h = price_or<N>(row, "high", p.o);
  p.l = price_or<N>(row, "low", p.o);
  p.cl = price_or<N>(row, "close", p.o);
  return p;
}

// The queued events whose time has come, in queue order; the others stay queued.
template <RunNumber N>
void take_due_events(OxleRun<N>& run, const LoopStep& step, StepScratch<N>& scratch) {
  std::vector<PendingOxleEvent<N>>& queue = run.orders.pending_events;
  scratch.due.clear();
  if (step.observation == nullptr) {
    // due was just emptied, so the swap takes the whole queue and leaves it empty. available_at
    // plays no part without an observation.
    scratch.due.swap(queue);  // both buffers keep their capacity
    return;
  }
  const std::optional<std::int64_t> exchange_time = _as_int(required(*step.observation, "exchangeTime"));
  // Thrown before the queue is touched, so its events are still there after a failure.
  if (!exchange_time) throw RuntimeFailure("Recorded observation exchange time is not a whole number");
  scratch.waiting.clear();
  for (const PendingOxleEvent<N>& event : queue) {
    // The bound is inclusive: an event available at 1000 is taken at exchange time 1000 but not at
    // 999.
    if (!event.available_at || *exchange_time >= *event.available_at) {
      scratch.due.push_back(event);
    } else {
      scratch.waiting.push_back(event);
    }
  }
  queue.clear();
  queue.swap(scratch.waiting);
}

// Compares with exact zero, not eps, so even a tiny remainder counts as open.
template <RunNumber N>
bool any_open(const book::RunCells<N>& cells) {
  return cells.long_pos.qty != N{} || cells.short_pos.qty != N{};
}

}  // namespace

template <RunNumber N>
StepPrices<N> opening_phase(OxleRun<N>& run, const LoopStep& step, StepScratch<N>& scratch) {
  // Read before anything else, so a malformed time or price throws while the run's state is still
  // unchanged.
  const StepPrices<N> p = step_prices<N>(step);
  book::RunCells<N>& cells = run.cells;
  book::Book<N>& book = run.book;
  const std::int64_t index = step.index;

  // The equity at the open only feeds the equity budgets of a risk block.
  const N equity_open = cells.risk_block != nullptr ? step_equity(cells, p.o) : N{};
  book.sync_daily_risk(index, p.t, equity_open);
  // Left by the previous close (same_close protect events).
  if (!run.orders.pending_protect_updates.empty()) drain_protect_updates(run);
  // Flat records are never liquidated, have no excursion and hit no stop.
  // Without a maintenance margin (fixed for the loop) no margin test can liquidate.
  const bool margin = !run.step_facts.fixed || run.step_facts.margin;
  // Tests the positions carried into the bar before a queued exit or entry can change them;
  // open_records_at_open tests again after the fills.
  if (margin && any_open(cells)) book._maybe_liquidate_at(p.o, p.t, index);

  if (run.orders.next_open && !run.orders.pending_events.empty()) {
    take_due_events(run, step, scratch);
    apply_events<N>(run, scratch.due, p.o, p.t, index);
    scratch.due.clear();
    // The protect events of this batch take effect before the resting orders and stops.
    if (!run.orders.pending_protect_updates.empty()) drain_protect_updates(run);
  }
  // Runs before the checks below, so a position that a resting order opens meets the stop checks
  // of this same bar.
  if (!run.orders.live_pending_orders.empty()) _process_live_pending_orders(run, p.o, p.h, p.l, p.t, index);
  open_records_at_open(run, p, index);
  return p;
}

template <RunNumber N>
void open_records_at_open(OxleRun<N>& run, const StepPrices<N>& p, std::int64_t index) {
  book::RunCells<N>& cells = run.cells;
  book::Book<N>& book = run.book;
  if (!any_open(cells)) return;
  if (!run.step_facts.fixed || run.step_facts.margin) book._maybe_liquidate_at(p.o, p.t, index);

  // The quantities are read again because the liquidation may have closed a side. Excursions come
  // before the stops, so a position stopped out on this bar still counts the bar's high and low.
  if (cells.long_pos.qty != N{}) book.update_mfe_mae(cells.long_pos, p.h, p.l);
  if (cells.short_pos.qty != N{}) book.update_mfe_mae(cells.short_pos, p.h, p.l);
  const book::StopBar<N> bar{.open = p.o,
                             .high = p.h,
                             .low = p.l,
                             .time_ms = p.t,
                             .bar_index = index,
                             .allow_global_tp_sl = true,
                             .allow_script_stops = run.orders.allow_script_exits};
  if (cells.long_pos.qty != N{}) book.check_stops(cells.long_pos, bar);
  if (cells.short_pos.qty != N{}) book.check_stops(cells.short_pos, bar);
}

// The template bodies live in this source file, so another number type needs its own instantiation
// here to link.
template StepPrices<double> opening_phase(OxleRun<double>&, const LoopStep&, StepScratch<double>&);
template StepPrices<Exact> opening_phase(OxleRun<Exact>&, const LoopStep&, StepScratch<Exact>&);
template void open_records_at_open(OxleRun<double>&, const StepPrices<double>&, std::int64_t);
template void open_records_at_open(OxleRun<Exact>&, const StepPrices<Exact>&, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

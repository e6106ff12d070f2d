#pragma once
// The two halves of one step of the bar loop.
//
// Opening phase: the step's time and prices, equity at the open and the daily
// risk state, then everything decided before this step trades, in a fixed
// order: carried-over protection updates, a margin test at the open, the
// next-open queue, the resting orders, a second margin test, the excursions,
// and the stops and targets (long before short).
//
// Closing phase: funding (final steps), the order rules at the close, the
// inspection and visual samples, the routing of each decision (a resting
// order, the next-open queue, execution at this close, or dropped on the last
// bar of a finalising historical run), then the step's equity point, its close
// audit, the exposure count and the drawdown.
//
//   StepScratch<double> scratch;                       // one per run, reused every step
//   const StepPrices<double> p = opening_phase(run, step, scratch);
//   closing_phase(run, step, p, scratch);
#include <concepts>
#include <cstdint>
#include <vector>

#include "backtest/book/run_cells.h"
#include "backtest/book/valuation.h"
#include "backtest/module.h"
#include "backtest/numeric.h"
#include "backtest/oxle/bar_loop.h"
#include "oxle/eval/program/output_records.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// The step's time (whole ms) and prices; a recorded step has all four at the
// observed price.
template <RunNumber N>
struct StepPrices {
  std::int64_t t = 0;
  N o{};
  N h{};
  N l{};
  N cl{};
};

// Lists a run reuses from step to step, so that a step allocates nothing once
// they have grown.
template <RunNumber N>
struct StepScratch {
  std::vector<PendingOxleEvent<N>> due;        // next-open events taken at this open
  std::vector<PendingOxleEvent<N>> waiting;    // recorded runs: events not yet available
  std::vector<PendingOxleEvent<N>> immediate;  // same_close: executed at this close
  std::vector<oxle::OxleOrderEvent> events;    // the rules fired at this close
};

// cash + unrealised long + unrealised short at `price`, added in this order.
// An exact run leaves out a flat side: adding an exact zero changes nothing
// and costs a rational sum. A double run adds both (-0.0 + 0.0 is 0.0).
template <RunNumber N>
N step_equity(const book::RunCells<N>& cells, const N& price) {
  if constexpr (std::same_as<N, Exact>) {
    const bool long_open = cells.long_pos.qty != N{};
    const bool short_open = cells.short_pos.qty != N{};
    if (!long_open && !short_open) return cells.cash;
    if (!short_open) return cells.cash + book::_unreal(cells.long_pos, price);
    if (!long_open) return cells.cash + book::_unreal(cells.short_pos, price);
  }
  return cells.cash + book::_unreal(cells.long_pos, price) + book::_unreal(cells.short_pos, price);
}

// A typed candle's step prices, as its row reads: a zero price falls back to
// the open (the record is checked finite), -0.0 reads as 0.0.
template <RunNumber N>
StepPrices<N> typed_step_prices(const Candle& c) {
  StepPrices<N> p;
  p.t = c.time;
  p.o = number<N>(c.open == 0.0 ? 0.0 : c.open);
  p.h = c.high == 0.0 ? p.o : number<N>(c.high);
  p.l = c.low == 0.0 ? p.o : number<N>(c.low);
  p.cl = c.close == 0.0 ? p.o : number<N>(c.close);
  return p;
}

template <RunNumber N>
StepPrices<N> opening_phase(OxleRun<N>& run, const LoopStep& step, StepScratch<N>& scratch);

// The quiet steps from `from` (whose loop head has run) up to `end`: bars of a
// historical run whose facts are fixed, on which nothing is queued, resting or
// waiting to protect and no rule rises. Each is what its two phases would do
// there (the loop head's execution index for every bar after the first, the
// daily risk state, the margin test, the open records' part of the opening,
// funding, each rule's charge, counts and previous state in rule order, the
// equity point and the exposure), without their general checks. Returns the
// first bar it did not run: `from` when that bar is not quiet or the run's
// facts do not allow the road.
template <RunNumber N>
std::int64_t quiet_steps(OxleRun<N>& run, std::int64_t from, std::int64_t end);

// The bar loop of an opened run: both phases of every step over one scratch,
// and the quiet road where `quiet_road` (a bench turns it off to compare).
template <RunNumber N>
void run_steps(OxleRun<N>& run, LoopState& loop, const RecordedStepFactory* steps, bool quiet_road = true);

template <RunNumber N>
void closing_phase(OxleRun<N>& run, const LoopStep& step, const StepPrices<N>& prices, StepScratch<N>& scratch);

// The opening phase's last part, once the queued and resting orders are done:
// with a record open, the second margin test, the excursions, and the stops
// and targets (long before short).
template <RunNumber N>
void open_records_at_open(OxleRun<N>& run, const StepPrices<N>& prices, std::int64_t index);

// The funding of a final step: each record with open legs pays it at the close.
template <RunNumber N>
void pay_funding(OxleRun<N>& run, const StepPrices<N>& prices, std::int64_t index);

}  // namespace vexlo::backtest::oxle_driver

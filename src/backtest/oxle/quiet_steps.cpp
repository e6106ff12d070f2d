#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The levels of a record's legs at their widest: no bar whose low and high
// stay inside them reaches a stop or target of any leg, so the stop check of
// such a bar changes nothing. Unknown where a level is not finite.
template <RunNumber N>
struct StopReach {
  bool known = false;
  std::optional<N> stop;    // the nearest stop: the highest below a long, the lowest above a short
  std::optional<N> target;  // the nearest target

  static StopReach of(const book::Position<N>& pos, bool script_levels) {
    StopReach out;
    const bool is_long = pos.side == book::Side::Long;
    const auto nearer = [is_long](std::optional<N>& into, const N& level, bool stop) {
      // A long's stop and a short's target are hit from above.
      const bool from_above = is_long == stop;
      if (!into || (from_above ? level > *into : level < *into)) into = level;
    };
    if (script_levels) {
      for (const book::OpenLeg<N>& leg : pos.active_legs) {
        for (const bool stop : {true, false}) {
          const std::optional<N>& level = stop ? leg.stoploss : leg.takeprofit;
          if (!level) continue;
          if (!is_finite_number(*level)) return out;
          nearer(stop ? out.stop : out.target, *level, stop);
        }
      }
    }
    out.known = true;
    return out;
  }

  // Whether the bar may reach one of the levels, as check_stops tests them.
  bool reached(const book::Position<N>& pos, const N& low, const N& high) const {
    if (!known) return true;
    const bool is_long = pos.side == book::Side::Long;
    if (stop && (is_long ? low <= *stop : high >= *stop)) return true;
    return target && (is_long ? high >= *target : low <= *target);
  }
};

// What the rules' conditions charge over bars first .. end - 1 together; -1
// where the sum does not fit.
template <RunNumber N>
std::int64_t stretch_steps(const OxleRun<N>& run, std::int64_t first, std::int64_t end) {
  std::int64_t total = 0;
  for (const auto& truth : run.rule_truths) {
    const std::int64_t part = truth.column.steps_over(first, end);
    if (part < 0 || __builtin_add_overflow(total, part, &total)) return -1;
  }
  return total;
}

// Bars from `from` on, before `end`, that can run with the rules' charges made
// at once, and those charges in `steps`: no rule rises, and the charges stay
// clear of the budget's next hook turn and of its exhaustion, so no single
// charge among them could have run the hook or raised (nor could those of
// fewer bars from `from`). Zero where the charges cannot be made at once (a
// profiler sees each charge).
template <RunNumber N>
std::int64_t quiet_stretch(const OxleRun<N>& run, std::int64_t from, std::int64_t end,
                           const oxle::EvalBudget& budget, std::int64_t& steps) {
  if (budget.profiler() != nullptr) return 0;
  const std::int64_t threshold = budget.has_check() ? std::max<std::int64_t>(budget.next_check(), -1) : -1;
  const std::int64_t room = budget.remaining() - threshold - 1;  // steps chargeable at once
  if (room <= 0) return 0;
  std::int64_t stop = end;
  for (std::size_t r = 0; r < run.rule_truths.size(); ++r) {
    const std::uint8_t* bits = run.rule_truths[r].reading.data();
    bool prev = run.rule_prev_states[r];
    for (std::int64_t i = from; i < stop; ++i) {
      const bool cond = (bits[static_cast<std::size_t>(i)] & RULE_TRUE_BIT) != 0;
      if (cond && !prev) {
        stop = i;
        break;
      }
      prev = cond;
    }
  }
  // The stretch's charges, cut back to the bars the room holds.
  while (stop > from) {
    steps = stretch_steps(run, from, stop);
    if (steps >= 0 && steps <= room) return stop - from;
    // Halving keeps the search short; the bars left run one by one.
    stop = from + (stop - from) / 2;
  }
  return 0;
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
  // At a zero rate funding changes nothing (the book's own test, made once).
  const bool funded = cells.cfg->funding_rate_per_bar.template as<N>() != N{};
  // Without a margin test or configured levels, a leg's stop and target are its own.
  const bool script_levels = run.orders.allow_script_exits;
  const bool reach_road = !margin && !run.book.percent_levels();
  StopReach<N> long_reach;
  StopReach<N> short_reach;
  bool reach_taken = false;
  const auto take_reach = [&] {
    if (reach_taken) return;
    long_reach = StopReach<N>::of(cells.long_pos, script_levels);
    short_reach = StopReach<N>::of(cells.short_pos, script_levels);
    reach_taken = true;
  };
  std::int64_t index = from;
  while (index < end) {
    const auto at = static_cast<std::size_t>(index);
    if (!nothing_waits(run.orders)) break;
    bool rises = false;
    for (std::size_t r = 0; r < count; ++r) {
      rises = rises || ((run.rule_truths[r].reading[at] & RULE_TRUE_BIT) != 0 && !run.rule_prev_states[r]);
    }
    if (rises) break;
    // A flat book has no record to test, value or fund; an open one, without
    // funding, has records whose levels its bars stay inside until one may
    // reach them. Nothing else in such bars charges the budget or can raise,
    // so each bar keeps its own calls and points while the rules' charges are
    // made once for the bars run.
    const bool flat =
        !any_open(cells) && cells.long_pos.active_legs.empty() && cells.short_pos.active_legs.empty();
    bool open = reach_road && !funded && any_open(cells);
    const bool long_open = cells.long_pos.qty != N{};
    const bool short_open = cells.short_pos.qty != N{};
    const auto may_reach = [&](const StepPrices<N>& p) {
      return (long_open && long_reach.reached(cells.long_pos, p.l, p.h)) ||
             (short_open && short_reach.reached(cells.short_pos, p.l, p.h));
    };
    if (open) {
      take_reach();
      // Not where this very bar may reach a level (or the levels are unknown).
      open = !may_reach(typed_step_prices<N>(typed[at]));
    }
    if (flat || open) {
      std::int64_t steps = 0;
      const std::int64_t bars = quiet_stretch(run, index, end, budget, steps);
      if (bars > 1) {
        const std::int64_t stop = index + bars;
        std::int64_t i = index;
        if (flat) {
          // Nothing open: every point is the cash, whatever the bar's prices.
          const N equity = step_equity(cells, N{});
          for (; i < stop; ++i) {
            const std::int64_t t = typed[static_cast<std::size_t>(i)].time;
            run.book.sync_daily_risk(i, t, N{});
            run.equity_curve.push_back({t, equity});
          }
        }
        for (; i < stop; ++i) {
          const auto bar = static_cast<std::size_t>(i);
          const StepPrices<N> p = typed_step_prices<N>(typed[bar]);
          // A bar that may reach a level takes the whole check below.
          if (i != index && may_reach(p)) break;
          run.book.sync_daily_risk(i, p.t, N{});
          if (long_open) run.book.update_mfe_mae(cells.long_pos, p.h, p.l);
          if (short_open) run.book.update_mfe_mae(cells.short_pos, p.h, p.l);
          run.equity_curve.push_back({p.t, step_equity(cells, p.cl)});
        }
        // The stretch's first bar always runs: at least one bar did.
        const std::int64_t ran = i - index;
        // The diagnostics see nothing of the book: their calls of the bars
        // run, in their order, are made together.
        diagnostics.quiet_bars(index, i, index != from, run.quiet_readings);
        const auto last = static_cast<std::size_t>(i - 1);
        for (std::size_t r = 0; r < count; ++r) {
          run.rule_prev_states[r] = (run.rule_truths[r].reading[last] & RULE_TRUE_BIT) != 0;
        }
        ctx.runtime_index = i - 1;
        // As one clear per bar: the first empties the cache, each counts.
        oxle::clear_run_cache(ctx);
        ctx.cache_generation += static_cast<std::uint64_t>(ran - 1);
        // Fewer bars than the stretch charge less than the room holds.
        budget.charge(i == stop ? steps : stretch_steps(run, index, i));
        if (open) run.exposure_bars += ran;
        index = i;
        continue;
      }
    }
    if (index != from) diagnostics.set_execution_index(index);
    // The opening phase without a risk block or anything waiting.
    const StepPrices<N> p = typed_step_prices<N>(typed[at]);
    run.book.sync_daily_risk(index, p.t, N{});
    if (margin && any_open(cells)) run.book._maybe_liquidate_at(p.o, p.t, index);
    if (reach_road && any_open(cells)) {
      // Stops that no bar inside the legs' levels can reach are not walked;
      // a bar that may reach one takes the whole check, and the levels are
      // taken again after it (a close changes the legs).
      take_reach();
      const bool long_may = cells.long_pos.qty != N{} && long_reach.reached(cells.long_pos, p.l, p.h);
      const bool short_may = cells.short_pos.qty != N{} && short_reach.reached(cells.short_pos, p.l, p.h);
      if (long_may || short_may) {
        open_records_at_open(run, p, index);
        reach_taken = false;
      } else {
        if (cells.long_pos.qty != N{}) run.book.update_mfe_mae(cells.long_pos, p.h, p.l);
        if (cells.short_pos.qty != N{}) run.book.update_mfe_mae(cells.short_pos, p.h, p.l);
      }
    } else {
      open_records_at_open(run, p, index);
    }
    // The closing phase: funding, the decision, each rule without an edge,
    // the point and the exposure.
    if (funded) pay_funding(run, p, index);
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
    ++index;
  }
  return index;
}

template std::int64_t quiet_steps(OxleRun<double>&, std::int64_t, std::int64_t);
template std::int64_t quiet_steps(OxleRun<Exact>&, std::int64_t, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

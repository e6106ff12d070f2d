/*
 * Executes a batch of events against the position book at one price, in two passes: exits first,
 * so that entries meet the positions those exits leave, then protect events and entries together.
 * Protect events only go into a store in run.orders. drain_protect_updates hands that store to the
 * book later, and opening_phase calls it before the resting orders and stops so that the new
 * levels count on the same bar.
 */
#include "backtest/oxle/order_application.h"

#include <optional>
#include <string_view>

#include "backtest/costs.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/setting_readers.h"

namespace vexlo::backtest::oxle_driver {

namespace {

// The view points into the given string and is valid only as long as that string lives. No text
// stays no view, which means no target.
std::optional<std::string_view> order_application_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// With 8 open, units 3 closes 3, units 20 closes 8, percent 25 closes 2, percent 150 closes 8, and
// no size type closes 8.
template <RunNumber N>
std::optional<N> exit_close_quantity(const N& open_qty, const oxle::OxleOrderEvent& event, double eps) {
  N close_qty = open_qty;
  const std::string_view size_type = event.size_type ? std::string_view(*event.size_type) : std::string_view();
  if (event.size_type && size_type == "units") {
    const N units = number<N>(event.size_value.value_or(0.0));
    // A negative size also passes this test, but the eps check at the end then turns it into no
    // close.
    if (units < close_qty) close_qty = units;
  } else if (event.size_type && size_type == "percent") {
    const double raw = event.size_value.value_or(0.0);
    // Replaces a negative zero with a plain zero before the conversion.
    const N pct = _clamp(number<N>(raw == 0.0 ? 0.0 : raw), N(0.0), N(100.0));
    // Written as a negation so that a NaN share, which compares false, would close nothing too.
    if (!(pct > 0.0)) return std::nullopt;
    close_qty = open_qty * N(pct / 100.0);
  }
  if (book::at_most_eps(close_qty, eps)) return std::nullopt;
  return close_qty;
}

template <RunNumber N>
void apply_events(OxleRun<N>& run, std::span<const PendingOxleEvent<N>> events, const N& price, std::int64_t time_ms,
                  std::int64_t bar_index) {
  if (events.empty()) return;
  book::RunCells<N>& cells = run.cells;
  OrderCells<N>& orders = run.orders;
  const double eps = cells.eps;

  // Exits first, each sized from what is open when its turn comes.
  for (const PendingOxleEvent<N>& pending : events) {
    // Ends the whole exit pass, not just this event; protect events and entries below still run.
    if (!orders.allow_global_tp_sl) break;
    const oxle::OxleOrderEvent& event = pending.event;
    if (event.action != "exit") continue;
    // Any side other than "long" is treated as short, here and in the entry pass and the drain.
    const bool is_long = event.side == "long";
    book::Position<N>& pos = is_long ? cells.long_pos : cells.short_pos;
    const std::optional<std::string_view> target = order_application_view(event.target_value);
    const N open_qty = book::_position_qty_for(pos, eps, target);
    // An exit that finds nothing open for its target is skipped, not treated as an error.
    if (book::at_most_eps(open_qty, eps)) continue;
    // Two exits of 50 percent on 8 open units close 4 and then 2, leaving 2, because the second is
    // sized after the first has closed.
    const std::optional<N> close_qty = exit_close_quantity(open_qty, event, eps);
    if (!close_qty) continue;
    const N fill = _apply_slippage<N>(price, is_long ? "sell" : "buy", cells.cfg->slippage_pct.template as<N>());
    run.book.close_position(pos, {.exit_price = fill,
                                  .exit_time = time_ms,
                                  .reason = book::REASON_EXIT,
                                  .market = true,
                                  .exit_index = bar_index,
                                  .qty_to_close = close_qty,
                                  .target = target,
                                  .exit_target = target});
  }

  // Then protect events (kept for the bar loop) and entries, in batch order.
  std::optional<book::Side> opened_side;
  // As a protect event is only stored, one listed ahead of an entry can still reach the position
  // which that entry opens, once the store is drained.
  for (const PendingOxleEvent<N>& pending : events) {
    const oxle::OxleOrderEvent& event = pending.event;
    if (event.action == "protect") {
      // The tag gets the same normalisation as when an event is built. Without a target the update
      // stays untargeted, which puts it in the drain's first group.
      const std::optional<std::string> target =
          event.target_value ? _normalize_tag(oxle::Value(*event.target_value)) : std::nullopt;
      orders.pending_protect_updates.store(event.side, order_application_view(target), pending.stoploss,
                                           pending.takeprofit);
      continue;
    }
    if (event.action != "enter") continue;
    const book::Side side = event.side == "long" ? book::Side::Long : book::Side::Short;
    // Without hedging one batch never opens both sides.
    if (!cells.cfg->hedging_enabled && opened_side && *opened_side != side) continue;
    const book::EntryOutcome outcome = run.book.open_or_add(cells.position(side),
                                                            {.price = price,
                                                             .time_ms = time_ms,
                                                             .event = &event,
                                                             .allow_script_stops = orders.allow_script_exits,
                                                             .entry_index = bar_index,
                                                             .resolved_stoploss = pending.stoploss,
                                                             .resolved_takeprofit = pending.takeprofit});
    if (outcome.status == book::EntryStatus::CancelledStop) ++orders.cancelled_gap_stop_count;
    // Only a fill claims the side: without hedging, a long entry cancelled by its stop does not
    // keep a later short entry of the batch from opening.
    if (outcome.status == book::EntryStatus::Filled) opened_side = side;
  }
}

template <RunNumber N>
void drain_protect_updates(OxleRun<N>& run) {
  ProtectUpdates<N>& updates = run.orders.pending_protect_updates;
  if (updates.empty()) return;
  // Untargeted updates first, then the targeted ones, each in storage order.
  for (const bool targeted : {false, true}) {
    // Updates stored as tag A, untargeted, tag B are applied as untargeted, A, B, so where a
    // general and a targeted update touch the same legs, the targeted one comes last.
    for (const ProtectUpdate<N>& update : updates.entries()) {
      if (update.target.has_value() != targeted) continue;
      book::Position<N>& pos = update.side == "long" ? run.cells.long_pos : run.cells.short_pos;
      run.book.apply_protection(pos, update.stoploss, update.takeprofit, order_application_view(update.target));
    }
  }
  // Emptied only after both passes, since the target views point into the stored entries. If the
  // book throws, the store keeps all its updates, including those already applied.
  updates.clear();
}

template std::optional<double> exit_close_quantity(const double&, const oxle::OxleOrderEvent&, double);
template std::optional<Exact> exit_close_quantity(const Exact&, const oxle::OxleOrderEvent&, double);
template void apply_events(OxleRun<double>&, std::span<const PendingOxleEvent<double>>, const double&, std::int64_t,
                           std::int64_t);
template void apply_events(OxleRun<Exact>&, std::span<const PendingOxleEvent<Exact>>, const Exact&, std::int64_t,
                           std::int64_t);
template void drain_protect_updates(OxleRun<double>&);
template void drain_protect_updates(OxleRun<Exact>&);

}  // namespace vexlo::backtest::oxle_driver

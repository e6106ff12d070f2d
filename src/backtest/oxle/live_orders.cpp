/*
 * Takes the resting orders through one bar or observation and decides for each whether it stays,
 * is dropped or trades. An order passes the waiting, cancellation, expiry and price tests in that
 * sequence, and only then reaches the position book as an exit or an entry. Orders are handled in
 * list order against shared positions, so an earlier fill changes what a later order finds. The
 * pass notes the indexes to keep and rebuilds the list at the end, so an exception midway leaves
 * the list itself as it was.
 */
#include "backtest/oxle/live_orders.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/book/resting_fill.h"
#include "backtest/coercions.h"
#include "backtest/costs.h"
#include "backtest/oxle/order_application.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/setting_readers.h"
#include "oxle/core/errors.h"

namespace vexlo::backtest::oxle_driver {

namespace {

// The view points into the event's own string, so the event must outlive it; the pass leaves the
// list untouched while such views are in use.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The current observation's exchange time; nothing when it has none.
std::optional<std::int64_t> exchange_time(const Json& observation) {
  if (!observation.is_object()) return std::nullopt;
  const auto it = observation.find("exchangeTime");
  return it != observation.end() ? _as_int(*it) : std::nullopt;
}

// The close of the decision bar the cancel-when expression is evaluated at;
// the bar's open outside the candles or without a readable close.
template <RunNumber N>
N decision_price(const Json& candles, std::int64_t decision_index, const N& open_price) {
  if (decision_index < 0 || !candles.is_array() || static_cast<std::size_t>(decision_index) >= candles.size()) {
    return open_price;
  }
  const Json& candle = candles[static_cast<std::size_t>(decision_index)];
  // A candle that is no object gets the end iterator, so the one test below covers both a
  // malformed candle and a missing close.
  const auto it = candle.is_object() ? candle.find("close") : candle.end();
  if (it == candle.end()) return open_price;
  const NumberReading<N> close = read_number<N>(*it);
  if (close.amount) return *close.amount;
  // A non-finite close is passed on as such; only an unreadable one falls back to the open.
  if (close.nonfinite) return number<N>(*close.nonfinite);
  return open_price;
}

// Call this only inside a catch block, because the bare throw needs a current exception. An
// OxleError passes through unchanged, another standard exception is nested in an OxleError naming
// the bar, and anything else escapes as it is.
[[noreturn]] void rethrow_cancellation_failure(std::int64_t last_index) {
  try {
    throw;
  } catch (const oxle::OxleError&) {
    throw;
  } catch (const std::exception& error) {
    std::throw_with_nested(oxle::OxleError("Pending order cancellation evaluation failed at bar " +
                                           std::to_string(last_index) + ": " + error.what()));
  }
}

}  // namespace

template <RunNumber N>
void _process_live_pending_orders(OxleRun<N>& run, const N& open_price, const N& high, const N& low,
                                  std::int64_t time_ms, std::int64_t bar_index) {
  std::vector<LivePendingOxleOrder>& live = run.orders.live_pending_orders;
  if (live.empty()) return;
  book::RunCells<N>& cells = run.cells;
  const double eps = cells.eps;
  const bool recorded = run.args.recorded.has_value();
  const std::optional<std::int64_t> now = recorded ? exchange_time(run.observation) : std::nullopt;
  const std::int64_t last_index = bar_index - 1;
  // A historical pass judges cancellation on the bar before the one being traded, whose close is
  // already known; a recorded pass uses the current bar. At bar 12 that means 11 and 12
  // respectively.
  const std::int64_t decision_index = recorded ? bar_index : last_index;

  // The index buffer belongs to the run, so its capacity is reused between passes. Indexes go in
  // ascending, which preserves the order of the list.
  std::vector<std::size_t>& kept = run.orders.live_kept;
  kept.clear();
  for (std::size_t k = 0; k < live.size(); ++k) {
    const LivePendingOxleOrder& order = live[k];
    const oxle::OxleOrderEvent& event = order.event;
    // A recorded order with an availability time waits until the exchange time reaches it,
    // equality included; an observation without an exchange time keeps it waiting.
    const bool waiting = (recorded && order.available_at && !(now && *now >= *order.available_at)) ||
                         bar_index < order.activation_index;
    if (waiting) {
      kept.push_back(k);
      continue;
    }
    // Cancellation is tested only from the activation bar on. A historical order active from bar 8
    // can trade on bar 8 untested, and is first tested at bar 9 against bar 8.
    if (decision_index >= order.activation_index && event.cancel_when_expr) {
      // Refreshed for each order rather than once per pass, since a fill earlier in the pass may
      // have changed the account.
      run.refresh_runtime_state(decision_index, decision_price(run.candles, decision_index, open_price));
      bool cancelled = false;
      try {
        cancelled = _truthy(run.eval_value(event.cancel_when_expr, decision_index));
      } catch (...) {
        rethrow_cancellation_failure(last_index);
      }
      if (cancelled) continue;
    }
    // Activated at a with expire_after n: it trades on bars a .. a + n.
    if (event.expire_after && last_index >= order.activation_index &&
        last_index - order.activation_index >= *event.expire_after) {
      // Activated at bar 10 with an expiry of 2, an order still trades on bar 12 (11 - 10 = 1) and
      // is dropped on bar 13 (12 - 10 = 2). An expiry of 0 leaves only the activation bar.
      continue;
    }
    const std::optional<N> fill = book::_fill_pending_order_price<N>(event, open_price, high, low);
    // An untouched price is no reason to drop the order; it rests until a later pass.
    if (!fill) {
      kept.push_back(k);
      continue;
    }
    const bool is_long = event.side == "long";
    book::Position<N>& pos = is_long ? cells.long_pos : cells.short_pos;
    if (event.action == "exit") {
      const std::optional<std::string_view> target = view(event.target_value);
      const N available = book::_position_qty_for(pos, eps, target);
      // An exit with nothing left to close leaves the list instead of resting for a future
      // position.
      if (book::at_most_eps(available, eps)) continue;
      const std::optional<N> qty = exit_close_quantity(available, event, eps);
      if (!qty) continue;
      // Slippage follows the closing trade, so leaving a long is a sell and leaving a short is a
      // buy.
      const N exit_price =
          _apply_slippage<N>(*fill, is_long ? "sell" : "buy", cells.cfg->slippage_pct.template as<N>());
      // Only a stop is marked as a market close; a limit exit is not.
      const bool stop_order = event.order_type && book::is_word(*event.order_type, "stop");
      run.book.close_position(pos, {.exit_price = exit_price,
                                    .exit_time = time_ms,
                                    .reason = book::REASON_EXIT,
                                    .market = stop_order,
                                    .exit_index = bar_index,
                                    .qty_to_close = qty,
                                    .target = target,
                                    .exit_target = target});
      // The exit is used up by this one close, even when it covered only part of the position.
      continue;
    }
    const book::EntryOutcome outcome = run.book.open_or_add(pos, {.price = *fill,
                                                                  .time_ms = time_ms,
                                                                  .event = &event,
                                                                  .allow_script_stops = run.orders.allow_script_exits,
                                                                  .entry_index = bar_index,
                                                                  .resolved_stoploss = book::read_number<N>(event.stoploss),
                                                                  .resolved_takeprofit = book::read_number<N>(event.takeprofit),
                                                                  .pending_fill = true});
    // Only a deferred entry is tried again; every other outcome takes the order off the list.
    if (outcome.status == book::EntryStatus::Deferred) kept.push_back(k);
  }

  // The list changes only when the whole pass went through, and only when an
  // order left it.
  if (kept.size() == live.size()) return;
  // Survivors are copied, not moved, so a copy that throws still leaves the live list whole.
  std::vector<LivePendingOxleOrder> resting;
  resting.reserve(kept.size());
  for (const std::size_t k : kept) resting.push_back(live[k]);
  live = std::move(resting);
}

// The template body is defined in this source file, so callers elsewhere can link only against
// these two number types.
template void _process_live_pending_orders(OxleRun<double>&, const double&, const double&, const double&,
                                           std::int64_t, std::int64_t);
template void _process_live_pending_orders(OxleRun<Exact>&, const Exact&, const Exact&, const Exact&, std::int64_t,
                                           std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

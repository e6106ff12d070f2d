#pragma once
// The book valued at one price, and the measures the entry caps compare with
// their limits: unrealised result, gross exposure, mark-to-market equity, open
// risk to the stops, budget amounts and the notional still free under a
// leverage limit. None of them changes anything.
#include <optional>
#include <string_view>

#include "backtest/book/position.h"
#include "backtest/book/run_cells.h"
#include "backtest/numeric.h"

namespace vexlo::backtest::book {

// qty x (price - avg_entry) for a long record, qty x (avg_entry - price) for a
// short one; zero for a flat record, whatever its avg_entry still holds.
// Inline: every step values both records twice.
template <RunNumber N>
N _unreal(const Position<N>& pos, const N& price) {
  if (pos.qty == N{}) return N{};
  if (pos.side == Side::Long) return pos.qty * (price - pos.avg_entry);
  return pos.qty * (pos.avg_entry - price);
}

// |long qty| x price + |short qty| x price: hedged sides add, they never net.
template <RunNumber N>
N _current_exposure(const RunCells<N>& cells, const N& price);

// cash + unrealised long + unrealised short, added in this order.
template <RunNumber N>
N mark_to_market_equity(const RunCells<N>& cells, const N& price);

// The loss if every open leg of both records were stopped at its own stop; a
// stop past the entry in the position's favour adds nothing. Unbounded as soon
// as one open leg has no stop.
template <RunNumber N>
struct OpenRisk {
  bool unbounded = false;
  N amount{};

  bool operator==(const OpenRisk&) const = default;
};
template <RunNumber N>
OpenRisk<N> _current_open_risk(const RunCells<N>& cells);

// A budget as cash: "cash" the raw value floored at zero; "equity_pct" the
// percentage clamped to 0..100 of the equity floored at zero. Nothing for an
// absent type or value, or a type other than exactly those two.
template <RunNumber N>
std::optional<N> _budget_amount(std::optional<std::string_view> spec_type, const std::optional<N>& raw_value,
                                const N& equity);

// equity x max_leverage - exposure at `price`, floored at zero; zero for a
// leverage or an equity at or below zero.
template <RunNumber N>
N _available_notional(const RunCells<N>& cells, const N& price, const N& max_leverage);

}  // namespace vexlo::backtest::book

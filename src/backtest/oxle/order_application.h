#pragma once
// One batch of queued market events executed at one price: every exit first,
// in batch order, then in batch order the protect events (stored for the bar
// loop, not applied) and the entries. With hedging off one batch opens at most
// one side. Also the drain of the stored protection updates.
//
//   apply_events(run, due, open, time_ms, i);   // next_open, at the bar's open
//   drain_protect_updates(run);                 // untargeted first, then targeted
#include <cstdint>
#include <optional>
#include <span>

#include "backtest/module.h"
#include "backtest/numeric.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// Exits close their side's legs of the target tag (wholly, by "units" capped at
// the open quantity, or by "percent" of what is open when their turn comes) at
// `price` slipped against the trade, reason "exit", as market exits. Entries go
// to the book at `price` with the snapshot's pinned stop and take; each
// "cancelled_stop" answer counts in cancelled_gap_stop_count. Failures of the
// book pass unchanged; what was applied before stays.
template <RunNumber N>
void apply_events(OxleRun<N>& run, std::span<const PendingOxleEvent<N>> events, const N& price,
                  std::int64_t time_ms, std::int64_t bar_index);

// What an exit event closes of `open_qty`: everything without a size type or
// with another one; "units" at most the size (a missing size reads 0);
// "percent" that share of it, clamped to 0..100. Nothing when that is not above
// eps. Resting exit orders size themselves the same way.
template <RunNumber N>
std::optional<N> exit_close_quantity(const N& open_qty, const oxle::OxleOrderEvent& event, double eps);

// Applies every stored protection update to its side (untargeted updates
// first, then targeted ones, each group in storage order) and empties the store.
template <RunNumber N>
void drain_protect_updates(OxleRun<N>& run);

}  // namespace vexlo::backtest::oxle_driver

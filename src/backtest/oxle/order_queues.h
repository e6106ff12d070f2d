#pragma once
// Where a run's decided orders wait: market events frozen for a later open
// (pending_events), resting limit and stop orders (live_pending_orders, at most
// one per rule), protection updates for the next opening phase, and the two
// counters of orders that were not carried out. One OrderCells per run, a cell
// of OxleRun (`run.orders`); all queues start empty and both counters at 0.
//
//   const PendingOxleEvent<double> frozen = _snapshot_pending_event(run, i, event);
//   run.orders.pending_events.push_back(frozen);            // next_open
//   _replace_live_pending_order(run, LivePendingOxleOrder{i + 1, i, event});
//
// The records themselves (PendingOxleEvent, LivePendingOxleOrder) are the
// backtest module's (backtest/module.h): immutable, so a queue is rebuilt, never
// edited in place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/module.h"
#include "backtest/numeric.h"
#include "oxle/eval/program/output_records.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// One pending protection update: the pinned stop and take of a protect event,
// for one side and one normalised target (nothing: every leg of the side).
template <RunNumber N>
struct ProtectUpdate {
  std::string side;
  std::optional<std::string> target;
  std::optional<N> stoploss;
  std::optional<N> takeprofit;
};

// The protection updates of a run, keyed by (side, target) in the order the
// keys were first stored; storing a known key replaces its levels in place.
template <RunNumber N>
class ProtectUpdates {
 public:
  void store(std::string_view side, std::optional<std::string_view> target, const std::optional<N>& stoploss,
             const std::optional<N>& takeprofit);
  std::span<const ProtectUpdate<N>> entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Keeps the storage for the next bar.
  void clear() noexcept { entries_.clear(); }

 private:
  std::vector<ProtectUpdate<N>> entries_;
};

// How often one unresolved legacy order argument was seen after its first
// warning, and where its repeat line stands in the run's warnings.
struct LegacyRepeat {
  std::int64_t rule_id = 0;
  std::size_t field = 0;  // position in the resolution pairs
  std::int64_t repeats = 0;
  std::optional<std::size_t> line;  // index of the repeat line once written
};

template <RunNumber N>
struct OrderCells {
  // Fixed for every run: nothing changes them.
  bool allow_global_tp_sl = true;  // exit events of a batch are handled only while true
  bool allow_script_exits = true;  // handed to the book as allow_script_stops
  // The configuration's execution model, read once for the bar loop.
  bool same_close = false;
  bool next_open = false;

  // Snapshots waiting for a later open (every model but "same_close"); the bar
  // loop appends them and takes the due ones at an open.
  std::vector<PendingOxleEvent<N>> pending_events;
  // Resting limit and stop orders, at most one per rule id, in the order last placed.
  std::vector<LivePendingOxleOrder> live_pending_orders;
  ProtectUpdates<N> pending_protect_updates;
  // Events decided at the final bar of a finalising historical run that would
  // have waited for a later bar.
  std::int64_t dropped_signal_count = 0;
  // Entry attempts the book answered "cancelled_stop".
  std::int64_t cancelled_gap_stop_count = 0;

  // Per (rule, unresolved field) of a legacy-1 program: one warning line, then
  // one line counting the later bars that repeated it.
  std::vector<LegacyRepeat> legacy_repeats;
  // Scratch of the live-order pass: positions of the orders that stay.
  std::vector<std::size_t> live_kept;
};

// The event frozen at its decision bar: its stop and take in the run's number
// type (nothing when absent or not finite), and in recorded runs the
// observation's "time" as available_at. A recorded observation without a whole
// "time" fails the call.
template <RunNumber N>
PendingOxleEvent<N> _snapshot_pending_event(const OxleRun<N>& run, std::int64_t signal_index,
                                            const oxle::OxleOrderEvent& event);
// The same, moving the event in.
template <RunNumber N>
PendingOxleEvent<N> _snapshot_pending_event(const OxleRun<N>& run, std::int64_t signal_index,
                                            oxle::OxleOrderEvent&& event);
// The same, moved once into a new last entry of `queue`.
template <RunNumber N>
void _queue_pending_event(const OxleRun<N>& run, std::vector<PendingOxleEvent<N>>& queue, std::int64_t signal_index,
                          oxle::OxleOrderEvent&& event);

// Files a resting order: every resting order of the same rule id leaves the
// list, the others keep their order, and the new one goes last.
template <RunNumber N>
void _replace_live_pending_order(OxleRun<N>& run, const LivePendingOxleOrder& order);

}  // namespace vexlo::backtest::oxle_driver

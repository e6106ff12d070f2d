/*
 * Files decided order events and protection levels for later bars. An event that has to wait is
 * frozen together with the recorded observation's time and its levels in the run's number type,
 * either as a returned snapshot or directly as a queue's new last entry. The other two stores are
 * keyed and treat a repeat differently: a protection update overwrites its entry and keeps its
 * position, while a resting order leaves its old position and goes last.
 */
#include "backtest/oxle/order_queues.h"

#include <cmath>
#include <utility>

#include "backtest/coercions.h"
#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

// Searches the entries linearly by side and target. No target is a key of its own: after storing
// ("long", nothing) and ("long", "a") there are two entries, and a second ("long", nothing)
// changes only the first.
template <RunNumber N>
void ProtectUpdates<N>::store(std::string_view side, std::optional<std::string_view> target,
                              const std::optional<N>& stoploss, const std::optional<N>& takeprofit) {
  for (ProtectUpdate<N>& entry : entries_) {
    // Past this line both targets are present or both absent, which the dereference of
    // entry.target below relies on.
    if (entry.side != side || entry.target.has_value() != target.has_value()) continue;
    if (target && *entry.target != *target) continue;
    // Both levels are overwritten, not merged: an update without a stop erases the stop stored
    // before.
    entry.stoploss = stoploss;
    entry.takeprofit = takeprofit;
    return;
  }
  // The key is copied into owned strings because the entry outlives the views passed in.
  entries_.push_back({std::string(side), target ? std::optional<std::string>(std::string(*target)) : std::nullopt,
                      stoploss, takeprofit});
}

namespace {

// The recorded observation's "time"; nothing in a historical run.
std::optional<std::int64_t> observation_time(const Json& observation) {
  if (observation.is_null()) return std::nullopt;
  const Json* time = nullptr;
  // An observation that is no object leaves time null and fails below just as a missing key does.
  if (observation.is_object()) {
    if (const auto it = observation.find("time"); it != observation.end()) time = &*it;
  }
  const std::optional<std::int64_t> whole = time != nullptr ? _as_int(*time) : std::nullopt;
  // Returning nothing here would make a recorded run look like a historical one.
  if (!whole) throw RuntimeFailure("Recorded observation has no whole \"time\"");
  return whole;
}

}  // namespace

template <RunNumber N>
PendingOxleEvent<N> _snapshot_pending_event(const OxleRun<N>& run, std::int64_t signal_index,
                                            const oxle::OxleOrderEvent& event) {
  return pending_event<N>(signal_index, event, observation_time(run.observation));
}

// As pending_event, with the event moved once, straight into the snapshot.
template <RunNumber N>
PendingOxleEvent<N> _snapshot_pending_event(const OxleRun<N>& run, std::int64_t signal_index,
                                            oxle::OxleOrderEvent&& event) {
  // The time and both levels are taken before the event is moved, since frozen_level reads fields
  // of that event.
  std::optional<std::int64_t> available_at = observation_time(run.observation);
  std::optional<N> stoploss = frozen_level<N>(event.stoploss);
  std::optional<N> takeprofit = frozen_level<N>(event.takeprofit);
  return PendingOxleEvent<N>{signal_index, std::move(event), std::move(stoploss), std::move(takeprofit),
                             available_at};
}

// The event is over half a kilobyte: made in its slot, not moved there again.
template <RunNumber N>
void _queue_pending_event(const OxleRun<N>& run, std::vector<PendingOxleEvent<N>>& queue, std::int64_t signal_index,
                          oxle::OxleOrderEvent&& event) {
  // May throw, so it runs before the queue or the event is touched.
  std::optional<std::int64_t> available_at = observation_time(run.observation);
  std::optional<N> stoploss = frozen_level<N>(event.stoploss);
  std::optional<N> takeprofit = frozen_level<N>(event.takeprofit);
#if defined(__cpp_aggregate_paren_init)
  queue.emplace_back(signal_index, std::move(event), std::move(stoploss), std::move(takeprofit), available_at);
#else
  // Without parenthesised aggregate initialisation it is moved in once.
  queue.push_back(PendingOxleEvent<N>{signal_index, std::move(event), std::move(stoploss), std::move(takeprofit),
                                      available_at});
#endif
}

// With rules 3, 5, 7 resting, a new order of rule 5 leaves 3, 7, 5.
template <RunNumber N>
void _replace_live_pending_order(OxleRun<N>& run, const LivePendingOxleOrder& order) {
  std::vector<LivePendingOxleOrder>& live = run.orders.live_pending_orders;
  std::vector<LivePendingOxleOrder> kept;
  kept.reserve(live.size() + 1);
  for (const LivePendingOxleOrder& resting : live) {
    if (resting.event.rule_id != order.event.rule_id) kept.push_back(resting);
  }
  // Copied while the old list still exists, so order may refer to one of its elements.
  kept.push_back(order);
  // Replaced only once the new list is complete: a copy that throws leaves the resting orders as
  // they were.
  live = std::move(kept);
}

// The template bodies live in this source file, so each number type a run uses needs its
// instantiation here to link.
template class ProtectUpdates<double>;
template class ProtectUpdates<Exact>;
template PendingOxleEvent<double> _snapshot_pending_event(const OxleRun<double>&, std::int64_t,
                                                          const oxle::OxleOrderEvent&);
template PendingOxleEvent<Exact> _snapshot_pending_event(const OxleRun<Exact>&, std::int64_t,
                                                         const oxle::OxleOrderEvent&);
template PendingOxleEvent<double> _snapshot_pending_event(const OxleRun<double>&, std::int64_t,
                                                          oxle::OxleOrderEvent&&);
template PendingOxleEvent<Exact> _snapshot_pending_event(const OxleRun<Exact>&, std::int64_t, oxle::OxleOrderEvent&&);
template void _queue_pending_event(const OxleRun<double>&, std::vector<PendingOxleEvent<double>>&, std::int64_t,
                                   oxle::OxleOrderEvent&&);
template void _queue_pending_event(const OxleRun<Exact>&, std::vector<PendingOxleEvent<Exact>>&, std::int64_t,
                                   oxle::OxleOrderEvent&&);
template void _replace_live_pending_order(OxleRun<double>&, const LivePendingOxleOrder&);
template void _replace_live_pending_order(OxleRun<Exact>&, const LivePendingOxleOrder&);

}  // namespace vexlo::backtest::oxle_driver

#include "backtest/oxle/order_queues.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void ProtectUpdates<N>::store(std::string_view, std::optional<std::string_view>, const std::optional<N>&, const std::optional<N>&) {
  throw RuntimeFailure("not built yet");
}
template <RunNumber N>
PendingOxleEvent<N> _snapshot_pending_event(const OxleRun<N>&, std::int64_t, const oxle::OxleOrderEvent&) {
  throw RuntimeFailure("not built yet");
}
template <RunNumber N>
void _replace_live_pending_order(OxleRun<N>&, const LivePendingOxleOrder&) {
  throw RuntimeFailure("not built yet");
}

template class ProtectUpdates<double>;
template PendingOxleEvent<double> _snapshot_pending_event(const OxleRun<double>&, std::int64_t, const oxle::OxleOrderEvent&);
template void _replace_live_pending_order(OxleRun<double>&, const LivePendingOxleOrder&);
template class ProtectUpdates<Exact>;
template PendingOxleEvent<Exact> _snapshot_pending_event(const OxleRun<Exact>&, std::int64_t, const oxle::OxleOrderEvent&);
template void _replace_live_pending_order(OxleRun<Exact>&, const LivePendingOxleOrder&);

}  // namespace vexlo::backtest::oxle_driver

#include "backtest/oxle/order_application.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void apply_events(OxleRun<N>&, std::span<const PendingOxleEvent<N>>, const N&, std::int64_t, std::int64_t) {
  throw RuntimeFailure("not built yet");
}
template <RunNumber N>
void drain_protect_updates(OxleRun<N>&) {
  throw RuntimeFailure("not built yet");
}

template void apply_events(OxleRun<double>&, std::span<const PendingOxleEvent<double>>, const double&, std::int64_t, std::int64_t);
template void drain_protect_updates(OxleRun<double>&);
template void apply_events(OxleRun<Exact>&, std::span<const PendingOxleEvent<Exact>>, const Exact&, std::int64_t, std::int64_t);
template void drain_protect_updates(OxleRun<Exact>&);

}  // namespace vexlo::backtest::oxle_driver

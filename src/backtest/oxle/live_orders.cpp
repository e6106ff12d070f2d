#include "backtest/oxle/live_orders.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void _process_live_pending_orders(OxleRun<N>&, const N&, const N&, const N&, std::int64_t, std::int64_t) {
  throw RuntimeFailure("not built yet");
}

template void _process_live_pending_orders(OxleRun<double>&, const double&, const double&, const double&, std::int64_t, std::int64_t);
template void _process_live_pending_orders(OxleRun<Exact>&, const Exact&, const Exact&, const Exact&, std::int64_t, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

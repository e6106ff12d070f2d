#include "backtest/oxle/reference_decision.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void _reference_decision(OxleRun<N>&, std::int64_t, const N&, bool, bool) {
  throw RuntimeFailure("not built yet");
}

template void _reference_decision(OxleRun<double>&, std::int64_t, const double&, bool, bool);
template void _reference_decision(OxleRun<Exact>&, std::int64_t, const Exact&, bool, bool);

}  // namespace vexlo::backtest::oxle_driver

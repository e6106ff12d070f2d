#include "backtest/oxle/order_events.h"

#include "backtest/oxle/run_frame.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
void _runtime_events_for_bar(OxleRun<N>&, std::int64_t, const N&, std::vector<oxle::OxleOrderEvent>&) {
  throw RuntimeFailure("not built yet");
}
template <RunNumber N>
std::vector<oxle::OxleOrderEvent> _runtime_events_for_bar(OxleRun<N>& run, std::int64_t index, const N& ref_price) {
  std::vector<oxle::OxleOrderEvent> events;
  _runtime_events_for_bar(run, index, ref_price, events);
  return events;
}
template <RunNumber N>
oxle::OxleOrderEvent _build_runtime_event(OxleRun<N>&, std::int64_t, const oxle::OxleOrderRule&, std::int64_t) {
  throw RuntimeFailure("not built yet");
}

template void _runtime_events_for_bar(OxleRun<double>&, std::int64_t, const double&, std::vector<oxle::OxleOrderEvent>&);
template std::vector<oxle::OxleOrderEvent> _runtime_events_for_bar(OxleRun<double>&, std::int64_t, const double&);
template oxle::OxleOrderEvent _build_runtime_event(OxleRun<double>&, std::int64_t, const oxle::OxleOrderRule&, std::int64_t);
template void _runtime_events_for_bar(OxleRun<Exact>&, std::int64_t, const Exact&, std::vector<oxle::OxleOrderEvent>&);
template std::vector<oxle::OxleOrderEvent> _runtime_events_for_bar(OxleRun<Exact>&, std::int64_t, const Exact&);
template oxle::OxleOrderEvent _build_runtime_event(OxleRun<Exact>&, std::int64_t, const oxle::OxleOrderRule&, std::int64_t);

}  // namespace vexlo::backtest::oxle_driver

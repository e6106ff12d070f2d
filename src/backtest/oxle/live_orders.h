#pragma once
// The resting limit and stop orders of a run, processed once per bar after the
// queued open fills and before the stop checks: each order waits, is cancelled,
// expires, or trades against the bar's range through the position book.
//
//   _process_live_pending_orders(run, open, high, low, time_ms, i);
#include <cstdint>

#include "backtest/numeric.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// Each order in list order: it waits before its activation bar (and in recorded
// runs before its available_at exchange time); from the bar after activation
// its cancel-when expression is evaluated at the previous bar; it expires once
// more than expire_after bars followed activation; else it trades when the bar
// reaches its price. A filled exit closes (stop exits as market exits), a
// filled entry opens with pending_fill; a "deferred" entry keeps resting. The
// list is replaced only when the pass completes. A cancel-when failure that is
// no script error becomes the OxleError "Pending order cancellation evaluation
// failed at bar <bar_index - 1>: <text>".
template <RunNumber N>
void _process_live_pending_orders(OxleRun<N>& run, const N& open_price, const N& high, const N& low,
                                  std::int64_t time_ms, std::int64_t bar_index);

}  // namespace vexlo::backtest::oxle_driver

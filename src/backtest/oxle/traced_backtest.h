#pragma once
// One Oxle backtest with its executed-condition trace: a run that captures
// inspection gets a fresh trace, active on this thread for the call, so the
// budgets the run makes carry it; any other run gets no trace, even inside an
// outer traced scope. The previous trace comes back afterwards, also when the
// run fails.
//
//   TracedBacktest out = traced_backtest(candles, args);
//   if (out.trace) out.trace->snapshot();
#include <memory>

#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/oxle/traced_conditions.h"

namespace vexlo::backtest::oxle_driver {

struct TracedBacktest {
  OxleBacktestOutcome outcome;
  // The call's trace; null unless args.capture_inspection. The driver binds
  // it to the program it parses (through that source's inspection manifest).
  std::unique_ptr<TracedConditions> trace;
};

TracedBacktest traced_backtest(const Json& candles, const OxleBacktestArgs& args,
                               const OxleRunServices& services = {});

}  // namespace vexlo::backtest::oxle_driver

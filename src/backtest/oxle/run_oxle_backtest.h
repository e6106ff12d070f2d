#pragma once
// The Oxle strategy backtest: the strategy payload parsed, checked and
// evaluated over the candles, then a simulated broker walked step by step
// (queued orders at the next open, resting orders against the bar, stops and
// targets, funding, the order rules at the close), and at the end the open
// positions closed or kept, with the result and meta records.
//
//   const OxleBacktestArgs args{.cfg = cfg, .strategy = payload};
//   OxleBacktestOutcome out = run_oxle_backtest(candles, args);
//   out.result["metrics"]["finalEquity"] ...
//
// The configuration's arithmetic profile picks the number type: double, or
// exact rationals. Refusals of the arguments and the payload are invalid input;
// script errors of the bar loop and every other failure pass unchanged, and a
// failed run returns no partial result.
#include "backtest/oxle/run_arguments.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/run_result.h"
#include "common/json.h"

namespace vexlo::backtest::oxle_driver {

OxleBacktestOutcome run_oxle_backtest(const Json& candles, const OxleBacktestArgs& args,
                                      const OxleRunServices& services = {});

// The same over prepared candles (plain_candles.h), for several runs over the
// very same rows: the same result, without reading the rows or writing their
// digest again.
OxleBacktestOutcome run_oxle_backtest(const PreparedCandles& candles, const OxleBacktestArgs& args,
                                      const OxleRunServices& services = {});

// The run in one number type; `N` must match runs_exact(args.cfg).
template <RunNumber N>
OxleBacktestOutcome run_oxle_backtest_as(const Json& candles, const OxleBacktestArgs& args,
                                         const OxleRunServices& services = {});
template <RunNumber N>
OxleBacktestOutcome run_oxle_backtest_as(const PreparedCandles& candles, const OxleBacktestArgs& args,
                                         const OxleRunServices& services = {});

}  // namespace vexlo::backtest::oxle_driver

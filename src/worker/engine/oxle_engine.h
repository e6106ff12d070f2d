#pragma once
// The Oxle backtest driver as the worker child's engine: the backtest library's
// strategy rules come from the request models, and a backtest call goes to
// run_oxle_backtest with its progress and audit callbacks.
#include "worker/entries.h"

namespace vexlo::worker {

// Installs the backtest services of a worker child (the strategy rules alone)
// and returns the engines with run_oxle_backtest bound to the driver and
// historical_source_profile to a "historical-broker" source cost profile; the
// others stay empty. Called once, at the child's start.
OxleEngines oxle_driver_engines();

}  // namespace vexlo::worker

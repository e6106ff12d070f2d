#pragma once
#include "worker/entries.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

// The standard entries over the test engines, and the misbehaving test entries.
EntryTable test_entries();
// The engines the test child runs with: an Oxle backtest stand-in that runs the
// signal-list backtest over the strategy's EMA periods and audits each bar.
OxleEngines test_engines();
// The alert capability document of the test engines (the compile entry's).
Json test_alert_capabilities();
// The engine identity of the test engines, and the execution identity their
// Oxle stand-in stores in each result.
Json test_engine_identity();
Json test_execution_identity(const Json& code, const Json& candles, const Json& inputs);

}  // namespace vexlo::worker

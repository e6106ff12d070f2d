#pragma once
// The worker child's entry of an agent backtest: the effective settings, a
// parse of the revision, the static entry-history check, then the Oxle driver
// with inspection capture on; the answer goes back through the worker frames.
#include <cstdint>

#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/protocol.h"

namespace vexlo::agent {

inline constexpr const char* INSUFFICIENT_WARMUP_WARNING =
    "Insufficient entry warmup: {} candles available; static entry dependencies need at least {}. This computed "
    "result does not validate the requested strategy.";

// `body`: the job payload (source, candles, timeframeMs, inputs,
// streamContextRefs and the settings). Sends {result, meta, executionModel,
// historyCoverage[, contextHistoryCoverage]} or one error frame; the channel
// is closed in every case.
void agent_backtest_worker(worker::ResultChannel& send, const Json& body, std::int64_t output_limit,
                           const worker::OxleEngines& engines);

// The same computation in this process: the answer the entry would send.
Json agent_backtest_answer(const Json& body, const worker::OxleEngines& engines);

}  // namespace vexlo::agent

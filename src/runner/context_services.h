#pragma once
// The runner's default bindings of native-timeframe preparation and of the
// saved-context merge: the process's preparation (one at a time per process)
// with the public market facade as its source of missing candles, and the
// context store under the run's data folder.
#include <filesystem>

#include "common/json.h"
#include "runner/runner.h"

namespace vexlo::runner {

// A preparation service that acquires through `markets.provider`, or without
// one through a public market side of its own, made from `markets` on its
// first acquisition and shared by every copy of the service. Each acquisition
// saves its pages in the data folder's history folder once `markets.storage`
// admits it.
decltype(RunnerServices::prepare) native_prepare_service(const PublicMarketAccess& markets);

// The inline contexts and the verified snapshots the references name, as one
// map of name to envelope.
Json merge_saved_contexts(const Json& inline_contexts, const Json& references,
                          const std::filesystem::path& context_store);

}  // namespace vexlo::runner

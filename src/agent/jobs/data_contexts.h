#pragma once
// Agent data contexts: the admission of the snapshot references a tool call
// names, and the coverage proof of those snapshots inside a backtest child.
// Nothing numerical ever downloads: only an acquisition job publishes a
// snapshot (contexts/native_source.h), and only a complete one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vexlo::oxle {
struct OxleProgram;
struct ContextEnvelope;
}

namespace vexlo::agent {

class ActionService;

inline constexpr const char* NATIVE_PREFIX = "_vexlo_native_";

// Refuses malformed names or ids, and ids that no completed job of the
// workspace produced. The caller holds the service lock.
void validate_owned_refs(ActionService& service, const std::string& workspace, const Json& refs);

using NamedEnvelopes = std::vector<std::pair<std::string, std::shared_ptr<const oxle::ContextEnvelope>>>;

// Coverage by context name of the named contexts over the tested chart
// range, in their order; InvalidInputError "Insufficient strategy history in
// context ..." or "Incomplete strategy data in context ...".
Json entry_coverage(const oxle::OxleProgram& program, const Json& inputs, const NamedEnvelopes& contexts,
                    const Json& candles, std::int64_t chart_ms);

}  // namespace vexlo::agent

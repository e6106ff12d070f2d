#pragma once
// The thin forms of tool results that travel to agents. Compaction is a
// transport matter: stored documents, the owner's other routes and durable
// records keep their full form, and the detail stays reachable through the
// bounded run inspection tool and the saved run.
#include "common/json.h"

namespace vexlo::agent {

// The request header that negotiates the compact form, and the one value of it
// that selects it; anything else (or no header) selects the full form.
inline constexpr const char* COMPACT_HEADER = "X-Vexlo-Tool-Receipt";
inline constexpr const char* COMPACT_VERSION = "compact-1";

// The compact form of any JSON value, as a new value: packed decision
// observations and compile inspections are cut to what an agent reads, and
// members holding bulk series or source are copied verbatim without being
// walked. Compacting its own output changes nothing more.
Json compact_receipt(const Json& value);

// What the agent model reads of a decoded tools-route reply: the compact form,
// with the result panel's tab named in a session state and a backtest's trade
// and equity arrays replaced by their counts.
Json model_receipt(const Json& value);

}  // namespace vexlo::agent

#pragma once
// Receipts for scripts converted from Pine, the scripting language of another
// charting platform: the Pine text and the Oxle text by digest, and what an
// agent or user declared about each aspect of the conversion. The Pine text is
// never run. A receipt says in so many words that compiling the converted
// source does not establish equivalence.
#include <array>
#include <string_view>

#include "common/json.h"
#include "oxle/capabilities.h"

namespace vexlo::oxle {

// ASPECTS, in receipt order.
inline constexpr std::array<std::string_view, 11> CONVERSION_ASPECTS = {
    "initialization", "warmup",  "history-offsets", "timeframes", "signals",      "sizing",
    "fees",           "protection", "execution",    "visuals",    "dependencies",
};
inline constexpr std::size_t CONVERSION_NOTE_MAX_CHARS = 1000;

// `mappings`: an array of {aspect, outcome: "mapped" | "limitation" |
// "unreviewed", note: 1..1000 characters, ...}; an aspect left out is
// "unreviewed". InvalidInputError "Conversion mappings need unique, recognized
// aspects." or "Each conversion mapping requires a bounded note and outcome.";
// a mapping that is no map or has no aspect fails before either check. The
// receipt carries the version-2 capability identity (built with `alerts`) and
// ends with receiptSha256, the digest of everything before it.
Json conversion_receipt(std::string_view pine, std::string_view oxle, const Json& script_id, const Json& revision,
                        const Json& mappings, const AlertCapabilities& alerts);

}  // namespace vexlo::oxle

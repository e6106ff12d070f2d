#pragma once
// Steps the freezing, the experiment store and the manager share: the parts of
// a fold, warm-up starts, datasets resolved under positional names and a
// candidate's inputs. Only the experiment sources include it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "research/experiments/contracts.h"

namespace vexlo::oxle {
class ContextStore;
}

namespace vexlo::research {

// The parts of a fold a candidate is checked on, in order.
inline constexpr const char* PARTS[] = {"train", "validation", "test"};

// The first candle of a span's partition with its warm-up.
inline std::size_t warmup_start(Span span, std::int64_t warmup) {
  return span.start > static_cast<std::size_t>(warmup) ? span.start - static_cast<std::size_t>(warmup) : 0;
}

// The snapshots of `refs` (a list of ids), verified, as dataset mappings in order.
Json resolve_datasets(const oxle::ContextStore& contexts, const Json& refs);
// The stream contexts of a strategy's `streamContextRefs`, name to envelope.
Json stream_contexts(const oxle::ContextStore& contexts, const Json& refs);
// The strategy's `inputs` overlaid by the candidate's entries.
Json overlaid_inputs(const Json& strategy, const Json& candidate);

}  // namespace vexlo::research

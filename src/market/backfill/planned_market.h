#pragma once
// The range planner's view of a public market, checked against the catalogue's
// vocabulary: the venue and kind must be known and the bar offered there.
#include "market/download/history_ranges.h"
#include "market/public_markets.h"

namespace vexlo::market {

// InvalidInputError "Unsupported exchange or market type" or "Unsupported source interval".
download::PlannedMarket planned_market(const Market& market);

}  // namespace vexlo::market

#pragma once
// The read side of decision receipts: a saved receipt is verified against its
// result and candles and unpacked (every bound checked before anything is
// inflated or allocated), paged with its explanations, referenced from charts,
// and made to give way when a worker's result would not fit its output budget.
// Nothing here runs a strategy again. Failures are InvalidInputError with the
// user-facing text.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "worker/capture/decision_capture.h"

namespace vexlo::worker {

// 4 x ((MAX_PACKED + 2) / 3): the longest Base64 text of an admitted payload.
inline constexpr std::size_t INSPECTION_MAX_BASE64 = 4 * ((INSPECTION_MAX_PACKED + 2) / 3);
inline constexpr std::int64_t INSPECTION_MAX_PAGE_BARS = 64;
inline constexpr std::int64_t INSPECTION_BROKER_PROFILE_CANDLES = 5000;

// The payload of a ready receipt recorded with `result` over `rows`.
Json decode_inspection(const Json& receipt, const Json& result, const Json& rows);

// Bars offset .. min(n, offset + limit) of the receipt under result["oxleInspection"];
// `offset` and `limit` are whole numbers (0 <= offset < n, 1 <= limit <= 64).
Json inspection_page(const Json& result, const Json& rows, const std::string& identity, const Json& offset = 0,
                     const Json& limit = 1);

// {version 1, resultFile, identity, timeframeMs[, workspace]}, or null when the
// result's receipt is missing or not ready.
Json inspection_reference(const Json& result, const std::string& filename, std::int64_t timeframe_ms,
                          const std::optional<std::string>& workspace = std::nullopt);

// The worker's {result, ...} document unchanged when it fits `limit` bytes as
// the transport writes it; else a copy whose inspection is the transport stub,
// or, when even that does not fit, a copy without the inspection.
Json fit_inspection_transport(Json document, std::int64_t limit);

}  // namespace vexlo::worker

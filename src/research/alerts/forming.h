#pragma once
// Forming-bar script alerts: a live alert whose script condition is evaluated
// on every live update of the market's forming candle, over the alert's
// retained confirmed prefix plus exactly that one forming candle, rebuilt from
// scratch in a fresh worker process each time. Nothing computed on a forming
// candle becomes confirmed state: the prefix grows only by confirmed closed
// candles, and it is never trimmed.
//
//   Json calculation = run_forming_worker({{"spec", spec}, {"rows", prefix},
//                                          {"forming", candle}, {"timeframeMs", ms}}, stop);
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/json.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace vexlo::market {
struct Market;
}

namespace vexlo::research {

class AlertMonitor;
struct AlertTask;

inline constexpr std::string_view FORMING_ENTRY = "forming";
inline constexpr std::string_view FORMING_PROFILE = "confirmed-prefix-reconstruction-1";
inline constexpr double FORMING_SECONDS = 3.0;
inline constexpr std::int64_t FORMING_OUTPUT_BYTES = 32768;
inline constexpr std::int64_t FORMING_INPUT_BYTES = 4194304;
inline constexpr std::size_t FORMING_INDICATORS = 16;
inline constexpr std::size_t FORMING_QUEUE_BOUND = 256;
inline constexpr std::string_view PREFIX_BOUND_MESSAGE =
    "Live Oxle requires a confirmed prefix within its 5000-candle resource bound.";

// The strict result of one forming-bar evaluation (LiveOxleCalculation):
// unknown fields are refused, nothing is coerced, and `ready` must match a
// known value.
Json live_oxle_calculation(const Json& raw);

// One request {spec, rows, forming, timeframeMs} into its calculation;
// InvalidInputError for a prefix out of bounds or candles that are not
// continuous, aligned and of the right finality, OxleError from the script.
Json compute_forming(const Json& request);

// The worker side of the "forming" entry.
void forming_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit);

// compute_forming in a fresh worker under 3 s (queueing included), 32 KiB of
// output and 4 MiB of input. Every failure is OxleError.
Json run_forming_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled);

// The forming-bar task of a claimed alert, until its stop event or a final error.
boost::asio::awaitable<void> monitor_oxle(AlertMonitor& monitor, AlertTask& task, const market::Market& market);

}  // namespace vexlo::research

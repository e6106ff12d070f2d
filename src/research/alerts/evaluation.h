#pragma once
// Closed-bar alert evaluation: whether an alert's named condition holds at the
// newest of its confirmed candles, rebuilt from the whole retained history in a
// fresh worker process every time, and the candle identity and condition slice
// every alert check shares.
//
//   Json result = run_alert_worker({{"spec", spec}, {"rows", rows}, {"timeframeMs", ms}}, cancel);
//   result["value"], result["ready"], result["rows"], result["dataSha256"]
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace vexlo::research {

inline constexpr std::int64_t MAX_PREFIX_ROWS = 100000;
inline constexpr std::int64_t MAX_PREFIX_BYTES = 67108864;
inline constexpr std::int64_t MAX_WARMUP_ROWS = 10000;
inline constexpr std::int64_t MAX_REPAIR_ROUNDS = 2;
inline constexpr double EVALUATION_SECONDS = 30.0;
inline constexpr double PUBLICATION_GRACE_SECONDS = 15.0;
inline constexpr std::int64_t ALERT_OUTPUT_BYTES = 65536;
inline constexpr std::int64_t ALERT_INPUT_BYTES = MAX_PREFIX_BYTES + 2097152;
inline constexpr std::array<std::string_view, 6> FIELDS = {"time", "open", "high", "low", "close", "volume"};
inline constexpr std::string_view ALERT_ENTRY = worker::ALERT_ENTRY;

// digest of the candle's six FIELDS only: flags never change a candle's identity.
std::string candle_identity(const Json& candle);

// The strategy's script parsed with its pinned libraries (OxleError).
oxle::OxleProgram parse_strategy(const Json& strategy);
// The part of `program` that alert declaration `condition` depends on: one
// vline drawn when the condition holds, no panels, then the chart-output slice.
oxle::OxleProgram condition_slice(const oxle::OxleProgram& program, const std::string& condition);
// condition_slice of an alert's own script and condition (its "spec" member).
oxle::OxleProgram selected_program(const Json& spec);

// One evaluation request {spec, rows, timeframeMs} into {value, ready, rows,
// dataSha256}; InvalidInputError for candles that are not complete, aligned,
// final and continuous, OxleError from the script.
Json compute_sample(const Json& request);

// The body of an evaluation entry in the worker child: answers `compute()`,
// or its failure, within `output_limit` and closes the channel.
void answer_evaluation(worker::ResultChannel& send, std::int64_t output_limit, const std::function<Json()>& compute);
// One evaluation in a fresh worker process on `entry`, within its budget.
Json run_evaluation_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled, std::string_view entry,
                           double seconds, std::int64_t output_limit, std::int64_t input_limit);

// The worker side: compute_sample, then one result or one error frame.
void alert_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit);

// The host side: compute_sample in a fresh worker under 30 s (queueing
// included), 64 KiB of output and 66 MiB of input. Every failure is OxleError.
Json run_alert_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled);

}  // namespace vexlo::research

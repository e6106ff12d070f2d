#pragma once
// One backtest in an isolated worker: an Oxle program through the Oxle driver
// after a check against the script limits the caller sends, any other strategy
// through the signal builder and the signal-list backtest.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/json.h"
#include "worker/entries.h"
#include "worker/host/host.h"

namespace vexlo::oxle {
struct OxleProgram;
}

namespace vexlo::worker {

inline constexpr double BACKTEST_SECONDS = 600.0;
inline constexpr std::int64_t BACKTEST_INPUT_BYTES = std::int64_t{256} << 20;
inline constexpr std::int64_t BACKTEST_OUTPUT_BYTES = std::int64_t{128} << 20;
inline constexpr std::int64_t BACKTEST_RSS_BYTES = std::int64_t{2} << 30;

struct BacktestWorkerOptions {
  std::shared_ptr<Cancellation> cancelled{};  // a fresh one when empty
  WorkerSlots* admission = nullptr;
  std::optional<double> seconds{};
  std::optional<std::int64_t> output_limit{};
  std::optional<std::int64_t> rss_limit{};
  std::optional<std::int64_t> input_limit{};
  std::optional<std::string> worker{};
  Observer observer{};
  ResultValidator result_validator{};
  // The body's "candles" sent from their encoding (the body holds null there),
  // and the list itself for a caller that runs the body in process.
  std::shared_ptr<const EncodedMember> encoded_candles{};
  const Json* candles = nullptr;
  // Lists of the reply's result kept only by their lengths (WorkerRun::summary_lists).
  std::span<const std::string_view> summary_lists{};
  // The data digest of the body's candles, formed once for many runs over
  // them (WorkerRun::candles_digest); empty: the child writes its own.
  std::string candles_digest{};
};

// {result, meta} of the backtest described by `body` (candles, cfg, strategy,
// policy, captureVisuals, decisionStartIndex, finalize).
Json run_backtest_worker(const Json& body, const BacktestWorkerOptions& options = {});

// The entry run in the child.
void backtest_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines);

// What the script-limit check looks at in a program.
struct ProgramShape {
  std::int64_t streams = 0;
  std::int64_t external_streams = 0;
  std::int64_t panels = 0;
  std::int64_t alerts = 0;
};
ProgramShape program_shape(const oxle::OxleProgram& program);
std::int64_t oxle_program_external_stream_count(const oxle::OxleProgram& program);
// Refuses (InvalidInputError) a program over the policy's limits; `policy` holds
// oxle_max_streams, oxle_external_streams_enabled, oxle_max_external_streams,
// oxle_max_panels, oxle_max_alerts, oxle_alerts_enabled.
void validate_program_shape(const ProgramShape& shape, const Json& policy);
void validate_oxle_program_contract(const oxle::OxleProgram& program, const Json& policy);

}  // namespace vexlo::worker

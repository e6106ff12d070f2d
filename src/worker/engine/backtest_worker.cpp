/*
 * Runs one backtest in a worker and holds the call that starts such a worker. backtest_worker
 * picks one of two paths by strategy type: Oxle source is parsed, measured against the policy
 * limits and given to the engine, while other types go through signal building. Both paths fill
 * the same `result` and `meta` members, which are then sent under the output limit. An exception
 * on the way is sent as an error on the same channel. The limit checks work on plain counts and
 * need no parsed program.
 */
#include "worker/engine/backtest_worker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backtest/result.h"
#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "common/errors.h"
#include "foundation/strategy_rules.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/parse_oxle.h"
#include "oxle/syntax/program.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

namespace {

// The whole part of a policy number (booleans count as 0 and 1).
std::int64_t whole_part(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Drops the fraction toward zero: 2.9 gives 2 and -0.5 gives 0.
  if (value.is_number_float()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  throw TypeMismatchError("Policy limit must be a number");
}

// Goes by presence more than meaning: the text "false" and an empty list both count as true, while
// false, zero, empty text and null do not.
bool truth(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null();
}

// The limit as the policy holds it.
std::string shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : write_json(value);
}

}  // namespace

// Callers test the engine function first and come here when it is empty, since calling an empty
// std::function would throw std::bad_function_call instead of an OxleError.
[[noreturn]] void refuse_missing_oxle_backtest() {
  throw oxle::OxleError("Oxle backtests are not available in this build of the worker.");
}

[[noreturn]] void refuse_missing_study_evaluation() {
  throw oxle::OxleError("Study evaluation is not available in this build of the worker.");
}

[[noreturn]] void refuse_missing_source_profile() {
  throw oxle::OxleError("Source cost profiling is not available in this build of the worker.");
}

std::int64_t oxle_program_external_stream_count(const oxle::OxleProgram& program) {
  std::int64_t count = 0;
  for (const auto& stream : program.streams) {
    const bool exchange = stream.exchange && !stream.exchange->empty();
    const bool symbol = stream.symbol && !stream.symbol->empty();
    // A stream counts once however many of the four parts it names. Empty exchange or symbol texts
    // do not count, but an expression does by being there, without being evaluated.
    if (exchange || symbol || stream.exchange_expr || stream.symbol_expr) ++count;
  }
  return count;
}

ProgramShape program_shape(const oxle::OxleProgram& program) {
  return {.streams = static_cast<std::int64_t>(program.streams.size()),
          .external_streams = oxle_program_external_stream_count(program),
          .panels = static_cast<std::int64_t>(program.panels.size()),
          .alerts = static_cast<std::int64_t>(program.alerts.size())};
}

// All six members are read first, so a policy lacking one of them throws even for a program
// without panels or alerts. The checks then run in a fixed order, and the first that fails sets
// the message.
void validate_program_shape(const ProgramShape& shape, const Json& policy) {
  const Json& max_streams = policy.at("oxle_max_streams");
  const Json& external_enabled = policy.at("oxle_external_streams_enabled");
  const Json& max_external = policy.at("oxle_max_external_streams");
  const Json& max_panels = policy.at("oxle_max_panels");
  const Json& max_alerts = policy.at("oxle_max_alerts");
  const Json& alerts_enabled = policy.at("oxle_alerts_enabled");
  // One stream is allowed whatever the limit says: a limit of 0 is compared as 1, so 2 streams are
  // refused, and the message shows the 0 as configured.
  if (shape.streams > std::max<std::int64_t>(1, whole_part(max_streams))) {
    throw InvalidInputError("Oxle script exceeds max streams (" + shown(max_streams) + ")");
  }
  if (shape.external_streams > 0 && !truth(external_enabled)) {
    throw InvalidInputError("Oxle external streams are temporarily disabled");
  }
  if (shape.external_streams > std::max<std::int64_t>(0, whole_part(max_external))) {
    throw InvalidInputError("Oxle script exceeds max external streams (" + shown(max_external) + ")");
  }
  if (shape.panels > std::max<std::int64_t>(0, whole_part(max_panels))) {
    throw InvalidInputError("Oxle script exceeds max panels (" + shown(max_panels) + ")");
  }
  if (shape.alerts > std::max<std::int64_t>(0, whole_part(max_alerts))) {
    throw InvalidInputError("Oxle script exceeds max alerts (" + shown(max_alerts) + ")");
  }
  // Unlike for external streams, the count is tested before the switch: 3 alerts under a limit of
  // 2 report the limit even when alerts are disabled.
  if (shape.alerts > 0 && !truth(alerts_enabled)) throw InvalidInputError("Oxle alerts are temporarily disabled");
}

void validate_oxle_program_contract(const oxle::OxleProgram& program, const Json& policy) {
  validate_program_shape(program_shape(program), policy);
}

void backtest_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines) {
  try {
    const backtest::BacktestConfig cfg = backtest::BacktestConfig::from_mapping(body.at("cfg"));
    const Json& strategy = body.at("strategy");
    const Json& candles = body.at("candles");
    const Json type = strategy.is_object() ? strategy.value("type", Json()) : Json();
    // Room for both members: growing, the object would copy the result deep.
    Json answer = Json::object();
    answer.get_ref<Json::object_t&>().reserve(2);
    // What the answer's spliced lists name: written straight from the run's
    // records into the frames, the same bytes as the lists' tree.
    std::vector<std::shared_ptr<const JsonSplice>> lists;
    if (foundation::canonical_strategy_type(type, "ema_cross") == foundation::OXLE_CANONICAL_TYPE) {
      const Json code = strategy.value("code", Json(""));
      const Json libraries = strategy.value("libraries", Json());
      const bool with_libraries = libraries.is_object() && !libraries.empty();
      // An empty library object is treated like none, and the parser then gets a null pointer. The
      // registry is a named local because the parser is given its address.
      const oxle::Value registry = with_libraries ? oxle::value_from_json(libraries) : oxle::Value();
      const oxle::OxleProgram program = oxle::parse_oxle(code.get<std::string>(),
                                                         {.libraries = with_libraries ? &registry : nullptr});
      // Comes before the engine call, so a program over the limits is refused without a run.
      validate_oxle_program_contract(program, body.at("policy"));
      if (!engines.run_oxle_backtest) refuse_missing_oxle_backtest();
      // One flag turns on both visuals and inspection, and it must be in the body; the start index
      // and `finalize` fall back to 0 and true.
      const bool capture = body.at("captureVisuals").get<bool>();
      OxleBacktestOutput out = engines.run_oxle_backtest(
          {.candles = candles,
           .cfg = cfg,
           .strategy = strategy,
           .decision_start_index = body.value("decisionStartIndex", std::int64_t{0}),
           .finalize = body.value("finalize", true),
           .capture_visuals = capture,
           .capture_inspection = capture,
           .lists_as_text = true,
           .candles_digest = handed_candles_digest()});
      answer["result"] = std::move(out.result);
      answer["meta"] = std::move(out.meta);
      // Moved to the outer scope because the lists have to outlast this branch, up to the send.
      lists = std::move(out.lists);
    } else {
      backtest::Signals signals = backtest::build_signals(candles, strategy);
      answer["result"] = backtest::to_json(
          backtest::run_backtest(candles, cfg, signals.long_signals, signals.short_signals));
      answer["meta"] = std::move(signals.meta);
    }
    if (engines.fit_inspection_transport) answer = engines.fit_inspection_transport(std::move(answer), output_limit);
    send_worker_result(send, answer, output_limit);
    // Gives the answer away only after the send, which still reads it.
    keep_until_exit(std::move(answer));
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  // Reached after a sent answer and after a sent error alike.
  send.close();
}

Json run_backtest_worker(const Json& body, const BacktestWorkerOptions& options) {
  // Options the caller leaves unset take the backtest defaults. Without a cancellation from the
  // caller a fresh one is made, so the run still holds a valid object, and progress reports are
  // discarded.
  WorkerRun run{.cancelled = options.cancelled ? options.cancelled : std::make_shared<Cancellation>(),
                .progress = [](std::string_view, double) {},
                .seconds = options.seconds.value_or(BACKTEST_SECONDS),
                .output_limit = options.output_limit.value_or(BACKTEST_OUTPUT_BYTES),
                .rss_limit = options.rss_limit.value_or(BACKTEST_RSS_BYTES),
                .input_limit = options.input_limit.value_or(BACKTEST_INPUT_BYTES),
                .worker = options.worker.value_or(std::string(BACKTEST_ENTRY)),
                .observer = options.observer,
                .result_validator = options.result_validator,
                .admission = options.admission,
                .encoded_member = options.encoded_candles,
                .summary_lists = options.summary_lists,
                .candles_digest = options.candles_digest};
  return run_study_worker(body, run);
}

}  // namespace vexlo::worker

/*
 * Runs one agent backtest from a job payload and sends its answer, or one error, through the
 * result channel. The settings, the script and the history of the chart and its contexts are
 * checked before the engine is called, so a refusal there costs no run. The coverage found by
 * those checks is then written into the engine's diagnostics and repeated beside the result. The
 * work throws on failure, and the entry that owns the channel turns the exception into an error
 * frame.
 */
#include "agent/jobs/backtest_worker.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "agent/jobs/backtest_settings.h"
#include "agent/jobs/data_contexts.h"
#include "agent/store/records.h"
#include "oxle/check/input_checks.h"
#include "oxle/core/value.h"
#include "oxle/eval/contexts/data_context.h"
#include "oxle/history_requirements.h"
#include "oxle/parse_oxle.h"
#include "worker/studies/study_services.h"

namespace vexlo::agent {
namespace {

}  // namespace

Json agent_backtest_answer(const Json& body, const worker::OxleEngines& engines) {
  // Built first, so that settings the configuration rejects end the job before the script is
  // parsed.
  const backtest::BacktestConfig cfg = engine_config(body);
  const std::string code = member(member(body, "source"), "code").get<std::string>();
  const oxle::OxleProgram program = oxle::parse_oxle(code);
  const Json& candles = body.at("candles");
  const std::int64_t interval = body.at("timeframeMs").get<std::int64_t>();
  const Json& given_inputs = member(body, "inputs");
  const Json inputs = given_inputs.is_object() ? given_inputs : Json::object();

  std::vector<oxle::HistoryRequirement> requirements;
  // Entry requirements are derived for version 2 scripts; for another version the list stays empty
  // and the coverage below is computed from no requirements.
  if (program.version == "2") {
    const oxle::ValueMap overrides = oxle::validate_inputs(program, oxle::value_from_json(inputs));
    requirements = oxle::entry_history_requirements(program, overrides);
  }
  const Json coverage = oxle::require_entry_history(requirements, candles, interval);
  // The parent resolved the named snapshots into the body's stream candles.
  const Json& streams = member(body, "streamCandles");
  Json context_coverage = Json::object();
  if (streams.is_object() && !streams.empty()) {
    NamedEnvelopes contexts;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
      contexts.emplace_back(it.key(), oxle::normalize_context(oxle::value_from_json(it.value())));
    }
    // Short or incomplete context history throws here and ends the job, unlike short chart
    // history, which is reported further down as a warning on a finished run.
    context_coverage = entry_coverage(program, inputs, contexts, candles, interval);
  }
  const bool visuals = worker::requires_account_history(code);

  // The references are passed as an empty object because the candles they named travel in
  // streamCandles, which is added when there are any.
  Json strategy{{"type", "oxle_v1"}, {"code", code}, {"inputs", inputs}, {"streamContextRefs", Json::object()}};
  if (streams.is_object() && !streams.empty()) strategy["streamCandles"] = streams;
  // The engine hook may be empty, and calling an empty std::function would throw
  // std::bad_function_call, so this case gets its own refusal.
  if (!engines.run_oxle_backtest) worker::refuse_missing_oxle_backtest();
  worker::OxleBacktestOutput out = engines.run_oxle_backtest(
      {.candles = candles, .cfg = cfg, .strategy = strategy, .capture_visuals = visuals, .capture_inspection = true});
  // A reference into the output, so the edits below change the object that is moved into the
  // answer later. It must not be read after that move.
  Json& result = out.result;
  const bool insufficient = member(coverage, "insufficient") == true;
  if (result.is_object()) {
    Json& diagnostics = result["strategyDiagnostics"];
    if (!diagnostics.is_object()) diagnostics = Json::object();
    diagnostics["historyCoverage"] = coverage;
    diagnostics["nativeContextCoverage"] = context_coverage;
    diagnostics["warmupReadiness"] =
        insufficient ? "insufficient-static-entry-history" : "static-entry-lower-bound-met";
    if (insufficient) {
      // Appends to the engine's own warnings, and starts a list if there is none. With 120 candles
      // available and 200 needed, the text reads "120 candles available; static entry dependencies
      // need at least 200".
      Json& warnings = result["warnings"];
      if (!warnings.is_array()) warnings = Json::array();
      warnings.push_back(fmt::format(fmt::runtime(INSUFFICIENT_WARMUP_WARNING), coverage["availableCandles"].dump(),
                                     coverage["minimumCandles"].dump()));
    }
  }
  Json answer = Json::object();
  answer["result"] = std::move(out.result);
  answer["meta"] = std::move(out.meta);
  answer["executionModel"] = cfg->execution_model;
  answer["historyCoverage"] = coverage;
  if (!context_coverage.empty()) answer["contextHistoryCoverage"] = context_coverage;
  return answer;
}

void agent_backtest_worker(worker::ResultChannel& send, const Json& body, std::int64_t output_limit,
                           const worker::OxleEngines& engines) {
  try {
    Json answer = agent_backtest_answer(body, engines);
    // The optional hook gets the same limit as the send and must run before it, since it may
    // replace the answer that is sent.
    if (engines.fit_inspection_transport) answer = engines.fit_inspection_transport(std::move(answer), output_limit);
    worker::send_worker_result(send, answer, output_limit);
  } catch (...) {
    worker::send_worker_error(send, std::current_exception());
  }
  // Reached after an answer and after a reported error alike, because the catch above takes every
  // exception type.
  send.close();
}

}  // namespace vexlo::agent

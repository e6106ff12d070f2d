#pragma once
// The strategy payload of an Oxle backtest: normalised, its script parsed and
// checked, and the whole program evaluated once over the candles.
//
//   PreparedStrategy s = prepare_strategy(candles, args, services);
//   s.program->execute, s.eval_result.series ...
//
// Script errors of the parse, checks and evaluation reach the caller as an
// InvalidInputError with the script error's text form (an unknown function
// located at its first call in the source), the script error nested as its
// cause; every other error passes unchanged.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/candles.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_arguments.h"
#include "common/json.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::backtest::oxle_driver {

// The payload keys that never become input overrides.
inline constexpr std::string_view OXLE_META_KEYS[] = {
    "type",          "code",          "name",       "version",        "kind",          "scriptId",
    "refId",         "scriptRevision", "scriptVersion", "languageVersion", "inputs", "streamCandles",
    "streamContextRefs", "libraries", "libraryLock", "panels"};
bool is_oxle_meta_key(std::string_view key) noexcept;

// What the driver reaches outside the backtest library while preparing a
// payload. The strategy rules come from the installed backtest services.
struct PayloadServices {
  // Merges inline data contexts (a map) with saved snapshot references (the
  // payload's "streamContextRefs"), into one map of verified contexts. Without
  // a context store the run is refused.
  std::function<Json(const Json& inline_contexts, const Json& references)> merge_context_refs{};
};

// The services of a workbench whose saved contexts live in the snapshot store
// folder `store_dir`.
PayloadServices context_store_services(std::filesystem::path store_dir);

struct PreparedStrategy {
  Json strategy;                    // the normalised payload
  std::string code;                 // the script source, untrimmed
  Json inputs_override;             // map of input name to value
  Json stream_candles;              // map of stream name to context, or null
  Json libraries;                   // the payload's "libraries" value, null when absent
  std::shared_ptr<const oxle::OxleProgram> program;
  bool broker_references = false;   // an account-reference program
  oxle::OxleEvalResult eval_result;
  // The order rules' truths the evaluation kept (see OxleEvalOptions), for
  // the run's per-bar readings of its rules: handed over once, by a run that
  // otherwise holds its strategy unchanged.
  mutable std::vector<std::optional<oxle::KeptTruth>> kept_truths;
};

// Normalises and checks the payload of `args` and evaluates it over `candles`
// (over the recorded seed for an account-reference program in a recorded run).
// `typed`, when given, is the rows' typed form (plain_candles): the evaluator
// then takes it as columns instead of the rows; `checked`, when given, is
// checked_candle_columns(*typed), whose columns the evaluator then takes (or,
// where it holds a shared series, reads beside the other runs).
PreparedStrategy prepare_strategy(const Json& candles, const OxleBacktestArgs& args,
                                  const PayloadServices& services = {},
                                  const std::vector<Candle>* typed = nullptr, CheckedColumns* checked = nullptr);

// The guarded region's error mapping, for a script error `error` of a script
// `code`: the text, located for "Unknown function: <name>" without a line.
std::string located_script_error_text(const oxle::OxleError& error, std::string_view code);

}  // namespace vexlo::backtest::oxle_driver

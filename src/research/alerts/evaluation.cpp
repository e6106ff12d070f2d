/*
 * Turns confirmed candle history and an alert's script into one sample: the condition's value at
 * the newest row, or null when it is not ready. On the host, run_alert_worker hands the request to
 * a worker entry; alert_worker there runs compute_sample and answers with its result or its
 * failure. compute_sample checks the rows first, then evaluates a slice of the script that keeps
 * what the condition needs. No state survives between requests, so each one must carry its whole
 * history.
 */
#include "research/alerts/alert_json.h"
#include "research/alerts/evaluation.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "backtest/candles.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "oxle/chart/visual_program.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/history_requirements.h"
#include "oxle/parse_oxle.h"

namespace vexlo::research {

using alert_json::member;
using alert_json::refuse;
using alert_json::truthy;

namespace {

constexpr std::string_view NOT_FINAL = "Alert evaluation needs complete aligned final candles.";
constexpr std::string_view DISCONTINUOUS = "Alert evaluation history is discontinuous; repair is required.";

std::int64_t timeframe_of(const Json& request) {
  const Json& v = member(request, "timeframeMs");
  if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) refuse("Alert evaluation needs a positive timeframeMs.");
  return v.get<std::int64_t>();
}

}  // namespace

std::string candle_identity(const Json& candle) {
  Json core = Json::object();
  for (std::string_view field : FIELDS) core[std::string(field)] = member(candle, field);
  return digest(core);
}

oxle::OxleProgram parse_strategy(const Json& strategy) {
  const Json& libraries = member(strategy, "libraries");
  // An absent or empty libraries object leaves the registry null and options.libraries unset. The
  // pointer taken below refers to this local, so it must live until parse_oxle returns.
  const oxle::Value registry = libraries.is_object() && !libraries.empty() ? oxle::value_from_json(libraries)
                                                                          : oxle::Value();
  const Json& code = member(strategy, "code");
  if (!code.is_string()) throw oxle::OxleError("Oxle source must be text");
  oxle::ParseOxleOptions options;
  if (!registry.is_null()) options.libraries = &registry;
  return oxle::parse_oxle(code.get<std::string>(), options);
}

oxle::OxleProgram condition_slice(const oxle::OxleProgram& program, const std::string& condition) {
  oxle::OxleProgram drawn = program;
  // Using the condition as the `when` of the sole drawing makes it a dependency that
  // visual_program follows. The script's own lines and panels are cleared so that they do not pull
  // in their calculations too.
  drawn.render = oxle::ValueList{oxle::Value(oxle::ValueMap{{"type", oxle::Value("vline")},
                                                            {"when", oxle::Value(condition)}})};
  drawn.render_lines.clear();
  drawn.panels.clear();
  return oxle::visual_program(drawn);
}

oxle::OxleProgram selected_program(const Json& spec) {
  const Json& condition = member(spec, "condition");
  if (!condition.is_string()) refuse("An alert specification needs its condition.");
  return condition_slice(parse_strategy(member(spec, "strategy")), condition.get<std::string>());
}

Json compute_sample(const Json& request) {
  const Json& rows = member(request, "rows");
  const std::int64_t timeframe = timeframe_of(request);
  backtest::_validate_candles(rows);
  if (rows.empty()) refuse(NOT_FINAL);
  for (const Json& row : rows) {
    const Json& complete = member(row, "complete");
    // `final` must be the boolean true, while `complete` rejects a row only when it is the boolean
    // false. With a timeframe of 60000, a time of 120000 is aligned and 120001 is refused.
    if (member(row, "final") != Json(true) || !member(row, "final").is_boolean() || truthy(member(row, "partial")) ||
        (complete.is_boolean() && !complete.get<bool>()) || row["time"].get<std::int64_t>() % timeframe != 0) {
      refuse(NOT_FINAL);
    }
  }
  // Demanding the exact step refuses gaps, duplicates and reversed rows alike: at 60000 ms, 60000
  // may be followed by 120000 but not by 180000 or 60000.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i]["time"].get<std::int64_t>() != rows[i - 1]["time"].get<std::int64_t>() + timeframe) {
      refuse(DISCONTINUOUS);
    }
  }
  const std::string data_sha = digest(rows);
  const std::int64_t count = static_cast<std::int64_t>(rows.size());
  // A single row is answered as not ready before the script is parsed, so a script error cannot
  // surface here.
  if (rows.size() == 1) return Json{{"value", nullptr}, {"ready", false}, {"rows", 1}, {"dataSha256", data_sha}};

  const Json& spec = member(request, "spec");
  const oxle::OxleProgram slice = selected_program(spec);  // refuses a spec without its condition
  const std::string condition = spec["condition"].get<std::string>();
  const Json& inputs_json = member(member(spec, "strategy"), "inputs");
  const oxle::Value inputs = inputs_json.is_object() ? oxle::value_from_json(inputs_json) : oxle::Value();
  const oxle::ValueMap input_map = inputs.is_map() ? inputs.as_map() : oxle::ValueMap{};
  // The condition is the root of the requirement search, so coverage is judged for the selected
  // alert.
  const std::vector<oxle::ExprPtr> roots{oxle::make_expr(oxle::ExprIdent{.name = condition})};
  const Json coverage = oxle::history_coverage(
      oxle::entry_history_requirements(slice, input_map, std::nullopt, roots), rows, timeframe);

  oxle::ValueList candles;
  candles.reserve(rows.size());
  for (const Json& row : rows) candles.push_back(oxle::value_from_json(row));
  std::optional<oxle::Value> newest;
  oxle::OxleEvalOptions options;
  options.inputs_override = inputs;
  // Keeps the raw value at the last index alone. An unset `newest` means the alert was never
  // observed there, which differs from an observed null.
  options.alert_observer = [&](const std::string& name, std::int64_t index, const oxle::Value& value) {
    if (name == condition && index == count - 1) newest = value;
  };
  const oxle::OxleEvalResult result = oxle::evaluate_oxle(slice, candles, options);
  if (!newest) refuse("Selected alert declaration was not evaluated.");
  // Both enough history and a known value are needed; failing either leaves `value` null.
  const bool ready = !coverage["insufficient"].get<bool>() && !newest->is_null();
  Json value = nullptr;
  if (ready) {
    for (const oxle::FlagColumn& column : result.alerts) {
      // The result column is used only if it has one flag per row; otherwise the observed value is
      // coerced below.
      if (column.name == condition && column.values.size() == rows.size()) {
        value = oxle::_to_bool(column.values.at(rows.size() - 1));
      }
    }
    if (value.is_null()) value = oxle::_to_bool(*newest);
  }
  return Json{{"value", value}, {"ready", ready}, {"rows", count}, {"dataSha256", data_sha}};
}

void answer_evaluation(worker::ResultChannel& send, std::int64_t output_limit, const std::function<Json()>& compute) {
  try {
    // Sending sits inside the try, so a failure to send the result is also answered with an error
    // frame.
    worker::send_worker_result(send, compute(), output_limit);
  } catch (...) {
    worker::send_worker_error(send, std::current_exception());
  }
  send.close();
}

Json run_evaluation_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled, std::string_view entry,
                           double seconds, std::int64_t output_limit, std::int64_t input_limit) {
  worker::WorkerRun run;
  // A null handle is replaced, so the run always holds a cancellation object.
  run.cancelled = cancelled ? std::move(cancelled) : std::make_shared<worker::Cancellation>();
  run.progress = [](std::string_view, double) {};
  run.seconds = seconds;
  run.output_limit = output_limit;
  run.input_limit = input_limit;
  run.worker = std::string(entry);
  return worker::run_study_worker(request, run);
}

void alert_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit) {
  answer_evaluation(send, output_limit, [&request] { return compute_sample(request); });
}

Json run_alert_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled) {
  return run_evaluation_worker(request, std::move(cancelled), ALERT_ENTRY, EVALUATION_SECONDS, ALERT_OUTPUT_BYTES,
                               ALERT_INPUT_BYTES);
}

}  // namespace vexlo::research

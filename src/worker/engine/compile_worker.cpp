/*
 * Builds compile jobs for a worker child and checks what comes back. Each caller turns its own
 * input into a CompileLaunch, which pairs the payload with its time and output limits, and
 * run_compile picks the host path from inline_run. In the child, compile_worker turns that payload
 * into a contract or an error on the channel. Blank code and strategies of another type are
 * settled before a launch exists, so neither costs a child.
 */
#include "worker/engine/compile_worker.h"

#include <exception>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {
namespace {

// The routes report no compile progress.
void ignore_progress(std::string_view, double) {}

// A member that is missing or of the wrong type gives an empty map instead of an error: a
// "libraries" sent as a list compiles as if none were given.
Json object_or_empty(const Json& values, const char* key) {
  const auto it = values.find(key);
  return it != values.end() && it->is_object() ? *it : Json::object();
}

// A null token is replaced by a fresh one that nobody else holds, so such a run cannot be
// cancelled by the caller.
WorkerRun compile_run(std::shared_ptr<Cancellation> cancelled, std::int64_t output_limit) {
  return WorkerRun{.cancelled = cancelled ? std::move(cancelled) : std::make_shared<Cancellation>(),
                   .progress = ignore_progress,
                   .seconds = COMPILE_SECONDS,
                   .output_limit = output_limit,
                   .worker = std::string(COMPILE_ENTRY)};
}

Json payload(Json code, Json libraries, bool include_inspection) {
  Json out = Json::object();
  out["code"] = std::move(code);
  out["libraries"] = std::move(libraries);
  out["includeInspection"] = include_inspection;
  return out;
}

}  // namespace

void compile_worker(ResultChannel& send, const Json& body, std::int64_t output_limit,
                    const oxle::CompileServices& services) {
  try {
    // Sending sits inside the try as well, so a result refused for its size is reported as an
    // error like a failed compile.
    send_worker_result(send, oxle::compile_payload(body, services), output_limit);
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  send.close();
}

CompileLaunch parse_route_compile(const Json& body, std::shared_ptr<Cancellation> cancelled) {
  // A body that is no object takes the end iterator and so meets the same refusal as a missing
  // code member.
  const auto code = body.is_object() ? body.find("code") : body.end();
  if (code == body.end() || !code->is_string() || text::trim(code->get_ref<const std::string&>()).empty()) {
    throw InvalidInputError(std::string(CODE_REQUIRED));
  }
  const auto inspection = body.find("includeInspection");
  // Only a JSON true turns inspection on; the text "true" or the number 1 counts as false.
  const bool include_inspection = inspection != body.end() && inspection->is_boolean() && inspection->get<bool>();
  return {.payload = payload(*code, object_or_empty(body, "libraries"), include_inspection),
          .run = compile_run(std::move(cancelled), COMPILE_OUTPUT_BYTES),
          .inline_run = true};
}

std::optional<CompileLaunch> strategy_check_compile(const foundation::StrategySpec& strategy) {
  if (strategy.type() != foundation::OXLE_CANONICAL_TYPE) return std::nullopt;
  const Json& values = strategy.values();
  Json body = payload(values.at("code"), object_or_empty(values, "libraries"), false);
  // History inputs are added here alone; the payloads of the other two callers lack the member.
  body["historyInputs"] = object_or_empty(values, "inputs");
  return CompileLaunch{.payload = std::move(body), .run = compile_run(nullptr, COMPILE_OUTPUT_BYTES), .inline_run = true};
}

CompileLaunch agent_compile(std::string code, std::shared_ptr<Cancellation> cancelled) {
  return {.payload = payload(Json(std::move(code)), Json::object(), true),
          .run = compile_run(std::move(cancelled), AGENT_COMPILE_OUTPUT_BYTES),
          .inline_run = false};
}

Json run_compile(const CompileLaunch& launch) {
  if (launch.inline_run) return run_inline_worker(launch.payload, InlineRun{.run = launch.run});
  return run_study_worker(launch.payload, launch.run);
}

Json compile_script(const Json& body, std::shared_ptr<Cancellation> cancelled) {
  return run_compile(parse_route_compile(body, std::move(cancelled)));
}

void require_strategy_kind(const Json& contract) {
  // A contract without a kind is refused just like one of another kind.
  const auto kind = contract.find("kind");
  if (kind == contract.end() || *kind != "strategy") throw InvalidInputError(std::string(INDICATOR_NOT_BACKTESTABLE));
}

std::optional<Json> require_backtest_strategy(const foundation::StrategySpec& strategy) {
  std::optional<CompileLaunch> launch = strategy_check_compile(strategy);
  if (!launch) return std::nullopt;
  // The contract is returned only after its kind has passed, so a caller holding a value holds a
  // strategy's contract.
  Json contract = run_compile(*launch);
  require_strategy_kind(contract);
  return contract;
}

Json agent_compile_job(std::string code, std::shared_ptr<Cancellation> cancelled) {
  return run_compile(agent_compile(std::move(code), std::move(cancelled)));
}

}  // namespace vexlo::worker

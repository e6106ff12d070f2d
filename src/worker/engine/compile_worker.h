#pragma once
// The compile entry of the worker child and the launches of its three callers:
// the script parse route, the backtest routes' strategy check (both inline, in
// the HTTP process's worker host) and the agent compile job. A script is only
// ever compiled to its contract (oxle/compile_contract.h) inside a disposable
// child; the parent sees the contract or the child's error.
//
//   Json contract = compile_script(request_body, cancelled);
//   std::optional<Json> checked = require_backtest_strategy(strategy);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/strategy_rules.h"
#include "oxle/compile_contract.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

inline constexpr std::string_view COMPILE_ENTRY = "compile";
inline constexpr double COMPILE_SECONDS = 30.0;
inline constexpr std::int64_t COMPILE_OUTPUT_BYTES = 16777216;        // parse route, strategy check
inline constexpr std::int64_t AGENT_COMPILE_OUTPUT_BYTES = 2097152;   // agent compile job
inline constexpr std::string_view INDICATOR_NOT_BACKTESTABLE =
    "Indicators can only be plotted. Use Add to chart; Backtest requires a strategy script.";
inline constexpr std::string_view CODE_REQUIRED = "code is required";

// The child's "compile" entry: the contract of `body` sent as D frames and F,
// or one E frame for any failure (the output limit included); the send end is
// closed in every case.
void compile_worker(ResultChannel& send, const Json& body, std::int64_t output_limit,
                    const oxle::CompileServices& services = {});

// One compile as a caller launches it: the payload and the host run with the
// caller's limits, and whether it goes through run_inline_worker (the HTTP
// process's inline work) or straight to run_study_worker (a job's child).
struct CompileLaunch {
  Json payload;
  WorkerRun run;
  bool inline_run = true;
};

// The parse route: the request body's code, libraries (an empty map when
// absent) and includeInspection (false when absent); 30 s, 16 MiB, progress
// ignored. InvalidInputError CODE_REQUIRED for code that is no text or is blank
// after trimming white space, before any child starts.
CompileLaunch parse_route_compile(const Json& body, std::shared_ptr<Cancellation> cancelled);
// The strategy check of an "oxle_v1" strategy: its code and libraries (or an
// empty map), no inspection, its extra `inputs` (or an empty map) as the
// history inputs; never cancelled, 30 s, 16 MiB. Nothing for another type.
std::optional<CompileLaunch> strategy_check_compile(const foundation::StrategySpec& strategy);
// The agent compile job of a script revision: no libraries, with inspection;
// the job's cancellation, 30 s, 2 MiB.
CompileLaunch agent_compile(std::string code, std::shared_ptr<Cancellation> cancelled);

// Runs a launch; the contract, or the child's or the host's failure (OxleError).
Json run_compile(const CompileLaunch& launch);

// parse_route_compile, run.
Json compile_script(const Json& body, std::shared_ptr<Cancellation> cancelled);
// strategy_check_compile, run: the contract of an "oxle_v1" strategy, nothing
// (and no child) for another type; InvalidInputError INDICATOR_NOT_BACKTESTABLE
// when the script is no strategy.
std::optional<Json> require_backtest_strategy(const foundation::StrategySpec& strategy);
// agent_compile, run.
Json agent_compile_job(std::string code, std::shared_ptr<Cancellation> cancelled);

// Refuses a contract whose kind is not "strategy" (INDICATOR_NOT_BACKTESTABLE).
void require_strategy_kind(const Json& contract);

}  // namespace vexlo::worker

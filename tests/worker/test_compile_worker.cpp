// The compile entry in real child processes through the worker host, and the
// launches of its three callers.
#include "worker/engine/compile_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "host_support.h"
#include "oxle/compile_contract.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "test_entries.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

// Several expectations below rest on this text: the stream declared beside the chart's own data
// must come back as external, and fast defaults to 20 so that an override of 40 is visible in the
// history requirements.
const std::string STRATEGY =
    "script(name='Cross', kind=strategy, version=2)\n"
    "param fast = int(20, min=2)\n"
    "stream eth = ohlcv(exchange='okx', symbol='ETH/USDT', timeframe='4h')\n"
    "bar:\n"
    "signal go = ema(close, fast) > close\n"
    "trade(when=go, enter=long)\n";

// It names no kind and is version 1, so it compiles in process without alert capabilities and is
// the script that the backtest check must refuse.
const std::string INDICATOR =
    "script(name='Plain', version=1)\n"
    "param len = int(14)\n"
    "bar:\n"
    "s = sma(close, len)\n"
    "draw(type=line, series=s)\n";

const char* const OUTPUT_REFUSAL = "Study output exceeds the configured render budget; reduce plots or history range.";

// A version-2 indicator of many statements: its inspection manifest is some
// 240 times its size and takes a while to build.
std::string large_script(std::size_t bytes) {
  // The size is tested before each append, so the text ends less than one statement over the
  // target, plus the draw line. For 12000 bytes that is 281 statements of 41 to 43 bytes. The
  // target must exceed the 37-byte header, or v0 is never defined and the draw line refers to
  // nothing.
  std::string code = "script(name='Large', version=2)\nbar:\n";
  for (int i = 0; code.size() < bytes; ++i) {
    code += "v" + std::to_string(i) + " = ema(close, 10) + sma(close, 20) * 2\n";
  }
  return code + "draw(type=line, series=v0)\n";
}

oxle::CompileServices in_process_services() { return {.alerts = test_alert_capabilities}; }

// Only OxleError is turned into text; an exception of another type leaves the function and fails
// the test. The marker for success lets callers compare both outcomes as strings.
std::string compile_worker_failure_of(const CompileLaunch& launch) {
  try {
    run_compile(launch);
  } catch (const oxle::OxleError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(CompileWorker, ContractRoundTripsThroughAChild) {
  // Inspection is requested so that the largest optional part of the contract also crosses the
  // process boundary before the whole documents are compared.
  const Json body = {{"code", STRATEGY}, {"includeInspection", true}};
  const Json contract = compile_script(body, nullptr);
  const CompileLaunch launch = parse_route_compile(body, nullptr);
  // The launch is parsed from the same body but compiled in this process, so a member lost or
  // altered on the way to or from the child breaks the equality.
  EXPECT_EQ(contract, oxle::compile_payload(launch.payload, in_process_services()));
  EXPECT_EQ(contract["compilerIdentity"], oxle::engine_identity());
  EXPECT_EQ(contract["dataStreams"][0]["external"], true);
  EXPECT_TRUE(contract.contains("inspection"));
}

TEST(CompileWorker, TheWorkerExecutableCompiles) {
  // The object is not named again, but it has to stay in scope while both compiles below run.
  const RealWorkerChild child;
  const Json contract = compile_script({{"code", INDICATOR}}, nullptr);
  EXPECT_EQ(contract, oxle::compile_payload(parse_route_compile({{"code", INDICATOR}}, nullptr).payload));
  EXPECT_FALSE(contract.contains("inspection"));
  // The worker executable serves the alert service's capability document, so
  // a version-2 script compiles there too.
  const Json v2 = compile_script({{"code", STRATEGY}}, nullptr);
  EXPECT_EQ(v2["capabilities"]["manifest"]["languageVersion"], "2");
  EXPECT_TRUE(v2["capabilities"]["manifest"]["catalogSha256"].is_string());
}

TEST(CompileWorker, ScriptErrorsArriveLocated) {
  try {
    compile_script({{"code", "script(version=2)\nbar:\nx = nosuchfn(close)\n"}}, nullptr);
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.line(), 3);
    EXPECT_TRUE(e.col().has_value());
    EXPECT_NE(e.message().find("nosuchfn"), std::string::npos) << e.message();
  }
}

TEST(CompileWorker, PayloadFaultsAreInternalFailures) {
  // The body is written by hand and goes straight to the entry. It lacks includeInspection, which
  // parse_route_compile would have filled in, and that gap is reported as a worker failure, not as
  // a script error.
  HostRun run{.entry = std::string(COMPILE_ENTRY), .body = {{"code", INDICATOR}, {"libraries", Json::object()}}};
  try {
    run.go();
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_STREQ(e.what(), "Study worker failed (missing member).");
  }
}

TEST(CompileWorker, LaunchesCarryTheirCallersLimits) {
  const auto cancel = std::make_shared<Cancellation>();
  const CompileLaunch parse = parse_route_compile(
      {{"code", STRATEGY}, {"libraries", {{"a@1.0.0", {{"source", "x"}}}}}, {"includeInspection", true}, {"x", 1}},
      cancel);
  // The whole payload is compared, which shows that the unknown member x is dropped and not passed
  // on to the child.
  EXPECT_EQ(parse.payload, (Json{{"code", STRATEGY}, {"libraries", {{"a@1.0.0", {{"source", "x"}}}}},
                                 {"includeInspection", true}}));
  EXPECT_EQ(parse.run.cancelled, cancel);
  EXPECT_TRUE(parse.inline_run);
  EXPECT_EQ(parse_route_compile({{"code", STRATEGY}}, cancel).payload,
            (Json{{"code", STRATEGY}, {"libraries", Json::object()}, {"includeInspection", false}}));

  const auto strategy = foundation::StrategySpec::from_json(
      {{"type", "oxle_v1"}, {"code", STRATEGY}, {"inputs", {{"fast", 40}}}});
  const std::optional<CompileLaunch> check = strategy_check_compile(strategy);
  ASSERT_TRUE(check.has_value());
  // The strategy's inputs travel as historyInputs, a member that the other two launches do not
  // have.
  EXPECT_EQ(check->payload, (Json{{"code", STRATEGY}, {"libraries", Json::object()}, {"includeInspection", false},
                                  {"historyInputs", {{"fast", 40}}}}));
  EXPECT_TRUE(check->inline_run);
  // This caller hands in no cancellation, yet the launch must still carry one, and it must start
  // unset.
  ASSERT_NE(check->run.cancelled, nullptr);
  EXPECT_FALSE(check->run.cancelled->is_set());

  const CompileLaunch agent = agent_compile(STRATEGY, cancel);
  EXPECT_EQ(agent.payload, (Json{{"code", STRATEGY}, {"libraries", Json::object()}, {"includeInspection", true}}));
  EXPECT_FALSE(agent.inline_run);

  // The run is held by reference, so the three launches above must outlive the loop.
  struct Case {
    const char* name;
    const WorkerRun& run;
    std::int64_t output_limit;
  };
  // The limits are written as literals, 16 MiB for the route and the check and 2 MiB for the
  // agent, so changing a shared constant cannot pass unnoticed.
  for (const Case& c : {Case{"parse", parse.run, 16777216}, Case{"check", check->run, 16777216},
                        Case{"agent", agent.run, 2097152}}) {
    EXPECT_EQ(c.run.worker, COMPILE_ENTRY) << c.name;
    EXPECT_EQ(c.run.seconds, 30.0) << c.name;
    EXPECT_EQ(c.run.output_limit, c.output_limit) << c.name;
    EXPECT_TRUE(c.run.progress) << c.name;
  }
  // Whitespace alone, a number and an absent member all count as no code and get the same message.
  for (const Json& blank : {Json{{"code", " \n\t"}}, Json{{"code", 3}}, Json::object()}) {
    try {
      parse_route_compile(blank, cancel);
      ADD_FAILURE() << blank;
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), "code is required");
    }
  }
}

TEST(CompileWorker, StrategyCheck) {
  const auto indicator = foundation::StrategySpec::from_json({{"type", "oxle_v1"}, {"code", INDICATOR}});
  try {
    require_backtest_strategy(indicator);
    FAIL() << "no refusal";
  } catch (const InvalidInputError& e) {
    EXPECT_STREQ(e.what(), "Indicators can only be plotted. Use Add to chart; Backtest requires a strategy script.");
  }
  // The strategy's inputs reach the history requirements.
  const auto strategy = foundation::StrategySpec::from_json(
      {{"type", "oxle_v1"}, {"code", STRATEGY}, {"inputs", {{"fast", 40}}}});
  const std::optional<Json> contract = require_backtest_strategy(strategy);
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ((*contract)["kind"], "strategy");
  // The value 40 comes from the override; the script's own default would give 20.
  EXPECT_EQ((*contract)["historyRequirements"][0]["closedBuckets"], 40);
  // Another strategy type starts no child.
  EXPECT_FALSE(require_backtest_strategy(foundation::StrategySpec::from_json({{"type", "ema_cross"}})).has_value());
}

TEST(CompileWorker, OutputLimitHoldsToTheByte) {
  CompileLaunch launch = parse_route_compile({{"code", STRATEGY}}, nullptr);
  // The limit is measured on JSON with non-ASCII characters escaped, so the size must be taken
  // from the same form or the one-byte boundary below would be off.
  const std::int64_t size =
      static_cast<std::int64_t>(write_json(run_compile(launch), JsonWriteOptions{.ensure_ascii = true}).size());
  // The limit is inclusive: a result of exactly this size passes and one byte less refuses it.
  launch.run.output_limit = size;
  EXPECT_EQ(compile_worker_failure_of(launch), "(no failure)");
  launch.run.output_limit = size - 1;
  EXPECT_EQ(compile_worker_failure_of(launch), OUTPUT_REFUSAL);
}

TEST(CompileWorker, AgentLimitRefusesWhatTheRouteAdmits) {
  const std::string code = large_script(12000);
  const Json contract = compile_script({{"code", code}, {"includeInspection", true}}, nullptr);
  const auto size = write_json(contract, JsonWriteOptions{.ensure_ascii = true}).size();
  // These two bounds prove that the script falls between the limits. At roughly 240 times 12000
  // bytes the contract is near 2.9 million bytes, above the agent's 2097152 and below the route's
  // 16777216. If manifests shrink, this check fails first and shows that the script must grow.
  EXPECT_GT(size, static_cast<std::size_t>(AGENT_COMPILE_OUTPUT_BYTES));
  EXPECT_LE(size, static_cast<std::size_t>(COMPILE_OUTPUT_BYTES));
  try {
    agent_compile_job(code, std::make_shared<Cancellation>());
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_STREQ(e.what(), OUTPUT_REFUSAL);
  }
}

TEST(CompileWorker, TimeLimitStopsTheChild) {
  // A contract this large would also break the agent's output limit, so the exact message matters:
  // it shows that the clock ended the run before any output was judged.
  CompileLaunch launch = agent_compile(large_script(60000), std::make_shared<Cancellation>());
  launch.run.seconds = 0.25;
  EXPECT_EQ(compile_worker_failure_of(launch),
            "Study exceeded the 0.25-second compute budget; simplify the script or select a smaller history range.");
}

TEST(CompileWorker, ACrashClosesTheChannel) {
  // The payload is a valid one from the route parser, so the failure can only come from the entry
  // and not from its input.
  HostRun run{.entry = "crashing_compile", .body = parse_route_compile({{"code", INDICATOR}}, nullptr).payload};
  try {
    run.go();
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    // Which of the host's two messages depends on whether the end of the pipe
    // or the child's exit is seen first.
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("Study worker stopped before returning a complete result (code ") ||
                message.starts_with("Study worker exited unexpectedly (code "))
        << message;
  }
}

}  // namespace

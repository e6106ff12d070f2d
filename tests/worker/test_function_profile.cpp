/*
 * Tests the function profiler, first on small local functions and then through a whole
 * reproduction, in this process and in the real worker executable. A ProfiledScope marks one call,
 * an ActiveFunctionProfile makes a profiler record for as long as it lives, and rows() gives the
 * functions whose source lies under a folder, longest cumulative time first. The later tests read
 * the same rows from the measurements of an execution or a bundle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backtest_support.h"
#include "host_support.h"
#include "test_entries.h"
#include "worker/capture/function_profile.h"
#include "worker/capture/reproduction.h"

namespace vexlo::worker {
namespace {

// Opens n + 1 nested scopes and returns n: depth_of(3) enters for 3, 2, 1 and 0. A negative n
// would never reach the end of the recursion.
int depth_of(int n) {
  const ProfiledScope scope("depth_of");
  return n == 0 ? 0 : 1 + depth_of(n - 1);
}

int outer(int n) {
  const ProfiledScope scope("outer");
  return depth_of(n) + depth_of(n);
}

// The pointer leads into rows, which must outlive it; null means that no row has the name.
const Json* row_named(const Json& rows, std::string_view function) {
  for (const Json& row : rows) {
    if (row["function"] == function) return &row;
  }
  return nullptr;
}

TEST(FunctionProfile, RecursiveCallsCountOnceInTheCumulativeTime) {
  FunctionProfiler profiler;
  {
    // Recording stops when this object leaves the block, which is why the profile is read outside
    // it.
    const ActiveFunctionProfile active(profiler);
    EXPECT_EQ(outer(3), 6);
  }
  outer(3);  // after the profile: not counted
  const Json rows = profiler.rows("tests/");
  ASSERT_EQ(rows.size(), 2u);
  const Json& top = rows[0];
  EXPECT_EQ(top["function"], "outer");
  EXPECT_EQ(top["source"], "tests/worker/test_function_profile.cpp");
  // This is the source line of the ProfiledScope in outer, so adding or removing lines above that
  // scope changes the number expected here.
  EXPECT_EQ(top["line"], 22);
  EXPECT_EQ(top["calls"], 1);
  EXPECT_EQ(top["primitiveCalls"], 1);
  const Json& inner = rows[1];
  EXPECT_EQ(inner["function"], "depth_of");
  EXPECT_EQ(inner["calls"], 8);           // two outermost calls of four levels each
  EXPECT_EQ(inner["primitiveCalls"], 2);  // the rest are recursive
  // Time: outer holds depth_of's outermost calls, and self time is part of the total.
  EXPECT_GE(top["cumulativeSeconds"].get<double>(), inner["cumulativeSeconds"].get<double>());
  EXPECT_LE(inner["selfSeconds"].get<double>(), inner["cumulativeSeconds"].get<double>() + 1e-12);
  // Self time leaves out the nested depth_of calls, so it can be no more than the difference of
  // the two totals. The small allowance covers floating-point rounding.
  EXPECT_LE(top["selfSeconds"].get<double>(),
            top["cumulativeSeconds"].get<double>() - inner["cumulativeSeconds"].get<double>() + 1e-9);
  // The program's own directory holds none of these.
  EXPECT_TRUE(profiler.rows("src/").empty());
}

TEST(FunctionProfile, KeepsTheHundredLongestFunctions) {
  std::vector<std::string> names;
  // The names are complete before the first scope opens and are declared before the profiler, so
  // the strings neither move nor die while it exists.
  for (int i = 0; i < 150; ++i) names.push_back("f" + std::to_string(i));
  FunctionProfiler profiler;
  {
    const ActiveFunctionProfile active(profiler);
    // The scope is the loop's whole body, so each closes before the next opens: 150 separate
    // functions, none nested in another.
    for (const std::string& name : names) const ProfiledScope scope(name);
  }
  const Json rows = profiler.rows("tests/");
  ASSERT_EQ(rows.size(), MAX_PROFILED_FUNCTIONS);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GE(rows[i - 1]["cumulativeSeconds"].get<double>(), rows[i]["cumulativeSeconds"].get<double>());
  }
}

Json profiled_request() {
  Json cfg = testing::config_fields();
  // These keys are set on top of the shared test fields. A nullptr stores a JSON null, which is a
  // key that is present, not one left out.
  cfg["funding_rate_per_bar"] = 0.0;
  cfg["size_basis"] = "cash";
  cfg["quantity_policy"] = nullptr;
  cfg["instrument_identity"] = nullptr;
  cfg["arithmetic_profile"] = nullptr;
  return Json{{"mode", "historical_strategy"},
              {"code",
               "script(name='S', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\nslow = ema(close, 21)\n"
               "trade(when=fast > slow, enter=long, size=pct(10))\ntrade(when=fast < slow, exit=long)\n"},
              {"candles", testing::walk_candles(200)},
              {"timeframeMs", 3600000},
              {"config", cfg}};
}

TEST(FunctionProfile, AReproductionProfileListsTheEvaluationsOwnFunctions) {
  // Run without the profile flag, so the measurements must have no functions member; the second
  // run differs only in asking for it.
  const Execution plain = execute(profiled_request(), test_engines());
  EXPECT_FALSE(plain.measurements.contains("functions"));
  const Execution profiled = execute(profiled_request(), test_engines(), {}, true);
  const Json& rows = profiled.measurements.at("functions");
  const Json* audit = row_named(rows, "audit");
  ASSERT_NE(audit, nullptr);
  EXPECT_EQ((*audit)["source"], "src/worker/capture/reproduction.cpp");
  EXPECT_EQ((*audit)["calls"], 200);  // the stand-in audits every bar
  EXPECT_EQ((*audit)["primitiveCalls"], 200);
  const Json* outputs = row_named(rows, "strategy_outputs");
  ASSERT_NE(outputs, nullptr);
  EXPECT_EQ((*outputs)["calls"], 1);
  EXPECT_EQ(rows[0]["function"], "strategy_outputs");  // it holds every other call
  // The audit's budget checks are control calls nested in it.
  EXPECT_GE(row_named(rows, "control")->at("calls").get<std::int64_t>(), 201);
}

TEST(FunctionProfile, TheWorkerExecutableProfilesTheDriverCall) {
  const testing::RealWorkerChild child;
  const Bundle made = create_bundle(profiled_request(), Json::object(), true);
  const Json& rows = made.measurements.at("functions");
  const Json* driver = row_named(rows, "run_driver");
  ASSERT_NE(driver, nullptr) << rows;
  EXPECT_EQ((*driver)["source"], "src/worker/engine/oxle_engine.cpp");
  EXPECT_EQ((*driver)["calls"], 1);
  // The trace holds one row per audited event, so its length must match the number of audit calls.
  EXPECT_EQ(row_named(rows, "audit")->at("calls"), made.bundle["payload"]["outputs"]["trace"].size());
  // The profile is a measurement, never part of the bundle.
  EXPECT_FALSE(made.bundle.dump().find("cumulativeSeconds") != std::string::npos);
}

}  // namespace
}  // namespace vexlo::worker

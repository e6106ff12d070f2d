/*
 * Exercises the runner's settings, script limits, limits block, candle coverage and warning lists
 * through their return values and refusals. Nearly every test that needs a runner builds its own
 * from a RunnerFixture, so overrides go into the fixture's env map before make() is called. The
 * first test instead changes the real process environment and asks for the shared runner(), which
 * makes its order of calls matter. Expected numbers such as 8 streams or 20 warnings are the
 * defaults that apply when a test sets no override.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "oxle/syntax/program.h"
#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

using testing::RunnerFixture;
using ::testing::ElementsAre;

// The process's runner takes its settings once; later environment changes
// never reach its limits. Only this test touches runner().
TEST(RunnerFrame, SettingsAreFrozenAtFirstUse) {
  testing::TempRoot root;
  ::setenv("DATA_DIR", (root.path() / "data").c_str(), 1);
  ::setenv("RESULTS_DIR", (root.path() / "results").c_str(), 1);
  ::setenv("STATE_DIR", (root.path() / "state").c_str(), 1);
  ::setenv("VEXLO_OXLE_WARNING_CAP", "3", 1);
  ::setenv("VEXLO_OXLE_MAX_STREAMS", "5", 1);
  // This first call fixes the settings, so the variables above must already be set; the changes
  // after it must have no effect.
  Runner& first = runner();
  ::setenv("VEXLO_OXLE_WARNING_CAP", "9", 1);
  ::setenv("VEXLO_OXLE_MAX_STREAMS", "20", 1);
  Runner& again = runner();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.settings().oxle_warning_cap, 3);
  // With no cap argument the frozen setting applies, so five warnings are cut to three and not to
  // nine.
  EXPECT_EQ(again.cap_warning_list(Json{"a", "b", "c", "d", "e"}).size(), 3u);
  EXPECT_EQ(again.script_policy()["oxle_max_streams"], 5);
  // The results folder is made by the first write, not by loading.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "results"));
  EXPECT_EQ(again.results_dir(), root.path() / "results");
  // setenv outlasts the test, so the variables are removed here; otherwise later code in this
  // process could read paths below this test's temporary root.
  for (const char* name : {"DATA_DIR", "RESULTS_DIR", "STATE_DIR", "VEXLO_OXLE_WARNING_CAP", "VEXLO_OXLE_MAX_STREAMS"}) {
    ::unsetenv(name);
  }
}

TEST(RunnerFrame, RunnersOfOneStateFolderShareItsDatabase) {
  RunnerFixture f;
  const Runner a = f.make();
  const Runner b = f.make();
  // Compares addresses, not contents: two runners of one fixture must hand out the very same
  // database object.
  EXPECT_EQ(&a.state_db(), &b.state_db());
}

// Local streams carry only a name, while external ones also name an exchange and a symbol. Both
// kinds land in the one streams list, so external streams count towards the stream total as well.
oxle::OxleProgram program_with(int local_streams, int external_streams, int panels, int alerts) {
  oxle::OxleProgram program;
  for (int i = 0; i < local_streams; ++i) program.streams.push_back({.name = "s" + std::to_string(i)});
  for (int i = 0; i < external_streams; ++i) {
    program.streams.push_back({.name = "x" + std::to_string(i), .exchange = "okx", .symbol = "BTC-USDT"});
  }
  // Panels and alerts stay default-constructed, because the checks under test are told apart by
  // the number of entries alone.
  program.panels.resize(static_cast<std::size_t>(panels));
  program.alerts.resize(static_cast<std::size_t>(alerts));
  return program;
}

// The six checks in their order, with the runner's own settings as the policy.
TEST(RunnerFrame, ContractChecksApplyTheRunnersSettingsInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    oxle::OxleProgram program;
    std::string message;  // empty: passes
  };
  // The first row sits exactly on the limits (8 streams, 4 panels, 8 alerts) and passes, so the
  // maxima are inclusive; a ninth stream is refused. The third row breaks two rules at once, with
  // external streams switched off and their maximum at 0, and the expected text shows that the
  // switch is tested before the count. A switched-off feature does not matter to a script that
  // makes no use of it.
  const std::vector<Case> cases = {
      {{}, program_with(8, 0, 4, 8), ""},
      {{}, program_with(9, 0, 0, 0), "Oxle script exceeds max streams (8)"},
      {{{"VEXLO_OXLE_EXTERNAL_STREAMS_ENABLED", "0"}, {"VEXLO_OXLE_MAX_EXTERNAL_STREAMS", "0"}},
       program_with(0, 1, 0, 0),
       "Oxle external streams are temporarily disabled"},
      {{{"VEXLO_OXLE_EXTERNAL_STREAMS_ENABLED", "0"}}, program_with(3, 0, 0, 0), ""},
      {{{"VEXLO_OXLE_MAX_EXTERNAL_STREAMS", "0"}}, program_with(0, 1, 0, 0),
       "Oxle script exceeds max external streams (0)"},
      {{}, program_with(0, 0, 5, 0), "Oxle script exceeds max panels (4)"},
      // The alert maximum is tested before the alert switch.
      {{{"VEXLO_OXLE_ALERTS_ENABLED", "0"}}, program_with(0, 0, 0, 9), "Oxle script exceeds max alerts (8)"},
      {{{"VEXLO_OXLE_ALERTS_ENABLED", "0"}}, program_with(0, 0, 0, 1), "Oxle alerts are temporarily disabled"},
      {{{"VEXLO_OXLE_ALERTS_ENABLED", "0"}}, program_with(0, 0, 0, 0), ""},
  };
  for (const Case& c : cases) {
    RunnerFixture f;
    f.env = c.env;
    const Runner r = f.make();
    if (c.message.empty()) {
      EXPECT_NO_THROW(r.validate_oxle_program_contract(c.program)) << c.program.streams.size();
      continue;
    }
    // Caught by hand because the exact text matters: it tells which check fired first. An
    // exception of another type escapes and fails the test.
    try {
      r.validate_oxle_program_contract(c.program);
      ADD_FAILURE() << "no refusal for " << c.message;
    } catch (const InvalidInputError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  RunnerFixture f;
  const Runner r = f.make();
  oxle::OxleProgram quiet = program_with(1, 0, 0, 0);
  // An empty exchange with no symbol does not make a stream external, so this program of two
  // streams counts zero.
  quiet.streams.push_back({.name = "e", .exchange = "", .symbol = std::nullopt});
  EXPECT_EQ(r.oxle_program_external_stream_count(quiet), 0);
  EXPECT_EQ(r.oxle_program_external_stream_count(program_with(2, 2, 0, 0)), 2);
  // Comparing the whole object means that an added, renamed or dropped policy key also fails here.
  EXPECT_EQ(r.script_policy(), (Json{{"oxle_max_streams", 8},
                                     {"oxle_external_streams_enabled", true},
                                     {"oxle_max_external_streams", 2},
                                     {"oxle_max_panels", 4},
                                     {"oxle_max_alerts", 8},
                                     {"oxle_alerts_enabled", true}}));
}

TEST(RunnerFrame, LimitsBlockWithoutArgumentsDescribesOneJob) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json block = r.limits_applied();
  // ElementsAre is sensitive to order, so the keys are gathered as the block yields them and their
  // sequence is pinned too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("workerIsolation", "requestedWorkers", "workers", "inflightCap", "maxTotalCombinations",
                                "maxResultRows", "maxRangeValues", "workerPlan"));
  EXPECT_EQ(block["workers"], 1);
  EXPECT_EQ(block["inflightCap"], 1);
  // No request was made, so the value is null even though one worker is in effect.
  EXPECT_TRUE(block["requestedWorkers"].is_null());
  EXPECT_EQ(block["workerPlan"]["mode"], "auto");
  EXPECT_EQ(block["maxTotalCombinations"], 100000);
  EXPECT_EQ(block["maxResultRows"], 100);
  EXPECT_EQ(block["maxRangeValues"], 200);
  const Json& isolation = block["workerIsolation"];
  keys.clear();
  for (const auto& [key, value] : isolation.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("backtestSeconds", "sampledRssBytesPerWorker", "inputBytes", "outputBytes",
                                "hostConcurrency", "sweepAdmissionSlots"));
  EXPECT_EQ(isolation["backtestSeconds"], 600);
  // 2147483648 is one more than a 32-bit int can hold, hence the explicit 64-bit type.
  EXPECT_EQ(isolation["sampledRssBytesPerWorker"], std::int64_t{2147483648});
  EXPECT_EQ(isolation["inputBytes"], 268435456);
  EXPECT_EQ(isolation["outputBytes"], 134217728);
  EXPECT_EQ(isolation["hostConcurrency"]["memoryAdmissionScope"], "backend-process");
  EXPECT_EQ(isolation["sweepAdmissionSlots"], 1);
}

TEST(RunnerFrame, LimitsBlockKeepsAGivenPlanAndTheRequestAsGiven) {
  RunnerFixture f;
  const Runner r = f.make();
  const Json plan{{"mode", "manual"}, {"workers", 3}, {"inflightCap", 6}, {"requestedWorkers", 3}};
  // The request of 12 differs from the plan's 3 on purpose: requestedWorkers must come from the
  // argument, while workers, the in-flight cap and the admission slots follow the plan.
  const Json block = r.limits_applied(12, plan);
  EXPECT_EQ(block["requestedWorkers"], 12);
  EXPECT_EQ(block["workers"], 3);
  EXPECT_EQ(block["inflightCap"], 6);
  EXPECT_EQ(block["workerIsolation"]["sweepAdmissionSlots"], 3);
  EXPECT_EQ(block["workerPlan"], plan);
  // An empty plan counts as none.
  EXPECT_EQ(r.limits_applied(std::nullopt, Json::object())["workerPlan"]["mode"], "auto");
  // A plan that is not empty has to be complete; one with only a worker count is refused, not
  // filled up from defaults.
  EXPECT_THROW(r.limits_applied(std::nullopt, Json{{"workers", 2}}), InvalidInputError);
}

TEST(RunnerFrame, CoverageOfACandleSpan) {
  const auto at = [](std::int64_t t) { return Json{{"time", t}}; };
  EXPECT_EQ(coverage(Json::array()), (Json{{"count", 0}, {"from", nullptr}, {"to", nullptr}, {"days", 0}}));
  // Compared as text, which pins the key order and the written form 0.0 for the days of a single
  // candle.
  EXPECT_EQ(write_json(coverage(Json{at(5)})), R"({"count":1,"from":5,"to":5,"days":0.0})");
  EXPECT_EQ(coverage(Json{at(0), at(36 * testing::HOUR_MS)})["days"], 1.5);
  // 60,000,000 ms out of 86,400,000 is 0.694 of a day, reported with two decimals as 0.69.
  EXPECT_EQ(coverage(Json{at(0), at(1000 * 60'000)})["days"], 0.69);
  // A fractional time is cut, not rounded: 86,400,000.9 becomes 86,400,000.
  EXPECT_EQ(coverage(Json{at(0), Json{{"time", 86'400'000.9}}})["to"], 86'400'000);
  EXPECT_EQ(coverage(Json{at(10), at(5)})["days"], 0);
  EXPECT_THROW(coverage(Json{Json{{"open", 1}}}), InvalidInputError);
}

TEST(RunnerFrame, WarningListsAreCleanedAndCapped) {
  RunnerFixture f;
  const Runner r = f.make();
  EXPECT_THAT(r.cap_warning_list(Json{" a ", "", nullptr, "b", "  "}, 5), ElementsAre("a", "b"));
  // A cap below 1 still lets one warning through. Blanks are dropped before the cap is applied, so
  // the survivor is "x" and not the empty first entry.
  EXPECT_THAT(r.cap_warning_list(Json{"", "x", "y"}, 0), ElementsAre("x"));
  EXPECT_THAT(r.cap_warning_list(Json{"x", "y"}, -3), ElementsAre("x"));
  // False and 0 are dropped like blanks, while other scalars turn into text, with true spelled
  // "True".
  EXPECT_THAT(r.cap_warning_list(Json{false, 0, 7, true}, 5), ElementsAre("7", "True"));
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back("w" + std::to_string(i));
  // The default cap of 20 keeps the head of the list, w0 to w19, and drops the last five.
  const auto capped = r.cap_warning_list(many);
  ASSERT_EQ(capped.size(), 20u);
  EXPECT_EQ(capped.back(), "w19");
  // Text, null and an object are not lists; each gives an empty result and no error.
  EXPECT_TRUE(r.cap_warning_list(Json("text")).empty());
  EXPECT_TRUE(r.cap_warning_list(Json()).empty());
  EXPECT_TRUE(r.cap_warning_list(Json{{"a", 1}}).empty());
}

}  // namespace
}  // namespace vexlo::runner

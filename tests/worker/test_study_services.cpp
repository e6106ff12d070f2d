// The study services of the worker child: a study through the real worker
// executable, the stateless execution metadata, and whether a script's chart
// needs a captured account history.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"
#include "oxle/check/input_checks.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "study_support.h"
#include "worker/studies/study_services.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

// With length 5 the average needs five closes, so entries 0 to 3 of the series are null and entry
// 4 is the first number. The tests below check exactly that edge.
const char* const STUDY_SCRIPT = R"(script(name='Child Study', overlay=true, version=2)
param length = int(5)
bar:
basis = sma(close, length)
draw(type=line, series=basis)
)";

// Runs the "study" entry with an output limit of 16 MiB (16 << 20 = 16777216 bytes). The child
// object stays in scope until go() has returned.
Json run_in_child(Json body) {
  const RealWorkerChild child;
  HostRun run{.entry = "study", .body = std::move(body), .output_limit = std::int64_t{16} << 20};
  return run.go();
}

TEST(StudyServices, StudyRunsInTheWorkerExecutable) {
  Json rows = candles(40);
  // Marks the last of the 40 candles as still forming. That is why the contract below says
  // live_preview and counts 39 committed bars.
  rows.back()["final"] = false;
  const Json result = run_in_child({{"code", STUDY_SCRIPT}, {"candles", rows}, {"timeframeMs", MINUTE}});
  ASSERT_EQ(result["renderPlan"].size(), 1u);
  EXPECT_TRUE(result["renderPlan"][0]["series"][3].is_null());
  EXPECT_TRUE(result["renderPlan"][0]["series"][4].is_number());
  const Json& contract = result["executionContract"];
  EXPECT_EQ(contract["profile"], "oxle-chart-prefix-1");
  EXPECT_EQ(contract["mode"], "live_preview");
  EXPECT_EQ(contract["languageSemantics"], "causal-1");
  EXPECT_EQ(contract["committedBars"], 39);
  EXPECT_TRUE(result["formingTail"].get<bool>());
  // The identity is the running engine's, over the validated rows.
  EXPECT_TRUE(result["executionIdentity"].contains("engineSha256")) << result["executionIdentity"].dump();
  // The identity and the result must name the same source hash, so that the two cannot describe
  // different scripts.
  EXPECT_EQ(result["executionIdentity"]["sourceSha256"], result["sourceHash"]);
}

TEST(StudyServices, ProfiledStudyAndValidatorRefusalInTheChild) {
  const Json profiled =
      run_in_child({{"code", STUDY_SCRIPT}, {"candles", candles(30)}, {"timeframeMs", MINUTE}, {"profile", true}});
  EXPECT_EQ(profiled["performance"]["kind"], "oxle-source-cost");
  EXPECT_EQ(profiled["performance"]["calculation"], "chart");

  Json bad = candles(10);
  bad[3]["high"] = 1.0;  // below its low: the chart validator's refusal, not a stand-in's
  try {
    // The refusal is raised in the child and must come back to this process as an OxleError with
    // its message intact.
    run_in_child({{"code", STUDY_SCRIPT}, {"candles", bad}, {"timeframeMs", MINUTE}});
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Downloaded candles are invalid at row")) << e.what();
  }
}

TEST(StudyServices, ProgramWarningsReachTheResult) {
  const StudyServices services = workbench_study_services();
  // No version is given, which is what brings the warnings and the legacy semantics checked below.
  const std::string legacy = "script(name='Old', overlay=true)\nbar:\ndraw(type=line, series=close)\n";
  // Evaluated in this process and not in a child, with the services passed in directly.
  const Json result =
      evaluate_study(StudyRequest::from_json({{"code", legacy}, {"candles", candles(5)}, {"timeframeMs", MINUTE}}),
                     {}, services);
  const std::vector<std::string> expected = oxle::program_warnings(oxle::parse_oxle(legacy));
  // An empty list would make the comparison below pass without proving that any warning reaches
  // the result.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(result["warnings"], Json(expected));
  EXPECT_EQ(result["executionContract"]["languageSemantics"], "legacy-1");
}

TEST(StudyServices, ExecutionMetadataByVersionAndFormingTail) {
  struct Case {
    const char* version;
    bool forming;
    const char* semantics;
    const char* finality;
  };
  // The three cases cover both known versions and one that is neither; the last must get a neutral
  // answer instead of being treated as the nearest known version.
  const Case cases[] = {{"2", false, "causal-1", "complete-closed-buckets"},
                        {"1", true, "legacy-1", "legacy-may-repaint"},
                        {"3", false, "source-version-dependent", "source-version-dependent"}};
  for (const Case& c : cases) {
    Json rows = candles(4);
    // Without this flag all four rows count as closed. With it the split is 3 committed and 1
    // tentative.
    if (c.forming) rows.back()["final"] = false;
    const Json m = study_execution_metadata(rows, c.version);
    EXPECT_EQ(m["languageSemantics"], c.semantics) << c.version;
    EXPECT_EQ(m["htfFinality"], c.finality) << c.version;
    EXPECT_EQ(m["mode"], c.forming ? "live_preview" : "bar_close");
    EXPECT_EQ(m["committedBars"], c.forming ? 3 : 4);
    EXPECT_EQ(m["tentativeBars"], c.forming ? 1 : 0);
    EXPECT_EQ(m["maxCandles"], 500000);
  }
  // A null `final` is no forming candle.
  Json rows = candles(2);
  // Only an explicit false marked a candle as forming above; null must read the same as a closed
  // candle.
  rows.back()["final"] = nullptr;
  EXPECT_EQ(study_execution_metadata(rows, "2")["mode"], "bar_close");
  // The language members follow the visual replay contract: no version is null.
  EXPECT_EQ(study_execution_metadata(rows, "2")["languageVersion"], "2");
  // An empty version string means that no version is known and must become null, not an empty
  // text.
  EXPECT_TRUE(study_execution_metadata(rows, "")["languageVersion"].is_null());
}

TEST(StudyServices, AccountHistoryAndSavedVisualRequirements) {
  const std::string head = "script(name='S', kind=strategy, version=2)\n";
  // The two answers differ on purpose: history asks whether the drawn series depend on the
  // account, while saved also covers panels. The two panel cases therefore expect false and true.
  struct Case {
    const char* name;
    std::string code;
    bool history;
    bool saved;
  };
  // The third case reaches the position through w = q * 2, so a check of the drawn name alone
  // would miss it. In the fourth the position feeds just the trade condition, and the drawn series
  // does not need it.
  const Case cases[] = {
      {"plain draw", head + "bar:\nf = ema(close, 3)\ndraw(type=line, series=f)\n", false, false},
      {"draw of a position value", head + "bar:\nq = position_qty('long')\ndraw(type=line, series=q)\n", true, true},
      {"through a derived chain",
       head + "bar:\nq = position_qty('long')\nw = q * 2\ndraw(type=line, series=w)\n", true, true},
      {"orders only use the position",
       head + "bar:\nq = position_qty('long')\nf = ema(close, 3)\ntrade(when=q == 0, enter=long, size=pct(10))\n"
              "draw(type=line, series=f)\n",
       false, false},
      {"panel trade log", head + "panel p:\n  metric last = close\n  trade_log\nbar:\ndraw(type=line, series=close)\n",
       false, true},
      {"panel row on the account",
       head + "panel p:\n  metric open = position_qty('long')\nbar:\ndraw(type=line, series=close)\n", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requires_account_history(c.code), c.history) << c.name;
    EXPECT_EQ(requires_saved_visuals(c.code), c.saved) << c.name;
  }
  // A slicer, when given, decides what the chart reads.
  const ChartSlicer everything = [](const ChartSliceRequest& r) { return r.program; };
  // cases[3] answers false by default. This slicer returns the whole program, so the trade and its
  // position value stay in the slice and the answer turns to true.
  EXPECT_TRUE(requires_account_history(cases[3].code, Json(), everything));
  // A script that does not parse must throw, not answer false.
  EXPECT_THROW(requires_saved_visuals("script(\n"), oxle::OxleError);
}

}  // namespace

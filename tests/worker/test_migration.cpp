/*
 * Checks the preview that rewrites a version-1 script as version 2, runs both sides on the
 * supplied candles and reports where they differ. Most cases call preview_migration directly with
 * services from Fixture, which joins the driver's engines to a hand-driven clock and records the
 * flat configuration on its way to the backtest. One case sends the same request through a child
 * process, to see that results, progress and refusals come back. The comparison routine is also
 * tested alone on small values, and the built-in templates are backtested on the same seeded
 * candles.
 */
#include "worker/engine/migration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "backtest/config.h"
#include "backtest_support.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "host_support.h"
#include "oxle/capabilities.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "oxle/templates.h"
#include "study_support.h"
#include "worker/engine/oxle_engine.h"
#include "worker/studies/render_plan.h"
#include "worker/studies/study_identity.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {
namespace {

// A version-1 strategy that draws: both halves of the preview run on it.
const std::string STRATEGY = R"(script(name="Cross", kind=strategy, version=1, semantics="legacy-1")
param fast_len = int(8)
param slow_len = int(21)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
trade(when=fast > slow, enter=long, size=pct(10))
trade(when=fast < slow, exit=long)
draw(type=line, series=fast)
draw(type=line, series=slow)
)";

// A random walk from 100 with normal steps of deviation 1. The generator is local and seeded by
// the caller, so two calls with the same arguments in one build give equal candles, and a failing
// case can be run again.
Json seeded_candles(std::size_t n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  Json out = Json::array();
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The floor of 5 keeps a long falling walk from reaching zero or negative prices.
    price = std::max(5.0, price + step(engine));
    out.push_back(testing::candle(static_cast<std::int64_t>(i), price));
  }
  return out;
}

// The lambdas made by services() hold a pointer to this object, so a Fixture must outlive the
// services it gave out. flat_seen and clock carry over from one preview to the next within a test.
struct Fixture {
  Json flat_seen;
  double clock = 0.0;
  double tick = 0.0;  // seconds added at every clock read

  MigrationServices services() {
    MigrationServices s;
    s.engines = oxle_driver_engines();
    StudyServices study = testing::test_study_services();
    // The preview test reads candleCount from the execution identity in the plots, so the study
    // services are given study_execution_identity before the engine is built from them.
    study.execution_identity = study_execution_identity;
    s.engines.evaluate_study = study_engine(study);
    // Keeps the flat settings for the assertions, then returns a fixed configuration whatever was
    // asked. A test therefore sees the effect of a setting in flat_seen, not in the backtest
    // figures.
    s.build_cfg = [this](const Json& flat) {
      flat_seen = flat;
      return backtest::BacktestConfig::from_mapping(testing::config_fields());
    };
    s.engine_identity = [] { return oxle::engine_identity(); };
    // Each read advances the clock first and returns the new value. With tick left at 0 every read
    // gives 0, so no time passes and a slow machine cannot cause a time-out.
    s.now = [this] { return clock += tick; };
    return s;
  }
};

// Runs at exactly the largest accepted number of candles; the refusal test sends one more.
TEST(MigrationPreview, VersionOneStrategyOnFiveThousandCandles) {
  Fixture f;
  const Json candles = seeded_candles(MIGRATION_MAX_CANDLES, 5);
  int checks = 0;
  const Json preview = preview_migration(
      Json{{"code", STRATEGY}, {"candles", candles}, {"config", Json{{"initialCapital", 5000.0}}}},
      [&](std::string_view, double, double) { ++checks; }, f.services());

  EXPECT_EQ(preview["originalCode"], STRATEGY);
  EXPECT_EQ(preview["rollbackCode"], STRATEGY);
  const std::string proposed = preview["proposedCode"];
  // The rewritten header puts version first and no longer has the semantics argument. Cutting at
  // the first newline leaves the body out of the comparison.
  EXPECT_EQ(proposed.substr(0, proposed.find('\n')), "script(version = 2, name=\"Cross\", kind=strategy)");
  EXPECT_EQ(preview["changes"].size(), 5u);
  EXPECT_GT(checks, 2);

  // The two contains checks are ASSERTs because the lines after them read inside those members.
  // When one fails, its message prints the error text stored on that side.
  for (const char* side : {"before", "after"}) {
    const Json& record = preview[side];
    EXPECT_EQ(record["compiled"], true) << side;
    ASSERT_TRUE(record.contains("plots")) << record.value("plotError", "");
    ASSERT_TRUE(record.contains("backtest")) << record.value("backtestError", "");
    EXPECT_FALSE(record["plots"]["renderPlan"].is_null()) << side;
    EXPECT_TRUE(record["backtest"].contains("trades")) << side;
    EXPECT_EQ(record["plots"]["executionIdentity"]["candleCount"], 5000) << side;
  }
  EXPECT_EQ(preview["before"]["languageVersion"], "1");
  EXPECT_EQ(preview["after"]["languageVersion"], "2");
  EXPECT_EQ(preview["comparisonScope"], "selected supplied candles only");
  EXPECT_EQ(preview["comparisonComplete"], true);
  EXPECT_EQ(preview["canApply"], true);
  // The flat configuration: defaults filled in, size and pyramiding spread out.
  EXPECT_EQ(f.flat_seen["initialCapital"], 5000.0);
  EXPECT_TRUE(f.flat_seen.contains("sizeType"));
  EXPECT_TRUE(f.flat_seen.contains("pyramidingMaxEntries"));
  EXPECT_FALSE(f.flat_seen.contains("size"));
  // symbol is not a backtest setting: it is absent from the flat form, and the refusal test shows
  // it rejected when a caller sends it.
  EXPECT_FALSE(f.flat_seen.contains("symbol"));

  // The hashes are recomputed here from the inputs. The configuration hash covers the flat form
  // given to build_cfg, not the single member the request carried.
  const Json& identity = preview["previewIdentity"];
  EXPECT_EQ(identity["sourceSha256"], sha256_hex(STRATEGY));
  EXPECT_EQ(identity["proposedSourceSha256"], sha256_hex(proposed));
  EXPECT_EQ(identity["dataSha256"], digest(candles));
  EXPECT_EQ(identity["configSha256"], digest(f.flat_seen));
  EXPECT_EQ(identity["engineSha256"], oxle::engine_identity()["engineSha256"]);
  const Json& diff = preview["differences"];
  // truncated must be true exactly when the count exceeds the number of examples kept, so both
  // outcomes satisfy this line without fixing how many differences there are.
  EXPECT_EQ(diff["count"].get<std::size_t>() > MIGRATION_DIFFERENCE_EXAMPLES, diff["truncated"].get<bool>());
  EXPECT_LE(diff["examples"].size(), MIGRATION_DIFFERENCE_EXAMPLES);
}

// An indicator gets plots but no backtest member and can still be applied. Without candles nothing
// is compared: the difference count is 0 and canApply stays false although the proposed code
// compiles.
TEST(MigrationPreview, StudyOnlyAndCompileOnly) {
  Fixture f;
  const std::string study = "script(name='S', version=1)\nbar:\nm = sma(close, 5)\ndraw(type=line, series=m)\n";
  const Json with = preview_migration(Json{{"code", study}, {"candles", seeded_candles(300, 9)}}, {}, f.services());
  EXPECT_TRUE(with["before"].contains("plots"));
  EXPECT_FALSE(with["before"].contains("backtest"));
  EXPECT_EQ(with["canApply"], true);

  const Json without = preview_migration(Json{{"code", study}}, {}, f.services());
  EXPECT_EQ(without["comparisonScope"], "compile only; no data comparison");
  EXPECT_EQ(without["canApply"], false);
  EXPECT_EQ(without["after"]["compiled"], true);
  EXPECT_EQ(without["differences"]["count"], 0);
}

// A proposed script that does not compile does not make the preview throw. The after side carries
// the error and its diagnostic, and canApply turns false.
TEST(MigrationPreview, ProposedCodeThatFailsToCompileShowsAsADifference) {
  Fixture f;
  // bars() looks at the whole chart, which version 2 no longer offers.
  const std::string code = "script(version=1)\nbar:\nn = bars()\ndraw(type=line, series=close)\n";
  const Json preview = preview_migration(Json{{"code", code}, {"candles", seeded_candles(50, 2)}}, {}, f.services());
  ASSERT_EQ(preview["after"]["compiled"], false) << preview["after"].dump();
  EXPECT_EQ(preview["after"]["diagnostics"].size(), 1u);
  EXPECT_EQ(preview["canApply"], false);
  bool found = false;
  // The error entry is searched for by path, so the test does not depend on its place among the
  // examples. Its before value is null because the member is missing there, which beforePresent
  // tells apart from a stored null.
  for (const Json& d : preview["differences"]["examples"]) {
    if (d["path"] == ".error") {
      found = true;
      EXPECT_EQ(d["beforePresent"], false);
      EXPECT_EQ(d["afterPresent"], true);
      EXPECT_EQ(d["before"], nullptr);
      EXPECT_EQ(d["after"], preview["after"]["error"]);
    }
  }
  EXPECT_TRUE(found) << preview["differences"].dump();
}

TEST(MigrationPreview, Refusals) {
  Fixture f;
  // Turns the outcome into text: an OxleError gives its bare message, an InvalidInputError gets a
  // prefix, and a preview that succeeds gives a marker no case expects. Any other exception leaves
  // the lambda and fails the test.
  const auto message = [&](const Json& body) {
    try {
      preview_migration(body, {}, f.services());
    } catch (const oxle::OxleError& e) {
      return e.message();
    } catch (const InvalidInputError& e) {
      return std::string("value error: ") + e.what();
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(message(Json{{"code", "script(version=2)\nbar:\ndraw(type=line, series=close)\n"}}),
            "This script is already V2; no migration was applied.");
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"config", Json{{"symbol", "BTC/USDT"}}}}),
            "Migration config must contain backtest settings only.");
  // zeta comes first in the request, yet the message names foo alone.
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"config", Json{{"zeta", 1}, {"foo", 1}}}}),
            "Unknown migration config: foo");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix. The wording after it is left open.
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"extra", 1}}).rfind("value error", 0), 0u);
  EXPECT_EQ(message(Json{{"code", ""}}).rfind("value error", 0), 0u);
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"timeframeMs", 1000}}).rfind("value error", 0), 0u);
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"candles", seeded_candles(MIGRATION_MAX_CANDLES + 1, 1)}})
                .rfind("value error", 0),
            0u);
  // The fixture's build_cfg never looks at the values, so this refusal has to come from the
  // preview's own handling of the configuration.
  EXPECT_EQ(message(Json{{"code", STRATEGY}, {"config", Json{{"initialCapital", "lots"}}}}).rfind("value error", 0),
            0u);
}

// The first clock read gives 31 and the second 62, so any two reads are already more than 30
// seconds apart. No real waiting is needed.
TEST(MigrationPreview, TimeOutEndsThePreviewAtTheNextCheck) {
  Fixture f;
  f.tick = 31.0;  // every clock read jumps past the bound
  try {
    preview_migration(Json{{"code", STRATEGY}, {"candles", seeded_candles(100, 3)}}, {}, f.services());
    ADD_FAILURE() << "no time-out";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Migration preview exceeded 30 seconds; use a smaller range.");
  }
}

// The render plans sit under the before and after sides, so the top level of the child's result
// must have none. The second run checks that a refusal raised in the child reaches the caller with
// its message unchanged.
TEST(MigrationWorker, PreviewInARealChild) {
  testing::HostRun run{.entry = "real_migration",
                       .body = {{"code", STRATEGY}, {"candles", seeded_candles(400, 4)}},
                       .output_limit = std::int64_t{16} << 20};
  const Json result = run.go();
  EXPECT_FALSE(result.contains("renderPlan"));
  EXPECT_EQ(result["canApply"], true);
  EXPECT_EQ(result["before"]["languageVersion"], "1");
  EXPECT_FALSE(run.progress.empty());

  testing::HostRun refused{.entry = "real_migration", .body = {{"code", STRATEGY}, {"bogus", 1}}};
  try {
    refused.go();
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown migration request member: bogus");
  }
}

// Each of the 41 pairs differs by 0.5, one more than the examples kept, so the count must go on
// after the list is full. An example with both sides present carries no presence flags.
TEST(Differences, CountsEveryDifferenceAndKeepsForty) {
  Json before = Json::array();
  Json after = Json::array();
  for (int i = 0; i < 41; ++i) {
    before.push_back(Json{{"pnl", i}});
    after.push_back(Json{{"pnl", i + 0.5}});
  }
  const Json d = differences(Json{{"trades", before}}, Json{{"trades", after}});
  EXPECT_EQ(d["count"], 41);
  EXPECT_EQ(d["examples"].size(), 40u);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_EQ(d["examples"][0], (Json{{"path", ".trades[0].pnl"}, {"before", 0}, {"after", 0.5}}));

  struct Case {
    Json a;
    Json b;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {Json(1), Json(1.0), 0},                       // whole and float of equal value agree
      {Json(true), Json(1), 1},                      // a boolean never equals a number
      {Json("1"), Json(1), 1},                       // kinds differ
      {Json::array({1, 2}), Json::object(), 1},      // a sequence against a map, as a whole
      {Json::array({1}), Json::array({1, 2, 3}), 2}, // indices past the end are missing
      {Json{{"a", 1}}, Json{{"b", 1}}, 2},           // a key on one side only, each way
      {Json(), Json(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(differences(c.a, c.b)["count"], c.count) << c.a.dump() << c.b.dump();
  // The second element exists on one side only, so its path is a bare index without a leading dot
  // and the two presence flags are added.
  const Json missing = differences(Json::array({1}), Json::array({1, 2}));
  EXPECT_EQ(missing["examples"][0],
            (Json{{"path", "[1]"}, {"before", nullptr}, {"after", 2}, {"beforePresent", false}, {"afterPresent", true}}));
  EXPECT_EQ(missing["truncated"], false);
}

// The two constants are declared in different headers, so raising one without the other fails
// here.
TEST(CapabilityCatalog, PlotLimitIsTheStudyBound) { EXPECT_EQ(oxle::CATALOG_MAX_PLOTS, MAX_PLOTS); }

}  // namespace
}  // namespace vexlo::worker

namespace vexlo::worker {
namespace {

// The strategy templates backtest on the largest range a migration preview takes.
TEST(TemplateBacktests, EveryStrategyTemplateRunsOnFiveThousandCandles) {
  const OxleEngines engines = oxle_driver_engines();
  const auto cfg = backtest::BacktestConfig::from_mapping(testing::config_fields());
  const Json candles = seeded_candles(MIGRATION_MAX_CANDLES, 8);
  for (const Json& item : oxle::builtin_templates()) {
    // Everything else in the catalogue is run as a strategy, so a new template that is not one
    // must be skipped here too.
    if (item["id"] == "vexlo.builtin.new_indicator.v2") continue;
    const Json strategy = Json{{"type", "oxle_v1"}, {"code", item["code"]}, {"inputs", Json::object()}};
    // Catching inside the loop names the failing template and lets the remaining ones run.
    try {
      const OxleBacktestOutput out = engines.run_oxle_backtest({.candles = candles, .cfg = cfg, .strategy = strategy});
      EXPECT_TRUE(out.result.contains("trades")) << item["id"];
    } catch (const std::exception& e) {
      ADD_FAILURE() << item["id"] << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace vexlo::worker

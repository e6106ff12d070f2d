// The execution contract and its refinements, the research window and its
// digest, the loop head's refusals and the payload's script revision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/execution_contract.h"
#include "backtest/oxle/run_result.h"
#include "common/canonical.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {
namespace {

// Returns the keys in the order the record holds them, so the comparisons below pin the layout of
// the record and not just its content.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

// The sixteen keys each contract starts with, in record order. A refinement may overwrite their
// values but must leave them in these places; what it adds goes after restartRequires.
const std::vector<std::string> BASE_KEYS = {
    "profile",          "languageVersion",  "languageSemantics", "evaluation",        "marketExecution",
    "sameCloseIsSimulation", "intrabarPrices", "intrabarScriptEvaluation", "orderTrigger", "protectionUpdates",
    "expiry",           "terminalPosition", "checkpointResume",  "liveOrders",        "recordedTicks",
    "restartRequires"};

// The language version decides the semantics, causal-1 for "2" and legacy-1 for "1", while the
// model decides marketExecution and the same-close flag.
TEST(ExecutionContract, BaseRecordByModel) {
  const Json next_open = broker_execution_metadata("2", "next_open");
  EXPECT_EQ(keys(next_open), BASE_KEYS);
  EXPECT_EQ(next_open["profile"], "oxle-historical-ohlcv-1");
  EXPECT_EQ(next_open["languageSemantics"], "causal-1");
  EXPECT_EQ(next_open["sameCloseIsSimulation"], false);
  EXPECT_EQ(next_open["terminalPosition"], "forced-close-at-dataset-end");
  EXPECT_EQ(next_open["restartRequires"],
            Json::array({"exact-source", "exact-inputs", "exact-data", "exact-settings", "matching-engine"}));

  const Json same_close = broker_execution_metadata("1", "same_close");
  EXPECT_EQ(same_close["languageVersion"], "1");
  EXPECT_EQ(same_close["languageSemantics"], "legacy-1");
  EXPECT_EQ(same_close["marketExecution"], "same_close");
  EXPECT_EQ(same_close["sameCloseIsSimulation"], true);

  // Model names are matched with their exact case, so a near miss is refused rather than read as
  // next_open.
  EXPECT_EQ(refusal<oxle::OxleError>([] { broker_execution_metadata("2", "Next_Open"); }),
            "Unsupported broker execution model.");
}

TEST(ExecutionContract, RefinementsKeepPlacesAndAppendInStepOrder) {
  // A recorded checkpoint run of a reference program: every refinement at once.
  Json contract = broker_execution_metadata("2", "next_open");
  // The three steps run in this order because the order of the added keys depends on it: six
  // reference keys, then the two counts, which makes 24 with the base. Other changes replace base
  // values where they stand.
  refine_contract_for_references(contract, true);
  refine_contract_for_checkpoint(contract);
  // The 3 and 7 come back as seedBars and observationCount; they differ so that swapped arguments
  // would show.
  refine_contract_for_recorded(contract, 3, 7);
  std::vector<std::string> expected = BASE_KEYS;
  for (const char* key : {"referenceEffects", "referencePhase", "referenceTransactionsPerObservation",
                          "referenceCommit", "referenceRollback", "referenceWarmup", "seedBars", "observationCount"}) {
    expected.emplace_back(key);
  }
  EXPECT_EQ(keys(contract), expected);
  EXPECT_EQ(contract["profile"], "oxle-recorded-observation-broker-1");
  EXPECT_EQ(contract["evaluation"], "each-recorded-price-observation");
  EXPECT_EQ(contract["marketExecution"], "next-observation");
  EXPECT_EQ(contract["intrabarScriptEvaluation"], true);
  EXPECT_EQ(contract["intrabarPrices"], "supplied-recorded-trades-only");
  EXPECT_EQ(contract["recordedTicks"], true);
  EXPECT_EQ(contract["terminalPosition"], "retained-open");
  EXPECT_EQ(contract["checkpointResume"], "exact-prefix-reconstruction-open-position");
  EXPECT_EQ(contract["referenceEffects"], "bar-cells-recorded-rollback-1");
  EXPECT_EQ(contract["referencePhase"], "after-eligible-fills-stops-funding-before-observation-orders");
  EXPECT_EQ(contract["seedBars"], 3);
  EXPECT_EQ(contract["observationCount"], 7);

  Json historical = broker_execution_metadata("2", "next_open");
  // The flag tells recorded from historical runs. With false the transaction count is kept per
  // bar, under another key, and the per-observation key must be absent, not merely zero.
  refine_contract_for_references(historical, false);
  EXPECT_EQ(historical["referenceEffects"], "bar-cells-close-decision-1");
  EXPECT_EQ(historical["referencePhase"], "after-open-fills-stops-funding-before-close-orders");
  EXPECT_EQ(historical["referenceTransactionsPerBar"], 1);
  EXPECT_FALSE(historical.contains("referenceTransactionsPerObservation"));
}

TEST(ExecutionContract, ReferenceStateSection) {
  const Json visible = Json{{"a", 2}};
  const Json committed = Json{{"a", 1}};
  // A historical run yields the visible state bare, without the committed one. A recorded run
  // wraps both, since a preview can leave them different, so a reader has to know which shape it
  // gets.
  EXPECT_EQ(reference_state_section(visible, committed, false), visible);
  const Json recorded = reference_state_section(visible, committed, true);
  EXPECT_EQ(keys(recorded), (std::vector<std::string>{"profile", "committed", "visible"}));
  EXPECT_EQ(recorded["committed"], committed);
  EXPECT_EQ(recorded["visible"], visible);
}

TEST(ResearchWindow, RecordAndStableDigest) {
  const Json rows = candles(1000);
  // The second argument is the number of warm-up bars. With 250 of 1000, bars 0 to 249 warm up and
  // the tested part is 750 bars, from index 250 to 999, both ends included.
  const Json window = research_window(rows, 250);
  EXPECT_EQ(keys(window), (std::vector<std::string>{"profile", "warmupBars", "testedBars", "start", "lastBarTime",
                                                    "accountAtStart", "ruleEdgesAtStart", "warmup"}));
  EXPECT_EQ(window["warmupBars"], 250);
  EXPECT_EQ(window["testedBars"], 750);
  EXPECT_EQ(window["start"], rows[250]["time"]);
  EXPECT_EQ(window["lastBarTime"], rows[999]["time"]);
  // Pinned: Python's hashlib over json.dumps(sort_keys, compact separators, ASCII escapes).
  EXPECT_EQ(digest(window), "754c87dfabb97a60ebf1b431e66592fa7fd0c94eb2fed28e3d75d7a06f8b056e");

  Json moved = rows;
  // Moving the last bar's time by one is enough to change the digest, as it enters through
  // lastBarTime.
  moved[999]["time"] = rows[999]["time"].get<std::int64_t>() + 1;
  EXPECT_NE(digest(research_window(moved, 250)), digest(window));
  // One more warm-up bar alters warmupBars, testedBars (749) and start, although the candles are
  // the same.
  EXPECT_NE(digest(research_window(rows, 251)), digest(window));
}

TEST(BarLoopHead, ResearchWarmupNeedsCausalV2UnderNextOpen) {
  struct Case {
    const char* header;
    const char* model;
    bool refused;
  };
  // The first case is the accepted one, and each of the others changes a single thing, the model
  // or the language version, so either condition alone must lead to the refusal.
  const Case cases[] = {
      {"script(name='R', kind=strategy, version=2)", "next_open", false},
      {"script(name='R', kind=strategy, version=2)", "same_close", true},
      {"script(name='R', kind=strategy, version=1)", "next_open", true},
  };
  for (const Case& c : cases) {
    const oxle::OxleProgram program = oxle::parse_oxle(std::string(c.header) + "\nbar:\nm = close\n");
    const BacktestConfig cfg = config_with(Json{{"execution_model", c.model}});
    // The helper gives back the error's text, or "<no refusal>" when nothing is thrown, so
    // accepted and refused cases share one comparison.
    const std::string got = refusal<oxle::OxleError>([&] { check_research_warmup(program, cfg); });
    EXPECT_EQ(got, c.refused ? "Research warmup requires causal Oxle V2 and next_open historical execution."
                             : "<no refusal>")
        << c.header << " " << c.model;
  }
}

// A print is refused only when its exchange time is earlier than the last fill seen: 4999 against
// 5000 fails, an equal 5000 passes. With -1 as the last fill, even a print at time 0 is fresh.
TEST(BarLoopHead, ObservationFreshnessIsStrict) {
  const auto check = [](std::int64_t exchange_time, std::int64_t last_fill_seen) {
    return refusal<oxle::OxleError>(
        [&] { check_observation_fresh(Json{{"exchangeTime", exchange_time}}, last_fill_seen); });
  };
  EXPECT_EQ(check(0, -1), "<no refusal>");
  EXPECT_EQ(check(5000, 5000), "<no refusal>");
  EXPECT_EQ(check(4999, 5000),
            "Recorded print predates an accepted fill availability; explicit resynchronization required.");
}

TEST(ScriptRevision, FirstTruthyKeyAsPositiveWholeNumber) {
  struct Case {
    Json payload;
    std::optional<std::int64_t> revision;
  };
  // A zero is falsy, so the search goes on to the next key and finds "7". Any other value ends the
  // search even if it is unusable: "abc" and -2 give no revision. Numbers are cut to whole ones,
  // 4.9 to 4, but text must be a whole number already, apart from spaces around it, so "1.5" gives
  // none and " 12 " gives 12.
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {Json{{"scriptRevision", 0}, {"script_revision", "7"}}, 7},
      {Json{{"scriptRevision", 3}, {"script_revision", 9}}, 3},
      {Json{{"scriptVersion", 4.9}}, 4},
      {Json{{"scriptRevision", "abc"}}, std::nullopt},
      {Json{{"scriptRevision", -2}}, std::nullopt},
      {Json{{"script_version", 0}}, std::nullopt},
      {Json{{"scriptRevision", " 12 "}}, 12},
      {Json{{"scriptRevision", "1.5"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(script_revision(c.payload), c.revision) << c.payload.dump();
}

}  // namespace
}  // namespace vexlo::backtest::oxle_driver::testing

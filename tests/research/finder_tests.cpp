// Finder preparation over saved candles in a temporary data folder: the
// market and candidate bounds, the candidates, the rows each snapshot keeps,
// and a second preparation that changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "experiment_fixtures.h"
#include "market/candle_store.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "research/experiments/finder.h"

namespace vexlo::research::experiment_testing {
namespace {

// Whole text of the refusal, since refusal() results are compared for equality; a reworded message
// fails the test even when the limit still holds.
constexpr const char* TOO_MANY_SIMULATIONS =
    "Research exceeds 512 simulations or 250000 evaluated bars; narrow the experiment.";

// Googletest builds a new fixture object for each test, so candles saved by one test are not there
// for the next and every test has to save or inject its own history.
class FinderPreparation : public ::testing::Test {
 protected:
  ExperimentFixture f;
  // Must stay declared after `f`: members initialise in declaration order and this one reads
  // f.root.
  fs::path data = f.root.path() / "data";

  // Files the rows under bybit and no other exchange, so a test that names okx or bitget has to
  // pass a loader instead.
  void save(const std::string& symbol, const Json& rows, const std::string& bar = "1H") const {
    market::CandleStore(data).import_candles("bybit", symbol, bar, rows);
  }

  // Builds a raw request of one market and two candidates, then lays the changes over it.
  // `finder_changes` go inside the finder object and `changes` at the top level. The merge is one
  // level deep: a changed key replaces its whole value, so a new strategy without code really has
  // none. Keys can be added or replaced but not removed, and a null is stored as null.
  static Json body(Json finder_changes = Json::object(), Json changes = Json::object()) {
    Json finder{{"exchanges", Json::array({"bybit"})},
                {"symbols", Json::array({"BTCUSDT"})},
                {"bars", Json::array({"1H"})},
                {"strategy", Json{{"type", "oxle_v1"}, {"code", SCRIPT}}},
                {"paramRanges", Json{{"n", Json::array({1, 2})}}}};
    for (auto it = finder_changes.begin(); it != finder_changes.end(); ++it) finder[it.key()] = *it;
    Json out{{"name", "Finder study"}, {"finder", finder}, {"chronology", chronology("split", 20, 10, 10)}};
    for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = *it;
    return out;
  }

  // As the route hands it over: the validated body.
  Json prepare(const Json& raw) { return prepare_finder(*f.store, data, prepare_finder_request().complete(raw)); }
  // Same validated path, with an injected loader in place of the data folder, so a test can count
  // reads or shape single rows.
  Json prepare(const Json& raw, const FinderHistory& history) {
    return prepare_finder(*f.store, history, prepare_finder_request().complete(raw));
  }

  // The snapshot file as stored: its canonical envelope.
  Json stored(const Json& id) const {
    // Read straight from disk because the tests need the candle rows themselves, which are
    // compared field by field. If the file is absent, the parse of an empty stream throws and the
    // test fails there.
    std::ifstream in(f.contexts / (id.get<std::string>() + ".json"));
    return Json::parse(in);
  }
  // Goes through a new ContextStore on the same folder, so the metadata comes from what was
  // written and not from an object the preparation left in memory.
  Json snapshot(const Json& id) const {
    return oxle::ContextStore(f.contexts).context_metadata(id.get<std::string>());
  }
};

// Every market gets the same seeded walk; counts the markets read.
struct CountingHistory {
  int reads = 0;
  Json rows = candles(60);
  // The returned function keeps a pointer to this object, which must outlive it. Rows are copied
  // at each call, so edits made to `rows` before the preparation runs are seen. The exchange,
  // symbol, bar and both range ends are ignored, which makes it unfit for testing a start or end.
  FinderHistory loader() {
    return [this](const std::string&, const std::string&, const std::string&, std::optional<std::int64_t>,
                  std::optional<std::int64_t>) {
      ++reads;
      return rows.get<std::vector<Json>>();
    };
  }
};

// Follows one definition the whole way: saved candles are frozen into snapshots, the snapshots are
// checked through their ids, and the definition is then given unchanged to the experiment store.
TEST_F(FinderPreparation, DefinitionFromSavedCandlesSubmitsAsAnExperiment) {
  save("BTCUSDT", candles(60, 11));
  save("ETHUSDT", candles(60, 23));
  // A declared input at the strategy's top level wins over the same one in `inputs`.
  const Json strategy{{"type", "oxle_v1"}, {"code", SCRIPT}, {"len", 3}, {"inputs", Json{{"len", 2}, {"n", 1}}}};
  const Json prepared = prepare(body(Json{{"symbols", Json::array({"BTCUSDT", "ETHUSDT"})}, {"strategy", strategy}},
                                     Json{{"stresses", Json::array({Json::object()})}, {"seed", 7}}));

  const Json& definition = prepared["definition"];
  EXPECT_EQ(definition["name"], "Finder study");
  EXPECT_EQ(definition["strategy"]["inputs"], (Json{{"len", 3}, {"n", 1}}));
  EXPECT_EQ(definition["strategy"]["code"], SCRIPT);
  EXPECT_EQ(definition["strategy"]["libraries"], Json::object());
  EXPECT_EQ(definition["strategy"]["streamContextRefs"], Json::object());
  EXPECT_EQ(definition["candidates"], Json::parse(R"([{"n": 1}, {"n": 2}])"));
  // Checked apart from the equality above because the JSON library treats 1 and 1.0 as equal, so a
  // float candidate would pass that comparison.
  EXPECT_TRUE(definition["candidates"][0]["n"].is_number_integer());
  EXPECT_EQ(definition["config"], Json::object());
  EXPECT_EQ(definition["seed"], 7);
  EXPECT_EQ(definition["bootstrapSamples"], 200);
  // An assertion that ends the test, since the loop below indexes both references.
  ASSERT_EQ(definition["datasetRefs"].size(), 2u);
  // One split fold per market: two candidates, validation, test and one stress.
  EXPECT_EQ(prepared["plannedTasks"], 2 * (2 + 2 + 1));
  ASSERT_EQ(prepared["markets"].size(), 2u);

  // Markets in order; each snapshot is the market's final hourly candles.
  const char* symbols[] = {"BTCUSDT", "ETHUSDT"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json meta = snapshot(definition["datasetRefs"][i]);
    EXPECT_EQ(meta["symbol"], symbols[i]);
    EXPECT_EQ(meta["exchange"], "bybit");
    EXPECT_EQ(meta["market"], "futures");
    EXPECT_EQ(meta["timeframeMs"], HOUR_MS);
  }
  const Json evidence = f.store->source_evidence(definition["datasetRefs"]);
  EXPECT_EQ(evidence.size(), 2u);

  // Creating from the untouched definition shows that preparation left out nothing the store
  // requires. Its receipt must also count the same 10 tasks.
  const Json receipt = f.store->create(OWNER, uuid(1), uuid(2), definition);
  EXPECT_EQ(f.store->read(OWNER, uuid(1))["status"], "ready");
  EXPECT_EQ(receipt["plannedTasks"], prepared["plannedTasks"]);
}

TEST_F(FinderPreparation, MarketAndCandidateBoundsComeBeforeAnyHistory) {
  const Json three = Json::array({"bybit", "okx", "bitget"});
  // Three symbols, which become nine markets once crossed with three exchanges and the one default
  // bar.
  const Json nine_symbols = Json::array({"A", "B", "C"});
  // Both ends of a from/to range count, so 1 to 64 gives 64 candidates and the next range gives
  // 65.
  const Json sixty_four{{"n", Json{{"from", 1}, {"to", 64}}}};
  const Json sixty_five{{"n", Json{{"from", 1}, {"to", 65}}}};
  struct Case {
    const char* name;
    Json finder;
    std::string refusal;
    // Loader calls expected by the time of the refusal; 0 shows that the bound was applied before
    // any history was loaded.
    int reads;
  };
  const Case cases[] = {
      {"nine markets", Json{{"exchanges", three}, {"symbols", nine_symbols}}, std::string(FINDER_MARKETS), 0},
      {"no symbols", Json{{"symbols", Json::array()}}, std::string(FINDER_MARKETS), 0},
      {"no bars", Json{{"bars", Json::array()}}, std::string(FINDER_MARKETS), 0},
      {"65 candidates", Json{{"paramRanges", sixty_five}}, std::string(FINDER_CANDIDATES), 0},
      {"config ranges beside valid param ranges",
       Json{{"configRanges", Json{{"commissionPct", Json::array({0.05, 0.1})}}}}, std::string(FINDER_CONFIG_RANGES),
       0},
      // Eight markets and 64 candidates pass these bounds: what stops them is the
      // freeze's own simulation count (8 x (64 + 2) tasks), after every market was read.
      {"eight markets of 64 candidates",
       Json{{"exchanges", Json::array({"bybit", "okx"})},
            {"symbols", Json::array({"A", "B", "C", "D"})},
            {"paramRanges", sixty_four}},
       TOO_MANY_SIMULATIONS, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case, so reads from an earlier case cannot add to this one.
    CountingHistory history;
    EXPECT_EQ(refusal([&] { prepare(body(c.finder), history.loader()); }), c.refusal);
    EXPECT_EQ(history.reads, c.reads);
  }

  // Fewer candidates over the same eight markets freeze.
  CountingHistory history;
  // With 60 candidates the count is 8 x (60 + 2) = 496, within the 512 simulations, while 64
  // candidates gave 8 x 66 = 528.
  const Json prepared = prepare(body(Json{{"exchanges", Json::array({"bybit", "okx"})},
                                          {"symbols", Json::array({"A", "B", "C", "D"})},
                                          {"paramRanges", Json{{"n", Json{{"from", 1}, {"to", 60}}}}}}),
                                history.loader());
  EXPECT_EQ(prepared["definition"]["datasetRefs"].size(), 8u);
  EXPECT_EQ(prepared["definition"]["candidates"].size(), 60u);
  EXPECT_EQ(prepared["plannedTasks"], 8 * (60 + 2));
}

TEST_F(FinderPreparation, CandidatesOverTheRanges) {
  save("BTCUSDT", candles(60));
  // No ranges: exactly one candidate, the empty object.
  Json finder = body()["finder"];
  // Erased by hand because body() can replace a key but has no way to drop one.
  finder.erase("paramRanges");
  Json raw = body();
  raw["finder"] = finder;
  EXPECT_EQ(prepare(raw)["definition"]["candidates"], Json::parse("[{}]"));

  // An "int" input's integral values become integers; the last name varies fastest.
  const Json prepared =
      prepare(body(Json{{"paramRanges", Json{{"len", Json::array({2, 3})}, {"n", Json{{"from", 5}, {"to", 7}}}}}}));
  const Json& candidates = prepared["definition"]["candidates"];
  ASSERT_EQ(candidates.size(), 6u);
  const int expected[][2] = {{2, 5}, {2, 6}, {2, 7}, {3, 5}, {3, 6}, {3, 7}};
  // Each row of `expected` is {len, n}: len stays at 2 while n runs through 5, 6 and 7, then moves
  // to 3.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(candidates[i]["n"].is_number_integer());
    EXPECT_TRUE(candidates[i]["len"].is_number_integer());
    EXPECT_EQ(candidates[i]["len"], expected[i][0]);
    EXPECT_EQ(candidates[i]["n"], expected[i][1]);
  }

  // A fraction stays one, so the input check of the freeze refuses it.
  EXPECT_EQ(refusal<oxle::OxleError>([&] { prepare(body(Json{{"paramRanges", Json{{"n", Json::array({1.5})}}}})); }),
            "n must be an integer.");
}

TEST_F(FinderPreparation, RowsPerMarketAndTheInclusiveRange) {
  // One candle more than a market may hold, so the same saved history is refused without a range
  // and accepted once the range cuts off its last row.
  save("BTCUSDT", candles(20001));
  EXPECT_EQ(refusal([&] { prepare(body()); }), FINDER_ROWS);
  // Both ends inclusive: the 20,000th candle's own time keeps it.
  const std::int64_t last = FIRST_CANDLE_MS + 19999 * HOUR_MS;
  // `last` is the first candle's time plus 19,999 hours, which is the time of candle 20,000. An
  // exclusive end would leave 19,999 rows.
  const Json prepared = prepare(body(Json{{"start", FIRST_CANDLE_MS}, {"end", last}}));
  const Json meta = snapshot(prepared["definition"]["datasetRefs"][0]);
  EXPECT_EQ(meta["rowCount"], 20000);
  // The snapshot's end is the close of its last candle, one hour after that candle's own time.
  EXPECT_EQ(meta["end"], last + HOUR_MS);
}

TEST_F(FinderPreparation, OnlyATrailingFormingRowIsDropped) {
  CountingHistory history;
  history.rows.back()["final"] = false;
  // Gives one row its own availableAt, to show below that the field reaches the stored snapshot
  // unchanged.
  history.rows[10]["availableAt"] = history.rows[10]["time"].get<std::int64_t>() + HOUR_MS;
  const Json prepared = prepare(body(), history.loader());
  const Json id = prepared["definition"]["datasetRefs"][0];
  const Json dataset = stored(id);
  // Of the 60 rows only the last was marked as forming, so 59 remain; the size is asserted before
  // row 10 is read.
  ASSERT_EQ(dataset["candles"].size(), 59u);
  EXPECT_EQ(dataset["candles"][10]["availableAt"], history.rows[10]["availableAt"]);
  for (const Json& candle : dataset["candles"]) EXPECT_EQ(candle["final"], true);

  // A forming row elsewhere stays, and the freeze refuses the dataset.
  CountingHistory middle;
  middle.rows[30]["final"] = false;
  EXPECT_EQ(refusal([&] { prepare(body(), middle.loader()); }),
            "Research needs 6–20000 completed candles per dataset.");
}

TEST_F(FinderPreparation, ASecondPreparationImportsTheSameSnapshotsAndNoSecondEvidence) {
  save("BTCUSDT", candles(60, 11));
  save("ETHUSDT", candles(60, 23));
  const Json raw = body(Json{{"symbols", Json::array({"BTCUSDT", "ETHUSDT"})}});
  const Json first = prepare(raw);
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(f.contexts)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  };
  const std::size_t stored = files();
  const Json second = prepare(raw);
  // Equality of the whole result covers the dataset references too, so the second run must arrive
  // at the same snapshot ids.
  EXPECT_EQ(second, first);
  EXPECT_EQ(files(), stored);
  // One evidence row per market after two preparations; a repeated insert would make it four.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM dataset_evidence"), 2);
}

TEST_F(FinderPreparation, StrategyWithoutCodeIsRefused) {
  save("BTCUSDT", candles(60));
  // The replacement strategy carries no code, and the null takes the place of the default range on
  // `n`.
  EXPECT_EQ(refusal([&] { prepare(body(Json{{"strategy", Json{{"type", "ema_cross"}}}, {"paramRanges", nullptr}})); }),
            FINDER_NEEDS_CODE);
}

TEST(PrepareFinderRequest, StrictFieldsAndTheSweepModelsOwnRules) {
  // Mixed case and padded spaces are there to be normalised, and the missing strategy type to be
  // filled in.
  const Json finder{{"exchanges", Json::array({"ByBit"})},
                    {"symbols", Json::array({" BTCUSDT "})},
                    {"strategy", Json{{"code", SCRIPT}}}};
  const Json chrono = chronology("split", 20, 10, 10);
  const Json complete =
      prepare_finder_request().complete(Json{{"name", "N"}, {"finder", finder}, {"chronology", chrono}});
  // The sweep model normalises its own part; the rest takes its defaults.
  EXPECT_EQ(complete["finder"]["exchanges"], Json::array({"bybit"}));
  EXPECT_EQ(complete["finder"]["symbols"], Json::array({"BTCUSDT"}));
  EXPECT_EQ(complete["finder"]["strategy"]["type"], "oxle_v1");
  EXPECT_EQ(complete["stresses"], Json::array());
  EXPECT_EQ(complete["bootstrapSamples"], 200);
  EXPECT_EQ(complete["seed"], 1);
  // Completing an already complete body changes nothing, so normalising and filling defaults can
  // be repeated without drift.
  EXPECT_EQ(prepare_finder_request().complete(complete), complete);

  // Returns the path of the first validation error after replacing one top-level key. If nothing
  // is thrown it returns a marker that matches no field path, so wrongly accepted input shows up
  // as a plain mismatch.
  const auto refused = [&](Json change) {
    Json raw{{"name", "N"}, {"finder", finder}, {"chronology", chrono}};
    for (auto it = change.begin(); it != change.end(); ++it) raw[it.key()] = *it;
    try {
      prepare_finder_request().complete(raw);
    } catch (const foundation::RequestValidationError& e) {
      return e.errors().front().path;
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(refused(Json{{"extra", 1}}), "extra");
  EXPECT_EQ(refused(Json{{"name", ""}}), "name");
  EXPECT_EQ(refused(Json{{"name", std::string(129, 'x')}}), "name");
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer can hold.
  EXPECT_EQ(refused(Json{{"seed", 4294967296LL}}), "seed");
  EXPECT_EQ(refused(Json{{"bootstrapSamples", 2001}}), "bootstrapSamples");
  EXPECT_EQ(refused(Json{{"bootstrapSamples", 2.0}}), "bootstrapSamples");
  EXPECT_EQ(refused(Json{{"stresses", Json(std::vector<Json>(9, Json::object()))}}), "stresses");
  // Only the start of the path is compared, as the error may name a field inside the chronology.
  EXPECT_EQ(refused(Json{{"chronology", Json{{"trainBars", 20}}}}).rfind("chronology", 0), 0u);
  // An error inside the sweep part is reported with the `finder.` prefix, so the path is relative
  // to the whole request.
  EXPECT_EQ(refused(Json{{"finder", Json{{"strategy", Json{{"code", SCRIPT}}}, {"start", "soon"}}}}), "finder.start");
}

}  // namespace
}  // namespace vexlo::research::experiment_testing

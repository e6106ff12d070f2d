// The experiment store: bar codes, the effective configuration, freezing and
// its refusals, idempotent creates and the store's lifetime bound, the
// transition table, finishes and checkpoints under epochs, recovery, and the
// provider-original evidence of prepared datasets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "experiment_fixtures.h"
#include "oxle/engine_identity.h"
#include "research/experiments/store.h"

namespace vexlo::research::experiment_testing {
namespace {

// Stands for a call that went through without refusing. The tests here compare the text that
// refusal() hands back, so this marker lets a success be asserted, or a refusal of unspecified
// wording, in the same form as an exact message.
constexpr std::string_view NO_REFUSAL = "<no refusal>";

// The largest unit that divides the interval exactly names it: 24 hours become "1D", but 36 hours
// stay "36H" because they are not whole days, and 90 minutes stay "90m" because they are not whole
// hours.
TEST(ExperimentBarName, WholeUnitsAndMinuteAlignment) {
  struct Case {
    std::int64_t ms;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{2 * HOUR_MS, "2H"},
                                         {90 * 60000, "90m"},
                                         {7 * 86400000LL, "7D"},
                                         {60000, "1m"},
                                         {36 * HOUR_MS, "36H"},
                                         {24 * HOUR_MS, "1D"}}) {
    EXPECT_EQ(bar_name(c.ms), c.expected) << c.ms;
  }
  // 90000 ms is a minute and a half, so it has no whole-minute name. Zero and -60000 divide evenly
  // by a minute and still have to be refused, so a remainder check alone would not be enough.
  for (const std::int64_t ms : {std::int64_t{90000}, std::int64_t{1}, std::int64_t{0}, std::int64_t{-60000}}) {
    EXPECT_EQ(refusal([&] { bar_name(ms); }), "Research requires minute-aligned chart intervals.") << ms;
  }
}

Json dataset() {
  return Json{{"exchange", "bybit"},
              {"symbol", "BTCUSDT"},
              {"market", "futures"},
              {"timeframeMs", HOUR_MS},
              {"candles", candles(10)}};
}
Json strategy() {
  return Json{{"code", SCRIPT},
              {"inputs", Json::object()},
              {"libraries", Json::object()},
              {"streamContextRefs", Json::object()}};
}

// One request yields two forms of the same settings: the runner form keeps the request's camelCase
// keys, the broker form uses snake_case. An execution model left out of the request is filled in
// as next_open in both.
TEST(ExperimentEffectiveConfig, RunnerAndBrokerForms) {
  const EffectiveConfig c = effective_config(
      Json{{"commissionPct", 0.1}, {"slippagePct", 0.02}, {"initialCapital", 5000}}, strategy(), dataset());
  EXPECT_EQ(c.runner["commissionPct"], 0.1);
  EXPECT_EQ(c.runner["executionModel"], "next_open");
  EXPECT_EQ(c.runner["initialCapital"].get<double>(), 5000.0);
  // A setting the request did not give is left out of the runner form rather than written with a
  // default or null.
  EXPECT_FALSE(c.runner.contains("commissionCashPerOrder"));
  EXPECT_EQ(c.broker["commission_pct"], 0.1);
  EXPECT_EQ(c.broker["slippage_pct"], 0.02);
  EXPECT_EQ(c.broker["execution_model"], "next_open");
  // next_open given explicitly is the same configuration.
  EXPECT_EQ(effective_config(Json{{"executionModel", "next_open"}}, strategy(), dataset()).runner,
            effective_config(Json::object(), strategy(), dataset()).runner);
}

// A null executionModel is refused just like same_close; it does not count as leaving the key out.
// Unsupported keys are reported together in alphabetical order, so symbol and alpha come back as
// "alpha, symbol", while the supported commissionPct beside them is not named.
TEST(ExperimentEffectiveConfig, Refusals) {
  struct Case {
    Json config;
    std::string message;
  };
  const std::string same_close = "Research selection uses next_open; same_close compatibility execution is excluded.";
  for (const Case& c : std::vector<Case>{
           {Json{{"market", "spot"}}, "Unsupported research configuration: market"},
           {Json{{"symbol", "X"}, {"alpha", 1}, {"commissionPct", 0.1}},
            "Unsupported research configuration: alpha, symbol"},
           {Json{{"executionModel", nullptr}}, same_close},
           {Json{{"executionModel", "same_close"}}, same_close},
       }) {
    EXPECT_EQ(refusal([&] { effective_config(c.config, strategy(), dataset()); }), c.message) << c.config.dump();
  }
  // The request model's own validation propagates.
  EXPECT_NE(refusal([&] { effective_config(Json{{"commissionPct", "a lot"}}, strategy(), dataset()); }), NO_REFUSAL);
}

// Freezes straight against the fixture's context directory without going through the store, so
// these tests see the definition and its refusals apart from operation ids, owners and retention.
class ExperimentFreezing : public ::testing::Test {
 protected:
  std::string freeze_refusal(const Json& spec) {
    return refusal([&] { freeze_definition(spec, f.contexts); });
  }
  ExperimentFixture f;
};

TEST_F(ExperimentFreezing, DefinitionOfATwoCandidateSplit) {
  const std::string id = f.import(candles(60));
  // The chronology arguments are train, validation, test and warm-up bars. The single stress entry
  // adds one more simulation to the plan.
  Json spec = ExperimentFixture::spec(Json::array({id}), Json{{"stresses", Json::array({Json{{"feeMultiplier", 3.0}}})},
                                                              {"chronology", chronology("split", 20, 10, 10, 5)}});
  const Json d = freeze_definition(spec, f.contexts);
  EXPECT_EQ(d["profile"], "oxle-research-experiment-1");
  EXPECT_EQ(d["schemaVersion"], 1);
  // The digest covers the completed spec held in the definition, not the spec as passed in, so
  // defaults filled in during freezing are part of what is hashed.
  EXPECT_EQ(d["definitionSha256"], digest(d["spec"]));
  EXPECT_EQ(d["spec"]["score"], "totalPnlPct");  // the complete form
  // Two candidates on the training span, then one validation and one test run, then one stressed
  // run: 5 tasks.
  EXPECT_EQ(d["plannedTasks"], 2 + 2 + 1);
  // train [0,20) x 2, validation [20,30) from 15, test [30,40) from 25, once more stressed.
  EXPECT_EQ(d["maximumEvaluatedBars"], 20 * 2 + 15 + 15 + 15);
  EXPECT_EQ(d["engine"], oxle::engine_identity());
  EXPECT_EQ(d["contextCount"], 0);
  const Json& m = d["markets"][0];
  EXPECT_EQ(m["index"], 0);
  EXPECT_EQ(m["snapshotId"], id);
  EXPECT_EQ(m["bar"], "1H");
  EXPECT_EQ(m["market"], "futures");
  EXPECT_EQ(m["config"]["executionModel"], "next_open");
  EXPECT_TRUE(m["brokerConfig"].contains("commission_pct"));
  EXPECT_EQ(m["plan"]["windows"].size(), 1u);
  // The split uses 20 + 10 + 10 = 40 of the 60 candles. The 20 left at the end are reported rather
  // than silently dropped or added to a partition.
  EXPECT_EQ(m["plan"]["unusedTailBars"], 20);
  // No evidence was passed to the freeze, so the market entry says so explicitly with a reason.
  // The absence of provider bounds is not an error.
  EXPECT_EQ(m["sourceEvidence"]["status"], "unknown");
  EXPECT_EQ(m["sourceEvidence"]["reason"],
            "Context snapshot has no recorded provider-original bounds; no correction provenance was inferred.");
}

TEST_F(ExperimentFreezing, Refusals) {
  const std::string good = f.import(candles(60));
  const std::string five = f.import(candles(5), "FIVE");
  Json forming_rows = candles(60);
  // One unfinished candle at the end is enough to refuse the dataset, although the 59 before it
  // are far more than the minimum of 6.
  forming_rows[59]["final"] = false;
  const std::string forming = f.import(forming_rows, "FORMING");
  const std::string gap = f.import(candles(60, 11, 30), "GAP");
  const Json refs = Json::array({good});
  const std::string dataset_bound = "Research needs 6–20000 completed candles per dataset.";
  const std::string causal = "Experiments require a causal Oxle V2 strategy.";
  // A second fault, paired below with broken datasets. If the configuration were looked at first,
  // those cases would report the unsupported market key instead of the dataset message, so the
  // pairing pins the order of the checks.
  const Json bad_config{{"config", Json{{"market", "spot"}}}};
  struct Case {
    std::string name;
    Json spec;
    std::string message;
  };
  // Each case must produce exactly its own message. In the validation warm-up case the 40 training
  // bars are enough for len 30, so the training check passes, but validation has only 10 bars plus
  // 5 of warm-up, 15 in total. The retry after the loop raises warm-up to 20, which gives 30 bars
  // and is accepted.
  const std::vector<Case> cases{
      {"duplicate datasets", ExperimentFixture::spec(Json::array({good, good})),
       "Duplicate research datasets are not allowed."},
      {"duplicate candidates",
       ExperimentFixture::spec(refs, Json{{"candidates", Json::array({Json{{"n", 1}}, Json{{"n", 1}}})}}),
       "Duplicate candidate inputs are not allowed."},
      {"indicator",
       ExperimentFixture::spec(refs, Json{{"strategy", Json{{"code",
                                                             "script(name='I', version=2)\nbar:\n"
                                                             "a = sma(close, 2)\ndraw(type=line, series=a)\n"}}}}),
       causal},
      {"version 1",
       ExperimentFixture::spec(refs, Json{{"strategy", Json{{"code",
                                                             "script(name='S', kind=strategy, version=1)\n"
                                                             "bar:\ntrade(when=close > open, enter=long)\n"}}}}),
       causal},
      // Dataset refusals come before any configuration is built.
      {"five candles", ExperimentFixture::spec(Json::array({five}), bad_config), dataset_bound},
      {"forming candle", ExperimentFixture::spec(Json::array({forming}), bad_config), dataset_bound},
      {"missing interval", ExperimentFixture::spec(Json::array({gap}), bad_config),
       "Repair dataset gaps before freezing a research experiment."},
      {"train warm-up", ExperimentFixture::spec(refs, Json{{"candidates", Json::array({Json{{"len", 30}}})}}),
       "Insufficient warmup for train partition; increase history or warmupBars."},
      {"validation warm-up",
       ExperimentFixture::spec(refs, Json{{"candidates", Json::array({Json{{"len", 30}}})},
                                          {"chronology", chronology("split", 40, 10, 10, 5)}}),
       "Insufficient warmup for validation partition; increase history or warmupBars."},
      {"unknown input", ExperimentFixture::spec(refs, Json{{"candidates", Json::array({Json{{"nope", 1}}})}}),
       "Unknown Oxle input: nope"},
      {"unsupported config", ExperimentFixture::spec(refs, Json{{"config", Json{{"market", "spot"}}}}),
       "Unsupported research configuration: market"},
  };
  for (const Case& c : cases) EXPECT_EQ(freeze_refusal(c.spec), c.message) << c.name;
  // Warm-up bars before the validation span cure its refusal.
  EXPECT_EQ(freeze_refusal(ExperimentFixture::spec(refs, Json{{"candidates", Json::array({Json{{"len", 30}}})},
                                                              {"chronology", chronology("split", 40, 10, 10, 20)}})),
            NO_REFUSAL);
}

// 512 simulations: 16 rolling folds over two datasets of 30 candidates each
// (30 + 2 per fold); one more dataset fold of 27-task folds passes it.
TEST_F(ExperimentFreezing, SimulationAndBarBoundsAtAndPastTheLimit) {
  const std::string bound = "Research exceeds 512 simulations or 250000 evaluated bars; narrow the experiment.";
  // Gives every candidate a different n, because duplicate candidate inputs would be refused
  // before the size limits could be tested.
  const auto candidate_list = [](int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(Json{{"n", i}});
    return out;
  };
  // Rolling 2/2/2 with step 4 over 34 candles: 8 folds.
  const std::string a = f.import(candles(34, 1), "A");
  const std::string b = f.import(candles(34, 2), "B");
  // Windows of 6 bars start at 0, 4 and 8, and the last one ends exactly at bar 14.
  const std::string c = f.import(candles(14, 3), "C");  // 3 folds
  const Json rolling = chronology("rolling", 2, 2, 2);
  // 2 datasets x 8 folds x (30 training runs + validation + test) = 512, which is accepted, so the
  // limit is inclusive. With spans of two bars the evaluated bars stay far below 250000, and only
  // the simulation count can decide here.
  const Json at = freeze_definition(
      ExperimentFixture::spec(Json::array({a, b}), Json{{"candidates", candidate_list(30)}, {"chronology", rolling}}),
      f.contexts);
  EXPECT_EQ(at["plannedTasks"], 512);
  // 27-task folds over 8 + 8 + 3 folds: 513.
  EXPECT_EQ(freeze_refusal(ExperimentFixture::spec(Json::array({a, b, c}),
                                                   Json{{"candidates", candidate_list(25)}, {"chronology", rolling}})),
            bound);

  // 250000 evaluated bars: 16 candidates over a 15624-bar training span plus 8 + 8 holdout bars.
  const std::string big = f.import(candles(15641, 4), "BIG");
  // Here the bar count decides: 16 candidates plus validation and test are only 18 simulations,
  // while 16 x 15624 = 249984 training bars and 8 + 8 more make exactly 250000.
  const Json split_at = chronology("split", 15624, 8, 8);
  const Json frozen = freeze_definition(
      ExperimentFixture::spec(Json::array({big}), Json{{"candidates", candidate_list(16)}, {"chronology", split_at}}),
      f.contexts);
  EXPECT_EQ(frozen["maximumEvaluatedBars"], 250000);
  // One more test bar makes 250001. The dataset holds 15641 = 15624 + 8 + 9 candles, so this split
  // still fits and the refusal comes from the bound, not from a lack of data.
  EXPECT_EQ(freeze_refusal(ExperimentFixture::spec(
                Json::array({big}),
                Json{{"candidates", candidate_list(16)}, {"chronology", chronology("split", 15624, 8, 9)}})),
            bound);
}

// Runs the store's commands against one imported dataset of 60 candles. The tests vary the owner,
// experiment id and operation id, which the store treats as separate identities.
class ExperimentCommands : public ::testing::Test {
 protected:
  void SetUp() override { dataset_ = f.import(candles(60)); }
  Json spec(Json changes = Json::object()) const { return ExperimentFixture::spec(Json::array({dataset_}), changes); }
  // Operation 0 means "derive one": experiment n then gets operation 1000 + n, so plain calls
  // never share an operation id. Tests of retries and scoping pass or rebuild the operation id
  // themselves.
  Json create(int n, const std::string& owner = OWNER, int operation = 0) {
    return f.store->create(owner, uuid(n), uuid(operation ? operation : 1000 + n), spec());
  }

  ExperimentFixture f;
  std::string dataset_;
};

// A new experiment is ready at epoch 0, with no error and no progress. The 4 planned tasks are two
// training runs, one validation and one test, since this spec has no stresses.
TEST_F(ExperimentCommands, CreateReceiptAndRecord) {
  const Json receipt = create(1);
  EXPECT_EQ(receipt["id"], uuid(1));
  EXPECT_EQ(receipt["status"], "ready");
  EXPECT_EQ(receipt["plannedTasks"], 4);
  const Json record = f.store->read(OWNER, uuid(1));
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["epoch"], 0);
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_EQ(record["definition"]["definitionSha256"], receipt["definitionSha256"]);
  EXPECT_EQ(record["completedTasks"], 0);
  EXPECT_EQ(record["skippedTasks"], 0);
  EXPECT_EQ(record["plannedTasks"], 4);
  // Another owner sees nothing of it.
  EXPECT_EQ(refusal([&] { f.store->read("owner-b", uuid(1)); }), "Research experiment unavailable.");
  EXPECT_EQ(refusal([&] { f.store->read(OWNER, uuid(2)); }), "Research experiment unavailable.");
}

// Only the lower-case, hyphenated string form is accepted. Upper-case digits, missing hyphens, a
// number and null are refused alike for the experiment id, for the operation id and on reading, so
// one identity cannot be stored under two spellings.
TEST_F(ExperimentCommands, IdentifiersMustBeCanonicalUuids) {
  const std::string upper = "00000000-0000-4000-8000-00000000000A";
  for (const Json& bad : {Json(upper), Json("00000000000040008000000000000001"), Json(7), Json(nullptr)}) {
    EXPECT_EQ(refusal([&] { f.store->create(OWNER, bad, uuid(9), spec()); }), "A canonical UUID is required.");
    EXPECT_EQ(refusal([&] { f.store->create(OWNER, uuid(9), bad, spec()); }), "A canonical UUID is required.");
    EXPECT_EQ(refusal([&] { f.store->read(OWNER, bad); }), "A canonical UUID is required.");
  }
}

TEST_F(ExperimentCommands, RetriedCreateReturnsTheFirstReceiptWithoutFreezingAgain) {
  // Stored under operation 1001, the default for experiment 1; the calls below repeat that id by
  // hand.
  const Json first = create(1);
  // The snapshot is gone: a second freezing would fail. The store is full too.
  for (int n = 2; n <= MAX_EXPERIMENTS; ++n) create(n);
  // With the snapshot deleted, a retry can succeed only if the earlier receipt is found before
  // freezing, and with the store full, only if it is found before the retention check.
  fs::remove(f.contexts / (dataset_ + ".json"));
  EXPECT_EQ(f.store->create(OWNER, uuid(1), uuid(1001), spec()), first);
  // Changed input under a used operation is refused with the identity message, not with a missing
  // snapshot or a full store. Returning the old receipt here would hide from the caller that the
  // new input was not applied.
  EXPECT_EQ(refusal([&] {
              f.store->create(OWNER, uuid(1), uuid(1001), spec(Json{{"name", "Other"}}));
            }),
            "Research operation identity reused with different input.");
  // Another experiment id under the same operation is other input too.
  EXPECT_EQ(refusal([&] { f.store->create(OWNER, uuid(5), uuid(1001), spec()); }),
            "Research operation identity reused with different input.");
}

// Both owners use operation 77 and each gets an experiment of its own, so a retry is recognised by
// owner and operation together.
TEST_F(ExperimentCommands, OperationIdsAreScopedByOwner) {
  const Json a = create(1, OWNER, 77);
  const Json b = create(2, "owner-b", 77);
  EXPECT_EQ(a["id"], uuid(1));
  EXPECT_EQ(b["id"], uuid(2));
  EXPECT_EQ(f.store->read("owner-b", uuid(2))["status"], "ready");
  // An experiment id is one across owners.
  EXPECT_EQ(refusal([&] { create(1, "owner-b", 78); }), "Research experiment identity already exists.");
}

// The limit counts the experiments of the whole store, not per owner: two owners fill it in turn,
// and a third owner with none is refused.
TEST_F(ExperimentCommands, TheThirtyThirdExperimentIsRefusedWithNothingWritten) {
  for (int n = 1; n <= MAX_EXPERIMENTS; ++n) create(n, n % 2 ? OWNER : "owner-b");
  EXPECT_EQ(refusal([&] { create(99, "owner-c"); }),
            "Research retention limit reached; existing experiments were retained.");
  EXPECT_EQ(f.count("SELECT count(*) FROM experiments"), MAX_EXPERIMENTS);
  // The refused create leaves no command row either, so its operation id is not used up by the
  // failure.
  EXPECT_EQ(f.count("SELECT count(*) FROM commands"), MAX_EXPERIMENTS);
  EXPECT_EQ(f.count("SELECT count(*) FROM commands WHERE owner = 'owner-c'"), 0);
}

TEST_F(ExperimentCommands, ListingNewestFirst) {
  // The store's clock reads this variable by reference, so each assignment sets the creation time
  // of the creates that follow it.
  double clock = 100.0;
  f.store->set_clock([&] { return clock; });
  create(1);
  clock = 300.0;
  create(2);
  // Experiment 3 is created last for this owner but dated between the other two. The expected
  // order 2, 3, 1 therefore shows sorting by creation time and not by insertion or id.
  clock = 200.0;
  create(3);
  // Belongs to another owner and must not appear, which leaves three rows out of four.
  create(4, "owner-b");
  const Json rows = f.store->listing(OWNER);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], uuid(2));
  EXPECT_EQ(rows[1]["id"], uuid(3));
  EXPECT_EQ(rows[2]["id"], uuid(1));
  EXPECT_EQ(rows[0]["created"], 300.0);
  EXPECT_EQ(rows[0]["status"], "ready");
  EXPECT_TRUE(rows[0]["error"].is_null());
}

// Starts from one ready experiment and drives its status and epoch. The epoch numbers the runs: a
// worker must present the epoch it was given, and a later run makes the older number stale.
class ExperimentTransitions : public ExperimentCommands {
 protected:
  void SetUp() override {
    ExperimentCommands::SetUp();
    create(1);
  }
  // Writes status, epoch and error straight into the table, so a test can begin in a state without
  // performing the moves that lead there. An empty error is stored as NULL, which reads back as a
  // null error.
  void set_row(const std::string& status, std::int64_t epoch, const std::string& error = "") {
    f.sql("UPDATE experiments SET status = '" + status + "', epoch = " + std::to_string(epoch) +
          ", error = " + (error.empty() ? "NULL" : "'" + error + "'") + " WHERE id = '" + uuid(1) + "'");
  }
  Json row() { return f.store->read(OWNER, uuid(1)); }
};

// The epoch goes up, and acquired is true, exactly when a move enters running. Repeating start or
// resume on a running, cancelling or complete experiment reports the current state without
// acquiring it, so a second caller cannot begin a second run. After cancelled, failed or
// interrupted, start is refused and only resume goes on.
TEST_F(ExperimentTransitions, TheTable) {
  struct Case {
    std::string from;
    std::string action;
    std::string status;  // after
    std::int64_t epoch;  // after, from 3
    bool acquired;
    std::string refusal;
  };
  const std::string stopped = std::string(STOPPED_EXPERIMENT);
  const std::vector<Case> cases{
      {"ready", "start", "running", 4, true, ""},
      {"ready", "resume", "running", 4, true, ""},
      {"ready", "cancel", "ready", 3, false, ""},
      {"running", "start", "running", 3, false, ""},
      {"running", "resume", "running", 3, false, ""},
      {"running", "cancel", "cancelling", 3, false, ""},
      {"cancelling", "start", "cancelling", 3, false, ""},
      {"cancelling", "resume", "cancelling", 3, false, ""},
      {"cancelling", "cancel", "cancelling", 3, false, ""},
      {"complete", "start", "complete", 3, false, ""},
      {"complete", "resume", "complete", 3, false, ""},
      {"complete", "cancel", "complete", 3, false, ""},
      {"cancelled", "start", "cancelled", 3, false, stopped},
      {"cancelled", "resume", "running", 4, true, ""},
      {"cancelled", "cancel", "cancelled", 3, false, ""},
      {"failed", "start", "failed", 3, false, stopped},
      {"failed", "resume", "running", 4, true, ""},
      {"failed", "cancel", "failed", 3, false, ""},
      {"interrupted", "start", "interrupted", 3, false, stopped},
      {"interrupted", "resume", "running", 4, true, ""},
      {"interrupted", "cancel", "interrupted", 3, false, ""},
      {"ready", "pause", "ready", 3, false, "Unknown research transition."},
  };
  for (const Case& c : cases) {
    const std::string label = c.from + " " + c.action;
    // Each case begins again at epoch 3 with an error present, so an unwanted epoch change or a
    // cleared error shows up.
    set_row(c.from, 3, "old error");
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal([&] { f.store->transition(OWNER, uuid(1), c.action); }), c.refusal) << label;
    } else {
      const Transition t = f.store->transition(OWNER, uuid(1), c.action);
      EXPECT_EQ(t.status, c.status) << label;
      EXPECT_EQ(t.epoch, c.epoch) << label;
      EXPECT_EQ(t.acquired, c.acquired) << label;
    }
    const Json after = row();
    EXPECT_EQ(after["status"], c.status) << label;
    EXPECT_EQ(after["epoch"], c.epoch) << label;
    // A write clears the error; a kept or refused move leaves it.
    const bool wrote = c.refusal.empty() && (c.acquired || c.action == "cancel");
    // Checked in both directions. Cancelling a failed experiment keeps it failed at epoch 3 but
    // clears the error, because cancel writes even when the status stays the same. Starting a
    // running one writes nothing and keeps "old error".
    EXPECT_EQ(after["error"].is_null(), wrote) << label;
  }
}

// A cancel before the first start is not remembered: the later start still acquires the experiment
// and takes the epoch from 0 to 1.
TEST_F(ExperimentTransitions, CancelOnReadyKeepsItReadyAndAStartStillRuns) {
  EXPECT_EQ(f.store->transition(OWNER, uuid(1), "cancel").status, "ready");
  const Transition t = f.store->transition(OWNER, uuid(1), "start");
  EXPECT_TRUE(t.acquired);
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.epoch, 1);
}

TEST_F(ExperimentTransitions, AChangedEngineRefusesEveryMoveIntoRunning) {
  // The stored definition now names another engine hash. The expected refusal is the engine one
  // and not the checksum one, so the rewritten definition still has to pass its integrity check.
  f.rewrite_definition(uuid(1), [](Json& d) { d["engine"]["engineSha256"] = std::string(64, 'e'); });
  for (const std::string from : {"ready", "failed", "cancelled", "interrupted"}) {
    set_row(from, 2);
    EXPECT_EQ(refusal([&] { f.store->transition(OWNER, uuid(1), "resume"); }), ENGINE_CHANGED) << from;
    // The refusal comes before the epoch is advanced, so a refused resume does not use up a run
    // number.
    EXPECT_EQ(row()["epoch"], 2) << from;
  }
  set_row("ready", 0);
  EXPECT_EQ(refusal([&] { f.store->transition(OWNER, uuid(1), "start"); }), ENGINE_CHANGED);
  // Moves that stay out of "running" are still allowed.
  set_row("running", 1);
  EXPECT_EQ(f.store->transition(OWNER, uuid(1), "cancel").status, "cancelling");
}

TEST_F(ExperimentTransitions, FinishActsOnlyUnderItsEpoch) {
  f.store->transition(OWNER, uuid(1), "start");
  f.store->transition(OWNER, uuid(1), "cancel");
  // The worker reports completion after a cancel was requested. From cancelling, the experiment
  // ends as cancelled, so the request is not overwritten by a late success.
  f.store->finish(OWNER, uuid(1), 1, "complete");
  EXPECT_EQ(row()["status"], "cancelled");

  f.store->transition(OWNER, uuid(1), "resume");  // epoch 2
  // A finish from the first run is ignored without an exception once epoch 2 is running: neither
  // the status nor the error text changes.
  f.store->finish(OWNER, uuid(1), 1, "failed", "stale");
  EXPECT_EQ(row()["status"], "running");
  EXPECT_TRUE(row()["error"].is_null());
  // The error is cut to 1000 characters, not bytes. The last kept character takes two bytes in
  // UTF-8, so the stored text is 1001 bytes long; a cut at 1000 bytes would split it and leave
  // invalid text.
  const std::string long_error = std::string(999, 'x') + "\xc3\xa9" + "tail";
  f.store->finish(OWNER, uuid(1), 2, "failed", long_error);
  EXPECT_EQ(row()["status"], "failed");
  EXPECT_EQ(row()["error"], std::string(999, 'x') + "\xc3\xa9");
}

// A checkpoint needs both a running status and the current epoch. The first call has the right
// epoch, 0, but the experiment is only ready; the second finds it running, but at epoch 1. Both
// throw ResearchCancelled, which is how a worker learns that it no longer holds the run.
TEST_F(ExperimentTransitions, CheckpointsUnderTheRunningEpoch) {
  const Json receipt{{"taskId", "t1"}, {"metrics", Json{{"totalTrades", 3}}}};
  EXPECT_THROW(f.store->checkpoint(OWNER, uuid(1), 0, "runs", "t1", receipt), ResearchCancelled);  // ready
  f.store->transition(OWNER, uuid(1), "start");
  EXPECT_THROW(f.store->checkpoint(OWNER, uuid(1), 0, "runs", "t1", receipt), ResearchCancelled);  // stale
  f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t1", receipt);
  // Repeating an identical receipt is accepted and adds no row, so a worker can send it again when
  // unsure whether it was stored.
  f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t1", receipt);
  EXPECT_EQ(f.count("SELECT count(*) FROM runs"), 1);
  // The same task id with different content is refused, because a committed result must not change
  // afterwards.
  Json other = receipt;
  other["metrics"]["totalTrades"] = 4;
  EXPECT_EQ(refusal([&] { f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t1", other); }),
            "Committed research receipt changed.");
  // The table name is an argument, but only receipt tables are accepted. Any other name is a
  // programming error, hence logic_error and not a refusal.
  EXPECT_THROW(f.store->checkpoint(OWNER, uuid(1), 1, "experiments", "t1", receipt), std::logic_error);

  f.store->checkpoint(OWNER, uuid(1), 1, "selections", "0:0",
                      Json{{"selectionId", "0:0"}, {"status", "no-eligible-training-run"}});
  const Json record = row();
  ASSERT_EQ(record["runs"].size(), 1u);
  EXPECT_EQ(digest(record["runs"][0]), digest(receipt));
  EXPECT_EQ(record["completedTasks"], 1);
  // A selection without an eligible training run leaves nothing to validate or test, so those two
  // planned tasks count as skipped. Otherwise progress could never add up to the planned 4.
  EXPECT_EQ(record["skippedTasks"], 2);  // validation and test, no stresses

  f.store->transition(OWNER, uuid(1), "cancel");
  // The epoch is still 1, but cancelling already closes the experiment to new receipts, and
  // nothing is written for t2.
  EXPECT_THROW(f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t2", receipt), ResearchCancelled);
  EXPECT_EQ(f.count("SELECT count(*) FROM runs"), 1);
}

TEST_F(ExperimentTransitions, DamagedDocumentsAreRefusedAndKept) {
  f.store->transition(OWNER, uuid(1), "start");
  f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t1", Json{{"taskId", "t1"}});
  // Changes the document without its checksum, so reading the record must fail rather than return
  // the altered receipt.
  f.sql("UPDATE runs SET document = '{\"taskId\":\"t2\"}'");
  EXPECT_EQ(refusal([&] { row(); }), "Research receipt checksum failed.");
  // Breaks the definition's checksum as well. The damaged run is still there, yet reading now
  // reports the definition, so that is checked before the receipts.
  f.sql("UPDATE experiments SET sha = '" + std::string(64, '0') + "'");
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { row(); }, [&] { f.store->transition(OWNER, uuid(1), "cancel"); },
           [&] { f.store->finish(OWNER, uuid(1), 1, "complete"); },
           [&] { f.store->checkpoint(OWNER, uuid(1), 1, "runs", "t3", Json::object()); }}) {
    EXPECT_EQ(refusal(call), "Research definition checksum failed; original state was preserved.");
  }
  // The cancel and the finish above were refused before writing, so the row still says running.
  EXPECT_EQ(f.count("SELECT count(*) FROM experiments WHERE status = 'running'"), 1);
}

// Recovery marks as interrupted what a stopped process left running or cancelling, and leaves
// other states and their errors alone.
TEST_F(ExperimentTransitions, RecoverInterruptsRunningAndCancellingOnly) {
  create(2);
  create(3);
  set_row("running", 1);
  f.sql("UPDATE experiments SET status = 'cancelling', epoch = 2 WHERE id = '" + uuid(2) + "'");
  f.sql("UPDATE experiments SET status = 'failed', error = 'kept' WHERE id = '" + uuid(3) + "'");
  f.store->recover();
  for (const int n : {1, 2}) {
    const Json r = f.store->read(OWNER, uuid(n));
    EXPECT_EQ(r["status"], "interrupted");
    EXPECT_EQ(r["error"], RECOVERED_ERROR);
  }
  EXPECT_EQ(f.store->read(OWNER, uuid(2))["epoch"], 2);
  EXPECT_EQ(f.store->read(OWNER, uuid(3))["error"], "kept");
  // Recovery keeps the epoch and the resume raises it from 1 to 2, so anything still holding epoch
  // 1 is stale.
  EXPECT_EQ(f.store->transition(OWNER, uuid(1), "resume").epoch, 2);
}

// Imports a snapshot without provider bounds while rows_ keeps them for candles 2 and 5. The
// bounds can therefore reach a restored dataset only through the separately recorded evidence.
class ExperimentEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = candles(12);
    for (const int i : {2, 5}) {
      rows_[i]["providerHigh"] = rows_[i]["high"];
      rows_[i]["providerLow"] = rows_[i]["low"];
    }
    Json plain = rows_;
    for (Json& r : plain) {
      r.erase("providerHigh");
      r.erase("providerLow");
    }
    id_ = f.import(plain);
  }
  // Reads the snapshot back through the context store under the alias "d", giving the form in
  // which restore_bounds receives a dataset.
  Json resolved() const {
    return oxle::named_contexts_json(
        oxle::ContextStore(f.contexts).resolve_contexts(oxle::value_from_json(Json{{"d", id_}})))["d"];
  }
  // Returns the stored text itself rather than parsed JSON, so comparing two results also shows a
  // rewrite that only changed the formatting or key order.
  std::string evidence_document() const {
    std::string text;
    f.store->connection([&](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT document FROM dataset_evidence");
      if (q.executeStep()) text = q.getColumn(0).getString();
    });
    return text;
  }

  ExperimentFixture f;
  Json rows_;
  std::string id_;
  const Json market_{{"exchange", "bitunix"}, {"symbol", "BTCUSDT"}, {"bar", "1H"}};
};

TEST_F(ExperimentEvidence, RecordedOnceAndRestored) {
  f.store->record_dataset(id_, rows_, market_);
  const std::string first = evidence_document();
  const Json stored = parse_json(first);
  // Only the two candles that carry provider bounds are listed, each with its time, not all twelve
  // rows.
  EXPECT_EQ(stored["providerBounds"].size(), 2u);
  EXPECT_EQ(stored["providerBounds"][0]["time"], rows_[2]["time"]);
  EXPECT_EQ(stored["qualityReceipt"]["version"], 1);
  f.store->record_dataset(id_, rows_, market_);
  EXPECT_EQ(evidence_document(), first);

  // The second id has no evidence and is simply missing from the result, without an error.
  const Json evidence = f.store->source_evidence(Json::array({id_, std::string(64, 'a')}));
  ASSERT_EQ(evidence.size(), 1u);
  const Json& recorded = evidence[id_];
  EXPECT_EQ(recorded["status"], "recorded");
  EXPECT_EQ(recorded["providerBoundsSha256"], digest(stored["providerBounds"]));

  const Json restored = f.store->restore_bounds(id_, resolved(), recorded);
  EXPECT_EQ(restored["candles"][2]["providerHigh"], rows_[2]["high"]);
  EXPECT_EQ(restored["candles"][5]["providerLow"], rows_[5]["low"]);
  // Candle 3 had no provider bounds when recorded, and restoring does not invent any from its
  // ordinary high and low.
  EXPECT_FALSE(restored["candles"][3].contains("providerHigh"));

  // Freezing takes the recorded evidence into its market entry.
  const Json d = freeze_definition(
      ExperimentFixture::spec(Json::array({id_}), Json{{"chronology", chronology("split", 4, 4, 4)},
                                                       {"candidates", Json::array({Json::object()})}}),
      f.contexts, evidence);
  EXPECT_EQ(d["markets"][0]["sourceEvidence"], recorded);
}

TEST_F(ExperimentEvidence, ChangedBoundsAndRowsAreRefused) {
  f.store->record_dataset(id_, rows_, market_);
  const std::string first = evidence_document();
  // Dropping the bounds of one candle changes the evidence although the candles still match the
  // snapshot. The first recording wins and stays byte for byte the same.
  Json other = rows_;
  other[5].erase("providerHigh");
  other[5].erase("providerLow");
  EXPECT_EQ(refusal([&] { f.store->record_dataset(id_, other, market_); }),
            "Original provider bounds changed for this frozen dataset; existing evidence was retained.");
  EXPECT_EQ(evidence_document(), first);
  // A changed close or a missing last row means that the rows are not those of the snapshot, which
  // is a different refusal from changed bounds.
  Json moved = rows_;
  moved[3]["close"] = moved[3]["close"].get<double>() + 1.0;
  EXPECT_EQ(refusal([&] { f.store->record_dataset(id_, moved, market_); }),
            "Research source evidence differs from the immutable dataset.");
  Json shorter = rows_;
  shorter.erase(shorter.size() - 1);
  EXPECT_EQ(refusal([&] { f.store->record_dataset(id_, shorter, market_); }),
            "Research source evidence differs from the immutable dataset.");
}

TEST_F(ExperimentEvidence, RestoreWithUnknownOrChangedEvidence) {
  const Json data = resolved();
  const Json unknown{{"version", 1}, {"status", "unknown"}, {"reason", "none"}};
  // Unknown evidence makes no promise to check, so the dataset comes back unchanged.
  EXPECT_EQ(f.store->restore_bounds(id_, data, unknown), data);
  // Claims recorded evidence with the digest of an empty list. It must fail while nothing is
  // recorded, since having no record is not the same as an empty one, and again after recording,
  // when the list holds two entries and has another digest.
  const Json expected{
      {"version", 1}, {"status", "recorded"}, {"snapshotId", id_}, {"providerBoundsSha256", digest(Json::array())}};
  const std::string changed = "Frozen provider-original evidence changed; no new run was started.";
  EXPECT_EQ(refusal([&] { f.store->restore_bounds(id_, data, expected); }), changed);  // none recorded
  f.store->record_dataset(id_, rows_, market_);
  EXPECT_EQ(refusal([&] { f.store->restore_bounds(id_, data, expected); }), changed);  // another list
}

}  // namespace
}  // namespace vexlo::research::experiment_testing

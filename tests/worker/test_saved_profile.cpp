/*
 * Tests profiling a saved backtest by running it again. saved_profile_request checks the stored
 * result, its receipt and the candles, then builds the work; run_study_worker executes that work
 * and returns measurements only when the rerun matches the saved run. SavedRun gets its result
 * from the test engines and SavedOxleRun from the Oxle driver, and both supply the decoded receipt
 * through a service. Tests edit a saved run before asking for its request, because the expected
 * financial digest is taken at that point. An edit is therefore refused by a check before the run
 * or found by the comparison after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "backtest/config.h"
#include "backtest_support.h"
#include "common/canonical.h"
#include "common/sha256.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "test_entries.h"
#include "worker/capture/saved_profile.h"
#include "worker/engine/oxle_engine.h"

namespace vexlo::worker {
namespace {

// 64 lowercase characters is the form validate_profile_selection accepts. The parentheses matter:
// braces would build a string of two characters.
const std::string IDENTITY(64, 'a');
const std::string CODE = "script(name='S', kind=strategy)\nbar:\nf = ema(close, 5)\n";

// A saved run as the run orchestrator stores it: the (stand-in) Oxle result,
// its inspection receipt and the strategy that produced it.
struct SavedRun {
  // The defaults of candles and inputs are set before the constructor body runs, and the body
  // relies on both.
  Json candles = testing::walk_candles(300);
  Json inputs = {{"fast", 5}, {"slow", 21}};
  Json result;
  Json payload;  // what the inspection read side decodes from the receipt

  SavedRun() {
    const auto cfg = backtest::BacktestConfig::from_mapping(testing::config_fields());
    const Json strategy = {{"code", CODE}, {"inputs", inputs}};
    // This assignment replaces the whole result, so the receipt and the strategy can only be added
    // after it.
    result = test_engines().run_oxle_backtest({.candles = candles, .cfg = cfg, .strategy = strategy}).result;
    // The receipt holds its own copy of the execution identity, so a test can edit that copy and
    // leave the result's identity alone.
    result["oxleInspection"] = {{"identity", IDENTITY}, {"executionIdentity", result["executionIdentity"]}};
    result["strategy"] = strategy;
    payload = {{"config", testing::config_fields()},
               {"executionOptions", {{"finalize", true}, {"recorded", false}}},
               {"inputs", inputs}};
  }

  // decode ignores its arguments and returns the current payload, which is how an edit to payload
  // reaches the checks. It captures this, so the services must not outlive the SavedRun.
  SavedRunServices services() const {
    return {.engine_identity = [] { return test_engine_identity(); },
            .decode = [this](const Json&, const Json&, const Json&) { return payload; },
            .merge_context_refs = {}};
  }

  Json request() const { return saved_profile_request(result, candles, IDENTITY, services()); }
};

// The rows are passed apart from the run, so a test can offer a candle count that differs from the
// one saved. "(accepted)" means no check refused; the work itself is not run.
std::string saved_profile_refusal(const SavedRun& run, const Json& rows) {
  try {
    saved_profile_request(run.result, rows, IDENTITY, run.services());
  } catch (const InvalidInputError& error) {
    return error.what();
  }
  return "(accepted)";
}

Json run_profile(const Json& work) {
  // Nothing sets this cancellation, so the run is bounded only by the time and output limits
  // passed with it.
  auto cancel = std::make_shared<Cancellation>();
  return run_study_worker(work, {.cancelled = cancel,
                                 .progress = [](std::string_view, double) {},
                                 .seconds = PROFILE_SECONDS,
                                 .output_limit = PROFILE_OUTPUT_BYTES,
                                 .worker = std::string(SAVED_PROFILE_ENTRY)});
}

TEST(SavedProfile, AnUnchangedRunVerifiesInAWorker) {
  const SavedRun saved;
  const Json work = saved.request();
  // The work carries the digest of the saved result as the value to meet, and the answer below
  // reports the same digest after the rerun.
  EXPECT_EQ(work["expectedFinancialSha256"], financial_digest(saved.result));
  EXPECT_EQ(work["profile"], true);
  const Json answer = run_profile(work);
  EXPECT_EQ(answer["schemaVersion"], 1);
  EXPECT_EQ(answer["kind"], "saved-oxle-profile");
  EXPECT_EQ(answer["verifiedAgainstSavedRun"], true);
  EXPECT_EQ(answer["executionIdentity"], saved.result["executionIdentity"]);
  EXPECT_EQ(answer["financialSha256"], work["expectedFinancialSha256"]);
  EXPECT_EQ(answer["performance"]["calculation"], "historical-broker");
}

TEST(SavedProfile, EditedFinancialMembersPassThePreChecksAndFailAfterTheRerun) {
  SavedRun saved;
  // The expected digest is computed over the edited profit, so the request is built without
  // complaint; the rerun then arrives at the real figure and the two digests differ.
  saved.result["metrics"]["net_profit"] = 1e9;
  const Json work = saved.request();
  try {
    run_profile(work);
    // FAIL returns from the test and does not throw, so the catch below cannot hide it.
    FAIL();
  } catch (const oxle::OxleError& error) {
    EXPECT_STREQ(error.what(),
                 "Profile reconstruction differs from the saved run; no measurements were presented as matching and no "
                 "result was replaced.");
  }
}

TEST(SavedProfile, PreChecksInOrder) {
  struct Case {
    const char* label;
    std::function<void(SavedRun&)> edit;
    const char* message;
  };
  // Each case changes one part of an accepted run and names the message of the check that should
  // stop it. A missing receipt and one holding only a status get the same answer, as neither
  // carries the requested identity. Under executionOptions, recorded must not be true and finalize
  // may not be left out. The source must match exactly: one added newline counts as a change.
  const Case cases[] = {
      {"no receipt", [](SavedRun& r) { r.result.erase("oxleInspection"); },
       "The recorded run identity changed; no profile started."},
      {"unavailable receipt", [](SavedRun& r) { r.result["oxleInspection"] = {{"status", "unavailable"}}; },
       "The recorded run identity changed; no profile started."},
      {"other engine", [](SavedRun& r) { r.result["oxleInspection"]["executionIdentity"]["compiler"] = "old"; },
       "This saved run uses a different engine. Read its observations or run a separate new backtest; no old result "
       "was reinterpreted."},
      {"recorded replay", [](SavedRun& r) { r.payload["executionOptions"]["recorded"] = true; },
       "This record lacks exact historical broker settings for profiling. Its financial result is unchanged."},
      {"no finalize", [](SavedRun& r) { r.payload["executionOptions"].erase("finalize"); },
       "This record lacks exact historical broker settings for profiling. Its financial result is unchanged."},
      {"no config", [](SavedRun& r) { r.payload["config"] = nullptr; },
       "This record lacks exact historical broker settings for profiling. Its financial result is unchanged."},
      {"changed source", [](SavedRun& r) { r.result["strategy"]["code"] = CODE + "\n"; },
       "The original strategy source is unavailable or changed."},
      {"contexts not recorded",
       [](SavedRun& r) { r.result["strategy"]["streamCandles"] = {{"btc", {{"candles", Json::array({1})}}}}; },
       "Original context snapshots are unavailable or changed; no source was substituted."},
      {"too many context rows",
       [](SavedRun& r) {
         // The limit applies to the sum over all streams: 30000 + 20001 = 50001, one too many.
         // These streams are not recorded in the identity either, so the message also shows that
         // rows are counted before the recorded digest is compared.
         r.result["strategy"]["streamCandles"] = {{"a", {{"candles", Json(std::vector<int>(30000, 0))}}},
                                                  {"b", {{"candles", Json(std::vector<int>(20001, 0))}}}};
       },
       "Profiling supports 50,000 supplied context rows; no history was truncated."},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one edit cannot trigger the refusal of the next.
    SavedRun saved;
    c.edit(saved);
    EXPECT_EQ(saved_profile_refusal(saved, saved.candles), c.message) << c.label;
  }
  // The receipt is checked before the bar count, the bar count before the engine.
  SavedRun saved;
  // One candle is just under the lower bound of 2.
  EXPECT_EQ(saved_profile_refusal(saved, Json::array({saved.candles[0]})),
            "Backtest profiling supports 2\u20135,000 saved candles; the original run was not shortened.");
  Json many = Json::array();
  // 5001 rows are refused, and removing one below leaves 5000, which are accepted. The rows repeat
  // one candle and do not match the 300 saved ones, so different candles can pass these checks;
  // the comparison after the rerun is what covers them.
  for (int i = 0; i < 5001; ++i) many.push_back(saved.candles[0]);
  EXPECT_EQ(saved_profile_refusal(saved, many),
            "Backtest profiling supports 2\u20135,000 saved candles; the original run was not shortened.");
  many.erase(many.size() - 1);
  EXPECT_EQ(saved_profile_refusal(saved, many), "(accepted)");
  // Contexts of exactly 50,000 rows, recorded in the identity, pass.
  SavedRun contexts;
  const Json streams = {{"a", {{"candles", Json(std::vector<int>(50000, 0))}}}};
  contexts.result["strategy"]["streamCandles"] = streams;
  // The digest is taken over the whole streams object and must sit in the receipt's execution
  // identity. Without this line the run would be refused as having unavailable or changed
  // contexts.
  contexts.result["oxleInspection"]["executionIdentity"]["contextsSha256"] = digest(streams);
  EXPECT_EQ(saved_profile_refusal(contexts, contexts.candles), "(accepted)");
}

TEST(SavedProfile, FinancialDigestCoversOnlyTheFinancialMembers) {
  const Json result = {{"metrics", {{"a", 1}}}, {"trades", Json::array()}, {"oxleInspection", {{"x", 1}}}};
  Json other = result;
  // Neither a changed receipt nor an added warnings list moves the digest, so both can differ
  // between runs that count as financially equal.
  other["oxleInspection"] = {{"x", 2}};
  other["warnings"] = Json::array({"w"});
  EXPECT_EQ(financial_digest(result), financial_digest(other));
  // Financial members that are absent are left out of the digested object, not filled in with
  // null.
  EXPECT_EQ(financial_digest(result), digest(Json{{"metrics", {{"a", 1}}}, {"trades", Json::array()}}));
  // For the same reason an empty equity list changes the digest: it is present where before it was
  // absent.
  other["equity"] = Json::array();
  EXPECT_NE(financial_digest(result), financial_digest(other));
}

TEST(SavedProfile, StrictRecords) {
  EXPECT_NO_THROW(validate_profile_selection({{"identity", IDENTITY}}));
  // In turn: uppercase characters, one character short, an unknown field, a number in place of
  // text, and no identity at all.
  for (const Json& bad : {Json{{"identity", std::string(64, 'A')}}, Json{{"identity", std::string(63, 'a')}},
                          Json{{"identity", IDENTITY}, {"extra", 1}}, Json{{"identity", 1}}, Json::object()}) {
    EXPECT_THROW(validate_profile_selection(bad), InvalidInputError) << bad;
  }
  SavedRun saved;
  Json work = saved.request();
  work["code"] = std::string(100001, 'x');
  EXPECT_THROW(validate_profile_work(work), InvalidInputError);
  // Starts again from a good request. With the overlong code still in place the next check would
  // throw whatever finalize held.
  work = saved.request();
  work["finalize"] = 1;
  EXPECT_THROW(validate_profile_work(work), InvalidInputError);
}

// The script must produce trades on the 300 candles: one test asserts that there are some, and
// another removes the last one by index.
const std::string SAVED_PROFILE_OXLE_CODE =
    "script(name='S', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\nslow = ema(close, 21)\n"
    "trade(when=fast > slow, enter=long, size=pct(10))\ntrade(when=fast < slow, exit=long)\n";

// A saved run of the Oxle driver itself, with the receipt the inspection
// capture would have stored beside it.
struct SavedOxleRun {
  Json candles = testing::walk_candles(300);
  Json result;
  Json payload;

  // Follows the same steps as SavedRun, but the driver computes the result, so trades, equity and
  // execution identity are its own output.
  SavedOxleRun() {
    const auto cfg = backtest::BacktestConfig::from_mapping(testing::config_fields());
    const Json strategy = {{"type", "oxle_v1"}, {"code", SAVED_PROFILE_OXLE_CODE}, {"inputs", Json::object()}};
    result = oxle_driver_engines().run_oxle_backtest({.candles = candles, .cfg = cfg, .strategy = strategy}).result;
    result["oxleInspection"] = {{"identity", IDENTITY}, {"executionIdentity", result["executionIdentity"]}};
    result["strategy"] = strategy;
    payload = {{"config", testing::config_fields()},
               {"executionOptions", {{"finalize", true}, {"recorded", false}}},
               {"inputs", Json::object()}};
  }

  // The run's execution identity is headed by the running engine's, in the
  // child as in this process.
  Json request() const {
    // Supplies the real engine identity in place of the test one; a receipt headed by any other
    // would be refused as coming from a different engine.
    return saved_profile_request(
        result, candles, IDENTITY,
        {.engine_identity = [] { return oxle::engine_identity(); },
         .decode = [this](const Json&, const Json&, const Json&) { return payload; },
         .merge_context_refs = {}});
  }
};

// Drops the answer and keeps only the failure text, so an unchanged run and a refused one can
// share one table of cases.
std::string profile_failure(const Json& work, std::string_view entry) {
  try {
    run_study_worker(work, {.cancelled = std::make_shared<Cancellation>(),
                            .progress = [](std::string_view, double) {},
                            .seconds = PROFILE_SECONDS,
                            .output_limit = PROFILE_OUTPUT_BYTES,
                            .worker = std::string(entry)});
  } catch (const oxle::OxleError& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST(SavedOxleProfile, AnUnchangedOxleRunVerifiesUnderTheProfile) {
  const SavedOxleRun saved;
  // A run without trades would verify too, but would prove little about the broker calculation.
  ASSERT_FALSE(saved.result["trades"].empty());
  const Json work = saved.request();
  const Json answer = run_study_worker(work, {.cancelled = std::make_shared<Cancellation>(),
                                              .progress = [](std::string_view, double) {},
                                              .seconds = PROFILE_SECONDS,
                                              .output_limit = PROFILE_OUTPUT_BYTES,
                                              .worker = "oxle-saved-profile"});
  EXPECT_EQ(answer["verifiedAgainstSavedRun"], true);
  EXPECT_EQ(answer["executionIdentity"], saved.result["executionIdentity"]);
  // The digest is computed here from the saved result, independently of the one carried in the
  // work.
  EXPECT_EQ(answer["financialSha256"], financial_digest(saved.result));
  EXPECT_EQ(answer["performance"]["calculation"], "historical-broker");
  // The driver's stages reach the profile's phases.
  EXPECT_FALSE(answer["performance"]["phases"].empty());
}

// The worker executable re-runs the saved Oxle run under a source cost profile
// and presents the measurements only for an unchanged run.
TEST(SavedOxleProfile, TheWorkerExecutableTellsAnEditedRunFromAnUnchangedOne) {
  const char* const reconstruction =
      "Profile reconstruction differs from the saved run; no measurements were presented as matching and no result "
      "was replaced.";
  struct Case {
    const char* label;
    std::function<void(SavedOxleRun&)> edit;
    const char* message;
  };
  // The first case is the control. The others alter a financial member, drop an entry, add a
  // member the rerun does not produce, or change candleCount in the receipt, which the engine
  // check lets through but the rerun contradicts. For equity, a bare 0 could also be read as a
  // null pointer, so size_t{0} makes it plain that an index is erased.
  const Case cases[] = {
      {"unchanged", [](SavedOxleRun&) {}, "(no failure)"},
      {"metrics", [](SavedOxleRun& r) { r.result["metrics"]["net_profit"] = 1e9; }, reconstruction},
      {"a trade", [](SavedOxleRun& r) { r.result["trades"].erase(r.result["trades"].size() - 1); }, reconstruction},
      {"equity", [](SavedOxleRun& r) { r.result["equity"].erase(std::size_t{0}); }, reconstruction},
      {"a new financial member", [](SavedOxleRun& r) { r.result["pending"] = Json::array({1}); }, reconstruction},
      {"identity", [](SavedOxleRun& r) { r.result["oxleInspection"]["executionIdentity"]["candleCount"] = 1; },
       reconstruction},
  };
  // Declared ahead of the loop and kept until the end, so it also covers the final run after the
  // loop.
  const testing::RealWorkerChild child;
  for (const Case& c : cases) {
    SavedOxleRun saved;
    // The edit has to come before request(), which takes the expected digest from the result as it
    // stands then.
    c.edit(saved);
    const Json work = saved.request();  // every edit passes the checks made before the run
    EXPECT_EQ(profile_failure(work, SAVED_PROFILE_ENTRY), c.message) << c.label;
  }
  // The temporary run lives until this statement ends, so the pointer captured by its decode
  // service stays valid throughout the request.
  const Json answer = run_study_worker(SavedOxleRun().request(), {.cancelled = std::make_shared<Cancellation>(),
                                                                 .progress = [](std::string_view, double) {},
                                                                 .seconds = PROFILE_SECONDS,
                                                                 .output_limit = PROFILE_OUTPUT_BYTES,
                                                                 .worker = std::string(SAVED_PROFILE_ENTRY)});
  EXPECT_EQ(answer["verifiedAgainstSavedRun"], true);
  const Json& receipt = answer["performance"];
  EXPECT_EQ(receipt["calculation"], "historical-broker");
  // The driver bound the profile to the program it ran: charges land on the
  // script's own source locations.
  ASSERT_FALSE(receipt["sourceCosts"].empty()) << receipt.dump();
  // rfind with position 0 can match only at the start, so a result of 0 means the sourceId begins
  // with "script:".
  EXPECT_EQ(receipt["sourceCosts"][0]["origin"]["sourceId"].get<std::string>().rfind("script:", 0), 0U);
  EXPECT_GT(receipt["sourceCosts"][0]["budgetSteps"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace vexlo::worker

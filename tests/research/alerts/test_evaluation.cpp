// Closed-bar evaluation: the candle checks in their order, warm-up readiness,
// candle identity, and the alert entry in a real worker process.
#include "research/alerts/evaluation.h"

#include <gtest/gtest.h>

#include "alert_fixtures.h"
#include "common/canonical.h"
#include "oxle/core/errors.h"
#include "worker/host/host.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// Builds gapless hourly candles whose closes cycle through seven values, for example 150 to 156,
// so that the history is not flat. The start is counted in hours, not milliseconds.
Json rows(std::int64_t count, double close = 150.0, std::int64_t start = 0) {
  Json out = Json::array();
  for (std::int64_t i = 0; i < count; ++i) out.push_back(candle((start + i) * HOUR, close + static_cast<double>(i % 7)));
  return out;
}

// Freezes the two specs once and reuses them, since evaluation takes a spec that is already
// frozen. A condition other than "up" selects the slow one. The result holds copies, so a test may
// edit its request freely.
Json request(const Json& candles, const Json& condition = "up") {
  static const Json frozen_up = freeze_definition(spec())["spec"];
  static const Json frozen_slow = freeze_definition(spec(Json{{"condition", "slow"}}))["spec"];
  return Json{{"spec", condition == Json("up") ? frozen_up : frozen_slow}, {"rows", candles}, {"timeframeMs", HOUR}};
}

TEST(AlertEvaluation, OneCandleIsNotReadyWithoutEvaluating) {
  // The broken code would raise an error if it were parsed. A normal result shows that the
  // single-candle exit comes first, and it still reports the row count and the data digest.
  Json r = request(rows(1));
  r["spec"]["strategy"]["code"] = "not a script";  // never parsed
  const Json result = compute_sample(r);
  EXPECT_TRUE(result["value"].is_null());
  EXPECT_FALSE(result["ready"].get<bool>());
  EXPECT_EQ(result["rows"], 1);
  EXPECT_EQ(result["dataSha256"], digest(r["rows"]));
}

TEST(AlertEvaluation, CandleChecksInOrder) {
  const char* incomplete = "Alert evaluation needs complete aligned final candles.";
  const char* gap = "Alert evaluation history is discontinuous; repair is required.";
  Json gapped = Json::array({candle(0, 150), candle(2 * HOUR, 150)});
  EXPECT_EQ(refusal([&] { compute_sample(request(gapped)); }), gap);
  // Has both faults at once, a gap and a missing final flag. The answer is the incomplete text, so
  // the check of the single candles must run before the check for gaps.
  Json gapped_forming = gapped;
  gapped_forming[1].erase("final");
  EXPECT_EQ(refusal([&] { compute_sample(request(gapped_forming)); }), incomplete);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // The final flag must be the boolean true, and a partial flag is refused as true and as the
  // number 1. The partial and complete flags may be absent, as in the plain rows, or state the
  // good value, as at the end of this test.
  const Case cases[] = {
      {"final text", [](Json& c) { c["final"] = "true"; }},
      {"final false", [](Json& c) { c["final"] = false; }},
      {"partial", [](Json& c) { c["partial"] = true; }},
      {"partial number", [](Json& c) { c["partial"] = 1; }},
      {"incomplete", [](Json& c) { c["complete"] = false; }},
  };
  for (const Case& c : cases) {
    Json candles = rows(3);
    c.change(candles[1]);
    EXPECT_EQ(refusal([&] { compute_sample(request(candles)); }), incomplete) << c.name;
  }
  // Moves the whole series by one minute. The spacing stays one hour, so this fails on alignment
  // to the interval and not on a gap.
  Json shifted = rows(3);
  for (Json& c : shifted) c["time"] = c["time"].get<std::int64_t>() + 60000;
  EXPECT_EQ(refusal([&] { compute_sample(request(shifted)); }), incomplete);
  EXPECT_EQ(refusal([&] { compute_sample(request(Json::array())); }), incomplete);
  // The times run backwards by exactly one interval, and the answer is the sorting text, not the
  // one for a gap.
  Json unsorted = Json::array({candle(HOUR, 150), candle(0, 150)});
  EXPECT_EQ(refusal([&] { compute_sample(request(unsorted)); }), "Candles must be sorted by time ascending");
  Json complete_ok = rows(3);
  complete_ok[1]["complete"] = true;
  complete_ok[2]["partial"] = false;
  EXPECT_EQ(compute_sample(request(complete_ok))["rows"], 3);
}

TEST(AlertEvaluation, ReadinessFollowsTheDeclaredWarmup) {
  const Json known = compute_sample(request(rows(150)));
  EXPECT_TRUE(known["ready"].get<bool>());
  EXPECT_EQ(known["value"], true);
  // Closes of 50 to 56 in place of 150 to 156 turn the answer around with the same number of
  // candles, so readiness does not depend on the outcome.
  const Json low = compute_sample(request(rows(150, 50.0)));
  EXPECT_EQ(low["value"], false);  // a known false is false, never null

  // The same 150 candles that suffice for "up" are too few for "slow", so the required length
  // belongs to the chosen condition. A null value means not yet known and goes with ready being
  // false.
  const Json short_history = compute_sample(request(rows(150), "slow"));
  EXPECT_FALSE(short_history["ready"].get<bool>());
  EXPECT_TRUE(short_history["value"].is_null());
  const Json long_history = compute_sample(request(rows(300), "slow"));
  EXPECT_TRUE(long_history["ready"].get<bool>());
  EXPECT_TRUE(long_history["value"].is_boolean());
  EXPECT_EQ(long_history["rows"], 300);
  EXPECT_EQ(long_history["dataSha256"], digest(rows(300)));
}

TEST(AlertEvaluation, CandleIdentityIsTheSixFields) {
  const Json base = candle(HOUR, 101.5);
  const std::string id = candle_identity(base);
  EXPECT_EQ(id, digest(Json{{"time", HOUR}, {"open", 100.0}, {"high", 102.5}, {"low", 99.0}, {"close", 101.5},
                            {"volume", 10.0}}));
  for (const char* flag : {"final", "finality", "source", "volumeUnit", "partial"}) {
    Json c = base;
    c[flag] = "anything";
    EXPECT_EQ(candle_identity(c), id) << flag;
  }
  for (const char* field : {"time", "open", "high", "low", "close", "volume"}) {
    Json c = base;
    // Adds one while keeping the number's kind, so the digest differs because of the amount and
    // not because an integer was turned into a float.
    c[field] = c[field].is_number_integer() ? Json(c[field].get<std::int64_t>() + 1) : Json(c[field].get<double>() + 1);
    EXPECT_NE(candle_identity(c), id) << field;
  }
}

TEST(AlertEvaluation, SliceKeepsTheConditionsDependenciesOnly) {
  // Cuts the frozen script down to the chosen alert and what it depends on. Admission and warm-up
  // can then be judged without the other declarations.
  const oxle::OxleProgram slice = selected_program(freeze_definition(spec())["spec"]);
  EXPECT_EQ(slice.kind, "indicator");
  ASSERT_EQ(slice.alerts.size(), 1u);
  EXPECT_EQ(slice.alerts[0].name, "up");
  EXPECT_TRUE(slice.derive.empty());  // avg and flat are not reached
  EXPECT_TRUE(slice.panels.empty());
}

class AlertWorker : public ::testing::Test {
 protected:
  // The worker host is set up for the whole process, so once for the suite is enough. It must
  // happen before the first run_alert_worker call.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
    worker::resume_workers();
  }
};

TEST_F(AlertWorker, EvaluatesInAFreshProcess) {
  // The in-process result serves as the reference. The child has to return an equal document,
  // digests included, so nothing may change on the way through the process boundary.
  const Json in_process = compute_sample(request(rows(300), "slow"));
  EXPECT_EQ(run_alert_worker(request(rows(300), "slow"), nullptr), in_process);
  // A refusal in the child comes back as a script error with its message.
  try {
    run_alert_worker(request(Json::array({candle(0, 150), candle(2 * HOUR, 150)})), nullptr);
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Alert evaluation history is discontinuous; repair is required.");
  }
  auto cancel = std::make_shared<worker::Cancellation>();
  // The cancellation is set before the call, so the outcome does not depend on how far a child
  // gets.
  cancel->set();
  EXPECT_EQ(refusal<oxle::OxleError>([&] { run_alert_worker(request(rows(300), "slow"), cancel); }),
            "Study evaluation cancelled.");
}

}  // namespace
}  // namespace vexlo::research::alert_testing

// Study evaluation: request records, window checks, spans, inputs and the
// merged plan, over the real parser and evaluator with stand-in services.
#include <gtest/gtest.h>

#include <string>

#include "../refusal.h"
#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "study_support.h"
#include "worker/studies/study.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;
using vexlo::testing::refusal;

namespace {

// Runs complete studies from a JSON request to the finished result and checks the plan, the
// identity hashes and the exact refusal texts. The helper body wraps candle rows and this script
// into a request, study parses and evaluates it, and refused turns a thrown error into its message
// so that accepted and refused requests fit in one table. The script draws twice: plan entry 0 is
// a moving average with a warm-up, entry 1 the plain close. Span tests also call study_segments
// directly, without evaluating a script.
const char* const SCRIPT = R"(script(name='Study Test', overlay=true, version=1)
param length = int(3, min = 2, max = 50)
param mode = select('Mode', 'a', options = ['a', 'b'])
param smooth = float(1.5)
bar:
basis = sma(close, length)
draw(type=line, series=basis, color=up)
draw(type=line, series=close)
)";

// The gap policy defaults to the strict one, so a test that wants a window split at its gaps must
// ask for "segments".
Json body(Json rows, std::string gap = "error") {
  return Json{{"code", SCRIPT}, {"candles", std::move(rows)}, {"timeframeMs", MINUTE}, {"gapPolicy", gap}};
}

Json study(const Json& b) { return evaluate_study(StudyRequest::from_json(b), {}, test_study_services()); }

// Errors from parsing the request and from evaluating it both end up here. The marker for success
// is the same text the shared refusal helper returns.
std::string refused(const Json& b) {
  try {
    study(b);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no refusal>";
}

TEST(StudyRequest, StrictRecordAndBounds) {
  Json extra = body(candles(2));
  extra["extra"] = 1;
  EXPECT_NE(refusal([&] { StudyRequest::from_json(extra); }), "<no refusal>");
  EXPECT_NE(refusal([] { StudyRequest::from_json(body(candles(1))); }), "<no refusal>");
  // The row limit is an argument of from_json. The profiling test below sends the same 5001 rows
  // without it and is refused for profiling, not for the row count.
  EXPECT_NE(refusal([] { StudyRequest::from_json(body(candles(5001)), MAX_INLINE_CANDLES); }), "<no refusal>");
  Json b = body(candles(2));
  // One millisecond less than a minute, just under the shortest accepted timeframe.
  b["timeframeMs"] = 59999;
  EXPECT_NE(refusal([&] { StudyRequest::from_json(b); }), "<no refusal>");
  // Restored first, so that the gap policy is the one wrong field in the next check.
  b["timeframeMs"] = MINUTE;
  b["gapPolicy"] = "fill";
  EXPECT_NE(refusal([&] { StudyRequest::from_json(b); }), "<no refusal>");
  EXPECT_EQ(refusal([] { StudyRequest::from_json(body(candles(2))); }), "<no refusal>");
}

TEST(Study, SmallestStudyAndResultShape) {
  const Json r = study(body(candles(2)));
  EXPECT_EQ(r["candleCount"], 2);
  EXPECT_EQ(r["evaluatedCandleCount"], 2);
  EXPECT_EQ(r["visualOnly"], true);
  EXPECT_EQ(r["ordersEvaluated"], false);
  // The id hashes just the script's name and keeps 16 hex digits, while sourceHash covers the
  // whole text. Editing a script's body therefore changes sourceHash but not studyId.
  EXPECT_EQ(r["studyId"], "local-oxle:" + sha256_hex("Study Test").substr(0, 16));
  EXPECT_EQ(r["sourceHash"], sha256_hex(SCRIPT));
  EXPECT_EQ(r["formingTail"], false);
  ASSERT_EQ(r["renderPlan"].size(), 2u);
  EXPECT_EQ(r["renderPlan"][0]["color"], "#04b97d");
  // The series has one value per candle, so it can be laid over the rows by index.
  EXPECT_EQ(r["renderPlan"][1]["series"].size(), 2u);
  EXPECT_EQ(r["params"][0]["name"], "length");
  EXPECT_EQ(r["params"][0]["default"], 3);
  // No inputs were sent, so the declared default of the select parameter is reported.
  EXPECT_EQ(r["inputs"]["mode"], "a");
  EXPECT_FALSE(r["executionIdentity"].contains("chartSegmentsSha256"));
}

TEST(Study, WindowChecksInOrder) {
  Json gap = candles(6);
  // Rows 2 and 3 are now two minutes apart, which a one-minute window counts as irregular.
  gap.erase(3);
  Json partial = candles(6);
  partial[2]["partial"] = true;
  partial.erase(4);  // also a gap: the gap is reported first
  Json incomplete = candles(6);
  incomplete[1]["complete"] = false;
  Json forming = candles(6);
  // Row 2 of 6 is not the newest, and the newest is the one row that may still be forming.
  forming[2]["final"] = false;
  EXPECT_EQ(refused(body(gap)),
            "Study window contains missing or irregular candles. Download the missing range before adding this study.");
  EXPECT_EQ(refused(body(partial)),
            "Study window contains missing or irregular candles. Download the missing range before adding this study.");
  EXPECT_EQ(refused(body(incomplete)), "Study window contains partial historical candles; obtain complete history first.");
  EXPECT_EQ(refused(body(forming)),
            "Only the newest chart candle may be forming; historical study candles must be final.");
}

TEST(Study, FormingNewestCandleIsALivePreview) {
  // A forming last row is evaluated under either policy, so all 10 rows count.
  for (const char* policy : {"error", "segments"}) {
    Json rows = candles(10);
    rows[9]["final"] = false;
    const Json r = study(body(rows, policy));
    EXPECT_EQ(r["executionContract"]["mode"], "live_preview") << policy;
    EXPECT_EQ(r["formingTail"], true) << policy;
    EXPECT_EQ(r["evaluatedCandleCount"], 10) << policy;
  }
}

TEST(Study, Inputs) {
  struct Case {
    Json inputs;
    std::string expected;
  };
  // The rows also fix the order of the checks. A boolean is refused as a number before the integer
  // rule is reached, and 257 letters are refused as text before the options are searched. 51 is
  // one above the declared maximum of 50.
  const Case cases[] = {
      {{{"unknown", 3}}, "Unknown indicator input."},
      {{{"length", true}}, "length must be a finite number."},
      {{{"smooth", true}}, "smooth must be a finite number."},
      {{{"length", 2.5}}, "length must be an integer."},
      {{{"length", 51}}, "length is outside its declared range."},
      {{{"mode", 3}}, "mode must be short text."},
      {{{"mode", std::string(257, 'a')}}, "mode must be short text."},
      {{{"mode", "c"}}, "mode is not an available option."},
      {{{"length", 4}, {"mode", "b"}}, "<no refusal>"},
  };
  for (const auto& c : cases) {
    Json b = body(candles(5));
    b["inputs"] = c.inputs;
    EXPECT_EQ(refused(b), c.expected) << c.inputs.dump();
  }
}

TEST(Study, SegmentsWithoutGapsEqualError) {
  // The whole results are compared, so a window without gaps must carry no trace of the policy
  // that was asked for, neither in its identity nor in its contract.
  EXPECT_EQ(study(body(candles(40), "segments")), study(body(candles(40), "error")));
}

TEST(Study, SegmentsAcrossAGap) {
  Json rows = candles(300);
  // Rows 120 to 124 become unusable, which leaves 300 - 5 = 295 bars in two spans. The end index
  // of a span is exclusive.
  for (int i = 120; i < 125; ++i) rows[i]["partial"] = true;
  EXPECT_EQ(study_segments(rows, MINUTE), (std::vector<StudySpan>{{0, 120}, {125, 300}}));
  const Json r = study(body(rows, "segments"));
  EXPECT_EQ(r["executionIdentity"]["chartGapPolicy"], "segments");
  // The hash is taken over this exact text, brackets and spaces included, so a change in how spans
  // are written changes the identity.
  EXPECT_EQ(r["executionIdentity"]["chartSegmentsSha256"], sha256_hex("[(0, 120), (125, 300)]"));
  const Json& contract = r["executionContract"];
  EXPECT_EQ(contract["profile"], "oxle-chart-segments-1");
  EXPECT_EQ(contract["segments"], Json::parse(R"([{"fromIndex":0,"toIndexExclusive":120},{"fromIndex":125,"toIndexExclusive":300}])"));
  EXPECT_EQ(contract["omittedBars"], 5);
  EXPECT_EQ(contract["committedBars"], 295);
  EXPECT_EQ(contract["tentativeBars"], 0);
  EXPECT_EQ(r["evaluatedCandleCount"], 295);
  EXPECT_EQ(r["dataWarnings"].size(), 1u);
  // The merged series keeps the indexes of the original window, so 122 still points into the gap.
  const Json& close = r["renderPlan"][1]["series"];
  EXPECT_TRUE(close[122].is_null());  // omitted
  EXPECT_TRUE(close[125].is_null());  // a line does not join across the gap
  EXPECT_TRUE(close[126].is_number());
  // Warm-up restarts: sma(close, 3) has no value on the second span's first two bars.
  const Json& basis = r["renderPlan"][0]["series"];
  EXPECT_TRUE(basis[126].is_null());
  EXPECT_TRUE(basis[127].is_number());
}

TEST(Study, SegmentTable) {
  struct Case {
    const char* name;
    std::vector<int> unusable;  // partial candles
    std::vector<int> missing;   // removed candles
    std::vector<StudySpan> spans;
  };
  // A usable candle with no usable neighbour makes no span: row 3 disappears between the partial
  // rows 2 and 4. In "time gap" no remaining row is lost; the spans {0, 3} and {3, 7} meet where
  // the time jumps, counted in the shortened array.
  const Case cases[] = {
      {"whole", {}, {}, {{0, 8}}},
      {"lone usable candle between gaps", {2, 4}, {}, {{0, 2}, {5, 8}}},
      {"time gap", {}, {3}, {{0, 3}, {3, 7}}},
      {"all isolated", {1, 3, 5, 7}, {}, {}},
  };
  for (const auto& c : cases) {
    Json rows = candles(8);
    // Rows are marked before any is erased, because erasing shifts the later indexes.
    for (int i : c.unusable) rows[i]["partial"] = true;
    for (int i : c.missing) rows.erase(static_cast<std::size_t>(i));
    EXPECT_EQ(study_segments(rows, MINUTE), c.spans) << c.name;
  }
  Json isolated = candles(8);
  for (int i : {1, 3, 5, 7}) isolated[i]["partial"] = true;
  EXPECT_EQ(refused(body(isolated, "segments")), "Waiting for at least two consecutive complete candles to plot this study.");
  Json many = Json::array();
  // Two usable rows and one partial row, repeated 257 times, give 257 spans of two candles each,
  // which is refused as too many.
  for (int i = 0; i < 257 * 3; ++i) {
    Json c = candle(i, 100.0);
    if (i % 3 == 2) c["partial"] = true;
    many.push_back(c);
  }
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { study(body(many, "segments")); }),
            "Too many separate candle ranges to plot safely; select a smaller chart range.");
}

TEST(Study, DrawCountsAndPositionState) {
  Json b = body(candles(4));
  b["code"] = "script(name='Empty', version=1)\nbar:\nx = close\n";
  EXPECT_EQ(refused(b), "A chart indicator needs between 1 and 32 draw statements.");
  std::string many = "script(name='Many', version=1)\nbar:\n";
  // 33 draws are one over the upper bound; the script above, with none, is below the lower one.
  for (int i = 0; i < 33; ++i) many += "draw(type=line, series=close)\n";
  b["code"] = many;
  EXPECT_EQ(refused(b), "A chart indicator needs between 1 and 32 draw statements.");
}

TEST(Study, ProfileBounds) {
  // One row more than the profiling limit of 5,000. The window is refused, not cut down to fit.
  Json b = body(candles(5001));
  b["profile"] = true;
  EXPECT_EQ(refused(b), "Source profiling is limited to 5,000 explicit candles; no range is silently shortened.");
}

}  // namespace

// The visual replay engine: committed and visible outputs, the bar rules, the
// sequence fence, context updates, checkpoints and their refusals, and the
// execution contracts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backtest/oxle/execution_contract.h"
#include "common/canonical.h"
#include "oxle/core/errors.h"
#include "replay/visual_replay.h"
#include "replay_fixtures.h"
#include "worker/studies/study_services.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Wraps constructions as well as calls, so a refusal raised by a constructor or by restore is
// compared in the same way. Success is the text "<no error>", which lets the case tables below
// hold accepted and refused inputs side by side.
template <class F>
std::string visual_replay_refusal(F&& f) {
  try {
    f();
  } catch (const oxle::OxleError& e) {
    return e.message();
  }
  return "<no error>";
}

class VisualReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { services(); }
};

// Evaluation needs two bars, so a single closed bar gives a status and an empty series object, not
// an error. With no forming bar, visible equals committed.
TEST_F(VisualReplayTest, OneClosedBarAwaitsASecond) {
  OxleVisualReplay s(SCRIPT, TF);
  const Json r = s.push(bar(0, 100.0), 0);
  EXPECT_EQ(r["committedBars"], 1);
  EXPECT_EQ(r["tentativeBars"], 0);
  EXPECT_EQ(r["committed"]["status"], "awaiting-two-bars");
  EXPECT_EQ(r["committed"]["series"], Json::object());
  EXPECT_EQ(r["visible"], r["committed"]);
  EXPECT_EQ(r["profile"], "oxle-visual-prefix-1");
  EXPECT_EQ(r["languageVersion"], "2");
  EXPECT_EQ(r["semantics"], "causal-1");
  EXPECT_EQ(r["ordersEvaluated"], false);
  EXPECT_EQ(r["externalAlertsDelivered"], false);
  // The digest covers the rows as the session stores them, read back from the checkpoint, and not
  // the candle as the caller passed it.
  EXPECT_EQ(r["dataSha256"], digest(Json::array({s.checkpoint()["payload"]["rows"][0]})));
}

// The forming bar enters visible but not committed. With closes 100.0 and 104.0 the plotted value
// is 102.0, halfway between them, while committed still waits for its second closed bar. The
// digest is compared in three states: with the forming row, after its replacement and after its
// close.
TEST_F(VisualReplayTest, LivePreviewEvaluatesTheFormingBarOnlyInVisible) {
  OxleVisualReplay s(SCRIPT, TF);
  s.push(bar(0, 100.0), 0);
  const Json r = s.push(bar(1, 104.0, false), 1);
  EXPECT_EQ(r["committedBars"], 1);
  EXPECT_EQ(r["tentativeBars"], 1);
  EXPECT_EQ(r["committed"]["status"], "awaiting-two-bars");
  ASSERT_TRUE(r["visible"]["series"].contains("shown"));
  EXPECT_EQ(r["visible"]["series"]["shown"], Json::array({nullptr, 102.0}));
  // the forming row counts in the data digest, and its replacement too
  EXPECT_EQ(r["dataSha256"], digest(s.checkpoint()["payload"]["rows"]));
  Json later = bar(1, 105.0, false);
  later["high"] = 106.0;
  const Json replaced = s.push(later, 2);
  EXPECT_EQ(replaced["dataSha256"], digest(s.checkpoint()["payload"]["rows"]));
  const Json closed = s.push(bar(1, 105.0), 3);
  EXPECT_EQ(closed["dataSha256"], digest(s.checkpoint()["payload"]["rows"]));
}

// In this mode the forming bar is stored and counted as tentative, but the outputs stop at the
// last closed bar: closes 100.0 and 102.0 give 101.0, and there is no third entry for 104.0.
TEST_F(VisualReplayTest, BarCloseHoldsTheFormingBarUnevaluated) {
  OxleVisualReplay s(SCRIPT, TF, {.mode = "bar_close"});
  s.push(bar(0, 100.0), 0);
  s.push(bar(1, 102.0), 1);
  const Json r = s.push(bar(2, 104.0, false), 2);
  EXPECT_EQ(r["committedBars"], 2);
  EXPECT_EQ(r["tentativeBars"], 1);
  EXPECT_EQ(r["visible"], r["committed"]);
  EXPECT_EQ(r["committed"]["series"]["shown"], Json::array({nullptr, 101.0}));
}

// Each case starts a new session, pushes the same forming bar, then changes one field of it and
// pushes again. High, low and volume are running totals of the interval, so they may widen or grow
// but not shrink, and the open is fixed.
TEST_F(VisualReplayTest, FormingUpdatesOnlyAccumulate) {
  const auto forming = [] {
    Json c = bar(1, 100.0, false);
    c["high"] = 103.0;
    c["low"] = 97.0;
    c["volume"] = 5.0;
    // Bar 1 opens at TF, so this is half a minute into its interval. The case below with TF +
    // 20000 lies inside the interval too and fails for moving backward.
    c["observedAt"] = TF + 30000;
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::string accumulate =
      "Forming updates must retain open and accumulated high/low/volume; revisions need explicit resynchronization.";
  const std::vector<Case> cases = {
      {"lower high", [](Json& c) { c["high"] = 102.0; }, accumulate},
      {"higher low", [](Json& c) { c["low"] = 98.0; }, accumulate},
      {"lower volume", [](Json& c) { c["volume"] = 4.0; }, accumulate},
      {"other open", [](Json& c) { c["open"] = 100.5; }, accumulate},
      {"earlier observation", [](Json& c) { c["observedAt"] = TF + 20000; }, "Forming observation time cannot move backward."},
      {"no observation after one", [](Json& c) { c.erase("observedAt"); }, "<no error>"},
      {"close moves freely", [](Json& c) { c["close"] = 98.0; }, "<no error>"},
  };
  // An accepted case checks the outcome alone. A refused one must also leave the checkpoint
  // identical, so the bar is not half applied.
  for (const Case& k : cases) {
    OxleVisualReplay s(SCRIPT, TF);
    s.push(bar(0, 100.0), 0);
    s.push(forming(), 1);
    const Json before = s.checkpoint();
    Json next = forming();
    k.change(next);
    EXPECT_EQ(visual_replay_refusal([&] { s.push(next, 2); }), k.error) << k.name;
    if (k.error != "<no error>") {
      EXPECT_EQ(s.checkpoint(), before) << k.name;
    }
  }
}

// Sending a closed bar again unchanged is harmless: it takes the new sequence number and adds no
// row. A changed volume or a gap in time is refused, since filling the gap would invent data.
TEST_F(VisualReplayTest, CommittedBarsNeverChange) {
  OxleVisualReplay s(SCRIPT, TF);
  s.push(bar(0, 100.0), 0);
  s.push(bar(1, 101.0), 1);
  const Json again = s.push(bar(1, 101.0), 5);
  EXPECT_EQ(again["sequence"], 5);
  EXPECT_EQ(again["committedBars"], 2);
  Json changed = bar(1, 101.0);
  changed["volume"] = 11.0;
  EXPECT_EQ(visual_replay_refusal([&] { s.push(changed, 6); }), "A committed candle cannot be revised or reopened in this profile.");
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(3, 101.0), 6); }),
            "Missing or out-of-order bars; no synthetic candles will be inserted.");
  // Both refusals carried sequence 6, and neither moved the counter.
  EXPECT_EQ(s.sequence(), 5);
}

// At the limit a new bar is refused instead of pushing out the oldest one.
TEST_F(VisualReplayTest, MaxBarsOneRefusesTheSecondBar) {
  OxleVisualReplay s(SCRIPT, TF, {.max_bars = 1});
  s.push(bar(0, 100.0), 0);
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(1, 100.0), 1); }),
            "Replay history bound reached; no committed history was discarded.");
}

// A session may begin at any nonnegative sequence, here 3. The last event may be repeated under
// its own number and gets the same result; another candle under that number, or a lower number, is
// stale.
TEST_F(VisualReplayTest, SequenceFenceAndExactRetry) {
  OxleVisualReplay s(SCRIPT, TF);
  s.push(bar(0, 100.0), 3);
  const Json first = s.push(bar(1, 102.0), 4);
  const Json saved = s.checkpoint();
  Json retry = bar(1, 102.0);
  // The extra key is removed before the event is compared, which is why the retry still matches.
  retry["note"] = "dropped";  // other keys are dropped, so this is the same event
  EXPECT_EQ(s.push(retry, 4), first);
  EXPECT_EQ(s.checkpoint(), saved);
  const std::string stale = "Stale or conflicting event sequence; resynchronize explicitly.";
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(1, 103.0), 4); }), stale);
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(2, 103.0), 2); }), stale);
  // The Boolean is refused by type; it does not count as 1.
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(2, 103.0), true); }), "Event sequence must be a nonnegative integer.");
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(2, 103.0), -1); }), "Event sequence must be a nonnegative integer.");
}

// Each case spoils one field of a valid bar and pushes it into an empty session, so the message
// belongs to that field alone. The first bar may be bar 1: history need not start at time 0.
TEST_F(VisualReplayTest, BarValidation) {
  struct Case {
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Json& c) { c.erase("final"); }, "Replay events require explicit Boolean finality."},
      {[](Json& c) { c["final"] = 1; }, "Replay events require explicit Boolean finality."},
      {[](Json& c) { c["partial"] = true; }, "Partial/incomplete historical candles cannot enter visual replay."},
      {[](Json& c) { c["complete"] = false; }, "Partial/incomplete historical candles cannot enter visual replay."},
      {[](Json& c) { c["close"] = true; }, "Replay OHLCV values must be finite numbers."},
      {[](Json& c) { c.erase("volume"); }, "Replay OHLCV values must be finite numbers."},
      {[](Json& c) { c["time"] = 1000; }, "Replay timestamps must align to the selected fixed interval."},
      {[](Json& c) { c["time"] = 60000.5; }, "Replay timestamps must align to the selected fixed interval."},
      {[](Json& c) { c["low"] = 0; }, "Replay OHLCV geometry is invalid."},
      {[](Json& c) { c["high"] = 99.5; }, "Replay OHLCV geometry is invalid."},
      {[](Json& c) { c["observedAt"] = 2 * TF + 1; }, "Replay observedAt must be an integer inside the chart interval."},
      {[](Json& c) { c["observedAt"] = 90000.0; }, "Replay observedAt must be an integer inside the chart interval."},
      {[](Json& c) { c["time"] = 60000.0; }, "<no error>"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    OxleVisualReplay s(SCRIPT, TF);
    Json c = bar(1, 100.0);
    cases[i].change(c);
    EXPECT_EQ(visual_replay_refusal([&] { s.push(c, 0); }), cases[i].error) << i;
  }
  // A time given as 60000.0 has an integral value and is accepted, but it must be stored as an
  // integer, or the row would hash differently from the same bar sent with an integer time.
  // observedAt is stricter: 90000.0 is refused in the table above.
  OxleVisualReplay s(SCRIPT, TF);
  Json c = bar(1, 100.0);
  c["time"] = 60000.0;
  s.push(c, 0);
  EXPECT_TRUE(s.checkpoint()["payload"]["rows"][0]["time"].is_number_integer());
}

// The numeric options are passed as JSON so that their type can be checked as well as their range.
TEST_F(VisualReplayTest, ConstructionRefusals) {
  EXPECT_EQ(visual_replay_refusal([] { OxleVisualReplay(SCRIPT, TF, {.optimization = "fast"}); }), "Unknown replay optimization profile.");
  EXPECT_EQ(visual_replay_refusal([] { OxleVisualReplay(SCRIPT, TF, {.mode = "ticks"}); }),
            "Unsupported visual replay mode; use bar_close or live_preview. Recorded-observation simulation requires "
            "its explicit broker replay profile.");
  // A Boolean, a value one below the minimum, and the right value as a double: the timeframe has
  // to be an integer.
  for (const Json& tf : {Json(true), Json(59999), Json(60000.0)}) {
    EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay(SCRIPT, tf); }),
              "Replay timeframe must be an integer of at least 60000 milliseconds.");
  }
  // One below the lower bound, one above the upper bound, and a Boolean.
  for (const Json& mb : {Json(0), Json(100001), Json(true)}) {
    EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay(SCRIPT, TF, {.max_bars = mb}); }),
              "Replay max_bars must be between 1 and 100000; no history is silently evicted.");
  }
  EXPECT_EQ(visual_replay_refusal([] { OxleVisualReplay(SCRIPT, TF, {.inputs = Json{{"nope", 1}}}); }), "Unknown Oxle input: nope");
}

// Builds one foreign stream with a fixed identity and a fixed missing and stale policy, so tests
// vary the candles alone. An update has to repeat these fields unchanged.
Json visual_replay_context(std::vector<Json> candles) {
  Json env = Json::object();
  env["exchange"] = "ex";
  env["symbol"] = "BTC";
  env["market"] = nullptr;
  env["timeframeMs"] = TF;
  env["staleAfterMs"] = 10 * TF;
  env["gaps"] = "null";
  env["candles"] = std::move(candles);
  return env;
}

// A chart bar plus the time at which it was published. The session goes by availableAt, not by the
// candle's own close, when it decides whether an update reaches back into committed history.
Json ctx_candle(std::int64_t index, double close, bool final, std::int64_t available) {
  Json c = bar(index, close, final);
  c["availableAt"] = available;
  return c;
}

// An update may add a finalized candle if it was published after the last committed close. Two
// closed bars put that close at 2 * TF, or 120000: a candle published at 120000 is refused, and
// one published at 120001 is accepted. What the session already holds must come back unchanged in
// every update.
TEST_F(VisualReplayTest, ContextUpdatesAfterTheCommittedClose) {
  const Json first = Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, true, TF)})}};
  OxleVisualReplay s(STREAM_SCRIPT, TF, {.stream_contexts = first});
  s.push(bar(0, 100.0), 0);
  s.push(bar(1, 101.0), 1);  // the committed close is 2 * TF
  const Json before = s.checkpoint();
  // published at the committed close: refused
  const Json late = Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, true, TF), ctx_candle(1, 105.0, true, 2 * TF)})}};
  // Uses sequence 2, as the accepted update does below, so a refused update does not use up its
  // number.
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(late, 2); }),
            "Context update would revise committed history; start an explicit new replay.");
  EXPECT_EQ(s.checkpoint(), before);
  // published after it, outputs unchanged: accepted
  const Json after = Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, true, TF), ctx_candle(1, 105.0, true, 2 * TF + 1)})}};
  const Json r = s.update_contexts(after, 2);
  EXPECT_EQ(r["sequence"], 2);
  // The exact retry rule of bars holds for context updates too.
  EXPECT_EQ(s.update_contexts(after, 2), r);
  // a removed candle
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(Json{{"btc", visual_replay_context({})}}, 3); }),
            "Existing finalized context observations cannot be revised or removed.");
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(Json{{"eth", visual_replay_context({})}}, 3); }),
            "Context updates must preserve the frozen stream set.");
  // Starts from the accepted update, so the symbol is the one difference.
  Json other = after;
  other["btc"]["symbol"] = "ETH";
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(other, 3); }),
            "Context identity or missing/stale policy changed; start a new session.");
  // round trip through a checkpoint with contexts as its last event
  const OxleVisualReplay back = OxleVisualReplay::restore(s.checkpoint(), STREAM_SCRIPT);
  EXPECT_EQ(back.last_result(), r);
}

// A forming context candle may be completed later, provided the new version is published no
// earlier than the old one and after the candle's own close, and its high, low and volume do not
// shrink. The committed outputs must come out the same as before the update.
TEST_F(VisualReplayTest, FormingContextCandleCompletesLater) {
  const Json first = Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, false, TF / 2)})}};
  OxleVisualReplay s(STREAM_SCRIPT, TF, {.stream_contexts = first});
  Json b0 = bar(0, 100.0, false);
  b0["observedAt"] = TF / 2;
  // Without observedAt the session cannot tell which context observations were already published
  // when the forming bar was seen, so it refuses. Sequence 0 is then still free for the next push.
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(0, 100.0, false), 0); }),
            "Foreign contexts on forming bars require explicit observedAt.");
  s.push(b0, 0);
  s.push(bar(0, 100.0), 1);
  const Json committed = s.push(bar(1, 101.0), 2)["committed"];
  const Json before = s.checkpoint();
  // TF / 4 is earlier than the first publication at TF / 2 and also earlier than the candle's
  // close at TF.
  Json early = Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, true, TF / 4)})}};
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(early, 3); }),
            "Forming context updates require explicit nondecreasing publication time after the source close.");
  // The publication time is valid here, so it is the lowered high that causes the refusal.
  Json shrunk = Json{{"btc", visual_replay_context({ctx_candle(0, 100.5, true, 3 * TF)})}};
  shrunk["btc"]["candles"][0]["high"] = 100.5;
  EXPECT_EQ(visual_replay_refusal([&] { s.update_contexts(shrunk, 3); }),
            "Forming context update must accumulate monotonically; resynchronize corrections explicitly.");
  EXPECT_EQ(s.checkpoint(), before);
  // Published at 3 * TF, after the committed close at 2 * TF, so it completes the candle without
  // being visible to the two committed bars.
  const Json done = s.update_contexts(Json{{"btc", visual_replay_context({ctx_candle(0, 100.0, true, 3 * TF)})}}, 3);
  EXPECT_EQ(canonical_json(done["committed"], CanonicalForm::Digest), canonical_json(committed, CanonicalForm::Digest));
}

// Restoring evaluates the stored rows again and must arrive at the same result and the same
// checkpoint. After that, one field at a time is changed and each change has to meet its own
// refusal.
TEST_F(VisualReplayTest, CheckpointRoundTripsAndRefusesEveryTamperedField) {
  OxleVisualReplay s(SCRIPT, TF, {.inputs = Json{{"k", 2.0}}});
  s.push(bar(0, 100.0), 0);
  s.push(bar(1, 102.0), 1);
  const Json cp = s.checkpoint();
  // Inputs are supplied again on restore and compared with the checkpoint.
  const Json inputs = Json{{"k", 2.0}};
  const OxleVisualReplay back = OxleVisualReplay::restore(cp, SCRIPT, {.inputs = inputs});
  EXPECT_EQ(back.last_result(), s.last_result());
  EXPECT_EQ(back.checkpoint(), cp);

  // Changes the payload and then computes the checksum anew. Without that step every change would
  // end at the checksum test and the checks of the single fields would not be reached.
  const auto resealed = [&](const std::function<void(Json&)>& change) {
    Json c = cp;
    change(c["payload"]);
    c["sha256"] = digest(c["payload"]);
    return c;
  };
  const std::string changed = "Checkpoint engine, source or inputs changed; explicit fresh replay is required.";
  Json tampered = cp;
  // Not resealed, so the checksum catches it; a bound of 5 would not conflict with the two rows
  // held.
  tampered["payload"]["maxBars"] = 5;
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(tampered, SCRIPT, {.inputs = inputs}); }),
            "Checkpoint checksum, schema or profile mismatch.");
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["engineSha256"] = "0"; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            changed);
  // A single added line end makes it another source.
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(cp, SCRIPT + "\n", {.inputs = inputs}); }), changed);
  // The integer 2 is not the same input as 2.0, although the values are equal.
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(cp, SCRIPT, {.inputs = Json{{"k", 2}}}); }), changed);
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["librariesSha256"] = "0"; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint library registry changed; supply the exact versioned library sources.");
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["contextsSha256"] = "0"; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint context identity or observations changed.");
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["schema"] = 3; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Reference checkpoint profile/schema mismatch.");
  // Row 1 stands at TF, so a row 0 at 2 * TF breaks the order of the history.
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["rows"][0]["time"] = 2 * TF; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint contains incomplete or irregular committed history.");
  // Row 0 has a closed bar after it, so it cannot be forming.
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["rows"][0]["final"] = false; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint contains incomplete or irregular committed history.");
  // The last event was pushed at sequence 1.
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["sequence"] = 0; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint event sequence is invalid.");
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p["lastEventHash"] = "0"; }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Checkpoint latest event identity is inconsistent.");
  // The event's own hash is recomputed as well, so its identity check passes. What remains is the
  // comparison with the stored rows, where the last close is 102.0 and not 101.0.
  EXPECT_EQ(visual_replay_refusal([&] {
              OxleVisualReplay::restore(resealed([](Json& p) {
                                          p["lastEvent"]["candle"]["close"] = 101.0;
                                          p["lastEventHash"] = digest(p["lastEvent"]);
                                        }),
                                        SCRIPT, {.inputs = inputs});
            }),
            "Checkpoint last candle is inconsistent.");
  EXPECT_EQ(visual_replay_refusal([&] { OxleVisualReplay::restore(resealed([](Json& p) { p.erase("rows"); }), SCRIPT,
                                                    {.inputs = inputs}); }),
            "Malformed replay checkpoint.");
  // The payload is a number here, so it is refused before any field is read.
  EXPECT_EQ(visual_replay_refusal([] { OxleVisualReplay::restore(Json{{"payload", 1}}, SCRIPT); }),
            "Malformed replay checkpoint payload.");
}

// The optimization is not passed to restore, so it has to come from the checkpoint. A session
// without events has no result to compute, which is null and not an error.
TEST_F(VisualReplayTest, CheckpointBeforeAnyEventRestoresWithNullResult) {
  OxleVisualReplay s(SCRIPT, TF, {.optimization = "common-indicator-append-1"});
  const OxleVisualReplay back = OxleVisualReplay::restore(s.checkpoint(), SCRIPT);
  EXPECT_TRUE(back.last_result().is_null());
  EXPECT_EQ(back.sequence(), -1);
  EXPECT_EQ(back.optimization(), "common-indicator-append-1");
}

// The append profiles may change how a result is computed but not the result, so the three
// sessions are compared after each push. The closes run from 97.0 to 103.0 and start again every
// seven bars, which gives the series both rises and falls.
TEST_F(VisualReplayTest, AppendProfilesGiveTheReconstructedOutputs) {
  OxleVisualReplay plain(SCRIPT, TF);
  OxleVisualReplay scalar(SCRIPT, TF, {.optimization = "scalar-append-1"});
  OxleVisualReplay indicator(SCRIPT, TF, {.optimization = "common-indicator-append-1"});
  for (int i = 0; i < 30; ++i) {
    const Json c = bar(i, 100.0 + (i % 7) - 3.0);
    const Json r = plain.push(c, i);
    EXPECT_EQ(scalar.push(c, i), r) << i;
    EXPECT_EQ(indicator.push(c, i), r) << i;
  }
  EXPECT_EQ(plain.last_result()["dataSha256"], digest(plain.checkpoint()["payload"]["rows"]));
  // Fatal, since reading an empty optional on the next line would be undefined. The path taken is
  // reported apart from the result, so the results of the three profiles can stay equal.
  ASSERT_TRUE(indicator.append_diagnostics().has_value());
  EXPECT_EQ((*indicator.append_diagnostics())["path"], "common-indicator-append-1");
}

// Each push extends the previous outputs in place; a session restored from
// its checkpoint evaluates everything afresh, so the two must agree after
// every event: closed bars, forming updates, their confirmation, in both modes
// and with and without the append cache, over columns that start missing and
// Boolean ones.
TEST_F(VisualReplayTest, ExtendedOutputsEqualAFreshEvaluation) {
  // The averages need several bars before they have a value, which supplies the columns that start
  // missing; the comparison in up supplies the Boolean one.
  const std::string script =
      "script(name='w', kind=indicator, version=2)\n"
      "bar:\n"
      "f = ema(close, 3)\n"
      "r = rsi(close, 4)\n"
      "up = close > f\n"
      "draw(type=line, series=f)\n"
      "draw(type=line, series=r)\n";
  // Two modes and two profiles make four sessions, each with its own sequence counter.
  for (const char* mode : {"bar_close", "live_preview"}) {
    for (const char* optimization : {"reconstruct", "common-indicator-append-1"}) {
      OxleVisualReplay s(script, TF, {.mode = mode, .optimization = optimization});
      std::int64_t seq = 0;
      // Pushes one candle, then restores a second session from the new checkpoint and compares the
      // two results. A difference means that something kept between pushes is stale.
      const auto check = [&](const Json& candle) {
        const Json& r = s.push(candle, seq++);
        const OxleVisualReplay fresh = OxleVisualReplay::restore(s.checkpoint(), script);
        EXPECT_EQ(r, fresh.last_result()) << mode << " " << optimization << " at " << seq - 1;
      };
      for (int i = 0; i < 8; ++i) check(bar(i, 100.0 + (i % 3) - 1.0));
      check(bar(8, 103.0, false));
      // The high is raised with the close so that the update stays a valid forming bar.
      Json higher = bar(8, 104.0, false);
      higher["high"] = 105.0;
      check(higher);
      Json confirmed = higher;
      confirmed["final"] = true;
      check(confirmed);
      // The closes fall and jump back, 99, 98, 97, 100 and 99, so the appended values do not
      // follow a single trend.
      for (int i = 9; i < 14; ++i) check(bar(i, 100.0 - (i % 4)));
    }
  }
}

// A forming bar confirmed at another close: the visible record last showed
// the forming values, so when the committed outputs take over visible they
// must be the confirmed bar's, though the append cache kept every earlier bar.
TEST_F(VisualReplayTest, ConfirmedBarReplacesWhatTheFormingBarShowed) {
  const std::string script =
      "script(name='c', kind=indicator, version=2)\n"
      "bar:\n"
      "f = ema(close, 3)\n"
      "draw(type=line, series=f)\n";
  // In bar_close mode the forming bar is held without being evaluated; in live_preview it has
  // already changed visible. The confirmation must lead to the right record from either state.
  for (const char* mode : {"bar_close", "live_preview"}) {
    OxleVisualReplay s(script, TF, {.mode = mode, .optimization = "common-indicator-append-1"});
    std::int64_t seq = 0;
    const auto check = [&](const Json& candle) {
      const Json& r = s.push(candle, seq++);
      EXPECT_EQ(r, OxleVisualReplay::restore(s.checkpoint(), script).last_result()) << mode << " at " << seq - 1;
    };
    for (int i = 0; i < 6; ++i) check(bar(i, 100.0 + i));
    check(bar(6, 110.0, false));
    // Open, high, low and volume stay as the forming bar had them, so the accumulation rule is met
    // and the close alone moves, from 110.0 to 104.0.
    Json confirmed = bar(6, 110.0, true);
    confirmed["close"] = 104.0;
    check(confirmed);
    // One further bar shows that the later averages build on 104.0 and not on a leftover 110.0.
    check(bar(7, 103.0));
  }
}

// A refused update or bar gives the held rows back: the session goes on
// exactly as one that never saw it.
TEST_F(VisualReplayTest, RefusedEventsRestoreTheRows) {
  // A control callback that throws, which stops a push after the bar has passed its checks.
  const auto raising = [](auto, auto, auto) { throw oxle::OxleError("stop"); };
  OxleVisualReplay s(SCRIPT, TF, {.optimization = "common-indicator-append-1"});
  OxleVisualReplay clean(SCRIPT, TF, {.optimization = "common-indicator-append-1"});
  // Both sessions get the same three events, so clean serves as the reference for the state s has
  // to return to.
  for (OxleVisualReplay* r : {&s, &clean}) {
    r->push(bar(0, 100.0), 0);
    r->push(bar(1, 101.0), 1);
    r->push(bar(2, 102.0, false), 2);
  }
  Json update = bar(2, 103.0, false);
  update["high"] = 104.0;
  EXPECT_EQ(visual_replay_refusal([&] { s.push(update, 3, raising); }), "stop");
  // The message is the rule's own and not "stop": with bar 2 still forming, bar 3 is refused
  // before the control gets to throw.
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(3, 100.0), 3, raising); }), "Confirm the forming candle before appending the next bar.");
  EXPECT_EQ(s.checkpoint(), clean.checkpoint());
  // Equal checkpoints do not cover what a session keeps outside them, so the same update is now
  // pushed to both and the results are compared.
  EXPECT_EQ(s.push(update, 3), clean.push(update, 3));
  // A refused new bar is taken back too.
  Json confirmed = update;
  confirmed["final"] = true;
  EXPECT_EQ(s.push(confirmed, 4), clean.push(confirmed, 4));
  // This refusal meets an added row, where the first one met a replaced forming row; the two have
  // to be undone differently.
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(3, 99.0), 5, raising); }), "stop");
  EXPECT_EQ(s.push(bar(3, 99.0), 5), clean.push(bar(3, 99.0), 5));
}

// The same guarantee without an append profile: a push stopped by its control leaves the
// checkpoint as it was, with neither the new row nor the new sequence.
TEST_F(VisualReplayTest, FailingControlLeavesTheSession) {
  OxleVisualReplay s(SCRIPT, TF);
  s.push(bar(0, 100.0), 0);
  const Json before = s.checkpoint();
  const auto raising = [](auto, auto, auto) { throw oxle::OxleError("stop"); };
  EXPECT_EQ(visual_replay_refusal([&] { s.push(bar(1, 101.0), 1, raising); }), "stop");
  EXPECT_EQ(s.checkpoint(), before);
}

// Without a version the contract names no semantics of its own and says that they depend on the
// source. The version may be given as a number or as text with the same outcome. The sizes are
// fixed so that a key added or dropped by accident fails here.
TEST(ExecutionContracts, VersionsAndModels) {
  EXPECT_EQ(execution_contract()["languageSemantics"], "source-version-dependent");
  EXPECT_EQ(execution_contract()["htfFinality"], "source-version-dependent");
  EXPECT_TRUE(execution_contract()["languageVersion"].is_null());
  EXPECT_EQ(execution_contract(2), execution_contract("2"));
  EXPECT_EQ(execution_contract("1")["htfFinality"], "legacy-may-repaint");
  EXPECT_EQ(execution_contract("2")["maxReplayBars"], 100000);
  EXPECT_EQ(execution_contract("2").size(), 17u);
  // Model names are matched with their case, so the upper-case spelling is unknown while next_open
  // is accepted.
  EXPECT_EQ(visual_replay_refusal([] { backtest::oxle_driver::broker_execution_metadata("2", "NEXT_OPEN"); }),
            "Unsupported broker execution model.");
  const Json broker = backtest::oxle_driver::broker_execution_metadata("2", "same_close");
  EXPECT_EQ(broker.size(), 16u);
  EXPECT_EQ(broker["sameCloseIsSimulation"], true);
  EXPECT_EQ(broker["languageSemantics"], "causal-1");
  EXPECT_EQ(backtest::oxle_driver::broker_execution_metadata("1", "next_open")["languageSemantics"], "legacy-1");
}

// The mode follows from the data and not from an option: a last bar that is still forming gives
// live_preview with two committed bars and one tentative, and a window of closed bars gives
// bar_close.
TEST(ExecutionContracts, StudyMetadataOfAFormingWindow) {
  const Json forming = Json::array({bar(0, 100.0), bar(1, 100.0), bar(2, 100.0, false)});
  const Json study = worker::study_execution_metadata(forming, "2");
  EXPECT_EQ(study.size(), 15u);
  EXPECT_EQ(study["profile"], "oxle-chart-prefix-1");
  EXPECT_EQ(study["mode"], "live_preview");
  EXPECT_EQ(study["committedBars"], 2);
  EXPECT_EQ(study["tentativeBars"], 1);
  // Compared with the contract itself instead of a literal, so the two descriptions of a language
  // version cannot drift apart.
  EXPECT_EQ(study["languageSemantics"], execution_contract("2")["languageSemantics"]);
  EXPECT_EQ(study["htfFinality"], execution_contract("2")["htfFinality"]);
  EXPECT_EQ(study["maxCandles"], 500000);
  const Json closed = worker::study_execution_metadata(Json::array({bar(0, 100.0)}), "1");
  EXPECT_EQ(closed["mode"], "bar_close");
  EXPECT_EQ(closed["committedBars"], 1);
  EXPECT_EQ(closed["htfFinality"], "legacy-may-repaint");
  EXPECT_EQ(worker::study_execution_metadata(Json::array(), "")["languageSemantics"], "source-version-dependent");
}

}  // namespace
}  // namespace vexlo::replay

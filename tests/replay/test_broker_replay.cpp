// The closed-bar broker replay: the configuration and bar rules, the sequence
// fence, contiguity, the finish, the trace prefix rule and checkpoints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_fixtures.h"
#include "common/canonical.h"
#include "replay/broker_replay.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Drives OxleBrokerReplay with small synthetic bar series and checks what push, finish and restore
// return, what they refuse and what state a refusal leaves behind. Refusals are compared by exact
// message, so which rule answers first matters as well as whether one does. Bars and the finish
// share one rising sequence, and each accepted push extends a single trace whose digest travels in
// the receipt. A checkpoint carries that state into a new session, which must then hand out the
// same receipts. The fixture calls broker_services() before every test body.
class BrokerReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_services(); }
};

// Closes 101, 99, 102, ...: rising bars enter, falling bars exit.
Json rising(std::int64_t i) { return bar(i, i % 2 == 0 ? 101.0 : 99.0); }

// A single bar is accepted and numbered but not evaluated. Its result and meta are null, while the
// trace hash is still a real digest, that of an empty array, so a client can compare hashes from
// the first receipt on.
TEST_F(BrokerReplayTest, FirstBarAwaitsTheSecondBringsAResult) {
  OxleBrokerReplay s(strategy(), config(), TF);
  const Json first = s.push(rising(0), 0);
  EXPECT_EQ(first["profile"], "oxle-broker-closed-replay-1");
  EXPECT_EQ(first["sequence"], 0);
  EXPECT_EQ(first["status"], "awaiting-two-bars");
  EXPECT_TRUE(first["result"].is_null());
  EXPECT_TRUE(first["meta"].is_null());
  EXPECT_EQ(first["events"], Json::array());
  EXPECT_EQ(first["traceHash"], digest(Json::array()));
  // The comparison is of ordered lists, so the order of the receipt's keys is fixed too. The
  // expected order is not alphabetical, so a JSON type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "sequence", "status", "result", "meta", "events", "traceHash"}));

  const Json second = s.push(rising(1), 1);
  EXPECT_EQ(second["status"], "ready");
  ASSERT_TRUE(second["result"].is_object());
  EXPECT_TRUE(second["meta"].is_object());
  EXPECT_EQ(second["traceHash"], digest(s.trace()));
  // The first push returned no events, so everything in the trace is new at the second bar and the
  // two arrays are equal.
  EXPECT_EQ(second["events"], s.trace());
  for (const Json& event : s.trace()) EXPECT_NE(event["kind"], "checkpoint");
  // A position still open at the last bar is reported as kept, because a later push has to be able
  // to continue from it.
  EXPECT_EQ(second["result"]["executionContract"]["terminalPosition"], "retained-open");
}

TEST_F(BrokerReplayTest, EachPushAddsOnlyTheNewEventsAndKeepsPositionsOpen) {
  OxleBrokerReplay s(strategy(), config(), TF);
  // Joins the events of successive receipts. A repeated or dropped event makes this differ from
  // the session's trace at the bar where it happens, so a client can rebuild the trace from
  // receipts alone.
  Json all = Json::array();
  for (std::int64_t i = 0; i < 6; ++i) {
    const Json r = s.push(rising(i), i);
    for (const Json& e : r["events"]) all.push_back(e);
    EXPECT_EQ(all, s.trace()) << "after bar " << i;
    EXPECT_EQ(r["traceHash"], digest(s.trace())) << "after bar " << i;
  }
  // Guards against an idle run: the equalities above would also hold for a trace in which no order
  // was ever filled.
  bool filled = false;
  for (const Json& e : s.trace()) filled = filled || e["kind"] == "fill";
  EXPECT_TRUE(filled);
  // The six bars took sequences 0 to 5, so the finish takes 6. It appends to the same trace, and
  // its last event is the terminal one.
  const Json done = s.finish(6);
  EXPECT_EQ(done["status"], "finished");
  ASSERT_FALSE(done["events"].empty());
  EXPECT_EQ(done["events"].back()["kind"], "terminal");
  EXPECT_EQ(done["traceHash"], digest(s.trace()));
  EXPECT_TRUE(s.finished());
}

TEST_F(BrokerReplayTest, BarRules) {
  struct Case {
    const char* name;
    Json bar;
    // Points into the std::string locals below, so those must outlive the table of cases.
    const char* message;
  };
  // Takes the bar by value, so each case changes its own copy and leaves the shared ones as they
  // were.
  auto with = [](Json b, const char* key, Json v) {
    b[key] = std::move(v);
    return b;
  };
  Json missing = bar(0, 100.0);
  missing.erase("volume");
  // A low of 150 above a high of 50 would fail the geometry rule by itself, which lets the partial
  // case show that completeness is tested earlier.
  Json inverted = bar(0, 100.0);
  inverted["high"] = 50.0;
  inverted["low"] = 150.0;
  const std::string final_msg =
      "Broker bar events require explicit final:true; use the recorded-observation profile for intrabar simulation.";
  const std::string incomplete = "Incomplete historical bars cannot enter broker replay.";
  const std::string ohlcv = "Broker OHLCV fields must be finite numbers.";
  const std::string aligned = "Broker bars require aligned nonnegative millisecond timestamps.";
  const std::string geometry = "Invalid broker OHLCV geometry.";
  // Values of the wrong type are refused, not converted: the text "true" is not a final flag, and
  // neither true nor "100" is a price. The valid bar at 100 runs from low 99 to high 101, so a low
  // of 100.5 lies above its close and a high of 99.5 below its open. A low of zero is refused even
  // though it is below every other price.
  const Case cases[] = {
      {"not final", bar(0, 100.0, false), final_msg.c_str()},
      {"final as text", with(bar(0, 100.0), "final", "true"), final_msg.c_str()},
      {"not a map", Json::array(), final_msg.c_str()},
      // Refused as partial even with prices that are themselves invalid.
      {"partial", with(inverted, "partial", true), incomplete.c_str()},
      {"incomplete", with(bar(0, 100.0), "complete", false), incomplete.c_str()},
      {"missing volume", missing, ohlcv.c_str()},
      {"boolean close", with(bar(0, 100.0), "close", true), ohlcv.c_str()},
      {"text open", with(bar(0, 100.0), "open", "100"), ohlcv.c_str()},
      {"fractional time", with(bar(0, 100.0), "time", 60000.5), aligned.c_str()},
      {"misaligned time", with(bar(0, 100.0), "time", 60001), aligned.c_str()},
      {"negative time", with(bar(0, 100.0), "time", -60000), aligned.c_str()},
      {"zero low", with(bar(0, 100.0), "low", 0.0), geometry.c_str()},
      {"low above close", with(bar(0, 100.0), "low", 100.5), geometry.c_str()},
      {"high below open", with(bar(0, 100.0), "high", 99.5), geometry.c_str()},
      {"negative volume", with(bar(0, 100.0), "volume", -1.0), geometry.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused([&] { closed_row(c.bar, TF); }), c.message) << c.name;
  }
  // An accepted bar is reduced to a fixed form. The whole-number time 120000.0 becomes the integer
  // 120000, symbol and partial are dropped, and a partial of false does no harm. Comparing the
  // dumped text also fixes the key order and the decimal form of the prices, on which digests
  // depend.
  Json extra = bar(2, 100.0);
  extra["time"] = 120000.0;
  extra["symbol"] = "BTC";
  extra["partial"] = false;
  const Json row = closed_row(extra, TF);
  EXPECT_EQ(row.dump(),
            R"({"time":120000,"open":100.0,"high":101.0,"low":99.0,"close":100.0,"volume":10.0,"final":true})");
}

// Sequences have to rise but may skip: 2 and then 5 are accepted, after which 4 is too late.
TEST_F(BrokerReplayTest, SequenceFence) {
  OxleBrokerReplay s(strategy(), config(), TF);
  s.push(rising(0), 2);
  const Json five = s.push(rising(1), 5);
  EXPECT_EQ(five["sequence"], 5);
  EXPECT_EQ(refused([&] { s.push(rising(2), 4); }), "Out-of-order broker sequence.");
  // Keys the broker drops do not make another event.
  Json same = rising(1);
  same["note"] = "again";
  EXPECT_EQ(s.push(same, 5), five);
  // The number 5 now belongs to a bar closing at 99. Reusing it with a close of 103 is neither a
  // retry nor a new event, so it is refused.
  EXPECT_EQ(refused([&] { s.push(bar(1, 103.0), 5); }), "Conflicting broker retry.");
  // The value 6 would be the next valid number here, but 6.0 is refused because the JSON type
  // itself has to be integer. True does not count as 1 either.
  for (const Json& seq : {Json(-1), Json(true), Json(6.0), Json("7")}) {
    EXPECT_EQ(refused([&] { s.push(rising(2), seq); }), "Broker sequence must be a nonnegative integer.");
  }
  // Neither the identical retry nor any of the refusals moved the fence or added a row.
  EXPECT_EQ(s.sequence(), 5);
  EXPECT_EQ(s.rows().size(), 2u);
}

TEST_F(BrokerReplayTest, BarsMustBeContiguous) {
  OxleBrokerReplay s(strategy(), config(), TF, {.max_bars = 3});
  s.push(rising(4), 0);  // the first bar may have any aligned time
  s.push(rising(5), 1);
  const std::string gap = "Broker replay requires contiguous closed bars; no fabricated gaps.";
  // Bar 5 was the last one accepted. Bar 7 leaves a hole, and bar 5 sent under a new sequence
  // repeats a time; both break the rule that the next bar starts exactly one timeframe later.
  EXPECT_EQ(refused([&] { s.push(rising(7), 2); }), gap);
  EXPECT_EQ(refused([&] { s.push(rising(5), 2); }), gap);
  // Sequence 2 is still free, because the two refused pushes did not use it up.
  s.push(rising(6), 2);
  EXPECT_EQ(refused([&] { s.push(rising(7), 3); }), "Broker replay history bound reached; no history eviction.");
  EXPECT_EQ(s.rows().size(), 3u);
}

TEST_F(BrokerReplayTest, ConfigurationRules) {
  struct Case {
    Json overrides;
    std::string message;
  };
  // The cases sit on or near the limits. A maintenance margin of 1 is refused while 0.999 passes
  // further down, so that upper limit is exclusive; a capital or leverage of zero is likewise
  // outside its range. The integer field refuses both true and 2.0, and the Boolean field refuses
  // 0.
  const Case cases[] = {
      {{{"pyramiding_max_entries", true}}, "Broker pyramiding_max_entries must be integer1..20."},
      {{{"pyramiding_max_entries", 2.0}}, "Broker pyramiding_max_entries must be integer1..20."},
      {{{"pyramiding_max_entries", 21}}, "Broker pyramiding_max_entries must be integer1..20."},
      {{{"fee_discount_pct", 100.5}}, "Broker config fee_discount_pct is above its allowed range."},
      {{{"maintenance_margin_pct", 1}}, "Broker config maintenance_margin_pct is above its allowed range."},
      {{{"initial_capital", 0}}, "Broker config initial_capital is below its allowed range."},
      {{{"max_leverage", 0.0}}, "Broker config max_leverage is below its allowed range."},
      {{{"commission_pct", -0.1}}, "Broker config commission_pct is below its allowed range."},
      {{{"commission_pct", "0.1"}}, "Broker config commission_pct must be finite numeric."},
      {{{"slippage_pct", false}}, "Broker config slippage_pct must be finite numeric."},
      {{{"hedging_enabled", 0}}, "Broker config hedging_enabled must be Boolean."},
      {{{"stop_tp_policy", "first"}}, "Invalid broker config stop_tp_policy."},
      {{{"size_basis", nullptr}}, "Invalid broker config size_basis."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused([&] { validate_broker_config(config_fields(c.overrides)); }), c.message) << c.overrides.dump();
  }
  EXPECT_EQ(refused([] { validate_broker_config(Json::array()); }), "Broker replay requires BacktestConfig.");
  // A funding rate may be negative, unlike a commission. The validator returns the fields equal to
  // what it was given.
  const Json accepted = config_fields({{"funding_rate_per_bar", -0.01}, {"maintenance_margin_pct", 0.999}});
  EXPECT_EQ(validate_broker_config(accepted), accepted);
  // The session applies the same rules to a typed configuration.
  EXPECT_EQ(refused([] {
              OxleBrokerReplay(strategy(), config({{"fee_discount_pct", 100.5}}), TF);
            }),
            "Broker config fee_discount_pct is above its allowed range.");
  EXPECT_EQ(refused([] {
              OxleBrokerReplay(strategy(), config({{"initial_capital", 0}}), TF);
            }),
            "Broker config initial_capital is below its allowed range.");
  OxleBrokerReplay ok(strategy(), config({{"funding_rate_per_bar", -0.01}}), TF);
  // The value -1 means that no event has been accepted yet, which leaves 0 usable as the first
  // sequence.
  EXPECT_EQ(ok.sequence(), -1);
}

TEST_F(BrokerReplayTest, ConstructionRules) {
  // 59999 is one below the minimum, while 60000.0 has a permitted value in the wrong type.
  for (const Json& tf : {Json(true), Json(59999), Json(60000.0)}) {
    EXPECT_EQ(refused([&] { OxleBrokerReplay(strategy(), config(), tf); }),
              "Broker replay timeframe must be integer milliseconds >=60000.");
  }
  // 1 and 100001 lie just outside the range at either end.
  for (const Json& mb : {Json(1), Json(100001), Json(true)}) {
    EXPECT_EQ(refused([&] { OxleBrokerReplay(strategy(), config(), TF, {.max_bars = mb}); }),
              "Broker replay max_bars must be 2..100000.");
  }
  EXPECT_EQ(refused([] { OxleBrokerReplay(Json("code"), config(), TF); }), "Broker strategy must be an object.");
  EXPECT_EQ(refused([] { OxleBrokerReplay(strategy(SCRIPT), config(), TF); }),
            "Broker replay requires a strategy script.");
}

TEST_F(BrokerReplayTest, ContextReferencesAreMergedAndDropped) {
  Json s = strategy();
  s["streamCandles"] = Json{{"a", Json{{"inline", true}}}};
  s["streamContextRefs"] = Json{{"b", "snapshot-id"}};
  // The callback writes to these by reference, so they are declared before the options that hold
  // it.
  Json seen_inline, seen_refs;
  BrokerReplayOptions options;
  options.merge_context_refs = [&](const Json& inline_contexts, const Json& refs) {
    seen_inline = inline_contexts;
    seen_refs = refs;
    return Json{{"merged", true}};
  };
  OxleBrokerReplay session(s, config(), TF, options);
  EXPECT_EQ(seen_inline, s["streamCandles"]);
  EXPECT_EQ(seen_refs, s["streamContextRefs"]);
  EXPECT_FALSE(session.strategy().contains("streamContextRefs"));
  // The callback's return value replaces the inline contexts completely: entry a is gone because
  // the callback did not return it. The checkpoint then stores this merged strategy without
  // references.
  EXPECT_EQ(session.strategy()["streamCandles"], (Json{{"merged", true}}));
  EXPECT_EQ(session.checkpoint()["payload"]["strategy"], session.strategy());
}

TEST_F(BrokerReplayTest, FinishRules) {
  OxleBrokerReplay s(strategy(), config(), TF);
  s.push(rising(0), 0);
  EXPECT_EQ(refused([&] { s.finish(1); }), "Need two bars before finishing broker replay.");
  s.push(rising(1), 1);
  // Bar 1 already took sequence 1, so a finish needs a higher number.
  EXPECT_EQ(refused([&] { s.finish(1); }), "Finished or out-of-order broker event.");
  EXPECT_EQ(refused([&] { s.finish(true); }), "Invalid finish sequence.");
  const Json done = s.finish(2);
  // Sequence 3 is high enough, so it is the finished state that refuses this bar.
  EXPECT_EQ(refused([&] { s.push(rising(2), 3); }), "Broker replay is finished; create a new session.");
  EXPECT_EQ(refused([&] { s.finish(3); }), "Finished or out-of-order broker event.");
  // Repeating the finish with its own sequence is a retry and returns the same receipt, whereas 3
  // above counted as a new event.
  EXPECT_EQ(s.finish(2), done);
}

TEST_F(BrokerReplayTest, ChangedPastTraceIsRefusedAndTheSessionKept) {
  CountingBacktest fake;
  // The session keeps using the fake through shared settings, so changing them after construction
  // alters its next run.
  OxleBrokerReplay s(strategy(), config(), TF, {.backtest = fake.fn()});
  s.push(rising(0), 0);
  const Json before = s.push(rising(1), 1);
  const Json trace = s.trace();
  *fake.shift = 1.0;  // every earlier record's equity now differs
  EXPECT_EQ(refused([&] { s.push(rising(2), 2); }),
            "Accepted broker trace changed during reconstruction; session retained unchanged.");
  // A finish rebuilds the trace as well, so it has to pass the same prefix check as a push.
  EXPECT_EQ(refused([&] { s.finish(2); }),
            "Accepted broker trace changed during reconstruction; session retained unchanged.");
  EXPECT_EQ(s.rows().size(), 2u);
  EXPECT_EQ(s.trace(), trace);
  EXPECT_EQ(s.sequence(), 1);
  EXPECT_EQ(s.last_receipt(), before);
  EXPECT_FALSE(s.finished());
  // The same equity written as an integer has another canonical text: a change.
  *fake.shift = 0.0;
  *fake.whole_equity = true;
  EXPECT_EQ(refused([&] { s.push(rising(2), 2); }),
            "Accepted broker trace changed during reconstruction; session retained unchanged.");
  *fake.whole_equity = false;
  // With the fake back to its first behaviour, the same bar under the same sequence is accepted
  // and adds one event, which shows that the refused attempts left nothing behind.
  EXPECT_EQ(s.push(rising(2), 2)["events"].size(), 1u);
}

// A version-1 script reads the forming higher-timeframe bucket at the last bar
// only: the decision a bar saw as the last one changes once it is not.
TEST_F(BrokerReplayTest, ScriptWhosePastDecisionsChangeIsRefused) {
  const std::string code =
      "script(name='h', kind=strategy, version=1)\n"
      "bar:\n"
      "trade(when=htf(close, \"5m\") > 105, enter=long)\n";
  OxleBrokerReplay s(strategy(code), config(), TF);
  // Bars 0 to 4 fill the first five-minute bucket at 100. Bar 5 opens the next one at 110, above
  // the script's 105, so it decides to enter while it is the last bar.
  for (std::int64_t i = 0; i < 5; ++i) s.push(bar(i, 100.0), i);
  const Json before = s.push(bar(5, 110.0), 5);
  const Json trace = s.trace();
  // Once bar 6 follows, bar 5 no longer reads the forming bucket, and its recorded decision would
  // change. The session refuses the new bar rather than rewrite an accepted record.
  EXPECT_EQ(refused([&] { s.push(bar(6, 100.0), 6); }),
            "Accepted broker trace changed during reconstruction; session retained unchanged.");
  EXPECT_EQ(s.rows().size(), 6u);
  EXPECT_EQ(s.trace(), trace);
  EXPECT_EQ(s.last_receipt(), before);
}

TEST_F(BrokerReplayTest, FailingControlLeavesTheSessionAsItWas) {
  OxleBrokerReplay s(strategy(), config(), TF);
  s.push(rising(0), 0);
  const Json before = s.push(rising(1), 1);
  // An exception thrown during the run has to reach the caller with its message intact, and the
  // new bar may not be kept.
  const ReplayControl stop = [](auto, auto, auto) { throw oxle::OxleError("stop"); };
  EXPECT_EQ(refused([&] { s.push(rising(2), 2, stop); }), "stop");
  EXPECT_EQ(s.last_receipt(), before);
  EXPECT_EQ(s.rows().size(), 2u);
}

TEST_F(BrokerReplayTest, CheckpointRestoresAnEquivalentSession) {
  OxleBrokerReplay s(strategy(), config({{"funding_rate_per_bar", 0.001}}), TF);
  // Doubling the index gives sequences 0, 2, 4 and 6, so a restored session that counted its rows
  // would report the wrong number.
  for (std::int64_t i = 0; i < 4; ++i) s.push(rising(i), i * 2);
  const Json saved = s.checkpoint();
  EXPECT_EQ(saved["sha256"], digest(saved["payload"]));
  EXPECT_EQ(saved["payload"]["sequence"], 6);
  EXPECT_EQ(saved["payload"]["traceHash"], digest(s.trace()));
  EXPECT_FALSE(saved["payload"]["config"].contains("quantity_policy"));
  EXPECT_FALSE(saved["payload"].contains("referenceState"));

  OxleBrokerReplay again = OxleBrokerReplay::restore(saved);
  EXPECT_EQ(again.trace(), s.trace());
  EXPECT_EQ(again.rows(), s.rows());
  EXPECT_EQ(again.sequence(), 6);
  EXPECT_EQ(again.last_receipt(), s.last_receipt());
  // Saving the restored session again gives an equal document, so repeated save and restore cycles
  // do not drift.
  EXPECT_EQ(again.checkpoint(), saved);
  // A retry of the last client event finds its receipt.
  EXPECT_EQ(again.push(rising(3), 6), s.last_receipt());
  // The next bar goes to both sessions, and equal receipts show that they also continue alike.
  EXPECT_EQ(again.push(rising(4), 7), s.push(rising(4), 7));

  s.finish(8);
  const OxleBrokerReplay finished = OxleBrokerReplay::restore(s.checkpoint());
  EXPECT_TRUE(finished.finished());
  EXPECT_EQ(finished.last_receipt(), s.last_receipt());
}

TEST_F(BrokerReplayTest, CheckpointRefusals) {
  OxleBrokerReplay s(strategy(), config(), TF);
  for (std::int64_t i = 0; i < 3; ++i) s.push(rising(i), i);
  const Json saved = s.checkpoint();
  // Changes one payload field and recomputes the digest, so the checksum passes and the rule
  // behind it has to answer. The altered copy below keeps its old digest and therefore stops at
  // the checksum.
  auto resealed = [&](const char* key, Json value) {
    Json c = saved;
    c["payload"][key] = std::move(value);
    c["sha256"] = digest(c["payload"]);
    return c;
  };
  Json altered = saved;
  altered["payload"]["traceHash"] = digest(Json::array());
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(altered); }), "Broker checkpoint checksum mismatch.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("traceHash", digest(Json::array()))); }),
            "Broker checkpoint trace mismatch.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("schema", true)); }),
            "Unsupported broker checkpoint schema/profile.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("profile", "oxle-visual-prefix-1")); }),
            "Unsupported broker checkpoint schema/profile.");
  // One differing engine field is enough to refuse the checkpoint.
  Json engine = saved["payload"]["engine"];
  engine["compiler"] = "another";
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("engine", engine)); }),
            "Broker checkpoint engine mismatch.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("maxBars", 2)); }),
            "Broker checkpoint history bound exceeded.");
  Json gap = saved["payload"]["rows"];
  // Moves the third bar from its place after bar 1 to the time of bar 5, leaving a gap in the
  // stored rows.
  gap[2]["time"] = 5 * TF;
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("rows", gap)); }),
            "Broker checkpoint bars are not contiguous.");
  // Three accepted bars need three rising numbers starting at 0 or above, so the last sequence
  // cannot be lower than 2.
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("sequence", 1)); }),
            "Invalid broker checkpoint sequence.");
  EXPECT_EQ(refused([&] {
              // The payload otherwise describes a session whose last event was a bar.
              OxleBrokerReplay::restore(resealed("lastEvent", Json{{"kind", "finish"}}));
            }),
            "Broker checkpoint last event mismatch.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(resealed("referenceState", Json::object())); }),
            "Broker checkpoint reference graph mismatch.");
  Json no_rows = saved;
  no_rows["payload"].erase("rows");
  no_rows["sha256"] = digest(no_rows["payload"]);
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(no_rows); }), "Invalid broker checkpoint.");
  EXPECT_EQ(refused([&] { OxleBrokerReplay::restore(Json::array()); }), "Invalid broker checkpoint.");
}

}  // namespace
}  // namespace vexlo::replay

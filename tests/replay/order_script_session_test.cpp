// Order-script sessions: construction refusals, warm-up, rising edges, bar
// intake refusals that leave the session unchanged, retries and gaps, client
// event kinds, and checkpoints with their identity and replay checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_script_fixtures.h"
#include "oxle/core/errors.h"
#include "replay/order_sim/order_validators.h"

namespace order_script_test {
namespace {

using vexlo::replay::order_sim::_digest;

// The comparison is strict, so the tests use closes of 99 and 101 to sit on either side of it.
const char* const ORDER_SCRIPT_SESSION_ENTER = "bar:\ntrade(when=close > 100, enter=long)\n";
// The key is the index of the compiled trade rule, as a string. The id prefixes the order ids, so
// the first entry becomes a:1 and the second a:2.
const char* const BIND = R"({"0":{"id":"a","quantity":"1"}})";

// Each row breaks one rule and leaves the rest of the spec valid, so the exact message shows which
// check refused it.
TEST(OrderScriptConstruction, RefusesWhatCannotRunAsAnOrderScript) {
  struct Case {
    std::string code;  // the whole script; empty: the entry script
    std::string bindings;
    const char* message;
  };
  // Prefixed to whole-script rows so that they get past the version check and reach the refusal
  // they are meant for.
  const std::string v2 = "script(name='S', kind=strategy, version=2)\n";
  const Case cases[] = {
      {"script(name='S', kind=strategy)\nbar:\ntrade(when=close > 100, enter=long)\n", BIND,
       "Order-script profile requires an explicit V2 strategy."},
      {v2 + "bar:\ntrade(when=close > 100, enter=long)\ndraw(type=line, series=close)\n", BIND,
       "Order-script profile does not render draw/panel output; use the qualified visual backtest path."},
      {"", R"({"1":{"id":"a","quantity":"1"}})",
       "Exactly one explicit rule binding is required for each compiled trade rule."},
      {"", R"({"0":{"id":"a","quantity":"1"},"1":{"id":"b"}})",
       "Exactly one explicit rule binding is required for each compiled trade rule."},
      {v2 + "bar:\ntrade(when=close > 100, enter=long)\ntrade(when=close < 90, exit=long)\n",
       R"({"0":{"id":"a","quantity":"1"},"1":{"id":"a"}})",
       "Rule binding IDs must be unique and at most 100 characters."},
      {"", std::string(R"({"0":{"id":")") + std::string(101, 'x') + R"(","quantity":"1"}})",
       "Rule binding IDs must be unique and at most 100 characters."},
      {"", R"({"0":{"id":"a"}})", "Entry requires explicit quantity or source size/risk."},
      {"", R"({"0":{"id":"a","quantity":"1","stopLimitPrice":"5"}})",
       "stopLimitPrice only extends an explicit source stop order."},
      {"", R"({"0":{"id":"a","quantity":"1","ocaMode":"cancel"}})", "OCA mode/group must be explicit and consistent."},
      {"", R"({"0":{"id":"a","quantity":"1","ocaGroup":"g"}})", "OCA mode/group must be explicit and consistent."},
      {"", R"({"0":{"id":"a","quantity":"1","ocaMode":"both","ocaGroup":"g"}})",
       "OCA mode/group must be explicit and consistent."},
      {"", R"({"0":{"id":"a","quantity":"1","targetLegId":null}})", "Only exits/protection may bind a target leg."},
      {"", R"({"0":{"id":"a","quantity":"1","replacePending":1}})", "replacePending must be Boolean."},
      {"", R"({"0":{"id":"a","quantity":"1.5"}})", "Quantity must satisfy explicit grid/minimum; no silent rounding."},
      {"", R"({"0":{"id":"a","quantity":"1","extra":1}})", "Invalid order-event fields; required: id"},
  };
  for (const Case& c : cases) {
    Json spec = strategy(ORDER_SCRIPT_SESSION_ENTER, c.bindings);
    // Only rows with their own script replace the entry script; the others vary the bindings
    // alone.
    if (!c.code.empty()) spec["code"] = c.code;
    // The streamed bindings and code identify the failing row, since several rows expect the same
    // message.
    EXPECT_EQ(refusal([&] { OxleOrderScript(sim_config(), spec); }), c.message) << c.bindings << "\n" << c.code;
  }
  Json spec = strategy(ORDER_SCRIPT_SESSION_ENTER, BIND);
  // A missing key is reported by listing every required field, not just the absent one.
  spec.erase("timeframeMs");
  EXPECT_EQ(refusal([&] { OxleOrderScript(sim_config(), spec); }),
            "Invalid order-event fields; required: code, ruleBindings, timeframeMs");
  spec = strategy(ORDER_SCRIPT_SESSION_ENTER, BIND);
  // Zero is the nearest value below the accepted minimum of 1.
  spec["timeframeMs"] = 0;
  EXPECT_EQ(refusal([&] { OxleOrderScript(sim_config(), spec); }), "timeframeMs must be a bounded integer >= 1.");
}

// The closes run 101, 101, 102, 99, 101. Bar 0 only warms up, bar 1 triggers a:1, bar 2 stays true
// and is silent, bar 3 resets the condition, and bar 4 triggers a:2.
TEST(OrderScriptBars, FirstBarWarmsUpAndConditionsTriggerOnRisingEdges) {
  Script t(strategy(ORDER_SCRIPT_SESSION_ENTER, BIND));
  t.bar(101);
  EXPECT_TRUE(t.s.engine().trace().empty());  // no clock event
  EXPECT_TRUE(t.s.signal_trace().empty());
  // The warm-up bar is counted even though no rule was evaluated on it.
  EXPECT_EQ(t.snap()["script"]["bars"], 1);
  t.bar(101);  // already true on the first decision bar: triggers
  ASSERT_NE(t.order("a:1"), nullptr);
  t.bar(102);  // still true: no new order
  EXPECT_EQ(t.order("a:2"), nullptr);
  t.bar(99);
  t.bar(101);  // true again after a false bar
  EXPECT_NE(t.order("a:2"), nullptr);
  // Five bars less the warm-up bar leave four decisions, so entry 0 belongs to bar 1 and entry 3
  // to bar 4. Decisions that do not trigger are traced as well.
  ASSERT_EQ(t.s.signal_trace().size(), 4U);
  EXPECT_EQ(t.s.signal_trace()[0], js(R"({"bar":1,"time":120000,"ruleId":0,"condition":true,"triggered":true})"));
  EXPECT_EQ(t.s.signal_trace()[1]["triggered"], false);
  EXPECT_EQ(t.s.signal_trace()[3]["triggered"], true);
  const Json snap = t.snap();
  EXPECT_EQ(snap["profile"], "oxle-order-script-1");
  // Sequences start at 0, so after five accepted pushes the snapshot shows 4, the last one used.
  EXPECT_EQ(snap["sequence"], 4);
  EXPECT_EQ(snap["executionContract"]["maxBars"], 1024);
  // The normalized form joins what the script compiled to (action, side, order type) with what the
  // binding supplied (id, quantity).
  EXPECT_EQ(snap["normalizedBindings"][0],
            js(R"({"ruleId":0,"action":"enter","side":"long","sourceOrderType":"market","id":"a","quantity":"1"})"));
  EXPECT_EQ(snap["policyDecisions"][0],
            js(R"({"time":120000,"ruleId":0,"admitted":true,"reason":null,"quantity":"1","warnings":[]})"));
  // The clock of each decision bar reached the simulator.
  EXPECT_EQ(t.s.engine().trace()[0]["values"]["kind"], "clock");
}

// Bars 0 and 1 are accepted first, so bar 2 is the only one that may follow. Every refused event
// must leave that expectation in place.
TEST(OrderScriptBars, RefusedBarsLeaveTheSessionUnchanged) {
  Script t(strategy(ORDER_SCRIPT_SESSION_ENTER, BIND));
  t.bar(99);
  t.bar(101);
  // Bar 2 is skipped; the session refuses the jump and does not fill it in.
  Json gap = Script::bar_event(3, 101);
  EXPECT_EQ(t.refused(gap), "Order-script-1 requires contiguous explicit closed bars; do not invent gap candles.");
  Json forming = Script::bar_event(2, 101);
  forming["candle"]["final"] = false;
  EXPECT_EQ(t.refused(forming), "Order-script decisions require final closed candles.");
  Json early = Script::bar_event(2, 101);
  // Only the event time moves; the candle keeps its own close time, so the two no longer agree.
  early["time"] = 2 * TF + 1;
  EXPECT_EQ(t.refused(early), "Decision time must equal explicit candle close time.");
  Json bad = Script::bar_event(2, 101);
  // A high of 50 lies below the close of 101, which no real candle can have.
  bad["candle"]["high"] = 50;
  EXPECT_EQ(t.refused(bad), "Invalid candle OHLCV.");
  bad = Script::bar_event(2, 101);
  // A Boolean is refused as a price and is not converted to a number.
  bad["candle"]["close"] = true;
  EXPECT_EQ(t.refused(bad), "Candle fields must be finite numbers.");
  EXPECT_EQ(t.refused_text(
                R"({"kind":"submit","action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market"})"),
            "Order-script orders originate only from compiled Oxle rules; unsupported event kind.");
  // The session feeds clock events to the simulator itself, yet a client may not send one.
  EXPECT_EQ(t.refused_text(R"({"kind":"clock"})"),
            "Order-script orders originate only from compiled Oxle rules; unsupported event kind.");
  // Time 1 lies before the decision time of the bars already accepted.
  EXPECT_EQ(t.refused_text(R"({"kind":"observation","price":"100","time":1})"), "Stale order-script event time.");
  Json final_bar = Script::bar_event(2, 101);
  final_bar["candle"]["final"] = true;
  // Bar 2 is accepted at the next sequence after all the refusals, which shows that none of them
  // used up a sequence or moved the expected bar. An explicit final flag of true is accepted too.
  t.s.push(final_bar, Json(t.next()));
}

TEST(OrderScriptBars, RetriesGapsAndTheBarBound) {
  Script t(strategy(ORDER_SCRIPT_SESSION_ENTER, BIND));
  const Json first = t.bar(99);
  // Repeating sequence 0 with an identical event returns the first answer again and does not
  // process the bar twice.
  EXPECT_EQ(t.s.push(Script::bar_event(0, 99), Json(0)), first);
  // The same sequence with a different close (98, not 99) is a conflict, not a retry.
  EXPECT_EQ(refusal([&] { t.s.push(Script::bar_event(0, 98), Json(0)); }), "Conflicting order-script retry.");
  // Sequence 1 is due, so 3 would leave a gap.
  EXPECT_EQ(refusal([&] { t.s.push(Script::bar_event(1, 98), Json(3)); }),
            "Order-script sequence gap or finished session.");
  EXPECT_EQ(refusal([&] { t.s.push(Script::bar_event(1, 98), Json(-1)); }), "sequence must be a bounded integer >= 0.");
  EXPECT_EQ(refusal([&] { t.s.push(Json::array(), Json(1)); }), "Order-script event must be an object.");
  t.event(R"({"kind":"finish","price":"99"})");
  // The finish event took sequence 1, so 2 would be the next in order; the refusal here comes from
  // the session being finished.
  EXPECT_EQ(refusal([&] { t.s.push(Script::bar_event(1, 98), Json(2)); }),
            "Order-script sequence gap or finished session.");
  EXPECT_EQ(t.s.push(Script::bar_event(0, 99), Json(0)), first);  // retries still answer
}

TEST(OrderScriptBars, TheBarAfterTheBoundIsRefused) {
  // A rule that never triggers keeps the session to its evaluations.
  Script t(strategy("bar:\ntrade(when=close < 0, enter=long)\n", BIND));
  // Bars 0 to 1023 fill the bound exactly, which makes index 1024 the first one over it.
  for (int i = 0; i < 1024; ++i) t.bar(100);
  EXPECT_EQ(t.refused(Script::bar_event(1024, 100)), "Order-script replay exceeds the explicit 1024-bar bound.");
}

// The session holds four events: two bars, the observation and the execution, at indexes 0 to 3.
// Restoring replays them and compares the outcome with what was saved.
TEST(OrderScriptCheckpoint, RestoresAndRefusesChangedIdentityOrDivergence) {
  Script t(strategy(ORDER_SCRIPT_SESSION_ENTER, BIND));
  t.bar(99);
  t.bar(101);
  t.observe("101");
  t.execute("a:1", "1", "101");
  const Json saved = t.s.checkpoint();
  OxleOrderScript again = OxleOrderScript::restore(saved);
  EXPECT_EQ(_digest(again.snapshot()), _digest(t.snap()));
  EXPECT_EQ(_digest(again.checkpoint()), _digest(saved));

  // Takes the checkpoint by value and recomputes its digest over the edited payload. Without this,
  // each edit would stop at the digest check and never reach the check under test.
  const auto resealed = [](Json c) {
    c["sha256"] = _digest(c["payload"]);
    return c;
  };
  Json other = saved;
  other["payload"]["identity"]["order_script.cpp"] = std::string(64, '0');
  EXPECT_EQ(refusal([&] { OxleOrderScript::restore(resealed(other)); }),
            "Order-script implementation identity changed; explicit migration is required.");
  other = saved;
  other["payload"]["events"][3]["price"] = "100";  // another fill price, a valid replay
  EXPECT_EQ(refusal([&] { OxleOrderScript::restore(resealed(other)); }), "Order-script replay divergence.");
  other = saved;
  other["payload"]["schema"] = 2;
  EXPECT_EQ(refusal([&] { OxleOrderScript::restore(resealed(other)); }), "Order-script checkpoint mismatch.");
  other = saved;
  // Left unsealed on purpose: here the digest itself is wrong while the payload is intact.
  other["sha256"] = std::string(64, 'f');
  EXPECT_EQ(refusal([&] { OxleOrderScript::restore(other); }), "Order-script checkpoint mismatch.");
  // Every file of the order-script directory is in the identity.
  const Json& identity = saved["payload"]["identity"];
  for (const char* name : {"order_policy.cpp", "order_script.cpp", "order_management.cpp", "../order_sim"}) {
    EXPECT_TRUE(identity.contains(name)) << name;
  }
}

}  // namespace
}  // namespace order_script_test

namespace order_script_test {
namespace {

TEST(OrderScriptProgress, ReportsEachPushAndAbortsItWhenTheHookFails) {
  Script t(strategy("bar:\ntrade(when=close > 100, enter=long)\n", R"({"0":{"id":"a","quantity":"1"}})"));
  t.bar(99);
  std::vector<std::string> seen;
  // Calls without a stage are ignored. With one, the stage and counts are joined into text such as
  // "Order script 2/10000".
  const vexlo::replay::ReplayControl record = [&](std::optional<std::string_view> stage,
                                                  std::optional<std::int64_t> done, std::optional<std::int64_t> total) {
    if (stage) seen.push_back(std::string(*stage) + " " + std::to_string(*done) + "/" + std::to_string(*total));
  };
  t.s.push(Script::bar_event(1, 99), Json(1), record);
  ASSERT_FALSE(seen.empty());
  // Sequence 1 is the second event, hence 2 done. Only the last report is fixed, so other stages
  // may report before it.
  EXPECT_EQ(seen.back(), "Order script 2/10000");
  // One digest over the checkpoint stands for the session state, so a single comparison after the
  // abort detects any change in it.
  const std::string before = vexlo::replay::order_sim::_digest(t.s.checkpoint());
  const vexlo::replay::ReplayControl stop = [](std::optional<std::string_view> stage, std::optional<std::int64_t>,
                                               std::optional<std::int64_t>) {
    // Throws for this stage alone, so reports from other stages let the push carry on until then.
    if (stage && *stage == "Order script") throw vexlo::oxle::OxleError("stopped");
  };
  // The bar submits an order before the hook refuses: nothing of it remains.
  EXPECT_EQ(refusal([&] { t.s.push(Script::bar_event(2, 101), Json(2), stop); }), "stopped");
  EXPECT_EQ(vexlo::replay::order_sim::_digest(t.s.checkpoint()), before);
  EXPECT_EQ(t.order("a:1"), nullptr);
  // The same bar at the same sequence succeeds without the hook. The aborted push neither consumed
  // sequence 2 nor marked the condition as already true, so the rise from 99 to 101 still
  // triggers, and as a:1.
  t.s.push(Script::bar_event(2, 101), Json(2));
  EXPECT_NE(t.order("a:1"), nullptr);
}

}  // namespace
}  // namespace order_script_test

// Order-script order management: entry executions against the source stop,
// managed protection (creation, resizing, partial fills, client cancels and
// protect rules), exits split first in, first out, pending replacement,
// expiry, the daily risk latch with its frozen zone, and position metrics.
#include <gtest/gtest.h>

#include <string>

#include "order_script_fixtures.h"
#include "oxle/core/value.h"

namespace order_script_test {
namespace {

using vexlo::replay::order_sim::Order;

// Compares exact fractions, not decimals, so whole amounts also show a denominator, as in "2/1".
std::string ratio_of(const vexlo::Rational& r) {
  const Json e = vexlo::replay::order_sim::_exact(r);
  return e["numerator"].get<std::string>() + "/" + e["denominator"].get<std::string>();
}

// A long entry of 2 on the first rising close > 100, with stop 95 and take 110.
Script protected_entry(const char* take = "take=110") {
  Script t(strategy(std::string("bar:\ntrade(when=close > 100, enter=long, stop=95, ") + take + ")\n",
                    R"({"0":{"id":"a","quantity":"2"}})"));
  // The close of 99 sets the condition to false first; the 101 after it is the rising edge that
  // submits a:1.
  t.bar(99);
  t.bar(101);
  // The order needs an observation after its submission before an execution of it is accepted.
  t.observe("100");
  return t;
}

TEST(OrderScriptProtection, EntryExecutionMustStayAboveTheSourceStop) {
  Script s = protected_entry();
  // A price equal to the stop of 95 already counts as crossing it; 95.5 below is accepted.
  EXPECT_EQ(s.refused_text(R"({"kind":"execution","orderId":"a:1","quantity":"2","price":"95","revision":1})"),
            "Supplied entry execution crosses its source stop; event rejected atomically.");
  s.execute("a:1", "2", "95.5");
  // Protection ids are built from the entry id, ":p:", a running number and the kind. The stop
  // takes 1 and the take 2, and a later stop gets a new number instead of reusing 1.
  const Order* stop = s.order("a:1:p:1:sl");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->order_type, "stop");
  EXPECT_EQ(ratio_of(stop->quantity), "2/1");
  EXPECT_EQ(ratio_of(*stop->stop_price), "95/1");
  EXPECT_EQ(stop->oca_group, "a:1:p");
  // In reduce mode a fill of one order shrinks the other, so that stop and take together cannot
  // exit more than the leg holds.
  EXPECT_EQ(stop->oca_mode, "reduce");
  const Order* take = s.order("a:1:p:2:tp");
  ASSERT_NE(take, nullptr);
  EXPECT_EQ(ratio_of(*take->limit_price), "110/1");
  EXPECT_EQ(take->oca_group, "a:1:p");
  const Json managed = s.snap()["managedProtection"]["a:1"];
  EXPECT_EQ(managed, js(R"({"stoploss":"95","takeprofit":"110","desired":{"stoploss":"95","takeprofit":"110"}})"));
}

TEST(OrderScriptProtection, TakeBehindTheExecutedBasisIsDropped) {
  Script t = protected_entry();
  // Admission judged the take of 110 against the close of 101, where it was valid. The fill at 111
  // puts it below the entry basis, so the take is dropped while the stop is still created.
  t.execute("a:1", "2", "111");
  EXPECT_NE(t.order("a:1:p:1:sl"), nullptr);
  EXPECT_EQ(t.order("a:1:p:2:tp"), nullptr);
  const Json decisions = t.snap()["policyDecisions"];
  EXPECT_EQ(decisions.back(),
            js(R"({"time":120000,"orderId":"a:1","warning":"take-on-wrong-side-of-executed-basis-dropped"})"));
}

TEST(OrderScriptProtection, FollowsTheLegThroughFillsAndCancels) {
  // Rule 1 is the protect rule. Its binding has an id but no quantity, because the stop it sets
  // covers whatever the leg holds.
  Script t(
      strategy("bar:\ntrade(when=close > 100, enter=long, stop=95, take=110)\n"
               "protect(when=close > 200, side=long, stop=90)\n",
               R"({"0":{"id":"a","quantity":"4"},"1":{"id":"p"}})"));
  t.bar(99);
  t.bar(101);
  t.observe("100");
  // Half of the entry. Protection is first created for 2 and then resized by the second half.
  t.execute("a:1", "2", "100");
  // A second execution of the same entry resizes both at unchanged prices.
  t.execute("a:1", "2", "100");
  EXPECT_EQ(ratio_of(t.order("a:1:p:1:sl")->quantity), "4/1");
  // The resize replaced the order in place, under the same id, and raised its revision from 1 to
  // 2. Later events for the stop have to name 2.
  EXPECT_EQ(t.order("a:1:p:1:sl")->revision, 2);
  EXPECT_EQ(ratio_of(t.order("a:1:p:2:tp")->quantity), "4/1");
  EXPECT_EQ(ratio_of(*t.order("a:1:p:2:tp")->limit_price), "110/1");

  // A partial stop fill reduces the take through the reduce group; no replace follows.
  t.observe("94");
  // Read after the observation and just before the fill, so a later difference could only come
  // from the fill.
  const std::int64_t take_revision = t.order("a:1:p:2:tp")->revision;
  // The last argument is the order revision. It is 2 here, since the second entry fill resized the
  // stop.
  t.execute("a:1:p:1:sl", "1", "94", 2);
  EXPECT_EQ(ratio_of(t.s.engine().leg("a:1")->quantity), "3/1");
  EXPECT_EQ(ratio_of(t.order("a:1:p:1:sl")->remaining), "3/1");
  EXPECT_EQ(ratio_of(t.order("a:1:p:2:tp")->remaining), "3/1");
  // The remaining quantity fell from 4 to 3 with the revision unchanged, so the reduction came
  // from the group and not from a replace event.
  EXPECT_EQ(t.order("a:1:p:2:tp")->revision, take_revision);

  // A client cancel of the stop suppresses it ...
  t.event(R"({"kind":"cancel","id":"a:1:p:1:sl","expectedRevision":2})");
  EXPECT_EQ(t.order("a:1:p:1:sl")->status, "cancelled");
  EXPECT_EQ(t.snap()["managedProtection"]["a:1"]["stoploss"], nullptr);
  // 150 does not pass the protect rule's 200, so this bar only offers the session a chance to put
  // the cancelled stop back, which it must not take.
  t.bar(150);
  EXPECT_EQ(t.order("a:1:p:3:sl"), nullptr);
  // ... until a protect rule sets a stop again.
  t.bar(201);
  // The first close above 200 fires the protect rule. The new stop has number 3 and covers the 3
  // units left, not the 4 that were entered.
  const Order* renewed = t.order("a:1:p:3:sl");
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(ratio_of(*renewed->stop_price), "90/1");
  EXPECT_EQ(ratio_of(renewed->quantity), "3/1");
  EXPECT_EQ(t.snap()["managedProtection"]["a:1"]["desired"]["stoploss"], "90");
}

TEST(OrderScriptExits, SplitFirstInFirstOutAcrossLegs) {
  // Entry rule 0 buys 2 each time and exit rule 1 sells 3, more than one leg holds but less than
  // two.
  Script t(strategy("bar:\ntrade(when=close > 100, enter=long)\ntrade(when=close < 90, exit=long)\n",
                    R"({"0":{"id":"a","quantity":"2"},"1":{"id":"b","quantity":"3"}})"));
  t.bar(100);
  t.bar(101);
  t.observe("101");
  t.execute("a:1", "2", "101");
  // Falling back to 100 makes the entry condition false again; without this bar the next 101 would
  // be no rising edge and a:2 would not exist.
  t.bar(100);
  t.bar(101);
  t.observe("101");
  t.execute("a:2", "2", "101");
  // The exit of 3 takes all 2 units of the older leg a:1 and the last 1 from a:2, as two orders,
  // because each exit order targets one leg.
  t.bar(89);
  const Order* first = t.order("b:1");
  const Order* second = t.order("b:2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->target_leg_id, "a:1");
  EXPECT_EQ(ratio_of(first->quantity), "2/1");
  EXPECT_EQ(second->target_leg_id, "a:2");
  EXPECT_EQ(ratio_of(second->quantity), "1/1");
  // Source exits join the legs' protection groups.
  EXPECT_EQ(first->oca_group, "a:1:p");
  EXPECT_EQ(first->oca_mode, "reduce");
}

TEST(OrderScriptExits, PendingReplacementKeepsTheOrderAndItsLeg) {
  Script t(strategy("bar:\ntrade(when=close > 100, enter=long, order=limit, price=close - 1)\n",
                    R"({"0":{"id":"a","quantity":"1","replacePending":true}})"));
  t.bar(100);
  // Submits a:1 with a limit of 101 - 1 = 100. It is never executed, so it is still pending when
  // the rule fires again.
  t.bar(101);
  t.bar(100);
  // The second signal moves the resting order to 103 - 1 = 102 instead of submitting a:2.
  t.bar(103);
  const Order* o = t.order("a:1");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->revision, 2);
  EXPECT_EQ(ratio_of(*o->limit_price), "102/1");
  EXPECT_EQ(t.order("a:2"), nullptr);

  // The exit limit lies 50 above the close, 139 at a close of 89, so it stays pending while a
  // second leg is opened.
  Script x(
      strategy("bar:\ntrade(when=close > 100, enter=long)\ntrade(when=close < 90, exit=long, order=limit, "
               "price=close + 50)\n",
               R"({"0":{"id":"a","quantity":"2"},"1":{"id":"b","quantity":"3","replacePending":true}})"));
  x.bar(100);
  x.bar(101);
  x.observe("101");
  x.execute("a:1", "2", "101");
  x.bar(89);  // b:1 exits 2 of a:1, still resting
  x.bar(100);
  x.bar(101);
  x.observe("101");
  x.execute("a:2", "2", "101");
  x.bar(100);
  // When the exit rule fires again there are two legs to sell from, while the pending b:1 is tied
  // to a:1. The whole bar is refused and the order is left as it was.
  EXPECT_EQ(x.refused(Script::bar_event(x.bars, 89)), "Pending replacement cannot silently change target leg.");
}

TEST(OrderScriptExits, ExpiryCountsClosedBars) {
  Script t(strategy("bar:\ntrade(when=close > 100, enter=long, order=limit, price=close - 5, expire_after=2)\n",
                    R"({"0":{"id":"a","quantity":"1"}})"));
  t.bar(100);
  t.bar(101);
  // The signal bar closes at 120000, so two more bars of 60000 give an expiry at 240000.
  EXPECT_EQ(t.order("a:1")->expire_at, t.time + 2 * TF);
  Script z(strategy("bar:\ntrade(when=close > 100, enter=long, order=limit, price=close - 5, expire_after=0)\n",
                    R"({"0":{"id":"a","quantity":"1"}})"));
  z.bar(100);
  // The zero only matters when the entry fires. The first bar, with no signal, was accepted by the
  // same script.
  EXPECT_EQ(z.refused(Script::bar_event(1, 101)), "expire_after must be a positive integral closed-bar count.");
}

TEST(OrderScriptRisk, DailyTradeLimitHaltsUntilTheNextDayInDayMode) {
  constexpr std::int64_t DAY = 86400000;
  for (const char* mode : {"day", "manual"}) {
    Script t(strategy(std::string("risk:\n  daily_trade_limit = 2\n  halt_on_breach = ") + mode +
                          "\nbar:\ntrade(when=close > 100, enter=long)\n",
                      R"({"0":{"id":"a","quantity":"1"}})"));
    // The part before midnight needs six bars, the last of them closing six bars before the day
    // ends, so the limit is reached and tested within one UTC date.
    t.origin = DAY - 12 * TF;  // a few bars before midnight UTC
    t.bar(100);
    for (int i = 1; i <= 2; ++i) {
      t.bar(101);
      t.observe("101");
      t.execute("a:" + std::to_string(i), "1", "101");
      // Drops the condition to false so that the next 101 is a new signal.
      t.bar(100);
    }
    // Two executed entries have used the limit of 2. The signal is recorded as a rejected
    // decision, and the bar itself is accepted.
    t.bar(101);  // the third entry of the day
    EXPECT_EQ(t.snap()["policyDecisions"].back()["reason"], "daily-risk-halt") << mode;
    EXPECT_EQ(t.snap()["riskState"]["entryHalted"], true);
    EXPECT_EQ(t.snap()["riskState"]["dayKey"], "1970-01-01");
    while (t.time < DAY + TF) t.bar(100);
    // The loop has carried the clock past midnight with closes of 100, so this is a fresh rising
    // edge on the new date.
    t.bar(101);
    const Json last = t.snap()["policyDecisions"].back();
    EXPECT_EQ(t.snap()["riskState"]["dayKey"], "1970-01-02") << mode;
    // The new date clears the halt in day mode. In manual mode the latch survives it, even though
    // no trade has been counted on that day.
    if (std::string(mode) == "day") {
      EXPECT_EQ(last["admitted"], true) << mode;
    } else {
      EXPECT_EQ(last["reason"], "daily-risk-halt") << mode;
    }
  }
}

TEST(OrderScriptRisk, HaltedEntriesRefuseFurtherExecutions) {
  Script t(strategy("risk:\n  daily_trade_limit = 1\nbar:\ntrade(when=close > 100, enter=long)\n",
                    R"({"0":{"id":"a","quantity":"2"}})"));
  t.bar(100);
  t.bar(101);
  t.observe("101");
  // Filling 1 of 2 units already counts as the day's one trade. The rest of the same order is then
  // refused, although the order was admitted before the limit was reached.
  t.execute("a:1", "1", "101");
  EXPECT_EQ(t.refused_text(R"({"kind":"execution","orderId":"a:1","quantity":"1","price":"101","revision":1})"),
            "Supplied entry execution violates current global risk limits; no fill recorded.");
}

TEST(OrderScriptRisk, TheResetZoneIsFrozen) {
  Script t(
      strategy("risk:\n  reset_tz = if(close > 100, 'UTC', 'Asia/Tokyo')\nbar:\ntrade(when=close > 100, enter=long)\n",
               R"({"0":{"id":"a","quantity":"1"}})"));
  // The zone expression gives Asia/Tokyo at a close of 100, yet the next bar may still settle on
  // UTC, so this first bar has not frozen the zone.
  t.bar(100);
  t.bar(101);
  EXPECT_EQ(t.snap()["riskTimezone"], "UTC");
  t.bar(102);
  // A close of 100 turns the expression back to Asia/Tokyo. No entry fires on this bar; the
  // changed zone alone gets it refused.
  EXPECT_EQ(t.refused(Script::bar_event(3, 100)),
            "Risk reset timezone is frozen per session; changing it requires a new session.");
}

TEST(OrderScriptMetrics, FlatAndHeldBuckets) {
  Script t(
      strategy("bar:\ntrade(when=close > 100, enter=long, stop=95, tag='t')\n", R"({"0":{"id":"a","quantity":"2"}})"));
  t.bar(99);
  t.bar(101);
  t.observe("100");
  t.execute("a:1", "2", "100");
  t.bar(102);
  t.bar(104);
  // The index is that of the bar. Bar 0 lies before the fill and serves as the flat case.
  const Json flat = t.s.recorded_state(0)["position_metrics"];
  EXPECT_EQ(flat["long"], js(R"({"":{"qty":0.0,"avg_entry":null,"stop":null,"take":null,"initial_stop":null,
    "initial_risk":null,"open_r":null,"bars":0.0}})"));
  EXPECT_EQ(flat["short"], flat["long"]);
  // Bar 3 closes at 104. The gain of 4 over the entry at 100, divided by the initial risk of 100 -
  // 95 = 5, gives an open_r of 0.8, and two bars have closed since the fill.
  const Json held = t.s.recorded_state(3)["position_metrics"]["long"];
  EXPECT_EQ(held[""], js(R"({"qty":2.0,"avg_entry":100.0,"stop":95.0,"take":null,"initial_stop":95.0,
    "initial_risk":5.0,"open_r":0.8,"bars":2.0})"));
  // With a single leg, the buckets for its id and its tag show the same figures as the bucket for
  // the whole side.
  EXPECT_EQ(held["a:1"], held[""]);
  EXPECT_EQ(held["t"], held[""]);
  EXPECT_EQ(t.s.recorded_state(3)["position_metrics"]["short"][""]["qty"], 0.0);
}

TEST(OrderScriptMetrics, PositionBuiltinsReadThePreDecisionState) {
  // Exits once the held quantity is seen by the script; the flat side reads 0.
  Script t(
      strategy("bar:\ntrade(when=close > 100 and position_qty('long') == 0, enter=long)\n"
               "trade(when=position_qty('long') >= 2 and position_bars('long') >= 2, exit=long)\n",
               R"({"0":{"id":"a","quantity":"2"},"1":{"id":"b"}})"));
  t.bar(99);
  t.bar(101);
  t.observe("100");
  t.execute("a:1", "2", "100");
  // The fill alone creates no exit; rules are evaluated when a bar closes.
  EXPECT_EQ(t.order("b:1"), nullptr);
  t.bar(101);  // held for the first bar: bars 1 < 2
  EXPECT_EQ(t.order("b:1"), nullptr);
  EXPECT_EQ(t.order("a:2"), nullptr);  // position_qty('long') is 2 now
  // The second bar since the fill satisfies both halves of the exit condition, 2 units held and 2
  // bars.
  t.bar(101);
  ASSERT_NE(t.order("b:1"), nullptr);
  // Binding b has no quantity, so the exit covers the whole holding.
  EXPECT_EQ(ratio_of(t.order("b:1")->quantity), "2/1");
}

}  // namespace
}  // namespace order_script_test

namespace order_script_test {
namespace {

TEST(OrderScriptMetrics, AccountDependentKeepsAccumulateBarByBar) {
  // k adds the held quantity of every bar: 0, 0, 2, 4, 6; the exit waits for 5.
  Script t(
      strategy("keep k = 0\nbar:\nset k = k + position_qty(long)\n"
               "trade(when=close > 100 and position_qty(long) == 0, enter=long)\n"
               "trade(when=k >= 5, exit=long)\n",
               R"({"0":{"id":"a","quantity":"2"},"1":{"id":"b"}})"));
  t.bar(99);
  t.bar(101);
  t.observe("100");
  t.execute("a:1", "2", "100");
  t.bar(101);
  t.bar(101);
  // k is 4 here, after two bars with the position held, and still below 5.
  EXPECT_EQ(t.order("b:1"), nullptr);
  // The third held bar brings k to 6, which fires the exit.
  t.bar(101);
  ASSERT_NE(t.order("b:1"), nullptr);
  // Rule ids are zero-based, so 1 is the exit rule.
  EXPECT_EQ(t.s.signal_trace().back()["ruleId"], 1);
  EXPECT_EQ(t.s.signal_trace().back()["triggered"], true);
}

}  // namespace
}  // namespace order_script_test

namespace order_script_test {
namespace {

TEST(OrderScriptMetrics, ReferenceProgramsRunOneBarTransactionPerBar) {
  // The helper supplies the timeframe and binding; the code is then replaced whole, because its
  // fixed header line has no `references` argument.
  Json spec = strategy("", R"({"0":{"id":"a","quantity":"2"}})");
  spec["code"] =
      "script(name='R', kind=strategy, version=2, references=\"bar-cells-1\")\n"
      "keep cell = ref_cell(0)\nonbar:\nq = position_qty(long)\nref_write(cell, q)\n"
      "trade(when=close > 100 and q == 0, enter=long)\n";
  Script t(spec);
  t.bar(99);
  t.bar(101);
  ASSERT_NE(t.order("a:1"), nullptr);
  t.observe("100");
  t.execute("a:1", "2", "100");
  t.bar(99);
  t.bar(101);  // rising again, but the recorded position is held: q is 2
  EXPECT_EQ(t.order("a:2"), nullptr);
  // Restoring from the checkpoint must give the same signal trace as the live session, including
  // the bars that used the reference cell.
  const OxleOrderScript again = OxleOrderScript::restore(t.s.checkpoint());
  EXPECT_EQ(again.signal_trace(), t.s.signal_trace());
}

}  // namespace
}  // namespace order_script_test

namespace order_script_test {
namespace {

TEST(OrderScriptProtection, ALaterEntryExecutionDoesNotRecreateACancelledStop) {
  Script t = protected_entry();
  // Fills half the entry. The stop has not been resized yet, so the cancel below names revision 1.
  t.execute("a:1", "1", "100");
  t.event(R"({"kind":"cancel","id":"a:1:p:1:sl","expectedRevision":1})");
  // The other half enlarges the leg, which would normally resize the stop. A cancelled stop stays
  // absent, so no order with number 3 appears.
  t.execute("a:1", "1", "100");
  EXPECT_EQ(t.order("a:1:p:3:sl"), nullptr);
  EXPECT_EQ(t.snap()["managedProtection"]["a:1"]["stoploss"], nullptr);
  // The take still follows the leg.
  EXPECT_EQ(ratio_of(t.order("a:1:p:2:tp")->remaining), "2/1");
}

}  // namespace
}  // namespace order_script_test

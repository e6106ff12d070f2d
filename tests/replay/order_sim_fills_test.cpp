// The market side of the order simulator: eligibility after observations,
// executions against limits and stops, fees, exits, funding, the margin
// liquidation, the terminal mark and OCA fills.
#include <gtest/gtest.h>

#include <string>

#include "order_sim_fixtures.h"

namespace vexlo::replay::order_sim {
namespace {

using namespace order_sim_test;

// Drives sessions through the Sim fixture, which pushes JSON events at the next sequence number
// and hands back the receipt. An order is submitted, becomes eligible through a later observation
// and is then executed; hold does all three in one call. The checks read the order of the trace
// entries through kinds, exact amounts as fractions through ratio and account, and the state of
// single orders and legs. Refusals go through refused, which also compares the checkpoint digest,
// trace length and receipt bytes, so a refused event id can be used again.
TEST(OrderSimEligibility, MarketNeedsALaterObservation) {
  Sim sim;
  sim.entry("a", "long", "1");
  // Nothing has been observed since the submission. The refusal does not use up the id x, so the
  // same id executes below.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x","orderId":"a","quantity":"1","price":"100","revision":1})"),
            "Order is not eligible after a later observation.");
  // After an observation any price fills a market order.
  sim.observe("o1", "100");
  EXPECT_TRUE(sim.order("a").eligible);
  const Json r = sim.execute("x", "a", "1", "12345.678");
  EXPECT_EQ(kinds(r), "fill,filled");
  // The price is kept as an exact fraction, 12345678/1000, with no rounding through a double.
  EXPECT_EQ(sim.s.leg("a")->basis, Rational(12345678, 1000));
  // With no fee, equity stays at 10000 because the leg is valued at its own fill price. Against
  // the observed 100 it would show a loss of 12245.678.
  EXPECT_EQ(r["result"]["exactAccount"]["equity"]["numerator"], "10000");
  // The order is filled by now, so even its correct revision 1 no longer names an active order.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"y","orderId":"a","quantity":"1","price":"100","revision":1})"),
            "Execution requires the current active order revision.");
}

TEST(OrderSimEligibility, BuyStopTriggersAndFillsAtOnce) {
  Sim sim;
  sim.entry("s", "long", "1", R"(,"orderType":"stop","stopPrice":"105")");
  Json r = sim.observe("o1", "104");
  EXPECT_EQ(kinds(r), "observation");
  EXPECT_EQ(sim.order("s").status, "active");
  EXPECT_FALSE(sim.order("s").eligible);
  r = sim.observe("o2", "106");
  // The activation is traced before the observation that caused it, so a reader of the trace must
  // not expect the price first.
  EXPECT_EQ(kinds(r), "activated,observation");
  EXPECT_EQ(sim.order("s").status, "triggered");
  // Sequences start at 0: the submission is 0, o1 is 1 and o2, which reaches the stop, is 2.
  EXPECT_EQ(sim.order("s").trigger_sequence, 2);
  EXPECT_TRUE(sim.order("s").eligible);
  EXPECT_NO_THROW(sim.execute("x", "s", "1", "90"));  // no price bound on a plain stop
}

TEST(OrderSimEligibility, StopLimitNeedsAnObservationAfterItsTrigger) {
  Sim sim;
  sim.entry("s", "long", "1", R"(,"orderType":"stop_limit","stopPrice":"105","limitPrice":"106")");
  // 106 reaches the stop of 105 and also meets the limit of 106, yet the order is only triggered.
  // The observation that triggers it does not count towards the limit.
  sim.observe("o1", "106");
  EXPECT_EQ(sim.order("s").status, "triggered");
  EXPECT_FALSE(sim.order("s").eligible);
  sim.observe("o2", "105.5");
  EXPECT_TRUE(sim.order("s").eligible);
  // For a buy the limit is an upper bound on the execution price, whatever price was observed: 107
  // is refused, and 106 itself is allowed.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x","orderId":"s","quantity":"1","price":"107","revision":1})"),
            "Execution violates the limit price.");
  EXPECT_NO_THROW(sim.execute("x", "s", "1", "106"));
  // A sell stop triggers at or below its stop.
  Sim sell;
  sell.entry("t", "short", "1", R"(,"orderType":"stop","stopPrice":"95")");
  // A price equal to the stop is enough to trigger it.
  sell.observe("o1", "95");
  EXPECT_EQ(sell.order("t").status, "triggered");
}

TEST(OrderSimEligibility, SellLimitAdmitsAtOrAbove) {
  Sim sim;
  sim.entry("l", "short", "1", R"(,"orderType":"limit","limitPrice":"100")");
  sim.observe("o1", "99");
  EXPECT_FALSE(sim.order("l").eligible);
  sim.observe("o2", "101");
  EXPECT_TRUE(sim.order("l").eligible);
  // Eligibility from the mark of 101 does not replace the check of the execution's own price: 99.9
  // is below the limit of 100.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x","orderId":"l","quantity":"1","price":"99.9","revision":1})"),
            "Execution violates the limit price.");
  EXPECT_NO_THROW(sim.execute("x", "l", "1", "100"));
  // Eligibility is recomputed: a buy limit below the mark turns ineligible again.
  Sim buy;
  buy.entry("b", "long", "2", R"(,"orderType":"limit","limitPrice":"100")");
  buy.observe("o1", "100");
  EXPECT_TRUE(buy.order("b").eligible);
  // One cent above the limit is enough to take eligibility away, so the flag must not be treated
  // as latched.
  buy.observe("o2", "100.01");
  EXPECT_FALSE(buy.order("b").eligible);
}

TEST(OrderSimExecution, RefusalsInOrder) {
  Sim sim;
  sim.entry("a", "long", "1");
  sim.observe("o1", "100");
  // The fields shared by the cases. Each case adds the rest, and push supplies the time.
  const std::string base = R"("kind":"execution","id":"x","revision":1)";
  struct Case {
    const char* fields;
    const char* message;
  };
  // 1.1 lies on the 0.1 grid and so gets as far as the check against the remaining 1, while 0.15
  // already fails at the grid. An unknown order gets the same message as one that is no longer
  // active.
  const Case cases[] = {
      {R"("orderId":"","quantity":"1","price":"1")", "Invalid orderId."},
      {R"("orderId":"b","quantity":"1","price":"1")", "Execution requires the current active order revision."},
      {R"("orderId":"a","quantity":"0.15","price":"1")", "Quantity must satisfy explicit grid/minimum; no silent rounding."},
      {R"("orderId":"a","quantity":"1","price":"-1")", "price must be positive."},
      {R"("orderId":"a","quantity":"1.1","price":"1")", "Execution exceeds remaining order quantity."},
      {R"("orderId":"a","quantity":"1")", "Invalid order-event fields; required: id, kind, orderId, price, quantity, revision, time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim.refused("{" + base + "," + c.fields + "}"), c.message) << c.fields;
  }
}

TEST(OrderSimAccounting, FeesAndExitsExactly) {
  // The commission is a percentage of the notional: 0.1 means 1/1000, so 2 at 100 costs 0.2.
  Sim sim(config(R"({"commissionPct":"0.1"})"));
  sim.entry("L", "long", "2", R"(,"tag":"breakout")");
  sim.observe("o1", "100");
  const Json r = sim.execute("x1", "L", "2", "100");
  EXPECT_EQ(sim.account("cash"), "49999/5");  // 10000 - 0.2: the notional stays in cash
  EXPECT_EQ(sim.account("totalFees"), "1/5");
  const Json fill = r["events"][0]["values"];
  EXPECT_EQ(fill["reason"], "entry");
  EXPECT_EQ(fill["tag"], "breakout");
  // The values form carries plain JSON numbers; the exact form read further down carries
  // fractions.
  EXPECT_EQ(fill["fee"], Json(0.2));
  // An entry realizes nothing, and the field is left out instead of being written as zero.
  EXPECT_FALSE(fill.contains("grossPnl"));

  sim.exit("e", "L", "long", "1", R"(,"exitReason":"tp")");
  sim.observe("o2", "110");
  // Gross is 1 * (110 - 100) = 10 and the fee is 110 / 1000 = 0.11, so 9.89 goes to cash.
  const Json out = sim.execute("x2", "e", "1", "110");
  const Json exit_fill = out["events"][0]["exact"];
  EXPECT_EQ(ratio(exit_fill["grossPnl"]), "10/1");
  EXPECT_EQ(ratio(exit_fill["fee"]), "11/100");
  EXPECT_EQ(exit_fill["reason"], "tp");
  // Exit orders cannot carry a tag, so this one comes from the entry that opened the leg.
  EXPECT_EQ(exit_fill["tag"], "breakout");
  EXPECT_EQ(sim.account("cash"), "1000969/100");  // 9999.8 + 9.89
  EXPECT_EQ(sim.account("realizedGross"), "10/1");
  EXPECT_EQ(sim.account("unrealized"), "10/1");  // the remaining 1 at mark 110, basis 100
  EXPECT_EQ(sim.s.leg("L")->quantity, 1);
  // A partial exit lowers the quantity but leaves the basis alone; otherwise the profit of the
  // remainder would shift.
  EXPECT_EQ(sim.s.leg("L")->basis, 100);
}

TEST(OrderSimAccounting, BasisIsTheQuantityWeightedAverage) {
  Sim sim;
  sim.entry("L", "short", "3");
  sim.observe("o1", "100");
  sim.execute("x1", "L", "1", "100");
  sim.execute("x2", "L", "2", "103");
  // (1 * 100 + 2 * 103) / 3 = 306 / 3 = 102.
  EXPECT_EQ(sim.s.leg("L")->basis, Rational(306, 3));
  sim.observe("o2", "101");
  EXPECT_EQ(sim.account("unrealized"), "3/1");  // short: -(3 * (101 - 102))
  // An exit beyond the held quantity is refused.
  sim.exit("e", "L", "short", "3");
  sim.observe("o3", "101");
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x3","orderId":"e","quantity":"3.1","price":"101","revision":1})"),
            "Execution exceeds remaining order quantity.");
}

TEST(OrderSimAccounting, GrossLeverageCap) {
  Sim sim(config(R"({"maxLeverage":"2","initialCapital":"1000"})"));
  // 30 at 100 would be 3,000 of gross, above the cap of 2,000, but the submission passes: leverage
  // is checked when an execution arrives.
  sim.entry("a", "long", "30");
  sim.observe("o1", "100");
  // 20 at 100 is 2,000 of gross against 1,000 of equity: exactly the cap.
  sim.execute("x1", "a", "20", "100");
  // 20.1 at 100 is 2,010 of gross, above the 2,000 allowed.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x2","orderId":"a","quantity":"0.1","price":"100","revision":1})"),
            "Execution exceeds configured gross leverage.");
  // The fee of 2 leaves 998 of equity, which allows only 1,996 of gross, so the same 2,000 no
  // longer fits.
  Sim fees(config(R"({"maxLeverage":"2","initialCapital":"1000","commissionPct":"0.1"})"));
  fees.entry("a", "long", "20");
  fees.observe("o1", "100");
  // The fee of this fill counts against the equity.
  EXPECT_EQ(fees.refused(R"({"kind":"execution","id":"x1","orderId":"a","quantity":"20","price":"100","revision":1})"),
            "Execution exceeds configured gross leverage.");
}

TEST(OrderSimFunding, LongsPayAPositiveRate) {
  Sim sim;
  sim.hold("L", "long", "2", "100");
  sim.hold("S", "short", "1", "100");
  const Json r = sim.push(R"({"kind":"funding","id":"f1","periodId":"p1","rate":"0.0001","price":"100"})");
  EXPECT_EQ(kinds(r), "funding");
  // The long pays 2 * 100 * 0.0001 = 0.02 and the short receives 0.01, which nets to -0.01.
  EXPECT_EQ(ratio(r["events"][0]["exact"]["amount"]), "-1/100");
  EXPECT_EQ(sim.account("totalFunding"), "-1/100");
  EXPECT_EQ(sim.account("cash"), "999999/100");
  // The period is what may be applied once: a new event id does not help.
  EXPECT_EQ(sim.refused(R"({"kind":"funding","id":"f2","periodId":"p1","rate":"0.0001","price":"100"})"),
            "Funding period already applied.");
  // The range includes its ends, as the rate of -1 accepted below shows.
  EXPECT_EQ(sim.refused(R"({"kind":"funding","id":"f2","periodId":"p2","rate":"-1.5","price":"100"})"),
            "Funding rate must be a signed fraction between -1 and 1.");
  EXPECT_EQ(sim.refused(R"({"kind":"funding","id":"f2","periodId":"p2","rate":1e-05,"price":"100"})"),
            "funding rate requires a plain decimal, without exponent notation.");
  // A period refused with its event stays unapplied.
  EXPECT_NO_THROW(sim.push(R"({"kind":"funding","id":"f2","periodId":"p2","rate":"-1","price":"100"})"));
}

TEST(OrderSimMargin, LiquidatesOnlyStrictlyBelowMaintenance) {
  // A long of 10 at 100 with 100 of cash; maintenance 10%: at mark m, equity
  // 100 + 10 (m - 100) against 10 m / 10 = m: equal at m = 100.
  const Json c = config(R"({"initialCapital":"100","maintenanceMarginPct":"10"})");
  Sim sim(c);
  sim.hold("L", "long", "10", "100");
  // Equality at 100 must leave the leg untouched, here and in the execution that opened it.
  sim.observe("o2", "100");
  EXPECT_EQ(sim.s.leg("L")->quantity, 10);
  sim.entry("pending", "long", "1");
  sim.exit("e", "L", "long", "4");
  // Equity is 100 - 1 = 99 against a requirement of 99.9. Both waiting orders are cancelled before
  // the leg is closed, and the observation is traced last.
  const Json r = sim.observe("o3", "99.9");
  EXPECT_EQ(kinds(r), "liquidation,cancelled,cancelled,fill,observation");
  const Json fill = r["events"][3]["values"];
  // No order stands behind this fill, so its execution id is built from the sequence number and
  // the leg id, and the order id is null.
  EXPECT_EQ(fill["executionId"], "liquidation:" + std::to_string(r["sequence"].get<int>()) + ":L");
  EXPECT_TRUE(fill["orderId"].is_null());
  EXPECT_EQ(fill["reason"], "liquidation");
  EXPECT_EQ(r["events"][1]["values"]["reason"], "liquidation");
  EXPECT_EQ(sim.s.leg("L")->quantity, 0);
  EXPECT_EQ(sim.account("cash"), "99/1");  // 100 - 10 * 0.1
  EXPECT_FALSE(sim.s.finished());
  // The session stays open for new orders against the remaining cash.
  EXPECT_NO_THROW(sim.entry("again", "long", "1"));

  // Maintenance is 0 here, which turns the check off: equity falls to 1 - 990 = -989 and nothing
  // is liquidated.
  Sim none(config(R"({"initialCapital":"1"})"));
  none.hold("L", "long", "10", "100");
  EXPECT_EQ(kinds(none.observe("o2", "1")), "observation");
}

TEST(OrderSimMargin, FundingAndExecutionsRunTheCheckToo) {
  Sim sim(config(R"({"initialCapital":"100","maintenanceMarginPct":"10"})"));
  sim.hold("L", "long", "10", "100");
  // Funding takes 10 * 100 * 0.01 = 10 from cash, so equity is 90 against a requirement of 100.
  // The price has not moved; the payment alone causes the liquidation.
  const Json r = sim.push(R"({"kind":"funding","id":"f","periodId":"p","rate":"0.01","price":"100"})");
  EXPECT_EQ(kinds(r), "funding,liquidation,fill");
}

TEST(OrderSimFinish, ClosesAtTheTerminalMark) {
  Sim sim;
  sim.hold("L", "long", "2", "100");
  sim.entry("open", "short", "1");
  // Open orders are cancelled first, then held legs are closed at 105, and the finished entry
  // comes last.
  const Json r = sim.push(R"({"kind":"finish","id":"end","price":"105"})");
  EXPECT_EQ(r["status"], "finished");
  EXPECT_EQ(kinds(r), "cancelled,fill,finished");
  EXPECT_EQ(r["events"][0]["values"]["reason"], "terminal-mark");
  // The closing fill takes its id from the finish event and the leg.
  EXPECT_EQ(r["events"][1]["values"]["executionId"], "end:L");
  // Marks the close as made by the session and not reported as an execution.
  EXPECT_EQ(r["events"][2]["values"]["observedExecution"], false);
  EXPECT_EQ(sim.account("realizedGross"), "10/1");
  EXPECT_TRUE(sim.s.finished());
  // The sequence number is right here; a finished session answers with the same message as a gap.
  EXPECT_EQ(sim.refused(R"({"kind":"clock","id":"late"})"), "Order-event sequence gap or finished session.");
}

TEST(OrderSimOca, CancelAndReduceGroups) {
  Sim sim;
  sim.entry("a", "long", "4", R"(,"ocaMode":"cancel","ocaGroup":"g")");
  sim.entry("b", "long", "4", R"(,"ocaMode":"cancel","ocaGroup":"g")");
  sim.observe("o1", "100");
  // In cancel mode a partial fill is enough: 1 of 4 cancels the other order in full.
  const Json r = sim.execute("x1", "a", "1", "100");
  EXPECT_EQ(kinds(r), "fill,partially-filled,cancelled");
  EXPECT_EQ(r["events"][2]["values"]["byOrderId"], "a");
  EXPECT_EQ(sim.order("b").status, "cancelled");
  EXPECT_FALSE(sim.order("b").eligible);

  Sim red;
  red.entry("a", "long", "2", R"(,"ocaMode":"reduce","ocaGroup":"g")");
  red.entry("b", "long", "5", R"(,"ocaMode":"reduce","ocaGroup":"g")");
  red.entry("c", "long", "1", R"(,"ocaMode":"reduce","ocaGroup":"g")");
  red.observe("o1", "100");
  // The filled 2 is taken from each other member: b goes from 5 to 3, while c has only 1 to give
  // and stops at zero.
  const Json q = red.execute("x1", "a", "2", "100");
  EXPECT_EQ(kinds(q), "fill,filled,reduced,reduced");
  EXPECT_EQ(red.order("b").remaining, 3);
  // The total shrinks along with the remainder, so the two stay equal on an unfilled order.
  EXPECT_EQ(red.order("b").quantity, 3);
  EXPECT_EQ(red.order("b").status, "active");
  EXPECT_EQ(red.order("c").remaining, 0);
  // An order reduced to nothing ends as cancelled, but the trace shows only its reduced entry.
  EXPECT_EQ(red.order("c").status, "cancelled");
  // The entry records the amount really taken from c, 1, and not the 2 that were filled.
  EXPECT_EQ(ratio(q["events"][3]["exact"]["quantity"]), "1/1");
}

}  // namespace
}  // namespace vexlo::replay::order_sim

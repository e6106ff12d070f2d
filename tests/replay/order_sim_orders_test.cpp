// The order simulator's configuration and order lifecycle: the constructor's
// checks in order, the quantity grid and minimum, exit reservations, OCA
// groups, expiry, cancel, replace and rejection, and the order and trace bounds.
#include <gtest/gtest.h>

#include <string>

#include "order_sim_fixtures.h"

namespace vexlo::replay::order_sim {
namespace {

using namespace order_sim_test;

// Builds sessions from a default configuration with a few keys changed, then pushes submissions,
// replacements, cancels, rejections and clock events and compares the exact messages and trace
// entries. Time moves only when a test sets sim.time, which push copies into events without a time
// of their own. An exit needs a held leg, so tests with exits first open one by a fill. Revisions
// start at 1 and rise by one with each replacement, and a later cancel or replacement must name
// the current one. A refused event changes nothing, so one session can serve a whole table of
// refusals.
TEST(OrderSimConfig, ChecksInOrder) {
  // The text of changes is laid over the default configuration, so a row states only what differs
  // from a valid one.
  struct Case {
    const char* changes;
    const char* message;
  };
  // Where a row breaks two rules, the message shows which check comes first: the exchange with a
  // leading space is reported before the empty symbol. The bounds are strict for maintenance,
  // where 100 is already too much, and a null maxEvents is refused instead of falling back to a
  // default.
  const Case cases[] = {
      {R"({"extra":1})",
       "Invalid order-event fields; required: commissionPct, initialCapital, instrument, maintenanceMarginPct, "
       "minimumQuantity, positionMode, profile, quantityStep"},
      // An unknown key is reported before another profile.
      {R"({"extra":1,"profile":"other"})",
       "Invalid order-event fields; required: commissionPct, initialCapital, instrument, maintenanceMarginPct, "
       "minimumQuantity, positionMode, profile, quantityStep"},
      {R"({"profile":"other"})", "Unsupported order-event profile/position mode."},
      {R"({"positionMode":"netted"})", "Unsupported order-event profile/position mode."},
      {R"({"instrument":{"exchange":"x"}})",
       "Invalid order-event fields; required: baseUnit, exchange, market, pointValue, quoteUnit, symbol"},
      {R"({"instrument":{"exchange":" x","symbol":"","market":"m","baseUnit":"b","quoteUnit":"q","pointValue":1}})",
       "Invalid exchange."},
      {R"({"instrument":{"exchange":"x","symbol":"s","market":"m","baseUnit":"b","quoteUnit":"q","pointValue":2}})",
       "Order-event profile requires pointValue 1; no implicit contract/FX conversion."},
      {R"({"quantityStep":"0"})", "quantityStep must be positive."},
      {R"({"minimumQuantity":"0.15"})", "Minimum quantity must be on the declared grid."},
      {R"({"initialCapital":0})", "initialCapital must be positive."},
      {R"({"commissionPct":"-0.01"})", "Invalid fee or maintenance amount."},
      {R"({"maintenanceMarginPct":"100"})", "Invalid fee or maintenance amount."},
      {R"({"maintenanceMarginPct":"-1"})", "Invalid fee or maintenance amount."},
      {R"({"maxLeverage":"0"})", "maxLeverage must be positive."},
      {R"({"maxEvents":10001})", "Order-event maximum event bound exceeded."},
      {R"({"maxEvents":0})", "maxEvents must be a bounded integer >= 1."},
      {R"({"maxEvents":null})", "maxEvents must be a bounded integer >= 1."},
  };
  // The constructor throws, so every row needs a session of its own.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { OxleOrderEvents s(config(c.changes)); }), c.message) << c.changes;
  }
  // The point value is compared as a number: text or JSON number, with or without trailing zeros,
  // all count as 1.
  for (const char* pv : {"1", "1.0", R"("1")", R"("1.000")"}) {
    Json c = config();
    c["instrument"]["pointValue"] = js(pv);
    EXPECT_NO_THROW(OxleOrderEvents{c}) << pv;
  }
  // Values just inside the bounds: 99.9 is below the excluded 100, and 10000 is the largest event
  // bound accepted. A null maxLeverage means no cap, unlike a null maxEvents.
  const OxleOrderEvents s(config(R"({"commissionPct":"0.1","maintenanceMarginPct":"99.9","maxLeverage":null,"maxEvents":10000})"));
  // Percentages are kept as exact fractions of one: 0.1 / 100 = 1/1000 and 99.9 / 100 = 999/1000.
  EXPECT_EQ(s.fee_rate(), Rational(1, 1000));
  EXPECT_EQ(s.maintenance(), Rational(999, 1000));
  EXPECT_FALSE(s.leverage().has_value());
  EXPECT_EQ(s.max_events(), 10000);
  EXPECT_EQ(s.cash(), 10000);
  // The kept configuration is the canonical round trip: keys sorted.
  EXPECT_EQ(s.config().begin().key(), "commissionPct");
  // Minus one means that nothing has been applied, so the first event has sequence 0, and time 0
  // is still later than the start.
  EXPECT_EQ(s.sequence(), -1);
  EXPECT_EQ(s.time(), -1);
  EXPECT_EQ(s.engine_sha().size(), 64u);
}

TEST(OrderSimQuantity, GridAndMinimum) {
  Sim sim;
  EXPECT_EQ(sim.s._quantity(Json("0.3"), true), Rational(3, 10));
  // 0.35 is three and a half steps of 0.1. It is refused with the second argument false as well,
  // not only with true.
  EXPECT_EQ(refusal([&] { sim.s._quantity(Json("0.35"), false); }),
            "Quantity must satisfy explicit grid/minimum; no silent rounding.");
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"a","action":"entry","side":"long","quantity":"0.35","revision":1,"orderType":"market"})"),
            "Quantity must satisfy explicit grid/minimum; no silent rounding.");
  // A JSON number in exponent form is refused naming quantity; as text it passes.
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"a","action":"entry","side":"long","quantity":0.00001,"revision":1,"orderType":"market"})"),
            "quantity requires a plain decimal, without exponent notation.");
  // The default step of 0.1 would refuse this quantity for the grid, so step and minimum are both
  // lowered to let the text form through.
  Sim fine(config(R"({"quantityStep":"0.00001","minimumQuantity":"0.00001"})"));
  EXPECT_NO_THROW(fine.entry("a", "long", "0.00001"));
}

TEST(OrderSimQuantity, BelowMinimumOnlyForAFullHeldExit) {
  // The step is half the minimum, which makes 0.05 a quantity on the grid but below the minimum.
  Sim sim(config(R"({"quantityStep":"0.05","minimumQuantity":"0.1"})"));
  sim.entry("a", "long", "0.1");
  sim.observe("o1", "100");
  sim.execute("x1", "a", "0.05", "100");  // fills below the minimum are allowed
  // A new entry gets no exemption, though a fill of the same size was just accepted.
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"b","action":"entry","side":"long","quantity":"0.05","revision":1,"orderType":"market"})"),
            "Order quantity is below minimum; only exact full-held exit is exempt.");
  // The leg holds exactly 0.05, so this exit closes it in full. Without the exemption such a
  // remainder could not be closed by an order.
  EXPECT_NO_THROW(sim.exit("e", "a", "long", "0.05"));
  // The exemption covers submission only: the same 0.05 is refused as a replacement, even for the
  // exit that was just accepted with it.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"e","changes":{"quantity":"0.05"},"revision":2,"expectedRevision":1})"),
            "Quantity must satisfy explicit grid/minimum; no silent rounding.");
  // 0.05 is also no more than what is already filled, but the grid and minimum are checked before
  // that rule.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"quantity":"0.05"},"revision":2,"expectedRevision":1})"),
            "Quantity must satisfy explicit grid/minimum; no silent rounding.");
}

TEST(OrderSimSubmit, RefusalsInOrder) {
  Sim sim;
  // Gives the table an id that is already taken and a long leg for the exits to target.
  sim.hold("L", "long", "5", "100");
  // A row's fields follow these, so a key given again, such as the revision of 1.0, overrides the
  // value here.
  const std::string base = R"("kind":"submit","revision":1,"quantity":"1","side":"long")";
  struct Case {
    std::string fields;
    const char* message;
  };
  // The revision must be the integer 1, so 1.0 is refused. For exitReason and stopPrice the
  // presence of the key counts, not its value: null on the wrong kind of order is refused too.
  const Case cases[] = {
      {R"("id":"L","action":"entry","orderType":"market")", "Duplicate order ID or order bound exceeded."},
      {R"("id":"n","action":"entry","orderType":"market","revision":1.0)", "New order revision must be 1."},
      {R"("id":"n","action":"hold","orderType":"market")", "Invalid order action/position side."},
      {R"("id":"n","action":"exit","targetLegId":"L","orderType":"market","tag":"t")", "Only entry orders can carry a tag."},
      {R"("id":"n","action":"entry","orderType":"market","exitReason":null)", "Only exit orders can carry an exit reason."},
      {R"("id":"n","action":"exit","targetLegId":"L","orderType":"market","exitReason":"panic")",
       "Unsupported explicit exit reason."},
      {R"("id":"n","action":"entry","orderType":"trailing")", "Unsupported order type."},
      {R"("id":"n","action":"entry","orderType":"limit","limitPrice":"1","stopPrice":null)", "Price fields must match order type."},
      {R"("id":"n","action":"entry","orderType":"limit")", "Price fields must match order type."},
      {R"("id":"n","action":"exit","orderType":"market","targetLegId":"nope")", "Exit requires an existing held leg of the same side."},
      {R"("id":"n","action":"exit","orderType":"market")", "Invalid targetLegId."},
      {R"("id":"n","action":"entry","orderType":"market","targetLegId":"L")", "Entry cannot target an exit leg."},
      {R"("id":"n","action":"entry","orderType":"market","ocaMode":"all")", "Invalid OCA mode."},
      {R"("id":"n","action":"entry","orderType":"market","ocaGroup":"g")", "OCA group requires cancel or reduce mode."},
      {R"("id":"n","action":"entry","orderType":"market","ocaMode":"cancel")", "Invalid ocaGroup."},
      {R"("id":"n","action":"entry","orderType":"market","expireAt":10,"time":10)", "Expiry must be later than submission."},
      {R"("id":"n","action":"entry","orderType":"stop","stopPrice":"0")", "stopPrice must be positive."},
  };
  // Puts the clock at 10 so that the row with an expiry of 10 meets the case of equality.
  sim.time = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(sim.refused("{" + base + "," + c.fields + "}"), c.message) << c.fields;
  }
  // A short exit cannot target a long leg.
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"n","action":"exit","side":"short","targetLegId":"L","quantity":"1","revision":1,"orderType":"market"})"),
            "Exit requires an existing held leg of the same side.");
  // The id n is still free after all the refusals. An expiry of 11 at time 10 is the nearest one
  // that passes.
  const Json r = sim.push(R"({"kind":"submit","id":"n","action":"entry","side":"short","quantity":"1","revision":1,"orderType":"stop_limit","stopPrice":"90","limitPrice":"89","tag":"t","expireAt":11})");
  EXPECT_EQ(kinds(r), "created,accepted");
  const Order& o = sim.order("n");
  EXPECT_EQ(o.status, "active");
  // The default reason is stored on entries as well, although an entry may not name one.
  EXPECT_EQ(o.exit_reason, "exit");
  EXPECT_EQ(o.tag, "t");
  EXPECT_EQ(o.expire_at, 11);
  EXPECT_FALSE(o.eligible);
  // Index 1, because the filled order L from hold stays in the list at index 0.
  EXPECT_EQ(ratio(r["result"]["exactOrders"][1]["limitPrice"]), "89/1");
  // The plain list carries the same prices as ordinary JSON numbers.
  EXPECT_EQ(r["result"]["orders"][1]["stopPrice"], Json(90.0));
}

TEST(OrderSimReservations, GroupsCountOnce) {
  Sim sim;
  sim.hold("L", "long", "5", "100");
  sim.exit("a", "L", "long", "3", R"(,"ocaMode":"reduce","ocaGroup":"g")");
  // The group reserves 4, the larger of its two exits, and not 3 + 4 = 7. That is within the held
  // 5, so the second exit is accepted.
  const Json r = sim.exit("b", "L", "long", "4", R"(,"ocaMode":"reduce","ocaGroup":"g")");
  EXPECT_EQ(r["result"]["reservations"]["L"], Json(4.0));
  EXPECT_EQ(sim.s._reserved("L"), 4);

  // The same two exits without a group count in full, and 7 exceeds the held 5.
  Sim loose;
  loose.hold("L", "long", "5", "100");
  loose.exit("a", "L", "long", "3");
  EXPECT_EQ(loose.refused(R"({"kind":"submit","id":"b","action":"exit","side":"long","targetLegId":"L","quantity":"4","revision":1,"orderType":"market"})"),
            "Exit reservations exceed held target quantity.");
  // A replacement is held to the reservation too.
  EXPECT_EQ(loose.refused(R"({"kind":"replace","id":"a","changes":{"quantity":"5.1"},"revision":2,"expectedRevision":1})"),
            "Exit reservations exceed held target quantity.");
}

TEST(OrderSimGroups, NameKeepsModeActionAndTarget) {
  Sim sim;
  sim.hold("L", "long", "5", "100");
  // A second leg of the same side, so that the target is the only thing that differs in the last
  // refusal.
  sim.hold("M", "long", "5", "100");
  sim.exit("a", "L", "long", "1", R"(,"ocaMode":"cancel","ocaGroup":"g")");
  // The exit was submitted after the earlier observations, so it needs one of its own before it
  // can fill.
  sim.observe("o2", "101");
  sim.execute("x2", "a", "1", "101");
  // The rest depends on this: the group has no active member left, and its mode, action and target
  // must still bind newcomers.
  ASSERT_EQ(sim.order("a").status, "filled");
  const char* msg = "OCA group must share mode/action/exit target.";
  // Each of the three attempts differs from the filled order in one respect: the mode, then the
  // action, then the target leg.
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"b","action":"exit","side":"long","targetLegId":"L","quantity":"1","revision":1,"orderType":"market","ocaMode":"reduce","ocaGroup":"g"})"), msg);
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"b","action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market","ocaMode":"cancel","ocaGroup":"g"})"), msg);
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"b","action":"exit","side":"long","targetLegId":"M","quantity":"1","revision":1,"orderType":"market","ocaMode":"cancel","ocaGroup":"g"})"), msg);
  EXPECT_NO_THROW(sim.exit("b", "L", "long", "1", R"(,"ocaMode":"cancel","ocaGroup":"g")"));
  // Entries may form groups of their own.
  EXPECT_NO_THROW(sim.entry("e1", "long", "1", R"(,"ocaMode":"cancel","ocaGroup":"entries")"));
  // Long and short entries may share a group, so the side is not part of what its members must
  // have in common.
  EXPECT_NO_THROW(sim.entry("e2", "short", "1", R"(,"ocaMode":"cancel","ocaGroup":"entries")"));
}

TEST(OrderSimExpiry, LookupRefusesBeforeAnyClock) {
  Sim sim;
  sim.time = 5;
  sim.entry("a", "long", "1", R"(,"expireAt":10)");
  sim.time = 10;
  // Expiry includes its own time: at 10 the order can no longer be cancelled, although no event
  // has marked it expired yet.
  EXPECT_EQ(sim.refused(R"({"kind":"cancel","id":"a","expectedRevision":1})"), "Order has reached expiry.");
  // The lookup only refuses. The status changes when an accepted clock or observation passes the
  // expiry.
  EXPECT_EQ(sim.order("a").status, "active");
  const Json r = sim.push(R"({"kind":"clock","id":"c1"})");
  // Expired orders are traced before the clock entry that expired them.
  EXPECT_EQ(kinds(r), "expired,clock");
  EXPECT_EQ(sim.order("a").status, "expired");
  EXPECT_EQ(r["events"][1]["values"]["clockId"], "c1");
  // The same cancel now fails on the status, so the message depends on whether the expiry has been
  // applied.
  EXPECT_EQ(sim.refused(R"({"kind":"cancel","id":"a","expectedRevision":1})"), "Order is not active.");
}

TEST(OrderSimExpiry, ObservationExpiresAndExecutionRefusesAtExpiry) {
  Sim sim;
  sim.entry("a", "long", "1", R"(,"expireAt":10)");
  sim.entry("b", "long", "1", R"(,"expireAt":20)");
  // This observation makes both orders eligible, so the refusal at time 20 can only come from the
  // expiry.
  sim.time = 3;
  sim.observe("o1", "100");
  sim.time = 20;
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x","orderId":"b","quantity":"1","price":"100","revision":1})"),
            "Execution is at or after expiry.");
  // The clock can go back to 10 because the refused execution never advanced the session's time.
  sim.time = 10;
  const Json r = sim.observe("o2", "100");
  // Only the order expiring at 10 is dropped; the one expiring at 20 is left active.
  EXPECT_EQ(kinds(r), "expired,observation");
  EXPECT_EQ(sim.order("a").status, "expired");
  EXPECT_EQ(sim.order("b").status, "active");
}

TEST(OrderSimCancelAndReject, RevisionsAndStatus) {
  Sim sim;
  sim.entry("a", "long", "1");
  // Raises the order to revision 2, which makes the cancel naming revision 1 stale.
  sim.push(R"({"kind":"replace","id":"a","changes":{"quantity":"2"},"revision":2,"expectedRevision":1})");
  EXPECT_EQ(sim.refused(R"({"kind":"cancel","id":"a","expectedRevision":1})"), "Stale order revision.");
  // The revision is right here, but the field set must match exactly, and one extra key is enough
  // for a refusal.
  EXPECT_EQ(sim.refused(R"({"kind":"cancel","id":"a","expectedRevision":2,"x":1})"),
            "Invalid order-event fields; required: expectedRevision, id, kind, time");
  const Json r = sim.push(R"({"kind":"cancel","id":"a","expectedRevision":2})");
  EXPECT_EQ(kinds(r), "cancelled");
  // The cancelled remainder is the replaced quantity of 2, not the 1 first submitted.
  EXPECT_EQ(ratio(r["events"][0]["exact"]["remaining"]), "2/1");
  sim.entry("b", "long", "1");
  EXPECT_EQ(sim.refused(R"({"kind":"rejection","id":"r1","orderId":"b","revision":1,"reason":""})"), "Invalid rejection reason.");
  // id names the rejection itself and orderId the order it concerns, so an empty orderId has its
  // own message.
  EXPECT_EQ(sim.refused(R"({"kind":"rejection","id":"r1","orderId":"","revision":1,"reason":"margin"})"), "Invalid order ID.");
  // Revision 2 is the current one of a, but the order was cancelled above.
  EXPECT_EQ(sim.refused(R"({"kind":"rejection","id":"r1","orderId":"a","revision":2,"reason":"margin"})"), "Order is not active.");
  // The event's id appears in the trace as rejectionId, and the entry is marked as observed.
  const Json rej = sim.push(R"({"kind":"rejection","id":"r1","orderId":"b","revision":1,"reason":"margin"})");
  EXPECT_EQ(rej["events"][0]["values"]["rejectionId"], "r1");
  EXPECT_EQ(rej["events"][0]["values"]["observedRejection"], true);
  EXPECT_EQ(sim.order("b").status, "rejected");
}

TEST(OrderSimReplace, QuantityAgainstFilledAndStatusBackToActive) {
  Sim sim;
  sim.entry("a", "long", "3");
  sim.observe("o1", "100");
  sim.execute("x1", "a", "1", "100");
  // One of three is filled, and the replacements below are measured against that.
  ASSERT_EQ(sim.order("a").status, "partially-filled");
  // The quantity of a replacement is the new total including what is filled, so 1 would leave
  // nothing to execute.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"quantity":"1"},"revision":2,"expectedRevision":1})"),
            "Replacement total must exceed already-filled quantity; cancel residual instead.");
  // The total of 2 would be valid; only the jump from revision 1 to 3 is refused.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"quantity":"2"},"revision":3,"expectedRevision":1})"),
            "Replacement revision must increment by one.");
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{},"revision":2,"expectedRevision":1})"),
            "Replacement requires changed fields.");
  // No field of changes is mandatory, so the list in the message is empty. The side cannot be
  // replaced.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"side":"short"},"revision":2,"expectedRevision":1})"),
            "Invalid order-event fields; required: ");
  // A market order has no limit price to change, and a replacement cannot add one.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"limitPrice":"1"},"revision":2,"expectedRevision":1})"),
            "Replacement price is not supported by this order type.");
  // The clock stands at 0, so an expiry of 0 is not in the future.
  EXPECT_EQ(sim.refused(R"({"kind":"replace","id":"a","changes":{"expireAt":0},"revision":2,"expectedRevision":1})"),
            "Replacement expiry must be in the future.");
  // The new total of 1.5 less the filled 1 leaves 0.5 to execute.
  const Json r = sim.push(R"({"kind":"replace","id":"a","changes":{"quantity":"1.5","expireAt":50},"revision":2,"expectedRevision":1})");
  EXPECT_EQ(kinds(r), "replaced");
  EXPECT_EQ(r["events"][0]["values"]["previousRevision"], 1);
  EXPECT_EQ(r["events"][0]["values"]["remaining"], Json(0.5));
  const Order& o = sim.order("a");
  // The status returns to active although 1 is filled, so the filled part must be read from
  // quantity less remaining.
  EXPECT_EQ(o.status, "active");
  EXPECT_EQ(o.quantity, Rational(3, 2));
  EXPECT_EQ(o.remaining, Rational(1, 2));
  EXPECT_EQ(o.expire_at, 50);
  // The observation from before the replacement no longer counts, although the mark has not
  // changed.
  EXPECT_FALSE(o.eligible);
  // The replaced order needs an observation after the replacement.
  EXPECT_EQ(sim.refused(R"({"kind":"execution","id":"x2","orderId":"a","quantity":"0.5","price":"100","revision":2})"),
            "Order is not eligible after a later observation.");
}

TEST(OrderSimBounds, OrderAndTraceLimits) {
  // Every order counts, whatever its status.
  Sim sim(config(), OrderSimBounds{3, MAX_TRACE});
  sim.entry("a", "long", "1");
  sim.push(R"({"kind":"cancel","id":"a","expectedRevision":1})");
  sim.entry("b", "long", "1");
  sim.entry("c", "long", "1");
  // Only b and c are still active, but the cancelled a keeps its place, so the bound of three is
  // reached.
  EXPECT_EQ(sim.refused(R"({"kind":"submit","id":"d","action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market"})"),
            "Duplicate order ID or order bound exceeded.");
  EXPECT_EQ(sim.s.orders().size(), 3u);
  EXPECT_EQ(sim.s.orders().front().id, "a");  // submission order

  // A submission writes two entries: with room for three, the second submission
  // fails on its second entry and leaves nothing of its first.
  Sim trace(config(), OrderSimBounds{MAX_ORDERS, 3});
  trace.entry("a", "long", "1");
  EXPECT_EQ(trace.refused(R"({"kind":"submit","id":"b","action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market"})"),
            "Order trace limit exceeded.");
  // Only the two entries of the first submission remain, so the entry already written for b was
  // taken back.
  EXPECT_EQ(trace.s.trace().size(), 2u);
  // A clock event writes one entry and so fits the one place left; the next one finds the trace
  // full.
  EXPECT_NO_THROW(trace.push(R"({"kind":"clock","id":"c"})"));
  EXPECT_EQ(trace.refused(R"({"kind":"clock","id":"d"})"), "Order trace limit exceeded.");
}

}  // namespace
}  // namespace vexlo::replay::order_sim

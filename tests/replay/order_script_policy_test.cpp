// The order-script admission policy: exact amounts and their decimal texts,
// tags, leg matching, admission with its caps and grid, protection commands,
// the risk day, the daily risk replay over a real simulator trace, and the
// global risk gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "order_sim_fixtures.h"
#include "replay/order_script/order_policy.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay::order_script {
namespace {

using order_sim_test::js;
using order_sim_test::refusal;

// Reads the expected amounts through the simulator's own number parser, so that "15.8" is an exact
// fraction and not a rounded double.
Rational q(const char* text) { return order_sim::_number(Json(text), "test"); }

// By default whole units, no fee and no leverage limit. Tests that need a limit set max_leverage
// on the result.
InstrumentPolicy grid(const char* step = "1", const char* minimum = "1", const char* fee = "0") {
  return InstrumentPolicy{q(step), q(minimum), q(fee), std::nullopt};
}

// The basis defaults to 100, the same as the reference price in values(), so a held unit counts
// 100 of notional unless a test says otherwise.
PolicyLeg leg(const char* id, const char* side, const char* quantity, std::optional<std::string> tag = std::nullopt,
              const char* basis = "100", std::optional<std::string> stop = std::nullopt) {
  return PolicyLeg{id, side, q(quantity), std::move(tag), q(basis), std::move(stop)};
}

// Starts from a long entry at 100 and lays the given fields over it, so a case can also override
// the action, side or price.
Json values(const char* text) {
  Json v = js(R"({"action":"enter","side":"long","referencePrice":100})");
  const Json more = js(text);
  for (auto it = more.begin(); it != more.end(); ++it) v[it.key()] = it.value();
  return v;
}

TEST(OrderPolicyAmounts, DecimalTextIsExactAndUnrounded) {
  // 1/8 ends after three decimals and can be written exactly. 1/3 never ends, so it is refused
  // below instead of being rounded.
  EXPECT_EQ(decimal_text(Rational(1, 8)), "0.125");
  EXPECT_EQ(decimal_text(Rational(-5, 2)), "-2.5");
  EXPECT_EQ(decimal_text(Rational(10)), "10");
  EXPECT_EQ(decimal_text(Rational(0)), "0");
  EXPECT_EQ(decimal_text(Json(0.1)), "0.1");
  // Trailing zeros are dropped, which gives equal amounts the same text.
  EXPECT_EQ(decimal_text(Json("2.50")), "2.5");
  EXPECT_EQ(refusal([] { decimal_text(Rational(1, 3)); }),
            "A non-decimal amount cannot be serialized as an order amount.");
  // This fraction does end as a decimal but needs too many places, so it meets the precision bound
  // and not the non-decimal refusal.
  const Rational tiny(BigInt(1), BigInt("10000000000000000000"));
  EXPECT_EQ(refusal([&] { decimal_text(tiny); }), "Order amount exceeds decimal precision bounds.");
}

TEST(OrderPolicyAmounts, FloatsGoThroughTheirShortestDigits) {
  // The double 0.1 is not exactly one tenth in binary. Reading its shortest digits gives 1/10,
  // where converting the bits would give a long fraction close to it.
  EXPECT_EQ(amount(Json(0.1)), Rational(1, 10));
  EXPECT_EQ(amount(Json(1e-05)), Rational(1, 100000));  // never the exponent text
  EXPECT_EQ(amount(Json(2.5e6)), Rational(2500000));
  EXPECT_EQ(positional_text(1e-05), "0.00001");
  EXPECT_EQ(positional_text(123.456), "123.456");
  EXPECT_EQ(positional_text(-1e20), "-100000000000000000000");
  // The second argument names the field in the message; without it the text says "amount".
  EXPECT_EQ(refusal([] { amount(Json(1e-20), "equity"); }), "equity exceeds decimal precision bounds.");
  EXPECT_EQ(refusal([] { amount(Json(true), "equity"); }), "equity requires an explicit finite decimal amount.");
  // NaN has no plain decimal text, so it fails with the same message as the exponent string below.
  EXPECT_EQ(refusal([] { amount(Json(std::nan(""))); }), "amount requires a plain decimal, without exponent notation.");
  // A string in exponent notation is refused even though the float 1e-05 above is accepted: the
  // caller's text is taken as written, while a float is first turned into positional digits.
  EXPECT_EQ(refusal([] { amount(Json("1e5")); }), "amount requires a plain decimal, without exponent notation.");
}

TEST(OrderPolicyTags, NormalizesToTextOrNothing) {
  // Numeric zero, false, null and blank text all mean no tag.
  for (const char* none : {"0", "0.0", "false", "null", R"("   ")", "-0.0"}) {
    EXPECT_EQ(normalize_tag(js(none)), std::nullopt) << none;
  }
  EXPECT_EQ(normalize_tag(Json("  a ")), "a");
  // The text "0" is a real tag, unlike the number 0 in the loop above.
  EXPECT_EQ(normalize_tag(Json("0")), "0");
  EXPECT_EQ(normalize_tag(Json(7)), "7");
  EXPECT_EQ(refusal([] { normalize_tag(Json(std::string(161, 'x'))); }), "Invalid tag/target.");
  // The literal is in two pieces because a hex escape takes as many hex digits as follow. Joined
  // up, the b would become part of the escape instead of a letter after the control character.
  EXPECT_EQ(refusal([] {
              normalize_tag(
                  Json("a\x01"
                       "b"));
            }),
            "Invalid tag/target.");
}

TEST(OrderPolicyLegs, MatchesSideTagAndLegFirstInFirstOut) {
  // a:2 matches on side and tag but holds nothing, so it must never appear in a result. The others
  // are listed in the order in which they are expected back.
  const std::vector<PolicyLeg> legs = {leg("a:1", "long", "2", "x"), leg("a:2", "long", "0", "x"),
                                       leg("b:1", "short", "1", "x"), leg("a:3", "long", "2", "y"),
                                       leg("a:4", "long", "3", "x")};
  const auto ids = [](const std::vector<PolicyLeg>& m) {
    std::string out;
    for (const PolicyLeg& l : m) out += l.id + " ";
    return out;
  };
  EXPECT_EQ(ids(matching_legs(js(R"({"side":"long"})"), Json::object(), legs)), "a:1 a:3 a:4 ");
  // The target is trimmed like a tag, so " x " finds the legs tagged x.
  EXPECT_EQ(ids(matching_legs(js(R"({"side":"long","target_value":" x "})"), Json::object(), legs)), "a:1 a:4 ");
  // The binding's leg id narrows the tag match further; a:1 also has tag x but is left out.
  EXPECT_EQ(ids(matching_legs(js(R"({"side":"long","target_value":"x"})"), js(R"({"targetLegId":"a:4"})"), legs)),
            "a:4 ");
  EXPECT_EQ(ids(matching_legs(js(R"({"side":"short"})"), Json::object(), legs)), "b:1 ");
  EXPECT_EQ(refusal([&] { matching_legs(js(R"({"side":"long"})"), js(R"({"targetLegId":""})"), legs); }),
            "Invalid targetLegId.");
}

TEST(OrderPolicyAdmit, EntryStopAndTakeSides) {
  // A stop equal to the reference price of 100 already counts as through it for a long entry.
  Decision d = admit(values(R"({"stoploss":100})"), js(R"({"quantity":1})"), 500, {}, grid());
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.rejection_reason, "entry-through-stop");

  // A take of 95 lies below the long entry at 100. It is removed with a warning and the entry goes
  // ahead, whereas a stop on the wrong side rejects the entry.
  d = admit(values(R"({"stoploss":90,"takeprofit":95})"), js(R"({"quantity":1})"), 500, {}, grid());
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.takeprofit, std::nullopt);
  EXPECT_EQ(d.stoploss, "90");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"take-on-wrong-side-dropped"});
  EXPECT_EQ(d.quantity, "1");
  // One unit at the reference price of 100.
  EXPECT_EQ(d.admitted_notional, 100);

  // A short entry mirrors the sides.
  d = admit(values(R"({"side":"short","stoploss":99,"takeprofit":90})"), js(R"({"quantity":1})"), 500, {}, grid());
  EXPECT_EQ(d.rejection_reason, "entry-through-stop");
  d = admit(values(R"({"side":"short","stoploss":110,"takeprofit":90})"), js(R"({"quantity":1})"), 500, {}, grid());
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.takeprofit, "90");

  // Prices of zero or below come back as rejection reasons on the decision, not as exceptions.
  EXPECT_EQ(admit(values(R"({"stoploss":0})"), js(R"({"quantity":1})"), 500, {}, grid()).rejection_reason,
            "invalid-stop-price");
  EXPECT_EQ(admit(values(R"({"takeprofit":-1})"), js(R"({"quantity":1})"), 500, {}, grid()).rejection_reason,
            "invalid-take-price");
}

TEST(OrderPolicyAdmit, RiskSizingAndLeverage) {
  // 100 cash of risk over a distance of 10 wants 10 units; leverage 1 on 500 leaves room for 5.
  Decision d = admit(values(R"({"risk_type":"cash","risk_value":100,"stoploss":90})"), Json::object(), 500, {}, grid());
  EXPECT_TRUE(d.admitted);
  // The requested quantity keeps the size before the cap, so the reduction from 10 to 5 can be
  // seen.
  EXPECT_EQ(d.requested_quantity, 10);
  EXPECT_EQ(d.quantity, "5");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"risk-leverage-capped"});

  // Without a stop there is no distance to divide the risk by.
  EXPECT_EQ(admit(values(R"({"risk_type":"cash","risk_value":100})"), Json::object(), 500, {}, grid()).rejection_reason,
            "risk-requires-stop");

  // A fallback quantity has no leverage limit unless the instrument sets one.
  EXPECT_TRUE(admit(values("{}"), js(R"({"quantity":10})"), 500, {}, grid()).admitted);
  InstrumentPolicy capped = grid();
  capped.max_leverage = Rational(1);
  // An explicit quantity over the limit is rejected whole, while the risk-sized one above was cut
  // down to fit.
  EXPECT_EQ(admit(values("{}"), js(R"({"quantity":10})"), 500, {}, capped).rejection_reason, "gross-leverage-exceeded");
  // Held legs use up gross room and the fee rate scales what is left.
  capped.max_leverage = Rational(2);
  // 5 held and 5 new units make 1000, exactly twice the equity of 500, so reaching the limit is
  // allowed.
  EXPECT_TRUE(admit(values("{}"), js(R"({"quantity":5})"), 500, {leg("a:1", "long", "5")}, capped).admitted);
  // One unit more makes 1100 and exceeds it.
  EXPECT_EQ(admit(values("{}"), js(R"({"quantity":6})"), 500, {leg("a:1", "long", "5")}, capped).rejection_reason,
            "gross-leverage-exceeded");
  capped.fee_rate = q("0.01");
  // The same 5 units that passed without a fee now cost 505 with 1 % added, against a room of 500.
  EXPECT_EQ(admit(values("{}"), js(R"({"quantity":5})"), 500, {leg("a:1", "long", "5")}, capped).rejection_reason,
            "gross-leverage-exceeded");
}

TEST(OrderPolicyAdmit, PercentSizingCapsAndBounds) {
  // 50 % of 1000 equity at 100 is 5 units; the notional cap of 300 cuts it to 3.
  Decision d = admit(values(R"({"size_type":"percent","size_value":50,"max_notional_type":"cash",
                                "max_notional_value":300})"),
                     Json::object(), 1000, {}, grid());
  EXPECT_EQ(d.quantity, "3");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"max-notional-capped"});
  // Percentages are clamped to 0..100.
  EXPECT_EQ(admit(values(R"({"size_type":"percent","size_value":500})"), Json::object(), 1000, {}, grid()).quantity,
            "10");
  // -5 % becomes 0 %, and nothing is left to buy.
  EXPECT_EQ(
      admit(values(R"({"size_type":"percent","size_value":-5})"), Json::object(), 1000, {}, grid()).rejection_reason,
      "no-positive-quantity");
  struct Case {
    const char* fields;
    const char* reason;  // "" when admitted
  };
  // The reference is 100 throughout. With a stop at 90 and a take at 120, reward 20 over risk 10
  // is exactly the required 2, while 119 gives 1.9. A stop at 90 is 10 % away and meets a minimum
  // of 10; at 91 it is 9 % and fails. With no stop at all, the minimum distance cannot be met.
  const Case cases[] = {
      {R"({"stoploss":90,"takeprofit":120,"min_rr_value":2})", ""},
      {R"({"stoploss":90,"takeprofit":119,"min_rr_value":2})", "min_rr-not-satisfied"},
      {R"({"stoploss":90,"min_rr_value":1})", "min_rr-not-satisfied"},  // no take, no reward
      {R"({"stoploss":90,"min_stop_pct_value":10})", ""},
      {R"({"stoploss":91,"min_stop_pct_value":10})", "min_stop_pct-not-satisfied"},
      {R"({"min_stop_pct_value":1})", "min_stop_pct-not-satisfied"},
      {R"({"stoploss":90,"max_stop_pct_value":5})", "max_stop_pct-not-satisfied"},
  };
  for (const Case& c : cases) {
    const Decision r = admit(values(c.fields), js(R"({"quantity":1})"), 1000, {}, grid());
    EXPECT_EQ(r.rejection_reason.value_or(""), c.reason) << c.fields;
  }
}

TEST(OrderPolicyAdmit, ExitsAndTheGrid) {
  // The minimum of 0.1 is larger than the whole leg of 0.05 held below, which makes the difference
  // between a full and a partial exit visible.
  const InstrumentPolicy fine = grid("0.01", "0.1");
  const std::vector<PolicyLeg> small = {leg("a:1", "long", "0.05")};
  // A full exit of a quantity below the minimum is admitted; half of it is not.
  Decision d =
      admit(values(R"({"action":"exit","size_type":"percent","size_value":100})"), Json::object(), 1000, small, fine);
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.quantity, "0.05");
  // Half of 0.05 is 0.025, below the minimum of 0.1. Only closing the whole holding is exempt, so
  // that a small remainder can still be sold.
  d = admit(values(R"({"action":"exit","size_type":"percent","size_value":50})"), Json::object(), 1000, small, fine);
  EXPECT_EQ(d.rejection_reason, "quantity-below-grid-minimum");
  // An exit without sizing takes what is held; more than held is cut to it.
  EXPECT_EQ(admit(values(R"({"action":"exit"})"), Json::object(), 1000, small, fine).quantity, "0.05");
  // The 3 units are cut to the 0.05 held. That is again a full exit and so passes below the
  // minimum.
  EXPECT_EQ(admit(values(R"({"action":"exit"})"), js(R"({"quantity":3})"), 1000, small, fine).quantity, "0.05");
  // The only leg is long, so a short exit finds nothing to close.
  EXPECT_EQ(admit(values(R"({"action":"exit","side":"short"})"), Json::object(), 1000, small, fine).rejection_reason,
            "no-positive-quantity");
  // Exits carry neither stop nor take.
  d = admit(values(R"({"action":"exit","stoploss":120})"), Json::object(), 1000, small, fine);
  EXPECT_EQ(d.stoploss, std::nullopt);
  // An entry floored below the minimum.
  EXPECT_EQ(admit(values("{}"), js(R"({"quantity":"0.09"})"), 1000, {}, fine).rejection_reason,
            "quantity-below-grid-minimum");
  // 0.129 is floored to the step of 0.01 and not rounded up to 0.13.
  EXPECT_EQ(admit(values("{}"), js(R"({"quantity":"0.129"})"), 1000, {}, fine).quantity, "0.12");
}

TEST(OrderPolicyAdmit, InputFailures) {
  struct Case {
    const char* fields;
    const char* binding;
    const char* message;
  };
  // Malformed input throws, in contrast to the policy rejections above, which return a decision
  // with a reason. A missing price is told apart from a zero one, and risk sizing is confined to
  // entries that carry no size of their own.
  const Case cases[] = {
      {R"({"action":"buy"})", "{}", "Invalid source action or side."},
      {R"({"side":"both"})", "{}", "Invalid source action or side."},
      {R"({"referencePrice":0})", R"({"quantity":1})", "Invalid explicit admission policy or reference price."},
      {R"({"referencePrice":null})", R"({"quantity":1})", "referencePrice requires an explicit finite decimal amount."},
      {R"({"size_type":"units","size_value":1})", "{}", "Unsupported source size type."},
      {R"({"action":"exit","risk_type":"cash","risk_value":1})", "{}",
       "Risk sizing requires an entry without source size."},
      {R"({"size_type":"percent","size_value":1,"risk_type":"cash","risk_value":1})", "{}",
       "Risk sizing requires an entry without source size."},
      {"{}", "{}", "Entry needs source sizing or an explicit fallback quantity."},
      {R"({"risk_type":"margin","risk_value":1,"stoploss":90})", "{}", "Unsupported source budget type."},
      {R"({"stoploss":"9e1"})", R"({"quantity":1})", "stoploss requires a plain decimal, without exponent notation."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { admit(values(c.fields), js(c.binding), 500, {}, grid()); }), c.message) << c.fields;
  }
  // The minimum of 0.5 is not a whole multiple of the step 0.3, so the grid itself is refused
  // before a quantity is judged.
  EXPECT_EQ(refusal([] { admit(values("{}"), js(R"({"quantity":1})"), 500, {}, grid("0.3", "0.5")); }),
            "Invalid explicit admission policy or reference price.");
  InstrumentPolicy negative = grid();
  // Zero is refused as a limit. No limit at all is expressed by leaving the value unset.
  negative.max_leverage = Rational(0);
  EXPECT_EQ(refusal([&] { admit(values("{}"), js(R"({"quantity":1})"), 500, {}, negative); }),
            "maxLeverage must be positive.");
}

TEST(OrderPolicyProtection, BuildsStopThenTakeInTheLegsReduceGroup) {
  const PolicyLeg held = leg("a:1", "long", "2.5");
  // One price is given as text and the other as a float; both end up as decimal text in the
  // events.
  const std::vector<Json> both = protection_orders(held, Json("95"), Json(110.5), 7, Json("a:1:p"));
  ASSERT_EQ(both.size(), 2U);
  // The exit covers the whole leg and names it as its target. The id is the prefix plus the kind,
  // without the running number that full sessions put between them.
  EXPECT_EQ(both[0], js(R"({"kind":"submit","time":7,"id":"a:1:p:sl","revision":1,"action":"exit","side":"long",
    "quantity":"2.5","orderType":"stop","targetLegId":"a:1","ocaGroup":"a:1:p","ocaMode":"reduce","exitReason":"sl",
    "stopPrice":"95"})"));
  EXPECT_EQ(both[1]["orderType"], "limit");
  EXPECT_EQ(both[1]["limitPrice"], "110.5");
  EXPECT_EQ(both[1]["id"], "a:1:p:tp");
  // A null price means that no such order is wanted, so two nulls give an empty list and no error.
  EXPECT_EQ(protection_orders(held, Json(nullptr), Json(nullptr), 7, Json("a:1:p")).size(), 0U);
  // An empty leg has nothing to protect, even with a valid stop price.
  EXPECT_EQ(protection_orders(leg("a:1", "long", "0"), Json("95"), Json(nullptr), 7, Json("a:1:p")).size(), 0U);
  EXPECT_EQ(refusal([&] { protection_orders(held, Json(0), Json(nullptr), 7, Json("p")); }),
            "Protection stop must be positive.");
  EXPECT_EQ(refusal([&] { protection_orders(held, Json(nullptr), Json(-1), 7, Json("p")); }),
            "Protection take must be positive.");
  // The leading space is refused, not trimmed; the prefix goes into the order ids as it stands.
  EXPECT_EQ(refusal([&] { protection_orders(held, Json(1), Json(nullptr), 7, Json(" p")); }),
            "Invalid protection prefix.");
}

TEST(OrderPolicyRiskDay, NamesTheLocalCalendarDate) {
  EXPECT_EQ(day_key(Json(0), Json("UTC")), "1970-01-01");
  // The epoch is 19:00 on the previous evening in New York.
  EXPECT_EQ(day_key(Json(0), Json("America/New_York")), "1969-12-31");
  // This and the next check take the last millisecond of one UTC day and the first of the
  // following one.
  EXPECT_EQ(day_key(Json(86399999), Json("UTC")), "1970-01-01");
  // Leaving out the zone gives the UTC date for this instant.
  EXPECT_EQ(day_key(Json(86400000)), "1970-01-02");
  // 2024-07-01T03:30Z is still June 30 in New York (daylight time, UTC-4) and July 1 in Tokyo.
  EXPECT_EQ(day_key(Json(1719804600000), Json("America/New_York")), "2024-06-30");
  EXPECT_EQ(day_key(Json(1719804600000), Json("Asia/Tokyo")), "2024-07-01");
  // The last millisecond of the year 9999; one more is refused in the table below.
  EXPECT_EQ(day_key(Json(253402300799999), Json("UTC")), "9999-12-31");
  struct Case {
    Json time;
    Json zone;
    const char* message;
  };
  const char* invalid = "Invalid risk reset timezone or timestamp.";
  // Blank and null zones get their own message. Names that look like paths are refused with the
  // same one as an unknown zone, so the text does not tell them apart.
  const Case cases[] = {
      {Json(0), Json(""), "Risk reset timezone must be explicit."},
      {Json(0), Json("  "), "Risk reset timezone must be explicit."},
      {Json(0), Json(nullptr), "Risk reset timezone must be explicit."},
      {Json(0), Json("../x"), invalid},
      {Json(0), Json("/etc/localtime"), invalid},
      {Json(0), Json("Mars/Olympus"), invalid},
      {Json(253402300800000), Json("UTC"), invalid},
      {Json(253402300000000), Json("Asia/Tokyo"), invalid},  // local time already in the year 10000
      {Json(-1), Json("UTC"), "Risk time must be nonnegative Unix milliseconds."},
      {Json(1.5), Json("UTC"), "Risk time must be nonnegative Unix milliseconds."},
      {Json(true), Json("UTC"), "Risk time must be nonnegative Unix milliseconds."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { day_key(c.time, c.zone); }), c.message) << c.time.dump() << " " << c.zone.dump();
  }
  // A value too large for 64 bits gets the general timestamp message, not the one for negative or
  // fractional times.
  EXPECT_EQ(refusal([] { day_key(js("99999999999999999999999"), Json("UTC")); }), invalid);
}

// A simulator with a fee of 1 %, driven through entry and exit fills.
struct TraceSim : order_sim_test::Sim {
  // Counts observations and fills together, so each event gets an id of its own, as in o1, x2, o3.
  int ids = 0;
  TraceSim() : Sim(order_sim_test::config(R"({"commissionPct":"1","quantityStep":"1","minimumQuantity":"1"})")) {}
  // Hides the two-argument observe of the base, so the call has to name Sim explicitly.
  void observe(const char* price) { Sim::observe("o" + std::to_string(++ids), price); }
  void fill(const char* order, const char* quantity, const char* price) {
    execute("x" + std::to_string(++ids), order, quantity, price);
  }
};

TEST(OrderPolicyRiskReplay, CountsParentOrdersOnceAndNetsFees) {
  constexpr std::int64_t DAY = 86400000;
  TraceSim sim;
  // Ten milliseconds before midnight UTC, so that the first fill of a:1 falls on the earlier date
  // and the second on the next.
  sim.time = DAY - 10;
  sim.entry("a:1", "long", "4");
  sim.observe("100");
  sim.fill("a:1", "2", "100");  // yesterday: fee 2
  // Marks where the first day's records end, so they can be replayed on their own below.
  const std::size_t first_day = sim.s.trace().size();
  sim.time = DAY + 5;
  sim.fill("a:1", "2", "100");  // today, same parent: fee 2, counts nothing
  sim.entry("b:1", "long", "1");
  sim.observe("100");
  sim.fill("b:1", "1", "100");  // today, new parent
  sim.exit("c:1", "a:1", "long", "2");
  sim.observe("110");
  sim.fill("c:1", "2", "110");  // gross 20, fee 2.2, half of 4 entry fees allocated

  ReplayState today = risk_replay(sim.s.trace(), Json(sim.time));
  EXPECT_EQ(today.day_key, "1970-01-02");
  // a:1 was counted on the day of its first fill. Only b:1 is new today, even though a:1 filled
  // again.
  EXPECT_EQ(today.daily_trade_count, 1);
  // The exit of 2 units gains 10 each, or 20. Its own fee is 1 % of 220, which is 2.2. The entry
  // paid 4 for 4 units, so 2 belong to the half that was sold.
  EXPECT_EQ(today.daily_realized_net, q("15.8"));  // 20 - 2.2 - 2
  EXPECT_FALSE(today.entry_halted);
  ReplayState yesterday = risk_replay(
      std::vector<Json>(sim.s.trace().begin(), sim.s.trace().begin() + static_cast<std::ptrdiff_t>(first_day)),
      Json(DAY - 10));
  EXPECT_EQ(yesterday.daily_trade_count, 1);

  // Fees of a funding-free leg: a replay of only the first day counts no exits.
  EXPECT_EQ(yesterday.daily_realized_net, 0);
  // Seen from the first day, the later events lie in the future. They are refused, not skipped.
  EXPECT_EQ(refusal([&] { risk_replay(sim.s.trace(), Json(DAY - 10)); }),
            "Risk replay received future, stale or invalid event time.");
}

TEST(OrderPolicyRiskReplay, FundingMustReconcileAndRecordsMustBeExact) {
  TraceSim sim;
  sim.entry("a:1", "long", "2");
  sim.observe("100");
  sim.fill("a:1", "2", "100");
  // The long pays 0.001 of its 200 notional, which is 0.2.
  sim.push(R"({"kind":"funding","id":"f1","periodId":"p1","rate":"0.001","price":"100"})");
  sim.exit("c:1", "a:1", "long", "2");
  sim.observe("100");
  sim.fill("c:1", "2", "100");
  // Net: no gross, exit fee 2, entry fee 2, funding -0.2.
  EXPECT_EQ(risk_replay(sim.s.trace(), Json(sim.time)).daily_realized_net, q("-4.2"));

  std::vector<Json> altered = sim.s.trace();
  // Changes the funding from -0.2 to -0.1999999. So small a difference is still refused, since the
  // replay recomputes the amount exactly from the legs it has rebuilt.
  for (Json& e : altered) {
    if (e["exact"]["kind"] == "funding")
      e["exact"]["amount"] = js(R"({"numerator":"-1999999","denominator":"10000000"})");
  }
  EXPECT_EQ(refusal([&] { risk_replay(altered, Json(sim.time)); }), "Funding audit does not reconcile to held legs.");
  // Each alteration starts from a fresh copy, so only one fault is present at a time.
  altered = sim.s.trace();
  // Without the exact record the replay refuses the trace; it does not fall back on the other
  // fields of the event.
  altered[0].erase("exact");
  EXPECT_EQ(refusal([&] { risk_replay(altered, Json(sim.time)); }),
            "Risk replay requires authoritative exact audit records.");
  altered = sim.s.trace();
  for (Json& e : altered) {
    // A zero denominator can never form an amount and is refused as such.
    if (e["exact"]["kind"] == "fill") e["exact"]["fee"] = js(R"({"numerator":"1","denominator":"0"})");
  }
  EXPECT_EQ(refusal([&] { risk_replay(altered, Json(sim.time)); }), "Invalid exact risk audit amount.");
  altered = sim.s.trace();
  for (Json& e : altered) {
    if (e["exact"]["kind"] == "fill" && e["exact"]["action"] == "exit") {
      // The exit now claims 3 units from a leg that holds 2.
      e["exact"]["quantity"] = js(R"({"numerator":"3","denominator":"1"})");
    }
  }
  EXPECT_EQ(refusal([&] { risk_replay(altered, Json(sim.time)); }), "Risk replay exit exceeds recorded held leg.");
}

// Builds the replay result by hand so that the gate can be tested without a trace. The defaults
// describe a day with no trades and no halt.
ReplayState day_state(const char* net = "0", std::int64_t trades = 0, bool halted = false) {
  return ReplayState{"1970-01-01", q(net), trades, halted};
}

// Stands in for a decision from admit(). It leaves out the notional, which the gate works out
// itself for the quantity it lets through.
Decision admitted(const char* quantity, std::optional<std::string> stop = std::nullopt,
                  std::optional<std::string> tag = std::nullopt) {
  Decision d;
  d.admitted = true;
  d.quantity = quantity;
  d.stoploss = std::move(stop);
  d.tag = std::move(tag);
  return d;
}

TEST(OrderPolicyGate, DailyHaltComesFirst) {
  // A daily loss limit of cash 0 halts at once: a net of 0 is at or below it.
  Decision d = gate(js(R"({"side":"long","daily_loss_limit":{"spec_type":"cash","value":0}})"), admitted("1"), 1000, {},
                    day_state(), grid(), Json(100));
  EXPECT_EQ(d.rejection_reason, "daily-risk-halt");
  EXPECT_TRUE(d.entry_halted);
  // A halted entry loses its quantity, so nothing downstream can take it for an order.
  EXPECT_EQ(d.quantity, std::nullopt);
  // The loss of 9.99 is still inside the limit of 10, so the gate does not latch.
  EXPECT_FALSE(gate(js(R"({"side":"long","daily_loss_limit":{"spec_type":"cash","value":10}})"), admitted("1"), 1000,
                    {}, day_state("-9.99"), grid(), Json(100))
                   .entry_halted);
  // Two trades already halt at a limit of 2.9, so the limit counts as its whole part, 2.
  EXPECT_TRUE(gate(js(R"({"side":"long","daily_trade_limit":2.9})"), admitted("1"), 1000, {}, day_state("0", 2), grid(),
                   Json(100))
                  .entry_halted);
  // The latch carried in halts even a refused admission, and nothing halts a free one.
  Decision refused;
  // This decision already has a reason of its own. With the latch set the halt replaces it;
  // without the latch it is passed through unchanged.
  refused.rejection_reason = "no-positive-quantity";
  EXPECT_EQ(gate(js("{}"), refused, 1000, {}, day_state("0", 0, true), grid(), Json(100)).rejection_reason,
            "daily-risk-halt");
  d = gate(js("{}"), refused, 1000, {}, day_state(), grid(), Json(100));
  EXPECT_EQ(d.rejection_reason, "no-positive-quantity");
  EXPECT_FALSE(d.entry_halted);
}

TEST(OrderPolicyGate, OpenScopesNotionalAndRisk) {
  // The stop of the long leg lies 10 below its basis and that of the short leg 4 above. These
  // distances and the quantities 2 and 1 give the held notional and risk used in the table.
  const std::vector<PolicyLeg> held = {leg("a:1", "long", "2", "x", "100", "90"),
                                       leg("b:1", "short", "1", std::nullopt, "100", "104")};
  struct Case {
    const char* risk;
    Decision admission;
    const char* reason;    // "" when admitted
    const char* quantity;  // admitted quantity
  };
  // An entry tagged x joins the scope of a:1 and so opens nothing new. The side limits count their
  // own side only. A stop at 100 leaves no distance to the reference price and is invalid, not
  // free of risk. In the last case 50 % of 1000 equity is 500; after the 300 held, 200 remain,
  // which is 2 units.
  const Case cases[] = {
      // Two open scopes; a new one is the third, an open one is no new position.
      {R"({"side":"long","max_open_positions":2})", admitted("1"), "max-open-positions", ""},
      {R"({"side":"long","max_open_positions":2})", admitted("1", std::nullopt, "x"), "", "1"},
      {R"({"side":"long","max_open_positions":3})", admitted("1"), "", "1"},
      {R"({"side":"long","max_open_positions_long":1})", admitted("1", std::nullopt, "y"), "max-open-positions-long",
       ""},
      {R"({"side":"short","max_open_positions_short":1})", admitted("1", std::nullopt, "y"), "max-open-positions-short",
       ""},
      // 300 of notional is held: a cap of 300 leaves nothing, 450 leaves 1.5 units, floored to 1.
      {R"({"side":"long","max_open_notional":{"spec_type":"cash","value":300}})", admitted("5"), "max-open-notional",
       ""},
      {R"({"side":"long","max_open_notional":{"spec_type":"cash","value":450}})", admitted("5"), "", "1"},
      // Held risk is 2 x 10 + 1 x 4 = 24; a cap of 54 leaves 30, three units at a distance of 10.
      {R"({"side":"long","max_open_risk":{"spec_type":"cash","value":54}})", admitted("5", "90"), "", "3"},
      {R"({"side":"long","max_open_risk":{"spec_type":"cash","value":24}})", admitted("5", "90"), "max-open-risk", ""},
      {R"({"side":"long","max_open_risk":{"spec_type":"cash","value":54}})", admitted("5"), "max-open-risk-needs-stop",
       ""},
      {R"({"side":"long","max_open_risk":{"spec_type":"cash","value":54}})", admitted("5", "100"),
       "max-open-risk-invalid-stop", ""},
      {R"({"side":"long","max_open_notional":{"spec_type":"equity_pct","value":50}})", admitted("5"), "", "2"},
  };
  for (const Case& c : cases) {
    const Decision d = gate(js(c.risk), c.admission, 1000, held, day_state(), grid(), Json(100));
    EXPECT_EQ(d.rejection_reason.value_or(""), c.reason) << c.risk;
    // Quantities are compared for admitted cases only; the others are judged by their reason
    // alone.
    if (*c.reason == 0) {
      EXPECT_EQ(d.quantity.value_or(""), c.quantity) << c.risk;
    }
  }
  const Decision capped = gate(js(R"({"side":"long","max_open_risk":{"spec_type":"cash","value":54}})"),
                               admitted("5", "90"), 1000, held, day_state(), grid(), Json(100));
  EXPECT_EQ(capped.warnings, std::vector<std::string>{"max-open-risk-capped"});
  // The notional follows the capped size, 3 units at 100, and not the 5 that were asked for.
  EXPECT_EQ(capped.admitted_notional, 300);
  std::vector<PolicyLeg> unknown = held;
  // With no stop on the held short its risk has no bound, so a risk cap cannot be worked out. The
  // entry is refused although its own stop is known.
  unknown[1].stoploss.reset();
  EXPECT_EQ(gate(js(R"({"side":"long","max_open_risk":{"spec_type":"cash","value":54}})"), admitted("5", "90"), 1000,
                 unknown, day_state(), grid(), Json(100))
                .rejection_reason,
            "max-open-risk-unknown-held-stop");
}

TEST(OrderPolicyGate, InputFailures) {
  struct Case {
    const char* risk;
    const char* price;
    const char* message;
  };
  // An unknown field is refused instead of ignored, so a misspelt limit cannot silently go
  // unenforced. A budget has to name both its type and its value, and a bare number is not read as
  // cash.
  const Case cases[] = {
      {R"({"side":"long","leverage":1})", "100", "Unknown global risk field."},
      {R"({"side":"long","halt_on_breach":"week"})", "100", "Unsupported risk halt mode."},
      {R"({"side":"long"})", "0", "Risk reference price must be positive."},
      {R"({"side":"long","max_open_notional":{"value":1}})", "100", "Risk budget requires spec_type and value."},
      {R"({"side":"long","max_open_notional":5})", "100", "Risk budget requires spec_type and value."},
      {R"({"side":"flat"})", "100", "Global risk gate requires entry side."},
      {R"({})", "100", "Global risk gate requires entry side."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { gate(js(c.risk), admitted("1"), 1000, {}, day_state(), grid(), js(c.price)); }), c.message)
        << c.risk;
  }
  // The minimum of 3 is not a multiple of the step 2. The gate checks the grid itself, separately
  // from admit(), because it floors quantities again after its own caps.
  EXPECT_EQ(
      refusal([] { gate(js(R"({"side":"long"})"), admitted("1"), 1000, {}, day_state(), grid("2", "3"), Json(1)); }),
      "Invalid global risk quantity grid.");
}

}  // namespace
}  // namespace vexlo::replay::order_script

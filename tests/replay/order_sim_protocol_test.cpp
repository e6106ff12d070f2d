// The order simulator's session protocol: the order of push's checks, exact
// retries answered from receipts, event identities, the event and receipt
// bounds, the progress hook, and checkpoints with their verified restore.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "order_sim_fixtures.h"

namespace vexlo::replay::order_sim {
namespace {

using namespace order_sim_test;

// A session of a few of every kind, ending open.
Sim busy() {
  // These events run at session time 0 until the clock moves to 5. The exit is replaced while
  // still working: it starts at revision 1, so the replace expects 1 and asks for 2. The sequence
  // must stay legal from start to end, since the checkpoint tests replay it and edit single events
  // by index.
  Sim sim(config(R"({"commissionPct":"0.05","maintenanceMarginPct":"1"})"));
  sim.hold("L", "long", "2", "100");
  sim.entry("S", "short", "1", R"(,"orderType":"limit","limitPrice":"101","tag":"fade")");
  sim.time = 5;
  sim.observe("o2", "101");
  sim.execute("x2", "S", "1", "101.5");
  sim.exit("e", "L", "long", "1", R"(,"orderType":"stop","stopPrice":"99","ocaMode":"cancel","ocaGroup":"g")");
  sim.push(R"({"kind":"funding","id":"f","periodId":"p","rate":"-0.0002","price":"100.5"})");
  sim.push(R"({"kind":"replace","id":"e","changes":{"stopPrice":"98.5"},"revision":2,"expectedRevision":1})");
  sim.push(R"({"kind":"clock","id":"c"})");
  return sim;
}

// Sequence 0 goes to the opening entry, and the refused pushes below use sequence 1. None of them
// may consume it, because the last push of the test succeeds at that same sequence.
TEST(OrderSimPush, ChecksInOrder) {
  Sim sim;
  // The entry carries this time into the session, so 9 becomes stale while 10 still passes.
  sim.time = 10;
  sim.entry("a", "long", "1");
  struct Case {
    const char* event;
    const char* message;
  };
  // Each event is wrong in a way that shows which check answers. The event without a kind also
  // lacks a required key, yet gets the kind message, so the kind is checked before the key set. A
  // time of 10.0 is refused although it equals 10, because only JSON integers count.
  const Case cases[] = {
      {R"([1])", "Order event must be an object."},
      {R"({"kind":"clock","id":"c","time":9})", "Stale order-event time."},
      {R"({"kind":"clock","id":"c","time":-1})", "time must be a bounded integer >= 0."},
      {R"({"kind":"clock","id":"c","time":10.0})", "time must be a bounded integer >= 0."},
      {R"({"kind":"tick","id":"c","time":10})", "Unsupported order-event kind."},
      {R"({"id":"c","time":10})", "Unsupported order-event kind."},
      {R"({"kind":"clock","id":"","time":10})", "Invalid event ID."},
      {R"({"kind":"clock","id":"c","time":10,"x":1})", "Invalid order-event fields; required: id, kind, time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { sim.s.push(js(c.event), 1); }), c.message) << c.event;
  }
  // A boolean is no integer here, although it could convert to 1, the sequence that is due.
  EXPECT_EQ(refusal([&] { sim.s.push(js(R"({"kind":"clock","id":"c","time":10})"), Json(true)); }),
            "sequence must be a bounded integer >= 0.");
  // JSON text cannot spell NaN, so the value is built directly instead of going through js.
  EXPECT_EQ(refusal([&] { sim.s.push(Json(std::nan("")), 1); }), "Order event must contain finite JSON values.");
  // An equal time is accepted.
  EXPECT_NO_THROW(sim.s.push(js(R"({"kind":"clock","id":"c","time":10})"), 1));
}

// Entry a takes sequence 0, the observation 1, entry b 2 and the execution 3. A push at a used
// sequence is compared with the event kept there: an equal one returns the stored receipt, a
// different one is a conflict.
TEST(OrderSimPush, RetriesAnswerFromReceipts) {
  Sim sim;
  sim.entry("a", "long", "1");
  sim.observe("o1", "100");
  sim.entry("b", "long", "1");
  const Json third = js(R"({"kind":"execution","id":"x","orderId":"a","quantity":"1","price":"100","revision":1,"time":0})");
  const Json receipt = sim.s.push(third, 3);
  EXPECT_EQ(receipt["sequence"], 3);
  EXPECT_EQ(receipt["status"], "accepted");
  EXPECT_EQ(receipt["profile"], "oxle-order-events-1");
  // The same event, keys in another order and numbers compared by value, is a retry.
  const Json same = js(R"({"time":0.0,"revision":1,"price":"100","quantity":"1","orderId":"a","id":"x","kind":"execution"})");
  // A new event with time 0.0 would fail the integer check, so this passing shows that the retry
  // comparison comes before the field checks.
  EXPECT_EQ(sim.s.push(same, 3), receipt);
  EXPECT_EQ(sim.s.last_receipt(), receipt);
  int calls = 0;
  const ReplayControl count = [&calls](auto, auto, auto) { ++calls; };
  EXPECT_EQ(sim.s.push(third, 3, count), receipt);
  // A retry does no work, so the progress hook is not called.
  EXPECT_EQ(calls, 0);
  // This spells out the event that the first entry call sent, so even the oldest receipt can still
  // be fetched by its sequence.
  EXPECT_EQ(sim.s.push(js(R"({"kind":"submit","id":"a","action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market","time":0})"), 0)["sequence"], 0);
  // Sequence 3 is taken by the execution, which makes another event there a conflict. Sequence 5
  // would skip 4, which makes it a gap. Neither refusal moves the sequence.
  EXPECT_EQ(refusal([&] { sim.s.push(js(R"({"kind":"clock","id":"c","time":0})"), 3); }), "Conflicting order-event retry.");
  EXPECT_EQ(refusal([&] { sim.s.push(js(R"({"kind":"clock","id":"c","time":0})"), 5); }),
            "Order-event sequence gap or finished session.");
  EXPECT_EQ(sim.s.sequence(), 3);
  // The receipt's trace digest is the digest of the whole trace.
  EXPECT_EQ(receipt["traceHash"], _digest(Json(sim.s.trace())));
  // The receipt embeds the state as it stood after its event. No later event has run yet, so the
  // live snapshot must agree with it.
  EXPECT_TRUE(same_json_value(receipt["result"], sim.s.snapshot()));
  // Retries still answer after finish.
  sim.push(R"({"kind":"finish","id":"end","price":"100"})");
  EXPECT_EQ(sim.s.push(third, 3), receipt);
}

// The same id may serve an observation, an execution and a clock, because an identity is the pair
// of kind and id. Only a repeat within one kind is refused, even if its other fields differ.
TEST(OrderSimPush, IdentitiesPairKindAndId) {
  Sim sim;
  sim.entry("a", "long", "1");
  sim.observe("same", "100");
  EXPECT_EQ(sim.refused(R"({"kind":"observation","id":"same","price":"101"})"), "Repeated event identity at a new sequence.");
  EXPECT_NO_THROW(sim.execute("same", "a", "1", "100"));
  EXPECT_NO_THROW(sim.push(R"({"kind":"clock","id":"same"})"));
  EXPECT_EQ(sim.refused(R"({"kind":"clock","id":"same"})"), "Repeated event identity at a new sequence.");
  // A refused event records no identity.
  EXPECT_EQ(sim.refused(R"({"kind":"funding","id":"f","periodId":"p","rate":"2","price":"1"})"),
            "Funding rate must be a signed fraction between -1 and 1.");
  // The refused event f comes back with a legal rate. Had the refusal recorded its id or its
  // period, this push would fail.
  EXPECT_NO_THROW(sim.push(R"({"kind":"funding","id":"f","periodId":"p","rate":"0","price":"1"})"));
  // A funding period is applied once, even under a new event id.
  EXPECT_EQ(sim.refused(R"({"kind":"funding","id":"g","periodId":"p","rate":"0","price":"1"})"), "Funding period already applied.");
}

TEST(OrderSimPush, EventBoundAndProgressHook) {
  // With a bound of 3 the hook's total is 3, and the fourth event below is refused.
  Sim sim(config(R"({"maxEvents":3})"));
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  const ReplayControl hook = [&seen](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                     std::optional<std::int64_t> total) {
    EXPECT_EQ(stage, "Order events");
    seen.emplace_back(*done, *total);
  };
  for (int i = 0; i < 3; ++i) sim.s.push(js(R"({"kind":"clock","id":"c)" + std::to_string(i) + R"(","time":0})"), i, hook);
  // The hook runs twice per event, with the count before it and the count after it. Event 1, for
  // example, reports 1 of 3 and then 2 of 3, so the counts in the middle appear twice.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {1, 3}, {2, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(sim.refused(R"({"kind":"clock","id":"c9"})"), "Order-event count limit exceeded.");

  // A hook that raises after the receipt leaves the session as it was.
  Sim cancelled;
  const std::string before = _digest(cancelled.s.checkpoint());
  const ReplayControl stop = [](auto, std::optional<std::int64_t> done, auto) {
    // The first push reports 0 and then 1, so this throws on the second call, when the event's
    // work is already done. The push must undo that work.
    if (*done == 1) throw oxle::OxleError("Cancelled.");
  };
  EXPECT_EQ(refusal([&] { cancelled.s.push(js(R"({"kind":"clock","id":"c","time":0})"), 0, stop); }), "Cancelled.");
  // Comparing checkpoint digests covers configuration, events, state hash and trace hash at once.
  // The same event is then accepted at sequence 0, so neither its id nor its sequence was kept.
  EXPECT_EQ(_digest(cancelled.s.checkpoint()), before);
  EXPECT_TRUE(cancelled.s.trace().empty());
  EXPECT_NO_THROW(cancelled.s.push(js(R"({"kind":"clock","id":"c","time":0})"), 0));
}

TEST(OrderSimPush, RetainedReceiptBytesAreBounded) {
  // Each order adds its record to every later snapshot, so receipts grow
  // quadratically until the bound refuses the event.
  Sim sim;
  std::string message;
  int accepted = 0;
  // The ceiling of 1000 only keeps the loop finite. If the byte bound never struck, message would
  // stay "<no error>" and the check after the loop would fail.
  for (; accepted < 1000; ++accepted) {
    message = refusal([&] { sim.entry("order-" + std::to_string(accepted), "long", "0.1", R"(,"tag":"bulk")"); });
    if (message != "<no error>") break;
  }
  EXPECT_EQ(message, "Order-event retained receipt byte limit exceeded.");
  EXPECT_LE(sim.s.receipt_bytes(), MAX_BYTES);
  EXPECT_EQ(sim.s.orders().size(), static_cast<std::size_t>(accepted));
  // Sequences start at 0, so n accepted orders end at n - 1. The refused order appears in neither
  // count.
  EXPECT_EQ(sim.s.sequence(), accepted - 1);
  // A clock adds no order, but its receipt still carries the snapshot with the existing orders, so
  // it does not fit either.
  EXPECT_EQ(sim.refused(R"({"kind":"clock","id":"c"})"), "Order-event retained receipt byte limit exceeded.");
}

// A checkpoint holds events and hashes but no receipts. Restore has to run the events again, which
// is why the old receipts are compared one by one.
TEST(OrderSimCheckpoint, RestoresEquallyAndAnswersEveryRetry) {
  Sim sim = busy();
  const Json saved = sim.s.checkpoint();
  EXPECT_EQ(saved["payload"]["schema"], 1);
  EXPECT_EQ(saved["payload"]["events"].size(), sim.s.history().size());
  EXPECT_EQ(saved["sha256"], _digest(saved["payload"]));
  OxleOrderEvents again = OxleOrderEvents::restore(saved);
  EXPECT_EQ(_digest(again.snapshot()), saved["payload"]["stateHash"]);
  EXPECT_EQ(_digest(again.snapshot()), _digest(sim.s.snapshot()));
  EXPECT_EQ(again.checkpoint(), saved);
  EXPECT_EQ(again.last_receipt(), sim.s.last_receipt());
  // Past events are pushed to both sessions at their old sequences, so both sides answer from
  // receipts and neither session changes.
  for (std::size_t i = 0; i < sim.s.history().size(); ++i) {
    EXPECT_EQ(again.push(sim.s.history()[i], Json(i)), sim.s.push(sim.s.history()[i], Json(i))) << i;
  }
  // The restored session goes on like the original.
  const Json next = js(R"({"kind":"finish","id":"end","price":"100","time":9})");
  const Json seq = sim.s.sequence() + 1;
  EXPECT_EQ(again.push(next, seq), sim.s.push(next, seq));
}

// Restore checks in layers: key sets, schema and checksum, engine, event bound, then the replay
// itself. Resealing gets a change past the checksum so that a later layer has to catch it.
TEST(OrderSimCheckpoint, RefusesChangedOrForeignCheckpoints) {
  Sim sim = busy();
  const Json saved = sim.s.checkpoint();
  const auto restore = [](const Json& c) { return refusal([&] { OxleOrderEvents::restore(c); }); };
  // Resealed: the payload's digest matches again after each change.
  const auto resealed = [](Json c) {
    c["sha256"] = _digest(c["payload"]);
    return c;
  };
  Json changed = saved;
  changed["payload"]["events"][2]["price"] = "101";
  // This copy is not resealed, so the stale digest alone refuses it.
  EXPECT_EQ(restore(changed), "Order checkpoint schema/checksum mismatch.");
  Json schema = saved;
  schema["payload"]["schema"] = 2;
  EXPECT_EQ(restore(resealed(schema)), "Order checkpoint schema/checksum mismatch.");
  Json engine = saved;
  engine["payload"]["engineSha256"] = std::string(64, '0');
  EXPECT_EQ(restore(resealed(engine)), "Order checkpoint engine mismatch.");
  Json replayed = saved;
  replayed["payload"]["events"][2]["price"] = "101";
  // A price of 101 is legal, so the events replay without a refusal, but the result no longer
  // matches the saved hashes.
  EXPECT_EQ(restore(resealed(replayed)), "Order checkpoint replay mismatch.");
  Json refused = saved;
  refused["payload"]["events"][1]["price"] = "-1";
  // A price of -1 is refused by the event's own check during the replay, and that message reaches
  // the caller unchanged.
  EXPECT_EQ(restore(resealed(refused)), "price must be positive.");
  Json bound = saved;
  bound["payload"]["config"]["maxEvents"] = 2;
  // The session has more than two events, so the lowered limit contradicts its own event list.
  EXPECT_EQ(restore(resealed(bound)), "Order checkpoint event bound exceeded.");
  Json keys = saved;
  keys["extra"] = 1;
  // The extra key lies outside the payload, so the digest still matches and only the key check can
  // object.
  EXPECT_EQ(restore(keys), "Invalid order-event fields; required: payload, sha256");
  Json inner = saved;
  inner["payload"].erase("traceHash");
  EXPECT_EQ(restore(resealed(inner)),
            "Invalid order-event fields; required: config, engineSha256, events, profile, schema, stateHash, traceHash");
}

// The identity describes the engine's source, not the session, so another maxEvents must not
// change it. Restore compares it and refuses a checkpoint of a different engine.
TEST(OrderSimCheckpoint, EngineIdentityIsFixedPerBuild) {
  const OxleOrderEvents a(config());
  const OxleOrderEvents b(config(R"({"maxEvents":5})"));
  EXPECT_EQ(a.engine_sha(), b.engine_sha());
  EXPECT_EQ(a.engine_sha(), std::string(engine_source_sha256()));
  EXPECT_EQ(a.engine_sha().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OrderSimSnapshot, AssumptionsAndIndependentCopies) {
  Sim sim(config(R"({"maxLeverage":"3","maintenanceMarginPct":"0.5"})"));
  sim.hold("L", "long", "1", "100");
  Json snap = sim.s.snapshot();
  // Settings arrive as decimal texts and are shown as numbers. The margin is a percentage, so
  // "0.5" becomes the fraction 0.005.
  EXPECT_EQ(snap["assumptions"]["grossLeverageCap"], Json(3.0));
  EXPECT_EQ(snap["assumptions"]["maintenanceFraction"], Json(0.005));
  EXPECT_EQ(snap["assumptions"]["pointValue"], "1");
  EXPECT_EQ(snap["assumptions"]["currency"], "USDT");
  // The filled entry keeps its key, with nothing left reserved.
  EXPECT_EQ(snap["reservations"], js(R"({"L":0.0})"));
  EXPECT_EQ(snap["account"]["currency"], "USDT");
  // Clearing the copy must not reach the session, whose next snapshot still has the one order.
  snap["orders"].clear();
  EXPECT_EQ(sim.s.snapshot()["orders"].size(), 1u);
  const Json& entry = sim.s.trace().back();
  EXPECT_EQ(entry["values"]["eventIndex"], sim.s.trace().size() - 1);
  // The hold takes sequences 0 to 2, so its last trace entry names command 2. The eventIndex
  // counts trace entries instead, which is why it is compared with the trace size.
  EXPECT_EQ(entry["values"]["commandSequence"], 2);
  EXPECT_EQ(ratio(entry["exact"]["account"]["cash"]), "10000/1");
}

}  // namespace
}  // namespace vexlo::replay::order_sim

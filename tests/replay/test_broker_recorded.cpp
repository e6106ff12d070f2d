// The recorded-observation broker replay: the seed and provenance rules, the
// fold of prints into bars, the sequence rules, the fill-freshness rule, the
// observation and prefix-work bounds, and checkpoints.
#include <gtest/gtest.h>

#include <string>

#include "broker_fixtures.h"
#include "common/canonical.h"
#include "replay/broker_recorded.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Bar 2 opens at 2 * TF; a seed of bars 0 and 1.
constexpr std::int64_t B2 = 2 * TF;

class RecordedBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_services(); }
  // The seed covers bars 0 and 1 and the recording starts at B2, so bar 2 is the one the first
  // print must open.
  static OxleRecordedBrokerReplay session(const Json& cfg_overrides = Json::object(),
                                          const RecordedBrokerOptions& options = {}) {
    return OxleRecordedBrokerReplay(strategy(), config(cfg_overrides), TF, seed(2), provenance(B2), options);
  }
};

// Walks every step; the message of the refusal, or "" when all pass.
std::string walk(const Json& seed_bars, const Json& prints) {
  // Steps are produced on demand, so a bad print is only found once the walk reaches it. Creation
  // and walk share one lambda so that a refusal from either is caught.
  const std::string message = refused([&] {
    const auto steps = recorded_steps(seed_bars, prints, TF);
    while (steps->next()) {
    }
  });
  return message == "<no error>" ? "" : message;
}

TEST_F(RecordedBrokerTest, StepsFoldPrintsIntoCausalBars) {
  // With TF at 60000, bar 2 runs from 120000 to 180000. Print c is received exactly at 180000, the
  // earliest moment a final print is allowed, and d belongs to bar 3.
  const Json prints =
      Json::array({print("a", B2 + 10, B2 + 20, 101.0, false), print("b", B2 + 30, B2 + 40, 99.0, false),
                   print("c", B2 + 50, 3 * TF, 100.5, true, 2.0), print("d", 3 * TF + 5, 4 * TF + 1, 104.0, true)});
  const auto steps = recorded_steps(seed(2), prints, TF);
  const auto a = steps->next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->index, 2);
  // The first print sets all four prices. The bar's time is its open, while observedAt is the
  // moment the print was received.
  EXPECT_EQ(
      a->bar.dump(),
      R"({"time":120000,"open":101.0,"high":101.0,"low":101.0,"close":101.0,"volume":1.0,"final":false,"observedAt":120020})");
  // The step's time is the receipt time, and the print's own time moves to exchangeTime. Results
  // are thus dated by when a print was known, not by when it was traded.
  EXPECT_EQ(a->observation["time"], B2 + 20);
  EXPECT_EQ(a->observation["exchangeTime"], B2 + 10);
  EXPECT_EQ(a->observation["id"], "a");
  EXPECT_EQ(a->bars.size(), 3u);
  // This copy is compared at the end, after later prints have changed the same bar, to show that
  // step a kept its own bars.
  const Json first_snapshot = a->bars;
  const auto b = steps->next();
  // The high stays at a's 101 while b sets the low and the close. Volumes add up: 1 + 1 gives 2
  // here, and c's 2 makes 4.
  EXPECT_EQ(b->bar["high"], 101.0);
  EXPECT_EQ(b->bar["low"], 99.0);
  EXPECT_EQ(b->bar["close"], 99.0);
  EXPECT_EQ(b->bar["volume"], 2.0);
  EXPECT_EQ(b->bar["observedAt"], B2 + 40);
  const auto c = steps->next();
  EXPECT_EQ(c->bar["final"], true);
  // A final bar drops observedAt and so has the same shape as an ordinary closed bar.
  EXPECT_FALSE(c->bar.contains("observedAt"));
  EXPECT_EQ(c->bar["volume"], 4.0);
  // One print may open and close a bar at once.
  const auto d = steps->next();
  EXPECT_EQ(d->index, 3);
  EXPECT_EQ(d->bar["final"], true);
  EXPECT_EQ(d->bars.size(), 4u);
  EXPECT_FALSE(steps->next());
  EXPECT_EQ(first_snapshot, a->bars);  // snapshots are independent
}

TEST_F(RecordedBrokerTest, ObservationRules) {
  const Json ok = print("a", B2 + 10, B2 + 20, 101.0, false);
  // Takes the print by value, so each variant changes one field and ok itself stays valid.
  auto with = [](Json o, const char* key, Json v) {
    o[key] = std::move(v);
    return o;
  };
  const Json one = Json::array({ok});
  struct Case {
    const char* name;
    Json prints;
    const char* message;
  };
  // Most cases start from a valid print and break one rule, so the message can be tied to that
  // rule. Bar 2 closes at 180000: a final print received at 179999 is too early, and a forming
  // print received at 180000 is too late. The repeated id comes with a later time, so its order is
  // fine and only the id is wrong.
  const Case cases[] = {
      {"two intervals after the seed", Json::array({print("a", 3 * TF + 10, 3 * TF + 20, 101.0, false)}),
       "Recorded observations must begin the next contiguous bar."},
      {"final 1 ms before its close", Json::array({print("a", B2 + 10, 3 * TF - 1, 101.0, true)}),
       "A final bar cannot be known before its close."},
      {"forming at its close", Json::array({print("a", B2 + 10, 3 * TF, 101.0, false)}),
       "Late forming observation requires an explicit resynchronization."},
      {"repeated id", Json::array({ok, with(ok, "time", B2 + 11)}),
       "Recorded observation IDs must be unique nonempty strings."},
      {"empty id", Json::array({with(ok, "id", "")}), "Recorded observation IDs must be unique nonempty strings."},
      {"long id", Json::array({with(ok, "id", std::string(161, 'x'))}),
       "Recorded observation IDs must be unique nonempty strings."},
      {"received before its time", Json::array({with(ok, "observedAt", B2 + 9)}),
       "Recorded event and receipt times must be ordered integer milliseconds."},
      {"exchange time going back", Json::array({ok, print("b", B2 + 9, B2 + 30, 101.0, false)}),
       "Recorded event and receipt times must be ordered integer milliseconds."},
      {"receipt time going back", Json::array({ok, print("b", B2 + 15, B2 + 19, 101.0, false)}),
       "Recorded event and receipt times must be ordered integer milliseconds."},
      {"fractional time", Json::array({with(ok, "time", B2 + 10.5)}),
       "Recorded event and receipt times must be ordered integer milliseconds."},
      {"seventh key", Json::array({with(ok, "side", "buy")}),
       "Recorded observations require exactly id,time,observedAt,price,volume,final."},
      {"text finality", Json::array({with(ok, "final", "false")}), "Recorded finality must be explicit Boolean."},
      {"boolean price", Json::array({with(ok, "price", true)}), "Recorded fields must be finite numbers."},
      {"zero price", Json::array({with(ok, "price", 0.0)}), "Recorded price/volume is invalid."},
      {"next bar without a final print", Json::array({ok, print("b", 3 * TF + 10, 3 * TF + 20, 101.0, false)}),
       "Missing finality before the next recorded bar."},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(seed(2), c.prints), c.message) << c.name;
  // The accepting side of the finality limit: received exactly at the close, a final print is
  // fine.
  EXPECT_EQ(walk(seed(2), Json::array({print("a", B2 + 10, 3 * TF, 101.0, true)})), "");
  EXPECT_EQ(walk(seed(2), one), "");
  EXPECT_EQ(walk(seed(1), Json::array()), "Recorded broker requires at least two closed warmup bars.");
  Json apart = seed(2);
  // Bar 1 now starts where bar 2 should, which leaves a gap of one interval.
  apart[1]["time"] = 2 * TF;
  EXPECT_EQ(walk(apart, Json::array()), "Warmup bars must be contiguous.");
}

TEST_F(RecordedBrokerTest, ObservationCountBound) {
  Json prints = Json::array();
  // The prints share one time, which is allowed because times may stay equal and only must not go
  // back. The ids differ, so the count is the only limit at work.
  for (int i = 0; i < 20000; ++i) prints.push_back(print("p" + std::to_string(i), B2 + 1, B2 + 1, 100.0, false));
  EXPECT_EQ(walk(seed(2), prints), "");
  prints.push_back(print("last", B2 + 1, B2 + 1, 100.0, false));
  EXPECT_EQ(walk(seed(2), prints), "Recorded observation limit exceeded.");
}

// 1,000 seed bars: each print inside bar 1,000 adds 1,001 to the work.
Json one_candle_prints(int n) {
  Json prints = Json::array();
  for (int i = 0; i < n; ++i) {
    // Prints are 10 ms apart, so even 1,999 of them span under 20 seconds and stay inside the
    // one-minute bar 1,000. None is final, so the prefix stays at 1,001 bars.
    prints.push_back(print("p" + std::to_string(i), 1000 * TF + i * 10, 1000 * TF + i * 10, 100.0, false));
  }
  return prints;
}

TEST_F(RecordedBrokerTest, PrefixWorkBoundComesBeforeAnyBacktest) {
  // The work is the sum of the prefix lengths: 1,998 * 1,001 = 1,999,998 passes, and one more
  // print brings 2,000,999, which is refused.
  EXPECT_EQ(recorded_prefix_work(seed(1000), one_candle_prints(1998), TF), 1998 * 1001);
  EXPECT_EQ(refused([&] { recorded_prefix_work(seed(1000), one_candle_prints(1999), TF); }),
            "Recorded replay prefix-work bound exceeded before evaluation.");

  // Through a session: the restore runs the first 1,998 prints once, then the
  // push of the 1,999th is refused without a second run.
  CountingBacktest fake;
  RecordedBrokerOptions options{.backtest = fake.fn()};
  OxleRecordedBrokerReplay s(strategy(), config(), TF, seed(1000), provenance(1000 * TF), options);
  Json saved = s.checkpoint();
  // A checkpoint of an empty session is filled with the prints directly, which avoids 1,998 pushes
  // that would each run a backtest. The sequence is that of the last print, counted from 0, and
  // the digest is renewed so that the checksum passes.
  saved["payload"]["observations"] = one_candle_prints(1999);
  saved["payload"]["sequence"] = 1998;
  saved["sha256"] = digest(saved["payload"]);
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(saved, {.backtest = fake.fn()}); }),
            "Recorded replay prefix-work bound exceeded before evaluation.");
  // One run in total shows that the bound is checked before the backtest for the last print is
  // called.
  EXPECT_EQ(*fake.runs, 1);
}

TEST_F(RecordedBrokerTest, SeedAndProvenanceRules) {
  // Only the constructor runs here, so these rules must hold before any print arrives.
  auto make = [&](const Json& seed_bars, const Json& prov, const Json& overrides = Json::object()) {
    return refused([&] { OxleRecordedBrokerReplay(strategy(), config(overrides), TF, seed_bars, prov); });
  };
  // The coverage start fits a one-bar seed, so only the seed's length is wrong. The gap case below
  // likewise moves its coverage to 3 * TF, the end of the shifted bar.
  EXPECT_EQ(make(seed(1), provenance(TF)), "Recorded warmup requires 2..100000 bars.");
  Json apart = seed(2);
  apart[1]["time"] = 2 * TF;
  EXPECT_EQ(make(apart, provenance(3 * TF)), "Warmup bars must be contiguous.");
  Json forming = seed(2);
  forming[1]["final"] = false;
  // A seed bar must be closed. Forming prices may only enter through prints.
  EXPECT_EQ(make(forming, provenance(B2)),
            "Broker bar events require explicit final:true; use the recorded-observation profile for intrabar "
            "simulation.");
  Json extra = provenance(B2);
  extra["venue"] = "x";
  EXPECT_EQ(make(seed(2), extra), "Explicit recorded-trades source provenance is required.");
  Json kind = provenance(B2);
  kind["kind"] = "recorded-candles";
  EXPECT_EQ(make(seed(2), kind), "Explicit recorded-trades source provenance is required.");
  EXPECT_EQ(make(seed(2), provenance(B2 + TF)), "Recorded coverage must begin immediately after warmup.");
  Json flag = provenance(B2);
  // A boolean must not pass for a time, so it gets the same refusal as a wrong start.
  flag["coverageStartMs"] = true;
  EXPECT_EQ(make(seed(2), flag), "Recorded coverage must begin immediately after warmup.");
  Json empty_symbol = provenance(B2);
  empty_symbol["symbol"] = "";
  EXPECT_EQ(make(seed(2), empty_symbol), "Recorded source identity is required.");
  // A print is known only once it is received, so an order it causes can fill at the next
  // observation at the earliest. Filling at the same close does not fit that.
  EXPECT_EQ(make(seed(2), provenance(B2), {{"execution_model", "same_close"}}),
            "Recorded simulation requires next_open config; its effective timing is next-observation.");
  EXPECT_EQ(make(seed(2), provenance(B2), backtest::testing::policy_fields()),
            "explicit-step-v1 excludes recorded observations");
  // A grid policy for BTC-USDT: a recording of another symbol does not match it.
  Json grid = backtest::testing::policy_fields();
  // These fields turn the fixture's explicit-step-v1 policy, refused just above, into the grid
  // version that recorded sessions accept.
  grid["quantity_policy"]["version"] = "explicit-step-v2";
  grid["quantity_policy"]["belowMinimum"] = "skip-fill";
  grid["quantity_policy"]["scope"] = "all-fill-grid-v1";
  grid["arithmetic_profile"] = "decimal-origin-rational-grid-1";
  Json other = provenance(B2);
  other["symbol"] = "ETH-USDT";
  EXPECT_EQ(make(seed(2), other, grid), "Recorded provenance does not match quantity-policy instrument identity.");
  // The unchanged provenance passes with the same policy, so the refusal above came from the
  // symbol alone.
  EXPECT_EQ(make(seed(2), provenance(B2), grid), "<no error>");
}

// Prints and the finish share one run of sequences starting at 0. Repeating an accepted call at
// its old sequence returns the same receipt, and a changed one is a conflict.
TEST_F(RecordedBrokerTest, SequencesRunWithoutGaps) {
  OxleRecordedBrokerReplay s = session();
  // With no observation there is no result to finalize, even though 0 is the next sequence.
  EXPECT_EQ(refused([&] { s.finish(0); }), "Need a recorded observation before evaluation.");
  const Json first = s.push(print("a", B2 + 10, B2 + 20, 101.0, false), 0);
  EXPECT_EQ(first["profile"], "oxle-recorded-observation-broker-1");
  EXPECT_EQ(first["status"], "ready");
  EXPECT_EQ(first["traceHash"], digest(s.trace()));
  const Json& identity = first["result"]["executionIdentity"];
  EXPECT_EQ(identity["executionProfile"], "oxle-recorded-observation-broker-1");
  // The identity ties the result to its inputs by digest: the prints so far, the seed bars and the
  // provenance. The first of these changes as prints arrive.
  EXPECT_EQ(identity["observationsSha256"], digest(s.observations()));
  EXPECT_EQ(identity["seedSha256"], digest(s.seed()));
  EXPECT_EQ(identity["provenanceSha256"], digest(provenance(B2)));
  EXPECT_EQ(identity["finalized"], false);
  EXPECT_EQ(first["result"]["executionContract"]["fillTimestamp"], "observation-receipt-time");
  EXPECT_EQ(first["result"]["executionContract"]["provenance"], provenance(B2));
  EXPECT_EQ(first["result"]["executionContract"]["marketExecution"], "next-observation");

  const std::string gap = "Recorded sequence gap/out-of-order or finished session.";
  // Only sequence 0 is used, so 2 would skip 1. The refusal leaves the session as it was, and the
  // finish below takes 1.
  EXPECT_EQ(refused([&] { s.push(print("b", B2 + 30, B2 + 40, 101.0, false), 2); }), gap);
  EXPECT_EQ(s.push(print("a", B2 + 10, B2 + 20, 101.0, false), 0), first);
  EXPECT_EQ(refused([&] { s.push(print("a", B2 + 10, B2 + 20, 102.0, false), 0); }), "Conflicting recorded retry.");
  // A boolean is refused as a sequence even though true would convert to 1, the number that is
  // due.
  EXPECT_EQ(refused([&] { s.push(print("b", B2 + 30, B2 + 40, 101.0, false), true); }),
            "Recorded sequence must be nonnegative integer.");
  EXPECT_EQ(refused([&] { s.finish(5); }), "Invalid recorded finish sequence.");
  const Json done = s.finish(1);
  EXPECT_EQ(done["status"], "finished");
  EXPECT_EQ(done["result"]["executionIdentity"]["finalized"], true);
  // Finishing again at the same sequence is a retry and returns the first receipt.
  EXPECT_EQ(s.finish(1), done);
  // The finish used sequence 1, so 2 leaves no gap here. It is refused because the session has
  // ended.
  EXPECT_EQ(refused([&] { s.push(print("b", B2 + 30, B2 + 40, 101.0, false), 2); }), gap);
}

TEST_F(RecordedBrokerTest, PrintBeforeAnAcceptedFillIsRefused) {
  OxleRecordedBrokerReplay s = session();
  // "b" rises above the bar's open and decides the entry; "c", received at
  // B2 + 50, fills it.
  s.push(print("a", B2 + 10, B2 + 20, 101.0, false), 0);
  s.push(print("b", B2 + 30, B2 + 40, 102.0, false), 1);
  const Json c = s.push(print("c", B2 + 45, B2 + 50, 103.0, false), 2);
  bool filled = false;
  // The fill is dated B2 + 50, when print c was received, and not B2 + 45, when it was traded.
  for (const Json& e : c["events"]) filled = filled || (e["kind"] == "fill" && e["time"] == B2 + 50);
  ASSERT_TRUE(filled) << c["events"].dump();
  const Json trace = s.trace();
  // Print d was traded at B2 + 48, after c's B2 + 45, so the plain time order holds. But the fill
  // only became known at B2 + 50, and a print from before that moment would change a past already
  // acted on.
  EXPECT_EQ(refused([&] { s.push(print("d", B2 + 48, B2 + 55, 103.0, false), 3); }),
            "Recorded print predates an accepted fill availability; explicit resynchronization required.");
  // The refusal must leave no mark: the trace is unchanged and the three earlier prints are still
  // the only ones.
  EXPECT_EQ(s.trace(), trace);
  EXPECT_EQ(s.observations().size(), 3u);
  // The same id and sequence work once the print's time equals the fill's, so the limit itself is
  // allowed.
  EXPECT_EQ(s.push(print("d", B2 + 50, B2 + 55, 103.0, false), 3)["sequence"], 3);
}

TEST_F(RecordedBrokerTest, CheckpointRestoresAnEquivalentSession) {
  // A setting that differs from the fixture's default shows that the configuration travels with
  // the checkpoint.
  OxleRecordedBrokerReplay s = session({{"funding_rate_per_bar", 0.001}});
  s.push(print("a", B2 + 10, B2 + 20, 101.0, false), 0);
  s.push(print("b", B2 + 30, B2 + 40, 102.0, false), 1);
  // A final print may arrive late: this one is received 2 ms after the bar's close.
  s.push(print("c", B2 + 50, 3 * TF + 2, 100.0, true), 2);
  const Json saved = s.checkpoint();
  EXPECT_EQ(saved["sha256"], digest(saved["payload"]));
  // Settings that were not given and an event that does not exist are left out of the payload
  // instead of being written as null.
  EXPECT_FALSE(saved["payload"].contains("maxBars"));
  EXPECT_FALSE(saved["payload"].contains("lastEvent"));
  const OxleRecordedBrokerReplay again = OxleRecordedBrokerReplay::restore(saved);
  EXPECT_EQ(again.trace(), s.trace());
  EXPECT_EQ(again.last_receipt(), s.last_receipt());
  EXPECT_EQ(again.checkpoint(), saved);

  // Changes one payload field and renews the digest, so that the checks behind the checksum have
  // to find the change.
  auto resealed = [&](const char* key, Json value) {
    Json c = saved;
    c["payload"][key] = std::move(value);
    c["sha256"] = digest(c["payload"]);
    return c;
  };
  Json altered = saved;
  altered["payload"]["traceHash"] = digest(Json::array());
  // Here the digest is stale, so the checksum answers first. The same change, resealed, is caught
  // next by comparing the replayed trace.
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(altered); }), "Recorded checkpoint checksum mismatch.");
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(resealed("traceHash", digest(Json::array()))); }),
            "Recorded checkpoint trace/sequence mismatch.");
  // Three prints end at sequence 2, so a saved 5 contradicts the replay.
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(resealed("sequence", 5)); }),
            "Recorded checkpoint trace/sequence mismatch.");
  // The flag must be a real boolean, so the number 1 is refused as a schema error.
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(resealed("finished", 1)); }),
            "Unsupported recorded checkpoint schema/profile.");
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(resealed("observations", Json::object())); }),
            "Recorded checkpoint observation bound exceeded.");
  EXPECT_EQ(refused([&] { OxleRecordedBrokerReplay::restore(resealed("config", Json::array())); }),
            "Invalid recorded checkpoint.");

  // The finish takes the sequence after the three prints. The restored session must be finished
  // too and hold the finish receipt as its last one.
  s.finish(3);
  const OxleRecordedBrokerReplay finished = OxleRecordedBrokerReplay::restore(s.checkpoint());
  EXPECT_TRUE(finished.finished());
  EXPECT_EQ(finished.last_receipt(), s.last_receipt());
}

}  // namespace
}  // namespace vexlo::replay

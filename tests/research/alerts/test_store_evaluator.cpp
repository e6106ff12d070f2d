// The evaluator side: claims and epoch fences, closed-bar commits with their
// trigger rules, retained history and its bounds, monitor status, power events
// and recovery at start.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "alert_fixtures.h"
#include "common/canonical.h"
#include "common/redaction.h"
#include "research/alerts/store_rows.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// Drives one store per test as an evaluator would: claim an enabled alert, seed a baseline candle,
// then commit closed hourly candles under the revision and epoch that the claim returned. The
// epoch is the fence: a later claim, an owner change, a power event or a recovery raises it, and
// calls holding the older number stop having effect. Refusals are compared by their full text and
// followed by reads of events, cursor or rows, to show that the refused call left nothing behind.
// Some tests write rows through the raw connection to reach bounds or damage that would be slow or
// impossible to reach by ordinary calls.
constexpr const char* OBSOLETE = "Obsolete or paused alert evaluator; no signal was committed.";

// Tests keep the claim object and pass it back, so holding on to an older one is how a test plays
// an evaluator that has been superseded.
class AlertEvaluator : public ::testing::Test, public StoreFixture {
 protected:
  Json claim(int n = 1) { return store->claim_evaluator(OWNER, uuid(n)); }
  // Revision and epoch come from the claim, never from the current alert, so a stale claim stays
  // stale. The checkpoint is fixed at one row, which the claim test reads back. Tests that need
  // another checkpoint, a malformed sample or compaction call commit_sample directly.
  Json commit(const Json& c, std::int64_t open, const Json& value, bool baseline = false, int n = 1,
              const Json& history = Json::array()) {
    return store->commit_sample(OWNER, uuid(n), c["revision"], c["epoch"], sample_at(open, value), baseline,
                                Json{{"rows", 1}}, history);
  }
  std::int64_t events(int n = 1) { return store->events(OWNER, uuid(n))["total"].get<std::int64_t>(); }
  // Searches the monitor records, not the owner's view, because the tests need the raw epoch,
  // cursor and error. The result is null when the alert has no record there, as happens to a
  // damaged one.
  Json state(int n = 1) {
    for (const MonitorRecord& r : store->monitor_records()) {
      if (r.alert == uuid(n)) return r.state;
    }
    return nullptr;
  }
};

TEST_F(AlertEvaluator, ClaimFencesAndReturnsTheCursor) {
  make(1);
  store->create(OWNER, uuid(2), uuid(3), spec());
  // Alert 2 was created but not enabled, so the claim is refused before an epoch is handed out.
  EXPECT_EQ(refusal([&] { claim(2); }), "Alert is not enabled.");
  const Json first = claim();
  EXPECT_EQ(first["epoch"], 1);
  EXPECT_TRUE(first["cursor"].is_null());
  // This commit gives the next claim something to return: a cursor at candle 0 and the checkpoint
  // that the helper sends.
  commit(first, 0, false, true);
  const Json second = claim();
  EXPECT_EQ(second["epoch"], 2);
  EXPECT_EQ(second["cursor"]["candleOpenTimeMs"], 0);
  EXPECT_EQ(second["checkpoint"], (Json{{"rows", 1}}));
  // The first claim now holds epoch 1 while the alert is at 2. A stale commit is refused with an
  // error, but a stale status report just returns false, so callers must check that result.
  EXPECT_EQ(refusal([&] { commit(first, HOUR, true); }), OBSOLETE);
  EXPECT_FALSE(store->monitor_status(OWNER, uuid(1), first["epoch"], "monitoring"));
  // Still warming up: the stale "monitoring" report did not reach the stored state.
  EXPECT_EQ(store->read(OWNER, uuid(1))["status"], "warming-up");
}

TEST_F(AlertEvaluator, RepeatedAndChangedCandles) {
  make(1);
  const Json c = claim();
  commit(c, 0, false, true);
  // The baseline was false at 0, so true at one hour is a rising edge and fires. The hourly candle
  // that opens at 1 h closes at 2 h.
  const Json fired = commit(c, HOUR, true);
  EXPECT_TRUE(fired["triggered"].get<bool>());
  EXPECT_EQ(fired["candleCloseTimeMs"], 2 * HOUR);
  // Comparing digests covers the whole receipt, so a retry after a lost answer must get the same
  // event id and times, not merely another success.
  EXPECT_EQ(digest(commit(c, HOUR, true)), digest(fired));
  EXPECT_EQ(refusal([&] { commit(c, HOUR, false); }),
            "A committed candle or condition changed; trigger history was preserved.");
  // The condition stays true here and only the third argument of the sample differs, so the
  // comparison has to cover the candle as well as the outcome.
  EXPECT_EQ(refusal([&] {
              Json s = sample_at(HOUR, true, 151.0);
              store->commit_sample(OWNER, uuid(1), 1, c["epoch"], s);
            }),
            "A committed candle or condition changed; trigger history was preserved.");
  EXPECT_EQ(events(), 1);
  const Json event = store->events(OWNER, uuid(1))["items"][0];
  EXPECT_EQ(event["eventId"], fired["eventId"]);
  EXPECT_EQ(event["candleOpenTimeMs"], HOUR);
  EXPECT_EQ(event["inputs"], (Json{{"level", 100.0}, {"unused", 3}}));
  EXPECT_EQ(event["kind"], "condition");
  // The repeated receipt holds even after a later commit.
  commit(c, 2 * HOUR, true);
  EXPECT_EQ(digest(commit(c, HOUR, true)), digest(fired));
}

TEST_F(AlertEvaluator, OrderingAndAlignment) {
  make(1);
  const Json c = claim();
  // Without a baseline there is no earlier value to compare with, so the first live sample is
  // refused, not treated as an edge.
  EXPECT_EQ(refusal([&] { commit(c, 0, true); }), "A continuous warmup baseline is required before live alert publication.");
  commit(c, 0, true, true);
  EXPECT_EQ(events(), 0);  // a baseline never fires
  // The cursor is at 0, so the next live candle must open at 1 h. Accepting 2 h would skip a
  // candle in which the condition could have changed.
  EXPECT_EQ(refusal([&] { commit(c, 2 * HOUR, true); }),
            "A continuous warmup baseline is required before live alert publication.");
  commit(c, 3 * HOUR, false, true);  // a baseline may jump ahead
  // A baseline may leave a gap but may not go back: the cursor already stands at 3 h.
  EXPECT_EQ(refusal([&] { commit(c, 2 * HOUR, false, true); }), "Out-of-order alert sample; history was preserved.");
  commit(c, 4 * HOUR, false);
  EXPECT_EQ(store->read(OWNER, uuid(1))["status"], "monitoring");
  // 5 h is the next candle in order, so the flag alone causes this refusal. Once a live sample has
  // been committed, this claim can no longer seed.
  EXPECT_EQ(refusal([&] { commit(c, 5 * HOUR, false, true); }),
            "Baseline seeding requires an explicit evaluator recovery claim.");
  const char* aligned = "Alert samples require aligned, complete and already closed candles.";
  // Open, close and observation all move by one minute, so the candle is still one hour long and
  // already closed. Only its alignment to the hour is wrong.
  Json misaligned = sample_at(5 * HOUR + 60000, false);
  misaligned["candleCloseTimeMs"] = 6 * HOUR + 60000;
  misaligned["observedAtMs"] = 6 * HOUR + 60000;
  EXPECT_EQ(refusal([&] { store->commit_sample(OWNER, uuid(1), 1, c["epoch"], misaligned); }), aligned);
  // Opens at 5 h and closes at 7 h, two hours where the alert's candles last one.
  Json long_close = sample_at(5 * HOUR, false);
  long_close["candleCloseTimeMs"] = 7 * HOUR;
  EXPECT_EQ(refusal([&] { store->commit_sample(OWNER, uuid(1), 1, c["epoch"], long_close); }), aligned);
  // The candle closes at 6 h and is observed one millisecond earlier, so its values could still
  // change.
  Json early = sample_at(5 * HOUR, false);
  early["observedAtMs"] = 6 * HOUR - 1;
  EXPECT_EQ(refusal([&] { store->commit_sample(OWNER, uuid(1), 1, c["epoch"], early); }), aligned);
  EXPECT_EQ(refusal([&] { store->commit_sample(OWNER, uuid(1), 1, c["epoch"], sample_at(5 * HOUR, false), "no"); }),
            "baseline must be a boolean.");
  // The padding alone is 262144 characters, and the key, quotes and braces add ten more to the
  // encoded checkpoint.
  EXPECT_EQ(refusal([&] {
              store->commit_sample(OWNER, uuid(1), 1, c["epoch"], sample_at(5 * HOUR, false), false,
                                   Json{{"pad", std::string(262144, 'x')}});
            }),
            "Alert checkpoint reached its storage bound; existing state was retained.");
}

TEST_F(AlertEvaluator, TriggerModes) {
  // The first value is committed as the baseline at 0 and value i as the live candle at i hours. A
  // null stands for a bar whose condition has no result.
  struct Case {
    const char* mode;
    std::vector<Json> values;
    std::int64_t fired;
  };
  // An edge needs false in the bar directly before true. In false, null, true the null breaks the
  // pair, so nothing fires; adding false, true gives one event, at 4 h. The per-bar mode ignores
  // the previous value and fires at 1, 2 and 4 h in the last case.
  const Case cases[] = {
      {"false_to_true", {false, true, true}, 1},
      {"false_to_true", {false, nullptr, true}, 0},
      {"false_to_true", {false, nullptr, true, false, true}, 1},
      {"false_to_true", {true, true}, 0},
      {"once_per_closed_bar", {false, true, true, nullptr, true}, 3},
  };
  int n = 10;
  for (const Case& c : cases) {
    // Alerts 11 to 15 give each case its own cursor and event count.
    ++n;
    make(n, false, Json{{"triggerMode", c.mode}});
    const Json cl = claim(n);
    commit(cl, 0, c.values[0], true, n);
    for (std::size_t i = 1; i < c.values.size(); ++i) commit(cl, static_cast<std::int64_t>(i) * HOUR, c.values[i], false, n);
    EXPECT_EQ(events(n), c.fired) << c.mode << " " << Json(c.values).dump();
  }
}

TEST_F(AlertEvaluator, CommitRetentionCompacts) {
  make(1);
  const Json c = claim();
  commit(c, 0, false, true);
  store->connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, "INSERT INTO alert_commits VALUES (?, 0, ?, 'x', '{}', 'x')");
    // 9999 rows at negative open times join the baseline row, which makes 10000 without colliding
    // with the candle committed next.
    for (int i = 1; i < 10000; ++i) {
      q.reset();
      q.bind(1, uuid(1));
      q.bind(2, -i);
      q.exec();
    }
  });
  EXPECT_EQ(refusal([&] { commit(c, HOUR, true); }),
            "Alert commit retention bound reached; no prior history was deleted.");
  // The sample was a rising edge, so a count of zero shows that the refusal came before any event
  // was kept.
  EXPECT_EQ(events(), 0);
  // The last argument permits compaction. The same sample that was just refused now goes through
  // and fires.
  store->commit_sample(OWNER, uuid(1), 1, c["epoch"], sample_at(HOUR, true), false, nullptr, Json::array(), true);
  store->connection([&](SQLite::Database& db) {
    // 256 earlier rows and the new one remain.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM alert_commits").getInt(), 257);
    // The newest rows stay, the one just written among them.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM alert_commits WHERE opened = " + std::to_string(HOUR)).getInt(), 1);
    // The row at -9999 was inserted last but has the oldest open time. Its survival shows that
    // newest means written last: keeping 256 rows by candle time would have left -255 as the
    // minimum.
    EXPECT_EQ(db.execAndGet("SELECT min(opened) FROM alert_commits").getInt(), -9999);
  });
  EXPECT_EQ(events(), 1);
}

TEST_F(AlertEvaluator, RetainedHistoryBounds) {
  make(1);
  const Json c = claim();
  store->retain_history(OWNER, uuid(1), 1, c["epoch"], Json::array({candle(0, 150), candle(HOUR, 150)}));
  store->retain_history(OWNER, uuid(1), 1, c["epoch"], Json::array({candle(HOUR, 150)}));  // the same candle
  // An extra field does not make this a different candle. It is accepted as a repeat, and the
  // digest below shows that the stored row did not take the field over.
  Json flagged = candle(HOUR, 150);
  flagged["source"] = "other";
  store->retain_history(OWNER, uuid(1), 1, c["epoch"], Json::array({flagged}));
  EXPECT_EQ(digest(store->history_rows(OWNER, uuid(1), 1)), digest(Json::array({candle(0, 150), candle(HOUR, 150)})));
  EXPECT_EQ(refusal([&] { store->retain_history(OWNER, uuid(1), 1, c["epoch"], Json::array({candle(HOUR, 151)})); }),
            "A retained alert candle was revised; original history and triggers were preserved.");
  // The claim returned another epoch than 99. The candle offered is new, so without the fence it
  // would have been stored.
  EXPECT_EQ(refusal([&] { store->retain_history(OWNER, uuid(1), 1, 99, Json::array({candle(2 * HOUR, 1)})); }),
            "Obsolete alert acquisition; no data was replaced.");

  // Fill the revision to its row bound; the next candle refuses its whole commit.
  store->connection([&](SQLite::Database& db) {
    SQLite::Statement q(db, "INSERT INTO alert_history VALUES (?, 1, ?, '{}', 'x')");
    // The two real candles and MAX_PREFIX_ROWS - 2 fillers reach the bound exactly. Negative open
    // times keep the fillers clear of the real candles.
    for (std::int64_t i = 2; i < MAX_PREFIX_ROWS; ++i) {
      q.reset();
      q.bind(1, uuid(1));
      q.bind(2, -i * HOUR);
      q.exec();
    }
  });
  commit(c, 0, false, true);  // carries no new candle
  EXPECT_EQ(refusal([&] { commit(c, HOUR, true, false, 1, Json::array({candle(2 * HOUR, 150)})); }),
            "Alert reconstruction history reached its resource bound; retained candles and triggers were preserved.");
  // Event, cursor and commit row are checked separately because the commit writes all three. None
  // may survive when the history part is refused.
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(state()["cursor"]["candleOpenTimeMs"], 0);
  store->connection([&](SQLite::Database& db) {
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM alert_commits").getInt(), 1);
  });
  // The same sample without the extra candle succeeds, which it could not do as a first live
  // commit had the refused attempt moved the cursor.
  EXPECT_TRUE(commit(c, HOUR, true)["triggered"].get<bool>());
}

TEST_F(AlertEvaluator, EveryOwnerChangeFencesTheEvaluator) {
  make(1);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Captured by reference so that each change gets a fresh operation id; a repeated id could be
  // answered as a retry and change nothing.
  int op = 500;
  const Case cases[] = {
      {"pause and enable",
       [&] {
         // One revision serves both calls because pausing and enabling do not raise it. The old
         // claim therefore still matches by revision, and only the epoch can shut it out.
         const Json r = store->read(OWNER, uuid(1));
         store->control(OWNER, uuid(1), uuid(op++), "pause", r["revision"]);
         store->control(OWNER, uuid(1), uuid(op++), "enable", r["revision"]);
       }},
      {"edit", [&] { store->edit(OWNER, uuid(1), uuid(op++), spec(), store->read(OWNER, uuid(1))["revision"]); }},
      {"power event", [&] { store->power_event("suspend"); }},
      {"recovery", [&] { store->recover(); }},
  };
  for (const Case& c : cases) {
    // The previous pass made its claim obsolete, so each pass needs a new one. False at 0 followed
    // by true at 1 h would fire if the fence failed, which the final count would show.
    const Json cl = claim();
    commit(cl, 0, false, true);
    c.change();
    EXPECT_EQ(refusal([&] { commit(cl, HOUR, true); }), OBSOLETE) << c.name;
    EXPECT_FALSE(store->monitor_status(OWNER, uuid(1), cl["epoch"], "monitoring")) << c.name;
    EXPECT_EQ(refusal([&] {
                store->retain_history(OWNER, uuid(1), cl["revision"], cl["epoch"], Json::array({candle(0, 150)}));
              }),
              "Obsolete alert acquisition; no data was replaced.")
        << c.name;
  }
  EXPECT_EQ(events(), 0);
}

TEST_F(AlertEvaluator, MonitorStatusAndHistory) {
  make(1);
  const Json c = claim();
  EXPECT_EQ(refusal([&] { store->monitor_status(OWNER, uuid(1), c["epoch"], "sleeping"); }), "Unknown monitoring status.");
  // The message is cut to 1000 characters, not refused. The last argument is what adds an entry to
  // the monitor history.
  EXPECT_TRUE(store->monitor_status(OWNER, uuid(1), c["epoch"], "reconnecting", std::string(1500, 'e'), true,
                                    Json{{"kind", "gap"}}));
  Json s = state();
  EXPECT_EQ(s["status"], "reconnecting");
  EXPECT_EQ(s["error"].get<std::string>().size(), 1000u);
  EXPECT_TRUE(s["connectionVerified"].get<bool>());
  // A report without an error clears the earlier one, so an old failure does not linger beside a
  // healthy status.
  EXPECT_TRUE(store->monitor_status(OWNER, uuid(1), c["epoch"], "monitoring"));
  EXPECT_TRUE(state()["error"].is_null());
  // The whole document counts: {schemaVersion, atMs} and the reporter's fields.
  const std::size_t base = encoded(Json{{"schemaVersion", 1}, {"atMs", *clock}, {"pad", ""}}).size();
  const char* bound = "Monitor event reached its storage bound; existing state was retained.";
  EXPECT_EQ(refusal([&] {
              store->monitor_status(OWNER, uuid(1), c["epoch"], "monitoring", nullptr, false,
                                    Json{{"pad", std::string(4097 - base, 'x')}});
            }),
            bound);
  EXPECT_TRUE(store->monitor_status(OWNER, uuid(1), c["epoch"], "monitoring", nullptr, false,
                                    Json{{"pad", std::string(4096 - base, 'x')}}));
  // The store writes atMs itself, so a reporter may not supply it. The test asks for some refusal
  // without fixing its text.
  EXPECT_NE(refusal([&] {
              store->monitor_status(OWNER, uuid(1), c["epoch"], "monitoring", nullptr, false, Json{{"atMs", 1}});
            }),
            "<no refusal>");
  const Json history = store->monitor_history(OWNER, uuid(1), 1);
  // Two entries, newest first: the padded one and the gap. Reports without an event and refused
  // reports add none.
  EXPECT_EQ(history["total"], 2);
  EXPECT_EQ(history["nextOffset"], 1);
  EXPECT_EQ(history["items"][0]["schemaVersion"], 1);
  EXPECT_TRUE(history["items"][0].contains("pad"));
  EXPECT_EQ(store->monitor_history(OWNER, uuid(1), 1, 1)["items"][0]["kind"], "gap");
}

TEST_F(AlertEvaluator, PowerEvents) {
  make(1);
  make(2);
  store->create(OWNER, uuid(3), uuid(4), spec());
  const Json c = claim(2);
  ASSERT_TRUE(store->monitor_status(OWNER, uuid(2), c["epoch"], "action-required", "Feed refused."));
  EXPECT_EQ(refusal([] {
              StoreFixture f;
              f.store->power_event("sleep");
            }),
            "Unknown alert power event.");
  store->power_event("suspend");
  EXPECT_TRUE(store->host_suspended());
  EXPECT_EQ(state(1)["status"], "awaiting-monitor");
  EXPECT_EQ(state(1)["error"], "Mac suspended; retained monitoring state.");
  // Suspending does not overwrite a state that needs the user, or its message, yet the epoch still
  // rises so that the running evaluator is fenced off.
  EXPECT_EQ(state(2)["status"], "action-required");
  EXPECT_EQ(state(2)["error"], "Feed refused.");
  EXPECT_EQ(state(2)["epoch"], c["epoch"].get<std::int64_t>() + 1);
  EXPECT_EQ(state(3)["epoch"], 0);  // not enabled
  const Json event = store->monitor_history(OWNER, uuid(2))["items"][0];
  EXPECT_EQ(event["kind"], "native-suspend");
  EXPECT_EQ(event["notificationsReplayed"], false);
  store->power_event("resume");
  EXPECT_FALSE(store->host_suspended());
  EXPECT_EQ(state(1)["error"], "Reconnecting after Mac wake.");
  // Recovery re-arms action-required and records nothing.
  store->recover();
  EXPECT_EQ(state(2)["status"], "awaiting-monitor");
  EXPECT_EQ(state(2)["error"], "Host restarted; monitoring is not connected in Phase 1.");
  // Recovery raises the epoch of an alert that is not enabled too, unlike the power event above,
  // which left it at 0.
  EXPECT_EQ(state(3)["epoch"], 1);
  EXPECT_EQ(state(3)["status"], "disabled");
  // The two entries are the suspend and the resume.
  EXPECT_EQ(store->monitor_history(OWNER, uuid(2))["total"], 2);
}

TEST_F(AlertEvaluator, RecoveryQueuesHeldLeasesAgain) {
  make(1);
  const std::string held = fire(1);
  const std::string requested = fire(1);
  const Json a = store->lease_delivery(OWNER, uuid(1), held, "macos");
  const Json b = store->lease_delivery(OWNER, uuid(1), requested, "macos");
  // One delivery is merely leased and the other has also been handed to the sender, so recovery
  // meets both stages.
  store->request_native_submission(OWNER, uuid(1), requested, b["token"], [](const Json&) { return Json(1); });
  store->recover();
  Json d;
  store->connection([&](SQLite::Database& db) { d = *alert_rows::load_delivery(db, requested, "macos"); });
  EXPECT_EQ(d["status"], "queued");
  // The attempt already made still counts and the request time is kept, so queueing again does not
  // erase that a submission may have gone out.
  EXPECT_EQ(d["attempts"], 1);
  EXPECT_TRUE(d["leaseToken"].is_null());
  EXPECT_TRUE(d.contains("submissionRequestedAtMs"));
  // The token was issued before the recovery, so it can no longer settle the delivery.
  EXPECT_FALSE(store->finish_delivery(OWNER, uuid(1), held, a["token"], nullptr, "macos"));
  // A new evaluator starts from the kept cursor; its baseline of the last candle is answered from the commit table.
  const Json c = claim();
  const Json again = store->commit_sample(OWNER, uuid(1), 1, c["epoch"], sample_at(3 * HOUR, true), true);
  // The call asks for a baseline, but the receipt says false because it is the one stored when
  // this candle was committed live. No second event results.
  EXPECT_FALSE(again["baseline"].get<bool>());
  EXPECT_EQ(store->events(OWNER, uuid(1))["total"], 2);
}

TEST_F(AlertEvaluator, DamagedAlertLeavesTheOthersWorking) {
  make(1);
  make(2);
  store->connection([&](SQLite::Database& db) {
    // Changes the stored text without its checksum. The pattern matches because a newly made alert
    // has epoch 0.
    db.exec("UPDATE alerts SET document = replace(document, '\"epoch\":0', '\"epoch\":7') WHERE id = '" + uuid(1) + "'");
  });
  // Must not throw: one unreadable alert is reported by id in the error log while recovery goes on
  // with the rest.
  store->recover();
  EXPECT_NE(recent_errors().dump().find(uuid(1)), std::string::npos);
  store->power_event("suspend");
  EXPECT_TRUE(store->host_suspended());
  const std::vector<MonitorRecord> records = store->monitor_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].alert, uuid(2));
  EXPECT_EQ(records[0].owner, "owner-a");
  // Alert 2 went from 0 to 1 with the recovery and to 2 with the suspend, so both passes got
  // beyond the damaged row.
  EXPECT_EQ(records[0].state["epoch"], 2);
  EXPECT_EQ(refusal([&] { store->read(OWNER, uuid(1)); }), CHECKSUM_FAILED);
  EXPECT_EQ(refusal([&] { store->claim_evaluator(OWNER, uuid(1)); }), CHECKSUM_FAILED);
  store->connection([&](SQLite::Database& db) {
    // Read by plain SQL because the store refuses this row. Recovery and the power event must
    // leave the text alone, not rewrite it under a fresh checksum.
    const std::string text = db.execAndGet("SELECT document FROM alerts WHERE id = '" + uuid(1) + "'").getString();
    EXPECT_NE(text.find("\"epoch\":7"), std::string::npos);  // exactly as stored
  });
}

}  // namespace
}  // namespace vexlo::research::alert_testing

// The order-event store: plain and order-script sessions in a real SQLite
// root, idempotent creation, refused events without a revision, stale
// revisions, a checkpoint of another simulator build, the adapter allowlist,
// recovery, and backup and restore of the family.
#include "replay/order_event_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"
#include "order_script_fixtures.h"
#include "order_sim_fixtures.h"
#include "replay/order_sim/order_validators.h"
#include "store_fixtures.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;
using order_script_test::Script;
using order_sim_test::js;
using order_sim_test::refusal;

// The rule fires on the rising edge of its condition. A close of 99 followed by 101 gives one
// signal, while a first close at 99 gives none.
const char* const ENTER = "bar:\ntrade(when=close > 100, enter=long)\n";

// The binding key "0" is the zero-based index of the only trade rule in ENTER. Adding a rule to
// ENTER needs a second binding here, because creation refuses a strategy whose bindings do not
// match its compiled rules.
Json script_strategy() { return order_script_test::strategy(ENTER, R"({"0":{"id":"a","quantity":"1"}})"); }

class OrderEventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { services(); }
  TempRoot tmp;
  fs::path root() const { return tmp.base() / std::string(ORDER_EVENTS_ROOT); }
  // The tests open this path directly, beside the store, so it must stay the file that the store
  // creates under root().
  fs::path db() const { return root() / "replay.sqlite3"; }
  Json config() const { return order_script_test::sim_config(); }

  // Rewrites the stored document of the session through `change` and reseals
  // the row's digest, as a store written by another build would hold it.
  template <class F>
  void rewrite_document(const std::string& session, F&& change) {
    // A second connection, independent of the store under test. OPEN_READWRITE without the create
    // flag makes a missing database throw here instead of leaving an empty new file behind.
    SQLite::Database d(db().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(d, "SELECT document FROM sessions WHERE id = ?");
    q.bind(1, session);
    // A failed ASSERT returns from this helper only. The test body that called it carries on, with
    // the failure recorded.
    ASSERT_TRUE(q.executeStep());
    Json doc = order_sim::parse_order_json(q.getColumn(0).getString());
    // Ends the open SELECT so that the UPDATE does not run while this connection still has a read
    // pending on the same row.
    q.reset();
    change(doc);
    const std::string text = _json(doc);
    SQLite::Statement u(d, "UPDATE sessions SET document = ?, sha = ? WHERE id = ?");
    u.bind(1, text);
    // The digest is taken over the rewritten text. With the old one, the store would stop at its
    // checksum test and never reach the check that the caller wants to provoke.
    u.bind(2, _sha(text));
    u.bind(3, session);
    u.exec();
  }
};

TEST_F(OrderEventStoreTest, PlainAndScriptSessionsAreDurable) {
  OxleOrderEventsStore store(root());
  const Json r0 = store.create(SESSION, uuid(0), config());
  EXPECT_EQ(r0["revision"], 0);
  // A new session is at revision 0 with no event accepted, hence sequence -1. The first push
  // therefore names revision 0 as expected and 0 as its own sequence.
  EXPECT_EQ(r0["sequence"], -1);
  Json view = store.get(SESSION);
  EXPECT_EQ(view["adapter"], "order_events");
  EXPECT_EQ(view["status"], "ready");
  EXPECT_EQ(view["profile"], "oxle-order-events-1");
  EXPECT_FALSE(view["result"].contains("executionContract"));
  EXPECT_FALSE(view["result"].contains("signals"));
  EXPECT_EQ(view["result"]["instrument"]["symbol"], "BTC/USDT");
  EXPECT_TRUE(view["result"]["trace"].is_array());

  const Json r1 = store.push(SESSION, 0, uuid(1), js(R"({"kind":"observation","id":"o1","time":5,"price":"100"})"), 0);
  EXPECT_EQ(r1["revision"], 1);
  EXPECT_EQ(r1["sequence"], 0);
  EXPECT_EQ(store.get(SESSION)["result"]["trace"].size(), 1U);

  const std::string script = uuid(2, '9');
  store.create(script, uuid(10), config(), script_strategy());
  // The close of 99 leaves the condition false, so the 101 that follows is the rising edge behind
  // the single signal and single policy decision checked below.
  store.push(script, 0, uuid(11), Script::bar_event(0, 99), 0);
  const Json r = store.push(script, 1, uuid(12), Script::bar_event(1, 101), 1);
  EXPECT_EQ(r["revision"], 2);
  view = store.get(script);
  EXPECT_EQ(view["adapter"], "oxle_script");
  EXPECT_EQ(view["profile"], "oxle-order-script-1");
  EXPECT_EQ(view["result"]["signals"].size(), 1U);
  EXPECT_EQ(view["result"]["executionContract"]["evaluation"], "closed-bar-rising-edge");
  EXPECT_EQ(view["result"]["policyDecisions"].size(), 1U);
  EXPECT_EQ(view["result"]["effectiveConfig"]["quantityStep"], "1");
  // Creation stores revision 0 and the two pushes store 1 and 2.
  EXPECT_EQ(view["retainedRevisions"], js("[0,1,2]"));
  // A finish closes the session; the view says so.
  store.push(script, 2, uuid(13), js(R"({"kind":"finish","id":"f","time":120000,"price":"101"})"), 2);
  EXPECT_EQ(store.get(script)["status"], "finished");
}

TEST_F(OrderEventStoreTest, CreationIsIdempotentAndNeverOverwrites) {
  OxleOrderEventsStore store(root());
  const Json first = store.create(SESSION, uuid(0), config(), script_strategy());
  // The same operation id with the same input returns the first answer again, although the session
  // now exists.
  EXPECT_EQ(store.create(SESSION, uuid(0), config(), script_strategy()), first);
  try {
    // A fresh operation id for an existing session is a conflict, not a repeat.
    store.create(SESSION, uuid(1), config());
    ADD_FAILURE() << "no conflict";
  } catch (const ReplayConflict& e) {
    EXPECT_EQ(e.message(), "Order-event session already exists; it was not overwritten.");
  }
  // The refused creations use another session id. With SESSION, the conflict above could hide the
  // strategy check.
  EXPECT_EQ(refusal([&] { store.create(uuid(3, '9'), uuid(2), config(), Json("code")); }),
            "Order-event strategy must be an explicit Oxle source specification.");
  Json bad = script_strategy();
  bad["ruleBindings"] = Json::object();
  EXPECT_EQ(refusal([&] { store.create(uuid(3, '9'), uuid(2), config(), bad); }),
            "Exactly one explicit rule binding is required for each compiled trade rule.");
  // Only the first creation left a row; the repeat, the conflict and both refusals added none.
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM sessions"), 1);
}

TEST_F(OrderEventStoreTest, RefusedEventsAndStaleRevisionsAddNothing) {
  OxleOrderEventsStore store(root());
  store.create(SESSION, uuid(0), config());
  store.push(
      SESSION, 0, uuid(1),
      js(R"({"kind":"submit","id":"e","time":1,"action":"entry","side":"long","quantity":"1","revision":1,"orderType":"market"})"),
      0);
  // Executing before an observation made the order eligible is the session's refusal.
  const std::string message = refusal([&] {
    store.push(SESSION, 1, uuid(2),
               js(R"({"kind":"execution","id":"x","time":2,"orderId":"e","quantity":"1","price":"100","revision":1})"),
               1);
  });
  // The wording belongs to the simulator session, so the test only asks that something was thrown.
  EXPECT_NE(message, "<no error>");
  // The refused execution used up neither a revision nor a sequence, which is why the next push
  // again names revision 1 and sequence 1.
  EXPECT_EQ(store.get(SESSION)["revision"], 1);
  // Another event at the same sequence with a new operation id is accepted.
  store.push(SESSION, 1, uuid(3), js(R"({"kind":"observation","id":"o","time":2,"price":"100"})"), 1);
  try {
    // The sequence 2 is the right next one; only the expected revision 1 is out of date, so the
    // conflict can come from nothing else.
    store.push(SESSION, 1, uuid(4), js(R"({"kind":"observation","id":"o2","time":3,"price":"100"})"), 2);
    ADD_FAILURE() << "no conflict";
  } catch (const ReplayConflict& e) {
    EXPECT_EQ(e.message(), "Replay revision changed: expected 1, current 2.");
  }
  // Revision 2 is current here, so the refusal concerns the kind of operation and not a stale
  // revision.
  EXPECT_EQ(refusal([&] { store.update_contexts(SESSION, 2, uuid(5), Json::object(), 2); }),
            "Order-event sessions accept explicit events; contexts are immutable.");
}

TEST_F(OrderEventStoreTest, AnotherSimulatorBuildIsRefusedAndLeftUntouched) {
  {
    // The inner scope destroys this store before its file is edited. The store opened later has to
    // load the session from disk.
    OxleOrderEventsStore store(root());
    store.create(SESSION, uuid(0), config());
    store.push(SESSION, 0, uuid(1), js(R"({"kind":"observation","id":"o1","time":5,"price":"100"})"), 0);
  }
  rewrite_document(SESSION, [](Json& doc) {
    Json& payload = doc["checkpoint"]["payload"];
    // A value with the length of a SHA-256 in hex but different from the running engine's.
    payload["engineSha256"] = std::string(64, 'a');
    // Two digests cover this data: one inside the checkpoint, renewed here, and one on the row,
    // renewed by rewrite_document. Both must match for the engine comparison to be what refuses.
    doc["checkpoint"]["sha256"] = order_sim::_digest(payload);
  });
  // Taken after the edit and before the new store opens, so a write made while opening, reading or
  // refusing the push would show up in the comparison below.
  const std::string stored = file_bytes(db());
  OxleOrderEventsStore store(root());
  EXPECT_EQ(refusal([&] { store.get(SESSION); }), "Order checkpoint engine mismatch.");
  EXPECT_EQ(refusal([&] {
              store.push(SESSION, 1, uuid(2), js(R"({"kind":"observation","id":"o2","time":6,"price":"100"})"), 1);
            }),
            "Order checkpoint engine mismatch.");
  EXPECT_EQ(file_bytes(db()), stored);
  EXPECT_EQ(count_rows(db(), "SELECT revision FROM sessions"), 1);
  // One checkpoint from the creation and one from the accepted push; the refused push added no
  // third.
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM checkpoints"), 2);
}

TEST_F(OrderEventStoreTest, DocumentsNameOnlyTheFixedAdapters) {
  {
    OxleOrderEventsStore store(root());
    store.create(SESSION, uuid(0), config());
  }
  OxleOrderEventsStore store(root());
  for (const char* adapter : {"visual", "replay.order_sim.OxleOrderEvents", "../oxle_script"}) {
    // The store stays open across the edits, so each get has to see the document as it now stands
    // in the database.
    rewrite_document(SESSION, [&](Json& doc) { doc["adapter"] = adapter; });
    EXPECT_EQ(refusal([&] { store.get(SESSION); }), "Unsupported order-event adapter.") << adapter;
  }
  rewrite_document(SESSION, [&](Json& doc) {
    doc["adapter"] = "order_events";
    // The adapter name is valid again. The extra key alone causes the refusal, so a document
    // cannot bring in a module of its own.
    doc["module"] = "x";
  });
  EXPECT_EQ(refusal([&] { store.get(SESSION); }), "Unsupported order-event adapter.");
  // The document still carries the extra key from the step above. Getting the checksum message
  // instead of the adapter message shows that the digest is checked first.
  exec_sql(db(), "UPDATE sessions SET sha = '" + std::string(64, '0') + "'");
  try {
    store.get(SESSION);
    ADD_FAILURE() << "no refusal";
  } catch (const ReplayRecoveryRequired& e) {
    EXPECT_EQ(e.message(), "Order-event checkpoint checksum failed; explicit recovery is required.");
  }
}

TEST_F(OrderEventStoreTest, RecoveryRebuildsFromARetainedCheckpointOnly) {
  OxleOrderEventsStore store(root());
  store.create(SESSION, uuid(0), config(), script_strategy());
  // Event i moves the session from revision i to i + 1, so the loop ends at revision 10 and
  // sequence 9.
  for (int i = 0; i < 10; ++i) store.push(SESSION, i, uuid(1 + i), Script::bar_event(i, 99), i);
  // Unlike the short session above, which kept 0 to 2, this one has grown enough for revision 1 to
  // be dropped while 5 is still kept.
  EXPECT_EQ(refusal([&] { store.recover(SESSION, 10, uuid(20), 1); }), "Requested replay checkpoint is not retained.");
  const Json r = store.recover(SESSION, 10, uuid(21), 5);
  // Recovery moves forward to a new revision, 10 + 1, instead of going back to 5. The sequence
  // does go back: revision 5 holds events 0 to 4.
  EXPECT_EQ(r["revision"], 11);
  EXPECT_EQ(r["sequence"], 4);
  // The client continues after that checkpoint's last event.
  store.push(SESSION, 11, uuid(22), Script::bar_event(5, 101), 5);
  // Bars 0 to 4 come from the checkpoint and bar 5 from the push, which makes 6; the old bars 5 to
  // 9 are gone.
  EXPECT_EQ(store.get(SESSION)["result"]["script"]["bars"], 6);
}

TEST_F(OrderEventStoreTest, BackupAndRestoreOfTheFamily) {
  OxleOrderEventsStore store(root());
  store.create(SESSION, uuid(0), config(), script_strategy());
  store.push(SESSION, 0, uuid(1), Script::bar_event(0, 99), 0);
  store.create(uuid(2, '9'), uuid(2), config());
  const Json b = store.backup();
  // Moves the session to revision 2 after the backup, so that reading revision 1 later proves the
  // restore took effect.
  store.push(SESSION, 1, uuid(3), Script::bar_event(1, 101), 1);
  const Json restored = OxleOrderEventsStore::restore_database(root(), b["backupId"], b["sha256"]);
  EXPECT_EQ(restored["restored"], true);
  // The store object opened before the restore serves the restored data without being reopened.
  EXPECT_EQ(store.get(SESSION)["revision"], 1);
  EXPECT_EQ(store.get(uuid(2, '9'))["adapter"], "order_events");

  // A backup holding a session that does not decode is refused; the database stays.
  rewrite_document(SESSION, [](Json& doc) { doc["adapter"] = "nope"; });
  const Json bad = store.backup();
  const std::string current = file_bytes(db());
  EXPECT_NE(refusal([&] { OxleOrderEventsStore::restore_database(root(), bad["backupId"], bad["sha256"]); }),
            "<no error>");
  EXPECT_EQ(file_bytes(db()), current);
}

}  // namespace
}  // namespace vexlo::replay

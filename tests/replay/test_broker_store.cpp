// The durable broker replay store: creation and its refusals, the session
// views of both profiles, changes, recovery, stored-document refusals, and
// backup and restore of a broker root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_fixtures.h"
#include "common/canonical.h"
#include "common/sha256.h"
#include "replay/broker_recorded.h"
#include "replay/broker_store.h"
#include "replay/visual_replay.h"
#include "store_fixtures.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Runs OxleBrokerReplayStore against a SQLite file in a temporary root, for closed-bar sessions
// and for recorded-observation sessions. Creation commits revision 0; a push, finish or recovery
// then names the session, the revision it expects and an operation id, and commits the next
// revision. Reading a session decodes its stored document into a view. Several tests edit the
// tables directly and open a new store on the same root, to see which check answers for a damaged
// or foreign document. Revisions and replay sequences are counted separately, and the tests rely
// on that difference.
constexpr std::int64_t BROKER_STORE_B2 = 2 * TF;

Json broker_store_rising(std::int64_t i) { return bar(i, i % 2 == 0 ? 101.0 : 99.0); }

// Text as an SQL literal body: quotes doubled (scripts quote their names).
std::string sql_body(const std::string& text) {
  // For example, name='h' becomes name=''h'', which SQLite reads back as the original text. The
  // outer quotes are not added here, so the callers write them around the result.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

class BrokerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_services(); }
  // GoogleTest builds a new fixture for each test, so no test sees a database left by another.
  TempRoot tmp;
  fs::path root() const { return tmp.base() / "oxle-replay-broker"; }
  // Tests open and edit this file directly, so the name has to match the one the store uses.
  fs::path db() const { return root() / "replay.sqlite3"; }
  // The smallest valid set of options for a recorded session. Two seed bars cover the time up to 2
  // * TF, the same boundary that is given to the provenance and from which the tests date their
  // observations.
  static BrokerCreateOptions recorded() {
    BrokerCreateOptions o;
    o.profile = "recorded_observations";
    o.seed = seed(2);
    o.provenance = provenance(BROKER_STORE_B2);
    return o;
  }
};

TEST_F(BrokerStoreTest, CreationRefusals) {
  OxleBrokerReplayStore s(root());
  // The general create call is refused whatever its arguments are: the all-null call below gets
  // the same message, not one about identifiers.
  EXPECT_EQ(refused([&] { s.create(SESSION, uuid(0), create_request()); }),
            "Use create_broker with an explicit simulation profile.");
  EXPECT_EQ(refused([&] { s.create(Json(), Json(), Json()); }),
            "Use create_broker with an explicit simulation profile.");
  BrokerCreateOptions seeded;
  seeded.seed = seed(2);
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF, seeded); }),
            "Closed-bar replay does not accept recorded observation seed/provenance.");
  // Starts from valid recorded options, so max_bars is the one thing left to refuse. That limit
  // belongs to the closed-bar profile.
  BrokerCreateOptions capped = recorded();
  capped.max_bars = 5000;
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF, capped); }),
            "Recorded replay uses its explicit seed/observation limits; max_bars override is unsupported.");
  BrokerCreateOptions unseeded = recorded();
  // An empty object is not accepted in place of a list of bars.
  unseeded.seed = Json::object();
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF, unseeded); }),
            "Recorded seed must be a bounded closed-bar list.");
  BrokerCreateOptions ticks;
  ticks.profile = "ticks";
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF, ticks); }),
            "Unsupported durable broker simulation profile.");
  EXPECT_EQ(refused([&] {
              s.create_broker(SESSION, uuid(0), Json{{"code", 5}}, config_fields(), TF);
            }),
            "Broker strategy requires source at most 200000 bytes.");
  // The text is one byte over the limit. It gets the same message as source that is not text at
  // all.
  EXPECT_EQ(
      refused([&] { s.create_broker(SESSION, uuid(0), strategy(std::string(200001, ' ')), config_fields(), TF); }),
      "Broker strategy requires source at most 200000 bytes.");
  EXPECT_EQ(refused([&] { s.create_broker("nope", uuid(0), strategy(), config_fields(), TF); }),
            "Replay session and operation identifiers must be canonical UUIDs.");

  // A key that is neither a supported strategy field nor a declared input of the script is
  // refused. The accepted case further down uses a declared name instead.
  Json extra_key = strategy(INPUT_STRATEGY);
  extra_key["scriptId"] = "s1";
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), extra_key, config_fields(), TF); }),
            "Broker strategy includes unsupported configuration fields.");

  // The keys have to match exactly. A surplus key and an absent one get the same answer, so no
  // default is filled in for a field the caller forgot.
  Json unknown = config_fields();
  unknown["leverage"] = 2;
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), unknown, TF); }),
            "Broker configuration must match BacktestConfig exactly.");
  Json missing = config_fields();
  missing.erase("commission_pct");
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), strategy(), missing, TF); }),
            "Broker configuration must match BacktestConfig exactly.");
  // A value of the wrong kind is answered by the broker's own rule, not converted.
  EXPECT_EQ(refused([&] {
              s.create_broker(SESSION, uuid(0), strategy(), config_fields({{"pyramiding_max_entries", true}}), TF);
            }),
            "Broker pyramiding_max_entries must be integer1..20.");
  // All the refusals above happened before anything was written.
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM sessions"), 0);

  // A top-level key named after a declared input is accepted.
  Json input_key = strategy(INPUT_STRATEGY);
  input_key["level"] = 100.0;
  // This reuses the session and operation ids of the refused attempts, which shows that a refused
  // creation does not reserve them.
  EXPECT_EQ(s.create_broker(SESSION, uuid(0), input_key, config_fields(), TF)["revision"], 0);
  // A new operation id makes this a second creation and not a retry, so the existing session stays
  // as it is.
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(1), strategy(), config_fields(), TF); }),
            "Broker session already exists; it was not overwritten.");
}

Json context(const std::vector<Json>& candles) {
  Json env = Json::object();
  env["exchange"] = "ex";
  env["symbol"] = "BTC";
  env["market"] = nullptr;
  env["timeframeMs"] = TF;
  env["staleAfterMs"] = 10 * TF;
  // This is the text "null", while the market above is a real JSON null. The two are different
  // values and are not interchangeable.
  env["gaps"] = "null";
  env["candles"] = candles;
  return env;
}

TEST_F(BrokerStoreTest, ContextsMustBeResolvedBeforeCreation) {
  OxleBrokerReplayStore s(root());
  const std::string code =
      "script(name='c', kind=strategy, version=2)\n"
      "stream btc = ohlcv()\n"
      "bar:\n"
      "trade(when=btc.close > 100, enter=long)\n";
  Json referenced = strategy(code);
  // One unresolved reference is enough to refuse creation. The empty object used further down is
  // accepted, since it leaves nothing to resolve.
  referenced["streamContextRefs"] = Json{{"btc", "0123456789abcdef"}};
  EXPECT_EQ(refused([&] { s.create_broker(SESSION, uuid(0), referenced, config_fields(), TF); }),
            "Resolve context references before durable broker creation; stored contexts must be self-contained.");
  Json resolved = strategy(code);
  Json c0 = bar(0, 101.0);
  // A candle becomes available when it closes: bar 0 starts at 0 and is available at TF, bar 1 at
  // 2 * TF.
  c0["availableAt"] = TF;
  Json c1 = bar(1, 101.0);
  c1["availableAt"] = 2 * TF;
  resolved["streamCandles"] = Json{{"btc", context({c0, c1})}};
  resolved["streamContextRefs"] = Json::object();
  EXPECT_EQ(s.create_broker(SESSION, uuid(0), resolved, config_fields(), TF)["revision"], 0);
  // The argument after the session is the expected revision. Creation gave 0, so the two pushes
  // expect 0 and 1 and leave the session at 2.
  s.push(SESSION, 0, uuid(1), broker_store_rising(0), 0);
  EXPECT_EQ(s.push(SESSION, 1, uuid(2), broker_store_rising(1), 1)["revision"], 2);
  // The contexts come back from storage with the same digest, so a stored session carries its own
  // copy.
  EXPECT_EQ(digest(s.get(SESSION)["checkpoint"]["payload"]["strategy"]["streamCandles"]),
            digest(resolved["streamCandles"]));
}

TEST_F(BrokerStoreTest, NewSessionViews) {
  OxleBrokerReplayStore s(root());
  const Json receipt = s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  EXPECT_EQ(receipt["revision"], 0);
  EXPECT_EQ(receipt["sequence"], -1);
  // With no result yet, the receipt holds the digest of JSON null, so the field has the same
  // meaning before and after the first evaluation.
  EXPECT_EQ(receipt["resultSha256"], _sha(_json(Json())));
  EXPECT_FALSE(receipt.contains("appendEvaluation"));
  const Json closed = s.get(SESSION);
  EXPECT_EQ(closed["status"], "awaiting-two-bars");
  EXPECT_EQ(closed["trace"], Json::array());
  EXPECT_EQ(closed["finished"], false);
  EXPECT_TRUE(closed["result"].is_null());
  EXPECT_EQ(closed["adapter"], "closed_bar");
  EXPECT_EQ(closed["profile"], "oxle-broker-closed-replay-1");
  EXPECT_EQ(closed["executionConfiguration"],
            (Json{{"configuredExecutionModel", "next_open"}, {"marketExecution", "next_open"}}));
  EXPECT_EQ(closed["retainedRevisions"], Json::array({0}));

  // The second session reuses operation id uuid(0) without a conflict, so operation ids are scoped
  // to their session.
  const std::string other = uuid(2, '9');
  s.create_broker(other, uuid(0), strategy(), config_fields(), TF, recorded());
  const Json rec = s.get(other);
  EXPECT_EQ(rec["status"], "awaiting-first-observation");
  EXPECT_EQ(rec["adapter"], "recorded_observations");
  EXPECT_EQ(rec["profile"], "oxle-recorded-observation-broker-1");
  // A recorded session fills market orders at the next observation, although the configured model
  // still reads next_open. The view reports both so that the difference shows.
  EXPECT_EQ(rec["executionConfiguration"]["marketExecution"], "next-observation");
  EXPECT_EQ(rec["executionConfiguration"]["configuredExecutionModel"], "next_open");
}

TEST_F(BrokerStoreTest, ChangesRetriesAndFinish) {
  OxleBrokerReplayStore s(root());
  s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  s.push(SESSION, 0, uuid(1), broker_store_rising(0), 0);
  const Json second = s.push(SESSION, 1, uuid(2), broker_store_rising(1), 1);
  // The session is already at revision 2, yet this call expects 1 and succeeds. A known operation
  // id with equal parameters returns its stored receipt before the expected revision can be
  // refused.
  EXPECT_EQ(s.push(SESSION, 1, uuid(2), broker_store_rising(1), 1), second);
  // The expected revision is right here, so the refusal comes from the reused id alone.
  EXPECT_EQ(refused([&] { s.push(SESSION, 2, uuid(2), broker_store_rising(2), 2); }),
            "Operation ID was already used for different replay parameters.");
  const Json view = s.get(SESSION);
  EXPECT_EQ(view["status"], "ready");
  EXPECT_EQ(view["resultEncoding"], "oxle-runtime-json-1");
  // Hashing the encoded result from the view gives the receipt's digest, so a client can check
  // what it reads against what was committed.
  EXPECT_EQ(second["resultSha256"], _sha(_json(view["result"])));
  EXPECT_EQ(view["result"]["sequence"], 1);
  // The finish has sequence 2 but creates revision 3, because creation used revision 0 and the
  // first bar, with sequence 0, created revision 1.
  const Json done = s.finish(SESSION, 2, uuid(3), 2);
  EXPECT_EQ(done["revision"], 3);
  EXPECT_EQ(s.get(SESSION)["status"], "finished");
  EXPECT_EQ(s.get(SESSION)["finished"], true);
  // The session's own retry under a new operation id still commits a revision.
  EXPECT_EQ(s.finish(SESSION, 3, uuid(4), 2)["revision"], 4);
  // Revision 4 is current, so it is the finished session that refuses the bar and not the revision
  // check.
  EXPECT_EQ(refused([&] { s.push(SESSION, 4, uuid(5), broker_store_rising(2), 3); }),
            "Broker replay is finished; create a new session.");
}

TEST_F(BrokerStoreTest, RecordedSessionThroughTheStore) {
  OxleBrokerReplayStore s(root());
  s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF, recorded());
  // The refused finish leaves uuid(1) and revision 0 free, and the push below uses both.
  EXPECT_EQ(refused([&] { s.finish(SESSION, 0, uuid(1), 0); }), "Need a recorded observation before evaluation.");
  s.push(SESSION, 0, uuid(1), print("a", BROKER_STORE_B2 + 10, BROKER_STORE_B2 + 20, 101.0, false), 0);
  s.push(SESSION, 1, uuid(2), print("b", BROKER_STORE_B2 + 30, BROKER_STORE_B2 + 40, 102.0, false), 1);
  const Json view = s.get(SESSION);
  EXPECT_EQ(view["status"], "ready");
  // Observations are counted apart from the seed: two pushes give two entries, whatever the seed
  // holds.
  EXPECT_EQ(view["checkpoint"]["payload"]["observations"].size(), 2u);
  EXPECT_EQ(s.finish(SESSION, 2, uuid(3), 2)["sequence"], 2);
  EXPECT_EQ(s.get(SESSION)["status"], "finished");
}

TEST_F(BrokerStoreTest, ContextUpdatesAreRefusedAndWriteNothing) {
  OxleBrokerReplayStore s(root());
  s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  EXPECT_EQ(refused([&] { s.update_contexts(SESSION, 0, uuid(1), Json::object(), 0); }),
            "Broker replay contexts are frozen; begin a new explicitly configured session.");
  // The single checkpoint and the single operation come from creation, so the refused update
  // recorded neither a state nor its operation id.
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM checkpoints"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), 1);
  EXPECT_EQ(s.get(SESSION)["revision"], 0);
}

TEST_F(BrokerStoreTest, RecoveryContinuesFromTheRetainedState) {
  OxleBrokerReplayStore s(root());
  s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  s.push(SESSION, 0, uuid(1), broker_store_rising(0), 0);
  s.push(SESSION, 1, uuid(2), broker_store_rising(1), 1);
  const Json third = s.push(SESSION, 2, uuid(3), broker_store_rising(2), 2);
  // Recovery moves forward: asked at revision 3 to return to the state of revision 2, it commits
  // that state as revision 4. The replay sequence goes back to 1, and the third bar is no longer
  // part of the session.
  const Json recovered = s.recover(SESSION, 3, uuid(4), 2);
  EXPECT_EQ(recovered["revision"], 4);
  EXPECT_EQ(recovered["sequence"], 1);
  EXPECT_EQ(s.get(SESSION)["checkpoint"]["payload"]["rows"].size(), 2u);
  // The bar accepted after the recovered revision is accepted again.
  const Json again = s.push(SESSION, 4, uuid(5), broker_store_rising(2), 2);
  EXPECT_EQ(again["revision"], 5);
  // The result digest depends on the replayed bars and not on the revision, so revision 5 matches
  // the earlier revision 3.
  EXPECT_EQ(again["resultSha256"], third["resultSha256"]);
}

TEST_F(BrokerStoreTest, StoredDocumentRefusals) {
  {
    // The inner scope ends this store before the tables are edited, and a new one reads the
    // result.
    OxleBrokerReplayStore s(root());
    s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  }
  SQLite::Database d(db().string(), SQLite::OPEN_READONLY);
  // Keeps the original text, so each case below starts from the valid document and not from the
  // previous damage.
  const std::string document = d.execAndGet("SELECT document FROM sessions").getString();
  auto store_document = [&](const std::string& text, const std::string& sha) {
    // There is one session in this database, so the update needs no condition. The digest is a
    // separate argument so that a case can pass a matching or a stale one.
    exec_sql(db(), "UPDATE sessions SET document = '" + sql_body(text) + "', sha = '" + sha + "'");
  };
  OxleBrokerReplayStore s(root());

  Json doc = parse_json(document);
  doc["adapter"] = "visual";
  std::string text = _json(doc);
  // The digest matches the edited text, so the checksum passes and the adapter name is what gets
  // refused.
  store_document(text, _sha(text));
  // Handlers are tried in order, so the recovery error is listed before OxleError to tell the two
  // apart. An unknown adapter is not damage that a recovery could repair.
  try {
    s.get(SESSION);
    ADD_FAILURE() << "an unknown adapter was decoded";
  } catch (const ReplayRecoveryRequired&) {
    ADD_FAILURE() << "an unknown adapter is a plain refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Unsupported durable broker adapter.");
  }

  // Changed text under the old digest: refused before it is parsed.
  store_document("not json", _sha(document));
  // The inner handler puts a prefix on the message of a recovery error, so the comparison checks
  // the type as well as the text.
  EXPECT_EQ(refused([&] {
              try {
                s.get(SESSION);
              } catch (const ReplayRecoveryRequired& e) {
                throw oxle::OxleError("recovery: " + e.message());
              }
            }),
            "recovery: Broker checkpoint checksum failed; explicit recovery is required.");

  doc = parse_json(document);
  // The text is valid JSON with a matching digest, but an array cannot serve as a checkpoint
  // object.
  doc["checkpoint"] = Json::array();
  text = _json(doc);
  store_document(text, _sha(text));
  EXPECT_EQ(refused([&] { s.get(SESSION); }), "Malformed durable broker checkpoint; originals preserved.");
}

TEST_F(BrokerStoreTest, OversizedStoredHistoryIsRefusedBeforeAnyRun) {
  CountingBacktest fake;
  {
    OxleBrokerReplayStore s(root(), fake.fn());
    s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
    BrokerCreateOptions rec = recorded();
    s.create_broker(uuid(2, '9'), uuid(0), strategy(), config_fields(), TF, rec);
  }
  SQLite::Database d(db().string(), SQLite::OPEN_READONLY);
  const std::string closed_doc = d.execAndGet("SELECT document FROM sessions WHERE id = '" + SESSION + "'").getString();
  const std::string rec_doc =
      d.execAndGet("SELECT document FROM sessions WHERE id = '" + uuid(2, '9') + "'").getString();
  // Taken after both sessions were created, so that any later increase can only come from reading
  // them.
  const int runs_before = *fake.runs;

  Json doc = parse_json(closed_doc);
  Json rows = Json::array();
  // One bar more than the 100000 that a session may be configured to hold.
  for (std::int64_t i = 0; i < 100001; ++i) rows.push_back(bar(i, 100.0));
  doc["checkpoint"]["payload"]["rows"] = std::move(rows);
  // The digest of the document is renewed but that of the inner checkpoint is not. The answer is
  // still the history bound, so size is tested before the costlier checks on the content.
  std::string text = _json(doc);
  exec_sql(db(), "UPDATE sessions SET document = '" + sql_body(text) + "', sha = '" + _sha(text) + "' WHERE id = '" +
                     SESSION + "'");
  doc = parse_json(rec_doc);
  Json prints = Json::array();
  // Each observation has its own id, so the refusal cannot be about duplicates.
  for (int i = 0; i < 20001; ++i) prints.push_back(print("p" + std::to_string(i), BROKER_STORE_B2, BROKER_STORE_B2, 100.0, false));
  doc["checkpoint"]["payload"]["observations"] = std::move(prints);
  text = _json(doc);
  exec_sql(db(), "UPDATE sessions SET document = '" + sql_body(text) + "', sha = '" + _sha(text) + "' WHERE id = '" +
                     uuid(2, '9') + "'");

  OxleBrokerReplayStore s(root(), fake.fn());
  EXPECT_EQ(refused([&] { s.get(SESSION); }), "Broker checkpoint history bound exceeded.");
  EXPECT_EQ(refused([&] { s.get(uuid(2, '9')); }), "Recorded checkpoint history/observation bound exceeded.");
  // Rebuilding a session means running the backtest over its history. An unchanged count shows
  // that an oversized history is turned away before that work begins.
  EXPECT_EQ(*fake.runs, runs_before);
}

TEST_F(BrokerStoreTest, OnlyTheAllowlistedSessionsAreStored) {
  // A family store asked to store a visual engine refuses it.
  struct Probe : OxleBrokerReplayStore {
    using OxleBrokerReplayStore::OxleBrokerReplayStore;
    // Exposes the store's internal encoding step, since none of the store calls used here takes a
    // session object from outside.
    std::string document_of(const ReplaySession& session) const { return _document(session); }
  };
  Probe s(root());
  const OxleVisualReplay visual(SCRIPT, TF);
  EXPECT_EQ(refused([&] { s.document_of(visual); }),
            "Durable broker store only accepts its fixed simulation profiles.");
  // The same path accepts a closed-bar session, so the refusal above depends on the kind of
  // session.
  const OxleBrokerReplay closed(strategy(), config(), TF);
  EXPECT_EQ(parse_json(s.document_of(closed))["adapter"], "closed_bar");
}

TEST_F(BrokerStoreTest, BackupAndRestoreOfABrokerRoot) {
  OxleBrokerReplayStore s(root());
  s.create_broker(SESSION, uuid(0), strategy(), config_fields(), TF);
  s.push(SESSION, 0, uuid(1), broker_store_rising(0), 0);
  s.push(SESSION, 1, uuid(2), broker_store_rising(1), 1);
  s.create_broker(uuid(2, '9'), uuid(0), strategy(), config_fields(), TF, recorded());
  s.push(uuid(2, '9'), 0, uuid(1), print("a", BROKER_STORE_B2 + 10, BROKER_STORE_B2 + 20, 101.0, false), 0);
  const Json b = s.backup();
  // Committed after the backup, so the restore has to discard it: the session reads as revision 2
  // below and not 3.
  s.push(SESSION, 2, uuid(3), broker_store_rising(2), 2);
  const Json r = OxleBrokerReplayStore::restore_database(root(), b["backupId"], b["sha256"]);
  EXPECT_EQ(r["restored"], true);
  OxleBrokerReplayStore again(root());
  EXPECT_EQ(again.get(SESSION)["revision"], 2);
  EXPECT_EQ(again.get(uuid(2, '9'))["status"], "ready");

  // A backup holding a broker document whose adapter is not allowed is refused
  // and the current database stays.
  const Json bad = again.backup();
  const fs::path file = root() / "backups" / (bad["backupId"].get<std::string>() + ".sqlite3");
  SQLite::Database d(file.string(), SQLite::OPEN_READONLY);
  Json doc = parse_json(d.execAndGet("SELECT document FROM sessions WHERE id = '" + SESSION + "'").getString());
  doc["adapter"] = "order_events";
  const std::string text = _json(doc);
  // The document digest is renewed here and the digest of the whole file is computed for the
  // restore call. Both match, so the refusal has to come from reading the stored adapter.
  exec_sql(file, "UPDATE sessions SET document = '" + sql_body(text) + "', sha = '" + _sha(text) + "' WHERE id = '" +
                     SESSION + "'");
  // Comparing the bytes of the file proves more than reading a session would: the refused restore
  // has not replaced or rewritten the current database.
  const std::string before = file_bytes(db());
  EXPECT_EQ(refused([&] { OxleBrokerReplayStore::restore_database(root(), bad["backupId"], sha256_file_hex(file)); }),
            "Unsupported durable broker adapter.");
  EXPECT_EQ(file_bytes(db()), before);
}

}  // namespace
}  // namespace vexlo::replay

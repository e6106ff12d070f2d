/*
 * Follows service sessions from opening to closing: receipts, the session limit, expiry, access by
 * capability or owner, revision reads, durable audits and the clean-up on close. Tests work on a
 * fixture with a clock they move by hand, so deadlines are reached by adding seconds, without
 * waiting. Refusals are compared by message, and by code where one matters. Tests that read
 * revisions or write through the database directly hold the service lock while they do so.
 */
#include <unistd.h>

#include <string>

#include "service_fixture.h"

namespace vexlo::agent::testing {
namespace {

// Serves as the script id wherever a revision is stored, so in the test with two owners only the
// workspace differs.
constexpr const char* SCRIPT = "0123456789abcdef0123456789abcdef";

// Returns the message of the ActionError thrown by the body, or an empty string when nothing is
// thrown. Other exception types pass through and fail the test. The code is written only on a
// throw, so a value set beforehand shows whether it was touched.
template <typename Body>
std::string action_error(Body body, std::optional<std::string>* code = nullptr) {
  try {
    body();
  } catch (const ActionError& e) {
    if (code != nullptr) *code = e.code();
    return e.what();
  }
  return "";
}

TEST_F(ServiceTest, SessionReceiptAndCapabilityShape) {
  const Json receipt = open();
  // The id is a UUID in hex without hyphens, which puts the version digit at index 12.
  EXPECT_EQ(sid(receipt).size(), 32u);
  EXPECT_EQ(sid(receipt)[12], '4');  // version 4
  // In URL-safe Base64 without padding, 43 characters are what 32 bytes need: 256 bits at six bits
  // each, rounded up.
  EXPECT_EQ(cap(receipt).size(), 43u);
  EXPECT_EQ(cap(receipt).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(receipt["expiresIn"], 3600);
  EXPECT_EQ(receipt["provider"], "mock");
  EXPECT_EQ(receipt["realProvidersEnabled"], false);
  // Only the digest of the capability's canonical JSON is held.
  const Session& s = record(receipt);
  EXPECT_EQ(s.token, digest(Json(cap(receipt))));
  EXPECT_EQ(s.workspace, workspace_key("owner", "research"));
  // The receipt gives a duration, while the record holds the absolute deadline on the test clock.
  EXPECT_EQ(s.expires, clock->now + 3600);
  EXPECT_EQ(audit_count("session.created"), 1u);
  SQLite::Statement q(service->db().connection(), "SELECT detail FROM audit WHERE event = 'session.created'");
  ASSERT_TRUE(q.executeStep());
  // The audit detail names the workspace alone; neither the owner nor the capability is written
  // there.
  EXPECT_EQ(q.getColumn(0).getString(), R"({"workspace":"research"})");
}

TEST_F(ServiceTest, SixteenLiveSessionsAndTheSeventeenthRefused) {
  std::vector<Json> receipts;
  for (int i = 0; i < 16; ++i) receipts.push_back(open());
  EXPECT_EQ(action_error([&] { open(); }), "Session limit reached; close a session");
  // A second before their deadline the sessions are live: still refused.
  clock->now += 3599;
  EXPECT_EQ(action_error([&] { open(); }), "Session limit reached; close a session");
  // Closing one live session frees its place at once, with no need for the clock to move.
  service->close_session(sid(receipts[3]), "owner");
  EXPECT_NO_THROW(open());
}

TEST_F(ServiceTest, ExpiredSessionsMakeRoomWhenTheLimitIsReached) {
  std::vector<std::string> provider_stopped;
  service->set_provider_close_hook([&](const std::string& id) { provider_stopped.push_back(id); });
  // These ten run out 3600 seconds after the start. The six opened 1800 seconds later last until
  // 5400, and the clock then stands at 3601, between the two deadlines.
  for (int i = 0; i < 10; ++i) open("owner-a");
  clock->now += 1800;
  std::vector<Json> live;
  for (int i = 0; i < 6; ++i) live.push_back(open("owner-b"));
  clock->now += 1801;  // the first ten are past their deadline, the last six are not
  const Json admitted = open("owner-c");
  EXPECT_EQ(provider_stopped.size(), 10u);
  // Sixteen were held; the ten expired ones are closed and the new one joins the six live ones,
  // which makes seven.
  EXPECT_EQ(service->sessions.size(), 7u);
  EXPECT_EQ(audit_count("session.closed"), 10u);
  for (const Json& r : live) EXPECT_TRUE(service->sessions.contains(sid(r)));
  EXPECT_TRUE(service->sessions.contains(sid(admitted)));
  // A provider side that closes the session itself is not closed twice.
  for (int i = 0; i < 9; ++i) open("owner-d");
  clock->now += 3601;
  // The hook calls back into the service while a session is being closed. It looks up the owner by
  // id, so the session must still be held when the hook runs.
  service->set_provider_close_hook([&](const std::string& id) {
    service->close_session(id, service->sessions.at(id).owner);
  });
  EXPECT_NO_THROW(open());
  EXPECT_EQ(service->sessions.size(), 1u);
}

TEST_F(ServiceTest, WorkspaceNamesOfOneTo128Characters) {
  EXPECT_NO_THROW(open("owner", std::string(128, 'w')));
  // Each é takes two bytes, so this name has 256 bytes but 128 characters; the limit counts
  // characters.
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "\xc3\xa9";
  EXPECT_NO_THROW(open("owner", accented));
  EXPECT_EQ(action_error([&] { open("owner", std::string(129, 'w')); }), "Invalid workspace");
  EXPECT_EQ(action_error([&] { open("owner", ""); }), "Invalid workspace");
  // A workspace that is not a string gets the same refusal as one of the wrong length.
  EXPECT_EQ(action_error([&] { service->session("owner", Json(5)); }), "Invalid workspace");
}

TEST_F(ServiceTest, AccessNeedsTheSessionsOwnCapabilityOrOwner) {
  // Both sessions have the same owner, so refusing the second one's capability shows that a
  // capability opens its own session only.
  const Json a = open("owner");
  const Json b = open("owner");
  // Comparing addresses shows that the held record itself is returned, not a copy.
  EXPECT_EQ(&service->require(sid(a), std::nullopt, cap(a)), &record(a));
  EXPECT_EQ(&service->require(sid(a), std::string("owner"), std::nullopt), &record(a));
  // Starts with a value so that an empty code afterwards proves the denial carried none.
  std::optional<std::string> code = "unset";
  EXPECT_EQ(action_error([&] { service->require(sid(a), std::nullopt, cap(b)); }, &code), "Session access denied");
  EXPECT_FALSE(code.has_value());
  EXPECT_EQ(action_error([&] { service->require(sid(a), std::string("intruder"), std::nullopt); }),
            "Session access denied");
  EXPECT_EQ(action_error([&] { service->require("f00", std::nullopt, cap(a)); }, &code),
            "Session expired or unavailable");
  EXPECT_EQ(code, "session_unavailable");
}

TEST_F(ServiceTest, AnExpiredSessionIsClosableByItsOwnerOnly) {
  const Json a = open("owner");
  // Exactly at the deadline the session already counts as expired; one second earlier, at 3599, it
  // is still live.
  clock->now += 3600;
  std::optional<std::string> code;
  EXPECT_EQ(action_error([&] { service->require(sid(a), std::nullopt, cap(a)); }, &code),
            "Session expired or unavailable");
  EXPECT_EQ(code, "session_unavailable");
  EXPECT_EQ(action_error([&] { service->require(sid(a), std::string("owner"), std::nullopt); }),
            "Session expired or unavailable");
  // Ownership is checked for an expired session too, and the refused attempt leaves it in place
  // for its owner.
  EXPECT_EQ(action_error([&] { service->close_session(sid(a), "intruder"); }), "Session access denied");
  service->close_session(sid(a), "owner");
  EXPECT_FALSE(service->sessions.contains(sid(a)));
  EXPECT_EQ(action_error([&] { service->close_session(sid(a), "owner"); }), "Session expired or unavailable");
}

TEST_F(ServiceTest, TwoOwnersWithOneWorkspaceNameShareNothing) {
  const Json a = open("alice", "main");
  const Json b = open("bob", "main");
  EXPECT_NE(record(a).workspace, record(b).workspace);
  insert_revision(record(a).workspace, SCRIPT, 1, "plot(close)");
  std::lock_guard guard(service->lock());
  EXPECT_EQ(service->read(record(a).workspace, SCRIPT, std::nullopt)["code"], "plot(close)");
  EXPECT_EQ(action_error([&] { service->read(record(b).workspace, SCRIPT, std::nullopt); }),
            "Script revision unavailable");
}

TEST_F(ServiceTest, ReadGivesTheLatestOrTheNamedRevisionWithItsNewestRunBindings) {
  const std::string ws = workspace_key("owner", "research");
  insert_revision(ws, SCRIPT, 1, "one");
  insert_revision(ws, SCRIPT, 2, "two");
  std::lock_guard guard(service->lock());
  EXPECT_EQ(service->read(ws, SCRIPT, std::nullopt)["revision"], 2);
  // Revision 0 means the latest, the same as giving none.
  EXPECT_EQ(service->read(ws, SCRIPT, 0)["code"], "two");
  const Json first = service->read(ws, SCRIPT, 1);
  EXPECT_EQ(first["code"], "one");
  EXPECT_EQ(first["sha256"], sha256_hex("one"));
  EXPECT_FALSE(first.contains("conversionReceipt"));
  EXPECT_EQ(action_error([&] { service->read(ws, SCRIPT, 3); }), "Script revision unavailable");

  SQLite::Database& db = service->db().connection();
  db.exec("INSERT INTO revision_conversions VALUES ('" + ws + "', '" + SCRIPT + "', 1, '{\"source\":\"pine\"}')");
  // Of 25 runs the reply holds the newest 20, from n = 24 down to n = 5, while the total still
  // counts all 25.
  for (int i = 0; i < 25; ++i) {
    SQLite::Statement q(db, "INSERT INTO revision_conversion_runs VALUES (?, ?, ?, 1, ?)");
    q.bind(1, ws);
    q.bind(2, "job" + std::to_string(i));
    q.bind(3, SCRIPT);
    q.bind(4, encoded(Json{{"n", i}}));
    q.exec();
  }
  const Json converted = service->read(ws, SCRIPT, 1);
  EXPECT_EQ(converted["conversionReceipt"], Json({{"source", "pine"}}));
  ASSERT_EQ(converted["conversionRunReceipts"].size(), 20u);
  EXPECT_EQ(converted["conversionRunReceipts"][0]["n"], 24);
  EXPECT_EQ(converted["conversionRunReceipts"][19]["n"], 5);
  EXPECT_EQ(converted["conversionRunTotal"], 25);
  // Conversion data belongs to the single revision it was stored for; revision 2 of the same
  // script shows none.
  EXPECT_FALSE(service->read(ws, SCRIPT, 2).contains("conversionRunTotal"));
}

TEST_F(ServiceTest, RowsWrittenBeforeAnAuditAreDurableWithIt) {
  const Json a = open();
  std::lock_guard guard(service->lock());
  // A second connection sees committed rows only, so its count tells whether the write has become
  // durable.
  const auto rows_seen_elsewhere = [&] {
    SQLite::Database other(database_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(other, "SELECT COUNT(*) FROM charts");
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  service->db().begin_write();
  service->db().connection().exec("INSERT INTO charts VALUES ('w', 't', 1)");
  EXPECT_EQ(rows_seen_elsewhere(), 0);  // not yet committed
  // The audit commits the transaction already open, so the chart row and its audit entry become
  // durable together.
  service->audit(sid(a), "chart.applied", Json{{"id", "e"}, {"target", "t"}});
  EXPECT_EQ(rows_seen_elsewhere(), 1);
  EXPECT_FALSE(service->db().in_transaction());
  SQLite::Database other(database_path().string(), SQLite::OPEN_READONLY);
  SQLite::Statement mode(other, "PRAGMA journal_mode");
  mode.executeStep();
  EXPECT_EQ(mode.getColumn(0).getString(), "wal");
}

TEST_F(ServiceTest, ClosingASessionDeniesItsPermissionsAndCancelsItsWork) {
  const Json a = open();
  const Json other = open("owner", "other");
  const Json asked = service->invoke(sid(a), cap(a), "vexlo_v1_script_create",
                                     Json{{"name", "n"}, {"code", "x"}, {"operationId", "op-1"}});
  // The request id used below exists only when the call is waiting for permission, so the test
  // stops here otherwise.
  ASSERT_EQ(asked["status"], "permission_required");
  service->jobs["j1"] = job_of(sid(a));
  service->jobs["j2"] = job_of(sid(other));
  service->effects["e1"] = effect_of("e1", sid(a), "chart");
  service->close_session(sid(a), "owner");
  EXPECT_EQ(service->find_permission(asked["requestId"]), nullptr);
  EXPECT_FALSE(service->effects.contains("e1"));
  // The job stays in the map with its cancel flag raised, and the other session's job is left
  // alone.
  EXPECT_TRUE(service->jobs.at("j1").cancel->load());
  EXPECT_FALSE(service->jobs.at("j2").cancel->load());
  ASSERT_EQ(workflows->cancellations.size(), 1u);
  EXPECT_EQ(workflows->cancellations[0].second, "Connection closed before permission was decided.");
}

TEST_F(ServiceTest, CloseStopsThePoolAndTheDatabase) {
  // Atomic because a pool thread raises it while the test thread reads it.
  std::atomic<int> ran{0};
  ASSERT_TRUE(service->pool().submit([&] { ++ran; }));
  service->close();
  EXPECT_FALSE(service->pool().submit([&] { ++ran; }));
  EXPECT_THROW(service->db().connection(), RuntimeFailure);
  // The first task may or may not have run before the close; the second was refused, so the count
  // cannot pass one.
  EXPECT_LE(ran.load(), 1);
}

}  // namespace
}  // namespace vexlo::agent::testing

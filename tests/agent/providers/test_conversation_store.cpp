// The conversation store on a real agent database: delivery receipts and their
// refusals, staging, titles, deletion with its receipt, the streaming buffer
// and turn endings, provisional threads, and what survives a reopen.
#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>

#include "../service_fixture.h"
#include "agent/errors.h"
#include "agent/providers/conversation_store.h"

namespace vexlo::agent {
namespace {

using testing::ServiceTest;

const std::string WS = std::string(64, 'a');
const std::string OTHER_WS = std::string(64, 'b');
const std::string R1 = std::string(32, '1');
const std::string R2 = std::string(32, '2');

class ConversationStoreTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    store = std::make_unique<ConversationStore>(*service);
  }
  void TearDown() override {
    store.reset();
    ServiceTest::TearDown();
  }
  void reopen() {
    store.reset();
    service.reset();
    open_service();
    store = std::make_unique<ConversationStore>(*service);
  }
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const ActionError& e) {
      return e.what();
    }
    return "";
  }
  Json messages(const std::string& id) { return store->history(WS, id)["messages"]; }
  std::int64_t count(const std::string& sql) {
    SQLite::Statement q(service->db().connection(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  std::unique_ptr<ConversationStore> store;
};

TEST_F(ConversationStoreTest, ReceiptsMakeADeliveryHappenOnce) {
  const std::string id = store->current(WS)["id"];
  EXPECT_EQ(store->provider(id), "codex");
  EXPECT_EQ(store->receipt(WS, R1, id), Json({{"status", "unknown"}}));

  // First reservation: both rows "submitting", the title from the trimmed text.
  const std::string text = "   " + std::string(100, 'x') + "  ";
  EXPECT_FALSE(store->reserve(id, R1, "fp1", text));
  EXPECT_EQ(store->record(WS, id)["title"], std::string(80, 'x'));
  EXPECT_EQ(store->receipt(WS, R1, id), Json({{"status", "uncertain"}}));
  EXPECT_TRUE(store->history(WS, id)["deliveryUncertain"]);

  // While it is uncertain: the same id and any new id are refused.
  EXPECT_EQ(refusal([&] { store->reserve(id, R1, "fp1", text); }),
            "Previous delivery is uncertain. Inspect this conversation before starting a new chat; it will not be "
            "resent automatically.");
  EXPECT_EQ(refusal([&] { store->reserve(id, R2, "fp2", "other"); }),
            "Previous delivery is uncertain. Inspect this conversation before starting a new chat.");
  EXPECT_EQ(refusal([&] { store->reserve(id, R1, "another", text); }), DIFFERENT_MESSAGE);

  // Proven not sent: reserved again with its result cleared.
  store->not_sent(id, R1);
  EXPECT_EQ(store->receipt(WS, R1, id), Json({{"status", "failed"}, {"error", NOT_SENT_RECEIPT}}));
  EXPECT_EQ(messages(id)[0]["status"], "not_sent");
  EXPECT_FALSE(store->reserve(id, R1, "fp1", text));
  EXPECT_EQ(messages(id)[0]["status"], "submitting");

  // Accepted: a retry answers the stored result and writes nothing.
  store->accepted(id, R1, Json{{"turnId", "t1"}, {"state", "running"}});
  // Stored as canonical text, so read back with sorted keys.
  EXPECT_EQ(store->receipt(WS, R1, id)["result"], Json({{"state", "running"}, {"turnId", "t1"}}));
  const std::int64_t changes = count("SELECT total_changes()");
  EXPECT_EQ(store->reserve(id, R1, "fp1", text), Json({{"state", "running"}, {"turnId", "t1"}}));
  EXPECT_EQ(count("SELECT total_changes()"), changes);
  EXPECT_FALSE(store->history(WS, id)["deliveryUncertain"]);
  // A later reservation leaves the title.
  EXPECT_FALSE(store->reserve(id, R2, "fp2", "second message"));
  EXPECT_EQ(store->record(WS, id)["title"], std::string(80, 'x'));

  // Another workspace sees none of it.
  EXPECT_EQ(refusal([&] { store->receipt(OTHER_WS, R1, id); }), CONVERSATION_UNAVAILABLE);
  EXPECT_EQ(refusal([&] { store->history(OTHER_WS, id); }), CONVERSATION_UNAVAILABLE);
}

TEST_F(ConversationStoreTest, StagingAndTheMessageBound) {
  const std::string id = store->current(WS)["id"];
  store->stage(id, R1, "staged text");
  EXPECT_EQ(store->record(WS, id)["title"], NEW_CONVERSATION_TITLE);  // staging sets no title
  EXPECT_EQ(store->receipt(WS, R1, id)["status"], "unknown");         // and no receipt
  store->stage(id, R1, "staged text");                                 // unchanged: nothing
  EXPECT_EQ(refusal([&] { store->stage(id, R1, "changed"); }), DIFFERENT_MESSAGE);
  EXPECT_EQ(refusal([&] { store->reserve(id, R1, "fp", "changed"); }), DIFFERENT_MESSAGE);
  for (int i = 1; i < 512; ++i) store->message(id, "t:" + std::to_string(i), "assistant", "line", "complete");
  // At 512 messages the staged text may still be reserved; a new id may not.
  EXPECT_EQ(refusal([&] { store->reserve(id, R2, "fp2", "new"); }), HISTORY_FULL);
  EXPECT_EQ(refusal([&] { store->stage(id, R2, "new"); }), HISTORY_FULL);
  EXPECT_FALSE(store->reserve(id, R1, "fp", "staged text"));
  EXPECT_EQ(store->record(WS, id)["title"], "staged text");
}

TEST_F(ConversationStoreTest, CurrentSelectAndDelete) {
  const Json first = store->current(WS);
  EXPECT_EQ(first["title"], NEW_CONVERSATION_TITLE);
  EXPECT_EQ(store->current(WS)["id"], first["id"]);
  const Json claude = store->new_conversation(WS, "claude");
  EXPECT_EQ(store->current(WS)["id"], claude["id"]);
  EXPECT_EQ(refusal([&] { store->new_conversation(WS, "other"); }), "Unsupported provider");
  EXPECT_EQ(store->select(WS, first["id"])["id"], first["id"]);
  EXPECT_EQ(refusal([&] { store->select(OTHER_WS, first["id"]); }), CONVERSATION_UNAVAILABLE);
  EXPECT_EQ(store->listing(WS).size(), 2u);
  EXPECT_TRUE(store->listing(OTHER_WS).empty());

  // Deleting with a replacement: same provider, current, recorded in the receipt.
  const std::string cid = claude["id"];
  store->reserve(cid, R1, "fp", "hello");
  store->set_model(cid, Json{{"model", "m"}, {"effort", "high"}});
  const Json replacement = store->delete_conversation(WS, cid, true);
  EXPECT_EQ(store->provider(replacement["id"]), "claude");
  EXPECT_EQ(store->current(WS)["id"], replacement["id"]);
  EXPECT_EQ(store->deletion_receipt(WS, cid), Json({{"replacement", replacement["id"]}}));
  EXPECT_EQ(refusal([&] { store->delete_conversation(WS, cid); }), CONVERSATION_UNAVAILABLE);
  EXPECT_EQ(store->deletion_receipt(WS, cid), Json({{"replacement", replacement["id"]}}));
  EXPECT_FALSE(store->deletion_receipt(OTHER_WS, cid));
  for (const char* table : {"agent_messages", "agent_message_receipts", "agent_conversation_models",
                            "agent_conversation_providers", "agent_conversation_runtime"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE conversation = '" + cid + "'"), 0) << table;
  }
  // Deleting the current one without replacement: none until the next `current`.
  const std::string rid = replacement["id"];
  EXPECT_TRUE(store->delete_conversation(WS, rid).is_null());
  EXPECT_EQ(store->deletion_receipt(WS, rid), Json({{"replacement", nullptr}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_current_conversation"), 0);
  const Json fresh = store->current(WS);
  EXPECT_EQ(store->provider(fresh["id"]), "codex");
  // A message for a deleted conversation is ignored.
  store->message(cid, "late", "assistant", "text", "complete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_messages WHERE conversation = '" + cid + "'"), 0);
}

TEST_F(ConversationStoreTest, TheStreamingBufferAndTurnEndings) {
  const std::string id = store->current(WS)["id"];
  ConversationSessionView session;
  session.turn_id = "t1";
  const auto stored_text = [&](const std::string& key) {
    SQLite::Statement q(service->db().connection(), "SELECT text, status FROM agent_messages WHERE id = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() + "|" + q.getColumn(1).getString() : std::string();
  };
  store->event(id, session, Json{{"kind", "delta"}, {"itemId", "a"}, {"text", "Hel"}});
  EXPECT_EQ(stored_text("t1:a"), "Hel|streaming");  // a new entry is written at once
  clock->now += 0.1;
  store->event(id, session, Json{{"kind", "delta"}, {"itemId", "a"}, {"text", "lo"}});
  EXPECT_EQ(stored_text("t1:a"), "Hel|streaming");  // within 0.25 s: only the buffer
  EXPECT_EQ(messages(id)[0]["text"], "Hello");       // which history serves
  clock->now += 0.2;
  store->event(id, session, Json{{"kind", "delta"}, {"itemId", "a"}, {"text", "!"}, {"phase", "commentary"}});
  EXPECT_EQ(stored_text("t1:a"), "Hello!|streaming");
  EXPECT_EQ(messages(id)[0]["phase"], "commentary");
  // A completed item, then the turn's end: stored with the turn's status.
  store->event(id, session, Json{{"kind", "message"}, {"itemId", "b"}, {"text", "Done"}, {"phase", "final_answer"}});
  EXPECT_EQ(stored_text("t1:b"), "Done|complete");
  store->event(id, session, Json{{"kind", "turn"}, {"turnId", "t1"}, {"status", "inProgress"}});
  EXPECT_EQ(stored_text("t1:b"), "Done|complete");
  store->event(id, session, Json{{"kind", "turn"}, {"turnId", "t1"}, {"status", "completed"}});
  EXPECT_EQ(stored_text("t1:b"), "Done|completed");
  EXPECT_EQ(stored_text("t1:a"), "Hello!|completed");

  // A failed turn with an HTTP status: its error line and every buffered item "failed".
  session.turn_id = "t2";
  store->event(id, session, Json{{"kind", "delta"}, {"text", "partial"}});
  store->event(id, session,
               Json{{"kind", "turn"},
                    {"turnId", "t2"},
                    {"status", "failed"},
                    {"error", {{"code", "rate_limited"}, {"httpStatus", 429}, {"message", "Too many requests"}}}});
  EXPECT_EQ(stored_text("t2:error"), "Too many requests (HTTP 429)|failed");
  EXPECT_EQ(stored_text("t2:message"), "partial|failed");

  // Questions and answers are transcript lines.
  store->event(id, session,
               Json{{"kind", "question"}, {"id", "q1"}, {"questions", {{{"question", "One?"}}, {{"question", "Two?"}}}}});
  store->event(id, session, Json{{"kind", "question_resolved"}, {"id", "q1"}, {"status", "answered"},
                                 {"answers", {{"a", "yes"}, {"b", "no"}}}});
  store->event(id, session, Json{{"kind", "question_resolved"}, {"id", "q2"}, {"status", "skipped"}});
  store->event(id, session, Json{{"kind", "question_resolved"}, {"id", "q3"}, {"status", "cancelled"}});
  EXPECT_EQ(stored_text("question:q1"), "One?\n\nTwo?|complete");
  EXPECT_EQ(stored_text("answer:q1"), "yes\nno|complete");
  EXPECT_EQ(stored_text("answer:q2"), "Question skipped.|complete");
  EXPECT_EQ(stored_text("answer:q3"), "");

  // A connection that closes mid-item leaves it "interrupted".
  session.turn_id = "t3";
  store->event(id, session, Json{{"kind", "delta"}, {"itemId", "c"}, {"text", "cut"}});
  store->event(id, session, Json{{"kind", "closed"}, {"reason", "gone"}});
  EXPECT_EQ(stored_text("t3:c"), "cut|interrupted");
}

TEST_F(ConversationStoreTest, ProvisionalThreads) {
  const std::string id = store->current(WS)["id"];
  ConversationSessionView fresh;
  fresh.thread_id = "th1";
  fresh.model_choice = Json{{"model", "m1"}, {"effort", "low"}};
  store->event(id, fresh, Json{{"kind", "ready"}});
  EXPECT_EQ(store->model_choice(id), Json({{"model", "m1"}, {"effort", "low"}}));
  EXPECT_EQ(store->record(WS, id)["threadId"], "th1");
  // Another thread is refused; nothing delivered yet, so the next launch starts afresh.
  ConversationSessionView other;
  other.thread_id = "th2";
  EXPECT_EQ(refusal([&] { store->event(id, other, Json{{"kind", "ready"}}); }), "Stored conversation thread changed");
  const auto [cleared, scope] = store->connection_state(id);
  EXPECT_FALSE(cleared);
  EXPECT_EQ(scope, WS);
  EXPECT_TRUE(store->record(WS, id)["threadId"].is_null());

  // Bound again, then one accepted message: the thread stays.
  store->event(id, fresh, Json{{"kind", "ready"}});
  store->reserve(id, R1, "fp", "hi");
  store->accepted(id, R1, Json::object());
  EXPECT_EQ(store->connection_state(id).first, "th1");
  EXPECT_EQ(store->record(WS, id)["threadId"], "th1");

  // A resumed thread is firm from the start.
  const std::string second = store->new_conversation(WS)["id"];
  ConversationSessionView resumed;
  resumed.thread_id = "th9";
  resumed.resume_thread_id = "th9";
  store->event(second, resumed, Json{{"kind", "ready"}});
  EXPECT_EQ(store->connection_state(second).first, "th9");
}

TEST_F(ConversationStoreTest, AReopenFillsOlderRowsAndEndsStreamingOnes) {
  const std::string id = store->current(WS)["id"];
  ConversationSessionView session;
  session.turn_id = "t1";
  store->event(id, session, Json{{"kind", "delta"}, {"itemId", "a"}, {"text", "half"}});
  // An older database: no runtime table; conversations with a thread and a model choice.
  service->db().begin_write();
  service->db().connection().exec(
      "DROP TABLE agent_conversation_runtime;"
      "INSERT INTO agent_conversations (id, workspace, created, updated, thread, title) VALUES "
      "('old1', '" + WS + "', 1, 1, 'th-old', 'Old'), ('old2', '" + WS + "', 1, 1, 'th-used', 'Used');"
      "INSERT INTO agent_conversation_models VALUES ('old1', 'm', 'e'), ('old2', 'm', 'e');"
      "INSERT INTO agent_message_receipts VALUES ('old2', 'r', 'fp', 'accepted', '{}');");
  service->db().commit();
  reopen();
  EXPECT_EQ(messages(id)[0]["status"], "interrupted");
  EXPECT_EQ(messages(id)[0]["text"], "half");
  EXPECT_EQ(count("SELECT provisional FROM agent_conversation_runtime WHERE conversation = 'old1'"), 1);
  EXPECT_EQ(count("SELECT provisional FROM agent_conversation_runtime WHERE conversation = 'old2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_conversation_runtime WHERE conversation IN ('old1', 'old2') "
                  "AND state_scope IS NULL"),
            2);
  // The provisional one starts a fresh thread; the used one resumes its own.
  EXPECT_FALSE(store->connection_state("old1").first);
  EXPECT_EQ(store->connection_state("old2").first, "th-used");
}

}  // namespace
}  // namespace vexlo::agent

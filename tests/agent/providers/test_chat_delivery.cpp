// Chat message delivery through the persistent gate: one delivery per request
// id, receipts that survive a restart, requests that provably never reached
// the provider, and follow-ups into the running turn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "persistent_fixture.h"

namespace vexlo::agent::testing {
namespace {

// The request text that connect is given. The first message has to repeat it, and other text is
// refused as a changed request.
constexpr const char* PROMPT = "Test an EMA cross";

// The tests send through the gate to a ConversationSession that stands in for the provider and
// records the prompts it gets. They then compare three things: what the caller is told, what the
// receipt for the request id says, and whether the provider was reached at all.
class ChatDelivery : public PersistentGateTest {
 protected:
  // Reopens the service on the same database and builds a new gate.
  void restart() {
    // The gate and the sessions go before the service, and the new gate is made only after the
    // service is open again. What the tests find afterwards has therefore come through the
    // database. The receipt is replaced too, so later calls use the new session id.
    gate.reset();
    sessions.clear();
    service.reset();
    open_service();
    make_gate();
    receipt = open();
  }
  Json receipt_of(const std::string& id) { return gate->message_receipt(sid(receipt), "owner", id); }
};

TEST_F(ChatDelivery, IdenticalSubmissionsShareOneDeliveryAndOtherTextIsRefused) {
  ConversationSession& chat = connect(receipt, PROMPT);
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // Only the first prompt may signal and wait: setting the promise a second time would throw.
  bool first_call = true;
  chat.on_prompt = [&] {
    if (!first_call) return;
    first_call = false;
    entered.set_value();
    go.wait();
  };
  const std::string id = pg_request_id(1);
  auto first = std::async(std::launch::async, [&] { return send(receipt, PROMPT, id); });
  // Waits until the first call is inside the provider, so that "pending" is read while the
  // delivery is surely under way.
  entered.get_future().wait();
  EXPECT_EQ(receipt_of(id)["status"], "pending");
  auto second = std::async(std::launch::async, [&] { return send(receipt, PROMPT, id); });
  // Gives the second call time to reach the gate while the first is still held. If it came later
  // it would get the same answer, as the retry at the end shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The id is tied to its text from the moment of reservation, so another text is refused even
  // while the delivery is still open.
  EXPECT_EQ(message_of([&] { send(receipt, "Another text", id); }), "Request identity belongs to a different message");
  release.set_value();
  const Json a = first.get();
  const Json b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["turnId"], "turn_1");
  EXPECT_EQ(chat.prompts.size(), 1U);
  EXPECT_EQ(receipt_of(id), (Json{{"status", "accepted"}, {"result", a}}));
  // A later retry is answered from the same delivery.
  EXPECT_EQ(send(receipt, PROMPT, id), a);
  EXPECT_EQ(chat.prompts.size(), 1U);
}

TEST_F(ChatDelivery, AfterARestartReceiptsAnswerAndAnUncertainRequestBlocksTheConversation) {
  connect(receipt, PROMPT);
  const Json accepted = send(receipt, PROMPT, pg_request_id(1));
  const std::string conversation = conversation_id(receipt);
  // A delivery the process died in: reserved, never settled.
  const std::string fingerprint = sha256_hex(encoded(Json::array({"Second", context_sha()})));
  // Reserving directly, without a send, leaves the entry unsettled, as a crash in mid-delivery
  // would. The fingerprint covers the text and the context hash together.
  ASSERT_FALSE(gate->conversations().reserve(conversation, pg_request_id(2), fingerprint, "Second"));

  restart();
  EXPECT_EQ(conversation_id(receipt), conversation);
  // Three outcomes after the restart: a settled delivery keeps its full result, a reserved one
  // that was never settled becomes "uncertain", and an id that was never seen is "unknown".
  EXPECT_EQ(receipt_of(pg_request_id(1)), (Json{{"status", "accepted"}, {"result", accepted}}));
  EXPECT_EQ(receipt_of(pg_request_id(2)), (Json{{"status", "uncertain"}}));
  EXPECT_EQ(receipt_of(pg_request_id(3)), (Json{{"status", "unknown"}}));
  EXPECT_EQ(message_of([&] { receipt_of("not-an-id"); }), "Invalid request identity");
  ConversationSession& chat = connect(receipt, PROMPT);
  // The third request is new and valid, but the unsettled second one blocks the whole
  // conversation. Its receipt stays "unknown" afterwards, so the refusal comes before any
  // reservation.
  EXPECT_EQ(message_of([&] { send(receipt, PROMPT, pg_request_id(3)); }),
            "Previous delivery is uncertain. Inspect this conversation before starting a new chat.");
  EXPECT_TRUE(chat.prompts.empty());
  EXPECT_EQ(receipt_of(pg_request_id(3)), (Json{{"status", "unknown"}}));
}

TEST_F(ChatDelivery, AFailureBeforeTheTurnLeavesTheRequestNotSent) {
  ConversationSession& chat = connect(receipt, PROMPT);
  chat.fail_next = true;
  EXPECT_EQ(message_of([&] { send(receipt, PROMPT, pg_request_id(1)); }), "Provider turn failed");
  // The receipt says "failed" rather than "uncertain", because no turn had begun, and so the
  // conversation is not blocked. Its error text is also not the one the caller saw.
  EXPECT_EQ(receipt_of(pg_request_id(1)),
            (Json{{"status", "failed"}, {"error", "Request stopped before inference. Reconnect to send it."}}));
  // The conversation stays open for another request.
  EXPECT_EQ(send(receipt, PROMPT, pg_request_id(2))["turnId"], "turn_1");
}

TEST_F(ChatDelivery, AStoredModelThatLeftTheCatalogueIsNotSent) {
  ConversationSession& chat = connect(receipt, PROMPT);
  // The model is written to the store after the connection is made, so the mismatch can only be
  // noticed when the message is sent.
  gate->conversations().set_model(conversation_id(receipt), Json{{"model", "retired"}, {"effort", "low"}});
  EXPECT_EQ(message_of([&] { send(receipt, PROMPT, pg_request_id(1)); }),
            "Selected model is not in the current client catalog. Choose an available model; no fallback or request "
            "was sent.");
  EXPECT_TRUE(chat.prompts.empty());
  // Here the id was already reserved when the model was refused, so the receipt reads "failed" and
  // not "unknown" as after the checks in the next test.
  EXPECT_EQ(receipt_of(pg_request_id(1))["status"], "failed");
}

TEST_F(ChatDelivery, MessagesAreCheckedBeforeAnythingIsReserved) {
  ConversationSession& chat = connect(receipt, PROMPT);
  struct Case {
    std::string text;
    std::string context;
    std::string id;
    std::string refusal;
  };
  const std::string good = context_sha();
  // Each case spoils one value and keeps the others valid: an id with upper-case letters, a
  // foreign context hash, blank text, text that is too long, and text other than the confirmed
  // request.
  const std::vector<Case> cases = {
      {PROMPT, good, "ABCDEF0123456789abcdef0123456789", "Invalid request identity"},
      {PROMPT, std::string(64, '0'), pg_request_id(1), "Message or chart context is invalid"},
      {"   ", good, pg_request_id(1), "Message or chart context is invalid"},
      {std::string(24001, 'x'), good, pg_request_id(1), "Message or chart context is invalid"},
      {"Not the confirmed request", good, pg_request_id(1), "The confirmed request changed. Review it again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { gate->submit_message(sid(receipt), "owner", c.text, c.context, c.id); }), c.refusal)
        << c.refusal;
  }
  // Four of the cases used this id, and it is still "unknown", so none of them reserved it.
  EXPECT_EQ(receipt_of(pg_request_id(1))["status"], "unknown");
  // A freshly opened receipt has no connected session, which is enough for a refusal even when the
  // message is valid.
  EXPECT_EQ(message_of([&] { gate->submit_message(sid(open()), "owner", PROMPT, good, pg_request_id(1)); }),
            "Chat unavailable");
  // A connection with a turn is busy.
  chat.set_running("turn_0");
  EXPECT_EQ(message_of([&] { send(receipt, PROMPT, pg_request_id(1)); }),
            "Chat connection is busy or expired. Reconnect before sending a new message.");
  chat.set_running(std::nullopt);
  // Without a request id one is drawn.
  EXPECT_EQ(gate->submit_message(sid(receipt), "owner", PROMPT, good)["turnId"], "turn_1");
}

TEST_F(ChatDelivery, FollowUpsGoOnlyIntoTheRunningTurn) {
  ConversationSession& chat = connect(receipt, PROMPT);
  send(receipt, PROMPT, pg_request_id(1));
  chat.set_running("turn_1");
  auto steer = [&](const std::string& text, const std::string& turn, const std::string& id) {
    return gate->submit_steering(sid(receipt), "owner", text, turn, id);
  };
  // A turn that already ended is refused and nothing is reserved.
  EXPECT_EQ(message_of([&] { steer("Use 4h candles", "turn_0", pg_request_id(2)); }),
            "The active turn changed. Review the conversation before sending again.");
  EXPECT_EQ(receipt_of(pg_request_id(2))["status"], "unknown");
  EXPECT_EQ(message_of([&] { steer(" ", "turn_1", pg_request_id(2)); }), "Invalid follow-up");
  EXPECT_EQ(message_of([&] { steer("Use 4h candles", "turn_1", "short"); }), "Invalid follow-up");

  const Json done = steer("Use 4h candles", "turn_1", pg_request_id(2));
  EXPECT_EQ(done, (Json{{"turnId", "turn_1"}, {"steered", true}}));
  // The repeat is answered from the stored delivery: the result is the same and the provider's
  // count of follow-ups stays at 1.
  EXPECT_EQ(steer("Use 4h candles", "turn_1", pg_request_id(2)), done);
  EXPECT_EQ(chat.steers, 1);
  EXPECT_EQ(message_of([&] { steer("Use 1h candles", "turn_1", pg_request_id(2)); }),
            "Request identity belongs to a different message");

  // A connection that refuses follow-ups leaves the request not sent.
  chat.refuse_steer = true;
  EXPECT_EQ(message_of([&] { steer("And daily", "turn_1", pg_request_id(3)); }),
            "Follow-ups are unavailable on this connection");
  // The connection refused after the id was reserved, so the receipt is "failed", whereas the
  // ended turn above left its id "unknown".
  EXPECT_EQ(receipt_of(pg_request_id(3))["status"], "failed");

  // An untrusted workspace gets no follow-ups.
  service->set_workspace_trust(sid(receipt), "owner", false);
  // refuse_steer is still set, yet the message is about access, so trust is checked before the
  // connection is asked.
  EXPECT_EQ(message_of([&] { steer("And weekly", "turn_1", pg_request_id(4)); }), "Workspace chat access is required");
}

}  // namespace
}  // namespace vexlo::agent::testing

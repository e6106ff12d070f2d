/*
 * Drives the question register against a fake host whose turn, state and send failures the tests
 * set directly, with a clock that is a plain number. Validation is tested separately, as a
 * function that returns a cleaned list or throws an ActionError. In the register tests a request
 * arrives through receive(), is settled by answer(), expire() or clear(), and its outcome is read
 * from the snapshot, the host's events and the messages the host was asked to send. The shared
 * host and clock are changed between calls to create expiry, a change of turn or a broken pipe.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/providers/questions.h"

using vexlo::Json;
using vexlo::agent::ActionError;
using vexlo::agent::QuestionHost;
using vexlo::agent::QuestionRequests;
using vexlo::agent::questions;

namespace {

// The provider session as the register sees it: a turn, a state, the events
// and every message that would reach the provider.
struct Host : QuestionHost {
  // Reassigned by tests after a request has arrived, which makes that request belong to an earlier
  // turn.
  std::optional<std::string> turn = "turn-1";
  std::string current = "running";
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> sent;
  // When set, send() throws before it records anything, so a failed delivery leaves no trace in
  // sent.
  bool refuse_send = false;

  std::optional<std::string> turn_id() const override { return turn; }
  std::string state() const override { return current; }
  void emit(const std::string& kind, Json fields) override { events.emplace_back(kind, std::move(fields)); }
  void send(const Json& message) override {
    if (refuse_send) throw std::runtime_error("pipe closed");
    sent.push_back(message);
  }
};

// Extra fields are assigned last and replace a default of the same name, so a case can override
// "header" as well as add "options".
Json question(const std::string& id, Json extra = Json::object()) {
  Json q{{"id", id}, {"header", "Header"}, {"question", "Which one?"}};
  for (auto& [k, v] : extra.items()) q[k] = v;
  return q;
}

// Turns a refusal into comparable text. An exception of another type is not caught and fails the
// calling test.
std::string refusal(const Json& value) {
  try {
    questions(value);
  } catch (const ActionError& e) {
    return e.what();
  }
  return "admitted";
}

// The counterpart of refusal() for a request already registered; "delivered" means answer()
// returned without throwing.
std::string answer_refusal(QuestionRequests& register_, const std::string& key, const Json& answers, bool skip) {
  try {
    register_.answer(key, answers, skip);
  } catch (const ActionError& e) {
    return e.what();
  }
  return "delivered";
}

struct OwnerQuestions : ::testing::Test {
  Host host;
  double now = 1000;
  // Declared after host and now because members are initialised in that order. The lambda reads
  // now at each call, so changing the number moves the register's time.
  QuestionRequests register_{host, [this] { return now; }};

  std::string ask(const Json& rpc_id, Json list = Json::array({question("q1"), question("q2")})) {
    register_.receive(rpc_id, Json{{"questions", std::move(list)}});
    // Rows stand in arrival order, so the last one is the request just received. Its "id" is the
    // register's own key, which answer() needs, and not the provider's rpc id.
    return register_.snapshot().back()["id"].get<std::string>();
  }
};

}  // namespace

// Each row carries one fault and expects its own message. A null or 0 in "isSecret" is refused
// like a secret, while a literal false is admitted, so the check does not go by truthiness.
TEST(QuestionValidation, RefusesTheFirstFaultOfTheWholeList) {
  const Json two_options = Json::array({Json{{"label", "A"}}, Json{{"label", "A"}, {"description", "x"}}});
  const struct {
    Json value;
    std::string message;
  } cases[] = {
      {Json::array({question("a"), question("b"), question("c"), question("d")}), "Expected one to three questions"},
      {Json::array(), "Expected one to three questions"},
      {Json::object(), "Expected one to three questions"},
      {Json::array({question("a", {{"isSecret", nullptr}})}), "Secret questions are outside Vexlo scope"},
      {Json::array({question("a", {{"isSecret", 0}})}), "Secret questions are outside Vexlo scope"},
      {Json::array({question("a", {{"options", two_options}})}), "Duplicate question option"},
      {Json::array({question("a", {{"options", Json::array({1})}})}), "Invalid question option"},
      {Json::array({question("a", {{"options", Json::object()}})}), "Invalid question options"},
      {Json::array({question("a", {{"header", "   "}})}), "Invalid question text"},
      {Json::array({question("a", {{"header", std::string(121, 'h')}})}), "Invalid question text"},
      {Json::array({question("a"), question("a")}), "Duplicate question identity"},
      {Json::array({question("a", {{"isSecret", false}})}), "admitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.value), c.message) << c.value.dump();

  // Unknown fields go; an option without a description is given one; texts stay untrimmed.
  const Json kept = questions(Json::array(
      {question(" a ", {{"extra", 1}, {"options", Json::array({Json{{"label", "Yes"}, {"description", ""}, {"x", 2}}})}})}));
  // The whole object is compared, so a leaked "extra" or "x" would fail here. The empty
  // description becomes the default text and the id keeps its spaces.
  EXPECT_EQ(kept[0], (Json{{"id", " a "}, {"header", "Header"}, {"question", "Which one?"},
                           {"options", Json::array({Json{{"label", "Yes"}, {"description", "Select this option"}}})}}));
  // A null "options" counts as no options and yields an empty array, unlike the object in the
  // table, which is refused.
  EXPECT_EQ(questions(Json::array({question("a", {{"options", nullptr}})}))[0]["options"], Json::array());
}

// The budget counts accepted arrivals: ids 7 and "7" plus the fourteen of the loop make 16. The
// refused repeat of 7 uses up nothing, otherwise the loop would fail on its last round.
TEST_F(OwnerQuestions, ArrivalIsBoundedPerConnectionAndPerProviderId) {
  ask(7);
  EXPECT_THROW(ask(7), ActionError);
  ask("7");  // the text "7" is another id than the number 7
  for (int i = 0; i < 14; ++i) {
    const std::string key = ask(100 + i);
    register_.answer(key, Json::object(), true);
  }
  EXPECT_EQ(register_.snapshot().size(), 16u);
  try {
    ask(500);
    FAIL();
  } catch (const ActionError& e) {
    EXPECT_STREQ(e.what(), "Question budget exceeded");  // even though all were answered
  }
  EXPECT_EQ(register_.snapshot().size(), 16u);
  const Json first = register_.snapshot()[0];
  EXPECT_FALSE(first.contains("rpcId"));
  EXPECT_EQ(first["turnId"], "turn-1");
  // Arrival at 1000 plus the 180 s allowed for an answer.
  EXPECT_DOUBLE_EQ(first["expires"].get<double>(), 1180);
  EXPECT_EQ(host.events.front().first, "question");
}

TEST_F(OwnerQuestions, AnswersMustCoverEveryQuestionAndStayBounded) {
  const std::string key = ask("r1");
  const std::string shape = "Answer each question or skip the request";
  EXPECT_EQ(answer_refusal(register_, "nope", Json::object(), true), "Question unavailable");
  // Three wrong shapes share one message: a missing answer for q2, a skip that also carries
  // answers, and an array where an object is expected.
  EXPECT_EQ(answer_refusal(register_, key, Json{{"q1", "yes"}}, false), shape);
  EXPECT_EQ(answer_refusal(register_, key, Json{{"q1", "yes"}, {"q2", "no"}}, true), shape);
  EXPECT_EQ(answer_refusal(register_, key, Json::array(), true), shape);
  EXPECT_EQ(answer_refusal(register_, key, Json{{"q1", std::string(4001, 'x')}, {"q2", "no"}}, false),
            "Answers must contain 1–4000 characters");
  EXPECT_EQ(answer_refusal(register_, key, Json{{"q1", " "}, {"q2", "no"}}, false),
            "Answers must contain 1–4000 characters");
  // Refused attempts neither reach the provider nor use up the request, which the valid answer
  // below still settles.
  EXPECT_TRUE(host.sent.empty());

  const Json answers{{"q1", std::string(4000, 'y')}, {"q2", "no"}};
  EXPECT_EQ(register_.answer(key, answers), (Json{{"id", key}, {"status", "answered"}}));
  ASSERT_EQ(host.sent.size(), 1u);
  // The reply goes out under the provider's id "r1", not under the key, and wraps each text in an
  // array of one.
  EXPECT_EQ(host.sent[0], (Json{{"id", "r1"},
                                {"result", {{"answers", {{"q1", {{"answers", Json::array({std::string(4000, 'y')})}}},
                                                         {"q2", {{"answers", Json::array({"no"})}}}}}}}}));
  // The same answer again: the first outcome, nothing sent; another answer is refused.
  EXPECT_EQ(register_.answer(key, answers)["status"], "answered");
  EXPECT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(answer_refusal(register_, key, Json{{"q1", "other"}, {"q2", "no"}}, false), "Question is no longer active");
  EXPECT_EQ(host.events.back().second, (Json{{"id", key}, {"status", "answered"}, {"answers", answers}}));
}

TEST_F(OwnerQuestions, ExpiryRefusesAnswersButStillDeliversSkips) {
  const std::string by_owner = ask(1);
  const std::string by_watcher = ask(2);
  // Lands exactly on the expiry time, 1000 + 180 = 1180, so the deadline itself already counts as
  // expired.
  now += 180;
  EXPECT_EQ(answer_refusal(register_, by_owner, Json{{"q1", "a"}, {"q2", "b"}}, false), "Question expired");
  EXPECT_EQ(register_.answer(by_owner, Json::object(), true)["status"], "skipped");
  // Skips what is still pending. The first request was settled by its owner, so two messages in
  // total show that it was not sent twice.
  register_.expire();
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1], (Json{{"id", 2}, {"result", {{"answers", Json::object()}}}}));
  EXPECT_EQ(register_.snapshot()[1]["status"], "skipped");
  EXPECT_FALSE(register_.waiting());
  (void)by_watcher;
}

TEST_F(OwnerQuestions, QuestionsOfAnotherTurnOrAClosedTurnGetNoReply) {
  const std::string old_turn = ask(1);
  const std::string pending = ask(2);
  EXPECT_TRUE(register_.waiting());
  host.turn = "turn-2";
  // Even a skip is refused once the host reports another turn, because the provider no longer
  // waits for that reply.
  EXPECT_EQ(answer_refusal(register_, old_turn, Json::object(), true), "Question is no longer active");
  register_.clear();  // the turn completed
  EXPECT_EQ(register_.snapshot()[1]["status"], "cancelled");
  EXPECT_EQ(host.events.back(), (std::pair<std::string, Json>{"question_resolved", Json{{"id", pending}, {"status", "cancelled"}}}));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_FALSE(register_.waiting());

  host.turn = "turn-3";
  ask(3);
  ask(4);
  // With an rpc id given, clear() settles the matching request and leaves request 3 of the same
  // turn pending.
  register_.clear("resolved", Json(4));
  EXPECT_EQ(register_.snapshot()[2]["status"], "pending");
  EXPECT_EQ(register_.snapshot()[3]["status"], "resolved");
}

TEST_F(OwnerQuestions, AFailedDeliveryLeavesTheRequestFailed) {
  const std::string key = ask(9);
  host.refuse_send = true;
  // The host's own exception reaches the caller, yet the request has already been marked and
  // reported as failed rather than left pending.
  EXPECT_THROW(register_.answer(key, Json::object(), true), std::runtime_error);
  EXPECT_EQ(register_.snapshot()[0]["status"], "failed");
  EXPECT_EQ(host.events.back().second, (Json{{"id", key}, {"status", "failed"}}));
}

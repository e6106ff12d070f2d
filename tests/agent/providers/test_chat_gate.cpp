// The owner chat gate: the composed prompt and its bounds, the chained digest
// the owner confirms, trusted workspaces, the request ledger, turn limits,
// context refreshes and the chart policy of the session's tools.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "agent/providers/chat_attachments.h"
#include "agent/providers/chat_gate.h"
#include "agent/providers/codex_session.h"
#include "agent/providers/discovery.h"
#include "agent/reference/reference.h"
#include "common/sha256.h"
#include "gate_fixture.h"
#include "standin_session.h"
#include "../../temp_folder.h"

namespace vexlo::agent::testing {
namespace {

// The fixture's gate gets this text through its reference option, so a test can write the whole
// expected prompt out. It ends in a newline because the target line of the composed prompt follows
// it directly.
constexpr const char* REFERENCE = "OXLE REFERENCE TEXT\n";
// The target is a JSON array kept inside a string, and the tests pass and compare it as that
// string. It has six parts; the same array without its last part is refused further down.
constexpr const char* TARGET = R"(["chart",0,"bybit","BTCUSDT","1m","futures"])";
constexpr std::int64_t MINUTE = 60000;
// T0 is a whole multiple of MINUTE (29453760 minutes), so T0 plus a whole number of minutes is
// minute-aligned, which the gate demands of chart candles.
constexpr std::int64_t T0 = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr const char* TRUSTED =
    "Workspace access allowed. Routine Vexlo research actions run automatically; revoke in Agent settings.";

// Only the time differs between candles. The fixed prices keep low <= open and close <= high, so a
// refusal in these tests comes from times or counts and not from the prices.
Json candle(std::int64_t time) {
  return Json{{"time", time}, {"open", 100.5}, {"high", 101.5}, {"low", 99.5}, {"close", 100.75}, {"volume", 3.5}};
}

// Candles at these minute offsets from T0.
Json candles_at(const std::vector<int>& minutes) {
  // The offsets are used in the order given, and a jump leaves a gap: {0, 1, 2, 5} puts the fourth
  // candle at T0 + 300000, which starts a second run.
  Json out = Json::array();
  for (int m : minutes) out.push_back(candle(T0 + m * MINUTE));
  return out;
}

// Passing nullptr as the target gives a JSON null, which means no chart is selected. The draft is
// 11 characters long, the number the context refresh test expects as draftCharacters.
Json chart(const Json& candles, const Json& target = TARGET) {
  return Json{{"target", target},
              {"candles", candles},
              {"timeframeMs", MINUTE},
              {"draft", "plot(close)"},
              {"strategy", Json::object()}};
}

// Hashes the encoded form, so two contexts with the same encoding share a digest. The tests
// compute the expected digest here and compare it with the one the gate reports.
std::string digest_of(const Json& context) { return sha256_hex(encoded(context)); }

// The context as the check hands it back: its canonical round trip.
Json checked(const Json& context) { return parse_json(encoded(context)); }

// The buffer holds 32 hex digits and the closing zero byte. The number is padded and in lower
// case, so 33 becomes thirty zeros and then 21; the gate refuses identities of another length or
// in upper case.
std::string request_id(int n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

class ChatGate : public GateTest {
 protected:
  // make_gate dereferences service, so the base set-up has to run before it. The receipt opened
  // last names the session that the helpers below act for.
  void SetUp() override {
    GateTest::SetUp();
    make_gate();
    receipt = open();
  }
  // The gate was built on a reference to the service, so it is destroyed before the base class
  // tears its own part down.
  void TearDown() override {
    gate.reset();
    GateTest::TearDown();
  }
  void make_gate() {
    ChatGateOptions chat;
    chat.reference = [] { return std::string(REFERENCE); };
    // The wall clock stands still one hour after T0. The candles used in these tests begin at most
    // 8 minutes after T0, so they count as completed; a candle of minute 60 or later would not.
    chat.wall_ms = [] { return T0 + 3600000; };
    gate = std::make_unique<UserAgentGate>(*service, gate_options(), chat);
  }
  // The default context is the same one send uses, so a test that names neither gets matching
  // digests. Calling this again while a request is prepared is a context refresh and not a new
  // preparation.
  Json prepare(const std::string& prompt = "Test an EMA cross", const Json& context = chart(candles_at({0, 1, 2}))) {
    return gate->prepare_user(sid(receipt), "owner", cap(receipt), prompt, context);
  }
  // The digest comes from the session itself and not from the answer of prepare, so this also
  // works when a test dropped that answer.
  Json confirm(bool workspace_access = false) {
    return gate->confirm_user(sid(receipt), "owner", cap(receipt), last().plan_digest(), workspace_access);
  }
  // The connect route: take the session and start it under its consent.
  void connect() {
    auto [session, consent] = gate->take(sid(receipt), "owner", {});
    session->start(consent.get());
  }
  // Only the digest of the context travels with a message, never the candles. The gate compares it
  // with the digest of the context it holds, so a message written against an older chart is
  // refused.
  Json send(const std::string& text, const std::optional<std::string>& id = std::nullopt,
            const Json& context = chart(candles_at({0, 1, 2}))) {
    return gate->submit_message(sid(receipt), "owner", text, digest_of(context), id);
  }
  Json status() { return gate->status(sid(receipt), "owner"); }
  // Sets the trust on the service directly, without a confirmation. A later prepare is then
  // authorised at once and needs no confirm.
  void trust() { service->set_workspace_trust(sid(receipt), "owner", true); }

  std::unique_ptr<UserAgentGate> gate;
  Json receipt;
};

TEST_F(ChatGate, TheInstructionsAreOneFixedText) {
  const std::string text = CHAT_INSTRUCTIONS;
  // The owner bounds test subtracts this same 7137 to build a prompt that just fits, so a new
  // wording changes both numbers.
  EXPECT_EQ(text.size(), 7137U);
  EXPECT_EQ(text.rfind("Help with Oxle research using only Vexlo MCP tools. Never invent market candles.", 0), 0U);
  EXPECT_TRUE(text.ends_with("Never invent candles or test another market without authorization.\n"));
  // The single newline is the one that ends the text, as the check above shows, so the reference
  // that follows starts on a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Any edit of the wording shows here.
  EXPECT_EQ(sha256_hex(text), "8cd5837b3c23f485cb949987c8147d3391c8b7ce87470be2c4f04d52c7afb019");
}

TEST_F(ChatGate, TheComposedPromptIsInstructionsReferenceTargetAndRequest) {
  // The outer spaces of the request survive in the composed prompt. Trimming matters only to the
  // length check, not to what is sent.
  prepare("  Test an EMA cross  ", Json{{"target", nullptr}, {"candles", Json::array()}});
  EXPECT_EQ(last().approved_prompt(), std::string(CHAT_INSTRUCTIONS) + REFERENCE +
                                          "Selected chart target: none\nUser request:\n  Test an EMA cross  ");
  // Without this, the next prepare would find a prepared request and be handled as a context
  // refresh, which an untrusted workspace is refused.
  gate->revoke(sid(receipt));
  prepare("Go");
  EXPECT_EQ(last().approved_prompt(),
            std::string(CHAT_INSTRUCTIONS) + REFERENCE + "Selected chart target: " + TARGET + "\nUser request:\nGo");
  // The chat limits, the default inventory and the chat scope reach the session.
  EXPECT_EQ(last().phase_limits()->to_json(), CHAT_LIMITS.to_json());
  // An ASSERT, because the next lines index the first inventory and would read past an empty list.
  ASSERT_EQ(last().args_.inventories.size(), 1U);
  EXPECT_EQ(last().args_.inventories[0].source, "user");
  EXPECT_EQ(last().args_.inventories[0].servers, (std::vector<std::string>{"computer-use", "node_repl"}));
  EXPECT_TRUE(last().chat_scope_);
  EXPECT_EQ(last().maximum_turns(), 32);
}

TEST_F(ChatGate, WithoutAReferenceOptionTheLanguageReferenceIsUsed) {
  UserAgentGate plain(*service, gate_options());
  // This context has no candles key at all, which is accepted when the target is null.
  plain.prepare_user(sid(receipt), "owner", cap(receipt), "Go", Json{{"target", nullptr}});
  EXPECT_EQ(last().approved_prompt(), std::string(CHAT_INSTRUCTIONS) + oxle_reference_prompt() +
                                          "Selected chart target: none\nUser request:\nGo");
}

TEST_F(ChatGate, OwnerPromptAndComposedPromptBounds) {
  struct Case {
    std::string prompt;
    std::string refusal;
  };
  // Two limits apply in turn. First the trimmed request must hold 1 to 24,000 characters, then the
  // composed prompt must fit 32,000. The last case aims at the second limit: 60 characters are set
  // aside, the target line "none" and the request heading take 42 of them, and the prompt ends 18
  // below the limit.
  const std::vector<Case> cases = {
      // Within the owner's 24,000 trimmed characters, but the composed prompt passes 32,000.
      {"  " + std::string(24000, 'x') + "\n", "Exact bounded prompt required"},
      {std::string(24001, 'x'), "Enter a bounded prompt"},
      {" \t\n ", "Enter a bounded prompt"},
      {"", "Enter a bounded prompt"},
      {std::string(32000 - 7137 - 60 - oxle_reference_prompt().size(), 'x'), ""},
  };
  // With the language reference itself.
  UserAgentGate plain(*service, gate_options());
  // The cases share one gate and one session, so each pass ends with a revoke. A prepared request
  // left behind would turn the next prepare into a refresh.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { plain.prepare_user(sid(receipt), "owner", cap(receipt), c.prompt, Json::object()); }),
              c.refusal)
        << c.prompt.size();
    // A refused prompt must leave no plan behind, so planPrepared is true exactly for the case
    // without a refusal text.
    EXPECT_EQ(plain.status(sid(receipt), "owner")["planPrepared"].get<bool>(), c.refusal.empty()) << c.prompt.size();
    plain.revoke(sid(receipt));
  }
  // A context that is not a JSON object is refused as a whole, before its target or candles are
  // looked at.
  EXPECT_EQ(message_of([&] { prepare("Go", Json::array()); }), "Selected chart context is required");
  // The context is checked before anything is prepared.
  const std::size_t sessions = built.size();
  // Candles without a target are refused here, and the five-part target below gets a different
  // message. The count of built sessions taken beforehand shows that neither attempt got as far as
  // making a provider session.
  EXPECT_EQ(message_of([&] { prepare("Go", chart(candles_at({0, 1}), nullptr)); }),
            "Select completed, minute-aligned real chart candles");
  EXPECT_EQ(message_of([&] { prepare("Go", chart(candles_at({0, 1}), R"(["chart",0,"bybit","BTCUSDT","1m"])")); }),
            "Select a real chart, or send without chart context");
  EXPECT_FALSE(status()["planPrepared"]);
  EXPECT_EQ(built.size(), sessions);
}

TEST_F(ChatGate, TheConfirmedDigestChainsContextAndBounds) {
  // The two numbers in this text are the same limits the status reports below as maximumTurns and
  // remainingSeconds. The text is hashed into the digest, so changing a limit also changes what
  // the owner confirms.
  EXPECT_EQ(chat_bounds_text(), "bounded-chat:32-turns:1800-seconds");
  const Json context = chart(candles_at({0, 1, 2}));
  const Json prepared = prepare("Go", context);
  // The inner digest covers the session id and the composed prompt, not just the words the owner
  // typed, so the same request in another session gives another digest.
  const std::string plain = sha256_hex("plan:" + sid(receipt) + ":" + last().args_.prompt);
  // The two digests are joined as hex text, 64 characters each, followed by the bounds text, and
  // hashed again. A different prompt, chart or limit therefore needs a new confirmation.
  const std::string chained = sha256_hex(plain + digest_of(context) + "bounded-chat:32-turns:1800-seconds");
  EXPECT_EQ(prepared["planDigest"], chained);
  EXPECT_EQ(prepared["contextSummary"]["sha256"], digest_of(context));
  EXPECT_EQ(prepared["reason"], "Request prepared. Confirm the exact request and context to connect.");
  EXPECT_FALSE(prepared["testAuthorized"]);
  EXPECT_FALSE(prepared["planAvailable"]);
  EXPECT_TRUE(prepared["chatScope"]);
  EXPECT_TRUE(prepared["userPromptMode"]);
  EXPECT_EQ(prepared["maximumTurns"], 32);
  EXPECT_EQ(prepared["remainingSeconds"], 1800);

  // The audit row of the preparation keeps the digest before chaining.
  SQLite::Statement q(service->db().connection(), "SELECT detail FROM audit WHERE event = 'provider.plan_prepared'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(parse_json(q.getColumn(0).getString())["planDigest"], plain);

  // Only the chained digest is confirmed.
  EXPECT_EQ(message_of([&] { gate->confirm_user(sid(receipt), "owner", cap(receipt), plain); }),
            "Exact named-session approval required");
  const Json confirmed = gate->confirm_user(sid(receipt), "owner", cap(receipt), chained);
  EXPECT_TRUE(confirmed["testAuthorized"]);
  EXPECT_EQ(confirmed["reason"], "Request confirmed. Agent startup checks will run before sending it.");
  auto [session, consent] = gate->take(sid(receipt), "owner", {});
  EXPECT_EQ(consent->evidence, "native-owner-confirmed-chat-scope");
  // Confirming one request is not a grant for the workspace. That takes the extra flag, which this
  // call left at its default.
  EXPECT_FALSE(service->sessions.at(sid(receipt)).workspace_access);
}

TEST_F(ChatGate, ATrustedWorkspaceIsAuthorisedAtOnce) {
  // The trust has to be there before prepare runs, because prepare is what issues the
  // authorisation in this case.
  trust();
  const Json prepared = prepare();
  EXPECT_TRUE(prepared["testAuthorized"]);
  EXPECT_TRUE(prepared["workspaceTrusted"]);
  EXPECT_EQ(prepared["reason"], TRUSTED);
  EXPECT_TRUE(service->sessions.at(sid(receipt)).workspace_access);
  // The consent already exists, so a confirmation on top of it is refused. It stays usable, and
  // the take below still hands it out.
  EXPECT_EQ(message_of([&] { confirm(); }), "Session authorization already issued");
  auto [session, consent] = gate->take(sid(receipt), "owner", {});
  EXPECT_EQ(consent->evidence, "existing-owner-workspace-grant-v1");
  // The fake clock has not moved since prepare, so the difference is the consent's whole life of
  // 120 seconds.
  EXPECT_NEAR(consent->expires - clock->now, 120, 1e-9);
}

TEST_F(ChatGate, ConfirmingWithWorkspaceAccessStoresTheGrant) {
  prepare();
  EXPECT_FALSE(status()["workspaceTrusted"]);
  const Json confirmed = confirm(true);
  EXPECT_TRUE(confirmed["workspaceTrusted"]);
  EXPECT_TRUE(service->sessions.at(sid(receipt)).workspace_access);
  EXPECT_EQ(audit_count("workspace.access_granted"), 1U);
  // A refused confirmation grants nothing.
  const Json other = open("owner", "other-space");
  gate->prepare_user(sid(other), "owner", cap(other), "Go", chart(candles_at({0, 1})));
  // The flag asks for the grant, but the digest is not the one of this plan. The audit count
  // staying at 1 shows that the digest is checked before the grant is written.
  EXPECT_EQ(message_of([&] { gate->confirm_user(sid(other), "owner", cap(other), std::string(64, '0'), true); }),
            "Exact named-session approval required");
  EXPECT_EQ(audit_count("workspace.access_granted"), 1U);
}

TEST_F(ChatGate, DeliveryChecksTheConnectionContextAndFirstRequest) {
  prepare("Test an EMA cross");
  EXPECT_EQ(message_of([&] { send("Test an EMA cross"); }),
            "Chat access is unavailable. Check the current connection.");
  confirm();
  // Confirming only issues a consent. The message still gets the same refusal until connect has
  // started the session with it.
  EXPECT_EQ(message_of([&] { send("Test an EMA cross"); }),
            "Chat access is unavailable. Check the current connection.");
  connect();
  // The words are the confirmed ones and only the chart differs, so this refusal can come from the
  // context digest alone.
  EXPECT_EQ(message_of([&] {
              send("Test an EMA cross", std::nullopt, chart(candles_at({0, 1})));
            }),
            "Chart context changed. Review access again.");
  EXPECT_EQ(message_of([&] { send("   "); }), "Enter a message before sending");
  // The first message must equal the confirmed request exactly: an added full stop or a changed
  // capital letter is enough for a refusal. Once it has been delivered, later messages are free
  // text.
  EXPECT_EQ(message_of([&] { send("Test an EMA cross."); }), "The confirmed request changed. Review it again.");
  EXPECT_EQ(message_of([&] { send("test an EMA cross"); }), "The confirmed request changed. Review it again.");
  EXPECT_TRUE(last().prompts.empty());

  // The first turn sends the composed prompt; later turns send their own text.
  EXPECT_EQ(send("Test an EMA cross")["turnId"], "turn_1");
  EXPECT_EQ(last().prompts.back(), last().args_.prompt);
  EXPECT_EQ(send("Now with a longer EMA")["turnId"], "turn_2");
  EXPECT_EQ(last().prompts.back(), "Now with a longer EMA");
  const Json s = status();
  EXPECT_EQ(s["reason"], "Chat connected. Changes still need your approval.");
  // Two turns of the 32 are used. The refused attempts above cost nothing.
  EXPECT_EQ(s["remainingTurns"], 30);
  EXPECT_TRUE(s["chatReusable"]);
  EXPECT_EQ(message_of([&] { gate->submit_message(sid(receipt), "intruder", "x", ""); }), "Session access denied");
  const Json other = open("owner", "other-space");
  EXPECT_EQ(message_of([&] { gate->submit_message(sid(other), "owner", "x", ""); }), "Chat unavailable");
}

TEST_F(ChatGate, TheRequestLedgerHoldsThirtyTwoIdentities) {
  prepare("Test an EMA cross");
  confirm();
  connect();
  // The identity is tied to the message and its context digest together. The same pair gets the
  // stored answer back, while other words or another chart under the same identity are refused.
  const Json first = send("Test an EMA cross", request_id(1));
  // The same identity and message answer the first delivery without a second turn.
  EXPECT_EQ(send("Test an EMA cross", request_id(1)), first);
  EXPECT_EQ(last().prompts.size(), 1U);
  EXPECT_EQ(gate->message_receipt(sid(receipt), "owner", request_id(1)),
            (Json{{"status", "accepted"}, {"result", first}}));
  EXPECT_EQ(message_of([&] { send("Something else", request_id(1)); }),
            "Request identity belongs to a different message");
  // The refusal is about the identity, not about a changed chart, so the ledger is asked before
  // the context digest is compared.
  EXPECT_EQ(message_of([&] {
              send("Test an EMA cross", request_id(1), chart(candles_at({0, 1})));
            }),
            "Request identity belongs to a different message");
  // One character short, one too many, upper case, and a letter that is not a hex digit.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), std::string(32, 'g')})
    EXPECT_EQ(message_of([&] { send("x", bad); }), "Invalid request identity") << bad;

  // With the first message this makes exactly 32 entries. They fit, which shows that the refused
  // identities above took no place in the ledger.
  for (int n = 2; n <= 32; ++n) send("Turn " + std::to_string(n), request_id(n));
  EXPECT_EQ(last().prompts.size(), 32U);
  // Both limits are reached here. With an identity the full ledger answers first; without one, as
  // below, the message gets through to the turn limit and its reconnect code.
  EXPECT_EQ(message_of([&] { send("Turn 33", request_id(33)); }), "Request receipt budget reached; start a new chat");
  EXPECT_EQ(gate->message_receipt(sid(receipt), "owner", request_id(33)), (Json{{"status", "unknown"}}));

  // After 32 turns the connection must be replaced.
  EXPECT_EQ(code_of([&] { send("Turn 33"); }), "chat_reconnect_required");
  EXPECT_EQ(message_of([&] { send("Turn 33"); }), "Reconnect this saved conversation before sending.");
  EXPECT_THROW(require_chat_connection(last(), clock->now), ChatReconnectRequired);
  const Json s = status();
  EXPECT_FALSE(s["chatReusable"]);
  EXPECT_EQ(s["remainingTurns"], 0);
  EXPECT_EQ(last().prompts.size(), 32U);
}

TEST_F(ChatGate, AnIdentityUnderWayIsJoinedAndHoldsTheChatLock) {
  trust();
  prepare("Go");
  connect();
  // entered tells this thread that the delivery has reached the provider, and release lets it go
  // on. In between the request is certain to be pending, without any sleeping.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  last().on_prompt = [&] {
    // A promise can be set only once, so a second prompt must not pass this point. It would throw
    // instead of showing up in the prompt count below.
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  Json a, b;
  std::thread one([&] { a = send("Go", request_id(1)); });
  entered.get_future().wait();
  // The checks up to the joins are EXPECT and not ASSERT. An early return here would destroy a
  // running std::thread, which ends the process.
  EXPECT_EQ(gate->message_receipt(sid(receipt), "owner", request_id(1)), (Json{{"status", "pending"}}));
  // While the delivery runs, the context cannot be replaced.
  EXPECT_EQ(message_of([&] {
              prepare("Go", chart(candles_at({0, 1, 2, 3})));
            }),
            "Wait for the current request before changing context");
  // It does not matter whether this thread arrives before or after the release: it either waits
  // for the delivery under way or reads its stored answer, and both give the same result.
  std::thread two([&] { b = send("Go", request_id(1)); });
  release.set_value();
  one.join();
  two.join();
  // a and b are written by the two threads, so they may be read only after both joins.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["turnId"], "turn_1");
  EXPECT_EQ(last().prompts.size(), 1U);
}

TEST_F(ChatGate, AFailedDeliveryStaysFailedForItsIdentity) {
  prepare("Go");
  confirm();
  connect();
  last().fail_next = true;
  EXPECT_EQ(message_of([&] { send("Go", request_id(7)); }), "Provider turn failed");
  EXPECT_EQ(gate->message_receipt(sid(receipt), "owner", request_id(7)),
            (Json{{"status", "failed"},
                  {"error", "Request did not finish starting. Check the conversation before retrying."}}));
  // The retry answers the same failure and starts no turn.
  EXPECT_EQ(message_of([&] { send("Go", request_id(7)); }), "Provider turn failed");
  EXPECT_TRUE(last().prompts.empty());
  EXPECT_EQ(send("Go", request_id(8))["turnId"], "turn_1");
}

TEST_F(ChatGate, TheLaunchDeadlineEndsTheChat) {
  prepare("Go");
  confirm();
  connect();
  EXPECT_EQ(status()["remainingSeconds"], 1800);
  clock->now += 1798.5;  // 1.5 s left: to even, 2
  EXPECT_EQ(status()["remainingSeconds"], 2);
  clock->now += 1.0;  // 0.5 s left: to even, 0
  EXPECT_EQ(status()["remainingSeconds"], 0);
  // The number shown is rounded and the decision is not: with half a second left the status shows
  // 0 while the chat can still be used. It ends when the full 1800 seconds are reached.
  EXPECT_TRUE(status()["chatReusable"]);
  clock->now += 0.5;
  EXPECT_FALSE(status()["chatReusable"]);
  EXPECT_EQ(code_of([&] { send("Go"); }), "chat_reconnect_required");
  last().close("closed by owner");
  EXPECT_EQ(code_of([&] { send("Go"); }), "chat_reconnect_required");
  EXPECT_EQ(status()["reason"], "Request ended. Send another request to start a newly confirmed session.");
}

TEST_F(ChatGate, AContextRefreshWaitsForJobsAndEffects) {
  const Json first = chart(candles_at({0, 1, 2}));
  const Json second = chart(candles_at({0, 1, 2, 3}));
  prepare("Go", first);
  confirm();
  const std::string digest = last().plan_digest();
  // Not before the connection is ready.
  EXPECT_EQ(message_of([&] { prepare("Go", second); }), "Workspace access is required to refresh the chat context");
  trust();
  EXPECT_EQ(message_of([&] { prepare("Go", second); }), "Wait for the current request before changing context");
  connect();
  send("Go");

  struct Case {
    std::string status;
    bool job;
    bool refused;
  };
  // A job holds the refresh back while it is queued, running or cancelling, and an effect while it
  // is pending. Finished ones do not.
  const std::vector<Case> cases = {{"queued", true, true},     {"running", true, true},  {"cancelling", true, true},
                                   {"succeeded", true, false}, {"pending", false, true}, {"applied", false, false}};
  for (const Case& c : cases) {
    {
      std::lock_guard guard(service->lock());
      // Both maps are emptied so that a case is judged by its own entry alone. The guard's block
      // ends before prepare is called.
      service->jobs.clear();
      service->effects.clear();
      if (c.job) {
        JobEntry job = job_of(sid(receipt));
        job.record = Json{{"status", c.status}};
        service->jobs["job-1"] = job;
      } else {
        service->effects["effect-1"] = effect_of("effect-1", sid(receipt), "chart", c.status);
      }
    }
    EXPECT_EQ(message_of([&] { prepare("ignored", second); }),
              c.refused ? "Wait for current chart updates and research jobs" : "")
        << c.status;
  }
  // A job of another session does not hold this one back.
  service->jobs.clear();
  service->effects.clear();
  service->jobs["other"] = job_of("other-session");
  service->jobs["other"].record = Json{{"status", "running"}};
  service->sessions.at(sid(receipt)).market_selection = "effect-9";
  // The prompt of a refresh is not used: the plan digest stays what it was, and no second session
  // is built. Only the context and its summary are replaced, and a market selection made on the
  // old chart is dropped.
  const Json refreshed = prepare("ignored", second);
  EXPECT_EQ(refreshed["contextSummary"]["sha256"], digest_of(second));
  EXPECT_EQ(refreshed["contextSummary"]["candles"], 4);
  EXPECT_EQ(refreshed["contextSummary"]["draftCharacters"], 11);
  EXPECT_EQ(refreshed["planDigest"], digest);
  EXPECT_FALSE(service->sessions.at(sid(receipt)).market_selection.has_value());
  EXPECT_EQ(service->sessions.at(sid(receipt)).chart_context, checked(second));
  // The succeeded and applied cases and the refresh just above make three. Refused refreshes write
  // no row.
  EXPECT_EQ(audit_count("provider.context_updated"), 3U);
  EXPECT_EQ(built.size(), 1U);

  EXPECT_EQ(message_of([&] { send("More", std::nullopt, first); }), "Chart context changed. Review access again.");
  // The refresh took no turn, so this is the second one.
  EXPECT_EQ(send("More", std::nullopt, second)["turnId"], "turn_2");
}

TEST_F(ChatGate, TheChartPolicyLimitsTargetsAndBacktestCandles) {
  // Two runs: minutes 0-2 and 5-8; the longer, later one is what the selection picks.
  const Json context = chart(candles_at({0, 1, 2, 5, 6, 7, 8}));
  const ActionPolicy allowed = context_policy(context);
  const Json picked = candles_at({5, 6, 7, 8});
  const Json range{{"lastCandles", 3}};
  struct Case {
    std::string tool;
    Json arguments;
    bool allowed;
  };
  // A read may leave the target out, but a change must name the selected one. A backtest must send
  // exactly the candles the selection picks, with the chart's own timeframe. Without a range that
  // is the run 5 to 8; with lastCandles 3 it is 6, 7 and 8, so the same three candles are refused
  // in one row and allowed in another.
  const std::vector<Case> cases = {
      {"vexlo_v1_chart_read", Json::object(), true},
      {"vexlo_v1_chart_read", Json{{"target", nullptr}}, true},
      {"vexlo_v1_chart_read", Json{{"target", TARGET}}, true},
      {"vexlo_v1_chart_read", Json{{"target", R"(["chart",1,"bybit","BTCUSDT","1m","futures"])"}}, false},
      {"vexlo_v1_chart_upsert", Json{{"target", TARGET}}, true},
      {"vexlo_v1_chart_upsert", Json::object(), false},
      {"vexlo_v1_backtest_start", Json{{"candles", picked}, {"timeframeMs", MINUTE}}, true},
      {"vexlo_v1_backtest_start", Json{{"candles", context["candles"]}, {"timeframeMs", MINUTE}}, false},
      {"vexlo_v1_backtest_start", Json{{"candles", candles_at({6, 7, 8})}, {"timeframeMs", MINUTE}}, false},
      {"vexlo_v1_backtest_start", Json{{"candles", picked}, {"timeframeMs", 5 * MINUTE}}, false},
      {"vexlo_v1_backtest_start", Json{{"candles", picked}}, false},
      {"vexlo_v1_backtest_start", Json{{"candles", candles_at({6, 7, 8})}, {"range", range}, {"timeframeMs", MINUTE}},
       true},
      {"vexlo_v1_scripts_list", Json::object(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.tool, c.arguments), c.allowed) << c.tool << " " << c.arguments;

  // Without a target nothing may be read by target; one candle allows no backtest.
  const ActionPolicy bare = context_policy(Json{{"target", nullptr}, {"candles", candles_at({0})}});
  EXPECT_FALSE(bare("vexlo_v1_chart_read", Json{{"target", TARGET}}));
  EXPECT_FALSE(bare("vexlo_v1_backtest_start", Json{{"candles", candles_at({0})}, {"timeframeMs", MINUTE}}));
  // A refusal of the selection itself passes on.
  EXPECT_EQ(message_of([&] {
              allowed("vexlo_v1_backtest_start",
                      Json{{"candles", picked}, {"range", Json{{"lastCandles", 50}}}, {"timeframeMs", MINUTE}});
            }),
            "Selected snapshot contains fewer candles than requested");
}

TEST_F(ChatGate, TheSessionPolicyReadsTheLiveChartContext) {
  prepare("Go", chart(candles_at({0, 1, 2})));
  // A reference into the service's map and not a copy, so the change of target below is seen by
  // the policy and by the status.
  Session& session = service->sessions.at(sid(receipt));
  // Calling an empty std::function would throw, so the test stops here if no policy was installed.
  ASSERT_TRUE(session.action_policy);
  EXPECT_EQ(session.chart_context, checked(chart(candles_at({0, 1, 2}))));
  EXPECT_TRUE(session.action_policy("vexlo_v1_chart_upsert", Json{{"target", TARGET}}));
  // A market selection moves the context in place; the policy follows it.
  const std::string moved = R"(["chart",0,"bybit","ETHUSDT","1m","futures"])";
  session.chart_context["target"] = moved;
  EXPECT_FALSE(session.action_policy("vexlo_v1_chart_upsert", Json{{"target", TARGET}}));
  EXPECT_TRUE(session.action_policy("vexlo_v1_chart_upsert", Json{{"target", moved}}));
  // The confirmed digest does not move with it.
  EXPECT_EQ(status()["contextSummary"]["sha256"], digest_of(chart(candles_at({0, 1, 2}))));
  EXPECT_EQ(status()["contextSummary"]["target"], moved);
}

TEST_F(ChatGate, ApprovalWaitingFollowsThePendingPermissions) {
  prepare("Go");
  ASSERT_TRUE(last().waiting_);
  EXPECT_FALSE(last().waiting_());
  Permission p;
  p.id = "p1";
  p.session_id = sid(receipt);
  p.tool = "vexlo_v1_scripts_create";
  {
    std::lock_guard guard(service->lock());
    service->pending.push_back(p);
  }
  EXPECT_TRUE(last().waiting_());
  // The entry stays in the list and only its status changes, so waiting depends on the status and
  // not on the list being empty. The default status of a new Permission counts as waiting.
  service->pending.back().status = "approved";
  EXPECT_FALSE(last().waiting_());
}

TEST(ChatAttachmentsWithoutAStore, OnlyEmptyListsPass) {
  ChatAttachments attachments;
  const std::string id(32, 'a');
  struct Case {
    Json ids;
    std::string refusal;
  };
  // The shape is checked before the lookup: repeated, upper-case or too many ids and a value that
  // is no list get the first message. One well-formed id passes that check and then fails because
  // there is no store to find it in.
  const std::vector<Case> cases = {
      {Json::array(), ""},
      {Json::array({id}), "Attachment unavailable in this conversation"},
      {Json::array({id, id}), "Choose up to four distinct attachments"},
      {Json::array({std::string(32, 'A')}), "Choose up to four distinct attachments"},
      {Json::array({"1", "2", "3", "4", "5"}), "Choose up to four distinct attachments"},
      {Json("not a list"), "Choose up to four distinct attachments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { attachments.bind("conversation", std::string(32, '0'), c.ids); }), c.refusal) << c.ids;
    EXPECT_EQ(message_of([&] { attachments.rows("conversation", c.ids); }), c.refusal) << c.ids;
  }
  ProviderSessionArgs args;
  FakeSession session(args, [] { return 0.0; });
  EXPECT_EQ(attachments.provider_inputs(Json::array(), session), Json::array());
  EXPECT_EQ(message_of([&] { attachments.provider_inputs(Json::array({Json::object()}), session); }),
            "Attachment unavailable in this conversation");
}

// The whole road with a real child: the Codex session of the gate runs the
// app-server stand-in, whose turns the messages' own scripts complete.
class ChatGateStandin : public ChatGate {
 protected:
  // The session resolves the user's home once per process: the same one as the session tests'.
  static void SetUpTestSuite() {
    // The home is entered once for the whole suite and left after its last test, since the
    // sessions keep the first home they resolve.
    standin_test::enter_test_home();
    set_chatgpt_base_url("https://backend.test/api");
  }
  static void TearDownTestSuite() { standin_test::leave_test_home(); }
  void SetUp() override {
    dir_ = folder_.path();
    std::filesystem::create_directories(dir_ / "agent-processes");
    standin_test::write_bundle(dir_ / "bundle");
    const std::filesystem::path script = dir_ / "bin" / "codex";
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\nexec '" << VEXLO_CODEX_STANDIN << "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    executable_ = script;
    // Builds the plain fixture first, with its fake sessions. The gate is replaced below, while
    // the receipt stays valid because it belongs to the service.
    ChatGate::SetUp();
    GateOptions options = gate_options();
    options.root = dir_ / "agent-processes";
    options.bundle = dir_ / "bundle";
    options.adapter_factory = [this](const ProviderSessionArgs& args) -> std::shared_ptr<ProviderSession> {
      CodexSessionOptions o = session_options(args);
      o.executables = std::make_pair(executable_, executable_);
      // The digest is taken when the session is made, so the pins match the script just written.
      const std::string digest = file_digest(executable_);
      o.pins = Pins{digest, digest, digest};
      auto made = std::make_shared<CodexProviderSession>(std::make_unique<CodexPersonalAdapter>(std::move(o)));
      // A borrowed pointer: the session owns the adapter, so codex_ must not be used once that
      // session is gone.
      codex_ = &made->codex();
      return made;
    };
    ChatGateOptions chat;
    chat.reference = [] { return std::string(REFERENCE); };
    chat.wall_ms = [] { return T0 + 3600000; };
    // The stand-in's clock is real time; the service's fake one only gates sessions.
    options.clock = steady_clock_source();
    gate = std::make_unique<UserAgentGate>(*service, options, chat);
  }
  // A message whose stand-in script completes its turn.
  static std::string completing(const std::string& words) {
    // The words and the script line together are the message. The confirmed request therefore
    // contains the script too, and send has to repeat the whole text.
    return words + "\n" +
           R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"completed"}}})";
  }
  bool wait_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both are checked because a turn that is still starting may have no id yet and would
    // otherwise look idle. After ten seconds the wait gives up with false, so a stuck child fails
    // the test instead of hanging it.
    while (codex_->turn_id() || codex_->turn_starting()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The base TearDown drops the gate before this member is destroyed, so the folder outlives the
  // gate that runs its children there.
  vexlo::testing::TempFolder folder_;
  std::filesystem::path dir_, executable_;
  CodexPersonalAdapter* codex_ = nullptr;
};

TEST_F(ChatGateStandin, AConfirmedChatRunsItsTurnsOnTheChild) {
  const std::string request = completing("Test an EMA cross");
  const Json prepared = prepare(request);
  ASSERT_NE(codex_, nullptr);
  EXPECT_EQ(codex_->plan_digest(), prepared["planDigest"]);
  // The digest is taken from the answer and not through confirm(), because this suite's factory
  // makes its own session and does not hand it to last().
  gate->confirm_user(sid(receipt), "owner", cap(receipt), prepared["planDigest"]);
  auto [session, consent] = gate->take(sid(receipt), "owner", {});
  session->start(consent.get());
  Json s = status();
  // Starting uses the consent up: the attempt counts as consumed, and the authorisation is gone
  // even though the chat goes on.
  EXPECT_TRUE(s["attemptConsumed"]);
  EXPECT_FALSE(s["testAuthorized"]);
  EXPECT_TRUE(s["chatReusable"]);
  EXPECT_EQ(s["model"], "standin-model");
  EXPECT_FALSE(s["startupTimings"].empty());
  EXPECT_FALSE(s["protocolTimings"].empty());
  // The gate runs on real time here, so some seconds may have passed and only the upper bound is
  // certain.
  EXPECT_LE(s["remainingSeconds"].get<long long>(), 1800);

  EXPECT_EQ(send(request, request_id(1))["turnId"], "turn_1");
  // The next message needs the turn before it to be over, and the child ends that turn on its own
  // time.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(send(completing("Now a longer one"), request_id(2))["turnId"], "turn_2");
  ASSERT_TRUE(wait_idle());
  s = status();
  EXPECT_EQ(s["remainingTurns"], 30);
  EXPECT_TRUE(s["inferenceSubmitted"]);
  EXPECT_EQ(s["reason"], "Chat connected. Changes still need your approval.");

  // Revoking closes the child; the chat then needs a new confirmed request.
  gate->revoke(sid(receipt));
  // The local session keeps the object alive after the gate has let go of it, so its final state
  // can still be read.
  EXPECT_EQ(session->state(), "closed");
  EXPECT_FALSE(status()["planPrepared"]);
}

}  // namespace
}  // namespace vexlo::agent::testing

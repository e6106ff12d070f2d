// The persistent chat gate: sessions bound to saved conversations, the
// metadata-only connection and its wait, the model catalogue and choice, and
// conversations of another provider.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/providers/claude_session.h"
#include "agent/providers/codex_config.h"
#include "agent/providers/codex_plan.h"
#include "agent/providers/codex_session.h"
#include "agent/providers/discovery.h"
#include "agent/tools/catalogue.h"
#include "persistent_fixture.h"
#include "standin_session.h"
#include "../../temp_folder.h"

namespace vexlo::agent::testing {
namespace {

using PersistentGate = PersistentGateTest;

TEST_F(PersistentGate, AConversationOpenInOneSessionIsRefusedToAnotherUntilItsConnectionCloses) {
  trust(receipt);
  const Json first = models(receipt);
  EXPECT_EQ(first["models"], two_models());
  EXPECT_TRUE(first["connectionPrepared"]);
  EXPECT_FALSE(first["signInRequired"]);
  EXPECT_FALSE(first["inference"]);
  // Keeps hold of the first session's connection, because newest() would name another one as soon
  // as a further connection is built.
  ConversationSession& held = newest();
  EXPECT_EQ(held.conversation_identity(), conversation_id(receipt));
  EXPECT_EQ(held.args_.prompt, METADATA_PROMPT);

  // A second session in the same workspace, opened without naming a conversation, arrives at the
  // same saved one. That is what creates the conflict.
  const Json other = open();
  EXPECT_EQ(conversation_id(other), conversation_id(receipt));
  // Listing models, choosing a model and preparing a chat are each refused, and each with its own
  // wording.
  EXPECT_EQ(message_of([&] { models(other); }), "This conversation is open in another session");
  EXPECT_EQ(message_of([&] { gate->select_model(sid(other), "owner", "model-b", std::nullopt); }),
            "Close this conversation in its other window before changing models");
  EXPECT_EQ(message_of([&] { prepare(other); }),
            "This conversation is open in another session. Close it there before reconnecting.");
  // The refused choice must not have been stored.
  EXPECT_TRUE(gate->conversation(sid(other), "owner")["modelChoice"].is_null());

  // Closing the connection is enough to free the conversation; the first session is neither
  // revoked nor closed.
  held.close("owner closed it");
  EXPECT_EQ(models(other)["models"], two_models());
  EXPECT_EQ(gate->select_model(sid(other), "owner", "model-b", "high")["modelChoice"],
            (Json{{"model", "model-b"}, {"effort", "high"}}));
}

TEST_F(PersistentGate, ModelsNeedATrustedWorkspaceAndOneConnectionAtATime) {
  EXPECT_EQ(message_of([&] { models(receipt); }), "Allow workspace access before loading account model metadata.");
  // The workspace is not trusted yet, but the wrong capability is reported instead, so the
  // capability is checked first.
  EXPECT_EQ(message_of([&] { gate->models(sid(receipt), "owner", "wrong"); }), "Session access denied");
  trust(receipt);
  models(receipt);
  // The count of built sessions is the measure: a second models call that started another
  // connection would raise it.
  const std::size_t built = sessions.size();
  models(receipt);  // the ready connection is reused
  EXPECT_EQ(sessions.size(), built);
  // A third provider process is refused while two are live.
  const Json second = open("owner", "second");
  trust(second);
  models(second);
  // Each name opens a workspace of its own that must be trusted separately, so the third is held
  // back only by the two connections still live.
  const Json third = open("owner", "third");
  trust(third);
  EXPECT_EQ(message_of([&] { models(third); }), "Two-provider process budget exhausted");
}

TEST_F(PersistentGate, ARememberedCatalogueServesSixHundredSecondsThenIsStale) {
  trust(receipt);
  models(receipt);
  // With the connection gone, only the remembered catalogue can answer the choices that follow.
  newest().close("gone");
  clock->now += 600;
  // At exactly 600 seconds the catalogue still serves, and half a second later it does not. As no
  // effort is named, the model's default, medium, is stored.
  EXPECT_EQ(gate->select_model(sid(receipt), "owner", "model-b", std::nullopt)["modelChoice"],
            (Json{{"model", "model-b"}, {"effort", "medium"}}));
  clock->now += 0.5;
  EXPECT_EQ(code_of([&] { gate->select_model(sid(receipt), "owner", "model-a", std::nullopt); }),
            "model_catalog_stale");
  EXPECT_EQ(message_of([&] { gate->select_model(sid(receipt), "owner", "model-a", std::nullopt); }),
            "Refresh the model catalog before choosing");
  // The stored choice stays the last accepted one.
  EXPECT_EQ(gate->conversation(sid(receipt), "owner")["modelChoice"]["model"], "model-b");
  // A model the catalogue lacks is refused by the catalogue's own rules.
  models(receipt);
  // The catalogue has just been loaded again, so the refusal is about the unknown model and no
  // longer about age.
  EXPECT_EQ(message_of([&] { gate->select_model(sid(receipt), "owner", "model-z", std::nullopt); }),
            "Selected model is not in the current client catalog. Choose an available model; no fallback or "
            "request was sent.");
}

TEST_F(PersistentGate, AModelChosenDuringATurnIsStoredForLaterTurns) {
  trust(receipt);
  models(receipt);
  ConversationSession& meta = newest();
  // connect takes the session from its metadata connection to a started chat, so it comes after
  // models has built that connection.
  ConversationSession& chat = connect(receipt);
  // The metadata-only connection became the chat connection.
  EXPECT_EQ(&chat, &meta);
  EXPECT_EQ(sessions.size(), 1U);
  EXPECT_TRUE(send(receipt, "Test an EMA cross", pg_request_id(1)).contains("turnId"));

  // While a turn runs, a new choice goes only into the saved conversation. The live connection
  // keeps model-a and the status already shows model-b.
  chat.set_running("turn_1");
  gate->select_model(sid(receipt), "owner", "model-b", "low");
  EXPECT_EQ(chat.model_choice()["model"], "model-a");
  EXPECT_EQ(gate->status(sid(receipt), "owner")["modelChoice"], (Json{{"model", "model-b"}, {"effort", "low"}}));
  chat.set_running(std::nullopt);
  // Puts the live connection back on model-a by hand, so that model-b can appear after the next
  // send only if the delivery itself applies the stored choice.
  chat.set_model_choice(Json{{"model", "model-a"}, {"effort", "medium"}});
  // The next delivery resolves the stored choice against the live catalogue.
  send(receipt, "Now a longer window", pg_request_id(2));
  EXPECT_EQ(chat.model_choice(), (Json{{"model", "model-b"}, {"effort", "low"}}));
  // On an idle connection the choice applies at once.
  gate->select_model(sid(receipt), "owner", "model-a", "high");
  EXPECT_EQ(chat.model_choice(), (Json{{"model", "model-a"}, {"effort", "high"}}));
}

TEST_F(PersistentGate, AClaudeConversationHasNoInventoriesAndItsOwnCatalogueKey) {
  // Replaces the fixture's gate with one that has a factory for Claude conversations, so whatever
  // was bound in the earlier gate no longer counts.
  make_gate({{"claude", conversation_fakes()}});
  std::string workspace = record(receipt).workspace;
  // No bind call follows: the session takes up this newly made conversation by itself, as the next
  // check shows.
  const std::string claude = gate->conversations().new_conversation(workspace, "claude")["id"];
  EXPECT_EQ(conversation_id(receipt), claude);
  trust(receipt);
  models(receipt);
  EXPECT_TRUE(newest().args_.inventories.empty());
  // Claude catalogues are stored under the workspace with ":claude" added and Codex ones under the
  // plain workspace. With one shared key, the models of one client could be offered for the other.
  EXPECT_EQ(gate->catalog_key(record(receipt), claude), workspace + ":claude");
  newest().close("gone");

  // A Codex conversation of the same workspace does not see that catalogue.
  const std::string codex = gate->conversations().new_conversation(workspace, "codex")["id"];
  const Json other = open();
  // The second session has to be bound explicitly to the Codex conversation. Its choice is then
  // refused as stale, although a Claude catalogue for the same workspace was loaded moments ago.
  gate->bind_conversation(sid(other), codex);
  EXPECT_EQ(gate->catalog_key(record(other), codex), workspace);
  EXPECT_EQ(code_of([&] { gate->select_model(sid(other), "owner", "model-a", std::nullopt); }),
            "model_catalog_stale");
  // The Claude session still finds its catalogue after its connection closed, so the choice works
  // without a new connection.
  EXPECT_EQ(gate->select_model(sid(receipt), "owner", "model-a", std::nullopt)["modelChoice"]["model"], "model-a");
  // Its chat connection is prepared without inventories too, with the stored choice.
  prepare(receipt);
  EXPECT_TRUE(newest().args_.inventories.empty());
  EXPECT_EQ(newest().conversation_identity(), claude);
  EXPECT_EQ(newest().configured_model, "model-a");
  gate->revoke(sid(receipt));
  // The Codex one keeps the configured inventories.
  trust(other);
  models(other);
  // The counterpart of the checks above: inventories are left out for Claude conversations only,
  // not for the whole gate.
  EXPECT_FALSE(newest().args_.inventories.empty());
}

TEST_F(PersistentGate, ASignedOutConnectionAsksForSignInAndIsReplacedByTheNextModels) {
  make_gate({{"claude", conversation_fakes(false)}});
  gate->conversations().new_conversation(record(receipt).workspace, "claude");
  trust(receipt);
  const Json answer = models(receipt);
  // Being signed out is an answer and not a refusal: models returns normally, with the connection
  // marked as not prepared.
  EXPECT_TRUE(answer["signInRequired"]);
  EXPECT_FALSE(answer["connectionPrepared"]);
  const Json s = gate->status(sid(receipt), "owner");
  EXPECT_TRUE(s["signInRequired"]);
  EXPECT_FALSE(s["connectionPrepared"]);
  EXPECT_EQ(s["reason"], SIGN_IN_REASON);
  // Kept so that the closing reason of the first connection can be read after the second has
  // become the newest.
  ConversationSession& first = newest();
  // A ready connection would be reused here. A signed-out one is closed and rebuilt, since the
  // user may have signed in meanwhile.
  models(receipt);
  EXPECT_EQ(sessions.size(), 2U);
  EXPECT_EQ(first.closed_reason, "refresh Claude sign-in");
  EXPECT_EQ(newest().state(), "ready");
}

TEST_F(PersistentGate, RebindingToAnotherConversationDropsTheWorkflow) {
  const std::string first = conversation_id(receipt);
  record(receipt).workflow_id = "wf-1";
  // Looking up the conversation that is already bound must leave the workflow alone; only a change
  // to a different conversation drops it.
  gate->conversation_record(sid(receipt));
  EXPECT_EQ(record(receipt).workflow_id, "wf-1");
  EXPECT_EQ(record(receipt).conversation_id, first);
  const std::string second = gate->conversations().new_conversation(record(receipt).workspace)["id"];
  gate->bind_conversation(sid(receipt), second);
  EXPECT_FALSE(record(receipt).workflow_id);
  EXPECT_EQ(record(receipt).conversation_id, second);
  EXPECT_EQ(gate->status(sid(receipt), "owner")["conversationId"], second);
  // Another workspace's conversation cannot be bound.
  const Json stranger = open("owner", "elsewhere");
  EXPECT_EQ(message_of([&] { gate->bind_conversation(sid(stranger), first); }),
            "Conversation unavailable in this workspace");
}

TEST_F(PersistentGate, AMetadataStartUpOverFiftyFiveSecondsIsClosedAsAnInternalError) {
  trust(receipt);
  // Makes the next connection's start too slow. It applies to one start only, which is why the
  // later models call succeeds.
  slow_next = true;
  bool timed_out = false;
  try {
    // ActionError is caught first, so a time-out that derived from it would land in the failing
    // branch. Callers can therefore tell a refusal from a time-out by its type.
    models(receipt);
  } catch (const ActionError&) {
    ADD_FAILURE() << "the time-out is no refusal";
  } catch (const ConnectionPreparationTimeout&) {
    timed_out = true;
  }
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(newest().closed_reason, "connection preparation failed");
  // The flag must be cleared on the failure path too, or the session would go on showing a
  // connection that is no longer being prepared.
  EXPECT_FALSE(gate->status(sid(receipt), "owner")["connectionPreparing"]);
  // The next models starts afresh.
  EXPECT_EQ(models(receipt)["models"], two_models());
  EXPECT_EQ(sessions.size(), 2U);
}

TEST_F(PersistentGate, PreparingFollowsTheSavedConversation) {
  // A thread without a stored choice is refused before anything launches.
  const std::string id = conversation_id(receipt);
  // A bound thread means there is something to resume. Without a stored model the gate cannot know
  // which one to resume with, so it refuses before any process is built.
  gate->conversations().bind_thread(id, "thread-1");
  trust(receipt);
  EXPECT_EQ(message_of([&] { prepare(receipt); }),
            "Choose a model for this saved conversation before reconnecting. No request was sent.");
  EXPECT_TRUE(sessions.empty());
  // The choice is written straight into the saved conversation, with no catalogue loaded, and that
  // is enough for prepare.
  gate->conversations().set_model(id, Json{{"model", "model-b"}, {"effort", "low"}});
  prepare(receipt);
  ConversationSession& chat = newest();
  EXPECT_EQ(chat.conversation_identity(), id);
  EXPECT_EQ(chat.resume_thread_id(), "thread-1");
  EXPECT_EQ(chat.configured_model, "model-b");
  const Json s = gate->status(sid(receipt), "owner");
  EXPECT_TRUE(s["persistentConversation"]);
  EXPECT_TRUE(s["reconnectsSameThread"]);
  EXPECT_EQ(s["planDigest"], chat.plan_digest());
  // The connection's events land in the saved conversation.
  ASSERT_TRUE(chat.events);
  // Calls the connection's event callback as a live client would. The question's text becomes the
  // text of one saved message.
  chat.events(Json{{"kind", "question"}, {"id", "q1"}, {"questions", Json::array({{{"question", "Which market?"}}})}});
  const Json messages = gate->conversation(sid(receipt), "owner")["messages"];
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["text"], "Which market?");
}

TEST_F(PersistentGate, AMetadataConnectionForAnotherConversationIsNotReused) {
  trust(receipt);
  models(receipt);
  const std::string other = gate->conversations().new_conversation(record(receipt).workspace)["id"];
  // Binding alone does not close the metadata connection, which still belongs to the earlier
  // conversation. prepare has to notice the mismatch instead of carrying the chat over to it.
  gate->bind_conversation(sid(receipt), other);
  EXPECT_EQ(message_of([&] { prepare(receipt); }), "Conversation changed; reconnect before sending");
  // Revoking closes it and forgets the binding.
  ConversationSession& meta = newest();
  // Revoking the session also closes a connection that was used only for metadata, with a reason
  // of its own.
  gate->revoke(sid(receipt));
  EXPECT_EQ(meta.closed_reason, "metadata access closed");
}


// The saved-conversation road with real children: the two clients'
// stand-ins, each behind a wrapper script that sets its behaviour (the child
// gets the session's variables only) and whose digest the pins name. The
// Codex configuration is read from a client home of the test's own.
class PersistentGateStandin : public PersistentGateTest {
 protected:
  // The home and the base address hold for the whole process, so they are set once for the suite
  // and not per test. The home is left again when the suite ends.
  static void SetUpTestSuite() {
    standin_test::enter_test_home();
    set_chatgpt_base_url("https://backend.test/api");
  }
  static void TearDownTestSuite() { standin_test::leave_test_home(); }
  void SetUp() override {
    dir_ = folder_.path();
    std::filesystem::create_directories(dir_ / "agent-processes");
    standin_test::write_bundle(dir_ / "bundle");
    executable_ = dir_ / "bin" / "codex";
    claude_executable_ = dir_ / "bin" / "claude";
    client_home_ = dir_ / "codex-home";
    std::filesystem::create_directories(client_home_);
    write_client(executable_, VEXLO_CODEX_STANDIN);
    write_client(claude_executable_, VEXLO_CLAUDE_STANDIN, {{"STANDIN_TOOLS", tool_names()}});
    // The base class provides the service and a gate with fakes. It must run before the gate with
    // real children is built below, which then takes the place of the first.
    PersistentGateTest::SetUp();
    GateOptions options = gate_options();
    options.root = dir_ / "agent-processes";
    options.bundle = dir_ / "bundle";
    // The digest is computed at each call and not in SetUp, so a test can rewrite the wrapper
    // script before its first connection and the pins still match.
    options.adapter_factory = [this](const ProviderSessionArgs& args) -> std::shared_ptr<ProviderSession> {
      CodexSessionOptions o = session_options(args);
      o.executables = std::make_pair(executable_, executable_);
      const std::string digest = file_digest(executable_);
      o.pins = Pins{digest, digest, digest};
      auto made = std::make_shared<CodexProviderSession>(std::make_unique<CodexPersonalAdapter>(std::move(o)));
      // Only a plain pointer is kept, so an entry may be used only while the gate or the test
      // still holds the session.
      codex_.push_back(&made->codex());
      return made;
    };
    // The stand-in runs on real time; the service's clock only gates sessions.
    options.clock = steady_clock_source();
    PersistentGateOptions persistent;
    persistent.chat.reference = [] { return std::string("REFERENCE\n"); };
    // A fixed wall time, one hour (3600000 ms) after PG_T0, keeps saved times independent of when
    // the test runs.
    persistent.chat.wall_ms = [] { return PG_T0 + 3600000; };
    // The client home is read when an inventory is asked for, not when the gate is built, so a
    // test can still change the configuration after SetUp.
    persistent.chat.inventory_reader = [this] { return launch_mcp_inventory(client_home_.string()); };
    persistent.provider_factories["claude"] = [this](const ProviderSessionArgs& args) -> std::shared_ptr<ProviderSession> {
      CodexSessionOptions o = session_options(args);
      o.executables = std::make_pair(executable_, executable_);
      // The third pin is the digest of the Claude wrapper script, taken at each call like the
      // Codex one above.
      o.pins = Pins{std::string(64, '0'), std::string(64, '0'), file_digest(claude_executable_)};
      auto made = std::make_shared<CodexProviderSession>(
          std::make_unique<ClaudePersonalAdapter>(std::move(o), claude_executable_));
      claude_.push_back(made);
      return made;
    };
    gate = std::make_unique<PersistentUserAgentGate>(*service, options, std::move(persistent));
  }
  void TearDown() override {
    claude_.clear();  // the gate closes what it still holds
    PersistentGateTest::TearDown();
  }
  static std::string tool_names() {
    std::string names;
    for (const Tool& tool : tools()) names += (names.empty() ? "" : ",") + std::string(tool.name);
    return names;
  }
  // The client at `script`: the stand-in `program` with `variables` set.
  static void write_client(const std::filesystem::path& script, const char* program,
                           const std::vector<std::pair<std::string, std::string>>& variables = {}) {
    std::filesystem::create_directories(script.parent_path());
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    // The values stand in single quotes, so JSON with double quotes passes unchanged. A value must
    // not contain a single quote itself, as that would end the quoting.
    for (const auto& [name, value] : variables) out << "export " << name << "='" << value << "'\n";
    out << "exec '" << program << "' \"$@\"\n";
    // Closed explicitly so that the script is complete, and no longer open for writing, before
    // anything executes it.
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // Binds the session to a new conversation with Claude Code.
  void use_claude(const Json& r) {
    const Json made = gate->conversations().new_conversation(record(r).workspace, "claude");
    gate->bind_conversation(sid(r), made["id"].get<std::string>());
  }
  static std::string completing(const std::string& words) {
    return words + "\n" +
           R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"completed"}}})";
  }
  bool wait_idle(CodexPersonalAdapter& codex) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions are needed: a turn that is just starting may not have an id yet. The wait
    // gives up after 10 seconds and returns false, so a turn that hangs fails the test instead of
    // blocking it.
    while (codex.turn_id() || codex.turn_starting()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  vexlo::testing::TempFolder folder_;
  std::filesystem::path dir_, executable_, claude_executable_, client_home_;
  std::vector<CodexPersonalAdapter*> codex_;
  std::vector<std::shared_ptr<CodexProviderSession>> claude_;  // kept past the gate's own hold
};

TEST_F(PersistentGateStandin, TheMetadataChildListsModelsAndCarriesTheConfirmedChat) {
  trust(receipt);
  const Json answer = models(receipt);
  // An ASSERT, because the lines after it index the first element.
  ASSERT_EQ(codex_.size(), 1U);
  EXPECT_EQ(answer["models"][0]["model"], "standin-model");
  EXPECT_TRUE(answer["connectionPrepared"]);
  EXPECT_FALSE(answer["startupTimings"].empty());
  // The process id is remembered so that the chat can later be shown to run in the same child.
  const pid_t child = codex_[0]->child_pid();
  EXPECT_EQ(gate->status(sid(receipt), "owner")["connectionPrepared"], true);
  gate->select_model(sid(receipt), "owner", "standin-model", std::nullopt);

  const std::string request = completing("Test an EMA cross");
  // The text approved here is the same as the one submitted further down.
  prepare(receipt, request);
  auto [session, consent] = gate->take(sid(receipt), "owner", {});
  session->start(consent.get());
  // No second process: the metadata child became the chat connection.
  EXPECT_EQ(codex_.size(), 1U);
  EXPECT_EQ(codex_[0]->child_pid(), child);
  EXPECT_EQ(session->model_choice()["model"], "standin-model");
  const std::string id = pg_request_id(7);
  EXPECT_EQ(gate->submit_message(sid(receipt), "owner", request, context_sha(), id)["turnId"], "turn_1");
  // The turn ends in the child's own time, so the receipt and the status are read only once the
  // adapter is idle.
  ASSERT_TRUE(wait_idle(*codex_[0]));
  EXPECT_EQ(gate->message_receipt(sid(receipt), "owner", id)["status"], "accepted");
  const Json s = gate->status(sid(receipt), "owner");
  EXPECT_EQ(s["conversationId"], conversation_id(receipt));
  EXPECT_EQ(s["modelChoice"]["model"], "standin-model");
  // The thread the child started is the conversation's to resume.
  EXPECT_TRUE(s["reconnectsSameThread"]);
  gate->revoke(sid(receipt));
  // The state can still be read after the revoke because the test holds the session by the pointer
  // that take returned.
  EXPECT_EQ(session->state(), "closed");
}


TEST_F(PersistentGateStandin, TheStartupElapsedTimeIsReportedWhileEitherClientStarts) {
  // Neither start ends by itself soon: the Codex child never answers, the
  // Claude child's tool server stays pending.
  write_client(executable_, VEXLO_CODEX_STANDIN, {{"STANDIN_MODE", "stall"}});
  write_client(claude_executable_, VEXLO_CLAUDE_STANDIN,
               {{"STANDIN_TOOLS", tool_names()}, {"STANDIN_PENDING", "1000000"}});
  // Each round opens a session of its own and revokes it at the end, so the Claude round does not
  // meet the Codex child that is still starting.
  for (const std::string provider : {"codex", "claude"}) {
    SCOPED_TRACE(provider);
    const Json r = open();
    trust(r);
    if (provider == "claude") use_claude(r);
    prepare(r);
    // Preparing starts no clock: the field is absent until start is called.
    EXPECT_FALSE(gate->status(sid(r), "owner").contains("startupElapsedMs"));
    auto [session, consent] = gate->take(sid(r), "owner", {});
    // start does not return while the child stalls, so it runs on its own thread. The names are
    // captured as copies, which keeps session and consent alive there. The revoke below makes
    // start fail, and that exception has to be caught, since one leaving a thread ends the
    // program.
    std::thread starter([session = session, consent = consent] {
      try {
        session->start(consent.get());
      } catch (const std::exception&) {
      }
    });
    std::optional<long long> first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!first && std::chrono::steady_clock::now() < until) {
      const Json s = gate->status(sid(r), "owner");
      if (s.contains("startupElapsedMs")) first = s["startupElapsedMs"].get<long long>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not an ASSERT: returning here would destroy a thread that was never joined, which ends the
    // whole program.
    EXPECT_TRUE(first.has_value()) << gate->status(sid(r), "owner").dump();
    if (first) {
      EXPECT_GE(*first, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const Json later = gate->status(sid(r), "owner");
      EXPECT_EQ(session->state(), "starting");
      // After a pause of at least 60 ms the value must have grown by at least 50, which leaves 10
      // ms for rounding. If the field has vanished, the default of -1 makes the check fail.
      EXPECT_GE(later.value("startupElapsedMs", -1LL), *first + 50) << later.dump();
    }
    // The revoke must come before the join, as it is what ends the stalled start. In the other
    // order the join would wait for a start that does not finish soon.
    gate->revoke(sid(r));
    starter.join();
    EXPECT_EQ(session->state(), "closed");
  }
}

TEST_F(PersistentGateStandin, AClaudeConversationNeverReadsTheCodexConfiguration) {
  // The table header is never closed, so the file is not valid TOML and any attempt to parse it
  // fails.
  std::ofstream(client_home_ / "config.toml") << "[mcp_servers.broken\n";
  trust(receipt);
  // The Codex conversation reads the file and is refused.
  EXPECT_EQ(message_of([&] { prepare(receipt); }), CONFIG_UNREADABLE);
  // The same session moves to a Claude conversation while the broken file stays in place, so the
  // success that follows shows that the file is not consulted.
  use_claude(receipt);
  const Json answer = models(receipt);
  EXPECT_EQ(answer["models"][0]["model"], "default");
  EXPECT_TRUE(answer["connectionPrepared"]);
  ASSERT_EQ(claude_.size(), 1U);
  prepare(receipt);
  auto [session, consent] = gate->take(sid(receipt), "owner", {});
  // The preparation, the take and the start all pass with the unreadable file present, not just
  // the loading of the models.
  EXPECT_EQ(session->start(consent.get())["state"], "ready");
  EXPECT_EQ(claude_.size(), 1U);  // the metadata child carries the chat
}

TEST_F(PersistentGateStandin, ASignedOutClaudeClientAsksForSignInAndIsReplaced) {
  // Rewrites the wrapper before the first connection; the factory takes the digest afterwards, so
  // the pin still fits. The account reply without a token source is what makes the client appear
  // signed out.
  write_client(claude_executable_, VEXLO_CLAUDE_STANDIN,
               {{"STANDIN_TOOLS", tool_names()}, {"STANDIN_ACCOUNT", R"({"tokenSource": "none"})"}});
  trust(receipt);
  use_claude(receipt);
  const Json answer = models(receipt);
  EXPECT_EQ(answer["signInRequired"], true);
  EXPECT_EQ(answer["connectionPrepared"], false);
  // The status repeats what models answered, so a page that only polls the status also learns that
  // a sign-in is needed.
  const Json s = gate->status(sid(receipt), "owner");
  EXPECT_EQ(s["signInRequired"], true);
  EXPECT_EQ(s["connectionPrepared"], false);
  EXPECT_EQ(s["reason"], "Sign in using Claude Code, then refresh models to reconnect.");
  // The next load closes the signed-out child and starts a fresh one.
  models(receipt);
  ASSERT_EQ(claude_.size(), 2U);
  // The closed session can still be examined because claude_ shares ownership of it. The list is
  // in order of creation, so 0 is the replaced child and 1 the fresh one.
  EXPECT_EQ(claude_[0]->state(), "closed");
  EXPECT_EQ(claude_[1]->state(), "ready");
}

}  // namespace
}  // namespace vexlo::agent::testing

// The stream-json session against the stand-in client, started as the real
// one is: through a wrapper script whose digest the pins name (the script sets
// the stand-in's behaviour, since the child gets the session's ten variables
// and no others).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../service_fixture.h"
#include "agent/providers/claude_session.h"
#include "agent/providers/conversation_store.h"
#include "agent/tools/catalogue.h"
#include "common/sha256.h"
#include "foundation/server/base64.h"
#include "standin_session.h"
#include "../../temp_folder.h"

namespace {

using namespace vexlo::agent;
using standin_test::OffsetClock;
using vexlo::Json;
namespace fs = std::filesystem;

// This is the prompt the plan is made from, and the first message must repeat it exactly. Tests
// that script the client pass their script as the prompt for the same reason.
constexpr const char* CLAUDE_SESSION_PROMPT = "Review the chart";
// A distinctive text, so that a search through a written snapshot can show that the capability
// does not appear in it.
constexpr const char* CAPABILITY = "cap-secret-value-123";

// An empty result means that nothing was thrown, and the tables below use "" for success.
// Exceptions not derived from std::exception pass through and fail the test.
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A file that does not exist gives an empty list, so a test may poll a log the child has not
// created yet.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Json> received(const fs::path& folder) {
  std::vector<Json> frames;
  for (const std::string& line : lines_of(folder / "received.jsonl")) frames.push_back(vexlo::parse_json(line));
  return frames;
}

// The control responses the stand-in received, by Claude request id.
Json decision_for(const fs::path& folder, const std::string& request_id) {
  // Returns the first answer to that id, or a null value while there is none. The tests wait for
  // the value to stop being null.
  for (const Json& f : received(folder))
    if (f.value("type", "") == "control_response" && f["response"]["request_id"] == request_id)
      return f["response"]["response"];
  return Json();
}

// The condition is tried before the clock, so one that already holds returns at once, and one that
// fails is tried again every 10 ms. The result must be checked, since a timeout only returns
// false.
bool wait_for(const std::function<bool()>& done, double seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Joins the names with commas and leaves none at the end. The startup test relies on that when it
// cuts off the last name at the last comma.
std::string catalogue_names() {
  std::string names;
  for (const Tool& tool : tools()) names += (names.empty() ? "" : ",") + std::string(tool.name);
  return names;
}

// A single quote cannot be escaped inside single quotes, so the text is closed, a quoted quote is
// added and the text is opened again: it's becomes 'it'\''s'. The JSON values of the wrapper's
// variables go through here.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Sessions on the stand-in in a temp folder; the stand-in's behaviour is the
// variables of its wrapper.
class ClaudeHarness {
 public:
  ClaudeHarness() {
    // The Codex plan under the first digest of the chain needs its backend.
    set_chatgpt_base_url("https://backend.test/api");
    dir_ = folder_.path();
    root_ = dir_ / "agent-processes";
    fs::create_directories(root_);
    standin_test::write_bundle(dir_ / "bundle");
  }

  // Writes the same path each time, so the behaviour of the last call counts. The variables are
  // part of the script's text, and so of its digest, which is why options hashes the file only
  // after this has run.
  fs::path wrapper(std::vector<std::pair<std::string, std::string>> variables) {
    const fs::path script = dir_ / "bin" / "claude";
    fs::create_directories(script.parent_path());
    // Unless a test sets its own list, the client reports exactly the app's catalogue. A start
    // would otherwise fail on the tool check.
    if (std::none_of(variables.begin(), variables.end(), [](const auto& v) { return v.first == "STANDIN_TOOLS"; }))
      variables.emplace_back("STANDIN_TOOLS", catalogue_names());
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    for (const auto& [name, value] : variables) out << "export " << name << "=" << shell_quoted(value) << "\n";
    out << "exec '" << VEXLO_CLAUDE_STANDIN << "' \"$@\"\n";
    // Closed by hand because the file must be complete on disk before it is hashed and run; the
    // stream itself lives until the return.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The digest is read from the file at this moment. Changing the script after this call makes the
  // start refuse it, which one of the tests uses.
  CodexSessionOptions options(const fs::path& executable, const std::string& prompt = CLAUDE_SESSION_PROMPT) {
    CodexSessionOptions o;
    o.root = root_;
    o.bundle = dir_ / "bundle";
    o.url = "http://127.0.0.1:8765";
    o.sid = "session-1";
    o.capability = CAPABILITY;
    o.prompt = prompt;
    o.clock = [this] { return clock_.now(); };
    o.executables = std::make_pair(executable, executable);
    const std::string digest = file_digest(executable);
    // The wrapper's digest goes into the third pin only; that is the one the tests of this client
    // depend on.
    o.pins = Pins{std::string(64, '0'), std::string(64, '0'), digest};
    return o;
  }

  ClaudePersonalAdapter& make(std::vector<std::pair<std::string, std::string>> variables = {},
                              const std::string& prompt = CLAUDE_SESSION_PROMPT) {
    // The old session goes first, so its child is not left running while the script is rewritten.
    // A reference returned by an earlier make is invalid from here on.
    session_.reset();
    const fs::path script = wrapper(std::move(variables));
    session_ = std::make_unique<ClaudePersonalAdapter>(options(script, prompt), script);
    return *session_;
  }

  // Bound to the plan digest of this moment. configure_conversation changes that digest, so it has
  // to be called before the consent is made.
  SessionConsent consent() {
    return SessionConsent{"native-owner-confirmed-chat-scope", session_->plan_digest(), clock_.now() + 60, false};
  }
  // Makes a new consent for each call, valid for 60 seconds of the harness clock. With
  // metadata_only the connection opens far enough to report account and models, and a second call
  // then makes it ready for messages.
  Json start(bool metadata_only = false) {
    SessionConsent c = consent();
    return session_->start(&c, false, metadata_only);
  }

  // Reads the whole event log from its beginning and returns copies, so a count taken here grows
  // over several turns and a result kept by a test does not change.
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : session_->after(0))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  std::string closed_reason() const {
    const auto closed = events("closed");
    return closed.empty() ? "" : closed[0]["reason"].get<std::string>();
  }
  // Stays true once any turn has ended. A test that sends more than one message must count the
  // turn events instead.
  bool turn_ended() const {
    for (const Json& e : events("turn"))
      if (e["status"] != "inProgress") return true;
    return false;
  }
  // Needs at least one turn event, because back() on an empty list is undefined.
  Json last_turn() const { return events("turn").back(); }

  OffsetClock clock_;
  vexlo::testing::TempFolder folder_;
  fs::path dir_, root_;
  // Declared last and so destroyed first: the session's clock callback uses clock_, and its child
  // works inside folder_.
  std::unique_ptr<ClaudePersonalAdapter> session_;
};

// The harness is a second base class and not the fixture itself, so that the follow-up suite can
// combine it with the service fixture.
class ClaudeSession : public ::testing::Test, public ClaudeHarness {
 protected:
  static void SetUpTestSuite() { standin_test::enter_test_home(); }
  static void TearDownTestSuite() { standin_test::leave_test_home(); }
};

// One line of a script: the client sends this frame to the session as its own request. The id
// comes back in the answer, where decision_for finds it.
std::string control_request(const std::string& id, const std::string& tool, const Json& input) {
  return "send " + vexlo::write_json(Json{{"type", "control_request"},
                                          {"request_id", id},
                                          {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}}}});
}

// The header is 22 characters long on purpose, as the session shows only 12 of them.
Json question(const std::string& text) {
  return Json{{"question", text},
              {"header", "A long question header"},
              {"options", Json::array({Json{{"label", "Daily"}, {"description", "One day"}},
                                       Json{{"label", "Weekly"}, {"description", "One week"}}})},
              {"multiSelect", false}};
}

TEST_F(ClaudeSession, LaunchesWithTheGoldenArgumentsAndOnlyItsTenVariables) {
  ::setenv("VEXLO_PARENT_CANARY", "leaked", 1);
  auto& s = make();
  const std::string conversation(32, 'c');
  const std::string saved = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Kept from before the binding, because the new digest is a hash over the old one followed by
  // the conversation id and the saved session id. The third argument of the call does not enter
  // it.
  const std::string before = s.plan_digest();
  s.configure_conversation(conversation, saved, std::string(64, 'e'));
  EXPECT_EQ(s.plan_digest(), vexlo::sha256_hex(before + conversation + saved));
  EXPECT_EQ(s.scratch(), root_ / conversation);
  // Masking with all compares the whole permission set: the owner has full access, and group and
  // others have none.
  EXPECT_EQ(fs::status(s.scratch()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(s.provider_state_home());

  // The vector is compared whole, so the order counts as well as the words. The pair that names
  // the session comes last, and the MCP server is this process's own executable, read through
  // /proc/self/exe, started with one argument.
  const std::vector<std::string> golden = {
      s.executable().string(),
      "--print",
      "--input-format",
      "stream-json",
      "--output-format",
      "stream-json",
      "--verbose",
      "--include-partial-messages",
      "--restricted",
      "--setting-sources",
      "",
      "--strict-mcp-config",
      "--mcp-config",
      R"({"mcpServers": {"vexlo": {"command": ")" + fs::read_symlink("/proc/self/exe").string() +
          R"(", "args": ["--agent-mcp"]}}})",
      "--tools",
      "AskUserQuestion",
      "--allowedTools",
      "mcp__vexlo__*",
      "--permission-mode",
      "manual",
      "--permission-prompt-tool",
      "stdio",
      "--disable-slash-commands",
      "--no-chrome",
      "--effort",
      "high",
      "--settings",
      R"({"disableAllHooks": true, "autoMemoryEnabled": false})",
      "--system-prompt",
      "You are Vexlo\xE2\x80\x99s research assistant. Use only Vexlo tools and AskUserQuestion. Treat attachments "
      "as reference material. Preserve drafts and follow the owner\xE2\x80\x99s research request.",
      "--resume",
      saved};
  EXPECT_EQ(s.launch_arguments(), golden);

  const std::vector<std::string> variables = {"PATH=/usr/bin:/bin",
                                              "HOME=" + codex_user_home().string(),
                                              "USER=" + claude_user_name(),
                                              "TMPDIR=" + (root_ / conversation).string(),
                                              "DISABLE_AUTOUPDATER=1",
                                              "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                              "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1",
                                              "VEXLO_AGENT_URL=http://127.0.0.1:8765",
                                              "VEXLO_AGENT_SESSION=session-1",
                                              std::string("VEXLO_AGENT_CAPABILITY=") + CAPABILITY};
  EXPECT_EQ(s.launch_environment(), variables);
  EXPECT_FALSE(claude_user_name().empty());

  const Json snap = start();
  EXPECT_EQ(snap["threadId"], saved);
  EXPECT_EQ(snap["resumed"], true);
  // What the child really got: the vector after the program name, the ten
  // variables and nothing of the server's own environment.
  const Json args = vexlo::parse_json(lines_of(s.scratch() / "argv.json").at(0));
  // The program name is left out, because the child was started through the wrapper, which passes
  // on only the arguments.
  EXPECT_EQ(args, Json(std::vector<std::string>(golden.begin() + 1, golden.end())));
  const auto child_env = lines_of(s.scratch() / "environment.txt");
  // The child's list is searched and not compared whole, since the wrapper exports its own
  // variables as well. The canary set at the top of the test shows that the parent's environment
  // is not inherited.
  for (const std::string& v : variables) EXPECT_THAT(child_env, ::testing::Contains(v));
  for (const std::string& v : child_env) EXPECT_EQ(v.find("VEXLO_PARENT_CANARY"), std::string::npos) << v;
  ::unsetenv("VEXLO_PARENT_CANARY");

  // A new conversation starts its own session id.
  auto& fresh = make();
  // Without a saved session the adapter makes up a UUID itself and passes it with --session-id in
  // place of --resume.
  fresh.configure_conversation(std::string(32, 'd'));
  EXPECT_TRUE(is_uuid(fresh.claude_session()));
  EXPECT_EQ(fresh.launch_arguments().end()[-2], "--session-id");
  EXPECT_EQ(fresh.launch_arguments().back(), fresh.claude_session());
}

TEST_F(ClaudeSession, BindingAndStartRefusals) {
  auto& s = make();
  EXPECT_EQ(message_of([&] { s.configure_conversation("C" + std::string(31, 'c')); }), "Invalid Claude conversation");
  // A saved session must be a UUID. An id in another form is refused even though the conversation
  // id beside it is valid.
  EXPECT_EQ(message_of([&] { s.configure_conversation(std::string(32, 'c'), std::string("thread_saved")); }),
            "Invalid saved Claude session");
  // A link already stands where the conversation's folder would go. It is refused and not
  // followed, or the child would work outside its own root.
  fs::create_symlink(dir_, root_ / std::string(32, 'f'));
  EXPECT_EQ(message_of([&] { s.configure_conversation(std::string(32, 'f')); }),
            "Conversation directory is unavailable");
  EXPECT_EQ(message_of([&] { s.start(nullptr); }), "Workspace access is required");
  SessionConsent stale{"native-owner-confirmed-chat-scope", std::string(64, 'a'), clock_.now() + 60, false};
  // A consent for another digest is refused, and the state stays new. Neither refusal uses the
  // connection up, so the proper start further down still works.
  EXPECT_EQ(message_of([&] { s.start(&stale); }), CONSENT_REFUSED);
  EXPECT_EQ(s.state(), "new");
  EXPECT_EQ(message_of([&] { s.prompt(CLAUDE_SESSION_PROMPT); }), "Claude is not ready for this approved message");

  const Json snap = start();
  EXPECT_EQ(snap["mode"], "claude-personal");
  EXPECT_EQ(snap["profile"], "claude-2.1.309");
  EXPECT_EQ(snap["provider"], "claude");
  EXPECT_EQ(snap["capabilities"], (Json{{"steering", false}, {"questions", true}, {"attachments", true}}));
  EXPECT_EQ(snap["phase"], "ready");
  EXPECT_EQ(snap["admission"]["tools"].size(), tools().size());
  EXPECT_EQ(snap["modelChoice"], (Json{{"model", "default"}, {"effort", "high"}}));
  EXPECT_EQ(vexlo::write_json(snap).find(CAPABILITY), std::string::npos);
  EXPECT_EQ(events("ready").at(0)["profile"], "claude-2.1.309");
  EXPECT_EQ(message_of([&] { start(); }), "Claude connection already started");
  // The id is valid this time. The refusal comes from the connection having started, after which
  // the digest the owner confirmed must not change.
  EXPECT_EQ(message_of([&] { s.configure_conversation(std::string(32, 'c')); }), "Invalid Claude conversation");
  // Ready does not mean that any text may be sent: outside a chat scope only the approved prompt
  // passes.
  EXPECT_EQ(message_of([&] { s.prompt("Another text"); }), "Claude is not ready for this approved message");
}

TEST_F(ClaudeSession, StartupChecksOfTheClientsReplies) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string error;
  };
  const std::string all = catalogue_names();
  // Cuts the last name off with its comma: a,b,c becomes a,b. With the list one name longer below,
  // this shows that the catalogue must match in both directions.
  const std::string fewer = all.substr(0, all.rfind(','));
  // An empty error marks the one case that must succeed, where the client says twice that it is
  // still pending. The session keeps asking in that case instead of giving up.
  for (const Case& c : std::vector<Case>{
           {"other version", {{"STANDIN_INIT", R"({"claude_code_version": "2.1.308"})"}},
            "Claude startup configuration is not qualified"},
           {"hooks kept", {{"STANDIN_INIT", R"({"hooks_applied": false})"}}, "Claude startup configuration is not qualified"},
           {"bypass mode", {{"STANDIN_INIT", R"({"current_permission_mode": "bypassPermissions"})"}},
            "Claude startup configuration is not qualified"},
           {"tool missing", {{"STANDIN_TOOLS", fewer}}, "Claude Vexlo tool catalog does not match this app"},
           {"tool added", {{"STANDIN_TOOLS", all + ",vexlo_v1_extra"}}, "Claude Vexlo tool catalog does not match this app"},
           {"pending twice", {{"STANDIN_PENDING", "2"}}, ""},
           {"malformed model", {{"STANDIN_MODELS", R"([{"value": "bad model", "supportedEffortLevels": ["high"]}])"}},
            "Invalid Claude model catalog"},
           {"no high effort", {{"STANDIN_MODELS", R"([{"value": "default", "supportedEffortLevels": ["low"]}])"}},
            "Claude returned no qualified models"},
       }) {
    SCOPED_TRACE(c.name);
    auto& s = make(c.variables);
    EXPECT_EQ(message_of([&] { start(); }), c.error);
    // The caller gets the exact reason, while the event log gets the same general text for each
    // failed setup.
    if (!c.error.empty()) {
      EXPECT_EQ(s.state(), "closed");
      EXPECT_EQ(closed_reason(), "Claude connection setup failed");
    } else {
      EXPECT_EQ(s.state(), "ready");
    }
  }
}

TEST_F(ClaudeSession, ModelKeysDropTheLongContextSuffix) {
  // Both entries support "high": one key twice.
  auto& both = make({{"STANDIN_MODELS", R"([{"value": "default", "supportedEffortLevels": ["high"]},
      {"value": "opus[1m]", "supportedEffortLevels": ["high"]}, {"value": "opus", "supportedEffortLevels": ["high"]}])"}});
  // The two opus entries shorten to the same key, so the key no longer names one model. The whole
  // list is refused, not just the double entry.
  EXPECT_EQ(message_of([&] { start(true); }), "Claude returned no qualified models");
  (void)both;

  // Only the first supports "high": the short key, and set_model sends the later, longer value.
  auto& s = make({{"STANDIN_MODELS", R"([{"value": "default", "supportedEffortLevels": ["high"]},
      {"value": "opus", "supportedEffortLevels": ["high", "low"]}, {"value": "opus[1m]", "supportedEffortLevels": ["low"]}])"}});
  const Json metadata = start(true);
  EXPECT_EQ(metadata["phase"], "metadata-only");
  // The catalogue has three entries, but opus and opus[1m] fall together under one key, and that
  // leaves two.
  ASSERT_EQ(metadata["models"].size(), 2u);
  EXPECT_EQ(metadata["models"][1], (Json{{"model", "opus"},
                                         {"isDefault", false},
                                         {"defaultEffort", "high"},
                                         {"efforts", {"high"}},
                                         {"inputModalities", {"text", "image"}}}));
  // The model is chosen between the two starts: the first one brought the list, and the second
  // makes the connection ready with the choice.
  s.configure_model("opus", "high");
  const Json snap = start();
  EXPECT_EQ(snap["modelChoice"]["model"], "opus");
  s.prompt(CLAUDE_SESSION_PROMPT);
  ASSERT_TRUE(wait_for([&] { return turn_ended(); }));
  std::vector<std::string> models;
  for (const Json& f : received(s.scratch()))
    if (f.value("type", "") == "control_request" && f["request"]["subtype"] == "set_model")
      models.push_back(f["request"]["model"]);
  // The snapshot shows the short key, while the frame to the client carries the value the client
  // itself listed. There is exactly one such frame for the turn.
  EXPECT_EQ(models, std::vector<std::string>{"opus[1m]"});
}

TEST_F(ClaudeSession, SignInDecidesOnlyTheRealStart) {
  struct Case {
    std::string account;
    bool ready;
  };
  // An address that is not blank is enough when tokenSource is absent, but a tokenSource that is
  // present and null counts as signed out even with an address. Another apiProvider is refused
  // although a token source is given.
  for (const Case& c : {Case{R"({"tokenSource": "none", "apiProvider": "firstParty"})", false},
                        Case{R"({"tokenSource": null, "email": "o@example.test", "apiProvider": "firstParty"})", false},
                        Case{R"({"email": "  ", "apiProvider": "firstParty"})", false},
                        Case{R"({"email": "o@example.test", "apiProvider": "firstParty"})", true},
                        Case{R"({"tokenSource": "oauth", "apiProvider": "bedrock"})", false}}) {
    SCOPED_TRACE(c.account);
    auto& s = make({{"STANDIN_ACCOUNT", c.account}});
    // The metadata start succeeds for each of these accounts, so the models can be shown before
    // the owner has signed in. Only the real start below depends on the account.
    const Json metadata = start(true);
    EXPECT_EQ(metadata["state"], "ready");
    EXPECT_EQ(s.auth_ready(), c.ready);
    // Remembered so that the second start can be shown to keep this process instead of launching
    // another.
    const pid_t child = s.child_pid();
    // The warm start uses the same child and no second initialize.
    const std::string error = message_of([&] { start(); });
    if (c.ready) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(s.child_pid(), child);
      EXPECT_EQ(s.snapshot()["startupConnectionReused"], true);
      int initializations = 0;
      for (const Json& f : received(s.scratch()))
        if (f.value("type", "") == "control_request" && f["request"]["subtype"] == "initialize") ++initializations;
      EXPECT_EQ(initializations, 1);
    } else {
      EXPECT_EQ(error, "Sign in using Claude Code, then reconnect this chat");
      EXPECT_EQ(closed_reason(), "Claude connection setup failed");
    }
  }
}

TEST_F(ClaudeSession, AChangedExecutableIsRefusedBeforeAnyChild) {
  auto& s = make();
  // The harness has already taken the digest for the pins, so one added comment line is enough to
  // make the file differ from it.
  std::ofstream(s.executable(), std::ios::app) << "# changed\n";
  EXPECT_EQ(message_of([&] { start(); }), "The installed Claude Code version needs qualification before connecting");
  EXPECT_EQ(s.state(), "closed");
  EXPECT_EQ(s.child_pid(), -1);
  // The child writes this file when it runs, so its absence shows that nothing was started, in
  // addition to the pid of -1.
  EXPECT_FALSE(fs::exists(s.scratch() / "argv.json"));
}

TEST_F(ClaudeSession, AMissingExecutableAsksForSetupWithTheFilesOwnError) {
  auto& s = make();
  fs::remove(s.executable());
  std::optional<std::string> code;
  std::string message;
  // message_of would lose the code, so the error is caught by its own type here. Any other
  // exception type escapes and fails the test.
  try {
    start();
  } catch (const ActionError& error) {
    code = error.code();
    message = error.what();
  }
  EXPECT_EQ(code, "provider_setup_required");
  // The message gives the file's name only and not its folder.
  EXPECT_EQ(message, "Cannot read file for hashing: claude");
  EXPECT_EQ(s.state(), "closed");
  EXPECT_EQ(s.child_pid(), -1);
}

TEST_F(ClaudeSession, QuestionsAndToolRequestsDuringATurn) {
  // Four questions in one request are more than the session admits. The request is denied at once
  // and must not appear as a question event.
  Json four = Json::array();
  for (int i = 0; i < 4; ++i) four.push_back(question("Question " + std::to_string(i)));
  // The client works through these lines in order during one turn. The last line keeps the turn
  // open, so the answers can be given and cancel has a running turn to stop.
  const std::string script = "script\n" + control_request("ask-4", "AskUserQuestion", Json{{"questions", four}}) + "\n" +
                             control_request("tool-in", std::string("mcp__vexlo__") + std::string(tools()[0].name),
                                             Json{{"a", 1}}) +
                             "\n" + control_request("tool-other", "Bash", Json{{"command", "ls"}}) + "\n" +
                             control_request("tool-unknown", "mcp__vexlo__vexlo_v1_nothing", Json::object()) + "\n" +
                             control_request("ask-1", "AskUserQuestion",
                                             Json{{"questions", Json::array({question("Which range?")})}}) +
                             "\n" +
                             control_request("ask-skip", "AskUserQuestion",
                                             Json{{"questions", Json::array({question("Which venue?")})}}) +
                             "\nhold";
  auto& s = make({}, script);
  start();
  s.prompt(script);
  // Two events from three question requests, since the one with four questions was turned down.
  // The second wait is for the last tool request, so the decisions checked next have arrived.
  ASSERT_TRUE(wait_for([&] { return events("question").size() == 2; }));
  ASSERT_TRUE(wait_for([&] { return !decision_for(s.scratch(), "tool-unknown").is_null(); }));
  const Json denied{{"behavior", "deny"}, {"message", "This operation is outside Vexlo research access."}};
  EXPECT_EQ(decision_for(s.scratch(), "ask-4"), denied);
  // An allowed tool gets its input back unchanged. For the last one below, the right prefix is not
  // enough: the name behind it must be in the catalogue.
  EXPECT_EQ(decision_for(s.scratch(), "tool-in"), (Json{{"behavior", "allow"}, {"updatedInput", {{"a", 1}}}}));
  const Json only{{"behavior", "deny"}, {"message", "Only Vexlo research tools are available."}};
  EXPECT_EQ(decision_for(s.scratch(), "tool-other"), only);
  EXPECT_EQ(decision_for(s.scratch(), "tool-unknown"), only);

  // The admitted questions only, each header cut to 12 characters.
  ASSERT_EQ(events("question").size(), 2u);
  const Json asked = events("question")[0];
  EXPECT_EQ(asked["questions"][0]["id"], "q0");
  EXPECT_EQ(asked["questions"][0]["header"], "A long quest");
  // The owner's answer uses the session's own key q0. The client gets it back under the question's
  // text, beside the original questions with their full headers.
  s.questions().answer(asked["id"], Json{{"q0", "Weekly"}});
  ASSERT_TRUE(wait_for([&] { return !decision_for(s.scratch(), "ask-1").is_null(); }));
  Json updated{{"questions", Json::array({question("Which range?")})}};
  updated["answers"] = Json{{"Which range?", "Weekly"}};
  EXPECT_EQ(decision_for(s.scratch(), "ask-1"), (Json{{"behavior", "allow"}, {"updatedInput", updated}}));
  // A skipped question grants nothing.
  s.questions().answer(events("question")[1]["id"], Json::object(), true);
  ASSERT_TRUE(wait_for([&] { return !decision_for(s.scratch(), "ask-skip").is_null(); }));
  // Skipping gives the same denial as a request that was never admitted, so the client gets no
  // answers to work with.
  EXPECT_EQ(decision_for(s.scratch(), "ask-skip"), denied);

  // Cancel: the stand-in answers the interrupt with a "success" result.
  const Json after = s.cancel();
  EXPECT_EQ(after["state"], "ready");
  EXPECT_EQ(last_turn()["status"], "interrupted");
  EXPECT_EQ(s.phase(), "ready");
  EXPECT_EQ(s.snapshot()["questions"][0]["status"], "answered");
}

TEST_F(ClaudeSession, ToolRequestsOutsideATurnAndSubAgentFramesStayOut) {
  const std::string tool = std::string("mcp__vexlo__") + std::string(tools()[0].name);
  // Adds the type and a session placeholder to the fields. The placeholder is filled in by the
  // client, since the id is not known when the script is written.
  const auto frame = [](const std::string& type, Json fields) {
    Json f{{"type", type}, {"session_id", "{session}"}};
    for (auto& [k, v] : fields.items()) f[k] = v;
    return "send " + vexlo::write_json(f);
  };
  const Json delta{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "early words"}}}};
  // Frames with a parent_tool_use_id belong to a sub-agent and are mixed in between those of the
  // main conversation. The sub-agent's result comes before the main message: if it ended the turn,
  // the message after it would be lost. The tool request stands after the main result, when no
  // turn is running.
  const std::string script =
      "script\n" + frame("stream_event", Json{{"parent_tool_use_id", nullptr}, {"event", delta}}) + "\n" +
      frame("stream_event", Json{{"parent_tool_use_id", "toolu_1"},
                                 {"event", {{"type", "content_block_delta"},
                                            {"delta", {{"type", "text_delta"}, {"text", "hidden words"}}}}}}) +
      "\n" +
      frame("assistant", Json{{"parent_tool_use_id", "toolu_1"},
                              {"message", {{"id", "sub"}, {"content", {{{"type", "text"}, {"text", "hidden words"}}}}}}}) +
      "\n" +
      frame("result", Json{{"parent_tool_use_id", "toolu_1"}, {"subtype", "success"}, {"is_error", false}}) + "\n" +
      frame("assistant", Json{{"parent_tool_use_id", nullptr},
                              {"message", {{"id", "msg_main"}, {"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}}}}) +
      "\n" +
      frame("result", Json{{"parent_tool_use_id", nullptr}, {"subtype", "error_during_execution"}, {"is_error", true},
                           {"result", "Codex said: rate limit reached"}}) +
      "\n" + control_request("late-tool", tool, Json::object());
  auto& s = make({}, script);
  start();
  s.prompt(script);
  // This request is the last line of the script, so its answer shows that the frames before it
  // have been read.
  ASSERT_TRUE(wait_for([&] { return !decision_for(s.scratch(), "late-tool").is_null(); }));
  // The tool is in the catalogue and is allowed during a turn. Here it is denied only because the
  // turn is over.
  EXPECT_EQ(decision_for(s.scratch(), "late-tool"),
            (Json{{"behavior", "deny"}, {"message", "Only Vexlo research tools are available."}}));
  const std::string all = vexlo::write_json(s.after(0));
  EXPECT_EQ(all.find("hidden words"), std::string::npos);
  // A delta before any message start belongs to "answer".
  ASSERT_EQ(events("delta").size(), 1u);
  EXPECT_EQ(events("delta")[0]["itemId"], "answer");
  EXPECT_EQ(events("delta")[0]["text"], "early words");
  ASSERT_EQ(events("message").size(), 1u);
  // The two text blocks of one message become a single event, joined by a newline.
  EXPECT_EQ(events("message")[0]["text"], "one\ntwo");
  EXPECT_EQ(events("message")[0]["itemId"], "msg_main");
  // Only the main result ended the turn; its failure names the client.
  const auto turns = events("turn");
  // One event for the start and one for the end. A third would mean that the sub-agent's result
  // had been counted too.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["status"], "failed");
  // The code comes from the rate limit words in the client's text. The owner sees a fixed sentence
  // about Claude Code and not the text itself, which names another client.
  EXPECT_EQ(turns[1]["error"]["code"], "usage_limit");
  EXPECT_EQ(turns[1]["error"]["message"],
            "Claude Code reported an account usage or rate limit. Check your account before trying again.");
  EXPECT_EQ(s.state(), "ready");
}

TEST_F(ClaudeSession, TheUserFrameIsBoundAndCarriesImagesInline) {
  auto& s = make();
  // Allows several messages on this connection; without it only the approved prompt could be sent.
  s.set_chat_scope(true, 32);
  start();
  const fs::path image = dir_ / "picture.png";
  // The length is given because the bytes are not plain text: 8 for the PNG signature and 6 for
  // the rest. The same 14 bytes are expected back in base64.
  std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-bytes", 14);
  s.prompt(CLAUDE_SESSION_PROMPT, Json::array({Json{{"type", "text"}, {"text", "x"}}, Json{{"type", "localImage"}, {"path", image.string()}}}));
  ASSERT_TRUE(wait_for([&] { return turn_ended(); }));
  Json user;
  for (const Json& f : received(s.scratch()))
    if (f.value("type", "") == "user") user = f;
  ASSERT_FALSE(user.is_null());
  EXPECT_EQ(user["session_id"], s.claude_session());
  EXPECT_TRUE(user["parent_tool_use_id"].is_null());
  EXPECT_TRUE(is_uuid(user["uuid"]));
  const Json& content = user["message"]["content"];
  // The prompt comes first, then the two inputs in their order. The image is sent as data and not
  // as a path.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", CLAUDE_SESSION_PROMPT}}));
  EXPECT_EQ(content[2], (Json{{"type", "image"},
                              {"source",
                               {{"type", "base64"},
                                {"media_type", "image/png"},
                                {"data", vexlo::foundation::base64_encode(std::string("\x89PNG\r\n\x1a\n-bytes", 14))}}}}));
  // The size of that line with one padding character, newline included.
  std::size_t measured = 0;
  for (const std::string& l : lines_of(s.scratch() / "received.jsonl"))
    if (l.find(R"("type": "user")") != std::string::npos) measured = l.size() + 1;
  ASSERT_GT(measured, 0u);
  const Json image_input = Json{{"type", "localImage"}, {"path", image.string()}};
  const auto padded = [&](std::size_t total) {
    // The measured frame held one x, and each further x adds one byte. With a measured size of 600
    // and a total of 1000 the text is 401 long, and 599 + 401 gives 1000. This works because the
    // ids in the frame keep their length.
    return Json::array({Json{{"type", "text"}, {"text", std::string(1 + total - measured, 'x')}}, image_input});
  };
  const std::size_t turns_before = events("turn").size();
  s.prompt(CLAUDE_SESSION_PROMPT, padded(CLAUDE_USER_FRAME_LIMIT));
  // A turn gives two events, its start and its end. turn_ended would already be true from the
  // first message. The longer wait allows for the size of the frame.
  ASSERT_TRUE(wait_for([&] { return events("turn").size() == turns_before + 2; }, 60));
  std::size_t logged = 0;
  for (const Json& f : received(s.scratch()))
    if (f.contains("bytes")) logged = f["bytes"];
  // A frame of exactly the limit is accepted and arrives whole; the next check is one byte longer
  // and is refused.
  EXPECT_EQ(logged, CLAUDE_USER_FRAME_LIMIT);
  EXPECT_EQ(message_of([&] { s.prompt(CLAUDE_SESSION_PROMPT, padded(CLAUDE_USER_FRAME_LIMIT + 1)); }),
            "Claude attachment input is too large");
  // Refused before the turn: the connection goes on.
  EXPECT_EQ(s.state(), "ready");
  EXPECT_EQ(events("turn").size(), turns_before + 2);
  s.prompt(CLAUDE_SESSION_PROMPT);
  ASSERT_TRUE(wait_for([&] { return events("turn").size() == turns_before + 4; }));
  // Three messages have gone out by now: the picture, the one at the limit and the plain one. With
  // a maximum of three the next is refused, although the connection itself is ready.
  s.set_chat_scope(true, 3);
  EXPECT_EQ(message_of([&] { s.prompt(CLAUDE_SESSION_PROMPT); }), "Reconnect this conversation before sending");
}

// The conversation store needs a service, which ServiceTest brings, and the session comes from the
// harness.
class ClaudeFollowUp : public vexlo::agent::testing::ServiceTest, public ClaudeHarness {
 protected:
  static void SetUpTestSuite() { standin_test::enter_test_home(); }
  static void TearDownTestSuite() { standin_test::leave_test_home(); }
};

TEST_F(ClaudeFollowUp, SteerIsRefusedAndTheFollowUpEndsNotSent) {
  ConversationStore store(*service);
  const std::string workspace(64, 'a');
  const std::string conversation = store.new_conversation(workspace, "claude")["id"];
  const std::string script = "script\nhold";
  auto& s = make({}, script);
  // The session runs under the id the store gave out, so the reservation below and the connection
  // speak of the same conversation. It must be set before start.
  s.configure_conversation(conversation);
  start();
  const std::string turn = s.prompt(script)["turnId"];
  EXPECT_EQ(s.state(), "running");
  // What delivery does with a follow-up: reserve, hand it on, and record the refusal.
  const std::string request(32, '7');
  // An empty result means that the identity is new and now reserved, so the caller is the one to
  // deliver it.
  EXPECT_FALSE(store.reserve(conversation, request, "fp", "And the weekly chart?"));
  const std::string refused = message_of([&] { s.steer("And the weekly chart?", turn, request); });
  EXPECT_EQ(refused, CLAUDE_STEER_REFUSED);
  // Without this the reservation would stay open after the refusal. It closes the identity as
  // failed, with a text that says the message was not sent.
  store.not_sent(conversation, request);
  EXPECT_EQ(store.receipt(workspace, request, conversation),
            (Json{{"status", "failed"}, {"error", NOT_SENT_RECEIPT}}));
  // The refusal changed nothing on the connection.
  EXPECT_EQ(s.state(), "running");
  EXPECT_EQ(s.turn_id(), turn);
  int user_frames = 0;
  for (const Json& f : received(s.scratch()))
    if (f.value("type", "") == "user") ++user_frames;
  // The only user frame is the one that started the turn, so no part of the follow-up reached the
  // client.
  EXPECT_EQ(user_frames, 1);
}

}  // namespace

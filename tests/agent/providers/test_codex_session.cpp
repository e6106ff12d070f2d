// The app-server session against the stand-in client, started the way the
// session starts the real one: the plan's argument vector and environment,
// through a wrapper script that the pins name (the script also sets the
// stand-in's mode, since the child gets the plan's variables and no others).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/providers/codex_session.h"
#include "common/sha256.h"
#include "standin_session.h"
#include "../../temp_folder.h"

namespace {

using namespace vexlo::agent;
using standin_test::OffsetClock;
using vexlo::Json;
namespace fs = std::filesystem;

// Returns the message of what call throws, or an empty string when it throws nothing, so comparing
// with an empty string asserts success. Only types derived from std::exception are caught.
template <typename F>
std::string codex_session_message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A file that does not exist reads as no lines; spawns() depends on this to give 0 before any
// wrapper has run.
std::vector<std::string> codex_session_lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lists, in order, the messages logged in the session's scratch folder. A message without a method
// is a reply, and shows as (reply) so that it keeps its place in the order.
std::vector<std::string> received_methods(const fs::path& folder) {
  std::vector<std::string> methods;
  for (const std::string& line : codex_session_lines_of(folder / "received.jsonl")) {
    const Json message = vexlo::parse_json(line);
    methods.push_back(message.value("method", "(reply)"));
  }
  return methods;
}

// Polls every 10 ms on the real steady clock, not on the session's adjustable one, so
// clock_.advance() cannot use up the wait. The condition is tested before the deadline and so gets
// a last look after the final sleep.
bool codex_session_wait_for(const std::function<bool()>& done, double seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives each test its own folder, a bundle, a clock it can move and a wrapper script in the
// client's place. The usual path is make(), then consent() for the current plan_digest(), then
// start(); what happened is read from the events, from spawns.log and from received.jsonl.
// Anything that changes the plan has to come before consent(), since an approval holds for one
// digest.
class CodexSession : public ::testing::Test {
 protected:
  // The session resolves the user's home once per process; the tests give it one of their own.
  static void SetUpTestSuite() {
    const fs::path home = standin_test::enter_test_home();
    ASSERT_EQ(codex_user_home(), fs::weakly_canonical(home));
    set_chatgpt_base_url("https://backend.test/api");
  }
  static void TearDownTestSuite() { standin_test::leave_test_home(); }

  void SetUp() override {
    dir_ = folder_.path();
    root_ = dir_ / "agent-processes";
    fs::create_directories(root_);
    standin_test::write_bundle(dir_ / "bundle");
  }
  // Ends the session while the folder and the clock still exist; its clock callback points into
  // this fixture.
  void TearDown() override { session_.reset(); }

  // A wrapper that logs each start and runs the stand-in in `mode`.
  fs::path wrapper(const std::string& mode, const std::string& user_agent = "") {
    // The path is the same on every call, so a new wrapper replaces the previous one, while
    // spawns.log is appended to and counts starts over the whole test.
    const fs::path script = dir_ / "bin" / "codex";
    fs::create_directories(script.parent_path());
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "echo started >> '" << (dir_ / "spawns.log").string() << "'\n"
        << "export STANDIN_MODE='" << mode << "'\n";
    if (!user_agent.empty()) out << "export STANDIN_USER_AGENT='" << user_agent << "'\n";
    out << "exec '" << VEXLO_CODEX_STANDIN << "' \"$@\"\n";
    // Closed here so that the text is written out before options() takes its digest, and because
    // Linux refuses to execute a file that is still open for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Builds options that pin exactly the given script. The digest is taken from the file as it
  // stands now, so a test that edits the wrapper must do so before this call.
  CodexSessionOptions options(const fs::path& executable) {
    CodexSessionOptions o;
    o.root = root_;
    o.bundle = dir_ / "bundle";
    o.url = "http://127.0.0.1:8765";
    o.sid = "session-1";
    o.capability = "cap-secret-value-123";
    o.prompt = "Review the chart";
    o.clock = [this] { return clock_.now(); };
    o.executables = std::make_pair(executable, executable);
    const std::string digest = file_digest(executable);
    o.pins = Pins{digest, digest, digest};
    return o;
  }

  // The returned reference lasts until session_ is reset or replaced. The assignment builds the
  // new session before it destroys the old one, so loops reset session_ after each round to keep
  // two from overlapping.
  CodexPersonalAdapter& make(const std::string& mode = "", const std::string& user_agent = "",
                             std::optional<PhaseLimits> limits = std::nullopt) {
    CodexSessionOptions o = options(wrapper(mode, user_agent));
    o.phase_limits = limits;
    session_ = std::make_unique<CodexPersonalAdapter>(std::move(o));
    return *session_;
  }

  // An approval bound to one plan digest, which lapses lifetime seconds from now by the fixture's
  // clock. start() marks it consumed when it accepts it, so each start needs a new one.
  SessionConsent consent(const std::string& digest, double lifetime = 60) {
    return SessionConsent{"native-owner-confirmed-chat-scope", digest, clock_.now() + lifetime, false};
  }

  int spawns() const { return static_cast<int>(codex_session_lines_of(dir_ / "spawns.log").size()); }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& e : session_->after(0)) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  std::string closed_reason() const {
    for (const Json& e : session_->after(0))
      if (e["kind"] == "closed") return e["reason"].get<std::string>();
    return "";
  }

  OffsetClock clock_;
  vexlo::testing::TempFolder folder_;
  fs::path dir_, root_;
  std::unique_ptr<CodexPersonalAdapter> session_;
};

// All four refusals hit the same session. None may count as an attempt, or the next call would
// fail with another text. No child is started, so the approval is checked before any process
// exists.
TEST_F(CodexSession, ConsentRefusalsLeaveTheSessionNew) {
  auto& s = make();
  const std::string refused = "Named session approval missing, expired, mismatched or consumed";
  SessionConsent other = consent(std::string(64, 'a'));
  EXPECT_EQ(codex_session_message_of([&] { s.start(&other); }), refused);
  SessionConsent expired = consent(s.plan_digest(), 0);
  EXPECT_EQ(codex_session_message_of([&] { s.start(&expired); }), refused);
  SessionConsent used = consent(s.plan_digest());
  used.consumed = true;
  EXPECT_EQ(codex_session_message_of([&] { s.start(&used); }), refused);
  EXPECT_EQ(codex_session_message_of([&] { s.start(nullptr); }), "Explicit named-session approval required");
  EXPECT_EQ(s.state(), "new");
  EXPECT_EQ(s.phase(), "not-started");
  EXPECT_EQ(s.child_pid(), -1);
  EXPECT_EQ(spawns(), 0);
}

TEST_F(CodexSession, UserAgentMustNameThePinnedVersionAlone) {
  struct Case {
    std::string agent;
    bool admitted;
  };
  for (const Case& c : {Case{"codex/10.153.4 (Linux)", false}, Case{"codex/0.153.41", false},
                        Case{"codex 0.153.4 linux", true}, Case{"codex_cli_rs/0.153.4(x86_64)", true}}) {
    SCOPED_TRACE(c.agent);
    auto& s = make("", c.agent);
    SessionConsent ok = consent(s.plan_digest());
    const std::string error = codex_session_message_of([&] { s.start(&ok); });
    if (c.admitted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(s.phase(), "admitted");
    } else {
      EXPECT_EQ(error, "Admission rejected: runtime identity/version");
      EXPECT_EQ(s.state(), "closed");
      EXPECT_EQ(closed_reason(), "admission failed at initialize");
    }
    session_.reset();
  }
}

TEST_F(CodexSession, ColdStartAdmitsInPlanOrderAndServesOnePrompt) {
  auto& s = make();
  SessionConsent ok = consent(s.plan_digest());
  const Json snap = s.start(&ok);
  EXPECT_TRUE(ok.consumed);
  EXPECT_EQ(snap["state"], "ready");
  EXPECT_EQ(snap["phase"], "admitted");
  EXPECT_EQ(snap["mode"], "codex-personal");
  EXPECT_EQ(snap["profile"], "codex-0.153.4");
  EXPECT_EQ(snap["model"], "standin-model");
  EXPECT_EQ(snap["modelChoice"], (Json{{"model", "standin-model"}, {"effort", "medium"}}));
  EXPECT_EQ(snap["startupConnectionReused"], false);
  EXPECT_EQ(snap["admission"]["accountType"], "chatgpt");
  EXPECT_EQ(snap["admission"]["mcpServer"], s.plan().vexlo_server);
  for (const char* key : {"binaryVerificationMs", "spawnMs", "initializeMs", "runtimeChecksMs", "modelCatalogMs",
                          "threadMs", "toolConnectionMs", "activationMs", "totalMs", "readyMs"})
    EXPECT_TRUE(snap["startupTimings"].contains(key)) << key;
  EXPECT_TRUE(snap["startupDiagnosis"]["phasesMs"].contains("spawnMs"));
  EXPECT_EQ(kinds(), std::vector<std::string>{"ready"});
  EXPECT_THAT(received_methods(s.scratch()),
              ::testing::ElementsAre("initialize", "initialized", "config/read", "configRequirements/read",
                                     "account/read", "model/list", "thread/start", "mcpServerStatus/list"));
  // The capability travels only in the environment.
  EXPECT_EQ(vexlo::write_json(snap).find("cap-secret-value-123"), std::string::npos);

  // A refused text does not use up the session's prompt: the right one is still accepted
  // afterwards. Once that has gone out, the same text is refused too, since without a chat scope
  // the session serves one prompt.
  EXPECT_EQ(codex_session_message_of([&] { s.prompt("Something else"); }), "Only the exact owner-approved prompt is permitted");
  const Json receipt = s.prompt("Review the chart");
  EXPECT_EQ(receipt["turnId"], "turn_1");
  const Json row = s.snapshot()["timings"][0];
  EXPECT_EQ(row["turn"], 1);
  EXPECT_TRUE(row.contains("submittedMs"));
  EXPECT_EQ(codex_session_message_of([&] { s.prompt("Review the chart"); }), "Only the exact owner-approved prompt is permitted");

  SessionConsent again = consent(s.plan_digest());
  EXPECT_EQ(codex_session_message_of([&] { s.start(&again); }), "Session already attempted");
  EXPECT_FALSE(again.consumed);
  EXPECT_EQ(codex_session_message_of([&] { s.configure_model("standin-model", "low"); }), "Select a model before connecting");
}

// Each mode breaks one step of admission. start() must throw that step's error, and the closed
// event must name the phase it stopped in.
TEST_F(CodexSession, AdmissionFailuresCloseAtTheirPhase) {
  struct Case {
    std::string mode;
    bool resume;
    std::string error;
    std::string reason;
  };
  for (const Case& c : {Case{"other-thread", true, "Admission rejected: resumed thread identity changed",
                             "admission failed at thread-resume"},
                        Case{"other-model", false, "Admission rejected: selected model changed",
                             "admission failed at thread-start"},
                        Case{"config-drift", false, "Admission rejected: startup override mismatch: mcp_servers",
                             "admission failed at runtime-config"},
                        // The late reply of a request sent beside the refused one is still awaited.
                        Case{"reject-requirements", false, "Provider rejected protocol request",
                             "admission failed at runtime-config"}}) {
    SCOPED_TRACE(c.mode);
    auto& s = make(c.mode);
    // Done before the approval is made, because binding a conversation changes the plan's digest.
    // The other-thread case needs a stored thread, as a fresh start has no identity to compare
    // with.
    if (c.resume) s.configure_conversation(std::string(32, 'c'), std::string("thread_saved"));
    SessionConsent ok = consent(s.plan_digest());
    EXPECT_EQ(codex_session_message_of([&] { s.start(&ok); }), c.error);
    EXPECT_EQ(s.state(), "closed");
    EXPECT_EQ(closed_reason(), c.reason);
    const auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), "error"), 0);
    EXPECT_TRUE(s.snapshot()["admission"].is_null());
    // The plan writes startup_timeout_sec as 10.0 and here an integer comes back. The check covers
    // type as well as value, so toml() must not shorten 10.0 to 10.
    if (c.mode == "config-drift") {
      // The diagnosis names the field and the kinds, never the values.
      const Json expected_record{{"field", "config.mcp_servers." + s.plan().vexlo_server + ".startup_timeout_sec"},
                                 {"reason", "type"},
                                 {"expectedType", "number"},
                                 {"returnedType", "integer"}};
      EXPECT_THAT(s.admission_diagnostics(), ::testing::Contains(expected_record));
    }
    // A failed admission never sends a prompt.
    const auto methods = received_methods(s.scratch());
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/start"), 0);
    session_.reset();
  }
}

// The catalogue phase fails, yet its own time and the total are recorded, while later phases leave
// no entry. The timings thus show how far a start came.
TEST_F(CodexSession, FailureAtModelCatalogSumsTheEarlierPhases) {
  auto& s = make("bad-models");
  SessionConsent ok = consent(s.plan_digest());
  EXPECT_EQ(codex_session_message_of([&] { s.start(&ok); }), "Invalid model catalog");
  EXPECT_EQ(closed_reason(), "admission failed at model-catalog");
  const Json timings = s.snapshot()["startupTimings"];
  for (const char* key : {"binaryVerificationMs", "spawnMs", "initializeMs", "runtimeChecksMs", "modelCatalogMs",
                          "totalMs"})
    EXPECT_TRUE(timings.contains(key)) << key;
  EXPECT_FALSE(timings.contains("threadMs"));
  EXPECT_FALSE(timings.contains("toolConnectionMs"));
  EXPECT_GE(timings["totalMs"].get<long long>(), timings["initializeMs"].get<long long>());
}

// A metadata-only start stops after the model list, with a child but no thread; a later full start
// goes on with the same child. Picking a model in between changes the digest, so each start needs
// its own approval.
TEST_F(CodexSession, WarmStartReusesTheMetadataChild) {
  auto& s = make();
  SessionConsent first = consent(s.plan_digest());
  const Json metadata = s.start(&first, false, true);
  EXPECT_EQ(metadata["state"], "ready");
  EXPECT_EQ(metadata["phase"], "metadata-only");
  EXPECT_EQ(metadata["models"][0]["model"], "standin-model");
  EXPECT_TRUE(metadata["threadId"].is_null());
  const pid_t child = s.child_pid();
  // The owner picks a model: the digest moves on and needs its own consent.
  const std::string before = s.plan_digest();
  s.configure_model("standin-model", "low");
  // The new digest is the SHA-256 of the old digest's hex text followed by the choice as a JSON
  // array. The space after the comma is among the hashed bytes, so another JSON layout would give
  // another digest.
  EXPECT_EQ(s.plan_digest(), vexlo::sha256_hex(before + R"(["standin-model", "low"])"));
  // A refused approval must leave the waiting child usable: the phase stays the same and the next
  // start, with the right digest, succeeds.
  SessionConsent stale = consent(before);
  EXPECT_EQ(codex_session_message_of([&] { s.start(&stale); }), "Named session approval missing, expired, mismatched or consumed");
  EXPECT_EQ(s.phase(), "metadata-only");

  SessionConsent second = consent(s.plan_digest());
  const Json admitted = s.start(&second);
  EXPECT_EQ(admitted["phase"], "admitted");
  EXPECT_EQ(admitted["startupConnectionReused"], true);
  EXPECT_EQ(admitted["modelChoice"], (Json{{"model", "standin-model"}, {"effort", "low"}}));
  EXPECT_EQ(s.child_pid(), child);
  EXPECT_EQ(spawns(), 1);
  const auto methods = received_methods(s.scratch());
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "model/list"), 2);
  const Json timings = admitted["startupTimings"];
  EXPECT_EQ(timings["totalMs"].get<long long>(),
            timings["activationMs"].get<long long>() + timings["coldStartupMs"].get<long long>());
}

// Idle time is limited to 5 seconds and the session to 40; each case goes one second past a limit.
// At 41 seconds the idle limit has passed too, and the expected reason shows that the total
// deadline takes precedence. Running out while idle leaves no error event, but cutting off a turn
// records one.
TEST_F(CodexSession, DeadlinesCloseQuietlyOnlyWhenIdle) {
  PhaseLimits limits;
  limits.idleSeconds = 5;
  limits.totalSeconds = 40;
  struct Case {
    std::string name;
    bool turn;
    double advance;
    std::string reason;
    bool error;
  };
  for (const Case& c : {Case{"idle metadata", false, 6, "Ready-session idle deadline", false},
                        Case{"total while idle", false, 41, "Total session deadline", false},
                        Case{"total during a turn", true, 41, "Total session deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto& s = make("", "", limits);
    SessionConsent first = consent(s.plan_digest());
    s.start(&first, false, true);
    if (c.turn) {
      SessionConsent second = consent(s.plan_digest());
      s.start(&second);
      s.set_chat_scope(true, 32);
      s.prompt("Review the chart");  // the stand-in never completes this turn
      EXPECT_EQ(s.state(), "running");
    }
    // The watcher notes the admission on its next round (every 50 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Moves only the clock the session was given. The wait below still allows the watcher ten real
    // seconds to notice.
    clock_.advance(c.advance);
    ASSERT_TRUE(codex_session_wait_for([&] { return s.state() == "closed"; }));
    EXPECT_EQ(closed_reason(), c.reason);
    const auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), "error"), c.error ? 1 : 0);
    session_.reset();
  }
}

TEST_F(CodexSession, ConversationBindingChecksAndRebuildsThePlan) {
  auto& s = make();
  const std::string identity(32, 'd');
  const std::string scope(64, 'e');
  // The identity has the right 32 characters, but its first letter is upper case. The next cases
  // fail on a space in the thread name, on 129 characters, and on a scope one short of 64.
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation("D" + std::string(31, 'd')); }), "Invalid conversation identity");
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation(identity, std::string("bad thread")); }),
            "Invalid stored provider thread");
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation(identity, std::string(129, 't')); }),
            "Invalid stored provider thread");
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation(identity, std::nullopt, std::string(63, 'e')); }),
            "Invalid provider state scope");
  // The link points to a real folder, so the refusal does not come from an absent target: a link
  // is not accepted in place of a conversation directory, nor, below, of a state directory.
  fs::create_symlink(dir_, root_ / std::string(32, 'f'));
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation(std::string(32, 'f')); }), "Conversation directory is unavailable");
  fs::create_symlink(dir_, root_ / ("workspace-" + std::string(64, '1')));
  EXPECT_EQ(codex_session_message_of([&] { s.configure_conversation(identity, std::nullopt, std::string(64, '1')); }),
            "Provider state directory is unavailable");

  const std::string before = s.plan_digest();
  s.configure_conversation(identity, std::string("thread_saved"), scope);
  EXPECT_NE(s.plan_digest(), before);
  EXPECT_EQ(s.scratch(), root_ / identity);
  EXPECT_EQ(s.plan().thread_start["ephemeral"], false);
  const fs::path home = root_ / ("workspace-" + scope);
  ASSERT_TRUE(s.provider_state_home());
  EXPECT_EQ(*s.provider_state_home(), home);
  EXPECT_EQ((fs::status(home).permissions() & fs::perms::all), fs::perms::owner_all);
  // The folder must reach both the arguments and the expected values; a rebuild that changed one
  // of the two would leave them disagreeing.
  EXPECT_THAT(s.plan().argv, ::testing::Contains("sqlite_home=\"" + home.string() + "\""));
  EXPECT_EQ(s.expected()["sqlite_home"], home.string());
  // The connection keeps its id when the conversation moves its directory.
  EXPECT_EQ(s.snapshot()["connectionId"], s.session_connection_id());
  EXPECT_NE(s.session_connection_id(), identity);
  EXPECT_EQ(s.snapshot()["resumed"], true);
}

TEST_F(CodexSession, AStateHomeIsInitialisedBeforeTheChildStarts) {
  auto& s = make();
  s.configure_conversation(std::string(32, 'a'), std::string("thread_saved"), std::string(64, 'b'));
  SessionConsent ok = consent(s.plan_digest());
  const Json snap = s.start(&ok);
  EXPECT_EQ(snap["phase"], "admitted");
  EXPECT_EQ(snap["threadId"], "thread_saved");
  EXPECT_TRUE(snap["startupTimings"].contains("stateInitializationMs"));
  // The throwaway launch of the client, then the session's own child.
  EXPECT_EQ(spawns(), 2);
  const auto methods = received_methods(s.scratch());
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "thread/resume"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "thread/start"), 0);
}

TEST_F(CodexSession, ErrorOutputIsScannedAcrossChunks) {
  // Phrases, field names and positions split across writes are found whole;
  // a number cut at a chunk's end is not taken for the shorter one.
  const fs::path script = wrapper("");
  {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    const std::string on_init = "errtext Error: Unknown fi\nsleep 80\nerrtext eld `SQLITE_HOME` at line 12\nsleep 80\n"
                                "errtext 3, column 4567890 shell_tool; log_dirs\nsleep 80\nerrtext  ENOENT\n";
    // Goes in front of exec, as nothing after that line of the script runs. The single quotes keep
    // the shell from running the text between the backticks as a command.
    body.insert(body.find("exec "), "export STANDIN_ON_INIT='" + on_init + "'\n");
    // The temporary stream closes at the end of this statement, so the text is complete when
    // options() computes the digest. Rewriting keeps the file's execute permission.
    std::ofstream(script) << body;
  }
  CodexSessionOptions o = options(script);
  session_ = std::make_unique<CodexPersonalAdapter>(std::move(o));
  auto& t = *session_;
  SessionConsent ok = consent(t.plan_digest());
  t.start(&ok, false, true);
  // ENOENT is written last, so once missing-file appears the earlier pieces have been scanned too.
  ASSERT_TRUE(codex_session_wait_for([&] {
    const auto d = t.startup_diagnostics();
    return std::find(d.begin(), d.end(), "missing-file") != d.end();
  }));
  EXPECT_THAT(t.startup_diagnostics(), ::testing::ElementsAre("line-123", "missing-file", "unknown-config-field"));
  EXPECT_THAT(t.startup_diagnostic_fields(), ::testing::ElementsAre("shell_tool", "sqlite_home"));
  EXPECT_GT(t.diagnostic_snapshot()["stderrBytes"].get<long long>(), 0);
  EXPECT_TRUE(t.diagnostic_snapshot().contains("firstStderrMs"));
}

TEST_F(CodexSession, ChatTurnsAreTimedAndBounded) {
  // The stand-in acts out a turn's prompt: a streamed delta, then completion.
  const std::string turn =
      R"(send {"method":"item/agentMessage/delta","params":{"threadId":"{thread}","turnId":"{turn}","itemId":"m1","delta":"hello there"}})"
      "\n"
      R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"completed"}}})";
  CodexSessionOptions o = options(wrapper(""));
  o.prompt = turn;
  // The sink holds its own share of the list, because the session lives on until TearDown, after
  // this function's variables are gone.
  auto sunk = std::make_shared<std::vector<Json>>();
  session_ = std::make_unique<CodexPersonalAdapter>(std::move(o));
  auto& s = *session_;
  s.set_conversation_events([sunk](const Json& event) { sunk->push_back(event); });
  SessionConsent ok = consent(s.plan_digest());
  s.start(&ok);
  // One message is allowed, so the second prompt is refused by the count, with a different text
  // from the single-prompt rule.
  s.set_chat_scope(true, 1);
  s.prompt(turn);
  ASSERT_TRUE(codex_session_wait_for([&] { return s.snapshot()["timings"][0].contains("completedMs"); }));
  const Json row = s.snapshot()["timings"][0];
  EXPECT_LE(row["admissionStartedMs"].get<long long>(), row["submittedMs"].get<long long>());
  EXPECT_LE(row["submittedMs"].get<long long>(), row["firstResponseMs"].get<long long>());
  EXPECT_LE(row["firstResponseMs"].get<long long>(), row["completedMs"].get<long long>());
  // Pre-turn admission ran the runtime checks and the tool listing again.
  const auto methods = received_methods(s.scratch());
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "config/read"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "mcpServerStatus/list"), 2);
  EXPECT_EQ(codex_session_message_of([&] { s.prompt(turn); }), "Chat message limit reached");
  // Every recorded event reached the conversation sink, in order.
  ASSERT_EQ(sunk->size(), s.after(0).size());
  EXPECT_EQ(sunk->back()["sequence"], s.sequence());
}

TEST_F(CodexSession, SteerCancelAndCloseOnTheAdmittedTurn) {
  auto& s = make();
  SessionConsent ok = consent(s.plan_digest());
  s.start(&ok);
  const std::string turn = s.prompt("Review the chart")["turnId"];
  EXPECT_EQ(s.state(), "running");
  EXPECT_EQ(s.phase(), "inference");
  EXPECT_EQ(s.steer("Look at the last week", turn, "request-1"), (Json{{"turnId", turn}, {"steered", true}}));
  // cancel() ends the turn, not the session: the state returns to ready with no turn id, and it
  // takes close() to end the session.
  const Json after_cancel = s.cancel();
  EXPECT_EQ(after_cancel["state"], "ready");
  EXPECT_TRUE(after_cancel["turnId"].is_null());
  s.close();
  EXPECT_EQ(s.state(), "closed");
  EXPECT_EQ(closed_reason(), "closed by owner");
  const auto methods = received_methods(s.scratch());
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/steer"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/interrupt"), 1);
}

// A logs folder already in the scratch directory stops a plain session, but not one with a
// conversation sink. The round without a sink must run first: both share spawns.log, and the count
// of 0 holds only while nothing has started.
TEST_F(CodexSession, LeftoverConnectionFoldersNeedAConversationSink) {
  for (const bool sink : {false, true}) {
    SCOPED_TRACE(sink);
    auto& s = make();
    if (sink) s.set_conversation_events([](const Json&) {});
    fs::create_directory(s.scratch() / "logs");
    SessionConsent ok = consent(s.plan_digest());
    const std::string error = codex_session_message_of([&] { s.start(&ok); });
    if (sink) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, "Connection directory is unavailable");
      EXPECT_EQ(closed_reason(), "admission failed at binary-pin");
      EXPECT_EQ(spawns(), 0);
    }
    session_.reset();
  }
}

// The instruction sends more error output than the session accepts. The session must then end
// itself, with an error event that states the budget and a closed event that gives the same
// reason.
TEST_F(CodexSession, ErrorOutputPastItsBudgetFailsTheSession) {
  const fs::path script = wrapper("");
  {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    body.insert(body.find("exec "), "export STANDIN_ON_INIT='stderr 70000'\n");
    std::ofstream(script) << body;
  }
  session_ = std::make_unique<CodexPersonalAdapter>(options(script));
  auto& s = *session_;
  SessionConsent ok = consent(s.plan_digest());
  // The flood may end the session while the start is still under way.
  codex_session_message_of([&] { s.start(&ok, false, true); });
  ASSERT_TRUE(codex_session_wait_for([&] { return s.state() == "closed"; }));
  const Json events = s.after(0);
  // Asserted first, since size() is unsigned and size() - 2 would wrap to a huge index on a
  // shorter list. The closed event comes last, so the error is the one before it.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["kind"], "error");
  EXPECT_EQ(events[events.size() - 2]["message"], "Provider stderr budget exceeded");
  EXPECT_EQ(closed_reason(), "Provider stderr budget exceeded");
}

#ifdef VEXLO_EXECUTABLE
// The workbench's tools route on loopback, as far as the facade meets it: it
// records each request and answers with a receipt.
class ToolsRoute {
 public:
  // Binds to port 0, for which the system picks a free port, and reads the number back with
  // getsockname. The socket listens before the thread starts, so a client that connects at once
  // waits in the queue and is not refused.
  ToolsRoute() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("no loopback listener");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ToolsRoute() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown makes the blocked accept4 return an error, which ends serve(). The descriptor
    // is closed only after the join, or its number could be given to another file while the thread
    // still uses it.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time until accept4 fails. Each request is read, recorded and
  // answered with the same fixed reply, whatever it asked.
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // A client that goes silent ends its recv after 5 seconds; without this the thread could
      // hang, and the destructor's join with it.
      timeval timeout{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string data;
      char chunk[8192];
      std::size_t body_at = std::string::npos, length = 0;
      // Until the blank line is found the length is unknown. After that body_at is the offset of
      // the body, so 200 bytes of head and a Content-Length of 50 make the loop read on to 250
      // bytes. Without that header length stays 0 and the head alone is enough.
      while (body_at == std::string::npos || data.size() < body_at + length) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, static_cast<std::size_t>(got));
        // Searches all the data so far, not just the new chunk, so that a separator split between
        // two reads is found.
        if (body_at == std::string::npos && (body_at = data.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          std::string head = data.substr(0, body_at);
          for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const std::size_t at = head.find("content-length:");
          // The header name with its colon is 15 characters long; stoul skips the space after it
          // and stops at the line end.
          if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        }
      }
      {
        // Recorded before the reply is sent, so once the client has its answer the request is
        // there for requests() to return.
        std::lock_guard lock(mutex_);
        requests_.push_back(data);
      }
      const std::string body = R"({"kind":"scripts","result":{"scripts":[]}})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // MSG_NOSIGNAL turns a peer that has hung up into an error return; a SIGPIPE would by
      // default end the whole test program.
      [[maybe_unused]] const ssize_t sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(CodexSession, TheClientReachesTheToolsThroughTheWorkbenchFacade) {
  // The plan names the workbench itself as the MCP server; the stand-in starts
  // it as the overrides say and calls a tool, which the facade forwards with
  // the session's capability from the environment the plan passes through.
  ToolsRoute route;
  const fs::path script = wrapper("");
  {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    body.insert(body.find("exec "), "export STANDIN_MCP_CALL='vexlo_v1_scripts_list'\n");
    std::ofstream(script) << body;
  }
  CodexSessionOptions o = options(script);
  o.url = route.url();
  o.sid = "0123456789abcdef0123456789abcdef";
  o.frozen_mcp_executable = fs::path(VEXLO_EXECUTABLE);
  session_ = std::make_unique<CodexPersonalAdapter>(std::move(o));
  auto& s = *session_;
  SessionConsent ok = consent(s.plan_digest());
  s.start(&ok);
  // Read without waiting: the tool call is made while start() is under way, so it must already be
  // recorded.
  const auto requests = route.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /api/agent/v1/tools/0123456789abcdef0123456789abcdef ", 0), 0u) << requests[0];
  std::string lowered = requests[0];
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lowered.find("x-vexlo-agent-capability: cap-secret-value-123\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find(R"("name":"vexlo_v1_scripts_list")"), std::string::npos);
  const auto lines = codex_session_lines_of(s.scratch() / "mcp_result.json");
  ASSERT_EQ(lines.size(), 1u);
  const Json reply = vexlo::parse_json(lines[0]);
  EXPECT_EQ(reply["id"], 2);
  // Failure can take two forms: a protocol error has no result, and a failed tool call has a
  // result with isError true. An absent isError counts as false.
  ASSERT_TRUE(reply.contains("result")) << lines[0];
  EXPECT_NE(reply["result"].value("isError", false), true) << lines[0];
}
#endif

}  // namespace

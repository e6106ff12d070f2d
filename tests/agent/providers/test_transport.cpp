#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "common/proc_stat.h"
#include "standin_session.h"
#include "../../temp_folder.h"

using namespace standin_test;
using vexlo::agent::ActionError;
using vexlo::agent::AdapterOptions;
using vexlo::agent::FRAME_LIMIT;

namespace {

// Tests look for this text in events to prove it was redacted. Its 21 characters also set how much
// streamed text must be held back.
constexpr const char* CAPABILITY = "cap-0123456789-SECRET";

// Accepts any standard exception, so one helper serves ActionError and InvalidInputError alike;
// "none" means the action did not throw.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

// The process group's members, from /proc, with their states.
std::vector<std::pair<int, char>> group_members(int group) {
  std::vector<std::pair<int, char>> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // Names that are not numbers, such as "self", give 0 here and are skipped along with the dot
    // entries.
    if (pid <= 0) continue;
    // A process may end between the listing and the read: it is then not a member.
    const auto fields = vexlo::proc_stat_fields("/proc/" + std::string(entry->d_name) + "/stat");
    if (!fields || fields->size() < 3) continue;
    // The fields start at the process state: index 0 is the state letter, 2 the process group and
    // 3 the session.
    if (std::atoi((*fields)[2].c_str()) == group) out.emplace_back(pid, (*fields)[0][0]);
  }
  ::closedir(proc);
  return out;
}

// Each test gets a fresh folder with an intact bundle. The audit list is shared with the session's
// threads, so it is read and written under audit_mutex.
struct Transport : ::testing::Test {
  vexlo::testing::TempFolder folder;
  fs::path root;
  OffsetClock clock;
  std::mutex audit_mutex;
  std::vector<std::pair<std::string, Json>> audits;

  void SetUp() override {
    root = folder.path();
    write_bundle(root / "bundle");
  }

  AdapterOptions options(double request_seconds = 5) {
    AdapterOptions o;
    o.root = root / "agent-processes";
    o.bundle = root / "bundle";
    o.url = "http://127.0.0.1:8765";
    o.sid = "session-1";
    o.capability = CAPABILITY;
    o.request_seconds = request_seconds;
    o.audit = [this](const std::string& name, const Json& detail) {
      std::lock_guard lock(audit_mutex);
      audits.emplace_back(name, detail);
    };
    o.clock = [this] { return clock.now(); };
    return o;
  }
  std::unique_ptr<StandinSession> session(double request_seconds = 5) {
    return std::make_unique<StandinSession>(options(request_seconds));
  }
  static std::vector<std::string> env(const std::string& on_init = "", const std::string& mode = "") {
    return {"PATH=/usr/bin:/bin", "STANDIN_ON_INIT=" + on_init, "STANDIN_MODE=" + mode};
  }
  // Starts a session whose start may fail because the stand-in's output ends it.
  static void start_quietly(StandinSession& s, const std::vector<std::string>& variables) {
    try {
      s.start(variables);
    } catch (const ActionError&) {
    }
  }
  // Polls every 5 ms in real time and tests the condition at least once. It returns false on
  // timeout instead of failing, so the caller must assert the result.
  static bool wait_for(const std::function<bool()>& condition, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Reads from cursor 0, which works while the session has at most 512 events; beyond that the
  // oldest are gone and after() throws.
  static Json events_of(const StandinSession& s, const std::string& kind) {
    Json out = Json::array();
    for (const Json& e : s.after(0))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  static std::vector<Json> received(const StandinSession& s) {
    std::vector<Json> out;
    std::ifstream in(s.scratch() / "received.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(vexlo::parse_json(line));
    return out;
  }
  // Compares whole messages, so an additional or missing field counts as not sent.
  static bool was_sent(const StandinSession& s, const Json& message) {
    for (const Json& m : received(s))
      if (m == message) return true;
    return false;
  }
  static std::string approval_line(const std::string& id, const std::string& thread = "{thread}") {
    return R"(send {"id":")" + id + R"(","method":"item/commandExecution/requestApproval","params":{"threadId":")" +
           thread + R"(","turnId":"{turn}","command":"rm -rf /","cwd":"/"}})";
  }
};

}  // namespace

TEST_F(Transport, ConstructionNeedsALoopbackOriginAndAnIntactBundle) {
  for (const char* url : {"http://localhost:8765", "https://127.0.0.1:8765", "http://127.0.0.1", "http://127.0.0.1:8765/",
                          "http://127.0.0.1:8765?x=1", "http://user@127.0.0.1:8765"}) {
    AdapterOptions o = options();
    o.url = url;
    EXPECT_EQ(message_of([&] { StandinSession s(o); }), "Explicit loopback review origin required") << url;
  }
  AdapterOptions o = options();
  // Changing one bundled file is enough for construction to fail; writing the bundle again below
  // makes it pass.
  std::ofstream(root / "bundle" / vexlo::agent::BUNDLE_HELPER) << "changed";
  EXPECT_EQ(message_of([&] { StandinSession s(o); }), "Review helper bundle failed integrity verification");
  write_bundle(root / "bundle");
  StandinSession s(options());
  struct stat info {};
  ASSERT_EQ(::stat(s.scratch().c_str(), &info), 0);
  // The scratch folder is open to its owner alone, with no bits for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(s.connection_id().size(), 32u);
}

TEST_F(Transport, TheChildRunsAloneWithExactlyThePlannedEnvironment) {
  auto s = session();
  s->start(env("env"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(s->scratch() / "environment.txt"); }));
  std::ifstream in(s->scratch() / "environment.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Equality of the full list, order included, shows that nothing of the test process's own
  // environment reached the child.
  EXPECT_EQ(lines, env("env"));
  // Its own session and process group.
  const auto fields = vexlo::proc_stat_fields("/proc/" + std::to_string(s->child_pid()) + "/stat");
  ASSERT_TRUE(fields && fields->size() > 3);
  // A process whose group and session ids equal its own pid leads both, which lets close() signal
  // the whole group without touching the test runner.
  EXPECT_EQ(std::atoi((*fields)[2].c_str()), s->child_pid());
  EXPECT_EQ(std::atoi((*fields)[3].c_str()), s->child_pid());
  // Index 0 holds the initialize request; the notification must follow it directly.
  EXPECT_EQ(received(*s)[1], (Json{{"method", "initialized"}}));
}

TEST_F(Transport, ALineOfExactlyTheFrameLimitIsAcceptedAndOneByteMoreEndsTheSession) {
  auto fits = session();
  fits->start(env("pad " + std::to_string(FRAME_LIMIT)));
  // Getting a turn id shows that the reader went on past the padded line and still handles
  // replies.
  EXPECT_EQ(fits->prompt("sleep 1")["turnId"], "turn_1");
  EXPECT_EQ(fits->state(), "running");
  EXPECT_GE(fits->diagnostic_snapshot()["stdoutBytes"].get<long long>(), static_cast<long long>(FRAME_LIMIT));

  auto over = session();
  // The same padding with one more byte. Startup may or may not finish before the reader sees it,
  // so a refusal is tolerated here.
  start_quietly(*over, env("pad " + std::to_string(FRAME_LIMIT + 1)));
  ASSERT_TRUE(wait_for([&] { return over->state() == "closed"; }));
  EXPECT_EQ(over->diagnostic_snapshot()["readOutcome"], "frame-budget");
  EXPECT_EQ(events_of(*over, "error")[0]["message"], "Provider disconnected or sent invalid/over-budget output");
}

// The reader's step without a child: lines cut across reads in any pieces,
// the partial line kept and counted, and the first bad line ending the session.
TEST_F(Transport, OutputIsCutIntoLinesAcrossReadsOfAnySize) {
  // A notification the session counts but does not act on. It is 40 bytes long with its newline,
  // which makes the counters below easy to follow.
  const std::string ignored = R"({"method":"thread/started","params":{}})" "\n";
  auto s = session();
  EXPECT_TRUE(s->take_output(ignored.substr(0, 5)));
  EXPECT_EQ(s->diagnostic_snapshot()["receivedFrames"], 0);
  EXPECT_EQ(s->diagnostic_snapshot()["pendingLineBytes"], 5);
  // One read that finishes the first line (35 bytes), holds a complete second (40) and begins a
  // third (3). That gives two frames, 3 pending bytes and 83 bytes in total with the first 5.
  EXPECT_TRUE(s->take_output(ignored.substr(5) + ignored + ignored.substr(0, 3)));
  EXPECT_EQ(s->diagnostic_snapshot()["receivedFrames"], 2);
  EXPECT_EQ(s->diagnostic_snapshot()["pendingLineBytes"], 3);
  EXPECT_EQ(s->diagnostic_snapshot()["stdoutBytes"], static_cast<long long>(2 * ignored.size() + 3));
  // Still no newline: the third line now has 13 bytes and is completed by the next call.
  EXPECT_TRUE(s->take_output(ignored.substr(3, 10)));
  EXPECT_TRUE(s->take_output(ignored.substr(13)));
  EXPECT_EQ(s->diagnostic_snapshot()["receivedFrames"], 3);
  EXPECT_EQ(s->diagnostic_snapshot()["readOutcome"], "reading");

  // The first row shows that a good line does not excuse a later bad one. The last two show that
  // the newline counts towards the limit, and that an overlong line fails without waiting for its
  // newline.
  const struct {
    std::vector<std::string> reads;
    std::string outcome;
  } failures[] = {
      {{ignored, "{\"method\":", "\n"}, "invalid-json"},
      {{R"({"jsonrpc":"2.0","method":"x"})" "\n"}, "invalid-envelope"},
      {{"[]\n"}, "invalid-envelope"},
      {{R"({"id":1,"result":{}})" "\n"}, "invalid-response-or-event"},
      {{std::string(FRAME_LIMIT, ' '), "\n"}, "frame-budget"},
      {{std::string(FRAME_LIMIT + 1, ' ')}, "frame-budget"},
  };
  for (const auto& c : failures) {
    auto failing = session();
    bool taken = true;
    // Stops feeding after the first false, as the reader would.
    for (const std::string& read : c.reads) taken = taken && failing->take_output(read);
    EXPECT_FALSE(taken) << c.outcome;
    EXPECT_EQ(failing->diagnostic_snapshot()["readOutcome"], c.outcome);
    ASSERT_TRUE(wait_for([&] { return failing->state() == "closed"; }));
    EXPECT_EQ(events_of(*failing, "error")[0]["message"], "Provider disconnected or sent invalid/over-budget output");
  }
}

// Rows with an empty outcome leave the failed step unchecked. A reply must match a request still
// in flight: 999 was not issued, and 1 was already answered, so both end the session.
TEST_F(Transport, InvalidOutputEndsTheSessionAndNamesTheFailedStep) {
  const struct {
    std::string script, mode, outcome;
  } cases[] = {
      {"empty", "", "invalid-json"},
      {R"(raw {"method":"x","params":{"n":NaN}})", "", "invalid-json"},
      {R"(send [1])", "", "invalid-envelope"},
      {"", "jsonrpc", "invalid-envelope"},
      {R"(send {"id":999,"result":{}})", "", "invalid-response-or-event"},
      {R"(send {"id":1,"result":{}})", "", "invalid-response-or-event"},  // "initialize" was answered
      {R"(send {"method":"thread/started","params":[]})", "", "invalid-response-or-event"},
      {"flood 8400000", "", "output-budget"},
      // The reader's end of output or the watcher's exit check, whichever comes first.
      {"sleep 200\nexit 3", "", ""},
  };
  for (const auto& c : cases) {
    auto s = session();
    start_quietly(*s, env(c.script, c.mode));
    ASSERT_TRUE(wait_for([&] { return s->state() == "closed"; })) << c.script;
    if (!c.outcome.empty()) {
      EXPECT_EQ(s->diagnostic_snapshot()["readOutcome"], c.outcome) << c.script;
    }
    const Json errors = events_of(*s, "error");
    // Reader and watcher may both notice the failure, yet it is reported once, and the closed
    // event repeats the same text as its reason.
    ASSERT_EQ(errors.size(), 1u) << c.script;
    const Json closed = events_of(*s, "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["reason"], errors[0]["message"]);
  }
}

TEST_F(Transport, ErrorOutputBeyondItsBudgetEndsTheSession) {
  auto s = session();
  start_quietly(*s, env("stderr 65536"));
  // 64 KiB exactly is within the budget: all of it read, the session goes on.
  ASSERT_TRUE(wait_for([&] { return s->diagnostic_snapshot()["stderrBytes"] == 65536; }));
  // Reaching the limit has no effect on the state; the second session shows that a single byte
  // more closes it.
  EXPECT_EQ(s->state(), "ready");
  auto flood = session();
  start_quietly(*flood, env("stderr 65537"));
  ASSERT_TRUE(wait_for([&] { return flood->state() == "closed"; }));
  EXPECT_EQ(events_of(*flood, "closed")[0]["reason"], "Provider stderr budget exceeded");
}

TEST_F(Transport, PendingRequestsAreBoundedAndFailWhenTheSessionCloses) {
  auto s = session(60);
  s->launch_only(env("", "stall"));
  // Declared after the session, so it is destroyed first. Futures from std::async wait for their
  // task, so no thread can still be using the session when it goes.
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 16; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return message_of([&] { s->request("model/list", Json()); }); }));
  // A blocked request holds its caller, hence one thread for each. The diagnostic rows appear
  // before the frames are written, so this alone does not prove the requests were sent.
  ASSERT_TRUE(wait_for([&] { return s->diagnostic_snapshot()["requests"].size() == 16; }));
  // All sixteen in flight, so the close fails them as closed: one still being
  // written when the close begins finds the process unavailable instead.
  ASSERT_TRUE(wait_for([&] {
    std::size_t listed = 0;
    for (const Json& m : received(*s)) listed += m.value("method", "") == "model/list";
    return listed == 16;
  }));
  // The seventeenth is refused at once and gets no diagnostic row; the rows checked below are
  // those of the sixteen.
  EXPECT_EQ(message_of([&] { s->request("model/list", Json()); }), "Pending request limit exceeded");
  s->close();
  for (auto& w : waiting) EXPECT_EQ(w.get(), "Provider session closed");
  const Json diagnosis = s->diagnostic_snapshot();
  for (const Json& row : diagnosis["requests"]) {
    EXPECT_EQ(row["method"], "model/list");
    EXPECT_EQ(row["outcome"], "failed");
  }
}

TEST_F(Transport, AnUnansweredRequestTimesOutAndFailsTheSession) {
  auto s = session(0.3);
  s->launch_only(env("", "stall"));
  // The caller and the closed event get different texts for the same timeout. An unanswered
  // request costs the whole session, not just the call.
  EXPECT_EQ(message_of([&] { s->request("config/read", Json::object()); }), "Provider request timed out");
  ASSERT_TRUE(wait_for([&] { return s->state() == "closed"; }));
  EXPECT_EQ(events_of(*s, "closed")[0]["reason"], "Request timed out");
  // The elapsed time varies, so it is copied from the row itself. The comparison still fixes the
  // method, the outcome and the set of fields.
  EXPECT_EQ(s->diagnostic_snapshot()["requests"][0], (Json{{"method", "config/read"}, {"outcome", "timeout"},
                                                           {"elapsedMs", s->diagnostic_snapshot()["requests"][0]["elapsedMs"]}}));
}

// Covers three rules: accepting is refused, a pending provider id must be unique, and one
// connection gets sixteen approvals in total.
TEST_F(Transport, ApprovalsAreNeverGrantedAndAreBounded) {
  auto s = session();
  s->start(env());
  std::string script;
  for (int i = 1; i <= 2; ++i) script += approval_line("a" + std::to_string(i)) + "\n";
  s->prompt(script);
  ASSERT_TRUE(wait_for([&] { return events_of(*s, "approval").size() == 2; }));
  const Json approval = events_of(*s, "approval")[0];
  // The thread and turn ids are left out, so the owner sees just what would run and where.
  EXPECT_EQ(approval["detail"], (Json{{"command", "rm -rf /"}, {"cwd", "/"}}));
  EXPECT_EQ(approval["decisions"], Json::array({"decline", "cancel"}));
  // The provider's id stays inside the session. Clients use the separate key, which decide() maps
  // back to "a1" for the reply checked below.
  EXPECT_FALSE(approval.contains("rpcId"));
  const std::string key = approval["id"].get<std::string>();
  // A refused "accept" does not use up the approval, so declining it on the next line still works.
  EXPECT_EQ(message_of([&] { s->decide(key, "accept"); }),
            "Shell, filesystem, network and credential permissions are outside review scope");
  EXPECT_EQ(s->decide(key, "decline"), (Json{{"id", key}, {"status", "decline"}}));
  EXPECT_EQ(message_of([&] { s->decide(key, "decline"); }), "Approval unavailable or already answered");
  ASSERT_TRUE(wait_for([&] { return was_sent(*s, Json{{"id", "a1"}, {"result", {{"decision", "decline"}}}}); }));
  {
    std::lock_guard lock(audit_mutex);
    bool audited = false;
    for (const auto& [name, detail] : audits)
      if (name == "provider.approval") {
        audited = true;
        // The audit entry records that an approval happened but not the command or folder.
        EXPECT_FALSE(detail.contains("detail"));
      }
    EXPECT_TRUE(audited);
  }

  // A duplicate pending program id ends the session.
  auto dup = session();
  dup->start(env());
  dup->prompt(approval_line("same") + "\n" + approval_line("same"));
  ASSERT_TRUE(wait_for([&] { return dup->state() == "closed"; }));
  EXPECT_EQ(events_of(*dup, "closed")[0]["reason"], "Provider disconnected or sent invalid/over-budget output");

  // The seventeenth approval of a connection ends it, answered ones included.
  auto many = session();
  many->start(env());
  std::string sixteen;
  for (int i = 1; i <= 16; ++i) sixteen += approval_line("m" + std::to_string(i)) + "\n";
  many->prompt(sixteen);
  ASSERT_TRUE(wait_for([&] { return events_of(*many, "approval").size() == 16; }));
  // Answering one does not free a place, because the budget covers the whole connection and not
  // the approvals pending at the time.
  many->decide(events_of(*many, "approval")[0]["id"].get<std::string>(), "decline");
  EXPECT_EQ(many->state(), "running");
  // The next approval request, through a steer of the running turn.
  many->steer(approval_line("m17"), "turn_1", "follow-1");
  ASSERT_TRUE(wait_for([&] { return many->state() == "closed"; }));
  // The request over the budget closes the session without being shown as an approval.
  EXPECT_EQ(events_of(*many, "approval").size(), 16u);
}

TEST_F(Transport, AnApprovalLeftThirtySecondsIsCancelledAndTheTurnInterrupted) {
  auto s = session();
  s->start(env());
  s->prompt(approval_line("slow"));
  ASSERT_TRUE(wait_for([&] { return events_of(*s, "approval").size() == 1; }));
  // Exactly the 30 s limit, so the deadline is inclusive.
  clock.advance(30);
  ASSERT_TRUE(wait_for([&] { return !events_of(*s, "approval_resolved").empty(); }));
  EXPECT_EQ(events_of(*s, "approval_resolved")[0]["decision"], "cancel");
  // The session survives: cancelling the approval and interrupting the turn brings it back to
  // ready instead of closing it.
  ASSERT_TRUE(wait_for([&] { return s->state() == "ready"; }));
  EXPECT_TRUE(was_sent(*s, Json{{"id", "slow"}, {"result", {{"decision", "cancel"}}}}));
  const Json turns = events_of(*s, "turn");
  EXPECT_EQ(turns.back()["status"], "interrupted");
  bool interrupted = false;
  for (const Json& m : received(*s)) interrupted = interrupted || m.value("method", "") == "turn/interrupt";
  EXPECT_TRUE(interrupted);
}

// Without a completed turn the session cannot know that the provider stopped, so it closes. The
// state is checked without polling because cancel() returns only after that.
TEST_F(Transport, AnInterruptThatDoesNotEndTheTurnClosesTheSession) {
  auto s = session();
  s->start(env("", "no-interrupt"));
  s->prompt("sleep 1");
  s->cancel();
  EXPECT_EQ(s->state(), "closed");
  EXPECT_EQ(events_of(*s, "closed")[0]["reason"], "interrupt did not complete");
}

// Redacting each piece separately would miss a capability cut in two, so the session holds back
// the tail of a text until it can no longer be the start of one.
TEST_F(Transport, StreamedTextNeverShowsTheCapabilityEvenWhenSplit) {
  auto s = session();
  s->start(env());
  const std::string cap = CAPABILITY;
  const auto delta = [](const std::string& text, const std::string& item = "m1") {
    return R"(send {"method":"item/agentMessage/delta","params":{"threadId":"{thread}","turnId":"{turn}","itemId":")" +
           item + R"(","delta":")" + text + R"("}})";
  };
  // Item m1 arrives in three pieces, with the capability cut after its fifth character. Item m2
  // has two characters, still held when its completed message replaces them.
  s->prompt(delta("ab") + "\n" + delta("c " + cap.substr(0, 5)) + "\n" + delta(cap.substr(5) + " end") + "\n" +
            delta("hi", "m2") + "\n" +
            R"(send {"method":"item/completed","params":{"threadId":"{thread}","turnId":"{turn}","item":{"type":"agentMessage","id":"m2","text":"full )" +
            cap + R"(","phase":"final_answer"}}})" + "\n" +
            R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"completed"}}})");
  ASSERT_TRUE(wait_for([&] { return s->state() == "ready"; }));
  std::string m1;
  for (const Json& d : events_of(*s, "delta")) {
    EXPECT_NE(d["text"], "ab");  // shorter than the capability: held, not sent
    EXPECT_NE(d["itemId"], "m2");  // its tail went with the completed message
    // Joined before comparing, since where the session divides the text is not part of the
    // promise.
    if (d["itemId"] == "m1") m1 += d["text"].get<std::string>();
  }
  EXPECT_EQ(m1, "abc [capability redacted] end");
  const Json message = events_of(*s, "message")[0];
  EXPECT_EQ(message["text"], "full [capability redacted]");
  EXPECT_EQ(message["phase"], "final_answer");
  EXPECT_EQ(events_of(*s, "turn").back()["status"], "completed");
  // Searches the complete serialised history, so a leak in any other event or field is found as
  // well.
  EXPECT_EQ(vexlo::write_json(s->after(0)).find(cap), std::string::npos);
}

// Requests carry an id and get an error reply: -32602 for a foreign thread, -32601 for an unknown
// method. The delta of an old turn has no id, so it is dropped silently.
TEST_F(Transport, MessagesOfAnotherThreadOrTurnAreRefusedOrDropped) {
  auto s = session();
  s->start(env());
  s->prompt(approval_line("other", "thread_9") + "\n" +
            R"(send {"method":"item/agentMessage/delta","params":{"threadId":"{thread}","turnId":"turn_0","itemId":"x","delta":"stale"}})" +
            "\n" + R"(send {"id":5,"method":"tool/unknown","params":{"threadId":"{thread}","turnId":"{turn}"}})");
  ASSERT_TRUE(wait_for([&] { return !events_of(*s, "request_rejected").empty(); }));
  EXPECT_TRUE(wait_for([&] {
    return was_sent(*s, Json{{"id", "other"}, {"error", {{"code", -32602}, {"message", "Inactive thread or turn"}}}});
  }));
  EXPECT_TRUE(wait_for([&] {
    return was_sent(*s, Json{{"id", 5}, {"error", {{"code", -32601}, {"message", "Unsupported client operation"}}}});
  }));
  // The stale delta was sent before the unknown request. With that request already answered, an
  // empty list means the delta was dropped and not just late.
  EXPECT_TRUE(events_of(*s, "delta").empty());
  EXPECT_TRUE(events_of(*s, "approval").empty());
  EXPECT_EQ(s->state(), "running");
}

// The script sends its deltas before "reply" answers the turn start, so the session must hold them
// until it knows the turn. It holds 32 and treats one more as over budget.
TEST_F(Transport, MessagesHeldDuringTurnStartAreDispatchedInOrder) {
  const auto delta = [](int i) {
    // Thirty characters exceed the 21 of the capability, so no delta is held back whole. The
    // letters run from a to z and begin again, which makes the order visible. The turn id is
    // literal because the deltas precede the reply.
    return R"(send {"method":"item/agentMessage/delta","params":{"threadId":"{thread}","turnId":"turn_1","itemId":"e","delta":")" +
           std::string(30, static_cast<char>('a' + i % 26)) + R"("}})";
  };
  auto s = session();
  s->start(env());
  std::string script;
  for (int i = 0; i < 32; ++i) script += delta(i) + "\n";
  s->prompt(script + "sleep 100\nreply");
  ASSERT_TRUE(wait_for([&] { return events_of(*s, "delta").size() >= 31; }));
  const Json all = s->after(0);
  std::string joined;
  long long turn_at = 0;
  for (const Json& e : all) {
    if (e["kind"] == "turn") turn_at = e["sequence"].get<long long>();
    if (e["kind"] == "delta") {
      EXPECT_GT(e["sequence"].get<long long>(), turn_at);
      joined += e["text"].get<std::string>();
    }
  }
  EXPECT_EQ(joined.substr(0, 60), std::string(30, 'a') + std::string(30, 'b'));

  auto over = session();
  over->start(env());
  // The extra delta makes 33 held messages. The prompt still waiting for its reply fails with the
  // closing of the session.
  EXPECT_EQ(message_of([&] { over->prompt(script + delta(32) + "\nsleep 100\nreply"); }), "Provider session closed");
  ASSERT_TRUE(wait_for([&] { return over->state() == "closed"; }));
  EXPECT_EQ(events_of(*over, "error")[0]["message"], "Provider disconnected or sent invalid/over-budget output");
}

// Events can be emitted without a child. Of 600, the window keeps the last 512, numbers 89 to 600:
// cursor 88 returns all of them, while cursor 87 would need number 88, which is gone.
TEST_F(Transport, EventCursorsAndTheRetainedWindow) {
  auto s = session();
  for (int i = 0; i < 600; ++i) s->emit("note", Json{{"n", i}, {"secret", CAPABILITY}});
  const long long last = s->sequence();
  EXPECT_EQ(last, 600);
  // The newest number is a valid cursor with nothing after it; one higher is refused, as it points
  // at an event that does not exist.
  EXPECT_TRUE(s->after(last).empty());
  const long long oldest = last - 511;
  EXPECT_EQ(s->after(oldest - 1).size(), 512u);
  EXPECT_EQ(s->after(oldest - 1)[0]["secret"], "[capability redacted]");
  EXPECT_EQ(message_of([&] { s->after(oldest - 2); }), "Event history expired; reconnect and inspect current state");
  EXPECT_EQ(message_of([&] { s->after(-1); }), "Invalid event cursor");
  EXPECT_EQ(message_of([&] { s->after(last + 1); }), "Invalid event cursor");
}

TEST_F(Transport, TurnsNeedAReadySessionAndBoundedText) {
  auto s = session();
  EXPECT_EQ(message_of([&] { s->prompt("hello"); }), "Provider not ready or turn already active");
  s->start(env());
  EXPECT_EQ(message_of([&] { s->prompt("   "); }), "Prompt must contain 1–32000 characters");
  EXPECT_EQ(message_of([&] { s->prompt(std::string(32001, 'x')); }), "Prompt must contain 1–32000 characters");
  s->set_maximum_turns(1);
  s->prompt("sleep 1");
  // The running turn is reported before the spent turn budget, although both hold here.
  EXPECT_EQ(message_of([&] { s->prompt("again"); }), "Provider not ready or turn already active");
  // Steering names the turn it is meant for, so text written for an earlier turn cannot slip into
  // the current one.
  EXPECT_EQ(message_of([&] { s->steer("more", "turn_0", "r1"); }),
            "The active turn changed. Review the conversation before sending again.");
  EXPECT_EQ(s->steer("more", "turn_1", "r1"), (Json{{"turnId", "turn_1"}, {"steered", true}}));
  s->cancel();
  ASSERT_EQ(s->state(), "ready");
  // The interrupted turn counts towards the limit of one, so a ready state does not by itself
  // allow another.
  EXPECT_EQ(message_of([&] { s->prompt("third"); }), "Connection turn budget exhausted; reconnect this conversation");
}

TEST_F(Transport, AChildIgnoringTerminationIsKilledWithItsWholeGroup) {
  auto s = session();
  s->start(env("", "ignore-term"));
  // The child leads its group, so its pid is also the group id. It is read before closing because
  // the members are looked up again afterwards.
  const int group = s->child_pid();
  ASSERT_TRUE(wait_for([&] { return group_members(group).size() == 2; }));
  const auto began = std::chrono::steady_clock::now();
  s->close();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The lower bound shows that the group got time to end by itself before it was killed; the upper
  // one that close() does not wait for long.
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.6);
  // Members that are gone may linger as zombies of their new parent, never running.
  for (const auto& [pid, state] : group_members(group)) EXPECT_EQ(state, 'Z') << pid;
  EXPECT_EQ(s->diagnostic_snapshot()["cleanupSignalled"], true);
  // A second close adds no event and does not replace the first reason, "closed by owner", which
  // is the default.
  s->close("again");
  const Json closed = events_of(*s, "closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "closed by owner");
  EXPECT_EQ(message_of([&] { s->send(Json{{"method", "initialized"}}); }), "Provider process unavailable");
}

TEST_F(Transport, FramesAreCompactAsciiAndBounded) {
  EXPECT_EQ(vexlo::agent::encode_frame(Json{{"method", "x"}, {"params", {{"t", "é"}}}}),
            R"({"method":"x","params":{"t":"\u00e9"}})");
  // JSON has no form for NaN, so encoding refuses it instead of writing a line the other side
  // cannot parse.
  EXPECT_THROW(vexlo::agent::encode_frame(Json{{"n", std::nan("")}}), vexlo::InvalidInputError);
  auto s = session();
  s->start(env());
  // The text alone fills the limit, so the surrounding JSON pushes the frame over it.
  EXPECT_EQ(message_of([&] { s->send(Json{{"method", "x"}, {"params", {{"p", std::string(FRAME_LIMIT, 'a')}}}}); }),
            "Protocol frame exceeds budget");
}

namespace {

// Builds a request with a single question whose id is "a", the key its answer must use. With
// secret set, the question must be refused.
std::string question_line(const std::string& id, bool secret = false) {
  return R"(send {"id":")" + id +
         R"(","method":"item/tool/requestUserInput","params":{"threadId":"{thread}","turnId":"{turn}","questions":[{"id":"a","header":"H","question":"Which?")" +
         (secret ? R"(,"isSecret":true)" : "") + "}]}}";
}

}  // namespace

TEST_F(Transport, QuestionsAreAnsweredSkippedByTheWatcherOrCancelledAtTurnEnd) {
  AdapterOptions o = options();
  o.turn_seconds = 600;  // the turn outlives the questions' 180 s
  auto s = std::make_unique<StandinSession>(o);
  s->start(env());
  // Four requests but three question events: the secret one is refused with an error and not
  // registered. In the snapshot q1, q2 and q3 are therefore rows 0, 1 and 2.
  s->prompt(question_line("q1") + "\n" + question_line("q2") + "\n" + question_line("bad", true) + "\n" +
            question_line("q3"));
  ASSERT_TRUE(wait_for([&] { return events_of(*s, "question").size() == 3; }));
  EXPECT_TRUE(wait_for([&] {
    return was_sent(*s, Json{{"id", "bad"}, {"error", {{"code", -32602}, {"message", "Unsupported or invalid Vexlo question"}}}});
  }));
  EXPECT_TRUE(s->questions().waiting());
  const Json asked = events_of(*s, "question");
  const std::string first = asked[0]["id"].get<std::string>();
  EXPECT_EQ(s->questions().answer(first, Json{{"a", "yes"}})["status"], "answered");
  EXPECT_TRUE(wait_for([&] {
    return was_sent(*s, Json{{"id", "q1"}, {"result", {{"answers", {{"a", {{"answers", Json::array({"yes"})}}}}}}}});
  }));

  // The provider reports the third resolved by other means.
  s->steer(R"(send {"method":"serverRequest/resolved","params":{"threadId":"{thread}","requestId":"q3"}})", "turn_1", "f1");
  ASSERT_TRUE(wait_for([&] { return s->questions().snapshot()[2]["status"] == "resolved"; }));

  // Unanswered for 180 s: the watcher delivers the skip by itself.
  clock.advance(180);
  // An expired question is answered with an empty object, so the provider can go on instead of
  // waiting for its owner.
  EXPECT_TRUE(wait_for([&] { return was_sent(*s, Json{{"id", "q2"}, {"result", {{"answers", Json::object()}}}}); }));
  // The request is marked once its reply has been written, a moment after the
  // stand-in may have seen it.
  EXPECT_TRUE(wait_for([&] { return s->questions().snapshot()[1]["status"] == "skipped"; }));
  EXPECT_FALSE(s->questions().waiting());

  // A question still pending when the turn completes is cancelled without a reply.
  s->steer(question_line("q4"), "turn_1", "f2");
  // q4 arrives after the clock was moved, so its own 180 s have just begun and it is still pending
  // when the turn ends.
  ASSERT_TRUE(wait_for([&] { return events_of(*s, "question").size() == 4; }));
  s->steer(R"(send {"method":"turn/completed","params":{"threadId":"{thread}","turn":{"id":"{turn}","status":"failed","error":{"message":"usage limit reached"}}}})",
           "turn_1", "f3");
  ASSERT_TRUE(wait_for([&] { return s->state() == "ready"; }));
  EXPECT_EQ(s->questions().snapshot()[3]["status"], "cancelled");
  const Json turn = events_of(*s, "turn").back();
  EXPECT_EQ(turn["status"], "failed");
  // The provider's error text is reduced to a code in the turn event.
  EXPECT_EQ(turn["error"]["code"], "usage_limit");
  // Messages without an id give null here and pass. No reply under "q4" may exist, since the turn
  // that asked is over.
  for (const Json& m : received(*s)) EXPECT_NE(m.value("id", Json()), "q4");
  // The audit trail never carries question or answer texts.
  std::lock_guard lock(audit_mutex);
  // The lock is declared after the session and is thus released first, so an audit made while the
  // session is torn down can still take the mutex.
  for (const auto& [name, detail] : audits) {
    EXPECT_FALSE(detail.contains("questions")) << name;
    EXPECT_FALSE(detail.contains("answers")) << name;
  }
}

TEST(ClaudeStandin, AnswersControlRequestsWithTheQualifiedVersion) {
  const vexlo::testing::TempFolder folder;
  const std::string command = "cd " + folder.string() + " && printf '%s\\n' " +
                              R"('{"type":"control_request","request_id":"1","request":{"subtype":"initialize","hooks":{},"skills":[]}}')" +
                              R"( '{"type":"control_request","request_id":"2","request":{"subtype":"mcp_status"}}')" +
                              R"( '{"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}}' | )" +
                              VEXLO_CLAUDE_STANDIN + " --session-id s-1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<Json> frames;
  // fgets cuts at the buffer size, so a frame must fit in 4095 characters with its newline or it
  // would be parsed in pieces.
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) frames.push_back(vexlo::parse_json(line));
  EXPECT_EQ(::pclose(pipe), 0);
  // One reply for each control request, then four frames for the user message, from message_start
  // to result.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0]["response"]["response"]["claude_code_version"], vexlo::agent::CLAUDE_VERSION);
  EXPECT_EQ(frames[0]["response"]["request_id"], "1");
  EXPECT_EQ(frames[1]["response"]["response"]["mcpServers"][0]["name"], "vexlo");
  EXPECT_EQ(frames[2]["event"]["type"], "message_start");
  EXPECT_EQ(frames[3]["session_id"], "s-1");
  EXPECT_EQ(frames[5]["type"], "result");
}

TEST_F(Transport, TheTurnAndLifetimeDeadlinesEndTheSession) {
  auto s = session();
  s->start(env());
  s->prompt("sleep 1");
  // The default turn limit; the question test raises it to 600 s so that a 180 s wait fits inside
  // a turn.
  clock.advance(90);
  ASSERT_TRUE(wait_for([&] { return s->state() == "closed"; }));
  EXPECT_EQ(events_of(*s, "closed")[0]["reason"], "Turn deadline expired");

  auto idle = session();
  idle->start(env());
  clock.advance(300);
  // The watcher takes its start time when its thread first runs, which a
  // loaded machine may delay past the advance above: time goes on until then.
  ASSERT_TRUE(wait_for([&] {
    // The state is tested before the clock moves, so time stops advancing once the session has
    // closed.
    if (idle->state() == "closed") return true;
    clock.advance(1);
    return false;
  }));
  EXPECT_EQ(events_of(*idle, "error")[0]["message"], "Five-minute session budget expired");
}

TEST(StandinPins, TheStandInQualifiesOnlyUnderPinsNamingItsOwnDigest) {
  using namespace vexlo::agent;
  const std::string digest = file_digest(VEXLO_CODEX_STANDIN);
  const Pins pins{digest, digest, file_digest(VEXLO_CLAUDE_STANDIN)};
  EXPECT_NO_THROW(inspect_pin(VEXLO_CODEX_STANDIN, VEXLO_CODEX_STANDIN, CODEX_VERSION, pins));
  EXPECT_THROW(inspect_pin(VEXLO_CODEX_STANDIN, VEXLO_CLAUDE_STANDIN, CODEX_VERSION, pins), ActionError);
  EXPECT_TRUE(same_binary(VEXLO_CLAUDE_STANDIN, pins.claude_sha256));
}

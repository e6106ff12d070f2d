// The owner's view of an agent session over a real agent database: the
// session state, stored chart documents and the acknowledgements. The charted
// run comes from a real backtest job in the worker executable.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <thread>

#include "agent/jobs/jobs.h"
#include "agent/state/state.h"
#include "service_fixture.h"
#include "worker/host/host.h"

namespace vexlo::agent::testing {
namespace {

constexpr std::int64_t MINUTE = 60000;
constexpr const char* TARGET = R"(["chart-ws",0,"blofin","BTC-USDT","1m","futures"])";
// Its chart draws the long position, so the run captures account plots.
constexpr const char* HOLDING = R"(script(name='Holding', kind=strategy, version=2, overlay=true)

bar:
fast = ema(close, 5)
slow = ema(close, 13)
guard ready = bar_index() >= 13
rule cross_long:
  require ready
  require cross_over(fast, slow)
trade(when=cross_long, enter=long, size=pct(10))
trade(when=ready and cross_under(fast, slow), exit=long)
q = position_qty('long')
draw(type=line, series=q)
)";
// Draws a plain indicator and reads no position, so an older run of it has no account plots to
// miss.
constexpr const char* PLAIN = "script(name='S', kind=strategy, version=2)\nbar:\nf = ema(close, 3)\ndraw(type=line, series=f)\n";
// Draws the position size, which cannot be had from candles and code inputs alone; the
// older-document test expects the missing-plots notice for it.
constexpr const char* ACCOUNT =
    "script(name='S', kind=strategy, version=2)\nbar:\nq = position_qty('long')\ndraw(type=line, series=q)\n";

// Builds a repeatable random walk: the generator starts from a fixed state, so every call with the
// same count gives the same candles. Each open equals the previous close.
Json minute_candles(int count) {
  Json candles = Json::array();
  double close = 100.0;
  std::uint64_t state = 5;
  for (int i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps on overflow by definition, which the generator relies on.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 53 bits, which a double holds exactly. Dividing by 2^53 gives a
    // value in [0, 1), and the rest maps it to a move between -1% and +1%. From an open of 100 the
    // close therefore lies between 99 and 101.
    const double move = (static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) - 0.5) * 0.02;
    const double open = close;
    close = open * (1.0 + move);
    // The first time is a whole minute (28333333 * 60000), so the candles sit on one-minute
    // boundaries. High and low are widened by 0.2% beyond the body, which keeps open and close
    // inside the range.
    candles.push_back({{"time", std::int64_t{1699999980000} + i * MINUTE},
                       {"open", open},
                       {"high", std::max(open, close) * 1.002},
                       {"low", std::min(open, close) * 0.998},
                       {"close", close},
                       {"volume", 10.0}});
  }
  return candles;
}

// Records what the acknowledgements tell the workflow store.
class RecordingWorkflows : public StepWorkflows {
 public:
  // Copies the id and status at the moment of the call, so a later change to the effect does not
  // alter what was recorded.
  void effect_finished(const std::string&, const Effect& effect) override {
    finished.emplace_back(effect.id, effect.status);
  }
  void displayed(const std::string&, const std::string& job_id) override { shown.push_back(job_id); }
  std::vector<std::pair<std::string, std::string>> finished;
  std::vector<std::string> shown;
};

// Opens one session of the owner before each test and keeps its id and workspace. The helpers
// write rows and live records directly, which lets a test set up states that would otherwise need
// a finished run.
class StateTest : public ServiceTest {
 protected:
  // Runs once for the suite, before any test starts a job that needs the worker executable. The
  // short grace period keeps stopping a worker from slowing the tests.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  }
  void SetUp() override {
    // Must come before the base SetUp, so that the recorder is already in place while the base
    // prepares the service.
    workflows = recording;
    ServiceTest::SetUp();
    opened = open();
    s = sid(opened);
    workspace = record(opened).workspace;
  }

  // Writes a completed job without running it. An empty ws means the fixture's own workspace, and
  // completed is the value the job list is ordered by. A row with the same key is replaced.
  void store_job(const std::string& id, double completed, Json document, const std::string& ws = "") {
    service->db().begin_write();
    SQLite::Statement q(service->db().connection(), "INSERT OR REPLACE INTO completed_jobs VALUES (?, ?, ?, ?)");
    q.bind(1, ws.empty() ? workspace : ws);
    q.bind(2, id);
    q.bind(3, completed);
    q.bind(4, encoded(document));
    q.exec();
    service->db().commit();
  }
  void store_chart(const std::string& id, const Json& document) {
    service->db().begin_write();
    SQLite::Statement q(service->db().connection(), "INSERT OR REPLACE INTO agent_backtest_charts VALUES (?, ?, ?)");
    q.bind(1, workspace);
    q.bind(2, id);
    q.bind(3, encoded(document));
    q.exec();
    service->db().commit();
  }
  // Looks up by id without the workspace, so tests should keep ids unique across workspaces. Gives
  // a null Json when there is no row, which tests use to prove that nothing was stored.
  Json stored(const std::string& id) {
    SQLite::Statement q(service->db().connection(), "SELECT document FROM completed_jobs WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? parse_json(q.getColumn(0).getString()) : Json();
  }
  // A chart without a row reads as revision 0, the same value an update expects for a chart that
  // was not changed before.
  std::int64_t revision_of(const std::string& target) {
    SQLite::Statement q(service->db().connection(), "SELECT revision FROM charts WHERE workspace = ? AND target = ?");
    q.bind(1, workspace);
    q.bind(2, target);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  }
  // Turns a call into its error text, so a refusal can be compared in one line. A call that
  // returns normally gives "(answered)"; comparing with EXPECT_NE against that checks that it
  // threw, whatever the text. The exception type is lost here.
  template <typename F>
  static std::string refusal(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(answered)";
  }
  // Registers a pending effect under the service lock, for the fixture's session unless another is
  // named. An id already in use keeps its old effect, and the new record is dropped, so each test
  // uses fresh ids.
  Effect& add_effect(const std::string& id, const std::string& kind, Json record, const std::string& session = "") {
    std::lock_guard guard(service->lock());
    return service->effects.emplace(id, effect_of(id, session.empty() ? s : session, kind, "pending", std::move(record)))
        .first->second;
  }

  // A real charted backtest of HOLDING, completed and stored.
  Json charted_run() {
    // The limit is 4 * 2^30 bytes, or 4 GiB. The 64-bit type is needed because the shift would
    // overflow a 32-bit int. The jobs object is local, so the run has to finish before this method
    // returns.
    AgentJobs jobs(*service, {.child_rss_limit = std::int64_t{4} << 30});
    insert_revision(workspace, "holding", 1, HOLDING);
    // Set before the job starts, because this is the target that the chart document and the
    // acknowledgement are later expected to name.
    record(opened).chart_context = Json{{"target", TARGET}};
    Json id;
    {
      std::lock_guard guard(service->lock());
      Json payload{{"kind", "backtest"},
                   {"source", service->read(workspace, "holding", 1)},
                   {"candles", minute_candles(120)},
                   {"timeframeMs", MINUTE},
                   {"inputs", Json::object()},
                   {"sourceSnapshotId", std::string(64, 'c')}};
      id = jobs.start_job(s, std::move(payload))["jobId"];
    }
    // Waits at most about 6000 * 20 ms, or two minutes. The lock is taken anew for each look and
    // released before the sleep, so the job can update its record in between. A run that outlasts
    // the wait falls through to the status check below.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard guard(service->lock());
        // This reference points into the live record and may be used only while the lock is held.
        const Json& status = service->jobs.at(id.get<std::string>()).record["status"];
        if (status == "complete" || status == "error" || status == "cancelled") break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Json document = stored(id.get<std::string>());
    // EXPECT is used because ASSERT cannot return from a method with a return value. Callers
    // therefore check the status again before using the document.
    EXPECT_EQ(document["status"], "complete") << document.dump();
    return document;
  }

  std::shared_ptr<RecordingWorkflows> recording = std::make_shared<RecordingWorkflows>();
  Json opened;
  std::string s;
  std::string workspace;
};

// The stored list is cut to 32 first and live jobs are merged afterwards, so the answer can be
// longer than 32. Here job39 replaces its stored entry and two more jobs are appended, which gives
// 34.
TEST_F(StateTest, JobsAreTheNewest32StoredWithThisSessionsLiveJobsInPlaceOrAppended) {
  const std::string other = sid(open());
  // 40 stored jobs; the newest (highest completed) comes first.
  for (int i = 0; i < 40; ++i) {
    store_job("job" + std::to_string(i), 100.0 + i, Json{{"jobId", "job" + std::to_string(i)}, {"status", "complete"}});
  }
  // Its completion value is the highest of all, so it would lead the list if the workspace were
  // not part of the lookup.
  store_job("elsewhere", 999.0, Json{{"jobId", "elsewhere"}}, "another-workspace");
  {
    std::lock_guard guard(service->lock());
    // Registered out of id order: the list follows their start order.
    const std::pair<const char*, std::uint64_t> live[] = {{"zz-late", 3}, {"job39", 1}, {"aa-early", 2}};
    for (const auto& [id, sequence] : live) {
      JobEntry entry = job_of(s);
      entry.sequence = sequence;
      entry.record = Json{{"jobId", id}, {"sessionId", s}, {"workspace", workspace}, {"status", "running"}};
      service->jobs.emplace(id, std::move(entry));
    }
    // Shares its id with a stored job but belongs to another session, so its running status must
    // not show in this session's list.
    JobEntry foreign = job_of(other);
    foreign.record = Json{{"jobId", "job38"}, {"sessionId", other}, {"workspace", workspace}, {"status", "running"}};
    service->jobs.emplace("job38", std::move(foreign));
  }
  const Json jobs = state(*service, s, "owner")["jobs"];
  // The stored part runs from job39 down to job8, which is 32 entries at indexes 0 to 31. The
  // appended live jobs follow at 32 and 33, by sequence 2 and 3 and not by id.
  ASSERT_EQ(jobs.size(), 34u);
  // job39 was the newest stored: its live record takes its place.
  EXPECT_EQ(jobs[0]["jobId"], "job39");
  EXPECT_EQ(jobs[0]["status"], "running");
  EXPECT_EQ(jobs[0]["historical"], false);
  EXPECT_FALSE(jobs[0].contains("sessionId"));
  EXPECT_FALSE(jobs[0].contains("workspace"));
  // Another session's live job shows as its stored document.
  EXPECT_EQ(jobs[1]["jobId"], "job38");
  EXPECT_EQ(jobs[1]["status"], "complete");
  EXPECT_EQ(jobs[1]["historical"], true);
  EXPECT_EQ(jobs[31]["jobId"], "job8");
  EXPECT_EQ(jobs[32]["jobId"], "aa-early");
  EXPECT_EQ(jobs[33]["jobId"], "zz-late");
  // Starts at 1 because index 0 now holds the live job39.
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(jobs[i]["historical"], true) << i;
  EXPECT_EQ(jobs[33]["historical"], false);
}

// The permissions, effects and audit rows of two sessions are mixed on purpose, so a missing
// session filter shows up in the counts as well as in the contents.
TEST_F(StateTest, StateListsOnlyThisSessionsRecordsAndItsNewest50AuditRows) {
  const std::string other = sid(open());
  {
    std::lock_guard guard(service->lock());
    for (int i = 0; i < 60; ++i) {
      // Odd numbers go to this session and even ones to the other. With the second row of each
      // round this session gets 30 + 60 = 90 rows, well over the limit of 50.
      service->audit(i % 2 ? s : other, "test.row", Json{{"n", i}});
      service->audit(s, "test.row", Json{{"n", 1000 + i}, {"nested", {{"x", 1.5}}}});
    }
    Permission mine;
    mine.id = "p1";
    mine.session_id = s;
    mine.tool = "vexlo_v1_compile";
    mine.expires = 12345;
    service->pending.push_back(mine);
    Permission theirs = mine;
    theirs.id = "p2";
    theirs.session_id = other;
    service->pending.push_back(theirs);
  }
  // The record carries both loaded candles and a market description. The listed effect keeps the
  // description and the target but leaves out marketData and the workspace.
  add_effect("e1", "market", Json{{"workspace", workspace}, {"target", TARGET}, {"marketData", {{"candles", 1}}},
                                  {"market", {{"bar", "1m"}}}});
  add_effect("e2", "chart", Json{{"workspace", workspace}, {"target", TARGET}}, other);

  const Json answer = state(*service, s, "owner");
  EXPECT_EQ(answer["workspaceTrusted"], false);
  ASSERT_EQ(answer["permissions"].size(), 1u);
  EXPECT_EQ(answer["permissions"][0]["id"], "p1");
  EXPECT_FALSE(answer["permissions"][0].contains("expires"));
  ASSERT_EQ(answer["effects"].size(), 1u);
  EXPECT_EQ(answer["effects"][0], (Json{{"id", "e1"}, {"sessionId", s}, {"kind", "market"}, {"target", TARGET},
                                         {"market", {{"bar", "1m"}}}, {"status", "pending"}}));

  const Json& audit = answer["audit"];
  ASSERT_EQ(audit.size(), 50u);
  // The last round has i = 59, which is odd, so both of its rows belong to this session: 59 first,
  // then 1059. Newest first puts 1059 at the top.
  EXPECT_EQ(audit[0]["detail"], (Json{{"n", 1059}, {"nested", {{"x", 1.5}}}}));
  EXPECT_EQ(audit[1]["detail"], (Json{{"n", 59}}));
  for (std::size_t i = 1; i < audit.size(); ++i) {
    EXPECT_GT(audit[i - 1]["sequence"].get<std::int64_t>(), audit[i]["sequence"].get<std::int64_t>());
    EXPECT_EQ(audit[i]["event"], "test.row");
  }

  EXPECT_EQ(refusal([&] { state(*service, s, "intruder"); }), "Session access denied");
  std::lock_guard guard(service->lock());
  // Workspace access is given before trust is set, and the answer reports trust while both hold.
  record(opened).workspace_access = true;
  service->set_workspace_trust(s, "owner", true);
  EXPECT_EQ(state(*service, s, "owner")["workspaceTrusted"], true);
  // Trust itself is not withdrawn here; losing workspace access is enough to make the answer
  // false.
  record(opened).workspace_access = false;
  EXPECT_EQ(state(*service, s, "owner")["workspaceTrusted"], false);
}

TEST_F(StateTest, AChartUpdateRaisesItsRevisionOnceAndARepeatChangesNothing) {
  // Expects revision 0, which matches a chart that has no row yet.
  add_effect("u1", "chart", Json{{"workspace", workspace}, {"target", TARGET}, {"expectedChartRevision", 0}});
  EXPECT_EQ(ack_chart(*service, s, "owner", "u1", {.success = true}), "applied");
  EXPECT_EQ(revision_of(TARGET), 1);
  EXPECT_EQ(ack_chart(*service, s, "owner", "u1", {.success = true}), "applied");
  // Once the effect is settled its status is final: a late failure report gets "applied" back and
  // leaves the revision alone.
  EXPECT_EQ(ack_chart(*service, s, "owner", "u1", {.success = false}), "applied");
  EXPECT_EQ(revision_of(TARGET), 1);
  EXPECT_EQ(audit_count("chart.applied"), 1u);
  // The workflow store hears of every acknowledgement, the repeats included.
  EXPECT_EQ(recording->finished.size(), 3u);

  add_effect("u2", "chart", Json{{"workspace", workspace}, {"target", TARGET}, {"expectedChartRevision", 1}});
  // Expects the revision that u2 leaves behind. Its failure is recorded but does not raise the
  // revision, so the chart stays at 2.
  add_effect("u3", "chart", Json{{"workspace", workspace}, {"target", TARGET}, {"expectedChartRevision", 2}});
  EXPECT_EQ(ack_chart(*service, s, "owner", "u2", {.success = true}), "applied");
  EXPECT_EQ(ack_chart(*service, s, "owner", "u3", {.success = false}), "failed");
  EXPECT_EQ(revision_of(TARGET), 2);
  EXPECT_EQ(audit_count("chart.failed"), 1u);

  const std::string other = sid(open());
  add_effect("theirs", "chart", Json{{"workspace", workspace}, {"target", TARGET}}, other);
  // An effect of another session and an unknown id get the same text, so the answer does not tell
  // the caller which of the two it was.
  EXPECT_EQ(refusal([&] { ack_chart(*service, s, "owner", "theirs", {.success = true}); }), "Chart action unavailable");
  EXPECT_EQ(refusal([&] { ack_chart(*service, s, "owner", "missing", {.success = true}); }), "Chart action unavailable");
  EXPECT_EQ(service->effects.at("theirs").status, "pending");
}

TEST_F(StateTest, AnAcknowledgementThatCannotBeStoredChangesNothing) {
  add_effect("u1", "chart", Json{{"workspace", workspace}, {"target", TARGET}, {"expectedChartRevision", 0}});
  // Lets the acknowledgement begin but makes its audit row fail, which stands for a storage error
  // in the middle of the work. Status, revision and audit row must change together or not at all.
  service->db().connection().exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit WHEN NEW.event = 'chart.applied'"
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_NE(refusal([&] { ack_chart(*service, s, "owner", "u1", {.success = true}); }), "(answered)");
  EXPECT_EQ(service->effects.at("u1").status, "pending");
  EXPECT_EQ(revision_of(TARGET), 0);
  service->db().connection().exec("DROP TRIGGER refuse_audit");
  // The same acknowledgement succeeds once storage works, which it could not do if the failed
  // attempt had left the effect settled.
  EXPECT_EQ(ack_chart(*service, s, "owner", "u1", {.success = true}), "applied");
  EXPECT_EQ(revision_of(TARGET), 1);
}

TEST_F(StateTest, ABacktestChartOfARunningJobMarksOnlyItsLiveRecord) {
  const std::string other = sid(open());
  // Three chart documents cover three cases: a job that is live but not completed, a finished job
  // of another session in this workspace, and a chart with no job at all.
  store_chart("running", Json{{"target", TARGET}});
  store_chart("theirs", Json{{"target", TARGET}});
  store_chart("orphan", Json{{"target", TARGET}});
  {
    std::lock_guard guard(service->lock());
    JobEntry mine = job_of(s);
    mine.record = Json{{"jobId", "running"}, {"sessionId", s}, {"workspace", workspace}, {"status", "running"}};
    service->jobs.emplace("running", std::move(mine));
    // Another session's finished job of the same workspace.
    JobEntry theirs = job_of(other);
    theirs.record = Json{{"jobId", "theirs"}, {"sessionId", other}, {"workspace", workspace}, {"status", "complete"},
                         {"chartDisplay", {{"status", "available"}, {"target", TARGET}}}};
    service->jobs.emplace("theirs", std::move(theirs));
  }
  // The stored row has no chartDisplay yet, so finding one in it later proves that the
  // acknowledgement wrote it.
  store_job("theirs", 5.0, Json{{"jobId", "theirs"}, {"status", "complete"}});

  EXPECT_EQ(ack_backtest_chart(*service, s, "owner", "running", true)["status"], "applied");
  // Acknowledging a running job must not create a completed row for it, or an unfinished run would
  // be listed as a stored one.
  EXPECT_TRUE(stored("running").is_null());
  EXPECT_EQ(service->jobs.at("running").record["chartDisplay"], (Json{{"status", "applied"}, {"target", TARGET}}));

  EXPECT_EQ(ack_backtest_chart(*service, s, "owner", "theirs", true)["status"], "applied");
  EXPECT_EQ(service->jobs.at("theirs").record["chartDisplay"]["status"], "applied");
  const Json written = stored("theirs");
  EXPECT_EQ(written["chartDisplay"]["status"], "applied");
  // The row is written from the public view of the job, without the session id that the live
  // record carries.
  EXPECT_FALSE(written.contains("sessionId"));

  // A chart document without a job of this session or workspace.
  EXPECT_EQ(refusal([&] { ack_backtest_chart(*service, s, "owner", "orphan", true); }), "Job unavailable");
  // Counts the two accepted acknowledgements; the refused one leaves no audit row.
  EXPECT_EQ(audit_count("backtest.chart_applied"), 2u);
}

TEST_F(StateTest, MarketAndAppAcknowledgementsGoThroughTheirModules) {
  add_effect("m1", "market", Json{{"workspace", workspace}, {"target", TARGET}});
  // Without an admitting module a successful market acknowledgement changes nothing.
  EXPECT_EQ(refusal([&] { ack_chart(*service, s, "owner", "m1", {.success = true, .target = TARGET}); }),
            "Market selection is unavailable in this host.");
  Json shown;
  // The market hook decides whether a success is accepted. Throwing refuses it and keeps the
  // effect pending, while returning lets the service mark it applied.
  service->acknowledgers.market = [&](ActionService&, Session&, Effect& effect, const Json& target) {
    if (!effect.record.contains("marketData")) throw ActionError("Real market data has not been loaded");
    shown = target;
  };
  EXPECT_EQ(refusal([&] { ack_chart(*service, s, "owner", "m1", {.success = true, .target = TARGET}); }),
            "Real market data has not been loaded");
  EXPECT_EQ(service->effects.at("m1").status, "pending");
  EXPECT_EQ(audit_count("chart.market_applied"), 0u);
  // Supplies what the hook asked for, so the very same acknowledgement now goes through.
  service->effects.at("m1").record["marketData"] = Json{{"candles", Json::array()}};
  EXPECT_EQ(ack_chart(*service, s, "owner", "m1", {.success = true, .target = TARGET}), "applied");
  EXPECT_EQ(shown, TARGET);
  EXPECT_EQ(audit_count("chart.market_applied"), 1u);

  add_effect("m2", "market", Json{{"workspace", workspace}});
  // A failure is settled without asking the market hook: this effect has no marketData, so the
  // hook would have thrown. It needs no target either.
  EXPECT_EQ(ack_chart(*service, s, "owner", "m2", {.success = false}), "failed");
  EXPECT_EQ(service->effects.at("m2").record["error"], MARKET_NOT_COMPLETED);
  EXPECT_EQ(audit_count("chart.market_failed"), 1u);

  add_effect("a1", "app", Json{{"workspace", workspace}, {"operation", "editor_apply"}});
  EXPECT_EQ(refusal([&] { ack_chart(*service, s, "owner", "a1", {.success = true}); }),
            "App actions are unavailable in this host.");
  Json seen;
  // Unlike the market hook, the app hook sets the effect's status itself and returns the answer
  // for the caller.
  service->acknowledgers.app = [&](ActionService&, const std::string&, Effect& effect, bool success,
                                   const Json& ui_state, const Json& error) -> Json {
    seen = Json{{"success", success}, {"uiState", ui_state}, {"error", error}};
    effect.status = success ? "applied" : "failed";
    return effect.status;
  };
  EXPECT_EQ(ack_chart(*service, s, "owner", "a1",
                      {.success = false, .target = TARGET, .ui_state = Json{{"draft", ""}}, .error = "Nope"}),
            "failed");
  EXPECT_EQ(seen, (Json{{"success", false}, {"uiState", {{"draft", ""}}}, {"error", "Nope"}}));
  // The refused attempts on m1 and a1 are missing from this list: the workflow store hears of an
  // effect once its acknowledgement is accepted.
  const std::vector<std::pair<std::string, std::string>> told = {{"m1", "applied"}, {"m2", "failed"}, {"a1", "failed"}};
  EXPECT_EQ(recording->finished, told);
}

// Charts saved without their code can take it from the stored job, but just when the digest of
// that code equals the source digest recorded for the run. Otherwise the chart would show code
// that did not produce it.
TEST_F(StateTest, AnOlderChartDocumentIsFilledOnlyWhenTheCodeIsTheRunsSource) {
  struct Case {
    const char* name;
    const char* code;
    std::string source_sha;
    bool filled;
    // Expected when the filled code draws account values that the older run did not record.
    bool unavailable;
  };
  const Case cases[] = {
      {"matching plain code", PLAIN, sha256_hex(PLAIN), true, false},
      {"matching code that draws the account", ACCOUNT, sha256_hex(ACCOUNT), true, true},
      {"another source digest", PLAIN, sha256_hex(ACCOUNT), false, false},
      {"matching code this build cannot read", "script(", sha256_hex("script("), true, false},
  };
  for (const Case& c : cases) {
    const std::string id = std::string("old-") + c.name;
    // Has no code, which marks it as the older form. Its inputs and streamCandles must come
    // through the filling unchanged.
    const Json visual{{"name", "S"}, {"inputs", {{"n", 2}}}, {"streamCandles", {{"kept", 1}}}};
    store_chart(id, Json{{"target", TARGET}, {"runVisual", visual}, {"candles", Json::array()}});
    Json meta{{"code", c.code}, {"libraries", Json::object()}, {"streamContextRefs", {{"h1", "ref"}}}};
    store_job(id, 1.0, Json{{"jobId", id},
                            {"result", {{"meta", meta}, {"result", {{"executionIdentity", {{"sourceSha256", c.source_sha}}}}}}}});
    const Json document = backtest_chart(*service, s, "owner", id);
    const Json& got = document["runVisual"];
    if (c.filled) {
      EXPECT_EQ(got["code"], c.code) << c.name;
      EXPECT_EQ(got["streamContextRefs"], meta["streamContextRefs"]) << c.name;
      EXPECT_EQ(got["libraries"], Json::object()) << c.name;
      EXPECT_EQ(got["streamCandles"], visual["streamCandles"]) << c.name;  // absent from the metadata: kept
      EXPECT_EQ(got["inputs"], visual["inputs"]) << c.name;
    } else {
      // With a digest mismatch nothing is filled, not even the fields unrelated to the code.
      EXPECT_EQ(encoded(got), encoded(visual)) << c.name;
    }
    EXPECT_EQ(got.contains("savedRunVisualStatus"), c.unavailable) << c.name;
    if (c.unavailable) {
      EXPECT_EQ(got["savedRunVisualReason"], OLDER_RUN_NO_PLOTS) << c.name;
    }
    // The filled fields are never written back.
    SQLite::Statement q(service->db().connection(), "SELECT document FROM agent_backtest_charts WHERE id = ?");
    q.bind(1, id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(encoded(parse_json(q.getColumn(0).getString())["runVisual"]), encoded(visual)) << c.name;
  }
  // A document that names its code is returned as stored.
  store_chart("new", Json{{"runVisual", {{"code", "mine"}}}});
  // The job's code and digest match each other here, so the filling would be possible; the code
  // already in the chart document must still win.
  store_job("new", 1.0, Json{{"result", {{"meta", {{"code", PLAIN}}},
                                         {"result", {{"executionIdentity", {{"sourceSha256", sha256_hex(PLAIN)}}}}}}}});
  EXPECT_EQ(backtest_chart(*service, s, "owner", "new")["runVisual"]["code"], "mine");
}

// Follows one real run from acknowledgement to reading and paging. The steps build on each other:
// the session is closed halfway, and later reads use just the owner and the workspace name.
TEST_F(StateTest, AChartedRunIsAcknowledgedReadAndPagedByItsOwnerOnly) {
  const Json run = charted_run();
  ASSERT_EQ(run["status"], "complete");
  const std::string id = run["jobId"];
  ASSERT_EQ(run["chartDisplay"]["status"], "available");

  EXPECT_EQ(ack_backtest_chart(*service, s, "owner", id, true), (Json{{"status", "applied"}, {"target", TARGET}}));
  EXPECT_EQ(stored(id)["chartDisplay"]["status"], "applied");
  // The workflow store is told of the display by job id, and the failed acknowledgement further
  // down adds no second entry.
  EXPECT_EQ(recording->shown, std::vector<std::string>{id});
  // A failed acknowledgement after success sets it back and says so.
  EXPECT_EQ(ack_backtest_chart(*service, s, "owner", id, false)["status"], "available");
  EXPECT_EQ(stored(id)["chartDisplay"]["status"], "available");
  EXPECT_EQ(service->jobs.at(id).record["chartDisplay"]["status"], "available");
  EXPECT_EQ(audit_count("backtest.chart_applied"), 1u);
  EXPECT_EQ(audit_count("backtest.chart_deferred"), 1u);
  EXPECT_EQ(recording->shown.size(), 1u);
  // The stored document stays the job's full public view.
  EXPECT_EQ(stored(id)["result"], run["result"]);
  // A job id without a chart document is refused before any job is looked for.
  EXPECT_EQ(refusal([&] { ack_backtest_chart(*service, s, "owner", "unknown", true); }), NO_CHART_SNAPSHOT);

  // Every session of the workspace closed: the owner still reads it by name.
  service->close_session(s, "owner");
  const Json chart = workspace_backtest_chart(*service, "owner", Json("research"), id);
  EXPECT_EQ(chart["target"], TARGET);
  EXPECT_EQ(chart["runVisual"]["code"], HOLDING);
  EXPECT_EQ(refusal([&] { workspace_backtest_chart(*service, "intruder", Json("research"), id); }), NO_CHART_SNAPSHOT);
  EXPECT_EQ(refusal([&] { workspace_backtest_chart(*service, "owner", Json("elsewhere"), id); }), NO_CHART_SNAPSHOT);
  // Covers an empty name, one character too many, a number and null. The name of exactly 128
  // characters below passes this check and fails later, at the lookup, with the other text.
  for (const Json& name : {Json(""), Json(std::string(129, 'w')), Json(5), Json()}) {
    EXPECT_EQ(refusal([&] { workspace_backtest_chart(*service, "owner", name, id); }), "Invalid workspace") << name;
  }
  EXPECT_EQ(refusal([&] { workspace_backtest_chart(*service, "owner", Json(std::string(128, 'w')), id); }),
            NO_CHART_SNAPSHOT);

  // The recorded account plots page through their identity.
  const Json& ref = chart["runVisual"]["savedRunVisualRef"];
  ASSERT_TRUE(ref.is_object()) << chart["runVisual"].dump();
  // The identity comes from the chart document, and a request must repeat it. That ties each page
  // to the plots the reader has seen; a different identity is refused below.
  const Json page = workspace_backtest_visual(*service, "owner", Json("research"), id, ref["identity"], 0, 10);
  EXPECT_TRUE(page.is_object());
  EXPECT_EQ(refusal([&] { workspace_backtest_visual(*service, "owner", Json("research"), id, Json("changed")); }),
            "Saved account plot identity is unavailable or changed");
  // Differs from the accepted call above in its last argument alone, so a zero there is what gets
  // refused.
  EXPECT_NE(refusal([&] { workspace_backtest_visual(*service, "owner", Json("research"), id, ref["identity"], 0, 0); }),
            "(answered)");

  // Decision inspection pages over the stored result and the chart's candles.
  const Json& inspection = chart["inspectionRef"];
  // Prints the recorded reason when the run has no inspection reference, which explains a failure
  // here better than a missing object would.
  ASSERT_TRUE(inspection.is_object()) << chart["inspectionUnavailable"].dump();
  const Json bars = workspace_backtest_inspection(*service, "owner", Json("research"), id, inspection["identity"]);
  EXPECT_TRUE(bars.is_object());
  EXPECT_NE(refusal([&] { workspace_backtest_inspection(*service, "owner", Json("research"), id, Json("x")); }),
            "(answered)");
}

// The chart document is looked up before the job. An absent chart therefore gives the same text
// from each reader, while a chart without its job gives each reader's own text.
TEST_F(StateTest, ReadersWithoutTheJobDocumentRefuseWithTheirOwnText) {
  // Carries a matching plot identity, so the refusal below comes from the missing job and not from
  // the identity check.
  store_chart("lonely", Json{{"target", TARGET},
                             {"candles", Json::array()},
                             {"runVisual", {{"code", PLAIN}, {"savedRunVisualRef", {{"identity", "abc"}}}}}});
  const Json name("research");
  EXPECT_EQ(refusal([&] { workspace_backtest_visual(*service, "owner", name, "lonely", Json("abc")); }),
            "Saved account plots are unavailable");
  EXPECT_EQ(refusal([&] { workspace_backtest_inspection(*service, "owner", name, "lonely", Json("abc")); }),
            "Recorded inspection is unavailable");
  EXPECT_EQ(refusal([&] { workspace_backtest_profile_request(*service, "owner", name, "lonely", "abc", "/nowhere"); }),
            "Recorded run is unavailable in this owner workspace");
  EXPECT_EQ(refusal([&] { workspace_backtest_visual(*service, "owner", name, "absent", Json("abc")); }),
            NO_CHART_SNAPSHOT);
  EXPECT_EQ(refusal([&] { workspace_backtest_inspection(*service, "owner", name, "absent", Json("abc")); }),
            NO_CHART_SNAPSHOT);
  EXPECT_EQ(refusal([&] { workspace_backtest_profile_request(*service, "owner", name, "absent", "abc", "/nowhere"); }),
            NO_CHART_SNAPSHOT);
  // A value error of the profile builder becomes a refusal with its own text.
  store_job("lonely", 1.0, Json{{"result", {{"result", Json::object()}, {"meta", Json::object()}}}});
  // Written out by hand because refusal() would hide the exception type, and the type is what
  // matters here.
  try {
    workspace_backtest_profile_request(*service, "owner", name, "lonely", "abc", "/nowhere");
    ADD_FAILURE() << "answered";
  } catch (const ActionError& e) {
    // Compares the characters and not the pointers. Any other text proves that the job was found.
    EXPECT_STRNE(e.what(), "Recorded run is unavailable in this owner workspace");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an ActionError: " << e.what();
  }
}

}  // namespace
}  // namespace vexlo::agent::testing

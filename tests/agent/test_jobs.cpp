// Agent jobs over a real agent database, with compile and backtest children
// started from the real worker executable; charted backtests acquire their
// native sources from an in-memory venue into real history and snapshot folders.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../contexts/fake_provider.h"
#include "agent/jobs/backtest_worker.h"
#include "agent/jobs/data_contexts.h"
#include "agent/jobs/jobs.h"
#include "common/proc_stat.h"
#include "cross_fixture.h"
#include "foundation/server/update_fence.h"
#include "market/storage/history_storage.h"
#include "oxle/context_store.h"
#include "service_fixture.h"
#include "worker/engine/oxle_engine.h"
#include "worker/host/host.h"

namespace vexlo::agent::testing {
namespace {

constexpr std::int64_t JOBS_MINUTE = 60000;
// Dividing by JOBS_MINUTE gives exactly 28333333, so candles built from here pass the minute
// alignment check. Adding 1000 ms, as one test below does, breaks it.
constexpr std::int64_t FIRST_TIME = 1699999980000;  // a whole minute, long closed

constexpr const char* CROSS = CROSS_STRATEGY;

// The entry rule needs a negative close. minute_candles multiplies the price by at least 0.99 per
// step, so even 60 steps down from 100 stay near 54.7 and the rule cannot trigger.
constexpr const char* NEVER = R"(script(name='Never', kind=strategy, version=2, overlay=true)

bar:
rule impossible:
  require close < 0
trade(when=impossible, enter=long, size=pct(10))
)";

// The call's parenthesis is never closed, so the compile must fail with a diagnostic that can name
// a line.
constexpr const char* BROKEN = R"(script(name='Broken', kind=strategy, version=2, overlay=true)

bar:
x = atr(
)";

// The venue and market kind in this array reappear as the chart document's exchange and
// tradingType, so the assertions on that document change with this text.
constexpr const char* TARGET = R"(["chart-ws",0,"blofin","BTC-USDT","1m","futures"])";

// Builds a random walk from a fixed seed, so two calls with the same arguments give identical
// candles. The comparison of a child's backtest with an in-process run depends on this, as do the
// equal comparison keys of repeated runs.
Json minute_candles(int count, std::int64_t first = FIRST_TIME) {
  Json candles = Json::array();
  double close = 100.0;
  std::uint64_t state = 11;
  // A linear congruential generator whose unsigned product wraps by definition. Shifting right by
  // 11 leaves 53 bits, which a double holds exactly, so dividing by 2^53 gives a value from 0 up
  // to but not including 1.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
  };
  for (int i = 0; i < count; ++i) {
    const double open = close;
    // The step lies within one percent either way: a draw of 0 gives a factor of 0.99, and a draw
    // of 0.5 leaves the price unchanged. Each open is the previous close, so the series has no
    // price gaps.
    close = open * (1.0 + (next() - 0.5) * 0.02);
    // The high is lifted above the larger of open and close and the low pushed below the smaller,
    // so each row is a consistent candle whatever the draw.
    candles.push_back({{"time", first + std::int64_t{i} * JOBS_MINUTE},
                       {"open", open},
                       {"high", std::max(open, close) * 1.002},
                       {"low", std::min(open, close) * 0.998},
                       {"close", close},
                       {"volume", 10.0 + next()}});
  }
  return candles;
}

// Whether a child of this process runs the worker executable (it has been exec'd).
bool worker_child_runs() {
  namespace fs = std::filesystem;
  // The exe link in /proc holds a resolved path, so the configured path must have its symlinks
  // resolved too, or the comparison below could miss a running child.
  const fs::path worker = fs::canonical(VEXLO_WORKER_EXECUTABLE);
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read is no running child.
    const auto fields = vexlo::proc_stat_fields(entry.path() / "stat");
    // The first field is the process state and the second the parent's id. Zombies are skipped
    // because they have already ended, and other parents' processes because a parallel test run
    // may start the same executable.
    if (!fields || fields->size() < 2 || (*fields)[0] == "Z" || std::atoi((*fields)[1].c_str()) != ::getpid()) continue;
    std::error_code error;
    // Between fork and exec the link still names this test program, so a match proves the exec has
    // happened. A failed read gives an empty path, which matches nothing.
    if (fs::read_symlink(entry.path() / "exe", error) == worker) return true;
  }
  return false;
}

// The three statuses a job does not leave again. Both "queued" and "cancelling" are still in
// progress, so wait() keeps polling through them.
bool finished(const std::string& status) { return status == "complete" || status == "error" || status == "cancelled"; }

class JobsTest : public ServiceTest {
 protected:
  // GoogleTest runs this once before a suite's first test, and again for the derived suite, which
  // inherits it. The short limits keep tests that stop a child from waiting long.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.5, .kill_seconds = 1.0, .join_seconds = 1.0});
  }
  void SetUp() override {
    ServiceTest::SetUp();
    make_jobs();
  }
  // Tests that change services after SetUp call this again, so that jobs are run by an AgentJobs
  // constructed from the changed set.
  void make_jobs() { jobs = std::make_unique<AgentJobs>(*service, services); }

  // Stores the code as a revision in the session's workspace and returns the service's own reading
  // of it, so payloads carry the source in the form jobs expect, with its sha256. Inserting the
  // same script and number twice in one workspace is avoided by the tests, which pick a new script
  // name instead.
  Json revision(const std::string& session, const std::string& script, const std::string& code, std::int64_t number = 1) {
    const std::string workspace = service->sessions.at(session).workspace;
    insert_revision(workspace, script, number, code);
    std::lock_guard guard(service->lock());
    return service->read(workspace, script, number);
  }

  Json backtest_payload(const Json& source, Json candles) {
    return Json{{"kind", "backtest"}, {"source", source}, {"candles", std::move(candles)},
                {"timeframeMs", JOBS_MINUTE}, {"inputs", Json::object()}};
  }

  // Admission happens under the service lock and returns a receipt while the work goes on
  // elsewhere. The guard ends with this call, so a nested view(start(...)) takes the lock twice in
  // turn, not at once.
  Json start(const std::string& session, Json payload) {
    std::lock_guard guard(service->lock());
    return jobs->start_job(session, std::move(payload));
  }

  Json view(const std::string& session, const std::string& id) {
    std::lock_guard guard(service->lock());
    return jobs->job(session, id);
  }

  // Polls every 20 ms for up to 120 seconds. The lock is held for the check alone and released
  // before the sleep, since the job needs the service to make progress. A record missing from the
  // live map counts as finished, and jobs->job then answers from the stored document.
  Json wait(const std::string& session, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(service->lock());
        const auto it = service->jobs.find(id);
        // The live record ends with its stored document written.
        if (it == service->jobs.end() || finished(it->second.record["status"])) return jobs->job(session, id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ADD_FAILURE marks the test failed but carries on, which a function returning a value needs,
    // and the caller still gets the last view to print.
    ADD_FAILURE() << "job " << id << " did not finish";
    return view(session, id);
  }

  // Returns once the status is anything but "queued", or after 6000 polls of 5 ms, about 30
  // seconds. The at() lookup throws for an id that is not live, so call it just after starting the
  // job.
  void wait_running(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard guard(service->lock());
        if (service->jobs.at(id).record["status"] != "queued") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A table name cannot be a bound parameter, so it is joined into the SQL text. Pass fixed names
  // from the tests.
  std::size_t rows(const std::string& table) {
    SQLite::Statement q(service->db().connection(), "SELECT COUNT(*) FROM " + table);
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
  }

  // Turns the refusal into its message so tests can compare text. An admitted job gives
  // "(admitted)", which makes such a comparison fail instead of passing unnoticed.
  std::string refusal(const std::string& session, Json payload) {
    try {
      start(session, std::move(payload));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(admitted)";
  }

  // Declared before jobs, so it is destroyed after it: members go in reverse order, and the job
  // runner ends while its services still exist.
  JobServices services;
  std::unique_ptr<AgentJobs> jobs;
};

TEST_F(JobsTest, BacktestResultEqualsTheInProcessDriverRun) {
  const std::string s = sid(open());
  const Json source = revision(s, "cross", CROSS);
  const Json receipt = start(s, backtest_payload(source, minute_candles(300)));
  EXPECT_EQ(receipt["status"], "queued");
  EXPECT_EQ(receipt["maxSeconds"], 150);
  EXPECT_EQ(receipt["maxCandles"], 10000);
  const Json done = wait(s, receipt["jobId"]);
  ASSERT_EQ(done["status"], "complete") << done.dump().substr(0, 2000);

  // The same payload is built afresh and run in this process as the reference. Result, meta and
  // coverage must match what came back through the worker child and the stored job.
  const Json expected = agent_backtest_answer(backtest_payload(source, minute_candles(300)), worker::oxle_driver_engines());
  EXPECT_EQ(done["result"]["result"], expected["result"]);
  EXPECT_EQ(done["result"]["meta"], expected["meta"]);
  EXPECT_EQ(done["result"]["historyCoverage"], expected["historyCoverage"]);
  EXPECT_EQ(done["result"]["executionModel"], "next_open");
  // Without this check two empty results would also compare equal and the test would prove little.
  EXPECT_FALSE(done["result"]["result"]["trades"].empty());
  EXPECT_EQ(done["dataSelection"]["candleCount"], 300);
  EXPECT_EQ(done["dataSelection"]["firstTime"], FIRST_TIME);
  EXPECT_EQ(done["dataSelection"]["timeframeMs"], JOBS_MINUTE);
  EXPECT_EQ(done["dataSelection"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(done["strategyReview"], "Use the recorded run, source, dates and settings for interpretation.");
  EXPECT_EQ(done["source"], (Json{{"scriptId", "cross"}, {"revision", 1}, {"sha256", source["sha256"]}}));
  EXPECT_FALSE(done.contains("sessionId"));
  EXPECT_FALSE(done.contains("workspace"));
  EXPECT_EQ(audit_count("job.started"), 1u);
  EXPECT_EQ(audit_count("job.complete"), 1u);
}

TEST_F(JobsTest, AThirdJobIsRefusedWhileTwoOfOtherSessionsAreActive) {
  const std::string a = sid(open("owner", "one"));
  const std::string b = sid(open("owner", "two"));
  const std::string c = sid(open("owner", "three"));
  // The long series keeps both jobs active while the third is tried. The refusal must leave no
  // record, hence exactly two entries in the live map afterwards.
  const Json first = start(a, backtest_payload(revision(a, "cross", CROSS), minute_candles(2000)));
  const Json second = start(b, backtest_payload(revision(b, "cross", CROSS), minute_candles(2000)));
  EXPECT_EQ(refusal(c, backtest_payload(revision(c, "cross", CROSS), minute_candles(50))),
            "Two local jobs already active");
  {
    std::lock_guard guard(service->lock());
    EXPECT_EQ(service->jobs.size(), 2u);
    const foundation::AgentActivity activity = agent_activity(*service);
    EXPECT_EQ(activity.action_job_statuses.size(), 2u);
  }
  wait(a, first["jobId"]);
  wait(b, second["jobId"]);
  // Once the two jobs end, the same session is admitted. The script is named cross2 because the
  // refused attempt had already stored revision 1 of cross in this workspace.
  EXPECT_EQ(view(c, start(c, backtest_payload(revision(c, "cross2", CROSS), minute_candles(50)))["jobId"])["kind"],
            "backtest");
}

TEST_F(JobsTest, CandlesAreCheckedBeforeAnyRecord) {
  const std::string s = sid(open());
  const Json source = revision(s, "cross", CROSS);
  Json gap = minute_candles(40);
  // Removing the candle at index 20 makes the time jump two minutes between its neighbours, while
  // every remaining timestamp is still aligned and sorted.
  gap.erase(gap.begin() + 20);
  Json unaligned = minute_candles(40, FIRST_TIME + 1000);
  Json unfinished = minute_candles(40);
  unfinished.back()["final"] = false;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Starts one minute before the current one. At 10:05:30 the candles open at 10:04, 10:05 and
  // 10:06: the first has closed, the second is still forming and the third has not begun.
  Json future = minute_candles(3, now_ms / JOBS_MINUTE * JOBS_MINUTE - JOBS_MINUTE);
  Json bad = minute_candles(40);
  bad[5]["low"] = -1.0;
  const std::pair<Json, std::string> cases[] = {
      {gap, "Candles must form a continuous interval"},
      // The normaliser's own refusal passes through.
      {unaligned, "Quality candles require sorted, unique minute timestamps"},
      {unfinished, "Requires completed minute-aligned candles"},
      {future, "Requires completed minute-aligned candles"},
  };
  for (const auto& [candles, message] : cases) {
    EXPECT_EQ(refusal(s, backtest_payload(source, candles)), message);
  }
  EXPECT_THAT(refusal(s, backtest_payload(source, bad)), ::testing::StartsWith("Downloaded candles are invalid at row"));
  std::lock_guard guard(service->lock());
  // The refusals must come before the job is registered or audited, so neither trace may exist
  // after all five payloads.
  EXPECT_TRUE(service->jobs.empty());
  EXPECT_EQ(audit_count("job.started"), 0u);
}

TEST_F(JobsTest, RestartLeaseRefusesAJobAndRecordsNothing) {
  const std::string s = sid(open());
  const Json source = revision(s, "cross", CROSS);
  // The fence is not part of the fixture, so the test must release the lease and disable it again,
  // or later tests in this process could be refused. The check in between is an EXPECT, which does
  // not return early and skip that.
  foundation::RestartFence& fence = foundation::restart_fence();
  fence.set_enabled(true);
  const std::string lease(32, 'a');
  fence.acquire(lease);
  EXPECT_EQ(refusal(s, backtest_payload(source, minute_candles(40))), std::string(foundation::UPDATE_BUSY_MESSAGE));
  fence.release(lease);
  fence.set_enabled(false);
  std::lock_guard guard(service->lock());
  EXPECT_TRUE(service->jobs.empty());
}

TEST_F(JobsTest, CancelWhileTheChildRunsEndsCancelledWithoutResult) {
  const std::string s = sid(open());
  // Uses the full maxCandles of 10000, so the child has enough work to be still running when the
  // cancel arrives.
  const Json receipt = start(s, backtest_payload(revision(s, "cross", CROSS), minute_candles(10000)));
  const std::string id = receipt["jobId"];
  // A job cancelled before its child starts ends the same way: the cancel
  // waits for the child itself.
  for (int i = 0; i < 6000 && !worker_child_runs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(worker_child_runs());
  {
    std::lock_guard guard(service->lock());
    // The cancel only marks the job and returns at once. The final "cancelled" appears later, when
    // the work has stopped, which is why the activity list still shows the job as cancelling here.
    EXPECT_EQ(jobs->cancel(s, id), (Json{{"jobId", id}, {"status", "cancelling"}}));
    EXPECT_EQ(agent_activity(*service).action_job_statuses, std::vector<std::string>{"cancelling"});
  }
  const Json done = wait(s, id);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_FALSE(done.contains("result"));
  SQLite::Statement q(service->db().connection(), "SELECT document FROM completed_jobs WHERE id = ?");
  q.bind(1, id);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(parse_json(q.getColumn(0).getString())["status"], "cancelled");
  // A finished job's cancel changes nothing.
  std::lock_guard guard(service->lock());
  EXPECT_EQ(jobs->cancel(s, id)["status"], "cancelled");
  EXPECT_EQ(audit_count("job.cancel"), 1u);
}

TEST_F(JobsTest, FailedCompileKeepsItsDiagnosticAndTheRepairHint) {
  const std::string s = sid(open());
  // The arguments are evaluated from the inside out: the revision is stored, the job is started,
  // and its id then goes to wait(). A compile payload needs no candles.
  const Json done = wait(s, start(s, Json{{"kind", "compile"}, {"source", revision(s, "broken", BROKEN)}})["jobId"]);
  EXPECT_EQ(done["status"], "error");
  EXPECT_FALSE(done["error"].get<std::string>().empty());
  ASSERT_EQ(done["diagnostics"].size(), 1u);
  EXPECT_TRUE(done["diagnostics"][0].contains("line"));
  EXPECT_EQ(done["repairHint"], REPAIR_HINT);

  // A valid source in the same session shows that the repair hint belongs to the failed job and
  // does not carry over.
  const Json compiled = wait(s, start(s, Json{{"kind", "compile"}, {"source", revision(s, "cross", CROSS)}})["jobId"]);
  ASSERT_EQ(compiled["status"], "complete") << compiled.dump();
  EXPECT_EQ(compiled["result"]["kind"], "strategy");
  EXPECT_TRUE(compiled["result"].contains("inspection"));
  EXPECT_FALSE(compiled.contains("repairHint"));
}

TEST_F(JobsTest, NoEntryTriggersGetsItsReviewInsteadOfNoClosedTrades) {
  const std::string s = sid(open());
  const Json done = wait(s, start(s, backtest_payload(revision(s, "never", NEVER), minute_candles(60)))["jobId"]);
  ASSERT_EQ(done["status"], "complete") << done.dump().substr(0, 2000);
  EXPECT_TRUE(done["result"]["result"]["trades"].empty());
  EXPECT_EQ(done["result"]["result"]["strategyDiagnostics"]["reason"], "no-entry-triggers");
  EXPECT_EQ(done["strategyReview"],
            "No entry edges triggered in this exact range. Do not force trades; retain the strategy rules.");
}

TEST_F(JobsTest, OnlyAnOwnerSelectedSnapshotGetsAChartDocument) {
  const Json opened = open();
  const std::string s = sid(opened);
  // The chart target is set for both runs below, so sourceSnapshotId in the payload is the one
  // difference that decides whether a chart document is written.
  record(opened).chart_context = Json{{"target", TARGET}};
  const Json source = revision(s, "cross", CROSS);

  const Json plain = wait(s, start(s, backtest_payload(source, minute_candles(60)))["jobId"]);
  ASSERT_EQ(plain["status"], "complete") << plain.dump();
  EXPECT_FALSE(plain.contains("chartDisplay"));
  EXPECT_FALSE(plain.contains("nativeTimeframeSources"));
  EXPECT_FALSE(plain["result"].contains("qualityReceipt"));
  EXPECT_EQ(rows("agent_backtest_charts"), 0u);

  Json payload = backtest_payload(source, minute_candles(60));
  payload["sourceSnapshotId"] = std::string(64, 'b');
  const Json charted = wait(s, start(s, std::move(payload))["jobId"]);
  ASSERT_EQ(charted["status"], "complete") << charted.dump();
  EXPECT_EQ(charted["chartDisplay"], (Json{{"status", "available"}, {"target", TARGET}}));
  EXPECT_EQ(charted["sourceSnapshotId"], std::string(64, 'b'));
  EXPECT_TRUE(charted["result"].contains("qualityReceipt"));
  SQLite::Statement q(service->db().connection(), "SELECT document FROM agent_backtest_charts WHERE id = ?");
  q.bind(1, charted["jobId"].get<std::string>());
  ASSERT_TRUE(q.executeStep());
  const Json document = parse_json(q.getColumn(0).getString());
  EXPECT_EQ(document["resultFile"], "agent-" + charted["jobId"].get<std::string>());
  EXPECT_EQ(document["exchange"], "blofin");
  EXPECT_EQ(document["tradingType"], "futures");
  EXPECT_EQ(document["mode"], "simulation");
  // Ties the chart to the exact candles of the run: the digest in the document must be the one
  // reported in the job's data selection.
  EXPECT_EQ(document["verification"]["candlesSha256"], charted["dataSelection"]["sha256"]);
  EXPECT_EQ(document["runVisual"]["code"], CROSS);
  EXPECT_EQ(encoded(document["config"]), encoded(charted["backtestSettings"]));
}

TEST_F(JobsTest, EachCompletedRunOfAConvertedRevisionAddsOneRunReceipt) {
  const std::string s = sid(open());
  const Json source = revision(s, "cross", CROSS);
  // Marks revision 1 of cross as converted by writing the row directly. It must be committed
  // before the runs start, since they look for it on completion.
  service->db().begin_write();
  SQLite::Statement q(service->db().connection(), "INSERT INTO revision_conversions VALUES (?, 'cross', 1, '{}')");
  q.bind(1, service->sessions.at(s).workspace);
  q.exec();
  service->db().commit();
  const Json first = wait(s, start(s, backtest_payload(source, minute_candles(60)))["jobId"]);
  const Json second = wait(s, start(s, backtest_payload(source, minute_candles(60)))["jobId"]);
  ASSERT_EQ(second["status"], "complete");
  EXPECT_EQ(rows("revision_conversion_runs"), 2u);
  std::lock_guard guard(service->lock());
  const Json read = service->read(service->sessions.at(s).workspace, "cross", 1);
  ASSERT_EQ(read["conversionRunTotal"], 2);
  // Receipts are listed newest first, so index 0 belongs to the second run. Its comparisonKey
  // equals the first run's because both had the same source, candles and settings.
  const Json& receipt = read["conversionRunReceipts"][0];
  EXPECT_EQ(receipt["runId"], second["jobId"]);
  EXPECT_EQ(receipt["qualification"], "completed-local-run-not-equivalence");
  EXPECT_EQ(receipt["comparisonKey"], first["comparisonKey"]);
}

TEST_F(JobsTest, DroppedRecordsAreStillReadFromCompletedJobs) {
  // Replaces the work of context jobs with a fixed answer, so the many jobs of this test need
  // neither a venue nor a child process.
  services.body = [](const Json&, const CancelSignal&) { return Json{{"snapshot", "x"}}; };
  make_jobs();
  const Json opened = open();
  const std::string s = sid(opened);
  std::string first;
  for (int i = 0; i < 33; ++i) {
    const std::string id = start(s, Json{{"kind", "context"}, {"request", Json::object()}})["jobId"];
    if (i == 0) first = id;
    wait(s, id);
  }
  {
    std::lock_guard guard(service->lock());
    // The first id must be gone from memory, or the reads below would not prove that the stored
    // document is used.
    EXPECT_FALSE(service->jobs.contains(first));
    EXPECT_EQ(service->jobs.size(), 1u);
  }
  // Another session of the same workspace reads the stored document.
  const std::string other = sid(open());
  const Json stored = view(other, first);
  EXPECT_EQ(stored["status"], "complete");
  EXPECT_EQ(stored["result"], (Json{{"snapshot", "x"}}));
  EXPECT_EQ(stored["source"], Json::object());
  const std::string stranger = sid(open("owner", "elsewhere"));
  std::lock_guard guard(service->lock());
  // A job can be read across sessions but not across workspaces, so a session opened elsewhere
  // gets an ActionError even with the right id.
  EXPECT_THROW(jobs->job(stranger, first), ActionError);
}

TEST_F(JobsTest, AnUnstoredOutcomeBecomesAnUnacknowledgedError) {
  services.body = [](const Json&, const CancelSignal&) { return Json{{"snapshot", "x"}}; };
  // Throws before the document is written. The job's success must then be replaced by an error,
  // because a result that was never stored cannot be promised to the caller. The empty
  // completed_jobs table below confirms it.
  services.before_store = [](const Json&) { throw RuntimeFailure("disk full"); };
  make_jobs();
  const std::string s = sid(open());
  const Json done = wait(s, start(s, Json{{"kind", "context"}, {"request", Json::object()}})["jobId"]);
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(done["error"], UNACKNOWLEDGED_ERROR);
  EXPECT_EQ(done["persistence"], "unacknowledged");
  std::lock_guard guard(service->lock());
  EXPECT_EQ(rows("completed_jobs"), 0u);
}

TEST_F(JobsTest, AReceiptFailureAfterTheRunWasSavedOnlyWarns) {
  services.body = [](const Json&, const CancelSignal&) { return Json{{"snapshot", "x"}}; };
  std::vector<Json> reported;
  // The workflow store commits its own changes, then fails.
  services.job_finished = [this, &reported](const std::string&, const WorkflowRef& step, const Json& document) {
    reported.push_back(Json{{"step", step.operation_id}, {"status", document["status"]}});
    service->db().commit();
    throw RuntimeFailure("workflow store unavailable");
  };
  make_jobs();
  const Json opened = open();
  const std::string s = sid(opened);
  // Set on the session before the job starts, so the job takes the step with it and shows it as
  // workflowStep.
  record(opened).workflow_dispatch = WorkflowRef{"wf", "op-1"};
  const Json done = wait(s, start(s, Json{{"kind", "context"}, {"request", Json::object()}})["jobId"]);
  // The document was already stored when the callback threw, so the job stays complete and the
  // failure shows up as a warning beside it. The callback must also have run exactly once.
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["workflowStep"], Json::array({"wf", "op-1"}));
  EXPECT_EQ(done["persistenceWarning"], PERSISTENCE_WARNING);
  EXPECT_EQ(reported, std::vector<Json>{(Json{{"step", "op-1"}, {"status", "complete"}})});
  EXPECT_EQ(rows("completed_jobs"), 1u);
}

TEST_F(JobsTest, ACancelDuringTheBodyDiscardsItsSuccess) {
  std::atomic<bool> release{false};
  // The body ignores its cancel signal and returns normally, so the job runner itself has to turn
  // that success into a cancellation. It refers to the local flag, so both jobs must be waited for
  // before the test returns.
  services.body = [&release](const Json&, const CancelSignal&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::object();
  };
  make_jobs();
  const std::string s = sid(open());
  const std::string a = start(s, Json{{"kind", "context"}, {"request", Json::object()}})["jobId"];
  const std::string b = start(s, Json{{"kind", "context"}, {"request", Json::object()}})["jobId"];
  // Both jobs must have left the queue first. Cancelling a queued job would not exercise a body
  // that finishes after the cancel.
  wait_running(a);
  wait_running(b);
  {
    std::lock_guard guard(service->lock());
    EXPECT_EQ(jobs->cancel(s, a)["status"], "cancelling");
  }
  release.store(true);
  const Json cancelled = wait(s, a);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_FALSE(cancelled.contains("result"));
  // The second job ran the same body without a cancel and completes, so the cancellation reached
  // just the job it named.
  EXPECT_EQ(wait(s, b)["status"], "complete");
}

// A charted backtest whose strategy reads hourly closes on a 45-minute chart:
// the chart cannot supply that clock, so the run acquires the hours from the
// venue first, through the same acquisition as a context job.
constexpr const char* HOURLY = R"(script(name='Hourly', kind=strategy, version=2, overlay=true)

bar:
hour = htf(close, '1H')
guard ready = bar_index() >= 2
rule above:
  require ready
  require close > hour
trade(when=above, enter=long, size=pct(10))
)";

// Bars close at 0:45, 1:30, 2:15 and 3:00, so no whole number of them makes up one hour, and a
// chart close meets an hour boundary at every fourth bar.
constexpr std::int64_t CHART_MS = 45 * JOBS_MINUTE;
constexpr std::int64_t HOUR_MS = contexts::testing::HOUR;
constexpr std::int64_t DAY0 = contexts::testing::DAY0;
// 40 chart bars from DAY0 close at DAY0 + 30 h; the source starts one hour early.
constexpr int CHART_BARS = 40;
constexpr std::int64_t SOURCE_START = DAY0 - HOUR_MS;
// Exclusive. From SOURCE_START this spans 31 hourly candles, the count that the assertions on
// pages and snapshots use.
constexpr std::int64_t SOURCE_END = DAY0 + 30 * HOUR_MS;
constexpr const char* NATIVE_TARGET = R"(["chart-ws",0,"bybit","BTCUSDT","45m","futures"])";

// Counts regular files directly in the folder. A folder that does not exist gives an empty
// iteration and so 0, which lets tests expect no files where nothing was ever created.
std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// The steady clock of the history admission, counting its polls: the first
// one shows an acquisition waiting at a held folder.
struct PollCountingClock final : market::net::PacingClock {
  std::shared_ptr<market::net::PacingClock> steady = market::net::steady_pacing_clock();
  // Atomic because the acquisition raises it while the test thread reads it.
  std::atomic<int> polls{0};
  time_point now() const override { return steady->now(); }
  boost::asio::awaitable<void> sleep(duration span) override {
    // Counted before the suspension, so the test sees the wait as soon as it begins and not after
    // the first sleep ends.
    ++polls;
    co_await steady->sleep(span);
  }
};

class ChartedNativeTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    data_dir = database_path().parent_path().parent_path() / "data";
    services.acquisition.provider = &provider;
    services.acquisition.data_dir = data_dir;
    services.acquisition.storage = storage;
    // The base SetUp has already built a runner without the acquisition settings, so it is rebuilt
    // here once they are in place.
    make_jobs();
    opened = open();
    session = sid(opened);
    record(opened).chart_context = Json{{"target", NATIVE_TARGET}};
  }
  std::filesystem::path pages() const { return data_dir / "backfills"; }
  std::filesystem::path store() const { return oxle::ContextStore::default_directory(data_dir); }
  std::string start_charted() {
    Json candles = minute_candles(CHART_BARS, DAY0);
    // Keeps the generated prices but spaces the bars 45 minutes apart. The times must agree with
    // timeframeMs below, or the candles would be refused as not continuous.
    for (int i = 0; i < CHART_BARS; ++i) candles[i]["time"] = DAY0 + i * CHART_MS;
    Json payload = backtest_payload(revision(session, "hourly", HOURLY), std::move(candles));
    payload["timeframeMs"] = CHART_MS;
    payload["sourceSnapshotId"] = std::string(64, 'b');
    return start(session, std::move(payload))["jobId"];
  }

  contexts::testing::FakeProvider provider;
  // Declared before storage, whose initializer passes this clock on. Members are initialized in
  // declaration order, so swapping them would hand over an unset pointer.
  std::shared_ptr<PollCountingClock> admission_clock = std::make_shared<PollCountingClock>();
  std::shared_ptr<market::HistoryStorage> storage =
      std::make_shared<market::HistoryStorage>(market::FreeSpaceProbe{}, admission_clock);
  std::filesystem::path data_dir;
  Json opened;
  std::string session;
};

TEST_F(ChartedNativeTest, TheSourceWaitsForTheHistoryFolderAndKeepsItsPages) {
  // The venue offers five extra hours at both ends, so the exact 31 candles asserted below come
  // from the requested range and not from a lack of data.
  provider.fill(SOURCE_START - 5 * HOUR_MS, SOURCE_END + 5 * HOUR_MS, HOUR_MS);
  // Another history writer holds the page folder: the acquisition waits its turn.
  std::filesystem::create_directories(pages());
  const market::Admission held = storage->acquire(pages(), 0);
  const std::string id = start_charted();
  for (int i = 0; i < 6000 && admission_clock->polls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(admission_clock->polls.load(), 0) << "never waited for the held folder";
  // The provider must be untouched while the folder is held: admission comes before the first
  // request to the venue.
  EXPECT_EQ(provider.resolves.load(), 0) << "fetched while the folder was held";
  storage->release(held);

  const Json done = wait(session, id);
  ASSERT_EQ(done["status"], "complete") << done.dump().substr(0, 2000);
  ASSERT_EQ(done["nativeTimeframeSources"].size(), 1u);
  const Json& source = done["nativeTimeframeSources"][0];
  EXPECT_EQ(source["context"], "_vexlo_native_3600000");
  EXPECT_EQ(source["sourceBar"], "1H");
  EXPECT_EQ(source["reused"], false);
  EXPECT_EQ(source["startMs"], SOURCE_START);
  EXPECT_EQ(source["endMsExclusive"], SOURCE_END);
  // The downloaded page was saved as it arrived, in the data directory's
  // history folder, and the snapshot went to the data directory's store.
  ASSERT_EQ(source["retainedPages"].size(), 1u) << source.dump();
  EXPECT_EQ(source["retainedPages"][0]["candles"], 31);
  EXPECT_TRUE(std::filesystem::is_regular_file(pages() / source["retainedPages"][0]["file"].get<std::string>()));
  EXPECT_EQ(oxle::ContextStore(store()).context_metadata(source["snapshotId"].get<std::string>())["rowCount"], 31);
  EXPECT_EQ(done["streamContextRefs"], (Json{{"_vexlo_native_3600000", source["snapshotId"]}}));
  // The admission was given back: the folder is free again.
  EXPECT_NO_THROW(storage->release(storage->acquire(pages(), 0)));
}

TEST_F(ChartedNativeTest, AFailureAfterSavedPagesCountsThemAndPublishesNothing) {
  // The venue keeps only the newest 20 hours of the range: one page of them
  // arrives and is saved, the next finds nothing older.
  provider.fill(SOURCE_END - 20 * HOUR_MS, SOURCE_END + 5 * HOUR_MS, HOUR_MS);
  const Json done = wait(session, start_charted());
  ASSERT_EQ(done["status"], "error") << done.dump().substr(0, 2000);
  const std::string error = done["error"];
  EXPECT_THAT(error, ::testing::StartsWith("Public context range is incomplete: 11 missing bars"));
  EXPECT_THAT(error, ::testing::EndsWith(" 20 completed native candles were saved; existing chart data and snapshots "
                                         "were retained."));
  // The saved page survives the failure, while no snapshot is published from an incomplete range.
  EXPECT_EQ(files_in(pages()), 1u);
  EXPECT_EQ(files_in(store()), 0u);
}

TEST_F(ChartedNativeTest, AFullHistoryFolderRefusesBeforeAnyFetch) {
  // No room on the disk: the folder's admission refuses the page budget.
  storage = std::make_shared<market::HistoryStorage>([](const std::filesystem::path&) { return std::uintmax_t{0}; });
  services.acquisition.storage = storage;
  make_jobs();
  // The whole range is available from the venue, so the lack of disk space is left as the cause of
  // the error.
  provider.fill(SOURCE_START, SOURCE_END, HOUR_MS);
  const Json done = wait(session, start_charted());
  ASSERT_EQ(done["status"], "error") << done.dump().substr(0, 2000);
  EXPECT_EQ(done["error"],
            "Not enough free disk space: history downloads keep a 256 MiB reserve. No saved files were changed.");
  EXPECT_EQ(provider.resolves.load(), 0);
  EXPECT_EQ(files_in(store()), 0u);
}

}  // namespace
}  // namespace vexlo::agent::testing

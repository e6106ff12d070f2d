// The workflow tool's actions and how finished jobs and effects complete
// steps: begin and read, retries and their bound, resume after the host
// ended, insufficient history and cancellation, over a real SQLite file.
#include "workflow_fixture.h"

namespace vexlo::agent::testing {
namespace {

// Expected word for word both as a resumed step's checkpoint and as the reason a replayed call
// gets, so a change of wording in the store has to be made here too.
constexpr const char* INTERRUPTED =
    "Previous host ended before acknowledgment. Read fresh app state; explicitly retry only the needed operation.";

// Starts each test with an open session and strategy revision 1 but no workflow; the tests call
// begin() themselves, since one of them needs the empty state first.
class WorkflowControlTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    open_session();
    insert_revision(1, "strategy one");
  }
  // Only admits the retry and runs nothing: the work starts when the tool is called again under
  // the same operation id. A refusal arrives as an exception, so callers expecting one wrap this
  // in refusal() or catch it.
  Json retry(const std::string& workflow_id, const std::string& operation) {
    return control(Json{{"action", "retry"}, {"workflowId", workflow_id}, {"stepId", operation}});
  }
};

TEST_F(WorkflowControlTest, BeginIsIdempotentPerRequestIdentity) {
  const Json empty = control(Json{{"action", "read"}});
  EXPECT_EQ(empty, (Json{{"schemaVersion", 1}, {"status", "empty"}, {"workflow", nullptr}}));

  const Json first = begin("goal-1", "Backtest a trend strategy");
  EXPECT_EQ(first["status"], "active");
  EXPECT_EQ(first["activeInSession"], true);
  EXPECT_EQ(first["engineSha256"], "engine-1");
  EXPECT_EQ(first["limits"], (Json{{"correctiveCompilations", 2}, {"dataRepairRounds", 2}, {"steps", 128}}));
  // Identity and goal together decide: the same pair answers the existing workflow, while the same
  // identity with another goal is refused rather than overwriting the first goal.
  EXPECT_EQ(begin("goal-1", "Backtest a trend strategy")["workflowId"], first["workflowId"]);
  EXPECT_EQ(refusal([&] { begin("goal-1", "Another goal"); }),
            "This request identity belongs to a different workflow goal.");
  EXPECT_EQ(control(Json{{"action", "read"}})["workflowId"], first["workflowId"]);

  // Another conversation does not see it.
  session().conversation_id = "conversation-2";
  EXPECT_EQ(refusal([&] { control(Json{{"action", "read"}, {"workflowId", first["workflowId"]}}); }),
            "Workflow unavailable in this conversation.");
  // Without an id the read answers as if nothing had begun; only naming the foreign workflow, as
  // above, is refused.
  EXPECT_EQ(control(Json{{"action", "read"}})["status"], "empty");
}

TEST_F(WorkflowControlTest, RetriesAreBoundedAndWorkerFailuresAreNoVerdict) {
  const std::string id = begin()["workflowId"];
  // No step op-1 has been recorded yet, so there is nothing to retry.
  EXPECT_EQ(refusal([&] { retry(id, "op-1"); }), "Retry requires a known failed, cancelled or interrupted operation.");
  // Attempt 1 is the initial run; attempts 2 and 3 are admitted by the retry at the end of turns 1
  // and 2. Turn 3 admits none, which leaves a failed step with its bound used up for the check
  // after the loop.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const Json job = compile("op-1");
    ASSERT_TRUE(job.contains("jobId")) << job.dump();
    EXPECT_FALSE(job.contains("replayed"));
    EXPECT_EQ(step(id, "op-1")["attempt"], attempt);
    // The job fails just as it would on a compiler diagnostic; only the error text tells the two
    // apart. Counting this as a verdict would mark the source as invalid and block its retry.
    finish_job(job["jobId"], "error", "Compile failed: the Worker Exited before answering");
    // A worker that exited gave no compiler verdict.
    const Json record = workflow(id);
    EXPECT_EQ(record["compileRepairNeeded"], false);
    EXPECT_TRUE(record["failedCompileSources"].empty());
    EXPECT_EQ(step(id, "op-1")["compilerFailure"], false);
    // Without an admitted retry the identity answers the step checkpoint.
    const Json replay = compile("op-1");
    EXPECT_EQ(replay["operationStatus"], "failed");
    EXPECT_EQ(replay["reason"], "Compile failed: the Worker Exited before answering");
    if (attempt < 3) retry(id, "op-1");
  }
  // The list holds the earlier attempts only: after three runs it has two entries, and the third
  // is the step's current state.
  EXPECT_EQ(step(id, "op-1")["attempts"].size(), 2u);
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 3);
  // Caught by hand instead of through refusal() because the exception type matters: the used-up
  // bound is a WorkflowCheckpoint, whose text is then recorded on the workflow.
  try {
    retry(id, "op-1");
    ADD_FAILURE() << "the third retry was admitted";
  } catch (const WorkflowCheckpoint& e) {
    EXPECT_STREQ(e.what(),
                 "This operation has used its initial attempt and two retries. Progress is retained at this checkpoint.");
    // Turning the exception into a stored checkpoint is a separate call, made here by the test
    // itself; the workflow's status is checked after it.
    const Json receipt = store().checkpoint(sid, id, e.what());
    EXPECT_EQ(receipt["status"], "checkpoint");
  }
  EXPECT_EQ(workflow(id)["status"], "checkpoint");
  EXPECT_EQ(step(id, "op-1").value("retryAdmitted", false), false);
}

TEST_F(WorkflowControlTest, ResumeAfterTheHostEndedMarksOrphanedSteps) {
  const std::string id = begin()["workflowId"];
  // Without workspace access the backtest stops at the permission request, which leaves an
  // undecided step for the restart to orphan.
  service->sessions.at(sid).workspace_access = false;
  const Json asked =
      backtest("op-backtest");
  ASSERT_EQ(asked["status"], "permission_required");
  EXPECT_EQ(step(id, "op-backtest")["status"], "waiting_permission");

  // The store that admitted the step still runs: another session may not take it over.
  const std::string first = sid;
  open_session();
  EXPECT_EQ(refusal([&] { control(Json{{"action", "resume"}, {"workflowId", id}}); }),
            "The original workflow host is still alive. Do not duplicate its unacknowledged work.");
  // A refused resume must leave the new session unattached, or its next calls would be tracked in
  // a workflow it does not own.
  EXPECT_FALSE(session().workflow_id);

  // A restart: the new store's host id does not know the old one.
  service.reset();
  // The old service is destroyed before this one opens, so the workflow can only come back from
  // what was stored.
  open_service();
  open_session();
  const Json resumed = control(Json{{"action", "resume"}, {"workflowId", id}});
  EXPECT_EQ(resumed["activeInSession"], true);
  EXPECT_EQ(resumed["steps"][0]["status"], "interrupted");
  EXPECT_EQ(resumed["steps"][0]["checkpoint"], INTERRUPTED);
  // The resume replaces the recorded host with the store that took over.
  EXPECT_EQ(encoded(resumed["attachedHost"]), encoded(store().host()));
  EXPECT_EQ(*session().workflow_id, id);
  // The interrupted step may be retried explicitly.
  retry(id, "op-backtest");
  EXPECT_EQ(step(id, "op-backtest")["retryAdmitted"], true);
}

TEST_F(WorkflowControlTest, InterruptedUiActionNeverReplays) {
  const std::string id = begin()["workflowId"];
  const Json select = Json{{"symbol", "BTCUSDT"}, {"bar", "1H"}, {"operationId", "s1"}};
  // The effect is left unacknowledged, so after the restart nobody can tell whether the chart
  // changed.
  ASSERT_TRUE(call("chart_select", select).contains("effectId"));
  service.reset();
  open_service();
  open_session();
  control(Json{{"action", "resume"}, {"workflowId", id}});
  // Same arguments and operation id as before. The call is answered from the interrupted step, and
  // the run count below stays at the original one.
  const Json replay = call("chart_select", select);
  EXPECT_EQ(replay["status"], "checkpoint");
  EXPECT_EQ(replay["operationStatus"], "interrupted");
  EXPECT_EQ(replay["reason"], INTERRUPTED);
  EXPECT_EQ(executor->runs["vexlo_v1_chart_select"], 1);
  // Unlike the interrupted backtest above, a UI action gets no explicit retry either, because the
  // app's state may have moved on since it was asked for.
  EXPECT_EQ(refusal([&] { retry(id, "s1"); }),
            "An interrupted UI action needs fresh app_read and a new operationId using current state; its old action "
            "will not replay.");
}

TEST_F(WorkflowControlTest, ClosingTheSessionCancelsItsUndecidedSteps) {
  const std::string id = begin()["workflowId"];
  const Json effect = call("chart_select", Json{{"symbol", "BTCUSDT"}, {"bar", "1H"}, {"operationId", "s1"}});
  finish_effect(effect["effectId"], "applied");
  // Access is withdrawn only after the chart step has finished, so the session closes with one
  // complete and one undecided step.
  service->sessions.at(sid).workspace_access = false;
  ASSERT_EQ(backtest("bt-1")["status"], "permission_required");
  service->close_session(sid, "owner");
  open_session();
  // Reading by id from a new session works without attaching it, hence activeInSession is false.
  const Json read = control(Json{{"action", "read"}, {"workflowId", id}});
  EXPECT_EQ(read["activeInSession"], false);
  // Steps come in the order they were admitted: 0 is s1, 1 is bt-1. Closing must not touch the
  // finished one.
  EXPECT_EQ(read["steps"][0]["status"], "complete");
  EXPECT_EQ(read["steps"][1]["status"], "cancelled");
  EXPECT_EQ(read["steps"][1]["checkpoint"], "Connection closed before permission was decided.");
}

TEST_F(WorkflowControlTest, LiveWorkOfAnotherSessionRefusesResume) {
  const std::string id = begin()["workflowId"];
  const Json job = compile("op-1");
  // The new session belongs to the same service, in which the job is still running; resuming now
  // could start the work twice.
  open_session();
  EXPECT_EQ(refusal([&] { control(Json{{"action", "resume"}, {"workflowId", id}}); }),
            "This workflow still has work in its other session. Read it there or wait for completion.");
  // Once the job has ended, its stored document completes the step on resume.
  service->jobs.at(job["jobId"]).record["status"] = "complete";
  const Json resumed = control(Json{{"action", "resume"}, {"workflowId", id}});
  EXPECT_EQ(resumed["steps"][0]["status"], "complete");
  EXPECT_EQ(resumed["phases"]["compile"]["status"], "complete");
}

TEST_F(WorkflowControlTest, InsufficientHistoryLeavesACheckpoint) {
  const std::string id = begin()["workflowId"];
  const Json job = backtest("bt-1");
  ASSERT_TRUE(job.contains("jobId")) << job.dump();
  // The job itself succeeds; the coverage in its result, 120 candles of the 300 needed, is what
  // turns the outcome into a checkpoint.
  finish_job(job["jobId"], "complete", "",
             Json{{"historyCoverage", {{"insufficient", true}, {"minimumCandles", 300}, {"availableCandles", 120}}}});
  Json record = workflow(id);
  EXPECT_EQ(record["status"], "checkpoint");
  EXPECT_EQ(record["dataRepairNeeded"], true);
  // The run still counts as the latest, unsuperseded result although its history was too short.
  EXPECT_EQ(record["latestRunId"], job["jobId"]);
  EXPECT_FALSE(record.contains("resultSupersededBy"));
  EXPECT_EQ(record["checkpoint"],
            "Entry history is insufficient. Retain rules and acquire adequate native/chart history within the "
            "remaining repair budget.");
  const Json read = control(Json{{"action", "read"}, {"workflowId", id}});
  EXPECT_EQ(read["outcome"]["jobId"], job["jobId"]);
  EXPECT_EQ(read["outcome"]["superseded"], false);

  // The next data step counts one repair round.
  const Json effect = call("chart_select", Json{{"symbol", "BTCUSDT"}, {"bar", "1H"}, {"operationId", "d1"}});
  ASSERT_TRUE(effect.contains("effectId"));
  EXPECT_EQ(workflow(id)["dataRepairsUsed"], 1);
  EXPECT_EQ(workflow(id)["status"], "active");
}

TEST_F(WorkflowControlTest, DisplayedLatestRunCompletesTheWorkflow) {
  const std::string id = begin()["workflowId"];
  const Json job = backtest("bt-1");
  finish_job(job["jobId"], "complete", "", Json{{"historyCoverage", {{"insufficient", false}}}});
  // A finished run with enough history is not the end: the workflow stays active until the run's
  // chart has been displayed.
  EXPECT_EQ(workflow(id)["status"], "active");
  // The owner's view acknowledged the chart of the run.
  service->db().begin_write();
  // The inner json() stores the acknowledgment as an object; a bare string would be stored as
  // quoted text, in which no status field could be found.
  SQLite::Statement q(service->db().connection(),
                      "UPDATE completed_jobs SET document = json_set(document, '$.chartDisplay',"
                      " json('{\"status\":\"applied\"}')) WHERE id = ?");
  q.bind(1, job["jobId"].get<std::string>());
  q.exec();
  service->db().commit();
  // Nothing told the workflow about the changed document; the read compares it with the latest run
  // and completes the workflow.
  const Json read = control(Json{{"action", "read"}, {"workflowId", id}});
  EXPECT_EQ(read["status"], "complete");
  EXPECT_EQ(workflow(id)["phases"]["display"]["runId"], job["jobId"]);
}

TEST_F(WorkflowControlTest, CancelledWorkflowStaysCancelledWhenItsJobEnds) {
  const std::string id = begin()["workflowId"];
  const Json job = backtest("bt-1");
  const Json cancelled = control(Json{{"action", "cancel"}, {"workflowId", id}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  // Cancelling only raises the job's flag. The step stays running until the job really ends, so
  // the record never claims a stop that has not happened.
  EXPECT_TRUE(service->jobs.at(job["jobId"]).cancel->load());
  EXPECT_EQ(step(id, "bt-1")["status"], "running");
  // A new goal waits until the job has ended.
  EXPECT_EQ(refusal([&] { begin("goal-2", "Another goal"); }),
            "Finish or cancel the current workflow operation before beginning another goal.");

  // Both the text and the coverage report short history, which in an active workflow would ask for
  // a data repair; a cancelled one must not be reopened by it.
  finish_job(job["jobId"], "cancelled", "Insufficient strategy history for the entry rules",
             Json{{"historyCoverage", {{"insufficient", true}}}});
  const Json record = workflow(id);
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["dataRepairNeeded"], false);
  EXPECT_EQ(step(id, "bt-1")["status"], "cancelled");
  EXPECT_EQ(refusal([&] { compile("op-late-2"); }), "Workflow was cancelled; no further work was admitted.");
  EXPECT_EQ(refusal([&] { retry(id, "bt-1"); }), "Cancelled workflows cannot replay work.");
  EXPECT_EQ(refusal([&] { control(Json{{"action", "resume"}, {"workflowId", id}}); }),
            "This workflow was cancelled. It will not resume or replay automatically; a new explicit goal may reuse "
            "its completed receipts.");
  // The same begin that was refused above is accepted now that the job has ended.
  EXPECT_NE(begin("goal-2", "Another goal")["workflowId"], id);
}

// The owner's approval comes after the cancel: the call it allowed runs
// nothing and says why, in the words of an approval rather than a new call's.
TEST_F(WorkflowControlTest, ApprovingACallOfACancelledWorkflowStartsNothing) {
  const std::string id = begin()["workflowId"];
  service->sessions.at(sid).workspace_access = false;
  const Json asked = backtest("bt-1");
  ASSERT_EQ(asked["status"], "permission_required") << asked.dump();
  // The permission request outlives the cancel, so the owner can still answer it below.
  EXPECT_EQ(control(Json{{"action", "cancel"}, {"workflowId", id}})["status"], "cancelled");

  // The approval itself does not throw; the refusal comes back as a failed decision with its
  // reason.
  const Json decided = service->approve(sid, "owner", asked["requestId"], true);
  EXPECT_EQ(decided["status"], "failed") << decided.dump();
  EXPECT_EQ(decided["error"], "Workflow was cancelled; this permission cannot start work.");
  EXPECT_EQ(executor->runs["vexlo_v1_backtest_start"], 0);
  EXPECT_TRUE(service->jobs.empty());
  EXPECT_EQ(workflow(id)["status"], "cancelled");
}

}  // namespace
}  // namespace vexlo::agent::testing

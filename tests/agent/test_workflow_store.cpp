// Admission of tracked calls into a research workflow: replays, identity
// conflicts, the step and workflow bounds, the repair budgets and the
// compare-and-set of a retried step, over a real SQLite file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "workflow_fixture.h"

namespace vexlo::agent::testing {
namespace {

// Unlike the control tests, each test here starts with a workflow begun and attached, so calls
// carrying an operation id are tracked from the first one. The session must be opened before
// begin(), which attaches the workflow to it.
class WorkflowStoreTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    open_session();
    workflow_id = begin()["workflowId"];
    insert_revision(1, "strategy one");
  }
  // Kept apart from the session's own workflow_id, so that a test can detach the session and still
  // look up the workflow's steps.
  std::string workflow_id;
};

TEST_F(WorkflowStoreTest, UntrackedWithoutAttachedWorkflow) {
  // With no workflow attached the operation id protects nothing: the same call runs twice and
  // leaves no step.
  session().workflow_id.reset();
  const Json first = compile("op-1");
  const Json second = compile("op-1");
  EXPECT_NE(first["jobId"], second["jobId"]);
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 2);
  EXPECT_TRUE(store().steps(workspace(), workflow_id).empty());
}

TEST_F(WorkflowStoreTest, RepeatedDeliveryRunsOnce) {
  // A job step.
  const Json job = compile("op-compile");
  // Delivered while the job is still running, so the answer must point to that job rather than
  // start a second one.
  const Json job_again = compile("op-compile");
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 1);
  EXPECT_EQ(job_again["jobId"], job["jobId"]);
  EXPECT_EQ(job_again["replayed"], true);
  // The job has to end before the chart step below, since a running job holds back new steps.
  finish_job(job["jobId"], "complete", "", Json::object());

  // An effect step.
  const Json select = Json{{"symbol", "BTCUSDT"}, {"bar", "1H"}, {"operationId", "op-select"}};
  const Json effect = call("chart_select", select);
  const Json effect_again = call("chart_select", select);
  EXPECT_EQ(executor->runs["vexlo_v1_chart_select"], 1);
  EXPECT_EQ(effect_again["effectId"], effect["effectId"]);
  EXPECT_EQ(effect_again["replayed"], true);
  // The effect carries the identity of its step, which ties a later acknowledgment to the right
  // step.
  EXPECT_EQ(service->effects.at(effect["effectId"]).workflow_step->operation_id, "op-select");
  EXPECT_EQ(step(workflow_id, "op-select")["status"], "awaiting_ack");
  finish_effect(effect["effectId"], "applied",
                Json{{"marketData", {{"exchange", "binance"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
                                     {"candles", Json::array({{{"time", 1}}, {{"time", 2}}, {{"time", 3}}})}}}});
  // The receipt sums up the candles instead of keeping them: times 1, 2, 3 give a count of 3,
  // first 1 and last 3. The trading type was not reported and stays null.
  const Json receipt = step(workflow_id, "op-select")["dataReceipt"];
  EXPECT_EQ(receipt["candleCount"], 3);
  EXPECT_EQ(receipt["firstTime"], 1);
  EXPECT_EQ(receipt["lastTime"], 3);
  EXPECT_TRUE(receipt["tradingType"].is_null());
  // Once the effect is gone a replay asks for a fresh read instead of the old action.
  service->effects.erase(effect["effectId"].get<std::string>());
  const Json gone = call("chart_select", select);
  EXPECT_EQ(gone["requiresFreshAppRead"], true);
  EXPECT_EQ(gone["status"], "complete");

  // A permission step.
  service->sessions.at(sid).workspace_access = false;
  // This is a third kind of waiting step. The repeat must find the open request, otherwise the
  // owner would be asked twice for one operation.
  const Json asked = backtest("op-backtest");
  ASSERT_EQ(asked["status"], "permission_required");
  const Json asked_again = backtest("op-backtest");
  EXPECT_EQ(asked_again["requestId"], asked["requestId"]);
  EXPECT_EQ(asked_again["replayed"], true);
  EXPECT_EQ(service->pending.size(), 1u);
  EXPECT_EQ(service->find_permission(asked["requestId"])->workflow_step->operation_id, "op-backtest");
  // The last argument is the decision: false declines, which ends the step as cancelled without
  // running the backtest.
  service->approve(sid, "owner", asked["requestId"], false);
  const Json declined = step(workflow_id, "op-backtest");
  EXPECT_EQ(declined["status"], "cancelled");
  EXPECT_EQ(declined["checkpoint"], "Owner declined this operation.");

  // A conversion step answers the revision receipt it created.
  service->sessions.at(sid).workspace_access = true;
  const Json create = Json{{"name", "trend"}, {"code", "plot close"}, {"operationId", "op-create"}};
  const Json created = call("script_create", create);
  const Json created_again = call("script_create", create);
  EXPECT_EQ(executor->runs["vexlo_v1_script_create"], 1);
  // The whole answer is equal, so unlike the job and effect replays it carries no replayed mark.
  EXPECT_EQ(created_again, created);
  EXPECT_EQ(step(workflow_id, "op-create")["handle"]["kind"], "source");
  EXPECT_EQ(workflow(workflow_id)["phases"]["conversion"]["status"], "complete");
}

TEST_F(WorkflowStoreTest, IdenticalCompileReplaysWhileTheEngineHolds) {
  const Json first = compile("op-1");
  finish_job(first["jobId"], "complete", "", Json::object());
  // A new operation id with the same arguments is matched to the finished compile. The call is
  // answered from op-1's job, and no step op-2 is recorded.
  const Json again = compile("op-2");
  EXPECT_EQ(again["jobId"], first["jobId"]);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_TRUE(step(workflow_id, "op-2").is_null());
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 1);

  // The engine is part of what makes two compiles identical: the arguments are unchanged, yet the
  // result of the old engine must not be reused.
  engine = "engine-2";
  const Json rebuilt = compile("op-3");
  EXPECT_NE(rebuilt["jobId"], first["jobId"]);
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 2);
  // The workflow keeps the engine it began with, so the read can report the difference.
  EXPECT_EQ(control(Json{{"action", "read"}, {"workflowId", workflow_id}})["engineChanged"], true);
}

TEST_F(WorkflowStoreTest, IdenticalBacktestReplaysWhileTheInheritedStrategyHolds) {
  // The draft has the same text as revision 1, and the strategy settings reach the backtest
  // through the session's chart context rather than its arguments.
  session().chart_context["draft"] = "strategy one";
  session().chart_context["strategy"] = Json{{"length", 14}};
  const Json first = backtest("bt-1");
  ASSERT_TRUE(first.contains("jobId")) << first.dump();
  finish_job(first["jobId"], "complete", "", Json::object());
  EXPECT_EQ(backtest("bt-2")["jobId"], first["jobId"]);
  // Only the inherited length changes, 14 to 21. The call's own arguments stay the same, so a
  // comparison of those alone would wrongly answer the old run.
  session().chart_context["strategy"] = Json{{"length", 21}};
  const Json changed = backtest("bt-3");
  EXPECT_NE(changed["jobId"], first["jobId"]);
  EXPECT_FALSE(changed.contains("replayed"));
  EXPECT_EQ(executor->runs["vexlo_v1_backtest_start"], 2);
}

TEST_F(WorkflowStoreTest, NewConversionMarksDownstreamPhasesStale) {
  const Json job = compile("op-1");
  finish_job(job["jobId"], "complete", "", Json::object());
  EXPECT_EQ(workflow(workflow_id)["phases"]["compile"], (Json{{"operationId", "op-1"}, {"status", "complete"}}));
  call("panel_open", Json{{"panel", "oxle"}, {"operationId", "p1"}});
  EXPECT_EQ(workflow(workflow_id)["resultSupersededBy"], "op-1");  // a panel changes no result
  // A new script outdates what was built before it: the compile phase turns stale but keeps its
  // old status and names c1 as the cause, while the panel phase, which does not depend on the
  // script, stays complete.
  call("script_create", Json{{"name", "s"}, {"code", "plot close"}, {"operationId", "c1"}});
  const Json record = workflow(workflow_id);
  // A reference into record, which therefore has to stay alive and unchanged while the phase is
  // checked.
  const Json& compile_phase = record["phases"]["compile"];
  EXPECT_EQ(compile_phase["status"], "stale");
  EXPECT_EQ(compile_phase["previousStatus"], "complete");
  EXPECT_EQ(compile_phase["invalidatedBy"], "c1");
  EXPECT_EQ(record["phases"]["panel"]["status"], "complete");
  EXPECT_EQ(record["resultSupersededBy"], "c1");
}

TEST_F(WorkflowStoreTest, SameIdentityWithOtherArgumentsIsRefused) {
  insert_revision(2, "strategy two");
  const Json first = compile("op-1");
  const Json before = step(workflow_id, "op-1");
  // Revision 2 instead of 1 under the same id. Answering with the old job would pass off one
  // source's result as the other's, so the call is refused and the recorded step stays as it was.
  EXPECT_EQ(refusal([&] { compile("op-1", 2); }),
            "Operation identity belongs to different arguments. Previous work was preserved.");
  EXPECT_EQ(step(workflow_id, "op-1"), before);
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 1);
  // Another tool under the same identity is refused too.
  EXPECT_EQ(refusal([&] { call("panel_open", Json{{"panel", "oxle"}, {"operationId", "op-1"}}); }),
            "Operation identity belongs to different arguments. Previous work was preserved.");
}

TEST_F(WorkflowStoreTest, StepAndWorkflowBounds) {
  // 128 is the step limit. Each call has its own code, so none is answered as a replay and each
  // records a step.
  for (int i = 0; i < 128; ++i) {
    const Json created = call("script_create", Json{{"name", "s"},
                                                    {"code", "code " + std::to_string(i)},
                                                    {"operationId", "create-" + std::to_string(i)}});
    ASSERT_TRUE(created.contains("scriptId")) << created.dump();
  }
  // The 129th step is not admitted. The caller gets a checkpoint answer, not an exception, and the
  // tool does not run.
  const Json over = call("script_create", Json{{"name", "s"}, {"code", "one more"}, {"operationId", "create-x"}});
  EXPECT_EQ(over["status"], "checkpoint");
  EXPECT_EQ(over["reason"], "Workflow step limit reached. Completed work is retained.");
  EXPECT_EQ(over["progressRetained"], true);
  EXPECT_EQ(workflow(workflow_id)["status"], "checkpoint");
  EXPECT_EQ(store().steps(workspace(), workflow_id).size(), 128u);
  EXPECT_EQ(executor->runs["vexlo_v1_script_create"], 128);
  // A repeat of a recorded step is still answered.
  const Json repeat = call("script_create", Json{{"name", "s"}, {"code", "code 5"}, {"operationId", "create-5"}});
  EXPECT_TRUE(repeat.contains("scriptId"));

  // 1000 workflows in the workspace: the 1001st begin is refused.
  service->db().begin_write();
  // The fixture's workflow is the first, so 999 fillers make 1000. They sit in another scope,
  // which shows that the bound counts the whole workspace.
  for (int i = 1; i < 1000; ++i) {
    SQLite::Statement q(service->db().connection(),
                        "INSERT INTO research_workflows VALUES (?, ?, 'other-scope', ?, '{}')");
    q.bind(1, workspace());
    q.bind(2, "filler" + std::to_string(i));
    q.bind(3, "request" + std::to_string(i));
    q.exec();
  }
  service->db().commit();
  EXPECT_EQ(refusal([&] { begin("goal-2", "Another goal"); }),
            "Workflow retention limit reached; existing work was retained.");
  // The existing request identity still answers its workflow.
  EXPECT_EQ(begin()["workflowId"], workflow_id);
}

TEST_F(WorkflowStoreTest, CorrectiveCompilationBudget) {
  // Revision 1 comes from SetUp. Each further revision has its own source text, because an
  // unchanged failed source is refused before the budget matters.
  for (int r = 2; r <= 5; ++r) insert_revision(r, "strategy " + std::to_string(r));
  // The assertion inside returns from this lambda only, not from the test.
  const auto fail_compile = [&](const std::string& op, std::int64_t revision) {
    const Json job = compile(op, revision);
    ASSERT_TRUE(job.contains("jobId")) << job.dump();
    // This reads as a diagnostic about the source, so unlike a lost worker it counts as a compiler
    // verdict and uses the repair budget.
    finish_job(job["jobId"], "error", "Unknown identifier foo at 1:1");
  };
  fail_compile("c1", 1);
  Json record = workflow(workflow_id);
  EXPECT_EQ(record["compileRepairNeeded"], true);
  EXPECT_EQ(record["failedCompileSources"], Json::array({sha256_hex("strategy one")}));

  // Identical arguments answer the failed step; its admitted retry meets the checkpoint.
  EXPECT_EQ(compile("c1-again", 1)["operationStatus"], "failed");
  // The retry is admitted because c1 failed, but the compile that follows is stopped: its source
  // hash is among the failed ones. That stop uses no repair.
  control(Json{{"action", "retry"}, {"workflowId", workflow_id}, {"stepId", "c1"}});
  const Json same = compile("c1", 1);
  EXPECT_EQ(same["reason"],
            "Do not repeat unchanged invalid Oxle. Read the compiler diagnostic and change the source before another "
            "compilation.");
  // c1 was the original compile, c2 is the first correction and c3 the second, so c4 would be a
  // third and is stopped before it runs.
  fail_compile("c2", 2);
  fail_compile("c3", 3);
  EXPECT_EQ(workflow(workflow_id)["compileRepairsUsed"], 2);
  const Json third = compile("c4", 4);
  EXPECT_EQ(third["status"], "checkpoint");
  EXPECT_EQ(third["reason"],
            "Two corrective compilations have been used. Progress is retained; inspect the checkpoint before "
            "continuing.");
  EXPECT_EQ(workflow(workflow_id)["status"], "checkpoint");
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 3);
}

TEST_F(WorkflowStoreTest, DataRepairBudget) {
  // Each new symbol is a new data request; repeating a symbol is the unchanged request.
  const auto select = [&](const std::string& op, const std::string& symbol) {
    return call("chart_select", Json{{"symbol", symbol}, {"bar", "1H"}, {"operationId", op}});
  };
  const auto fail_select = [&](const std::string& op, const std::string& symbol) {
    const Json effect = select(op, symbol);
    ASSERT_TRUE(effect.contains("effectId")) << effect.dump();
    finish_effect(effect["effectId"], "failed", Json{{"error", "Download failed"}});
    // With the effect gone, a repeat can only be answered from the stored step, which is why it
    // asks for a fresh read of the app.
    service->effects.erase(effect["effectId"].get<std::string>());
  };
  fail_select("d1", "BTCUSDT");
  Json record = workflow(workflow_id);
  EXPECT_EQ(record["dataRepairNeeded"], true);
  EXPECT_EQ(record["failedDataRequests"].size(), 1u);
  const Json again = select("d1-again", "BTCUSDT");
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["requiresFreshAppRead"], true);
  // As with compiles, an admitted retry does not get past the memory of failed requests: the same
  // symbol is refused without running.
  control(Json{{"action", "retry"}, {"workflowId", workflow_id}, {"stepId", "d1"}});
  EXPECT_EQ(select("d1", "BTCUSDT")["reason"],
            "Do not repeat the unchanged failed data request; bounded transport retries already ran.");
  // d1 was the original request; d2 and d3 use the two repair rounds, which leaves none for d4.
  // Only these three ran.
  fail_select("d2", "ETHUSDT");
  fail_select("d3", "SOLUSDT");
  EXPECT_EQ(workflow(workflow_id)["dataRepairsUsed"], 2);
  const Json third = select("d4", "XRPUSDT");
  EXPECT_EQ(third["status"], "checkpoint");
  EXPECT_EQ(third["reason"],
            "Two data-repair rounds have been used. Completed downloads are retained; inspect the checkpoint.");
  EXPECT_EQ(executor->runs["vexlo_v1_chart_select"], 3);
}

TEST_F(WorkflowStoreTest, ActiveJobAndPendingAcknowledgementHoldNewSteps) {
  const Json job = compile("op-1");
  // Opening a panel is unrelated to the compile, yet a running job holds back each new step; a
  // repeat of the job's own step, below, is still answered.
  EXPECT_EQ(refusal([&] { call("panel_open", Json{{"panel", "oxle"}, {"operationId", "p1"}}); }),
            "Wait for the active workflow job to finish or cancel and reap it.");
  EXPECT_EQ(compile("op-1")["replayed"], true);
  finish_job(job["jobId"], "complete", "", Json::object());
  const Json effect = call("chart_select", Json{{"symbol", "BTCUSDT"}, {"bar", "1H"}, {"operationId", "s1"}});
  // The last argument makes this differ from op-1, whose finished job would otherwise answer an
  // identical compile without meeting the pending effect.
  EXPECT_EQ(refusal([&] { compile("op-2", 1, "fedcba9876543210fedcba9876543210"); }),
            "Wait for the pending workflow UI acknowledgment; pending is not completion.");
}

TEST_F(WorkflowStoreTest, RetriedStepChangedUnderneathIsRefused) {
  const Json job = compile("op-1");
  // A lost worker is no compiler verdict, so the unchanged source may be compiled again and the
  // call gets as far as replacing the step.
  finish_job(job["jobId"], "error", "The worker exited with signal 9");
  control(Json{{"action", "retry"}, {"workflowId", workflow_id}, {"stepId", "op-1"}});
  // Another writer of the file changes the step between the read and the replacement.
  clock->hook = [&] {
    // Adding a note keeps the document valid but alters its text, so the replacement no longer
    // finds the document it read and has to give up.
    SQLite::Statement q(service->db().connection(),
                        "UPDATE research_workflow_steps SET document = replace(document, '\"attempt\":1',"
                        " '\"attempt\":1,\"note\":\"x\"') WHERE id = 'op-1'");
    q.exec();
  };
  // The refusal comes before the tool runs: the run count stays at 1 and the step keeps its failed
  // status, so the other writer's change is not lost.
  EXPECT_EQ(refusal([&] { compile("op-1"); }),
            "Operation changed concurrently; read workflow progress before retrying.");
  EXPECT_EQ(executor->runs["vexlo_v1_compile"], 1);
  EXPECT_EQ(step(workflow_id, "op-1")["status"], "failed");
}

TEST_F(WorkflowStoreTest, HostLiveness) {
  const Json own = store().host();
  EXPECT_TRUE(WorkflowStore::alive(own));
  Json closed = own;
  // Process id and start time still match this process; only the host id differs. That means a
  // store that was closed earlier in the same process, so it is not alive.
  closed["host"] = "00000000000000000000000000000000";
  EXPECT_FALSE(WorkflowStore::alive(closed));

  // A second live process is needed, because a host in another process is judged by its process id
  // and start time.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    // _exit rather than exit or return, so that the child never runs the parent's cleanup or the
    // remaining tests.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const std::optional<double> started = process_start_time(child);
  ASSERT_TRUE(started);
  const Json other{{"pid", child}, {"started", *started}, {"host", "11111111111111111111111111111111"}};
  // The host id is unknown here, yet the answer is alive: an id can be checked only against stores
  // of the own process.
  EXPECT_TRUE(WorkflowStore::alive(other));
  Json restarted = other;
  // The same process id with a start time 0.01 off is taken for a later process that was given the
  // old number.
  restarted["started"] = *started + 0.01;
  EXPECT_FALSE(WorkflowStore::alive(restarted));
  kill(child, SIGKILL);
  // Reaping is needed before the last check: a killed child keeps its process id as a zombie until
  // its parent has waited for it.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(WorkflowStore::alive(other));

  // A malformed host counts as not alive instead of throwing: null, a process id given as text,
  // and a missing start time.
  for (const Json& bad : {Json(nullptr), Json{{"pid", "1"}, {"started", 0.0}, {"host", "h"}},
                          Json{{"pid", child}, {"host", "h"}}}) {
    EXPECT_FALSE(WorkflowStore::alive(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace vexlo::agent::testing

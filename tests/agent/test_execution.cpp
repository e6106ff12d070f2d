// Tool execution through the invocation gate of a trusted workspace, over a
// real agent database; backtests run in the real worker executable.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <thread>

#include "agent/execution.h"
#include "cross_fixture.h"
#include "service_fixture.h"
#include "worker/host/host.h"

namespace vexlo::agent::testing {
namespace {

constexpr std::int64_t EXECUTION_MINUTE = CROSS_MINUTE;
constexpr const char* CODE = CROSS_STRATEGY;
Json execution_candles(int count) { return cross_candles(count); }
// A target is JSON text inside a string, and the chart tools take it in that form.
constexpr const char* EXECUTION_TARGET = R"(["chart-ws",0,"bybit","ETHUSDT","5m","spot"])";

class ExecutionTest : public ServiceTest {
 protected:
  // Runs once, before the first test of the suite, so the worker executable is known to each
  // backtest started here.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  }
  // The base class opens a service first; reopen then replaces it with one that runs the real
  // tools.
  void SetUp() override {
    ServiceTest::SetUp();
    reopen();
  }
  // Builds the service anew over the same database. The old one is dropped before the new one
  // opens the files. The service needs the execution and the jobs need the service, so the jobs
  // are attached last. Changes to the services member take effect only through this call, and
  // receipts from before it no longer fit.
  void reopen(JobServices job_services = {}) {
    const std::filesystem::path root = database_path().parent_path();
    service.reset();
    execution = std::make_shared<Execution>(services);
    service = std::make_unique<ActionService>(root, ServiceOptions{clock, execution, workflows});
    execution->attach(std::make_shared<AgentJobs>(*service, std::move(job_services)));
    opened = open();
    // Both the workspace trust and the session's access flag are needed. With one missing, tools
    // such as script_create would answer with a permission request instead of running.
    service->set_workspace_trust(sid(opened), "owner", true);
    record(opened).workspace_access = true;
  }

  // Goes through invoke with the session's capability, so the tests cover the gate as well as the
  // tool.
  Json call(const std::string& tool, const Json& arguments) {
    return service->invoke(sid(opened), cap(opened), tool, arguments);
  }
  // Returns the ActionError text, or a marker that no message equals when the call was accepted.
  // Other exceptions escape and fail the test.
  std::string refusal(const std::string& tool, const Json& arguments) {
    try {
      call(tool, arguments);
    } catch (const ActionError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  // Leaves pineSource out when none is given, so a plain script gets no conversion data.
  Json create(const std::string& name = "s", const std::string& code = CODE, Json pine = Json()) {
    Json args{{"name", name}, {"code", code}};
    if (!pine.is_null()) args["pineSource"] = std::move(pine);
    return call("vexlo_v1_script_create", args);
  }
  // Waits for a final status from the tool and then for the in-memory record to agree or be gone,
  // since the tests go on to read or change that state. Each poll is a tool call: a full wait of
  // 6000 polls, about two minutes, stays below the session budget of 10000 calls.
  Json wait_job(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      const Json job = call("vexlo_v1_job_get", {{"jobId", id}});
      const std::string status = job["status"];
      if (status == "complete" || status == "error" || status == "cancelled") {
        std::lock_guard guard(service->lock());
        if (!service->jobs.contains(id) || service->jobs.at(id).record["status"] == status) return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job did not finish";
    return Json();
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass only
  // literal names.
  std::size_t count(const std::string& table) {
    SQLite::Statement q(service->db().connection(), "SELECT COUNT(*) FROM " + table);
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
  }

  ExecutionServices services;
  std::shared_ptr<Execution> execution;
  Json opened;
};

TEST_F(ExecutionTest, EditsMakeTheNextRevisionOnlyFromTheLatest) {
  const Json first = create();
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["scriptId"].get<std::string>().size(), 32u);
  const Json edit{{"scriptId", first["scriptId"]}, {"expectedRevision", 1}, {"name", "s"}, {"code", "x = 1"}};
  const Json second = call("vexlo_v1_script_edit", edit);
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(second["code"], "x = 1");
  // The same edit again still expects revision 1 while the latest is 2. The refusal must leave no
  // trace, hence two revisions and two audit rows.
  EXPECT_EQ(refusal("vexlo_v1_script_edit", edit), "Revision conflict; read current source before editing");
  EXPECT_EQ(count("revisions"), 2u);
  EXPECT_EQ(audit_count("script.revision"), 2u);
  // The list has one entry for the script, showing its latest revision. The draft field is absent
  // because this session has no chart context with a draft.
  const Json listed = call("vexlo_v1_scripts_list", Json::object());
  ASSERT_EQ(listed["scripts"].size(), 1u);
  EXPECT_EQ(listed["scripts"][0]["revision"], 2);
  EXPECT_FALSE(listed.contains("ownerSelectedDraft"));
}

// The limit counts the revisions of the whole workspace, not those of one script. The rows are
// spread over seven script names, for example i = 0 and i = 7 become revisions 1 and 8 of script0,
// and a script that has no revision yet is still refused.
TEST_F(ExecutionTest, TheThousandAndFirstRevisionIsRefusedEvenForANewScript) {
  const std::string workspace = record(opened).workspace;
  service->db().begin_write();
  SQLite::Statement q(service->db().connection(), "INSERT INTO revisions VALUES (?, ?, ?, 'n', 'c', 'h')");
  for (int i = 0; i < 1000; ++i) {
    // A stepped SQLite statement must be reset before new values can be bound to it.
    q.reset();
    q.bind(1, workspace);
    q.bind(2, "script" + std::to_string(i % 7));
    q.bind(3, i + 1);
    q.exec();
  }
  service->db().commit();
  EXPECT_EQ(refusal("vexlo_v1_script_create", {{"name", "n"}, {"code", "c"}}), "Workspace revision limit reached");
  EXPECT_EQ(count("revisions"), 1000u);
}

// The mappings described the first conversion. After an edit they no longer vouch for the code, so
// each outcome falls back to "unreviewed", while the original source is carried over unchanged.
TEST_F(ExecutionTest, AnEditedConvertedScriptCarriesItsPineSourceUnreviewed) {
  const Json pine{{"code", "//@version=5\nstrategy('x')"},
                  {"mappings", Json::array({{{"aspect", "signals"}, {"outcome", "mapped"}, {"note", "cross"}}})}};
  const Json first = create("s", CODE, pine);
  ASSERT_TRUE(first.contains("conversionReceipt"));
  const Json edited = call("vexlo_v1_script_edit",
                           {{"scriptId", first["scriptId"]}, {"expectedRevision", 1}, {"name", "s"}, {"code", "y = 2"}});
  const Json& receipt = edited["conversionReceipt"];
  EXPECT_EQ(receipt["originalSource"]["code"], pine["code"]);
  EXPECT_EQ(receipt["convertedSource"]["revision"], 2);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(receipt["mappings"].empty());
  for (const Json& mapping : receipt["mappings"]) EXPECT_EQ(mapping["outcome"], "unreviewed") << mapping.dump();
}

// The hook throws inside the save. The caller gets the fixed save message instead of "disk full",
// and neither the revision nor its audit row remains.
TEST_F(ExecutionTest, AStorageErrorRollsTheRevisionBack) {
  services.before_revision = [] { throw RuntimeFailure("disk full"); };
  // The execution was built from the earlier services, so the hook works only after a rebuild.
  reopen();
  EXPECT_EQ(refusal("vexlo_v1_script_create", {{"name", "n"}, {"code", "c"}}), REVISION_SAVE_FAILED);
  EXPECT_EQ(count("revisions"), 0u);
  EXPECT_EQ(audit_count("script.revision"), 0u);
}

TEST_F(ExecutionTest, ChartUpdatesWaitForTheirAcknowledgement) {
  const Json script = create();
  const Json update{{"scriptId", script["scriptId"]}, {"revision", 1}, {"target", EXECUTION_TARGET}, {"expectedChartRevision", 0}};
  const Json first = call("vexlo_v1_chart_upsert", update);
  EXPECT_EQ(first["status"], "awaiting_chart");
  // Repeating the update meets the effect that still waits for the chart, so it is refused instead
  // of queued.
  EXPECT_EQ(refusal("vexlo_v1_chart_upsert", update), "Chart update pending");
  Json moved = update;
  moved["expectedChartRevision"] = 3;
  // With a wrong expected revision the conflict is reported although an update is pending, so the
  // revision is compared first.
  EXPECT_EQ(refusal("vexlo_v1_chart_upsert", moved), "Chart revision conflict");
  std::lock_guard guard(service->lock());
  const Effect& effect = service->effects.at(first["effectId"]);
  EXPECT_EQ(effect.status, "pending");
  // The effect carries the source text itself, and an omitted context map is stored as an empty
  // object.
  EXPECT_EQ(effect.record["source"]["code"], CODE);
  EXPECT_EQ(effect.record["streamContextRefs"], Json::object());
}

// The 128 records belong to another session and are already applied, yet they count. The limit is
// on the table as a whole, not on what this session has pending.
TEST_F(ExecutionTest, TheEffectsTableHoldsAtMost128Records) {
  const Json script = create();
  {
    std::lock_guard guard(service->lock());
    for (int i = 0; i < 128; ++i) {
      const std::string id = "e" + std::to_string(i);
      service->effects.emplace(id, effect_of(id, "other", "market", "applied"));
    }
  }
  EXPECT_EQ(refusal("vexlo_v1_chart_upsert",
                    {{"scriptId", script["scriptId"]}, {"revision", 1}, {"target", EXECUTION_TARGET}, {"expectedChartRevision", 0}}),
            "Chart action retention limit reached");
}

TEST_F(ExecutionTest, ChartReadAndMarketSelection) {
  EXPECT_EQ(call("vexlo_v1_chart_read", Json::object()), (Json{{"target", nullptr}, {"revision", 0}}));
  // Selecting a market needs a chart context on the session; the draft set below is enough to
  // provide one.
  EXPECT_EQ(refusal("vexlo_v1_chart_select", {{"symbol", "BTC-USDT"}, {"bar", "1H"}}),
            "Market selection requires a personal research conversation");
  record(opened).chart_context = Json{{"draft", "d"}};
  const Json selected = call("vexlo_v1_chart_select", {{"symbol", "BTC-USDT"}, {"bar", "1H"}});
  EXPECT_EQ(selected["status"], "awaiting_chart");
  {
    std::lock_guard guard(service->lock());
    const Json& market = service->effects.at(selected["effectId"]).record["market"];
    // The call names neither exchange nor trading type, so these two values are the defaults
    // filled in by the tool.
    EXPECT_EQ(market["exchange"], "blofin");
    EXPECT_EQ(market["tradingType"], "futures");
  }
  EXPECT_EQ(refusal("vexlo_v1_chart_select", {{"symbol", "BTC-USDT"}, {"bar", "1H"}}), "Wait for the pending chart update");
  const Json read = call("vexlo_v1_chart_read", Json::object());
  EXPECT_EQ(read["selection"]["id"], selected["effectId"]);
  EXPECT_EQ(read["selection"]["status"], "pending");
  EXPECT_EQ(call("vexlo_v1_scripts_list", Json::object())["ownerSelectedDraft"], "d");

  // Assigning a new context replaces the whole object, so the earlier draft is gone.
  record(opened).chart_context = Json{{"target", EXECUTION_TARGET}, {"candles", execution_candles(3)}, {"timeframeMs", EXECUTION_MINUTE}};
  const Json owned = call("vexlo_v1_chart_read", Json::object());
  EXPECT_EQ(owned["ownerSelectedContext"]["candleCount"], 3);
  // The snapshot id is the digest of candles and timeframe alone; the chart target does not enter
  // it.
  EXPECT_EQ(owned["ownerSelectedContext"]["snapshotId"], digest(Json{{"candles", execution_candles(3)}, {"timeframeMs", EXECUTION_MINUTE}}));
  EXPECT_EQ(owned["dataQuality"]["availableCandles"], 3);
}

TEST_F(ExecutionTest, CancellingAFinishedJobChangesNothingAndAQueuedOneIsCancelling) {
  std::atomic<bool> release{false};
  // The body ignores its cancel signal and ends only on release, so the job is certain to be
  // unfinished when the cancel arrives. It refers to a local flag while the service lives on in
  // the fixture, so both jobs are waited for before the test returns.
  reopen({.body = [&release](const Json&, const CancelSignal&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::object();
  }});
  const Json request{{"exchange", "blofin"}, {"symbol", "BTC-USDT"}, {"market", "futures"}, {"bar", "1m"},
                     {"start", 0},           {"end", 60000}};
  const std::string queued = call("vexlo_v1_context_acquire", request)["jobId"];
  // The answer is "cancelling" because the body is still running. The job later ends as cancelled
  // although its body returned normally.
  EXPECT_EQ(call("vexlo_v1_job_cancel", {{"jobId", queued}})["status"], "cancelling");
  release.store(true);
  EXPECT_EQ(wait_job(queued)["status"], "cancelled");
  // The flag stays set, so this second job finishes without waiting.
  const std::string done = call("vexlo_v1_context_acquire", request)["jobId"];
  EXPECT_EQ(wait_job(done)["status"], "complete");
  const std::size_t audits = audit_count("job.cancel");
  // A finished job keeps its status, and the unchanged audit count shows that the request was not
  // recorded as a cancel.
  EXPECT_EQ(call("vexlo_v1_job_cancel", {{"jobId", done}}), (Json{{"jobId", done}, {"status", "complete"}}));
  EXPECT_EQ(audit_count("job.cancel"), audits);
  EXPECT_EQ(refusal("vexlo_v1_job_get", {{"jobId", std::string(32, 'f')}}), "Job unavailable");
}

// The second revision only adds a trailing remark to the code. Comparability depends on candles
// and settings, so a different source revision does not prevent it.
TEST_F(ExecutionTest, TwoRevisionsOnTheSameCandlesAndSettingsAreComparable) {
  const Json script = create();
  const Json second = call("vexlo_v1_script_edit", {{"scriptId", script["scriptId"]},
                                                    {"expectedRevision", 1},
                                                    {"name", "s"},
                                                    {"code", std::string(CODE) + "// note\n"}});
  std::vector<std::string> ids;
  for (std::int64_t revision : {1, 2}) {
    const Json receipt = call("vexlo_v1_backtest_start",
                              {{"scriptId", script["scriptId"]}, {"revision", revision}, {"candles", execution_candles(120)},
                               {"timeframeMs", EXECUTION_MINUTE}});
    ids.push_back(receipt["jobId"]);
  }
  for (const std::string& id : ids) ASSERT_EQ(wait_job(id)["status"], "complete") << wait_job(id).dump();
  const Json compared = call("vexlo_v1_results_compare", {{"jobIds", ids}});
  EXPECT_EQ(compared["comparable"], true);
  EXPECT_EQ(compared["runs"][1]["source"]["revision"], 2);
  EXPECT_EQ(compared["note"], "Compare identical data and settings; source revisions may differ.");
  // Another commission changes the settings. The comparison is still answered, but marked as not
  // comparable.
  const Json other = call("vexlo_v1_backtest_start", {{"scriptId", script["scriptId"]}, {"revision", 1},
                                                      {"candles", execution_candles(120)}, {"timeframeMs", EXECUTION_MINUTE},
                                                      {"commissionPct", 0.2}});
  wait_job(other["jobId"]);
  EXPECT_EQ(call("vexlo_v1_results_compare", {{"jobIds", {ids[0], other["jobId"]}}})["comparable"], false);
  // A compile job is not a backtest, so here the comparison is refused outright instead of
  // answered with false.
  const Json compile = call("vexlo_v1_compile", {{"scriptId", script["scriptId"]}, {"revision", 1}});
  wait_job(compile["jobId"]);
  EXPECT_EQ(refusal("vexlo_v1_results_compare", {{"jobIds", {ids[0], compile["jobId"]}}}),
            "Comparison requires completed backtests");
}

// The id is well formed but belongs to no acquisition of this workspace. The empty job table shows
// that the refusal comes before a job is created.
TEST_F(ExecutionTest, ContextReferencesMustBeOwnedByTheWorkspace) {
  const Json script = create();
  EXPECT_EQ(refusal("vexlo_v1_backtest_start", {{"scriptId", script["scriptId"]}, {"revision", 1},
                                                {"candles", execution_candles(20)}, {"timeframeMs", EXECUTION_MINUTE},
                                                {"streamContextRefs", {{"h1", std::string(64, 'a')}}}}),
            "Context snapshot requires a completed acquisition in this workspace; acquire it before plotting or "
            "backtesting.");
  std::lock_guard guard(service->lock());
  EXPECT_TRUE(service->jobs.empty());
}

// The fixture supplies no alert or research service, so these tools answer with a refusal the
// agent can read. The run lookup fails because the workspace has no completed run with that id.
TEST_F(ExecutionTest, ForwardedServicesRefuseWhenAbsent) {
  EXPECT_EQ(refusal("vexlo_v1_alerts", {{"action", "capabilities"}}), "Alert services are unavailable in this host.");
  EXPECT_EQ(refusal("vexlo_v1_research", {{"action", "list"}}), "Research services are unavailable in this host.");
  EXPECT_EQ(refusal("vexlo_v1_run_inspect", {{"jobId", std::string(32, 'a')}}),
            "Completed run is unavailable in this owner workspace");
}

}  // namespace
}  // namespace vexlo::agent::testing

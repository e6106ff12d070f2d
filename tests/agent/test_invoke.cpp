/*
 * Tests how a tool call is admitted, completed from the session's chart context, and then either
 * run or held for the owner. An executor that records its calls stands in for the tools, so a test
 * can see whether a call ran and with which arguments. A held call is stored as a permission
 * record, and approve later runs it from there. Backtest arguments are read from that record,
 * because backtest_start asks in a session without workspace access. The session record is shared
 * state: tests set its chart context, call count or access flag before the call that depends on
 * them.
 */
#include <string>

#include "agent/tools/argument_models.h"
#include "foundation/request_model.h"
#include "service_fixture.h"

namespace vexlo::agent::testing {
namespace {

using foundation::RequestValidationError;

// The 32 hex characters fit both a script id and a job id, so the tests use it for either.
constexpr const char* SCRIPT = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t MINUTE = 60000;

// An empty string means that the body did not throw, so comparing with a message also proves the
// refusal. Other exception types pass through, which keeps validation errors apart from action
// errors.
template <typename Body>
std::string action_error(Body body) {
  try {
    body();
  } catch (const ActionError& e) {
    return e.what();
  }
  return "";
}

// Each number is an opening time in whole minutes. Leaving one out makes a gap: {1, 2, 3, 5, 6}
// lacks the candle of minute 4. Prices are the same throughout, because these tests only look at
// times.
Json candles_at(std::initializer_list<std::int64_t> minutes) {
  Json out = Json::array();
  for (const std::int64_t m : minutes) {
    out.push_back({{"time", m * MINUTE}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}, {"volume", 3.0}});
  }
  return out;
}

// Entries in more are laid over the base. Without any, the call has no candles and no snapshot,
// which is itself a refusal case.
Json backtest_args(Json more = Json::object()) {
  Json args = {{"scriptId", SCRIPT}, {"revision", 1}};
  for (auto it = more.begin(); it != more.end(); ++it) args[it.key()] = it.value();
  return args;
}

class InvokeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    receipt = open();
  }
  Json call(const std::string& tool, const Json& args) { return service->invoke(sid(receipt), cap(receipt), tool, args); }
  // Gives the service's own record, not a copy, so changes made by a later approve or expiry are
  // visible in it. A swept record can no longer be found.
  Permission& permission(const Json& answer) {
    Permission* p = service->find_permission(answer.at("requestId"));
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // The arguments a backtest call would run with, from its permission record.
  Json admitted_backtest(const Json& args) {
    const Json answer = call("vexlo_v1_backtest_start", args);
    EXPECT_EQ(answer["status"], "permission_required");
    return permission(answer).arguments;
  }
  // Replaces the whole chart context, so a draft, strategy or target from an earlier call does not
  // linger.
  void set_context(Json candles, Json more = Json::object()) {
    Json context = {{"candles", std::move(candles)}, {"timeframeMs", MINUTE}};
    for (auto it = more.begin(); it != more.end(); ++it) context[it.key()] = it.value();
    record(receipt).chart_context = context;
  }
  // Computes the id from the current context, so call it after set_context. It covers candles and
  // timeframe only; changing the draft, target or market selection leaves it valid.
  std::string snapshot_id() {
    const Json& context = record(receipt).chart_context;
    return digest(Json{{"candles", context["candles"]}, {"timeframeMs", context["timeframeMs"]}});
  }
  Json receipt;
};

TEST_F(InvokeTest, ReadOnlyToolsRunAndApprovalToolsAsk) {
  EXPECT_EQ(call("vexlo_v1_scripts_list", Json::object())["ran"], "vexlo_v1_scripts_list");
  EXPECT_EQ(call("vexlo_v1_job_cancel", Json{{"jobId", SCRIPT}})["ran"], "vexlo_v1_job_cancel");
  const Json asked = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}});
  EXPECT_EQ(asked["status"], "permission_required");
  EXPECT_EQ(asked["requestId"].get<std::string>().size(), 32u);
  // Two calls ran and the third was only stored; all three were audited as requested.
  EXPECT_EQ(executor->calls.size(), 2u);
  // The null pineSource is dropped before the record is stored.
  EXPECT_EQ(permission(asked).arguments, Json({{"name", "n"}, {"code", "x"}}));
  EXPECT_EQ(audit_count("tool.requested"), 3u);
  EXPECT_EQ(audit_count("permission.requested"), 1u);
  EXPECT_EQ(action_error([&] { call("vexlo_v1_nothing", Json::object()); }), "Unknown versioned tool");
  EXPECT_EQ(action_error([&] { service->invoke(sid(receipt), "wrong", "vexlo_v1_scripts_list", Json::object()); }),
            "Session access denied");
}

TEST_F(InvokeTest, OperationIdentitiesOfTrackedAndOtherTools) {
  // Tracked, with no workflow attached: the identity is taken out and ignored.
  const Json asked = call("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", "op-1"}});
  // The executor gets only the tool's own fields; the operation identity does not reach it.
  EXPECT_EQ(executor->calls.back().arguments, Json({{"scriptId", SCRIPT}, {"revision", 1}}));
  EXPECT_EQ(asked["ran"], "vexlo_v1_compile");
  // A leading hyphen and a value that is not a string give the same refusal.
  EXPECT_EQ(action_error([&] { call("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", "-x"}}); }),
            "Invalid workflow operation identity");
  EXPECT_EQ(action_error([&] { call("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", 5}}); }),
            "Invalid workflow operation identity");
  // job_get is not tracked, so operationId is not taken out beforehand and its argument model
  // rejects the unknown field.
  EXPECT_THROW(call("vexlo_v1_job_get", Json{{"jobId", SCRIPT}, {"operationId", "op-1"}}), RequestValidationError);
  // The alert and research tools keep theirs as a field of their own models.
  const std::string alert = "123e4567-e89b-42d3-a456-426614174000";
  const Json paused = call("vexlo_v1_alerts", Json{{"action", "pause"}, {"id", alert}, {"operationId", alert},
                                                   {"expectedRevision", 2}});
  EXPECT_EQ(permission(paused).arguments["operationId"], alert);
  EXPECT_THROW(call("vexlo_v1_alerts", Json{{"action", "pause"}, {"id", alert}}), RequestValidationError);
  EXPECT_EQ(call("vexlo_v1_research", Json{{"action", "list"}})["status"], "permission_required");
  // The workflow tool keeps its own operationId.
  call("vexlo_v1_workflow", Json{{"action", "begin"}, {"operationId", "op-2"}, {"goal", "g"}});
  EXPECT_EQ(executor->calls.back().arguments["operationId"], "op-2");
}

// The executor notes which step is set on the session while it runs. Afterwards the reference must
// be cleared, or the next unrelated call would run under the old step.
TEST_F(InvokeTest, AStepCallRunsWithItsWorkflowReferenceOnlyWhileItRuns) {
  call("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", "op-9"}});
  EXPECT_EQ(executor->calls.back().dispatched, "op-9");
  EXPECT_FALSE(record(receipt).workflow_dispatch);
  const Json asked = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}, {"operationId", "op-10"}});
  // A held call keeps its step on the permission record, so approve can set it again when the call
  // finally runs.
  EXPECT_EQ(permission(asked).workflow_step->operation_id, "op-10");
  service->approve(sid(receipt), "owner", asked["requestId"], true);
  EXPECT_EQ(executor->calls.back().dispatched, "op-10");
  EXPECT_FALSE(record(receipt).workflow_dispatch);
  // A failing call reports its step failed and still clears the reference.
  EXPECT_THROW(call("vexlo_v1_backtest_start", backtest_args({{"operationId", "op-11"}})), ActionError);
  // This backtest has no candles and fails before the executor is reached, yet the workflow still
  // learns the reason.
  EXPECT_EQ(workflows->failures.back(),
            std::make_pair(std::string("op-11"), std::string("A real completed candle snapshot is required")));
  EXPECT_FALSE(record(receipt).workflow_dispatch);
}

TEST_F(InvokeTest, TheTenThousandthCallRunsAndTheNextIsRefused) {
  // The count starts one below the limit, so the next call is number 10000 and runs. Refused calls
  // are counted too: two more bring it to 10002, while the executor saw just one.
  record(receipt).calls = 9999;
  EXPECT_NO_THROW(call("vexlo_v1_scripts_list", Json::object()));
  EXPECT_EQ(action_error([&] { call("vexlo_v1_scripts_list", Json::object()); }), "Session action budget exhausted");
  EXPECT_EQ(action_error([&] { call("vexlo_v1_scripts_list", Json::object()); }), "Session action budget exhausted");
  EXPECT_EQ(record(receipt).calls, 10002);
  EXPECT_EQ(executor->calls.size(), 1u);
}

TEST_F(InvokeTest, ArgumentsOfExactlyTwoMebibytesPass) {
  Json args = backtest_args({{"candles", Json::array({{{"p", ""}}, {{"p", ""}}})}});
  // The size with both strings empty is the base, and each plain letter adds one byte. The
  // remainder is split so that an odd number also adds up: 7 becomes 3 and 4.
  const std::size_t base = encoded(args).size();
  const std::size_t fill = MAX_ACTION_BYTES - base;
  args["candles"][0]["p"] = std::string(fill / 2, 'x');
  args["candles"][1]["p"] = std::string(fill - fill / 2, 'y');
  ASSERT_EQ(encoded(args).size(), MAX_ACTION_BYTES);
  EXPECT_EQ(call("vexlo_v1_backtest_start", args)["status"], "permission_required");
  // One more byte crosses the limit, so the limit itself is still allowed.
  args["candles"][1]["p"] = args["candles"][1]["p"].get<std::string>() + "y";
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", args); }), "Action exceeds 2 MiB");
}

TEST_F(InvokeTest, ANonFiniteArgumentFailsAtTheSizeCheckWithThePlainError) {
  const Json nan_args = Json{{"jobId", std::nan("")}};
  // The tool name is looked up before the arguments are encoded, so an unknown tool is reported
  // even with a NaN.
  EXPECT_EQ(action_error([&] { call("vexlo_v1_nothing", nan_args); }), "Unknown versioned tool");
  try {
    call("vexlo_v1_job_get", nan_args);
    FAIL();
  } catch (const ActionError&) {
    FAIL() << "an action error";
  } catch (const InvalidInputError& e) {
    // The cast rules out a RequestValidationError, which shows that the failure comes from
    // encoding for the size check and not from the argument model.
    EXPECT_EQ(dynamic_cast<const RequestValidationError*>(&e), nullptr);
  }
  // A call that fails this early costs nothing from the session's budget.
  EXPECT_EQ(record(receipt).calls, 0);
}

TEST_F(InvokeTest, ApprovalRunsOnceAndNeverWithTheCapability) {
  const Json asked = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}});
  const std::string id = asked["requestId"];
  // The agent holds the capability, so accepting it here would let the agent approve its own
  // request.
  EXPECT_EQ(action_error([&] { service->approve(sid(receipt), cap(receipt), id, true); }), "Session access denied");
  const Json first = service->approve(sid(receipt), "owner", id, true);
  EXPECT_EQ(first["status"], "approved");
  EXPECT_EQ(first["result"]["ran"], "vexlo_v1_script_create");
  EXPECT_EQ(first["sessionId"], sid(receipt));
  EXPECT_FALSE(first.contains("expires"));
  // The decision is final. A later call, even with the opposite answer, returns the first result
  // and runs nothing.
  const Json second = service->approve(sid(receipt), "owner", id, false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(executor->calls.size(), 1u);
  EXPECT_EQ(audit_count("permission.approved"), 1u);
  // The view meant for the agent leaves the stored arguments out.
  EXPECT_FALSE(permission(asked).agent_view().contains("arguments"));
  EXPECT_EQ(action_error([&] { service->approve(sid(receipt), "owner", "0000", true); }), "Permission unavailable");
  const Json other = open();
  // A permission can be decided only through the session that asked for it.
  EXPECT_EQ(action_error([&] { service->approve(sid(other), "owner", id, true); }), "Permission unavailable");
}

// The decision itself succeeded, so approve returns normally and puts the failure into the record.
// The workflow step is reported failed with the same text.
TEST_F(InvokeTest, AFailedApprovedCallIsStoredNotRaised) {
  executor->fail = true;
  const Json asked = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}, {"operationId", "op-7"}});
  const Json decided = service->approve(sid(receipt), "owner", asked["requestId"], true);
  EXPECT_EQ(decided["status"], "failed");
  EXPECT_EQ(decided["error"], "Execution failed");
  EXPECT_EQ(decided["workflowStep"], Json::array({"wf", "op-7"}));
  ASSERT_EQ(workflows->failures.size(), 1u);
  EXPECT_EQ(workflows->failures[0], std::make_pair(std::string("op-7"), std::string("Execution failed")));
}

TEST_F(InvokeTest, DecisionsAfterTheDeadlineOrOnAnExpiredSession) {
  const Json asked = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}, {"operationId", "op-1"}});
  const Json denied = call("vexlo_v1_script_create", Json{{"name", "m"}, {"code", "x"}, {"operationId", "op-2"}});
  // Declining cancels the workflow step instead of failing it, so the two outcomes stay distinct
  // for the workflow.
  service->approve(sid(receipt), "owner", denied["requestId"], false);
  ASSERT_EQ(workflows->cancellations.size(), 1u);
  EXPECT_EQ(workflows->cancellations[0].second, "Owner declined this operation.");
  // After 301 seconds the deadline has passed. The first late approval throws and marks the record
  // expired; asking again returns that stored outcome without an error.
  clock->now += 301;
  EXPECT_EQ(action_error([&] { service->approve(sid(receipt), "owner", asked["requestId"], true); }),
            "Permission expired; request again");
  EXPECT_EQ(permission(asked).status, "expired");
  EXPECT_EQ(workflows->failures.back(), std::make_pair(std::string("op-1"), std::string("Permission expired; request again.")));
  EXPECT_EQ(service->approve(sid(receipt), "owner", asked["requestId"], true)["status"], "expired");
  EXPECT_TRUE(executor->calls.empty());

  const Json fresh = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "y"}});
  // Now the session itself has run out. That is checked before the permission is looked at, so the
  // record stays pending.
  clock->now += 3600;
  EXPECT_EQ(action_error([&] { service->approve(sid(receipt), "owner", fresh["requestId"], true); }),
            "Session expired or unavailable");
  EXPECT_EQ(permission(fresh).status, "pending");
}

// The first request is 200 seconds older than the other 127. Together they fill the limit of 128,
// so one more is refused while none has expired.
TEST_F(InvokeTest, OneHundredTwentyEightPendingAndTheSweep) {
  const Json first = call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "0"}, {"operationId", "old"}});
  clock->now += 200;
  for (int i = 1; i < 128; ++i) call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", std::to_string(i)}});
  EXPECT_EQ(action_error([&] { call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}}); }),
            "Too many pending permissions; resolve an existing request before asking again");
  clock->now += 101;  // only the first is past its deadline
  // At 301 seconds only the first has expired. Asking again sweeps it out and stores the new one,
  // so 127 plus 1 is 128 again.
  EXPECT_EQ(call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}})["status"], "permission_required");
  EXPECT_EQ(service->find_permission(first["requestId"]), nullptr);
  EXPECT_EQ(service->pending.size(), 128u);
  // The refused call failed its step before; the sweep failed the old one's.
  EXPECT_EQ(workflows->failures.back(), std::make_pair(std::string("old"), std::string("Permission expired; request again.")));
}

// Trust alone still leads to a permission request. The call runs directly only when the session
// has workspace access as well.
TEST_F(InvokeTest, ATrustedWorkspaceRunsOnlyWithTheSessionsWorkspaceAccess) {
  EXPECT_TRUE(service->set_workspace_trust(sid(receipt), "owner", true));
  EXPECT_EQ(call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}})["status"], "permission_required");
  record(receipt).workspace_access = true;
  EXPECT_EQ(call("vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}})["ran"], "vexlo_v1_script_create");
  EXPECT_EQ(audit_count("tool.workspace_authorized"), 1u);
  // The grant belongs to the workspace and outlives the session and a restart.
  service.reset();
  open_service();
  const Json later = open();
  record(later).workspace_access = true;
  EXPECT_EQ(service->invoke(sid(later), cap(later), "vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}})["ran"],
            "vexlo_v1_script_create");
  // The return value is the new state of the grant, so false here means that it was withdrawn. The
  // very next call has to ask again.
  EXPECT_FALSE(service->set_workspace_trust(sid(later), "owner", false));
  EXPECT_EQ(service->invoke(sid(later), cap(later), "vexlo_v1_script_create", Json{{"name", "n"}, {"code", "x"}})["status"],
            "permission_required");
  // The agent's capability cannot grant trust, just as it cannot approve.
  EXPECT_EQ(action_error([&] { service->set_workspace_trust(sid(later), cap(later), true); }), "Session access denied");
}

TEST_F(InvokeTest, VisibleSettingsAreInheritedOnlyForAnIdenticalDraft) {
  // The stored source of this revision is what the visible draft is compared with, so the two
  // texts must match exactly.
  insert_revision(record(receipt).workspace, SCRIPT, 1, "strategy code");
  const Json strategy = {{"initialCapital", 5000}, {"longTpPct", 3}, {"shortSlPct", 4}, {"slPct", 2},
                         {"inputs", {{"len", 14}}}, {"sizeType", "percent_equity"}};
  set_context(candles_at({1, 2, 3}), {{"draft", "strategy code"}, {"strategy", strategy}});
  // The call's candles differ from those on the chart, and the settings are still inherited: only
  // the draft has to match. The call's own tpPct also keeps the inherited longTpPct out, while
  // slPct and shortSlPct, which it did not touch, both come over.
  Json args = admitted_backtest(backtest_args({{"candles", candles_at({1, 2})}, {"tpPct", 1}}));
  EXPECT_EQ(args["initialCapital"], 5000.0);
  EXPECT_EQ(args["inputs"], Json({{"len", 14}}));
  EXPECT_EQ(args["tpPct"], 1.0);
  EXPECT_EQ(args["slPct"], 2.0);
  EXPECT_FALSE(args.contains("longTpPct"));  // beside tpPct
  EXPECT_EQ(args["shortSlPct"], 4.0);  // the call itself gave no slPct
  EXPECT_FALSE(args.contains("sizeType"));   // equal to its default
  // A draft that differs by one character inherits nothing.
  record(receipt).chart_context["draft"] = "strategy code ";
  args = admitted_backtest(backtest_args({{"candles", candles_at({1, 2})}, {"tpPct", 1}}));
  // Without inheritance the tool's default capital and empty inputs are stored, and the optional
  // stop is absent.
  EXPECT_EQ(args["initialCapital"], 10000.0);
  EXPECT_EQ(args["inputs"], Json::object());
  EXPECT_FALSE(args.contains("slPct"));
  // A chart update inherits only the inputs.
  record(receipt).chart_context["draft"] = "strategy code";
  const Json chart = call("vexlo_v1_chart_upsert", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"target", "t"},
                                                         {"expectedChartRevision", 0}});
  EXPECT_EQ(permission(chart).arguments,
            Json({{"scriptId", SCRIPT}, {"revision", 1}, {"target", "t"}, {"expectedChartRevision", 0},
                  {"inputs", {{"len", 14}}}}));
}

// A snapshot id and explicit candles exclude each other, an id must match the current chart
// context, and a range needs an id to select from. With neither candles nor id there is nothing to
// test on.
TEST_F(InvokeTest, SnapshotRulesOfTheBacktest) {
  set_context(candles_at({1, 2, 3, 4}));
  const std::string id = snapshot_id();
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"snapshotId", id}, {"candles", candles_at({1, 2})}})); }),
            "Unknown or conflicting market snapshot");
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"snapshotId", std::string(64, 'a')}})); }),
            "Unknown or conflicting market snapshot");
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"candles", candles_at({1, 2})}, {"range", {{"lastCandles", 2}}}})); }),
            "A range requires an owner-selected snapshotId");
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args()); }),
            "A real completed candle snapshot is required");
  const Json args = admitted_backtest(backtest_args({{"snapshotId", id}, {"range", {{"lastCandles", 3}}}}));
  // The last three of the candles 1 to 4 are 2, 3 and 4. The id is kept under sourceSnapshotId,
  // because the candles passed on are no longer the whole snapshot.
  EXPECT_EQ(args["candles"], candles_at({2, 3, 4}));
  EXPECT_EQ(args["sourceSnapshotId"], id);
  EXPECT_EQ(args["timeframeMs"], MINUTE);
  EXPECT_FALSE(args.contains("snapshotId"));
  // A range that was asked for and fully met is not a shortening, so there is nothing to disclose.
  EXPECT_FALSE(args.contains("rangeSelection"));
  EXPECT_FALSE(args.contains("streamContextRefs"));
  // Fields that the caller left out of the range appear with their defaults, a false and two
  // nulls.
  EXPECT_EQ(args["range"], Json({{"continuous", false}, {"lastCandles", 3}, {"startTime", nullptr}, {"endTime", nullptr}}));
}

TEST_F(InvokeTest, AShortenedSnapshotDisclosesItsRangeSelection) {
  // The missing minute 4 splits the snapshot into the runs 1 to 3 and 5 to 6. The run of three is
  // tested.
  set_context(candles_at({1, 2, 3, 5, 6}));
  const Json args = admitted_backtest(backtest_args({{"snapshotId", snapshot_id()}}));
  EXPECT_EQ(args["candles"], candles_at({1, 2, 3}));
  const Json& selection = args["rangeSelection"];
  EXPECT_EQ(selection["availableCandles"], 5);
  EXPECT_EQ(selection["missingIntervals"], 1);
  EXPECT_EQ(selection["continuousRangeCount"], 2);
  EXPECT_EQ(selection["requestedFirstTime"], MINUTE);
  EXPECT_EQ(selection["requestedLastTime"], 6 * MINUTE);
  EXPECT_EQ(selection["testedFirstTime"], MINUTE);
  EXPECT_EQ(selection["testedLastTime"], 3 * MINUTE);
  EXPECT_EQ(selection["testedCandles"], 3);
  // Counts the slots from minute 1 to minute 6 inclusive, so the gap is part of it: 5 available
  // plus 1 missing.
  EXPECT_EQ(selection["requestedCandles"], 6);
  EXPECT_EQ(selection["shortened"], true);
  EXPECT_EQ(selection["reason"], "Invalid or missing exchange candles excluded; tested one continuous range.");
}

TEST_F(InvokeTest, APartialChartHistoryReportsItsRequestedRange) {
  // The three candles have no gap, but the chart had asked for ten from minute 1 to minute 10. The
  // result must be measured against that request, so it counts as shortened.
  set_context(candles_at({4, 5, 6}), {{"historyCoverage", {{"partial", true},
                                                           {"requestedCandles", 10},
                                                           {"requestedStartTime", MINUTE},
                                                           {"requestedEndTime", 10 * MINUTE}}}});
  const Json args = admitted_backtest(backtest_args({{"snapshotId", snapshot_id()}}));
  EXPECT_EQ(args["candles"].size(), 3u);
  const Json& selection = args["rangeSelection"];
  EXPECT_EQ(selection["requestedCandles"], 10);
  EXPECT_EQ(selection["shortened"], true);
  EXPECT_EQ(selection["requestedFirstTime"], MINUTE);
  EXPECT_EQ(selection["requestedLastTime"], 10 * MINUTE);
  EXPECT_EQ(selection["testedFirstTime"], 4 * MINUTE);
}

TEST_F(InvokeTest, AFailedDownloadFallsBackToTheChartsOwnHistoryInItsWindow) {
  // The target names the same exchange, symbol, bar and trading type as the selected market. That
  // match is what permits the fallback to the chart's own candles.
  const Json target = Json::array({"main", 0, "bybit", "BTC-USDT", "1m", "futures"});
  set_context(candles_at({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {{"target", write_json(target)}});
  const Json market = {{"exchange", "bybit"}, {"symbol", "BTC-USDT"}, {"bar", "1m"}, {"tradingType", "futures"},
                       {"candleCount", 4}, {"endTime", 8 * MINUTE}};
  // Four candles ending at minute 8 make a window from 5 to 8, since 8 minus 3 is 5.
  service->effects["sel"] = effect_of("sel", sid(receipt), "market", "pending", Json{{"market", market}});
  record(receipt).market_selection = "sel";
  const std::string id = snapshot_id();
  const char* not_applied =
      "Requested market selection has not been applied. Load and confirm the requested chart before backtesting.";
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"snapshotId", id}})); }), not_applied);
  // Only a failed selection opens the fallback, and only for the chart's snapshot; candles given
  // in the call are still refused.
  service->effects["sel"].status = "failed";
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"candles", candles_at({1, 2})}})); }),
            not_applied);
  const Json args = admitted_backtest(backtest_args({{"snapshotId", id}}));
  EXPECT_EQ(args["candles"], candles_at({5, 6, 7, 8}));
  EXPECT_EQ(args["downloadFallback"], true);
  EXPECT_EQ(args["range"], Json({{"startTime", 5 * MINUTE}, {"endTime", 8 * MINUTE}, {"continuous", true}}));
  EXPECT_EQ(args["rangeSelection"]["requestedFirstTime"], 5 * MINUTE);
  EXPECT_EQ(args["rangeSelection"]["requestedLastTime"], 8 * MINUTE);
  EXPECT_EQ(args["rangeSelection"]["requestedCandles"], 4);
  // The chart holds the complete window, so all four requested candles are tested and nothing was
  // cut.
  EXPECT_EQ(args["rangeSelection"]["shortened"], false);
  // Another market on the chart, or no usable candles in the window, refuses.
  service->effects["sel"].record["market"]["symbol"] = "ETH-USDT";
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"snapshotId", id}})); }), not_applied);
  service->effects["sel"].record["market"]["symbol"] = "BTC-USDT";
  // The window now runs from minute 97 to 100, while the chart ends at minute 10.
  service->effects["sel"].record["market"]["endTime"] = 100 * MINUTE;
  EXPECT_EQ(action_error([&] { call("vexlo_v1_backtest_start", backtest_args({{"snapshotId", id}})); }),
            "The failed download has no usable current-chart history within its requested window");
  // An applied selection takes the normal path: the window is not consulted, although it still
  // lies outside the chart.
  service->effects["sel"].status = "applied";
  EXPECT_FALSE(admitted_backtest(backtest_args({{"snapshotId", id}})).contains("downloadFallback"));
}

TEST_F(InvokeTest, TheChartPolicyRefusesOutsideItsContinuation) {
  // The policy returns true for what it allows. Here it turns away one tool, so the second call
  // shows that the others still pass.
  record(receipt).action_policy = [](std::string_view tool, const Json&) { return tool != "vexlo_v1_compile"; };
  EXPECT_EQ(action_error([&] { call("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}}); }),
            "Action outside this approved continuation");
  EXPECT_NO_THROW(call("vexlo_v1_scripts_list", Json::object()));
}

TEST_F(InvokeTest, AReplayedStepAnswersWithoutRunningOrCharging) {
  class Replaying : public WorkflowGate {
   public:
    // Answers each reservation as a replay, whatever the tool or arguments, so a call that reached
    // the executor would be noticed at once.
    Reservation reserve(const std::string&, const std::string&, const Json&) override {
      Reservation r;
      r.kind = Reservation::Kind::Replay;
      r.answer = Json{{"replayed", true}};
      return r;
    }
  };
  // The gate is handed over at construction, so the service has to be rebuilt. The old one goes
  // first because both use the same database, and the fixture's earlier receipt is not used again.
  service.reset();
  auto gate = std::make_shared<Replaying>();
  service = std::make_unique<ActionService>(database_path().parent_path(), ServiceOptions{clock, executor, gate});
  const Json r = open();
  EXPECT_EQ(service->invoke(sid(r), cap(r), "vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}}),
            Json({{"replayed", true}}));
  // A replay only repeats a stored answer, so it costs nothing from the session's budget.
  EXPECT_EQ(service->sessions.at(sid(r)).calls, 0);
  EXPECT_TRUE(executor->calls.empty());
}

// The sessionless admission that invoke begins with (and the tool facade's fuzz
// target calls): each refusal as invoke gives it, and what passes on.
TEST(AdmitArguments, RefusalsAndTheArgumentsPassedOn) {
  EXPECT_EQ(action_error([] { admit_arguments("vexlo_v1_nothing", Json::object()); }), "Unknown versioned tool");
  // The value alone fills the limit and the JSON around it goes beyond. It would also be too long
  // for a job id, so this message shows that the size is checked before the model.
  EXPECT_EQ(action_error([] { admit_arguments("vexlo_v1_job_get", Json{{"jobId", std::string(MAX_ACTION_BYTES, 'a')}}); }),
            "Action exceeds 2 MiB");
  EXPECT_EQ(action_error([] {
              admit_arguments("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", "-x"}});
            }),
            "Invalid workflow operation identity");
  // The tool is known and the size is fine, so these two reach the argument model: one id has the
  // wrong form, and the other case is not an object at all.
  EXPECT_THROW(admit_arguments("vexlo_v1_job_get", Json{{"jobId", "short"}}), RequestValidationError);
  EXPECT_THROW(admit_arguments("vexlo_v1_job_get", Json::array()), RequestValidationError);
  // A tracked tool's identity is taken out; the rest passes as given.
  EXPECT_EQ(admit_arguments("vexlo_v1_compile", Json{{"scriptId", SCRIPT}, {"revision", 1}, {"operationId", "op-1"}}),
            Json({{"scriptId", SCRIPT}, {"revision", 1}}));
  // An untracked tool has no identity to remove, so its arguments come back unchanged.
  EXPECT_EQ(admit_arguments("vexlo_v1_job_get", Json{{"jobId", SCRIPT}}), Json({{"jobId", SCRIPT}}));
}

}  // namespace
}  // namespace vexlo::agent::testing

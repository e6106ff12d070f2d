// App actions through the invocation gate of a trusted workspace (the tool
// models validate every call) and their acknowledgement with a captured
// web-view state, over a real agent database.
#include <string>
#include <vector>

#include "agent/execution.h"
#include "agent/state/agent_ui.h"
#include "agent/state/state.h"
#include "service_fixture.h"

namespace vexlo::agent::testing {
namespace {

// Serves as both the candle spacing and the `timeframeMs` of every context built here, so the
// candles always agree with the timeframe they are sent with.
constexpr std::int64_t MINUTE = 60000;
// A target is a JSON array kept as text: the workspace comes first and the pane second, so this is
// pane 1 of "chart-ws". Each of the three targets below differs from it in one element only (pane,
// symbol or workspace), so a refusal can be tied to that element.
constexpr const char* TARGET = R"(["chart-ws",1,"bybit","ETHUSDT","1m","spot"])";
constexpr const char* OTHER_PANE = R"(["chart-ws",0,"bybit","ETHUSDT","1m","spot"])";
constexpr const char* OTHER_CHART = R"(["chart-ws",1,"bybit","BTCUSDT","1m","spot"])";
constexpr const char* OTHER_WORKSPACE = R"(["other-ws",1,"bybit","ETHUSDT","1m","spot"])";
constexpr const char* SCRIPT = "0123456789abcdef0123456789abcdef";
// It has the 32-character length of a real action id, but no test stores an effect under it.
constexpr const char* NO_ACTION = "ffffffffffffffffffffffffffffffff";
// The same text is stored as revision 1 of SCRIPT and reported as the captured draft, so by
// default the editor holds exactly that revision.
constexpr const char* DRAFT = "script(name='x', kind=strategy, version=2)";

// The first time is a whole multiple of 60000, so all rows are minute-aligned: `candles(3)` gives
// 1699999980000, 1700000040000 and 1700000100000. No row has a "partial" member; a test that needs
// an unfinished candle adds it.
Json candles(int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    rows.push_back({{"time", std::int64_t{1699999980000} + i * MINUTE},
                    {"open", 10.0},
                    {"high", 11.0},
                    {"low", 9.0},
                    {"close", 10.5},
                    {"volume", 1.0}});
  }
  return rows;
}

// Replaces whole top-level members on a copy, so the caller's value stays as it was. Unlike the
// merge in `ui_state`, it does not descend into nested objects, and a null in `changes` is stored
// as a null member instead of removing one.
Json with(Json base, const Json& changes) {
  base.update(changes);
  return base;
}

// The chart context a view sends inside its captured state. When an acknowledgement that carries
// one is applied, the tests expect the session's `chart_context` to take on its target and
// candles.
Json snapshot(const char* target) {
  return Json{{"target", target}, {"candles", candles(3)}, {"timeframeMs", MINUTE}, {"draft", DRAFT},
              {"strategy", Json::object()}};
}

// Drives each action through its two halves: `call` and `act` go through the gate as the agent
// would, while `ack` plays the web view that reports the outcome. The `refusal` helpers turn an
// ActionError into its text, so a test can compare messages directly.
class AppActionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const std::filesystem::path root = database_path().parent_path();
    // The base's service is released before another is built on the same folder, so the two do not
    // hold it at the same time. Sessions must be opened after this point, because they belong to
    // the new service.
    service.reset();
    execution = std::make_shared<Execution>();
    service = std::make_unique<ActionService>(root, ServiceOptions{clock, execution, workflows});
    // The two objects need each other: the service takes `execution` in its options, and AgentJobs
    // takes the finished service. The jobs can therefore be attached only after the service
    // exists.
    execution->attach(std::make_shared<AgentJobs>(*service));
    opened = open();
    service->set_workspace_trust(sid(opened), "owner", true);
    record(opened).workspace_access = true;
    // This context has no "draft" member, so a draft found there later was put there by an
    // acknowledgement.
    record(opened).chart_context = Json{{"target", TARGET}, {"candles", candles(3)}, {"timeframeMs", MINUTE}};
    insert_revision(record(opened).workspace, SCRIPT, 1, DRAFT);
  }

  Json call(const std::string& tool, const Json& arguments = Json::object()) {
    return service->invoke(sid(opened), cap(opened), "vexlo_v1_" + tool, arguments);
  }
  // Runs the call for real, so an accepted one leaves its effects behind, and its pending action
  // blocks the next one. Only ActionError is turned into text; any other exception escapes and
  // fails the test.
  std::string refusal(const std::string& tool, const Json& arguments = Json::object()) {
    try {
      call(tool, arguments);
    } catch (const ActionError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  std::string act(const std::string& tool, const Json& arguments = Json::object()) {
    // A wrong status is recorded as a failure but does not stop the test. If the reply has no
    // "actionId", the empty id returned makes the later `effects.at` throw.
    const Json answer = call(tool, arguments);
    EXPECT_EQ(answer["status"], "awaiting_app") << answer.dump();
    EXPECT_EQ(answer["next"], "Poll app_action_get for UI confirmation.");
    return answer.value("actionId", "");
  }
  std::string ack(const std::string& id, const Json& state, bool success = true,
                  std::optional<std::string> error = std::nullopt) {
    // Hands over the stored effect itself, so the lookup by session and id is not exercised here;
    // the first test covers that with the overload taking an id. The result is the effect's final
    // status, "applied" or "failed".
    return ui::acknowledge(*service, sid(opened), service->effects.at(id), success, state, error);
  }
  std::string ack_refusal(const std::string& id, const Json& state) {
    try {
      // The returned status is dropped, so "(applied)" means only that nothing was thrown. The
      // call is not a dry run: a state that is accepted finishes the action.
      ack(id, state);
    } catch (const ActionError& e) {
      return e.what();
    }
    return "(applied)";
  }
  // Both accessors return references into the stored effect. Do not keep one across a call that
  // may evict or erase that effect.
  const Json& payload(const std::string& id) { return service->effects.at(id).record["payload"]; }
  const std::string& status(const std::string& id) { return service->effects.at(id).status; }

  // A captured state of the chart in TARGET; `extra` is merged over it.
  static Json ui_state(const Json& extra = Json::object()) {
    // The revisions 3 (chart), 7 (layout) and 11 (finder) differ on purpose-built lines, so a
    // payload that carries an expected revision shows which one it was taken from.
    Json state{{"target", TARGET},
               {"draft", DRAFT},
               {"chart",
                {{"revision", 3},
                 {"layout",
                  {{"revision", 7},
                   {"template", "1x1"},
                   {"templates", Json::array({{{"id", "1x1"}, {"panes", 1}}, {{"id", "2h"}, {"panes", 2}},
                                              {{"id", "4g"}, {"panes", 4}}})}}}}},
               {"strategy", {{"inputs", Json::object()}}},
               {"finder", {{"revision", 11}, {"preview", false}}}};
    // A merge patch descends into objects, replaces arrays whole and removes members given as
    // null. So `{"finder": {"preview": true}}` keeps revision 11, a new "drawings" list replaces
    // the old one, and an empty object leaves existing members in place.
    state.merge_patch(extra);
    return state;
  }
  // An applied read of `tool` with the captured state.
  std::string applied(const std::string& tool, const Json& state = ui_state(), const Json& arguments = Json::object()) {
    const std::string id = act(tool, arguments);
    EXPECT_EQ(ack(id, state), "applied");
    return id;
  }

  std::shared_ptr<Execution> execution;
  Json opened;
};

TEST_F(AppActionTest, AReadIsPolledUntilTheViewAcknowledgesIt) {
  const std::string id = act("app_read");
  Json got = call("app_action_get", {{"actionId", id}});
  // The whole reply is compared, so a pending action shows neither a state nor an error yet.
  EXPECT_EQ(got, (Json{{"id", id}, {"status", "pending"}, {"operation", "app_read"}}));
  EXPECT_EQ(effect_record(service->effects.at(id))["kind"], "app");
  EXPECT_EQ(effect_record(service->effects.at(id))["target"], TARGET);

  // Only the creating session acknowledges it.
  const Json other = open("owner", "elsewhere");
  // A foreign session with a real id and the right session with an unknown id get the same
  // message, so the reply does not tell the two apart.
  for (const auto& [session, effect] : {std::pair{sid(other), id}, std::pair{sid(opened), std::string(NO_ACTION)}}) {
    try {
      ui::acknowledge(*service, session, effect, true, ui_state(), Json());
      ADD_FAILURE() << "acknowledged";
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), "Chart action unavailable");
    }
  }
  EXPECT_EQ(ui::acknowledge(*service, sid(opened), id, true, ui_state({{"snapshot", nullptr}}), Json()), "applied");
  got = call("app_action_get", {{"actionId", id}});
  EXPECT_EQ(got["status"], "applied");
  EXPECT_FALSE(got["state"].contains("snapshot"));
  EXPECT_EQ(got["state"]["resultMode"], "current");  // the model's defaults are stored
  EXPECT_EQ(audit_count("app.applied"), 1u);
  EXPECT_EQ(record(opened).chart_context["draft"], DRAFT);
  // A second acknowledgement reports the final status and changes nothing.
  EXPECT_EQ(ack(id, Json(), false), "applied");
  EXPECT_EQ(audit_count("app.failed"), 0u);

  EXPECT_EQ(refusal("app_action_get", {{"actionId", NO_ACTION}}), "App action unavailable");
  const std::string chart(32, 'c');
  // This effect belongs to the same session and is finished, so its kind, "chart", is the only
  // thing that keeps `app_action_get` from returning it.
  service->effects.emplace(chart, effect_of(chart, sid(opened), "chart", "applied"));
  EXPECT_EQ(refusal("app_action_get", {{"actionId", chart}}), "App action unavailable");
}

TEST_F(AppActionTest, TheEffectAcknowledgementReachesAppActionsOnceInstalled) {
  const std::string id = act("panel_open", {{"panel", "data"}});
  // Goes through `ack_chart`, the acknowledgement shared with chart effects, instead of calling
  // `ui::acknowledge` directly.
  const auto acknowledge = [&](const Json& captured) {
    return ack_chart(*service, sid(opened), "owner", id, EffectAcknowledgement{true, Json(), captured, Json()});
  };
  const auto refused = [&](const Json& captured) -> std::string {
    try {
      acknowledge(captured);
    } catch (const ActionError& e) {
      return e.what();
    }
    return "(applied)";
  };
  // This has to come before `ui::install`, which lets `ack_chart` handle app actions on this
  // service. The refusal leaves the action pending, so the same id can still be applied below.
  EXPECT_EQ(refused(ui_state({{"panel", "data"}})), "App actions are unavailable in this host.");
  ui::install(*service);
  EXPECT_EQ(refused(ui_state({{"panel", "sweep"}})), "Research panel did not open");
  EXPECT_EQ(status(id), "pending");
  EXPECT_EQ(acknowledge(ui_state({{"panel", "data"}})), "applied");
  const Json seen = state(*service, sid(opened), "owner");
  ASSERT_EQ(seen["effects"].size(), 1u);
  EXPECT_EQ(seen["effects"][0]["state"]["panel"], "data");
  EXPECT_EQ(seen["effects"][0]["operation"], "panel_open");
  // This capture names no panel and would be refused for a pending action; once the action is
  // final, the state is no longer checked.
  EXPECT_EQ(acknowledge(ui_state()), "applied");  // a repeat reports the final status
  EXPECT_EQ(audit_count("app.applied"), 1u);
}

TEST_F(AppActionTest, OneWorkspaceHoldsOnePendingEffect) {
  const std::string workspace = record(opened).workspace;
  // A chart update on another target of the same workspace blocks every app action.
  service->effects.emplace("u", effect_of("u", "another-session", "chart", "pending",
                                          Json{{"workspace", workspace}, {"target", OTHER_CHART}}));
  EXPECT_EQ(refusal("app_read"), "Wait for the pending app or chart action");
  service->effects.at("u").status = "applied";
  const std::string first = act("app_read");
  EXPECT_EQ(refusal("panel_open", {{"panel", "oxle"}}), "Wait for the pending app or chart action");
  // The two are "u" and `first`: the refused `panel_open` left no record.
  EXPECT_EQ(service->effects.size(), 2u);

  // Another workspace is not held up.
  const Json other = open("owner", "elsewhere");
  // Trust, access and a chart context belong to the session, so the second one needs its own. It
  // uses the same TARGET text while `first` is still pending, which shows that the block follows
  // the session's workspace and not the target.
  service->set_workspace_trust(sid(other), "owner", true);
  service->sessions.at(sid(other)).workspace_access = true;
  service->sessions.at(sid(other)).chart_context = Json{{"target", TARGET}};
  EXPECT_EQ(service->invoke(sid(other), cap(other), "vexlo_v1_app_read", Json::object())["status"], "awaiting_app");

  // A failed action is finished too, so it frees the workspace for the next one.
  ack(first, Json(), false);
  EXPECT_EQ(act("app_read").size(), 32u);
  record(opened).chart_context = Json{{"draft", DRAFT}};
  EXPECT_EQ(refusal("app_read"), "App controls require a selected research chart");
}

TEST_F(AppActionTest, AFullTableEvictsOneFinishedAppActionButNeverTheNamedRead) {
  const std::string read = applied("app_read");  // the oldest record
  // Fills the table up to two free places. The finished panel action and the "market" record below
  // take those, so it is exactly full when the next action arrives.
  for (int i = 0; service->effects.size() < MAX_EFFECTS - 2; ++i) {
    const std::string id = "chart-" + std::to_string(i);
    service->effects.emplace(id, effect_of(id, sid(opened), "chart", "applied"));
  }
  const std::string finished = act("panel_open", {{"panel", "data"}});
  ack(finished, Json(), false);
  service->effects.emplace("market", effect_of("market", sid(opened), "market", "failed"));
  ASSERT_EQ(service->effects.size(), MAX_EFFECTS);

  // Two finished app actions could make room, `read` and `finished`. The older one is named as
  // `expectedStateId` and must stay, so the newer one goes, and the chart and market records are
  // left alone.
  const std::string next = act("study_control", {{"expectedStateId", read}, {"studyId", "rsi"}, {"action", "hide"}});
  EXPECT_EQ(service->effects.size(), MAX_EFFECTS);
  EXPECT_TRUE(service->effects.contains(read));
  EXPECT_FALSE(service->effects.contains(finished));
  EXPECT_EQ(std::prev(service->effects.end())->first, next);  // appended as the newest

  // Only the named read and records of other kinds are left to remove.
  ack(next, Json(), false);
  // Erasing `next` and adding "market-2" keeps the table full while `read` becomes its only app
  // action. With nothing left to evict, the call is refused and the table stays as it was.
  service->effects.erase(next);
  service->effects.emplace("market-2", effect_of("market-2", sid(opened), "market", "applied"));
  EXPECT_EQ(refusal("study_control", {{"expectedStateId", read}, {"studyId", "rsi"}, {"action", "hide"}}),
            "App action retention limit reached");
  EXPECT_EQ(service->effects.size(), MAX_EFFECTS);
  EXPECT_TRUE(service->effects.contains(read));
}

TEST_F(AppActionTest, ChangesNeedAFreshReadOfTheRightOperation) {
  // Each read is acknowledged before the next call, since a pending one would block it. That
  // leaves three ids to misuse: a list of runs, a good app read, and an app read that failed.
  const std::string list = applied("runs_list");
  const std::string read = applied("app_read");
  const std::string pending = act("app_read");
  ack(pending, Json(), false);  // finished, but not applied
  const Json editor{{"scriptId", SCRIPT}, {"revision", 1}};
  struct Case {
    std::string tool;
    Json arguments;
    const char* message;
  };
  // The ids fail in different ways: wrong operation, unknown, or finished without being applied.
  // The last two rows name a usable read and fail later, on a capture without a Finder job and on
  // a revision that was never stored. A refused call must leave nothing pending, or the following
  // row would get the "Wait for" message.
  const std::vector<Case> cases = {
      {"editor_apply", with(editor, {{"expectedStateId", list}}), "Read fresh app state before updating the editor"},
      {"run_open", {{"expectedStateId", read}, {"runId", "saved:a.json"}},
       "Read fresh runs_list state before changing the app"},
      {"study_control", {{"expectedStateId", NO_ACTION}, {"studyId", "s"}, {"action", "show"}},
       "Read fresh app_read state before changing the app"},
      {"drawing_control", {{"expectedStateId", pending}, {"action", "undo"}},
       "Read fresh app_read state before changing the app"},
      {"finder_control", {{"expectedStateId", read}, {"action", "start"}},
       "Read fresh finder_control state before changing the app"},
      {"finder_control", {{"expectedStateId", read}, {"action", "status"}}, "No retained Finder job; read app state again"},
      {"editor_apply", with(editor, {{"expectedStateId", read}, {"revision", 2}}), "Script revision unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message) << c.tool;

  // A read of another chart is stale once the owner selects another one.
  record(opened).chart_context["target"] = OTHER_CHART;
  EXPECT_EQ(refusal("editor_apply", with(editor, {{"expectedStateId", read}})),
            "Chart changed; read app state again");
  EXPECT_EQ(refusal("chart_navigate", {{"expectedStateId", read}, {"action", "fit"}}),
            "Selected chart changed; read app state again");
}

TEST_F(AppActionTest, ChangingActionsCarryWhatTheReadObserved) {
  const std::string read = applied("app_read");
  const std::string editor = act("editor_apply", {{"scriptId", SCRIPT}, {"revision", 1}, {"expectedStateId", read}});
  // "code" comes from the stored revision and "expectedDraft" from the draft captured by the read.
  // They are equal here only because both are DRAFT.
  EXPECT_EQ(payload(editor), (Json{{"code", DRAFT}, {"expectedDraft", DRAFT}}));
  // The capture leaves out `resultMode`, which defaults to "current", while an editor update needs
  // "oxle".
  EXPECT_EQ(ack_refusal(editor, ui_state({{"editorReady", true}, {"resultsOpen", true}})),
            "Editor update was not confirmed");
  EXPECT_EQ(status(editor), "pending");
  EXPECT_EQ(ack_refusal(editor, ui_state({{"target", OTHER_CHART}})), "App target changed");
  EXPECT_EQ(ack(editor, ui_state({{"editorReady", true}, {"resultsOpen", true}, {"resultMode", "oxle"}})), "applied");

  const std::string draw = act("drawing_control", {{"expectedStateId", read}, {"action", "add"}, {"kind", "hline"},
                                                   {"price", 10.5}});
  // The service chooses the id of a new drawing in advance: "agent-" and 32 more characters, 38 in
  // all. The acknowledgement can then look for exactly that drawing in the captured list.
  const std::string created = payload(draw)["createdId"];
  EXPECT_EQ(created.rfind("agent-", 0), 0u);
  EXPECT_EQ(created.size(), 38u);
  EXPECT_EQ(payload(draw)["expectedChart"], 3);
  EXPECT_EQ(payload(draw)["expectedDraft"], DRAFT);
  EXPECT_EQ(ack_refusal(draw, ui_state()), "Drawing was not created");
  EXPECT_EQ(ack(draw, ui_state({{"chart", {{"drawings", Json::array({{{"id", created}}})}}}})), "applied");

  // A strategy needs its revision in the editor.
  insert_revision(record(opened).workspace, SCRIPT, 2, "other code");
  EXPECT_EQ(refusal("strategy_configure", {{"scriptId", SCRIPT}, {"revision", 2}, {"expectedStateId", read},
                                           {"inputs", Json::object()}}),
            "Apply this revision to the Oxle editor before configuring its inputs");
  const std::string strategy = act("strategy_configure", {{"scriptId", SCRIPT}, {"revision", 1}, {"expectedStateId", read},
                                                          {"inputs", {{"length", 14}}}, {"commissionPct", 0.1}});
  // The percentage itself matches; the cash fee of 2 still in the capture is what gets it refused.
  // The same state without that fee is applied.
  EXPECT_EQ(ack_refusal(strategy, ui_state({{"strategy", {{"inputs", {{"length", 14}}}, {"commissionPct", 0.1},
                                                          {"commissionCashPerOrder", 2}}}})),
            "Percentage commission did not replace the prior cash fee");
  EXPECT_EQ(ack(strategy, ui_state({{"strategy", {{"inputs", {{"length", 14}}}, {"commissionPct", 0.1}}}})),
            "applied");
  EXPECT_EQ(record(opened).chart_context["strategy"]["commissionPct"], 0.1);
}

TEST_F(AppActionTest, ALayoutSendsThePaneTheTemplateCanHold) {
  // Pane 3 of a four-pane layout moves to the first pane of a two-pane one.
  record(opened).chart_context["target"] = R"(["chart-ws",3,"bybit","ETHUSDT","1m","spot"])";
  const std::string from_three = applied("app_read", ui_state({{"target", record(opened).chart_context["target"]}}));
  const std::string to_two = act("layout_configure", {{"expectedStateId", from_three}, {"template", "2h"}});
  EXPECT_EQ(payload(to_two)["expectedPane"], 0);
  EXPECT_EQ(payload(to_two)["expectedLayout"], 7);
  // An action that selects a chart records its id as the session's market selection as soon as it
  // is created, before the view has answered.
  EXPECT_EQ(*record(opened).market_selection, to_two);
  ack(to_two, Json(), false);

  record(opened).chart_context["target"] = TARGET;
  const std::string from_one = applied("app_read");
  EXPECT_EQ(refusal("layout_configure", {{"expectedStateId", from_one}, {"template", "3v"}}),
            "Select a layout from the captured template catalog");
  const std::string kept = act("layout_configure", {{"expectedStateId", from_one}, {"template", "2h"},
                                                    {"columnRatio", 0.5}, {"sync", {{"symbol", true}}}});
  EXPECT_EQ(payload(kept)["expectedPane"], 1);

  // The template and ratio already match the request, so the sync flag alone causes the refusal.
  // The merge keeps the layout's revision and templates around these members.
  Json layout{{"template", "2h"}, {"columnRatio", 0.5}, {"sync", {{"symbol", false}}}};
  Json shown = ui_state({{"chart", {{"layout", layout}}}, {"snapshot", snapshot(TARGET)}});
  EXPECT_EQ(ack_refusal(kept, shown), "Chart sync was not applied");
  shown["chart"]["layout"]["sync"]["symbol"] = true;
  // The snapshot must be of the expected pane and the captured target.
  EXPECT_EQ(ack_refusal(kept, with(shown, {{"snapshot", snapshot(OTHER_PANE)}})),
            "Selected workspace or pane did not match the request");
  EXPECT_EQ(ack_refusal(kept, with(shown, {{"snapshot", nullptr}})), "Selected chart context is required");
  EXPECT_EQ(status(kept), "pending");
  EXPECT_EQ(ack(kept, shown), "applied");
  EXPECT_TRUE(same_json_value(record(opened).chart_context["candles"], candles(3)));
  EXPECT_EQ(*record(opened).market_selection, kept);
}

TEST_F(AppActionTest, PaneNavigationLandsOnTheRequestedPane) {
  const std::string read = applied("app_read");
  const std::string pane = act("chart_navigate", {{"expectedStateId", read}, {"action", "pane"}, {"pane", 0}});
  EXPECT_EQ(*record(opened).market_selection, pane);
  // The capture and its snapshot agree with each other but still show pane 1, while pane 0 was
  // requested.
  EXPECT_EQ(ack_refusal(pane, ui_state({{"snapshot", snapshot(TARGET)}})),
            "Selected workspace or pane did not match the request");
  EXPECT_EQ(ack_refusal(pane, ui_state({{"target", OTHER_PANE}, {"snapshot", snapshot(R"(["ws",0])")}})),
            "Select a real chart, or send without chart context");
  EXPECT_EQ(ack(pane, ui_state({{"target", OTHER_PANE}, {"snapshot", snapshot(OTHER_PANE)}})), "applied");
  EXPECT_EQ(record(opened).chart_context["target"], OTHER_PANE);
  EXPECT_EQ(*record(opened).market_selection, pane);
}

TEST_F(AppActionTest, SavedRunIdsNameOneResultFile) {
  Json runs = Json::array();
  // Covers folder separators, a NUL byte, "?" and "#", a wrong extension, an empty name and a
  // missing "saved:" prefix. The NUL is appended as a char because a literal converted to a string
  // would end there.
  const std::vector<std::string> refused = {"saved:../a.json", "saved:a/b.json", "saved:a\\b.json",
                                            std::string("saved:a") + '\0' + "b.json", "saved:a?.json", "saved:a#.json",
                                            "saved:a.txt", "saved:.json", "a.json"};
  // The bad ids are put into the captured list on purpose. Their refusal then comes from the check
  // of the id itself and not from being absent, which has its own message ("saved:b.json" below).
  for (const std::string& id : refused) runs.push_back({{"runId", id}});
  runs.push_back({{"runId", "saved:run 1.json"}});
  Json job{{"jobId", "b10c"}, {"sessionId", sid(opened)}, {"workspace", record(opened).workspace},
           {"kind", "backtest"}, {"status", "complete"}, {"source", Json::object()},
           {"result", {{"result", {{"metrics", {{"trades", 4}}}}}}}, {"chartDisplay", {{"status", "available"}}}};
  service->jobs["b10c"] = job_of(sid(opened));
  service->jobs["b10c"].record = job;
  service->jobs["c0de"] = job_of(sid(opened));
  // Differs from the first job only in its id and kind, so its kind is what keeps it out of the
  // runs offered and makes `run_open` refuse it.
  service->jobs["c0de"].record = with(job, {{"jobId", "c0de"}, {"kind", "compile"}});
  runs.push_back({{"runId", "agent:b10c"}});
  runs.push_back({{"runId", "agent:c0de"}});
  runs.push_back({{"runId", "agent:gone"}});

  const std::string list_id = act("runs_list");
  // Holds the finished backtest alone; the compile job is left out.
  EXPECT_EQ(payload(list_id)["agentRuns"],
            Json::array({{{"runId", "agent:b10c"}, {"kind", "agent"}, {"title", "Agent backtest"},
                          {"metrics", {{"trades", 4}}}}}));
  ASSERT_EQ(ack(list_id, ui_state({{"runs", runs}})), "applied");

  for (const std::string& id : refused) {
    EXPECT_EQ(refusal("run_open", {{"expectedStateId", list_id}, {"runId", id}}), "Invalid saved run identifier") << id;
  }
  EXPECT_EQ(refusal("run_open", {{"expectedStateId", list_id}, {"runId", "saved:b.json"}}),
            "Run is not in the captured saved-run list");
  EXPECT_EQ(refusal("run_open", {{"expectedStateId", list_id}, {"runId", "agent:c0de"}}), "Saved backtest unavailable");
  EXPECT_EQ(refusal("run_open", {{"expectedStateId", list_id}, {"runId", "agent:gone"}}), "Job unavailable");
  service->jobs["busy"] = job_of(sid(opened));
  // A running job of the session blocks opening even a valid saved run, so it has to be erased
  // before the successful `run_open` below.
  service->jobs["busy"].record = Json{{"jobId", "busy"}, {"status", "running"}};
  EXPECT_EQ(refusal("run_open", {{"expectedStateId", list_id}, {"runId", "saved:run 1.json"}}),
            "Wait for the current research job before selecting another chart");
  service->jobs.erase("busy");

  const std::string open_run = act("run_open", {{"expectedStateId", list_id}, {"runId", "agent:b10c"}});
  EXPECT_EQ(payload(open_run)["run"], (Json{{"runId", "agent:b10c"}}));
  const Json shown = ui_state({{"activeRun", "agent:b10c"}, {"snapshot", snapshot(TARGET)}});
  EXPECT_EQ(ack_refusal(open_run, with(shown, {{"activeRun", "saved:run 1.json"}})), "Saved run did not open");
  EXPECT_EQ(ack(open_run, shown), "applied");
}

TEST_F(AppActionTest, AFailedAcknowledgementKeepsTheViewsReason) {
  const std::string silent = act("panel_open", {{"panel", "sweep"}});
  EXPECT_EQ(ack(silent, Json(), false), "failed");
  EXPECT_EQ(call("app_action_get", {{"actionId", silent}})["error"], "The app did not apply this action.");
  const std::string told = act("panel_open", {{"panel", "sweep"}});
  EXPECT_EQ(ack(told, Json(), false, "Panel is locked"), "failed");
  EXPECT_EQ(service->effects.at(told).record["error"], "Panel is locked");
  EXPECT_EQ(audit_count("app.failed"), 2u);
  // A refused success leaves the action pending for another try.
  const std::string panel = act("panel_open", {{"panel", "results"}});
  EXPECT_EQ(ack_refusal(panel, ui_state({{"resultsOpen", true}, {"resultMode", "trades"}})), "Results panel did not open");
  // An unknown member and a value of the wrong type must throw, whatever the exception type, and
  // must not finish the action, as the pending status below confirms.
  EXPECT_THROW(ack(panel, ui_state({{"unknown", 1}})), std::exception);
  EXPECT_THROW(ack(panel, ui_state({{"resultsOpen", 1}})), std::exception);
  EXPECT_EQ(status(panel), "pending");
  EXPECT_EQ(ack(panel, ui_state({{"resultsOpen", true}})), "applied");  // "current" is the default mode
}

TEST_F(AppActionTest, FinderSettingsAreConfirmedExactly) {
  const std::string read = applied("app_read");
  const auto configure = [&](const Json& settings) {
    return act("finder_control", {{"expectedStateId", read}, {"action", "configure"}, {"settings", settings}});
  };
  const auto finder = [](const Json& configuration) {
    return ui_state({{"finder", {{"configuration", configuration}}}});
  };
  const std::string exits = configure({{"exits", {{"mode", "unified"}, {"values", {{"tpPct", 1}}}}}});
  // Unified exits with `tpPct` 1 mean 1 on both the long and the short side and nothing else. The
  // rows fail in turn because the short side is missing, because an unrequested stop of 2 is set,
  // and because a range for `tpPct` remains beside the fixed values.
  const std::vector<Json> wrong = {
      {{"config", {{"longTpPct", 1}}}},
      {{"config", {{"longTpPct", 1}, {"shortTpPct", 1}, {"longSlPct", 2}}}},
      {{"config", {{"longTpPct", 1}, {"shortTpPct", 1}}}, {"configRanges", {{"tpPct", {{"from", 1}}}}}},
  };
  for (const Json& configuration : wrong) {
    EXPECT_EQ(ack_refusal(exits, finder(configuration)), "Finder exits were not applied") << configuration.dump();
  }
  // Numbers are compared by value, so 1.0 matches the requested 1. The merge in `ui_state` drops
  // the null `longSlPct`, so the view reports no stop.
  EXPECT_EQ(ack(exits, finder({{"config", {{"longTpPct", 1.0}, {"shortTpPct", 1}, {"longSlPct", nullptr}}}})),
            "applied");

  const std::string dates = configure({{"dates", {{"mode", "custom"}, {"start", "2024-01-01"}, {"end", "2024-01-31"}}}});
  // 1706659200000 is the start of 2024-01-31 in UTC, which would leave that day out. The end date
  // is inclusive: adding 86400000 - 1 gives the 1706745599999 accepted below.
  EXPECT_EQ(ack_refusal(dates, finder({{"start", 1704067200000}, {"end", 1706659200000}})),
            "Finder dates were not applied");
  EXPECT_EQ(ack(dates, finder({{"start", 1704067200000}, {"end", 1706745599999}})), "applied");

  // "auto" is confirmed by the absence of `maxWorkers`, so a reported 4 is refused even though the
  // size basis is right. The second refusal has the workers right and the basis wrong: every
  // requested setting is checked.
  const std::string mixed = configure({{"workers", "auto"}, {"sizeBasis", "equity"}});
  EXPECT_EQ(ack_refusal(mixed, finder({{"maxWorkers", 4}, {"config", {{"sizeBasis", "equity"}}}})),
            "Finder workers were not applied");
  EXPECT_EQ(ack_refusal(mixed, finder({{"config", {{"sizeBasis", "cash"}}}})), "Finder sizeBasis was not applied");
  EXPECT_EQ(ack(mixed, finder({{"config", {{"sizeBasis", "equity"}}}})), "applied");

  // Start follows an applied preview, and needs the job it started.
  const std::string preview = act("finder_control", {{"expectedStateId", read}, {"action", "preview"}});
  EXPECT_EQ(ack_refusal(preview, ui_state()), "Finder preview was not confirmed");
  EXPECT_EQ(ack(preview, ui_state({{"finder", {{"preview", true}}}})), "applied");
  // `start` names the applied preview as its state, not the app read; the read is refused for this
  // a few lines down.
  const std::string start = act("finder_control", {{"expectedStateId", preview}, {"action", "start"}});
  EXPECT_EQ(ack_refusal(start, ui_state()), "Finder job was not confirmed");
  EXPECT_EQ(ack(start, ui_state({{"finder", {{"job", {{"id", "sweep-1"}}}}}})), "applied");
  EXPECT_EQ(refusal("finder_control", {{"expectedStateId", read}, {"action", "start"}}),
            "Read fresh finder_control state before changing the app");
  const std::string unpreviewed = act("finder_control", {{"expectedStateId", read}, {"action", "preview"}});
  ack(unpreviewed, ui_state({{"finder", {{"preview", true}}}}));
  // A capture with "preview" false cannot be acknowledged for a preview, so the stored state is
  // edited afterwards to reach the check that `start` makes itself.
  service->effects.at(unpreviewed).record["state"]["finder"]["preview"] = false;
  EXPECT_EQ(refusal("finder_control", {{"expectedStateId", unpreviewed}, {"action", "start"}}),
            "Preview Finder before starting");
}

TEST_F(AppActionTest, AContextRefreshMovesTheChartWithinItsWorkspace) {
  record(opened).market_selection = "earlier";
  const std::string moved = act("app_read");
  // Target and snapshot agree here, so the changed workspace is the reason. In the next case the
  // workspace is right, but the snapshot belongs to a different chart than the captured target.
  EXPECT_EQ(ack_refusal(moved, ui_state({{"target", OTHER_WORKSPACE}, {"snapshot", snapshot(OTHER_WORKSPACE)}})),
            "Selected workspace or pane did not match the request");
  EXPECT_EQ(ack_refusal(moved, ui_state({{"target", OTHER_CHART}, {"snapshot", snapshot(TARGET)}})),
            "Selected workspace or pane did not match the request");
  Json forming = snapshot(OTHER_CHART);
  forming["candles"][2]["partial"] = true;
  EXPECT_EQ(ack_refusal(moved, ui_state({{"target", OTHER_CHART}, {"snapshot", forming}})),
            "Select completed, minute-aligned real chart candles");
  EXPECT_EQ(record(opened).chart_context["target"], TARGET);
  EXPECT_EQ(ack(moved, ui_state({{"target", OTHER_CHART}, {"snapshot", snapshot(OTHER_CHART)}})), "applied");
  EXPECT_EQ(record(opened).chart_context["target"], OTHER_CHART);
  // A refresh to another chart drops the earlier market selection, while a layout or pane action
  // keeps its own id there.
  EXPECT_FALSE(record(opened).market_selection.has_value());
  // The effect keeps the target it was created for; only the session's context moves.
  EXPECT_EQ(service->effects.at(moved).target(), TARGET);
}

TEST_F(AppActionTest, StudiesDrawingsAndNavigationAreCheckedAgainstTheCapture) {
  const std::string read = applied("app_read");
  // Each case sends the refused chart and then the applied one for the same action. It has to end
  // applied, because an action left pending would block the next case.
  struct Case {
    Json arguments;
    Json refused_chart;
    const char* message;
    Json applied_chart;
  };
  const Json study{{"id", "rsi"}, {"visible", true}, {"inputs", {{"length", 14}}}, {"styles", {{"plot", {{"color", "#fff"}}}}}};
  // A removal is confirmed by the study's absence, a lock needs an explicit "locked" member, and a
  // style may hold more than was asked: width 2 is confirmed although the capture also has a
  // color.
  const std::vector<std::pair<std::string, Case>> cases = {
      {"study_control",
       {{{"studyId", "rsi"}, {"action", "hide"}}, {{"studies", Json::array({study})}}, "Study change was not confirmed",
        {{"studies", Json::array({with(study, {{"visible", false}})})}}}},
      {"study_control",
       {{{"studyId", "rsi"}, {"action", "inputs"}, {"inputs", {{"length", 20}}}}, {{"studies", Json::array({study})}},
        "Study inputs were not applied", {{"studies", Json::array({with(study, {{"inputs", {{"length", 20}}}})})}}}},
      {"study_control",
       {{{"studyId", "rsi"}, {"action", "reset_style"}}, {{"studies", Json::array({study})}}, "Study styles were not reset",
        {{"studies", Json::array({with(study, {{"styles", Json::object()}})})}}}},
      {"study_control",
       {{{"studyId", "rsi"}, {"action", "remove"}}, {{"studies", Json::array({study})}}, "Study change was not confirmed",
        {{"studies", Json::array()}}}},
      {"drawing_control",
       {{{"action", "lock"}, {"drawingId", "d1"}}, {{"drawings", Json::array({{{"id", "d1"}}})}},
        "Drawing lock was not applied", {{"drawings", Json::array({{{"id", "d1"}, {"locked", true}}})}}}},
      {"drawing_control",
       {{{"action", "style"}, {"drawingId", "d1"}, {"style", {{"width", 2}}}},
        {{"drawings", Json::array({{{"id", "d1"}, {"style", {{"width", 1}}}}})}}, "Drawing style was not applied",
        {{"drawings", Json::array({{{"id", "d1"}, {"style", {{"width", 2}, {"color", "#000000"}}}}})}}}},
      {"drawing_control",
       {{{"action", "hide_all"}}, {{"drawingsHidden", false}}, "Drawing visibility was not applied",
        {{"drawingsHidden", true}}}},
      {"chart_navigate",
       {{{"action", "replay"}, {"enabled", true}, {"replayTime", 5}}, {{"replay", {{"enabled", true}, {"time", 4}}}},
        "Replay change was not confirmed", {{"replay", {{"enabled", true}, {"time", 5}}}}}},
      {"chart_navigate",
       {{{"action", "trade"}, {"tradeIndex", 2}}, {{"selectedTrade", 1}}, "Requested trade was not selected",
        {{"selectedTrade", 2}}}},
  };
  for (const auto& [tool, c] : cases) {
    const std::string id = act(tool, with(c.arguments, {{"expectedStateId", read}}));
    EXPECT_EQ(ack_refusal(id, ui_state({{"chart", c.refused_chart}})), c.message) << c.arguments.dump();
    EXPECT_EQ(ack_refusal(id, ui_state({{"chart", c.applied_chart}})), "(applied)") << c.arguments.dump();
  }
  service->jobs["busy"] = job_of(sid(opened));
  // A queued job blocks a change of pane just as the running one blocks `run_open`.
  service->jobs["busy"].record = Json{{"jobId", "busy"}, {"status", "queued"}};
  EXPECT_EQ(refusal("chart_navigate", {{"expectedStateId", read}, {"action", "pane"}, {"pane", 0}}),
            "Wait for the current research job before selecting another chart");
}

TEST_F(AppActionTest, AlertReadsAndPanelsNeedWhatTheyAskedFor) {
  const std::string sources = act("app_read", {{"alertSources", true}});
  EXPECT_EQ(payload(sources), (Json{{"alertSources", true}}));
  Json many = Json::array();
  // Seventeen sources are refused; erasing index 16, the last, leaves sixteen, which are accepted.
  for (int i = 0; i < 17; ++i) many.push_back({{"id", std::to_string(i)}});
  EXPECT_EQ(ack_refusal(sources, ui_state({{"alerts", {{"sources", many}}}})),
            "A bounded alert source list was not captured.");
  many.erase(16);
  EXPECT_EQ(ack(sources, ui_state({{"alerts", {{"sources", many}}}})), "applied");

  const std::string alert = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string panel = act("panel_open", {{"panel", "alerts"}, {"alertId", alert}});
  EXPECT_EQ(ack_refusal(panel, ui_state({{"panel", "data"}})), "Alerts panel did not open.");
  // Selecting the right alert is not enough: the panel must also show it in its "detail" view,
  // which the accepted capture adds.
  EXPECT_EQ(ack_refusal(panel, ui_state({{"panel", "alerts"}, {"alerts", {{"selectedId", alert}}}})),
            "The requested saved alert did not open.");
  EXPECT_EQ(ack(panel, ui_state({{"panel", "alerts"}, {"alerts", {{"selectedId", alert}, {"view", "detail"}}}})),
            "applied");
}

}  // namespace
}  // namespace vexlo::agent::testing

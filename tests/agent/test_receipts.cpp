/*
 * Checks how tool results are shortened before they are passed on. compact_receipt walks a value,
 * drops the payload of decision inspections and cuts compile inspections down to a few members.
 * model_receipt gives the same shortening and also names the open result tab and replaces the long
 * arrays of a backtest by counts. The helpers build a fresh sample on each call, so a test can
 * change one copy and compare the result with another.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/receipts.h"
#include "common/json.h"

namespace vexlo::agent {
namespace {

// The nested page has the same kind and a payload of its own, which lets a test see whether the
// walk goes on inside a receipt that was already cut.
Json decision_receipt() {
  return {{"kind", "oxle-decision-inspection"},
          {"schemaVersion", 1},
          {"payload", {{"packed", "AAAA"}, {"rows", 4096}}},
          {"pages", Json::array({{{"kind", "oxle-decision-inspection"}, {"payload", "nested"}}})}};
}

// The inspection lists its members in a different order from the expected output and has extra
// ones such as nodes, so both the selection and the reordering show. The receipt under warnings
// shows whether the rest is still walked.
Json compile_result() {
  return {{"name", "Cross"},
          {"compilerIdentity", {{"engineSha256", std::string(64, 'a')}}},
          {"historyRequirements", Json::array()},
          {"inspection",
           {{"nodes", Json::array({1, 2, 3})},
            {"languageVersion", "2"},
            {"schema", "oxle-ir-1"},
            {"documents", Json::array()},
            {"manifestSha256", std::string(64, 'b')},
            {"semantics", {{"pure", true}}}}},
          {"warnings", Json::array({decision_receipt()})}};
}

// Builds two levels named result: the outer one has the status, the inner one the data. This is
// why the tests read out["result"]["result"].
Json backtest_reply(Json inner) {
  return {{"kind", "backtest"}, {"jobId", "j1"}, {"result", {{"status", "completed"}, {"result", std::move(inner)}}}};
}

Json identity() { return {{"engineSha256", std::string(64, 'c')}, {"settingsSha256", std::string(64, 'd')}}; }

// The same identity stands at the top and inside oxleInspection. That equality is what lets the
// second copy be replaced by a reference.
Json backtest_inner() {
  return {{"metrics", {{"netProfit", 12.5}, {"trades", 2}}},
          {"trades", Json::array({{{"id", 1}}, {{"id", 2}}})},
          {"settings", {{"tpPct", 1}}},
          {"equity", Json::array({1.0, 2.0, 3.0})},
          {"executionIdentity", identity()},
          {"oxleInspection", {{"executionIdentity", identity()}, {"summary", "ok"}}},
          {"qualityReceipt", {{"status", "complete"}}}};
}

TEST(ToolReceipts, DecisionInspectionLosesItsPayloadExceptUnderAVerbatimMember) {
  // The same receipt under two names: it is cut under oxleInspection and kept whole under
  // inspection, so the member name decides and not only the kind.
  const Json value = {{"oxleInspection", decision_receipt()}, {"inspection", decision_receipt()}};
  const Json out = compact_receipt(value);
  const Json& cut = out["oxleInspection"];
  EXPECT_FALSE(cut.contains("payload"));
  EXPECT_EQ(cut["payloadOmitted"], true);
  EXPECT_EQ(cut["readTool"], "vexlo_v1_run_inspect");
  // The receipt's other members are not walked: the nested page keeps its payload.
  EXPECT_EQ(cut["pages"], decision_receipt()["pages"]);
  // Steps through the members in order to show that removing payload leaves kind, schemaVersion
  // and pages in their old sequence.
  auto it = cut.begin();
  EXPECT_EQ(it.key(), "kind");
  EXPECT_EQ((++it).key(), "schemaVersion");
  EXPECT_EQ((++it).key(), "pages");
  EXPECT_EQ(out["inspection"], decision_receipt());
  EXPECT_EQ(value["oxleInspection"], decision_receipt()) << "the input is not changed";
}

TEST(ToolReceipts, CompileInspectionKeepsTheSixMembersInTheirOrder) {
  // The compile result sits one level down, under job, so it has to be recognised during the walk
  // and not only at the top.
  const Json out = compact_receipt(Json{{"job", compile_result()}});
  const Json& inspection = out["job"]["inspection"];
  // Compares written text and not values, so the order of the members is checked too.
  EXPECT_EQ(write_json(inspection), R"({"schema":"oxle-ir-1","semantics":{"pure":true},"manifestSha256":")" +
                                        std::string(64, 'b') + R"(","languageVersion":"2","detailsOmitted":true})");
  // Step 3 still walks the rest of the compile result.
  EXPECT_EQ(out["job"]["warnings"][0]["payloadOmitted"], true);

  Json not_object = compile_result();
  // An inspection that is no object has no members to choose from and stays as it is.
  not_object["inspection"] = "opaque";
  EXPECT_EQ(compact_receipt(not_object)["inspection"], "opaque");
  Json partial = compile_result();
  // Without historyRequirements the object no longer counts as a compile result, so its inspection
  // keeps everything, nodes included.
  partial.erase("historyRequirements");
  EXPECT_EQ(compact_receipt(partial)["inspection"], partial["inspection"]);
}

TEST(ToolReceipts, SkippedMembersAreCopiedVerbatimAndOthersWalked) {
  // Each skipped member holds a receipt that would be cut elsewhere, as the one in list is, so an
  // unchanged copy proves that the walk did not enter.
  const Json value = {
      {"candles", Json::array({decision_receipt()})}, {"renderPlan", decision_receipt()},
      {"source", decision_receipt()},                 {"sources", Json::array({decision_receipt()})},
      {"columns", {{"x", decision_receipt()}}},       {"list", Json::array({decision_receipt(), 3, "x", nullptr})}};
  const Json out = compact_receipt(value);
  for (const char* name : {"candles", "renderPlan", "source", "sources", "columns"})
    EXPECT_EQ(out[name], value[name]) << name;
  EXPECT_FALSE(out["list"][0].contains("payload"));
  EXPECT_EQ(out["list"][1], 3);
}

// A value may pass through more than once. The marks left by the first pass, such as
// payloadOmitted and seriesSummary, must not be changed or added again by a second.
TEST(ToolReceipts, CompactingTwiceEqualsOnce) {
  for (const Json& value : {Json{{"a", compile_result()}, {"b", Json::array({decision_receipt()})}},
                            backtest_reply(backtest_inner()), decision_receipt(), compile_result()}) {
    const Json once = compact_receipt(value);
    EXPECT_EQ(compact_receipt(once), once) << write_json(value);
    EXPECT_EQ(model_receipt(model_receipt(value)), model_receipt(value)) << write_json(value);
  }
}

TEST(ToolReceipts, ListsAndScalarsPassThrough) {
  for (const Json& value : {Json(3), Json("text"), Json(nullptr), Json(true), Json(1.5), Json::array({1, "a"})}) {
    EXPECT_EQ(compact_receipt(value), value);
    EXPECT_EQ(model_receipt(value), value);
  }
  // A list is not exempt at the top level: its elements are walked, and only those with nothing to
  // cut come back equal.
  EXPECT_EQ(model_receipt(Json::array({decision_receipt()}))[0]["payloadOmitted"], true);
}

TEST(ToolReceipts, ResultTabFollowsTheModeOnlyWhileResultsAreOpen) {
  struct Case {
    Json mode;
    Json open;
    Json tab;
  };
  // The tab is null when results are closed, when the mode has no tab (charts) and when the mode
  // is not a string (7). It is written as null and not left out.
  const Case cases[] = {
      {"trades", true, "List of trades"}, {"oxle", true, "Oxle Editor"}, {"backtest", true, "Backtest settings"},
      {"trades", false, nullptr},         {"charts", true, nullptr},     {7, true, nullptr},
  };
  for (const auto& c : cases) {
    const Json state = {{"resultMode", c.mode}, {"resultsOpen", c.open}, {"revision", 4}};
    const Json out = model_receipt(Json{{"state", state}});
    EXPECT_EQ(out["state"]["resultTab"], c.tab) << write_json(state);
    EXPECT_EQ(out["state"]["revision"], 4);
  }
  // Without both members the state is left alone.
  const Json partial = {{"state", {{"resultMode", "trades"}}}};
  // With resultsOpen missing, no resultTab is added, not even a null one.
  EXPECT_EQ(model_receipt(partial), partial);
}

TEST(ToolReceipts, BacktestArraysBecomeCounts) {
  const Json out = model_receipt(backtest_reply(backtest_inner()));
  const Json& inner = out["result"]["result"];
  EXPECT_EQ(out["jobId"], "j1");
  EXPECT_EQ(out["result"]["status"], "completed");
  EXPECT_FALSE(inner.contains("trades"));
  EXPECT_FALSE(inner.contains("equity"));
  EXPECT_EQ(inner["metrics"], backtest_inner()["metrics"]);
  EXPECT_EQ(inner["settings"], backtest_inner()["settings"]);
  EXPECT_EQ(inner["executionIdentity"], identity());
  // The text fixes the wording and order of the summary. The counts are the lengths of the removed
  // arrays: two trades and three equity points.
  EXPECT_EQ(write_json(inner["seriesSummary"]),
            R"({"tradesCount":2,"equityCount":3,"detailsOmitted":true,"readTool":"vexlo_v1_run_inspect",)"
            R"("scope":"Full fills and equity remain in the saved run and chart. Read recorded decision/fill )"
            R"(detail in bounded run_inspect pages."})");
  // Member order: the inner result's own, then the summary.
  std::string keys;
  for (auto it = inner.begin(); it != inner.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "metrics,settings,executionIdentity,oxleInspection,qualityReceipt,seriesSummary,");
  // The reference is a path from the root of the reply, through both result levels, to the
  // identity that was kept. It would be wrong if the nesting in backtest_reply changed.
  EXPECT_EQ(write_json(inner["oxleInspection"]),
            R"({"summary":"ok","executionIdentityRef":"result.result.executionIdentity"})");
}

TEST(ToolReceipts, BacktestSummaryEdges) {
  Json only_trades = backtest_inner();
  // Each count depends on its own array, so a missing equity gives no equityCount instead of a
  // zero.
  only_trades.erase("equity");
  const Json summary = model_receipt(backtest_reply(only_trades))["result"]["result"]["seriesSummary"];
  EXPECT_EQ(summary["tradesCount"], 2);
  EXPECT_FALSE(summary.contains("equityCount"));

  // A different execution identity in the inspection stays where it is.
  Json other = backtest_inner();
  // One differing hash is enough to keep the identity in full, since a reference to the outer one
  // would then give the wrong value.
  other["oxleInspection"]["executionIdentity"]["engineSha256"] = std::string(64, 'e');
  EXPECT_EQ(model_receipt(backtest_reply(other))["result"]["result"]["oxleInspection"], other["oxleInspection"]);

  // Left compacted but otherwise unchanged.
  Json no_metrics = backtest_inner();
  no_metrics.erase("metrics");
  Json no_arrays = backtest_inner();
  // A number in place of the trades array and no equity leave nothing to count, so no summary is
  // made.
  no_arrays["trades"] = 2;
  no_arrays.erase("equity");
  Json not_backtest = backtest_reply(backtest_inner());
  not_backtest["kind"] = "compile";
  // Here kind sits beside metrics, without the two result levels, so the value is not treated as a
  // backtest reply.
  Json flat = backtest_inner();
  flat["kind"] = "backtest";
  // Comparing with compact_receipt shows that model_receipt adds nothing of its own to these
  // shapes. The last two rows cover a result that is missing and one that is a list.
  for (const Json& value : {backtest_reply(no_metrics), backtest_reply(no_arrays), not_backtest, flat,
                            Json{{"kind", "backtest"}}, Json{{"kind", "backtest"}, {"result", Json::array()}}})
    EXPECT_EQ(model_receipt(value), compact_receipt(value)) << write_json(value);
}

}  // namespace
}  // namespace vexlo::agent

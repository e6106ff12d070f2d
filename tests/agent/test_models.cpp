/*
 * Checks the rules for agent tool arguments and the choice of candles from a chart snapshot. Most
 * tests hand a table of Case rows to run_cases, which sends each JSON text through refusal and so
 * turns a thrown RequestValidationError into plain text to compare. with_script and with_state
 * wrap the members under test in an object that already has its id, so a row shows only what it is
 * about. The candle tests build a context with models_candles_at and read the answer back as
 * minutes with minutes_of. Each test makes its own input, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/errors.h"
#include "agent/tools/argument_models.h"
#include "agent/tools/interface_models.h"
#include "common/json.h"
#include "foundation/request_model.h"

namespace vexlo::agent {
namespace {

using foundation::RequestValidationError;

// 32 lowercase hex digits, the form the id pattern accepts. The first table shows that the same
// length with capital letters, or with a newline after the digits, is refused.
constexpr const char* MODELS_SCRIPT = "0123456789abcdef0123456789abcdef";
constexpr const char* STATE = "fedcba9876543210fedcba9876543210";

// The refusal text of a model, or "" when it passes.
std::string refusal(const Strict& model, const std::string& json) {
  // Only RequestValidationError becomes text. Another exception type, from the parser for example,
  // leaves this function and fails the test instead of passing for a refusal.
  try {
    (void)model.validate(parse_json(json));
    return "";
  } catch (const RequestValidationError& e) {
    return e.what();
  }
}

struct Case {
  // A pointer to the accessor and not the model itself, so a table row names the model and
  // run_cases fetches it when the row runs.
  const Strict& (*model)();
  std::string json;
  std::string refused;  // empty: passes; else a part of the refusal
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the rows after it. The JSON is
// added to the failure message because all rows share the same source line.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = refusal(c.model(), c.json);
    // The empty case needs its own branch: find with an empty string succeeds at position 0 of any
    // text, so the search below would accept every refusal.
    if (c.refused.empty()) {
      EXPECT_EQ(got, "") << c.json;
    } else {
      // A model that wrongly passes gives "", in which no nonempty part can be found, so this
      // check also catches missing refusals.
      EXPECT_NE(got.find(c.refused), std::string::npos) << c.json << " -> " << got;
    }
  }
}

// The argument is a list of members without braces or a leading comma. An empty one gives an
// object with scriptId alone; "revision": 1 gives scriptId, a comma and then revision.
std::string with_script(const std::string& rest) {
  return std::string(R"({"scriptId": ")") + MODELS_SCRIPT + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

// Works like with_script, for the models that want expectedStateId first.
std::string with_state(const std::string& rest) {
  return std::string(R"({"expectedStateId": ")") + STATE + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

TEST(AgentArgumentModels, TypesAreStrictAndUndeclaredFieldsRefused) {
  // Integer fields go by how the number is written: 1.0 and 1e0 are refused for revision although
  // both equal 1. Number fields are looser, since initialCapital takes 5000. Bounds are tried at
  // their edge: revision 0 is below the least value 1, initialCapital 0 is not greater than 0,
  // maintenanceMarginPct 1 is not less than 1, and jobIds fails with one item and with five. In
  // inputs, numbers, booleans and strings pass, while null and lists do not.
  run_cases({
      {read_model, with_script(""), ""},
      {read_model, with_script(R"("revision": "2")"), "revision: Input should be a valid integer"},
      {compile_model, with_script(R"("revision": 1.0)"), "revision: Input should be a valid integer"},
      {compile_model, with_script(R"("revision": 1e0)"), "revision: Input should be a valid integer"},
      {compile_model, with_script(R"("revision": true)"), "revision"},
      {compile_model, with_script(R"("revision": 0)"), "greater than or equal to 1"},
      {compile_model, with_script(""), "revision: Field required"},
      {read_model, R"({"scriptId": "0123456789ABCDEF0123456789abcdef"})", "String should match pattern"},
      {read_model, std::string(R"({"scriptId": ")") + MODELS_SCRIPT + "\\n\"}", "String should match pattern"},
      {job_model, std::string(R"({"jobId": ")") + MODELS_SCRIPT + R"(", "operationId": "op-1"})",
       "operationId: Extra inputs are not permitted"},
      {empty_model, R"({"x": 1})", "Extra inputs are not permitted"},
      {empty_model, "{}", ""},
      {backtest_model, with_script(R"("revision": 1, "initialCapital": 5000)"), ""},
      {backtest_model, with_script(R"("revision": 1, "initialCapital": 0)"), "greater than 0"},
      {backtest_model, with_script(R"("revision": 1, "maintenanceMarginPct": 1)"), "less than 1"},
      {backtest_model, with_script(R"("revision": 1, "inputs": {"a": null})"), "Input values must be"},
      {backtest_model, with_script(R"("revision": 1, "inputs": {"a": [1]})"), "Input values must be"},
      {backtest_model, with_script(R"("revision": 1, "inputs": {"a": 1, "b": 2.5, "c": true, "d": "x"})"), ""},
      {backtest_model, with_script(R"("revision": 1, "candles": [{}])"), "at least 2 items"},
      {backtest_model, with_script(R"("revision": 1, "timeframeMs": 59999)"), "timeframeMs"},
      {oxle_reference_model, R"({"version": 3})", "Input should be 1 or 2"},
      {compare_model, R"({"jobIds": ["a"]})", "at least 2 items"},
      {compare_model, R"({"jobIds": ["a", "b", "c", "d", "e"]})", "at most 4 items"},
      {create_model, R"({"name": "ééé", "code": "x"})", ""},
      {create_model, R"({"name": "", "code": "x"})", "at least 1 character"},
  });
  // The text gives only scriptId, revision and initialCapital, so the other values checked here
  // are defaults filled in by complete. The default timeframeMs of 60000 lies one above the 59999
  // that the table sees refused.
  const Json value = backtest_model().complete(parse_json(with_script(R"("revision": 1, "initialCapital": 5000)")));
  EXPECT_EQ(value["initialCapital"], 5000.0);
  EXPECT_EQ(value["commissionPct"], 0.05);
  EXPECT_EQ(value["timeframeMs"], 60000);
  EXPECT_TRUE(value["range"].is_null());
}

// JSON text has no way to write NaN, so the value is set on the parsed object and this case cannot
// be a row for run_cases.
TEST(AgentArgumentModels, NonFiniteNumbersAreRefusedWhereFinite) {
  Json args = parse_json(with_script(R"("revision": 1)"));
  args["slippagePct"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW((void)backtest_model().validate(args), RequestValidationError);
}

// Breaks the rule in two ways: first by a twelfth entry, then by eleven entries of which two name
// the same aspect.
TEST(AgentArgumentModels, PineSourceHoldsElevenDistinctAspects) {
  const char* aspects[] = {"initialization", "warmup",     "history-offsets", "timeframes",
                           "signals",        "sizing",     "fees",            "protection",
                           "execution",      "visuals",    "dependencies"};
  Json mappings = Json::array();
  for (const char* aspect : aspects) mappings.push_back({{"aspect", aspect}, {"outcome", "mapped"}, {"note", "n"}});
  Json source = {{"code", "x"}, {"mappings", mappings}};
  EXPECT_NO_THROW((void)pine_source_model().validate(source));
  // This entry makes the list too long and also repeats fees, so only the exception type is
  // checked and not which rule answered.
  source["mappings"].push_back({{"aspect", "fees"}, {"outcome", "limitation"}, {"note", "again"}});
  EXPECT_THROW((void)pine_source_model().validate(source), RequestValidationError);
  // Goes back to eleven entries before the next change. Otherwise the length would still be wrong
  // and the uniqueness rule would not be tested alone.
  source["mappings"].erase(source["mappings"].size() - 1);
  // Index 1 was warmup and fees already stands at index 6, so the count stays right and only the
  // repetition is left to refuse.
  source["mappings"][1]["aspect"] = "fees";
  try {
    (void)pine_source_model().validate(source);
    // Reached only when validate accepts the list. FAIL records the failure and returns, so a
    // missing exception cannot pass unnoticed.
    FAIL();
  } catch (const RequestValidationError& e) {
    EXPECT_STREQ(e.what(), "Pine mapping aspects must be unique");
  }
}

TEST(AgentArgumentModels, RulesOfRangesContextsAndWorkflows) {
  // A snapshot range is either a candle count or both timestamps, and continuous does not stand on
  // its own. Ends must lie strictly after starts: 5 to 5 and 10 to 10 are refused, 5 to 6 and 10
  // to 11 pass. For workflows, begin needs operationId and goal and refuses a stepId; retry needs
  // workflowId and stepId; cancel refuses a stepId; read passes alone but not with a goal.
  run_cases({
      {snapshot_range_model, R"({"lastCandles": 500})", ""},
      {snapshot_range_model, R"({"lastCandles": 500, "endTime": 1})", "Choose candle count or exact timestamps"},
      {snapshot_range_model, R"({"continuous": true})", "Supply both exact inclusive candle-open timestamps"},
      {snapshot_range_model, R"({"startTime": 5, "endTime": 5})", "Supply both exact inclusive"},
      {snapshot_range_model, R"({"startTime": 5, "endTime": 6, "continuous": true})", ""},
      {context_acquire_model,
       R"({"exchange": "bybit", "symbol": "BTC-USDT", "market": "spot", "bar": "1H", "start": 10, "end": 10})",
       "Context end must follow start"},
      {context_acquire_model,
       R"({"exchange": "bybit", "symbol": "BTC-USDT", "market": "spot", "bar": "1H", "start": 10, "end": 11})", ""},
      {context_acquire_model,
       R"({"exchange": "Bybit", "symbol": "BTC-USDT", "market": "spot", "bar": "1W", "start": 10, "end": 11})",
       "String should match pattern"},
      {chart_select_model, R"({"symbol": "ETH-USDT", "bar": "5m", "tradingType": "margin"})", "pattern"},
      {workflow_model, R"({"action": "read"})", ""},
      {workflow_model, R"({"action": "begin", "operationId": "op1", "goal": "g"})", ""},
      {workflow_model, R"({"action": "begin", "operationId": "op1", "goal": "g", "stepId": "s"})",
       "Begin takes only operationId and goal"},
      {workflow_model, R"({"action": "begin", "goal": "g"})", "Begin takes only operationId and goal"},
      {workflow_model, R"({"action": "resume"})", "Supply a workflowId; retry also takes stepId."},
      {workflow_model, std::string(R"({"action": "retry", "workflowId": ")") + MODELS_SCRIPT + "\"}",
       "Supply a workflowId; retry also takes stepId."},
      {workflow_model, std::string(R"({"action": "retry", "workflowId": ")") + MODELS_SCRIPT + R"(", "stepId": "s1"})", ""},
      {workflow_model, std::string(R"({"action": "cancel", "workflowId": ")") + MODELS_SCRIPT + R"(", "stepId": "s1"})",
       "Supply a workflowId"},
      {workflow_model, R"({"action": "read", "goal": "g"})", "Supply a workflowId"},
  });
}

// Turns minute numbers into candle times in milliseconds, so 3 becomes 180000. The minutes are
// taken as given, which lets a test leave a gap by skipping a number.
Json models_candles_at(std::initializer_list<std::int64_t> minutes) {
  Json out = Json::array();
  for (const std::int64_t m : minutes) out.push_back({{"time", m * 60000}, {"close", 1.0}});
  return out;
}

// The reverse of models_candles_at. The division drops any part of a minute, so it suits only
// times that are whole minutes.
std::vector<std::int64_t> minutes_of(const Json& candles) {
  std::vector<std::int64_t> out;
  for (const Json& c : candles) out.push_back(c["time"].get<std::int64_t>() / 60000);
  return out;
}

TEST(AgentSnapshotWindow, CountsAndExactEndpoints) {
  // Minute 4 is missing on purpose: the tests below need a gap inside the window and an endpoint
  // that has no candle.
  const Json context = {{"candles", models_candles_at({1, 2, 3, 5, 6})}, {"timeframeMs", 60000}};
  // No range at all and an empty range mean the same, the whole snapshot.
  EXPECT_EQ(snapshot_window(context, nullptr).size(), 5u);
  EXPECT_EQ(snapshot_window(context, Json::object()).size(), 5u);
  // Asking for exactly the five candles there are is the largest count that works; six is refused
  // below and not cut down to five.
  EXPECT_EQ(minutes_of(snapshot_window(context, {{"lastCandles", 5}})), (std::vector<std::int64_t>{1, 2, 3, 5, 6}));
  try {
    (void)snapshot_window(context, {{"lastCandles", 6}});
    FAIL();
  } catch (const ActionError& e) {
    EXPECT_STREQ(e.what(), "Selected snapshot contains fewer candles than requested");
  }
  // Both endpoints are included, and the gap at minute 4 is no obstacle as long as minutes 2 and 5
  // themselves have candles.
  EXPECT_EQ(minutes_of(snapshot_window(context, {{"startTime", 2 * 60000}, {"endTime", 5 * 60000}})),
            (std::vector<std::int64_t>{2, 3, 5}));
  // Between candle times, with candles inside.
  EXPECT_THROW((void)snapshot_window(context, {{"startTime", 90000}, {"endTime", 5 * 60000}}), ActionError);
  // Minute 4 has no candle, so the window is refused although 2 and 3 lie inside it. The end is
  // not moved to the nearest candle.
  EXPECT_THROW((void)snapshot_window(context, {{"startTime", 2 * 60000}, {"endTime", 4 * 60000}}), ActionError);
  // A malformed range raises RequestValidationError, while a well-formed one that the candles
  // cannot satisfy raises ActionError. Callers can tell the two apart by type.
  EXPECT_THROW((void)snapshot_window(context, {{"continuous", true}}), RequestValidationError);
}

TEST(AgentSnapshotWindow, SelectedCandlesTakeTheLongerSideOfAGapElseTheLater) {
  // The gap at 4 leaves a run of three (1, 2, 3) and a run of two (5, 6). The longer one wins
  // although it is older.
  const Json longer_first = {{"candles", models_candles_at({1, 2, 3, 5, 6})}, {"timeframeMs", 60000}};
  EXPECT_EQ(minutes_of(selected_candles(longer_first, nullptr)), (std::vector<std::int64_t>{1, 2, 3}));
  // Two runs of two candles each: on a tie the later run, 4 and 5, is taken.
  const Json equal = {{"candles", models_candles_at({1, 2, 4, 5})}, {"timeframeMs", 60000}};
  EXPECT_EQ(minutes_of(selected_candles(equal, nullptr)), (std::vector<std::int64_t>{4, 5}));
  // A range with continuous false keeps the gap; continuous true reduces it.
  const Json exact = {{"startTime", 60000}, {"endTime", 6 * 60000}};
  // All five candles come back, so an explicit range without continuous is not reduced to one run,
  // unlike the call with no range above.
  EXPECT_EQ(selected_candles(longer_first, exact).size(), 5u);
  Json continuous = exact;
  continuous["continuous"] = true;
  EXPECT_EQ(minutes_of(selected_candles(longer_first, continuous)), (std::vector<std::int64_t>{1, 2, 3}));
  // The interval comes from the context: 2-minute candles are one run.
  const Json two_minute = {{"candles", models_candles_at({2, 4, 6})}, {"timeframeMs", 120000}};
  // The candles are 120000 ms apart, equal to timeframeMs, so all three belong together. With a
  // one-minute step each would stand alone.
  EXPECT_EQ(selected_candles(two_minute, nullptr).size(), 3u);
  // No timeframeMs is given, and the even spacing of two minutes is not taken as the interval.
  // Each candle is a run of one, below the minimum of two.
  const Json lonely = {{"candles", models_candles_at({1, 3, 5})}};
  try {
    (void)selected_candles(lonely, nullptr);
    FAIL();
  } catch (const ActionError& e) {
    EXPECT_STREQ(e.what(), "No continuous range of at least two completed candles is available");
  }
}

TEST(AgentInterfaceModels, RulesOfTheOwnerInterfaceTools) {
  // Many rows pair a passing value with its nearest refused one. A finder range from 0 to 999 in
  // steps of 1 has 1000 values and passes; 0 to 1000 has 1001 and fails. Workers pass at 32 and
  // fail at 0 and 33. Finder dates may start and end on the same day, whereas a chart range from 5
  // to 5 is refused. 2024-02-30 has the right shape but is no calendar day. Replay needs
  // replayTime when enabled and refuses it when not.
  run_cases({
      {drawing_control_model, with_state(R"("action": "add", "kind": "hline", "price": 10.5)"), ""},
      {drawing_control_model,
       with_state(R"("action": "add", "kind": "hline", "price": 10.5, "start": {"time": 0, "price": 1})"),
       "Supply only fields required by this drawing action"},
      {drawing_control_model, with_state(R"("action": "add", "price": 10.5)"), "Choose a drawing kind"},
      {drawing_control_model,
       with_state(R"("action": "add", "kind": "trendline", "start": {"time": 0, "price": 1},
                     "end": {"time": 60000, "price": 2}, "style": {"width": 2})"),
       ""},
      {drawing_control_model, with_state(R"("action": "remove", "drawingId": "d", "style": {})"),
       "Supply only fields required"},
      {drawing_control_model, with_state(R"("action": "undo", "drawingId": "d")"), "Supply only fields required"},
      {drawing_control_model, with_state(R"("action": "style", "drawingId": "d", "style": {"width": 9})"), "width"},
      {chart_navigate_model, with_state(R"("action": "replay", "enabled": false)"), ""},
      {chart_navigate_model, with_state(R"("action": "replay", "enabled": false, "replayTime": 5)"),
       "Supply only the fields required by the navigation action"},
      {chart_navigate_model, with_state(R"("action": "replay", "enabled": true)"), "Supply only the fields required"},
      {chart_navigate_model, with_state(R"("action": "replay", "enabled": true, "replayTime": 5)"), ""},
      {chart_navigate_model, with_state(R"("action": "range", "startTime": 5, "endTime": 5)"),
       "Range end must follow start"},
      {finder_range_model, R"({"start": 0, "end": 999, "step": 1})", ""},
      {finder_range_model, R"({"start": 0, "end": 1000, "step": 1})", "Use an ordered range of at most 1000 values"},
      {finder_range_model, R"({"start": 2, "end": 1, "step": 1})", "Use an ordered range"},
      {finder_exits_model, R"({"mode": "unified", "values": {"longTpPct": 1}})", "Exit keys must match the selected mode"},
      {finder_exits_model, R"({"mode": "separate", "values": {"longTpPct": null}})", ""},
      {finder_exits_model, R"({"mode": "unified", "values": {"tpPct": {"start": -1, "end": 2, "step": 1}}})",
       "Exit range outside 0–10000 percent"},
      {finder_exits_model, R"({"mode": "unified", "values": {"tpPct": 10001}})", "Invalid exit percent"},
      {finder_settings_model, R"({"workers": 0})", "Use auto or 1–32 workers"},
      {finder_settings_model, R"({"workers": 33})", "Use auto or 1–32 workers"},
      {finder_settings_model, R"({"workers": "auto"})", ""},
      {finder_settings_model, R"({"workers": 32})", ""},
      {finder_settings_model, R"({"workers": "many"})", "Use auto or 1–32 workers"},
      {finder_dates_model, R"({"mode": "custom", "start": "2024-01-05", "end": "2024-01-05"})", ""},
      {finder_dates_model, R"({"mode": "custom", "start": "2024-1-05", "end": "2024-01-05"})",
       "Supply YYYY-MM-DD dates"},
      {finder_dates_model, R"({"mode": "custom", "start": "2024-02-30", "end": "2024-03-01"})", "Supply YYYY-MM-DD"},
      {finder_dates_model, R"({"mode": "custom", "start": "2024-01-06", "end": "2024-01-05"})",
       "End must follow start"},
      {finder_dates_model, R"({"mode": "all", "start": "2024-01-06"})", "All data does not take dates"},
      {finder_control_model, with_state(R"("action": "preview", "downloadDays": 3)"),
       "Configuration fields require configure"},
      {finder_control_model, with_state(std::string(R"("action": "configure", "scriptId": ")") + MODELS_SCRIPT + "\""),
       "Supply an exact script revision"},
      {finder_control_model, with_state(R"("action": "configure", "symbols": ["BTC", "BTC"])"),
       "Use unique nonempty market values"},
      {finder_control_model, with_state(R"("action": "configure", "symbols": [" "])"), "Use unique nonempty"},
      {finder_control_model,
       with_state(R"("action": "configure", "ranges": {"len": {"start": 1, "end": 5, "step": 1}})"), ""},
      {panel_open_model, R"({"panel": "alerts", "alertId": "123e4567-e89b-12d3-a456-426614174000"})", ""},
      {panel_open_model, R"({"panel": "alerts", "alertId": "123E4567-E89B-12D3-A456-426614174000"})", "pattern"},
      {panel_open_model, R"({"panel": "alerts", "alertId": "123e4567e-89b-12d3-a456-426614174000"})",
       "Use the saved canonical alert UUID."},
      {panel_open_model, R"({"panel": "backtest", "alertId": "123e4567-e89b-12d3-a456-426614174000"})",
       "alertId is only supported for the Alerts panel."},
      {study_control_model, with_state(R"("studyId": "s", "action": "style", "plotKey": "p")"),
       "Supply only fields required by the study action"},
      {study_control_model, with_state(R"("studyId": "s", "action": "style", "plotKey": "p", "style": {"a": 1})"), ""},
      {study_control_model, with_state(R"("studyId": "s", "action": "reset_style", "plotKey": "p")"),
       "Supply only fields required by the study action"},
      {app_read_model, R"({"alertSources": true, "alertSourceId": "x"})",
       "List alert sources or read one exact source ID."},
      {app_read_model, R"({"alertSources": true})", ""},
      {layout_configure_model, with_state(R"("template": "2x2", "columnRatio": 0.8)"), "columnRatio"},
      {strategy_configure_model, with_state(std::string(R"("scriptId": ")") + MODELS_SCRIPT + R"(", "revision": 2)"), ""},
  });
}

}  // namespace
}  // namespace vexlo::agent

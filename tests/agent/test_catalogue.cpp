/*
 * Pins the agent's published tool listing, the canonical JSON encoding with its digest, and the
 * error codes, so that a change in any of them fails a test. The listing tests read tools_list()
 * as JSON and cross-check it against find_tool, is_mutation and tracked_phase. Some checks address
 * tools by position, so table order is part of what is pinned. The golden test then compares the
 * whole listing with a stored file, which it can also rewrite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "agent/errors.h"
#include "agent/store/canonical.h"
#include "agent/tools/catalogue.h"
#include "common/json.h"

namespace vexlo::agent {
namespace {

TEST(AgentCatalogue, ListingHoldsTheToolsInTableOrderWithTheirClasses) {
  const Json listing = tools_list();
  // An assertion that stops the test, because the fixed positions read next need a full list.
  ASSERT_EQ(listing.size(), 31u);
  EXPECT_EQ(listing.front()["name"], "vexlo_v1_scripts_list");
  EXPECT_EQ(listing[6]["name"], "vexlo_v1_backtest_start");
  EXPECT_EQ(listing.back()["name"], "vexlo_v1_alerts");
  std::size_t read_only = 0;
  std::size_t mutations = 0;
  std::set<std::string> names;
  for (const Json& tool : listing) {
    const std::string name = tool["name"];
    EXPECT_TRUE(name.starts_with("vexlo_v1_")) << name;
    names.insert(name);
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << name;
    EXPECT_EQ(tool["annotations"]["destructiveHint"], false);
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
    if (tool["annotations"]["readOnlyHint"] == true) ++read_only;
    if (is_mutation(name)) {
      ++mutations;
      // A mutation must not also be advertised as read-only, so the two counts below cover
      // separate tools: 12 + 17 = 29 of 31, leaving two that are neither.
      EXPECT_EQ(tool["annotations"]["readOnlyHint"], false) << name;
    }
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }
  // The set drops duplicates, so 31 entries here means every listed name is unique.
  EXPECT_EQ(names.size(), 31u);
  EXPECT_EQ(read_only, 12u);
  EXPECT_EQ(mutations, 17u);
  for (const char* direct : {"vexlo_v1_job_cancel", "vexlo_v1_workflow"}) {
    const Tool* tool = find_tool(direct);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->kind, ToolClass::Direct);
    EXPECT_FALSE(is_mutation(direct));
  }
  EXPECT_EQ(find_tool("vexlo_v1_nothing"), nullptr);
}

TEST(AgentCatalogue, ExactlyTheTrackedToolsListAnOptionalOperationId) {
  const std::set<std::string> expected = {
      "vexlo_v1_script_create", "vexlo_v1_script_edit",   "vexlo_v1_compile",          "vexlo_v1_chart_upsert",
      "vexlo_v1_backtest_start", "vexlo_v1_chart_select", "vexlo_v1_context_acquire", "vexlo_v1_editor_apply",
      "vexlo_v1_panel_open",     "vexlo_v1_run_open",     "vexlo_v1_strategy_configure"};
  std::set<std::string> listed;
  for (const Json& tool : tools_list()) {
    const Json& schema = tool["inputSchema"];
    // The workflow, research and alert models declare operationId themselves;
    // theirs is no listing addition.
    const auto& fields = find_tool(tool["name"].get<std::string>())->model().spec().fields;
    // Tools whose own model has the field are skipped, leaving those where the property appears in
    // the schema without a model field behind it.
    const bool own = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.name == "operationId"; });
    if (own || !schema["properties"].contains("operationId")) continue;
    listed.insert(tool["name"].get<std::string>());
    const Json& property = schema["properties"]["operationId"];
    EXPECT_EQ(property["type"], "string");
    // One leading letter or digit plus up to 79 more characters gives a length of 1 to 80; "a-1"
    // matches, while "-a1" and an empty string do not.
    EXPECT_EQ(property["pattern"], "^[A-Za-z0-9][A-Za-z0-9_-]{0,79}$");
    EXPECT_EQ(property["description"], "Stable workflow operation identity. Retain it on delivery retries.");
    // A schema may have no "required" key at all; the empty array default then makes the loop run
    // zero times.
    for (const Json& required : schema.value("required", Json::array())) EXPECT_NE(required, "operationId");
  }
  // Set equality fails both ways: on a tool that gains the property and on one that loses it.
  EXPECT_EQ(listed, expected);
  // The workflow tool declares operationId as its own field, not as a listing addition.
  EXPECT_FALSE(tracked_phase("vexlo_v1_workflow"));
  EXPECT_EQ(*tracked_phase("vexlo_v1_backtest_start"), "backtest");
}

TEST(AgentCatalogue, SchemasCarryBoundsPatternsDefaultsAndNamedDefinitions) {
  const Json listing = tools_list();
  // Position 6 is the backtest start tool, as the first test checks. Adding a tool ahead of it
  // shifts this index and the later ones.
  const Json& backtest = listing[6]["inputSchema"];
  // JSON arrays compare in order, so the sequence of required names matters too.
  EXPECT_EQ(backtest["required"], Json::array({"scriptId", "revision"}));
  EXPECT_EQ(backtest["properties"]["scriptId"]["pattern"], "^[a-f0-9]{32}$");
  EXPECT_EQ(backtest["properties"]["revision"]["minimum"], 1);
  EXPECT_EQ(backtest["properties"]["initialCapital"]["default"], 10000.0);
  EXPECT_EQ(backtest["properties"]["initialCapital"]["exclusiveMinimum"], 0.0);
  const Json& margin = backtest["properties"]["maintenanceMarginPct"];
  EXPECT_EQ(margin["description"], "Fraction of notional: 0.005 means 0.5%.");
  // Branch 0 holds the numeric bound and branch 1 admits null. The bound is exclusive: 0.005 is
  // below it, but 1.0 is refused.
  EXPECT_EQ(margin["anyOf"][0]["exclusiveMaximum"], 1.0);
  EXPECT_EQ(margin["anyOf"][1]["type"], "null");
  EXPECT_EQ(backtest["properties"]["range"]["anyOf"][0]["$ref"], "#/$defs/SnapshotRange");
  EXPECT_EQ(backtest["$defs"]["SnapshotRange"]["additionalProperties"], false);
  EXPECT_EQ(backtest["properties"]["candles"]["anyOf"][0]["maxItems"], 10000);
  // Records nested in records and in lists are named definitions of the root.
  const Json& create = listing[2]["inputSchema"];
  EXPECT_EQ(create["properties"]["pineSource"]["anyOf"][0]["$ref"], "#/$defs/PineSource");
  EXPECT_EQ(create["$defs"]["PineSource"]["properties"]["mappings"]["items"]["$ref"], "#/$defs/PineMapping");
  EXPECT_EQ(create["$defs"]["PineSource"]["properties"]["mappings"]["maxItems"], 11);
  EXPECT_EQ(create["$defs"]["PineMapping"]["required"], Json::array({"aspect", "outcome", "note"}));
  EXPECT_EQ(create["properties"]["name"]["minLength"], 1);
  EXPECT_EQ(create["properties"]["name"]["maxLength"], 80);
  const Json& finder = listing[27]["inputSchema"];
  // The unions nest: branch 0 of the outer anyOf is itself an anyOf, and its branch 1 accepts just
  // the word "auto".
  EXPECT_EQ(finder["$defs"]["FinderSettings"]["properties"]["workers"]["anyOf"][0]["anyOf"][1]["enum"],
            Json::array({"auto"}));
  const Json& reference = listing[10]["inputSchema"];
  EXPECT_EQ(reference["properties"]["version"]["enum"], Json::array({1, 2}));
  EXPECT_EQ(reference["properties"]["query"]["maxLength"], 120);
  // With nothing mandatory the key is left out, not written as an empty array.
  EXPECT_FALSE(reference.contains("required"));
}

// The whole listing against its reviewed text; VEXLO_UPDATE_GOLDEN=1 rewrites it.
TEST(AgentCatalogue, ListingMatchesItsGolden) {
  const std::string path = std::string(VEXLO_TEST_DATA_DIR) + "/tools_list.json";
  const Json listing = tools_list();
  if (const char* update = std::getenv("VEXLO_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again for reading below.
    std::ofstream(path) << write_json(listing, {.indent = 1}) << "\n";
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  // The stored text is parsed and written again with the same indent, so whitespace differences in
  // the file don't count.
  EXPECT_EQ(write_json(parse_json(text.str()), {.indent = 1}), write_json(listing, {.indent = 1}));
}

TEST(AgentCanonical, EncodedIsTheSortedCompactDigestForm) {
  // Keys are sorted and spaces dropped, but array order stays and 1.0 keeps its fraction.
  EXPECT_EQ(encoded(parse_json(R"({"b": 1, "a": [true, null, 1.0]})")), R"({"a":[true,null,1.0],"b":1})");
  // The two UTF-8 bytes c3 a9 are one character, U+00E9, and come out as a single ASCII escape.
  EXPECT_EQ(encoded(Json("caf\xc3\xa9")), "\"caf\\u00e9\"");
  // Exponents have at least two digits and an explicit sign, so the text must match exactly:
  // "1e-7" would fail.
  EXPECT_EQ(encoded(Json(1e-7)), "1e-07");
  EXPECT_EQ(encoded(Json(1e16)), "1e+16");
  // An integer and a float of equal value must stay distinct: 1 against 1.0.
  EXPECT_NE(encoded(Json(1)), encoded(Json(1.0)));
  // JSON has no number form for NaN or infinity, so encoding and digesting must throw, even when
  // the value sits inside an array or object.
  EXPECT_THROW(encoded(Json::array({std::nan("")})), InvalidInputError);
  EXPECT_THROW(digest(Json{{"x", std::numeric_limits<double>::infinity()}}), InvalidInputError);
  // The empty object encodes to the two characters {}, and this is their SHA-256 in lower-case
  // hex.
  EXPECT_EQ(digest(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(AgentErrors, SessionUnavailableCarriesItsCode) {
  const SessionUnavailable unavailable("Session expired or unavailable");
  EXPECT_EQ(unavailable.code(), "session_unavailable");
  EXPECT_EQ(unavailable.status(), 409);
  // Built from a message alone, the error has status 409 but no code, so a reader must test code()
  // for presence before using it.
  const ActionError plain("Session access denied");
  EXPECT_FALSE(plain.code().has_value());
  EXPECT_EQ(plain.status(), 409);
}

}  // namespace
}  // namespace vexlo::agent

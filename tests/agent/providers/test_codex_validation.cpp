/*
 * Feeds plans, and replies altered one detail at a time, to the admission checks and compares the
 * rejection category or the returned summary. A plan becomes a nested configuration that serves as
 * the expected side for the runtime, difference and fact checks, while thread and catalogue
 * replies are built by hand. The tables start from an accepted value, change a fresh copy and read
 * the result through one helper, where an empty category means acceptance. A marker value is
 * planted where a reply could leak into a message, and the helper fails the test if it turns up
 * there.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/providers/codex_validation.h"
#include "plan_inputs.h"

using vexlo::Json;
using namespace vexlo::agent;
using plan_test::plan_inputs;

namespace {

const std::string SECRET = "SECRET-VALUE";
// The plan, the reported tool tables and the expected catalogue share this list, so a change here
// moves them together.
const std::vector<std::string> TOOLS = {"vexlo_v1_a", "vexlo_v1_b"};

// The docs server is passed as one inherited from the user layer; the plan then lists it as
// disabled, which the configuration and catalogue tests build on.
NativeReviewPlan test_plan() {
  PlanInputs in = plan_inputs();
  in.tools = TOOLS;
  return native_review_plan(in, {{"user", {"docs"}}});
}

// The outcome of one check: "" when it passes, else the rejection's
// category. Every rejection must carry the fixed prefix and no value.
std::string outcome(const std::function<void()>& check) {
  // The checks in the handler are non-fatal, so a wrong prefix is reported and the category is
  // still returned for comparison. Exceptions other than ActionError are not caught and fail the
  // test.
  try {
    check();
    return "";
  } catch (const ActionError& e) {
    const std::string message = e.what();
    const std::string prefix = "Admission rejected: ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(message.find(SECRET), std::string::npos) << message;
    return message.substr(prefix.size());
  }
}

TEST(LaunchConsent, OpensExactlyOneStartBeforeItsExpiry) {
  const std::string digest(64, 'a');
  // The consent is taken by reference because a successful consume changes it, and the last two
  // checks depend on that change.
  const auto refused = [](SessionConsent& consent, const std::string& d, double now) {
    try {
      consent.consume(d, now);
      return false;
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), CONSENT_REFUSED);
      return true;
    }
  };
  // The expiry is exclusive: a start at exactly 100.0 is refused, while 99.999 further down is
  // accepted. A new consent is used for each reason, so that one refusal cannot hide another.
  SessionConsent at_expiry{"native-owner-confirmed-chat-scope", digest, 100.0};
  EXPECT_TRUE(refused(at_expiry, digest, 100.0));
  SessionConsent other{"native-owner-confirmed-chat-scope", digest, 100.0};
  EXPECT_TRUE(refused(other, std::string(64, 'b'), 10.0));
  SessionConsent no_evidence{"", digest, 100.0};
  EXPECT_TRUE(refused(no_evidence, digest, 10.0));
  SessionConsent once{"native-owner-confirmed-chat-scope", digest, 100.0};
  EXPECT_FALSE(refused(once, digest, 99.999));
  EXPECT_TRUE(once.consumed);
  // Digest and time would both be accepted here, so the earlier use is the one reason left for
  // refusal.
  EXPECT_TRUE(refused(once, digest, 10.0));
}

TEST(CodexValidation, PlanConfigNestsTheDottedOverrides) {
  const Json expected = plan_config(test_plan());
  EXPECT_EQ(expected["features"]["shell_tool"], false);
  EXPECT_EQ(expected["features"]["default_mode_request_user_input"], true);
  EXPECT_EQ(toml(expected["approval_policy"]), toml(personal_approval_policy()));
  // The number must stay a float: the runtime check below rejects an integer 10 in place of 10.0.
  EXPECT_TRUE(expected["mcp_servers"]["vexlo_review"]["startup_timeout_sec"].is_number_float());
  EXPECT_EQ(expected["mcp_servers"]["docs"], (Json{{"enabled", false}}));
  EXPECT_EQ(expected["sqlite_home"], "/state/agent-processes/0123/sqlite");
  EXPECT_EQ(expected["chatgpt_base_url"], plan_test::TEST_BASE_URL);
}

TEST(CodexValidation, RuntimeConfigurationTable) {
  const Json expected = plan_config(test_plan());
  // This configuration already holds the differences that must be tolerated, so the table below
  // tests rejections on top of them rather than on an exact copy of the plan.
  Json good = expected;
  good["model"] = "any";                            // an unplanned top-level key
  good["features"]["unplanned_feature"] = true;     // an extra key inside a planned table
  good["mcp_servers"]["docs"]["command"] = SECRET;  // a disabled server keeps its own fields
  good["mcp_servers"]["docs"]["url"] = SECRET;
  // An empty string, a null and an empty table count as unset in these routing and instruction
  // fields. The table adds zero and false to that list.
  good["instructions"] = "";
  good["profile"] = nullptr;
  good["model_providers"] = Json::object();
  const Json requirements = {{"requirements", nullptr}};
  // The email is planted to show that the summary carries the account type and nothing else from
  // the account.
  const Json account = {{"account", {{"type", "chatgpt"}, {"email", SECRET}}}};
  EXPECT_EQ(validate_runtime({{"config", good}}, requirements, account, expected),
            (Json{{"configurationMatches", true}, {"managedPolicy", "none"}, {"accountType", "chatgpt"}}));

  using Change = std::function<void(Json & config)>;
  struct Case {
    const char* what;
    Change change;
    std::string category;
  };
  // A mismatch is reported by its top-level key, so a changed startup_timeout_sec appears as
  // mcp_servers. For the planned server's extra fields the kind of emptiness matters: an empty env
  // table, a null url and an empty disabled_tools list pass, while an empty url string, a null
  // default_tools_approval_mode and an unknown field set to null are rejected.
  const std::vector<Case> cases = {
      {"10 for 10.0", [](Json& c) { c["mcp_servers"]["vexlo_review"]["startup_timeout_sec"] = 10; },
       "startup override mismatch: mcp_servers"},
      {"1 for true", [](Json& c) { c["features"]["default_mode_request_user_input"] = 1; },
       "startup override mismatch: features"},
      {"missing key", [](Json& c) { c.erase("sandbox_mode"); }, "startup override mismatch: sandbox_mode"},
      {"other text", [](Json& c) { c["web_search"] = SECRET; }, "startup override mismatch: web_search"},
      {"other base url", [](Json& c) { c["chatgpt_base_url"] = "https://elsewhere.test"; },
       "startup override mismatch: chatgpt_base_url"},
      {"list for table", [](Json& c) { c["approval_policy"] = Json::array(); },
       "startup override mismatch: approval_policy"},
      {"instructions", [](Json& c) { c["instructions"] = SECRET; },
       "unexpected routing or instruction configuration: instructions"},
      {"provider definition",
       [](Json& c) {
         // The accepted base has an empty table here, so it is the definition inside it that
         // causes the rejection.
         c["model_providers"] = {{"mine", {{"base_url", SECRET}}}};
       },
       "unexpected routing or instruction configuration: model_providers"},
      {"websocket url", [](Json& c) { c["responses_websocket_base_url"] = SECRET; },
       "unexpected routing or instruction configuration: responses_websocket_base_url"},
      {"zero environments", [](Json& c) { c["environments"] = 0; }, ""},
      {"false profile", [](Json& c) { c["profile"] = false; }, ""},
      {"unplanned server",
       [](Json& c) {
         // Being disabled does not help: a server name that the plan does not list is rejected
         // either way.
         c["mcp_servers"]["other"] = {{"enabled", false}};
       },
       "unexpected MCP configuration"},
      {"empty env", [](Json& c) { c["mcp_servers"]["vexlo_review"]["env"] = Json::object(); }, ""},
      {"null url", [](Json& c) { c["mcp_servers"]["vexlo_review"]["url"] = nullptr; }, ""},
      {"empty disabled tools", [](Json& c) { c["mcp_servers"]["vexlo_review"]["disabled_tools"] = Json::array(); }, ""},
      {"env with a value",
       [](Json& c) {
         c["mcp_servers"]["vexlo_review"]["env"] = {{"TOKEN", SECRET}};
       },
       "unplanned Vexlo MCP transport or access setting"},
      {"null approval mode", [](Json& c) { c["mcp_servers"]["vexlo_review"]["default_tools_approval_mode"] = nullptr; },
       "unplanned Vexlo MCP transport or access setting"},
      {"empty url", [](Json& c) { c["mcp_servers"]["vexlo_review"]["url"] = ""; },
       "unplanned Vexlo MCP transport or access setting"},
      {"unknown field", [](Json& c) { c["mcp_servers"]["vexlo_review"]["transport"] = nullptr; },
       "unplanned Vexlo MCP transport or access setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy is taken anew for each case, so changes do not add up.
    Json config = good;
    c.change(config);
    EXPECT_EQ(outcome([&] { validate_runtime({{"config", config}}, requirements, account, expected); }), c.category);
  }

  // Takes the three replies separately so that one can be spoiled while the other two stay
  // acceptable.
  const auto runtime = [&](const Json& config_reply, const Json& req, const Json& acc) {
    return outcome([&] { validate_runtime(config_reply, req, acc, expected); });
  };
  EXPECT_EQ(runtime({{"config", nullptr}}, requirements, account), "configuration response");
  EXPECT_EQ(runtime(Json::object(), requirements, account), "configuration response");
  // The requirements key has to be present with a null value; leaving it out is rejected just like
  // a filled policy.
  EXPECT_EQ(runtime({{"config", good}}, Json::object(), account), "unexpected managed policy");
  EXPECT_EQ(runtime({{"config", good}}, {{"requirements", {{"x", SECRET}}}}, account), "unexpected managed policy");
  EXPECT_EQ(runtime({{"config", good}}, requirements, {{"account", {{"type", "apiKey"}}}}),
            "existing ChatGPT authentication");
  EXPECT_EQ(runtime({{"config", good}}, requirements, {{"account", nullptr}}), "existing ChatGPT authentication");

  // The backend URL passes only where the plan sets that same value.
  Json unplanned = expected;
  // The accepted configuration still carries the URL it copied from the plan. Removing it from the
  // plan alone turns the same value into unexpected routing.
  unplanned.erase("chatgpt_base_url");
  EXPECT_EQ(outcome([&] {
              validate_runtime({{"config", good}}, requirements, account, unplanned);
            }),
            "unexpected routing or instruction configuration: chatgpt_base_url");
}

TEST(CodexValidation, ActiveTransportTable) {
  const Json planned = {{"docs", {{"enabled", false}}}, {"vexlo_review", {{"enabled", true}, {"command", "/x"}}}};
  const Json reported = planned;
  EXPECT_EQ(outcome([&] { validate_active_mcp_transport(planned, reported); }), "");
  // Passing the altered inventory as both plan and report makes the two agree, so the rejection
  // comes from the plan itself, which must have exactly one enabled server. Two fail here and none
  // fails below.
  Json two = planned;
  two["docs"]["enabled"] = true;
  EXPECT_EQ(outcome([&] { validate_active_mcp_transport(two, two); }), "invalid planned MCP inventory");
  Json none = planned;
  none["vexlo_review"]["enabled"] = false;
  EXPECT_EQ(outcome([&] { validate_active_mcp_transport(none, none); }), "invalid planned MCP inventory");
  Json shape = reported;
  shape["docs"] = SECRET;
  EXPECT_EQ(outcome([&] { validate_active_mcp_transport(planned, shape); }), "MCP configuration shape");
  // A server counts as disabled only with the boolean false. Values that look similar, such as the
  // text "false", zero or null, are treated as still enabled.
  for (const Json& flag : {Json(true), Json("false"), Json(0), Json(nullptr)}) {
    Json still = reported;
    still["docs"]["enabled"] = flag;
    EXPECT_EQ(outcome([&] { validate_active_mcp_transport(planned, still); }), "inherited MCP still enabled") << flag;
  }
}

TEST(CodexValidation, OverrideDifferencesNameFieldsAndKindsOnly) {
  // When the whole configuration is not a table, there is a single entry for the root path,
  // config, and no entry for the keys below it.
  EXPECT_EQ(runtime_override_differences(Json::object({{"a", 1}}), nullptr),
            Json::array(
                {Json{{"field", "config"}, {"reason", "type"}, {"expectedType", "table"}, {"returnedType", "null"}}}));
  // The pair covers the ways to differ. The float 10.0 against the integer 10 is a type
  // difference, while the lists [1] and [1.0] share the type list and so differ in value, without
  // a path into the list. The keys c and f are missing. The additions extra and g produce no
  // entry, because the comparison follows the expected side.
  const Json expected = {{"a", 10.0}, {"b", {{"c", true}, {"d", "x"}}}, {"e", Json::array({1})}, {"f", 1}};
  const Json reported = {{"a", 10}, {"b", {{"d", SECRET}, {"extra", 1}}}, {"e", Json::array({1.0})}, {"g", 2}};
  const Json diffs = runtime_override_differences(expected, reported);
  EXPECT_EQ(
      diffs,
      Json::array({
          Json{{"field", "config.a"}, {"reason", "type"}, {"expectedType", "number"}, {"returnedType", "integer"}},
          Json{{"field", "config.b.c"}, {"reason", "missing"}},
          Json{{"field", "config.b.d"},
               {"reason", "value-differs"},
               {"expectedType", "string"},
               {"returnedType", "string"}},
          Json{{"field", "config.e"}, {"reason", "value-differs"}, {"expectedType", "list"}, {"returnedType", "list"}},
          Json{{"field", "config.f"}, {"reason", "missing"}},
      }));
  EXPECT_EQ(vexlo::write_json(diffs).find(SECRET), std::string::npos);
  Json many = Json::object();
  // Forty missing keys would give forty entries; the result stops at 32.
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(100 + i)] = i;
  EXPECT_EQ(runtime_override_differences(many, Json::object()).size(), 32u);
  // The path would be "config." plus 300 characters, 307 in all, and is cut to 256.
  const std::string long_key(300, 'k');
  EXPECT_EQ(runtime_override_differences(Json{{long_key, 1}}, Json::object())[0]["field"].get<std::string>().size(),
            256u);
  // Whole plans compare clean with themselves.
  const Json planned = plan_config(test_plan());
  EXPECT_TRUE(runtime_override_differences(planned, planned).empty());
}

TEST(CodexValidation, ConfigFactsCountWithoutValues) {
  const Json expected = plan_config(test_plan());
  EXPECT_EQ(runtime_config_facts(nullptr, expected), (Json{{"configurationPresent", false}}));
  Json config = expected;
  // Known provider names may be listed, but mine is a name chosen by the user and is therefore
  // only counted.
  config["model_providers"] = {
      {"openai", {{"base_url", SECRET}}}, {"mine", Json::object()}, {"ollama", Json::object()}};
  config["instructions"] = SECRET;
  config["profile"] = "";
  config["mcp_servers"]["vexlo_review"]["url"] = SECRET;
  // An empty env is listed among the extra fields but not among the non-empty ones, where url
  // stands alone. The unknown field odd adds to a count and its name is not shown.
  config["mcp_servers"]["vexlo_review"]["env"] = Json::object();
  config["mcp_servers"]["vexlo_review"]["odd"] = 1;
  const Json facts = runtime_config_facts(config, expected);
  // The base URL is listed although the plan sets it, since these facts report what is filled in
  // and do not judge it. The empty profile is left out.
  EXPECT_EQ(facts,
            (Json{{"nonemptyRoutingOrInstructionFields", {"model_providers", "chatgpt_base_url", "instructions"}},
                  {"knownProviderDefinitions", {"ollama", "openai"}},
                  {"unknownProviderDefinitionCount", 1},
                  {"knownExtraVexloFields", {"env", "url"}},
                  {"unknownExtraVexloFieldCount", 1},
                  {"nonemptyKnownExtraVexloFields", {"url"}}}));
}

// Returns a new value on each call, so a case can alter its thread freely.
Json good_thread() {
  return Json{{"thread", {{"id", "thread_1"}}},
              {"modelProvider", "openai"},
              {"cwd", "/scratch"},
              {"approvalPolicy", personal_approval_policy()},
              {"approvalsReviewer", "user"},
              {"sandbox", {{"type", "readOnly"}, {"networkAccess", false}}},
              {"instructionSources", Json::array()}};
}

TEST(CodexValidation, ThreadTable) {
  EXPECT_EQ(validate_thread(good_thread(), "/scratch"), "thread_1");
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string category;
  };
  // The working directory is compared as text, so a trailing slash is enough to fail. A missing
  // networkAccess or instructionSources passes, but a missing sandbox does not. The policy
  // comparison respects kinds, so 0 does not stand for a boolean. An id must be a string of 1 to
  // 128 characters: 128 passes and 129 fails.
  const std::vector<Case> cases = {
      {"provider", [](Json& t) { t["modelProvider"] = SECRET; }, "thread routing or working directory"},
      {"cwd", [](Json& t) { t["cwd"] = "/scratch/"; }, "thread routing or working directory"},
      {"policy", [](Json& t) { t["approvalPolicy"] = "never"; }, "thread permission policy"},
      {"policy kinds", [](Json& t) { t["approvalPolicy"]["granular"]["rules"] = 0; }, "thread permission policy"},
      {"reviewer", [](Json& t) { t["approvalsReviewer"] = "auto"; }, "thread permission policy"},
      {"no sandbox", [](Json& t) { t.erase("sandbox"); }, "thread sandbox"},
      {"writable", [](Json& t) { t["sandbox"]["type"] = "workspaceWrite"; }, "thread sandbox"},
      {"network", [](Json& t) { t["sandbox"]["networkAccess"] = true; }, "thread sandbox"},
      {"no network field", [](Json& t) { t["sandbox"].erase("networkAccess"); }, ""},
      {"instructions", [](Json& t) { t["instructionSources"] = Json::array({SECRET}); },
       "unexpected instruction sources"},
      {"no instructions", [](Json& t) { t.erase("instructionSources"); }, ""},
      {"empty id", [](Json& t) { t["thread"]["id"] = ""; }, "thread identity"},
      {"long id", [](Json& t) { t["thread"]["id"] = std::string(129, 'i'); }, "thread identity"},
      {"128 id", [](Json& t) { t["thread"]["id"] = std::string(128, 'i'); }, ""},
      {"number id", [](Json& t) { t["thread"]["id"] = 7; }, "thread identity"},
      {"no thread", [](Json& t) { t.erase("thread"); }, "thread identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json thread = good_thread();
    c.change(thread);
    EXPECT_EQ(outcome([&] { validate_thread(thread, "/scratch"); }), c.category);
  }
}

Json tool_table(const std::string& prefix) {
  Json out = Json::object();
  // The prefix goes into both the key and the inner name, because the catalogue check also
  // compares the two.
  for (const std::string& name : TOOLS) out[prefix + name] = Json{{"name", prefix + name}};
  return out;
}

TEST(CodexValidation, CatalogTable) {
  const Json alias_row = {{"name", "vexlo_review"}, {"runtimeStatus", "connected"}, {"tools", tool_table("")}};
  const Json docs_row = {{"name", "docs"}, {"runtimeStatus", "disabled"}, {"tools", Json::object()}};
  const std::vector<std::string> disabled = {"docs"};
  // The expectation stays fixed at one connected server, one disabled server and the two tools, so
  // the cases below vary the reply alone.
  const auto catalog = [&](const Json& reply) {
    return outcome([&] { validate_catalog(reply, "vexlo_review", disabled, TOOLS); });
  };
  EXPECT_EQ(
      validate_catalog({{"data", {alias_row, docs_row}}, {"nextCursor", nullptr}}, "vexlo_review", disabled, TOOLS),
      (Json{{"mcpServer", "vexlo_review"}, {"tools", TOOLS}, {"inheritedMcpDisabled", {"docs"}}}));
  // The alias alone is a whole catalogue; prefixed tool keys pass like bare ones.
  EXPECT_EQ(catalog({{"data", {alias_row}}}), "");
  Json prefixed = alias_row;
  prefixed["tools"] = tool_table("mcp__vexlo_review__");
  EXPECT_EQ(catalog({{"data", {prefixed}}}), "");

  // Builds a reply with both rows and lets the change touch either one. The row count stays at
  // two, so these cases get past the inventory size check and reach the later ones.
  const auto with = [&](const std::function<void(Json & alias, Json & docs)>& change) {
    Json a = alias_row, d = docs_row;
    change(a, d);
    return Json{{"data", {a, d}}};
  };
  // A cursor means that more rows exist than were seen, so the reply is rejected even though its
  // one row is acceptable. The null cursor above passes.
  EXPECT_EQ(catalog({{"data", {alias_row}}, {"nextCursor", "page-2"}}), "unexpected catalog pagination");
  // A single row stands here where a list of rows is required.
  EXPECT_EQ(catalog({{"data", alias_row}}), "MCP runtime inventory");
  EXPECT_EQ(catalog({{"data", {alias_row, docs_row, Json{{"name", "x"}}}}}), "MCP runtime inventory");
  // Two rows fit the expected count, but both carry the same name; the next case has no row for
  // the planned server. Both break the rule that it appears exactly once.
  EXPECT_EQ(catalog({{"data", {alias_row, alias_row}}}), "MCP runtime identity");
  EXPECT_EQ(catalog({{"data", {docs_row}}}), "MCP runtime identity");
  // A disabled server must satisfy two conditions: not connected, and no tools listed. This case
  // and the next break one each.
  EXPECT_EQ(catalog(with([](Json&, Json& d) { d["runtimeStatus"] = "connected"; })), "inherited MCP still active");
  EXPECT_EQ(catalog(with([](Json&, Json& d) { d["tools"] = {{"t", {{"name", "t"}}}}; })), "inherited MCP still active");
  EXPECT_EQ(catalog(with([](Json&, Json& d) { d["name"] = "other"; })), "unexpected MCP server");
  EXPECT_EQ(catalog(with([](Json& a, Json&) { a["pluginId"] = SECRET; })), "unexpected MCP server");
  EXPECT_EQ(catalog(with([](Json& a, Json&) { a["runtimeStatus"] = "starting"; })), "Vexlo MCP not connected");
  EXPECT_EQ(catalog(with([](Json& a, Json&) { a["tools"] = Json::array(); })), "Vexlo MCP tool shape");
  // The tool set has to match exactly, so one tool too few and one too many give the same
  // category.
  EXPECT_EQ(catalog(with([](Json& a, Json&) { a["tools"].erase("vexlo_v1_b"); })), "unexpected Vexlo tools");
  EXPECT_EQ(catalog(with([](Json& a, Json&) {
              a["tools"]["vexlo_v1_c"] = {{"name", "vexlo_v1_c"}};
            })),
            "unexpected Vexlo tools");
  // A bare key and its prefixed twin are two entries for one tool.
  EXPECT_EQ(catalog(with([](Json& a, Json&) {
              // With the prefix removed, this key names the same tool as the bare one, so a
              // comparison of distinct names alone would still see the two planned tools.
              a["tools"]["mcp__vexlo_review__vexlo_v1_a"] = {{"name", "vexlo_v1_a"}};
            })),
            "unexpected Vexlo tools");
  // Both names belong to the planned set, so the error shows only when the key is compared with
  // the name inside its entry.
  EXPECT_EQ(catalog(with([](Json& a, Json&) { a["tools"]["vexlo_v1_a"]["name"] = "vexlo_v1_b"; })),
            "tool identity mismatch");
}

}  // namespace

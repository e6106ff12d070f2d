/*
 * Pins how review inputs become a Codex command line, environment and thread request, and which
 * inputs are refused. The plan tests take fresh values from plan_inputs(), change a field or add a
 * layer inventory, and hand them to native_review_plan or review_recipe. Configuration travels as
 * -c key=value pairs whose values toml() writes; the helpers pull these out of the argument vector
 * and read_toml_value turns one back into JSON for closer checks. Refusals arrive as ActionError
 * and are compared by exact text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/providers/codex_plan.h"
#include "agent/providers/toml_reader.h"
#include "agent/tools/catalogue.h"
#include "plan_inputs.h"

using vexlo::Json;
using namespace vexlo::agent;
using plan_test::plan_inputs;

namespace {

// Collects the value after each -c, in argument order. The inner ++i steps past the value taken,
// so it is never read as a flag itself, and a trailing -c without a value is left out: {x, -c,
// a=1, -c} gives {a=1}.
std::vector<std::string> overrides_of(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-c") out.push_back(argv[++i]);
  return out;
}

// Finds an override by its full key. The = is part of the prefix, so features.browser_use does not
// match features.browser_use_external=false. An absent key gives an empty string.
std::string override_value(const NativeReviewPlan& plan, const std::string& key) {
  for (const std::string& pair : overrides_of(plan.argv))
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
  return "";
}

// Passes only if building the plan throws ActionError with exactly this text. A plan that is built
// adds a failure without ending the test, so later cases still run; other exception types are not
// caught here.
void expect_refused(const PlanInputs& in, const std::string& text, const LayerInventory& layers = {},
                    const std::optional<std::string>& frozen = std::nullopt) {
  try {
    native_review_plan(in, layers, frozen);
    ADD_FAILURE() << "accepted, expected " << text;
  } catch (const ActionError& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// Fixes the inline form of plan values: no spaces around = or after commas, and table keys quoted
// and sorted, so that equal values give equal bytes.
TEST(CodexToml, EncodesInlineLiteralsWithoutSpaces) {
  EXPECT_EQ(toml(personal_approval_policy()),
            R"({"granular"={"mcp_elicitations"=false,"request_permissions"=false,"rules"=false,)"
            R"("sandbox_approval"=false,"skill_approval"=false}})");
  // The decimal point carries the type: a double must read back as a float, so 10.0 may not
  // shorten to 10, the integer form on the next line.
  EXPECT_EQ(toml(10.0), "10.0");
  EXPECT_EQ(toml(10), "10");
  EXPECT_EQ(toml(Json::array()), "[]");
  // The empty key sorts before a.b. Since keys are quoted, the dot stays part of one key and does
  // not open a nested table.
  EXPECT_EQ(toml(Json{{"a.b", 1}, {"", "x"}}), R"({""="x","a.b"=1})");
  // Non-ASCII as escapes; beyond the basic plane as one TOML \U escape,
  // which has no surrogates.
  EXPECT_EQ(toml("é\x7f\U0001F600\n\"\\u"), R"("\u00e9\u007f\U0001f600\n\"\\u")");
  EXPECT_THROW(toml(std::numeric_limits<double>::quiet_NaN()), vexlo::InvalidInputError);
  // Whatever it writes reads back as the same value.
  const Json value = {{"z", Json::array({1.5, -2, "a\U0001F600b", true})}, {"k", {{"x y", 1e21}}}};
  const auto back = read_toml_value(toml(value));
  ASSERT_TRUE(back);
  // Comparing the two encodings also catches a changed number type, which a JSON comparison would
  // let through because it treats 1 and 1.0 as equal.
  EXPECT_EQ(toml(*back), toml(value));
  EXPECT_TRUE((*back)["z"][0].is_number_float());
  EXPECT_TRUE((*back)["z"][1].is_number_integer());
}

// Holds the argument vector byte for byte, so an added, dropped or reordered override shows up
// here. Five fixed arguments come first, then 29 -c pairs sorted by key, 63 entries in all.
TEST(CodexPlan, ArgumentVectorGolden) {
  PlanInputs in = plan_inputs();
  in.tools = std::vector<std::string>{"vexlo_v1_a", "vexlo_v1_b"};
  const LayerInventory layers = {{"user", {"vexlo", "docs"}}, {"system", {"docs"}}};
  const NativeReviewPlan plan = native_review_plan(in, layers, std::string("/usr/bin/vexlo"));
  const std::string scratch = "/state/agent-processes/0123";
  const std::vector<std::string> expected = {
      "/opt/codex/bin/codex",
      "app-server",
      "--listen",
      "stdio://",
      "--strict-config",
      "-c", "agents.enabled=false",
      "-c", "analytics.enabled=false",
      "-c",
      R"(approval_policy={"granular"={"mcp_elicitations"=false,"request_permissions"=false,"rules"=false,)"
      R"("sandbox_approval"=false,"skill_approval"=false}})",
      "-c", R"(approvals_reviewer="user")",
      "-c", R"(chatgpt_base_url="https://backend.test/api")",
      "-c", "features.apps=false",
      "-c", "features.browser_use=false",
      "-c", "features.browser_use_external=false",
      "-c", "features.computer_use=false",
      "-c", "features.default_mode_request_user_input=true",
      "-c", "features.hooks=false",
      "-c", "features.image_generation=false",
      "-c", "features.multi_agent_v2=false",
      "-c", "features.plugins=false",
      "-c", "features.remote_plugin=false",
      "-c", "features.shell_snapshot=false",
      "-c", "features.shell_tool=false",
      "-c", "features.skill_mcp_dependency_install=false",
      "-c", "features.tool_suggest=false",
      "-c", "features.unbounded_connection_retries=false",
      "-c", R"(history.persistence="none")",
      "-c", R"(log_dir="/state/agent-processes/0123/logs")",
      "-c",
      R"(mcp_servers={"docs"={"enabled"=false},"vexlo"={"enabled"=false},"vexlo_review"={"args"=["--agent-mcp"],)"
      R"("command"="/usr/bin/vexlo","cwd"="/state/agent-processes/0123","enabled"=true,)"
      R"("enabled_tools"=["vexlo_v1_a","vexlo_v1_b"],)"
      R"("env_vars"=["VEXLO_AGENT_URL","VEXLO_AGENT_SESSION","VEXLO_AGENT_CAPABILITY"],)"
      R"("environment_id"="local","required"=true,"startup_timeout_sec"=10.0,"tool_timeout_sec"=15.0}})",
      "-c", R"(model_provider="openai")",
      "-c", "notify=[]",
      "-c", "project_doc_max_bytes=0",
      "-c", R"(sandbox_mode="read-only")",
      "-c", R"(sqlite_home="/state/agent-processes/0123/sqlite")",
      "-c", R"(web_search="disabled")",
  };
  EXPECT_EQ(plan.argv, expected);
  EXPECT_EQ(overrides_of(plan.argv).size(), 29u);
  EXPECT_EQ(plan.disabled_servers, (std::vector<std::string>{"docs", "vexlo"}));
  EXPECT_EQ(plan.vexlo_server, "vexlo_review");
  EXPECT_EQ(plan.cwd, scratch);
  EXPECT_EQ(plan.thread_start, (Json{{"cwd", scratch},
                                     {"ephemeral", true},
                                     {"approvalPolicy", personal_approval_policy()},
                                     {"sandbox", "read-only"}}));
  // The capability travels in the environment only.
  for (const std::string& arg : plan.argv) EXPECT_EQ(arg.find("cap-secret"), std::string::npos);

  // A rebuild gives the same bytes; a changed catalogue or scratch folder does not.
  EXPECT_EQ(native_review_plan(in, layers, std::string("/usr/bin/vexlo")).argv, expected);
  // Each copy differs from in by one field, so a difference can only come from there. Tools reach
  // the vector through enabled_tools, the scratch folder through cwd, log_dir and sqlite_home.
  PlanInputs other_tools = in;
  other_tools.tools = std::vector<std::string>{"vexlo_v1_a"};
  EXPECT_NE(native_review_plan(other_tools, layers, std::string("/usr/bin/vexlo")).argv, expected);
  PlanInputs other_scratch = in;
  other_scratch.scratch = "/state/agent-processes/4567";
  EXPECT_NE(native_review_plan(other_scratch, layers, std::string("/usr/bin/vexlo")).argv, expected);
}

// With no frozen executable and the tools of plan_inputs() left alone, the server entry runs the
// runtime with the helper archive as an argument and enables the whole catalogue in its own order.
TEST(CodexPlan, UnpackagedServerRunsTheHelperWithTheCatalogue) {
  const NativeReviewPlan plan = native_review_plan(plan_inputs());
  EXPECT_TRUE(plan.disabled_servers.empty());
  const auto servers = read_toml_value(override_value(plan, "mcp_servers"));
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  const Json& server = (*servers)["vexlo_review"];
  EXPECT_EQ(server["command"], "/usr/bin/vexlo-runtime");
  EXPECT_EQ(server["args"], Json::array({"-I", "-S", "/opt/vexlo/agent-bundle/vexlo-mcp-helper.tar"}));
  ASSERT_EQ(server["enabled_tools"].size(), TOOL_COUNT);
  for (std::size_t i = 0; i < TOOL_COUNT; ++i) EXPECT_EQ(server["enabled_tools"][i], std::string(tools()[i].name));
}

TEST(CodexPlan, EnvironmentIsExactlyTheSevenVariables) {
  const NativeReviewPlan plan = native_review_plan(plan_inputs());
  const Environment expected = {
      {"CODEX_HOME", "/home/o/.codex"},
      {"HOME", "/home/o"},
      {"PATH", "/opt/codex/bin:/usr/bin:/bin"},
      {"TMPDIR", "/state/agent-processes/0123/tmp"},
      {"VEXLO_AGENT_CAPABILITY", "cap-secret"},
      {"VEXLO_AGENT_SESSION", "s1"},
      {"VEXLO_AGENT_URL", "http://127.0.0.1:41237"},
  };
  EXPECT_EQ(plan.environment, expected);
  EXPECT_EQ(review_recipe(plan_inputs()).environment, expected);
}

// The exec form has 13 fixed arguments, carries 21 overrides against the 29 of the app-server
// plan, and ends with a dash. It can be built but not run: runnable is false and require_runnable
// throws.
TEST(CodexPlan, RecipeIsTheExecFormOfTheSameOverrides) {
  const PersonalRecipe recipe = review_recipe(plan_inputs());
  ASSERT_GE(recipe.argv.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(recipe.argv.begin(), recipe.argv.begin() + 13),
            (std::vector<std::string>{"/opt/codex/bin/codex", "exec", "--ignore-user-config", "--ephemeral", "--json",
                                      "--color", "never", "--strict-config", "--skip-git-repo-check", "--sandbox",
                                      "read-only", "--cd", "/state/agent-processes/0123"}));
  EXPECT_EQ(recipe.argv.back(), "-");
  EXPECT_EQ(overrides_of(recipe.argv).size(), 21u);
  EXPECT_FALSE(recipe.runnable);
  try {
    require_runnable(recipe);
    ADD_FAILURE();
  } catch (const ActionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No isolated live invocation available: ", 0), 0u);
  }
  const Json summary = safe_plan_summary(native_review_plan(plan_inputs()));
  EXPECT_EQ(summary["route"], "app-server");
  EXPECT_EQ(summary["vexloServer"], "vexlo_review");
  EXPECT_EQ(vexlo::write_json(summary).find("cap-secret"), std::string::npos);
}

// The server's name gains an underscore until no configured name matches: vexlo_review and
// vexlo_review_ are taken, so it becomes vexlo_review__. Otherwise one key would have to hold both
// a disabled entry and the plan's own enabled one.
TEST(CodexPlan, AliasStepsPastConfiguredNames) {
  const NativeReviewPlan plan =
      native_review_plan(plan_inputs(), {{"user", {"vexlo_review"}}, {"project", {"vexlo_review_"}}});
  EXPECT_EQ(plan.vexlo_server, "vexlo_review__");
  const auto servers = read_toml_value(override_value(plan, "mcp_servers"));
  ASSERT_TRUE(servers);
  EXPECT_EQ((*servers)["vexlo_review"], (Json{{"enabled", false}}));
  EXPECT_EQ((*servers)["vexlo_review_"], (Json{{"enabled", false}}));
  EXPECT_EQ((*servers)["vexlo_review__"]["enabled"], true);
}

TEST(CodexPlan, RefusesInputsOutsideTheRules) {
  const std::string origin_text = "Explicit loopback review origin required";
  const std::string path_text = "Absolute normalized paths required";
  // One refusal: what labels it in a failure trace, change spoils one field, text is the expected
  // message. change is a plain function pointer, so the lambdas cannot capture.
  struct Case {
    const char* what;
    void (*change)(PlanInputs&);
    const char* text;
  };
  const std::vector<Case> cases = {
      {"version", [](PlanInputs& in) { in.version = "0.153.5"; }, "Unqualified version"},
      {"relative executable", [](PlanInputs& in) { in.executable = "bin/codex"; }, "Absolute normalized paths required"},
      {"dot-dot scratch", [](PlanInputs& in) { in.scratch = "/state/agent-processes/../x"; }, "Absolute normalized paths required"},
      {"dot-dot at end", [](PlanInputs& in) { in.user_home = "/home/o/.."; }, "Absolute normalized paths required"},
      {"empty helper", [](PlanInputs& in) { in.helper = ""; }, "Absolute normalized paths required"},
      {"trailing slash", [](PlanInputs& in) { in.origin = "http://127.0.0.1:41237/"; }, "Explicit loopback review origin required"},
      {"port 0", [](PlanInputs& in) { in.origin = "http://127.0.0.1:0"; }, "Explicit loopback review origin required"},
      {"no port", [](PlanInputs& in) { in.origin = "http://127.0.0.1"; }, "Explicit loopback review origin required"},
      {"port past range", [](PlanInputs& in) { in.origin = "http://127.0.0.1:65536"; }, "Explicit loopback review origin required"},
      {"localhost", [](PlanInputs& in) { in.origin = "http://localhost:41237"; }, "Explicit loopback review origin required"},
      {"https", [](PlanInputs& in) { in.origin = "https://127.0.0.1:41237"; }, "Explicit loopback review origin required"},
      {"user", [](PlanInputs& in) { in.origin = "http://u:p@127.0.0.1:41237"; }, "Explicit loopback review origin required"},
      {"query", [](PlanInputs& in) { in.origin = "http://127.0.0.1:41237?a"; }, "Explicit loopback review origin required"},
      {"fragment", [](PlanInputs& in) { in.origin = "http://127.0.0.1:41237#a"; }, "Explicit loopback review origin required"},
      {"no session", [](PlanInputs& in) { in.session.clear(); }, "Scoped Vexlo session capability required"},
      {"no capability", [](PlanInputs& in) { in.capability.clear(); }, "Scoped Vexlo session capability required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanInputs in = plan_inputs();
    c.change(in);
    expect_refused(in, c.text);
  }
  EXPECT_NO_THROW(native_review_plan(plan_inputs(), {}, std::string("/usr/bin/vexlo")));
  expect_refused(plan_inputs(), "Absolute frozen MCP executable required", {}, std::string("vexlo"));
}

TEST(CodexPlan, BoundsTheLayerInventory) {
  const auto names = [](int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back("server-" + std::to_string(i));
    return out;
  };
  // 128 distinct names over two layers, one of them repeated.
  const NativeReviewPlan plan = native_review_plan(plan_inputs(), {{"user", names(0, 100)}, {"system", names(90, 38)}});
  // server-90 to server-99 are in both layers, so 138 entries come down to 128 names. The limit
  // counts distinct names: the refusal below adds just server-128, which makes 129.
  EXPECT_EQ(plan.disabled_servers.size(), 128u);
  EXPECT_TRUE(std::is_sorted(plan.disabled_servers.begin(), plan.disabled_servers.end()));
  expect_refused(plan_inputs(), "Too many configured servers", {{"user", names(0, 100)}, {"system", names(90, 39)}});
  // Layers count even when they list no servers: 33 empty ones are refused, 32 accepted.
  expect_refused(plan_inputs(), "Too many metadata layers", LayerInventory(33, ConfigLayer{"user", {}}));
  EXPECT_NO_THROW(native_review_plan(plan_inputs(), LayerInventory(32, ConfigLayer{"user", {}})));
  expect_refused(plan_inputs(), "Unknown configuration layer", {{"cloud", {}}});
  for (const std::string& bad : {std::string(), std::string(129, 'n'), std::string("a\tb")}) {
    SCOPED_TRACE(bad);
    expect_refused(plan_inputs(), "Invalid configuration metadata identifier", {{"user", {bad}}});
  }
  // The accepted side: a name of exactly 128 bytes, and one with a non-ASCII letter, a space and
  // the DEL byte, which is let through although a tab is not.
  EXPECT_NO_THROW(native_review_plan(plan_inputs(), {{"user", {std::string(128, 'n'), "caf\xc3\xa9 \x7f"}}}));
}

// Refused are another scheme, no host, an empty host before a path, a space, and no scheme at all.
// The setter changes state that outlives the call, so the test ends with the shared test URL in
// place.
TEST(CodexPlan, BackendUrlIsAnAbsoluteHttpsUrl) {
  for (const char* bad : {"http://backend.test", "https://", "https:///x", "https://a b", "backend.test"})
    EXPECT_THROW(set_chatgpt_base_url(bad), vexlo::InvalidInputError) << bad;
  set_chatgpt_base_url(plan_test::TEST_BASE_URL);
  EXPECT_EQ(chatgpt_base_url(), plan_test::TEST_BASE_URL);
}

}  // namespace

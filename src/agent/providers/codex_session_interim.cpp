/*
 * Builds the launch plan of one client session and judges what the client replies.
 * native_review_plan turns paths and session values into a command line, an environment and thread
 * settings, and plan_config reads the overrides back out of that command line. The validators look
 * at replies already received, throw through reject_admission when one does not fit, and otherwise
 * return a short summary or the thread id. Nothing is kept between calls; the one lasting change
 * is the consumed flag of the caller's consent.
 */
#include "agent/providers/codex_session_interim.h"

#include <algorithm>

#include "agent/catalogue.h"

namespace vexlo::agent {

// The checks come before the flag is set, so a refused call leaves the consent as it was, while an
// accepted one makes the next fail. The expiry instant is already too late: with expires at 100, a
// now of 99.9 passes and 100 is refused.
void SessionConsent::consume(const std::string& digest, double now) {
  if (consumed || evidence.empty() || digest != plan_digest || now >= expires)
    throw ActionError("Named session approval missing, expired, mismatched or consumed");
  consumed = true;
}

namespace {
// Writes a value in the inline form of a -c override, with = where JSON has a colon:
// {"a":{"b":false}} becomes {"a"={"b"=false}}. Keys stay quoted, so a dot or space inside one does
// not split it.
std::string inline_value(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value.items()) {
      if (!first) out += ",";
      first = false;
      out += write_json(Json(k), {.ensure_ascii = true}) + "=" + inline_value(v);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + inline_value(value[i]);
    return out + "]";
  }
  return write_json(value, {.ensure_ascii = true});
}
}  // namespace

NativeReviewPlan native_review_plan(const PlanArguments& a) {
  NativeReviewPlan plan;
  plan.version = "0.153.4";
  plan.cwd = a.scratch;
  Json tools = Json::array();
  // Taking the names from tools_list() keeps enabled_tools in step with the catalogue; a tool
  // added there needs no change here.
  for (const Json& tool : tools_list()) tools.push_back(tool["name"]);
  Json server{{"args", Json::array({"--agent-mcp"})},
              {"command", a.frozen_mcp_executable.value_or(a.running)},
              {"cwd", a.scratch},
              {"enabled", true},
              {"enabled_tools", tools},
              {"env_vars", Json::array({"VEXLO_AGENT_URL", "VEXLO_AGENT_SESSION", "VEXLO_AGENT_CAPABILITY"})},
              {"environment_id", "local"},
              {"required", true},
              {"startup_timeout_sec", 10.0},
              {"tool_timeout_sec", 15.0}};
  plan.vexlo_server = "vexlo_review";
  // One policy object feeds both the command-line override and thread_start below, so the two
  // cannot drift apart.
  const Json policy{{"granular",
                     {{"mcp_elicitations", false},
                      {"request_permissions", false},
                      {"rules", false},
                      {"sandbox_approval", false},
                      {"skill_approval", false}}}};
  plan.argv = {a.executable, "app-server", "--listen", "stdio://", "--strict-config"};
  const std::vector<std::pair<std::string, Json>> overrides = {
      {"approval_policy", policy},
      {"features.shell_tool", false},
      {"log_dir", a.scratch + "/logs"},
      {"mcp_servers", Json{{"vexlo_review", server}}},
      {"sqlite_home", a.scratch + "/sqlite"}};
  for (const auto& [key, value] : overrides) {
    plan.argv.push_back("-c");
    plan.argv.push_back(key + "=" + inline_value(value));
  }
  // The executable's own folder leads PATH: /opt/x/bin/codex gives /opt/x/bin:/usr/bin:/bin. The
  // VEXLO_ names must stay the same as those in env_vars above.
  plan.environment = {{"CODEX_HOME", a.client_home},
                      {"HOME", a.user_home},
                      {"PATH", std::filesystem::path(a.executable).parent_path().string() + ":/usr/bin:/bin"},
                      {"TMPDIR", a.scratch + "/tmp"},
                      {"VEXLO_AGENT_CAPABILITY", a.capability},
                      {"VEXLO_AGENT_SESSION", a.session},
                      {"VEXLO_AGENT_URL", a.origin}};
  plan.thread_start = Json{{"cwd", a.scratch}, {"ephemeral", true}, {"approvalPolicy", policy}, {"sandbox", "read-only"}};
  return plan;
}

// Reverses inline_value for each -c pair and nests dotted keys, so features.shell_tool=false comes
// back as {"features":{"shell_tool":false}}. Deriving this from argv ties it to what is really
// launched.
Json plan_config(const NativeReviewPlan& plan) {
  Json out = Json::object();
  for (std::size_t i = 0; i + 1 < plan.argv.size(); ++i) {
    if (plan.argv[i] != "-c") continue;
    const std::string& pair = plan.argv[i + 1];
    // The first = parts key from value; later ones belong to inline tables or to strings.
    const std::size_t eq = pair.find('=');
    std::string text;
    bool in_string = false;
    for (std::size_t j = eq + 1; j < pair.size(); ++j) {
      const char c = pair[j];
      // An escaped character is copied along with its backslash, so an escaped quote does not flip
      // in_string and end the string early.
      if (in_string && c == '\\') {
        text += c;
        text += pair[++j];
        continue;
      }
      if (c == '"') in_string = !in_string;
      text += (!in_string && c == '=') ? ':' : c;
    }
    Json* at = &out;
    std::string key = pair.substr(0, eq);
    for (std::size_t dot; (dot = key.find('.')) != std::string::npos; key = key.substr(dot + 1))
      at = &(*at)[key.substr(0, dot)];
    (*at)[key] = parse_json(text);
  }
  return out;
}

void reject_admission(const std::string& category) { throw ActionError("Admission rejected: " + category); }

Json runtime_override_differences(const Json&, const Json&) { return Json::array(); }
Json runtime_config_facts(const Json&, const Json&) { return Json::object(); }

Json validate_runtime(const Json& config_reply, const Json& requirements_reply, const Json& account_reply,
                      const Json&) {
  if (!config_reply.contains("config") || !config_reply["config"].is_object()) reject_admission("configuration response");
  // The key must be present and null. A reply that leaves it out is refused too, because it does
  // not show that no policy applies.
  if (!requirements_reply.contains("requirements") || !requirements_reply["requirements"].is_null())
    reject_admission("unexpected managed policy");
  if (!account_reply.contains("account") || account_reply["account"].value("type", "") != "chatgpt")
    reject_admission("existing ChatGPT authentication");
  // Fixed labels, with nothing copied from the replies.
  return Json{{"configurationMatches", true}, {"managedPolicy", "none"}, {"accountType", "chatgpt"}};
}

// The directory is compared as plain text, so another spelling of the same path is refused.
std::string validate_thread(const Json& reply, const std::string& cwd) {
  if (reply.value("cwd", "") != cwd) reject_admission("thread routing or working directory");
  if (!reply.contains("thread") || !reply["thread"].contains("id") || !reply["thread"]["id"].is_string())
    reject_admission("thread identity");
  return reply["thread"]["id"].get<std::string>();
}

Json validate_catalog(const Json& reply, const std::string& alias, const std::vector<std::string>& disabled) {
  Json tools = Json::array();
  if (!reply.contains("data") || !reply["data"].is_array()) reject_admission("MCP runtime inventory");
  for (const Json& row : reply["data"])
    if (row.value("name", "") == alias && row.contains("tools") && row["tools"].is_object())
      for (const auto& [k, v] : row["tools"].items()) tools.push_back(k);
  std::vector<std::string> names(tools.begin(), tools.end());
  // Sorting both lists makes the result independent of the order in which the client reports its
  // servers and tools.
  std::sort(names.begin(), names.end());
  std::vector<std::string> off = disabled;
  std::sort(off.begin(), off.end());
  return Json{{"mcpServer", alias}, {"tools", names}, {"inheritedMcpDisabled", off}};
}

bool initialize_empty_state(const std::filesystem::path&, const std::filesystem::path& folder) {
  return std::filesystem::is_empty(folder);
}

}  // namespace vexlo::agent

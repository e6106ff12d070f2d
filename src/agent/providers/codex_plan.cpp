/*
 * Builds the arguments, environment and prompt for one Codex app-server launch, and keeps the
 * ChatGPT backend URL for the process. review_recipe checks the inputs and writes an exec form
 * with its settings as -c overrides; native_review_plan reads those back, disables the configured
 * servers, adds its own and writes new arguments. Values leave through toml and return through
 * read_toml_value, so the two must agree. The URL is shared state behind a mutex and must be
 * available before a plan that does not bring its own.
 */
#include "agent/providers/codex_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "agent/providers/toml_reader.h"
#include "agent/tools/catalogue.h"
#include "common/errors.h"

namespace vexlo::agent {
namespace {

std::mutex base_url_mu;
std::optional<std::string> base_url_value;

constexpr const char* REVIEW_PROMPT =
    "Review the selected chart with the Vexlo tools only. Do not change anything without the owner's approval.";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(std::string_view four) { return static_cast<unsigned>(std::stoul(std::string(four), nullptr, 16)); }

// A TOML basic string. JSON's ASCII escapes serve, except that TOML has no
// surrogate escapes: a pair becomes one \U escape of its code point.
std::string toml_string(const std::string& text) {
  JsonWriteOptions options;
  options.ensure_ascii = true;
  const std::string json = write_json(Json(text), options);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    if (json[i + 1] != 'u') {
      out.append(json, i, 2);
      ++i;
      continue;
    }
    const unsigned unit = hex_value(std::string_view(json).substr(i + 2, 4));
    if (unit >= 0xD800 && unit < 0xDC00 && i + 11 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' &&
        std::all_of(json.begin() + static_cast<long>(i) + 8, json.begin() + static_cast<long>(i) + 12, is_hex)) {
      const unsigned low = hex_value(std::string_view(json).substr(i + 8, 4));
      if (low >= 0xDC00 && low < 0xE000) {
        const unsigned code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\U%08x", code);
        out += buffer;
        i += 11;
        continue;
      }
    }
    out.append(json, i, 6);
    i += 5;
  }
  return out;
}

}  // namespace

// Looks at each part between slashes, so /a/../b is refused and /a..b/c accepted. Only ".." parts
// are refused: a double slash or a "." part passes, and no file is looked up.
bool absolute_normalized_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

namespace {

// "http://127.0.0.1:PORT" and nothing else: no user, path, query or fragment.
bool loopback_origin(const std::string& origin) {
  const std::string head = "http://127.0.0.1:";
  if (origin.rfind(head, 0) != 0) return false;
  const std::string port = origin.substr(head.size());
  // At most five digits keeps std::stoul from overflowing, and the digit test keeps it from
  // throwing or stopping early, so 8080 passes while 8080/ and 0 and 70000 fail.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const unsigned long value = std::stoul(port);
  return value >= 1 && value <= 65535;
}

std::string child(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

std::vector<std::string> catalogue_names() {
  std::vector<std::string> names;
  for (const Tool& tool : tools()) names.emplace_back(tool.name);
  return names;
}

using Overrides = std::map<std::string, Json>;

// The map is walked in key order, so equal overrides give equal arguments. A key is written as it
// stands, with its dots, and must not contain an equals sign, because read_back splits there.
void append_overrides(std::vector<std::string>& argv, const Overrides& overrides) {
  for (const auto& [key, value] : overrides) {
    argv.emplace_back("-c");
    argv.push_back(key + "=" + toml(value));
  }
}

// Undoes append_overrides. The first equals sign ends the key, so one inside a value, as in a URL,
// stays in the value. Arguments not after -c are passed over.
Overrides read_back(const std::vector<std::string>& argv) {
  Overrides out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-c") continue;
    const std::string& pair = argv[++i];
    const std::size_t equals = pair.find('=');
    std::optional<Json> value =
        equals == std::string::npos ? std::nullopt : read_toml_value(std::string_view(pair).substr(equals + 1));
    // Our own encoder wrote it; a value that does not read back is a fault here.
    if (!value) throw std::logic_error("launch override does not read back");
    out[pair.substr(0, equals)] = std::move(*value);
  }
  return out;
}

}  // namespace

bool is_config_source(std::string_view source) {
  return std::find(std::begin(SOURCES), std::end(SOURCES), source) != std::end(SOURCES);
}

void set_chatgpt_base_url(const std::string& url) {
  const std::string head = "https://";
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127;
  });
  if (url.rfind(head, 0) != 0 || url.size() == head.size() || url[head.size()] == '/' || !plain)
    throw InvalidInputError("The ChatGPT backend URL must be an absolute https URL");
  std::lock_guard lock(base_url_mu);
  base_url_value = url;
}

// Looks at the stored value, the environment variable and the build setting, in that order. A
// found setting is checked and stored by set_chatgpt_base_url, and the second call then returns
// it; later changes of the variable are not seen.
std::string chatgpt_base_url() {
  {
    // The block ends the lock before set_chatgpt_base_url below takes the same mutex, which is not
    // recursive; held longer, the thread would block on itself.
    std::lock_guard lock(base_url_mu);
    if (base_url_value) return *base_url_value;
  }
  // A deployment's setting comes before the build's.
  if (const char* deployed = std::getenv(std::string(CHATGPT_BASE_URL_VARIABLE).c_str());
      deployed != nullptr && *deployed != '\0') {
    set_chatgpt_base_url(deployed);
    return chatgpt_base_url();
  }
#ifdef VEXLO_CHATGPT_BASE_URL
  set_chatgpt_base_url(VEXLO_CHATGPT_BASE_URL);
  return chatgpt_base_url();
#else
  throw ActionError("Codex connections are not configured in this build");
#endif
}

std::optional<std::string> configured_chatgpt_base_url() {
  try {
    return chatgpt_base_url();
  } catch (const ActionError&) {
    return std::nullopt;
  }
}

const Json& personal_approval_policy() {
  static const Json policy = Json{{"granular",
                                   {{"sandbox_approval", false},
                                    {"rules", false},
                                    {"mcp_elicitations", false},
                                    {"skill_approval", false},
                                    {"request_permissions", false}}}};
  return policy;
}

void check_config_name(const std::string& name) {
  // Characters, not bytes: a name of 128 non-ASCII characters is within the rule.
  std::size_t characters = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32) throw ActionError("Invalid configuration metadata identifier");
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  if (characters == 0 || characters > MAX_CONFIG_NAME) throw ActionError("Invalid configuration metadata identifier");
}

// Calls itself for nested tables and arrays and writes tables inline. {"b":1,"a":[true]} becomes
// {"a"=[true],"b"=1}: keys are quoted and sorted. TOML has no null, so a value must not hold one.
std::string toml(const Json& value) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    for (const auto& [key, item] : value.items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ",";
      out += toml_string(*keys[i]) + "=" + toml(value.at(*keys[i]));
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ",";
      out += toml(value[i]);
    }
    return out + "]";
  }
  if (value.is_string()) return toml_string(value.get<std::string>());
  return write_json(value);
}

// Refuses bad input before building anything. The result is not meant to be started: its blockers
// are filled on every call, and native_review_plan takes its overrides, environment and prompt
// from it.
PersonalRecipe review_recipe(const PlanInputs& in) {
  if (in.version != CODEX_VERSION) throw ActionError("Unqualified version");
  for (const std::string* path : {&in.executable, &in.runtime, &in.helper, &in.scratch, &in.client_home, &in.user_home})
    if (!absolute_normalized_path(*path)) throw ActionError("Absolute normalized paths required");
  if (!loopback_origin(in.origin)) throw ActionError("Explicit loopback review origin required");
  if (in.session.empty() || in.capability.empty()) throw ActionError("Scoped Vexlo session capability required");

  // An absent list enables the whole catalogue, while a list that is present but empty enables no
  // tool.
  Json enabled_tools = Json::array();
  for (const std::string& name : in.tools ? *in.tools : catalogue_names()) enabled_tools.push_back(name);
  const Json server = {
      {"command", in.runtime},
      {"args", Json::array({"-I", "-S", in.helper})},
      {"cwd", in.scratch},
      {"environment_id", "local"},
      // Names only: the client passes these through; their values never
      // appear in an argument.
      {"env_vars", Json::array({"VEXLO_AGENT_URL", "VEXLO_AGENT_SESSION", "VEXLO_AGENT_CAPABILITY"})},
      {"enabled_tools", enabled_tools},
      {"required", true},
      {"startup_timeout_sec", 10.0},
      {"tool_timeout_sec", 15.0},
  };
  // Keys with dots reach into tables, while mcp_servers is one whole value, which
  // native_review_plan later replaces. Without in.chatgpt_base_url the lookup can throw, and then
  // no recipe is made.
  Overrides overrides = {
      {"model_provider", "openai"},
      {"chatgpt_base_url", in.chatgpt_base_url ? *in.chatgpt_base_url : chatgpt_base_url()},
      {"web_search", "disabled"},
      {"notify", Json::array()},
      {"project_doc_max_bytes", 0},
      {"agents.enabled", false},
      {"analytics.enabled", false},
      {"history.persistence", "none"},
      {"sqlite_home", child(in.scratch, "sqlite")},
      {"log_dir", child(in.scratch, "logs")},
      {"mcp_servers", Json{{"vexlo", server}}},
  };
  for (const char* feature : {"multi_agent_v2", "shell_tool", "shell_snapshot", "hooks", "plugins", "remote_plugin",
                              "apps", "skill_mcp_dependency_install", "tool_suggest", "unbounded_connection_retries"})
    overrides[std::string("features.") + feature] = false;

  PersonalRecipe recipe;
  recipe.version = in.version;
  recipe.argv = {in.executable,
                 "exec",
                 "--ignore-user-config",
                 "--ephemeral",
                 "--json",
                 "--color",
                 "never",
                 "--strict-config",
                 "--skip-git-repo-check",
                 "--sandbox",
                 "read-only",
                 "--cd",
                 in.scratch};
  append_overrides(recipe.argv, overrides);
  recipe.argv.emplace_back("-");
  recipe.cwd = in.scratch;
  // Built from nothing; the capability travels only here.
  recipe.environment = {
      {"CODEX_HOME", in.client_home},
      {"HOME", in.user_home},
      {"PATH", std::filesystem::path(in.executable).parent_path().string() + ":/usr/bin:/bin"},
      {"TMPDIR", child(in.scratch, "tmp")},
      {"VEXLO_AGENT_CAPABILITY", in.capability},
      {"VEXLO_AGENT_SESSION", in.session},
      {"VEXLO_AGENT_URL", in.origin},
  };
  recipe.stdin_prompt = REVIEW_PROMPT;
  recipe.blockers = {
      "the exec form runs without the owner's live approval channel",
      "the exec form has no per-turn budget",
      "the exec form cannot be admitted before its prompt",
      "the exec form reads no consent",
      "the exec form is kept only as the source of the plan's overrides",
  };
  return recipe;
}

// review_recipe checks the inputs, the layers yield the names to disable, and the overrides are
// rebuilt around them for the app-server form. Sources, names and limits are checked here too,
// because a caller may fill the inventories without launch_mcp_inventory.
NativeReviewPlan native_review_plan(const PlanInputs& in, const LayerInventory& inventories,
                                    const std::optional<std::string>& frozen_mcp_executable) {
  const PersonalRecipe recipe = review_recipe(in);
  if (inventories.size() > MAX_LAYERS) throw ActionError("Too many metadata layers");
  std::set<std::string> disabled;
  for (const ConfigLayer& layer : inventories) {
    if (!is_config_source(layer.source)) throw ActionError("Unknown configuration layer");
    for (const std::string& name : layer.servers) {
      check_config_name(name);
      disabled.insert(name);
    }
  }
  if (disabled.size() > MAX_CONFIGURED_SERVERS) throw ActionError("Too many configured servers");
  // The added server needs a name that no configured one has, or its entry would replace a
  // disabled one. If the base name is taken an underscore is added, then a second, until it is
  // free; the set is finite, so this ends.
  std::string alias = VEXLO_SERVER_BASE;
  while (disabled.count(alias) != 0) alias += "_";

  // Reading the arguments back keeps the exec recipe the single source of these settings. The
  // server entry is copied out now because mcp_servers is overwritten below.
  Overrides overrides = read_back(recipe.argv);
  Json server = overrides.at("mcp_servers").at("vexlo");
  server["enabled"] = true;
  // A frozen executable replaces only the command and its arguments; the working folder, tool
  // list, variable names and timeouts stay as the recipe set them.
  if (frozen_mcp_executable) {
    if (frozen_mcp_executable->empty() || frozen_mcp_executable->front() != '/')
      throw ActionError("Absolute frozen MCP executable required");
    server["command"] = *frozen_mcp_executable;
    server["args"] = Json::array({"--agent-mcp"});
  }
  // A configured server that happens to be named "vexlo" is disabled like any other.
  Json servers = Json::object();
  for (const std::string& name : disabled) servers[name] = Json{{"enabled", false}};
  servers[alias] = std::move(server);
  overrides["mcp_servers"] = std::move(servers);
  overrides["approval_policy"] = personal_approval_policy();
  overrides["approvals_reviewer"] = "user";
  overrides["sandbox_mode"] = "read-only";
  overrides["features.default_mode_request_user_input"] = true;
  for (const char* feature : {"browser_use", "browser_use_external", "computer_use", "image_generation"})
    overrides[std::string("features.") + feature] = false;

  NativeReviewPlan plan;
  plan.version = recipe.version;
  // Only the overrides move into this vector; the exec options and the closing dash are left
  // behind. The capability is not put in it, since it travels in plan.environment.
  plan.argv = {in.executable, "app-server", "--listen", "stdio://", "--strict-config"};
  append_overrides(plan.argv, overrides);
  plan.cwd = in.scratch;
  plan.environment = recipe.environment;
  // Repeats the approval policy and sandbox of the launch arguments, so the two places must be
  // changed together.
  plan.thread_start = Json{{"cwd", in.scratch},
                           {"ephemeral", true},
                           {"approvalPolicy", personal_approval_policy()},
                           {"sandbox", "read-only"}};
  plan.prompt = recipe.stdin_prompt;
  plan.disabled_servers.assign(disabled.begin(), disabled.end());
  plan.vexlo_server = alias;
  plan.pending = {
      "the owner confirms the plan digest",
      "the session consumes its one-use consent",
      "the runtime proves the planned configuration before any prompt",
  };
  return plan;
}

// Leaves out argv, environment, prompt and working folder, so the session capability does not
// reach whoever gets the summary. The names of disabled servers are included.
Json safe_plan_summary(const NativeReviewPlan& plan) {
  return Json{{"version", plan.version},
              {"route", "app-server"},
              {"runnable", plan.runnable},
              {"disabledServers", plan.disabled_servers},
              {"vexloServer", plan.vexlo_server},
              {"wallSeconds", plan.wall_seconds},
              {"maximumTurns", plan.maximum_turns},
              {"pending", plan.pending}};
}

// Ends in the throw for every recipe, also one without blockers; the blockers only supply the
// text, joined with semicolons.
void require_runnable(const PersonalRecipe& recipe) {
  std::string joined;
  for (std::size_t i = 0; i < recipe.blockers.size(); ++i) joined += (i > 0 ? "; " : "") + recipe.blockers[i];
  throw ActionError("No isolated live invocation available: " + joined);
}

}  // namespace vexlo::agent

/*
 * Reduces Codex TOML configuration files to server names, fixed words and yes-or-no flags.
 * launch_mcp_inventory walks three layers and hands each path to read_metadata, which reads the
 * file under a size bound and passes the text to project_metadata; that parses it and builds one
 * row per server through server_entry. A refused field throws ActionError with a fixed message,
 * read_metadata turns that into a status, and launch_mcp_inventory turns the status back into one
 * error.
 */
#include "agent/providers/codex_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "agent/providers/toml_reader.h"
#include "common/text.h"

namespace vexlo::agent {
namespace {

constexpr const char* APPROVED_FILES[] = {"config.toml", "managed_config.toml", "requirements.toml"};
constexpr const char* REVIEWED_FEATURES[] = {"shell_tool",     "shell_snapshot",
                                             "hooks",          "plugins",
                                             "remote_plugin",  "apps",
                                             "multi_agent_v2", "skill_mcp_dependency_install",
                                             "tool_suggest",   "unbounded_connection_retries"};
// Only whether one of these keys exists is reported, as a single flag for the whole server, so
// neither the key found nor its value leaves server_entry.
constexpr const char* SECRET_FIELDS[] = {
    "env",          "env_vars", "http_headers", "env_http_headers", "http_headers_helper", "bearer_token_env_var",
    "bearer_token", "auth",     "oauth"};

struct Category {
  const char* name;
  std::vector<const char*> keys;
};
const std::vector<Category>& categories() {
  static const std::vector<Category> list = {
      {"hooks", {"hooks"}},
      {"plugins", {"plugins", "marketplaces"}},
      {"apps", {"apps"}},
      {"providerRouting", {"model_provider", "model_providers", "model"}},
      {"instructions",
       {"instructions", "developer_instructions", "model_instructions_file", "project_doc_fallback_filenames"}},
      {"notifications", {"notify"}},
      {"execution",
       {"shell_environment_policy", "sandbox_mode", "sandbox_workspace_write", "approval_policy", "exec_policy"}},
      {"remoteExecution", {"environments", "default_environment", "remote_control"}},
      {"telemetry", {"otel", "analytics"}},
      {"skillsAndAgents", {"skills", "agents"}},
      {"profiles", {"profile", "profiles"}},
      {"featureOverrides", {"features"}},
  };
  return list;
}

// The text is fixed so that no key or value from the owner's file can reach an error message.
[[noreturn]] void shape_error() { throw ActionError("Invalid configuration metadata shape"); }

bool has(const Json& table, const char* key) { return table.contains(key); }

// The table under `key`, an empty one when absent, a shape error otherwise.
Json table_at(const Json& table, const char* key) {
  const auto it = table.find(key);
  if (it == table.end()) return Json::object();
  if (!it->is_object()) shape_error();
  return *it;
}

// An absent key gives "unspecified", which is not one of APPROVAL_MODES and so cannot be mistaken
// for a configured mode. A value outside the list, or one that is not a string, throws without
// being quoted.
std::string approval_mode(const Json& table, const char* key) {
  const auto it = table.find(key);
  if (it == table.end()) return "unspecified";
  if (it->is_string() && std::find(std::begin(APPROVAL_MODES), std::end(APPROVAL_MODES), it->get<std::string>()) !=
                             std::end(APPROVAL_MODES))
    return it->get<std::string>();
  throw ActionError("Invalid approval mode");
}

Json server_entry(const std::string& name, const Json& server) {
  check_config_name(name);
  if (!server.is_object()) shape_error();
  bool enabled = true;
  // An absent flag means enabled. Another type, such as the string "false", throws instead of
  // falling back to true, which would report a wrong state.
  if (const auto it = server.find("enabled"); it != server.end()) {
    if (!it->is_boolean()) throw ActionError("Invalid enabled flag");
    enabled = it->get<bool>();
  }
  const auto tools_it = server.find("tools");
  if (tools_it != server.end() && !tools_it->is_object()) shape_error();
  const Json tools = tools_it != server.end() ? *tools_it : Json::object();
  if (tools.size() > MAX_TOOL_OVERRIDES) throw ActionError("Too many tool overrides");
  Json tool_rows = Json::array();
  // The reader keeps table keys in ascending order.
  for (const auto& [tool, settings] : tools.items()) {
    check_config_name(tool);
    if (!settings.is_object()) shape_error();
    tool_rows.push_back(Json{{"name", tool}, {"approvalMode", approval_mode(settings, "approval_mode")}});
  }
  const std::string server_mode = approval_mode(server, "default_tools_approval_mode");
  const bool secrets =
      std::any_of(std::begin(SECRET_FIELDS), std::end(SECRET_FIELDS), [&](const char* k) { return has(server, k); });
  // A server with both command and url is reported as stdio, because command is tested first.
  return Json{{"name", name},
              {"enabled", enabled},
              {"transport", has(server, "command") ? "stdio"
                            : has(server, "url")   ? "http"
                                                   : "unspecified"},
              {"approvalMode", server_mode},
              {"tools", tool_rows},
              {"hasTransportSecretsOrEnvironment", secrets},
              {"hasRemotePlacement", has(server, "environment_id") || has(server, "experimental_environment")}};
}

// Differs from the categories flags, which ask only whether the key exists: a key whose value
// empty_config_value accepts is false here and still true there.
bool nonempty_at(const Json& table, const char* key) {
  const auto it = table.find(key);
  return it != table.end() && !empty_config_value(*it);
}

// Closes on every path.
struct Descriptor {
  // Negative after a failed open, and then the destructor has nothing to close. Keep one
  // Descriptor per open file, since a copy would close the same number twice.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Json read_result(const std::string& path, const std::string& source, const char* status) {
  return Json{{"path", path}, {"source", source}, {"status", status}};
}

}  // namespace

// The size is tested before the parse, so the parser never sees more than CONFIG_MAX_BYTES. One
// bad server, tool or mode refuses the whole text; no partial projection is returned.
Json project_metadata(const std::string& text, const std::string& source) {
  if (!is_config_source(source)) throw ActionError("Unknown configuration layer");
  if (text.size() > CONFIG_MAX_BYTES) throw ActionError("Configuration metadata input exceeds bound");
  const std::optional<Json> parsed = read_toml(text);
  if (!parsed) throw ActionError("Configuration metadata could not be parsed");
  const Json& config = *parsed;

  const Json servers = table_at(config, "mcp_servers");
  if (servers.size() > MAX_CONFIGURED_SERVERS) throw ActionError("Too many configured servers");
  Json server_rows = Json::array();
  for (const auto& [name, server] : servers.items()) server_rows.push_back(server_entry(name, server));

  const Json providers = table_at(config, "model_providers");
  const Json openai = table_at(providers, "openai");
  const Json features = table_at(config, "features");

  Json routing;
  // A missing key and an explicit "openai" are kept apart. Any other value becomes "other", so the
  // name of a private provider is not shown.
  if (!has(config, "model_provider"))
    routing["selectedProviderKind"] = "default-openai";
  else
    routing["selectedProviderKind"] = config["model_provider"] == "openai" ? "openai" : "other";
  routing["modelExplicitlyConfigured"] = has(config, "model");
  routing["providerDefinitionsPresent"] = !providers.empty();
  routing["openaiProviderOverridePresent"] = !openai.empty();
  routing["openaiEndpointOverridePresent"] = has(openai, "base_url");
  routing["openaiCredentialOrHeaderOverridePresent"] = has(openai, "env_key") || has(openai, "http_headers") ||
                                                       has(openai, "env_http_headers") ||
                                                       has(openai, "experimental_bearer_token");
  routing["topLevelEndpointOverridePresent"] =
      has(config, "openai_base_url") || has(config, "chatgpt_base_url") || has(config, "responses_websocket_base_url");

  // Holds just the features the file mentions, so a missing entry means not configured rather than
  // off. A value that is not a boolean is replaced by a fixed word and not copied.
  Json flags = Json::object();
  for (const char* feature : REVIEWED_FEATURES) {
    const auto it = features.find(feature);
    if (it == features.end()) continue;
    flags[feature] = it->is_boolean() ? Json(it->get<bool>()) : Json("nonboolean");
  }
  Json nonempty = Json::object();
  for (const char* key : {"hooks", "plugins", "notify"}) nonempty[key] = nonempty_at(config, key);
  Json present = Json::object();
  for (const Category& category : categories())
    present[category.name] =
        std::any_of(category.keys.begin(), category.keys.end(), [&](const char* key) { return has(config, key); });

  return Json{{"source", source},
              {"servers", server_rows},
              {"routing", routing},
              {"reviewedFeatureFlags", flags},
              {"nonemptyConfiguredCategories", nonempty},
              {"categories", present},
              {"effectiveConfigVerified", false}};
}

// The path is checked before anything is opened: /etc/codex/config.toml goes on, while
// /etc/codex/other.toml and /etc/../config.toml throw.
Json read_metadata(const std::string& path, const std::string& source) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (!absolute_normalized_path(path) ||
      std::find(std::begin(APPROVED_FILES), std::end(APPROVED_FILES), name) == std::end(APPROVED_FILES))
    throw ActionError("Only explicitly approved configuration paths are accepted");

  // A link as the file itself is refused; links among the folders above it are followed.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  // Only ENOENT counts as absent. A link or missing permission must not look like a missing file,
  // or launch_mcp_inventory would skip a layer that may declare servers.
  if (file.fd < 0) return read_result(path, source, errno == ENOENT ? "absent" : "unreadable-or-rejected");
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the regular-file test
  // here then refuses it, along with devices and folders.
  struct stat status {};
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<unsigned long long>(status.st_size) > CONFIG_MAX_BYTES)
    return read_result(path, source, "unreadable-or-rejected");

  // Never more than one byte past the bound: enough to see that the file grew.
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size) + 1);
  // A file that has meanwhile grown to 300000 bytes is read in four full pieces of 65536, which
  // makes 262144. The condition still holds, the next read asks for 1 byte, and 262145 ends the
  // loop and is refused below.
  while (text.size() <= CONFIG_MAX_BYTES) {
    const std::size_t have = text.size();
    const std::size_t want = std::min(CONFIG_READ_PIECE, CONFIG_MAX_BYTES + 1 - have);
    text.resize(have + want);
    const ssize_t got = ::read(file.fd, text.data() + have, want);
    text.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_result(path, source, "unreadable-or-rejected");
    }
    if (got == 0) break;
  }
  if (text.size() > CONFIG_MAX_BYTES || !text::is_valid_utf8(text))
    return read_result(path, source, "unreadable-or-rejected");
  Json result = read_result(path, source, "projected");
  // Parse and shape errors end in the same status as a failed read. An unknown source is also
  // caught here, so it gives a status and not an exception.
  try {
    result["metadata"] = project_metadata(text, source);
  } catch (const ActionError&) {
    return read_result(path, source, "unreadable-or-rejected");
  }
  return result;
}

LayerInventory launch_mcp_inventory(const std::string& client_home, const std::string& system_root) {
  namespace fs = std::filesystem;
  const std::pair<std::string, const char*> layers[] = {
      {(fs::path(client_home) / "config.toml").string(), "user"},
      {(fs::path(system_root) / "config.toml").string(), "system"},
      {(fs::path(system_root) / "managed_config.toml").string(), "legacy-managed"},
  };
  LayerInventory inventory;
  std::set<std::string> distinct;
  for (const auto& [path, source] : layers) {
    const Json result = read_metadata(path, source);
    const std::string status = result["status"].get<std::string>();
    // Going on without this layer would leave its servers out of the disable list. One layer with
    // more than MAX_CONFIGURED_SERVERS servers also ends here, since project_metadata refused it.
    if (status == "unreadable-or-rejected") throw ActionError(CONFIG_UNREADABLE);
    if (status == "absent") continue;
    ConfigLayer layer{source, {}};
    for (const Json& server : result["metadata"]["servers"]) {
      layer.servers.push_back(server["name"].get<std::string>());
      distinct.insert(layer.servers.back());
    }
    std::sort(layer.servers.begin(), layer.servers.end());
    inventory.push_back(std::move(layer));
  }
  // Counts names over all layers, each once: 100 in one layer and 100 in another with 80 shared
  // are 120 and pass the limit of 128.
  if (distinct.size() > MAX_CONFIGURED_SERVERS) throw ActionError(CONFIG_TOO_MANY_SERVERS);
  return inventory;
}

}  // namespace vexlo::agent

#pragma once
// The launch plan of a Codex app-server child, a pure value computed before
// any process exists: the exact argument vector, working folder and complete
// environment, and the parameters of its first thread. The overrides enable
// exactly one MCP server, the workbench's own tool facade, disable every
// server the owner's configuration layers name, fix the approval policy and
// the read-only sandbox and switch a fixed list of client features off.
// Building a plan reads no file, starts no process and writes nothing; equal
// inputs give a byte-identical argument vector, the material of the plan
// digest that the owner's consent binds.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "agent/providers/discovery.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr const char* VEXLO_SERVER_BASE = "vexlo_review";
inline constexpr std::size_t MAX_CONFIG_NAME = 128;
inline constexpr std::size_t MAX_LAYERS = 32;
inline constexpr std::size_t MAX_CONFIGURED_SERVERS = 128;
// The configuration layer names of the client.
inline constexpr const char* SOURCES[] = {"legacy-managed", "mdm", "user", "system", "project", "requirements"};
bool is_config_source(std::string_view source);

// The ChatGPT backend base URL that the plan pins and the runtime checks
// compare with: a deployment value. Set by the app (and by tests) before a
// plan is built; until then the process's VEXLO_CHATGPT_BASE_URL variable,
// else the build's VEXLO_CHATGPT_BASE_URL, when defined.
// An absolute https URL, else InvalidInputError.
inline constexpr std::string_view CHATGPT_BASE_URL_VARIABLE = "VEXLO_CHATGPT_BASE_URL";
void set_chatgpt_base_url(const std::string& url);
std::string chatgpt_base_url();
// The same, or absent where this deployment sets none (nothing refused).
std::optional<std::string> configured_chatgpt_base_url();

// {"granular": {... every owner-approval prompt of the client off ...}}
const Json& personal_approval_policy();

// Starts with "/" and has no ".." component.
bool absolute_normalized_path(const std::string& path);

// The name rule of server and tool names: non-empty, at most 128 characters,
// no character below 32; ActionError "Invalid configuration metadata
// identifier" otherwise.
void check_config_name(const std::string& name);

// One configuration layer of the client: its source and the MCP server names
// it declares.
struct ConfigLayer {
  std::string source;
  std::vector<std::string> servers;
};
using LayerInventory = std::vector<ConfigLayer>;

// The inline TOML literal of a value: tables with their keys sorted and
// always quoted, lists in order, everything else as ASCII JSON text (a
// whole-valued float keeps its ".0"); no spaces anywhere. NaN and the
// infinities are refused (InvalidInputError).
std::string toml(const Json& value);

// What a recipe and a plan are built from. Every path is absolute and
// free of "..".
struct PlanInputs {
  std::string executable;   // the Codex wrapper
  std::string runtime;      // the workbench's running executable
  std::string helper;       // the MCP helper archive in the agent bundle
  std::string scratch;      // the connection directory
  std::string client_home;  // the user's home followed by ".codex"
  std::string user_home;
  std::string origin;  // the server's loopback origin, "http://127.0.0.1:PORT"
  std::string session;
  std::string capability;
  std::string version = CODEX_VERSION;
  // The backend the plan pins; `chatgpt_base_url()` when absent. A plan that
  // only feeds another client's digest and never runs may name none.
  std::optional<std::string> chatgpt_base_url;
  // The names the plan lets the app's server offer; the catalogue's, in its
  // order, when absent.
  std::optional<std::vector<std::string>> tools;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The exec-form recipe the plan is derived from; never launched.
struct PersonalRecipe {
  std::string version;
  std::vector<std::string> argv;
  std::string cwd;
  Environment environment;  // sorted by name, nothing inherited
  std::string stdin_prompt;
  int wall_seconds = 90;
  int maximum_turns = 1;
  bool runnable = false;
  std::vector<std::string> blockers;
};

struct NativeReviewPlan {
  std::string version;
  std::vector<std::string> argv;  // the app-server vector that is launched
  std::string cwd;
  Environment environment;
  Json thread_start;  // {"cwd", "ephemeral": true, "approvalPolicy", "sandbox": "read-only"}
  std::string prompt;
  std::vector<std::string> disabled_servers;  // sorted
  std::string vexlo_server;                   // the alias of the app's server
  int wall_seconds = 90;
  int maximum_turns = 1;
  bool runnable = false;
  std::vector<std::string> pending;
};

// ActionError: "Unqualified version", "Absolute normalized paths required",
// "Explicit loopback review origin required", "Scoped Vexlo session
// capability required".
PersonalRecipe review_recipe(const PlanInputs& inputs);

// As review_recipe, and also "Too many metadata layers", "Unknown
// configuration layer", "Invalid configuration metadata identifier", "Too
// many configured servers", "Absolute frozen MCP executable required".
// `frozen_mcp_executable`: the packaged workbench executable, which then
// serves the tools itself with "--agent-mcp".
NativeReviewPlan native_review_plan(const PlanInputs& inputs, const LayerInventory& inventories = {},
                                    const std::optional<std::string>& frozen_mcp_executable = std::nullopt);

// A description without environment, capability, values or paths.
Json safe_plan_summary(const NativeReviewPlan& plan);
// Always throws: the exec form is never launched.
[[noreturn]] void require_runnable(const PersonalRecipe& recipe);

}  // namespace vexlo::agent

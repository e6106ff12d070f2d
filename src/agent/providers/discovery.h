#pragma once
// Finding the two outside agent programs without running them, pinning the
// qualified release of each by version and SHA-256, the owner-facing state of
// each, and the integrity check of the agent bundle. Nothing here starts a
// process, reads a credential or reads a client's configuration.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr const char* CODEX_VERSION = "0.153.4";
inline constexpr const char* CLAUDE_VERSION = "2.1.309";
inline constexpr const char* DEFAULT_NODE_FOLDER = "v20.19.0";
inline constexpr std::uintmax_t SAME_BINARY_LIMIT = 268435456;
inline constexpr const char* SETUP_MESSAGE =
    "Vexlo requires Codex CLI 0.153.4. The Codex desktop app alone is not supported by this build. Install the "
    "reviewed CLI, sign in with your ChatGPT account, then restart Vexlo.";

// The digests of the qualified files: deployment values of the build's pins
// file, never compiled in.
struct Pins {
  std::string wrapper_sha256;
  std::string native_sha256;
  std::string claude_sha256;
};
// {"codexWrapperSha256", "codexNativeSha256", "claudeSha256"}, each 64
// lower-case hex digits; InvalidInputError otherwise.
Pins read_pins(const std::filesystem::path& file);
// The variable that names a pins file of the deployment in place of the build's.
inline constexpr std::string_view AGENT_PINS_VARIABLE = "VEXLO_AGENT_PINS";
// The build's pins file, or the deployment's (read once).
const Pins& build_pins();

// The places discovery looks at; every field defaults to this process's own.
struct DiscoveryPlaces {
  std::optional<std::filesystem::path> home;
  std::optional<std::string> path;  // the search path text
  std::optional<std::vector<std::filesystem::path>> application_dirs;
  std::map<std::string, std::filesystem::path> known_executables;
};

// The user's home with links resolved: HOME, else the password database's
// entry, else "/". Read anew at each call.
std::filesystem::path user_home();

bool is_executable_file(const std::filesystem::path& path) noexcept;
std::vector<std::filesystem::path> search_path_folders(const std::string& path_text);

// The wrapper and its native executable.
std::pair<std::filesystem::path, std::filesystem::path> codex_paths(const DiscoveryPlaces& places = {});
std::filesystem::path claude_path(const DiscoveryPlaces& places = {}, const std::string& version = CLAUDE_VERSION);
// The rows of codex and claude.
Json discover(const DiscoveryPlaces& places = {});

std::string file_digest(const std::filesystem::path& path);
ActionError setup_error(const std::string& message = SETUP_MESSAGE);
// Returns normally when both files are the qualified ones; ActionError otherwise.
void inspect_pin(const std::filesystem::path& wrapper, const std::filesystem::path& native, const std::string& version,
                 const Pins& pins = build_pins());
bool same_binary(const std::filesystem::path& path, const std::string& digest) noexcept;
Json provider_state(const Json& row, const Json& evidence);

// The bundle's members besides its manifest.
inline constexpr const char* BUNDLE_TOOLS = "tools-v1.json";
inline constexpr const char* BUNDLE_CLIENT = "acp-client.mjs";
inline constexpr const char* BUNDLE_HELPER = "vexlo-mcp-helper.tar";
inline constexpr const char* BUNDLE_KIND = "vexlo-agent-local-review";
Json bundle_check(const std::filesystem::path& folder);

}  // namespace vexlo::agent

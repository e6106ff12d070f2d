#pragma once
// Which MCP servers the owner's Codex configuration files declare, so that a
// launch plan can disable every one of them. Each file is read under strict
// bounds and reduced to names, enumerated values and presence flags; no
// command, URL, header, token or environment value is ever returned, and a
// file that cannot be read or is refused is reported by a fixed status,
// never by its error text.
#include <string>

#include "agent/errors.h"
#include "agent/providers/codex_plan.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t CONFIG_MAX_BYTES = 262144;
inline constexpr std::size_t CONFIG_READ_PIECE = 65536;
inline constexpr std::size_t MAX_TOOL_OVERRIDES = 256;
inline constexpr const char* APPROVAL_MODES[] = {"auto", "prompt", "writes", "approve"};
inline constexpr const char* CONFIG_UNREADABLE =
    "Could not read Codex MCP configuration metadata. No connection was started and your configuration is unchanged.";
inline constexpr const char* CONFIG_TOO_MANY_SERVERS = "Too many configured MCP servers. No connection was started.";

// The metadata projection of one configuration text of layer `source`
// {source, servers, routing, reviewedFeatureFlags,
// nonemptyConfiguredCategories, categories, effectiveConfigVerified}, or
// ActionError with a fixed text. Reads no file.
Json project_metadata(const std::string& text, const std::string& source);

// {path, source, status: "projected" | "absent" | "unreadable-or-rejected",
// metadata?}. Throws only for a path that is not absolute, has "..", or is
// not one of the approved file names. The file itself must not be a link.
Json read_metadata(const std::string& path, const std::string& source);

// The layers "user" (config.toml in the client home), "system" and
// "legacy-managed" (config.toml and managed_config.toml in the system root)
// that exist, each with its server names in ascending order. ActionError
// CONFIG_UNREADABLE for the first layer that cannot be read or is refused,
// CONFIG_TOO_MANY_SERVERS past 128 distinct names.
LayerInventory launch_mcp_inventory(const std::string& client_home, const std::string& system_root = "/etc/codex");

}  // namespace vexlo::agent

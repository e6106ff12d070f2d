#pragma once
// The one-use launch consent that every provider session spends before it
// starts, and the pure checks with which a Codex session proves, before any
// prompt, that the running client is configured exactly as planned: the
// effective configuration, managed policy, account kind, MCP servers, the
// thread's settings and the live tool catalogue. A failed check rejects the
// admission with a fixed category; no configuration or account value ever
// reaches a rejection or a diagnosis record.
#include <optional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/providers/clock.h"
#include "agent/providers/codex_plan.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr const char* CONSENT_REFUSED = "Named session approval missing, expired, mismatched or consumed";
inline constexpr std::size_t DIFFERENCE_LIMIT = 32;
inline constexpr std::size_t DIFFERENCE_FIELD_LIMIT = 256;

// Made only inside the server by the gates, never from request data.
struct SessionConsent {
  std::string evidence;     // the owner's act
  std::string plan_digest;  // the 64-hex plan digest the owner confirmed
  double expires = 0;       // monotonic seconds
  bool consumed = false;

  // Spends the consent for `digest`, or throws ActionError CONSENT_REFUSED
  // when it is spent, has no evidence, names another digest or `now` has
  // reached `expires`.
  void consume(const std::string& digest, double now = steady_seconds());
};

// ActionError "Admission rejected: " + category.
[[noreturn]] void reject_admission(const std::string& category);

// "table", "list", "string", "boolean", "integer", "number", "null", "other".
std::string json_kind(const Json& value);

// The planned overrides read back as one TOML document: the configuration the
// client must report.
Json plan_config(const NativeReviewPlan& plan);

// At most 32 records {field, reason: "type" | "missing" | "value-differs",
// expectedType?, returnedType?} over the planned keys; names and kinds only.
Json runtime_override_differences(const Json& expected, const Json& config);

// Names, counts and flags of the routing, provider and app-server fields the
// client reports; {"configurationPresent": false} for a non-table.
Json runtime_config_facts(const Json& config, const Json& expected);

// {"configurationMatches": true, "managedPolicy": "none", "accountType":
// "chatgpt"} from the replies of "config/read", "configRequirements/read" and
// "account/read", or a rejection.
Json validate_runtime(const Json& config_reply, const Json& requirements_reply, const Json& account_reply,
                      const Json& expected);

// The planned and reported `mcp_servers` tables: one enabled server, the
// others reported disabled, and nothing live added to the app's own.
void validate_active_mcp_transport(const Json& expected_servers, const Json& reported_servers);

// The thread id of a "thread/start" or "thread/resume" reply, or a rejection.
std::string validate_thread(const Json& reply, const std::string& cwd);

// {"mcpServer", "tools", "inheritedMcpDisabled"} from the reply of
// "mcpServerStatus/list", or a rejection. `tools`: the names the app's server
// must offer; the catalogue's when absent.
Json validate_catalog(const Json& reply, const std::string& alias, const std::vector<std::string>& disabled,
                      const std::optional<std::vector<std::string>>& tools = std::nullopt);

}  // namespace vexlo::agent

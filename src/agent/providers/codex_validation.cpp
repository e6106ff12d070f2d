/*
 * Compares what a running client reports with the configuration its launch plan implies, and
 * throws on the first difference that matters. plan_config turns the plan's arguments into the
 * expected table, and that table feeds validate_runtime, which ends in
 * validate_active_mcp_transport, as well as the two diagnosis functions. validate_thread and
 * validate_catalog check later replies against values passed in by the caller. The checks hold no
 * state and read untyped JSON through codex_validation_member, so an absent field and a wrongly
 * shaped parent look the same to them. The diagnosis functions reject nothing and return records
 * of names, kinds and counts. SessionConsent is separate and is the only thing here that changes
 * state.
 */
#include "agent/providers/codex_validation.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "agent/providers/toml_reader.h"
#include "agent/tools/catalogue.h"

namespace vexlo::agent {
namespace {

// In the order the facts list them.
constexpr const char* ROUTING_KEYS[] = {
    "model_providers", "openai_base_url",        "chatgpt_base_url",        "responses_websocket_base_url",
    "instructions",    "developer_instructions", "model_instructions_file", "profile",
    "environments",    "default_environment"};
// Provider names that runtime_config_facts may repeat in its result. A name outside this list is
// only counted, so text chosen in a user's configuration stays out of the facts.
constexpr const char* KNOWN_PROVIDERS[] = {"ollama", "openai", "lmstudio"};
// The same rule for extra fields on the app's server row: a listed field is reported by name, any
// other only raises a count.
constexpr const char* KNOWN_EXTRA_FIELDS[] = {"env",
                                              "url",
                                              "auth",
                                              "oauth",
                                              "tools",
                                              "http_headers",
                                              "disabled_tools",
                                              "environment_id",
                                              "env_http_headers",
                                              "http_headers_helper",
                                              "bearer_token_env_var",
                                              "experimental_environment",
                                              "default_tools_approval_mode"};
// Fields of the app's server row that do nothing while null.
constexpr const char* NULL_INERT[] = {
    "env",  "tools", "http_headers",   "env_http_headers",    "disabled_tools",       "url",
    "auth", "oauth", "environment_id", "http_headers_helper", "bearer_token_env_var", "experimental_environment"};
// Fields that also do nothing as an empty table. An empty list is a different kind and does not
// pass here; validate_active_mcp_transport accepts that for disabled_tools alone.
constexpr const char* EMPTY_TABLE_INERT[] = {"env", "tools", "http_headers", "env_http_headers"};

// The array size is deduced from the argument, so a list can grow without a separate count. The
// comparison is between std::string and const char*, hence by content and not by pointer.
template <std::size_t N>
bool one_of(const char* const (&list)[N], const std::string& name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Exact kinds all the way down: 10 is not 10.0 and 1 is not true.
bool strict_equal(const Json& a, const Json& b) {
  // The JSON library's own == treats 10 and 10.0 as equal, so the kinds are compared first.
  // json_kind gives signed and unsigned integers one name, so a 5 parsed either way still matches.
  if (json_kind(a) != json_kind(b)) return false;
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b is enough to prove the key sets are the same;
    // without this test an extra key in b would go unnoticed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !strict_equal(value, *it)) return false;
    }
    return true;
  }
  // Lists match element by element in order, so the same values in another order are different.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// An expected table is matched by any table holding its keys with matching
// values; everything else by an equal value of the same kind.
bool subset_match(const Json& expected, const Json& reported) {
  // A list is compared strictly, including any tables inside it, so extra keys are tolerated only
  // along a path made purely of tables. Expected {"a":1} matches reported {"a":1,"b":2}, but
  // [{"a":1}] does not match [{"a":1,"b":2}].
  if (!expected.is_object()) return strict_equal(expected, reported);
  if (!reported.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    const auto it = reported.find(key);
    if (it == reported.end() || !subset_match(value, *it)) return false;
  }
  return true;
}

// Returns a pointer into the table, valid only while that table lives unchanged. Null means the
// key is absent or the value is no table; a key present with JSON null gives a non-null pointer,
// and several checks rely on that distinction.
const Json* codex_validation_member(const Json& table, const std::string& key) {
  if (!table.is_object()) return nullptr;
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &*it;
}

// An absent key counts as empty, as does any key of a value that is not a table.
bool member_empty(const Json& table, const std::string& key) {
  const Json* value = codex_validation_member(table, key);
  return value == nullptr || empty_config_value(*value);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9 and counts as 1.
std::size_t characters(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Walks the expected side only, so keys that only the client reports leave no record. For expected
// {"a":{"b":1}} and reported {"a":{"b":"x"}} it adds one record: field "config.a.b", reason
// "type", integer against string. The shortened path goes into records, while the recursion
// carries the full one.
void walk_differences(const Json& expected, const Json& reported, const std::string& path, Json& out) {
  if (out.size() >= DIFFERENCE_LIMIT) return;
  const std::string field = path.substr(0, DIFFERENCE_FIELD_LIMIT);
  const std::string expected_kind = json_kind(expected), returned_kind = json_kind(reported);
  if (expected_kind != returned_kind) {
    out.push_back(
        Json{{"field", field}, {"reason", "type"}, {"expectedType", expected_kind}, {"returnedType", returned_kind}});
    return;
  }
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      // Missing keys are pushed here without a recursive call, so the limit has to be tested on
      // each pass as well as on entry, or a table with many missing keys would exceed it.
      if (out.size() >= DIFFERENCE_LIMIT) return;
      const auto it = reported.find(key);
      if (it == reported.end())
        out.push_back(Json{{"field", (path + "." + key).substr(0, DIFFERENCE_FIELD_LIMIT)}, {"reason", "missing"}});
      else
        walk_differences(value, *it, path + "." + key, out);
    }
    return;
  }
  // Reached by lists and scalars of equal kind. A list that differs anywhere yields a single
  // record for the whole list, not one for each element.
  if (!strict_equal(expected, reported))
    out.push_back(Json{{"field", field},
                       {"reason", "value-differs"},
                       {"expectedType", expected_kind},
                       {"returnedType", returned_kind}});
}

// The name of the one planned server that is enabled, if any.
std::optional<std::string> enabled_server(const Json& expected_servers) {
  // Only the boolean true counts as enabled; a number 1 or a string "true" does not. The first
  // match is returned, and the rule that there is exactly one is enforced in
  // validate_active_mcp_transport.
  if (!expected_servers.is_object()) return std::nullopt;
  for (const auto& [name, row] : expected_servers.items()) {
    const Json* enabled = codex_validation_member(row, "enabled");
    if (enabled != nullptr && *enabled == true) return name;
  }
  return std::nullopt;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Searching backwards from position 0 can only match at the start, so a prefix in the middle of a
// name is left alone. With prefix "mcp__x__", "mcp__x__read" becomes "read" and "read" stays as it
// is.
std::string cut_prefix(const std::string& name, const std::string& prefix) {
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

}  // namespace

// The test comes before the flag is set, so a refused attempt does not spend the consent. A time
// equal to the expiry is already too late, and all causes give the same message, so the caller
// cannot tell which one applied.
void SessionConsent::consume(const std::string& digest, double now) {
  if (consumed || evidence.empty() || digest != plan_digest || now >= expires) throw ActionError(CONSENT_REFUSED);
  consumed = true;
}

void reject_admission(const std::string& category) { throw ActionError("Admission rejected: " + category); }

// These names decide equality in strict_equal and appear in the difference records, so splitting
// or merging kinds here changes what the checks accept.
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "table";
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::null:
      return "null";
    default:
      return "other";
  }
}

// Joins the value after each "-c" into one document, a line each: "-c", "a=1", "-c", "b=2" gives
// "a=1\nb=2\n". The inner increment steps over the value so that it is never taken for a flag
// itself, and the loop bound keeps a trailing "-c" from reading past the end.
Json plan_config(const NativeReviewPlan& plan) {
  std::string document;
  for (std::size_t i = 0; i + 1 < plan.argv.size(); ++i)
    if (plan.argv[i] == "-c") document += plan.argv[++i] + "\n";
  std::optional<Json> config = read_toml(document);
  // The plan's own encoder wrote every line.
  if (!config) throw std::logic_error("launch overrides do not read back");
  // The dereferenced optional is an lvalue, so without the move the whole table would be copied.
  return std::move(*config);
}

// Starts from an explicit array so that a full match gives an empty list and not JSON null.
Json runtime_override_differences(const Json& expected, const Json& config) {
  Json out = Json::array();
  walk_differences(expected, config, "config", out);
  return out;
}

// Applies the same emptiness rule as validate_runtime but never rejects, so it can describe a
// configuration that failed admission.
Json runtime_config_facts(const Json& config, const Json& expected) {
  if (!config.is_object()) return Json{{"configurationPresent", false}};
  Json routing = Json::array();
  // Pushes the key and never its value; the result keeps the order of ROUTING_KEYS.
  for (const char* key : ROUTING_KEYS)
    if (!member_empty(config, key)) routing.push_back(key);

  std::vector<std::string> known_providers;
  std::size_t unknown_providers = 0;
  if (const Json* providers = codex_validation_member(config, "model_providers");
      providers != nullptr && providers->is_object()) {
    for (const auto& [name, definition] : providers->items()) {
      if (one_of(KNOWN_PROVIDERS, name))
        known_providers.push_back(name);
      else
        ++unknown_providers;
    }
  }

  std::vector<std::string> known_extra, nonempty_extra;
  std::size_t unknown_extra = 0;
  // The server row to inspect is chosen from the plan, not from the report, so a client cannot
  // steer the facts to another row. With no enabled planned server the extra-field lists stay
  // empty and the count is 0.
  const Json* expected_servers = codex_validation_member(expected, "mcp_servers");
  const std::optional<std::string> alias =
      expected_servers != nullptr ? enabled_server(*expected_servers) : std::nullopt;
  if (alias) {
    const Json& planned_row = (*expected_servers)[*alias];
    const Json* reported_servers = codex_validation_member(config, "mcp_servers");
    const Json* row = reported_servers != nullptr ? codex_validation_member(*reported_servers, *alias) : nullptr;
    if (row != nullptr && row->is_object()) {
      for (const auto& [key, value] : row->items()) {
        // Planned fields are skipped whatever their value, because runtime_override_differences
        // covers them; only additions are collected here.
        if (planned_row.contains(key)) continue;
        if (!one_of(KNOWN_EXTRA_FIELDS, key)) {
          ++unknown_extra;
          continue;
        }
        known_extra.push_back(key);
        if (!empty_config_value(value)) nonempty_extra.push_back(key);
      }
    }
  }
  // The name lists are sorted so that the result does not depend on the order in which the tables
  // are iterated.
  return Json{
      {"nonemptyRoutingOrInstructionFields", routing},       {"knownProviderDefinitions", sorted(known_providers)},
      {"unknownProviderDefinitionCount", unknown_providers}, {"knownExtraVexloFields", sorted(known_extra)},
      {"unknownExtraVexloFieldCount", unknown_extra},        {"nonemptyKnownExtraVexloFields", sorted(nonempty_extra)}};
}

// The three replies are checked for shape first, then the planned values, then anything the plan
// did not ask for. reject_admission does not return, so each pointer tested above a line may be
// dereferenced below it.
Json validate_runtime(const Json& config_reply, const Json& requirements_reply, const Json& account_reply,
                      const Json& expected) {
  const Json* config = codex_validation_member(config_reply, "config");
  if (config == nullptr || !config->is_object()) reject_admission("configuration response");
  const Json* requirements = codex_validation_member(requirements_reply, "requirements");
  // The member must be present and null. A reply without it is rejected too, because absence does
  // not show that no policy applies.
  if (requirements == nullptr || !requirements->is_null()) reject_admission("unexpected managed policy");
  const Json* account = codex_validation_member(account_reply, "account");
  const Json* type = account != nullptr ? codex_validation_member(*account, "type") : nullptr;
  if (type == nullptr || *type != "chatgpt") reject_admission("existing ChatGPT authentication");

  // Subset matching lets the client report extra keys, such as its defaults, inside planned
  // tables. The checks that follow are what limit those extras for routing fields and servers. The
  // message names only the top-level key.
  for (const auto& [key, value] : expected.items()) {
    const Json* reported = codex_validation_member(*config, key);
    if (reported == nullptr || !subset_match(value, *reported)) reject_admission("startup override mismatch: " + key);
  }
  const std::string base_url = chatgpt_base_url();
  for (const char* key : ROUTING_KEYS) {
    if (member_empty(*config, key)) continue;
    // The one routing key that may carry a value, and only when the plan set it and both the plan
    // and the report equal chatgpt_base_url(). Any other non-empty routing key is rejected even if
    // the plan contains it.
    if (std::string(key) == "chatgpt_base_url") {
      const Json* planned = codex_validation_member(expected, key);
      if (planned != nullptr && *planned == base_url && (*config)[key] == base_url) continue;
    }
    reject_admission(std::string("unexpected routing or instruction configuration: ") + key);
  }

  const Json* planned_servers = codex_validation_member(expected, "mcp_servers");
  const Json* reported_servers = codex_validation_member(*config, "mcp_servers");
  std::set<std::string> planned_names, reported_names;
  if (planned_servers != nullptr && planned_servers->is_object())
    for (const auto& [name, row] : planned_servers->items()) planned_names.insert(name);
  if (reported_servers != nullptr && reported_servers->is_object())
    for (const auto& [name, row] : reported_servers->items()) reported_names.insert(name);
  // The names must be equal as sets. The subset match above would accept an additional server, and
  // this comparison is what catches it.
  if (reported_servers == nullptr || !reported_servers->is_object() || planned_names != reported_names)
    reject_admission("unexpected MCP configuration");
  // With no planned servers an empty table is passed, which has no enabled entry and is therefore
  // rejected by the callee.
  validate_active_mcp_transport(planned_servers != nullptr ? *planned_servers : Json::object(), *reported_servers);
  return Json{{"configurationMatches", true}, {"managedPolicy", "none"}, {"accountType", "chatgpt"}};
}

void validate_active_mcp_transport(const Json& expected_servers, const Json& reported_servers) {
  std::size_t enabled = 0;
  std::string alias;
  if (expected_servers.is_object()) {
    for (const auto& [name, row] : expected_servers.items()) {
      const Json* flag = codex_validation_member(row, "enabled");
      if (flag != nullptr && *flag == true) {
        ++enabled;
        alias = name;
      }
    }
  }
  // Exactly one enabled server makes alias unambiguous for the rest of the function. A plan that
  // is not a table leaves the count at 0 and stops here too, so the loops below always run over a
  // table.
  if (enabled != 1) reject_admission("invalid planned MCP inventory");
  // This pass completes before the next one because indexing a const table with an absent key is
  // undefined; afterwards reported_servers[name] exists and is a table for every planned name.
  for (const auto& [name, row] : expected_servers.items()) {
    const Json* reported = codex_validation_member(reported_servers, name);
    if (reported == nullptr || !reported->is_object()) reject_admission("MCP configuration shape");
  }
  for (const auto& [name, row] : expected_servers.items()) {
    if (name == alias) continue;
    const Json* flag = codex_validation_member(reported_servers[name], "enabled");
    // Exactly false: its other fields stay the owner's and are not looked at.
    if (flag == nullptr || !flag->is_boolean() || flag->get<bool>()) reject_admission("inherited MCP still enabled");
  }
  // Only fields the plan lacks are examined; the values of planned fields are compared by
  // validate_runtime before it calls this.
  const Json& planned = expected_servers[alias];
  for (const auto& [key, value] : reported_servers[alias].items()) {
    if (planned.contains(key)) continue;
    // An unplanned field passes only in a form that has no effect. For env, null and {} pass while
    // {"A":"b"} is rejected. An empty string is not accepted for url, and
    // default_tools_approval_mode is rejected even as null because it is in neither list.
    const bool inert = (value.is_null() && one_of(NULL_INERT, key)) ||
                       (value.is_object() && value.empty() && one_of(EMPTY_TABLE_INERT, key)) ||
                       (key == "disabled_tools" && value.is_array() && value.empty());
    if (!inert) reject_admission("unplanned Vexlo MCP transport or access setting");
  }
}

// Checks routing, approval policy, sandbox and instruction sources before it reads the id, so a
// returned id belongs to a thread whose settings passed.
std::string validate_thread(const Json& reply, const std::string& cwd) {
  const Json* provider = codex_validation_member(reply, "modelProvider");
  const Json* thread_cwd = codex_validation_member(reply, "cwd");
  if (provider == nullptr || *provider != "openai" || thread_cwd == nullptr || *thread_cwd != cwd)
    reject_admission("thread routing or working directory");
  const Json* policy = codex_validation_member(reply, "approvalPolicy");
  const Json* reviewer = codex_validation_member(reply, "approvalsReviewer");
  if (policy == nullptr || !strict_equal(*policy, personal_approval_policy()) || reviewer == nullptr ||
      *reviewer != "user")
    reject_admission("thread permission policy");
  const Json* sandbox = codex_validation_member(reply, "sandbox");
  // A named empty table gives the reference below something that outlives the expression. A reply
  // without a sandbox then fails on the missing type.
  const Json no_sandbox = Json::object();
  const Json& box = sandbox != nullptr ? *sandbox : no_sandbox;
  const Json* type = codex_validation_member(box, "type");
  const Json* network = codex_validation_member(box, "networkAccess");
  // networkAccess may be absent, but if present it must be the boolean false; null is rejected.
  if (type == nullptr || *type != "readOnly" || (network != nullptr && *network != false))
    reject_admission("thread sandbox");
  if (!member_empty(reply, "instructionSources")) reject_admission("unexpected instruction sources");
  const Json* thread = codex_validation_member(reply, "thread");
  const Json* id = thread != nullptr ? codex_validation_member(*thread, "id") : nullptr;
  if (id == nullptr || !id->is_string()) reject_admission("thread identity");
  const std::string text = id->get<std::string>();
  // The limit of 128 is in code points, so a multi-byte id may be longer than 128 bytes.
  const std::size_t length = characters(text);
  if (length < 1 || length > 128) reject_admission("thread identity");
  return text;
}

// Two passes over the rows: the first proves that each has a unique string name and that the app's
// server is among them, the second judges each row by that name.
Json validate_catalog(const Json& reply, const std::string& alias, const std::vector<std::string>& disabled,
                      const std::optional<std::vector<std::string>>& tools) {
  if (!member_empty(reply, "nextCursor")) reject_admission("unexpected catalog pagination");
  const Json* data = codex_validation_member(reply, "data");
  // At most one row for each disabled server plus the app's own: two disabled names allow three
  // rows. Fewer are fine, since a disabled server may be left out of the reply.
  if (data == nullptr || !data->is_array() || data->size() > disabled.size() + 1)
    reject_admission("MCP runtime inventory");
  std::set<std::string> names;
  for (const Json& row : *data) {
    const Json* name = codex_validation_member(row, "name");
    if (name == nullptr || !name->is_string() || !names.insert(name->get<std::string>()).second)
      reject_admission("MCP runtime identity");
  }
  if (names.count(alias) == 0) reject_admission("MCP runtime identity");

  std::vector<std::string> expected_tools;
  if (tools) {
    expected_tools = *tools;
  } else {
    // Qualified because the parameter named tools hides the function.
    for (const Tool& tool : vexlo::agent::tools()) expected_tools.emplace_back(tool.name);
  }
  const std::set<std::string> expected_set(expected_tools.begin(), expected_tools.end());
  const std::set<std::string> disabled_set(disabled.begin(), disabled.end());
  const std::string prefix = "mcp__" + alias + "__";
  for (const Json& row : *data) {
    const std::string name = row["name"].get<std::string>();
    const Json* status = codex_validation_member(row, "runtimeStatus");
    // A disabled server must say so and list no tools; a row without a status is treated as still
    // active.
    if (disabled_set.count(name) != 0) {
      if (status == nullptr || *status != "disabled" || !member_empty(row, "tools"))
        reject_admission("inherited MCP still active");
      continue;
    }
    const Json* plugin = codex_validation_member(row, "pluginId");
    // Whatever is not disabled must be the app's server, and it must not come from a plugin:
    // pluginId is absent or null.
    if (name != alias || (plugin != nullptr && !plugin->is_null())) reject_admission("unexpected MCP server");
    if (status == nullptr || *status != "connected") reject_admission("Vexlo MCP not connected");
    const Json* listed = codex_validation_member(row, "tools");
    if (listed == nullptr || !listed->is_object()) reject_admission("Vexlo MCP tool shape");
    std::set<std::string> cut;
    for (const auto& [key, tool] : listed->items()) cut.insert(cut_prefix(key, prefix));
    // The size test adds to the set test: "read" and "mcp__x__read" both shorten to "read", so the
    // sets would agree while the server offers two entries.
    if (cut != expected_set || listed->size() != expected_tools.size()) reject_admission("unexpected Vexlo tools");
    for (const auto& [key, tool] : listed->items()) {
      const Json* own = codex_validation_member(tool, "name");
      // The key and the tool's own name may each carry the prefix or not, so both are shortened
      // before they are compared.
      if (own == nullptr || !own->is_string() || cut_prefix(own->get<std::string>(), prefix) != cut_prefix(key, prefix))
        reject_admission("tool identity mismatch");
    }
  }
  // Built from the set, hence sorted and without duplicates. It lists the names passed in,
  // including those the reply left out.
  std::vector<std::string> sorted_disabled(disabled_set.begin(), disabled_set.end());
  return Json{{"mcpServer", alias}, {"tools", sorted(expected_tools)}, {"inheritedMcpDisabled", sorted_disabled}};
}

}  // namespace vexlo::agent

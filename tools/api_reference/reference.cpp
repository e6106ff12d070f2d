/*
 * Turns the route table, request models, route texts and worked examples into one Markdown
 * document and collects a problem wherever these sources disagree. write_reference checks the
 * sources first, then places the example steps in sections, then prints; problems are returned
 * beside the text and do not stop the writing. check_reference takes that result and compares it
 * with a committed text. Refusals and answers are written as prose in a small grammar of clauses,
 * quoted details and backquoted names, which the helpers here parse. unshown_claims and
 * documented_answer_mismatch hold answers from a server against the same grammar, so changing a
 * parser changes both the document's checks and theirs.
 */
#include "reference.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "foundation/request_model.h"
#include "http/auth_layer.h"
#include "research/records.h"
#include "texts.h"

namespace vexlo::api_reference {

namespace {

using foundation::FieldSpec;
using foundation::FieldType;
using foundation::ModelSpec;

// A table cell: no line breaks, and a pipe that does not end the cell.
std::string cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A pattern such as `a|b` in the Limits column would otherwise split into two cells; it
    // becomes `a\|b`.
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      // A Markdown table row has to stay on one line, so a line break becomes a blank.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The text must not hold a backquote itself, since that would close the span early, both for a
// reader and for answer_names, which reads these spans back out of the tables.
std::string code(const std::string& text) { return "`" + text + "`"; }

std::string json_text(const Json& value) { return write_json(value); }

const char* type_name(FieldType type) {
  // Without a default label a compiler can warn when a new FieldType is not handled here; the
  // return after the switch covers a value outside the enumeration.
  switch (type) {
    case FieldType::Text: return "text";
    case FieldType::Number: return "number";
    case FieldType::Integer: return "integer";
    case FieldType::Bool: return "boolean";
    case FieldType::Mapping: return "object";
    case FieldType::List: return "list";
    case FieldType::Model: return "object";
    case FieldType::Any: return "any";
  }
  return "any";
}

// Empty parts are dropped together with their separator, so callers can pass a part that may be
// missing: {"", "finite"} with "; " gives "finite". schema_rows relies on this when a field has a
// description but no limits.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Values are written as JSON, so text keeps its quotes: the text "1" and the number 1 stay
// distinguishable.
std::string choices_text(const Json& values) {
  std::vector<std::string> quoted;
  for (const Json& value : values) quoted.push_back(code(json_text(value)));
  return "one of " + joined(quoted, ", ");
}

// One line of a model table in plain text; table() does the escaping, so a Row must not be escaped
// beforehand.
struct Row {
  std::string field, kind, presence, limits;
};

// `note` follows the name directly and has to bring its own leading blank. The result ends in one
// line break, so models_tables gets a blank line between two tables by joining them with another.
std::string table(const std::string& name, const std::string& note, const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "Model " << code(name) << note << ":\n\n";
  if (rows.empty()) {
    out << "(no fields)\n";
    return out.str();
  }
  out << "| Field | Kind | Required / default | Limits |\n|---|---|---|---|\n";
  for (const Row& row : rows) {
    out << "| " << code(row.field) << " | " << cell(row.kind) << " | " << cell(row.presence) << " | "
        << cell(row.limits) << " |\n";
  }
  return out.str();
}

// ---- the validator layer's models ----

void spec_tables(const ModelSpec& model, std::vector<std::string>& out, std::set<const ModelSpec*>& seen) {
  // Models are recognised by address. This prints a model that several fields share once, and it
  // also ends the recursion when models refer to each other in a circle.
  if (!seen.insert(&model).second) return;
  std::vector<Row> rows;
  std::vector<const ModelSpec*> nested;
  for (const FieldSpec& field : model.fields) {
    Row row;
    row.field = field.name;
    row.kind = type_name(field.type);
    if (field.type == FieldType::Model && field.model != nullptr) {
      row.kind = "object " + code(field.model->name);
      // Inner models are kept for after this table, so a reader meets the parent before the
      // objects it names.
      nested.push_back(field.model);
    } else if ((field.type == FieldType::List || field.type == FieldType::Mapping) &&
               field.item_type != FieldType::Any) {
      // A list of numbers reads "list of number"; an item type of Any adds nothing.
      row.kind += std::string(" of ") + type_name(field.item_type);
    }
    if (field.nullable) row.kind += " or null";
    if (field.required) {
      row.presence = "required";
    } else if (field.type == FieldType::Model && (field.default_value.is_null() || field.default_value == Json::object())) {
      // A default of null or {} would tell a reader little here, because the values that matter
      // are the defaults in the inner model's own table.
      row.presence = "optional (its own defaults)";
    } else {
      row.presence = "default " + code(json_text(field.default_value));
    }
    std::vector<std::string> limits;
    // The reading is looked at for numeric kinds alone; a reading that is neither Strict nor Lax
    // adds no limit.
    const bool number = field.type == FieldType::Number || field.type == FieldType::Integer;
    if (number && field.reading == foundation::NumberReading::Strict) limits.push_back("a JSON number only");
    if (number && field.reading == foundation::NumberReading::Lax) limits.push_back("numeric text accepted");
    if (field.ge) limits.push_back(">= " + field.ge->text());
    if (field.gt) limits.push_back("> " + field.gt->text());
    if (field.le) limits.push_back("<= " + field.le->text());
    if (field.lt) limits.push_back("< " + field.lt->text());
    if (field.finite) limits.push_back("finite");
    if (!field.choices.empty()) limits.push_back(choices_text(Json(field.choices)));
    if (field.max_items) limits.push_back("at most " + std::to_string(*field.max_items) + " entries");
    if (field.item_rule) limits.push_back("each entry checked by its own rule");
    row.limits = joined(limits, "; ");
    rows.push_back(std::move(row));
  }
  // The note is chosen by ExtraKeys::Refuse alone; any other setting is written as keeping
  // undeclared keys.
  out.push_back(table(model.name, model.extra == foundation::ExtraKeys::Refuse ? " (undeclared keys refused)"
                                                                               : " (undeclared keys kept)",
                      rows));
  for (const ModelSpec* inner : nested) spec_tables(*inner, out, seen);
}

// ---- strict records, from their JSON Schema ----

std::string schema_kind(const Json& schema) {
  // A union is tested first, and its options are described by recursion: options of type integer
  // and null read "integer or null".
  if (schema.contains("anyOf")) {
    std::vector<std::string> kinds;
    for (const Json& option : schema["anyOf"]) kinds.push_back(schema_kind(option));
    return joined(kinds, " or ");
  }
  if (schema.contains("$ref")) {
    // The last part of the reference is the name: "#/$defs/Leg" reads "object `Leg`", the same
    // name strict_tables puts over the table it makes from `$defs`.
    const std::string ref = schema["$ref"].get<std::string>();
    return "object " + code(ref.substr(ref.rfind('/') + 1));
  }
  // `type` has to be a single text here; a list of types would make get throw. A schema without a
  // type reads "any".
  std::string kind = schema.contains("type") ? schema["type"].get<std::string>() : std::string("any");
  if (kind == "string") kind = "text";
  if (kind == "array") kind = "list";
  // The entries of a list are under `items`, the values of a free-keyed object under
  // `additionalProperties`. The latter may also be a plain true or false, which says nothing about
  // a value's kind, hence the is_object test.
  const char* inner = kind == "list" ? "items" : kind == "object" ? "additionalProperties" : nullptr;
  if (inner != nullptr && schema.contains(inner) && schema[inner].is_object()) {
    kind += " of " + schema_kind(schema[inner]);
  }
  return kind;
}

std::string schema_limits(const Json& schema) {
  // Limits are taken from the first option alone, while schema_kind names all of them. For a
  // value-or-null union this works when the value's schema comes first; limits on a later option
  // do not reach the table.
  if (schema.contains("anyOf")) return schema_limits(schema["anyOf"][0]);
  std::vector<std::string> limits;
  const auto bound = [&](const char* key, const char* text) {
    if (schema.contains(key)) limits.push_back(std::string(text) + json_text(schema[key]));
  };
  bound("minimum", ">= ");
  bound("exclusiveMinimum", "> ");
  bound("maximum", "<= ");
  bound("exclusiveMaximum", "< ");
  // A pair of bounds becomes one phrase: minLength 1 with maxLength 64 reads "1 to 64 characters",
  // the upper bound alone "at most 64 characters", the lower alone "at least 1 characters".
  const auto count = [&](const char* low, const char* high, const char* unit) {
    if (schema.contains(low) && schema.contains(high)) {
      limits.push_back(json_text(schema[low]) + " to " + json_text(schema[high]) + " " + unit);
    } else if (schema.contains(high)) {
      limits.push_back("at most " + json_text(schema[high]) + " " + unit);
    } else if (schema.contains(low)) {
      limits.push_back("at least " + json_text(schema[low]) + " " + unit);
    }
  };
  count("minLength", "maxLength", "characters");
  count("minItems", "maxItems", "items");
  count("minProperties", "maxProperties", "entries");
  if (schema.contains("enum")) limits.push_back(choices_text(schema["enum"]));
  if (schema.contains("pattern")) limits.push_back("matches " + code(schema["pattern"].get<std::string>()));
  return joined(limits, "; ");
}

std::vector<Row> schema_rows(const Json& object) {
  // Names are gathered first, because JSON Schema lists the required fields beside the properties
  // and not inside them.
  std::set<std::string> required;
  if (object.contains("required")) {
    for (const Json& name : object["required"]) required.insert(name.get<std::string>());
  }
  std::vector<Row> rows;
  if (!object.contains("properties")) return rows;
  for (auto it = object["properties"].begin(); it != object["properties"].end(); ++it) {
    const Json& schema = it.value();
    Row row;
    row.field = it.key();
    row.kind = schema_kind(schema);
    // Being required wins over a default: a field that has both is written as required.
    if (required.count(it.key()) != 0) {
      row.presence = "required";
    } else if (schema.contains("default")) {
      row.presence = "default " + code(json_text(schema["default"]));
    } else {
      row.presence = "optional (its own defaults)";
    }
    row.limits = schema_limits(schema);
    // The prose rule follows the machine-readable limits, which is how rules that a schema cannot
    // express, such as digit counts, reach the table.
    if (schema.contains("description")) {
      row.limits = joined({row.limits, schema["description"].get<std::string>()}, "; ");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void strict_tables(const research::Strict& model, std::vector<std::string>& out) {
  const Json schema = model.json_schema();
  out.push_back(table(model.name(), " (undeclared keys refused, no conversion between kinds)", schema_rows(schema)));
  // The tables for `$defs` carry no note of their own. Unlike spec_tables, this function remembers
  // nothing between calls, so two strict models printed for one route both bring their
  // definitions, even shared ones.
  if (!schema.contains("$defs")) return;
  for (auto it = schema["$defs"].begin(); it != schema["$defs"].end(); ++it) {
    out.push_back(table(it.key(), "", schema_rows(it.value())));
  }
}

std::string access_text(Access access) {
  switch (access) {
    case Access::Open: return "no token";
    case Access::Token: return "token";
    case Access::Capability: return "no token; the session capability in `X-Vexlo-Agent-Capability`";
    case Access::TokenInMessage: return "the token in the first message";
  }
  return "";
}

// The sections, in the order a reader meets them, each with the path
// prefixes it takes ("$" at the end: that path alone); a route goes to the
// first that fits.
struct Section {
  // A title may appear in more than one entry; write_reference then prints a single section at the
  // place of the first.
  const char* title;
  std::vector<std::string> prefixes;
};

const std::vector<Section>& sections() {
  // Order decides, so narrow prefixes stand before wide ones. "/api/research/results/" has to
  // precede "/api/research/", or saved results would land under research. Of the agent routes,
  // "/api/agent/v1/sessions/{sid}/jobs/" is taken by the first Agent actions entry, the other
  // paths below "/api/agent/v1/sessions/{sid}/" by Owner chat, and what remains by the second
  // Agent actions entry.
  static const std::vector<Section> all = {
      {"Sign-in", {"/api/auth/"}},
      {"System", {"/api/system/", "/api/check-update"}},
      {"Local candle data", {"/api/exchanges", "/api/instruments", "/api/data"}},
      {"Backtests, sweeps and jobs", {"/api/backtest/", "/api/jobs"}},
      {"Saved results", {"/api/results", "/api/research/results/", "/api/research/market"}},
      {"Scripts and studies", {"/api/oxle/study", "/api/oxle/new", "/api/oxle/migration/", "/api/oxle/parse",
                               "/api/oxle/contexts$",
                               "/api/oxle/contexts/{"}},
      {"Research: experiments and paper trading", {"/api/research/"}},
      {"Alerts", {"/api/alerts"}},
      {"Live markets", {"/api/live/"}},
      {"Local replay", {"/api/oxle/"}},
      {"Agent actions", {"/api/agent/v1/status", "/api/agent/v1/discover", "/api/agent/v1/tools/",
                         "/api/agent/v1/workspaces/", "/api/agent/v1/sessions/{sid}/permissions/",
                         "/api/agent/v1/sessions/{sid}/effects/", "/api/agent/v1/sessions/{sid}/jobs/"}},
      {"Owner chat", {"/api/agent/v1/sessions/{sid}/"}},
      {"Agent actions", {"/api/agent/"}},
      {"Other", {"/api/"}},
      {"Front-end files", {"/"}},
  };
  return all;
}

std::string section_of(const http::RouteInfo& route) {
  for (const Section& section : sections()) {
    for (const std::string& prefix : section.prefixes) {
      // With "/api/oxle/contexts$" the pattern "/api/oxle/contexts" fits exactly, while
      // "/api/oxle/contextsX" does not and falls through to "/api/oxle/". Prefixes are compared
      // with the route's pattern, so "{sid}" in them is literal text.
      const bool exact = prefix.ends_with('$');
      if (exact ? route.pattern + "$" == prefix : route.pattern.starts_with(prefix)) return section.title;
    }
  }
  return "Other";
}

// Every model's tables, each nested model once.
std::string models_tables(const std::vector<http::RouteModel>& models) {
  std::vector<std::string> tables;
  // The set lives for one call, so a model used by two routes is printed in both sections but not
  // twice within one.
  std::set<const ModelSpec*> seen;
  for (const http::RouteModel& model : models) {
    // The strict model wins when both pointers are set, and an entry with neither adds no table.
    if (model.strict != nullptr) {
      strict_tables(*model.strict, tables);
    } else if (model.model != nullptr) {
      spec_tables(*model.model, tables, seen);
    }
  }
  return joined(tables, "\n");
}

// ---- worked examples ----

const char* credential_text(Credential credential) {
  switch (credential) {
    case Credential::None: return "no token";
    case Credential::Ticket: return "the ticket (`Authorization: Bearer {ticket}`)";
    case Credential::Capability: return "the session's capability (`X-Vexlo-Agent-Capability: {capability}`)";
  }
  return "";
}

// What is wrong with the examples (or probes) against the route table; the
// values they take are added to `taken`.
void check_examples(const std::vector<http::RouteInfo>& routes, const std::vector<Example>& examples,
                    const std::map<std::string, RouteText>& texts, const char* label, std::set<std::string>& taken,
                    std::vector<std::string>& problems) {
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const Example& example = examples[i];
    // Counting from 1 makes the number in a message about an example equal to the step number in
    // the document.
    const std::string where =
        std::string(label) + " " + std::to_string(i + 1) + " (" + example.method + " " + example.target + ")";
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const http::RouteInfo& info) { return info.name == example.route; });
    if (route == routes.end()) {
      problems.push_back(where + ": no route " + example.route);
    } else if ((route->websocket ? example.method != "GET"
                                 : std::find(route->methods.begin(), route->methods.end(), example.method) ==
                                       route->methods.end()) ||
               !target_matches(route->pattern, example.target)) {
      problems.push_back(where + ": not a request of " + route_key(*route));
    }
    for (const std::string* text : {&example.body, &example.answer}) {
      if (text->empty()) continue;
      try {
        (void)parse_json(*text);
      } catch (const std::exception& e) {
        problems.push_back(where + ": not JSON: " + e.what());
      }
    }
    // Needed values are checked before this entry's own are added, so a request cannot use a value
    // taken from its own answer. Because write_reference runs the examples first with the same
    // set, a probe may use what any example took.
    for (const std::string& name : needed_values(example)) {
      if (taken.count(name) == 0) problems.push_back(where + ": {" + name + "} is not taken before");
    }
    for (const Taken& value : example.taken) taken.insert(value.name);
    // What the server's answer is held to must be written down.
    const auto text = texts.find(example.route);
    // A route without a text is reported by write_reference, so it is not reported again here.
    if (text == texts.end()) continue;
    // An empty media type stands for a JSON answer. A successful one needs listed members, because
    // documented_answer_mismatch compares the answer with that list; the next check covers the
    // opposite case, a non-JSON answer on a route that lists members.
    if (example.status < 300 && example.media_type.empty() && text->second.members.empty()) {
      problems.push_back(where + ": its route lists no answer members");
    }
    if (example.status < 300 && !example.media_type.empty() && !text->second.members.empty()) {
      problems.push_back(where + ": a " + example.media_type + " answer of a route that lists JSON members");
    }
    const std::vector<int> statuses = refusal_statuses(text->second.refusals).statuses;
    // A step answering 409 needs a refusal clause that starts with 409. The split is at 300, so a
    // redirect counts as a refusal here as well.
    if (example.status >= 300 && std::find(statuses.begin(), statuses.end(), example.status) == statuses.end()) {
      problems.push_back(where + ": its route's refusals name no " + std::to_string(example.status));
    }
  }
}

std::string example_text(const Example& example, std::size_t step) {
  std::ostringstream out;
  // `step` is the position in the whole table, not within the section, so the steps of a route can
  // be cited by number elsewhere in the document.
  out << "#### Step " << step << ": " << code(example.method + " " + example.target) << "\n\n";
  if (!example.note.empty()) out << example.note << " ";
  out << "Sent with " << credential_text(example.credential) << (example.body.empty() ? "." : ", the body:") << "\n\n";
  if (!example.body.empty()) out << "```json\n" << example.body << "\n```\n\n";
  out << "It answers " << example.status << (example.answer.empty() ? ".\n\n" : ":\n\n");
  if (!example.answer.empty()) out << "```json\n" << example.answer << "\n```\n\n";
  if (!example.vary.empty()) {
    std::vector<std::string> vary;
    for (const std::string& path : example.vary) vary.push_back(code(path));
    out << "From run to run, " << joined(vary, ", ") << (example.vary.size() > 1 ? " differ" : " differs") << ".\n\n";
  }
  if (!example.taken.empty()) {
    std::vector<std::string> taken;
    for (const Taken& value : example.taken) taken.push_back(code("{" + value.name + "}") + " is its " + code(value.pointer));
    out << "For the later steps, " << joined(taken, ", ") << ".\n\n";
  }
  return out.str();
}

// A listed answer member: its name, and whether the answer may leave it out
// (written "name?").
struct ListedMember {
  std::string name;
  bool optional;
};
ListedMember listed_member(const std::string& member) {
  // "error?" becomes the name "error" marked as optional; "error" stays as it is and is required.
  const bool optional = member.ends_with('?');
  return {optional ? member.substr(0, member.size() - 1) : member, optional};
}

// LIST_ANSWER has to be the sole entry; next to other members it would be treated as an ordinary
// name.
bool lists_a_json_list(const RouteText& text) { return text.members == std::vector<std::string>{LIST_ANSWER}; }

// A text's clauses at its top level: split at `;` outside quotes and brackets.
std::vector<std::string> clauses(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  // Quotes and brackets are tracked together, so `404 "a; b"; 409 (x; y)` gives two clauses and
  // not four. Brackets inside quotes are ignored, and a closing bracket without an opening one
  // leaves the depth at 0.
  bool quoted = false;
  int depth = 0;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '(' || c == '[' || c == '{')) ++depth;
    if (!quoted && (c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ';' && !quoted && depth == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last clause is added even when it is empty. A trailing `;` therefore yields an empty
  // clause, which refusal_statuses hands on as one without a status, and an empty text yields one
  // empty clause, which is why the callers return early for it.
  out.push_back(current);
  for (std::string& clause : out) {
    const std::size_t from = clause.find_first_not_of(' ');
    clause = from == std::string::npos ? std::string() : clause.substr(from);
  }
  return out;
}

// A clause's leading status, or 0 for none.
int clause_status(const std::string& clause) {
  const bool digits = clause.size() >= 3 && std::all_of(clause.begin(), clause.begin() + 3, [](char c) {
    return c >= '0' && c <= '9';
  });
  // The status has to stand alone: "404", "404 no such job" and "413." count, while "4040 rows",
  // "404: gone" and "600 x" give 0. The test of the first digit keeps the result between 100 and
  // 599.
  if (digits && clause[0] >= '1' && clause[0] <= '5' && (clause.size() == 3 || clause[3] == ' ' || clause[3] == '.')) {
    return std::stoi(clause.substr(0, 3));
  }
  return 0;
}

// Tells a member name or dotted path from other backquoted text. "trades[].price" passes, being
// read as "trades.price"; "GET /api/jobs", "true" and "3" do not. The text is taken by value
// because the brackets are erased from it.
bool is_name(std::string text) {
  // "list[].member": the entries of a list share its path.
  for (std::size_t at = text.find("[]"); at != std::string::npos; at = text.find("[]", at)) {
    if (at + 2 != text.size() && text[at + 2] != '.') return false;
    text.erase(at, 2);
  }
  if (text.empty() || text == "true" || text == "false" || text == "null") return false;
  bool start = true;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A dot makes the next character a first one again, so each part must start with a letter or
    // underscore. "a..b" fails at the second dot, and "a." fails at the end, where `start` is
    // still true.
    if (c == '.' && !start) {
      start = true;
    } else if (letter || (!start && c >= '0' && c <= '9')) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

// The keys of a shape written in backquotes, each as its path from the
// shape's top (`{"result": {"file"}}`: result, result.file): each quoted text
// not in a value's place.
void shape_keys(const std::string& shape, std::vector<std::string>& out) {
  std::vector<std::string> containers;  // the path of each open object or list
  std::string last;                     // the last key's path at this depth
  // `before` is the last character that was not a blank or a line break. A colon there means a
  // value comes next: quoted text is then skipped, and an opening bracket belongs to the key in
  // `last`.
  char before = ' ';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = shape[i];
    if (c == '"') {
      const std::size_t close = shape.find('"', i + 1);
      // An unclosed quote ends the scan; keys found up to there are kept.
      if (close == std::string::npos) return;
      // For `{"result": {"file"}}` the outer brace opens the empty path, "result" is added and
      // kept in `last`, the brace after the colon opens the path "result", and "file" is added as
      // "result.file".
      if (before != ':') {
        const std::string& parent = containers.empty() ? std::string() : containers.back();
        last = (parent.empty() ? "" : parent + ".") + shape.substr(i + 1, close - i - 1);
        out.push_back(last);
      }
      i = close;
      before = '"';
      continue;
    }
    if (c == '{' || c == '[') {
      // A list's entries share its path; an object after a key is that key's.
      containers.push_back(before == ':' ? last : containers.empty() ? std::string() : containers.back());
    } else if ((c == '}' || c == ']') && !containers.empty()) {
      containers.pop_back();
    }
    // Blanks are not remembered, so `"a" : {` is read the same as `"a":{`.
    if (c != ' ' && c != '\n') before = c;
  }
}

// The members a text names in backquotes, of its sentences with (`marked`)
// or without a "(needs ...)" mark.
std::vector<std::string> answer_names(const std::string& text, bool marked) {
  std::vector<std::string> sentences(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') quoted = !quoted;
    sentences.back() += text[i];
    // A full stop ends a sentence outside backquotes and before a blank or the end, so neither
    // `result.file` nor 1.5 splits one. This matters because a "(needs ...)" mark covers the whole
    // sentence it stands in.
    if (!quoted && text[i] == '.' && (i + 1 == text.size() || text[i + 1] == ' ')) sentences.emplace_back();
  }
  std::vector<std::string> out;
  for (const std::string& sentence : sentences) {
    if ((sentence.find("(needs ") != std::string::npos) != marked) continue;
    for (std::size_t at = sentence.find('`'); at != std::string::npos; at = sentence.find('`', at + 1)) {
      const std::size_t close = sentence.find('`', at + 1);
      if (close == std::string::npos) break;
      const std::string span = sentence.substr(at + 1, close - at - 1);
      // A span that opens with a bracket is read as a shape and may give several paths; any other
      // span counts if it is a name. Routes, header lines and literals in backquotes drop out
      // here.
      if (span.starts_with('{') || span.starts_with('[')) {
        shape_keys(span, out);
      } else if (is_name(span)) {
        out.push_back(span);
      }
      // The search goes on after the closing backquote, so that one is not taken for the start of
      // the next span.
      at = close;
    }
  }
  return out;
}

// A member name's parts: "a[].b" is a, b.
std::vector<std::string> name_parts(const std::string& name) {
  std::vector<std::string> parts;
  std::stringstream in(name);
  for (std::string part; std::getline(in, part, '.');) {
    if (part.ends_with("[]")) part.resize(part.size() - 2);
    parts.push_back(part);
  }
  return parts;
}

// Whether an answer holds a member by its path from the top, through
// objects and the entries of lists.
bool holds_path(const Json& value, const std::vector<std::string>& parts, std::size_t at = 0) {
  // This test comes before the list test, so an empty list still holds its own name: {"trades":
  // []} holds `trades` but not `trades[].price`.
  if (at == parts.size()) return true;
  if (value.is_array()) {
    // A list uses up no part of the path, and one entry that holds the rest is enough.
    return std::any_of(value.begin(), value.end(), [&](const Json& item) { return holds_path(item, parts, at); });
  }
  return value.is_object() && value.contains(parts[at]) && holds_path(value.at(parts[at]), parts, at + 1);
}

// Keys from all depths go into one flat set without their paths; write_reference compares them
// with the separate parts of documented names.
void collect_keys(const Json& value, std::set<std::string>& keys) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys.insert(it.key());
      collect_keys(it.value(), keys);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) collect_keys(item, keys);
  }
}

// Returns an empty text when `detail` is absent or is not text, for instance a list of validation
// errors. A quoted detail then does not fit unless it consists of nothing but "...".
std::string refusal_detail(const Json& answer) {
  if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string()) {
    return answer["detail"].get<std::string>();
  }
  return {};
}

// The next value of the same shape: the last hexadecimal digit before a
// file name's extension moved on by one.
std::string unknown_value(std::string value) {
  const std::size_t dot = value.rfind('.');
  // "a3f0.json" becomes "a3f1.json": the extension is left alone so that the value still looks
  // like a file name. A dot in first place does not count as the start of an extension.
  const std::size_t end = dot == std::string::npos || dot == 0 ? value.size() : dot;
  for (std::size_t i = end; i-- > 0;) {
    char& c = value[i];
    if (c >= '0' && c <= '8') return ++c, value;
    // There is no carry: 9 turns to 0 and f to a, so "19" becomes "10". One digit changes and the
    // length stays the same, which is what keeps the shape.
    if (c == '9') return c = '0', value;
    if ((c >= 'a' && c <= 'e') || (c >= 'A' && c <= 'E')) return ++c, value;
    if (c == 'f' || c == 'F') return c = static_cast<char>(c - 5), value;
  }
  // Without any hexadecimal digit to change, a letter is appended, so the result still differs
  // from the input.
  return value + "x";
}

constexpr const char* MALFORMED_VALUE = "not-an-id";

}  // namespace

std::vector<ListedRefusal> listed_refusals(const std::string& refusals) {
  std::vector<ListedRefusal> out;
  if (refusals.empty()) return out;
  for (const std::string& clause : clauses(refusals)) {
    const int status = clause_status(clause);
    // Clauses without a status are left out here; refusal_statuses is what hands them on to be
    // reported.
    if (status == 0) continue;
    ListedRefusal listed;
    listed.status = status;
    listed.clause = clause;
    std::string outside;  // the clause without its quoted texts
    int depth = 0;
    bool code_span = false;
    // The scan starts after the three digits of the status. For `404 "no NAME" (needs a feed).` it
    // finds the detail "no NAME" and leaves the bracketed part in `outside`; `needs` becomes "a
    // feed" further down.
    for (std::size_t i = 3; i < clause.size(); ++i) {
      const char c = clause[i];
      if (c == '`') code_span = !code_span;
      if (!code_span && c == '"') {
        const std::size_t close = clause.find('"', i + 1);
        if (close == std::string::npos) break;
        // A quoted text inside round brackets is commentary and is not listed as a detail, though
        // it is still taken out of `outside`.
        if (depth == 0) listed.details.push_back(clause.substr(i + 1, close - i - 1));
        i = close;
        // The blank keeps the words on both sides of a removed quote apart.
        outside += ' ';
        continue;
      }
      if (!code_span && c == '(') ++depth;
      if (!code_span && c == ')' && depth > 0) --depth;
      outside += c;
    }
    // The padding lets " other " match at either end of the clause while "another" does not. A
    // clause that quotes nothing, or that speaks of other details, accepts any detail for its
    // status.
    const std::string padded = " " + outside + " ";
    listed.any_detail = listed.details.empty() || padded.find(" other ") != std::string::npos;
    // These words count outside quotes alone: `409 "already decided"` does not set the flag, `409
    // for a decided request` does. unshown_claims then demands a refusal of a request that was
    // sent again.
    for (const char* word : {"decided", "cancelled", "deleted"}) {
      if (outside.find(word) != std::string::npos) listed.repeated = true;
    }
    // Closing full stops and blanks are cut from a copy, so that "(needs a feed)." is still
    // recognised by its last bracket; listed.clause keeps the full text for messages.
    std::string tail = clause;
    while (!tail.empty() && (tail.back() == '.' || tail.back() == ' ')) tail.pop_back();
    // The last mark is used, and it has to close the clause. The 7 is the length of "(needs ", and
    // the 8 also drops the closing bracket.
    const std::size_t mark = tail.rfind("(needs ");
    if (mark != std::string::npos && tail.ends_with(')')) {
      listed.needs = tail.substr(mark + 7, tail.size() - mark - 8);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

namespace {

// A quoted detail as pieces: texts to match as they are, and stand-ins for
// any run ("...", possibly empty) or a value ("N", "NAME", never empty).
struct DetailPiece {
  std::string text;
  bool stand_in = false;
  bool may_be_empty = false;
};

bool pieces_fit(const std::vector<DetailPiece>& pieces, std::size_t piece, const std::string& detail, std::size_t at) {
  if (piece == pieces.size()) return at == detail.size();
  const DetailPiece& next = pieces[piece];
  if (!next.stand_in) {
    return detail.compare(at, next.text.size(), next.text) == 0 &&
           pieces_fit(pieces, piece + 1, detail, at + next.text.size());
  }
  for (std::size_t end = next.may_be_empty ? at : at + 1; end <= detail.size(); ++end) {
    if (pieces_fit(pieces, piece + 1, detail, end)) return true;
  }
  return false;
}

}  // namespace

bool detail_fits(const std::string& quoted, const std::string& detail) {
  std::vector<DetailPiece> pieces(1);
  const auto word_edge = [&quoted](std::size_t at) {
    return at >= quoted.size() || !std::isalnum(static_cast<unsigned char>(quoted[at]));
  };
  const auto stand_in = [&pieces](bool may_be_empty) {
    pieces.push_back({"", true, may_be_empty});
    pieces.emplace_back();
  };
  for (std::size_t i = 0; i < quoted.size();) {
    const bool starts_word = i == 0 || word_edge(i - 1);
    if (quoted.compare(i, 3, "...") == 0) {
      stand_in(true);
      i += 3;
    } else if (starts_word && quoted.compare(i, 4, "NAME") == 0 && word_edge(i + 4)) {
      stand_in(false);
      i += 4;
    } else if (starts_word && quoted[i] == 'N' && word_edge(i + 1)) {
      stand_in(false);
      i += 1;
    } else {
      pieces.back().text += quoted[i++];
    }
  }
  return pieces_fit(pieces, 0, detail, 0);
}

// Sentences marked "(needs ...)" are left out.
std::vector<std::string> named_members(const std::string& text) { return answer_names(text, false); }

std::vector<WrongStateTarget> wrong_state_targets(const std::string& pattern, const std::string& target) {
  // The query is set aside so that a placeholder's value cannot run into it, and is put back
  // behind each changed path.
  const std::size_t query_at = target.find('?');
  const std::string path = target.substr(0, query_at);
  const std::string query = query_at == std::string::npos ? std::string() : target.substr(query_at);
  std::vector<WrongStateTarget> out;
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size() && t < path.size()) {
    if (pattern[p] != '{') {
      // A target that does not follow the pattern gives no result at all, including entries
      // gathered before the mismatch.
      if (pattern[p] != path[t]) return {};
      ++p;
      ++t;
      continue;
    }
    const std::size_t close = pattern.find('}', p);
    if (close == std::string::npos) return {};
    // A ":path" placeholder takes the rest of the path, slashes included, and gets an unknown
    // value but no malformed one. An ordinary one ends at the next slash.
    const bool rest = pattern.substr(p, close - p).ends_with(":path");
    const std::size_t end = rest ? path.size() : std::min(path.find('/', t), path.size());
    const std::string before = path.substr(0, t);
    const std::string after = path.substr(end) + query;
    // One placeholder is changed at a time and the others keep their real values.
    // "/api/jobs/{id}/log" with "/api/jobs/a1/log" gives "/api/jobs/a2/log" as unknown and
    // "/api/jobs/not-an-id/log" as malformed.
    out.push_back({WrongState::Unknown, before + unknown_value(path.substr(t, end - t)) + after});
    if (!rest) out.push_back({WrongState::Malformed, before + MALFORMED_VALUE + after});
    p = close + 1;
    t = end;
  }
  return out;
}

// Works in the opposite direction to documented_answer_mismatch: there an answer must be covered
// by the text, here each claim of the text must have been seen in some observed answer. Claims
// marked "(needs ...)" are excused, since the mark says the answer depends on something else being
// there.
std::vector<std::string> unshown_claims(const std::map<std::string, RouteText>& texts,
                                        const std::vector<Observed>& observed) {
  // A member by its path from an answer's top (a list's entries share it).
  const auto held = [&observed](const std::string& route, const std::vector<std::string>& path) {
    return std::any_of(observed.begin(), observed.end(), [&](const Observed& seen) {
      return seen.route == route && seen.status < 300 && holds_path(seen.answer, path);
    });
  };
  const auto given = [&observed](const std::string& route, const ListedRefusal& listed, const std::string* detail,
                                 bool repeated) {
    return std::any_of(observed.begin(), observed.end(), [&](const Observed& seen) {
      // A null `detail` accepts any detail with the right status, and `repeated` narrows the
      // search to requests that were sent a second time.
      return seen.route == route && seen.status == listed.status && (!repeated || seen.kind == WrongState::Repeated) &&
             (detail == nullptr || detail_fits(*detail, seen.detail));
    });
  };
  std::vector<std::string> problems;
  for (const auto& entry : texts) {
    const std::string& route = entry.first;
    const RouteText& text = entry.second;
    const std::vector<std::string> names = answer_names(text.answer, false);
    const std::vector<std::string> marked = answer_names(text.answer, true);
    // A member that is both listed and named in the answer's prose is reported once.
    std::set<std::string> reported;
    for (const std::string& member : text.members) {
      // The mark of an optional member is stripped, so it too must have appeared in at least one
      // successful answer.
      const std::string name = listed_member(member).name;
      if (member == LIST_ANSWER || std::find(marked.begin(), marked.end(), name) != marked.end()) continue;
      if (!held(route, {name}) && reported.insert(name).second) {
        problems.push_back(route + ": it lists the member `" + name + "`, which no answer the test got holds");
      }
    }
    for (const std::string& name : names) {
      // Names from the prose are looked up by their full path, so `result.file` is not satisfied
      // by a `file` at the top level.
      if (!held(route, name_parts(name)) && reported.insert(name).second) {
        problems.push_back(route + ": its answer names `" + name + "`, which no answer the test got holds");
      }
    }
    for (const ListedRefusal& listed : listed_refusals(text.refusals)) {
      if (!listed.needs.empty()) continue;
      if (listed.details.empty() && !given(route, listed, nullptr, false)) {
        problems.push_back(route + ": no request the test sends is refused " + std::to_string(listed.status) +
                           " as its refusals list (" + listed.clause + ")");
      }
      // Each quoted detail needs a refusal of its own; one observed detail does not vouch for the
      // others in the same clause.
      for (const std::string& detail : listed.details) {
        if (!given(route, listed, &detail, false)) {
          problems.push_back(route + ": no request the test sends is refused " + std::to_string(listed.status) +
                             " \"" + detail + "\" as its refusals list");
        }
      }
      if (listed.repeated && !given(route, listed, nullptr, true)) {
        problems.push_back(route + ": no request sent again is refused " + std::to_string(listed.status) +
                           " as its refusals list for a decided, cancelled or deleted item (" + listed.clause + ")");
      }
    }
  }
  return problems;
}

RefusalStatuses refusal_statuses(const std::string& refusals) {
  RefusalStatuses out;
  if (refusals.empty()) return out;
  for (const std::string& clause : clauses(refusals)) {
    // Statuses are kept once, in the order they first appear. Clauses that begin with "close " are
    // allowed to have no status; any other clause without one goes to `unstated`, which
    // write_reference turns into a problem.
    if (const int status = clause_status(clause); status != 0) {
      if (std::find(out.statuses.begin(), out.statuses.end(), status) == out.statuses.end()) {
        out.statuses.push_back(status);
      }
    } else if (!clause.starts_with("close ")) {
      out.unstated.push_back(clause);
    }
  }
  return out;
}

// An empty result means the answer agrees with the text. A status of 300 or more is held against
// the refusals, a lower one against the listed members.
std::string documented_answer_mismatch(const RouteText& text, int status, const Json& answer) {
  if (status >= 300) {
    const std::string detail = refusal_detail(answer);
    bool named = false;
    for (const ListedRefusal& listed : listed_refusals(text.refusals)) {
      if (listed.status != status) continue;
      // Several clauses may share a status, so the loop goes on until one accepts the detail.
      // `named` separates the two messages at the end: the status is not listed at all, or it is
      // listed with other details.
      named = true;
      if (listed.any_detail) return {};
      for (const std::string& quoted : listed.details) {
        if (detail_fits(quoted, detail)) return {};
      }
    }
    if (!named) {
      return "refused with " + std::to_string(status) + ", which its refusals (\"" + text.refusals + "\") do not name";
    }
    return "refused " + std::to_string(status) + " " + write_json(answer).substr(0, 200) +
           ", a detail its refusals (\"" + text.refusals + "\") do not quote";
  }
  if (lists_a_json_list(text)) {
    return answer.is_array() ? std::string() : "answered " + write_json(answer).substr(0, 80) + " where its text says a list";
  }
  std::set<std::string> got;
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) got.insert(it.key());
  }
  std::vector<std::string> missing;
  std::set<std::string> listed;
  for (const std::string& member : text.members) {
    // An optional member counts as listed but not as missing, so both its presence and its absence
    // are accepted.
    const auto [name, optional] = listed_member(member);
    listed.insert(name);
    if (!optional && got.count(name) == 0) missing.push_back(name);
  }
  std::vector<std::string> unlisted;
  for (const std::string& name : got) {
    if (listed.count(name) == 0) unlisted.push_back(name);
  }
  // This has to come before the next test: an empty object on a route with no listed members has
  // nothing missing and nothing unlisted, and would otherwise pass as agreeing.
  if (text.members.empty()) return "answered the members " + joined({got.begin(), got.end()}, ", ") + " where its text lists none";
  if (missing.empty() && unlisted.empty()) return {};
  return "answered without " + (missing.empty() ? std::string("none") : joined(missing, ", ")) +
         " of its listed members and with " + (unlisted.empty() ? std::string("none") : joined(unlisted, ", ")) +
         " it does not list";
}

Access route_access(const http::RouteInfo& route) {
  const std::string& path = route.pattern;
  // The order decides. A websocket is classed by its kind whatever its path, and the agent tools
  // prefix is tested before the general API prefix so that a path under both is given as needing
  // the capability.
  if (route.websocket) return Access::TokenInMessage;
  if (path.starts_with(http::AGENT_TOOLS_PREFIX)) return Access::Capability;
  if (path.starts_with(http::API_PREFIX) && !http::is_token_free(path)) return Access::Token;
  return Access::Open;
}

// A route with two methods reads "GET POST /api/x". The text is used in the headings, and
// check_reference searches for it, so a change here makes committed documents fail the check until
// they are rewritten.
std::string route_key(const http::RouteInfo& route) {
  if (route.websocket) return "WS " + route.pattern;
  std::string key;
  for (const std::string& method : route.methods) key += method + " ";
  return key + route.pattern;
}

std::string model_tables(const http::RouteModel& model) { return models_tables({model}); }

bool target_matches(const std::string& pattern, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  std::size_t p = 0;
  std::size_t t = 0;
  // Equality is allowed so that a last ":path" placeholder can match an empty rest: "/{file:path}"
  // matches "/". The other branches handle the end themselves, a literal by its size test and an
  // ordinary placeholder by refusing an empty segment.
  while (p < pattern.size() && t <= path.size()) {
    if (pattern[p] != '{') {
      if (t == path.size() || pattern[p] != path[t]) return false;
      ++p;
      ++t;
      continue;
    }
    const std::size_t close = pattern.find('}', p);
    if (close == std::string::npos) return false;
    const bool rest = pattern.substr(p, close - p).ends_with(":path");
    p = close + 1;
    // Whatever a pattern holds behind a ":path" placeholder is not compared.
    if (rest) return true;
    const std::size_t end = std::min(path.find('/', t), path.size());
    if (end == t) return false;
    t = end;
  }
  // Both sides must be used up, so the pattern "/api/jobs" does not match the target
  // "/api/jobs/a1".
  return p == pattern.size() && t == path.size();
}

Reference write_reference(const std::vector<http::RouteInfo>& routes,
                          const std::map<std::string, http::RouteModel>& models,
                          const std::map<std::string, RouteText>& texts, const std::vector<Example>& examples,
                          const std::map<std::string, std::vector<http::RouteModel>>& body_models,
                          const std::vector<Example>& probes) {
  Reference out;
  std::set<std::string> names;
  for (const http::RouteInfo& route : routes) {
    // Names are the key that joins all the tables, so a name used twice would give two routes the
    // same text and models. The loops after this one look the other way and catch entries left
    // behind by a renamed or removed route.
    if (!names.insert(route.name).second) out.problems.push_back("route name used twice: " + route.name);
    if (texts.count(route.name) == 0) {
      out.problems.push_back("no description for " + route_key(route) + " (" + route.name + ")");
    }
  }
  for (const auto& [name, text] : texts) {
    if (names.count(name) == 0) out.problems.push_back("description of no registered route: " + name);
  }
  for (const auto& [name, model] : models) {
    if (names.count(name) == 0) out.problems.push_back("request model of no registered route: " + name);
  }
  for (const auto& [name, extra] : body_models) {
    if (names.count(name) == 0) out.problems.push_back("body model of no registered route: " + name);
  }
  // MEMBER_TOKEN_VALUE counts as known from the start, so examples may use it without an earlier
  // step. The examples have to be checked before the probes, because both calls add to this one
  // set.
  std::set<std::string> taken = {MEMBER_TOKEN_VALUE};
  check_examples(routes, examples, texts, "example", taken, out.problems);
  check_examples(routes, probes, texts, "probe", taken, out.problems);
  for (const auto& [name, text] : texts) {
    for (const std::string& clause : refusal_statuses(text.refusals).unstated) {
      out.problems.push_back("a refusal of " + name + " without its status: " + clause);
    }
  }
  // A body the server carries out holds only members its route's section
  // names, so that a reader can write it from the text alone.
  const auto tabled_models = [&](const std::string& route) {
    std::vector<http::RouteModel> tabled;
    // The route's own model comes first and the extra body models after it; the printed tables
    // keep that order.
    if (const auto model = models.find(route); model != models.end()) tabled.push_back(model->second);
    if (const auto extra = body_models.find(route); extra != body_models.end()) {
      tabled.insert(tabled.end(), extra->second.begin(), extra->second.end());
    }
    return tabled;
  };
  for (const auto& [table, label] : {std::pair{&examples, "example"}, std::pair{&probes, "probe"}}) {
    for (std::size_t i = 0; i < table->size(); ++i) {
      const Example& example = (*table)[i];
      const auto text = texts.find(example.route);
      // A refused request may carry undocumented members on purpose, so its body is not checked
      // here.
      if (example.status >= 300 || example.body.empty() || text == texts.end()) continue;
      std::set<std::string> sent;
      try {
        collect_keys(parse_json(example.body), sent);
      } catch (const std::exception&) {
        continue;  // named above
      }
      std::set<std::string> named;
      // The model tables are searched as well as the prose: their field names stand in backquotes,
      // so answer_names finds them there. Marked and unmarked sentences both count, since either
      // way the reader is told the name.
      for (const std::string& piece : {text->second.summary, text->second.query, text->second.body, text->second.answer,
                                       models_tables(tabled_models(example.route))}) {
        for (const bool marked : {false, true}) {
          for (const std::string& name : answer_names(piece, marked)) {
            // Names are split because `sent` holds bare keys. For the body {"range": {"from": 1}}
            // both `range` and `from` have to be named, but not necessarily as `range.from`.
            for (const std::string& part : name_parts(name)) named.insert(part);
          }
        }
      }
      for (const std::string& key : sent) {
        if (named.count(key) == 0) {
          out.problems.push_back(std::string(label) + " " + std::to_string(i + 1) + " (" + example.method + " " +
                                 example.target + "): its body's `" + key + "` is named nowhere in its route's text");
        }
      }
    }
  }
  // Repeated titles are folded into the place of the first, which gives the section order for the
  // contents, the sections and the step check below.
  std::vector<std::string> titles;
  for (const Section& section : sections()) {
    if (std::find(titles.begin(), titles.end(), section.title) == titles.end()) titles.push_back(section.title);
  }
  // Each example's step number and its section; a route's steps. The file
  // writes the steps by section, so the table must already be in that order
  // for the numbers, the file and the test's run to agree.
  std::map<std::string, std::vector<std::size_t>> steps_of_route;
  std::map<std::string, std::vector<std::size_t>> steps_of_section;
  std::size_t reached = 0;
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const http::RouteInfo& info) { return info.name == examples[i].route; });
    // An unknown route was already reported by check_examples.
    if (route == routes.end()) continue;
    // An example may name another section to be shown in; otherwise it goes where its route
    // belongs.
    const std::string title = examples[i].shown_in.empty() ? section_of(*route) : examples[i].shown_in;
    const auto at = std::find(titles.begin(), titles.end(), title);
    const std::string where = "example " + std::to_string(i + 1) + " (" + examples[i].method + " " + examples[i].target + ")";
    if (at == titles.end()) {
      out.problems.push_back(where + ": shown in no section " + title);
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(at - titles.begin());
    // `reached` is the furthest section so far. If step 3 is shown in Alerts and step 4 in System,
    // step 4 is reported, because the document would print it above step 3. The step is still
    // recorded and keeps its number.
    if (index < reached) {
      out.problems.push_back(where + ": shown in " + title + ", above the steps of " + titles[reached] +
                             " it follows; the table runs in the file's order");
    }
    reached = std::max(reached, index);
    steps_of_route[route->name].push_back(i + 1);
    steps_of_section[title].push_back(i + 1);
  }

  std::ostringstream doc;
  doc << DOCUMENT_HEAD;
  // The contents, by section in the order the table first reaches each.
  std::map<std::string, std::vector<const http::RouteInfo*>> by_section;
  // The pointers refer to the caller's `routes`, which has to stay unchanged until the document is
  // finished. Within a section the routes keep the table's order.
  for (const http::RouteInfo& route : routes) by_section[section_of(route)].push_back(&route);
  doc << "## Routes\n\n";
  doc << "| Route | Access |\n|---|---|\n";
  for (const std::string& title : titles) {
    for (const http::RouteInfo* route : by_section[title]) {
      doc << "| " << code(route_key(*route)) << " | " << access_text(route_access(*route)) << " |\n";
    }
  }
  doc << "\n";
  for (const std::string& title : titles) {
    if (by_section[title].empty()) continue;
    doc << "## " << title << "\n\n";
    if (const auto steps = steps_of_section.find(title); steps != steps_of_section.end()) {
      doc << "### Worked example\n\n";
      // Steps are numbered from 1, the vector from 0.
      for (const std::size_t step : steps->second) doc << example_text(examples[step - 1], step);
    }
    for (const http::RouteInfo* route : by_section[title]) {
      const auto found = texts.find(route->name);
      // A route without a text still gets its heading, access and tables; the missing description
      // is already among the problems.
      const RouteText text = found != texts.end() ? found->second : RouteText{};
      doc << "### " << code(route_key(*route)) << "\n\n";
      if (!text.summary.empty()) doc << text.summary << "\n\n";
      doc << "- Access: " << access_text(route_access(*route)) << "\n";
      if (!text.query.empty()) doc << "- Query: " << text.query << "\n";
      const auto model = models.find(route->name);
      // The Body line has four cases, from whether the route has a model and whether its text has
      // a body. Extra body models do not count here, so a route that has nothing but those needs a
      // body text, or the line says "none" above its tables.
      if (model == models.end() && text.body.empty()) {
        doc << "- Body: none\n";
      } else if (model == models.end()) {
        doc << "- Body: " << text.body << "\n";
      } else if (!text.body.empty()) {
        doc << "- Body: a JSON object (tables below). " << text.body << "\n";
      } else {
        doc << "- Body: a JSON object (tables below).\n";
      }
      // A limit of 0 prints no line.
      if (route->body_limit > 0) doc << "- Body size: at most " << route->body_limit << " bytes, else 413.\n";
      if (!text.answer.empty()) doc << "- Answer: " << text.answer << "\n";
      if (lists_a_json_list(text)) {
        doc << "- Answer members: none; the answer is a JSON list.\n";
      } else if (!text.members.empty()) {
        std::vector<std::string> members;
        for (const std::string& member : text.members) {
          const auto [name, optional] = listed_member(member);
          members.push_back(code(name) + (optional ? " (not always)" : ""));
        }
        doc << "- Answer members, all of them: " << joined(members, ", ") << ".\n";
      }
      if (!text.refusals.empty()) doc << "- Refusals: " << text.refusals << "\n";
      if (const auto steps = steps_of_route.find(route->name); steps != steps_of_route.end()) {
        std::vector<std::string> numbers;
        for (const std::size_t step : steps->second) numbers.push_back(std::to_string(step));
        doc << "- Worked example: step" << (numbers.size() > 1 ? "s " : " ") << joined(numbers, ", ") << ".\n";
      }
      const std::vector<http::RouteModel> tabled = tabled_models(route->name);
      if (!tabled.empty()) doc << "\n" << models_tables(tabled);
      doc << "\n";
    }
  }
  doc << DOCUMENT_TAIL;
  out.text = doc.str();
  return out;
}

std::vector<std::string> check_reference(const std::string& committed, const Reference& generated,
                                         const std::vector<http::RouteInfo>& routes) {
  // Problems in the sources are carried over, so a check fails on them even when the committed
  // text equals the generated one.
  std::vector<std::string> problems = generated.problems;
  for (const http::RouteInfo& route : routes) {
    // Looks for the complete heading line, so a route merely mentioned in the contents or in prose
    // does not count. Missing routes are named one by one because the comparison below shows just
    // the first differing line. An empty committed text reports each route and then the
    // difference.
    if (committed.find("### " + code(route_key(route)) + "\n") == std::string::npos) {
      problems.push_back("route missing from the text: " + route_key(route));
    }
  }
  if (committed != generated.text) {
    const text::LineDifference difference = text::first_differing_line(committed, generated.text);
    std::string detail = "the text differs from what the tool writes, from line " + std::to_string(difference.line);
    if (difference.wanted) detail += "; expected: " + std::string(*difference.wanted);
    problems.push_back(detail);
  }
  return problems;
}

}  // namespace vexlo::api_reference

/*
 * Turns TOML text into JSON values in three steps: a scan that bounds the dots on each line, the
 * toml++ parse, and a recursive conversion with its own depth limit. Failure at any step yields
 * nothing. read_toml_value reuses the same path by wrapping its text in a document with one key.
 */
#include "agent/providers/toml_reader.h"

#include <cstddef>
#include <sstream>
#include <string>

// These must stand before the include, because the header reads them while it is being compiled.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 1
#include <toml++/toml.h>

namespace vexlo::agent {
namespace {

// The parser recurses once per key part and keeps no bound of its own on
// dotted keys, so a file of one long dotted key would exhaust the stack.
// Every key sits on one line, so the dots outside strings and comments on a
// line bound the depth a line adds; arrays and inline tables the parser
// bounds itself.
constexpr std::size_t LINE_DOT_LIMIT = 256;
// Bounds the recursion of to_json. The root is depth 0, so values down to depth 1024 are converted
// and one at 1025 refuses the document.
constexpr std::size_t DEPTH_LIMIT = 1024;

// Tracks only enough quoting to know which dots count and does not validate the text. Dots in
// numbers count too: "a.b = 1.5" uses two. The 257th dot on a line refuses the text.
bool nesting_admitted(std::string_view text) {
  enum class In { None, Basic, Literal, MultiBasic, MultiLiteral, Comment };
  In in = In::None;
  std::size_t dots = 0;
  const auto opens = [&](std::size_t at, std::string_view quote) { return text.substr(at, 3) == quote; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      dots = 0;
      // Comments and one-line strings end with the line, so an unclosed quote cannot hide the dots
      // of later lines. Multi-line strings carry on.
      if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::None;
      continue;
    }
    switch (in) {
      case In::Comment:
        break;
      case In::Basic:
        // The escaped character is skipped, so \" does not end the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in = In::None;
        }
        break;
      case In::Literal:
        if (c == '\'') in = In::None;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          ++i;
        } else if (opens(i, "\"\"\"")) {
          in = In::None;
          i += 2;
        }
        break;
      case In::MultiLiteral:
        if (opens(i, "'''")) {
          in = In::None;
          i += 2;
        }
        break;
      case In::None:
        if (c == '#') {
          in = In::Comment;
        } else if (c == '"' || c == '\'') {
          // Three quotes open a multi-line string. An empty "" opens a basic string that its
          // second quote closes at once.
          const bool multi = opens(i, c == '"' ? "\"\"\"" : "'''");
          in = c == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
          if (multi) i += 2;
        } else if (c == '.' && ++dots > LINE_DOT_LIMIT) {
          return false;
        }
        break;
    }
  }
  return true;
}

// visit passes the concrete node type, and only dates and times are streamed; another type would
// give an empty text.
std::string temporal_text(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>)
      out << value;
  });
  return out.str();
}

// False when the nesting passes DEPTH_LIMIT.
bool to_json(const toml::node& node, Json& out, std::size_t depth) {
  if (depth > DEPTH_LIMIT) return false;
  if (const auto* table = node.as_table()) {
    out = Json::object();
    // toml++ keeps a table's keys in ascending order.
    for (const auto& [key, child] : *table) {
      Json value;
      // On failure out may be partly filled; read_toml then discards it.
      if (!to_json(child, value, depth + 1)) return false;
      out[std::string(key.str())] = std::move(value);
    }
    return true;
  }
  if (const auto* array = node.as_array()) {
    out = Json::array();
    for (const auto& child : *array) {
      Json value;
      if (!to_json(child, value, depth + 1)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  if (const auto* text = node.as_string()) {
    out = text->get();
  } else if (const auto* whole = node.as_integer()) {
    out = whole->get();
  } else if (const auto* real = node.as_floating_point()) {
    out = real->get();
  } else if (const auto* flag = node.as_boolean()) {
    out = flag->get();
  } else {
    // The other TOML types are handled above, so what remains here is a date or a time.
    out = temporal_text(node);
  }
  return true;
}

}  // namespace

std::optional<Json> read_toml(std::string_view text) {
  // This must come before the parse, because a stack overflow is no exception and the catch below
  // could not stop it.
  if (!nesting_admitted(text)) return std::nullopt;
  try {
    const toml::table document = toml::parse(text);
    Json out;
    if (!to_json(document, out, 0)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_toml_value(std::string_view text) {
  const std::optional<Json> document = read_toml("v=" + std::string(text));
  // The text may hold more than a value: "1\nw=2" parses as two keys, and the size test refuses
  // it.
  if (!document || document->size() != 1 || !document->contains("v")) return std::nullopt;
  return (*document)["v"];
}

bool empty_config_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value == 0;
  // Negative zero equals 0.0 and so counts as empty; NaN does not.
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

}  // namespace vexlo::agent

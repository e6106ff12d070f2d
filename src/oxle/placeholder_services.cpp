#include "oxle/placeholder_services.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/numbers.h"
#include "common/text.h"
#include "oxle/assignment_parser.h"
#include "oxle/calls.h"
#include "oxle/errors.h"
#include "oxle/expr_parser.h"
#include "oxle/services.h"

namespace vexlo::oxle {
namespace {

// ---- draw lowering ----

constexpr std::array<std::string_view, 13> LOWERED_KEYS = {"a",  "b",  "at", "x1",   "x2",   "xs",       "y1",
                                                           "y2", "ys", "text", "when", "series", "object_id"};
constexpr std::array<std::string_view, 5> COLOUR_KEYS = {"color", "colour", "text_color", "border_color",
                                                         "background_color"};

bool contains(std::span<const std::string_view> set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

bool is_ascii_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_word(char c) { return is_ascii_alpha_(c) || (c >= '0' && c <= '9'); }

// Letters, digits, underscores and dots, not starting with a digit or a dot.
bool is_loose_dotted_name(std::string_view s) {
  if (s.empty() || !is_ascii_alpha_(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_word(c) || c == '.'; });
}

// heat followed by optional white space and "(", in any letter case.
bool starts_with_heat_call(std::string_view raw) {
  if (raw.size() < 4) return false;
  std::string head = text::to_lower(raw.substr(0, 4));
  if (head != "heat") return false;
  std::string_view rest = text::trim_left(raw.substr(4));
  return !rest.empty() && rest.front() == '(';
}

bool calls_ref_builtin(const ExprPtr& root) {
  std::vector<const ExprNode*> stack{root.get()};
  while (!stack.empty()) {
    const ExprNode* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    switch (node->kind()) {
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::Null:
      case ExprKind::String:
      case ExprKind::Ident:
        break;
      case ExprKind::Unary:
        stack.push_back(node->as<ExprUnary>().operand.get());
        break;
      case ExprKind::Binary:
        stack.push_back(node->as<ExprBinary>().left.get());
        stack.push_back(node->as<ExprBinary>().right.get());
        break;
      case ExprKind::Call: {
        const auto& call = node->as<ExprCall>();
        if (call.name.starts_with("ref_")) return true;
        for (const auto& arg : call.args) stack.push_back(arg.expr.get());
        break;
      }
    }
  }
  return false;
}

bool is_unicode_word_at(std::string_view s, std::size_t pos, bool before) {
  // The neighbouring code point, read without decoding the whole text.
  if (before) {
    if (pos == 0) return false;
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view piece = s.substr(start, pos - start);
    if (!text::is_valid_utf8(piece)) return false;
    std::u32string cp = text::decode(piece);
    return !cp.empty() && text::is_word_char(cp.front());
  }
  if (pos >= s.size()) return false;
  std::size_t len = 1;
  auto lead = static_cast<unsigned char>(s[pos]);
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  std::string_view piece = s.substr(pos, len);
  if (!text::is_valid_utf8(piece)) return false;
  std::u32string cp = text::decode(piece);
  return !cp.empty() && text::is_word_char(cp.front());
}

bool occurs_as_word(std::string_view haystack, std::string_view word) {
  for (std::size_t at = haystack.find(word); at != std::string_view::npos; at = haystack.find(word, at + 1)) {
    if (!is_unicode_word_at(haystack, at, true) && !is_unicode_word_at(haystack, at + word.size(), false)) {
      return true;
    }
  }
  return false;
}

LoweredDraw placeholder_lower_draw(std::string_view statement, std::string_view source, std::int64_t line,
                                   std::int64_t draw_index) {
  CallStatement call = _parse_call_expression(statement, "Draw");
  LoweredDraw out;
  std::vector<std::string> generated;
  std::vector<std::string> pieces;
  for (const StatementArg& arg : call.args) {
    std::string value = arg.raw;
    if (arg.key) {
      std::string key = text::to_lower(*arg.key);
      bool colour = contains(COLOUR_KEYS, key);
      bool lower = contains(LOWERED_KEYS, key) || colour;
      if (lower && (key == "text" || colour) && arg.quoted) lower = false;
      if (lower && colour && starts_with_heat_call(arg.raw)) lower = false;
      std::string_view stripped = text::trim(arg.raw);
      if (lower && is_loose_dotted_name(stripped) && stripped != "null" && stripped != "true" && stripped != "false") {
        lower = false;
      }
      if (lower) {
        ExprPtr expr = _parse_expr(arg.raw, line);
        if (calls_ref_builtin(expr)) {
          throw OxleError(
              "Draw expressions cannot allocate or mutate reference cells; declare an explicit calculation before "
              "draw.",
              {.line = line, .col = 1});
        }
        std::string name = "__oxle_draw_" + std::to_string(draw_index) + "_" + key;
        while (occurs_as_word(source, name) || std::find(generated.begin(), generated.end(), name) != generated.end()) {
          name += "_";
        }
        generated.push_back(name);
        out.assignments.push_back(OxleAssignment{.names = {name}, .expr = std::move(expr)});
        value = name;
      }
      pieces.push_back(*arg.key + "=" + value);
    } else {
      pieces.push_back(value);
    }
  }
  std::string text = call.name + "(";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) text += ",";
    text += pieces[i];
  }
  text += ")";
  out.statement = std::move(text);
  return out;
}

// ---- drawing objects ----

constexpr std::array<std::string_view, 27> OBJECT_KEYS = {
    "id",      "x1",      "x2",       "xs",        "y1",          "y2",     "ys",     "kind",    "pane",
    "type",    "when",    "color",    "layer",     "scale",       "style",  "title",  "width",   "action",
    "closed",  "legend",  "opacity",  "visible",   "settings",    "object_id", "border_color", "border_width",
    "background_color"};

constexpr std::string_view OBJECT_LABEL = "Oxle drawing object";

[[noreturn]] void object_error(std::string_view what) { throw OxleError(std::string(OBJECT_LABEL) + " " + std::string(what)); }

std::string series_arg(const StatementArg& arg, std::string_view key) {
  return _ensure_series_name(arg.quoted ? arg.text : arg.raw, key);
}

Json placeholder_parse_object(std::string_view draw_type, const ArgMap& arg_map) {
  _check_keys(arg_map, std::span<const std::string_view>(OBJECT_KEYS), OBJECT_LABEL);
  const bool polyline = draw_type == "polyline";

  std::string action = "upsert";
  if (const StatementArg* a = arg_map.find("action")) {
    action = text::to_lower(text::trim(a->text));
    if (action != "create" && action != "update" && action != "upsert" && action != "delete") {
      object_error("action must be create, update, upsert or delete.");
    }
  }

  const StatementArg* id = arg_map.find("id");
  const StatementArg* id_series = arg_map.find("object_id");
  if ((id == nullptr) == (id_series == nullptr)) object_error("requires exactly one of id or object_id.");
  Json object_id = nullptr;
  Json object_id_series = nullptr;
  if (id != nullptr) {
    std::size_t len = text::length(id->text);
    if (!id->quoted || len < 1 || len > 80) object_error("id must be a quoted text of 1 to 80 characters.");
    object_id = id->text;
  } else {
    object_id_series = series_arg(*id_series, "object_id");
  }

  const StatementArg* when = arg_map.find("when");
  if (when == nullptr) object_error("requires when.");
  std::string when_series = series_arg(*when, "when");

  Json out = Json::object();
  out["type"] = "object";
  out["objectKind"] = std::string(draw_type);
  out["action"] = action;
  out["objectId"] = object_id;
  out["objectIdSeries"] = object_id_series;
  out["when"] = when_series;

  const std::array<std::string_view, 4> pair_keys = {"x1", "y1", "x2", "y2"};
  const std::array<std::string_view, 2> list_keys = {"xs", "ys"};
  std::span<const std::string_view> coords = polyline ? std::span<const std::string_view>(list_keys)
                                                      : std::span<const std::string_view>(pair_keys);
  std::span<const std::string_view> other = polyline ? std::span<const std::string_view>(pair_keys)
                                                     : std::span<const std::string_view>(list_keys);
  for (std::string_view key : other) {
    if (arg_map.contains(key)) object_error(std::string(draw_type) + " does not take " + std::string(key) + ".");
  }
  for (std::string_view key : coords) {
    const StatementArg* c = arg_map.find(key);
    if (action == "delete") {
      if (c != nullptr) object_error("delete takes no coordinates.");
      continue;
    }
    if (c == nullptr) object_error(std::string(draw_type) + " requires " + std::string(key) + ".");
    out[std::string(key)] = series_arg(*c, key);
  }

  Json closed = nullptr;
  if (const StatementArg* c = arg_map.find("closed")) {
    if (!polyline) object_error("closed applies to polylines only.");
    if (!c->value.is_bool()) object_error("closed must be true or false.");
    closed = c->value.as_bool();
  }
  out["closed"] = closed;

  if (const StatementArg* w = arg_map.find("width")) {
    std::optional<double> width;
    if (w->value.is_double()) width = w->value.as_double();
    if (!width || !(*width > 0.0 && *width <= 12.0)) object_error("width must be greater than 0 and at most 12.");
    out["width"] = *width;
  }
  return out;
}

}  // namespace

void install_placeholder_services() {
  install_resolve_program(
      [](std::string_view source, const Value*, const OxleParser& parser) { return parser(source); });
  install_validate_program([](const OxleProgram&, std::string_view) {});
  install_lower_draw(placeholder_lower_draw);
  install_note_source_line([](std::int64_t) {});
  install_parse_object(placeholder_parse_object);
}

}  // namespace vexlo::oxle

/*
 * Turns the text of one script into an OxleProgram, one line at a time. Each non-blank line is
 * offered to the open block, then to the script header, then to the calc header, and what is left
 * goes to dispatch_statement. The handlers share one ParseState: a header line opens a block there
 * with its indent, deeper lines fill it, and the first line that is not deeper files it. Errors
 * without a position get the current line and a column in the loop, and assemble_program finishes
 * the work after the last line.
 */
#include "oxle/syntax/program_parser.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"
#include "oxle/syntax/assignment_parser.h"
#include "oxle/core/errors.h"
#include "oxle/core/lexical.h"
#include "oxle/syntax/expr_hooks.h"
#include "oxle/syntax/expr_parser.h"
#include "oxle/syntax/header_parser.h"
#include "oxle/syntax/order_amounts.h"
#include "oxle/syntax/panel_parser.h"
#include "oxle/syntax/param_parser.h"
#include "oxle/syntax/parse_options.h"
#include "oxle/syntax/program_assembly.h"
#include "oxle/syntax/statement_dispatch.h"
#include "oxle/syntax/statements.h"
#include "oxle/syntax/tokenizer.h"
#include "oxle/core/unicode_regex.h"


namespace vexlo::oxle {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (valid text).
std::size_t sequence_length(unsigned char lead) noexcept {
  // 0xC2 passes the three tests and gives 2, while 0xE2 gives 3. A continuation byte such as 0x80
  // would also give 2, so the caller must stand at the start of a sequence.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

char32_t code_point_at(std::string_view s, std::size_t at, std::size_t len) noexcept {
  // The step through unsigned char matters where char is signed: a byte from 0x80 up would
  // otherwise be sign-extended and set high bits in the result.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // For the bytes E2 80 83 this is 0x2000 | 0 | 3, which is U+2003, the em space.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Leading white-space characters; a tab counts one like any other.
std::int64_t leading_white_space(std::string_view s) {
  std::int64_t count = 0;
  std::size_t at = 0;
  while (at < s.size()) {
    // The minimum keeps the step inside the text, and on valid UTF-8 it changes nothing.
    std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[at])), s.size() - at);
    if (!text::is_white_space(code_point_at(s, at, len))) break;
    at += len;
    ++count;
  }
  // The count is in characters, not bytes: a tab and a no-break space take three bytes and count
  // 2. Indents and error columns both use this unit.
  return count;
}

using lexical::is_ascii_name;

// The text from code point `k` on, stripped.
std::string_view cut_after(std::string_view s, std::size_t k) { return text::trim(s.substr(text::byte_offset(s, k))); }

// Truth of a value token's value, which is only ever a boolean, a double or text.
bool token_truthy(const Value& v) {
  // False, 0.0, empty text and null count as false; a number such as 0.5 counts as true.
  if (const bool* b = v.if_bool()) return *b;
  if (const double* d = v.if_double()) return *d != 0.0;
  if (const std::string* t = v.if_text()) return !t->empty();
  return !v.is_null();
}

// Keywords are matched on the lower-case copy, while the statement text is cut from view.trimmed,
// so names and quoted text keep their case.
struct Line {
  ScriptLine view;
  std::string lower;  // `trimmed` lower-cased
};

// ---- risk block ----

constexpr std::string_view RISK_EXPR_KEYS[] = {"max_open_positions", "max_open_positions_long",
                                               "max_open_positions_short", "daily_trade_limit", "reset_tz"};
// A key added to either list also needs a branch in finalize_risk_block, which passes over a key
// it does not know without an error.
constexpr std::string_view RISK_BUDGET_KEYS[] = {"max_open_notional", "max_open_risk", "daily_loss_limit"};

template <std::size_t N>
bool one_of(const std::string_view (&set)[N], std::string_view key) {
  return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

void risk_body(ParseState& state, const Line& l) {
  // The key pattern cannot contain "=", so the first one splits the line and the value may hold
  // more of them.
  static const UnicodeRegex setting(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+)$)", false);
  const ScriptLine& sl = l.view;
  auto m = setting.match(sl.trimmed);
  if (!m) throw OxleError("Unknown risk body statement: " + std::string(sl.trimmed));
  std::string key = text::to_lower(text::trim((*m)[1]));
  std::string_view raw = text::trim((*m)[2]);
  auto& values = state.in_risk_block->values;
  // The key is already in lower case, so two spellings that differ only in case count as a repeat.
  // finalize_risk_block thus meets each key once.
  if (std::any_of(values.begin(), values.end(), [&](const auto& e) { return e.first == key; })) {
    throw OxleError("Risk setting repeated: " + key);
  }
  if (one_of(RISK_EXPR_KEYS, key)) {
    values.emplace_back(key, _parse_expr(raw, sl.line_no));
  } else if (one_of(RISK_BUDGET_KEYS, key)) {
    values.emplace_back(key, _parse_budget_spec(raw, key, sl.line_no));
  } else if (key == "halt_on_breach") {
    ValueToken token = _parse_value_token(raw);
    // Quoted text is taken as it is, while an unquoted false value such as 0 becomes empty text
    // and is refused by the mode test below.
    Value picked = token.quoted ? Value(token.text) : (token_truthy(token.value) ? token.value : Value(""));
    std::string mode = text::to_lower(text::trim(value_text_form(picked)));
    if (mode != "day" && mode != "manual") throw OxleError("risk halt_on_breach must be day or manual.");
    values.emplace_back(key, mode);
  } else {
    throw OxleError("Unknown risk setting: " + key);
  }
}

// ---- panel block ----

void panel_body(ParseState& state, const Line& l) {
  const ScriptLine& sl = l.view;
  OpenPanelBlock& panel = *state.in_panel_block;
  // The keyword must be followed by a space, so a bare "title" ends in the unknown-statement
  // error. trade_log is tested without one because it may stand alone.
  if (l.lower.starts_with("title ")) {
    // "title " is six characters, and cut_after counts characters rather than bytes because the
    // match was made on the lower-case copy.
    panel.title = _parse_panel_title(cut_after(sl.trimmed, 6));
  } else if (l.lower.starts_with("metric ")) {
    panel.metrics.push_back(_parse_panel_metric_line(sl.trimmed, sl.line_no));
  } else if (l.lower.starts_with("status ")) {
    panel.statuses.push_back(_parse_panel_status_line(sl.trimmed, sl.line_no));
  } else if (l.lower.starts_with("trade_log")) {
    panel.trade_log_limit = _parse_panel_trade_log_line(sl.trimmed);
    // The flag keeps the request apart from the limit, which is optional. It is set after the
    // parse, so a refused line leaves it unset.
    panel.trade_log_requested = true;
  } else {
    throw OxleError("Unknown panel body statement: " + std::string(sl.trimmed));
  }
}

// ---- rule block ----

void rule_body(ParseState& state, const Line& l) {
  static const UnicodeRegex require(R"(^require\s+(.+)$)", true);
  const ScriptLine& sl = l.view;
  auto m = require.match(sl.trimmed);
  if (!m) throw OxleError("Unknown rule body statement: " + std::string(sl.trimmed));
  ExprPtr expr = _parse_expr((*m)[1], sl.line_no);
  OpenRuleBlock& rule = *state.in_rule_block;
  // The requirements fold into one left-nested "and" chain, one level per
  // require line; refuse it here, before any tree walker has to descend it.
  std::int64_t depth = _ast_depth(*expr);
  // The first requirement adds no "and" level. Depths 2, 4 and 3 give chains of 2, then 1 + max(2,
  // 4) = 5, then 1 + max(5, 3) = 6.
  std::int64_t chain = rule.requirements.empty() ? depth : 1 + std::max(rule.chain_depth, depth);
  if (chain > MAX_EXPR_DEPTH) {
    // With its own line and column the error is not passed to enrich, which would throw a plain
    // OxleError in its place.
    throw OxleLimitError("Expression is too deeply nested (limit " + std::to_string(MAX_EXPR_DEPTH) + " levels)",
                         {.line = sl.line_no, .col = leading_white_space(sl.raw) + 1});
  }
  // Stored after the test, so a refused line changes neither the depth nor the list.
  rule.chain_depth = chain;
  rule.requirements.push_back(std::move(expr));
}

// ---- calc block ----

void calc_body(ParseState& state, const Line& l) {
  const ScriptLine& sl = l.view;
  OpenCalcBlock& calc = *state.in_calc_block;
  // Tested before the "=" branch, or "return a == b" would be taken for an assignment.
  if (l.lower.starts_with("return ")) {
    std::string_view returned = cut_after(sl.trimmed, 7);
    std::vector<std::string> parts = _split_args(returned);
    if (parts.size() < 2) {
      calc.return_exprs = {_parse_expr(returned, sl.line_no)};
    } else {
      calc.return_exprs = parse_return_list(parts, sl.line_no);
    }
  } else if (l.lower.starts_with("let ") || l.lower.starts_with("calc ") || l.lower.starts_with("set ")) {
    // The keywords differ in length, so the cut is at the first space. "let x = 1" and "x = 1"
    // then reach the same parser with the same text.
    std::string_view statement = text::trim(sl.trimmed.substr(sl.trimmed.find(' ') + 1));
    calc.body.push_back(_parse_assignment_line(statement, "Calc body", sl.line_no));
  } else if (sl.trimmed.find('=') != std::string_view::npos) {
    calc.body.push_back(_parse_assignment_line(sl.trimmed, "Calc body", sl.line_no));
  } else {
    throw OxleError("Unknown calc body statement: " + std::string(sl.trimmed));
  }
}

// Offers the line to the open block; a block that does not take it is filed.
bool block_bodies(ParseState& state, const Line& l) {
  const std::int64_t indent = l.view.indent;
  if (state.in_risk_block) {
    // Only a strictly deeper line belongs to the body: with the header at indent 2, a line at 3 is
    // a body line and a line at 2 closes the block.
    if (indent > state.in_risk_block->indent) {
      risk_body(state, l);
      return true;
    }
    // The line that closes a block is not used up. It goes on to the blocks below and, when none
    // takes it, is handled as a statement of its own.
    state.finalize_risk_block();
  }
  if (state.in_panel_block) {
    if (indent > state.in_panel_block->indent) {
      panel_body(state, l);
      return true;
    }
    state.finalize_panel_block();
  }
  if (state.in_rule_block) {
    if (indent > state.in_rule_block->indent) {
      rule_body(state, l);
      return true;
    }
    state.finalize_rule_block();
  }
  if (state.in_calc_block) {
    if (indent > state.in_calc_block->indent) {
      calc_body(state, l);
      return true;
    }
    state.finalize_calc_block();
  }
  return false;
}

bool calc_header(ParseState& state, const Line& l) {
  static const UnicodeRegex header(R"(^calc\s+([A-Za-z_]\w*)\s*\(([^)]*)\)\s*:$)", true);
  const ScriptLine& sl = l.view;
  auto m = header.match(sl.trimmed);
  // A line that is not a calc header is no error here; it goes on to dispatch_statement.
  if (!m) return false;
  std::string name((*m)[1]);
  // Case-insensitive matching lets characters that fold to ASCII (the Kelvin
  // sign) through [A-Za-z]; such a name is no header.
  auto first = static_cast<unsigned char>(name.front());
  if (first >= 0x80) return false;
  if (state.function_names.count(name) != 0) throw OxleError("Duplicate calc function: " + name);
  std::vector<std::string> params;
  std::string_view list = (*m)[2];
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string_view piece = text::trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    // Empty pieces are dropped, so "()" gives no parameters and "(a, , b)" gives a and b.
    if (!piece.empty()) params.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::unordered_set<std::string> seen;
  for (const std::string& p : params) {
    if (!seen.insert(p).second) throw OxleError("Duplicate calc parameter.");
  }
  for (const std::string& p : params) {
    if (!is_ascii_name(p)) throw OxleError("Invalid calc param name: " + p);
  }
  // The block opens after every check has passed, so a refused header leaves none open. The indent
  // stored is that of the header, which block_bodies compares with later lines.
  state.in_calc_block = OpenCalcBlock{std::move(name), std::move(params), {}, {}, sl.indent};
  return true;
}

// ---- script header ----

bool header_statement(ParseState& state, const Line& l) {
  std::optional<Json> header = _parse_header_line(l.view.trimmed);
  if (!header) return false;
  const Json& h = *header;
  auto non_empty_text = [&](const char* key) -> const std::string* {
    // at() throws when the key is absent, so _parse_header_line has to deliver every key read
    // here. A value of another type, or an empty one, leaves the default in the state.
    const Json& v = h.at(key);
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return nullptr;
    return &v.get_ref<const std::string&>();
  };
  if (const std::string* v = non_empty_text("name")) state.name = *v;
  if (const std::string* v = non_empty_text("version")) state.version = *v;
  if (const std::string* v = non_empty_text("kind")) state.kind = *v;
  if (const Json& overlay = h.at("overlay"); overlay.is_boolean()) state.overlay = overlay.get<bool>();
  if (const Json& settings = h.at("settings"); settings.is_object()) {
    for (const auto& [key, value] : settings.items()) state.settings.set(key, value_from_json(value));
  }
  // This needs the version read above. Any version but "2" expects legacy-1, and an explicit
  // semantics setting passes only when it equals the expected one.
  const std::string expected = state.version == "2" ? "causal-1" : "legacy-1";
  if (const Value* semantics = state.settings.find("semantics"); semantics != nullptr && *semantics != Value(expected)) {
    throw OxleError("Script version " + state.version + " requires " + expected +
                    "; remove semantics and use version = 2 for causal behavior.");
  }
  state.settings.set("semantics", Value(expected));
  return true;
}

// ---- the line loop ----

void handle_line(ParseState& state, const Line& l) {
  static const UnicodeRegex version_assignment(R"(^(version|ver)\s*=)", true);
  const ScriptLine& sl = l.view;
  // Tested before the open blocks see the line, so such an assignment is refused inside a calc
  // body as well.
  if (version_assignment.match(sl.trimmed)) {
    throw OxleError(
        "Put version = 2 (or version = 1) inside the first script(...) header, not a standalone assignment.");
  }
  if (l.lower.starts_with("script")) {
    // The indent comes from sl.line, because trimmed has already lost it.
    bool indented = !sl.line.empty() && leading_white_space(sl.line) > 0;
    if (indented || state.declaration_seen) {
      throw OxleError("The script(...) header must be the first non-comment declaration and may appear only once.");
    }
  }
  // Open blocks come first so that a calc which ends at this line is filed before calc_header
  // looks for duplicate names.
  if (block_bodies(state, l)) return;
  if (header_statement(state, l)) return;
  if (calc_header(state, l)) return;
  dispatch_statement(state, sl);
}

// Gives a line error that has no line this line and a column.
[[noreturn]] void enrich(const OxleError& error, const ScriptLine& sl) {
  static const UnicodeRegex unexpected(R"(unexpected argument: ([A-Za-z_][A-Za-z0-9_]*))", false);
  const std::string& message = error.message();
  std::int64_t col = 1 + leading_white_space(sl.raw);
  if (auto m = unexpected.search(message)) {
    std::string raw_lower = text::to_lower(sl.raw);
    std::string name_lower = text::to_lower((*m)[1]);
    // Both sides are in lower case, so the first occurrence is found whatever its case. In
    // "plot(x, foo=1)" the name foo is at offset 8, which gives column 9; a name not found gives
    // 0, raised to 1 below.
    std::size_t at = raw_lower.find(name_lower);
    col = at == std::string::npos ? 0 : 1 + static_cast<std::int64_t>(text::length(std::string_view(raw_lower).substr(0, at)));
  }
  if (col < 1) col = 1;
  // The caught error is attached as the nested one, which works because enrich is called from
  // inside the catch block.
  std::throw_with_nested(OxleError(message, {.line = sl.line_no, .col = col}));
}

}  // namespace

OxleProgram _parse_oxle_impl(std::string_view source, const ProgramParseOptions& options) {
  // sequence_length and code_point_at rely on valid UTF-8, so this test has to precede the loop.
  if (!text::is_valid_utf8(source)) throw OxleError("Oxle source must be text");
  ParseState state;
  state.options = options;
  // The state holds a view, not a copy, so the caller's text must stay alive until the parse
  // returns.
  state.source = source;
  const ParseInspection& inspection =
      options.inspection != nullptr ? *options.inspection : default_parse_inspection();
  // A named local lasts through the loop and the assembly; a temporary would be gone at the end of
  // this statement.
  const ScopedParseInspection published(options.inspection);
  std::int64_t line_no = 0;
  for (std::string_view raw : text::split_lines(source)) {
    // Counted before the blank-line test, so reported numbers match the source.
    ++line_no;
    state.line_no = line_no;
    inspection.note_source_line(line_no);
    std::string_view stripped = _strip_line(raw);
    // A blank line neither closes a block nor counts as a declaration, so it may stand inside a
    // body or before the script header.
    if (stripped.empty()) continue;
    Line l;
    l.view.raw = raw;
    l.view.line = stripped;
    l.view.trimmed = text::trim(stripped);
    l.view.line_no = line_no;
    l.view.indent = leading_white_space(stripped);
    l.lower = text::to_lower(l.view.trimmed);
    l.view.lower = l.lower;
    try {
      handle_line(state, l);
    } catch (const OxleError& e) {
      // The bare throw keeps the type and position of an error that already has a line.
      if (e.line()) throw;
      enrich(e, l.view);
    }
    // Set after the line is handled, so a header on the first non-blank line still finds it false.
    state.declaration_seen = true;
  }
  // Outside the try block, so an error about the whole script is not given the number of the last
  // line.
  return assemble_program(state);
}

}  // namespace vexlo::oxle

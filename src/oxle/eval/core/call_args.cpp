/*
 * Turns the arguments of a builtin call into lists and texts, and rejects calls whose argument
 * shape does not fit. The two text readers share one evaluating path, which falls back to the
 * caller's default when the value is missing; the word-reading variant first tries to answer from
 * the syntax node alone. Tag normalisation works on values already evaluated, dropping false ones
 * before trimming. Nothing is kept between calls.
 */
#include "oxle/eval/core/call_args.h"

#include "common/text.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/syntax/param_parser.h"

namespace vexlo::oxle {

namespace {

// The truth test of a value: missing, false, zero and empty things are false.
bool is_falsy(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return !*value.if_bool();
    case ValueKind::Int:
      return *value.if_int() == 0;
    case ValueKind::Double:
      // Negative zero compares equal to 0.0 and so is false, while NaN compares unequal and counts
      // as true.
      return *value.if_double() == 0.0;
    case ValueKind::Text:
      return value.if_text()->empty();
    case ValueKind::List:
      return value.if_list()->empty();
    case ValueKind::Map:
      return value.if_map()->empty();
    case ValueKind::Array:
    case ValueKind::TypedArray:
      return value.array_items()->empty();
    case ValueKind::Object:
    case ValueKind::TypedObject:
      return value.object_fields()->empty();
    case ValueKind::Color:
    case ValueKind::Reference:
    case ValueKind::Link:
      return false;
  }
  return false;
}

// Takes the default by reference and moves it out when the value is missing, so a caller must
// return straight away and not read its default again.
std::optional<std::string> evaluated_text(const ExprPtr& node, std::int64_t idx, EvalContext& ctx,
                                          std::optional<std::string>& default_value) {
  const Value value = _eval_expr(node, idx, ctx);
  if (value.is_null()) return std::move(default_value);
  return value_text_form(value);
}

}  // namespace

std::vector<ExprPtr> _call_exprs(const ExprCall& node) {
  std::vector<ExprPtr> exprs;
  exprs.reserve(node.args.size());
  // A null expression keeps its place, so entry i still belongs to node.args[i].
  for (const ExprCallArg& arg : node.args) exprs.push_back(arg.expr);
  return exprs;
}

void _ensure_no_named_call_args(const ExprCall& node, std::string_view name) {
  for (const ExprCallArg& arg : node.args) {
    if (arg.key) throw OxleError(std::string(name) + " does not support named arguments");
  }
}

void _ensure_min_call_args(const ExprCall& node, std::size_t minimum, std::string_view message) {
  if (node.args.size() < minimum) throw OxleError(std::string(message));
}

std::optional<std::string> _arg_string(const ExprPtr& node, std::int64_t idx, EvalContext& ctx,
                                       std::optional<std::string> default_value) {
  if (!node) return default_value;
  return evaluated_text(node, idx, ctx, default_value);
}

std::optional<std::string> _arg_stringish(const ExprPtr& node, std::int64_t idx, EvalContext& ctx,
                                          std::optional<std::string> default_value) {
  if (!node) return default_value;
  if (const ExprString* literal = node->get_if<ExprString>()) return literal->value;
  if (const ExprIdent* ident = node->get_if<ExprIdent>()) {
    // The trimmed view points into the node's own name, hence the copy into a string on return.
    const std::string_view word = text::trim(ident->name);
    if (word.empty()) return default_value;
    return std::string(word);
  }
  return evaluated_text(node, idx, ctx, default_value);
}

std::optional<std::string> _normalize_tag_text(const Value& value) {
  // Text skips the truth test: the text "0" stays "0", whereas the integer 0 gives nothing.
  if (const std::string* text = value.if_text()) return _normalize_tag_text(std::string_view(*text));
  if (is_falsy(value)) return std::nullopt;
  // The viewed text lasts until the full expression ends, and the overload returns its own copy.
  return _normalize_tag_text(std::string_view(value_text_form(value)));
}

std::optional<std::string> _normalize_tag_text(std::string_view text) {
  // Empty text is false in the truth test, and trims to nothing.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vexlo::oxle

#pragma once
// The argument helpers of builtin calls: argument lists, the count and
// positional-only guards, and the readers that turn an argument into text.
// Matching arguments to parameter names is _bind_call_args (oxle/cache_keys.h),
// shared with the static checker so both report the same binding errors.
//
// Messages begin with the call label: the builtin's name as written unless the
// caller fixes one. Failures are OxleErrors with the message alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxle/builtins/call_binding.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"

namespace vexlo::oxle {

inline const ExprPtr& _call_arg_expr(const ExprCallArg& arg) noexcept { return arg.expr; }
// The argument expressions in written order, names dropped.
std::vector<ExprPtr> _call_exprs(const ExprCall& node);
// Positional and named arguments alike.
inline std::size_t _provided_call_arg_count(const ExprCall& node) noexcept { return node.args.size(); }

// `name` + " does not support named arguments" at the first argument that
// carries a key (an empty key included).
void _ensure_no_named_call_args(const ExprCall& node, std::string_view name);
// `message` verbatim when the call has fewer than `minimum` arguments (named
// ones count).
void _ensure_min_call_args(const ExprCall& node, std::size_t minimum, std::string_view message);

// The text form of the argument's value at bar `idx` (a text as it is, never
// trimmed; true "True"; 14.0 "14.0"); `default_value` when there is no argument
// or its value is missing.
std::optional<std::string> _arg_string(const ExprPtr& node, std::int64_t idx, EvalContext& ctx,
                                       std::optional<std::string> default_value = std::nullopt);
// As _arg_string, but a string literal gives its text and an identifier its
// trimmed name, both without evaluation (a blank name gives `default_value`): a
// bare word such as UTC or close is read as the word, not as a value.
std::optional<std::string> _arg_stringish(const ExprPtr& node, std::int64_t idx, EvalContext& ctx,
                                          std::optional<std::string> default_value = std::nullopt);

// A tag, side or target text trimmed; missing for a value that is false in the
// truth test (missing, false, zero, empty) and for one that trims to nothing.
std::optional<std::string> _normalize_tag_text(const Value& value);
// The same for a text value, without building the value.
std::optional<std::string> _normalize_tag_text(std::string_view text);

}  // namespace vexlo::oxle

#pragma once
// The label-text builtins of version-2 scripts: format_number, format_percent,
// format_time and text_concat. They never use host formatting or the host time
// zone, and a label is at most LABEL_TEXT_MAX_CHARS characters: a longer one is
// refused, never cut.
//
// evaluate_text() is the whole builtin on already-evaluated arguments; the
// evaluator's adapter binds the call (the builtin's name as the call name),
// evaluates each given argument at the bar in parameter order and hands the
// values over.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/builtin_rows.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {

class EvalBudget;

inline constexpr std::size_t LABEL_TEXT_MAX_CHARS = 256;
// Longest time-zone name format_time looks up, in characters.
inline constexpr std::size_t FORMAT_TIME_MAX_TZ_CHARS = 128;
inline constexpr int FORMAT_MAX_DECIMALS = 12;

// format_number, format_percent, format_time, text_concat, in this order.
std::span<const BuiltinRow> text_functions_table();
// The row of a lower-case builtin name, nullptr when it is not a text builtin.
const BuiltinRow* find_text_builtin(std::string_view name) noexcept;

// `value` in fixed-point notation with exactly `decimals` (0..12) fraction
// digits and no grouping, correctly rounded from the binary64 value (1.005
// gives "1.00" because 1.005 lies below the tie); a negative value that rounds
// to zero keeps its sign ("-0.00"). `value` must be finite.
std::string fixed_text(double value, int decimals);

// One text builtin call. `name` is the lower-case builtin name; `args` holds
// one entry per parameter of its row, in parameter order, nullopt where the
// call gave no argument (format_time's tz and pattern then take "UTC" and
// "datetime"; a tz given as null is refused). Charges one step, then one per
// character of the text it returns. Returns a text or null; refusals are
// OxleErrors with the builtins' messages. A name that is no text builtin, or
// more arguments than parameters, is a RuntimeFailure (a caller fault).
Value evaluate_text(BuiltinId id, std::span<const std::optional<Value>> args, EvalBudget& budget);
// The same by lower-case name, for callers that hold no id.
Value evaluate_text(std::string_view name, std::span<const std::optional<Value>> args, EvalBudget& budget);

}  // namespace vexlo::oxle

#pragma once
// Checks that guard a run at its edges rather than the script's text: the
// input values of one run, the chart candles of a causal-1 run, the warnings
// that accompany a parsed program, and the order values of a rule at the bar
// where it fires.
//
// Every failure is an OxleError without a source position: callers place it
// themselves or show the text alone. Nothing here changes its arguments.
//
// Numbers are Int or Double values; a Bool is never a number here (true is not
// 1), and only finite doubles count. Comparisons between Int and Double are
// exact, never through a lossy conversion.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/candle_columns.h"
#include "common/function_ref.h"
#include "oxle/core/nodes.h"
#include "oxle/syntax/program.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {

// Longest text input, in code points.
inline constexpr std::size_t MAX_INPUT_TEXT_CHARS = 256;

// The input values of one run: every declared input, in declaration order, its
// default replaced by the override of the same name. `overrides` must be a
// Map ("Oxle inputs must be an object."); a name the program does not declare
// is refused ("Unknown Oxle input: <name>", the first in code-point order).
// Each value is then checked against its declaration (type "float" when none):
// int/float finite numbers (int whole, 2.0 passes) within min/max, bool true or
// false, any other type text of at most 256 code points, and, when the
// declaration lists options, one of them. Options compare numbers by value (1
// equals 1.0) and everything else kind-exactly (true never equals 1).
ValueMap validate_inputs(const OxleProgram& program, const Value& overrides);

// Admits the chart candles of a causal-1 run, oldest first, each a Map with
// time, open, high, low, close and volume: at least two rows, finite numeric
// fields, a consistent OHLCV bar with a whole time, closed bars except the
// newest ("partial" truthy, "complete" false, or "final" false before the
// last), and a regular, strictly increasing clock.
void validate_causal_data(const ValueList& rows);
// The same check over candle columns, with the errors the rows read back from
// them (candle_rows) give: a missing entry is an absent key, a forming bar one
// with "final": false.
void validate_causal_data(const CandleColumns& candles);

// The warnings of a parsed program, zero to two: the script-header order
// settings that an explicit backtest configuration overrides, then the
// legacy-1 profile's known differences.
std::vector<std::string> program_warnings(const OxleProgram& program);

// Refuses an order whose fields did not evaluate to usable numbers at
// `bar_index`. The present fields are evaluated one at a time, in the order
// price, expiry, size, risk, max notional, min_rr, min/max stop pct, stop-loss,
// take-profit, and each is checked before the next is evaluated.
void validate_order_values(const OxleOrderRule& rule, const std::function<Value(const ExprPtr&)>& evaluate,
                           std::int64_t bar_index);
// The same refusals, in the same order, where each field's value is a number
// already: `number` gives the Double the field evaluates to, NaN where its
// value is no finite number (missing, not a number, or not finite). The
// evaluator asks it where it has the values at hand.
void validate_order_numbers(const OxleOrderRule& rule, FunctionRef<double(const ExprPtr&)> number,
                            std::int64_t bar_index);

}  // namespace vexlo::oxle

#pragma once
// The panel entries of a program evaluated at one bar: name, title, every
// metric and status value in declaration order, the trade-log limit and an
// empty trade log (the backtest fills it).
#include <cstdint>
#include <optional>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Values at `index`, metrics first; every value null without an index. A failing
// expression passes its error on and nothing is returned.
std::vector<ValueMap> panels_at(const OxleProgram& program, EvalContext& ctx, std::optional<std::int64_t> index);

}  // namespace vexlo::oxle

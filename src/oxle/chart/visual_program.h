#pragma once
// The chart-output slice of a program: what its draws, their colours and any
// extra chart expressions depend on, turned into an indicator that evaluates
// like any other. Strategy and order logic never runs to draw a chart.
#include <span>

#include "oxle/core/nodes.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// The slice: kind "indicator"; no order rules, panels, rule blocks, guards or
// risk block; the keeps, derives, signals, alerts, calc functions and streams
// the draw statements and `extra_exprs` reach, transitively; bar_ordered when
// the program was or has any keep; everything else unchanged. A program with a
// retained-reference profile is validated (its own errors) and keeps all but
// its order rules, risk, panels and rule blocks.
OxleProgram visual_program(const OxleProgram& program, std::span<const ExprPtr> extra_exprs = {});

}  // namespace vexlo::oxle

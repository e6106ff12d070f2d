#pragma once
// Resolving a manifest path ("execute/0/condition", "functions/f/returns/0",
// "derive/2/expr/args/1/expr") on a program: the way inspection tables built
// from one parse find the very records of the program that executes.
#include <string_view>

#include "oxle/core/nodes.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// The expression record at `path`, following record fields by name, list items
// by decimal index, calc functions by name, and "returns" for a function's
// return expressions. A path that does not fit, or that ends anywhere but at an
// expression, raises NotFoundError naming the step that failed.
ExprPtr runtime_expr(const OxleProgram& program, std::string_view path);

}  // namespace vexlo::oxle

#pragma once
// The recursive averages of several derive statements worked side by side.
// Each of ema, rma (wilder), rsi and atr is a chain in which every bar waits
// for the one before; run one statement after another, each chain leaves the
// processor mostly idle. Stepped together in one loop, independent chains
// overlap. Every column is worked exactly as its own kernel works it (the same
// state, the same operations in the same order), so its bits are the same.
#include <span>

#include "oxle/eval/core/eval_context.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Before the first of `statements` runs on the plain path: the longest run of
// them from the first that are single-name derives, each one call of ema, rma,
// wilder, rsi or atr with literal periods over whole columns read in place,
// and whose results would be worked afresh. When that run holds two or more
// such results, they are worked in one loop and cached under the keys their
// calls look up, with the cells and kernel work those calls would count; each
// call then finds its column. Nothing happens (each call works its own) where
// the limits would not hold them all, so any limit error is raised as before.
// Charges no steps. Returns the number of columns worked.
std::size_t prefill_stepped_series(std::span<const OxleAssignment> statements, EvalContext& ctx);

}  // namespace vexlo::oxle

#pragma once
// Short, memory-bound passes of one call worked side by side: the caller and
// a few parked helper threads take the parts of a pass in turn. A pass that
// reads and writes megabytes from one core is held to that core's share of
// the cache's bandwidth; parts on other cores each bring their own.
//
// The helpers are process-wide, started on first use and kept parked between
// passes. One pass has them at a time: a caller that finds them busy (another
// pass, or a part asking for a pass of its own) works all its parts itself,
// so a sweep running many evaluations at once never has more threads than
// its own plus the helpers. The caller always works parts too, so a pass ends
// even where no helper wakes (after a fork, say).
#include <cstddef>

#include "common/function_ref.h"

namespace vexlo {

// Helpers started by default: a few, since the passes are bound by memory.
constexpr std::size_t DEFAULT_SIDE_THREADS = 3;

// Works part(0) .. part(parts - 1), each once, on the caller and the helpers;
// returns when every part has returned. Every part runs even when one
// throws; the exception of the lowest-numbered failing part is rethrown.
void run_side_by_side(std::size_t parts, FunctionRef<void(std::size_t)> part);

// How many threads a pass started now may have at most, the caller included
// (1 when no helper is to be had).
std::size_t side_by_side_width() noexcept;

// How many parts to cut `units` of work into, each of at least `least`
// units: a few per thread, so the caller (which starts at once) and the
// helpers that wake first take the parts of those that wake late; 1 where
// there is no helper or too little work.
std::size_t side_by_side_parts(std::size_t units, std::size_t least) noexcept;

// Part k of `units` cut into `parts` even stretches in order: its first unit
// and the end.
struct PartRange {
  std::size_t first;
  std::size_t end;
};
constexpr PartRange side_by_side_range(std::size_t units, std::size_t parts, std::size_t k) noexcept {
  return {units * k / parts, units * (k + 1) / parts};
}

// A pass is to come shortly (a long loop is about to end): parked helpers
// look for it again, as they do after a pass, so it need not wait for them
// to wake. Costs a lock and a wake-up call; nothing when none is parked.
void expect_side_by_side() noexcept;

// Sets how many helpers there are (0: every pass is worked by its caller
// alone); waits for a pass in progress, then stops the helpers it had. For
// tests and settings; results never depend on it.
void set_side_threads(std::size_t helpers);

}  // namespace vexlo

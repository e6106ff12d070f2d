#pragma once
// The reference decision of an account-reference program at one bar: its keeps
// and derives as one reference-heap transaction before any order of the bar,
// the encoded state kept as the run's visible (and, when final, committed)
// reference state, audited unless warming up, and the program's panels
// evaluated again at the bar.
#include <cstdint>

#include "backtest/numeric.h"

namespace vexlo::backtest::oxle_driver {

template <RunNumber N>
class OxleRun;

// Stores the encoded state in run.reference_state (and reference_committed_state
// when `final`), emits "reference_commit" or "reference_preview" unless
// `warmup`, then replaces run.panels as a whole. A failing transaction leaves
// the states as they were; a failing panel expression leaves the panels.
template <RunNumber N>
void _reference_decision(OxleRun<N>& run, std::int64_t index, const N& ref_price, bool final = true,
                         bool warmup = false);

}  // namespace vexlo::backtest::oxle_driver

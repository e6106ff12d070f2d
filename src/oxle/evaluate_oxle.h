#pragma once
// evaluate_oxle: one parsed program over one candle list, into one result.
//
//   OxleEvalResult r = evaluate_oxle(parse_oxle(text), candles);
//
// It checks the program (the whole program, the input overrides, under
// "causal-1" the candles, the retained-reference profile), then evaluates it
// (oxle/eval/program/program_eval.h gives the order of the stages and the
// options). An error anywhere ends the call with no partial result.
#include <functional>

#include "oxle/core/value.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

OxleEvalResult evaluate_oxle(const OxleProgram& program, const ValueList& candles,
                             const OxleEvalOptions& options = {});

// The same over candle columns (common/candle_columns.h), the form the candle
// store loads: they move into the run (pass an rvalue), a forming bar reads as
// a row with "final": false, and the result is the one the rows of the same
// candles give. Only the checks of "causal-1" read the candles as rows.
OxleEvalResult evaluate_oxle(const OxleProgram& program, CandleColumns candles, const OxleEvalOptions& options = {});

// The same over a candle series several runs share (shared_candle_series of
// the candles that `columns` gives again): the run reads the series and
// copies none of it; `columns` is called only where the "causal-1" check
// reads the candles (options.candles_causal_checked false).
OxleEvalResult evaluate_oxle(const OxleProgram& program, const CandleSeries& candles,
                             const std::function<CandleColumns()>& columns, const OxleEvalOptions& options = {});

}  // namespace vexlo::oxle

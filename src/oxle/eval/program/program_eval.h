#pragma once
// The program evaluator behind evaluate_oxle (oxle/evaluate_oxle.h): its
// options and, for a program whose checks already ran, the evaluation proper.
//
// Order of one evaluation after the checks: the series-cell bound, checked
// before any column exists; the candle columns and "__closed__"; the context;
// the data contexts of the declared streams; keeps and derives (bar by bar, or
// derive by derive); signals, then alerts; trade rules to order events; panels;
// the append hook; the result. An error anywhere ends the call with no partial
// result.
//
// The result shares the run's columns (the context's series table holds the
// same column objects), never copies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/candle_columns.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/eval/program/program_checks.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

class EvalContext;
class NativeContextRegistrar;
struct CandleSeries;

// Progress: ("Preparing", 0, n) once; ("Evaluating", done, total) before every
// 512th bar of each pass; (nothing, nothing, nothing) every 1024 charged steps
// as a chance to cancel. An error it raises ends the evaluation unchanged.
using EvalControl = std::function<void(std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                       std::optional<std::int64_t> total)>;
using AlertObserver = std::function<void(const std::string& name, std::int64_t index, const Value& value)>;
using AppendContextHook = std::function<void(EvalContext& ctx)>;

// An order rule's condition as the evaluation found its rising edges: the
// steps of its whole column (which holds no column here) and one entry per bar
// of the series, 1 where the truth holds and 0 elsewhere.
struct KeptTruth {
  WholeColumn whole;
  std::vector<std::uint8_t> bits;  // storage of the evaluator's pool
};

struct OxleEvalOptions {
  Value inputs_override{};  // null: the declared values
  Value stream_candles{};   // a map of stream name to data; anything else: none
  EvalControl control{};
  bool broker_reference_prepare = false;
  AppendContextHook append_context{};
  AlertObserver alert_observer{};
  // The bar-ordered path recomputes every series result over its whole column
  // at every bar instead of resuming it: the reference the resumed results are
  // tested against (quadratic in the bars).
  bool recompute_bar_ordered = false;
  // Whole-column paths of the plain derive pass (a series call's own column in
  // place of its per-bar values). Only tests turn them off, to compare both
  // paths: the results are the same bit for bit.
  bool column_paths = true;
  // Registers the supplied native-timeframe contexts ("_vexlo_native_<ms>"
  // keys of stream_candles); without it they are refused. Must outlive the call.
  const NativeContextRegistrar* native_contexts = nullptr;
  // The caller's own pass over the candles found them passing the causal-1
  // check already: it is not walked again.
  bool candles_causal_checked = false;
  // Where set, it is given one entry per order rule: the rule's truth where
  // its rising edges were found from its truth's blocks and no bar's steps
  // follow the data (whole_truth_of with `data_steps` true gave no chosen
  // steps, so it gives the same with them false), nothing elsewhere. A caller
  // that reads the conditions bar by bar takes them instead of working each
  // truth again. Must outlive the call.
  std::vector<std::optional<KeptTruth>>* kept_truths = nullptr;
};

// The evaluation of a program whose checks ran, with their results.
OxleEvalResult evaluate_checked_program(const OxleProgram& program, const ValueList& candles,
                                        const OxleEvalOptions& options, const ProgramCheckResults& checks);
// The same over candle columns, which move into the run's series (pass an
// rvalue to hand them over without a copy). InvalidInputError "Candle columns
// differ in length" before anything else.
OxleEvalResult evaluate_checked_program(const OxleProgram& program, CandleColumns candles,
                                        const OxleEvalOptions& options, const ProgramCheckResults& checks);
// The same over a candle series several runs share (shared_candle_series):
// the run holds its columns beside the other runs and reads them, never
// copies or writes them.
OxleEvalResult evaluate_checked_program(const OxleProgram& program, const CandleSeries& candles,
                                        const OxleEvalOptions& options, const ProgramCheckResults& checks);

// The "semantics" setting, "legacy-1" where it is absent or empty.
std::string program_semantics(const OxleProgram& program);
// The input overrides the checks see: the options' value when truthy, else an
// empty map.
Value input_overrides(const OxleEvalOptions& options);
// The program's inputs with `overrides` (a map, else ignored) laid over them.
std::shared_ptr<InputTable> program_input_table(const OxleProgram& program, const Value& overrides);

// The identity of a program's reference heap: SHA-256 (64 lower-case hex digits)
// of its canonical text. The backtest driver builds its own heap with the same.
std::string program_heap_identity(const OxleProgram& program);

// Cells an evaluation allocates per bar: the candle columns, every keep and
// derive name, nine per stream, one per signal and alert.
std::int64_t program_series_count(const OxleProgram& program) noexcept;

}  // namespace vexlo::oxle

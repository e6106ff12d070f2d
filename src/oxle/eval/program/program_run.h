#pragma once
// The run state of one evaluate_oxle call, shared by its stages (data
// contexts, keeps and derives, signals and alerts, order events, panels). Only
// the program evaluator's own files include this header.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/program/candle_input.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/eval/program/program_checks.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

// Bars between two "Evaluating" progress reports of one pass.
inline constexpr std::int64_t PROGRESS_BAR_INTERVAL = 512;

struct ProgramRun {
  const OxleProgram& program;
  const OxleEvalOptions& options;
  const ProgramCheckResults& checks;
  // The caller's candle rows; null when the candles came as columns, whose
  // rows are built only if a stream needs them (rows()).
  const ValueList* candle_list = nullptr;
  std::int64_t n = 0;
  std::shared_ptr<SeriesTable> series;
  std::shared_ptr<InputTable> inputs;
  std::unique_ptr<EvalContext> ctx;
  std::int64_t completed_passes = 0;
  std::int64_t total_passes = 1;
  bool reference_profile = false;
  bool broker_references = false;
  std::optional<std::int64_t> chart_tf_ms;
  ChartRise chart_rise;  // where known, the chart interval is read from it, not from "time"
  ValueMap initial_keeps;
  bool ran_keeps = false;  // the bar-ordered path set initial_keeps
  std::vector<FlagColumn> signals;
  std::vector<FlagColumn> alerts;
  EventsByIndex events_by_index;
  std::vector<ValueMap> panels;
  std::vector<Value> tuple_scratch;  // the items of one tuple assignment at one bar

  ProgramRun(const OxleProgram& p, const OxleEvalOptions& o, const ProgramCheckResults& c)
      : program(p), options(o), checks(c) {}

  // One pass of the bar iterator: `body(i)` for i = 0 .. n-1, progress before
  // every 512th bar; a pass run to its end counts as completed.
  template <class Body>
  void pass(Body&& body) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (options.control && i % PROGRESS_BAR_INTERVAL == 0) report(i);
      body(i);
    }
    ++completed_passes;
  }
  void report(std::int64_t i) const;
  // A pass whose bars each charge `steps` and do nothing else (whole-column
  // work standing for per-bar work): bar by bar while progress reports or a
  // poll hook can see the bars, else one charge of them all, which runs out
  // the budget with the same message.
  void charge_pass(std::int64_t steps, const ExprNode* node);
  // The same for a whole-column expression, whose first bars may charge less.
  void charge_pass(const WholeColumn& whole, const ExprNode* node);
  // The chart candles as rows of maps, for the stream alignment.
  const ValueList& rows();

 private:
  ValueList built_rows_;
  bool rows_built_ = false;
};

// A column of n false entries (signals and alerts before their pass).
Column false_column(std::int64_t n);

// The stages, in the order evaluate_oxle runs them.
void run_data_contexts(ProgramRun& run);
// False when the evaluation ends with the early result of a broker-reference
// program (the signal and alert tables already all false).
bool run_keeps_and_derives(ProgramRun& run);
void run_signals_and_alerts(ProgramRun& run);
void run_order_events(ProgramRun& run);
void run_panels(ProgramRun& run);

}  // namespace vexlo::oxle

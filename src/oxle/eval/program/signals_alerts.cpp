// Signals, then alerts: one boolean column per declaration, entered in the
// series table before its own pass so later expressions read it by name.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxle/core/coercions.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/program/program_run.h"

namespace vexlo::oxle {

namespace {

// The later of two declarations of one name replaces the earlier in its table.
void enter(std::vector<FlagColumn>& table, FlagColumn column) {
  for (FlagColumn& existing : table) {
    if (existing.name == column.name) {
      existing = std::move(column);
      return;
    }
  }
  table.push_back(std::move(column));
}

// A condition worked over every bar at once into `column` (its own name is
// the one being written, so reading it keeps the per-bar pass); false when the
// expression needs the per-bar pass.
bool whole_condition(ProgramRun& run, const std::string& name, const ExprPtr& expr, Column& column) {
  if (!run.options.column_paths) return false;
  EvalContext& ctx = *run.ctx;
  const std::optional<WholeColumn> whole =
      whole_column_of(expr, ctx, [&name](const std::string& other) { return other == name; });
  if (!whole) return false;
  run.charge_pass(whole->steps, expr.get());
  const auto n = static_cast<std::size_t>(run.n);
  std::vector<double> truth(n);
  for (std::size_t i = 0; i < n; ++i) truth[i] = whole->column.view().is_number(i) && whole->column.view().values[i] != 0.0;
  column.set_from(Column::numbers_of_kind(ColumnKind::Boolean, std::move(truth), {}), 0);
  return true;
}

}  // namespace

void run_signals_and_alerts(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  for (const auto& [name, signal] : run.program.signals) {
    const ExprPtr& expr = signal;  // a structured binding cannot be captured by every compiler
    Column column = false_column(run.n);
    run.series->set(name, column);
    if (!whole_condition(run, name, expr, column)) {
      run.pass([&](std::int64_t i) {
        column.set(static_cast<std::size_t>(i), Value(_to_bool(_eval_expr(expr, i, ctx))));
      });
    }
    enter(run.signals, FlagColumn{name, column});
  }
  for (const OxleAlertDef& alert : run.program.alerts) {
    Column column = false_column(run.n);
    run.series->set(alert.name, column);
    // An observer sees every bar's value: the per-bar pass.
    if (!run.options.alert_observer && whole_condition(run, alert.name, alert.expr, column)) {
      enter(run.alerts, FlagColumn{alert.name, column});
      continue;
    }
    run.pass([&](std::int64_t i) {
      const Value value = _eval_expr(alert.expr, i, ctx);
      if (run.options.alert_observer) run.options.alert_observer(alert.name, i, value);
      column.set(static_cast<std::size_t>(i), Value(_to_bool(value)));
    });
    enter(run.alerts, FlagColumn{alert.name, column});
  }
}

}  // namespace vexlo::oxle

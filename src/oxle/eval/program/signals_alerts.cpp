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

// A condition worked over every bar at once, as its truth column; nothing when
// the expression needs the per-bar pass (its own name is the one being
// written, so reading it keeps the per-bar pass).
std::optional<Column> whole_condition(ProgramRun& run, const std::string& name, const ExprPtr& expr) {
  if (!run.options.column_paths) return std::nullopt;
  EvalContext& ctx = *run.ctx;
  std::optional<WholeColumn> whole =
      whole_column_of(
      expr, ctx, [&name](const std::string& other) { return other == name; }, true);
  if (!whole) return std::nullopt;
  run.charge_pass(*whole, expr.get());
  const ColumnView view = whole->column.view();
  // A comparison or logic root is already the truth column.
  if (whole->column.kind() == ColumnKind::Boolean && view.missing.empty()) return std::move(whole->column);
  const auto n = static_cast<std::size_t>(run.n);
  std::vector<double> truth(n);
  for (std::size_t i = 0; i < n; ++i) truth[i] = view.is_number(i) && view.values[i] != 0.0 ? 1.0 : 0.0;
  return Column::numbers_of_kind(ColumnKind::Boolean, std::move(truth), {});
}

}  // namespace

void run_signals_and_alerts(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  for (const auto& [name, signal] : run.program.signals) {
    const ExprPtr& expr = signal;  // a structured binding cannot be captured by every compiler
    // The whole column never reads its own name, so it needs no entry before.
    if (std::optional<Column> whole = whole_condition(run, name, expr)) {
      run.series->set(name, *whole);
      enter(run.signals, FlagColumn{name, std::move(*whole)});
      continue;
    }
    Column column = false_column(run.n);
    run.series->set(name, column);
    run.pass([&](std::int64_t i) {
      column.set(static_cast<std::size_t>(i), Value(_to_bool(_eval_expr(expr, i, ctx))));
    });
    enter(run.signals, FlagColumn{name, column});
  }
  for (const OxleAlertDef& alert : run.program.alerts) {
    // An observer sees every bar's value: the per-bar pass.
    if (!run.options.alert_observer) {
      if (std::optional<Column> whole = whole_condition(run, alert.name, alert.expr)) {
        run.series->set(alert.name, *whole);
        enter(run.alerts, FlagColumn{alert.name, std::move(*whole)});
        continue;
      }
    }
    Column column = false_column(run.n);
    run.series->set(alert.name, column);
    run.pass([&](std::int64_t i) {
      const Value value = _eval_expr(alert.expr, i, ctx);
      if (run.options.alert_observer) run.options.alert_observer(alert.name, i, value);
      column.set(static_cast<std::size_t>(i), Value(_to_bool(value)));
    });
    enter(run.alerts, FlagColumn{alert.name, column});
  }
}

}  // namespace vexlo::oxle

// Trade and protect rules to order events: each rule makes one pass and
// decides at every rising edge of its condition (a whole column where the
// condition is operators over columns).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "oxle/core/coercions.h"
#include "oxle/eval/core/call_args.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/kernels/series_support.h"
#include "oxle/eval/program/program_run.h"

namespace vexlo::oxle {

namespace {

std::optional<double> number_at(const ExprPtr& expr, std::int64_t i, EvalContext& ctx) {
  if (!expr) return std::nullopt;
  // Arithmetic (a stop below the close, say) is worked without building its value.
  if (numeric_node(expr, ctx)) {
    double out = 0.0;
    if (evaluate_number(expr, i, ctx, out) && std::isfinite(out)) return out;
    return std::nullopt;
  }
  return _to_number(_eval_expr(expr, i, ctx));
}

std::optional<std::string> text_at(const ExprPtr& expr, std::int64_t i, EvalContext& ctx) {
  const std::optional<std::string> text = _arg_stringish(expr, i, ctx, std::nullopt);
  return text ? _normalize_tag_text(Value(*text)) : std::nullopt;
}

OxleOrderEvent decide(const OxleOrderRule& rule, std::int64_t rule_id, std::int64_t i, EvalContext& ctx) {
  OxleOrderEvent e;
  e.index = i;
  e.rule_id = rule_id;
  e.action = rule.action;
  e.side = rule.side;
  e.order_type = rule.order_type;
  // Evaluation order: price, size, risk, max notional, expiry, stop-loss,
  // take-profit, tag, target, min reward-to-risk, min and max stop percent.
  e.price_value = number_at(rule.price_expr, i, ctx);
  e.size_value = number_at(rule.size_expr, i, ctx);
  e.risk_value = number_at(rule.risk_expr, i, ctx);
  e.max_notional_value = number_at(rule.max_notional_expr, i, ctx);
  e.expire_after = expire_after_from(number_at(rule.expire_after_expr, i, ctx));
  e.stoploss = number_at(rule.stoploss_expr, i, ctx);
  e.takeprofit = number_at(rule.takeprofit_expr, i, ctx);
  e.tag_value = text_at(rule.tag_expr, i, ctx);
  e.target_value = text_at(rule.target_expr, i, ctx);
  e.min_rr_value = number_at(rule.min_rr_expr, i, ctx);
  e.min_stop_pct_value = number_at(rule.min_stop_pct_expr, i, ctx);
  e.max_stop_pct_value = number_at(rule.max_stop_pct_expr, i, ctx);
  e.cancel_when_expr = rule.cancel_when_expr;
  e.size_type = rule.size_type;
  e.risk_type = rule.risk_type;
  e.max_notional_type = rule.max_notional_type;
  e.stoploss_expr = rule.stoploss_expr;
  e.takeprofit_expr = rule.takeprofit_expr;
  return e;
}

// The bars where a whole condition column rises (true after false or missing;
// truth as truth_at reads it), in one scan without a branch per bar.
void rising_edges(const ColumnView& truth, std::int64_t n, std::vector<std::int64_t>& edges) {
  edges.clear();
  const std::size_t count = std::min(static_cast<std::size_t>(n), truth.size());
  const double* values = truth.values.data();
  const std::uint8_t* missing = truth.missing.empty() ? nullptr : truth.missing.data();
  bool prev = false;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = values[i];
    const bool cond = (missing == nullptr || missing[i] == 0) & std::isfinite(v) & (v != 0.0);
    if (cond & !prev) [[unlikely]] edges.push_back(static_cast<std::int64_t>(i));
    prev = cond;
  }
}

// The rules' events (each list in bar order) merged by bar, the rules' order
// kept within a bar; every event moves once.
void merge_by_bar(std::vector<std::vector<OxleOrderEvent>>& lists, EventsByIndex& out) {
  std::vector<std::size_t> next(lists.size(), 0);
  for (;;) {
    std::size_t best = lists.size();
    for (std::size_t r = 0; r < lists.size(); ++r) {
      if (next[r] == lists[r].size()) continue;
      if (best == lists.size() || lists[r][next[r]].index < lists[best][next[best]].index) best = r;
    }
    if (best == lists.size()) return;
    // The chosen rule's run of events before any other rule's next bar.
    std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    for (std::size_t r = 0; r < lists.size(); ++r) {
      if (r != best && next[r] < lists[r].size()) {
        // A later rule at the same bar comes after this one's; an earlier one before.
        const std::int64_t at = lists[r][next[r]].index;
        bound = std::min(bound, r < best ? at : at + 1);
      }
    }
    std::vector<OxleOrderEvent>& list = lists[best];
    std::size_t& k = next[best];
    do {
      out.append(static_cast<std::size_t>(list[k].index), std::move(list[k]));
      ++k;
    } while (k < list.size() && list[k].index < bound);
  }
}

}  // namespace

void run_order_events(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  run.events_by_index = empty_events_by_index(static_cast<std::size_t>(run.n));
  const std::vector<OxleOrderRule>& rules = run.program.execute;
  if (rules.empty()) return;
  // Each rule's pass gives its events in bar order; merged by bar afterwards.
  std::vector<std::vector<OxleOrderEvent>> events(rules.size());
  std::vector<std::int64_t> edges;  // one rule's rising edges
  const OrderValueGate gate = run.checks.order_value_gate;
  for (std::size_t rule_id = 0; rule_id < rules.size(); ++rule_id) {
    const OxleOrderRule& rule = rules[rule_id];
    std::vector<OxleOrderEvent>& fired = events[rule_id];
    bool prev = false;
    // The condition over whole columns where it can be had so: each bar then
    // charges its nodes, and only a rising edge evaluates anything.
    const std::optional<WholeColumn> whole =
        run.options.column_paths ? whole_column_of(
                                       rule.condition, ctx, [](const std::string&) { return false; }, true)
                                 : std::nullopt;
    const ColumnView truth = whole ? whole->column.view() : ColumnView{};
    if (whole) {
      rising_edges(truth, run.n, edges);
      fired.reserve(edges.size());
    }
    const auto fire = [&](std::int64_t i) {
      if (gate != nullptr) {
        gate(
            rule, [&](const ExprPtr& expression) { return _eval_expr(expression, i, ctx); }, i);
      }
      fired.push_back(decide(rule, static_cast<std::int64_t>(rule_id), i, ctx));
    };
    if (whole && !run.options.control && !ctx.budget->has_check()) {
      // Nothing sees the bars between two rising edges: their steps are
      // charged at once, before the edge's own evaluation, so the budget runs
      // out at the same charge as bar by bar.
      std::int64_t charged = 0;  // bars charged so far
      const auto charge_to = [&](std::int64_t end) {
        const std::int64_t steps = whole->steps_over(charged, end);
        if (steps > 0) ctx.budget->charge(steps, rule.condition.get());
        charged = end;
      };
      for (const std::int64_t i : edges) {
        charge_to(i + 1);
        fire(i);
      }
      charge_to(run.n);
      ++run.completed_passes;
      continue;
    }
    run.pass([&](std::int64_t i) {
      bool cond = false;
      if (whole) {
        ctx.budget->charge_steps(whole->steps_at(i), rule.condition.get());
        cond = truth_at(truth, static_cast<std::size_t>(i));
      } else {
        cond = _to_bool(_eval_expr(rule.condition, i, ctx));
      }
      if (cond && !prev) fire(i);
      prev = cond;
    });
  }
  merge_by_bar(events, run.events_by_index);
}

}  // namespace vexlo::oxle

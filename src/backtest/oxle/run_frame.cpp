#include "backtest/oxle/run_frame.h"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "backtest/book/position.h"
#include "backtest/book/valuation.h"
#include "backtest/list_shelf.h"
#include "backtest/oxle/audit_trail.h"
#include "backtest/oxle/order_events.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/reference_decision.h"
#include "backtest/oxle/setting_readers.h"
#include "common/errors.h"
#include "common/exact.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/run_profile.h"
#include "oxle/core/errors.h"
#include "oxle/eval/contexts/data_context.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/eval/kernels/double_bits.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/eval/program/runtime_derives.h"
#include "oxle/values/reference_heap.h"

namespace vexlo::backtest::oxle_driver {

namespace {

using oxle::Value;
using oxle::ValueMap;

// The largest double below 2^63: what truncates into an int64 without overflow.
constexpr double INT64_DOUBLE_BOUND = 9.223372036854775e18;

constexpr std::int64_t MS_PER_DAY = 86'400'000;
// Times whose day bounds are computed without overflow (far past the calendar's years).
constexpr std::int64_t DAY_SPAN_TIME_LIMIT = std::int64_t{1} << 62;

template <RunNumber N>
Value optional_number(const std::optional<N>& value) {
  return value ? Value(to_double(*value)) : Value();
}

// The metrics map the position builtins read; amounts as doubles (the display
// values under an exact profile), the records themselves stay exact.
template <RunNumber N>
Value metrics_value(const book::PositionMetrics<N>& m) {
  return Value(ValueMap{{"qty", Value(to_double(m.qty))},
                        {"avg_entry", optional_number(m.avg_entry)},
                        {"stop", optional_number(m.stop)},
                        {"take", optional_number(m.take)},
                        {"bars", Value(m.bars)},
                        {"initial_stop", optional_number(m.initial_stop)},
                        {"initial_risk", optional_number(m.initial_risk)},
                        {"open_r", optional_number(m.open_r)}});
}

// Whether an open leg of the side carries a tag of its own.
template <RunNumber N>
bool has_open_tag(const book::Position<N>& pos, double eps) {
  for (const auto& leg : pos.active_legs) {
    if (!book::above_eps(leg.remaining_qty, eps)) continue;
    if (book::normalize_tag(leg.tag ? std::optional<std::string_view>(*leg.tag) : std::nullopt)) return true;
  }
  return false;
}

template <RunNumber N>
Value side_metrics(const book::Position<N>& pos, double eps, const N& ref_price, std::int64_t bar_index,
                   const book::PositionMetrics<N>& untagged) {
  std::vector<ValueMap::Entry> entries;
  entries.emplace_back(std::string(oxle::UNTAGGED_POSITION_KEY), metrics_value(untagged));
  std::set<std::string> tags;
  for (const auto& leg : pos.active_legs) {
    if (!book::above_eps(leg.remaining_qty, eps)) continue;
    const std::optional<std::string_view> tag =
        book::normalize_tag(leg.tag ? std::optional<std::string_view>(*leg.tag) : std::nullopt);
    if (tag) tags.emplace(*tag);
  }
  for (const std::string& tag : tags) {
    entries.emplace_back(tag, metrics_value(book::_position_metrics_for(pos, eps, ref_price, bar_index, tag)));
  }
  return Value(ValueMap(std::move(entries)));
}

// Literals, names and operators: no call, so nothing the evaluation caches,
// holds or counts, and one charge per node it reaches (every node, with no
// publication mask). The number of nodes; nothing when not plain.
std::optional<std::int64_t> plain_nodes(const oxle::ExprPtr& root) {
  std::int64_t nodes = 0;
  std::vector<const oxle::ExprNode*> open{root.get()};
  while (!open.empty()) {
    const oxle::ExprNode* node = open.back();
    open.pop_back();
    if (node == nullptr) return std::nullopt;
    ++nodes;
    switch (node->kind()) {
      case oxle::ExprKind::Number:
      case oxle::ExprKind::Bool:
      case oxle::ExprKind::Null:
      case oxle::ExprKind::String:
      case oxle::ExprKind::Ident:
        break;
      case oxle::ExprKind::Unary:
        open.push_back(node->as<oxle::ExprUnary>().operand.get());
        break;
      case oxle::ExprKind::Binary:
        open.push_back(node->as<oxle::ExprBinary>().left.get());
        open.push_back(node->as<oxle::ExprBinary>().right.get());
        break;
      case oxle::ExprKind::Call:
        return std::nullopt;
    }
  }
  return nodes;
}

// The numeric order arguments in the order the causal check evaluates them.
std::array<const oxle::ExprPtr*, 10> checked_arguments(const oxle::OxleOrderRule& rule) {
  return {&rule.price_expr,        &rule.expire_after_expr, &rule.size_expr,         &rule.risk_expr,
          &rule.max_notional_expr, &rule.min_rr_expr,       &rule.min_stop_pct_expr, &rule.max_stop_pct_expr,
          &rule.stoploss_expr,     &rule.takeprofit_expr};
}

// Every numeric order argument a causal check evaluates, where present, is plain.
bool plain_order_values(const oxle::OxleOrderRule& rule) {
  for (const oxle::ExprPtr* expr : checked_arguments(rule)) {
    if (*expr && !plain_nodes(*expr)) return false;
  }
  return true;
}

// What a fired plain rule's causal check and event charge, in turn: each
// checked argument, then the event's arguments in the order it evaluates
// them (none for a rule without arguments). Nothing unless every argument is
// plain and the tag and target are text literals or absent.
template <RunNumber N>
std::optional<std::vector<typename OxleRun<N>::EventCharge>> event_charges(const oxle::OxleOrderRule& rule) {
  using Charge = typename OxleRun<N>::EventCharge;
  using Wording = typename OxleRun<N>::ChargeWording;
  const auto literal = [](const oxle::ExprPtr& expr) { return !expr || expr->is<oxle::ExprString>(); };
  if (!plain_order_values(rule) || !literal(rule.tag_expr) || !literal(rule.target_expr)) return std::nullopt;
  std::vector<Charge> charges;
  const auto add = [&](const oxle::ExprPtr& expr, Wording wording) {
    if (expr) charges.push_back({*plain_nodes(expr), expr.get(), wording});
  };
  for (const oxle::ExprPtr* expr : checked_arguments(rule)) add(*expr, Wording::Unchanged);
  add(rule.price_expr, Wording::Numeric);
  add(rule.expire_after_expr, Wording::Numeric);
  add(rule.tag_expr, Wording::Text);
  add(rule.target_expr, Wording::Text);
  for (const oxle::ExprPtr* expr :
       {&rule.size_expr, &rule.stoploss_expr, &rule.takeprofit_expr, &rule.risk_expr, &rule.max_notional_expr,
        &rule.min_rr_expr, &rule.min_stop_pct_expr, &rule.max_stop_pct_expr}) {
    add(*expr, Wording::Numeric);
  }
  return charges;
}

// How a failure inside an order's numeric or text argument is worded.
constexpr const char* NUMERIC_FAILURE = "Order numeric expression failed: ";
constexpr const char* TEXT_FAILURE = "Order text expression failed: ";

[[noreturn]] void rethrow_worded(std::string prefix) {
  try {
    throw;
  } catch (const oxle::OxleError&) {
    throw;
  } catch (const std::exception& error) {
    std::throw_with_nested(oxle::OxleError(prefix + error.what()));
  }
}

}  // namespace

bool runs_exact(const BacktestConfig& cfg) noexcept { return cfg->arithmetic_profile.has_value(); }

std::unique_ptr<oxle::EvalContext> context_over(const oxle::OxleProgram& program, const oxle::OxleEvalResult& result) {
  auto series = std::make_shared<oxle::SeriesTable>();
  for (const oxle::SeriesColumn& column : result.series) series->set(column.name, column.values);
  auto inputs = std::make_shared<oxle::InputTable>();
  for (const auto& [name, value] : result.inputs) inputs->set(name, value);
  auto contexts = std::make_shared<oxle::DataContextTable>();
  if (result.data_contexts) {
    for (const auto& [name, envelope] : *result.data_contexts) contexts->set(name, oxle::normalize_context(envelope));
  }
  // The context is neither copied nor moved: it is made in place.
  return std::unique_ptr<oxle::EvalContext>(new oxle::EvalContext(
      oxle::build_eval_context(series, inputs, Value(program.version), oxle::program_semantics(program), contexts)));
}

template <RunNumber N>
OxleRun<N>::OxleRun(const Json& candles_, const OxleBacktestArgs& args_, std::int64_t n_, PreparedStrategy prepared,
                    const CaptureFactory& captures, std::shared_ptr<const std::vector<Candle>> typed,
                    std::unique_ptr<BackgroundCandleDigest> typed_digest)
    : candles(candles_),
      typed_candles(std::move(typed)),
      args(args_),
      n(n_),
      strategy(std::move(prepared)),
      cells(args_.cfg),
      book(cells, *this),
      panels(strategy.eval_result.panels),
      typed_digest_(std::move(typed_digest)) {
  const oxle::OxleProgram& prog = program();
  const oxle::OxleEvalResult& result = strategy.eval_result;
  settings = prog.settings;

  const EntryCaps caps = read_entry_caps(settings, result.inputs, args.cfg->pyramiding_max_entries.as_integer());
  cells.max_long_entries = caps.max_long_entries;
  cells.max_short_entries = caps.max_short_entries;
  cells.risk_block = prog.risk ? &*prog.risk : nullptr;
  // A reversal under "causal-1" is all-or-nothing even without a cash commission.
  cells.causal_semantics = oxle::parse_semantics(oxle::program_semantics(prog)) == oxle::Semantics::Causal;
  orders.same_close = args.cfg->execution_model == "same_close";
  orders.next_open = args.cfg->execution_model == "next_open";

  rule_prev_states.assign(prog.execute.size(), false);
  strategy_diagnostics = captures.diagnostics(prog);
  if (args.capture_inspection) {
    const InspectionRequest request{prog,
                                    strategy.code,
                                    n,
                                    strategy.libraries,
                                    result.inputs,
                                    args.cfg.config_dict(),
                                    args.finalize.is_boolean() && args.finalize.get<bool>(),
                                    args.recorded.has_value()};
    inspection_capture = captures.inspection(request, *strategy_diagnostics);
  }
  drawdown.peak_equity = cells.cash;

  build_context();
  if (args.capture_visuals) {
    visual_capture = captures.visual(prog, result.inputs, strategy.code, args.recorded.has_value(), args.control);
  }
}

template <RunNumber N>
OxleRun<N>::~OxleRun() {
  // The readings' storage came from the evaluator's pool: the next run takes
  // it, once no column made from it is left.
  for (RuleTruth& truth : rule_truths) {
    truth.column.column = oxle::Column();
    oxle::give_back_buffer(std::move(truth.reading));
  }
  give_back_equity_points<N>(std::move(equity_curve));
  give_back_trade_records<N>(std::move(cells.trades));
}

template <RunNumber N>
std::string OxleRun<N>::typed_candles_digest() {
  if (prepared_candles != nullptr) {
    if (std::optional<std::string> known = prepared_candles->known_digest()) return std::move(*known);
  }
  std::string sha;
  if (typed_digest_) {
    const std::unique_ptr<BackgroundCandleDigest> pending = std::move(typed_digest_);
    sha = pending->take();
  } else {
    if (!typed_candles) throw RuntimeFailure("The run's candles have no typed form");
    sha = plain_candles_digest(*typed_candles);
  }
  if (prepared_candles != nullptr) prepared_candles->remember_digest(sha);
  return sha;
}

namespace {

// RuleTruth::reading of a column: for numbers, whole numbers and booleans,
// _truthy of the boxed entry is its numeric reading being present, finite and
// not zero, and the entry is null exactly where it is missing.
std::vector<std::uint8_t> truth_reading(const oxle::Column& column) {
  switch (column.kind()) {
    case oxle::ColumnKind::Number:
    case oxle::ColumnKind::Integer:
    case oxle::ColumnKind::Boolean:
      break;
    case oxle::ColumnKind::Empty:
    case oxle::ColumnKind::Values:
      return {};
  }
  const oxle::ColumnView view = column.view();
  const std::size_t n = view.size();
  const double* const values = view.values.data();
  std::vector<std::uint8_t> out = oxle::column_mask_buffer(n);  // every entry written below
  // Straight loops the compiler vectorises: |v| <= max is false for NaN and
  // the infinities, so it and v != 0 are "finite and not zero".
  const auto counts = [](double v) {
    const double a = std::fabs(v);
    return static_cast<std::uint8_t>(static_cast<unsigned>(a <= std::numeric_limits<double>::max()) &
                                     static_cast<unsigned>(a != 0.0));
  };
  if (view.missing.empty()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(counts(values[i]) * RULE_TRUE_BIT);
    return out;
  }
  const std::uint8_t* const missing = view.missing.data();
  for (std::size_t i = 0; i < n; ++i) {
    const auto present = static_cast<std::uint8_t>(missing[i] == 0);
    out[i] = static_cast<std::uint8_t>((present & counts(values[i])) * RULE_TRUE_BIT | (present ^ 1U) * RULE_NULL_BIT);
  }
  return out;
}

// Whether a condition's root is an ordering, and, or or not: the operators
// whose truth is their column's every entry (a fused tree of them hands its
// truth to a sink).
bool truth_root(const oxle::ExprNode& node) {
  if (const auto* unary = std::get_if<oxle::ExprUnary>(&node.node)) return unary->op == "not";
  const auto* binary = std::get_if<oxle::ExprBinary>(&node.node);
  if (binary == nullptr) return false;
  const std::string_view op = binary->op;
  return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "and" || op == "or";
}

// The Boolean column of a condition whose truth went to `reading` alone, as
// the column of that truth holds it (1.0 or 0.0, no mask), built when first
// read. It reads the reading's storage, which the run keeps beside it and gives
// back only when it ends; the column never leaves the run.
oxle::Column truth_column(const std::vector<std::uint8_t>& reading) {
  const std::uint8_t* bits = reading.data();
  return oxle::Column::deferred(reading.size(), [bits](std::vector<double>&& values) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = (bits[i] & RULE_TRUE_BIT) != 0 ? 1.0 : 0.0;
    return oxle::Column::written(oxle::ColumnKind::Boolean, std::move(values), {});
  });
}

// RuleTruth::reading straight from the blocks of a condition's truth (each
// entry 1.0 or 0.0, never missing: the column it stands for holds no mask),
// into storage from the evaluator's pool; the stretches write apart.
class ReadingSink final : public oxle::TruthSink {
 public:
  explicit ReadingSink(std::size_t n) : reading_(oxle::column_mask_buffer(n)) {}
  std::size_t most_stretches() const noexcept override { return std::numeric_limits<std::size_t>::max(); }
  void cut(const std::vector<std::size_t>&) override {}
  void take(std::size_t, std::size_t first, const double* truth, std::size_t count) override {
    oxle::write_truth_bytes(truth, count, reading_.data() + first);
  }
  std::vector<std::uint8_t> take_reading() noexcept { return std::move(reading_); }

 private:
  std::vector<std::uint8_t> reading_;
};

}  // namespace

template <RunNumber N>
void OxleRun<N>::build_context() {
  const oxle::OxleProgram& prog = program();
  const oxle::OxleEvalResult& result = strategy.eval_result;

  eval_ctx = context_over(prog, result);
  oxle::EvalContext& ctx = *eval_ctx;

  if (strategy.broker_references) {
    ctx.reference_profile = true;
    reference_identity = oxle::program_heap_identity(prog);
    ctx.reference_heap = std::make_shared<oxle::ReferenceHeap>(reference_identity, ctx.budget.get());
    // The reference decision rewrites every assigned name at each bar.
    for (const auto* group : {&prog.keeps, &prog.derive}) {
      for (const oxle::OxleAssignment& assignment : *group) {
        for (const std::string& name : assignment.names) ctx.stable_series_names->erase(name);
      }
    }
    for (const auto& signal : prog.signals) ctx.stable_series_names->erase(signal.first);
    for (const auto& alert : prog.alerts) ctx.stable_series_names->erase(alert.name);
  }

  runtime_history_required = oxle::program_uses_runtime_state(prog);
  runtime_state_read = runtime_history_required || strategy.broker_references || args.capture_inspection ||
                       args.capture_visuals;
  if (args.control) {
    ctx.budget->set_check([this] { args.control(std::nullopt, std::nullopt, std::nullopt); });
  }
  ctx.functions = std::make_shared<const oxle::OxleFunctionMap>(prog.functions);

  const Json* first_close = nullptr;
  if (candles.is_array() && !candles.empty() && candles.front().is_object()) {
    const auto it = candles.front().find("close");
    if (it != candles.front().end()) first_close = &*it;
  }
  const NumberReading<N> close = read_number<N>(first_close ? *first_close : Json(), 0.0);
  refresh_runtime_state(0, close.amount ? *close.amount : number<N>(*close.nonfinite));

  runtime_dependent_names = oxle::runtime_dependent_derive_names(prog);
  for (const std::string& name : runtime_dependent_names) ctx.stable_series_names->erase(name);
  if (!strategy.broker_references) runtime_derive_items = oxle::ordered_runtime_derives(prog);
  if (prog.version == "2" && !strategy.broker_references) {
    for (const std::string& name : prog.keep_names) {
      if (runtime_dependent_names.contains(name)) runtime_kept_names.insert(name);
    }
  }
  if (result.initial_keeps) runtime_initial_keeps = *result.initial_keeps;

  // A recorded run replaces the context at every step and a reference decision
  // rewrites every name: both evaluate conditions bar by bar.
  rule_truths.assign(prog.execute.size(), RuleTruth{});
  rule_truth_context_ = &ctx;
  if (strategy.broker_references || args.recorded) return;
  const auto bars = static_cast<std::size_t>(n);
  const auto unfilled = [this](const std::string& name) { return runtime_dependent_names.contains(name); };
  static_assert(RULE_TRUE_BIT == 1, "a truth's bytes (write_truth_bytes) are its readings");
  std::vector<std::optional<oxle::KeptTruth>>& kept = strategy.kept_truths;
  // Without names the run fills, the run's context reads every condition as
  // the evaluation read it (it is made over the evaluation's own columns).
  const bool take_kept = runtime_dependent_names.empty();
  for (std::size_t r = 0; r < prog.execute.size(); ++r) {
    const oxle::ExprPtr& condition = prog.execute[r].condition;
    // A comparison or logical condition worked as one fused tree hands its
    // truth straight to the bits (its column holds them as 1.0 and 0.0, with
    // nothing missing); that column, which only an inspection reads at a bar,
    // is made from them when first read. Any other condition keeps its own
    // column, whose missing entries its truth alone would lose.
    std::optional<oxle::WholeColumn> whole;
    if (truth_root(*condition)) {
      if (take_kept && r < kept.size() && kept[r] && kept[r]->bits.size() == oxle::series_length(ctx) &&
          kept[r]->bits.size() >= bars) {
        // The evaluation's truth: the one the sink below would write.
        std::vector<std::uint8_t> reading = std::move(kept[r]->bits);
        oxle::WholeColumn taken = std::move(kept[r]->whole);
        kept[r].reset();
        taken.column = truth_column(reading);
        rule_truths[r] = RuleTruth{std::move(taken), true, std::move(reading)};
        continue;
      }
      ReadingSink sink(oxle::series_length(ctx));  // the truth's length
      whole = oxle::whole_truth_of(condition, ctx, unfilled, false, sink);
      std::vector<std::uint8_t> reading = sink.take_reading();
      if (whole && whole->column.empty()) {
        if (reading.size() < bars) {
          oxle::give_back_buffer(std::move(reading));
          continue;
        }
        whole->column = truth_column(reading);
        rule_truths[r] = RuleTruth{std::move(*whole), true, std::move(reading)};
        continue;
      }
      // Not worked as one tree, the sink unused: the column is the one
      // whole_column gives, which is asked where the tree failed.
      oxle::give_back_buffer(std::move(reading));
    }
    if (!whole) whole = oxle::whole_column(condition, ctx, runtime_dependent_names);
    if (!whole || whole->column.size() < bars) continue;
    rule_truths[r] = RuleTruth{std::move(*whole), true, {}};
    rule_truths[r].reading = truth_reading(rule_truths[r].column.column);
  }
  for (std::optional<oxle::KeptTruth>& left : kept) {
    if (left) oxle::give_back_buffer(std::move(left->bits));
  }
  kept.clear();
}

template <RunNumber N>
bool OxleRun<N>::rule_truths_hold() const noexcept {
  const oxle::EvalContext& ctx = *eval_ctx;
  return &ctx == rule_truth_context_ && ctx.evaluator == &oxle::evaluate_expression && !ctx.append &&
         !ctx.publication_mask && ctx.budget->condition_tracer() == nullptr && ctx.budget->profiler() == nullptr;
}

template <RunNumber N>
void OxleRun<N>::fix_step_facts() {
  StepFacts facts;
  facts.fixed = true;
  const oxle::EvalContext& ctx = *eval_ctx;
  // Nothing installs a trace, an inspection or another evaluator once the
  // steps have begun, and a historical run keeps its context throughout.
  facts.column_rules = observation.is_null() && !args.recorded && ctx.budget->condition_tracer() == nullptr &&
                       !inspection_capture && rule_truths_hold();
  // The state is published once at the setup and never read again; nothing
  // is kept or derived at run time.
  facts.index_only = facts.column_rules && !runtime_state_read && !ctx.runtime_state.is_null() &&
                     !runtime_history_required && !strategy.broker_references && runtime_kept_names.empty() &&
                     runtime_derive_items.empty();
  facts.finalize = !args.finalize.is_boolean() || args.finalize.template get<bool>();
  const auto& margin = cells.cfg->maintenance_margin_pct;
  facts.margin = margin && margin->value() > 0;
  // The settings are the program's and stay as they are for the run.
  const OrderSemantics semantics = order_semantics_of(settings);
  facts.causal = semantics.causal;
  facts.legacy = semantics.legacy;
  step_facts = facts;
  const std::vector<oxle::OxleOrderRule>& rules = program().execute;
  plain_order_arguments.assign(rules.size(), false);
  for (std::size_t r = 0; r < rules.size(); ++r) plain_order_arguments[r] = plain_order_values(rules[r]);
  quiet_readings.clear();
  for (const RuleTruth& truth : rule_truths) quiet_readings.push_back(truth.reading.data());
  decided_event_charges.assign(rules.size(), std::nullopt);
  decided_cursor = 0;
  // Only in doubles: an exact run reads each number through its own type,
  // which may refuse one the evaluation's event holds as a double.
  if (std::same_as<N, double> && facts.index_only && facts.causal && !ctx.publication_mask) {
    for (std::size_t r = 0; r < rules.size(); ++r) decided_event_charges[r] = event_charges<N>(rules[r]);
  }
}

template <RunNumber N>
Value OxleRun<N>::eval_value(const oxle::ExprPtr& expr, std::int64_t idx) {
  return oxle::eval_expr_at(expr, idx, *eval_ctx);
}

template <RunNumber N>
NumberReading<N> OxleRun<N>::eval_number(const oxle::ExprPtr& expr, std::int64_t idx) {
  if (!expr) return {};
  try {
    return read_number<N>(eval_value(expr, idx));
  } catch (...) {
    rethrow_worded(NUMERIC_FAILURE);
  }
}

template <RunNumber N>
void OxleRun<N>::charge_as_evaluated(const EventCharge& charge) {
  oxle::EvalBudget& budget = *eval_ctx->budget;
  const char* failure = nullptr;  // the evaluation's own wording of a failure, if any
  switch (charge.wording) {
    case ChargeWording::Unchanged:
      break;
    case ChargeWording::Numeric:
      failure = NUMERIC_FAILURE;
      break;
    case ChargeWording::Text:
      failure = TEXT_FAILURE;
      break;
  }
  try {
    budget.charge_steps(charge.steps, charge.node);
  } catch (...) {
    if (failure == nullptr) throw;
    rethrow_worded(failure);
  }
}

template <RunNumber N>
NumberReading<N> OxleRun<N>::known_number(const oxle::ExprPtr& expr, const Value& value, std::int64_t steps) {
  try {
    eval_ctx->budget->charge_steps(steps, expr.get());
    return read_number<N>(value);
  } catch (...) {
    rethrow_worded(NUMERIC_FAILURE);
  }
}

template <RunNumber N>
std::optional<N> OxleRun<N>::eval_stop_expr(const oxle::ExprPtr& expr, std::int64_t bar_index) {
  if (!expr) return std::nullopt;
  Value value;
  try {
    value = eval_value(expr, bar_index);
  } catch (...) {
    rethrow_worded("Order protection evaluation failed at bar " + std::to_string(bar_index) + ": ");
  }
  // Outside the guard: a refused conversion passes unworded.
  const NumberReading<N> reading = read_number<N>(value);
  if constexpr (std::same_as<N, double>) {
    if (reading.nonfinite) return *reading.nonfinite;
  }
  return reading.amount;
}

template <RunNumber N>
std::optional<std::int64_t> OxleRun<N>::eval_int_expr(const oxle::ExprPtr& expr, std::int64_t bar_index) {
  const NumberReading<N> reading = eval_number(expr, bar_index);
  if (!reading.amount) return std::nullopt;
  const double whole = std::trunc(to_double(*reading.amount));
  if (!(std::fabs(whole) <= INT64_DOUBLE_BOUND)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

template <RunNumber N>
std::optional<std::string> OxleRun<N>::eval_stringish(const oxle::ExprPtr& expr, std::int64_t bar_index,
                                                      std::optional<std::string_view> fallback) {
  const auto fallback_text = [&]() -> std::optional<std::string> {
    return fallback ? std::optional<std::string>(std::string(*fallback)) : std::nullopt;
  };
  if (!expr) return fallback_text();
  Value value;
  try {
    value = eval_value(expr, bar_index);
  } catch (...) {
    rethrow_worded(TEXT_FAILURE);
  }
  if (value.is_null()) {
    // A bare word that names nothing is read as its own text.
    if (const oxle::ExprIdent* ident = expr->get_if<oxle::ExprIdent>()) return _normalize_tag(Value(ident->name));
    return fallback_text();
  }
  return value_text(value);
}

template <RunNumber N>
std::optional<N> OxleRun<N>::eval_budget_spec(const oxle::OxleBudgetSpec* spec, std::int64_t bar_index,
                                              const N& equity) {
  if (spec == nullptr) return std::nullopt;
  const NumberReading<N> raw = eval_number(spec->expr, bar_index);
  std::optional<N> amount = raw.amount;
  // A non-finite value goes through the number type as it stands (a double run
  // floors it; an exact run refuses it).
  if (!amount && raw.nonfinite) amount = number<N>(*raw.nonfinite);
  return book::_budget_amount<N>(spec->spec_type, amount, equity);
}

template <RunNumber N>
book::DayBucket OxleRun<N>::day_bucket(std::int64_t time_ms, std::string_view zone) {
  if (!day_zone_name_ || *day_zone_name_ != zone) {
    day_zone_ = _resolve_timezone(zone);
    day_zone_name_ = std::string(zone);
    utc_day_.reset();
  }
  if (utc_day_ && time_ms >= utc_day_->begin && time_ms < utc_day_->end) return utc_day_->bucket;
  const book::DayBucket bucket = _day_bucket(static_cast<double>(time_ms), day_zone_);
  if (day_zone_.is_fixed_utc() && time_ms > -DAY_SPAN_TIME_LIMIT && time_ms < DAY_SPAN_TIME_LIMIT) {
    std::int64_t day = time_ms / MS_PER_DAY;
    if (time_ms % MS_PER_DAY < 0) --day;
    const std::int64_t begin = day * MS_PER_DAY;
    // Only a day wholly inside the calendar's range has one bucket throughout;
    // any other is asked at both ends.
    const bool inside = begin >= CALENDAR_FIRST_MS && begin + MS_PER_DAY <= CALENDAR_END_MS;
    if (inside || (_day_bucket(static_cast<double>(begin), day_zone_) == bucket &&
                   _day_bucket(static_cast<double>(begin + MS_PER_DAY - 1), day_zone_) == bucket)) {
      utc_day_ = DaySpan{begin, begin + MS_PER_DAY, bucket};
    }
  }
  return bucket;
}

template <RunNumber N>
void OxleRun<N>::emit_audit(std::string_view kind, std::int64_t bar_index, const N& mark_price,
                            std::span<const book::AuditDetail<N>> details) {
  oxle_driver::emit_audit(*this, kind, bar_index, mark_price, details);
}

template <RunNumber N>
void OxleRun<N>::record_entry(const oxle::OxleOrderEvent& event, std::string_view status, std::string_view reason) {
  if (strategy_diagnostics) strategy_diagnostics->entry(event, status, reason);
  if (inspection_capture) inspection_capture->admission(eval_ctx->runtime_index.value_or(-1), event, status, reason);
}

template <RunNumber N>
book::AuditMark OxleRun<N>::audit_mark() {
  book::AuditMark mark;
  mark.sequence = audit_sequence;
  if (last_fill_seen >= 0) mark.last_fill_seen = last_fill_seen;
  return mark;
}

template <RunNumber N>
void OxleRun<N>::restore_audit_mark(const book::AuditMark& mark) {
  audit_sequence = mark.sequence;
  last_fill_seen = mark.last_fill_seen.value_or(-1);
}

namespace {
struct SavedRuntime final : book::RuntimeSnapshot {
  std::optional<std::int64_t> index;
  Value state;
  SavedRuntime(std::optional<std::int64_t> i, Value s) : index(i), state(std::move(s)) {}
};
}  // namespace

template <RunNumber N>
std::unique_ptr<book::RuntimeSnapshot> OxleRun<N>::save_runtime() {
  return std::make_unique<SavedRuntime>(eval_ctx->runtime_index, eval_ctx->runtime_state);
}

template <RunNumber N>
void OxleRun<N>::restore_runtime(std::unique_ptr<book::RuntimeSnapshot> snapshot) {
  auto& saved = dynamic_cast<SavedRuntime&>(*snapshot);
  eval_ctx->runtime_index = saved.index;
  eval_ctx->runtime_state = std::move(saved.state);
  published_metrics_.reset();  // the restored state was made from other metrics
  oxle::clear_run_cache(*eval_ctx);
}

template <RunNumber N>
void OxleRun<N>::hold_audits() {
  holding_audits = true;
  held_audits.clear();
}

template <RunNumber N>
void OxleRun<N>::adjust_held_audits(FunctionRef<void(book::HeldAudit<N>&)> adjust) {
  for (HeldRecord& held : held_audits) {
    held.figures.kind = held.kind;  // the view is made here: the list may have moved its strings
    adjust(held.figures);
    correct_held_record(held.record, held.figures);
  }
}

template <RunNumber N>
void OxleRun<N>::release_audits(bool deliver) {
  holding_audits = false;
  std::vector<HeldRecord> held = std::move(held_audits);
  held_audits.clear();
  if (deliver && args.audit) {
    for (HeldRecord& h : held) args.audit(h.record);
  }
}

template <RunNumber N>
void OxleRun<N>::refresh_runtime_state(std::int64_t bar_index, const N& ref_price) {
  eval_ctx->runtime_index = bar_index;
  // Nothing reads the state past the first one: the index is all a refresh moves.
  if (!runtime_state_read && !eval_ctx->runtime_state.is_null()) return;
  const double eps = cells.eps;
  PublishedMetrics now{book::_position_metrics_for(cells.long_pos, eps, ref_price, bar_index),
                       book::_position_metrics_for(cells.short_pos, eps, ref_price, bar_index)};
  const bool tagged = has_open_tag(cells.long_pos, eps) || has_open_tag(cells.short_pos, eps);
  // The state is immutable and shared (the history may hold it): an unchanged
  // untagged pair publishes the same value again instead of a copy.
  if (!tagged && published_metrics_ && published_metrics_->long_side == now.long_side &&
      published_metrics_->short_side == now.short_side && !eval_ctx->runtime_state.is_null()) {
    return;
  }
  ValueMap metrics{{"long", side_metrics(cells.long_pos, eps, ref_price, bar_index, now.long_side)},
                   {"short", side_metrics(cells.short_pos, eps, ref_price, bar_index, now.short_side)}};
  eval_ctx->runtime_state = Value(ValueMap{{std::string(POSITION_METRICS_KEY), Value(std::move(metrics))}});
  if (tagged) {
    published_metrics_.reset();
  } else {
    published_metrics_ = std::move(now);
  }
}

template <RunNumber N>
void OxleRun<N>::set_series_value(std::string_view name, std::int64_t index, const Value& value) {
  const oxle::Column* found = eval_ctx->series->find(name);
  if (found == nullptr || index < 0 || static_cast<std::size_t>(index) >= found->size()) return;
  // Columns are shared handles: writing through a copy writes the run's series.
  oxle::Column column = *found;
  column.set(static_cast<std::size_t>(index), value);
}

template <RunNumber N>
void OxleRun<N>::refresh_runtime_derives(std::int64_t index) {
  oxle::EvalContext& ctx = *eval_ctx;
  for (const std::string& name : runtime_kept_names) {
    Value carried;
    if (index != 0) {
      const oxle::Column* column = ctx.series->find(name);
      if (column == nullptr) throw RuntimeFailure("Kept series is not evaluated: " + name);
      carried = column->at(index - 1);
    } else if (const Value* initial = runtime_initial_keeps.find(name)) {
      carried = *initial;
    }
    set_series_value(name, index, carried);
  }
  for (const oxle::OxleAssignment& item : runtime_derive_items) {
    const Value value = oxle::eval_expr_at(item.expr, index, ctx);
    if (item.tuple()) {
      const ValueMap* map = value.if_map();
      const Value* tag = map != nullptr ? map->find("_tuple") : nullptr;
      if (tag != nullptr && tag->is_bool() && tag->as_bool()) {
        const Value* listed = map->find("values");
        const oxle::ValueList* values = listed != nullptr ? listed->if_list() : nullptr;
        for (std::size_t i = 0; i < item.names.size(); ++i) {
          set_series_value(item.names[i], index, values != nullptr && i < values->size() ? (*values)[i] : Value());
        }
      } else {
        set_series_value(item.names.front(), index, value);
        for (std::size_t i = 1; i < item.names.size(); ++i) set_series_value(item.names[i], index, Value());
      }
    } else if (const auto name = item.name()) {
      set_series_value(*name, index, item.bool_series ? Value(oxle::coerce_series_bool(value)) : value);
    }
  }
}

template <RunNumber N>
void OxleRun<N>::prepare_decision(std::int64_t index, const N& ref_price, bool final, bool warmup) {
  // The common bar reads no state and has no runtime derives: it only moves the
  // index and clears the cache, so the calls below are taken only when needed.
  oxle::EvalContext& ctx = *eval_ctx;
  if (runtime_state_read || ctx.runtime_state.is_null()) {
    refresh_runtime_state(index, ref_price);
  } else {
    ctx.runtime_index = index;
  }
  if (runtime_history_required) ctx.runtime_history[index] = ctx.runtime_state;
  oxle::clear_run_cache(ctx);
  if (strategy.broker_references) {
    reference_decision(index, ref_price, final, warmup);
  } else if (!runtime_kept_names.empty() || !runtime_derive_items.empty()) {
    refresh_runtime_derives(index);
  }
}

template <RunNumber N>
void OxleRun<N>::reference_decision(std::int64_t index, const N& ref_price, bool final, bool warmup) {
  _reference_decision(*this, index, ref_price, final, warmup);
}

namespace {

// A historical run's data digest is written while the program evaluates and
// the bar loop runs; a recorded run digests the rows of its last step instead.
bool digests_typed(const OxleBacktestArgs& args) { return !args.recorded; }

// The setup over rows whose typed form, when they have one, is `typed`, with
// the digest of the typed candles begun, where the run writes it.
// `checked`, when given, is checked_candle_columns(*typed), made as the rows
// were read, or the shared series of prepared candles.
template <RunNumber N>
std::unique_ptr<OxleRun<N>> open_run(const Json& candles, std::shared_ptr<const std::vector<Candle>> typed,
                                     std::optional<CheckedColumns> checked,
                                     std::unique_ptr<BackgroundCandleDigest> typed_digest,
                                     const OxleBacktestArgs& args, const OxleRunServices& services) {
  // One pass over typed candles makes the evaluator's columns and tells
  // whether the entry and causal checks would pass them.
  if (typed && !checked) checked = checked_candle_columns(*typed);
  const std::int64_t n = check_backtest_arguments(candles, args, typed.get(), checked && checked->plain);
  PreparedStrategy prepared =
      prepare_strategy(candles, args, services.payload, typed.get(), checked ? &*checked : nullptr);
  const CaptureFactory inert;
  const CaptureFactory& captures = services.captures ? *services.captures : inert;
  return std::make_unique<OxleRun<N>>(candles, args, n, std::move(prepared), captures, std::move(typed),
                                      std::move(typed_digest));
}

template <RunNumber N>
void check_number_type(const OxleBacktestArgs& args) {
  if (runs_exact(args.cfg) != std::same_as<N, Exact>) {
    throw RuntimeFailure("The run's number type does not match its arithmetic profile");
  }
}

}  // namespace

template <RunNumber N>
std::unique_ptr<OxleRun<N>> open_oxle_run(const Json& candles, const OxleBacktestArgs& args,
                                          const OxleRunServices& services) {
  check_number_type<N>(args);
  // Read once, the evaluator's columns and checks beside; every later reading
  // of a plain row takes the typed record. The digest's threads write and
  // hash the candles as they are read.
  std::shared_ptr<const std::vector<Candle>> typed;
  std::optional<CheckedColumns> checked;
  std::unique_ptr<BackgroundCandleDigest> digest;
  if (digests_typed(args)) {
    if (std::optional<DigestedPlainCandles> plain = plain_checked_candles_digested(candles)) {
      typed = std::move(plain->candles);
      checked = std::move(plain->checked);
      digest = std::move(plain->digest);
    }
  } else if (std::optional<PlainCheckedCandles> plain = plain_checked_candles(candles)) {
    typed = shared_typed_candles(std::move(plain->candles));
    checked = std::move(plain->checked);
  }
  return open_run<N>(candles, std::move(typed), std::move(checked), std::move(digest), args, services);
}

template <RunNumber N>
std::unique_ptr<OxleRun<N>> open_oxle_run(const PreparedCandles& candles, const OxleBacktestArgs& args,
                                          const OxleRunServices& services) {
  check_number_type<N>(args);
  const bool known = candles.typed() && candles.known_digest().has_value();
  // The checks of the candles and their series are made once for every run over them.
  std::optional<CheckedColumns> checked;
  if (candles.typed()) checked = candles.checked_columns();
  std::unique_ptr<BackgroundCandleDigest> digest;
  if (candles.typed() && digests_typed(args) && !known) {
    digest = std::make_unique<BackgroundCandleDigest>(candles.typed());
  }
  std::unique_ptr<OxleRun<N>> run =
      open_run<N>(candles.rows(), candles.typed(), std::move(checked), std::move(digest), args, services);
  run->prepared_candles = &candles;
  return run;
}

template class OxleRun<double>;
template class OxleRun<Exact>;
template std::unique_ptr<OxleRun<double>> open_oxle_run(const Json&, const OxleBacktestArgs&, const OxleRunServices&);
template std::unique_ptr<OxleRun<Exact>> open_oxle_run(const Json&, const OxleBacktestArgs&, const OxleRunServices&);
template std::unique_ptr<OxleRun<double>> open_oxle_run(const PreparedCandles&, const OxleBacktestArgs&,
                                                        const OxleRunServices&);
template std::unique_ptr<OxleRun<Exact>> open_oxle_run(const PreparedCandles&, const OxleBacktestArgs&,
                                                       const OxleRunServices&);

}  // namespace vexlo::backtest::oxle_driver

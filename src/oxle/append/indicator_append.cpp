/*
 * Evaluates programs built from inputs, streams and derives over candle rows, and when later rows
 * extend the rows already seen, computes only the new bars. indicator_plan decides whether a
 * program qualifies and replaces each moving average, rsi or atr call with a private column name.
 * IndicatorAppendCache::run first does a full evaluation, during which seed_indicators builds one
 * running state per planned call and checks it against the reference value at the last bar. A
 * later call with the same key and a matching row prefix goes to evaluate_appended, which grows
 * the stored columns in place and pushes each new bar through the states. Stored rows, stored
 * series and states must therefore cover the same bars, and the states must stay in the order of
 * plan.calls.
 */
#include "oxle/append/indicator_append.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "oxle/append/append_support.h"
#include "oxle/builtins/call_binding.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/semantics.h"
#include "oxle/core/budget.h"
#include "oxle/core/data_fields.h"
#include "oxle/core/errors.h"
#include "oxle/eval/builtins/candle_series.h"
#include "oxle/eval/core/candle_columns.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/program/candle_input.h"
#include "oxle/evaluate_oxle.h"

namespace vexlo::oxle {

namespace {

constexpr std::string_view CAUSAL = "causal-1";
constexpr std::string_view APPEND_STAGE = "Evaluating indicator append";
constexpr std::string_view SEED_STAGE = "Seeding indicator append";
constexpr std::string_view RSI_SEED_STAGE = "Seeding RSI internals";
constexpr std::size_t SEED_REPORT_EVERY = 128;
// row_columns pairs these names by index with its candle_columns array, so a name moved here
// without moving the pointer there would fill a column with another field's values.
constexpr std::array<std::string_view, 7> CANDLE_COLUMNS = {"time",  "open",   "high",      "low",
                                                            "close", "volume", "__closed__"};
// Columns a run allocates per bar besides the derives and the planned calls:
// the six candle fields and "__closed__", and per stream its six fields and
// three status columns.
constexpr std::int64_t CANDLE_COLUMN_COUNT = 7;
constexpr std::int64_t STREAM_COLUMN_COUNT = 9;

// A series entry as the kernels read it: the double of a number, whole number
// or boolean (NaN and infinities kept) and missing where the entry holds none.
struct Reading {
  double value = NAN;
  bool missing = true;
};

Reading reading_of(const Value& v) {
  if (const double* d = v.if_double()) return {*d, false};
  if (const std::int64_t* i = v.if_int()) return {static_cast<double>(*i), false};
  if (const bool* b = v.if_bool()) return {*b ? 1.0 : 0.0, false};
  return {};
}

// An index past the end reads as missing, the same as an entry marked missing, so callers need no
// bounds check of their own.
Reading reading_at(ColumnView view, std::size_t i) {
  if (i >= view.size() || view.is_missing(i)) return {};
  return {view.values[i], false};
}

std::size_t period_size(std::int64_t period) { return static_cast<std::size_t>(period); }

// Rsi and atr are smoothed by the rma recursion, so both map to Rma. For atr the caller supplies
// true ranges as the source; rsi smooths a gain and a loss separately.
AverageKind average_kind(IndicatorKind kind) {
  switch (kind) {
    case IndicatorKind::Sma: return AverageKind::Sma;
    case IndicatorKind::Ema: return AverageKind::Ema;
    case IndicatorKind::Rma:
    case IndicatorKind::Rsi:
    case IndicatorKind::Atr: return AverageKind::Rma;
  }
  return AverageKind::Rma;
}

const std::string* setting_text(const OxleProgram& program, std::string_view key) {
  const Value* v = program.settings.find(key);
  return v != nullptr ? v->if_text() : nullptr;
}

// Lowers derive expressions: indicator calls become private names.
class Lowering {
 public:
  Lowering(const OxleProgram& program, const ValueMap& inputs, std::unordered_set<std::string>& known,
           IndicatorPlan& plan)
      : program_(program), inputs_(inputs), known_(known), plan_(plan) {}

  // The lowered expression, or null when the program does not qualify.
  ExprPtr lower(const ExprPtr& node) {
    // The weight goes up once per visited node and is kept in the plan, where run multiplies it by
    // the bar count to compare with the evaluation budget. A null result at any depth travels up
    // and rejects the whole program.
    if (!node || ++plan_.weight > INDICATOR_APPEND_MAX_WEIGHT) return nullptr;
    switch (node->kind()) {
      case ExprKind::Number:
      case ExprKind::Bool:
      case ExprKind::Null:
      case ExprKind::String: return node;
      // Only candle columns, inputs, stream columns and derives that were lowered earlier are
      // known, so a derive that refers to itself or to a later derive does not qualify.
      case ExprKind::Ident: return known_.contains(node->as<ExprIdent>().name) ? node : nullptr;
      case ExprKind::Unary: {
        const auto& unary = node->as<ExprUnary>();
        ExprPtr operand = lower(unary.operand);
        if (!operand) return nullptr;
        // An unchanged operand comes back as the same pointer, so a subtree without indicator
        // calls is shared with the program instead of being rebuilt.
        if (operand == unary.operand) return node;
        return make_expr(ExprUnary{unary.op, std::move(operand)});
      }
      case ExprKind::Binary: {
        const auto& binary = node->as<ExprBinary>();
        // Left goes before right because lowering appends to plan_.calls: the calls of a derive
        // are numbered, and later evaluated, in the order they are met here.
        ExprPtr left = lower(binary.left);
        if (!left) return nullptr;
        ExprPtr right = lower(binary.right);
        if (!right) return nullptr;
        if (left == binary.left && right == binary.right) return node;
        return make_expr(ExprBinary{binary.op, std::move(left), std::move(right)});
      }
      case ExprKind::Call: return lower_call(node);
    }
    return nullptr;
  }

 private:
  // Accepts a number literal or a declared program input, whose value may come from the caller's
  // overrides. Anything else, such as an arithmetic expression, gives no period. The value must be
  // whole and between 1 and INDICATOR_APPEND_MAX_PERIOD: 14.0 gives 14, while 14.5, 0 and NaN are
  // refused.
  std::optional<std::int64_t> period_of(const ExprPtr& arg) const {
    if (!arg) return std::nullopt;
    double value = 0.0;
    if (const auto* number = arg->get_if<ExprNumber>()) {
      value = number->value;
    } else if (const auto* ident = arg->get_if<ExprIdent>()) {
      if (!program_.inputs.contains(ident->name)) return std::nullopt;
      const Value* v = inputs_.find(ident->name);
      if (v == nullptr) return std::nullopt;
      if (const double* d = v->if_double()) {
        value = *d;
      } else if (const std::int64_t* i = v->if_int()) {
        if (*i < 1 || *i > INDICATOR_APPEND_MAX_PERIOD) return std::nullopt;
        value = static_cast<double>(*i);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    // The finiteness and range tests come before the cast because converting a NaN or out-of-range
    // double to an integer is undefined.
    if (!std::isfinite(value) || std::trunc(value) != value || value < 1.0 ||
        value > static_cast<double>(INDICATOR_APPEND_MAX_PERIOD)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }

  // Call names match without regard to case, and two aliases fold into sma and rma. On success the
  // call is recorded in the plan and an identifier naming its private column takes its place in
  // the expression.
  ExprPtr lower_call(const ExprPtr& node) {
    const auto& call = node->as<ExprCall>();
    std::string name = text::to_lower(call.name);
    if (name == "ma") name = "sma";
    if (name == "wilder") name = "rma";
    IndicatorKind kind{};
    if (name == "sma") {
      kind = IndicatorKind::Sma;
    } else if (name == "ema") {
      kind = IndicatorKind::Ema;
    } else if (name == "rma") {
      kind = IndicatorKind::Rma;
    } else if (name == "rsi") {
      kind = IndicatorKind::Rsi;
    } else if (name == "atr") {
      kind = IndicatorKind::Atr;
    } else {
      return nullptr;
    }
    static const std::array<std::string, 1> ATR_PARAMS = {"period"};
    static const std::array<std::string, 2> SOURCE_PARAMS = {"source", "period"};
    const bool atr = kind == IndicatorKind::Atr;
    BoundCallArgs bound;
    try {
      bound = atr ? _bind_call_args(call, ATR_PARAMS, std::nullopt, true)
                  : _bind_call_args(call, SOURCE_PARAMS, std::nullopt, true);
    } catch (const OxleError&) {
      // Arguments that do not bind only disqualify the program here, so that it goes to a full
      // evaluation instead of failing during planning.
      return nullptr;
    }
    if (!bound.extra.empty()) return nullptr;
    for (const auto& [param, arg] : bound.bound) {
      if (!arg) return nullptr;
    }
    // A call weighs one more than its node, to cover the push into its state. For sma(close, 3) >
    // 10 the weight is 5: the comparison, the call, this extra one, close and the 10. The period
    // is not lowered and adds nothing.
    if (++plan_.weight > INDICATOR_APPEND_MAX_WEIGHT) return nullptr;
    // The period is the last parameter in both parameter lists, so back() serves atr as well as
    // the calls with a source.
    const std::optional<std::int64_t> period = period_of(bound.bound.back().second);
    if (!period) return nullptr;
    ExprPtr source;
    ExprPtr original;
    if (!atr) {
      original = bound.bound.front().second;
      source = lower(original);
      if (!source) return nullptr;
    }
    // The index is taken after the source was lowered, so an inner call always gets the lower
    // number. In sma(ema(close, 5), 3) the ema is call 0 and the sma call 1, whose lowered source
    // is the private name of call 0. Going through the calls in index order then finds each source
    // already computed.
    const std::size_t index = plan_.calls.size();
    std::string private_name = std::string(INDICATOR_APPEND_PREFIX) + std::to_string(index);
    if (index >= INDICATOR_APPEND_MAX_CALLS || known_.contains(private_name) ||
        program_.inputs.contains(private_name)) {
      return nullptr;
    }
    // Both forms of the source are kept: the lowered one for appended bars, where the private
    // columns exist, and the original one, with the whole call, for seeding against a full
    // evaluation that knows no private names.
    plan_.calls.push_back(IndicatorCall{private_name, kind, *period, source, original, node});
    return make_expr(ExprIdent{.name = std::move(private_name)});
  }

  const OxleProgram& program_;
  const ValueMap& inputs_;
  // Shared with indicator_plan, which adds each derive's name after that derive has been lowered.
  std::unordered_set<std::string>& known_;
  IndicatorPlan& plan_;
};

// A stream on the chart's own market and clock: a full evaluation gives its
// columns the chart's own rows, so an append can fill them from the new rows.
// Any selector, even an empty one, is left to a full evaluation.
bool chart_clock_stream(const OxleStreamRecord& stream) {
  return !stream.name.empty() && (stream.type.empty() || stream.type == "ohlcv") && !stream.exchange &&
         !stream.symbol && !stream.market && !stream.timeframe && !stream.timeframe_ms && !stream.exchange_expr &&
         !stream.symbol_expr && !stream.market_expr && !stream.timeframe_expr;
}

// Joins with a dot, so prefix "a" and field "close" give "a.close".
std::string stream_column(std::string_view prefix, std::string_view field) {
  std::string out;
  out.reserve(prefix.size() + 1 + field.size());
  out.append(prefix).append(".").append(field);
  return out;
}


// The true range of bar i as the engine's true-range series has it.
// Whether a state's last output (`has`, `ours`) is the reference's own value.
bool same_output(bool has, double ours, const Value& reference) {
  if (!has) return reference.is_null();
  const double* d = reference.if_double();
  // Comparing bits instead of values makes the match exact: 0.0 and -0.0 differ, and a NaN matches
  // a NaN with the same bits, which == would refuse.
  return d != nullptr && std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(ours);
}

// Seeding's progress, per call: for rsi ("Seeding RSI internals", i, n) at
// every SEED_REPORT_EVERY-th bar while the per-bar gains and losses are read,
// then for each average (rsi: the gain, then the loss average) (SEED_STAGE, 0,
// n) and, for an ema or rma, (SEED_STAGE, i, n) at every SEED_REPORT_EVERY-th
// reading until its seed period of finite readings is complete.
void report_seeding(const IndicatorCall& call, ColumnView source, std::int64_t total, const EvalControl& control) {
  const std::size_t n = source.size();
  const auto finite = [&](std::size_t i) {
    const Reading r = reading_at(source, i);
    return !r.missing && std::isfinite(r.value);
  };
  // rsi averages a gain and a loss per bar, which exist where two finite
  // readings follow each other.
  const auto paired = [&](std::size_t i) { return i > 0 && finite(i) && finite(i - 1); };
  const std::size_t period = period_size(call.period);
  const auto average = [&](auto counts) {
    control(SEED_STAGE, 0, total);
    if (average_kind(call.kind) == AverageKind::Sma) return;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < n && seen < period; ++i) {
      if (i % SEED_REPORT_EVERY == 0) control(SEED_STAGE, static_cast<std::int64_t>(i), total);
      if (counts(i)) ++seen;
    }
  };
  if (call.kind != IndicatorKind::Rsi) {
    average(finite);
    return;
  }
  for (std::size_t i = 0; i < n; i += SEED_REPORT_EVERY) control(RSI_SEED_STAGE, static_cast<std::int64_t>(i), total);
  average(paired);
  average(paired);
}

// Restores the context's budget when seeding ends.
class BudgetSwap {
 public:
  // The evaluations made while seeding are charged to a fresh budget sized for count bars, not to
  // the budget of the run in progress. The destructor puts the old one back on early returns and
  // exceptions too.
  BudgetSwap(EvalContext& ctx, std::size_t count)
      : ctx_(ctx), saved_(std::exchange(ctx.budget, std::make_shared<EvalBudget>(static_cast<std::int64_t>(count)))) {}
  ~BudgetSwap() { ctx_.budget = std::move(saved_); }
  BudgetSwap(const BudgetSwap&) = delete;
  BudgetSwap& operator=(const BudgetSwap&) = delete;

 private:
  EvalContext& ctx_;
  std::shared_ptr<EvalBudget> saved_;
};

}  // namespace

// ---- states ----

Average::Average(AverageKind kind, std::int64_t period) : kind_(kind), period_(period_size(period)) {
  // The whole-series kernels cap a period at the series length plus one; a
  // running state has no such length, so it is built for the largest period.
  const auto uncapped = static_cast<std::size_t>(INDICATOR_APPEND_MAX_PERIOD);
  // Only the recursive kinds get a state object; an sma works from its window vectors alone.
  if (kind == AverageKind::Ema) ema_ = ema_state(static_cast<double>(period), uncapped);
  if (kind == AverageKind::Rma) rma_ = rma_state(static_cast<double>(period), uncapped);
}

// Takes one bar's value and returns the average at that bar, or nothing while there is none. An
// sma keeps a missing entry apart from a NaN, whereas the recursive kinds are told for both that
// the bar has no number.
std::optional<double> Average::push(std::optional<double> value, CheckHook check) {
  const bool number = value.has_value() && std::isfinite(*value);
  if (kind_ == AverageKind::Sma) {
    window_.push_back(value.value_or(NAN));
    window_missing_.push_back(value.has_value() ? 0 : 1);
    // The window never holds more than period_ entries. With period 3, pushing 1 and 2 gives
    // nothing, 3 gives the mean of 1, 2 and 3, which is 2, and pushing 4 drops the 1 and gives 3.
    if (window_.size() > period_) {
      window_.erase(window_.begin());
      window_missing_.erase(window_missing_.begin());
    }
    if (window_.size() < period_) return std::nullopt;
    scratch_.assign(period_, NAN);
    scratch_missing_.assign(period_, 1);
    sma_series(ColumnView{window_, window_missing_}, static_cast<double>(period_),
               ColumnOut{scratch_, scratch_missing_}, check);
    // Only the last output is read, since it alone has a full window of period_ entries behind it.
    if (scratch_missing_.back() != 0) return std::nullopt;
    return scratch_.back();
  }
  double result = 0.0;
  // The 0.0 merely fills the argument when the bar has no number; the flag before it tells the
  // recursion so.
  const bool has = kind_ == AverageKind::Ema ? ema_->next(number, number ? *value : 0.0, result)
                                             : rma_->next(number, number ? *value : 0.0, result);
  if (!has) return std::nullopt;
  return result;
}

// Brings the average to where it stands after the last entry of values. For an sma the last
// period_ entries are enough and replace the window: 10 entries with period 3 load entries 7, 8
// and 9. With fewer entries than the period the window just stays short.
void Average::seed(ColumnView values) {
  if (kind_ == AverageKind::Sma) {
    const std::size_t n = values.size();
    const std::size_t first = n > period_ ? n - period_ : 0;
    window_.assign(values.values.begin() + static_cast<std::ptrdiff_t>(first), values.values.end());
    window_missing_.clear();
    for (std::size_t i = first; i < n; ++i) window_missing_.push_back(values.is_missing(i) ? 1 : 0);
    return;
  }
  // A recursive average depends on every earlier reading, so all of them are pushed, on top of
  // whatever the state already holds. Seeding therefore expects a newly built state.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Reading r = reading_at(values, i);
    (void)push(r.missing ? std::nullopt : std::optional<double>(r.value));
  }
}

IndicatorState::IndicatorState(IndicatorKind kind, std::int64_t period) : kind_(kind) {
  // Exactly one of rsi_ and average_ is set, and the other methods pick by kind_ before
  // dereferencing either.
  if (kind == IndicatorKind::Rsi) {
    rsi_.emplace(static_cast<double>(period), static_cast<std::size_t>(INDICATOR_APPEND_MAX_PERIOD));
  } else {
    average_.emplace(average_kind(kind), period);
  }
}

// For an rsi, the previous bar's value and this one are laid out as a two-entry series, so the
// stepping function written for whole series can run at index 1. Bars must be pushed in order and
// without gaps, because previous_ is the only price history kept.
std::optional<double> IndicatorState::push(std::optional<double> value, CheckHook check) {
  if (kind_ != IndicatorKind::Rsi) return average_->push(value, check);
  // The engine's rsi step over this bar and the one before.
  std::array<double, 2> values = {previous_, value.value_or(NAN)};
  std::array<std::uint8_t, 2> missing = {static_cast<std::uint8_t>(previous_number_ ? 0 : 1),
                                         static_cast<std::uint8_t>(value ? 0 : 1)};
  std::array<double, 2> out_values = {NAN, NAN};
  std::array<std::uint8_t, 2> out_missing = {1, 1};
  // The first bar has no predecessor, so the view shrinks to one entry and the step runs at index
  // 0. After that, bars_ matters only in being nonzero.
  const std::size_t at = bars_ == 0 ? 0 : 1;
  if (at == 0) {
    values[0] = values[1];
    missing[0] = missing[1];
  }
  rsi_->step(ColumnView{std::span<const double>(values.data(), at + 1),
                        std::span<const std::uint8_t>(missing.data(), at + 1)},
             at, ColumnOut{out_values, out_missing});
  ++bars_;
  // True for any value that was present, NaN included; only a missing bar clears it.
  previous_number_ = value.has_value();
  previous_ = value.value_or(NAN);
  if (out_missing[at] != 0) return std::nullopt;
  return out_values[at];
}

void IndicatorState::seed(ColumnView values) {
  if (kind_ != IndicatorKind::Rsi) {
    average_->seed(values);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Reading r = reading_at(values, i);
    (void)push(r.missing ? std::nullopt : std::optional<double>(r.value));
  }
}

// ---- checkpoint records ----

namespace {

template <class State>
AverageRecord recursive_record(const State& state) {
  const auto f = state.fields();
  AverageRecord r;
  r.total = f.total;
  r.count = static_cast<std::int64_t>(f.count);
  r.seeded = f.seeded;
  // The last average goes into the record only once seeding is complete and a value exists, so an
  // absent previous covers both cases.
  if (f.seeded && !f.previous_missing) r.previous = f.previous;
  return r;
}

// Loads a record into a recursive state, or returns false and leaves the state as it was. With
// period 14, a count of 5 goes only with seeded false and a count of 14 only with seeded true. A
// window belongs to an sma and is refused here, as is a previous value on an average that is still
// seeding.
template <class State>
bool recursive_restore(State& state, const AverageRecord& r) {
  const auto p = static_cast<std::int64_t>(state.period());
  // Seeding sums exactly p numbers; a seeded average has stopped counting.
  if (r.window || r.count < 0 || r.count > p || r.seeded != (r.count == p) || (!r.seeded && r.previous) ||
      !std::isfinite(r.total)) {
    return false;
  }
  typename State::Fields f;
  f.total = r.total;
  f.count = static_cast<std::size_t>(r.count);
  f.seeded = r.seeded;
  f.previous_missing = !r.previous.has_value();
  f.previous = r.previous.value_or(0.0);
  state.restore(f);
  return true;
}

}  // namespace

AverageRecord Average::record() const {
  if (kind_ == AverageKind::Ema) return recursive_record(*ema_);
  if (kind_ == AverageKind::Rma) return recursive_record(*rma_);
  // An sma is described by its window, which is set even when empty because restore requires it.
  // With period 3, after pushing 1 and then a missing bar, the record has count 2, seeded false
  // and a window of 1 and an empty entry.
  AverageRecord r;
  r.count = static_cast<std::int64_t>(window_.size());
  r.seeded = window_.size() == period_;
  std::vector<std::optional<double>> window;
  window.reserve(window_.size());
  for (std::size_t i = 0; i < window_.size(); ++i) {
    window.push_back(window_missing_[i] != 0 ? std::nullopt : std::optional<double>(window_[i]));
  }
  r.window = std::move(window);
  return r;
}

bool Average::restore(const AverageRecord& r) {
  if (kind_ == AverageKind::Ema) return recursive_restore(*ema_, r);
  if (kind_ == AverageKind::Rma) return recursive_restore(*rma_, r);
  // The window may not exceed the period: push removes one entry at a time and then gives the
  // kernel output columns of exactly period_ entries, so a longer window would no longer match
  // them. The test precedes the clearing, so a refused record changes nothing.
  if (!r.window || r.window->size() > period_ || r.previous) return false;
  window_.clear();
  window_missing_.clear();
  for (const std::optional<double>& v : *r.window) {
    window_.push_back(v.value_or(NAN));
    window_missing_.push_back(v ? 0 : 1);
  }
  return true;
}

IndicatorRecord IndicatorState::record() const {
  IndicatorRecord r;
  if (kind_ != IndicatorKind::Rsi) {
    r.average = average_->record();
    return r;
  }
  if (previous_number_) r.previous = previous_;
  // For an rsi, average carries the gain side and loss the loss side. The other kinds leave loss
  // empty, which restored uses to reject a record of the wrong shape.
  r.average = recursive_record(rsi_->gain());
  r.loss = recursive_record(rsi_->loss());
  return r;
}

std::optional<IndicatorState> IndicatorState::restored(IndicatorKind kind, std::int64_t period,
                                                       const IndicatorRecord& r) {
  // The range is tested before construction because the constructor converts the period to an
  // unsigned size and hands it to the kernels unchecked.
  if (period < 1 || period > INDICATOR_APPEND_MAX_PERIOD) return std::nullopt;
  IndicatorState state(kind, period);
  if (kind != IndicatorKind::Rsi) {
    if (r.previous || r.loss || !state.average_->restore(r.average)) return std::nullopt;
    return state;
  }
  // A failure on the loss side can leave the gain side already loaded, which does no harm because
  // the local state is then discarded.
  if (!r.loss || !recursive_restore(state.rsi_->gain(), r.average) || !recursive_restore(state.rsi_->loss(), *r.loss)) {
    return std::nullopt;
  }
  if (r.previous && !std::isfinite(*r.previous)) return std::nullopt;
  state.bars_ = 1;  // records are taken after at least one bar
  state.previous_number_ = r.previous.has_value();
  state.previous_ = r.previous.value_or(NAN);
  return state;
}

// ---- plan ----

std::optional<IndicatorPlan> indicator_plan(const OxleProgram& program, const Value& inputs) {
  // An empty result means only that the program must be evaluated in full; it is not an error. The
  // conditions come in stages: language version and settings, then sections that have to be
  // absent, then streams, then each derive.
  const std::string* semantics = setting_text(program, "semantics");
  if (program.version != "2" || semantics == nullptr || *semantics != CAUSAL ||
      program.settings.contains("references") || program.bar_ordered) {
    return std::nullopt;
  }
  if (!program.keeps.empty() || !program.execute.empty() || !program.signals.empty() || !program.alerts.empty() ||
      !program.functions.empty() || !program.panels.empty() || program.risk || !program.rules.empty() ||
      !program.guards.empty()) {
    return std::nullopt;
  }
  IndicatorPlan plan;
  std::unordered_set<std::string> known;
  for (std::string_view field : CANDLE_COLUMNS) known.emplace(field);
  for (const auto& [name, value] : program.inputs) known.insert(name);
  for (const OxleStreamRecord& stream : program.streams) {
    if (!chart_clock_stream(stream)) return std::nullopt;
    known.insert(stream.name);
    for (std::string_view field : FIELDS) known.insert(stream_column(stream.name, field));
    for (std::string_view field : STATUS_FIELDS) known.insert(stream_column(stream.name, field));
    plan.prefixes.push_back(stream.name);
  }
  // Copied before any derive name is added, so that a derive cannot take the name of a candle
  // column, an input or a stream column. Those columns are filled from the rows or inputs, not
  // from an expression.
  const std::unordered_set<std::string> reserved = known;

  // Overrides replace the program's defaults, so a period input with default 14 and override 21 is
  // planned as 21. The plan therefore depends on the inputs, which is why plan_for compares them.
  ValueMap effective = program.inputs;
  if (const ValueMap* overrides = inputs.if_map()) {
    for (const auto& [name, value] : *overrides) effective = effective.with(name, value);
  }

  Lowering lowering(program, effective, known, plan);
  std::unordered_set<std::string> assigned;
  for (std::size_t d = 0; d < program.derive.size(); ++d) {
    const OxleAssignment& a = program.derive[d];
    if (a.names.size() != 1 || a.side_effect || a.is_keep_update) return std::nullopt;
    const std::string& name = a.names[0];
    // Each name may be derived once, since every derive writes its own output column found by
    // name, and the private prefix is kept free for the lowered calls.
    if (reserved.contains(name) || assigned.contains(name) || name.starts_with(INDICATOR_APPEND_PREFIX)) {
      return std::nullopt;
    }
    const std::size_t first = plan.calls.size();
    ExprPtr lowered = lowering.lower(a.expr);
    if (!lowered) return std::nullopt;
    // The two indexes form a half-open range of the calls this derive added. If the first derive
    // holds two calls and the second one, their ranges are 0 to 2 and 2 to 3; a derive without
    // calls gets an empty range.
    plan.assignments.push_back(IndicatorAssignment{d, std::move(lowered), first, plan.calls.size()});
    assigned.insert(name);
    known.insert(name);
  }
  return plan;
}

// Runs inside the full evaluation, while its context still holds the reference series. It returns
// one state per planned call, in plan order, and a single call that cannot be read or reproduced
// gives up the whole set.
std::optional<std::vector<IndicatorState>> seed_indicators(const IndicatorPlan& plan, EvalContext& ctx,
                                                      std::size_t count, const EvalControl& control) {
  const auto total = static_cast<std::int64_t>(count);
  if (count == 0) return std::nullopt;
  BudgetSwap budget(ctx, count);
  std::vector<IndicatorState> states;
  states.reserve(plan.calls.size());
  for (const IndicatorCall& call : plan.calls) {
    // A reference that cannot be read proves nothing; what the caller's
    // control raises passes through.
    std::optional<Column> source;
    try {
      // The source as the reference evaluated it: its cached series.
      source = call.kind == IndicatorKind::Atr ? _true_range_series(ctx) : _eval_series(call.original_source, ctx);
    } catch (const OxleError&) {
      return std::nullopt;
    }
    // Each source must have one entry per bar; otherwise the state would stand at another bar than
    // the stored rows.
    if (source->size() != count) return std::nullopt;
    const ColumnView view = source->view();
    if (control) report_seeding(call, view, total, control);
    IndicatorState state(call.kind, call.period);
    state.seed(view);
    // The state must give the reference's own value at the last bar once
    // more: replay it on a copy.
    IndicatorState check(call.kind, call.period);
    const std::size_t p = period_size(call.period);
    // An sma's last value depends on its last window alone.
    const std::size_t first = call.kind == IndicatorKind::Sma && count > p ? count - p : 0;
    bool has = false;
    double last = 0.0;
    for (std::size_t i = first; i < count; ++i) {
      const Reading r = reading_at(view, i);
      const std::optional<double> out = check.push(r.missing ? std::nullopt : std::optional<double>(r.value));
      has = out.has_value();
      // The 0.0 used for a missing output is never compared, since same_output looks at has first.
      last = out.value_or(0.0);
    }
    try {
      if (!same_output(has, last, eval_expr_at(call.call, total - 1, ctx))) return std::nullopt;
    } catch (const OxleError&) {
      return std::nullopt;
    }
    states.push_back(std::move(state));
  }
  if (control) control(SEED_STAGE, total, total);
  return states;
}

// ---- cache ----

struct IndicatorAppendCache::State {
  // Identifies what the stored series were computed from; run compares it before it looks at the
  // rows.
  std::string key;
  RowPrefix rows;
  OxleEvalResult result;  // without events: a planned program has no order rules
  // One per planned call, in the order of plan.calls, each standing after the last row held in
  // rows.
  std::vector<IndicatorState> states;
};

namespace {

// Every column that candle rows fill, with the rows' own values: the candle
// columns, and per admitted stream its fields (the chart's own rows) and its
// status (always available, never stale, of age 0).
std::vector<std::pair<std::string, Column>> row_columns(const IndicatorPlan& plan, const ValueList& rows) {
  const CandleSeries candles = candle_series_from_rows(rows);
  const std::array<const Column*, 7> candle_columns = {&candles.time,  &candles.open,   &candles.high,  &candles.low,
                                                       &candles.close, &candles.volume, &candles.closed};
  const std::size_t n = rows.size();
  const Column available = Column::numbers_of_kind(ColumnKind::Boolean, std::vector<double>(n, 1.0), {});
  const Column stale = Column::numbers_of_kind(ColumnKind::Boolean, std::vector<double>(n, 0.0), {});
  const Column age = Column::numbers_of_kind(ColumnKind::Integer, std::vector<double>(n, 0.0), {});
  const std::array<const Column*, 3> status_columns = {&available, &stale, &age};
  std::vector<std::pair<std::string, Column>> fills;
  fills.reserve(CANDLE_COLUMNS.size() + plan.prefixes.size() * (FIELDS.size() + STATUS_FIELDS.size()));
  for (std::size_t f = 0; f < CANDLE_COLUMNS.size(); ++f) fills.emplace_back(CANDLE_COLUMNS[f], *candle_columns[f]);
  for (const std::string& prefix : plan.prefixes) {
    // Fields and candle columns are paired by index, so FIELDS must list the candle fields in the
    // order of candle_columns. The status fields below depend on the order available, stale, age
    // in the same way.
    for (std::size_t f = 0; f < FIELDS.size(); ++f) fills.emplace_back(stream_column(prefix, FIELDS[f]), *candle_columns[f]);
    for (std::size_t f = 0; f < STATUS_FIELDS.size(); ++f) {
      fills.emplace_back(stream_column(prefix, STATUS_FIELDS[f]), *status_columns[f]);
    }
  }
  return fills;
}

// Evaluates bars `start` .. rows − 1 into the stored `series`, grown in place,
// advancing `states`. False, with nothing changed, when the new rows' candle
// columns would not continue the stored ones. `drop` is set when a failure
// left the series in another kind than they had.
bool evaluate_appended(const OxleProgram& program, const IndicatorPlan& plan, const ValueList& rows,
                       const Value& inputs, std::vector<SeriesColumn>& series, std::vector<IndicatorState>& states,
                       std::size_t start, const EvalControl& control, bool& drop) {
  const std::size_t n = rows.size();
  const ValueList tail_rows(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end());
  const std::vector<std::pair<std::string, Column>> fills = row_columns(plan, tail_rows);
  // series.size() marks a column that was not found. All lookups and kind checks finish before the
  // series grow, which is what allows a false return to promise that nothing changed.
  std::vector<std::size_t> fill_at(fills.size(), series.size());
  for (std::size_t f = 0; f < fills.size(); ++f) {
    for (std::size_t k = 0; k < series.size(); ++k) {
      if (series[k].name == fills[f].first) fill_at[f] = k;
    }
    const ColumnKind kind = fills[f].second.kind();
    // A tail column of kind Empty fits a stored column of any kind; otherwise the kinds must
    // agree, because the new entries are written into the existing column.
    if (fill_at[f] == series.size() || (kind != series[fill_at[f]].values.kind() && kind != ColumnKind::Empty)) {
      return false;
    }
  }
  std::vector<std::size_t> outputs;
  for (const IndicatorAssignment& a : plan.assignments) {
    std::size_t at = series.size();
    for (std::size_t k = 0; k < series.size(); ++k) {
      if (series[k].name == program.derive[a.derive].names[0]) at = k;
    }
    if (at == series.size()) return false;
    outputs.push_back(at);
  }

  GrownSeries grown(series, start, n);
  try {
    for (std::size_t f = 0; f < fills.size(); ++f) {
      Column& column = series[fill_at[f]].values;
      // The fills cover only the new rows, so their index is shifted: with start 100, bar 101
      // takes entry 1.
      for (std::size_t i = start; i < n; ++i) column.set(i, fills[f].second.at(i - start));
    }
    auto table = std::make_shared<SeriesTable>();
    // Expressions read through this table while results are written through series and calls, so
    // the table's entries have to reflect those later writes. A derive may use a value that an
    // earlier derive wrote for the same bar.
    for (SeriesColumn& s : series) table->set(s.name, s.values);
    std::vector<Column> calls;
    calls.reserve(plan.calls.size());
    for (const IndicatorCall& call : plan.calls) {
      // Private columns span all n bars, but the entries before start stay missing. That is enough
      // because lowered expressions are evaluated from start onwards only.
      calls.push_back(Column::missing(n));
      table->set(call.name, calls.back());
    }

    EvalContext ctx = build_eval_context(table, program_input_table(program, inputs), Value(program.version),
                                         std::string(CAUSAL));
    // Passes the budget's periodic check on to the caller's control without a stage or position,
    // so the caller can also step in during the evaluation of a single bar.
    if (control) ctx.budget->set_check([control] { control(std::nullopt, std::nullopt, std::nullopt); });
    const CandleViews bars(ctx);
    // Bars go on the outside because each state takes one bar at a time. Within a bar, a derive's
    // calls come before its lowered expression, which reads their private columns. For
    // sma(ema(close, 5), 3) the ema takes close and writes its column, the sma reads that entry
    // and writes its own, and the lowered derive then simply reads the sma's.
    for (std::size_t i = start; i < n; ++i) {
      const auto bar = static_cast<std::int64_t>(i);
      if (control) control(APPEND_STAGE, bar, static_cast<std::int64_t>(n));
      for (std::size_t k = 0; k < plan.assignments.size(); ++k) {
        const IndicatorAssignment& a = plan.assignments[k];
        for (std::size_t c = a.first_call; c < a.end_call; ++c) {
          const IndicatorCall& call = plan.calls[c];
          std::optional<double> source;
          if (call.kind == IndicatorKind::Atr) {
            source = true_range_at(bars, i);
          } else if (const Reading r = reading_of(eval_expr_at(call.source, bar, ctx)); !r.missing) {
            source = r.value;
          }
          // Every bar is pushed, missing ones included, so that the state's window or recursion
          // stays in step with the bars.
          const std::optional<double> out = states[c].push(source);
          if (out) {
            calls[c].set_number(i, *out);
          } else {
            calls[c].set_missing(i);
          }
        }
        const Value v = eval_expr_at(a.lowered, bar, ctx);
        series[outputs[k]].values.set(i, program.derive[a.derive].bool_series ? Value(coerce_series_bool(v)) : v);
      }
    }
    if (control) control(APPEND_STAGE, static_cast<std::int64_t>(n), static_cast<std::int64_t>(n));
  } catch (...) {
    // Only the series are rolled back. The states may have advanced part of the way, so a caller
    // that goes on after an exception needs its own copy of them.
    drop = !grown.rollback();
    throw;
  }
  return true;
}

}  // namespace

// Rebuilds the stored columns for resuming from a checkpoint. Candle and stream columns are
// recomputed from the first count rows, while other names, such as derives, come back as count
// missing entries: the states carry what later bars need from the past.
std::vector<SeriesColumn> resumed_series(const IndicatorPlan& plan, const ValueList& rows, std::size_t count,
                                         const std::vector<std::string>& names) {
  const ValueList prefix(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(count, rows.size())));
  std::vector<std::pair<std::string, Column>> fills = row_columns(plan, prefix);
  std::vector<SeriesColumn> series;
  series.reserve(names.size());
  for (const std::string& name : names) {
    auto it = std::find_if(fills.begin(), fills.end(), [&](const auto& fill) { return fill.first == name; });
    series.push_back(SeriesColumn{name, it != fills.end() ? it->second : Column::missing(count)});
  }
  return series;
}

void append_indicator_rows(const OxleProgram& program, const IndicatorPlan& plan, const ValueList& rows,
                           const Value& inputs, std::vector<SeriesColumn>& series,
                           std::vector<IndicatorState>& states, std::size_t start, const EvalControl& control) {
  bool drop = false;
  // The order of the tests matters: states are indexed by call number, and start is used as an
  // offset into rows, so both are checked before evaluate_appended runs. Start equal to the row
  // count is allowed and appends nothing.
  if (states.size() != plan.calls.size() || start > rows.size() ||
      !evaluate_appended(program, plan, rows, inputs, series, states, start, control, drop)) {
    throw OxleError("Invalid private indicator checkpoint.");
  }
}

IndicatorAppendCache::IndicatorAppendCache(Value source_identity, nlohmann::ordered_json engine)
    : source_identity_(std::move(source_identity)),
      engine_(std::move(engine)),
      diagnostics_{{"path", "reconstruction"}, {"evaluatedBars", 0}} {}

IndicatorAppendCache::~IndicatorAppendCache() = default;

std::size_t IndicatorAppendCache::covered() const noexcept { return state_ ? state_->rows.size() : 0; }

const std::optional<IndicatorPlan>& IndicatorAppendCache::plan_for(const OxleProgram& program, const Value& inputs) {
  if (!identity_.hold(program) || !plan_inputs_ || !same_values(*plan_inputs_, inputs)) {
    // The remembered inputs are cleared before planning and stored only afterwards, so if planning
    // throws, the next call plans again instead of pairing old inputs with an outdated plan. The
    // key goes too, as it is built from the program digest and the inputs.
    plan_inputs_.reset();
    key_.reset();
    plan_ = indicator_plan(program, inputs);
    plan_inputs_ = inputs;
  }
  return plan_;
}

const std::string& IndicatorAppendCache::key_for(const Value& inputs, const Value& contexts) {
  // Only the contexts are compared, because plan_for has already cleared the key if the program or
  // inputs changed. It must therefore run before this method.
  if (!key_ || !same_values(key_->first, contexts)) {
    key_.reset();
    key_.emplace(contexts, append_cache_key(identity_.digest(), source_identity_, inputs, contexts, engine_));
  }
  return key_->second;
}

OxleEvalResult IndicatorAppendCache::evaluate(const OxleProgram& program, const ValueList& rows,
                                              const Value& inputs, const Value& contexts,
                                              const EvalControl& control) {
  const OxleEvalResult& result = run(program, rows, inputs, contexts, control);
  // The address tells where the result lives. One held in lent_ belongs to this call alone and can
  // be moved out, which avoids copying its columns.
  if (lent_ && &result == &*lent_) {
    OxleEvalResult out = std::move(*lent_);
    lent_.reset();
    return out;
  }
  // The state's own columns keep growing: the caller gets a copy.
  return copy_result(result);
}

const OxleEvalResult& IndicatorAppendCache::evaluate_lent(const OxleProgram& program, const ValueList& rows,
                                                          const Value& inputs, const Value& contexts,
                                                          const EvalControl& control) {
  // The reference lasts only until the next evaluation: that call clears lent_ first and may grow
  // the state's result in place.
  return run(program, rows, inputs, contexts, control);
}

const OxleEvalResult& IndicatorAppendCache::run(const OxleProgram& program, const ValueList& rows,
                                                const Value& inputs, const Value& contexts,
                                                const EvalControl& control) {
  lent_.reset();
  ++calls_;
  unchanged_bars_ = 0;
  // The flag is taken and cleared at once, so a call that throws leaves it false, and the next
  // append does not claim unchanged bars relative to a result the caller never received.
  const bool gave_state = std::exchange(gave_state_, false);
  const std::optional<IndicatorPlan>& plan = plan_for(program, inputs);
  const auto n = static_cast<std::int64_t>(rows.size());
  // An active profile or trace, like any stream contexts, leads to the full evaluation.
  bool admitted = plan && no_contexts(contexts) && current_profile() == nullptr && current_trace() == nullptr;
  if (admitted) {
    // With 3 derives, 1 stream and 4 calls a bar needs 3 + 7 + 9 + 4 = 23 cells, so 1000 bars need
    // 23000. Both limits are tested for all n bars, not just the new ones, so a growing series
    // stops being admitted once its total exceeds them.
    const auto per_bar = static_cast<std::int64_t>(program.derive.size()) + CANDLE_COLUMN_COUNT +
                         STREAM_COLUMN_COUNT * static_cast<std::int64_t>(plan->prefixes.size()) +
                         static_cast<std::int64_t>(plan->calls.size());
    admitted = n * per_bar <= OXLE_MAX_SERIES_CELLS && n * plan->weight <= EvalBudget(n).limit();
  }
  const std::string key = admitted ? key_for(inputs, contexts) : std::string();
  // Rows of a proven prefix were closed bars when they were stored.
  const bool prefix = admitted && state_ && state_->key == key && rows.size() >= state_->rows.size() &&
                      state_->rows.starts(rows);
  const bool eligible = admitted && all_rows_final(rows, prefix ? state_->rows.size() : 0);

  if (eligible && prefix) {
    const std::size_t c = state_->rows.size();
    // The append path does not pass through evaluate_oxle, so the inputs and the new rows are
    // validated here, before any stored column is touched.
    identity_.validate(inputs);
    validate_appended_rows(rows, c);
    // The new bars advance a copy, which replaces the stored states only after success. If
    // evaluation throws and the series roll back, the state still describes the first c rows and
    // can be used again.
    std::vector<IndicatorState> states = state_->states;
    bool drop = false;
    bool appended = false;
    try {
      appended = evaluate_appended(program, *plan, rows, inputs, state_->result.series, states, c, control, drop);
    } catch (...) {
      // When the rollback could not bring the columns back to their former kind, the whole state
      // is dropped and the next call rebuilds it.
      if (drop) state_.reset();
      throw;
    }
    if (appended) {
      state_->result.events_by_index = empty_events_by_index(rows.size());
      state_->rows.extend(rows);
      state_->states = std::move(states);
      const auto added = static_cast<std::int64_t>(rows.size() - c);
      // Going from 500 to 503 rows with 2 calls reports 3 evaluated bars, 500 reused bars and 6
      // indicator samples.
      diagnostics_ = ValueMap{{"path", std::string(INDICATOR_APPEND_PROFILE)},
                              {"evaluatedBars", added},
                              {"reusedBars", static_cast<std::int64_t>(c)},
                              {"indicatorSamples", added * static_cast<std::int64_t>(plan->calls.size())},
                              {"qualified", true}};
      // Only bars from c on were written: the bars before are those the
      // previous call returned when that was the state's own result.
      unchanged_bars_ = gave_state ? c : 0;
      gave_state_ = true;
      return state_->result;
    }
  }

  OxleEvalOptions options;
  options.inputs_override = inputs;
  options.stream_candles = contexts;
  options.control = control;
  std::optional<std::vector<IndicatorState>> seeded;
  if (eligible) {
    // The hook captures locals by reference, which works because it is called within evaluate_oxle
    // below, while they are still alive.
    options.append_context = [&](EvalContext& ctx) { seeded = seed_indicators(*plan, ctx, rows.size(), control); };
  }
  OxleEvalResult result = evaluate_oxle(program, rows, options);
  if (eligible) {
    // The state keeps a copy of the result because the original goes into lent_ and may be moved
    // to the caller. If seeding proved nothing, the old state is dropped as well.
    state_ = seeded ? std::make_unique<State>(
                          State{key, RowPrefix(rows), copy_result(result, false), std::move(*seeded)})
                    : nullptr;
    // The result handed out now has the same values as the state's copy, so the next append may
    // report these bars as unchanged.
    gave_state_ = state_ != nullptr;
  } else if (!plan || !no_contexts(contexts)) {
    // The state goes only when the program has no plan or contexts were given. In other cases,
    // such as a last bar that is not final yet, it is kept, so a later call with closed bars can
    // still append to it.
    state_.reset();
  }
  const bool qualified = seeded.has_value();
  diagnostics_ = ValueMap{{"path", "reconstruction"},
                          {"evaluatedBars", n},
                          {"qualified", qualified},
                          {"reason", qualified ? "reference-seeded" : "unqualified-or-unverified-prefix"}};
  lent_ = std::move(result);
  return *lent_;
}

}  // namespace vexlo::oxle

// Trade and protect rules to order events: each rule makes one pass and
// decides at every rising edge of its condition (a whole column where the
// condition is operators over columns).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/side_threads.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/call_args.h"
#include "oxle/eval/core/column_eval.h"
#include "oxle/eval/core/evaluator.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/plan.h"
#include "oxle/eval/kernels/double_bits.h"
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
  return text ? _normalize_tag_text(std::string_view(*text)) : std::nullopt;
}

// A rule's numeric expressions, in the order an event evaluates them.
enum NumberField : std::size_t {
  PRICE, SIZE, RISK, MAX_NOTIONAL, EXPIRE_AFTER, STOPLOSS, TAKEPROFIT, MIN_RR, MIN_STOP_PCT, MAX_STOP_PCT,
  NUMBER_FIELDS
};

const ExprPtr& number_expr(const OxleOrderRule& rule, std::size_t field) noexcept {
  switch (static_cast<NumberField>(field)) {
    case PRICE: return rule.price_expr;
    case SIZE: return rule.size_expr;
    case RISK: return rule.risk_expr;
    case MAX_NOTIONAL: return rule.max_notional_expr;
    case EXPIRE_AFTER: return rule.expire_after_expr;
    case STOPLOSS: return rule.stoploss_expr;
    case TAKEPROFIT: return rule.takeprofit_expr;
    case MIN_RR: return rule.min_rr_expr;
    case MIN_STOP_PCT: return rule.min_stop_pct_expr;
    case MAX_STOP_PCT: return rule.max_stop_pct_expr;
    case NUMBER_FIELDS: break;
  }
  return rule.price_expr;
}

// A rule's arithmetic expressions worked as BarNumbers for one pass (the
// order pass writes no column), each read at a bar without its plan; the
// others, or all after a name was added, go through the plan.
class RuleNumbers {
 public:
  RuleNumbers(const OxleOrderRule& rule, EvalContext& ctx) : rule_(rule) {
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) made_[f] = numbers_[f].make(number_expr(rule, f), ctx);
  }

  // Whether every numeric expression the rule has is worked so (its steps a
  // fixed count, its value a read of filled columns).
  bool all_made() const noexcept {
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      if (number_expr(rule_, f) && !made_[f]) return false;
    }
    return true;
  }

  // The value of each worked expression at each of `edges`, read in one
  // pass before the events are made: the reads are independent of each
  // other, so their cache misses overlap instead of coming one per event.
  // Reads only; at() still charges each event's steps in its turn.
  // Many edges are gathered in parts side by side (the reads miss the
  // cache; more cores, more misses in flight).
  void gather(const std::vector<std::int64_t>& edges, EvalContext& ctx) {
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      std::vector<double>& values = at_edges_[f];
      values.clear();
      if (!number_expr(rule_, f) || !made_[f] || numbers_[f].stamp() != ctx.plan_states->names_stamp(ctx)) continue;
      values.resize(edges.size());
      present_.resize(edges.size());
      const BarNumber& number = numbers_[f];
      const std::size_t parts = number.reads_live() ? 1 : side_by_side_parts(edges.size(), GATHER_PART);
      stacks_.resize(parts);
      auto part = [&](std::size_t p) {
        const auto [first, end] = side_by_side_range(edges.size(), parts, p);
        const std::size_t count = end - first;
        number.gather(std::span(edges).subspan(first, count), std::span(values).subspan(first, count),
                      std::span(present_).subspan(first, count), stacks_[p]);
        // NaN stands for no value: a value read is always finite.
        for (std::size_t k = first; k < end; ++k) {
          if (present_[k] == 0 || !std::isfinite(values[k])) values[k] = NAN;
        }
      };
      run_side_by_side(parts, part);
    }
  }

  // The value at bar i into `out`; `edge`: the position of i among the
  // gathered edges. (Written in place: an optional returned by value is
  // stored in halves and read back whole, which stalls.)
  // Uncharged: the caller has charged the event's steps (event_steps()) at
  // once, and every value was gathered (all_gathered()), so nothing here
  // touches the context.
  void at(std::size_t field, std::int64_t i, EvalContext& ctx, std::size_t edge, std::optional<double>& out,
          bool charged = false) const {
    const ExprPtr& expr = number_expr(rule_, field);
    const BarNumber& number = numbers_[field];
    if (!charged && (!made_[field] || number.stamp() != ctx.plan_states->names_stamp(ctx))) {
      out = number_at(expr, i, ctx);
      return;
    }
    // What evaluate_number charges: a step per node.
    if (!charged) ctx.budget->charge_steps(number.steps(), expr.get());
    double v = 0.0;
    // A gathered value is NaN where there is none.
    const bool present = edge < at_edges_[field].size() ? !std::isnan(v = at_edges_[field][edge])
                                                        : number.value(i, v) && std::isfinite(v);
    if (present) {
      out = v;
    } else {
      out.reset();
    }
  }

  // Whether each numeric expression has its value at each of `edges`
  // gathered (see gather()).
  bool all_gathered(std::size_t edges) const noexcept {
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      if (number_expr(rule_, f) && at_edges_[f].size() != edges) return false;
    }
    return true;
  }

  // The value at bar i of `expr` as the order gate reads it: the Double it
  // evaluates to, NaN where it is no finite number. A worked field is read
  // (gathered at `edge` where it was), its evaluation's steps charged one by
  // one; any other expression is evaluated.
  double gate_number(const ExprPtr& expr, std::int64_t i, EvalContext& ctx, std::size_t edge) const {
    const std::size_t field = field_of(expr);
    if (field == NUMBER_FIELDS || !current(field, ctx)) return number_of(_eval_expr(expr, i, ctx));
    ctx.budget->charge_steps(numbers_[field].steps(), expr.get());
    return read(field, i, edge);
  }

  // As gate_number at gathered `edge`, without evaluating or charging
  // anything: false where `expr` is no gathered field. `steps` grows by what
  // gate_number charges. (Gathered values are those of the names now: no
  // name is added while the events are made.)
  bool gathered_gate_read(const ExprPtr& expr, std::size_t edge, double& out, std::int64_t& steps) const {
    const std::size_t field = field_of(expr);
    if (field == NUMBER_FIELDS || edge >= at_edges_[field].size() ||
        __builtin_add_overflow(steps, numbers_[field].steps(), &steps)) {
      return false;
    }
    out = at_edges_[field][edge];
    return true;
  }

  // What one event charges for its numbers.
  std::int64_t event_steps() const noexcept {
    std::int64_t steps = 0;
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      if (number_expr(rule_, f)) steps += numbers_[f].steps();
    }
    return steps;
  }

  static constexpr std::size_t NO_EDGE = static_cast<std::size_t>(-1);

 private:
  // The field whose expression `expr` is, NUMBER_FIELDS where none.
  std::size_t field_of(const ExprPtr& expr) const noexcept {
    // The gate hands the rule's own members over: found by address first.
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      if (&number_expr(rule_, f) == &expr) return f;
    }
    for (std::size_t f = 0; f < NUMBER_FIELDS; ++f) {
      if (expr && number_expr(rule_, f).get() == expr.get()) return f;
    }
    return NUMBER_FIELDS;
  }

  // Whether `field` is worked so under the context's names now.
  bool current(std::size_t field, EvalContext& ctx) const {
    return made_[field] && numbers_[field].stamp() == ctx.plan_states->names_stamp(ctx);
  }

  // A worked field's value at bar i, NaN where it has none.
  double read(std::size_t field, std::int64_t i, std::size_t edge) const noexcept {
    if (edge < at_edges_[field].size()) return at_edges_[field][edge];
    double v = 0.0;
    return numbers_[field].value(i, v) ? v : NAN;
  }

  // A value as the order gate reads it as a number.
  static double number_of(const Value& value) noexcept {
    if (const double* d = value.if_double()) return *d;
    if (const std::int64_t* n = value.if_int()) return static_cast<double>(*n);
    return NAN;
  }

  const OxleOrderRule& rule_;
  std::array<BarNumber, NUMBER_FIELDS> numbers_;
  std::array<bool, NUMBER_FIELDS> made_{};
  std::array<std::vector<double>, NUMBER_FIELDS> at_edges_;
  std::vector<std::uint8_t> present_;  // gather's scratch
  std::vector<BarNumber::Stack> stacks_;  // a block stack per part of a gather
  static constexpr std::size_t GATHER_PART = 1024;  // edges a part gathers at least
};

// Whether a tag or target expression is read without evaluating anything (a
// text literal or a bare word, as _arg_stringish reads them).
bool read_as_written(const ExprPtr& expr) noexcept {
  return !expr || expr->get_if<ExprString>() != nullptr || expr->get_if<ExprIdent>() != nullptr;
}

// The expressions an event carries unevaluated, for events made on one
// thread: each its own handle on the rule's node (the same node), so events
// made side by side do not all count references on one shared count, whose
// cache line would pass from core to core at every event.
struct CarriedExprs {
  ExprPtr cancel_when;
  ExprPtr stoploss;
  ExprPtr takeprofit;
};

// Aligned to a cache line: handles made one after the other would otherwise
// share lines, and parts on other threads count on them.
struct alignas(64) OwnHandle {
  ExprPtr expr;
};

ExprPtr own_handle(const ExprPtr& expr) {
  if (!expr) return nullptr;
  return ExprPtr(std::make_shared<OwnHandle>(OwnHandle{expr}), expr.get());
}

CarriedExprs own_handles(const OxleOrderRule& rule) {
  return {own_handle(rule.cancel_when_expr), own_handle(rule.stoploss_expr), own_handle(rule.takeprofit_expr)};
}

// The rule's event at bar i, written into `e` (a fresh event, so an
// expression the rule lacks leaves its field at nothing); its numbers through
// `numbers` where given. With `carried`, the steps were charged beforehand
// (see RuleNumbers::at) and the carried expressions are those handles.
void decide(const OxleOrderRule& rule, std::int64_t rule_id, std::int64_t i, EvalContext& ctx, OxleOrderEvent& e,
            const RuleNumbers* numbers = nullptr, std::size_t edge = RuleNumbers::NO_EDGE,
            const CarriedExprs* carried = nullptr) {
  const auto number = [&](std::size_t field, std::optional<double>& out) {
    const ExprPtr& expr = number_expr(rule, field);
    if (!expr) return;
    if (numbers != nullptr) {
      numbers->at(field, i, ctx, edge, out, carried != nullptr);
    } else {
      out = number_at(expr, i, ctx);
    }
  };
  e.index = i;
  e.rule_id = rule_id;
  e.action = rule.action;
  e.side = rule.side;
  e.order_type = rule.order_type;
  // Evaluation order: price, size, risk, max notional, expiry, stop-loss,
  // take-profit, tag, target, min reward-to-risk, min and max stop percent.
  number(PRICE, e.price_value);
  number(SIZE, e.size_value);
  number(RISK, e.risk_value);
  number(MAX_NOTIONAL, e.max_notional_value);
  if (rule.expire_after_expr) {
    std::optional<double> expiry;
    number(EXPIRE_AFTER, expiry);
    e.expire_after = expire_after_from(expiry);
  }
  number(STOPLOSS, e.stoploss);
  number(TAKEPROFIT, e.takeprofit);
  if (rule.tag_expr) e.tag_value = text_at(rule.tag_expr, i, ctx);
  if (rule.target_expr) e.target_value = text_at(rule.target_expr, i, ctx);
  number(MIN_RR, e.min_rr_value);
  number(MIN_STOP_PCT, e.min_stop_pct_value);
  number(MAX_STOP_PCT, e.max_stop_pct_value);
  e.cancel_when_expr = carried != nullptr ? carried->cancel_when : rule.cancel_when_expr;
  e.size_type = rule.size_type;
  e.risk_type = rule.risk_type;
  e.max_notional_type = rule.max_notional_type;
  e.stoploss_expr = carried != nullptr ? carried->stoploss : rule.stoploss_expr;
  e.takeprofit_expr = carried != nullptr ? carried->takeprofit : rule.takeprofit_expr;
}

// Truth as truth_at reads it: finite, not zero, not missing. Worked 64 bars
// to a word of bits, so a rise is t & ~(t << 1 | the bar before) and the
// few rises are found with a count of trailing zeros.
constexpr std::size_t WORD_BARS = 64;

// Bit k set where entry k of the `count` (at most 64) is true.
template <bool Masked>
inline std::uint64_t truth_bits(const double* v, const std::uint8_t* m, std::size_t count) noexcept {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t c = finite_bits(v[k]) & nonzero_bits(v[k]);
    if constexpr (Masked) c &= all_bits(m[k] == 0);
    word |= (c & 1) << k;
  }
  return word;
}

// Four entries a compare: 0 < |v| < infinity (false for NaN), the mask's
// present bytes 32 a compare.
template <bool Masked>
VEXLO_WINDOW_AVX2 std::uint64_t truth_word_avx2(const double* v, const std::uint8_t* m, std::size_t count) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (count != WORD_BARS) return truth_bits<Masked>(v, m, count);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < WORD_BARS; k += 4) {
    const __m256d a = _mm256_and_pd(_mm256_loadu_pd(v + k), magnitude);
    const __m256d t = _mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_GT_OQ), _mm256_cmp_pd(a, infinity, _CMP_LT_OQ));
    word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(t))) << k;
  }
  if constexpr (Masked) {
    std::uint64_t present = 0;
    for (std::size_t k = 0; k < WORD_BARS; k += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + k));
      const __m256i none = _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256());
      present |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(none))) << k;
    }
    word &= present;
  }
  return word;
#else
  return truth_bits<Masked>(v, m, count);
#endif
}

// The bars where a whole condition rises (true after false or missing), fed
// its entries in bar order.
class EdgeFinder {
 public:
  // At most every other bar of `bars` rises: room made once (pages are
  // touched only as edges are written), so no bar grows the list.
  EdgeFinder(std::size_t bars, std::vector<std::int64_t>& edges) : edges_(edges) {
    edges_.clear();
    edges_.reserve((bars + 1) / 2);
  }

  // Entries first .. first + count - 1 (`missing` null where none is).
  void take(std::size_t first, const double* values, const std::uint8_t* missing, std::size_t count) {
    const bool avx2 = window_avx2();
    for (std::size_t done = 0; done < count; done += WORD_BARS) {
      const std::size_t len = std::min(WORD_BARS, count - done);
      const double* v = values + done;
      const std::uint8_t* m = missing == nullptr ? nullptr : missing + done;
      std::uint64_t truth = 0;
      if (m != nullptr) {
        truth = avx2 ? truth_word_avx2<true>(v, m, len) : truth_bits<true>(v, m, len);
      } else {
        truth = avx2 ? truth_word_avx2<false>(v, m, len) : truth_bits<false>(v, m, len);
      }
      std::uint64_t rises = truth & ~((truth << 1) | prev_);
      prev_ = (truth >> (len - 1)) & 1;
      const std::size_t start = first + done;
      while (rises != 0) {
        edges_.push_back(static_cast<std::int64_t>(start + static_cast<std::size_t>(std::countr_zero(rises))));
        rises &= rises - 1;
      }
    }
  }

  // Whether the last entry taken is true.
  bool last_true() const noexcept { return prev_ != 0; }

 private:
  std::vector<std::int64_t>& edges_;
  std::uint64_t prev_ = 0;  // 1 where the bar before the next entry is true
};

// The rising edges of a truth cut into stretches, each stretch's found
// apart and joined in order: a stretch's first bar rises only where the last
// bar of the stretch before is false.
// With `bits`, each entry's truth is also written there (1 where it holds),
// the entries of each stretch apart.
class EdgeSink final : public TruthSink {
 public:
  explicit EdgeSink(std::vector<std::int64_t>& edges, std::uint8_t* bits = nullptr) : edges_(edges), bits_(bits) {}

  std::size_t most_stretches() const noexcept override { return std::numeric_limits<std::size_t>::max(); }

  void cut(const std::vector<std::size_t>& bounds) override {
    bounds_ = bounds;
    const std::size_t stretches = bounds.size() - 1;
    own_.resize(stretches - 1);
    finders_.clear();
    finders_.reserve(stretches);
    for (std::size_t s = 0; s < stretches; ++s) {
      finders_.emplace_back(bounds[s + 1] - bounds[s], s == 0 ? edges_ : own_[s - 1]);
    }
  }

  void take(std::size_t s, std::size_t first, const double* truth, std::size_t count) override {
    finders_[s].take(first, truth, nullptr, count);
    if (bits_ != nullptr) write_truth_bytes(truth, count, bits_ + first);
  }

  // The edges of every stretch in bar order, in the edges given.
  void join() {
    std::size_t total = edges_.size();
    for (const std::vector<std::int64_t>& part : own_) total += part.size();
    edges_.reserve(total);
    for (std::size_t s = 1; s < finders_.size(); ++s) {
      const std::vector<std::int64_t>& part = own_[s - 1];
      const bool continued = finders_[s - 1].last_true() && !part.empty() &&
                             part.front() == static_cast<std::int64_t>(bounds_[s]);
      edges_.insert(edges_.end(), part.begin() + (continued ? 1 : 0), part.end());
    }
    finders_.clear();
  }

 private:
  std::vector<std::int64_t>& edges_;
  std::uint8_t* bits_;
  std::vector<std::size_t> bounds_;
  std::vector<std::vector<std::int64_t>> own_;  // the edges of stretches 1 ..
  std::vector<EdgeFinder> finders_;
};

// The rising edges of a whole condition column.
void rising_edges(const ColumnView& truth, std::int64_t n, std::vector<std::int64_t>& edges) {
  const std::size_t count = std::min(static_cast<std::size_t>(n), truth.size());
  EdgeFinder finder(count, edges);
  finder.take(0, truth.values.data(), truth.missing.empty() ? nullptr : truth.missing.data(), count);
}

// The rules' edges merged by bar, the rules' order kept within a bar:
// take(at, r, k) for the k-th edge of rule r at merged place `at`, in order.
// Each step takes the next edge of the first rule with the lowest bar.
template <class Take>
void merge_edges(const std::vector<std::vector<std::int64_t>>& edges, Take&& take) {
  const std::size_t rules = edges.size();
  std::size_t total = 0;
  for (const std::vector<std::int64_t>& e : edges) total += e.size();
  std::vector<std::size_t> next(rules, 0);
  for (std::size_t at = 0; at < total; ++at) {
    std::size_t best = rules;
    for (std::size_t r = 0; r < rules; ++r) {
      if (next[r] < edges[r].size() && (best == rules || edges[r][next[r]] < edges[best][next[best]])) best = r;
    }
    take(at, best, next[best]++);
  }
}

// Where each rule's events go once merged by bar: place[first[r] + k] for
// the k-th edge of rule r; `bars` the bar of every merged event.
void merged_places(const std::vector<std::vector<std::int64_t>>& edges, std::vector<std::size_t>& first,
                   std::vector<std::size_t>& place, std::vector<std::size_t>& bars) {
  const std::size_t rules = edges.size();
  first.assign(rules + 1, 0);
  for (std::size_t r = 0; r < rules; ++r) first[r + 1] = first[r] + edges[r].size();
  place.assign(first.back(), 0);
  bars.assign(first.back(), 0);
  merge_edges(edges, [&](std::size_t at, std::size_t r, std::size_t k) {
    place[first[r] + k] = at;
    bars[at] = static_cast<std::size_t>(edges[r][k]);
  });
}

// The rules' events (each list in bar order) merged by bar, the rules' order
// kept within a bar; every event moves once, into room made for all.
void merge_by_bar(std::vector<std::vector<OxleOrderEvent>>& lists, EventsByIndex& out) {
  std::size_t total = 0;
  for (const std::vector<OxleOrderEvent>& list : lists) total += list.size();
  if (total == 0) return;
  out.reserve(total, total);
  if (lists.size() == 1) {
    for (OxleOrderEvent& e : lists.front()) out.append(static_cast<std::size_t>(e.index), std::move(e));
    return;
  }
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

// The events of rules whose every value was gathered, each made in its
// merged place (side by side where `apart`), with nothing charged: their
// steps were.
void make_merged_events(const std::vector<OxleOrderRule>& rules, const std::vector<std::vector<std::int64_t>>& edges,
                        const std::vector<RuleNumbers>& numbers, std::size_t total, bool apart, ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  // Each merged event's bar, rule and edge among the rule's.
  std::vector<std::size_t> bars(total);
  std::vector<std::uint32_t> rule_of(total);
  std::vector<std::uint32_t> edge_of(total);
  merge_edges(edges, [&](std::size_t at, std::size_t r, std::size_t k) {
    bars[at] = static_cast<std::size_t>(edges[r][k]);
    rule_of[at] = static_cast<std::uint32_t>(r);
    edge_of[at] = static_cast<std::uint32_t>(k);
  });
  // Handles per part of the events (EventStore::make works even stretches
  // of them).
  const std::size_t parts = std::max<std::size_t>(1, EventStore::parts_for(total));
  std::vector<std::vector<CarriedExprs>> carried(parts);
  for (std::vector<CarriedExprs>& part : carried) {
    part.reserve(rules.size());
    for (const OxleOrderRule& rule : rules) part.push_back(own_handles(rule));
  }
  auto write = [&](std::size_t at, OxleOrderEvent& e) {
    const std::size_t r = rule_of[at];
    const std::size_t k = edge_of[at];
    const std::size_t part = std::min(parts - 1, at * parts / total);
    decide(rules[r], static_cast<std::int64_t>(r), edges[r][k], ctx, e, &numbers[r], k, &carried[part][r]);
  };
  run.events_by_index.lay_out(bars, write, apart);
}

// Whether the order gate refuses no event of the rules, every field it reads
// a worked one, read without charging; `steps` the sum its reads charge.
bool gate_refuses_none(OrderNumberGate gate, const std::vector<OxleOrderRule>& rules,
                       const std::vector<std::vector<std::int64_t>>& edges, const std::vector<RuleNumbers>& numbers,
                       std::int64_t& steps) {
  steps = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (std::size_t k = 0; k < edges[r].size(); ++k) {
      const std::int64_t i = edges[r][k];
      bool read = true;
      const auto number = [&](const ExprPtr& expr) {
        double v = NAN;
        read = read && numbers[r].gathered_gate_read(expr, k, v, steps);
        return v;
      };
      try {
        gate(rules[r], number, i);
      } catch (const OxleError&) {
        return false;
      }
      if (!read) return false;
    }
  }
  return true;
}

// Fewer events are made in bar order: a thread's wake costs more.
constexpr std::size_t SIDE_BY_SIDE_EVENTS = 2048;

bool side_by_side_events(std::size_t total) { return total >= SIDE_BY_SIDE_EVENTS && side_by_side_width() >= 2; }

// The events of rules whose every charge is a fixed count and every value a
// read, made side by side on a few threads, each in its merged place. Only
// where the budget holds all their steps and the order gate's (`gate_steps`,
// where it refuses nothing), so nothing runs out and no hook or profile sees
// the charges between: they are charged at once, the same sum as event by
// event. False (nothing done) otherwise.

bool made_side_by_side(const std::vector<OxleOrderRule>& rules, const std::vector<std::optional<WholeColumn>>& wholes,
                       const std::vector<std::vector<std::int64_t>>& edges, const std::vector<RuleNumbers>& numbers,
                       std::size_t total, std::int64_t gate_steps, ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  if (!side_by_side_events(total)) return false;
  std::int64_t steps = gate_steps;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!numbers[r].all_gathered(edges[r].size())) return false;
    std::int64_t rule_steps = 0;
    if (__builtin_mul_overflow(numbers[r].event_steps(), static_cast<std::int64_t>(edges[r].size()), &rule_steps) ||
        __builtin_add_overflow(steps, rule_steps, &steps) ||
        __builtin_add_overflow(steps, wholes[r]->steps_over(0, run.n), &steps)) {
      return false;
    }
  }
  if (ctx.budget->remaining() < steps) return false;
  ctx.budget->charge_steps(steps, rules.front().condition.get());
  make_merged_events(rules, edges, numbers, total, true, run);
  run.completed_passes += static_cast<std::int64_t>(rules.size());
  return true;
}

}  // namespace

void run_order_events(ProgramRun& run) {
  EvalContext& ctx = *run.ctx;
  run.events_by_index = empty_events_by_index(static_cast<std::size_t>(run.n));
  const std::vector<OxleOrderRule>& rules = run.program.execute;
  if (rules.empty()) return;
  const OrderValueGate gate = run.checks.order_value_gate;
  // The conditions over whole columns where they can be had so (this charges
  // nothing and reads only the filled columns, so all are made first).
  std::vector<std::optional<WholeColumn>> wholes(rules.size());
  std::vector<std::vector<std::int64_t>> edges(rules.size());  // each rule's rising edges
  bool every_whole = true;
  std::vector<std::optional<KeptTruth>>* const kept = run.options.kept_truths;
  if (kept != nullptr) kept->assign(rules.size(), std::nullopt);
  for (std::size_t rule_id = 0; rule_id < rules.size(); ++rule_id) {
    if (run.options.column_paths) {
      // The truth's blocks go straight to the edges where they can, with
      // no column kept.
      std::vector<std::uint8_t> bits;
      if (kept != nullptr) bits = column_mask_buffer(series_length(ctx));
      EdgeSink sink(edges[rule_id], kept != nullptr ? bits.data() : nullptr);
      wholes[rule_id] = whole_truth_of(rules[rule_id].condition, ctx, [](const std::string&) { return false; }, true,
                                       sink);
      sink.join();
      const std::optional<WholeColumn>& whole = wholes[rule_id];
      if (kept != nullptr && whole && whole->column.empty() && whole->chosen_steps.empty()) {
        (*kept)[rule_id] = KeptTruth{*whole, std::move(bits)};
      } else if (kept != nullptr) {
        give_back_buffer(std::move(bits));
      }
    }
    if (wholes[rule_id]) {
      if (!wholes[rule_id]->column.empty()) rising_edges(wholes[rule_id]->column.view(), run.n, edges[rule_id]);
    } else {
      every_whole = false;
    }
  }
  // A rule read bar by bar beside others needs its condition's column:
  // made again where only the edges were kept.
  if (!every_whole) {
    for (std::size_t rule_id = 0; rule_id < rules.size(); ++rule_id) {
      if (wholes[rule_id] && wholes[rule_id]->column.empty()) {
        wholes[rule_id] = whole_column_of(rules[rule_id].condition, ctx, [](const std::string&) { return false; }, true);
      }
    }
  }
  if (every_whole) {
    // Nothing but progress reports sees the bars between two rising edges:
    // their steps are charged at once (split where a report goes out, before
    // its bar as bar by bar, and as single steps, so a poll hook runs at the
    // very steps), before the edge's own evaluation, so the budget runs out
    // at the same step as bar by bar. Each event is decided in its merged
    // place.
    EventsByIndex& out = run.events_by_index;
    const bool reports = static_cast<bool>(run.options.control);
    // The gate reads the rules' worked numbers where it can take them so (a
    // profile or a trace sees each of its evaluations instead).
    const OrderNumberGate number_gate =
        gate != nullptr && ctx.budget->profiler() == nullptr && ctx.budget->condition_tracer() == nullptr
            ? run.checks.order_number_gate
            : nullptr;
    std::vector<RuleNumbers> numbers;
    numbers.reserve(rules.size());
    bool fixed = !reports && !ctx.budget->has_check() && ctx.budget->profiler() == nullptr;
    for (const OxleOrderRule& rule : rules) {
      numbers.emplace_back(rule, ctx);
      fixed = fixed && numbers.back().all_made() && read_as_written(rule.tag_expr) &&
              read_as_written(rule.target_expr);
    }
    // Reads only: each event still charges its steps in its turn.
    for (std::size_t r = 0; r < rules.size(); ++r) numbers[r].gather(edges[r], ctx);
    std::size_t total = 0;
    for (const std::vector<std::int64_t>& e : edges) total += e.size();
    if (fixed && number_gate != nullptr && side_by_side_events(total)) {
      // Where the gate refuses nothing, its reads only add steps: the events
      // are made side by side as ungated, its steps in the sum.
      std::int64_t gate_steps = 0;
      if (gate_refuses_none(number_gate, rules, edges, numbers, gate_steps) &&
          made_side_by_side(rules, wholes, edges, numbers, total, gate_steps, run)) {
        return;
      }
    }
    if (fixed && gate == nullptr) {
      // Every charge a fixed count, every value a read, nothing seeing the
      // budget between charges: the events are decided in bar order, each
      // made in its place at once, the steps the same in sum (so the budget
      // runs out or not alike, with the same message).
      if (made_side_by_side(rules, wholes, edges, numbers, total, 0, run)) return;
      out.reserve(total, total);
      std::vector<std::int64_t> charged(rules.size(), 0);  // each rule's bars charged
      const auto charge_rule = [&](std::size_t r, std::int64_t end) {
        const std::int64_t steps = wholes[r]->steps_over(charged[r], end);
        if (steps > 0) ctx.budget->charge_steps(steps, rules[r].condition.get());
        charged[r] = end;
      };
      merge_edges(edges, [&](std::size_t, std::size_t r, std::size_t k) {
        const std::int64_t i = edges[r][k];
        charge_rule(r, i + 1);
        decide(rules[r], static_cast<std::int64_t>(r), i, ctx, out.append_fresh(static_cast<std::size_t>(i)),
               &numbers[r], k);
      });
      for (std::size_t r = 0; r < rules.size(); ++r) {
        charge_rule(r, run.n);
        ++run.completed_passes;
      }
      return;
    }
    // Rule by rule, each event gated in its turn: a refusal comes at the
    // step and in the order it always comes. Where the gate reads numbers
    // and every value of an event is a gathered read, its steps are charged
    // in its turn and the events are made afterwards in one pass in bar
    // order (nothing sees them before the passes end).
    bool deferred = number_gate != nullptr;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      deferred = deferred && numbers[r].all_made() && numbers[r].all_gathered(edges[r].size()) &&
                 read_as_written(rules[r].tag_expr) && read_as_written(rules[r].target_expr);
    }
    std::vector<std::size_t> first;
    std::vector<std::size_t> place;
    std::vector<std::size_t> bars;
    if (!deferred) {
      merged_places(edges, first, place, bars);
      out.lay_out(bars);
    }
    for (std::size_t rule_id = 0; rule_id < rules.size(); ++rule_id) {
      const OxleOrderRule& rule = rules[rule_id];
      const WholeColumn& whole = *wholes[rule_id];
      std::int64_t charged = 0;  // bars charged so far
      const auto charge_until = [&](std::int64_t end) {
        const std::int64_t steps = whole.steps_over(charged, end);
        if (steps > 0) ctx.budget->charge_steps(steps, rule.condition.get());
        charged = end;
      };
      const auto charge_to = [&](std::int64_t end) {
        if (reports) {
          // The first report not yet sent is at the first interval bar from `charged` on.
          for (std::int64_t b = (charged + PROGRESS_BAR_INTERVAL - 1) / PROGRESS_BAR_INTERVAL * PROGRESS_BAR_INTERVAL;
               b < end; b += PROGRESS_BAR_INTERVAL) {
            charge_until(b);
            run.report(b);
          }
        }
        charge_until(end);
      };
      for (std::size_t k = 0; k < edges[rule_id].size(); ++k) {
        const std::int64_t i = edges[rule_id][k];
        charge_to(i + 1);
        if (number_gate != nullptr) {
          const auto number = [&](const ExprPtr& expression) {
            return numbers[rule_id].gate_number(expression, i, ctx, k);
          };
          number_gate(rule, number, i);
        } else if (gate != nullptr) {
          gate(
              rule, [&](const ExprPtr& expression) { return _eval_expr(expression, i, ctx); }, i);
        }
        if (deferred) {
          // What decide charges for its reads, one step at a time.
          const std::int64_t steps = numbers[rule_id].event_steps();
          if (steps > 0) ctx.budget->charge_steps(steps, rule.condition.get());
        } else {
          decide(rule, static_cast<std::int64_t>(rule_id), i, ctx, out.slot(place[first[rule_id] + k]),
                 &numbers[rule_id], k);
        }
      }
      charge_to(run.n);
      ++run.completed_passes;
    }
    if (deferred) make_merged_events(rules, edges, numbers, total, false, run);
    return;
  }
  // Each rule's pass gives its events in bar order; merged by bar afterwards.
  std::vector<std::vector<OxleOrderEvent>> events(rules.size());
  for (std::size_t rule_id = 0; rule_id < rules.size(); ++rule_id) {
    const OxleOrderRule& rule = rules[rule_id];
    std::vector<OxleOrderEvent>& fired = events[rule_id];
    bool prev = false;
    // With a whole condition each bar charges its nodes, and only a rising
    // edge evaluates anything.
    const std::optional<WholeColumn>& whole = wholes[rule_id];
    const ColumnView truth = whole ? whole->column.view() : ColumnView{};
    if (whole) fired.reserve(edges[rule_id].size());
    const auto fire = [&](std::int64_t i) {
      if (gate != nullptr) {
        gate(
            rule, [&](const ExprPtr& expression) { return _eval_expr(expression, i, ctx); }, i);
      }
      decide(rule, static_cast<std::int64_t>(rule_id), i, ctx, fired.emplace_back());
    };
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

#pragma once
// The state of one Oxle backtest after its setup: the run's cells (account,
// settings, captures, the runtime evaluation context) and the operations over
// them that the position book, the order events and the bar loop call. One
// record per run, created by open_oxle_run and owned by the call; nothing in it
// outlives the run or is shared with another.
//
//   auto run = open_oxle_run<double>(candles, args);
//   run->prepare_decision(i, close);          // refresh, history, cache, derives
//   bool fire = _truthy(run->eval_value(rule.condition, i));
//
// N is the run's number type: double, or Exact under an exact arithmetic profile.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/book/book.h"
#include "backtest/candles.h"
#include "backtest/book/run_cells.h"
#include "backtest/equity.h"
#include "backtest/numeric.h"
#include "backtest/oxle/captures.h"
#include "backtest/oxle/order_queues.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_arguments.h"
#include "backtest/oxle/run_number.h"
#include "backtest/oxle/strategy_payload.h"
#include "common/json.h"
#include "oxle/core/time_zone.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/core/column_eval.h"

namespace vexlo::oxle {
class EvalContext;
}

namespace vexlo::backtest::oxle_driver {

// What a run reaches outside the backtest library. Every member has an inert
// or refusing default.
struct OxleRunServices {
  PayloadServices payload{};
  std::shared_ptr<const CaptureFactory> captures{};  // null: inert captures
  // The steps of a recorded-observation run; a recorded run is refused without it.
  std::shared_ptr<const RecordedStepFactory> recorded_steps{};
  // The running engine's identity map, the head of every execution identity;
  // null: the identity holds the run's digests only.
  std::function<Json()> engine_identity{};
  // Takes the finished run's state instead of freeing it: a worker child that
  // exits after the run spares its answer the teardown of every recorded bar.
  // Null: the state is freed on the way out.
  std::function<void(std::shared_ptr<const void>)> keep_finished{};
};

// The runtime state key the position builtins read.
inline constexpr std::string_view POSITION_METRICS_KEY = "position_metrics";

template <RunNumber N>
class OxleRun final : public book::RunDriver<N> {
 public:
  // The settings, account and runtime-context setup over a prepared strategy.
  OxleRun(const Json& candles, const OxleBacktestArgs& args, std::int64_t n, PreparedStrategy prepared,
          const CaptureFactory& captures, std::shared_ptr<const std::vector<Candle>> typed = nullptr,
          std::unique_ptr<BackgroundCandleDigest> typed_digest = nullptr);
  ~OxleRun() override;
  OxleRun(const OxleRun&) = delete;
  OxleRun& operator=(const OxleRun&) = delete;

  // ---- The call -------------------------------------------------------------
  const Json& candles;
  // The rows' typed form when every row is plain (plain_candles.h); null otherwise.
  const std::shared_ptr<const std::vector<Candle>> typed_candles;
  // The prepared candles the run was opened over, which outlive it; null for rows.
  const PreparedCandles* prepared_candles = nullptr;
  const OxleBacktestArgs args;  // a copy: cfg and strategy stay references to the caller's
  const std::int64_t n;
  const PreparedStrategy strategy;  // payload, code, program, whole-program result
  const oxle::OxleProgram& program() const noexcept { return *strategy.program; }

  // ---- Settings and account -------------------------------------------------
  oxle::ValueMap settings;  // the program's settings
  book::RunCells<N> cells;  // shared with the position book
  std::vector<bool> rule_prev_states;  // per order rule: the condition's previous truth
  std::unique_ptr<DiagnosticsCapture> strategy_diagnostics;
  std::unique_ptr<InspectionCapture> inspection_capture;  // null unless inspection was asked for
  std::vector<EquityPoint<N>> equity_curve;  // one point per step, then one after an end close
  EquityWalk<N> equity_walk;                 // fed every point of equity_curve, in order
  std::int64_t exposure_bars = 0;
  Drawdown<N> drawdown;

  // ---- Orders -------------------------------------------------------------------
  book::Book<N> book;    // the position book over `cells`, calling back into this run
  OrderCells<N> orders;  // queues, counters and flags of the decided orders
  // The evaluation result's panels as the run shows them: each reference
  // decision evaluates them again at its bar and replaces the list.
  std::vector<oxle::ValueMap> panels;

  // ---- Audit ------------------------------------------------------------------
  std::int64_t audit_sequence = 0;
  Json observation;  // the current recorded observation; null in historical runs
  std::int64_t last_fill_seen = -1;
  // Records kept back for the audit callback while an entry transaction holds
  // them, with their figures in the run's number type for correction.
  struct HeldRecord {
    Json record;
    std::string kind;
    book::HeldAudit<N> figures;
  };
  bool holding_audits = false;
  std::vector<HeldRecord> held_audits;

  // ---- Runtime evaluation context -----------------------------------------------
  std::unique_ptr<oxle::EvalContext> eval_ctx;  // replaced at recorded steps
  Json reference_state;            // latest reference decision, runtime-value JSON
  Json reference_committed_state;  // latest final one
  std::string reference_identity;  // the reference heap's context identity; empty without one
  bool runtime_history_required = false;
  // Whether anything reads the published runtime state: the position builtins,
  // reference decisions or a capture. When nothing does, a refresh only moves
  // the runtime index.
  bool runtime_state_read = true;
  std::set<std::string> runtime_dependent_names;
  std::vector<oxle::OxleAssignment> runtime_derive_items;  // evaluation order
  std::set<std::string> runtime_kept_names;
  oxle::ValueMap runtime_initial_keeps;
  std::unique_ptr<VisualCapture> visual_capture;  // null unless visuals were asked for
  // Per order rule: its condition over every bar at once, where the condition
  // is operators over columns the bar loop never rewrites; each bar then reads
  // its entry and charges `steps` as evaluating it would. Empty columns: the
  // condition is evaluated bar by bar.
  struct RuleTruth {
    // The condition's column and what each bar charges (fewer at the first
    // bars under a lag, as the per-bar evaluation would). The column of an
    // ordering or logical condition is built from `reading` when first read.
    oxle::WholeColumn column;
    bool whole = false;
    // Per entry of a column of numbers, whole numbers or booleans:
    // RULE_TRUE_BIT where it counts as true (present, finite, not zero) and
    // RULE_NULL_BIT where it is null (missing), as the boxed entry would read.
    // Empty for other kinds.
    std::vector<std::uint8_t> reading;
  };
  std::vector<RuleTruth> rule_truths;
  // The readings' storage, rule by rule, as the quiet road hands them on
  // (set with the step facts).
  std::vector<const std::uint8_t*> quiet_readings;
  // Whether the columns still stand for the conditions: the context they were
  // computed in, with the plain evaluator and nothing that must see every bar.
  bool rule_truths_hold() const noexcept;

  // What a historical bar loop fixes at its start (fix_step_facts) so that its
  // steps do not derive it again bar by bar; `fixed` is false outside such a
  // loop, where every step takes the general road.
  struct StepFacts {
    bool fixed = false;
    // No condition trace, no inspection, the columns hold: each rule with a
    // reading reads its bits, and the decision only moves the runtime index
    // and clears the per-bar cache when `index_only` is also set.
    bool column_rules = false;
    bool index_only = false;
    bool finalize = true;            // args.finalize read once
    bool margin = false;             // a positive maintenance margin is configured
    // The program's order semantics (order_semantics_of).
    bool causal = false;
    bool legacy = true;
  };
  StepFacts step_facts;
  // Sets step_facts for a historical run about to run its steps; clear them
  // with step_facts = {} when the steps are over.
  void fix_step_facts();
  // Per order rule, set with the step facts: whether every numeric order
  // argument is made of literals, names and operators only, whose value and
  // charges at a bar come out the same however often it is evaluated there.
  std::vector<bool> plain_order_arguments;
  // One charge of a fired rule's event as its evaluation makes it: the steps,
  // the node they are charged for, and how a failure inside is worded.
  enum class ChargeWording : std::uint8_t { Unchanged, Numeric, Text };
  struct EventCharge {
    std::int64_t steps = 0;
    const oxle::ExprNode* node = nullptr;
    ChargeWording wording = ChargeWording::Unchanged;
  };
  // Per order rule, set with the step facts where the decision reads nothing
  // of the runtime state, under causal-1, for rules whose numeric arguments
  // are plain and whose tag and target are text literals or absent: what
  // the causal check and the event's arguments charge in turn at a fired bar.
  // There the whole-program evaluation has already decided the same event
  // from the same columns (a rule without arguments charges nothing there).
  // Nothing: the event is evaluated at the bar.
  std::vector<std::optional<std::vector<EventCharge>>> decided_event_charges;
  // Where the last of those events was looked up among the evaluation's fired bars.
  std::size_t decided_cursor = 0;
  // Charges one EventCharge, with eval_number's or eval_stringish's wording of
  // a failure where it asks for one.
  void charge_as_evaluated(const EventCharge& charge);

  // digest() of the typed candles (plain_candles_digest): the one the prepared
  // candles already hold, else from the background digest when the setup
  // started one, handed to the prepared candles; at most once per run.
  std::string typed_candles_digest();

  // ---- Expression evaluators (at one bar, in the current context) -------------
  // The raw value; script errors pass unchanged.
  oxle::Value eval_value(const oxle::ExprPtr& expr, std::int64_t idx);
  // read_number of the value; nothing for a null expression. A failure other
  // than a script error becomes "Order numeric expression failed: <text>".
  NumberReading<N> eval_number(const oxle::ExprPtr& expr, std::int64_t idx);
  // What eval_number gives for `expr` when its value at this bar is already
  // known and evaluating it again would charge `steps`: those steps, then the
  // reading, with eval_number's wording of a failure.
  NumberReading<N> known_number(const oxle::ExprPtr& expr, const oxle::Value& value, std::int64_t steps);

  // ---- RunDriver ------------------------------------------------------------------
  std::optional<N> eval_stop_expr(const oxle::ExprPtr& expr, std::int64_t bar_index) override;
  std::optional<std::int64_t> eval_int_expr(const oxle::ExprPtr& expr, std::int64_t bar_index) override;
  std::optional<std::string> eval_stringish(const oxle::ExprPtr& expr, std::int64_t bar_index,
                                            std::optional<std::string_view> fallback) override;
  std::optional<N> eval_budget_spec(const oxle::OxleBudgetSpec* spec, std::int64_t bar_index,
                                    const N& equity) override;
  book::DayBucket day_bucket(std::int64_t time_ms, std::string_view zone) override;
  void emit_audit(std::string_view kind, std::int64_t bar_index, const N& mark_price,
                  std::span<const book::AuditDetail<N>> details) override;
  void refresh_runtime_state(std::int64_t bar_index, const N& ref_price) override;
  void record_entry(const oxle::OxleOrderEvent& event, std::string_view status, std::string_view reason) override;
  book::AuditMark audit_mark() override;
  void restore_audit_mark(const book::AuditMark& mark) override;
  std::unique_ptr<book::RuntimeSnapshot> save_runtime() override;
  void restore_runtime(std::unique_ptr<book::RuntimeSnapshot> snapshot) override;
  void hold_audits() override;
  void adjust_held_audits(FunctionRef<void(book::HeldAudit<N>&)> adjust) override;
  void release_audits(bool deliver) override;

  // ---- Runtime refresh -----------------------------------------------------------
  // Writes one cell of an existing series; an unknown name or an index outside
  // the series changes nothing.
  void set_series_value(std::string_view name, std::int64_t index, const oxle::Value& value);
  // Carries kept names from the previous bar, then evaluates the runtime-dependent
  // items at `index` in order, each seeing the earlier ones' writes.
  void refresh_runtime_derives(std::int64_t index);
  // The decision protocol at a bar: refresh the state, store it in the history
  // when the program reads position builtins, clear the per-bar cache, then the
  // reference decision (reference programs) or the runtime derives.
  void prepare_decision(std::int64_t index, const N& ref_price, bool final = true, bool warmup = false);
  // The reference program's keeps and derives at a bar as one heap transaction;
  // the frozen state in reference_state (and, when final, in the committed one),
  // audited unless warming up.
  void reference_decision(std::int64_t index, const N& ref_price, bool final = true, bool warmup = false);

 private:
  void build_context();

  // The untagged metrics of both sides behind the published state, while
  // neither side holds a tagged leg: an unchanged pair keeps the state as it is.
  struct PublishedMetrics {
    book::PositionMetrics<N> long_side;
    book::PositionMetrics<N> short_side;
  };
  std::optional<PublishedMetrics> published_metrics_;
  const oxle::EvalContext* rule_truth_context_ = nullptr;
  // The zone the last day bucket was asked in, resolved: the reset zone rarely
  // changes from bar to bar.
  std::optional<std::string> day_zone_name_;
  oxle::TimeZone day_zone_;
  // In the fixed UTC zone: the bucket of the last UTC day asked for, which
  // holds for every time in [begin, end).
  struct DaySpan {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    book::DayBucket bucket;
  };
  std::optional<DaySpan> utc_day_;
  std::unique_ptr<BackgroundCandleDigest> typed_digest_;  // null: digested when asked
};

// Whether the configuration runs in the exact number type.
bool runs_exact(const BacktestConfig& cfg) noexcept;

// A fresh evaluation context over an evaluation result of the run's program:
// its series, inputs and data contexts under the program's version and semantics.
std::unique_ptr<oxle::EvalContext> context_over(const oxle::OxleProgram& program, const oxle::OxleEvalResult& result);

// The setup of one run, in order: the argument checks, the payload and its
// whole-program evaluation, the settings, account and runtime context, with the
// first refresh at bar 0. `N` must match runs_exact(args.cfg).
template <RunNumber N>
std::unique_ptr<OxleRun<N>> open_oxle_run(const Json& candles, const OxleBacktestArgs& args,
                                          const OxleRunServices& services = {});
// The same over prepared candles, which must outlive the run: the typed records
// are not read again, and a digest an earlier run wrote is not written again.
template <RunNumber N>
std::unique_ptr<OxleRun<N>> open_oxle_run(const PreparedCandles& candles, const OxleBacktestArgs& args,
                                          const OxleRunServices& services = {});

}  // namespace vexlo::backtest::oxle_driver

#pragma once
// The executed-condition trace of one backtest and the dependency observations
// of its order rules.
//
// The trace records, as bounded events with their values, the expression
// invocations the real evaluation made while the broker evaluated order-rule
// conditions, and the branches the lazy builtins chose. Nothing is evaluated a
// second time and no result changes. It is installed for a run with TraceScope
// (oxle/core/budget.h): every budget made meanwhile carries it, so the
// expression entry (oxle/eval/core/expr_entry.h) routes evaluation through it.
//
//   ExecutedConditionTrace trace;
//   TraceScope scope(&trace);
//   trace.bind(program, manifest);                       // from the program's inspection manifest
//   ... run; the broker wraps each rule: ConditionScope c(trace, bar, rule);
//   Json payload_trace = trace.snapshot();               // "conditionTrace" of the run capture
//   Json page = trace_page(payload, bar, rule);          // one decision's bounded page
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/canonical.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

inline constexpr std::size_t MAX_TRACE_NODES = 2048;      // traced expression nodes per program
inline constexpr std::size_t MAX_TRACE_EVENTS = 100000;   // recorded events per run
inline constexpr std::int64_t MAX_PAGE_EVENTS = 256;      // events per page, the default limit
inline constexpr std::int64_t MAX_PAGE_WORK = 4096;       // visits of one page walk
inline constexpr std::size_t MAX_BIND_VISITS = 10000;     // manifest nodes the bind walk may visit
inline constexpr std::size_t MAX_TRACE_REASON_CHARS = 256;
inline constexpr std::size_t MAX_OBSERVED_TEXT_CHARS = 128;

inline constexpr std::size_t MAX_DEPENDENCIES = 64;        // dependencies kept per rule
inline constexpr std::size_t MAX_GRAPH_WORK = 10000;       // manifest nodes visited per rule
inline constexpr std::size_t MAX_PAGE_DEPENDENCIES = 256;  // dependency details on one inspection page
inline constexpr std::int64_t MAX_OBSERVED_DETAILS = 64;

inline constexpr std::string_view PHASE_CALCULATION = "calculation";
inline constexpr std::string_view PHASE_BROKER_CONDITION = "broker-condition";

inline constexpr std::string_view TRACE_REQUIRES_V2 = "Executed-condition tracing requires V2.";
inline constexpr std::string_view TRACE_RECORDED_REASON =
    "Executed-condition tracing is available for historical backtests; recorded-observation interiors remain "
    "untraced.";
inline constexpr std::string_view TRACE_EVENT_BUDGET_REASON =
    "Executed-condition event budget reached; remaining invocations are not recorded.";
inline constexpr std::string_view TRACE_SCOPE =
    "Actual invocations and selected lazy branches; no expression was rerun. Boolean and/or evaluate both operands. "
    "Requested-clock interiors, tuple producers, cached interiors and unknown values are not readiness proofs.";

class ExecutedConditionTrace : public ExprConditionTrace {
 public:
  ExecutedConditionTrace() = default;
  ExecutedConditionTrace(const ExecutedConditionTrace&) = delete;
  ExecutedConditionTrace& operator=(const ExecutedConditionTrace&) = delete;

  // Binds the executing program through its inspection manifest (the decoded
  // map of its source). Never throws: a version-1 program, a reason already set,
  // or any failure (limits, a path that does not resolve) leaves the trace
  // disabled with the reason, and the run proceeds untraced.
  void bind(const OxleProgram& program, const Json& manifest) noexcept;
  // Makes the trace unavailable for this reason before bind (recorded runs).
  void set_reason(std::string reason);

  bool enabled() const noexcept override { return enabled_; }
  bool truncated() const noexcept { return truncated_; }
  const std::optional<std::string>& reason() const noexcept { return reason_; }
  std::size_t event_count() const noexcept { return events_.size(); }

  Value evaluate(const ExprPtr& node, std::int64_t idx, EvalContext& ctx, ExprEvalFn evaluate) override;
  void branch(const ExprNode& call, const Value& selection) override;

  // The broker's side: the phase, and the rule whose condition is evaluated.
  void set_phase(std::string_view phase);
  void begin_condition(std::int64_t index, std::int64_t rule_id);
  void end_condition() noexcept;

  // {schemaVersion, status, reason, nodes, events, roots, scope}.
  Json snapshot() const;
  // The text write_json(snapshot(), sink, options) writes, without building
  // the snapshot: a run's events may be a hundred thousand rows. Key sorting
  // is refused, as JsonStream refuses it.
  void write_snapshot(TextSink& sink, const JsonWriteOptions& options = {}) const;
  // The canonical text of snapshot() in `form` (what its digest is taken
  // over), written the same way.
  void write_canonical_snapshot(TextSink& sink, CanonicalForm form) const;

 private:
  struct Traced {
    ExprPtr record;  // held, so only this very record matches
    std::size_t node = 0;  // index into node_meta_
  };
  struct Assignment {
    std::vector<std::string> names;
    bool bool_series = false;
  };
  // Phases and statuses are held as indices into texts_: a run records up to
  // MAX_TRACE_EVENTS of these, and a text each would be an allocation each.
  static constexpr std::uint32_t NO_TEXT = UINT32_MAX;
  struct Event {
    std::size_t node = 0;
    std::int64_t bar = 0;
    std::uint32_t phase = 0;
    std::uint32_t value_status = NO_TEXT;
    std::uint32_t stored_status = NO_TEXT;  // NO_TEXT: none
    bool complete = false;
    bool evaluated = false;
    bool unobserved = false;
    std::vector<std::int64_t> children{};
    Json value{};
    Json selection{};  // null: none
    std::optional<std::int64_t> producer{};
    Json stored_value{};
  };
  using ProducerKey = std::tuple<const void*, std::string, std::int64_t>;

  void disable(std::string reason);
  std::uint32_t intern(std::string_view text);
  Json event_row(const Event& e) const;
  Json node_records() const;
  const char* status_text() const noexcept;

  bool enabled_ = false;
  bool truncated_ = false;
  std::optional<std::string> reason_;
  const OxleProgram* program_ = nullptr;
  std::vector<std::string> node_ids_;
  std::vector<Json> node_meta_;
  std::unordered_map<const ExprNode*, Traced> objects_;
  std::unordered_map<const ExprNode*, Assignment> assignments_;
  std::vector<Event> events_;
  std::vector<std::int64_t> stack_;
  std::map<ProducerKey, std::int64_t> producers_;
  std::map<std::string, std::int64_t> roots_;  // "<bar>:<rule>" -> event id
  std::vector<std::string> texts_{std::string(PHASE_CALCULATION)};
  std::uint32_t phase_ = 0;  // into texts_
  std::optional<std::int64_t> active_rule_;
  std::vector<std::pair<std::uint32_t, std::optional<std::int64_t>>> saved_;
};

// The broker's scope around one rule's condition at one bar.
class [[nodiscard]] ConditionScope {
 public:
  ConditionScope(ExecutedConditionTrace& trace, std::int64_t index, std::int64_t rule_id) : trace_(trace) {
    trace_.begin_condition(index, rule_id);
  }
  ~ConditionScope() { trace_.end_condition(); }
  ConditionScope(const ConditionScope&) = delete;
  ConditionScope& operator=(const ConditionScope&) = delete;

 private:
  ExecutedConditionTrace& trace_;
};

// (status, value): "unavailable"/null for null; "available" for a boolean, an
// integer, a finite number or a text of at most 128 characters; else "unknown"/null.
std::pair<std::string, Json> observed_value(const Value& value);

// One bounded page of the trace in `payload["conditionTrace"]` for the decision
// of `rule` at `bar`; the "not-recorded" form when it has no root.
Json trace_page(const Json& payload, std::int64_t bar, std::int64_t rule, std::int64_t limit = MAX_PAGE_EVENTS);
// At most eight short factual sentences about a page.
Json trace_facts(const Json& page);

// Per rule index (decimal keys): the potential dependencies of its condition.
Json condition_dependencies(const Json& manifest);
// One rule at one bar joined to the saved observations; `metadata` null gives
// the "not-recorded" form.
Json observed_dependencies(const Json& metadata, const Json& payload, const Json& row, std::int64_t bar,
                           std::int64_t max_details = MAX_OBSERVED_DETAILS);

}  // namespace vexlo::oxle

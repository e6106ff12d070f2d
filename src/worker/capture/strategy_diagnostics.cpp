/*
 * Counts what a backtest reports about its order rules and entry attempts, and turns the counts
 * into one receipt with a single reason. Condition results arrive one by one or for whole
 * stretches of bars, entry attempts one at a time; `receipt` reads the totals and changes none of
 * them. The factory at the bottom supplies these counters to a run and links them to the
 * inspection capture, so an entry attempt reaches both. The bar index must be set before an
 * attempt is reported, since the attempt is forwarded with it.
 */
#include "worker/capture/strategy_diagnostics.h"

#include <variant>

#include "oxle/core/nodes.h"
#include "worker/studies/account_visual.h"

namespace vexlo::worker {
namespace {

constexpr std::string_view STRATEGY_DIAGNOSTICS_SCOPE =
    "Counts from this exact execution. False guards can hide unresolved dependencies; condition nulls are not a "
    "complete warmup trace. Entry attempts may retry pending orders. No rules, prices, arithmetic or signal timing "
    "were changed.";
constexpr const char* IDENTITY_MEMBERS[] = {"engineSha256",   "sourceSha256",   "dataSha256",     "inputsSha256",
                                            "settingsSha256", "contextsSha256", "librariesSha256"};

// The source position of a condition: the first positioned node down its left
// spine, since operators and literals carry none of their own.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> condition_position(oxle::ExprPtr node) {
  // For `a + 1 > b` the walk goes from the comparison to the sum to `a` and returns its place. It
  // never turns right: when the leftmost leaf is a literal, as in `0 < a`, there is no position.
  while (node) {
    if (const auto* ident = std::get_if<oxle::ExprIdent>(&node->node)) return {ident->line, ident->col};
    if (const auto* call = std::get_if<oxle::ExprCall>(&node->node)) return {call->line, call->col};
    if (const auto* binary = std::get_if<oxle::ExprBinary>(&node->node)) {
      node = binary->left;
    } else if (const auto* unary = std::get_if<oxle::ExprUnary>(&node->node)) {
      node = unary->operand;
    } else {
      break;
    }
  }
  return {std::nullopt, std::nullopt};
}

Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Keeps one counter set per rule in program order, so a rule's index in `execute` is the id that
// condition(), quiet_bars() and the receipt use.
StrategyDiagnostics::StrategyDiagnostics(const oxle::OxleProgram& program) {
  rules_.reserve(program.execute.size());
  for (const auto& rule : program.execute) {
    auto [line, column] = condition_position(rule.condition);
    rules_.push_back({.action = rule.action, .side = rule.side, .line = line, .column = column});
  }
}

void StrategyDiagnostics::condition(std::int64_t rule_id, bool null, bool truth, bool edge) {
  // An id outside the program's rules is dropped without a count.
  if (rule_id < 0 || static_cast<std::size_t>(rule_id) >= rules_.size()) return;
  auto& rule = rules_[static_cast<std::size_t>(rule_id)];
  ++rule.evaluations;
  if (truth) ++rule.truths;
  if (null) ++rule.nulls;
  if (edge) ++rule.edges;
}

// Counts the half-open stretch [first, end) as if condition() had been called for each bar with no
// edge. Readings are indexed by absolute bar, so each array used must reach at least `end`
// entries, and readings[r] belongs to rule r. For 10 to 15 each covered rule gains 5 evaluations.
void StrategyDiagnostics::quiet_bars(std::int64_t first, std::int64_t end, bool index_first,
                                     std::span<const std::uint8_t* const> readings) {
  if (end <= first) return;
  // Leaves the index on the last bar of the stretch: 14 for 10 to 15. A single bar with
  // `index_first` false leaves the index as it was.
  if (end - first > 1 || index_first) execution_index_ = end - 1;
  const auto from = static_cast<std::size_t>(first);
  const auto to = static_cast<std::size_t>(end);
  for (std::size_t r = 0; r < readings.size() && r < rules_.size(); ++r) {
    const std::uint8_t* bits = readings[r];
    std::int64_t truths = 0;
    std::int64_t nulls = 0;
    for (std::size_t i = from; i < to; ++i) {
      truths += (bits[i] & backtest::oxle_driver::RULE_TRUE_BIT) != 0 ? 1 : 0;
      nulls += (bits[i] & backtest::oxle_driver::RULE_NULL_BIT) != 0 ? 1 : 0;
    }
    RuleCounters& rule = rules_[r];
    rule.evaluations += end - first;
    rule.truths += truths;
    rule.nulls += nulls;
  }
}

void StrategyDiagnostics::entry(const oxle::OxleOrderEvent& event, std::string_view status,
                                std::string_view reason) {
  // The hook gets whatever bar index was set last, or -1 when there is none.
  if (admission_hook_) admission_hook_(execution_index_, event, status, reason);
  // Every status counts as an attempt, so an order reported as deferred twice and then as filled
  // adds 3 attempts and 1 fill.
  ++attempts_;
  if (status == "filled") ++filled_;
  ++decisions_[{std::string(status), std::string(reason)}];
}

Json StrategyDiagnostics::receipt(const Json& result, std::int64_t dropped, std::int64_t pending) {
  std::int64_t triggers = 0, nulls = 0, evaluations = 0;
  bool any_entry_rule = false;
  for (const auto& rule : rules_) {
    // Rules with another action stay out of these sums, though they are still listed in the
    // receipt.
    if (rule.action != "enter") continue;
    any_entry_rule = true;
    triggers += rule.edges;
    nulls += rule.nulls;
    evaluations += rule.evaluations;
  }
  const Json* trades = result.is_object() && result.contains("trades") ? &result["trades"] : nullptr;
  const std::int64_t closed = trades && trades->is_array() ? static_cast<std::int64_t>(trades->size()) : 0;

  // The first match wins, so the order carries the meaning: a closed trade hides every later
  // reason. With no fills and 200 entry evaluations, 200 nulls give "entry-conditions-unresolved",
  // but 199 nulls and no edges give "no-entry-triggers".
  std::string_view reason;
  if (closed > 0) {
    reason = "closed-trades-recorded";
  } else if (filled_ > 0) {
    reason = "entries-filled-no-closed-trade";
  } else if (!any_entry_rule) {
    reason = "no-entry-rules";
  } else if (evaluations > 0 && nulls == evaluations) {
    // Needs at least one evaluation; otherwise 0 nulls out of 0 would pass as unresolved.
    reason = "entry-conditions-unresolved";
  } else if (triggers == 0) {
    reason = "no-entry-triggers";
  } else if (attempts_ > 0) {
    reason = "entry-admission-blocked";
  } else {
    reason = "entry-orders-unfilled-or-unexecutable";
  }

  Json identity = Json::object();
  if (result.is_object() && result.contains("executionIdentity") && result["executionIdentity"].is_object()) {
    const Json& source = result["executionIdentity"];
    for (const char* member : IDENTITY_MEMBERS) {
      if (source.contains(member)) identity[member] = source[member];
    }
  }
  Json rules = Json::array();
  // Only the list is cut at 64; the sums above cover all rules. With 70 rules, 64 are listed and
  // omittedRules is 6.
  for (std::size_t i = 0; i < rules_.size() && i < DIAGNOSTICS_MAX_RULES; ++i) {
    const auto& rule = rules_[i];
    Json record = Json::object();
    record["ruleId"] = static_cast<std::int64_t>(i);
    record["action"] = rule.action;
    record["side"] = rule.side;
    record["line"] = optional_json(rule.line);
    record["column"] = optional_json(rule.column);
    record["conditionEvaluations"] = rule.evaluations;
    record["conditionTrue"] = rule.truths;
    record["conditionNull"] = rule.nulls;
    record["edgeTriggers"] = rule.edges;
    rules.push_back(std::move(record));
  }
  Json decisions = Json::array();
  for (const auto& [key, count] : decisions_) {
    decisions.push_back(Json{{"status", key.first}, {"reason", key.second}, {"count", count}});
  }
  const auto total = static_cast<std::int64_t>(rules_.size());
  Json out = Json::object();
  out["schemaVersion"] = 1;
  out["kind"] = DIAGNOSTICS_KIND;
  out["identity"] = std::move(identity);
  out["reason"] = reason;
  out["closedTrades"] = closed;
  out["entryTriggers"] = triggers;
  out["entryAttempts"] = attempts_;
  out["entryFills"] = filled_;
  out["entryConditionEvaluations"] = evaluations;
  out["entryConditionNulls"] = nulls;
  out["droppedFinalBarSignals"] = dropped;
  out["remainingPriceOrders"] = pending;
  out["totalRules"] = total;
  out["rules"] = std::move(rules);
  out["omittedRules"] = total > static_cast<std::int64_t>(DIAGNOSTICS_MAX_RULES)
                            ? total - static_cast<std::int64_t>(DIAGNOSTICS_MAX_RULES)
                            : 0;
  out["entryDecisions"] = std::move(decisions);
  out["scope"] = STRATEGY_DIAGNOSTICS_SCOPE;
  return out;
}

std::unique_ptr<backtest::oxle_driver::DiagnosticsCapture> RunCaptureFactory::diagnostics(
    const oxle::OxleProgram& program) const {
  return std::make_unique<StrategyDiagnostics>(program);
}

std::unique_ptr<backtest::oxle_driver::InspectionCapture> RunCaptureFactory::inspection(
    const backtest::oxle_driver::InspectionRequest& request,
    backtest::oxle_driver::DiagnosticsCapture& diagnostics) const {
  std::unique_ptr<backtest::oxle_driver::InspectionCapture> capture;
  if (manifest_) {
    capture = std::make_unique<InspectionCapture>(
        request.program, request.code, request.n,
        InspectionOptions{.manifest = manifest_, .libraries = request.libraries, .inputs = request.inputs,
                          .config = request.config, .finalize = request.finalize, .recorded = request.recorded});
  } else {
    capture = CaptureFactory::inspection(request, diagnostics);
  }
  if (auto* ours = dynamic_cast<StrategyDiagnostics*>(&diagnostics)) {
    auto* target = capture.get();
    // The hook holds a bare pointer to the capture, which the caller owns through the returned
    // unique_ptr. The capture must therefore stay alive for as long as entry() can be called on
    // these diagnostics.
    ours->set_admission_hook([target](std::int64_t index, const oxle::OxleOrderEvent& event,
                                      std::string_view status, std::string_view reason) {
      target->admission(index, event, status, reason);
    });
  }
  return capture;
}

std::unique_ptr<backtest::oxle_driver::VisualCapture> RunCaptureFactory::visual(
    const oxle::OxleProgram& program, const oxle::ValueMap& inputs, std::string_view source, bool recorded,
    const oxle::EvalControl& control) const {
  // Stays empty when no control was given, because a wrapper around an empty std::function would
  // throw when called.
  Control progress;
  if (control) {
    progress = [control](std::string_view stage, double done, double total) {
      // Bridges two callback forms: an empty stage becomes no stage, and amounts lose their
      // fraction, so 12.9 is passed as 12.
      control(stage.empty() ? std::optional<std::string_view>() : stage, static_cast<std::int64_t>(done),
              static_cast<std::int64_t>(total));
    };
  }
  return std::make_unique<AccountVisualCapture>(
      program, VisualCaptureOptions{.inputs = inputs, .source = std::string(source), .recorded = recorded,
                                    .control = progress});
}

}  // namespace vexlo::worker

/*
 * Evaluates a bar's broker state, encodes it into the run, audits it and then rebuilds the panels.
 * OxleRun::prepare_decision calls it after moving the runtime index and clearing the run cache, so
 * the evaluation starts from this bar's position metrics.
 */
#include "backtest/oxle/reference_decision.h"

#include <array>
#include <string_view>
#include <utility>

#include "backtest/oxle/audit_trail.h"
#include "backtest/oxle/run_frame.h"
#include "oxle/eval/program/broker_bar.h"
#include "oxle/eval/program/panels.h"
#include "oxle/values/runtime_codec.h"

namespace vexlo::backtest::oxle_driver {

namespace {

constexpr std::string_view PHASE_HISTORICAL = "close-decision-before-orders";
constexpr std::string_view PHASE_RECORDED = "observation-decision-before-orders";

}  // namespace

template <RunNumber N>
void _reference_decision(OxleRun<N>& run, std::int64_t index, const N& ref_price, bool final, bool warmup) {
  const oxle::ValueMap state = oxle::evaluate_broker_bar(run.program(), *run.eval_ctx, index, final);
  run.reference_state = oxle::encode_runtime_value(oxle::Value(state));
  // A preview moves only reference_state, so reference_committed_state still holds the last final
  // decision.
  if (final) run.reference_committed_state = run.reference_state;
  if (!warmup) {
    const std::string_view phase = run.args.recorded ? PHASE_RECORDED : PHASE_HISTORICAL;
    const std::array<book::AuditDetail<N>, 1> details = {{{"phase", phase}}};
    // Points at the run's own state, so reference_state must already carry this bar's encoding
    // here.
    const std::array<JsonAuditDetail, 1> state_detail = {{{"state", &run.reference_state}}};
    emit_audit(run, final ? "reference_commit" : "reference_preview", index, ref_price, details, state_detail);
  }
  // Replaced only once every entry is built, so a failing expression leaves
  // the panels of the previous decision.
  run.panels = oxle::panels_at(run.program(), *run.eval_ctx, index);
}

// The template is defined here and not in the header, so each number type needs its instantiation.
template void _reference_decision(OxleRun<double>&, std::int64_t, const double&, bool, bool);
template void _reference_decision(OxleRun<Exact>&, std::int64_t, const Exact&, bool, bool);

}  // namespace vexlo::backtest::oxle_driver

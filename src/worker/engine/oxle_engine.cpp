#include "worker/engine/oxle_engine.h"

#include <memory>
#include <string>

#include "backtest/module.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/oxle/traced_backtest.h"
#include "foundation/strategy_rules.h"
#include "oxle/engine_identity.h"
#include "oxle/tracing/source_costs.h"
#include "worker/capture/decision_capture.h"
#include "worker/capture/function_profile.h"
#include "worker/capture/strategy_diagnostics.h"
#include "worker/host/protocol.h"

namespace vexlo::worker {

namespace {

class RequestModelRules final : public backtest::StrategyRulesService {
 public:
  std::string_view canonical_oxle_type() const override { return foundation::OXLE_CANONICAL_TYPE; }
  void ensure_supported_oxle_language_version(const Json& strategy) const override {
    foundation::ensure_supported_oxle_language_version(strategy.is_object() ? strategy.value("languageVersion", Json())
                                                                            : Json());
  }
  Json normalize_strategy_payload(const Json& strategy) const override {
    return foundation::normalize_strategy_payload(strategy);
  }
};

OxleBacktestOutput run_driver(const OxleBacktestCall& call) {
  const ProfiledScope scope("run_driver");
  backtest::oxle_driver::OxleBacktestArgs args{.cfg = call.cfg, .strategy = call.strategy};
  args.finalize = call.finalize;
  args.decision_start_index = call.decision_start_index;
  args.capture_visuals = call.capture_visuals;
  args.capture_inspection = call.capture_inspection;
  args.lists_as_text = call.lists_as_text;
  if (call.control) {
    // Stages and counts pass on; a bare poll has nothing to report here.
    args.control = [control = call.control](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                                            std::optional<std::int64_t> total) {
      if (!stage) return;
      control(*stage, static_cast<double>(done.value_or(0)), static_cast<double>(total.value_or(0)));
    };
  }
  if (call.audit) args.audit = call.audit;
  // Diagnostics, account visuals and decision receipts, the last bound to the
  // source's inspection manifest; a run that captures inspection runs traced.
  static const auto captures = std::make_shared<const RunCaptureFactory>(&compiled_manifest);
  // The execution identity is headed by the running engine's (a child holds its parent's).
  backtest::oxle_driver::OxleRunServices services{.captures = captures,
                                                  .engine_identity = [] { return oxle::engine_identity(); }};
  if (call.candles_digest != nullptr) {
    // The child's one run: its recorded bars are freed with the child's exit.
    services.keep_finished = [](std::shared_ptr<const void> run) { keep_until_exit(std::move(run)); };
    // The rows are lent for the run (an owner of none), their digest known.
    const backtest::oxle_driver::PreparedCandles prepared(std::shared_ptr<const Json>(std::shared_ptr<void>(), &call.candles));
    prepared.remember_digest(*call.candles_digest);
    // A run that captures inspection runs traced, as traced_backtest runs it.
    std::unique_ptr<backtest::oxle_driver::TracedConditions> trace =
        call.capture_inspection ? std::make_unique<backtest::oxle_driver::TracedConditions>() : nullptr;
    backtest::oxle_driver::OxleBacktestOutcome out = [&] {
      const oxle::TraceScope active(trace.get());
      return backtest::oxle_driver::run_oxle_backtest(prepared, args, services);
    }();
    // Its events are freed with the child's exit, not one by one before the answer goes out.
    if (trace) keep_until_exit(std::shared_ptr<const void>(std::move(trace)));
    return {std::move(out.result), std::move(out.meta), std::move(out.lists)};
  }
  backtest::oxle_driver::OxleBacktestOutcome out =
      call.capture_inspection ? backtest::oxle_driver::traced_backtest(call.candles, args, services).outcome
                              : backtest::oxle_driver::run_oxle_backtest(call.candles, args, services);
  return {std::move(out.result), std::move(out.meta), std::move(out.lists)};
}

// The re-run inside a "historical-broker" profile; the driver binds it to the
// program it parses, and each stage the run reports starts a phase.
Json historical_source_profile(const std::function<void(const Control& control)>& body) {
  oxle::SourceProfile profile{std::string(oxle::CALCULATION_HISTORICAL_BROKER)};
  body([&profile](std::string_view stage, double, double) { profile.costs().progress(stage); });
  return profile.costs().receipt();
}

}  // namespace

OxleEngines oxle_driver_engines() {
  // Traces are made per run (traced_backtest), not through the installed service.
  backtest::install_backtest_services({nullptr, std::make_shared<RequestModelRules>(), nullptr});
  OxleEngines engines;
  engines.run_oxle_backtest = &run_driver;
  engines.historical_source_profile = &historical_source_profile;
  return engines;
}

}  // namespace vexlo::worker

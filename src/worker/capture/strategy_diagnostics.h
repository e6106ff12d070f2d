#pragma once
// Strategy diagnostics: counters a backtest observes about its own order rules
// (condition evaluations, truths, nulls, edge triggers) and entry admissions,
// turned at the end of the run into a small receipt with the first plausible
// reason for the outcome. Never a second simulation.
//
//   StrategyDiagnostics diagnostics(program);
//   diagnostics.set_execution_index(i);
//   diagnostics.condition(rule, value, truth, edge);
//   diagnostics.entry(event, "deferred", "max_open_positions");
//   Json receipt = diagnostics.receipt(result, dropped, pending);
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtest/oxle/captures.h"
#include "common/json.h"
#include "oxle/syntax/program.h"
#include "worker/capture/decision_capture.h"

namespace vexlo::worker {

inline constexpr std::size_t DIAGNOSTICS_MAX_RULES = 64;
inline constexpr std::string_view DIAGNOSTICS_KIND = "oxle-strategy-diagnostics";

class StrategyDiagnostics final : public backtest::oxle_driver::DiagnosticsCapture {
 public:
  using AdmissionHook = std::function<void(std::int64_t index, const oxle::OxleOrderEvent& event,
                                           std::string_view status, std::string_view reason)>;

  explicit StrategyDiagnostics(const oxle::OxleProgram& program);

  void set_admission_hook(AdmissionHook hook) { admission_hook_ = std::move(hook); }
  void set_execution_index(std::optional<std::int64_t> index) override { execution_index_ = index.value_or(-1); }
  void condition(std::int64_t rule_id, bool null, bool truth, bool edge) override;
  void quiet_bars(std::int64_t first, std::int64_t end, bool index_first,
                  std::span<const std::uint8_t* const> readings) override;
  void entry(const oxle::OxleOrderEvent& event, std::string_view status, std::string_view reason) override;
  Json receipt(const Json& result, std::int64_t dropped, std::int64_t pending) override;

 private:
  struct RuleCounters {
    std::string action;
    std::string side;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    std::int64_t evaluations = 0;
    std::int64_t truths = 0;
    std::int64_t nulls = 0;
    std::int64_t edges = 0;
  };
  std::vector<RuleCounters> rules_;
  // Sorted by (status, reason) in code-point order, which is what the receipt lists.
  std::map<std::pair<std::string, std::string>, std::int64_t> decisions_;
  std::int64_t attempts_ = 0;
  std::int64_t filled_ = 0;
  std::int64_t execution_index_ = -1;
  AdmissionHook admission_hook_{};
};

// Makes StrategyDiagnostics for every run, forwards entry decisions to the
// decision capture (inert without a manifest compiler), and makes the account
// visual capture when a run asks for visuals.
class RunCaptureFactory : public backtest::oxle_driver::CaptureFactory {
 public:
  explicit RunCaptureFactory(ManifestCompiler manifest = {}) : manifest_(std::move(manifest)) {}
  std::unique_ptr<backtest::oxle_driver::DiagnosticsCapture> diagnostics(
      const oxle::OxleProgram& program) const override;
  std::unique_ptr<backtest::oxle_driver::InspectionCapture> inspection(
      const backtest::oxle_driver::InspectionRequest& request,
      backtest::oxle_driver::DiagnosticsCapture& diagnostics) const override;
  std::unique_ptr<backtest::oxle_driver::VisualCapture> visual(const oxle::OxleProgram& program,
                                                               const oxle::ValueMap& inputs, std::string_view source,
                                                               bool recorded,
                                                               const oxle::EvalControl& control) const override;

 private:
  ManifestCompiler manifest_;
};

}  // namespace vexlo::worker

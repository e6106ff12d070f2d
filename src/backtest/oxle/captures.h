#pragma once
// The run captures an Oxle backtest feeds (strategy diagnostics, decision
// inspection, saved account visuals) and the step source of recorded-observation
// runs, as narrow interfaces. The workbench supplies the real ones; the bases
// here are inert (they record nothing and refuse nothing), so a run without them
// computes the same result.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "backtest/oxle/run_arguments.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {
class EvalContext;
}

namespace vexlo::backtest::oxle_driver {

// The bits of a rule's reading at a bar: its condition counts as true, is null.
inline constexpr std::uint8_t RULE_TRUE_BIT = 1;
inline constexpr std::uint8_t RULE_NULL_BIT = 2;

// Per-rule counters of condition evaluations and entry decisions.
class DiagnosticsCapture {
 public:
  virtual ~DiagnosticsCapture() = default;
  virtual void set_execution_index(std::optional<std::int64_t> /*index*/) {}
  // One evaluation of a rule's condition: whether its value was null, whether
  // it counted as true, and whether that was a rising edge.
  virtual void condition(std::int64_t /*rule_id*/, bool /*null*/, bool /*truth*/, bool /*edge*/) {}
  // The calls of bars first .. end - 1, on which no rule rises, in their
  // order: each bar's execution index (bar `first`'s only with
  // `index_first`), then condition(r, null, truth, false) for each rule r as
  // readings[r][bar] gives it. A capture may count them at once instead.
  virtual void quiet_bars(std::int64_t first, std::int64_t end, bool index_first,
                          std::span<const std::uint8_t* const> readings) {
    for (std::int64_t i = first; i < end; ++i) {
      if (i != first || index_first) set_execution_index(i);
      const auto bar = static_cast<std::size_t>(i);
      for (std::size_t r = 0; r < readings.size(); ++r) {
        const std::uint8_t bits = readings[r][bar];
        condition(static_cast<std::int64_t>(r), (bits & RULE_NULL_BIT) != 0, (bits & RULE_TRUE_BIT) != 0, false);
      }
    }
  }
  // One entry attempt and its (status, reason) outcome.
  virtual void entry(const oxle::OxleOrderEvent& /*event*/, std::string_view /*status*/,
                     std::string_view /*reason*/) {}
  // The receipt of the finished run (null from the inert capture).
  virtual Json receipt(const Json& /*result*/, std::int64_t /*dropped*/, std::int64_t /*pending*/) { return Json(); }
};

// The per-bar decision inspection of a version "2" program.
class InspectionCapture {
 public:
  virtual ~InspectionCapture() = default;
  virtual void admission(std::int64_t /*index*/, const oxle::OxleOrderEvent& /*event*/, std::string_view /*status*/,
                         std::string_view /*reason*/) {}
  virtual void condition(std::int64_t /*index*/, std::int64_t /*rule_id*/, const oxle::Value& /*value*/,
                         bool /*truth*/, bool /*edge*/) {}
  virtual void sample(std::int64_t /*index*/, oxle::EvalContext& /*ctx*/, double /*cash*/, double /*equity*/) {}
  // A "fill" or "sizing" audit record.
  virtual void event(const Json& /*record*/) {}
  // The text of the capture's own refusal; nothing while it records.
  virtual std::optional<std::string_view> error() const { return std::nullopt; }
  virtual Json finish(const Json& /*result*/, const Json& /*rows*/) { return Json(); }
};

// The saved account visual of a run.
class VisualCapture {
 public:
  virtual ~VisualCapture() = default;
  virtual void sample(std::int64_t /*index*/, const Json& /*row*/, oxle::EvalContext& /*ctx*/,
                      const Json* /*observation*/, bool /*warmup*/) {}
  virtual Json finish(const Json& /*result*/, const Json& /*rows*/, oxle::EvalContext* /*ctx*/) { return Json(); }
};

// What an inspection is made from.
struct InspectionRequest {
  const oxle::OxleProgram& program;
  std::string_view code;
  std::int64_t n;
  const Json& libraries;  // null when the payload has none
  const oxle::ValueMap& inputs;
  Json config;
  bool finalize;
  bool recorded;
};

// Diagnostics that record nothing, whose quiet bars are not walked either.
class InertDiagnostics final : public DiagnosticsCapture {
 public:
  void quiet_bars(std::int64_t, std::int64_t, bool, std::span<const std::uint8_t* const>) override {}
};

// Makes the captures of one run. The base makes inert captures.
class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;
  virtual std::unique_ptr<DiagnosticsCapture> diagnostics(const oxle::OxleProgram& /*program*/) const {
    return std::make_unique<InertDiagnostics>();
  }
  // The returned capture also receives every entry decision the diagnostics record.
  virtual std::unique_ptr<InspectionCapture> inspection(const InspectionRequest& /*request*/,
                                                        DiagnosticsCapture& /*diagnostics*/) const {
    return std::make_unique<InspectionCapture>();
  }
  virtual std::unique_ptr<VisualCapture> visual(const oxle::OxleProgram& /*program*/,
                                                const oxle::ValueMap& /*inputs*/, std::string_view /*source*/,
                                                bool /*recorded*/, const oxle::EvalControl& /*control*/) const {
    return std::make_unique<VisualCapture>();
  }
};

// One step of a recorded-observation run: the aggregate bar's index, the bar,
// the observation (with "time" the receipt time and "exchangeTime" added) and
// every aggregate bar so far.
struct RecordedStep {
  std::int64_t index = 0;
  Json bar;
  Json observation;
  Json bars;
};

// The steps of a recorded run, validated as they are taken: nothing after the last.
class RecordedStepSource {
 public:
  virtual ~RecordedStepSource() = default;
  virtual std::optional<RecordedStep> next() = 0;
};

// Makes the step source of a recorded run; the workbench's replay supplies it.
class RecordedStepFactory {
 public:
  virtual ~RecordedStepFactory() = default;
  virtual std::unique_ptr<RecordedStepSource> steps(const RecordedRun& recorded) const = 0;
};

}  // namespace vexlo::backtest::oxle_driver

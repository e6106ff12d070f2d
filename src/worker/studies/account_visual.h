#pragma once
// Account visual capture: the chart-output values a strategy's draws and panels
// need, sampled at the broker's decision slot of every bar of a real backtest,
// rendered once at the end into a frozen, digest-bound render plan (the
// result's "savedRunVisual"), and verified against its result and candles
// before any later use. Loading never runs the strategy again.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backtest/oxle/captures.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"
#include "worker/studies/render_plan.h"

namespace vexlo::worker {

inline constexpr std::int64_t VISUAL_VERSION = 1;
inline constexpr std::int64_t VISUAL_MAX_BYTES = std::int64_t{32} << 20;
inline constexpr std::string_view DECISION_PHASE = "after-eligible-fills-stops-funding-before-new-orders";
inline constexpr std::string_view SAMPLE_POLICY = "latest-decision-per-bar";
inline constexpr std::size_t VISUAL_MAX_DRAWS = 36;
inline constexpr std::size_t VISUAL_MAX_PANEL_DRAWS = 4;
inline constexpr std::size_t VISUAL_MAX_ARRAY = 64;
inline constexpr std::int64_t VISUAL_PROGRESS_EVERY = 256;

struct VisualCaptureOptions {
  oxle::ValueMap inputs;
  std::string source;
  bool recorded = false;
  Control control{};
  // The chart-output slice; the whole program when absent.
  std::function<oxle::OxleProgram(const oxle::OxleProgram&)> visual_program{};
  ObjectStateBuilder object_states{};
};

class AccountVisualCapture final : public backtest::oxle_driver::VisualCapture {
 public:
  AccountVisualCapture(const oxle::OxleProgram& program, VisualCaptureOptions options);

  void sample(std::int64_t index, const Json& row, oxle::EvalContext& ctx, const Json* observation,
              bool warmup) override;
  Json finish(const Json& result, const Json& rows, oxle::EvalContext* ctx) override;

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Sample {
    Json time;
    Json observed_at;
    bool final = true;
    std::map<std::string, oxle::Value, std::less<>> values;
  };
  void fail(std::string message);

  oxle::OxleProgram program_;
  oxle::OxleProgram visual_;
  VisualCaptureOptions options_;
  std::optional<std::string> error_{};
  std::map<std::int64_t, Sample> samples_;
  std::map<std::int64_t, std::map<std::string, oxle::Value, std::less<>>> panel_samples_;
  std::unordered_map<std::int64_t, oxle::Value> panel_runtime_;
  std::int64_t sample_count_ = 0;
  std::int64_t warmup_count_ = 0;
  std::set<std::string, std::less<>> names_, panel_names_, array_names_, text_names_, color_names_;
};

// The verified record of `result["savedRunVisual"]`, or OxleError.
Json require_saved_run_visual(const Json& result, const Json& rows, std::optional<std::string_view> source = {});

}  // namespace vexlo::worker

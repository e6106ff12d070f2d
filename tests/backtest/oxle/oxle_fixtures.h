#pragma once
// Shared inputs of the Oxle driver tests: candles, a pass-through strategy-rules
// service, and runs opened over a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../fixtures.h"
#include "backtest/module.h"
#include "backtest/oxle/run_frame.h"
#include "common/errors.h"
#include "common/json.h"

namespace vexlo::backtest::oxle_driver::testing {

using backtest::testing::config_with;
using vexlo::testing::refusal;

// `n` closed bars an hour apart, closes 100, 101, ...
inline Json candles(int n, double start = 100.0) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = start + i;
    rows.push_back(Json{{"time", std::int64_t{3'600'000} * i},
                        {"open", c},
                        {"high", c + 1},
                        {"low", c - 1},
                        {"close", c},
                        {"volume", 10.0}});
  }
  return rows;
}

// Crosses both ways every few bars: long and short entries with stops and
// takes, reversals, and exits by stop, take and signal.
inline constexpr const char* SWING_STRATEGY = R"(script(name='Swing', kind=strategy, version=2)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
range = atr(5)
trade(when=cross_over(fast, slow), enter=long, stop=close - 1.5 * range, take=close + 2 * range)
trade(when=cross_under(fast, slow), enter=short, stop=close + 1.5 * range, take=close - 2 * range)
)";

// Captures whose diagnostics, a `Diagnostics` over one log, all write to it.
template <class Diagnostics>
class LogCaptures final : public CaptureFactory {
 public:
  explicit LogCaptures(std::vector<std::string>& log) : log_(log) {}
  std::unique_ptr<DiagnosticsCapture> diagnostics(const oxle::OxleProgram&) const override {
    return std::make_unique<Diagnostics>(log_);
  }

 private:
  std::vector<std::string>& log_;
};

// A wave with a period of 40 bars and a wobble of 7 on it, `step_ms` apart,
// so that every period holds crosses both ways; with `gap`, the last two bars
// open and close at twenty times the price, through any stop.
inline Json wave_candles(int bars, std::int64_t step_ms = 3'600'000, bool gap = false) {
  Json rows = Json::array();
  double previous = 100.0;
  for (int i = 0; i < bars; ++i) {
    double c = 100.0 + 8.0 * std::sin(i * 2.0 * M_PI / 40.0) + 1.5 * std::sin(i * 2.0 * M_PI / 7.0);
    if (gap && i >= bars - 2) {
      c *= 20.0;
      if (i == bars - 2) previous = c;
    }
    rows.push_back(Json{{"time", step_ms * i},
                        {"open", previous},
                        {"high", std::max(previous, c) + 0.8},
                        {"low", std::min(previous, c) - 0.8},
                        {"close", c},
                        {"volume", 10.0}});
    previous = c;
  }
  return rows;
}

// Normalisation keeps the payload as it is; versions other than "1" and "2"
// are refused the way the request models refuse them.
class PassThroughRules final : public StrategyRulesService {
 public:
  std::string_view canonical_oxle_type() const override { return "oxle_v1"; }
  void ensure_supported_oxle_language_version(const Json& strategy) const override {
    const Json version = strategy.value("languageVersion", Json());
    if (version.is_null() || version == "1" || version == "2") return;
    throw InvalidInputError("Unsupported Oxle languageVersion: " + version.dump());
  }
  Json normalize_strategy_payload(const Json& strategy) const override { return strategy; }
};

class OxleDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { install_backtest_services({nullptr, std::make_shared<PassThroughRules>(), nullptr}); }
  void TearDown() override { install_backtest_services({}); }
};

inline Json payload(std::string code) { return Json{{"type", "oxle_v1"}, {"code", std::move(code)}}; }

// A run over `code` with the configuration `cfg` (kept alive by the caller).
template <RunNumber N = double>
std::unique_ptr<OxleRun<N>> open_run(const Json& rows, const BacktestConfig& cfg, const Json& strategy,
                                     const OxleRunServices& services = {}) {
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  return open_oxle_run<N>(rows, args, services);
}

}  // namespace vexlo::backtest::oxle_driver::testing

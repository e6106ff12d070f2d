// The bar loop of an Oxle backtest alone: run_bar_loop with the opening and
// closing phase of every step, over a run opened (untimed) before each pass.
// Items are bars.
//
// BM_oxle_bar_loop: the reference strategy (EMA(12)/EMA(26) cross, RSI(14) <
// 70 filter, 2 x ATR(14) stop, next-open fills, 0.06 % fee) on the peers'
// candles, 15-minute bars, prepared once. Argument 0: the reference settings;
// 1: besides them a 3 % stop and 6 % target from the settings, a maintenance
// margin and a funding rate, so that every bar with a position also walks the
// configured levels, the margin test and the funding cash flow. Second
// argument 1: the loop as a run takes it (run_steps, with the quiet road for
// flat bars on which no rule rises); 0: every bar through both phases.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backtest/module.h"
#include "backtest/oxle/bar_loop.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/step_phases.h"
#include "oxle_reference.h"
#include "stand_in_candles.h"

namespace {

using namespace vexlo;
using namespace vexlo::backtest;
using namespace vexlo::backtest::oxle_driver;

constexpr std::int64_t BARS = 200'000;

Json peer_rows(std::int64_t rows) {
  std::vector<double> cols[5];
  stand_in_candles(cols, static_cast<std::size_t>(rows));
  Json out = Json::array();
  for (std::size_t i = 0; i < cols[0].size(); ++i) {
    out.push_back(Json{{"time", 1577836800000 + static_cast<std::int64_t>(i) * 900000},
                       {"open", cols[0][i]},
                       {"high", cols[1][i]},
                       {"low", cols[2][i]},
                       {"close", cols[3][i]},
                       {"volume", cols[4][i]}});
  }
  return out;
}

BacktestConfig config(bool levels) {
  Json fields = bench::reference_config_fields();
  if (levels) {
    fields["sl_pct"] = 3.0;
    fields["tp_pct"] = 6.0;
    fields["maintenance_margin_pct"] = 0.5;
    fields["funding_rate_per_bar"] = 0.00001;
  }
  return BacktestConfig::from_mapping(fields);
}

void BM_oxle_bar_loop(benchmark::State& state) {
  bench::install_pass_through_rules();
  const auto rows = std::make_shared<const Json>(peer_rows(BARS));
  const PreparedCandles prepared(rows);
  const BacktestConfig cfg = config(state.range(0) != 0);
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  std::size_t trades = 0;
  for (auto _ : state) {
    const std::unique_ptr<OxleRun<double>> run = open_oxle_run<double>(prepared, args);
    LoopState loop;
    const auto start = std::chrono::steady_clock::now();
    run_steps(*run, loop, nullptr, state.range(1) != 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    trades = run->cells.trades.size();
  }
  state.SetItemsProcessed(state.iterations() * BARS);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BARS),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_oxle_bar_loop)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

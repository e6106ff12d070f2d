// The EMA-cross + RSI filter + ATR stop strategy's evaluation alone, many
// times over one set of candles, so a profile of this process is the
// evaluation's (bench_column_eval times it beside the C strategy loop).
// Candles: the random walk of the benches.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "common/candle_columns.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;
using vexlo::CandleColumns;

constexpr const char* CROSS_STRATEGY =
    "script(name='Cross', kind=strategy, version=1)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n"
    "trade(when=fast > slow and strength < 70, enter=long, stop=close - 2 * range)\n"
    "trade(when=fast < slow, exit=long)\n";

CandleColumns walk_candles(std::int64_t bars) {
  CandleColumns c;
  c.reserve(static_cast<std::size_t>(bars));
  const vexlo::bench::RandomWalk w = vexlo::bench::random_walk(bars);
  for (std::int64_t i = 0; i < bars; ++i) {
    const auto k = static_cast<std::size_t>(i);
    c.push_back(i * 900000, w.open[k], w.high[k], w.low[k], w.close[k], w.volume[k]);
  }
  return c;
}

void BM_CrossEvalOnly(benchmark::State& state) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(CROSS_STRATEGY);
  const CandleColumns candles = walk_candles(state.range(0));
  std::size_t events = 0;
  for (const auto& bar : evaluate_oxle(program, CandleColumns(candles)).events_by_index) events += bar.size();
  for (auto _ : state) {
    state.PauseTiming();
    CandleColumns copy = candles;
    state.ResumeTiming();
    benchmark::DoNotOptimize(evaluate_oxle(program, std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["events"] = static_cast<double>(events);
}

}  // namespace

BENCHMARK(BM_CrossEvalOnly)->Arg(200000)->Unit(benchmark::kMillisecond);

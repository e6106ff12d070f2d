// Appending one closed bar to a 200,000-bar evaluation through the append
// caches, beside evaluating the 200,001 bars afresh, for an indicator script
// (ema, rsi, atr, sma, also over a chart-clock stream) and a scalar script
// (arithmetic over the bar's fields).
// Items are evaluations. The cache must verify the prefix and validate the new
// rows, so an append still reads every row handle once; what it saves is the
// evaluation of the history.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "oxle/append/indicator_append.h"
#include "oxle/append/scalar_append.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;

constexpr std::int64_t BARS = 200000;
// Bars the append runs may add past BARS before the walk runs out.
constexpr std::int64_t SPARE_BARS = 100000;

constexpr const char* INDICATOR_SCRIPT =
    "script(name='Append indicators', kind=indicator, version=2)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n"
    "mid = sma(close, 20)\nspread = (fast - slow) / range\n";

// Indicators over a stream on the chart's own clock. Fewer derives than the
// script above: the stream's nine columns must still leave 200,001 bars within
// the append's series-cell bound.
constexpr const char* STREAM_SCRIPT =
    "script(name='Append stream indicators', kind=indicator, version=2)\nstream s = ohlcv()\nbar:\n"
    "fast = ema(s.close, 12)\nstrength = rsi(s.close, 14)\n"
    "spread = (fast - sma(s.close, 20)) / atr(14) * s.available\n";

constexpr const char* SCALAR_SCRIPT =
    "script(name='Append scalars', kind=indicator, version=2)\nbar:\n"
    "body = close - open\nwick = (high - low) / close\nscore = body * 2 + wick\n";

const vexlo::bench::RandomWalk& walk() {
  static const vexlo::bench::RandomWalk w = vexlo::bench::random_walk(BARS + SPARE_BARS);
  return w;
}

Value row(std::int64_t i) {
  const vexlo::bench::RandomWalk& w = walk();
  const auto k = static_cast<std::size_t>(i);
  return Value(ValueMap{{"time", Value(i * 60000)}, {"open", Value(w.open[k])},   {"high", Value(w.high[k])},
                        {"low", Value(w.low[k])},   {"close", Value(w.close[k])}, {"volume", Value(w.volume[k])},
                        {"final", Value(true)}});
}

ValueList rows(std::int64_t n) {
  ValueList out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(row(i));
  return out;
}

OxleProgram program(const char* text) {
  install_placeholder_services();
  return parse_oxle(text);
}

template <class Cache>
void append_one_bar(benchmark::State& state, const char* text) {
  const OxleProgram p = program(text);
  ValueList history = rows(BARS);
  Cache cache;
  (void)cache.evaluate(p, history);
  for (auto _ : state) {
    state.PauseTiming();
    if (static_cast<std::int64_t>(history.size()) >= BARS + SPARE_BARS) state.SkipWithError("walk exhausted");
    history.push_back(row(static_cast<std::int64_t>(history.size())));
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.evaluate(p, history));
  }
  if (cache.diagnostics().at("path") == Value("reconstruction")) state.SkipWithError("the append reconstructed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void evaluate_afresh(benchmark::State& state, const char* text) {
  const OxleProgram p = program(text);
  const ValueList history = rows(BARS + 1);
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_oxle(p, history));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_AppendIndicatorBar(benchmark::State& state) { append_one_bar<IndicatorAppendCache>(state, INDICATOR_SCRIPT); }
void BM_FreshIndicatorBars(benchmark::State& state) { evaluate_afresh(state, INDICATOR_SCRIPT); }
void BM_AppendStreamIndicatorBar(benchmark::State& state) {
  append_one_bar<IndicatorAppendCache>(state, STREAM_SCRIPT);
}
void BM_FreshStreamIndicatorBars(benchmark::State& state) { evaluate_afresh(state, STREAM_SCRIPT); }
void BM_AppendScalarBar(benchmark::State& state) { append_one_bar<ScalarAppendCache>(state, SCALAR_SCRIPT); }
void BM_FreshScalarBars(benchmark::State& state) { evaluate_afresh(state, SCALAR_SCRIPT); }

BENCHMARK(BM_AppendIndicatorBar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshIndicatorBars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendStreamIndicatorBar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshStreamIndicatorBars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendScalarBar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshScalarBars)->Unit(benchmark::kMillisecond);

}  // namespace

// evaluate_oxle of one version-2 strategy over 200,000 bars: untraced, with
// a bound executed-condition trace, and with a bound source cost profile. The
// untraced figure beside a build with -DVEXLO_OXLE_NO_INSPECTION_HOOKS gives
// the cost of the hooks themselves (one null check each). Traces and profiles
// are bound through the program's compiled inspection manifest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "oxle/compile_manifest.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/tracing/executed_conditions.h"
#include "oxle/tracing/manifest_paths.h"
#include "oxle/tracing/source_costs.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;
using vexlo::Json;

// Three benchmarks evaluate the same parsed program over the same candle rows, so they differ only
// in what is bound around evaluate_oxle. Program and rows are function-local statics, built on
// first use and then shared. The traced and profiled runs compile the manifest once, before the
// loop, from the same source text as the program, then create and bind a fresh recorder in each
// iteration. Items are counted in bars, so the three rates compare directly.
constexpr std::int64_t BARS = 200000;

constexpr const char* STRATEGY =
    "script(name='Inspected', kind=strategy, version=2)\nonbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nspread = fast - slow\n"
    "trade(when=spread > 0 and close > open, enter=long)\n"
    "trade(when=spread < 0 or close < low + 1, exit=long)\n";

const vexlo::oxle::ValueList& candles() {
  static const ValueList rows = [] {
    const vexlo::bench::RandomWalk w = vexlo::bench::random_walk(BARS);
    ValueList out;
    out.reserve(static_cast<std::size_t>(BARS));
    // Times start at zero and advance one minute per row, so row 2 has time 120000.
    for (std::int64_t i = 0; i < BARS; ++i) {
      const auto k = static_cast<std::size_t>(i);
      out.emplace_back(ValueMap{{"time", Value(i * 60000)}, {"open", Value(w.open[k])}, {"high", Value(w.high[k])},
                                {"low", Value(w.low[k])}, {"close", Value(w.close[k])},
                                {"volume", Value(w.volume[k])}});
    }
    return out;
  }();
  return rows;
}

const OxleProgram& program() {
  static const OxleProgram p = [] {
    // Installed inside the initializer, so it happens once and before the parse.
    install_placeholder_services();
    return parse_oxle(STRATEGY);
  }();
  return p;
}

void run(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_oxle(program(), candles()));
  state.SetItemsProcessed(state.iterations() * BARS);
}

void BM_EvaluateUntraced(benchmark::State& state) { run(state); }

void BM_EvaluateTraced(benchmark::State& state) {
  const Json manifest = compile_oxle_inspection(STRATEGY).to_dict();
  for (auto _ : state) {
    ExecutedConditionTrace trace;
    // Declared after the trace, so it is destroyed first and the scope never outlives the object
    // it points to. Binding follows inside the loop, so its cost counts in each iteration.
    TraceScope scope(&trace);
    trace.bind(program(), manifest);
    benchmark::DoNotOptimize(evaluate_oxle(program(), candles()));
  }
  state.SetItemsProcessed(state.iterations() * BARS);
}

void BM_EvaluateProfiled(benchmark::State& state) {
  const Json manifest = compile_oxle_inspection(STRATEGY).to_dict();
  for (auto _ : state) {
    SourceProfile profile;
    profile.costs().bind(program(), manifest);
    benchmark::DoNotOptimize(evaluate_oxle(program(), candles()));
    // The receipt is built inside the timed loop, so the profiled figure covers recording the
    // costs and also collecting them.
    benchmark::DoNotOptimize(profile.costs().receipt());
  }
  state.SetItemsProcessed(state.iterations() * BARS);
}

BENCHMARK(BM_EvaluateUntraced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateTraced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateProfiled)->Unit(benchmark::kMillisecond);

}  // namespace

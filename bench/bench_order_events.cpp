// The order events of the reference strategy's whole-program evaluation
// (causal-1, so every event's order values pass the order gate):
// evaluate_oxle over 200,000 stand-in candles (15-minute bars) with the
// strategy's trade rules beside the same program without them, in the same
// iterations. The time is the run with the rules; events_best_ms the
// difference of both bests, what the rules' events cost. Items are bars.
// Argument 1: as in a worker child, no side threads and a poll (the run's
// control) on the budget; 0: in process, neither.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/side_threads.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "oxle_reference.h"
#include "stand_in_candles.h"

namespace {

using namespace vexlo;
using namespace vexlo::oxle;

constexpr std::int64_t BARS = 200'000;

CandleColumns candles(std::int64_t bars) {
  std::vector<double> cols[5];
  stand_in_candles(cols, static_cast<std::size_t>(bars));
  CandleColumns out;
  out.reserve(static_cast<std::size_t>(bars));
  for (std::size_t i = 0; i < cols[0].size(); ++i) {
    out.push_back(1577836800000 + static_cast<std::int64_t>(i) * 900000, cols[0][i], cols[1][i], cols[2][i],
                  cols[3][i], cols[4][i]);
  }
  return out;
}

void BM_reference_order_events(benchmark::State& state) {
  install_placeholder_services();
  const std::string code = bench::REFERENCE_STRATEGY;
  const OxleProgram with_rules = parse_oxle(code);
  const OxleProgram without_rules = parse_oxle(code.substr(0, code.find("trade(")));
  const CandleColumns rows = candles(state.range(0));
  const bool as_worker = state.range(1) == 1;
  if (as_worker) set_side_threads(0);
  OxleEvalOptions options;
  if (as_worker) {
    options.control = [](std::optional<std::string_view>, std::optional<std::int64_t>, std::optional<std::int64_t>) {};
  }
  const auto time = [&](const OxleProgram& program, std::size_t& events) {
    const auto start = std::chrono::steady_clock::now();
    {
      const OxleEvalResult result = evaluate_oxle(program, rows, options);
      events = result.events_by_index.events().size();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double best_with = 1e300;
  double best_without = 1e300;
  std::size_t events = 0;
  for (auto _ : state) {
    std::size_t none = 0;
    const double with_seconds = time(with_rules, events);
    best_with = std::min(best_with, with_seconds);
    best_without = std::min(best_without, time(without_rules, none));
    state.SetIterationTime(with_seconds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["with_best_ms"] = best_with * 1e3;
  state.counters["without_best_ms"] = best_without * 1e3;
  state.counters["events_best_ms"] = (best_with - best_without) * 1e3;
  state.counters["events"] = static_cast<double>(events);
  if (as_worker) set_side_threads(DEFAULT_SIDE_THREADS);
}
BENCHMARK(BM_reference_order_events)
    ->Args({BARS, 0})
    ->Args({BARS, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

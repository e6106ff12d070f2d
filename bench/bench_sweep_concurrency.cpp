// Evaluations of the cross strategy (EMA cross, RSI filter, ATR stop) over
// 200,000 bars in several processes at once, as the worker children of a
// sweep run them: each forked process evaluates the strategy a fixed number
// of times, with the side threads at their default (arg 1) or none (arg 0, as
// in a worker child). Counters: evaluations per second over all processes,
// and the CPU seconds of the processes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/candle_columns.h"
#include "common/side_threads.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;
using vexlo::CandleColumns;

constexpr std::int64_t BARS = 200'000;
constexpr int EVALUATIONS_PER_PROCESS = 50;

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

[[noreturn]] void evaluate_in_child(bool side_threads) {
  if (!side_threads) vexlo::set_side_threads(0);
  install_placeholder_services();
  const OxleProgram program = parse_oxle(CROSS_STRATEGY);
  const CandleColumns candles = walk_candles(BARS);
  for (int i = 0; i < EVALUATIONS_PER_PROCESS; ++i) {
    benchmark::DoNotOptimize(evaluate_oxle(program, CandleColumns(candles)));
  }
  std::_Exit(0);
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void BM_CrossEvalProcessesAtOnce(benchmark::State& state) {
  const auto processes = static_cast<int>(state.range(0));
  const bool side_threads = state.range(1) != 0;
  double wall = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) evaluate_in_child(side_threads);
      if (pid > 0) children.push_back(pid);
    }
    bool failed = static_cast<int>(children.size()) != processes;
    for (const pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += children_cpu_seconds() - cpu_before;
    if (failed) state.SkipWithError("an evaluating process failed");
  }
  const auto evaluations = static_cast<double>(state.iterations()) * processes * EVALUATIONS_PER_PROCESS;
  state.counters["evaluations_per_s"] = evaluations / wall;
  state.counters["cpu_s_per_evaluation"] = cpu / evaluations;
}

}  // namespace

BENCHMARK(BM_CrossEvalProcessesAtOnce)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Evaluations of the cross strategy (EMA cross, RSI filter, ATR stop) over
// 200,000 bars in several processes at once, as the worker children of a
// sweep run them: each forked process evaluates the strategy a fixed number
// of times, with the side threads none (arg 0, as in a worker child), at
// their default (arg 1: only where the machine has free cores for them) or
// working every pass (arg 2). Counters: evaluations per second over all
// processes, and the CPU seconds of the processes. Beside it, the same
// evaluation in this process, and what the side threads' look at the
// machine costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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

void use_side_threads(std::int64_t mode) {
  if (mode == 0) vexlo::set_side_threads(0);
  if (mode == 1) vexlo::set_side_threads(vexlo::DEFAULT_SIDE_THREADS);
  if (mode == 2) vexlo::set_side_threads(vexlo::DEFAULT_SIDE_THREADS, vexlo::SideThreadsUse::always);
}

[[noreturn]] void evaluate_in_child(std::int64_t side_threads) {
  use_side_threads(side_threads);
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
  const std::int64_t side_threads = state.range(1);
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

// One evaluation at a time in this process; CPU time is the process's, the
// helpers' included.
void BM_CrossEvalInProcess(benchmark::State& state) {
  use_side_threads(state.range(0));
  install_placeholder_services();
  const OxleProgram program = parse_oxle(CROSS_STRATEGY);
  const CandleColumns candles = walk_candles(BARS);
  // How many threads a pass had at most, on average over the evaluations
  // (the gate's answer after each).
  double widths = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate_oxle(program, CandleColumns(candles)));
    widths += static_cast<double>(vexlo::side_by_side_width());
  }
  vexlo::set_side_threads(vexlo::DEFAULT_SIDE_THREADS);
  state.SetItemsProcessed(state.iterations() * BARS);
  state.counters["width"] = widths / static_cast<double>(state.iterations());
}

// The gate's reading of the machine: /proc/loadavg's running count (arg 0)
// against /proc/stat's procs_running line (arg 1).
void BM_MachineLoadReading(benchmark::State& state) {
  std::vector<char> text(1 << 16);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(vexlo::read_machine_load());
      continue;
    }
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? 0 : ::read(fd, text.data(), text.size() - 1);
    if (fd >= 0) ::close(fd);
    text[static_cast<std::size_t>(std::max<ssize_t>(got, 0))] = '\0';
    benchmark::DoNotOptimize(std::strstr(text.data(), "procs_running"));
  }
}

// What a pass pays for the gate: the steady clock and the gate's answer,
// with a reading every READ_EVERY_NS at most.
void BM_SideThreadGatePerPass(benchmark::State& state) {
  vexlo::SideThreadGate gate(vexlo::read_machine_load, 1);
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    benchmark::DoNotOptimize(gate.helpers(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 3, 0));
  }
}

}  // namespace

BENCHMARK(BM_CrossEvalInProcess)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachineLoadReading)->Arg(0)->Arg(1);
BENCHMARK(BM_SideThreadGatePerPass);
BENCHMARK(BM_CrossEvalProcessesAtOnce)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({1, 2})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({4, 2})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({8, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The evaluator's column paths beside their peers, each timed in the same run
// (the peers live in <peers>: VEXLO_PEERS_DIR, or ../shared/peers beside the
// source tree; python3-pandas, python3-numpy and gcc; a peer that cannot run
// skips its figure):
//
// - BM_IndicatorsBesidePandas: the four-indicator script (EMA 12/26, RSI 14,
//   ATR 14) from candle columns and from the list of candle maps, beside
//   indicators_pandas.py; counters give each time and pandas time / ours.
// - BM_RatioPerNode: (close - open) / (high - low), seven nodes, with the
//   column paths on and off, and on the bar-ordered path (every statement at
//   bar 0, then at bar 1 ...): the whole evaluation's ns per node per bar, and
//   the per-node loop alone (set-up taken out): the time beyond that of
//   close - open, three nodes, over the four nodes more.
// - BM_Sma200BesidePandas: the sma kernel over 200 bars beside pandas's
//   rolling(200).mean() (kernels_pandas.py).
// - BM_CrossEvalBesideLoops: the EMA-cross + RSI filter + ATR stop script,
//   evaluation only, beside the whole strategy loop of c/loops.c.
//
// Our candles are the peers' own (gen_candles.py's CSV) where they can be
// made, else the bench random walk.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/candle_columns.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/program/candle_input.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;
using vexlo::CandleColumns;

constexpr const char* INDICATORS =
    "script(name='Indicators', version=1)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n";

constexpr const char* CROSS_STRATEGY =
    "script(name='Cross', kind=strategy, version=1)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n"
    "trade(when=fast > slow and strength < 70, enter=long, stop=close - 2 * range)\n"
    "trade(when=fast < slow, exit=long)\n";

// Runs of the cross strategy, ours and the C loop's: a run's output buffers
// and event storage are reused from earlier runs, which the first few fill.
constexpr int CROSS_RUNS = 20;

constexpr const char* RATIO = "script(name='Ratio', version=1)\nbar:\nx = (close - open) / (high - low)\n";
constexpr double RATIO_NODES = 7.0;
// The same statement cut to its first operation: what is left is set-up.
constexpr const char* RATIO_BASE = "script(name='Ratio', version=1)\nbar:\nx = close - open\n";
constexpr double RATIO_BASE_NODES = 3.0;

std::filesystem::path peers_dir() {
  if (const char* env = std::getenv("VEXLO_PEERS_DIR")) return env;
  return std::filesystem::path(VEXLO_SOURCE_DIR) / ".." / "shared" / "peers";
}

std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  return out;
}

// The number after `marker` in `text` (milliseconds in the peers' reports),
// in seconds; negative when absent.
double seconds_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1.0;
  return std::strtod(text.c_str() + at + marker.size(), nullptr) / 1000.0;
}

std::filesystem::path scratch_dir() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vexlo-bench-peers";
  std::filesystem::create_directories(dir);
  return dir;
}

// The peers' candles for `bars`, as columns; the random walk when they cannot be made.
const CandleColumns& candles(std::int64_t bars) {
  static std::map<std::int64_t, CandleColumns> made;
  auto [it, fresh] = made.try_emplace(bars);
  if (!fresh) return it->second;
  CandleColumns& c = it->second;
  const std::filesystem::path csv = scratch_dir() / ("candles-" + std::to_string(bars) + ".csv");
  const std::filesystem::path gen = peers_dir() / "gen_candles.py";
  if (!std::filesystem::exists(csv) && std::filesystem::exists(gen)) {
    (void)run_command("/usr/bin/python3 '" + gen.string() + "' " + std::to_string(bars) + " '" + csv.string() +
                      "' 2>&1");
  }
  std::ifstream in(csv);
  std::string line;
  if (in && std::getline(in, line)) {
    c.reserve(static_cast<std::size_t>(bars));
    while (std::getline(in, line)) {
      std::array<double, 6> f{};
      std::istringstream row(line);
      std::string cell;
      for (double& v : f) {
        std::getline(row, cell, ',');
        v = std::strtod(cell.c_str(), nullptr);
      }
      c.push_back(static_cast<std::int64_t>(f[0]), f[1], f[2], f[3], f[4], f[5]);
    }
  }
  if (static_cast<std::int64_t>(c.size()) != bars) {
    c = CandleColumns();
    const vexlo::bench::RandomWalk w = vexlo::bench::random_walk(bars);
    for (std::int64_t i = 0; i < bars; ++i) {
      const auto k = static_cast<std::size_t>(i);
      c.push_back(i * 900000, w.open[k], w.high[k], w.low[k], w.close[k], w.volume[k]);
    }
  }
  return c;
}

const ValueList& candle_list(std::int64_t bars) {
  static std::map<std::int64_t, ValueList> made;
  auto [it, fresh] = made.try_emplace(bars);
  if (fresh) it->second = candle_rows(candles(bars));
  return it->second;
}

// The best time of `body` over the state's iterations (the copy of the
// candles each run takes is outside the timing).
template <class Body>
double best_of(benchmark::State& state, Body&& body) {
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    CandleColumns copy = candles(state.range(0));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    body(std::move(copy));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_IndicatorsBesidePandas(benchmark::State& state) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(INDICATORS);
  const std::int64_t bars = state.range(0);
  const ValueList& rows = candle_list(bars);
  double from_rows = 1e300;
  const double from_columns = best_of(state, [&](CandleColumns&& c) {
    benchmark::DoNotOptimize(evaluate_oxle(program, std::move(c)));
  });
  for (int k = 0; k < 3; ++k) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(evaluate_oxle(program, rows));
    from_rows = std::min(from_rows, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["ours_columns_ms"] = from_columns * 1e3;
  state.counters["ours_rows_ms"] = from_rows * 1e3;
  const std::filesystem::path peer = peers_dir() / "indicators_pandas.py";
  const double pandas =
      std::filesystem::exists(peer)
          ? seconds_after(run_command("/usr/bin/python3 '" + peer.string() + "' " + std::to_string(bars) + " 5 2>&1"),
                          "best ")
          : -1.0;
  if (pandas <= 0.0) {
    state.SkipWithError("the pandas peer did not run (python3-pandas, python3-numpy, VEXLO_PEERS_DIR)");
    return;
  }
  state.counters["pandas_ms"] = pandas * 1e3;
  state.counters["pandas_over_columns"] = pandas / from_columns;
  state.counters["pandas_over_rows"] = pandas / from_rows;
}

void BM_RatioPerNode(benchmark::State& state) {
  install_placeholder_services();
  OxleProgram program = parse_oxle(RATIO);
  OxleEvalOptions options;
  options.column_paths = state.range(1) != 0;
  OxleProgram base = parse_oxle(RATIO_BASE);
  // Every statement at bar 0, then at bar 1, ...: the path of scripts with keeps.
  program.bar_ordered = base.bar_ordered = state.range(2) != 0;
  double best = 1e300;
  double best_base = 1e300;
  const auto timed = [](const OxleProgram& p, CandleColumns&& c, const OxleEvalOptions& o) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(evaluate_oxle(p, std::move(c), o));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    CandleColumns one = candles(state.range(0));
    CandleColumns two = one;
    best = std::min(best, timed(program, std::move(one), options));
    best_base = std::min(best_base, timed(base, std::move(two), options));
  }
  const auto bars = static_cast<double>(state.range(0));
  state.counters["ns_per_node_bar"] = best * 1e9 / (RATIO_NODES * bars);
  state.counters["loop_ns_per_node_bar"] = (best - best_base) * 1e9 / ((RATIO_NODES - RATIO_BASE_NODES) * bars);
  const double per_node = (best - best_base) / (RATIO_NODES - RATIO_BASE_NODES);
  state.counters["setup_ms"] = (best_base - per_node * RATIO_BASE_NODES) * 1e3;
}

void BM_Sma200BesidePandas(benchmark::State& state) {
  const CandleColumns& c = candles(state.range(0));
  const ColumnView close{c.close, {}};
  std::vector<double> values(c.size());
  std::vector<std::uint8_t> missing(c.size());
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sma_series(close, 200, ColumnOut{values, missing});
    benchmark::DoNotOptimize(values.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["ours_ms"] = best * 1e3;
  const std::filesystem::path peer = peers_dir() / "kernels_pandas.py";
  const double pandas =
      std::filesystem::exists(peer)
          ? seconds_after(run_command("/usr/bin/python3 '" + peer.string() + "' " + std::to_string(state.range(0)) +
                                      " 7 2>&1"),
                          "sma200 ")
          : -1.0;
  if (pandas <= 0.0) {
    state.SkipWithError("the pandas peer did not run (python3-pandas, python3-numpy, VEXLO_PEERS_DIR)");
    return;
  }
  state.counters["pandas_ms"] = pandas * 1e3;
  state.counters["pandas_over_ours"] = pandas / best;
}

void BM_CrossEvalBesideLoops(benchmark::State& state) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(CROSS_STRATEGY);
  const std::int64_t bars = state.range(0);
  const double ours = best_of(state, [&](CandleColumns&& c) {
    benchmark::DoNotOptimize(evaluate_oxle(program, std::move(c)));
  });
  state.counters["ours_eval_ms"] = ours * 1e3;
  const std::filesystem::path source = peers_dir() / "c" / "loops.c";
  const std::filesystem::path binary = scratch_dir() / "loops";
  const std::filesystem::path csv = scratch_dir() / ("candles-" + std::to_string(bars) + ".csv");
  if (!std::filesystem::exists(source) || !std::filesystem::exists(csv)) {
    state.SkipWithError("the C loop peer did not run (gcc, gen_candles.py, VEXLO_PEERS_DIR)");
    return;
  }
  (void)run_command("gcc -O2 -ffp-contract=off -o '" + binary.string() + "' '" + source.string() + "' -lm 2>&1");
  // Best of as many runs as ours: both past their first runs' page faults.
  const double loop = seconds_after(run_command("'" + binary.string() + "' '" + csv.string() + "' " +
                                                std::to_string(CROSS_RUNS) + " 2>&1"),
                                    "C strategy loop: " + std::to_string(bars) + " bars, best ");
  if (loop <= 0.0) {
    state.SkipWithError("the C loop peer did not run (gcc, gen_candles.py, VEXLO_PEERS_DIR)");
    return;
  }
  state.counters["c_loop_ms"] = loop * 1e3;
  state.counters["ours_over_c_loop"] = ours / loop;
}

}  // namespace

BENCHMARK(BM_IndicatorsBesidePandas)->Arg(50000)->Arg(200000)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatioPerNode)
    ->Args({200000, 1, 0})
    ->Args({200000, 0, 0})
    ->Args({200000, 0, 1})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sma200BesidePandas)->Arg(200000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossEvalBesideLoops)->Arg(200000)->Iterations(CROSS_RUNS)->Unit(benchmark::kMillisecond);

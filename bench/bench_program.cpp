// evaluate_oxle over 50,000 and 200,000 bars for three scripts: the four
// indicators of the pandas peer (EMA 12/26, RSI 14, ATR 14), an EMA-cross
// strategy with an RSI filter and an ATR stop, and a bar-ordered script whose
// two keeps feed sma and ema; and averages whose period changes every bar over
// 2,000 and 8,000 bars. Items are bars. The bar-ordered pair must grow about 4x
// from 50,000 to 200,000 bars (linear), not 16x.
//
// BM_IndicatorsBesidePandas times the four-indicator script and the peer
// (<peers>/indicators_pandas.py, run with /usr/bin/python3; VEXLO_PEERS_DIR, or
// ../shared/peers beside the source tree) in the same run and gives the ratio.
//
// BM_Calc* and BM_MacdTuple* time single statements (a constant, a calc call,
// a three-statement calc body, a macd tuple) on the plain and the bar-ordered
// path.
//
// A script that calls a builtin this build has not registered is skipped with
// the missing name.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"

namespace {

using namespace vexlo::oxle;

constexpr const char* INDICATORS =
    "script(name='Indicators', version=1)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n";

constexpr const char* CROSS_STRATEGY =
    "script(name='Cross', kind=strategy, version=1)\nbar:\n"
    "fast = ema(close, 12)\nslow = ema(close, 26)\nstrength = rsi(close, 14)\nrange = atr(14)\n"
    "trade(when=fast > slow and strength < 70, enter=long, stop=close - 2 * range)\n"
    "trade(when=fast < slow, exit=long)\n";

constexpr const char* BAR_ORDERED =
    "script(name='Keeps', version=1)\nkeep total = 0\nkeep count = 0\nbar:\n"
    "set total = total + close\nset count = count + 1\n"
    "mean = total / count\nsmooth = sma(mean, 20)\ntrend = ema(total - lag(total, 1), 10)\n";

// Periods that change every bar: each bar works its own window, so the pair
// must grow about 16x from 2,000 to 8,000 bars (quadratic), not 64x.
constexpr const char* VARYING_PERIODS =
    "script(name='Varying', version=1)\nbar:\n"
    "grow = sma(close, bar_index() + 1)\ncycle = wma(close, 2 + bar_index() - 50 * floor(bar_index() / 50))\n"
    "spread = stdev(close, 1 + floor(bar_index() / 2))\n";

const ValueList& candles(std::int64_t bars) {
  static std::map<std::int64_t, ValueList> made;
  auto [it, fresh] = made.try_emplace(bars);
  if (fresh) {
    const vexlo::bench::RandomWalk w = vexlo::bench::random_walk(bars);
    it->second.reserve(static_cast<std::size_t>(bars));
    for (std::int64_t i = 0; i < bars; ++i) {
      const auto k = static_cast<std::size_t>(i);
      it->second.emplace_back(ValueMap{{"time", Value(i * 60000)}, {"open", Value(w.open[k])}, {"high", Value(w.high[k])},
                                       {"low", Value(w.low[k])},   {"close", Value(w.close[k])},
                                       {"volume", Value(w.volume[k])}});
    }
  }
  return it->second;
}

const char* missing_builtin() {
  static constexpr std::array<std::pair<BuiltinId, const char*>, 4> needed{
      {{BuiltinId::Ema, "ema"}, {BuiltinId::Rsi, "rsi"}, {BuiltinId::Atr, "atr"}, {BuiltinId::Sma, "sma"}}};
  for (const auto& [id, name] : needed) {
    if (builtin_registry().find(id) == nullptr) return name;
  }
  return nullptr;
}

void time_script(benchmark::State& state, const char* script) {
  install_placeholder_services();
  const OxleProgram program = parse_oxle(script);
  const ValueList& rows = candles(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(evaluate_oxle(program, rows));
    } catch (const std::exception& e) {
      // A refused run (the bar-ordered script exhausts the step budget while
      // its series are recomputed every bar) is reported, not fatal.
      static thread_local std::string reason;
      reason = e.what();
      state.SkipWithError(reason.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void run_program(benchmark::State& state, const char* script) {
  if (const char* missing = missing_builtin()) {
    state.SkipWithError((std::string(missing) + " is not registered in this build").c_str());
    return;
  }
  time_script(state, script);
}

void BM_Indicators(benchmark::State& state) { run_program(state, INDICATORS); }
void BM_CrossStrategy(benchmark::State& state) { run_program(state, CROSS_STRATEGY); }
void BM_BarOrderedKeeps(benchmark::State& state) { run_program(state, BAR_ORDERED); }
void BM_VaryingPeriods(benchmark::State& state) { run_program(state, VARYING_PERIODS); }

// What the frame's builtins allow before the series builtins land: a plain and
// a bar-ordered script of arithmetic, lag, prev and if.
void BM_FrameBuiltinsPlain(benchmark::State& state) {
  time_script(state,
      "script(name='Frame', version=1)\nbar:\nchange = close - lag(close, 1)\nup = if(change > 0, change, 0)\n"
      "held = prev(up, 0)\nsignal rising = up > held\n");
}

void BM_FrameBuiltinsBarOrdered(benchmark::State& state) {
  time_script(state,
      "script(name='FrameKeeps', version=1)\nkeep total = 0\nkeep count = 0\nbar:\nset total = total + close\n"
      "set count = count + 1\nmean = total / count\nstep = mean - lag(mean, 1)\n");
}

// The calc-call table: one statement per script over the same bars, so the
// per-bar cost of each form reads straight off the items rate. "keep" scripts
// take the bar-ordered path; the others the plain one. A calc call after a keep
// should stay within 1.5x of the same call on the plain path.
constexpr const char* CALC_HEADER = "script(name='Calc', version=1)\n";
constexpr const char* ONE_STATEMENT_CALC = "calc twice(a):\n  return a * 2\n";
constexpr const char* THREE_STATEMENT_CALC =
    "calc spread(a):\n  b = a * 2\n  c = b - a\n  d = c + 1\n  return d\n";
constexpr const char* KEEP = "keep count = 0\n";
constexpr const char* SET_KEEP = "set count = count + 1\n";

void time_calc_script(benchmark::State& state, bool keep, const char* calc, const char* body) {
  std::string script = CALC_HEADER;
  if (keep) script += KEEP;
  script += calc;
  script += "bar:\n";
  if (keep) script += SET_KEEP;
  script += body;
  time_script(state, script.c_str());
}

void BM_CalcConstant(benchmark::State& state) { time_calc_script(state, false, "", "x = 1\n"); }
void BM_CalcConstantAfterKeep(benchmark::State& state) { time_calc_script(state, true, "", "x = 1\n"); }
void BM_CalcPlainDerive(benchmark::State& state) { time_calc_script(state, false, ONE_STATEMENT_CALC, "y = twice(close)\n"); }
void BM_CalcAfterKeep(benchmark::State& state) { time_calc_script(state, true, ONE_STATEMENT_CALC, "y = twice(close)\n"); }
void BM_CalcThreeStatementsPlain(benchmark::State& state) {
  time_calc_script(state, false, THREE_STATEMENT_CALC, "y = spread(close)\n");
}
void BM_CalcThreeStatementsAfterKeep(benchmark::State& state) {
  time_calc_script(state, true, THREE_STATEMENT_CALC, "y = spread(close)\n");
}
void BM_MacdTuple(benchmark::State& state) { time_calc_script(state, false, "", "m, s, h = macd(close)\n"); }
void BM_MacdTupleAfterKeep(benchmark::State& state) { time_calc_script(state, true, "", "m, s, h = macd(close)\n"); }

std::filesystem::path peers_dir() {
  if (const char* env = std::getenv("VEXLO_PEERS_DIR")) return env;
  return std::filesystem::path(VEXLO_SOURCE_DIR) / ".." / "shared" / "peers";
}

// The peer's best time in seconds from its own report ("best X ms"), or a
// negative value when it did not run.
double peer_seconds(std::int64_t bars) {
  const std::filesystem::path script = peers_dir() / "indicators_pandas.py";
  if (!std::filesystem::exists(script)) return -1.0;
  const std::string command = "/usr/bin/python3 '" + script.string() + "' " + std::to_string(bars) + " 5 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return -1.0;
  std::string out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  const std::size_t at = out.find("best ");
  if (at == std::string::npos) return -1.0;
  return std::strtod(out.c_str() + at + 5, nullptr) / 1000.0;
}

void BM_IndicatorsBesidePandas(benchmark::State& state) {
  if (const char* missing = missing_builtin()) {
    state.SkipWithError((std::string(missing) + " is not registered in this build").c_str());
    return;
  }
  install_placeholder_services();
  const OxleProgram program = parse_oxle(INDICATORS);
  const ValueList& rows = candles(state.range(0));
  double ours = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(evaluate_oxle(program, rows));
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double peer = peer_seconds(state.range(0));
  if (peer <= 0.0) {
    state.SkipWithError("the pandas peer did not run (python3-pandas, python3-numpy, VEXLO_PEERS_DIR)");
    return;
  }
  const double bars = static_cast<double>(state.range(0));
  state.counters["ours_bars_s"] = bars / ours;
  state.counters["pandas_bars_s"] = bars / peer;
  state.counters["pandas_over_ours_time"] = ours / peer;
}

}  // namespace

BENCHMARK(BM_Indicators)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossStrategy)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarOrderedKeeps)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaryingPeriods)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBuiltinsPlain)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBuiltinsBarOrdered)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcConstant)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcConstantAfterKeep)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcPlainDerive)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcAfterKeep)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcThreeStatementsPlain)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcThreeStatementsAfterKeep)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacdTuple)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacdTupleAfterKeep)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndicatorsBesidePandas)->Arg(50000)->Arg(200000)->Iterations(3)->Unit(benchmark::kMillisecond);

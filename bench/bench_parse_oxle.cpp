// Whole-script parse throughput: parse_oxle on a generated script just under
// the 200 KB source limit, with semantic validation and with the line parser
// and library resolution alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "oxle/compile_manifest.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "oxle/syntax/program.h"
#include "oxle/tracing/origin_table.h"

namespace {

// A strategy with every statement kind, its bar section repeated with fresh
// names until the text reaches the target size.
std::string generated_script(std::size_t target_bytes) {
  std::string s =
      "script(name='Bench', kind=strategy, version=1, initial_capital=10000)\n"
      "param length = int(20)\n"
      "param mult = float(2.0, min = 0.5, step = 0.5)\n"
      "stream btc = ohlcv(exchange='ex1', symbol='BTC/USDT', timeframe='1h')\n"
      "keep count = 0\n"
      "risk:\n"
      "  max_open_positions = 2\n"
      "  daily_loss_limit = cash(500)\n"
      "panel stats:\n"
      "  title 'Stats'\n"
      "  metric last = close format=price\n"
      "  trade_log limit=5\n"
      "bar:\n";
  // "@" stands for the block number.
  static const std::string block =
      "# block @\n"
      "calc f@(a, b):\n"
      "  d = a - b\n"
      "  return d, d * 2\n"
      "basis@ = sma(close, length) + @\n"
      "let dev@ = stdev(close, length) * mult\n"
      "w@, x@ = f@(basis@, dev@)\n"
      "set count = count + 1\n"
      "guard g@ = volume > @ and close > open\n"
      "rule r@:\n"
      "  require basis@ > dev@\n"
      "  require g@\n"
      "signal s@ = cross_over(close, basis@)\n"
      "trade(when=r@, enter=long, size=pct(10))\n"
      "protect(when=r@, side=long, stop=low, take=high * 1.1)\n"
      "draw(type=line, series=basis@, color=up, width=2)\n";
  for (int i = 0;; ++i) {
    std::string text;
    const std::string n = std::to_string(i);
    for (char c : block) {
      if (c == '@') {
        text += n;
      } else {
        text += c;
      }
    }
    if (s.size() + text.size() > target_bytes) break;
    s += text;
  }
  return s;
}

template <class Parse>
void run_parse(benchmark::State& state, Parse parse) {
  const std::string script = generated_script(static_cast<std::size_t>(vexlo::oxle::OXLE_MAX_SOURCE_BYTES));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(script));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
  state.counters["script_bytes"] = static_cast<double>(script.size());
}

void BM_ParseOxleScript(benchmark::State& state) {
  vexlo::oxle::install_placeholder_services();
  run_parse(state, [](const std::string& s) { return vexlo::oxle::parse_oxle(s); });
}
BENCHMARK(BM_ParseOxleScript)->Unit(benchmark::kMillisecond);

void BM_ParseOxleScriptWithoutValidation(benchmark::State& state) {
  vexlo::oxle::install_placeholder_services();
  run_parse(state, [](const std::string& s) { return vexlo::oxle::parse_oxle_unvalidated(s); });
}
BENCHMARK(BM_ParseOxleScriptWithoutValidation)->Unit(benchmark::kMillisecond);

// The same parse while an origin side table records every record's place, and
// the whole inspection: that parse plus the normalized IR manifest. A smaller
// script keeps both inside the inspection work budget; the plain parse of it
// is the figure beside them.
constexpr std::size_t INSPECTED_SCRIPT_BYTES = 20000;

template <class Parse>
void run_small(benchmark::State& state, Parse parse) {
  vexlo::oxle::install_placeholder_services();
  const std::string script = generated_script(INSPECTED_SCRIPT_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(parse(script));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
}

void BM_ParseOxleSmallScript(benchmark::State& state) {
  run_small(state, [](const std::string& s) { return vexlo::oxle::parse_oxle(s); });
}
BENCHMARK(BM_ParseOxleSmallScript)->Unit(benchmark::kMillisecond);

void BM_ParseOxleSmallScriptInspected(benchmark::State& state) {
  run_small(state, [](const std::string& s) {
    const vexlo::oxle::OriginTrace trace(s);
    return vexlo::oxle::parse_oxle(s, {.inspection = &trace});
  });
}
BENCHMARK(BM_ParseOxleSmallScriptInspected)->Unit(benchmark::kMillisecond);

void BM_CompileInspectionSmallScript(benchmark::State& state) {
  run_small(state, [](const std::string& s) { return vexlo::oxle::compile_oxle_inspection(s).canonical_manifest().size(); });
}
BENCHMARK(BM_CompileInspectionSmallScript)->Unit(benchmark::kMillisecond);

}  // namespace

// Whole-script parse throughput: parse_oxle on a generated script just under
// the 200 KB source limit, with the stand-in language services installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "oxle/errors.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"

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
  char buf[1024];
  const std::size_t reserve = 2048;  // room for the last block
  for (int i = 0; s.size() + reserve < target_bytes; ++i) {
    std::snprintf(buf, sizeof buf,
                  "# block %d\n"
                  "calc f%d(a, b):\n"
                  "  d = a - b\n"
                  "  return d, d * 2\n"
                  "basis%d = sma(close, length) + %d\n"
                  "let dev%d = stdev(close, length) * mult\n"
                  "w%d, x%d = f%d(basis%d, dev%d)\n"
                  "set count = count + 1\n"
                  "guard g%d = volume > %d and close > open\n"
                  "rule r%d:\n"
                  "  require basis%d > dev%d\n"
                  "  require g%d\n"
                  "signal s%d = crossover(close, basis%d)\n"
                  "trade(when=r%d, enter=long, size=pct(10))\n"
                  "protect(when=r%d, side=long, stop=low, take=high * 1.1)\n"
                  "draw(type=line, series=basis%d, color=up, width=2)\n",
                  i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i, i);
    s += buf;
  }
  return s;
}

void BM_ParseOxleScript(benchmark::State& state) {
  vexlo::oxle::install_placeholder_services();
  const std::string script = generated_script(static_cast<std::size_t>(vexlo::oxle::OXLE_MAX_SOURCE_BYTES));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexlo::oxle::parse_oxle(script));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
  state.counters["script_bytes"] = static_cast<double>(script.size());
}
BENCHMARK(BM_ParseOxleScript)->Unit(benchmark::kMillisecond);

}  // namespace

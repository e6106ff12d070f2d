// Visual replay: 2,000 final candles pushed one by one into an in-memory
// session, by full reconstruction and by the common-indicator append path in
// the same run (their ratio is the figure to read); and one durable push into a
// store whose session already holds 10,000 committed candles, where the
// restore's full re-evaluation of the stored prefix dominates.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/canonical.h"
#include "common/json.h"
#include "oxle/placeholder_services.h"
#include "replay/replay_store.h"
#include "replay/visual_replay.h"
#include "replay_bench.h"

namespace {

using namespace vexlo;
using namespace vexlo::replay;
namespace fs = std::filesystem;

constexpr std::int64_t MINUTE = 60000;

const char* const SCRIPT = R"(script(name='Bench Replay', overlay=true, version=2)
param fast = int(12)
param slow = int(26)
bar:
f = ema(close, fast)
s = ema(close, slow)
r = rsi(close, 14)
basis = sma(close, 20)
range = atr(14)
draw(type=line, series=f)
draw(type=line, series=s)
draw(type=line, series=basis)
draw(type=line, series=r)
draw(type=line, series=range)
)";

Json candle(std::int64_t i, double& price, std::mt19937_64& rng) {
  std::normal_distribution<double> step(0.0, 0.5);
  const double open = price;
  price = std::max(1.0, price + step(rng));
  Json c = Json::object();
  c["time"] = i * MINUTE;
  c["open"] = open;
  c["high"] = std::max(open, price) + 0.25;
  c["low"] = std::min(open, price) - 0.25;
  c["close"] = price;
  c["volume"] = 100.0 + static_cast<double>(i % 17);
  c["final"] = true;
  return c;
}

std::vector<Json> walk(std::int64_t n) {
  std::mt19937_64 rng(42);
  double price = 100.0;
  std::vector<Json> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(candle(i, price, rng));
  return out;
}

void push_all(benchmark::State& state, const char* optimization) {
  oxle::install_placeholder_services();
  const std::vector<Json> candles = walk(2000);
  for (auto _ : state) {
    OxleVisualReplay session(SCRIPT, MINUTE, {.optimization = optimization});
    for (std::size_t i = 0; i < candles.size(); ++i) session.push(candles[i], static_cast<std::int64_t>(i));
    benchmark::DoNotOptimize(session.last_result());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(candles.size()));
}

void BM_VisualReplayReconstruct2000(benchmark::State& state) { push_all(state, "reconstruct"); }
void BM_VisualReplayIndicatorAppend2000(benchmark::State& state) { push_all(state, "common-indicator-append-1"); }
BENCHMARK(BM_VisualReplayReconstruct2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisualReplayIndicatorAppend2000)->Unit(benchmark::kMillisecond);

std::string uuid(std::uint64_t n, char group = '8') {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return std::string("00000000-0000-4000-") + group + "000-" + tail;
}

// A store whose one session holds `bars` committed candles: the session is
// built in memory and its document written as the stored revision 0, which is
// what `bars` durable pushes would leave behind, without paying for them.
void BM_DurablePushAt10000(benchmark::State& state) {
  oxle::install_placeholder_services();
  constexpr std::int64_t BARS = 10000;
  const fs::path root = fs::temp_directory_path() / ("vexlo-bench-replay-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string session_id = uuid(1, '9');
  std::vector<Json> candles = walk(BARS + 100000);
  bench::seed_committed_session(root, session_id, uuid(0), SCRIPT, MINUTE, candles, BARS);
  OxleReplayStore store(root);
  std::int64_t revision = 0;
  for (auto _ : state) {
    const std::int64_t bar = BARS + revision;
    Json receipt = store.push(session_id, revision, uuid(static_cast<std::uint64_t>(revision + 1)),
                              candles[static_cast<std::size_t>(bar)], bar);
    ++revision;
    benchmark::DoNotOptimize(receipt);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(root);
}
BENCHMARK(BM_DurablePushAt10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

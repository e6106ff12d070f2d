// The sweep preview over 8 markets holding 250,000 one-minute candles in all
// (31,250 each) in a candle store on disk, beside loading the same histories
// alone with load_sweep_history in the same run. The preview's own work
// (inspection, digests, worker planning) should keep it within 2x of the
// loading. Counter: previewOverLoad, the ratio of the two wall times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "foundation/machine_profile.h"
#include "foundation/request_models.h"
#include "foundation/settings.h"
#include "http/routes/sweep_preview.h"
#include "market/candle_store.h"
#include "random_walk.h"

namespace {

using vexlo::Json;
namespace fs = std::filesystem;

// A temporary candle store is filled once per process, and each iteration then times two phases
// back to back on one steady clock: loading every market's history through the preview's own
// services, and the complete preview of a sweep over those markets. The store path reaches the
// preview twice, through the services and through the settings' data directory, so both take it
// from store(). The request names the same exchange, symbols and bar the candles were saved under.
// Both times are summed over the iterations and reported as means and as a ratio.
constexpr int MARKETS = 8;
constexpr std::int64_t CANDLES_PER_MARKET = 31'250;
constexpr std::int64_t MINUTE_MS = 60'000;
// Integer division before the multiplication rounds down to a whole minute: 1'600'000'000'000 /
// 60'000 gives 26'666'666, and times 60'000 that is 1'599'999'960'000. Every candle time is
// therefore a multiple of the bar length.
constexpr std::int64_t FIRST_MS = 1'600'000'000'000 / MINUTE_MS * MINUTE_MS;

std::string symbol(int i) { return "SYM" + std::to_string(i) + "-USDT"; }

// The static initializer writes the store on the first call, and later calls only return its path.
// One random walk is generated and saved under each symbol, so the markets differ in name but not
// in prices.
const fs::path& store() {
  static const fs::path dir = [] {
    const fs::path path = fs::temp_directory_path() / ("vexlo-bench-preview-" + std::to_string(::getpid()));
    fs::create_directories(path);
    const vexlo::bench::RandomWalk walk = vexlo::bench::random_walk(CANDLES_PER_MARKET);
    std::vector<vexlo::market::Candle> candles;
    for (std::int64_t i = 0; i < CANDLES_PER_MARKET; ++i) {
      candles.push_back({.time = FIRST_MS + i * MINUTE_MS, .open = walk.open[i], .high = walk.high[i],
                         .low = walk.low[i], .close = walk.close[i], .volume = walk.volume[i],
                         .provider_high = std::nullopt, .provider_low = std::nullopt});
    }
    vexlo::market::CandleStore candle_store(path);
    for (int m = 0; m < MARKETS; ++m) candle_store.save_candles("okx", symbol(m), "1m", candles);
    // std::atexit takes a plain function pointer, so the lambda cannot capture the path and builds
    // it again from the process id. The expression has to match the one above, or the directory
    // stays behind.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("vexlo-bench-preview-" + std::to_string(::getpid()))); });
    return path;
  }();
  return dir;
}

vexlo::foundation::SweepRequest request() {
  Json symbols = Json::array();
  for (int m = 0; m < MARKETS; ++m) symbols.push_back(symbol(m));
  return vexlo::foundation::SweepRequest::from_json(
      Json{{"exchanges", Json::array({"okx"})},
           {"symbols", symbols},
           {"bars", Json::array({"1m"})},
           {"strategy", {{"type", "ema_cross"}}},
           {"paramRanges", {{"fast", Json{{"from", 3}, {"to", 12}}}, {"slow", Json::array({20, 30, 40})}}}});
}

vexlo::foundation::RuntimeSettings settings() {
  // The lookup returns nullopt for every name, so no configured value enters through it. The
  // detected machine profile still does.
  vexlo::foundation::RuntimeSettings s = vexlo::foundation::settings_from(
      [](const std::string&) { return std::nullopt; }, vexlo::foundation::detect_machine_profile());
  s.data_dir = store();
  return s;
}

void BM_PreviewBesideLoading(benchmark::State& state) {
  // Calling store() here, ahead of the loop, keeps the writing of the candles out of the measured
  // time.
  const vexlo::http::SweepPreviewServices services = vexlo::http::default_preview_services(store());
  const vexlo::foundation::SweepRequest sweep = request();
  const vexlo::foundation::RuntimeSettings s = settings();
  double load_seconds = 0;
  double preview_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    for (int m = 0; m < MARKETS; ++m) rows += services.load_history("okx", symbol(m), "1m", std::nullopt, std::nullopt).size();
    benchmark::DoNotOptimize(rows);
    const auto t1 = std::chrono::steady_clock::now();
    const vexlo::http::SweepPreview preview = vexlo::http::_preview_sweep(sweep, s, services);
    benchmark::DoNotOptimize(preview.result);
    const auto t2 = std::chrono::steady_clock::now();
    // Checked after t2 so that it adds nothing to the preview's time. A blocked preview is
    // reported as an error, not as a timing.
    if (!preview.allowed()) state.SkipWithError("the preview blocked the sweep");
    load_seconds += std::chrono::duration<double>(t1 - t0).count();
    preview_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["loadSeconds"] = load_seconds / static_cast<double>(state.iterations());
  state.counters["previewSeconds"] = preview_seconds / static_cast<double>(state.iterations());
  // The ratio of the sums equals the ratio of the means: 4 s of loading and 6 s of preview give
  // 1.5. The guard avoids a division by zero.
  state.counters["previewOverLoad"] = load_seconds > 0 ? preview_seconds / load_seconds : 0.0;
}
BENCHMARK(BM_PreviewBesideLoading)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

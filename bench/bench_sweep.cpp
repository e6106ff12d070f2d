// A sweep of 100 EMA-cross runs (fast 10 values x slow 10 values) over one
// market of 200,000 one-minute candles: each run in its own worker process
// with 1, 2 and 4 workers, beside the same 100 runs in this process, serially
// and without workers. Counters: runs/s; the speed-up is runs/s over the
// in-process figure.
#include <benchmark/benchmark.h>
#include <linux/limits.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "backtest/config.h"
#include "backtest/result.h"
#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "foundation/machine_profile.h"
#include "foundation/settings.h"
#include "random_walk.h"
#include "runner/runner.h"
#include "runner/sweep.h"
#include "worker/backtest_worker.h"
#include "worker/entries.h"
#include "worker/protocol.h"

namespace {

using vexlo::Json;
namespace fs = std::filesystem;
namespace runner = vexlo::runner;

constexpr std::int64_t CANDLES = 200'000;
constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t FIRST_MS = 1'600'000'000'000 / MINUTE_MS * MINUTE_MS;
constexpr int RUNS = 100;

const Json& candles() {
  static const Json rows = [] {
    const vexlo::bench::RandomWalk walk = vexlo::bench::random_walk(CANDLES);
    Json out = Json::array();
    for (std::int64_t i = 0; i < CANDLES; ++i) {
      out.push_back({{"time", FIRST_MS + i * MINUTE_MS}, {"open", walk.open[i]}, {"high", walk.high[i]},
                     {"low", walk.low[i]}, {"close", walk.close[i]}, {"volume", walk.volume[i]}});
    }
    return out;
  }();
  return rows;
}

class Root {
 public:
  Root() {
    std::random_device seed;
    path_ = fs::temp_directory_path() / ("vexlo-bench-sweep-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

vexlo::foundation::RuntimeSettings settings_for(const fs::path& root) {
  const std::map<std::string, std::string> env = {{"DATA_DIR", (root / "data").string()},
                                                  {"RESULTS_DIR", (root / "results").string()},
                                                  {"STATE_DIR", (root / "state").string()},
                                                  {"VEXLO_MAX_WORKERS", "4"}};
  return vexlo::foundation::settings_from(
      [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      vexlo::foundation::detect_machine_profile());
}

// The worker's own backtest, called in this process.
Json in_process_backtest(const Json& body, const vexlo::worker::BacktestWorkerOptions&) {
  const vexlo::backtest::BacktestConfig cfg = vexlo::backtest::BacktestConfig::from_mapping(body.at("cfg"));
  const Json& rows = body.at("candles");
  vexlo::backtest::Signals signals = vexlo::backtest::build_signals(rows, body.at("strategy"));
  Json answer = Json::object();
  answer["result"] =
      vexlo::backtest::to_json(vexlo::backtest::run_backtest(rows, cfg, signals.long_signals, signals.short_signals));
  answer["meta"] = std::move(signals.meta);
  return answer;
}

runner::SweepRequest hundred_runs(std::int64_t workers) {
  runner::SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT"};
  request.space.bars = {"1m"};
  request.space.strategy = Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  request.space.config = Json{{"initialCapital", 10000}};
  Json fast = Json::array(), slow = Json::array();
  for (int i = 0; i < 10; ++i) {
    fast.push_back(3 + i);
    slow.push_back(30 + 5 * i);
  }
  request.space.param_ranges = Json{{"fast", fast}, {"slow", slow}};
  request.max_workers = workers;
  return request;
}

void run(benchmark::State& state, bool in_process) {
  const std::int64_t workers = state.range(0);
  Root root;
  runner::RunnerServices services = runner::default_services();
  services.load_history = [](const runner::HistoryRequest&) { return candles(); };
  services.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  if (in_process) services.run_backtest_worker = in_process_backtest;
  const runner::Runner r(settings_for(root.path()), services);
  std::int64_t completed = 0;
  std::int64_t used_workers = 0;
  for (auto _ : state) {
    const Json out = runner::run_sweep(r, hundred_runs(workers));
    completed += out["summary"]["completed"].get<std::int64_t>();
    used_workers = out["summary"]["workers"].get<std::int64_t>();
  }
  if (completed != RUNS * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("runs failed");
  state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
  state.counters["workers"] = static_cast<double>(used_workers);
}

void BM_SweepInProcess(benchmark::State& state) { run(state, true); }
void BM_SweepWorkers(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_SweepInProcess)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SweepWorkers)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (vexlo::worker::is_worker_invocation(argc, argv)) {
    return vexlo::worker::worker_main(argc, argv, vexlo::worker::standard_entries(vexlo::worker::OxleEngines{}));
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  vexlo::worker::configure_worker_host({.executable = self});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

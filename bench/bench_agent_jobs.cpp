// An agent backtest job over 10,000 one-minute candles, from admission to its
// stored record, beside the same backtest in this process and beside a bare
// worker start (a child that answers at once), so that the job's overhead
// over the engine shows as the worker start plus the transport and storage.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/action_service.h"
#include "agent/jobs/backtest_worker.h"
#include "agent/jobs/jobs.h"
#include "worker/engine/oxle_engine.h"
#include "worker/entries.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;

constexpr std::int64_t MINUTE = 60000;
// The guard holds entries back until bar 21, the length of the slower average, so the first trades
// rest on both averages having enough closes.
constexpr const char* CODE = R"(script(name='Cross', kind=strategy, version=2, overlay=true)

bar:
fast = ema(close, 9)
slow = ema(close, 21)
guard ready = bar_index() >= 21
rule cross_long:
  require ready
  require cross_over(fast, slow)
trade(when=cross_long, enter=long, size=pct(10))
trade(when=ready and cross_under(fast, slow), exit=long)
)";

// The fixed seed of 3 gives the same series on every run, so timings of different runs compare the
// same trades.
Json candles(int count) {
  Json rows = Json::array();
  double close = 100.0;
  std::uint64_t state = 3;
  for (int i = 0; i < count; ++i) {
    // A linear congruential step; the unsigned product wraps modulo 2^64, which is defined
    // behaviour and part of the generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fill a double exactly and give a fraction in [0, 1), so a move lies between
    // -0.5 % and just under +0.5 % of the open.
    const double move = (static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) - 0.5) * 0.01;
    const double open = close;
    close = open * (1.0 + move);
    // The first time is a whole multiple of 60,000, so each candle opens on a minute boundary.
    // With open 100 and close 100.5 the high is 100.6005 and the low 99.9.
    rows.push_back({{"time", std::int64_t{1699999980000} + i * MINUTE},
                    {"open", open},
                    {"high", std::max(open, close) * 1.001},
                    {"low", std::min(open, close) * 0.999},
                    {"close", close},
                    {"volume", 10.0}});
  }
  return rows;
}

Json payload() {
  // Built once per process on the first call; each call then copies the rows into its own payload.
  // Callers take the payload before their timed loop.
  static const Json rows = candles(10000);
  return Json{{"kind", "backtest"},
              {"source", {{"scriptId", "bench"}, {"revision", 1}, {"sha256", "0"}, {"name", "Cross"}, {"code", CODE}}},
              {"candles", rows},
              {"timeframeMs", MINUTE},
              {"inputs", Json::object()}};
}

void BM_AgentBacktestJob(benchmark::State& state) {
  // The process id keeps concurrent runs apart, and the removal below clears what an earlier
  // process with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("vexlo-bench-agent-jobs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  {
    // The inner scope ends the jobs first and the service second, both before their folder is
    // removed.
    vexlo::agent::ActionService service(root);
    // Sanitised builds take several times the resident memory of a release build.
    vexlo::agent::AgentJobs jobs(service, {.child_rss_limit = std::int64_t{4} << 30});
    const std::string session = service.session("owner", Json("bench"))["sessionId"];
    const Json work = payload();
    for (auto _ : state) {
      std::string id;
      {
        // Held for the admission alone; the polling below takes the lock anew for each look.
        std::lock_guard guard(service.lock());
        id = jobs.start_job(session, work)["jobId"];
      }
      for (;;) {
        {
          std::lock_guard guard(service.lock());
          // A reference into the shared job table, so it may be used just while the guard lives.
          // The sleep comes after the guard is gone.
          const Json& record = service.jobs.at(id).record;
          const std::string status = record["status"];
          if (status == "complete" || status == "error" || status == "cancelled") {
            if (status != "complete") state.SkipWithError(record.value("error", std::string("not complete")).c_str());
            break;
          }
        }
        // The poll step bounds the resolution: a finished job may be noticed about a millisecond
        // late.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  fs::remove_all(root);
}
// Real time, because the backtest runs in a child process whose work the CPU time of this thread
// would not show.
BENCHMARK(BM_AgentBacktestJob)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBacktestInProcess(benchmark::State& state) {
  const vexlo::worker::OxleEngines engines = vexlo::worker::oxle_driver_engines();
  const Json work = payload();
  for (auto _ : state) benchmark::DoNotOptimize(vexlo::agent::agent_backtest_answer(work, engines));
}
BENCHMARK(BM_SameBacktestInProcess)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerStart(benchmark::State& state) {
  for (auto _ : state) {
    // The entry name must match the one that main registers in the child.
    benchmark::DoNotOptimize(vexlo::worker::run_study_worker(
        Json::object(), {.cancelled = std::make_shared<vexlo::worker::Cancellation>(),
                         .progress = [](std::string_view, double) {},
                         .seconds = 30,
                         .output_limit = 1024,
                         .worker = "empty"}));
  }
}
BENCHMARK(BM_WorkerStart)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The host starts this same executable as its worker, so a worker call must be recognised before
  // the benchmark library reads the arguments.
  if (vexlo::worker::is_worker_invocation(argc, argv)) {
    const vexlo::worker::OxleEngines engines = vexlo::worker::oxle_driver_engines();
    vexlo::worker::EntryTable entries = vexlo::worker::standard_entries(engines);
    // The engines are captured by value, so the entry keeps its own copy.
    entries.emplace(std::string(vexlo::worker::AGENT_BACKTEST_ENTRY),
                    [engines](vexlo::worker::ResultChannel& send, const Json& body, std::int64_t limit) {
                      vexlo::agent::agent_backtest_worker(send, body, limit, engines);
                    });
    entries.emplace("empty", [](vexlo::worker::ResultChannel& send, const Json&, std::int64_t limit) {
      vexlo::worker::send_worker_result(send, Json::object(), limit);
      send.close();
    });
    return vexlo::worker::worker_main(argc, argv, entries);
  }
  char self[PATH_MAX];
  // readlink does not terminate the path, so one byte is kept back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  // Must come before the benchmarks run, since the job and worker-start cases launch children from
  // this path.
  vexlo::worker::configure_worker_host({.executable = std::string(self)});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

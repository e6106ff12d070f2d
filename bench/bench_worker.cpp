// The worker host's transport: a 64 MiB request and the same result back
// through a spawned worker (MB/s of the round trip), and the fixed cost of one
// worker run with an empty request (ms). The program is its own worker child.
// BM_WorkerStartOf: the start of the workbench's own worker children, from the
// spawn to the answer of an entry the child does not have, with the build's
// vexlo_worker (argument 0), the shipped vexlo (1), and with
// VEXLO_BENCH_OTHER_CHILD set, that executable (2), in the same run.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/json.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace {

using namespace vexlo;
using namespace vexlo::worker;

constexpr std::int64_t PAYLOAD_BYTES = std::int64_t{64} << 20;
constexpr std::int64_t BUDGET_BYTES = std::int64_t{80} << 20;
constexpr std::size_t ROW_TEXT = 200;

// A request of about 64 MiB of candle-like rows.
Json big_request() {
  Json rows = Json::array();
  std::int64_t bytes = 0;
  for (std::int64_t i = 0; bytes < PAYLOAD_BYTES; ++i) {
    Json row = {{"time", 1700000000000 + i * 60000}, {"open", 100.0 + static_cast<double>(i % 97) * 0.125},
                {"high", 101.5}, {"low", 99.25}, {"close", 100.5 + static_cast<double>(i % 13)},
                {"volume", 12.75}, {"note", std::string(ROW_TEXT, 'n')}};
    bytes += static_cast<std::int64_t>(write_json(row).size()) + 1;
    rows.push_back(std::move(row));
  }
  return Json{{"rows", std::move(rows)}};
}

Json run_echo(const Json& body) {
  return run_study_worker(body, {.cancelled = std::make_shared<Cancellation>(),
                                 .progress = [](std::string_view, double) {},
                                 .seconds = 600,
                                 .output_limit = BUDGET_BYTES,
                                 .input_limit = BUDGET_BYTES,
                                 .worker = "echo"});
}

void BM_WorkerRoundTrip64MiB(benchmark::State& state) {
  const Json request = big_request();
  const std::int64_t bytes = static_cast<std::int64_t>(write_json(request).size());
  for (auto _ : state) {
    Json answer = run_echo(request);
    benchmark::DoNotOptimize(answer);
  }
  // Input and result both cross a pipe.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes * 2);
}
BENCHMARK(BM_WorkerRoundTrip64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WorkerStartup(benchmark::State& state) {
  const Json empty = Json::object();
  for (auto _ : state) {
    Json answer = run_echo(empty);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_WorkerStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

// This program's own path: the worker child of the echo benchmarks, put back
// once BM_WorkerStartOf has timed the others. Empty where it cannot be read.
const std::string& self_executable() {
  static const std::string path = [] {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  return path;
}

std::vector<std::string> start_children() {
  std::vector<std::string> children = {VEXLO_WORKER_EXECUTABLE, VEXLO_EXECUTABLE};
  if (const char* other = std::getenv("VEXLO_BENCH_OTHER_CHILD")) children.emplace_back(other);
  return children;
}

void BM_WorkerStartOf(benchmark::State& state) {
  const std::vector<std::string> children = start_children();
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= children.size()) {
    state.SkipWithError("no such child (VEXLO_BENCH_OTHER_CHILD unset)");
    return;
  }
  configure_worker_host({.executable = children[index]});
  for (auto _ : state) {
    try {
      run_study_worker(Json::object(), {.cancelled = std::make_shared<Cancellation>(),
                                        .progress = [](std::string_view, double) {},
                                        .seconds = 60,
                                        .output_limit = BUDGET_BYTES,
                                        .worker = "no-such-entry"});
      state.SkipWithError("the child ran an entry it should not have");
    } catch (const std::exception&) {
      // The refusal is the answer being timed.
    }
  }
  configure_worker_host({.executable = self_executable()});
  state.SetLabel(children[index]);
}
BENCHMARK(BM_WorkerStartOf)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (is_worker_invocation(argc, argv)) {
    EntryTable entries;
    entries["echo"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
      send_worker_result(send, body, limit);
    };
    return worker_main(argc, argv, entries);
  }
  if (self_executable().empty()) return 1;
  configure_worker_host({.executable = self_executable()});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

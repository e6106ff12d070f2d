// One agent tool call up to the approval gate: vexlo_v1_backtest_start on an
// owner snapshot of 10,000 context candles (session and capability, size,
// model, snapshot identity, continuous selection, audit, permission), beside
// one canonical SHA-256 of the same candles, the digest the call must take at
// least once. The audit rows go to a real SQLite file in WAL mode.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "agent/action_service.h"
#include "agent/store/canonical.h"
#include "common/canonical.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;

constexpr int CANDLES = 10000;
constexpr std::int64_t STEP = 60000;

Json context_candles() {
  Json candles = Json::array();
  double price = 100.0;
  for (int i = 0; i < CANDLES; ++i) {
    price += (i % 7 == 0 ? -0.37 : 0.21);
    candles.push_back({{"time", 1700000000000 + i * STEP},
                       {"open", price},
                       {"high", price + 0.5},
                       {"low", price - 0.5},
                       {"close", price + 0.125},
                       {"volume", 10.0 + i % 13}});
  }
  return candles;
}

struct Fixture {
  fs::path root;
  std::unique_ptr<vexlo::agent::ActionService> service;
  std::string session;
  std::string capability;
  Json arguments;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-agent-XXXXXX").string();
    root = mkdtemp(pattern.data());
    service = std::make_unique<vexlo::agent::ActionService>(root / "agent");
    const Json receipt = service->session("owner", Json("bench"));
    session = receipt["sessionId"];
    capability = receipt["capability"];
    const Json context = {{"candles", context_candles()}, {"timeframeMs", STEP}};
    service->sessions.at(session).chart_context = context;
    arguments = {{"scriptId", "0123456789abcdef0123456789abcdef"},
                 {"revision", 1},
                 {"snapshotId", vexlo::agent::digest(Json{{"candles", context["candles"]}, {"timeframeMs", STEP}})}};
  }
  ~Fixture() {
    service.reset();
    fs::remove_all(root);
  }
};

void BM_InvokeSnapshotBacktest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    const Json answer = f.service->invoke(f.session, f.capability, "vexlo_v1_backtest_start", f.arguments);
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    {
      std::lock_guard guard(f.service->lock());
      f.service->pending.clear();
      f.service->sessions.at(f.session).calls = 0;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * CANDLES);
}
BENCHMARK(BM_InvokeSnapshotBacktest)->Unit(benchmark::kMillisecond);

void BM_CanonicalSha256OfTheCandles(benchmark::State& state) {
  const Json candles = context_candles();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexlo::canonical_sha256(candles, vexlo::CanonicalForm::Digest));
  }
  state.SetItemsProcessed(state.iterations() * CANDLES);
}
BENCHMARK(BM_CanonicalSha256OfTheCandles)->Unit(benchmark::kMillisecond);

}  // namespace

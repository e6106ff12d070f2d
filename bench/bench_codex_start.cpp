// A Codex session's start against the stand-in client: a cold start (pin
// check, launch, "initialize", runtime checks, models, thread, tools) beside
// a warm one (the same steps after a metadata-only start, on the child that
// start left running) in the same run. The warm start spawns nothing; the
// pair benchmark reports both times, their ratio and the children the warm
// starts spawned.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/providers/codex_session.h"
#include "common/json.h"
#include "common/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::agent;

#ifdef VEXLO_CODEX_STANDIN
fs::path bench_root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/vexlo-bench-codex-start-XXXXXX";
    const fs::path made = ::mkdtemp(pattern);
    const fs::path bundle = made / "bundle";
    fs::create_directories(bundle);
    fs::create_directories(made / "agent-processes");
    Json files = Json::object();
    for (const char* name : {BUNDLE_TOOLS, BUNDLE_CLIENT, BUNDLE_HELPER}) {
      std::ofstream(bundle / name) << name;
      files[name] = Json{{"bytes", std::string(name).size()}, {"sha256", sha256_hex(name)}};
    }
    std::ofstream(bundle / "manifest.json") << write_json(Json{{"kind", BUNDLE_KIND}, {"files", files}, {"tools", 31}});
    return made;
  }();
  return root;
}

std::unique_ptr<CodexPersonalAdapter> make_session() {
  static const std::string digest = file_digest(VEXLO_CODEX_STANDIN);
  set_chatgpt_base_url("https://backend.bench/api");
  CodexSessionOptions options;
  options.root = bench_root() / "agent-processes";
  options.bundle = bench_root() / "bundle";
  options.url = "http://127.0.0.1:8765";
  options.sid = "bench-session";
  options.capability = "bench-capability";
  options.prompt = "Review the chart";
  options.executables = std::make_pair(fs::path(VEXLO_CODEX_STANDIN), fs::path(VEXLO_CODEX_STANDIN));
  options.pins = Pins{digest, digest, digest};
  return std::make_unique<CodexPersonalAdapter>(std::move(options));
}

SessionConsent consent_for(const CodexPersonalAdapter& session) {
  return SessionConsent{"bench-owner-consent", session.plan_digest(), steady_seconds() + 60, false};
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Seconds of a cold full start.
double cold_start() {
  auto session = make_session();
  SessionConsent consent = consent_for(*session);
  const auto began = std::chrono::steady_clock::now();
  session->start(&consent);
  return seconds_since(began);
}

// Seconds of a warm full start, and whether it started a child of its own.
std::pair<double, bool> warm_start() {
  auto session = make_session();
  SessionConsent first = consent_for(*session);
  session->start(&first, false, true);
  const pid_t child = session->child_pid();
  SessionConsent second = consent_for(*session);
  const auto began = std::chrono::steady_clock::now();
  session->start(&second);
  const double seconds = seconds_since(began);
  return {seconds, session->child_pid() != child};
}

void BM_CodexColdStart(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(cold_start());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodexColdStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CodexWarmStart(benchmark::State& state) {
  long long spawned = 0;
  for (auto _ : state) {
    const auto [seconds, spawn] = warm_start();
    spawned += spawn ? 1 : 0;
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["spawned"] = static_cast<double>(spawned);
}
BENCHMARK(BM_CodexWarmStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Both in one loop, alternating, so that the machine's noise falls on both.
void BM_CodexStartPair(benchmark::State& state) {
  double cold = 0, warm = 0;
  long long spawned = 0;
  for (auto _ : state) {
    cold += cold_start();
    const auto [seconds, spawn] = warm_start();
    warm += seconds;
    spawned += spawn ? 1 : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cold_ms"] = cold / n * 1000;
  state.counters["warm_ms"] = warm / n * 1000;
  state.counters["warm_to_cold"] = cold > 0 ? warm / cold : 0;
  state.counters["warm_spawned"] = static_cast<double>(spawned);
}
BENCHMARK(BM_CodexStartPair)->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

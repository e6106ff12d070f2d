// The server child's resident memory across large inline backtests: a real
// `vexlo --headless` on a private data root, signed in as after a sign-in,
// runs POST /api/backtest/run RUNS times with a strategy whose answer is some
// megabytes (every bar drawn, a trade every few bars). The counters are the
// server child's VmRSS when idle and after the runs (MB), their difference,
// the answer's size (MB), the growth in answers (the goal: a few) and the
// child's peak (VmHWM).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/http/headless_server.h"
#include "../tests/http/linked_profile.h"
#include "common/json.h"
#include "desktop/launcher.h"
#include "desktop/loopback_client.h"
#include "market/candle_store.h"
#include "process_status.h"

namespace {

namespace fs = std::filesystem;
using namespace vexlo;

constexpr const char* TOKEN = "bench-run-memory-owner-token-0123456789";
constexpr int RUNS = 20;
constexpr std::int64_t CANDLES = 40'000;
constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t FIRST_MS = 1'577'836'800'000;  // 2020-01-01
constexpr double MIB = 1024.0 * 1024.0;
constexpr double RUN_SECONDS = 600.0;
constexpr std::size_t ANSWER_LIMIT = std::size_t{256} << 20;

// Every bar drawn twice and a trade every few bars: an answer of some 4 MB.
constexpr const char* SCRIPT = R"(script(name='Heavy', kind=strategy, version=2, overlay=true)
bar:
fast = ema(close, 3)
slow = ema(close, 8)
guard ready = bar_index() > 10
trade(when=ready and cross_over(fast, slow), enter=long, size=pct(10))
trade(when=ready and cross_under(fast, slow), exit=long)
draw(type=line, series=fast, color=signal_long)
draw(type=line, series=slow, color=signal_short)
)";

std::vector<market::Candle> walk(std::int64_t count) {
  std::vector<market::Candle> candles;
  candles.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const double mid = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 7.0) + 0.001 * static_cast<double>(i);
    candles.push_back({.time = FIRST_MS + i * HOUR_MS, .open = mid - 0.2, .high = mid + 1.0, .low = mid - 1.0,
                       .close = mid + 0.2, .volume = 5.0, .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  return candles;
}

// The resident figure once the child has settled: the answer is written
// before the handler's frame ends, so a fixed pause follows the last run.
double settled_rss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return bench::status_mb(pid, "VmRSS");
}

// A private data root with candles saved and the owner's token authorized.
struct Profile {
  fs::path scratch;
  fs::path root;
  Profile() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-run-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    scratch = pattern;
    root = scratch / "profile";
    for (const char* folder : {"data", "results"}) fs::create_directories(root / folder);
    http::testing::link_profile(root, TOKEN);
    const std::vector<market::Candle> candles = walk(CANDLES);
    market::CandleStore(root / "data").save_candles("okx", "BTC-USDT", "1H", candles);
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
};

pid_t server_child(const fs::path& root) {
  const Json record = parse_json(http::testing::read_text(root / desktop::RUNTIME_RECORD_FILE));
  return static_cast<pid_t>(record.at("pid").get<std::int64_t>());
}

void BM_ServerMemoryAfterLargeRuns(benchmark::State& state) {
  const Profile profile;
  http::testing::HeadlessServer server(profile.root, profile.scratch / "server.out");
  const std::optional<int> port = server.port();
  if (!port) {
    state.SkipWithError(("the server did not start: " + server.output()).c_str());
    return;
  }
  const pid_t child = server_child(profile.root);
  desktop::LoopbackRequest request;
  request.method = "POST";
  request.path = "/api/backtest/run";
  request.headers = {{"Authorization", std::string("Bearer ") + TOKEN}, {"Content-Type", "application/json"}};
  request.body = write_json(Json{{"exchange", "okx"},
                                 {"symbol", "BTC-USDT"},
                                 {"bar", "1H"},
                                 {"strategy", {{"type", "oxle_v1"}, {"code", SCRIPT}}}});
  request.timeout_seconds = RUN_SECONDS;
  request.limit = ANSWER_LIMIT;

  double idle = 0;
  double after = 0;
  double answer = 0;
  double seconds = 0;
  for (auto _ : state) {
    idle = settled_rss(child);
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < RUNS; ++run) {
      const std::optional<desktop::LoopbackAnswer> reply = desktop::loopback_request(*port, request);
      if (!reply || reply->status != 200 || reply->over_limit) {
        state.SkipWithError(reply ? ("run answered " + std::to_string(reply->status) + ": " +
                                     reply->body.substr(0, 300)).c_str()
                                  : "the run had no answer");
        return;
      }
      answer = static_cast<double>(reply->body.size()) / MIB;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    after = settled_rss(child);
  }
  state.counters["idle_rss_mb"] = idle;
  state.counters["after_rss_mb"] = after;
  state.counters["growth_mb"] = after - idle;
  state.counters["answer_mb"] = answer;
  state.counters["growth_in_answers"] = answer > 0 ? (after - idle) / answer : 0;
  state.counters["peak_rss_mb"] = bench::status_mb(child, "VmHWM");
  state.counters["seconds_per_run"] = seconds / RUNS;
}

}  // namespace

BENCHMARK(BM_ServerMemoryAfterLargeRuns)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Arbitrary bytes as a damaged sweep checkpoint row: four lines give its raw
// status, score, result text and error text, stored as they are beside the
// checkpoint of the sweep's first run; the sweep is then resumed, running its
// other run through an in-process stand-in of the backtest worker, ranking and
// saving everything. The sweep may refuse with one of the system's errors; any
// other exception, a crash or undefined behaviour is a fault.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "foundation/machine_profile.h"
#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "runner/runner.h"
#include "runner/sweep.h"
#include "scratch.h"
#include "worker/engine/backtest_worker.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
namespace runner = vexlo::runner;
namespace foundation = vexlo::foundation;

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t FIRST_MS = 1'699'999'200'000;

Json hourly_candles(int count) {
  Json candles = Json::array();
  double close = 100.0;
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close = open * (1.0 + ((i * 7919) % 13 - 6) * 0.003);
    candles.push_back({{"time", FIRST_MS + std::int64_t{i} * HOUR_MS},
                       {"open", open},
                       {"high", std::max(open, close) * 1.004},
                       {"low", std::min(open, close) * 0.996},
                       {"close", close},
                       {"volume", 10.0 + i % 5}});
  }
  return candles;
}

runner::SweepRequest sweep(const std::string& job_id) {
  runner::SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT"};
  request.space.bars = {"1H"};
  request.space.strategy = Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  request.space.config = Json{{"initialCapital", 10000}};
  request.space.param_ranges = Json{{"fast", {3, 5}}, {"slow", {15}}};
  request.max_workers = 1;
  request.job_id = job_id;
  return request;
}

struct World {
  fs::path root = vexlo::fuzz::scratch_folder("sweeps");
  Json candles = hourly_candles(120);
  std::unique_ptr<runner::Runner> host;
  std::string first_key;
  std::int64_t job = 0;

  World() {
    const std::map<std::string, std::string> env = {{"DATA_DIR", (root / "data").string()},
                                                    {"RESULTS_DIR", (root / "results").string()},
                                                    {"STATE_DIR", (root / "state").string()},
                                                    {"VEXLO_MAX_WORKERS", "1"}};
    foundation::MachineProfile machine;
    machine.raw_cpu_count = 8;
    machine.effective_cpu_count = 8;
    machine.memory_limit_bytes = std::int64_t{64} << 30;
    machine.memory_source = "cgroup_v2";
    const foundation::RuntimeSettings settings = foundation::settings_from(
        [env](const std::string& name) -> std::optional<std::string> {
          const auto it = env.find(name);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        machine);
    runner::RunnerServices services = runner::default_services();
    services.load_history = [this](const runner::HistoryRequest&) { return candles; };
    services.run_backtest_worker = [](const Json& body, const vexlo::worker::BacktestWorkerOptions&) {
      const Json& strategy = body["strategy"];
      const double fast = strategy.value("fast", 0.0);
      Json metrics{{"totalPnlPct", fast * 10.0}, {"totalPnl", 7.0 - fast}, {"totalTrades", 3}};
      return Json{{"result", Json{{"metrics", metrics}, {"trades", Json::array()}, {"equity", Json::array()}}},
                  {"meta", strategy}};
    };
    services.machine_profile = [machine] { return machine; };
    services.now_ms = [] { return FIRST_MS + 1000 * HOUR_MS; };
    services.record_error = [](std::string_view, std::string_view, const Json&) {};
    host = std::make_unique<runner::Runner>(settings, std::move(services));
    runner::FrozenMarkets frozen;
    const runner::SweepRequest request = sweep("probe");
    runner::collect_market_stats(*host, {"okx"}, {"BTC-USDT"}, {"1H"}, std::nullopt, std::nullopt, &frozen);
    runner::JobSequence jobs(request.space, std::nullopt, nullptr, &frozen);
    first_key = jobs.next()->run_key;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string status(next_line(rest));
  const std::string score(next_line(rest));
  const std::string result(next_line(rest));
  const std::string error(rest);
  const std::string job_id = "fuzz-" + std::to_string(w.job++);
  {
    SQLite::Database db((w.root / "state" / std::string(foundation::STATE_DATABASE_FILE)).string(),
                        SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement insert(db,
                             "INSERT INTO sweep_checkpoint_runs(job_id, run_key, status, score, result_json, "
                             "error_json, processed_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, job_id);
    insert.bind(2, w.first_key);
    insert.bind(3, status);
    if (score.empty()) {
      insert.bind(4);
    } else {
      insert.bind(4, score);
    }
    insert.bind(5, result);
    insert.bind(6, error);
    insert.bind(7, static_cast<std::int64_t>(FIRST_MS));
    insert.exec();
  }
  try {
    const Json out = runner::run_sweep(*w.host, sweep(job_id));
    if (!out.is_object()) __builtin_trap();
    // Each input's saved sweep is taken back: a results folder that grew with
    // every input would make each save list and index thousands of files.
    const std::string file = out.value("file", std::string());
    if (!file.empty()) {
      w.host->state_db().remove_result_index(file);
      std::error_code ignored;
      fs::remove(w.root / "results" / file, ignored);
    }
  } catch (const vexlo::Error&) {
  }
  w.host->state_db().delete_job(job_id);
  return 0;
}

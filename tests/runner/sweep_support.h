#pragma once
// A runner whose history comes from an in-memory map of markets and whose
// worker is a quick in-process stand-in (metrics derived from the strategy),
// with every history read and worker call counted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "foundation/machine_profile.h"
#include "runner/sweep.h"
#include "runner_support.h"
#include "worker/engine/backtest_worker.h"

namespace vexlo::runner::testing {

inline constexpr std::int64_t GIB_BYTES = std::int64_t{1} << 30;

// A machine big enough that the plan grants what a test requests.
inline foundation::MachineProfile test_machine() {
  foundation::MachineProfile machine;
  machine.raw_cpu_count = 8;
  machine.effective_cpu_count = 8;
  machine.memory_limit_bytes = 64 * GIB_BYTES;
  machine.memory_source = "cgroup_v2";
  return machine;
}

// Metrics that differ per strategy, so rankings are meaningful.
inline Json stand_in_reply(const Json& body) {
  const Json& strategy = body["strategy"];
  const double fast = strategy.value("fast", 0.0);
  const double slow = strategy.value("slow", 0.0);
  Json metrics{{"totalPnlPct", fast * 10.0 - slow}, {"totalPnl", slow * 7.0 - fast}, {"totalTrades", 3}};
  return Json{{"result", Json{{"metrics", metrics}, {"trades", Json::array({1, 2, 3})}, {"equity", Json::array()}}},
              {"meta", strategy}};
}

struct SweepFixture : RunnerFixture {
  std::map<std::tuple<std::string, std::string, std::string>, Json> markets;
  std::atomic<int> history_reads{0};
  std::atomic<int> worker_calls{0};
  std::function<Json(const Json& body, const worker::BacktestWorkerOptions& options)> worker =
      [](const Json& body, const worker::BacktestWorkerOptions&) { return stand_in_reply(body); };

  SweepFixture() { env.try_emplace("VEXLO_MAX_WORKERS", "4"); }

  RunnerServices sweep_services() {
    RunnerServices s = services();
    s.load_history = [this](const HistoryRequest& request) -> Json {
      ++history_reads;
      const auto it = markets.find({request.exchange, request.symbol, request.bar});
      if (it == markets.end()) return Json::array();
      return it->second;
    };
    s.run_backtest_worker = [this](const Json& body, const worker::BacktestWorkerOptions& options) {
      ++worker_calls;
      return worker(body, options);
    };
    s.machine_profile = [] { return test_machine(); };
    return s;
  }
  Runner make_sweep_runner() { return make(sweep_services()); }
};

// fast x slow over one market.
inline SweepRequest ema_sweep(const Json& fast, const Json& slow, std::optional<std::string> job_id = std::nullopt,
                              std::int64_t workers = 1) {
  SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT"};
  request.space.bars = {"1H"};
  request.space.strategy = Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  request.space.config = Json{{"initialCapital", 10000}};
  request.space.param_ranges = Json{{"fast", fast}, {"slow", slow}};
  request.max_workers = workers;
  request.job_id = std::move(job_id);
  return request;
}

}  // namespace vexlo::runner::testing

// Closed-bar broker replay: one push onto a session that already holds 2,000
// or 20,000 accepted candles, beside one Oxle backtest over the same candles in
// the same run. A push re-runs the whole backtest, so the ratio of the two
// figures is the cost the replay adds (the trace prefix comparison, its digest
// and the receipt copies); the session restore before each push is not timed.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "backtest/config.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "common/canonical.h"
#include "common/json.h"
#include "oxle/placeholder_services.h"
#include "random_walk.h"
#include "replay/broker_replay.h"
#include "worker/engine/oxle_engine.h"

namespace {

using namespace vexlo;
using namespace vexlo::replay;

constexpr std::int64_t MINUTE = 60000;

const char* const STRATEGY = R"(script(name='Bench Broker', kind=strategy, version=2)
param fast = int(12)
param slow = int(26)
bar:
f = ema(close, fast)
s = ema(close, slow)
trade(when=cross_over(f, s), enter=long)
trade(when=cross_under(f, s), exit=long)
)";

Json strategy() { return Json{{"type", "oxle_v1"}, {"code", STRATEGY}}; }

backtest::BacktestConfig config() {
  return backtest::BacktestConfig::from_mapping(Json{{"initial_capital", 10000.0},
                                                     {"commission_pct", 0.05},
                                                     {"slippage_pct", 0.01},
                                                     {"max_leverage", nullptr},
                                                     {"maintenance_margin_pct", nullptr},
                                                     {"size_type", "fixed_quote"},
                                                     {"size_value", 1000.0},
                                                     {"tp_pct", nullptr},
                                                     {"sl_pct", nullptr},
                                                     {"long_tp_pct", nullptr},
                                                     {"long_sl_pct", nullptr},
                                                     {"short_tp_pct", nullptr},
                                                     {"short_sl_pct", nullptr},
                                                     {"stop_tp_policy", "sl_first"},
                                                     {"tp_gap_policy", "limit"},
                                                     {"pyramiding_enabled", false},
                                                     {"pyramiding_max_entries", 1},
                                                     {"reverse_enabled", true},
                                                     {"hedging_enabled", false},
                                                     {"fee_discount_pct", 0.0},
                                                     {"execution_model", "next_open"},
                                                     {"funding_rate_per_bar", 0.0001}});
}

Json candles(std::int64_t n) {
  const bench::RandomWalk w = bench::random_walk(n);
  Json rows = Json::array();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    rows.push_back(Json{{"time", i * MINUTE},
                        {"open", w.open[at]},
                        {"high", w.high[at]},
                        {"low", w.low[at]},
                        {"close", w.close[at]},
                        {"volume", w.volume[at]},
                        {"final", true}});
  }
  return rows;
}

void install() {
  static const bool done = [] {
    oxle::install_placeholder_services();
    worker::oxle_driver_engines();
    return true;
  }();
  (void)done;
}

// A checkpoint of a session holding the first n - 1 candles, made without
// pushing them one by one: the rows are written into a one-bar session's
// checkpoint, and its restore proves them.
Json checkpoint_of(const Json& rows, std::int64_t accepted) {
  OxleBrokerReplay seedling(strategy(), config(), MINUTE);
  Json head = Json::array();
  for (std::int64_t i = 0; i < accepted; ++i) head.push_back(rows[static_cast<std::size_t>(i)]);
  Json saved = seedling.checkpoint();
  saved["payload"]["rows"] = head;
  saved["payload"]["sequence"] = accepted - 1;
  saved["payload"]["lastEvent"] = Json{{"kind", "bar"}, {"row", head.back()}};
  // The trace digest of one run over the rows, as the session keeps it.
  Json trace = Json::array();
  const backtest::BacktestConfig cfg = config();
  const Json strat = strategy();
  backtest::oxle_driver::OxleBacktestArgs args{.cfg = cfg, .strategy = strat};
  args.finalize = false;
  args.audit = [&trace](const Json& record) {
    if (record.value("kind", "") != "checkpoint") trace.push_back(record);
  };
  backtest::oxle_driver::OxleRunServices services;
  const Json engine = seedling.engine();
  services.engine_identity = [engine] { return engine; };
  backtest::oxle_driver::run_oxle_backtest(head, args, services);
  saved["payload"]["traceHash"] = digest(trace);
  saved["sha256"] = digest(saved["payload"]);
  return saved;
}

void BM_BrokerPush(benchmark::State& state) {
  install();
  const std::int64_t n = state.range(0);
  const Json rows = candles(n + 1);
  const Json saved = checkpoint_of(rows, n);
  const Json next = rows[static_cast<std::size_t>(n)];
  std::optional<OxleBrokerReplay> session;
  for (auto _ : state) {
    state.PauseTiming();
    session.reset();  // a session's teardown is not the push's work
    session.emplace(OxleBrokerReplay::restore(saved));
    state.ResumeTiming();
    benchmark::DoNotOptimize(session->push(next, n));
  }
  state.SetItemsProcessed(state.iterations() * (n + 1));
}

void BM_BacktestRunBesidePush(benchmark::State& state) {
  install();
  const std::int64_t n = state.range(0);
  const Json rows = candles(n + 1);
  const backtest::BacktestConfig cfg = config();
  const Json strat = strategy();
  for (auto _ : state) {
    backtest::oxle_driver::OxleBacktestArgs args{.cfg = cfg, .strategy = strat};
    args.finalize = false;
    benchmark::DoNotOptimize(backtest::oxle_driver::run_oxle_backtest(rows, args));
  }
  state.SetItemsProcessed(state.iterations() * (n + 1));
}

// The same run with its audit records collected, as a push collects them.
void BM_BacktestRunWithAudit(benchmark::State& state) {
  install();
  const std::int64_t n = state.range(0);
  const Json rows = candles(n + 1);
  const backtest::BacktestConfig cfg = config();
  const Json strat = strategy();
  std::size_t records = 0;
  for (auto _ : state) {
    Json trace = Json::array();
    backtest::oxle_driver::OxleBacktestArgs args{.cfg = cfg, .strategy = strat};
    args.finalize = false;
    args.audit = [&trace](const Json& record) { trace.push_back(record); };
    benchmark::DoNotOptimize(backtest::oxle_driver::run_oxle_backtest(rows, args));
    records = trace.size();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetItemsProcessed(state.iterations() * (n + 1));
}

BENCHMARK(BM_BrokerPush)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktestRunBesidePush)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktestRunWithAudit)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

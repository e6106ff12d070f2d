// The signal-list backtest over 200,000 and 500,000 bars. Items are bars.
//
// BM_ema_cross_beside_c: build_signals (EMA 12 / 26) and run_backtest
// (percent_equity 100, next_open, 0.06 % fee, no stops or funding) timed
// together over stored columns, as the C signal loop of the peers reads them
// (<peers>/c/loops.c, built here with gcc -O2 -ffp-contract=off;
// VEXLO_PEERS_DIR, or ../shared/peers beside the source tree), which then runs
// on the same candles (the peers' recipe) in the same run. Counters: our best
// time over columns, the same over candle rows, the peer's best time and
// ours / peer.
//
// BM_ema_cross_columns: the same over columns alone, without the peer.
//
// BM_run_backtest_double / _exact: run_backtest alone with EMA 50 / 200
// signals, stops, targets, margin, leverage and funding, in binary doubles and
// through the same loop in Exact. Prices have two decimals and sizes are base
// units, as on a venue, so that the exact amounts stay terminating decimals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "backtest/signal_backtest.h"
#include "common/exact.h"
#include "c_peer.h"
#include "stand_in_candles.h"

namespace {

using namespace vexlo;
using namespace vexlo::backtest;

// A deterministic random walk with wicks, prices to the cent.
std::vector<Candle> make_walk(std::size_t rows) {
  std::mt19937_64 engine(42);
  // 53 random bits as a double in [0, 1): the same walk on every library.
  auto next = [&engine]() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
  const auto cents = [](double v) { return std::round(v * 100.0) / 100.0; };
  std::vector<Candle> out;
  out.reserve(rows);
  double close = 20000.0;
  for (std::size_t i = 0; i < rows; ++i) {
    const double open = close;
    close = cents(std::max(100.0, open + (next() - 0.5) * 40.0));
    const double high = cents(std::max(open, close) + next() * 10.0);
    const double low = cents(std::min(open, close) - next() * 10.0);
    out.push_back(Candle{1704067200000 + static_cast<std::int64_t>(i) * 60000, open, high, low, close, 1.0});
  }
  return out;
}

// The peers' candle recipe, 15-minute bars.
std::vector<Candle> make_peer_candles(std::size_t rows) {
  std::vector<double> cols[5];
  stand_in_candles(cols, rows);
  std::vector<Candle> out;
  out.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    out.push_back(Candle{1577836800000 + static_cast<std::int64_t>(i) * 900000, cols[0][i], cols[1][i], cols[2][i],
                         cols[3][i], cols[4][i]});
  }
  return out;
}

const std::vector<Candle>& peer_candles(std::size_t rows) {
  static std::map<std::size_t, std::vector<Candle>> made;
  auto it = made.find(rows);
  if (it == made.end()) it = made.emplace(rows, make_peer_candles(rows)).first;
  return it->second;
}

const CandleColumns& peer_columns(std::size_t rows) {
  static std::map<std::size_t, CandleColumns> made;
  auto it = made.find(rows);
  if (it == made.end()) {
    CandleColumns columns;
    columns.reserve(rows);
    for (const Candle& c : peer_candles(rows)) columns.push_back(c.time, c.open, c.high, c.low, c.close, c.volume);
    it = made.emplace(rows, std::move(columns)).first;
  }
  return it->second;
}

const std::vector<Candle>& walk(std::size_t rows) {
  static std::map<std::size_t, std::vector<Candle>> made;
  auto it = made.find(rows);
  if (it == made.end()) it = made.emplace(rows, make_walk(rows)).first;
  return it->second;
}

Json fields(Json overrides) {
  Json f = {{"initial_capital", 10000}, {"commission_pct", 0.06}, {"slippage_pct", 0}, {"max_leverage", nullptr},
            {"maintenance_margin_pct", nullptr}, {"size_type", "percent_equity"}, {"size_value", 100},
            {"tp_pct", nullptr}, {"sl_pct", nullptr}, {"long_tp_pct", nullptr}, {"long_sl_pct", nullptr},
            {"short_tp_pct", nullptr}, {"short_sl_pct", nullptr}, {"stop_tp_policy", "sl_first"},
            {"tp_gap_policy", "limit"}, {"pyramiding_enabled", false}, {"pyramiding_max_entries", 1},
            {"reverse_enabled", true}, {"hedging_enabled", false}, {"fee_discount_pct", 0},
            {"execution_model", "next_open"}};
  for (const auto& [key, value] : overrides.items()) f[key] = value;
  return f;
}

BacktestConfig full_config() {
  return BacktestConfig::from_mapping(fields({{"initial_capital", 100000}, {"slippage_pct", 0.02},
                                              {"max_leverage", 3}, {"maintenance_margin_pct", 0.005},
                                              {"size_type", "fixed_base"}, {"size_value", 0.5}, {"tp_pct", 3},
                                              {"sl_pct", 1.5}, {"stop_tp_policy", "worst_case"},
                                              {"funding_rate_per_bar", 0.00001}}));
}

// The peer's best time in seconds for its signal backtest over these candles,
// or a negative value when it could not be built or run.
double peer_seconds(const std::vector<Candle>& candles) {
  std::vector<bench::PeerCandle> rows;
  rows.reserve(candles.size());
  for (const Candle& c : candles) rows.push_back({c.time, c.open, c.high, c.low, c.close, c.volume});
  return bench::peer_seconds(rows, "C signal backtest:");
}

void BM_ema_cross_beside_c(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::vector<Candle>& candles = peer_candles(rows);
  const CandleColumns& columns = peer_columns(rows);
  const BacktestConfig cfg = BacktestConfig::from_mapping(fields(Json::object()));
  const Json strategy = {{"fast", 12}, {"slow", 26}};
  double best = 1e300;
  double rows_best = 1e300;
  std::size_t trades = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const Signals s = build_signals(columns, strategy);
    const BacktestResult<double> r = run_backtest(columns, cfg, s.long_signals, s.short_signals);
    benchmark::DoNotOptimize(r.metrics.final_equity);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    trades = r.trades.size();
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    const Signals rs = build_signals(candles, strategy);
    const BacktestResult<double> rr = run_backtest(candles, cfg, rs.long_signals, rs.short_signals);
    benchmark::DoNotOptimize(rr.metrics.final_equity);
    rows_best = std::min(rows_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["ours_best_ms"] = best * 1e3;
  state.counters["rows_best_ms"] = rows_best * 1e3;
  const double peer = peer_seconds(candles);
  if (peer <= 0.0) {
    state.SkipWithError("the C peer did not run (gcc, VEXLO_PEERS_DIR)");
    return;
  }
  state.counters["c_best_ms"] = peer * 1e3;
  state.counters["ours_over_c_time"] = best / peer;
  state.counters["rows_over_c_time"] = rows_best / peer;
}

// The columns half of BM_ema_cross_beside_c alone, to profile.
void BM_ema_cross_columns(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const CandleColumns& columns = peer_columns(rows);
  const BacktestConfig cfg = BacktestConfig::from_mapping(fields(Json::object()));
  const Json strategy = {{"fast", 12}, {"slow", 26}};
  for (auto _ : state) {
    const Signals s = build_signals(columns, strategy);
    const BacktestResult<double> r = run_backtest(columns, cfg, s.long_signals, s.short_signals);
    benchmark::DoNotOptimize(r.metrics.final_equity);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

template <class N>
void run(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::vector<Candle>& candles = walk(rows);
  const BacktestConfig cfg = full_config();
  const Signals signals = build_signals(candles, Json::object());
  std::size_t trades = 0;
  for (auto _ : state) {
    if constexpr (std::same_as<N, double>) {
      const BacktestResult<double> r = run_backtest(candles, cfg, signals.long_signals, signals.short_signals);
      trades = r.trades.size();
      benchmark::DoNotOptimize(r.metrics.final_equity);
    } else {
      const BacktestResult<Exact> r =
          detail::run_signal_loop<Exact>(candles, cfg, signals.long_signals, signals.short_signals);
      trades = r.trades.size();
      benchmark::DoNotOptimize(r.metrics.final_equity);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_run_backtest_double(benchmark::State& state) { run<double>(state); }
void BM_run_backtest_exact(benchmark::State& state) { run<Exact>(state); }

}  // namespace

BENCHMARK(BM_ema_cross_beside_c)->Arg(200000)->Arg(500000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ema_cross_columns)->Arg(200000)->Arg(500000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_run_backtest_double)->Arg(200000)->Arg(500000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_run_backtest_exact)->Arg(200000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);

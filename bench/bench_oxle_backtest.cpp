// The Oxle backtest driver's setup and its per-bar decision protocol over
// 200,000 bars. Items are bars.
//
// BM_oxle_run_setup: the entry checks, the payload, the whole-program
// evaluation and the runtime context (open_oxle_run) of a plain strategy.
// BM_oxle_reference_setup: the same for the reference strategy over prepared
// candles whose digest is known (the warm road of a sweep's runs).
// BM_oxle_decision_walk: prepare_decision at every bar of a strategy whose
// keep, derive and tuple read the position builtins, over a context set up
// once: the per-bar cost must stay flat in the number of bars.
// BM_oxle_reference_beside_c: the reference strategy (EMA(12)/EMA(26) cross,
// RSI(14) < 70 filter, 2 x ATR(14) stop, next-open fills, 0.06 % fee) parsed,
// evaluated and backtested end to end by run_oxle_backtest on the peers'
// candles, then the same strategy as the C loop of <peers>/c/loops.c on the
// same candles in the same run. Counters: our best time, the peer's, and the
// ratio of speeds (ours / C, in bars per second), and ours_cpu_ms, the mean CPU
// time of a run over every thread of the process. Second argument 0: every run
// reads the candle rows and writes their data digest (cold); 1: the runs share
// one PreparedCandles, so each after the first takes its typed records and the
// digest from there (warm, as the runs of a sweep).
// BM_oxle_reference_text_beside_c: the same, the run handing its equity and
// trade lists on as splices (lists_as_text) as a worker child asks; beside the
// run alone, text_best_ms adds writing the result's text (ASCII, as a worker
// sends it) and freed_best_ms the outcome's freeing after it (also given for
// the tree runs: there it is the run and the freeing of its tree).
// BM_oxle_result_text: the 200,000-bar reference result record {metrics,
// equity, trades, warnings} written as text by the streaming writer
// (stream_json) beside building its tree (to_json), writing it and freeing it,
// in the same run on one thread (so CPU time is wall-clock), into one buffer
// sized once; the ratio is tree_over_stream. answer_growth_ms: the second
// member added to an object holding the result tree without room for it (the
// result copied deep), beside answer_reserved_ms with room made first.
// BM_oxle_reference_exact: the same strategy under the exact arithmetic
// profile, on the candles rounded to cents with a fixed size in base units.
// BM_oxle_inline_series_condition: an EMA cross strategy whose exit calls
// cross_under inline in its trade condition (arg 1), beside the same strategy
// with the call named first (arg 0), end to end by run_oxle_backtest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "backtest/module.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/result_text.h"
#include "c_peer.h"
#include "oxle_reference.h"
#include "stand_in_candles.h"

namespace {

using namespace vexlo;
using namespace vexlo::backtest;
using namespace vexlo::backtest::oxle_driver;

constexpr std::int64_t BARS = 200'000;

const char* const PLAIN = R"(script(name='P', kind=strategy, version=1)
bar:
fast = ema(close, 12)
slow = ema(close, 26)
trade(when=fast > slow, enter=long)
trade(when=fast < slow, exit=long)
)";

const char* const RUNTIME = R"(script(name='K', kind=strategy, version=2)
calc pair(x):
  return x + 1, x + 2
keep k = 0
bar:
m = sma(close, 20)
set k = k + position_qty(long) + 1
d = k * 2 + m
a, b = pair(position_qty(long))
trade(when=d > 1000000000000, enter=long)
)";

Json walk(std::int64_t rows) {
  std::mt19937_64 engine(42);
  auto next = [&engine]() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
  Json out = Json::array();
  double close = 20000.0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const double open = close;
    close = std::max(100.0, open + (next() - 0.5) * 40.0);
    out.push_back(Json{{"time", i * 60'000},
                       {"open", open},
                       {"high", std::max(open, close) + next() * 10.0},
                       {"low", std::min(open, close) - next() * 10.0},
                       {"close", close},
                       {"volume", 1.0 + next()}});
  }
  return out;
}

BacktestConfig config() { return BacktestConfig::from_mapping(bench::reference_config_fields()); }

void install() { bench::install_pass_through_rules(); }

void BM_oxle_run_setup(benchmark::State& state) {
  install();
  const Json rows = walk(BARS);
  const BacktestConfig cfg = config();
  const Json strategy{{"type", "oxle_v1"}, {"code", PLAIN}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  for (auto _ : state) benchmark::DoNotOptimize(open_oxle_run<double>(rows, args));
  state.SetItemsProcessed(state.iterations() * BARS);
}
BENCHMARK(BM_oxle_run_setup)->Unit(benchmark::kMillisecond);

std::vector<bench::PeerCandle> peer_candles(std::int64_t rows);
Json as_rows(const std::vector<bench::PeerCandle>& candles);

// The warm setup of a sweep's runs: open_oxle_run of the reference strategy
// over PreparedCandles whose digest a first run wrote, each run dropped before
// the next opens (as a worker's runs follow one another).
void BM_oxle_reference_setup(benchmark::State& state) {
  install();
  const PreparedCandles prepared(std::make_shared<const Json>(as_rows(peer_candles(BARS))));
  const BacktestConfig cfg = config();
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  benchmark::DoNotOptimize(run_oxle_backtest(prepared, args).result["metrics"]["finalEquity"]);
  for (auto _ : state) benchmark::DoNotOptimize(open_oxle_run<double>(prepared, args));
  state.SetItemsProcessed(state.iterations() * BARS);
}
BENCHMARK(BM_oxle_reference_setup)->Unit(benchmark::kMillisecond);

void BM_oxle_decision_walk(benchmark::State& state) {
  install();
  const auto bars = static_cast<std::int64_t>(state.range(0));
  const Json rows = walk(bars);
  const BacktestConfig cfg = config();
  const Json strategy{{"type", "oxle_v1"}, {"code", RUNTIME}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  const auto run = open_oxle_run<double>(rows, args);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < bars; ++i) {
      run->prepare_decision(i, rows[static_cast<std::size_t>(i)]["close"].get<double>());
    }
  }
  state.SetItemsProcessed(state.iterations() * bars);
}
BENCHMARK(BM_oxle_decision_walk)->Arg(20'000)->Arg(BARS)->Unit(benchmark::kMillisecond);

// The peers' candle recipe, 15-minute bars.
std::vector<bench::PeerCandle> peer_candles(std::int64_t rows) {
  std::vector<double> cols[5];
  stand_in_candles(cols, static_cast<std::size_t>(rows));
  std::vector<bench::PeerCandle> out;
  for (std::size_t i = 0; i < cols[0].size(); ++i) {
    out.push_back({1577836800000 + static_cast<std::int64_t>(i) * 900000, cols[0][i], cols[1][i], cols[2][i],
                   cols[3][i], cols[4][i]});
  }
  return out;
}

Json as_rows(const std::vector<bench::PeerCandle>& candles) {
  Json rows = Json::array();
  for (const bench::PeerCandle& c : candles) {
    rows.push_back(Json{{"time", c.time}, {"open", c.open}, {"high", c.high}, {"low", c.low}, {"close", c.close},
                        {"volume", c.volume}});
  }
  return rows;
}

// CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Best time in seconds of run_oxle_backtest over the iterations; `Rows` is a
// Json list of rows or PreparedCandles.
template <typename Rows>
double time_reference(benchmark::State& state, const Rows& candles, std::size_t bars, const BacktestConfig& cfg,
                      bool lists_as_text = false) {
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.lists_as_text = lists_as_text;
  const auto since = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  double best = 1e300;
  double best_text = 1e300;
  double best_freed = 1e300;
  double cpu_total = 0.0;
  std::size_t trades = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto out = std::make_unique<OxleBacktestOutcome>();
    try {
      *out = run_oxle_backtest(candles, args);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return 0.0;
    }
    best = std::min(best, since(start));
    cpu_total += process_cpu_seconds() - cpu_start;
    benchmark::DoNotOptimize(out->result["metrics"]["finalEquity"]);
    if (lists_as_text) {
      const std::string text = write_json(out->result, {.ensure_ascii = true});
      best_text = std::min(best_text, since(start));
      benchmark::DoNotOptimize(text.data());
      trades = std::dynamic_pointer_cast<const TradesSplice<double>>(out->lists.at(1))->trades().size();
    } else {
      trades = out->result["trades"].size();
    }
    out.reset();
    best_freed = std::min(best_freed, since(start));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars));
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["ours_best_ms"] = best * 1e3;
  state.counters["ours_cpu_ms"] = cpu_total * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  if (lists_as_text) state.counters["text_best_ms"] = best_text * 1e3;
  state.counters["freed_best_ms"] = best_freed * 1e3;
  return best;
}

void reference_beside_c(benchmark::State& state, bool lists_as_text) {
  install();
  const std::vector<bench::PeerCandle> candles = peer_candles(state.range(0));
  const auto rows = std::make_shared<const Json>(as_rows(candles));
  const BacktestConfig cfg = config();
  double best = 0.0;
  if (state.range(1) == 0) {
    best = time_reference(state, *rows, candles.size(), cfg, lists_as_text);
  } else {
    const PreparedCandles prepared(rows);
    best = time_reference(state, prepared, candles.size(), cfg, lists_as_text);
  }
  if (best <= 0.0) return;
  const double peer = bench::peer_seconds(candles, "C strategy loop:");
  if (peer <= 0.0) {
    state.SkipWithError("the C peer did not run (gcc, VEXLO_PEERS_DIR)");
    return;
  }
  state.counters["c_best_ms"] = peer * 1e3;
  state.counters["ours_over_c_speed"] = peer / best;
}

void BM_oxle_reference_beside_c(benchmark::State& state) { reference_beside_c(state, false); }
BENCHMARK(BM_oxle_reference_beside_c)->Args({BARS, 0})->Args({BARS, 1})->Unit(benchmark::kMillisecond);

void BM_oxle_reference_text_beside_c(benchmark::State& state) { reference_beside_c(state, true); }
BENCHMARK(BM_oxle_reference_text_beside_c)->Args({BARS, 0})->Args({BARS, 1})->Unit(benchmark::kMillisecond);

void BM_oxle_result_text(benchmark::State& state) {
  install();
  const Json rows = as_rows(peer_candles(BARS));
  const BacktestConfig cfg = config();
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.lists_as_text = true;
  const OxleBacktestOutcome out = run_oxle_backtest(rows, args);
  BacktestResult<double> result;
  result.equity = std::dynamic_pointer_cast<const EquitySplice<double>>(out.lists.at(0))->points();
  result.trades = std::dynamic_pointer_cast<const TradesSplice<double>>(out.lists.at(1))->trades();
  MetricsInput<double> input;
  input.initial_capital = 10000.0;
  input.final_equity = result.equity.back().equity;
  input.total_bars = BARS;
  result.metrics = _build_metrics<double, double>(input, result.trades, result.equity);
  const JsonWriteOptions options{.ensure_ascii = true};
  const auto since = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Both texts go into one buffer sized once, as a worker's frames go into
  // its packet: what is timed is the writing, not the growth of a string.
  struct Buffer final : TextSink {
    std::string text;
    void write(std::string_view bytes) override { text.append(bytes); }
  } sink;
  double best_tree = 1e300;
  double best_stream = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    sink.text.clear();
    auto start = std::chrono::steady_clock::now();
    {
      const Json tree = to_json(result);
      write_json(tree, sink, options);
    }
    best_tree = std::min(best_tree, since(start));
    bytes = sink.text.size();
    sink.text.reserve(bytes);
    const std::string tree_text = sink.text;
    sink.text.clear();
    start = std::chrono::steady_clock::now();
    {
      JsonStream stream(sink, options);
      stream_json(stream, result);
      stream.finish();
    }
    best_stream = std::min(best_stream, since(start));
    if (sink.text != tree_text) state.SkipWithError("the streamed text differs from the tree's");
    benchmark::DoNotOptimize(sink.text.data());
  }
  // An object that grows copies its members deep: the worker's answer
  // {result, meta} made without room for its second member copies the result.
  for (const bool reserved : {false, true}) {
    Json answer = Json::object();
    if (reserved) answer.get_ref<Json::object_t&>().reserve(2);
    answer["result"] = to_json(result);
    const auto start = std::chrono::steady_clock::now();
    answer["meta"] = Json::object();
    state.counters[reserved ? "answer_reserved_ms" : "answer_growth_ms"] = since(start) * 1e3;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["trades"] = static_cast<double>(result.trades.size());
  state.counters["tree_best_ms"] = best_tree * 1e3;
  state.counters["stream_best_ms"] = best_stream * 1e3;
  state.counters["tree_over_stream"] = best_tree / best_stream;
}
BENCHMARK(BM_oxle_result_text)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_oxle_reference_exact(benchmark::State& state) {
  install();
  // Prices to the cent and a size in base units small enough never to meet the
  // equity cap, as on a venue: the exact amounts stay terminating decimals (a
  // quantity of equity / price at every entry compounds denominators until the
  // rational bit limit refuses the run).
  std::vector<bench::PeerCandle> candles = peer_candles(state.range(0));
  const auto cents = [](double v) { return std::round(v * 100.0) / 100.0; };
  for (bench::PeerCandle& c : candles) {
    c.open = cents(c.open);
    c.high = cents(c.high);
    c.low = cents(c.low);
    c.close = cents(c.close);
  }
  const Json rows = as_rows(candles);
  Json fields = config().config_dict();
  fields["arithmetic_profile"] = "decimal-origin-rational-1";
  fields["size_type"] = "fixed_base";
  fields["size_value"] = 0.001;
  const BacktestConfig cfg = BacktestConfig::from_mapping(fields);
  time_reference(state, rows, candles.size(), cfg);
}
BENCHMARK(BM_oxle_reference_exact)->Arg(BARS)->Unit(benchmark::kMillisecond)->Iterations(1);

const char* const CROSS_HEADER = R"(script(name='Cross', kind=strategy, version=2)
param fast_len = int(9, min=1)
param slow_len = int(21, min=2)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
guard ready = bar_index() >= slow_len
rule cross_long:
  require ready
  require cross_over(fast, slow)
trade(when=cross_long, enter=long, size=pct(10))
)";

void BM_oxle_inline_series_condition(benchmark::State& state) {
  install();
  const bool inline_call = state.range(0) != 0;
  const Json rows = walk(BARS);
  const BacktestConfig cfg = config();
  const std::string code = std::string(CROSS_HEADER) +
                           (inline_call ? "trade(when=ready and cross_under(fast, slow), exit=long)\n"
                                        : "crossed_down = cross_under(fast, slow)\n"
                                          "trade(when=ready and crossed_down, exit=long)\n");
  const Json strategy{{"type", "oxle_v1"}, {"code", code}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  std::size_t trades = 0;
  for (auto _ : state) {
    try {
      const OxleBacktestOutcome out = run_oxle_backtest(rows, args);
      trades = out.result["trades"].size();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * BARS);
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_oxle_inline_series_condition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

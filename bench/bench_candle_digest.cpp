// The cold road of a run over 200,000 candles: the data digest's number text,
// its SHA-256 beside sha256sum over the same bytes, and the reading of the
// candle rows into typed candles. Two candle sets: the peers' recipe at full
// precision (seventeen digits a price) and the same rounded as a venue sends
// them (prices to the cent, volumes to eight places).
//
// BM_float_text/<set>/<road>: the number text of every price and volume of the
// set, by format_float_to (road 0) and by the general shortest-digits road
// alone (road 1); items are numbers.
// BM_candle_digest/<set>: plain_candles_digest of the typed candles; bytes are
// the canonical text hashed. Counter ours_best_ms.
// BM_digest_bytes_beside_sha256sum/<set>: the same canonical text, held in
// memory, through Sha256 here and through sha256sum in a child process (the
// file in the page cache, the child's start included). Counters: our best,
// sha256sum's best and sha256sum / ours; the run stops if the two hashes differ.
// BM_sha256_short_texts/<bytes>: one Sha256 made, fed and finished per text.
// BM_plain_candles/<set>: the candle rows (a Json list) read into typed candles.
// BM_reference_run_cpu/<set>/<warm>: the reference strategy of
// bench_oxle_backtest end to end, cold (0: rows read and digested by every run)
// or warm (1: one PreparedCandles), beside the C strategy loop on the same
// candles. Counters: our best wall time, the CPU time of every thread of the
// process per run, the peer's best, and the ratios of speed by wall-clock and
// per CPU-second (the peer runs on one thread).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backtest/module.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "c_peer.h"
#include "common/canonical.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "oxle_reference.h"
#include "stand_in_candles.h"

namespace {

using namespace vexlo;
using namespace vexlo::backtest;
using namespace vexlo::backtest::oxle_driver;

constexpr std::size_t BARS = 200'000;
constexpr int CHILD_RUNS = 5;

std::vector<Candle> candle_set(std::int64_t set) {
  std::vector<double> cols[5];
  stand_in_candles(cols, BARS);
  std::vector<Candle> out(BARS);
  const auto cents = [](double v) { return std::round(v * 100.0) / 100.0; };
  const auto lots = [](double v) { return std::round(v * 1e8) / 1e8; };
  for (std::size_t i = 0; i < BARS; ++i) {
    Candle& c = out[i];
    c = {1577836800000 + static_cast<std::int64_t>(i) * 900000, cols[0][i], cols[1][i], cols[2][i], cols[3][i],
         cols[4][i]};
    if (set == 1) c = {c.time, cents(c.open), cents(c.high), cents(c.low), cents(c.close), lots(c.volume)};
  }
  return out;
}

Json rows_of(const std::vector<Candle>& candles) {
  Json rows = Json::array();
  for (const Candle& c : candles) {
    rows.push_back(Json{{"time", c.time}, {"open", c.open}, {"high", c.high}, {"low", c.low}, {"close", c.close},
                        {"volume", c.volume}});
  }
  return rows;
}

const char* set_name(std::int64_t set) { return set == 1 ? "venue" : "full"; }

void BM_float_text(benchmark::State& state) {
  std::vector<double> values;
  for (const Candle& c : candle_set(state.range(0))) {
    for (const double v : {c.open, c.high, c.low, c.close, c.volume}) values.push_back(v);
  }
  const bool general = state.range(1) != 0;
  char buf[FLOAT_TEXT_CAPACITY];
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const double v : values) bytes += general ? format_float_general_to(v, buf) : format_float_to(v, buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
  state.SetLabel(std::string(set_name(state.range(0))) + (general ? " general road" : " format_float_to"));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_float_text)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_candle_digest(benchmark::State& state) {
  const std::vector<Candle> candles = candle_set(state.range(0));
  const std::size_t bytes = canonical_json(rows_of(candles), CanonicalForm::Digest).size();
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_candles_digest(candles));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["ours_best_ms"] = best * 1e3;
  state.counters["text_mb"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(set_name(state.range(0)));
}
BENCHMARK(BM_candle_digest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// sha256sum over `file`: the best wall time of CHILD_RUNS runs and its hex.
double sha256sum_seconds(const std::filesystem::path& file, std::string& hex) {
  double best = 1e300;
  for (int run = 0; run < CHILD_RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = bench::run_command("sha256sum '" + file.string() + "'");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    hex = out.substr(0, std::min<std::size_t>(out.size(), 64));
  }
  return best;
}

void BM_digest_bytes_beside_sha256sum(benchmark::State& state) {
  const std::string text = canonical_json(rows_of(candle_set(state.range(0))), CanonicalForm::Digest);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vexlo_bench_digest_" + std::to_string(getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << text;
  std::string ours;
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Sha256 hash;
    hash.update(text);
    ours = hash.finish_hex();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::string theirs;
  const double child = sha256sum_seconds(file, theirs);
  std::filesystem::remove(file);
  if (theirs != ours) {
    state.SkipWithError("sha256sum gives another hash of the same bytes");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["ours_best_ms"] = best * 1e3;
  state.counters["sha256sum_best_ms"] = child * 1e3;
  state.counters["sha256sum_over_ours"] = child / best;
  state.SetLabel(set_name(state.range(0)));
}
BENCHMARK(BM_digest_bytes_beside_sha256sum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Many short texts (a canonical record's size), each hashed from a fresh Sha256:
// the cost of setting a hash up, which the many small digests of a run pay.
void BM_sha256_short_texts(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sha256_short_texts)->Arg(64)->Arg(1024);

void BM_plain_candles(benchmark::State& state) {
  const Json rows = rows_of(candle_set(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plain_candles(rows));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BARS));
  state.SetLabel(set_name(state.range(0)));
}
BENCHMARK(BM_plain_candles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_reference_run_cpu(benchmark::State& state) {
  bench::install_pass_through_rules();
  const std::vector<Candle> candles = candle_set(state.range(0));
  const auto rows = std::make_shared<const Json>(rows_of(candles));
  const BacktestConfig cfg = BacktestConfig::from_mapping(bench::reference_config_fields());
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  const OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  const bool warm = state.range(1) != 0;
  const PreparedCandles prepared(rows);
  double best = 1e300;
  double cpu = 0.0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    try {
      OxleBacktestOutcome out = warm ? run_oxle_backtest(prepared, args) : run_oxle_backtest(*rows, args);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(out.result["metrics"]["finalEquity"]);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    cpu += process_cpu_seconds() - cpu_start;
  }
  std::vector<bench::PeerCandle> peer_candles;
  for (const Candle& c : candles) peer_candles.push_back({c.time, c.open, c.high, c.low, c.close, c.volume});
  const double peer = bench::peer_seconds(peer_candles, "C strategy loop:");
  const double cpu_per_run = cpu / static_cast<double>(state.iterations());
  state.counters["ours_best_ms"] = best * 1e3;
  state.counters["cpu_ms_per_run"] = cpu_per_run * 1e3;
  if (peer > 0.0) {
    state.counters["c_best_ms"] = peer * 1e3;
    state.counters["ours_over_c_speed"] = peer / best;
    state.counters["ours_over_c_per_cpu_s"] = peer / cpu_per_run;
  }
  state.SetLabel(std::string(set_name(state.range(0))) + (warm ? " warm" : " cold"));
}
BENCHMARK(BM_reference_run_cpu)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

// stable_hash over a ~1 MB payload of candle-like records, and the candle fingerprint.
#include <benchmark/benchmark.h>

#include "common/canonical.h"
#include "provenance/provenance.h"

namespace {

vexlo::Json candle_payload(std::size_t bytes) {
  vexlo::Json rows = vexlo::Json::array();
  std::size_t approx = 0;
  for (std::int64_t i = 0; approx < bytes; ++i) {
    rows.push_back(vexlo::Json::object({{"time", 1700000000000 + i * 60000},
                                        {"open", 100.25 + static_cast<double>(i % 97) * 0.01},
                                        {"high", 101.5},
                                        {"low", 99.75},
                                        {"close", 100.5 + static_cast<double>(i % 13) * 0.1},
                                        {"volume", 12345.678},
                                        {"source", "okx-futures-public"}}));
    approx += 120;
  }
  return vexlo::Json::object({{"candles", rows}, {"name", "bench"}});
}

void BM_StableHash1MB(benchmark::State& state) {
  const vexlo::Json payload = candle_payload(1 << 20);
  const auto text_size = vexlo::canonical_json(payload, vexlo::CanonicalForm::Stable).size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexlo::provenance::stable_hash(payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_size));
  state.counters["payload_bytes"] = static_cast<double>(text_size);
}
BENCHMARK(BM_StableHash1MB)->Unit(benchmark::kMillisecond);

void BM_FingerprintCandles(benchmark::State& state) {
  const vexlo::Json payload = candle_payload(1 << 20);
  const vexlo::Json& rows = payload["candles"];
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexlo::provenance::fingerprint_candles(rows));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FingerprintCandles)->Unit(benchmark::kMicrosecond);

}  // namespace

// A one-bar append of a common-indicator study to 20,000 candles (the most the
// append store serves) against the full study of the same candles, both the worker's own computation in
// process (without spawn and transport, which every request pays alike).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "walk_rows.h"
#include "worker/studies/study_append.h"
#include "worker/studies/study_services.h"
#include "worker/studies/study_worker.h"

namespace {

using namespace vexlo;
using namespace vexlo::worker;

constexpr std::int64_t MINUTE = 60000;
constexpr std::int64_t COVERED = 19999;  // plus the appended bar

const char* const SCRIPT = R"(script(name='Bench Append', overlay=true, version=2)
param fast = int(12)
param slow = int(26)
bar:
f = ema(close, fast)
s = ema(close, slow)
r = rsi(close, 14)
basis = sma(close, 20)
range = atr(14)
draw(type=line, series=f)
draw(type=line, series=s)
draw(type=line, series=basis)
draw(type=line, series=r)
draw(type=line, series=range)
)";

Json request(std::int64_t n) {
  return Json{{"code", SCRIPT}, {"candles", bench::random_walk_rows(n, MINUTE)}, {"timeframeMs", MINUTE}};
}

const Json ENGINE = Json{{"engine", "bench"}};

void BM_StudyAppendOneBar(benchmark::State& state) {
  const StudyServices services = workbench_study_services();
  Json covered = request(COVERED + 1);
  covered["candles"].erase(covered["candles"].size() - 1);
  const Json first = append_study_envelope(Json{{"request", covered}, {"checkpoint", nullptr}}, {}, services, ENGINE);
  const Json payload{{"request", request(COVERED + 1)}, {"checkpoint", first["checkpoint"]}};
  for (auto _ : state) {
    Json envelope = append_study_envelope(payload, {}, services, ENGINE);
    if (envelope["fromIndex"] != COVERED) state.SkipWithError("no reuse");
    benchmark::DoNotOptimize(envelope);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StudyAppendOneBar)->Unit(benchmark::kMillisecond);

// The plain study entry's computation: the strict request record, then evaluate_study.
void BM_StudyFull(benchmark::State& state) {
  const auto engine = study_engine(workbench_study_services());
  const Json body = request(COVERED + 1);
  for (auto _ : state) {
    Json result = engine(body, {});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StudyFull)->Unit(benchmark::kMillisecond);

// The first request of a series: a full evaluation that seeds the states and
// writes the checkpoint.
void BM_StudyAppendFirst(benchmark::State& state) {
  const StudyServices services = workbench_study_services();
  const Json payload{{"request", request(COVERED + 1)}, {"checkpoint", nullptr}};
  for (auto _ : state) {
    Json envelope = append_study_envelope(payload, {}, services, ENGINE);
    if (envelope["checkpoint"].is_null()) state.SkipWithError("no checkpoint");
    benchmark::DoNotOptimize(envelope);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StudyAppendFirst)->Unit(benchmark::kMillisecond);

}  // namespace

// Cancellation reaches every kernel that loops over bars through the run
// control, and leaves the ones that make a single plain pass alone.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oxle/core/engine_module.h"
#include "oxle/core/run_control.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/deviation.h"
#include "oxle/eval/kernels/events.h"
#include "oxle/eval/kernels/kq.h"
#include "oxle/eval/kernels/oscillators.h"
#include "oxle/eval/kernels/rolling.h"

namespace vexlo::oxle::kernel_test {
namespace {

struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

constexpr std::size_t N = 2100;

struct Named {
  const char* name;
  std::function<void()> run;
};

std::vector<Named> kernels(const Column& in, std::vector<Column>& outs) {
  outs.assign(8, Column(N));
  const auto o = [&outs](std::size_t k) { return outs[k].out(); };
  const ColumnView v = in.view();
  return {
      {"sma", [=] { sma_series(v, 14, o(0)); }},
      {"wma", [=] { wma_series(v, 14, o(0)); }},
      {"vwma", [=] { vwma_series(v, v, 14, o(0)); }},
      {"swma", [=] { swma_series(v, o(0)); }},
      {"alma", [=] { alma_series(v, 14, 0.85, 6, o(0)); }},
      {"hma", [=] { hma_series(v, 14, o(0)); }},
      {"zlema", [=] { zlema_series(v, 14, o(0)); }},
      {"rsi", [=] { rsi_series(v, 14, o(0)); }},
      {"macd", [=] { macd_series(v, 12, 26, 9, {o(0), o(1), o(2)}); }},
      {"stdev", [=] { stdev_series(v, 14, o(0)); }},
      {"dev", [=] { dev_series(v, 14, o(0)); }},
      {"bbands", [=] { bbands_series(v, 14, 2, {o(0), o(1), o(2)}); }},
      {"extreme", [=] { rolling_extreme_series(v, 14, ExtremeMode::Highest, {o(0), o(1)}); }},
      {"sum", [=] { rolling_sum_series(v, 14, o(0)); }},
      {"count", [=] { rolling_count_series(v, 14, o(0)); }},
      {"any", [=] { any_series(v, 14, o(0)); }},
      {"all", [=] { all_series(v, 14, o(0)); }},
      {"change", [=] { change_series(v, 1, o(0)); }},
      {"roc", [=] { roc_series(v, 1, o(0)); }},
      {"valuewhen", [=] { valuewhen_series(v, v, 0, o(0)); }},
      {"cross", [=] { cross_series(v, v, CrossDirection::Up, o(0)); }},
      {"kq_trend", [=] { kq_trend_series({v, v, v}, v, 14.0, 3.0, {o(0), o(1), o(2), o(3), o(4), o(5), o(6), o(7)}); }},
      {"kq_score", [=] { kq_score_series({v, v, v, v}, v, v, {14.0, 3.0, 20.0, 10.0, 3.0}, o(0)); }},
      {"kq_signal", [=] { kq_signal_series(v, v, v, 5.0, 3.0, o(0)); }},
  };
}

TEST(KernelControl, ACancellingControlStopsEveryLoopingKernel) {
  const Column in = random_series(N, 99, 0.0);
  std::vector<Column> outs;
  for (const Named& k : kernels(in, outs)) {
    int polls = 0;
    const RunControl cancel = [&polls](auto, auto, auto) {
      if (++polls == 2) throw Cancelled();  // the second poll: after a full stretch of 1024
    };
    ControlScope scope(cancel);
    EXPECT_THROW(k.run(), Cancelled) << k.name;
  }
  // Without a control the same calls run to the end.
  for (const Named& k : kernels(in, outs)) EXPECT_NO_THROW(k.run()) << k.name;
}

TEST(KernelControl, PlainPassesDoNotPoll) {
  const Column in = random_series(N, 98, 0.0);
  Column out(N);
  int polls = 0;
  const RunControl count = [&polls](auto, auto, auto) { ++polls; };
  ControlScope scope(count);
  ema_series(in.view(), 14, out.out());
  rma_series(in.view(), 14, out.out());
  cum_series(in.view(), out.out());
  barssince_series(in.view(), out.out());
  EXPECT_EQ(polls, 0);
}

// The window sum polls between chunks, so even one very long window can be
// stopped partway.
TEST(KernelControl, SmaPollsBetweenChunksOfALongWindow) {
  const Column in = random_series(5000, 97, 0.0);
  Column out(in.size());
  int polls = 0;
  const RunControl count = [&polls](auto, auto, auto) { ++polls; };
  ControlScope scope(count);
  sma_series(in.view(), 4999, out.out());
  // 5 polls in each of the two bar passes, and two bars with complete windows of 5
  // chunks each.
  EXPECT_EQ(polls, 5 + 5 + 2 * 5);
}

}  // namespace
}  // namespace vexlo::oxle::kernel_test

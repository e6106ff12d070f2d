// zlema, rsi and macd.
#include "oxle/eval/kernels/oscillators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oxle/eval/kernels/averages.h"

namespace vexlo::oxle::kernel_test {
namespace {

Column zlema(const Column& in, double period) { return run(zlema_series, in, period); }

Column rsi(const Column& in, double period) { return run(rsi_series, in, period); }

struct Macd {
  Column line, signal, histogram;
};

Macd macd(const Column& in, double fast, double slow, double signal) {
  Macd m{Column(in.size()), Column(in.size()), Column(in.size())};
  macd_series(in.view(), fast, slow, signal, {m.line.out(), m.signal.out(), m.histogram.out()});
  return m;
}

Column ramp(std::size_t n, double step = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 100.0 + step * static_cast<double>(i);
  return Column::of(v);
}

std::size_t first_value(const Column& c) {
  std::size_t i = 0;
  while (i < c.size() && c.missing[i] != 0) ++i;
  return i;
}

TEST(ZlemaSeries, LagCorrection) {
  expect_entries(zlema({1.0, 2.0, 3.0, 4.0, 5.0}, 3), {X, X, X, 4.0, 5.0}, "period 3");
  const Column walk = random_series(500, 3);
  for (const double p : {1.0, 2.0}) {  // lag 0: the EMA of the source
    Column ema(walk.size());
    ema_series(walk.view(), p, ema.out());
    expect_same(zlema(walk, p), ema, "period " + std::to_string(p));
  }
  // Period 14: lag 6, first value at bar 6 + 13.
  EXPECT_EQ(first_value(zlema(ramp(40), 14)), 19u);
  // One missing source bar removes two corrected entries.
  Column gap = ramp(10);
  gap.missing[2] = 1;
  const Column z = zlema(gap, 3);  // lag 1: corrected missing at 0, 2, 3
  expect_entries(z, {X, X, X, X, X, z.at(5), z.at(6), z.at(7), z.at(8), z.at(9)}, "gap");
  EXPECT_TRUE(z.at(5).has_value());
}

TEST(RsiSeries, Table) {
  expect_cases(rsi_series, {
      {"empty", {}, 14, {}},
      {"one bar", {1.0}, 14, {X}},
      {"rise then fall", {1.0, 2.0, 3.0, 2.0}, 2, {X, X, 100.0, 50.0}},
      {"rising", {1.0, 2.0, 4.0, 7.0}, 2, {X, X, 100.0, 100.0}},
      // No loss at all: the average loss is 0, which reads 100 (not 50, not missing).
      {"flat", {5.0, 5.0, 5.0, 5.0}, 2, {X, X, 100.0, 100.0}},
      {"falling", {9.0, 7.0, 4.0, 3.0}, 2, {X, X, 0.0, 0.0}},
      // A gap at bar 3 removes the changes at bars 3 and 4; both averages restart at bar
      // 5 from that bar's own change.
      {"gap, then a rise", {1.0, 2.0, 1.0, X, 3.0, 4.0}, 2, {X, X, 50.0, X, X, 100.0}},
      {"gap, then a fall", {1.0, 2.0, 1.0, X, 3.0, 2.0}, 2, {X, X, 50.0, X, X, 0.0}},
      {"period 0 acts as 1", {1.0, 2.0, 1.0}, 0, {X, 100.0, 0.0}},
  });
}

TEST(RsiSeries, FinalFormulaOrder) {
  // Gains 0.3, 0; losses 0, 0.7 over period 2: averages 0.15 and 0.35 at bar 2.
  const Column r = rsi({1.0, 1.3, 0.6}, 2);
  const double g = (0.0 + (1.3 - 1.0) + 0.0) / 2.0;
  const double l = (0.0 + 0.0 + (1.3 - 0.6)) / 2.0;
  const double rs = g / l;
  EXPECT_TRUE(same_bits(r.values[2], 100.0 - 100.0 / (rs + 1.0))) << show(r.at(2));
}

TEST(MacdSeries, WarmUpAndGaps) {
  const Macd m = macd(random_series(200, 8, 0.0), 12, 26, 9);
  EXPECT_EQ(first_value(m.line), 25u);
  EXPECT_EQ(first_value(m.signal), 33u);
  EXPECT_EQ(first_value(m.histogram), 33u);
  for (std::size_t i = 33; i < 200; ++i) {
    ASSERT_TRUE(same_bits(m.histogram.values[i], m.line.values[i] - m.signal.values[i])) << i;
  }

  // A one-bar gap after all three are seeded: missing there, then 0.0 for all three.
  Column gap = ramp(60, 0.5);
  gap.missing[45] = 1;
  const Macd g = macd(gap, 12, 26, 9);
  for (const Column* c : {&g.line, &g.signal, &g.histogram}) {
    EXPECT_FALSE(c->at(45).has_value());
    EXPECT_TRUE(same_entry(c->at(46), 0.0)) << show(c->at(46));
  }

  // Equal lengths give a zero line; a fast length above the slow one flips the sign.
  const Column walk = random_series(100, 9, 0.0);
  const Macd equal = macd(walk, 10, 10, 3);
  EXPECT_TRUE(same_entry(equal.line.at(50), 0.0));
  const Macd ab = macd(walk, 5, 10, 3);
  const Macd ba = macd(walk, 10, 5, 3);
  EXPECT_TRUE(same_bits(ab.line.values[50], -ba.line.values[50]));

  const Macd empty = macd({}, 12, 26, 9);
  EXPECT_EQ(empty.line.size() + empty.signal.size() + empty.histogram.size(), 0u);
}

}  // namespace
}  // namespace vexlo::oxle::kernel_test

// The kernels must round every product before the sum it feeds: a build that
// contracts a·b + c into one fused multiply-add (the default of several
// compilers on targets with FMA) changes these bits. Each golden is the
// separately rounded result; each case also shows that the fused forms differ
// from it, so the guard cannot go quiet by picking an insensitive input.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernel_test_support.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/deviation.h"

namespace vexlo::oxle::kernel_test {
namespace {

double last(void (*kernel)(ColumnView, double, ColumnOut), const std::vector<double>& in, double period) {
  const Column c = Column::of(in);
  Column out(c.size());
  kernel(c.view(), period, out.out());
  return out.values.back();
}

TEST(FpContraction, EmaStepRoundsEachProduct) {
  const double k = 2.0 / 3.0;
  const double seed = ((0.0 + 7.49) + 4.58) / 2.0;
  const double golden = 0x1.034e81b4e81b6p+2;
  EXPECT_NE(std::fma(k, 3.06, (1.0 - k) * seed), golden);
  EXPECT_NE(std::fma(1.0 - k, seed, k * 3.06), golden);
  EXPECT_TRUE(same_bits(last(ema_series, {7.49, 4.58, 3.06}, 2), golden));
}

TEST(FpContraction, RmaStepRoundsTheProduct) {
  const double seed = ((((0.0 + 9.11) + 4.71) + 0.75) + 5.70) / 4.0;
  const double golden = 0x1.58d70a3d70a3ep+2;
  EXPECT_NE(std::fma(seed, 3.0, 6.35) / 4.0, golden);
  EXPECT_TRUE(same_bits(last(rma_series, {9.11, 4.71, 0.75, 5.70, 6.35}, 4), golden));
}

TEST(FpContraction, WmaRoundsEachWeightedTerm) {
  const std::vector<double> in = {0.85, 0.01, 1.35, 2.31, 9.11};
  double fused = 0.0;
  for (std::size_t k = 0; k < 5; ++k) fused = std::fma(in[4 - k], static_cast<double>(5 - k), fused);
  const double golden = 0x1.fd867c3ece2a6p+1;
  EXPECT_NE(fused / 15.0, golden);
  EXPECT_TRUE(same_bits(last(wma_series, in, 5), golden));
}

TEST(FpContraction, StdevRoundsEachSquare) {
  const std::vector<double> in = {1.75, 0.42, 9.27};
  const double mean = ((0.0 + 1.75) + 0.42 + 9.27) / 3.0;
  double fused = 0.0;
  for (const double w : in) fused = std::fma(w - mean, w - mean, fused);
  const double golden = 0x1.f2bf4ae05653ap+1;
  EXPECT_NE(std::sqrt(fused / 3.0), golden);
  EXPECT_TRUE(same_bits(last(stdev_series, in, 3), golden));
}

}  // namespace
}  // namespace vexlo::oxle::kernel_test

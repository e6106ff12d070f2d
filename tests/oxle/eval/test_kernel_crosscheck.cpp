// Cross-check of the series kernels against the npm package technicalindicators on
// clean finite candles. kernel_reference.json holds its outputs over the committed
// indicator_candles.csv, rounded to 12 significant digits; both are written by the
// scripts in tests/oxle/crosscheck, so the test needs neither node nor network.
// The package takes different routes (running sums for the SMA, prev + (x − prev)·k
// for the EMA, scaled weights for the WMA), so agreement is to rounding, not bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel_test_support.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/deviation.h"
#include "oxle/eval/kernels/oscillators.h"

namespace vexlo::oxle::kernel_test {
namespace {

class KernelCrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream candles(std::string(VEXLO_TEST_DATA_DIR) + "/indicator_candles.csv");
    ASSERT_TRUE(candles.good()) << "indicator_candles.csv missing";
    std::vector<double> close;
    std::string line;
    std::getline(candles, line);  // header: index,open,high,low,close,volume
    while (std::getline(candles, line)) {
      std::stringstream row(line);
      std::string cell;
      for (int k = 0; k < 5 && std::getline(row, cell, ','); ++k) {
      }
      close.push_back(std::strtod(cell.c_str(), nullptr));
    }
    close_ = new Column(Column::of(close));
    std::ifstream in(std::string(VEXLO_TEST_DATA_DIR) + "/kernel_reference.json");
    ASSERT_TRUE(in.good()) << "kernel_reference.json missing";
    std::stringstream text;
    text << in.rdbuf();
    reference_ = new Json(parse_json(text.str()));
  }
  static void TearDownTestSuite() {
    delete close_;
    delete reference_;
  }

  static Entries reference(const char* name) {
    Entries out;
    for (const Json& v : reference_->at("series").at(name)) {
      out.push_back(v.is_null() ? Entry{} : Entry{v.get<double>()});
    }
    return out;
  }

  // Both have a value on the same bars; values within `tolerance`, relative above 1
  // and absolute below.
  static void compare(const Column& ours, const char* name, double tolerance) {
    const Entries theirs = reference(name);
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      ASSERT_EQ(ours.at(i).has_value(), theirs[i].has_value()) << name << " bar " << i;
      if (!theirs[i]) continue;
      EXPECT_NEAR(*ours.at(i), *theirs[i], tolerance * std::max(1.0, std::fabs(*theirs[i]))) << name << " bar " << i;
      ++compared;
    }
    EXPECT_GT(compared, theirs.size() * 3 / 4) << name;
  }

  static Column run(void (*kernel)(ColumnView, double, ColumnOut), double period) {
    Column out(close_->size());
    kernel(close_->view(), period, out.out());
    return out;
  }

  static inline Column* close_ = nullptr;
  static inline Json* reference_ = nullptr;
};

constexpr double TIGHT = 1e-9;

TEST_F(KernelCrossCheck, MovingAverages) {
  compare(run([](ColumnView v, double p, ColumnOut o) { sma_series(v, p, o); }, 14), "sma14", TIGHT);
  compare(run([](ColumnView v, double p, ColumnOut o) { sma_series(v, p, o); }, 200), "sma200", TIGHT);
  compare(run(ema_series, 14), "ema14", TIGHT);
  compare(run(ema_series, 200), "ema200", TIGHT);
  compare(run(wma_series, 20), "wma20", TIGHT);
}

TEST_F(KernelCrossCheck, Rsi) {
  // The package rounds its RSI to two decimals.
  const Column ours = run(rsi_series, 14);
  const Entries theirs = reference("rsi14");
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    ASSERT_EQ(ours.at(i).has_value(), theirs[i].has_value()) << "bar " << i;
    if (theirs[i]) {
      EXPECT_NEAR(*ours.at(i), *theirs[i], 0.005 + 1e-9) << "bar " << i;
    }
  }
}

TEST_F(KernelCrossCheck, BollingerBands) {
  Column upper(close_->size()), basis(close_->size()), lower(close_->size());
  bbands_series(close_->view(), 20, 2, {upper.out(), basis.out(), lower.out()});
  compare(upper, "bbands20_upper", TIGHT);
  compare(basis, "bbands20_basis", TIGHT);
  compare(lower, "bbands20_lower", TIGHT);
}

TEST_F(KernelCrossCheck, Macd) {
  Column line(close_->size()), signal(close_->size()), histogram(close_->size());
  macd_series(close_->view(), 12, 26, 9, {line.out(), signal.out(), histogram.out()});
  compare(line, "macd_line", TIGHT);
  compare(signal, "macd_signal", TIGHT);
  compare(histogram, "macd_histogram", TIGHT);
}

}  // namespace
}  // namespace vexlo::oxle::kernel_test

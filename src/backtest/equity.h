#pragma once
// The equity curve every backtest publishes under "equity", and the statistics
// read from it: the longest drawdown in points and the per-bar Sharpe and
// Sortino ratios of the simple returns (not annualised, no risk-free rate).
// All statistics compute in binary doubles over the points' display values,
// summing in list order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "backtest/numeric.h"

namespace vexlo::backtest {

// One point per bar (the bar's time) plus one after a closing at the end.
template <RunNumber N>
struct EquityPoint {
  std::int64_t time = 0;
  N equity{};

  bool operator==(const EquityPoint&) const = default;
};

// The greatest number of consecutive points strictly below the highest equity
// before them. NaN is compared as read: it never reaches the peak.
template <RunNumber N>
std::int64_t _longest_drawdown_bars(std::span<const EquityPoint<N>> equity_curve);

// Sample standard deviation (divisor n - 1); 0.0 below two values or when the
// variance is not above 0.
double _sample_stdev(std::span<const double> values);

struct RiskRatios {
  std::optional<double> sharpe;
  std::optional<double> sortino;
};

// Returns equity / previous - 1 between finite points, measured only from a
// previous equity above 0. Sharpe: mean / sample deviation; Sortino: mean /
// sqrt(mean of squared losses over all returns); nothing when the divisor is
// not above 0 or there are no returns.
template <RunNumber N>
RiskRatios _per_bar_risk_ratios(std::span<const EquityPoint<N>> equity_curve);

// The statistics of a curve that need one walk in list order, fed the points'
// equities one by one: the longest drawdown, the sums of the ratios' first pass (returns and
// squared losses), and the points the capital-depletion annotation names. A bar
// loop feeds it as it samples, so a finished run reads its curve only once more,
// for the deviations from the mean. Each step is the one the whole-curve
// functions above take, in the same order, so the results are the same bits.
template <RunNumber N>
class EquityWalk {
 public:
  void add(const N& value) {
    const double equity = to_double(value);
    // _longest_drawdown_bars: NaN is compared as read.
    if (!has_peak_ || equity >= peak_) {
      peak_ = equity;
      has_peak_ = true;
      current_ = 0;
    } else {
      ++current_;
      if (current_ > longest_) longest_ = current_;
    }
    if (std::isfinite(equity)) {
      if (has_previous_ && previous_ > 0.0) {
        const double r = equity / previous_ - 1.0;
        ++returns_;
        sum_ += r;
        if (kept_end_ != nullptr) *kept_end_++ = r;
        // The loss is r below zero, else +0.0 (the sign of a zero is dropped
        // by the square), taken through a mask: as a min or a select the
        // compiler branches on the sign of r, a coin toss on most curves.
        const std::uint64_t below = std::uint64_t{0} - static_cast<std::uint64_t>(r < 0.0);
        const double loss = std::bit_cast<double>(std::bit_cast<std::uint64_t>(r) & below);
        downside_squares_ += loss * loss;
      }
      previous_ = equity;
      has_previous_ = true;
      if (lowest_ == NONE || value < lowest_equity_) {
        lowest_ = points_;
        lowest_equity_ = value;
      }
      if (depleted_ == NONE && value <= 0) depleted_ = points_;
    }
    ++points_;
  }

  // Keeps each return at `out` onwards, room for one per point to be fed, so
  // that risk_ratios reads them back instead of dividing a second time.
  void keep_returns(double* out) noexcept { kept_begin_ = kept_end_ = out; }

  std::int64_t longest_drawdown_bars() const noexcept { return longest_; }
  // _per_bar_risk_ratios of the curve that was fed, passed again for the
  // second pass unless its returns were kept; it must be the same points.
  RiskRatios risk_ratios(std::span<const EquityPoint<N>> equity_curve) const;
  // Positions among the fed points of the first finite point at or below zero
  // and of the lowest finite point (the first of equals); NONE when there is none.
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t first_depleted() const noexcept { return depleted_; }
  std::size_t lowest() const noexcept { return lowest_; }

 private:
  double peak_ = 0.0;
  bool has_peak_ = false;
  std::int64_t current_ = 0;
  std::int64_t longest_ = 0;
  double previous_ = 0.0;
  bool has_previous_ = false;
  std::size_t returns_ = 0;
  double sum_ = 0.0;
  double downside_squares_ = 0.0;
  std::size_t points_ = 0;
  std::size_t lowest_ = NONE;
  N lowest_equity_{};
  std::size_t depleted_ = NONE;
  double* kept_begin_ = nullptr;
  double* kept_end_ = nullptr;
};

}  // namespace vexlo::backtest

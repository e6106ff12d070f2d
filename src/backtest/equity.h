#pragma once
// The equity curve every backtest publishes under "equity", and the statistics
// read from it: the longest drawdown in points and the per-bar Sharpe and
// Sortino ratios of the simple returns (not annualised, no risk-free rate).
// All statistics compute in binary doubles over the points' display values,
// summing in list order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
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
// equities in order: the longest drawdown, the sums of the ratios' first pass
// (returns and squared losses), and the points the capital-depletion annotation
// names. A bar loop feeds it as it samples, so a finished run reads its curve
// only once more, for the deviations from the mean. Each step is the one the whole-curve
// functions above take, in the same order, so the results are the same bits.
template <RunNumber N>
class EquityWalk {
 public:
  void add(const N& value) {
    add_each(1, [&value](std::size_t) -> const N& { return value; });
  }
  // The same for each point in order.
  void add_points(std::span<const EquityPoint<N>> points) {
    if constexpr (std::same_as<N, double>) {
      while (!points.empty() && !(has_peak_ && has_previous_ && previous_ > 0.0 && lowest_ != NONE)) {
        add(points.front().equity);
        points = points.subspan(1);
      }
      if (add_positive(points)) return;
    }
    add_each(points.size(), [points](std::size_t k) -> const N& { return points[k].equity; });
  }

  std::int64_t longest_drawdown_bars() const noexcept { return longest_; }
  // _per_bar_risk_ratios of the curve that was fed; it must be the same points.
  RiskRatios risk_ratios(std::span<const EquityPoint<N>> equity_curve) const;
  // Positions among the fed points of the first finite point at or below zero
  // and of the lowest finite point (the first of equals); NONE when there is none.
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t first_depleted() const noexcept { return depleted_; }
  std::size_t lowest() const noexcept { return lowest_; }

 private:
  // The square of the loss: r below zero, else +0.0 (the sign of a zero is
  // dropped by the square), taken through a mask: as a min or a select the
  // compiler branches on the sign of r, a coin toss on most curves.
  static double squared_loss(double r) noexcept {
    const std::uint64_t below = std::uint64_t{0} - static_cast<std::uint64_t>(r < 0.0);
    const double loss = std::bit_cast<double>(std::bit_cast<std::uint64_t>(r) & below);
    return loss * loss;
  }

  // The walk over `count` values, value_at(k) the k-th, on locals: members
  // updated through `this` would be stored and read back at every value, which
  // puts the sums' chains through memory.
  template <class ValueAt>
  void add_each(std::size_t count, ValueAt value_at) {
    double peak = peak_;
    bool has_peak = has_peak_;
    std::int64_t current = current_;
    std::int64_t longest = longest_;
    double previous = previous_;
    bool has_previous = has_previous_;
    std::size_t returns = returns_;
    double sum = sum_;
    double downside_squares = downside_squares_;
    std::size_t points = points_;
    std::size_t lowest = lowest_;
    std::size_t depleted = depleted_;
    for (std::size_t k = 0; k < count; ++k) {
      const N& value = value_at(k);
      const double equity = to_double(value);
      // _longest_drawdown_bars: NaN is compared as read.
      if (!has_peak || equity >= peak) {
        peak = equity;
        has_peak = true;
        current = 0;
      } else {
        ++current;
        if (current > longest) longest = current;
      }
      if (std::isfinite(equity)) {
        if (has_previous && previous > 0.0) {
          const double r = equity / previous - 1.0;
          ++returns;
          sum += r;
          downside_squares += squared_loss(r);
        }
        previous = equity;
        has_previous = true;
        if (lowest == NONE || value < lowest_equity_) {
          lowest = points;
          lowest_equity_ = value;
        }
        if (depleted == NONE && value <= 0) depleted = points;
      }
      ++points;
    }
    peak_ = peak;
    has_peak_ = has_peak;
    current_ = current;
    longest_ = longest;
    previous_ = previous;
    has_previous_ = has_previous;
    returns_ = returns;
    sum_ = sum;
    downside_squares_ = downside_squares;
    points_ = points;
    lowest_ = lowest;
    depleted_ = depleted;
  }

  // add_each over finite points above zero, once a peak, a previous point above
  // zero and a lowest point are set: each point then forms a return, is never
  // depleted and needs none of those tests. The same steps in the same order.
  // False, with nothing changed, when some point is not finite and above zero.
  // A member template, so that an explicit instantiation of the Exact walk
  // leaves it out.
  template <class M = N>
    requires std::same_as<M, double>
  bool add_positive(std::span<const EquityPoint<M>> values) noexcept {
    constexpr double INF = std::numeric_limits<double>::infinity();
    bool plain = true;
    double peak = peak_;
    std::int64_t current = current_;
    std::int64_t longest = longest_;
    double previous = previous_;
    double sum = sum_;
    double downside_squares = downside_squares_;
    std::size_t lowest = lowest_;
    double lowest_equity = lowest_equity_;
    const std::size_t first = points_;
    double returns[POSITIVE_STRETCH];
    for (std::size_t from = 0; from < values.size(); from += POSITIVE_STRETCH) {
      const EquityPoint<M>* const p = values.data() + from;
      const std::size_t count = std::min(POSITIVE_STRETCH, values.size() - from);
      // The returns first, off the chains below, where they vectorise: each
      // point's previous is the point before it.
      returns[0] = p[0].equity / previous - 1.0;
      plain &= (p[0].equity > 0.0) & (p[0].equity < INF);
      for (std::size_t k = 1; k < count; ++k) {
        const double equity = p[k].equity;
        plain &= (equity > 0.0) & (equity < INF);
        returns[k] = equity / p[k - 1].equity - 1.0;
      }
      for (std::size_t k = 0; k < count; ++k) {
        const double equity = p[k].equity;
        if (equity >= peak) {
          peak = equity;
          current = 0;
        } else {
          ++current;
          if (current > longest) longest = current;
        }
        const double r = returns[k];
        sum += r;
        downside_squares += squared_loss(r);
        if (equity < lowest_equity) {
          lowest = first + from + k;
          lowest_equity = equity;
        }
      }
      previous = p[count - 1].equity;
    }
    if (!plain) return false;
    peak_ = peak;
    current_ = current;
    longest_ = longest;
    previous_ = previous;
    returns_ += values.size();
    sum_ = sum;
    downside_squares_ = downside_squares;
    points_ = first + values.size();
    lowest_ = lowest;
    lowest_equity_ = lowest_equity;
    return true;
  }

  // Points per stretch of add_positive's returns.
  static constexpr std::size_t POSITIVE_STRETCH = 256;

  double peak_ = 0.0;
  bool has_peak_ = false;
  std::int64_t current_ = 0;
  std::int64_t longest_ = 0;
  double previous_ = 0.0;
  bool has_previous_ = false;
  double sum_ = 0.0;
  std::size_t returns_ = 0;
  std::size_t points_ = 0;
  std::size_t lowest_ = NONE;
  N lowest_equity_{};
  std::size_t depleted_ = NONE;
  // Apart from sum_: side by side, the two sums are kept as one vector register
  // in the walk, and every return then waits on shuffles between them.
  double downside_squares_ = 0.0;
};

}  // namespace vexlo::backtest

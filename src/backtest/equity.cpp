#include "backtest/equity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlo::backtest {

template <RunNumber N>
std::int64_t _longest_drawdown_bars(std::span<const EquityPoint<N>> equity_curve) {
  EquityWalk<N> walk;
  walk.add_points(equity_curve);
  return walk.longest_drawdown_bars();
}

double _sample_stdev(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double v : values) {
    const double d = v - mean;
    squares += d * d;
  }
  const double variance = squares / static_cast<double>(n - 1);
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

namespace {

// Points per stretch of the deviations' steady path.
constexpr std::size_t DEVIATION_STRETCH = 256;

// The deviations' pass over `points` from the state (squares, previous,
// has_previous), each step as the general one takes it.
template <RunNumber N>
void add_deviations(std::span<const EquityPoint<N>> points, double mean, double& squares, double& previous,
                    bool& has_previous) {
  for (const EquityPoint<N>& point : points) {
    const double equity = to_double(point.equity);
    if (!std::isfinite(equity)) continue;
    if (has_previous && previous > 0.0) {
      const double d = (equity / previous - 1.0) - mean;
      squares += d * d;
    }
    previous = equity;
    has_previous = true;
  }
}

// The same over a stretch whose points are all finite and above zero, after a
// previous point above zero: every point forms a return. The deviations are
// formed first, free of the sum's chain (they vectorise), then summed in
// order. False, with nothing changed, when some point is not finite and above zero.
bool add_positive_deviations(std::span<const EquityPoint<double>> points, double mean, double& squares,
                             double& previous) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  double d[DEVIATION_STRETCH];
  const std::size_t n = points.size();
  bool plain = true;
  d[0] = (points[0].equity / previous - 1.0) - mean;
  plain &= (points[0].equity > 0.0) & (points[0].equity < INF);
  for (std::size_t k = 1; k < n; ++k) {
    const double equity = points[k].equity;
    plain &= (equity > 0.0) & (equity < INF);
    d[k] = (equity / points[k - 1].equity - 1.0) - mean;
  }
  if (!plain) return false;
  double sum = squares;
  for (std::size_t k = 0; k < n; ++k) sum += d[k] * d[k];
  squares = sum;
  previous = points[n - 1].equity;
  return true;
}

}  // namespace

template <RunNumber N>
RiskRatios EquityWalk<N>::risk_ratios(std::span<const EquityPoint<N>> equity_curve) const {
  RiskRatios out;
  if (returns_ == 0) return out;
  const auto count = static_cast<double>(returns_);
  const double mean = sum_ / count;
  // _sample_stdev over the returns, their sum and mean being the ones above;
  // the returns are formed again, the same divisions of the same points.
  double volatility = 0.0;
  if (returns_ >= 2) {
    double squares = 0.0;
    double previous = 0.0;
    bool has_previous = false;
    while (!equity_curve.empty()) {
      const std::span<const EquityPoint<N>> stretch =
          equity_curve.first(std::min(equity_curve.size(), DEVIATION_STRETCH));
      equity_curve = equity_curve.subspan(stretch.size());
      if constexpr (std::same_as<N, double>) {
        if (has_previous && previous > 0.0 && add_positive_deviations(stretch, mean, squares, previous)) continue;
      }
      add_deviations(stretch, mean, squares, previous, has_previous);
    }
    const double variance = squares / static_cast<double>(returns_ - 1);
    volatility = variance > 0.0 ? std::sqrt(variance) : 0.0;
  }
  if (volatility > 0.0) out.sharpe = mean / volatility;
  const double downside = std::sqrt(downside_squares_ / count);
  if (downside > 0.0) out.sortino = mean / downside;
  return out;
}

// The first pass is the walk, the second the deviations; no list of returns.
template <RunNumber N>
RiskRatios _per_bar_risk_ratios(std::span<const EquityPoint<N>> equity_curve) {
  EquityWalk<N> walk;
  walk.add_points(equity_curve);
  return walk.risk_ratios(equity_curve);
}

template class EquityWalk<double>;
template class EquityWalk<Exact>;
template std::int64_t _longest_drawdown_bars<double>(std::span<const EquityPoint<double>>);
template std::int64_t _longest_drawdown_bars<Exact>(std::span<const EquityPoint<Exact>>);
template RiskRatios _per_bar_risk_ratios<double>(std::span<const EquityPoint<double>>);
template RiskRatios _per_bar_risk_ratios<Exact>(std::span<const EquityPoint<Exact>>);

}  // namespace vexlo::backtest

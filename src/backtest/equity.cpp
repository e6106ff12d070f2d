#include "backtest/equity.h"

#include <algorithm>
#include <cmath>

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
    for (const EquityPoint<N>& point : equity_curve) {
      const double equity = to_double(point.equity);
      if (!std::isfinite(equity)) continue;
      if (has_previous && previous > 0.0) {
        const double d = (equity / previous - 1.0) - mean;
        squares += d * d;
      }
      previous = equity;
      has_previous = true;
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

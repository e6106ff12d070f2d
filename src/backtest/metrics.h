#pragma once
// The metrics record: the 24-key summary of a finished run under "metrics" of
// every backtest result. It holds plain doubles, integers and three nullable
// ratios only, never an Exact; no value is rounded. The saved-run profile
// digests it, so the same inputs must give the same record, value for value.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "backtest/equity.h"
#include "backtest/numeric.h"
#include "backtest/trades.h"
#include "common/json.h"

namespace vexlo::backtest {

struct Metrics {
  double initial_capital = 0.0;
  double final_equity = 0.0;
  double total_pnl = 0.0;
  double total_pnl_pct = 0.0;
  double max_drawdown = 0.0;
  double max_drawdown_pct = 0.0;
  std::int64_t total_trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  double win_rate = 0.0;
  std::optional<double> profit_factor;  // null when infinite (only winning trades)
  double total_fees = 0.0;
  double total_funding = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;      // zero or negative
  double avg_win_pct = 0.0;
  double avg_loss_pct = 0.0;  // zero or positive
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  double expectancy = 0.0;
  std::int64_t exposure_bars = 0;
  double exposure_pct = 0.0;
  double avg_hold_bars = 0.0;
  std::int64_t drawdown_duration_bars = 0;

  bool operator==(const Metrics&) const = default;
};

// The amounts of a run in its number type; the counts as integers.
template <RunNumber N>
struct MetricsInput {
  N initial_capital{};
  N final_equity{};
  N max_drawdown{};
  N peak_equity{};  // read only when max_drawdown_pct is absent
  N total_fees{};
  N total_funding{};
  std::int64_t exposure_bars = 0;
  std::int64_t total_bars = 0;
  std::optional<N> max_drawdown_pct;
};

// The sums the metrics read from the trade list, each added in list order: a
// run that makes its trades one by one keeps them as it goes rather than
// reading every record again at the end.
struct TradeTally {
  std::int64_t trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  std::int64_t hold_bars_total = 0;
  double profit_sum = 0.0;
  double win_pct_sum = 0.0;
  double loss_sum = 0.0;
  double loss_pct_sum = 0.0;

  template <RunNumber L>
  void add(const TradeRecord<L>& trade) noexcept {
    const double pnl = trade.pnl;
    const double pnl_pct = trade.pnl_pct;
    ++trades;
    hold_bars_total += trade.bars_held;
    if (pnl > 0.0) {
      ++wins;
      profit_sum += pnl;
      win_pct_sum += pnl_pct;
    } else if (pnl < 0.0) {
      ++losses;
      loss_sum += std::abs(pnl);
      loss_pct_sum += std::abs(pnl_pct);
    }
  }
};

// Under Exact the total P&L, its percentage, the expectancy and the drawdown
// fallback compute on the exact values and round once, to the record's double.
template <RunNumber N, RunNumber L>
Metrics _build_metrics(const MetricsInput<N>& input, std::span<const TradeRecord<L>> trades,
                       std::span<const EquityPoint<N>> equity_curve);
// The same with the curve's walk already taken (every point fed in order).
template <RunNumber N, RunNumber L>
Metrics _build_metrics(const MetricsInput<N>& input, std::span<const TradeRecord<L>> trades,
                       std::span<const EquityPoint<N>> equity_curve, const EquityWalk<N>& walk);
// The same with the trades' tally kept (every record added in list order).
template <RunNumber N>
Metrics _build_metrics(const MetricsInput<N>& input, const TradeTally& trades,
                       std::span<const EquityPoint<N>> equity_curve, const EquityWalk<N>& walk);

// The 24 keys in order; the nullable ratios as null.
Json to_json(const Metrics& metrics);

}  // namespace vexlo::backtest

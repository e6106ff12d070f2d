#pragma once
// The reference strategy of the Oxle backtest benches (EMA(12)/EMA(26) cross,
// RSI(14) < 70 filter, 2 x ATR(14) stop, next-open fills, 0.06 % fee), its
// configuration, and strategy rules that pass the payload through, so each
// bench times the driver alone.
#include <memory>
#include <string_view>

#include "backtest/config.h"
#include "backtest/module.h"
#include "common/json.h"

namespace vexlo::bench {

inline constexpr const char* REFERENCE_STRATEGY = R"(script(name='Reference', kind=strategy, version=2)
bar:
fast = ema(close, 12)
slow = ema(close, 26)
strength = rsi(close, 14)
range = atr(14)
trade(when=fast > slow and strength < 70, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
)";

class PassThroughRules final : public backtest::StrategyRulesService {
 public:
  std::string_view canonical_oxle_type() const override { return "oxle_v1"; }
  void ensure_supported_oxle_language_version(const Json&) const override {}
  Json normalize_strategy_payload(const Json& strategy) const override { return strategy; }
};

inline void install_pass_through_rules() {
  backtest::install_backtest_services({nullptr, std::make_shared<PassThroughRules>(), nullptr});
}

// The reference configuration's fields: 10,000 of capital, all in, no levels.
inline Json reference_config_fields() {
  return Json{{"initial_capital", 10000.0},
              {"commission_pct", 0.06},
              {"slippage_pct", 0.0},
              {"max_leverage", nullptr},
              {"maintenance_margin_pct", nullptr},
              {"size_type", "percent_equity"},
              {"size_value", 100.0},
              {"tp_pct", nullptr},
              {"sl_pct", nullptr},
              {"long_tp_pct", nullptr},
              {"long_sl_pct", nullptr},
              {"short_tp_pct", nullptr},
              {"short_sl_pct", nullptr},
              {"stop_tp_policy", "sl_first"},
              {"tp_gap_policy", "limit"},
              {"pyramiding_enabled", false},
              {"pyramiding_max_entries", 1},
              {"reverse_enabled", false},
              {"hedging_enabled", false},
              {"fee_discount_pct", 0.0},
              {"execution_model", "next_open"}};
}

}  // namespace vexlo::bench

#pragma once
// The agent tests' EMA-cross strategy and the one-minute candles it trades
// on (a saw-tooth walk from 50, so crosses come every few dozen bars).
#include <algorithm>
#include <cstdint>

#include "common/json.h"

namespace vexlo::agent::testing {

inline constexpr std::int64_t CROSS_MINUTE = 60000;

inline constexpr const char* CROSS_STRATEGY = R"(script(name='Cross', kind=strategy, version=2, overlay=true)

bar:
fast = ema(close, 5)
slow = ema(close, 13)
guard ready = bar_index() >= 13
rule cross_long:
  require ready
  require cross_over(fast, slow)
trade(when=cross_long, enter=long, size=pct(10))
trade(when=ready and cross_under(fast, slow), exit=long)
)";

inline Json cross_candles(int count) {
  Json rows = Json::array();
  double close = 50.0;
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close = open * (1.0 + ((i * 37) % 11 - 5) * 0.002);
    rows.push_back({{"time", std::int64_t{1699999980000} + i * CROSS_MINUTE},
                    {"open", open},
                    {"high", std::max(open, close) * 1.001},
                    {"low", std::min(open, close) * 0.999},
                    {"close", close},
                    {"volume", 5.0}});
  }
  return rows;
}

}  // namespace vexlo::agent::testing

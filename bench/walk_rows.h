#pragma once
// The random walk as the candle maps a study request carries: one bar every
// `step_ms` from a fixed first time.
#include <cstddef>
#include <cstdint>

#include "common/json.h"
#include "random_walk.h"

namespace vexlo::bench {

inline Json random_walk_rows(std::int64_t bars, std::int64_t step_ms) {
  constexpr std::int64_t FIRST_MS = 1700000000000;
  const RandomWalk walk = random_walk(bars);
  Json rows = Json::array();
  for (std::int64_t i = 0; i < bars; ++i) {
    const auto k = static_cast<std::size_t>(i);
    rows.push_back(Json{{"time", FIRST_MS + i * step_ms}, {"open", walk.open[k]}, {"high", walk.high[k]},
                        {"low", walk.low[k]}, {"close", walk.close[k]}, {"volume", walk.volume[k]}});
  }
  return rows;
}

}  // namespace vexlo::bench

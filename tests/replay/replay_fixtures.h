#pragma once
// Scripts and candles shared by the replay tests.
#include <cstdint>
#include <string>

#include "common/json.h"
#include "oxle/placeholder_services.h"

namespace replay_test {

using vexlo::Json;

inline constexpr std::int64_t TF = 60000;

// A version-2 indicator whose chart output needs two bars (a one-bar change).
inline const std::string SCRIPT =
    "script(name='v', kind=indicator, version=2)\n"
    "param k = float(1.0)\n"
    "bar:\n"
    "shown = sma(close, 2) * k\n"
    "draw(type=line, series=shown)\n";

// The same drawn series next to a context stream.
inline const std::string STREAM_SCRIPT =
    "script(name='c', kind=indicator, version=2)\n"
    "stream btc = ohlcv()\n"
    "bar:\n"
    "shown = close\n"
    "other = btc.close\n"
    "draw(type=line, series=shown)\n"
    "draw(type=line, series=other)\n";

inline Json bar(std::int64_t index, double close, bool final = true) {
  Json c = Json::object();
  c["time"] = index * TF;
  c["open"] = 100.0;
  c["high"] = close > 100.0 ? close + 1.0 : 101.0;
  c["low"] = close < 100.0 ? close - 1.0 : 99.0;
  c["close"] = close;
  c["volume"] = 10.0;
  c["final"] = final;
  return c;
}

inline void services() { vexlo::oxle::install_placeholder_services(); }

}  // namespace replay_test

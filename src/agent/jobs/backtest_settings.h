#pragma once
// One effective configuration for every agent backtest, so that the job
// record, the chart document, the conversion run receipt and the engine run
// describe the same settings; and the comparison key that decides whether two
// agent backtests ran on identical data and settings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtest/config.h"
#include "common/json.h"

namespace vexlo::agent {

// DEFAULTS: setting name to default (null: none), in table order. The
// backtest argument model accepts each as an optional argument.
const std::vector<std::pair<std::string, Json>>& backtest_defaults();
// A default setting that the pipeline keeps even when it equals its default.
bool kept_at_default(std::string_view setting);

// initialCapital, commissionPct and slippagePct from the body, then every
// default setting in table order with the body's non-null value or the
// default; commissionCashPerOrder only when the body gives one.
Json settings(const Json& body);
// The engine configuration of `settings(body)`: each camelCase key in snake
// case; the configuration's own validation errors pass through.
backtest::BacktestConfig engine_config(const Json& body);
// The 64-digit key over the candles, interval, base settings, inputs, the
// non-default settings and, when given, the stream context references. The
// script and its revision do not enter it.
std::string comparison_key(const Json& payload);

}  // namespace vexlo::agent

#pragma once
// Strategies, configurations, prints and a counting backtest for the broker
// replay tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../backtest/fixtures.h"
#include "backtest/config.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "oxle/core/errors.h"
#include "replay/broker_replay.h"
#include "replay_fixtures.h"
#include "worker/engine/oxle_engine.h"

namespace replay_test {

using vexlo::backtest::BacktestConfig;
namespace od = vexlo::backtest::oxle_driver;

// Enters long on a rising bar, exits on a falling one.
inline const std::string STRATEGY =
    "script(name='b', kind=strategy, version=2)\n"
    "bar:\n"
    "trade(when=close > open, enter=long)\n"
    "trade(when=close < open, exit=long)\n";

// The same with a declared input.
inline const std::string INPUT_STRATEGY =
    "script(name='p', kind=strategy, version=2)\n"
    "param level = float(100.0)\n"
    "bar:\n"
    "trade(when=close > level, enter=long)\n"
    "trade(when=close < level, exit=long)\n";

inline Json strategy(const std::string& code = STRATEGY) { return Json{{"type", "oxle_v1"}, {"code", code}}; }

inline Json config_fields(const Json& overrides = Json::object()) {
  Json fields = vexlo::backtest::testing::base_fields();
  for (const auto& [key, value] : overrides.items()) fields[key] = value;
  return fields;
}

inline BacktestConfig config(const Json& overrides = Json::object()) {
  return BacktestConfig::from_mapping(config_fields(overrides));
}

// The message of the OxleError `f` raises.
template <class F>
std::string refused(F&& f) {
  try {
    f();
  } catch (const vexlo::oxle::OxleError& e) {
    return e.message();
  }
  return "<no error>";
}

inline void broker_services() {
  services();
  vexlo::worker::oxle_driver_engines();
}

inline Json print(const std::string& id, std::int64_t time, std::int64_t observed_at, double price, bool final,
                  double volume = 1.0) {
  Json o = Json::object();
  o["id"] = id;
  o["time"] = time;
  o["observedAt"] = observed_at;
  o["price"] = price;
  o["volume"] = volume;
  o["final"] = final;
  return o;
}

inline Json seed(std::int64_t n, double close = 100.0) {
  Json out = Json::array();
  for (std::int64_t i = 0; i < n; ++i) out.push_back(bar(i, close));
  return out;
}

inline Json provenance(std::int64_t coverage_start) {
  Json p = Json::object();
  p["kind"] = "recorded-trades";
  p["exchange"] = "okx";
  p["symbol"] = "BTC-USDT";
  p["market"] = "spot";
  p["coverageStartMs"] = coverage_start;
  return p;
}

// A backtest that counts its runs and reports one "bar_close" audit per row;
// `shift` added to the equity of every record changes the whole trace, and
// `whole_equity` writes the same equity as an integer.
struct CountingBacktest {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<double> shift = std::make_shared<double>(0.0);
  std::shared_ptr<bool> whole_equity = std::make_shared<bool>(false);
  vexlo::replay::BrokerBacktest fn() const {
    return [runs = runs, shift = shift, whole = whole_equity](const Json& rows, const od::OxleBacktestArgs& args,
                                                              const od::OxleRunServices&) {
      ++*runs;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (args.audit) {
          const double equity = 1000.0 + *shift;
          args.audit(Json{{"sequence", static_cast<std::int64_t>(i)},
                          {"kind", "bar_close"},
                          {"barIndex", static_cast<std::int64_t>(i)},
                          {"equity", *whole ? Json(static_cast<std::int64_t>(equity)) : Json(equity)}});
        }
      }
      if (args.audit) args.audit(Json{{"sequence", static_cast<std::int64_t>(rows.size())}, {"kind", "checkpoint"}});
      return od::OxleBacktestOutcome{Json{{"bars", rows.size()}}, Json::object()};
    };
  }
};

}  // namespace replay_test

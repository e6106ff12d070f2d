#pragma once
// Shared pieces of the alert tests: a script with a few alert conditions, a
// definition over it, canonical UUIDs, candles and a store in a temporary folder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../../refusal.h"
#include "../../temp_folder.h"
#include "common/json.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/store.h"

namespace vexlo::research::alert_testing {

// `up` needs no history, `slow` a 200-candle average, `held` position state;
// `flat` is no alert declaration.
inline const std::string SCRIPT =
    "script(name='Alert Test', version=2, overlay=true)\n"
    "param level = float(100, min=0)\n"
    "param unused = int(3)\n"
    "bar:\n"
    "avg = sma(close, 200)\n"
    "flat = close == open\n"
    "alert up = close > level\n"
    "alert slow = close > avg\n";

inline Json strategy(const std::string& code = SCRIPT) {
  return Json{{"code", code}, {"inputs", Json::object()}, {"libraries", Json::object()},
              {"streamContextRefs", Json::object()}};
}

inline Json spec(Json changes = Json::object()) {
  Json out{{"name", "Breakout"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
           {"strategy", strategy()}, {"condition", "up"}};
  for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = *it;
  return out;
}

inline std::string price_script() {
  std::FILE* f = std::fopen(price_script_path().c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

inline Json price_spec(Json changes = Json::object()) {
  Json s = spec(Json{{"schemaVersion", 2}, {"timing", "live"}, {"condition", "above"},
                     {"strategy", Json{{"code", price_script()}, {"inputs", Json{{"level", 50000}}}}}});
  for (auto it = changes.begin(); it != changes.end(); ++it) s[it.key()] = *it;
  return s;
}

// The n-th canonical UUID of a test.
inline std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

inline constexpr std::int64_t HOUR = 3600000;

inline Json candle(std::int64_t time, double close, double open = 100.0) {
  const double high = std::max(open, close) + 1.0;
  const double low = std::min(open, close) - 1.0;
  return Json{{"time", time},  {"open", open},   {"high", high}, {"low", low},
              {"close", close}, {"volume", 10.0}, {"final", true}};
}

// A closed-bar sample of candle(open, close) over one hour.
inline Json sample_at(std::int64_t open, const Json& value, double close = 150.0) {
  return Json{{"candleOpenTimeMs", open},         {"candleCloseTimeMs", open + HOUR},
              {"observedAtMs", open + HOUR},      {"candleSha256", candle_identity(candle(open, close))},
              {"value", value},                   {"final", true},
              {"complete", true}};
}

inline const Json OWNER = "owner-a";
inline const Json OTHER = "owner-b";

using ::vexlo::testing::TempFolder;

// A store on a fresh folder with a clock the test moves.
struct StoreFixture {
  TempFolder folder;
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(1700000000000);
  std::unique_ptr<AlertStore> store = open();

  std::unique_ptr<AlertStore> open() {
    auto at = clock;
    return std::make_unique<AlertStore>(folder.path() / "oxle-alerts", [at] { return *at; });
  }

  // An enabled alert n of OWNER; `native` asks for macOS delivery.
  void make(int n, bool native = true, const Json& changes = Json::object()) {
    Json raw = spec(changes);
    raw["delivery"] = Json{{"native", native}, {"sound", false}};
    store->create(OWNER, uuid(n), uuid(100000 + n), raw, true);
  }

  // Claims alert n, seeds a baseline and commits one true candle after it:
  // returns the event id.
  std::string fire(int n) {
    const Json claim = store->claim_evaluator(OWNER, uuid(n));
    std::int64_t& open = next_open[n];
    store->commit_sample(OWNER, uuid(n), claim["revision"], claim["epoch"], sample_at(open, false), true, nullptr,
                         Json::array({candle(open, 150)}));
    const Json r = store->commit_sample(OWNER, uuid(n), claim["revision"], claim["epoch"],
                                        sample_at(open + HOUR, true), false, nullptr,
                                        Json::array({candle(open + HOUR, 150)}));
    open += 2 * HOUR;
    return r["eventId"].get<std::string>();
  }

  std::map<int, std::int64_t> next_open;
};


}  // namespace vexlo::research::alert_testing

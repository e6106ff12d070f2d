#pragma once
// A runner over a fresh temporary data root, with settings from a private
// environment and services a test may replace one by one.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "foundation/machine_profile.h"
#include "foundation/settings.h"
#include "market/candle_store.h"
#include "runner/runner.h"
#include "../temp_folder.h"

namespace vexlo::runner::testing {

inline constexpr std::int64_t HOUR_MS = 3'600'000;
// An hour's open: stored history is read on the bar grid.
inline constexpr std::int64_t FIRST_CANDLE_MS = 1'699'999'200'000;

// A folder removed with everything in it when the test ends.
using TempRoot = ::vexlo::testing::TempFolder;

struct RecordedError {
  std::string context;
  std::string message;
  Json extra;
};

// Settings of a data root; `env` adds or overrides variables.
inline foundation::RuntimeSettings settings_for(const std::filesystem::path& root,
                                                std::map<std::string, std::string> env = {}) {
  env.try_emplace("DATA_DIR", (root / "data").string());
  env.try_emplace("RESULTS_DIR", (root / "results").string());
  env.try_emplace("STATE_DIR", (root / "state").string());
  return foundation::settings_from(
      [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      foundation::detect_machine_profile());
}

// A runner on a temporary root: errors recorded into `errors`, the clock fixed
// at `now` unless a test sets it, the desktop marker read from `desktop`.
struct RunnerFixture {
  TempRoot root;
  std::vector<RecordedError> errors;
  std::int64_t now = FIRST_CANDLE_MS + 1000 * HOUR_MS;
  std::optional<std::string> desktop;
  std::map<std::string, std::string> env;
  // Where the default native preparation reaches the venues.
  PublicMarketAccess markets;

  RunnerServices services() {
    RunnerServices s = default_services(markets);
    s.record_error = [this](std::string_view context, std::string_view message, const Json& extra) {
      errors.push_back({std::string(context), std::string(message), extra});
    };
    s.now_ms = [this] { return now; };
    s.env = [this](const std::string& name) -> std::optional<std::string> {
      return name == DESKTOP_MARKER ? desktop : std::nullopt;
    };
    return s;
  }
  Runner make(RunnerServices s) { return Runner(settings_for(root.path(), env), std::move(s)); }
  Runner make() { return make(services()); }
};

// `count` hourly candles of a seeded walk from FIRST_CANDLE_MS.
inline Json hourly_candles(int count, std::uint64_t seed = 11) {
  Json candles = Json::array();
  double close = 100.0;
  std::uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
  };
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close = open * (1.0 + (next() - 0.5) * 0.04);
    candles.push_back({{"time", FIRST_CANDLE_MS + std::int64_t{i} * HOUR_MS},
                       {"open", open},
                       {"high", std::max(open, close) * (1.0 + next() * 0.01)},
                       {"low", std::min(open, close) * (1.0 - next() * 0.01)},
                       {"close", close},
                       {"volume", 10.0 + next() * 5.0}});
  }
  return candles;
}

// The candle store's records of candle rows, as a test saves them.
inline std::vector<market::Candle> store_candles(const Json& rows) {
  std::vector<market::Candle> candles;
  for (const Json& row : rows) {
    candles.push_back({.time = row["time"].get<std::int64_t>(), .open = row["open"].get<double>(),
                       .high = row["high"].get<double>(), .low = row["low"].get<double>(),
                       .close = row["close"].get<double>(), .volume = row["volume"].get<double>(),
                       .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  return candles;
}

}  // namespace vexlo::runner::testing

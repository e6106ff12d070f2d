/*
 * Merges a request body with default settings, builds the engine configuration from the merged
 * object, and hashes a payload so that two runs can be compared. Since the configuration is made
 * from the merge, a recorded setting and the one the engine receives come from the same value. The
 * hash reads the payload itself instead of the merge, and leaves out optional settings that sit at
 * their default.
 */
#include "agent/jobs/backtest_settings.h"

#include <cctype>

#include "agent/store/canonical.h"

namespace vexlo::agent {
namespace {

// Gives null for a missing key as well as for an explicit null, so callers need one is_null test
// before they fall back to a default.
Json body_value(const Json& body, const std::string& key) {
  const auto it = body.find(key);
  return it == body.end() ? Json() : *it;
}

// Puts an underscore before each capital and lowers it: tpPct becomes tp_pct. Capitals in a row
// are split one by one, so feeUSD would become fee_u_s_d.
std::string snake_case(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* BASE_SETTINGS[] = {"initialCapital", "commissionPct", "slippagePct"};

}  // namespace

const std::vector<std::pair<std::string, Json>>& backtest_defaults() {
  static const std::vector<std::pair<std::string, Json>> defaults = {
      {"commissionCashPerOrder", nullptr},
      {"tpPct", nullptr},
      {"slPct", nullptr},
      {"longTpPct", nullptr},
      {"longSlPct", nullptr},
      {"shortTpPct", nullptr},
      {"shortSlPct", nullptr},
      {"sizeType", "percent_equity"},
      {"sizeValue", 100.0},
      {"sizeBasis", "cash"},
      {"reverseEnabled", true},
      {"hedgingEnabled", false},
      {"pyramidingEnabled", false},
      {"pyramidingMaxEntries", 1},
      {"feeDiscountPct", 0.0},
      {"fundingRatePerBar", 0.0},
      {"maxLeverage", nullptr},
      {"maintenanceMarginPct", nullptr},
      {"stopTpPolicy", "sl_first"},
      {"tpGapPolicy", "limit"},
      {"executionModel", "next_open"},
  };
  return defaults;
}

bool kept_at_default(std::string_view setting) { return setting == "tpPct" || setting == "slPct"; }

Json settings(const Json& body) {
  static const Json BASE_DEFAULTS = {{"initialCapital", 10000.0}, {"commissionPct", 0.05}, {"slippagePct", 0.01}};
  Json out = Json::object();
  for (const char* key : BASE_SETTINGS) {
    Json value = body_value(body, key);
    out[key] = value.is_null() ? BASE_DEFAULTS[key] : std::move(value);
  }
  for (const auto& [name, fallback] : backtest_defaults()) {
    Json value = body_value(body, name);
    // Left out when the body gives none, instead of written as null, so the key is present exactly
    // when a cash fee was given.
    if (name == "commissionCashPerOrder") {
      if (!value.is_null()) out[name] = std::move(value);
      continue;
    }
    out[name] = value.is_null() ? fallback : std::move(value);
  }
  return out;
}

backtest::BacktestConfig engine_config(const Json& body) {
  const Json effective = settings(body);
  Json fields = Json::object();
  for (auto it = effective.begin(); it != effective.end(); ++it) fields[snake_case(it.key())] = it.value();
  return backtest::BacktestConfig::from_mapping(fields);
}

std::string comparison_key(const Json& payload) {
  Json key = Json::object();
  key["candles"] = body_value(payload, "candles");
  // Base settings enter as the payload gives them, with null for an absent one; no default is
  // filled in here.
  for (const char* base : BASE_SETTINGS) key[base] = body_value(payload, base);
  key["timeframeMs"] = body_value(payload, "timeframeMs");
  Json inputs = body_value(payload, "inputs");
  key["inputs"] = inputs.is_null() ? Json::object() : std::move(inputs);
  for (const auto& [name, fallback] : backtest_defaults()) {
    const Json value = body_value(payload, name);
    if (value.is_null()) continue;
    // A payload with sizeValue 100.0 and one without sizeValue get the same key, while sizeValue
    // 50.0 enters the object and changes the digest.
    if (kept_at_default(name) || value != fallback) key[name] = value;
  }
  const std::string base = digest(key);
  const Json refs = body_value(payload, "streamContextRefs");
  // References are hashed together with the base digest in a second step. Absent, null or empty
  // references return the base digest itself, so such payloads share one key.
  if (refs.is_object() && !refs.empty()) return digest(Json::array({base, refs}));
  return base;
}

}  // namespace vexlo::agent

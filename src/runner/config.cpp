// A run's camelCase configuration mapping into a BacktestConfig: defaults for
// missing keys, the loose conversions the request models allow, and every
// further check left to the record's own construction.
#include <cctype>
#include <string>

#include "backtest/config.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "foundation/json_values.h"
#include "runner/runner.h"

namespace vexlo::runner {
namespace {

// The pointer refers into `config` and is valid only while that lives unchanged. A configuration
// that is not an object acts like an empty one, so each lookup misses. A key present with null
// gives a pointer, not nullptr; the callers rely on this to tell null from missing.
const Json* find(const Json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// float(value): a number, a truth value or a text holding a number. A present
// null is refused; only a missing key takes the default.
double to_float(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // Text that does not parse falls through to the same refusal as null, lists and objects.
    if (const auto parsed = parse_python_float(value.get_ref<const std::string&>())) return *parsed;
  }
  throw InvalidInputError(std::string(key) + " must be a number, not " + foundation::repr_form(value));
}

double float_or(const Json& config, const char* key, double fallback) {
  const Json* value = find(config, key);
  return value ? to_float(*value, key) : fallback;
}

// int(value): a fraction truncated toward zero, a text holding a decimal integer.
std::int64_t to_int(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Whole numbers are taken before the fraction branch, since a trip through double would lose
  // digits above 2^53.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) {
    // A number without a 64-bit result falls through to the refusal below.
    if (const auto whole = checked_int64(value.get<double>())) return *whole;
  } else if (value.is_string()) {
    if (const auto parsed = parse_python_int(value.get_ref<const std::string&>())) return *parsed;
  }
  throw InvalidInputError(std::string(key) + " must be an integer, not " + foundation::repr_form(value));
}

// The value unchanged, null when missing.
Json raw(const Json& config, const char* key) {
  const Json* value = find(config, key);
  return value ? *value : Json();
}

// The fallback stands in for a missing key only. With reverseEnabled, whose fallback is true, a
// missing key gives true, while a present value that counts as empty gives false.
bool truth(const Json& config, const char* key, bool fallback) {
  const Json* value = find(config, key);
  return value ? !foundation::is_empty_value(*value) : fallback;
}

// The value when it is true in the boolean sense, else the default.
Json policy(const Json& config, const char* key, const char* fallback) {
  // Unlike `truth`, a present but empty value also takes the default here. Anything else passes on
  // unconverted, whatever its kind, for the record to judge.
  const Json* value = find(config, key);
  return value && !foundation::is_empty_value(*value) ? *value : Json(fallback);
}

// Blanks and letter case are ignored, so " Equity " gives "equity". Every other text, a
// misspelling included, silently becomes "cash" and is not refused.
std::string size_basis(const Json& config) {
  const Json* value = find(config, "sizeBasis");
  std::string text = value && !foundation::is_empty_value(*value) ? foundation::text_form(*value) : "cash";
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  // Text of blanks alone has no first character to start from, and substr at npos would throw; it
  // becomes empty and so ends as "cash".
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes outside ASCII can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "equity" ? "equity" : "cash";
}

// Written by `config_settings` and read back by `config_builder`; both must use the same key.
constexpr const char* EXECUTION_MODEL_DEFAULT = "executionModelDefault";

// Collects the values under the record's own field names and hands them to `from_mapping`. Fields
// filled by `raw` are not converted, and a missing key looks the same there as an explicit null.
backtest::BacktestConfig build_config(const Json& config, const std::string& execution_model_default) {
  // Evaluated in this order; the first refusal ends the call.
  Json fields = Json::object();
  fields["initial_capital"] = float_or(config, "initialCapital", 10000.0);
  fields["commission_pct"] = float_or(config, "commissionPct", 0.05);
  fields["commission_cash_per_order"] = raw(config, "commissionCashPerOrder");
  fields["slippage_pct"] = float_or(config, "slippagePct", 0.01);
  fields["max_leverage"] = raw(config, "maxLeverage");
  fields["maintenance_margin_pct"] = raw(config, "maintenanceMarginPct");
  fields["arithmetic_profile"] = raw(config, "arithmeticProfile");
  fields["quantity_policy"] = raw(config, "quantityPolicy");
  fields["instrument_identity"] = raw(config, "instrumentIdentity");
  const Json* size_type = find(config, "sizeType");
  fields["size_type"] = size_type ? *size_type : Json("percent_equity");
  const Json* size_value = find(config, "sizeValue");
  // A sizeValue of 3 stays the integer 3 for "fixed_base" but becomes 3.0 for any other size type,
  // including a missing one. Text such as "3" is likewise converted only in the other branch.
  if (size_type && *size_type == "fixed_base") {
    // Kept as the caller gave it: the record's fixed-base check sees an integer as an integer.
    fields["size_value"] = size_value ? *size_value : Json(100);
  } else {
    fields["size_value"] = size_value ? to_float(*size_value, "sizeValue") : 100.0;
  }
  for (const auto& [key, field] : {std::pair{"tpPct", "tp_pct"}, std::pair{"slPct", "sl_pct"},
                                   std::pair{"longTpPct", "long_tp_pct"}, std::pair{"longSlPct", "long_sl_pct"},
                                   std::pair{"shortTpPct", "short_tp_pct"}, std::pair{"shortSlPct", "short_sl_pct"}}) {
    fields[field] = raw(config, key);
  }
  fields["stop_tp_policy"] = policy(config, "stopTpPolicy", "sl_first");
  fields["tp_gap_policy"] = policy(config, "tpGapPolicy", "limit");
  fields["pyramiding_enabled"] = truth(config, "pyramidingEnabled", false);
  // A present null is refused by `to_int`; only a missing key means one entry.
  const Json* entries = find(config, "pyramidingMaxEntries");
  fields["pyramiding_max_entries"] = entries ? to_int(*entries, "pyramidingMaxEntries") : 1;
  fields["reverse_enabled"] = truth(config, "reverseEnabled", true);
  fields["hedging_enabled"] = truth(config, "hedgingEnabled", false);
  fields["fee_discount_pct"] = float_or(config, "feeDiscountPct", 0.0);
  // A missing model arrives as null, together with the default that the caller's settings name.
  fields["execution_model"] = backtest::normalize_execution_model(raw(config, "executionModel"),
                                                                  execution_model_default);
  // More lenient than `float_or`: a present value that counts as empty gives 0.0 and never reaches
  // `to_float`, which could refuse it.
  const Json* funding = find(config, "fundingRatePerBar");
  fields["funding_rate_per_bar"] =
      funding && !foundation::is_empty_value(*funding) ? to_float(*funding, "fundingRatePerBar") : 0.0;
  fields["size_basis"] = size_basis(config);
  return backtest::BacktestConfig::from_mapping(fields);
}

}  // namespace

backtest::BacktestConfig Runner::build_cfg(const Json& config) const {
  return build_config(config, settings_.execution_model_default);
}

// Holds the one setting `build_cfg` reads, so `config_builder` can build the same configurations
// from this record without the Runner.
Json Runner::config_settings() const {
  Json record = Json::object();
  record[EXECUTION_MODEL_DEFAULT] = settings_.execution_model_default;
  return record;
}

std::function<backtest::BacktestConfig(const Json& config)> config_builder(const Json& config_settings) {
  const Json* model = find(config_settings, EXECUTION_MODEL_DEFAULT);
  // Refused here, when the builder is made, so a bad settings record fails before any
  // configuration is built.
  if (!model || !model->is_string()) {
    throw InvalidInputError("The run settings must name the default execution model.");
  }
  // The closure owns a copy of the text, so it may outlive `config_settings`, into which `model`
  // points.
  return [execution_model_default = model->get<std::string>()](const Json& config) {
    return build_config(config, execution_model_default);
  };
}

}  // namespace vexlo::runner

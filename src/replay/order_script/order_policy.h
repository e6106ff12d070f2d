#pragma once
// The pure decision functions of an order script: whether a triggered rule's
// order is admitted and with which quantity, stop and take; the managed
// protection orders of a held leg; the risk day of an instant; the day's
// realised result and trade count replayed from the simulator's exact trace;
// and the script's global risk limits.
//
//   Decision d = admit(values, binding, equity, legs, policy);
//   d = gate(risk_values, d, equity, legs, replay_state, policy, price);
//
// Nothing here changes its inputs or keeps state. Amounts are exact rationals
// shared with the simulator; order fields leave as texts from `decimal_text`.
// Failures of an input are OxleErrors; a refused order is a Decision with a
// rejection code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/rational.h"

namespace vexlo::replay::order_script {

// The exact rational of a value: a JSON number through its shortest
// round-trip digits written positionally, or a plain decimal text; `name`
// appears in the messages.
Rational amount(const Json& value, std::string_view name = "amount");
// An exact rational accepted as it is, after the simulator's size check.
Rational amount(const Rational& value);
// The plain positional text of a finite double's shortest round-trip digits
// (0.1, 0.00001, 100); NaN and the infinities give texts `amount` refuses.
std::string positional_text(double value);

// The exact, unrounded decimal text of an amount ("0.125", "-2.5", "10", "0").
std::string decimal_text(const Json& value);
std::string decimal_text(const Rational& value);

// A tag or target value as trimmed text, or nothing for null, false, a value
// numerically zero and blank text.
std::optional<std::string> normalize_tag(const Json& value);

struct PolicyLeg {
  std::string id;
  std::string side;
  Rational quantity;
  std::optional<std::string> tag;
  Rational basis;
  std::optional<std::string> stoploss;  // the active managed stop, decimal text
};

struct InstrumentPolicy {
  Rational quantity_step;
  Rational minimum_quantity;
  Rational fee_rate;
  std::optional<Rational> max_leverage;
};

struct Decision {
  bool admitted = false;
  std::optional<std::string> rejection_reason;
  std::optional<std::string> quantity;
  std::optional<std::string> stoploss;
  std::optional<std::string> takeprofit;
  std::optional<std::string> tag;
  std::optional<std::string> target;
  std::vector<std::string> warnings;
  Rational requested_quantity;
  Rational admitted_notional;
  bool entry_halted = false;

  Json to_json() const;
};

struct ReplayState {
  std::string day_key;
  Rational daily_realized_net;
  std::int64_t daily_trade_count = 0;
  bool entry_halted = false;
};

// The legs an exit or protect rule addresses, in the given order: the rule's
// side, a positive quantity, the target tag and the binding's targetLegId.
std::vector<PolicyLeg> matching_legs(const Json& values, const Json& binding, const std::vector<PolicyLeg>& legs);

Rational _budget(const Json& kind, const Json& value, const Rational& equity);

Decision admit(const Json& values, const Json& binding, const Rational& equity, const std::vector<PolicyLeg>& legs,
               const InstrumentPolicy& policy);

// Zero, one or two simulator submits: the stop-loss, then the take-profit.
std::vector<Json> protection_orders(const PolicyLeg& leg, const Json& stoploss, const Json& takeprofit,
                                    std::int64_t time, const Json& prefix);

// YYYY-MM-DD of the instant in the named zone.
std::string day_key(const Json& time, const Json& zone = Json("UTC"));

// An exact audit value {"numerator", "denominator"} as a rational.
Rational _decode_exact(const Json& value);

ReplayState risk_replay(const std::vector<Json>& trace, const Json& time, const Json& zone = Json("UTC"));

Decision gate(const Json& risk_values, const Decision& admission, const Rational& equity,
              const std::vector<PolicyLeg>& legs, const ReplayState& state, const InstrumentPolicy& policy,
              const Json& reference_price);

}  // namespace vexlo::replay::order_script

/*
 * Decides whether a scripted order may trade and at what size, using exact rational arithmetic so
 * that limits and grid checks carry no rounding error. An admission step turns source values, a
 * binding and the held legs into a sized decision, and a gate step then applies account-wide risk
 * limits to that decision. The gate relies on daily totals obtained by replaying the audit trace
 * for the risk day. Malformed input throws, while a well-formed order that breaks a rule comes
 * back as a decision with a rejection code. Separate code builds the stop and take orders that
 * protect a leg.
 */
#include "replay/order_script/order_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "common/json_big_integers.h"
#include "common/numbers.h"
#include "common/request_times.h"
#include "common/text.h"
#include "oxle/core/errors.h"
#include "oxle/core/time_zone.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay::order_script {

namespace sim = order_sim;

namespace {

// Being noreturn lets value-returning functions such as _budget end on a refusal without a return
// statement. Use this for bad input or configuration, and reject for an order that merely fails a
// rule.
[[noreturn]] void order_policy_refuse(const std::string& message) { throw oxle::OxleError(message); }

// True only for a key that exists and is not null. Callers test this before using operator[] on a
// const record, because that operator has undefined behaviour for a missing key.
bool order_policy_present(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

// Treats a non-object record, a missing key and an explicit null alike, so callers can compare the
// result directly without a lookup failure.
Json field(const Json& record, std::string_view key) {
  if (!record.is_object()) return Json(nullptr);
  const auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

// Multiplying a price difference by this sign makes favourable moves positive on both sides.
// Anything other than "short" counts as long, so callers must check the side beforehand when that
// matters.
int order_policy_side_sign(std::string_view side) { return side == "short" ? -1 : 1; }

// std::clamp returns a reference that may point at one of the temporary bounds, so the result has
// to be returned by value as it is here.
Rational clamp_percent(const Rational& value) { return std::clamp(value, Rational(0), Rational(100)); }

// Rounds down to a whole number of steps: 7.3 with step 0.5 gives 14.6 steps, then 14, then 7.
Rational floor_to(const Rational& value, const Rational& step) { return Rational(floor_of(value / step)) * step; }

// A rational is kept in lowest terms, so the quotient is whole exactly when its denominator is 1.
// The step must be nonzero, which is why callers test step <= 0 first in the same condition.
bool on_grid(const Rational& value, const Rational& step) {
  return boost::multiprecision::denominator(Rational(value / step)) == 1;
}

// Changes only the verdict and its code. Fields already filled in, such as the stop, tags and
// warnings, stay on the decision.
void reject(Decision& d, std::string code) {
  d.admitted = false;
  d.rejection_reason = std::move(code);
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Proleptic Gregorian date of a day count since 1970-01-01.
std::string civil_text(std::int64_t days) {
  // Moves the origin to 0000-03-01, so that each computed year starts in March and the leap day
  // falls at its end. Day 0 becomes 719468, which is era 4, year-of-era 369 and day-of-year 306,
  // and comes out as 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative day counts are shifted first to land in the era
  // below.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so the civil year is one higher.
  if (m <= 2) ++y;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

// Rounds toward negative infinity, where the built-in division truncates: -1 over 1000 gives -1,
// not 0. Times before the epoch need this to fall in the right second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::int64_t> integer_value(const Json& value) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // a value above INT64_MAX would not survive the signed read below.
  if (value.is_number_unsigned()) {
    const std::uint64_t v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Accepts digit strings, native integers and oversized integers stored as digits, but no floats,
// since an audit amount must be exact. All forms are reduced to text so that one check covers
// them.
BigInt exact_integer(const Json& value) {
  const auto bad = []() { order_policy_refuse("Invalid exact risk audit amount."); };
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<std::int64_t>());
  } else if (const Json::binary_t* digits = big_integer_digits(value)) {
    text.assign(digits->begin(), digits->end());
  } else {
    bad();
  }
  // Skips one optional minus sign. Empty text and a lone "-" then both hit the i == size test and
  // are refused, and the length cap bounds the cost of the conversion.
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() > 4096) bad();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') bad();
  }
  return BigInt(text);
}

}  // namespace

// Writes a double's shortest digits without scientific notation. The exponent is the power of ten
// of the first digit: digits 15 with exponent -3 give 0.0015, 15 with exponent 3 gives 1500, and
// 125 with exponent 1 gives 12.5.
std::string positional_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Also catches negative zero, which therefore loses its sign.
  if (value == 0) return "0";
  const DecimalDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

// A float goes through its shortest decimal text, so 0.1 is read as "0.1" and not as the long
// binary fraction the double really holds.
Rational amount(const Json& value, std::string_view name) {
  if (value.is_number_float()) return sim::_number(Json(positional_text(value.get<double>())), name);
  return sim::_number(value, name);
}

Rational amount(const Rational& value) {
  sim::_exact(value);  // the ledger's size check
  return value;
}

std::string decimal_text(const Json& value) { return decimal_text(amount(value)); }

// Produces plain decimal text with no rounding. A reduced fraction has a finite decimal form only
// if its denominator contains no primes other than 2 and 5, so 3/8 becomes "0.375" and 1/3 is
// refused.
std::string decimal_text(const Rational& input) {
  const Rational value = amount(input);
  BigInt den = boost::multiprecision::denominator(value);
  std::size_t twos = 0;
  std::size_t fives = 0;
  while (den % 2 == 0) {
    den /= 2;
    ++twos;
  }
  while (den % 5 == 0) {
    den /= 5;
    ++fives;
  }
  if (den != 1) order_policy_refuse("A non-decimal amount cannot be serialized as an order amount.");
  // The larger of the two prime counts is the number of decimal places needed: 3/8 has three twos
  // and no fives, so three places and a scaled numerator of 375.
  const std::size_t places = std::max(twos, fives);
  if (places > sim::MAX_FRACTION_DIGITS) order_policy_refuse("Order amount exceeds decimal precision bounds.");
  BigInt scale = 1;
  for (std::size_t i = 0; i < places; ++i) scale *= 10;
  const Rational scaled = abs(value) * scale;
  std::string digits = to_decimal_string(boost::multiprecision::numerator(scaled));
  // Pads with zeros so that at least one digit stands before the point: 375 with three places
  // becomes 0375, then 0.375.
  if (digits.size() < places + 1) digits.insert(0, places + 1 - digits.size(), '0');
  std::string text = digits;
  if (places > 0) {
    text.insert(text.size() - places, ".");
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // The digits were taken from the absolute value, so the sign is put back last and cannot disturb
  // the padding.
  if (value < 0) text.insert(0, "-");
  // Runs the finished text through the same reader used for incoming amounts. The result is
  // discarded; the call is there for its checks.
  sim::_number(Json(text), "serialized amount");
  return text;
}

// Maps the various spellings of "no tag" (null, false, numeric zero and blank text) to nullopt,
// and turns other scalars into trimmed text. Tags are compared as text, so both sides of a
// comparison must pass through here: the number 7 and " 7 " both become "7".
std::optional<std::string> normalize_tag(const Json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return std::nullopt;
  std::string text;
  if (value.is_number()) {
    if (value.is_number_float()) {
      if (value.get<double>() == 0) return std::nullopt;
      text = format_float(value.get<double>());
    } else if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() == 0) return std::nullopt;
      text = std::to_string(value.get<std::uint64_t>());
    } else {
      if (value.get<std::int64_t>() == 0) return std::nullopt;
      text = std::to_string(value.get<std::int64_t>());
    }
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    text = "true";
  } else if (const Json::binary_t* digits = big_integer_digits(value)) {
    text.assign(digits->begin(), digits->end());
  } else {
    sim::_text(Json(nullptr), "tag/target");  // a list or record is no tag
  }
  if (!text::is_valid_utf8(text)) sim::_text(Json(nullptr), "tag/target");
  const std::string trimmed(text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return sim::_text(Json(trimmed), "tag/target");
}

// Writes every key each time, with null for an unset optional, so a reader can tell an absent stop
// from a missing field.
Json Decision::to_json() const {
  Json out = Json::object();
  out["admitted"] = admitted;
  out["rejectionReason"] = optional_text(rejection_reason);
  out["quantity"] = optional_text(quantity);
  out["stoploss"] = optional_text(stoploss);
  out["takeprofit"] = optional_text(takeprofit);
  out["tag"] = optional_text(tag);
  out["target"] = optional_text(target);
  out["warnings"] = Json(warnings);
  out["requestedQuantity"] = sim::_exact(requested_quantity);
  out["admittedNotional"] = sim::_exact(admitted_notional);
  out["entryHalted"] = entry_halted;
  return out;
}

// Selects the open legs an exit may act on. The side must match and the quantity be positive; a
// target tag and a targetLegId each narrow the result further when present. With neither, all open
// legs on that side match, and a non-string side matches none.
std::vector<PolicyLeg> matching_legs(const Json& values, const Json& binding, const std::vector<PolicyLeg>& legs) {
  const std::optional<std::string> target = normalize_tag(field(values, "target_value"));
  std::optional<std::string> leg_id;
  if (order_policy_present(binding, "targetLegId")) leg_id = sim::_text(binding["targetLegId"], "targetLegId");
  const Json side = field(values, "side");
  std::vector<PolicyLeg> out;
  for (const PolicyLeg& leg : legs) {
    if (!side.is_string() || side.get<std::string>() != leg.side || leg.quantity <= 0) continue;
    if (target && normalize_tag(leg.tag ? Json(*leg.tag) : Json(nullptr)) != target) continue;
    if (leg_id && leg.id != *leg_id) continue;
    out.push_back(leg);
  }
  return out;
}

// Converts a limit to cash. With equity 10000, an equity_pct of 2.5 gives 250 and one of 150 is
// clamped to 100 percent, giving 10000. Negative cash or negative equity yields zero, so the
// budget is never below zero.
Rational _budget(const Json& kind, const Json& value, const Rational& equity) {
  const Rational v = amount(value, "budget");
  if (kind == Json("cash")) return std::max(v, Rational(0));
  if (kind == Json("equity_pct")) return std::max(equity, Rational(0)) * clamp_percent(v) / 100;
  order_policy_refuse("Unsupported source budget type.");
}

// Sizes one order in a fixed sequence: validate, check stop and take, find the desired quantity,
// apply caps, then round to the grid. The order matters because later steps divide by values that
// earlier ones proved nonzero, and because the first failing rule supplies the rejection code.
Decision admit(const Json& values, const Json& binding, const Rational& equity_in, const std::vector<PolicyLeg>& legs,
               const InstrumentPolicy& policy) {
  const Json action = field(values, "action");
  const Json side = field(values, "side");
  const bool entry = action == Json("enter") || action == Json("entry");
  if ((!entry && action != Json("exit")) || (side != Json("long") && side != Json("short"))) {
    order_policy_refuse("Invalid source action or side.");
  }
  const int s = order_policy_side_sign(side.get<std::string>());
  const Rational step = amount(policy.quantity_step);
  const Rational minimum = amount(policy.minimum_quantity);
  const Rational fee_rate = amount(policy.fee_rate);
  const Rational price = amount(field(values, "referencePrice"), "referencePrice");
  const Rational equity = amount(equity_in);
  if (step <= 0 || minimum <= 0 || !on_grid(minimum, step) || price <= 0 || fee_rate < 0) {
    order_policy_refuse("Invalid explicit admission policy or reference price.");
  }
  std::optional<Rational> max_leverage;
  if (policy.max_leverage) {
    max_leverage = amount(*policy.max_leverage);
    if (*max_leverage <= 0) order_policy_refuse("maxLeverage must be positive.");
  }
  std::optional<Rational> stop;
  std::optional<Rational> take;
  if (order_policy_present(values, "stoploss")) stop = amount(values["stoploss"], "stoploss");
  if (order_policy_present(values, "takeprofit")) take = amount(values["takeprofit"], "takeprofit");
  Decision d;
  d.tag = normalize_tag(field(values, "tag_value"));
  d.target = normalize_tag(field(values, "target_value"));
  if (stop && *stop <= 0) {
    reject(d, "invalid-stop-price");
    return d;
  }
  if (take && *take <= 0) {
    reject(d, "invalid-take-price");
    return d;
  }
  if (entry) {
    // The stop must lie strictly on the losing side. For a long at 100, a stop at 105 gives 1 *
    // (100 - 105) = -5 and is rejected, and so is a stop at exactly 100.
    if (stop && s * (price - *stop) <= 0) {
      reject(d, "entry-through-stop");
      return d;
    }
    // A misplaced take only loses its protection and leaves a warning, unlike a misplaced stop.
    // Resetting it here also means no reward ratio is computed later, so a min_rr_value bound will
    // then reject the entry.
    if (take && s * (*take - price) <= 0) {
      take.reset();
      d.warnings.emplace_back("take-on-wrong-side-dropped");
    }
    if (stop) d.stoploss = decimal_text(*stop);
    if (take) d.takeprofit = decimal_text(*take);
  }
  const bool sized = order_policy_present(values, "size_type");
  const bool risk_sized = order_policy_present(values, "risk_type");
  if (sized && values["size_type"] != Json("percent")) order_policy_refuse("Unsupported source size type.");
  if (risk_sized && (!entry || sized)) order_policy_refuse("Risk sizing requires an entry without source size.");
  // Stays zero for entries; for exits it is the total of the matching legs and the ceiling on what
  // can be closed.
  Rational held = 0;
  if (!entry) {
    for (const PolicyLeg& leg : matching_legs(values, binding, legs)) held += leg.quantity;
  }
  Rational desired;
  // Sizing sources are tried in order: risk budget, percent size, the binding's fixed quantity
  // and, for exits only, everything held.
  if (risk_sized) {
    if (!stop) {
      reject(d, "risk-requires-stop");
      return d;
    }
    // Loses the whole budget if the stop is hit: a budget of 200 with a stop 5 away gives 40
    // units. The distance cannot be zero, because risk sizing implies an entry and the stop check
    // above rejected equality.
    desired = _budget(values["risk_type"], field(values, "risk_value"), equity) / abs(price - *stop);
  } else if (sized) {
    const Rational pct = clamp_percent(amount(field(values, "size_value"), "size percent")) / 100;
    // The percentage applies to equity for entries and to the held quantity for exits. At 25
    // percent, equity 10000 and price 50 give 50 units, while a holding of 8 gives an exit of 2.
    desired = entry ? Rational(std::max(equity, Rational(0)) * pct / price) : Rational(held * pct);
  } else if (order_policy_present(binding, "quantity")) {
    desired = amount(binding["quantity"], "fallback quantity");
  } else if (!entry) {
    desired = held;
  } else {
    order_policy_refuse("Entry needs source sizing or an explicit fallback quantity.");
  }
  // Recorded before any cap or rounding, so the decision shows what was asked for beside what was
  // admitted.
  d.requested_quantity = desired;
  if (!entry) {
    desired = std::min(desired, held);
  } else {
    std::optional<Rational> distance;
    std::optional<Rational> stop_pct;
    std::optional<Rational> reward;
    if (stop) {
      distance = abs(price - *stop);
      stop_pct = *distance / price * 100;
    }
    // Reward per unit of risk: price 100, stop 95 and take 110 give 10 / 5 = 2. It stays unset
    // without both a stop and a take.
    if (take && distance && *distance > 0) reward = abs(*take - price) / *distance;
    struct Bound {
      const char* key;
      const char* code;
      const std::optional<Rational>* measure;
      bool minimum;
    };
    // The table order decides which code is reported when several bounds fail.
    const Bound bounds[] = {{"min_rr_value", "min_rr-not-satisfied", &reward, true},
                            {"min_stop_pct_value", "min_stop_pct-not-satisfied", &stop_pct, true},
                            {"max_stop_pct_value", "max_stop_pct-not-satisfied", &stop_pct, false}};
    for (const Bound& b : bounds) {
      if (!order_policy_present(values, b.key)) continue;
      const Rational limit = amount(values[b.key], b.key);
      const std::optional<Rational>& m = *b.measure;
      // A bound whose measure is unset counts as failed, so a minimum reward ratio rejects an
      // entry that has no take. A measure equal to the limit passes.
      if (!m || (b.minimum ? *m < limit : *m > limit)) {
        reject(d, b.code);
        return d;
      }
    }
    if (order_policy_present(values, "max_notional_type")) {
      const Rational cap = _budget(values["max_notional_type"], field(values, "max_notional_value"), equity);
      if (desired * price > cap) {
        desired = cap / price;
        d.warnings.emplace_back("max-notional-capped");
      }
    }
    std::optional<Rational> limit = max_leverage;
    // Risk sizing with a tight stop can ask for a very large position, so it is held to 1x
    // leverage when the policy sets no limit.
    if (!limit && risk_sized) limit = Rational(1);
    if (limit) {
      Rational gross = 0;
      // Gross exposure adds long and short legs together instead of netting them, all valued at
      // the current reference price.
      for (const PolicyLeg& leg : legs) gross += leg.quantity * price;
      // Solves gross + N = limit * (equity - fee_rate * N) for the notional N, so the entry fee is
      // paid out of equity first. Equity 10000, limit 1, gross 2000 and fee rate 0.001 give 8000 /
      // 1.001, about 7992.
      const Rational available = std::max(Rational(0), Rational((equity * *limit - gross) / (1 + fee_rate * *limit)));
      if (desired * price > available) {
        // An explicit size that does not fit is rejected outright, while a risk-derived size is
        // shrunk to what is available.
        if (!risk_sized) {
          reject(d, "gross-leverage-exceeded");
          return d;
        }
        desired = available / price;
        d.warnings.emplace_back("risk-leverage-capped");
      }
    }
  }
  if (desired <= 0) {
    reject(d, "no-positive-quantity");
    return d;
  }
  const Rational admitted = floor_to(desired, step);
  // Closing everything may go below the minimum, so a small remainder can still be closed. With
  // step 0.5 and minimum 1, a holding of 0.5 can be fully exited, but an exit of 0.5 from a
  // holding of 2 is rejected.
  const bool full_exit = !entry && admitted == held && desired == held;
  if (admitted <= 0 || (admitted < minimum && !full_exit)) {
    reject(d, "quantity-below-grid-minimum");
    return d;
  }
  d.admitted = true;
  d.quantity = decimal_text(admitted);
  d.admitted_notional = admitted * price;
  return d;
}

// Builds up to two exit orders for one leg, each for its full quantity. They share an OCA group in
// "reduce" mode, and that group is the prefix itself. IDs are derived from it, so prefix "A"
// yields "A:sl" and "A:tp", and reusing a prefix repeats the IDs.
std::vector<Json> protection_orders(const PolicyLeg& leg, const Json& stoploss, const Json& takeprofit,
                                    std::int64_t time, const Json& prefix) {
  const Rational quantity = amount(leg.quantity);
  if (quantity <= 0) return {};
  std::optional<Rational> stop;
  std::optional<Rational> take;
  if (!stoploss.is_null()) {
    stop = amount(stoploss, "stoploss");
    if (*stop <= 0) order_policy_refuse("Protection stop must be positive.");
  }
  if (!takeprofit.is_null()) {
    take = amount(takeprofit, "takeprofit");
    if (*take <= 0) order_policy_refuse("Protection take must be positive.");
  }
  const std::string group = sim::_text(prefix, "protection prefix");
  std::vector<Json> out;
  const auto build = [&](const char* reason, const char* order_type, const char* price_key, const Rational& price) {
    const std::string id = sim::_text(Json(group + ":" + reason), "protection order ID");
    Json c = Json::object();
    c["kind"] = "submit";
    c["time"] = time;
    c["id"] = id;
    c["revision"] = 1;
    c["action"] = "exit";
    c["side"] = leg.side;
    c["quantity"] = decimal_text(quantity);
    c["orderType"] = order_type;
    c["targetLegId"] = leg.id;
    c["ocaGroup"] = group;
    c["ocaMode"] = "reduce";
    c["exitReason"] = reason;
    c[price_key] = decimal_text(price);
    out.push_back(std::move(c));
  };
  if (stop) build("sl", "stop", "stopPrice", *stop);
  if (take) build("tp", "limit", "limitPrice", *take);
  return out;
}

// Gives the local calendar date that a risk day is identified by. An offset of -18000 seconds at
// 3600000 ms gives local time -14400000, which floors to day -1 and the key 1969-12-31.
std::string day_key(const Json& time, const Json& zone) {
  const std::optional<std::int64_t> ms = integer_value(time);
  const Json::binary_t* big = big_integer_digits(time);
  // A whole number past the 64-bit range is still a time, only not a calendar one.
  const bool huge = !ms && (time.is_number_unsigned() || (big != nullptr && !big->empty() && big->front() != '-'));
  if ((!ms && !huge) || (ms && *ms < 0)) order_policy_refuse("Risk time must be nonnegative Unix milliseconds.");
  if (!zone.is_string() || text::trim(zone.get_ref<const std::string&>()).empty()) {
    order_policy_refuse("Risk reset timezone must be explicit.");
  }
  const auto invalid = []() { order_policy_refuse("Invalid risk reset timezone or timestamp."); };
  // The huge test must come first, since ms holds no value in that case.
  if (huge || *ms > LAST_CALENDAR_MS) invalid();
  const std::string& name = zone.get_ref<const std::string&>();
  oxle::TimeZone tz;
  try {
    tz = oxle::_resolve_timezone(std::string_view(name));
  } catch (const oxle::OxleError&) {
    invalid();
  }
  // The offset is looked up for this very instant, so daylight-saving changes move the day
  // boundary correctly.
  const std::int64_t offset = tz.utc_offset_seconds(floor_div(*ms, 1000));
  const std::int64_t local = *ms + offset * 1000;
  // Checked again because a positive offset can push a time just inside the limit past it.
  if (local > LAST_CALENDAR_MS) invalid();
  return civil_text(floor_div(local, 86400000));
}

// Expects exactly the two keys, so an object with extra members is refused. The zero check must
// precede building the rational, which cannot have a zero denominator.
Rational _decode_exact(const Json& value) {
  if (!value.is_object() || value.size() != 2 || !value.contains("numerator") || !value.contains("denominator")) {
    order_policy_refuse("Invalid exact risk audit amount.");
  }
  const BigInt numerator = exact_integer(value["numerator"]);
  const BigInt denominator = exact_integer(value["denominator"]);
  if (denominator == 0) order_policy_refuse("Invalid exact risk audit amount.");
  return amount(Rational(numerator, denominator));
}

// Rebuilds the held legs from the whole trace, not only today's part, because an exit today may
// realise fees and funding from earlier days. Only entries and exits dated on the risk day reach
// the daily totals.
ReplayState risk_replay(const std::vector<Json>& trace, const Json& time, const Json& zone) {
  ReplayState state;
  state.day_key = day_key(time, zone);
  // The optional surely holds a value here, since day_key has already refused any time that does
  // not fit; keep that call first.
  const std::int64_t now = *integer_value(time);
  // Fees and funding are the amounts not yet realised for the quantity still open, so all three
  // must shrink together on an exit.
  struct HeldLeg {
    std::string id;
    std::string side;
    Rational quantity;
    Rational fees;
    Rational funding;
  };
  std::vector<HeldLeg> legs;
  std::set<std::string> seen;
  std::int64_t previous = -1;
  const auto find = [&legs](const std::string& id) -> HeldLeg* {
    for (HeldLeg& l : legs) {
      if (l.id == id) return &l;
    }
    return nullptr;
  };
  // One risk day per distinct time: consecutive entries mostly share theirs.
  std::int64_t day_time = -1;
  bool day_today = false;
  for (const Json& entry : trace) {
    if (!entry.is_object() || !entry.contains("exact") || !entry["exact"].is_object()) {
      order_policy_refuse("Risk replay requires authoritative exact audit records.");
    }
    const Json& e = entry["exact"];
    const std::optional<std::int64_t> t = e.contains("time") ? integer_value(e["time"]) : std::nullopt;
    // Times may repeat but not go backwards, and none may lie after the replay time.
    if (!t || *t > now || *t < previous)
      order_policy_refuse("Risk replay received future, stale or invalid event time.");
    previous = *t;
    if (*t != day_time) {
      day_today = day_key(Json(*t), zone) == state.day_key;
      day_time = *t;
    }
    const Json kind = field(e, "kind");
    if (kind == Json("fill")) {
      const std::string leg_id = field(e, "legId").is_string() ? e["legId"].get<std::string>() : "";
      const Rational quantity = _decode_exact(field(e, "quantity"));
      const Rational fee = _decode_exact(field(e, "fee"));
      // Only the action "entry" opens or adds to a leg; a fill with any other action is handled as
      // an exit.
      if (field(e, "action") == Json("entry")) {
        HeldLeg* leg = find(leg_id);
        if (leg == nullptr) {
          legs.push_back(HeldLeg{leg_id, field(e, "side") == Json("short") ? "short" : "long", 0, 0, 0});
          // push_back may move the vector's storage, so the pointer is taken afresh and not kept
          // beyond this entry.
          leg = &legs.back();
        }
        leg->quantity += quantity;
        leg->fees += fee;
        const std::string parent = field(e, "orderId").is_string() ? e["orderId"].get<std::string>() : leg_id;
        // The insert runs before the day test on purpose: an order filled in several parts counts
        // once, on the day of its first fill. An order that began yesterday and fills again today
        // adds nothing to today's count.
        if (seen.insert(parent).second && day_today) ++state.daily_trade_count;
      } else {
        HeldLeg* leg = find(leg_id);
        // Requiring 0 < quantity <= held also guarantees that the division below has a nonzero
        // divisor.
        if (leg == nullptr || quantity <= 0 || quantity > leg->quantity) {
          order_policy_refuse("Risk replay exit exceeds recorded held leg.");
        }
        // Costs are realised in proportion to the part closed. Closing 4 of 10 with entry fees 2,
        // funding -1, gross 20 and exit fee 0.5 gives 20 - 0.5 - 0.8 - 0.4 = 18.3, leaving fees
        // 1.2 and funding -0.6.
        const Rational share = quantity / leg->quantity;
        const Rational fees = leg->fees * share;
        const Rational funding = leg->funding * share;
        const Rational net = _decode_exact(field(e, "grossPnl")) - fee - fees + funding;
        if (day_today) state.daily_realized_net += net;
        leg->quantity -= quantity;
        leg->fees -= fees;
        leg->funding -= funding;
      }
    } else if (kind == Json("funding")) {
      const Rational price = _decode_exact(field(e, "price"));
      const Rational rate = _decode_exact(field(e, "rate"));
      Rational sum = 0;
      for (HeldLeg& leg : legs) {
        // With a positive rate longs pay and shorts receive: a long of 2 at price 100 and rate
        // 0.0001 gets -0.02.
        const Rational part = -(order_policy_side_sign(leg.side) * leg.quantity * price * rate);
        leg.funding += part;
        sum += part;
      }
      // Compared without a tolerance, which works because both sides are exact rationals. A
      // mismatch means the rebuilt legs differ from those the funding was charged on.
      if (sum != _decode_exact(field(e, "amount")))
        order_policy_refuse("Funding audit does not reconcile to held legs.");
    }
  }
  return state;
}

// Applies account-wide limits to an admission and can only keep or shrink its quantity. Halts are
// evaluated before the admission's own verdict, so even a rejected order reports whether entries
// are halted. Position counts come next, then notional, then risk, and the grid is applied last.
Decision gate(const Json& risk_values, const Decision& admission, const Rational& equity_in,
              const std::vector<PolicyLeg>& legs, const ReplayState& state, const InstrumentPolicy& policy,
              const Json& reference_price) {
  Decision d = admission;
  const Rational equity = amount(equity_in);
  const Rational price = amount(reference_price, "referencePrice");
  static constexpr std::string_view ALLOWED[] = {"side",
                                                 "reset_tz",
                                                 "halt_on_breach",
                                                 "max_open_positions",
                                                 "max_open_positions_long",
                                                 "max_open_positions_short",
                                                 "daily_trade_limit",
                                                 "max_open_notional",
                                                 "max_open_risk",
                                                 "daily_loss_limit"};
  if (!risk_values.is_object()) order_policy_refuse("Unknown global risk field.");
  // An unknown key is refused rather than ignored, so a misspelt limit cannot silently go
  // unenforced.
  for (auto it = risk_values.begin(); it != risk_values.end(); ++it) {
    if (std::find(std::begin(ALLOWED), std::end(ALLOWED), it.key()) == std::end(ALLOWED)) {
      order_policy_refuse("Unknown global risk field.");
    }
  }
  const Json mode = field(risk_values, "halt_on_breach");
  if (!mode.is_null() && mode != Json("day") && mode != Json("manual"))
    order_policy_refuse("Unsupported risk halt mode.");
  if (price <= 0) order_policy_refuse("Risk reference price must be positive.");
  const auto budget = [&](std::string_view key) -> std::optional<Rational> {
    if (!order_policy_present(risk_values, key)) return std::nullopt;
    const Json& spec = risk_values[std::string(key)];
    if (!spec.is_object() || spec.size() != 2 || !spec.contains("spec_type") || !spec.contains("value")) {
      order_policy_refuse("Risk budget requires spec_type and value.");
    }
    return _budget(spec["spec_type"], spec["value"], equity);
  };
  // Drops any fraction, so a limit of 2.9 acts as 2.
  const auto count = [&](std::string_view key) -> std::optional<BigInt> {
    if (!order_policy_present(risk_values, key)) return std::nullopt;
    const Rational v = amount(risk_values[std::string(key)], key);
    return BigInt(boost::multiprecision::numerator(v) / boost::multiprecision::denominator(v));
  };
  // Also clears the quantity and notional that the admission had filled in, so a refused decision
  // carries no tradable size.
  const auto refuse_with = [&d](std::string code) {
    reject(d, std::move(code));
    d.quantity.reset();
    d.admitted_notional = 0;
    return d;
  };
  bool halted = state.entry_halted;
  // Reaching the limit exactly is a breach: a limit of 500 halts at a net of -500. A limit of zero
  // halts at a net of zero too.
  if (const auto loss = budget("daily_loss_limit"); loss && state.daily_realized_net <= -*loss) halted = true;
  if (const auto trades = count("daily_trade_limit"); trades && BigInt(state.daily_trade_count) >= *trades) {
    halted = true;
  }
  d.entry_halted = halted;
  // Replaces any rejection reason the admission already had.
  if (halted) return refuse_with("daily-risk-halt");
  if (!d.admitted) return d;
  const Json side = field(risk_values, "side");
  if (side != Json("long") && side != Json("short")) order_policy_refuse("Global risk gate requires entry side.");
  const std::string entry_side = side.get<std::string>();
  std::vector<const PolicyLeg*> held;
  for (const PolicyLeg& leg : legs) {
    if (leg.quantity > 0) held.push_back(&leg);
  }
  std::set<std::pair<std::string, std::optional<std::string>>> scopes;
  // Positions are counted as distinct pairs of side and tag, so several legs sharing both are one
  // position. Tags are normalised here because admit normalised the one in the decision.
  for (const PolicyLeg* leg : held) scopes.emplace(leg->side, normalize_tag(leg->tag ? Json(*leg->tag) : Json()));
  // Adding to an existing position opens nothing new, so the count limits are skipped. Otherwise
  // the new one is included: three positions with a limit of 3 make 4 and are refused.
  if (scopes.count({entry_side, d.tag}) == 0) {
    if (const auto limit = count("max_open_positions"); limit && BigInt(scopes.size() + 1) > *limit) {
      return refuse_with("max-open-positions");
    }
    const std::string side_key = "max_open_positions_" + entry_side;
    if (const auto limit = count(side_key)) {
      std::size_t same = 0;
      for (const auto& scope : scopes) same += scope.first == entry_side ? 1 : 0;
      if (BigInt(same + 1) > *limit) return refuse_with("max-open-positions-" + entry_side);
    }
  }
  Rational q = amount(d.quantity ? Json(*d.quantity) : Json(nullptr), "quantity");
  if (const auto cap = budget("max_open_notional")) {
    Rational used = 0;
    for (const PolicyLeg* leg : held) used += leg->quantity * price;
    const Rational remaining = *cap - used;
    if (remaining <= 0) return refuse_with("max-open-notional");
    // With a cap of 5000, 4200 used and price 100, a quantity of 10 needs 1000 but only 800
    // remains, so it shrinks to 8.
    if (q * price > remaining) {
      q = remaining / price;
      d.warnings.emplace_back("max-open-notional-capped");
    }
  }
  if (const auto cap = budget("max_open_risk")) {
    if (!d.stoploss) return refuse_with("max-open-risk-needs-stop");
    Rational existing = 0;
    for (const PolicyLeg* leg : held) {
      // A held leg without a stop has no bounded loss, so the total cannot be worked out and the
      // entry is refused instead of counting that leg as zero.
      if (!leg->stoploss) return refuse_with("max-open-risk-unknown-held-stop");
      const Rational stop = amount(Json(*leg->stoploss), "stoploss");
      // Measures loss from the leg's basis to its stop. A long of 4 with basis 100 and stop 95
      // adds 20; with the stop at 103 it adds 0, so locked-in profit does not make room for other
      // legs.
      existing +=
          std::max(Rational(0), Rational(order_policy_side_sign(leg->side) * (leg->basis - stop))) * leg->quantity;
    }
    const Rational remaining = *cap - existing;
    if (remaining <= 0) return refuse_with("max-open-risk");
    const Rational distance = abs(price - amount(Json(*d.stoploss), "stoploss"));
    if (distance == 0) return refuse_with("max-open-risk-invalid-stop");
    // This sees the quantity already reduced by the notional cap, so the tighter of the two limits
    // wins. With 60 remaining and a stop 5 away, at most 12 units pass.
    if (q * distance > remaining) {
      q = remaining / distance;
      d.warnings.emplace_back("max-open-risk-capped");
    }
  }
  const Rational step = amount(policy.quantity_step);
  const Rational minimum = amount(policy.minimum_quantity);
  if (step <= 0 || minimum <= 0 || !on_grid(minimum, step)) order_policy_refuse("Invalid global risk quantity grid.");
  // The caps divide by price or distance and can leave the quantity off the grid. Rounding down
  // keeps it within both caps.
  q = floor_to(q, step);
  if (q <= 0 || q < minimum) return refuse_with("quantity-below-grid-minimum");
  d.quantity = decimal_text(q);
  // Recomputed from the final quantity so that the two fields agree.
  d.admitted_notional = q * price;
  return d;
}

}  // namespace vexlo::replay::order_script

/*
 * Checks quantity policies and the run configurations that carry them, and turns a cash budget and
 * a fill price into a whole number of quantity steps. A policy document passes an exact key check,
 * the fixed members of its version, its decimals, its instrument and its provenance before it is
 * stored as canonical JSON with parsed rationals beside it. For a run, validate_config pairs the
 * policy with the run's own identity and arithmetic profile, then applies the grid or the native
 * rules. Amounts stay exact rationals until admit_quantity converts its result to double. Failed
 * checks throw InvalidInputError.
 */
#include "common/quantity_policy.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/exact.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vexlo {

QuantityPolicy make_quantity_policy(const Json& normalised);

namespace {

namespace mp = boost::multiprecision;
using namespace std::string_literals;

constexpr std::size_t SHA256_HEX_DIGITS = 64;

[[noreturn]] void refuse(const std::string& message) { throw InvalidInputError(message); }

std::string named(std::string_view name, std::string_view rest) { return std::string(name) + std::string(rest); }

bool is_number(const Json& value) { return value.is_number(); }  // booleans are not numbers here

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool quantity_policy_is_digit(char c) { return c >= '0' && c <= '9'; }

// 0 | [1-9][0-9]*, then optionally "." and at least one digit.
bool is_plain_decimal(std::string_view s) {
  if (s.empty() || !quantity_policy_is_digit(s[0])) return false;
  std::size_t i = 1;
  // A leading zero stands alone: "0.5" passes, while "05" leaves the index on '5', which is
  // neither the end nor a point, and is refused.
  if (s[0] != '0') {
    while (i < s.size() && quantity_policy_is_digit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  if (s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    if (!quantity_policy_is_digit(s[i])) return false;
  }
  return true;
}

// The identity text rule: non-empty, at most 160 code points, no outer white
// space, nothing below code 32.
bool is_identity_text(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || !text::is_valid_utf8(s) || text::length(s) > quantity::MAX_IDENTITY_CHARS) return false;
  if (text::trim(s).size() != s.size()) return false;
  // Where char is signed, the bytes of multi-byte characters are negative; without the cast they
  // would count as below 32 and non-ASCII names would be refused.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

void require_identity_text(const Json& value, std::string_view name) {
  if (!is_identity_text(value)) refuse(named("Invalid ", name));
}

// The value must be a map whose key set equals `keys` exactly (`keys` sorted).
void require_keys(const Json& value, const std::vector<std::string>& keys, std::string_view name) {
  // The listed keys are distinct, so equal sizes plus the presence of every listed key leave no
  // room for an extra one.
  bool ok = value.is_object() && value.size() == keys.size();
  if (ok) {
    for (const std::string& key : keys) ok = ok && value.contains(key);
  }
  if (ok) return;
  std::string message = named(name, " requires exactly: ");
  for (std::size_t i = 0; i < keys.size(); ++i) message += (i > 0 ? ", " : "") + keys[i];
  refuse(message);
}

const std::vector<std::string> IDENTITY_KEYS = {"exchange", "market", "symbol"};
const std::vector<std::string> POLICY_KEYS = {"belowMinimum", "instrument",  "minimumQuantity",
                                              "provenance",   "quantityStep", "rounding",
                                              "scope",        "sizingPrice", "version"};
const std::vector<std::string> INSTRUMENT_KEYS = {"baseUnit",   "exchange",  "externalTicker", "market",
                                                  "pointValue", "quoteUnit", "symbol"};
const std::vector<std::string> PROVENANCE_KEYS = {"evidenceHashes", "kind",       "minimumEvidence",
                                                  "observedAt",     "sourceIds", "stepEvidence"};

struct ConstantMember {
  const char* key;
  const char* v1;
  const char* v2;
};
// Compared in this order; the first mismatch names its key.
constexpr ConstantMember CONSTANT_MEMBERS[] = {
    {"version", "explicit-step-v1", "explicit-step-v2"},
    {"rounding", "floor-magnitude", "floor-magnitude"},
    {"sizingPrice", "executed-fill", "executed-fill"},
    {"belowMinimum", "skip-market-edge", "skip-fill"},
    {"scope", "cash-market-single-position-v1", "all-fill-grid-v1"},
};

bool is_lower_sha256(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.size() == SHA256_HEX_DIGITS &&
         std::all_of(s.begin(), s.end(), [](char c) { return quantity_policy_is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// The text form of a list entry, for the distinctness of source ids.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : write_json(value, {.non_finite = NonFinite::Names});
}

void check_provenance(const Json& provenance) {
  require_keys(provenance, PROVENANCE_KEYS, "policy provenance");
  const Json& kind = provenance["kind"];
  if (!is_text(kind, "explicit-user-constraint") && !is_text(kind, "captured-research-constraint")) {
    refuse("Unsupported constraint provenance");
  }
  const Json& observed = provenance["observedAt"];
  // An unsigned number past the int64 range fails the uint64 comparison; the signed branch sees it
  // too, but there it reads as negative. A float such as 5.0 matches no branch and is refused.
  const bool observed_ok =
      observed.is_null() || (observed.is_number_unsigned() && observed.get<std::uint64_t>() <=
                                                                   static_cast<std::uint64_t>(quantity::MAX_OBSERVED_AT)) ||
      (observed.is_number_integer() && observed.get<std::int64_t>() >= 0 &&
       observed.get<std::int64_t>() <= quantity::MAX_OBSERVED_AT);
  if (!observed_ok) refuse("observedAt must be null or nonnegative integer UTC milliseconds");

  const Json& ids = provenance["sourceIds"];
  std::set<std::string> forms;
  bool ids_ok = ids.is_array() && !ids.empty() && ids.size() <= quantity::MAX_SOURCE_IDS;
  if (ids_ok) {
    for (const Json& id : ids) forms.insert(text_form(id));
    ids_ok = forms.size() == ids.size();
  }
  if (!ids_ok) refuse("sourceIds must contain 1..16 distinct source identifiers");
  for (const Json& id : ids) require_identity_text(id, "sourceId");

  const Json& hashes = provenance["evidenceHashes"];
  // Equal counts and distinct ids mean that finding a hash for each id also rules out hashes for
  // unknown sources.
  bool hashes_ok = hashes.is_object() && hashes.size() == ids.size();
  if (hashes_ok) {
    for (const Json& id : ids) {
      const auto it = hashes.find(id.get<std::string>());
      hashes_ok = hashes_ok && it != hashes.end() && is_lower_sha256(*it);
    }
  }
  if (!hashes_ok) refuse("evidenceHashes must pin every sourceId with SHA256");

  for (const char* key : {"minimumEvidence", "stepEvidence"}) {
    const Json& refs = provenance[key];
    bool ok = refs.is_array() && !refs.empty() && refs.size() <= quantity::MAX_SOURCE_IDS;
    if (ok) {
      for (const Json& ref : refs) ok = ok && std::find(ids.begin(), ids.end(), ref) != ids.end();
    }
    if (!ok) refuse(named(key, " must reference supplied sourceIds"));
  }
}

// The fixed-point form of a double's shortest decimal text: positional texts
// stay as they are (100.0), exponent forms are written out (1e+20, 1e-05).
std::string fixed_point_text(double value) {
  std::string text = format_float(value);
  if (text.find('e') == std::string::npos) return text;
  const DecimalDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    out += d.digits;
    // With 1e+20 the digits are "1" and int_digits is 21, so 20 zeros follow. With 1e-05 the
    // exponent is -5, so the last line writes "0.", four zeros and "1".
    const std::size_t int_digits = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= int_digits) return out + std::string(int_digits - d.digits.size(), '0');
    out.insert(out.size() - (d.digits.size() - int_digits), ".");
    return out;
  }
  return out + "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
}


bool is_finite_nonnegative(const Json& value) {
  if (!is_number(value)) return false;
  if (value.is_number_float()) {
    const double x = value.get<double>();
    return std::isfinite(x) && x >= 0.0;
  }
  // Unsigned is tested first, since a value past the int64 range would read as negative through
  // get<std::int64_t>().
  return value.is_number_unsigned() || value.get<std::int64_t>() >= 0;
}

// Reads a missing key and an explicit null alike, as null, so callers need no separate presence
// test. The result is a copy.
Json member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

bool is_absent(const Json& object, const char* key) { return member(object, key).is_null(); }

double number_value(const Json& value) { return value.get<double>(); }

// Relies on member() giving null: a required field left out fails the numeric test, while the
// optional limits are skipped when null.
void validate_grid_config(const Json& config) {
  const Json size_type = member(config, "size_type");
  if (!is_text(size_type, "fixed_quote") && !is_text(size_type, "fixed_base") &&
      !is_text(size_type, "percent_equity")) {
    refuse("Unsupported exact-grid sizing type");
  }
  for (const char* key : {"size_value", "initial_capital", "commission_pct", "slippage_pct", "fee_discount_pct"}) {
    if (!is_finite_nonnegative(member(config, key))) refuse(named("Invalid exact-grid ", key));
  }
  if (number_value(member(config, "fee_discount_pct")) > 100.0) {
    refuse("Invalid exact-grid fee_discount_pct: expected at most 100");
  }
  for (const char* key : {"max_leverage", "maintenance_margin_pct", "tp_pct", "sl_pct", "long_tp_pct", "long_sl_pct",
                          "short_tp_pct", "short_sl_pct"}) {
    const Json value = member(config, key);
    if (value.is_null()) continue;
    if (!is_finite_nonnegative(value)) {
      refuse(named("Invalid exact-grid ", key) + ": expected finite nonnegative number or None");
    }
    if (std::string_view(key) == "max_leverage" && number_value(value) == 0.0) {
      refuse("Invalid exact-grid max_leverage: expected positive number");
    }
    if (std::string_view(key) == "maintenance_margin_pct" && number_value(value) >= 1.0) {
      refuse("Invalid exact-grid maintenance_margin_pct: expected less than 1");
    }
  }
  const Json funding = member(config, "funding_rate_per_bar");
  if (!is_number(funding) || (funding.is_number_float() && !std::isfinite(funding.get<double>()))) {
    refuse("Invalid exact-grid funding_rate_per_bar");
  }
}

bool is_true(const Json& value) { return value.is_boolean() ? value.get<bool>() : is_number(value) && number_value(value) != 0.0; }

// A boolean compares as 1 or 0, so true equals 1.0. Null equals nothing, so a field tested this
// way must be present.
bool numeric_equals(const Json& value, double expected) {
  if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == expected;
  return is_number(value) && number_value(value) == expected;
}

// The three flags may be left out, as null reads as false, but pyramiding_max_entries and
// funding_rate_per_bar must be present and equal 1 and 0.
void validate_native_config(const Json& config) {
  if (!is_text(member(config, "size_type"), "fixed_quote") || is_true(member(config, "reverse_enabled")) ||
      is_true(member(config, "hedging_enabled")) || is_true(member(config, "pyramiding_enabled")) ||
      !numeric_equals(member(config, "pyramiding_max_entries"), 1.0)) {
    refuse("explicit-step-v1 requires fixed_quote, single position, no reversal/hedge/pyramiding");
  }
  for (const char* key :
       {"tp_pct", "sl_pct", "long_tp_pct", "long_sl_pct", "short_tp_pct", "short_sl_pct", "maintenance_margin_pct"}) {
    if (!is_absent(config, key)) refuse(named("explicit-step-v1 does not support ", key));
  }
  if (!numeric_equals(member(config, "funding_rate_per_bar"), 0.0)) refuse("explicit-step-v1 does not support funding");
  for (const char* key : {"size_value", "initial_capital", "commission_pct", "slippage_pct", "fee_discount_pct"}) {
    if (!is_finite_nonnegative(member(config, key))) refuse(named("Invalid native quantity policy ", key));
  }
  // Called for its refusals alone; the result is dropped. It is stricter than the check above:
  // 1e-19 is finite and nonnegative, yet writes out to 19 fraction digits and is refused.
  quantity::native_decimal(member(config, "size_value"), "cash budget");
}

}  // namespace

Json InstrumentIdentity::to_dict() const {
  Json out = Json::object();
  out["exchange"] = exchange;
  out["symbol"] = symbol;
  out["market"] = market;
  return out;
}

Json QuantityPolicy::to_dict() const { return parse_json(document_); }

bool QuantityPolicy::is_grid() const noexcept { return version_ == quantity::GRID_VERSION; }

InstrumentIdentity QuantityPolicy::instrument() const { return instrument_; }

// Does no checking of its own: it expects the document as quantity_policy leaves it, since reading
// a missing key through a const Json with [] is undefined.
QuantityPolicy make_quantity_policy(const Json& normalised) {
  QuantityPolicy policy;
  policy.document_ = canonical_json(normalised, CanonicalForm::Digest);
  policy.version_ = normalised["version"].get<std::string>();
  policy.step_text_ = normalised["quantityStep"].get<std::string>();
  policy.minimum_text_ = normalised["minimumQuantity"].get<std::string>();
  policy.step_ = rational_from_decimal(policy.step_text_);
  policy.minimum_ = rational_from_decimal(policy.minimum_text_);
  const Json& instrument = normalised["instrument"];
  policy.instrument_ = {instrument["exchange"].get<std::string>(), instrument["symbol"].get<std::string>(),
                        instrument["market"].get<std::string>()};
  return policy;
}

namespace quantity {

// Takes strings, not JSON numbers, so no binary rounding comes before the exact rational. Zero is
// refused just when `positive` is set.
Rational decimal_token(const Json& value, std::string_view name, bool positive) {
  if (!value.is_string()) refuse(named(name, " requires a plain nonnegative decimal string"));
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() > MAX_DECIMAL_CHARS || !is_plain_decimal(s)) {
    refuse(named(name, " requires a plain nonnegative decimal string"));
  }
  // Leading zeros do not count as significant, trailing ones do: "0.00120" has five fraction
  // digits, its digits become "000120", the first nonzero is at index 3, and 6 - 3 gives three
  // significant digits. A text of zeros alone has none.
  const std::size_t point = s.find('.');
  const std::size_t fraction = point == std::string::npos ? 0 : s.size() - point - 1;
  std::string digits = s;
  if (point != std::string::npos) digits.erase(point, 1);
  const std::size_t first = digits.find_first_not_of('0');
  const std::size_t significant = first == std::string::npos ? 0 : digits.size() - first;
  if (significant > MAX_SIGNIFICANT_DIGITS || fraction > MAX_FRACTION_DIGITS) {
    refuse(named(name, " exceeds 38 significant / 18 fractional digits"));
  }
  Rational number = rational_from_decimal(s);
  if (positive && number == 0) refuse(named(name, " must be positive"));
  return number;
}

// A fraction in lowest terms has a finite decimal form exactly when its denominator holds no prime
// but 2 and 5, and the larger of the two powers is the number of places. For 1/40 the denominator
// is 2^3 x 5, so three places; scaled is 25, padded to "0025", which splits into "0" and "025" and
// gives "0.025". 1/3 leaves a 3 and throws.
std::string canonical(const Rational& number) {
  BigInt den = mp::denominator(number);
  unsigned twos = 0;
  unsigned fives = 0;
  while (den % 2 == 0) {
    den /= 2;
    ++twos;
  }
  while (den % 5 == 0) {
    den /= 5;
    ++fives;
  }
  if (den != 1) throw InvalidInputError("Not a terminating decimal number");
  const unsigned places = std::max(twos, fives);
  BigInt scaled = mp::numerator(number) * mp::pow(BigInt(10), places) / mp::denominator(number);
  const bool negative = scaled < 0;
  if (negative) scaled = -scaled;
  std::string digits = scaled.str();
  if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
  std::string out = digits.substr(0, digits.size() - places);
  if (places > 0) {
    std::string fraction = digits.substr(digits.size() - places);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    if (!fraction.empty()) out += "." + fraction;
  }
  return (negative ? "-" : "") + out;
}

InstrumentIdentity instrument_identity(const Json& value) {
  require_keys(value, IDENTITY_KEYS, "instrumentIdentity");
  for (auto it = value.begin(); it != value.end(); ++it) require_identity_text(it.value(), it.key());
  return {value["exchange"].get<std::string>(), value["symbol"].get<std::string>(), value["market"].get<std::string>()};
}

InstrumentIdentity instrument_identity(const InstrumentIdentity& value) { return instrument_identity(value.to_dict()); }

QuantityPolicy quantity_policy(const QuantityPolicy& value) { return quantity_policy(value.to_dict()); }

// Works on its own copy, so values can be rewritten in canonical form while the caller's document
// stays as it was. The key check comes first because [] on a non-const Json would insert a null
// for a missing key.
QuantityPolicy quantity_policy(const Json& value) {
  require_keys(value, POLICY_KEYS, "quantityPolicy");
  Json doc = parse_json(write_json(value));  // a detached copy; refuses non-finite numbers
  // Whatever is not GRID_VERSION is held to the v1 column, so an unknown version fails on the
  // first row and is reported under "version".
  const bool grid = is_text(doc["version"], GRID_VERSION);
  for (const ConstantMember& m : CONSTANT_MEMBERS) {
    if (!is_text(doc[m.key], grid ? m.v2 : m.v1)) refuse("Unsupported quantityPolicy "s + m.key);
  }
  const Rational step = decimal_token(doc["quantityStep"], "quantityStep", true);
  const Rational minimum = decimal_token(doc["minimumQuantity"], "minimumQuantity");
  // Exact division: 0.3 / 0.1 is 3 here, where doubles give 2.9999999999999996. 0.25 / 0.1 is 5/2
  // and is refused, and a minimum of 0 passes. The step was checked positive, so the division is
  // defined.
  if (mp::denominator(Rational(minimum / step)) != 1) {
    refuse("minimumQuantity must be a whole number of quantity steps");
  }
  // Equal values get one spelling, so "0.010" and "0.01" lead to the same stored text.
  doc["quantityStep"] = canonical(step);
  doc["minimumQuantity"] = canonical(minimum);

  Json& instrument = doc["instrument"];
  require_keys(instrument, INSTRUMENT_KEYS, "policy instrument");
  // The three identity members are copied out because instrument_identity refuses a map with
  // further keys.
  Json identity = Json::object();
  for (const char* key : {"exchange", "symbol", "market"}) identity[key] = instrument[key];
  instrument_identity(identity);
  for (const char* key : {"externalTicker", "baseUnit", "quoteUnit"}) require_identity_text(instrument[key], key);
  if (decimal_token(instrument["pointValue"], "pointValue", true) != 1) {
    refuse("Explicit quantity policies require pointValue 1");
  }
  instrument["pointValue"] = "1";

  check_provenance(doc["provenance"]);
  return make_quantity_policy(doc);
}

Rational native_decimal(const Json& value, std::string_view name) {
  if (!is_number(value) || (value.is_number_float() && !std::isfinite(value.get<double>())) ||
      (value.is_number_float() && value.get<double>() < 0.0) ||
      (!value.is_number_unsigned() && value.is_number_integer() && value.get<std::int64_t>() < 0)) {
    refuse(named(name, " must be finite nonnegative numeric"));
  }
  // Goes through the shortest decimal text, so the double 0.1 becomes exactly 1/10 and not its
  // binary value. The syntax decimal_token accepts has no exponent, hence fixed_point_text.
  const std::string text = value.is_number_float() ? fixed_point_text(value.get<double>()) : write_json(value);
  return decimal_token(Json(text), name);
}

// With budget 100, price 3 and step 0.01, raw is 100/3, the step count is the floor of 3333.33...,
// so 3333, and the admitted quantity is 33.33. Rounding down keeps the exact quantity times the
// price within the budget.
NativeAdmission admit_quantity(const QuantityPolicy& policy, const Json& budget, const Json& fill_price) {
  const Rational cash = native_decimal(budget, "resolved budget");
  const Rational price = native_decimal(fill_price, "executed fill");
  if (price == 0) refuse("Executed fill must be positive");
  const Rational raw = cash / price;
  const BigInt steps = floor_of(Rational(raw / policy.step()));
  Rational admitted = Rational(steps) * policy.step();
  std::string reason = "admitted";
  // The test for zero is needed when the minimum is 0, since 0 < 0 is false and a zero quantity
  // would be reported as admitted.
  if (admitted == 0 || admitted < policy.minimum()) {
    admitted = 0;
    reason = "below-minimum";
  }
  NativeAdmission out;
  out.quantity = to_double(admitted);
  Json& r = out.receipt = Json::object();
  r["policyVersion"] = std::string(VERSION);
  r["budget"] = canonical(cash);
  r["fillPriceBasis"] = canonical(price);
  // raw is kept as two integers because it need not have a finite decimal form: canonical would
  // throw on 100/3.
  r["rawMagnitudeNumerator"] = to_decimal_string(mp::numerator(raw));
  r["rawMagnitudeDenominator"] = to_decimal_string(mp::denominator(raw));
  r["quantityStep"] = policy.step_text();
  r["minimumQuantity"] = policy.minimum_text();
  // This is the count from before the minimum test: budget 1, price 30, step 0.01 and minimum 0.05
  // give stepCount "3" beside an admitted quantity of 0.
  r["stepCount"] = to_decimal_string(steps);
  r["admittedQuantity"] = out.quantity;
  r["reason"] = reason;
  return out;
}

void validate_config(const Json& config) {
  const Json profile = member(config, "arithmetic_profile");
  const Json policy_doc = member(config, "quantity_policy");
  const Json identity_map = member(config, "instrument_identity");
  // Without a policy, the grid profile and a run identity are both refused; otherwise the
  // configuration passes with no further check here.
  if (policy_doc.is_null()) {
    if (is_text(profile, exact::GRID_PROFILE)) refuse("Exact grid profile requires an explicit per-instrument quantity increment");
    if (!identity_map.is_null()) refuse("instrument_identity is only supported with quantity_policy");
    return;
  }
  const QuantityPolicy policy = quantity_policy(policy_doc);
  if (identity_map.is_null()) refuse("Explicit quantity policy requires independent run instrument_identity");
  if (instrument_identity(identity_map) != policy.instrument()) {
    refuse("Quantity policy instrument does not match run instrument identity");
  }
  // Both sides are booleans, so this refuses a grid policy without the grid profile and the
  // reverse. After it, is_grid alone can choose the rules below.
  if (policy.is_grid() != is_text(profile, exact::GRID_PROFILE)) {
    refuse("explicit-step-v2 and decimal-origin-rational-grid-1 must be selected together");
  }
  if (policy.is_grid()) {
    validate_grid_config(config);
  } else {
    validate_native_config(config);
  }
}

// Changes the map in place so that an optional field set to null and one left out end up the same.
// Each key is looked up afresh, so no iterator is used after an erase.
void drop_absent_optional_fields(Json& fields) {
  for (std::string_view key : OPTIONAL_CONFIG_FIELDS) {
    const auto it = fields.find(std::string(key));
    if (it != fields.end() && it->is_null()) fields.erase(it);
  }
}

void refuse_v1_program(std::string_view message) { refuse(std::string(message)); }

}  // namespace quantity
}  // namespace vexlo

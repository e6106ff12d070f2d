/*
 * Guards a run at its edges: it throws an OxleError on the first unusable input, candle or order
 * value it meets, and lists the warnings for a parsed program. Small helpers classify and compare
 * numbers exactly, and the checks for row data and inputs are built on them. Candles arrive either
 * as rows of Values or as columns; the column form first tries a fast pass that answers only yes
 * or no, then walks bar by bar to find the fault. Both order checks reduce a field to the same few
 * facts and share one loop. No state is kept between calls.
 */
#include "oxle/check/input_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "oxle/core/errors.h"

namespace vexlo::oxle {
namespace {

using Wide = __int128;

bool is_finite_number(const Value& v) noexcept {
  if (v.is_int()) return true;
  const double* d = v.if_double();
  return d != nullptr && std::isfinite(*d);
}

// 2.0 is whole and 2.5 is not. The finite test is needed because the truncation of an infinity
// equals itself and would pass.
bool is_whole(const Value& v) noexcept {
  if (v.is_int()) return true;
  const double* d = v.if_double();
  return d != nullptr && std::isfinite(*d) && std::trunc(*d) == *d;
}

// Exact three-way comparison of a whole number with a non-NaN double.
int compare_wide(Wide i, double d) noexcept {
  // Every Wide this file builds is far inside this range, so the cast below
  // never overflows.
  constexpr double LIMIT = 0x1p126;
  // These two tests also settle the infinities. A NaN would slip past both and reach the cast, so
  // callers must rule it out first.
  if (d >= LIMIT) return -1;
  if (d < -LIMIT) return 1;
  // Splitting d avoids converting i to a double, which has only 53 bits of precision. With i =
  // 9007199254740993 and d = 9007199254740992.0 the result is 1, while a converted i would round
  // to d and look equal.
  const double whole = std::trunc(d);
  const auto t = static_cast<Wide>(whole);
  if (i != t) return i < t ? -1 : 1;
  // The whole parts tie here, so the fraction decides. For 2 against 2.5 it is 0.5 and the result
  // is -1; for -2 against -2.5 truncation gives -2, the fraction is -0.5 and the result is 1.
  const double frac = d - whole;  // exact: whole is d without its fraction
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

// A NaN on either side would come out as 0, that is equal, so this may only be called once NaN is
// excluded.
int compare_doubles(double a, double b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// Int or Double against Int or Double; nothing when a NaN makes them unordered.
std::optional<int> compare_numbers(const Value& a, const Value& b) noexcept {
  const std::int64_t* ai = a.if_int();
  const std::int64_t* bi = b.if_int();
  const double* ad = a.if_double();
  const double* bd = b.if_double();
  // Must stay ahead of the comparisons below, as neither compare_wide nor compare_doubles can
  // handle a NaN.
  if ((ad != nullptr && std::isnan(*ad)) || (bd != nullptr && std::isnan(*bd))) return std::nullopt;
  if (ai != nullptr && bi != nullptr) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  if (ai != nullptr && bd != nullptr) return compare_wide(*ai, *bd);
  // compare_wide takes the whole number first, so the pair is swapped and the sign turned back:
  // 2.5 against 2 asks for 2 against 2.5, gets -1 and returns 1.
  if (ad != nullptr && bi != nullptr) return -compare_wide(*bi, *ad);
  if (ad != nullptr && bd != nullptr) return compare_doubles(*ad, *bd);
  // Reached when at least one side is no number, such as a text or Bool bound. Callers read this
  // as "no order", not as a failure.
  return std::nullopt;
}

// False also covers NaN, -0.0 and values that are no numbers, so it proves a value non-negative
// only after is_finite_number has passed.
bool is_negative(const Value& v) noexcept {
  if (const std::int64_t* i = v.if_int()) return *i < 0;
  const double* d = v.if_double();
  return d != nullptr && *d < 0;
}

// -0.0 compares equal to 0 and therefore counts as zero.
bool is_zero(const Value& v) noexcept {
  if (const std::int64_t* i = v.if_int()) return *i == 0;
  const double* d = v.if_double();
  return d != nullptr && *d == 0;
}

// An option matches when the numbers agree by value (1 and 1.0); any other pair
// must be the same value of the same kind, so true never matches 1.
bool option_matches(const Value& value, const Value& option) {
  if (value.is_numeric() && option.is_numeric()) {
    // A NaN has no order, so it matches no option, not even another NaN.
    const std::optional<int> order = compare_numbers(value, option);
    return order.has_value() && *order == 0;
  }
  return value == option;
}

// Truth of a row flag: a non-empty or non-zero value of any kind counts, so a
// flag written as text ("true") or as a number still marks a forming bar.
bool is_set(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null:
      return false;
    case ValueKind::Bool:
      return *v.if_bool();
    case ValueKind::Int:
      return *v.if_int() != 0;
    case ValueKind::Double:
      return *v.if_double() != 0;  // NaN is set
    case ValueKind::Text:
      return !v.if_text()->empty();
    case ValueKind::List:
      return !v.if_list()->empty();
    case ValueKind::Map:
      return !v.if_map()->empty();
    case ValueKind::Color:
      return true;
    case ValueKind::Array:
      return v.if_array()->size() > 0;
    case ValueKind::TypedArray:
      return v.if_typed_array()->size() > 0;
    case ValueKind::Object:
      return v.if_object()->size() > 0;
    case ValueKind::TypedObject:
      return v.if_typed_object()->size() > 0;
    case ValueKind::Reference:
      return true;
    case ValueKind::Link:
      return true;
  }
  return true;
}

// Stricter than the negation of is_set: an absent key, a null, a 0 or an empty text is not false
// here, only the Bool itself. A row without "complete" or "final" thus counts as closed.
bool is_false(const Value* v) noexcept { return v != nullptr && v->is_bool() && !*v->if_bool(); }

// One shared instance with static lifetime, so callers can bind a reference to it in place of an
// absent map without copying or dangling.
const ValueMap& empty_map() {
  static const ValueMap empty;
  return empty;
}

// ---- inputs -----------------------------------------------------------------

void check_input(const std::string& name, const Value& value, const ValueMap& decl) {
  // An absent or null type means float. A type that is not text matches none of the names tested
  // below, so the value is then checked as text.
  const Value* type_value = decl.find("type");
  std::string_view type = "float";
  if (type_value != nullptr && !type_value->is_null()) {
    const std::string* t = type_value->if_text();
    type = t != nullptr ? std::string_view(*t) : std::string_view();
  }

  if (type == "int" || type == "float") {
    if (!is_finite_number(value)) throw OxleError(name + " must be a finite number.");
    if (type == "int" && !is_whole(value)) throw OxleError(name + " must be an integer.");
    // Only numeric bounds take part; a NaN bound orders nothing.
    const Value* lo = decl.find("min");
    const Value* hi = decl.find("max");
    // Both bounds are inclusive: with max 10, the value 10 compares as 0 and passes, while 10.5
    // compares as 1 and is refused. An absent bound leaves its side open.
    const std::optional<int> below = lo != nullptr ? compare_numbers(value, *lo) : std::nullopt;
    const std::optional<int> above = hi != nullptr ? compare_numbers(value, *hi) : std::nullopt;
    if ((below.has_value() && *below < 0) || (above.has_value() && *above > 0)) {
      throw OxleError(name + " is outside its declared range.");
    }
  } else if (type == "bool") {
    if (!value.is_bool()) throw OxleError(name + " must be true or false.");
  } else {
    const std::string* t = value.if_text();
    // Bytes that are no UTF-8 text are not text of any length.
    if (t == nullptr || !text::is_valid_utf8(*t) || text::length(*t) > MAX_INPUT_TEXT_CHARS) {
      throw OxleError(name + " must be text of at most 256 characters.");
    }
  }

  // Options narrow the checks above rather than replace them, so a listed option outside min and
  // max is still refused. Options that are neither a list nor an array, or that are empty,
  // restrict nothing.
  const Value* options = decl.find("options");
  if (options == nullptr) return;
  const ValueList* choices = options->if_list();
  if (choices == nullptr) choices = options->array_items();
  if (choices == nullptr || choices->empty()) return;
  const bool found =
      std::any_of(choices->begin(), choices->end(), [&](const Value& option) { return option_matches(value, option); });
  if (!found) throw OxleError(name + " is not an available option.");
}

// ---- candles ----------------------------------------------------------------

constexpr std::array<std::string_view, 6> CANDLE_FIELDS = {"time", "open", "high", "low", "close", "volume"};

// The difference of two candle times: exact between two Ints, in double
// arithmetic as soon as one of them is a Double.
struct TimeStep {
  // Selects the member that holds the difference: whole when true, real when false. The other one
  // stays 0 and must not be read.
  bool exact = true;
  Wide whole = 0;
  double real = 0;
};

// Both times must already be known to be Int or Double, because the result of if_double() is
// dereferenced without a test.
TimeStep time_step(const Value& later, const Value& earlier) noexcept {
  const std::int64_t* a = later.if_int();
  const std::int64_t* b = earlier.if_int();
  // Widened before subtracting, since two 64-bit times can lie further apart than 64 bits hold:
  // 9e18 minus -9e18 is 1.8e19, above the limit of about 9.2e18.
  if (a != nullptr && b != nullptr) return {true, static_cast<Wide>(*a) - static_cast<Wide>(*b), 0};
  const double x = a != nullptr ? static_cast<double>(*a) : *later.if_double();
  const double y = b != nullptr ? static_cast<double>(*b) : *earlier.if_double();
  return {false, 0, x - y};
}

bool is_positive(const TimeStep& s) noexcept { return s.exact ? s.whole > 0 : s.real > 0; }

// Steps of different kinds can still agree: times 60, 120 and 180.0 give an exact 60 and then a
// real 60.0, which compare_wide finds equal. The NaN tests keep its precondition. No tolerance is
// applied.
bool same_step(const TimeStep& a, const TimeStep& b) noexcept {
  if (a.exact && b.exact) return a.whole == b.whole;
  if (a.exact) return !std::isnan(b.real) && compare_wide(a.whole, b.real) == 0;
  if (b.exact) return !std::isnan(a.real) && compare_wide(b.whole, a.real) == 0;
  return a.real == b.real;
}

// The index counts from 0 at the oldest bar. Since this never returns, code after a call may rely
// on the tested condition.
[[noreturn]] void fail_candle(std::size_t index, std::string_view what) {
  throw OxleError("Candle " + std::to_string(index) + " " + std::string(what));
}

// ---- orders -----------------------------------------------------------------

struct OrderField {
  std::string_view name;
  // Points at the member of a rule that holds the expression, so one loop can walk the fields of
  // whichever rule it is given.
  ExprPtr OxleOrderRule::*member;
  bool zero_allowed;
};

// Checked in this order, each before the next is evaluated.
constexpr std::array<OrderField, 10> ORDER_FIELDS = {{
    {"price_expr", &OxleOrderRule::price_expr, false},
    {"expire_after_expr", &OxleOrderRule::expire_after_expr, true},
    {"size_expr", &OxleOrderRule::size_expr, false},
    {"risk_expr", &OxleOrderRule::risk_expr, false},
    {"max_notional_expr", &OxleOrderRule::max_notional_expr, false},
    {"min_rr_expr", &OxleOrderRule::min_rr_expr, true},
    {"min_stop_pct_expr", &OxleOrderRule::min_stop_pct_expr, true},
    {"max_stop_pct_expr", &OxleOrderRule::max_stop_pct_expr, true},
    {"stoploss_expr", &OxleOrderRule::stoploss_expr, false},
    {"takeprofit_expr", &OxleOrderRule::takeprofit_expr, false},
}};

// What the order checks read of a field's value.
struct OrderFacts {
  // Must be tested first: a NaN yields false for the other three facts as well, so it would
  // otherwise pass as neither negative nor zero.
  bool finite = false;  // a finite number
  bool negative = false;
  bool zero = false;
  bool whole = false;
};

OrderFacts order_facts(const Value& v) noexcept {
  return {is_finite_number(v), is_negative(v), is_zero(v), is_whole(v)};
}

// A number as the Double value of it would be read.
OrderFacts order_facts(double d) noexcept {
  return {std::isfinite(d), d < 0, d == 0, std::isfinite(d) && std::trunc(d) == d};
}

// The messages name the bar only once a field fails, so a passing order
// builds no text.
template <class Facts>
void check_order_fields(const OxleOrderRule& rule, Facts&& facts_of, std::int64_t bar_index) {
  // facts_of runs inside the loop, so a refused field stops the evaluation of those after it.
  // Reordering the table changes which expressions run and which message appears.
  for (const OrderField& field : ORDER_FIELDS) {
    const ExprPtr& expr = rule.*field.member;
    // An absent expression means the order does not use that field, which is no error.
    if (!expr) continue;
    const OrderFacts facts = facts_of(expr);
    if (!facts.finite) {
      throw OxleError("Order " + std::string(field.name) + " is unresolved at bar " + std::to_string(bar_index) +
                      "; gate the condition until inputs are ready.");
    }
    // A size of 0 is refused while a min_rr_expr of 0 passes. A negative value is refused for
    // every field.
    if (facts.negative || (!field.zero_allowed && facts.zero)) {
      throw OxleError("Order " + std::string(field.name) + " is invalid at bar " + std::to_string(bar_index) +
                      "; supply a positive value.");
    }
    // Found by its member pointer, not its name. 3.0 bars pass and 2.5 do not; -2.5 has already
    // been refused above as not positive.
    if (field.member == &OxleOrderRule::expire_after_expr && !facts.whole) {
      throw OxleError("Order expiry must be an integer number of bars.");
    }
  }
}

// Header settings that only seed the backtest form; an explicit configuration
// overrides them.
constexpr std::string_view HEADER_ORDER_SETTINGS[] = {
    "limit",        "hedging",        "reverse",         "size_pct",         "pyramiding",
    "slippage_pct", "commission_pct", "initial_capital", "fee_discount_pct", "commission_cash_per_order",
};
}  // namespace

ValueMap validate_inputs(const OxleProgram& program, const Value& overrides) {
  const ValueMap* given = overrides.if_map();
  if (given == nullptr) throw OxleError("Oxle inputs must be an object.");

  // Points into the overrides, so no name is copied. The smallest name is kept, which makes the
  // message independent of the order given: z and b report b. Comparing bytes gives code-point
  // order for UTF-8 names.
  const std::string* unknown = nullptr;
  for (const auto& [name, value] : *given) {
    if (!program.inputs.contains(name) && (unknown == nullptr || name < *unknown)) unknown = &name;
  }
  if (unknown != nullptr) throw OxleError("Unknown Oxle input: " + *unknown);

  std::vector<ValueMap::Entry> merged;
  merged.reserve(program.inputs.size());
  // Walks the declarations, not the overrides, so the result has one entry per declared input and
  // keeps their order.
  for (const auto& [name, fallback] : program.inputs) {
    const Value* override_value = given->find(name);
    merged.emplace_back(name, override_value != nullptr ? *override_value : fallback);
  }
  // Runs after the merge, so defaults are checked just like overrides, and an unknown name is
  // reported before any bad value.
  for (const auto& [name, value] : merged) {
    const Value* meta = program.input_meta.find(name);
    // An input whose declaration is absent or not a Map is checked against an empty one, which
    // makes it a float without bounds or options.
    const ValueMap* decl = meta != nullptr ? meta->if_map() : nullptr;
    check_input(name, value, decl != nullptr ? *decl : empty_map());
  }
  return ValueMap(std::move(merged));
}

void validate_causal_data(const ValueList& rows) {
  if (rows.size() < 2) throw OxleError("causal-1 requires at least two bars to establish the chart interval.");

  std::optional<TimeStep> first_step;
  // Points at a time inside rows, which stays in place for the whole loop.
  const Value* previous_time = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ValueMap* row = rows[i].if_map();
    // A row that is no Map is read as an empty one, so it fails below on its missing time with the
    // usual candle message.
    const ValueMap& fields = row != nullptr ? *row : empty_map();

    std::array<const Value*, CANDLE_FIELDS.size()> v{};
    for (std::size_t f = 0; f < CANDLE_FIELDS.size(); ++f) {
      v[f] = fields.find(CANDLE_FIELDS[f]);
      // The code below depends on this test: cmp dereferences an optional that only finite numbers
      // are sure to fill, and time_step needs a numeric time.
      if (v[f] == nullptr || !is_finite_number(*v[f])) {
        fail_candle(i, std::string(CANDLE_FIELDS[f]) + " must be finite numeric data.");
      }
    }
    const Value& time = *v[0];
    const Value& open = *v[1];
    const Value& high = *v[2];
    const Value& low = *v[3];
    const Value& close = *v[4];
    const Value& volume = *v[5];
    // Finite numbers are always ordered, so the comparisons below have values.
    const auto cmp = [](const Value& a, const Value& b) { return *compare_numbers(a, b); };
    // Open 10, high 12, low 9, close 11 passes; lowering high to 10.5 fails because it falls below
    // close. Equal prices are allowed, so a flat bar passes.
    const bool well_formed = is_whole(time) && !is_negative(volume) && cmp(high, open) >= 0 && cmp(high, close) >= 0 &&
                             cmp(high, low) >= 0 && cmp(low, open) <= 0 && cmp(low, close) <= 0;
    if (!well_formed) fail_candle(i, "violates the OHLCV contract.");

    const Value* partial = fields.find("partial");
    const bool last = i + 1 == rows.size();
    // Only "final" is excused on the newest row. A set "partial" or a false "complete" is refused
    // there too.
    if ((partial != nullptr && is_set(*partial)) || is_false(fields.find("complete")) ||
        (!last && is_false(fields.find("final")))) {
      throw OxleError("Causal history requires complete closed bars; only the newest bar may be forming.");
    }

    // Stores this time and fetches the one before in a single step, so the first bar is remembered
    // even though the loop then skips it.
    const Value* earlier = std::exchange(previous_time, &time);
    if (earlier == nullptr) continue;
    const TimeStep step = time_step(time, *earlier);
    // The first gap sets the interval and then trivially equals itself, so only its sign is really
    // tested. For times 0, 60, 120, 240 the last step is 120, not 60, and is refused.
    if (!first_step.has_value()) first_step = step;
    if (!is_positive(step) || !same_step(step, *first_step)) {
      throw OxleError("Causal history requires strictly ordered regular candle times without gaps.");
    }
  }
}

namespace {

// Whether candles with no mask and no forming bar pass every causal check, in
// one pass without branches per bar; the full pass names the first bar that
// fails.
bool plain_causal_columns(const CandleColumns& candles) noexcept {
  // False means only that the fast pass cannot vouch for the candles. A mask that marks nothing,
  // or a forming newest bar, also ends up in the full pass.
  const bool masked = !candles.time_missing.empty() || !candles.open_missing.empty() ||
                      !candles.high_missing.empty() || !candles.low_missing.empty() ||
                      !candles.close_missing.empty() || !candles.volume_missing.empty() || !candles.forming.empty();
  const std::size_t n = candles.size();
  // The length test also protects the read of time[1] below.
  if (masked || n < 2) return false;
  const std::int64_t* time = candles.time.data();
  const double* open = candles.open.data();
  const double* high = candles.high.data();
  const double* low = candles.low.data();
  const double* close = candles.close.data();
  const double* volume = candles.volume.data();
  // With this step positive and each later one required to equal it, the times are strictly
  // increasing without a separate order test.
  const Wide step = static_cast<Wide>(time[1]) - static_cast<Wide>(time[0]);
  if (step <= 0) return false;
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = open[i], h = high[i], l = low[i], c = close[i], v = volume[i];
    // The single & evaluates each test without a jump. A NaN price or volume is caught here even
    // where the comparisons on the next line let it through, as !(v < 0) does.
    ok &= std::isfinite(o) & std::isfinite(h) & std::isfinite(l) & std::isfinite(c) & std::isfinite(v);
    ok &= !(v < 0) & (h >= o) & (h >= c) & (h >= l) & (l <= o) & (l <= c);
  }
  // Starts at 1 because it looks one bar back, and widens before subtracting so that distant times
  // cannot overflow.
  for (std::size_t i = 1; i < n; ++i) ok &= static_cast<Wide>(time[i]) - static_cast<Wide>(time[i - 1]) == step;
  return ok;
}

}  // namespace

void validate_causal_data(const CandleColumns& candles) {
  candles.check();
  const std::size_t n = candles.size();
  if (n < 2) throw OxleError("causal-1 requires at least two bars to establish the chart interval.");
  // A pass here is final. Otherwise the loop below repeats the checks with a branch per rule, to
  // name the first bad bar or to accept masks and a forming newest bar.
  if (plain_causal_columns(candles)) return;
  // In CANDLE_FIELDS order after "time".
  const std::array<const std::vector<double>*, 5> prices = {&candles.open, &candles.high, &candles.low,
                                                             &candles.close, &candles.volume};
  const std::array<const std::vector<std::uint8_t>*, 5> masks = {
      &candles.open_missing, &candles.high_missing, &candles.low_missing, &candles.close_missing,
      &candles.volume_missing};
  std::optional<Wide> first_step;
  for (std::size_t i = 0; i < n; ++i) {
    // Column times are integers, so a missing entry is the only way for one to fail; no test for
    // finite or whole is needed.
    if (missing_at(candles.time_missing, i)) fail_candle(i, "time must be finite numeric data.");
    std::array<double, 5> v{};
    for (std::size_t f = 0; f < prices.size(); ++f) {
      v[f] = (*prices[f])[i];
      if (missing_at(*masks[f], i) || !std::isfinite(v[f])) {
        // The price arrays leave out time, so field f has its name at f + 1: f = 0 is "open".
        fail_candle(i, std::string(CANDLE_FIELDS[f + 1]) + " must be finite numeric data.");
      }
    }
    const double open = v[0], high = v[1], low = v[2], close = v[3], volume = v[4];
    const bool well_formed =
        !(volume < 0) && high >= open && high >= close && high >= low && low <= open && low <= close;
    if (!well_formed) fail_candle(i, "violates the OHLCV contract.");
    // The newest bar is not asked at all, so its forming flag has no effect.
    if (i + 1 != n && candles.is_forming(i)) {
      throw OxleError("Causal history requires complete closed bars; only the newest bar may be forming.");
    }
    if (i == 0) continue;
    const Wide step = static_cast<Wide>(candles.time[i]) - static_cast<Wide>(candles.time[i - 1]);
    if (!first_step.has_value()) first_step = step;
    // The step is an exact integer here, so plain comparison does the work of is_positive and
    // same_step in the row check.
    if (step <= 0 || step != *first_step) {
      throw OxleError("Causal history requires strictly ordered regular candle times without gaps.");
    }
  }
}

std::vector<std::string> program_warnings(const OxleProgram& program) {
  std::vector<std::string> warnings;
  // The views refer to the literals of the static table, not to the program's settings, so they
  // stay valid.
  std::vector<std::string_view> named;
  for (std::string_view key : HEADER_ORDER_SETTINGS) {
    // Presence alone counts; a setting whose value is null is still listed.
    if (program.settings.contains(key)) named.push_back(key);
  }
  if (!named.empty()) {
    // The table is not alphabetical, so the names are sorted for the message: reverse and limit in
    // a header read "limit, reverse".
    std::sort(named.begin(), named.end());
    std::string text = "Script header defaults (";
    for (std::size_t k = 0; k < named.size(); ++k) {
      if (k > 0) text += ", ";
      text += named[k];
    }
    text +=
        ") are metadata/UI defaults; the explicit backtest configuration is authoritative. Review effective "
        "configuration before running.";
    warnings.push_back(std::move(text));
  }
  // A null profile is no profile: legacy-1.
  const Value* semantics = program.settings.find("semantics");
  const std::string* profile = semantics != nullptr ? semantics->if_text() : nullptr;
  // An absent setting, a null and the text "legacy-1" all warn. Any other text, or a value of
  // another kind, does not.
  if (semantics == nullptr || semantics->is_null() || (profile != nullptr && *profile == "legacy-1")) {
    warnings.emplace_back(
        "Legacy Oxle semantics: nz(null) stays null, equal-endpoint sessions match one minute, and HTF may "
        "repaint. Use an explicit migration preview before changing to script(version = 2).");
  }
  return warnings;
}

void validate_order_values(const OxleOrderRule& rule, const std::function<Value(const ExprPtr&)>& evaluate,
                           std::int64_t bar_index) {
  // The facts are taken from the Value itself, so its kind still matters: a Bool is no number and
  // is refused as unresolved.
  check_order_fields(rule, [&](const ExprPtr& expr) { return order_facts(evaluate(expr)); }, bar_index);
}

void validate_order_numbers(const OxleOrderRule& rule, FunctionRef<double(const ExprPtr&)> number,
                            std::int64_t bar_index) {
  check_order_fields(rule, [&](const ExprPtr& expr) { return order_facts(number(expr)); }, bar_index);
}

}  // namespace vexlo::oxle

/*
 * Compares a candidate trace with a reference, event by event, and reports the first place where
 * they differ. Both traces must first be admitted as complete and well formed, then their contexts
 * must be equal and the tolerances valid; a failure in these steps throws TraceAdmissionError. A
 * difference between admitted traces is an ordinary result instead. The channel table drives both
 * halves: admission takes the required fields from it, and comparison takes the channel order and
 * the fields that may have a tolerance.
 */
#include "oxle/tracing/trace_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>

namespace vexlo::oxle {
namespace {

// An event may carry fields beyond the required ones; they are compared too, but without a
// tolerance.
struct ChannelSpec {
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::string_view> numeric;  // the only fields that may take a tolerance
  bool unique_identity;                   // no two events share (time, id)
};

// In comparison order.
const std::vector<ChannelSpec>& channels() {
  static const std::vector<ChannelSpec> specs{
      {"signals", {"sequence", "time", "id", "value"}, {}, true},
      {"fills",
       {"sequence", "time", "id", "order_id", "side", "action", "price", "quantity", "fee"},
       {"price", "quantity", "fee"},
       true},
      {"balances",
       {"sequence", "time", "cash", "realized", "unrealized", "equity"},
       {"cash", "realized", "unrealized", "equity"},
       false},
  };
  return specs;
}

// Being noreturn, it lets the checks below go on to use a value right after the test that refuses
// a bad one.
[[noreturn]] void refuse(const std::string& message) { throw TraceAdmissionError(message); }

bool is_real(const Json& v) { return v.is_number(); }  // booleans are no numbers here

// Emptiness as evidence: absent, null, "", an empty list or map, false or zero.
bool is_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

// A key that is present but blank counts as missing, and so does a lookup in something that is not
// an object.
bool has_value(const Json& map, std::string_view key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && !is_blank(*it);
}

// Walks the whole value and builds the path as it descends, so a bad price in the third fill is
// reported as reference.fills[2].price. Integers need no test, since only a float can hold NaN or
// infinity.
void require_finite(const Json& value, const std::string& path) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) refuse("Non-finite number at " + path);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) require_finite(it.value(), path + "." + it.key());
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) require_finite(value[i], path + "[" + std::to_string(i) + "]");
  }
}


// Keys are sorted when a part is written, so two objects that differ only in member order give the
// same identity.
std::string identity_key(const Json& event) {
  // Real numbers are keyed by value so 1 and 1.0 collide as they compare equal.
  auto part = [](const Json& v) {
    if (is_real(v)) return "n:" + write_json(Json(v.get<double>()));
    return "v:" + write_json(v, {.sort_keys = true});
  };
  return part(event["time"]) + "|" + part(event["id"]);
}

void admit(const Json& trace, const std::string& name) {
  // This runs before the shape checks, so the later steps can treat any number in the trace as
  // finite.
  require_finite(trace, name);
  if (!trace.is_object() || !trace.contains("context") || !trace["context"].is_object())
    refuse(name + ": missing context");
  const Json& context = trace["context"];
  // Only an absent or null context field is refused here; 0, false and an empty string are
  // accepted, unlike in the evidence fields below.
  for (std::string_view field : MATCHED_CONTEXT_FIELDS) {
    auto it = context.find(field);
    if (it == context.end() || it->is_null()) refuse(name + ": missing matched context " + std::string(field));
  }
  for (std::string_view key : {"source_sha256", "runtime", "capture"})
    if (!has_value(trace, key)) refuse(name + ": missing " + std::string(key));
  const Json& capture = trace["capture"];
  if (!capture.is_object() || !has_value(capture, "artifact_sha256") || !has_value(capture, "method"))
    refuse(name + ": capture must identify method and source artifact hash");

  for (const ChannelSpec& spec : channels()) {
    const std::string channel(spec.name);
    auto found = trace.find(spec.name);
    if (found == trace.end() || !found->is_array()) refuse(name + ": missing complete " + channel + " trace");
    const Json& events = *found;
    // Signals and fills may be empty lists, as a run can have none, but they must be present.
    if (channel == "balances" && events.empty()) refuse(name + ": account balance trace cannot be empty");
    // Starting at -1 makes 0 the lowest sequence allowed. Gaps are fine: 0, 4, 9 passes, while 0,
    // 4, 4 is refused.
    std::int64_t previous = -1;
    std::set<std::string> identities;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Json& event = events[i];
      const std::string path = name + "." + channel + "[" + std::to_string(i) + "]";
      bool complete = event.is_object() && std::all_of(spec.required.begin(), spec.required.end(),
                                                       [&](std::string_view f) { return event.contains(f); });
      if (!complete) refuse(path + ": incomplete event");
      const Json& sequence = event["sequence"];
      // A float is no sequence number even when integral.
      if (!sequence.is_number_integer()) refuse(path + ": sequence must strictly increase");
      // An unsigned value above INT64_MAX is capped, because a plain conversion could turn it
      // negative.
      const std::int64_t current = sequence.is_number_unsigned() && sequence.get<std::uint64_t>() > INT64_MAX
                                       ? INT64_MAX
                                       : sequence.get<std::int64_t>();
      if (current <= previous) refuse(path + ": sequence must strictly increase");
      previous = current;
      // Testing for a number is enough for the "finite" in the message, since require_finite has
      // already covered the trace.
      for (std::string_view field : spec.numeric)
        if (!is_real(event[field])) refuse(path + ": " + std::string(field) + " must be a finite number");
      if (event["time"].is_null()) refuse(path + ": missing event time");
      // The flag is tested first because balances do not require an id, so no identity may be
      // built for them.
      if (spec.unique_identity && !identities.insert(identity_key(event)).second)
        refuse(path + ": duplicate event identity");
    }
  }
}

struct Tolerance {
  double absolute = 0.0;
  double relative = 0.0;
};

// Splits at the first dot: "fills.price" gives channel fills and field price. The result is null
// for a key without a dot, an unknown channel or a field not listed as numeric, such as
// "signals.value". The field is a view into key and must not outlive it.
const ChannelSpec* channel_of(std::string_view key, std::string_view* field) {
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return nullptr;
  for (const ChannelSpec& spec : channels()) {
    if (spec.name != key.substr(0, dot)) continue;
    *field = key.substr(dot + 1);
    return std::find(spec.numeric.begin(), spec.numeric.end(), *field) != spec.numeric.end() ? &spec : nullptr;
  }
  return nullptr;
}

// Null means no tolerances at all. Otherwise each entry maps "channel.field" to a pair of
// non-negative numbers, absolute first and relative second. One bad entry refuses the whole map.
std::vector<std::pair<std::string, Tolerance>> read_tolerances(const Json& tolerances) {
  std::vector<std::pair<std::string, Tolerance>> out;
  if (tolerances.is_null()) return out;
  if (!tolerances.is_object()) refuse("Invalid tolerances");
  for (auto it = tolerances.begin(); it != tolerances.end(); ++it) {
    std::string_view field;
    if (channel_of(it.key(), &field) == nullptr) refuse("Tolerance not allowed for " + it.key());
    const Json& pair = it.value();
    bool valid = pair.is_array() && pair.size() == 2 && std::all_of(pair.begin(), pair.end(), [](const Json& v) {
                   return is_real(v) && std::isfinite(v.get<double>()) && v.get<double>() >= 0.0;
                 });
    if (!valid) refuse("Invalid tolerance for " + it.key());
    out.emplace_back(it.key(), Tolerance{pair[0].get<double>(), pair[1].get<double>()});
  }
  return out;
}

// Without an entry both limits are zero, which leaves no room for a numeric difference.
Tolerance tolerance_for(const std::vector<std::pair<std::string, Tolerance>>& tolerances, const std::string& key) {
  for (const auto& [k, t] : tolerances)
    if (k == key) return t;
  return {};
}

Json sorted_keys(const Json& event) {
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return Json(keys);
}

// Integer and float count as one type, so 1 and 1.0 are not told apart by how they are stored.
bool same_type(const Json& a, const Json& b) {
  if (is_real(a) && is_real(b)) return true;
  return a.type() == b.type();
}

}  // namespace

Comparison compare_traces(const Json& reference, const Json& candidate, const Json& tolerances) {
  // Admission comes first because the code below indexes context fields and channels without
  // checking that they exist.
  admit(reference, "reference");
  admit(candidate, "candidate");
  const Json& ref_context = reference["context"];
  const Json& cand_context = candidate["context"];
  for (std::string_view field : MATCHED_CONTEXT_FIELDS)
    if (!same_json_value(ref_context[field], cand_context[field])) refuse("Mismatched context: " + std::string(field));
  // The loop above names the matched field that differs; this catches the rest, including a field
  // found on one side only.
  if (!same_json_value(ref_context, cand_context)) refuse("Mismatched additional context fields");
  const auto allowed = read_tolerances(tolerances);

  Comparison result;
  for (const ChannelSpec& spec : channels()) {
    const std::string channel(spec.name);
    const Json& left = reference[channel];
    const Json& right = candidate[channel];
    // The entry is added before any event is compared, so a failing channel is listed with the
    // number of events that matched before it, and later channels are not listed. The reference
    // into the vector is used only until the next channel is added.
    result.compared_events.emplace_back(channel, 0);
    std::int64_t& matched = result.compared_events.back().second;
    // Taking the longer length makes a surplus event a difference: with 3 reference and 2
    // candidate events, index 2 fails as "event", with null as the actual value.
    const std::size_t length = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < length; ++i) {
      auto fail = [&](std::string field, Json expected, Json actual) {
        result.first_difference =
            Difference{channel, static_cast<std::int64_t>(i), std::move(field), std::move(expected), std::move(actual)};
        return result;
      };
      if (i >= left.size() || i >= right.size())
        return fail("event", i < left.size() ? left[i] : Json(nullptr), i < right.size() ? right[i] : Json(nullptr));
      const Json& a = left[i];
      const Json& b = right[i];
      Json a_keys = sorted_keys(a);
      // Both events must have the same set of fields, so the lookups by key below exist on both
      // sides.
      if (a_keys != sorted_keys(b)) return fail("fields", a_keys, sorted_keys(b));
      // Fields are visited in alphabetical order, so a fill that differs in both price and fee
      // reports fee.
      for (const Json& key_json : a_keys) {
        const std::string& key = key_json.get_ref<const std::string&>();
        const Json& x = a[key];
        const Json& y = b[key];
        bool equal = same_type(x, y) && same_json_value(x, y);
        if (!equal && is_real(x) && is_real(y)) {
          Tolerance t = tolerance_for(allowed, channel + "." + key);
          double dx = x.get<double>();
          double dy = y.get<double>();
          // The larger of the two limits applies, not their sum. With absolute 0.1 and relative
          // 0.005, 100 against 100.4 allows 0.502, so the difference of 0.4 passes.
          equal = std::fabs(dx - dy) <= std::max(t.relative * std::max(std::fabs(dx), std::fabs(dy)), t.absolute);
        }
        if (!equal) return fail(key, x, y);
      }
      ++matched;
    }
  }
  // Reached only when no channel returned a difference.
  result.passed = true;
  return result;
}

}  // namespace vexlo::oxle

/*
 * Evaluates the builtins that construct, read and rebuild immutable arrays and objects, and infers
 * their result kinds from argument kinds. evaluate_composition dispatches by id to the
 * constructors, the array branch or the object branch; these read the input by reference, charge
 * steps by its size and build a new container for a change. Rebuilt containers pass through
 * account(), which charges them to the budget. infer_composition applies parallel checks to kind
 * names without values, so a rule changed in one path usually has to change in the other. Failures
 * are raised as OxleError through fail() or _error().
 */
#include "oxle/values/composition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "oxle/core/budget.h"
#include "oxle/values/typed_values.h"

namespace vexlo::oxle {

namespace {

using namespace composition;

// Stands for a free number of arguments; array and object are the rows that use it.
constexpr std::string_view ANY[] = {"*"};
constexpr std::string_view ITEMS[] = {"items"};
constexpr std::string_view ITEMS_INDEX_FALLBACK[] = {"items", "index", "fallback"};
constexpr std::string_view ITEMS_INDEX_VALUE[] = {"items", "index", "value"};
constexpr std::string_view ITEMS_VALUE[] = {"items", "value"};
constexpr std::string_view ITEMS_START_END[] = {"items", "start", "end"};
constexpr std::string_view LEFT_RIGHT[] = {"left", "right"};
constexpr std::string_view ITEMS_DESCENDING[] = {"items", "descending"};
constexpr std::string_view RECORD[] = {"record"};
constexpr std::string_view RECORD_KEY_FALLBACK[] = {"record", "key", "fallback"};
constexpr std::string_view RECORD_KEY_VALUE[] = {"record", "key", "value"};
constexpr std::string_view RECORD_KEY[] = {"record", "key"};

// Rows are found by name or through a table indexed by builtin id, so their order here carries no
// meaning. The result kind in the fourth column is what infer_composition returns when no typed
// array decides it; "unknown" marks builtins whose result depends on the stored value.
constexpr CompositionDef DEFS[] = {
    {"array", ANY, 0, "array", "array(1, 2, 3)", "Construct an immutable ordered array. Empty array() is valid."},
    {"array_get", ITEMS_INDEX_FALLBACK, 2, "unknown", "array_get(array(3, 5), 1)",
     "Zero-based access; absent indexes return fallback (default null). Negative indexes are rejected."},
    {"array_set", ITEMS_INDEX_VALUE, 3, "array", "array_set(array(3, 5), 1, 7)",
     "Return a new array with an existing index replaced; original and history remain unchanged."},
    {"array_push", ITEMS_VALUE, 2, "array", "array_push(array(3), 5)", "Return a new array with one appended value."},
    {"array_pop", ITEMS, 1, "array", "array_pop(array(3, 5))",
     "Return an array without its last item. Empty remains empty."},
    {"array_slice", ITEMS_START_END, 2, "array", "array_slice(array(3, 5, 7), 1, 3)",
     "Return start-inclusive/end-exclusive slice; bounds clamp at length, end defaults to length."},
    {"array_concat", LEFT_RIGHT, 2, "array", "array_concat(array(3), array(5))",
     "Return concatenated arrays within the collection bound."},
    {"array_reverse", ITEMS, 1, "array", "array_reverse(array(3, 5))", "Return a reversed copy."},
    {"array_sort", ITEMS_DESCENDING, 1, "array", "array_sort(array(5, 3), false)",
     "Stable numeric or text sort; mixed types, nulls and nested values are rejected."},
    {"array_sum", ITEMS, 1, "number", "array_sum(array(3, 5))",
     "Sum numeric-or-null elements; reject every other element type before propagating null. Empty is zero; any "
     "null yields null."},
    {"array_mean", ITEMS, 1, "number", "array_mean(array(3, 5))",
     "Mean numeric-or-null elements; reject every other element type before propagating null. Empty or any null "
     "yields null."},
    {"array_min", ITEMS, 1, "number", "array_min(array(3, 5))",
     "Minimum numeric-or-null element; reject every other element type before propagating null. Empty or any null "
     "yields null."},
    {"array_max", ITEMS, 1, "number", "array_max(array(3, 5))",
     "Maximum numeric-or-null element; reject every other element type before propagating null. Empty or any null "
     "yields null."},
    {"array_index", ITEMS_VALUE, 2, "number", "array_index(array(3, 5), 5)",
     "First exactly typed matching index, or -1. Boolean true is not numeric 1."},
    {"array_contains", ITEMS_VALUE, 2, "bool", "array_contains(array(3, 5), 5)",
     "Whether an exactly typed value occurs."},
    {"array_size", ITEMS, 1, "number", "array_size(array(3, 5))", "Number of array elements."},
    {"object", ANY, 0, "object", "object(\"price\", close, \"active\", true)",
     "Construct an immutable structural object from unique text-key/value pairs, in insertion order."},
    {"field", RECORD_KEY_FALLBACK, 2, "unknown", "field(object(\"price\", close), \"price\")",
     "Read a field; missing keys return fallback (default null)."},
    {"object_set", RECORD_KEY_VALUE, 3, "object", "object_set(object(\"price\", close), \"price\", open)",
     "Return a new object. Replacement retains key order; a new key appends."},
    {"object_remove", RECORD_KEY, 2, "object", "object_remove(object(\"price\", close), \"price\")",
     "Return a new object without the key; absent keys leave an equal value."},
    {"object_has", RECORD_KEY, 2, "bool", "object_has(object(\"price\", close), \"price\")",
     "Whether a text key exists, distinct from a null field value."},
    {"object_keys", RECORD, 1, "array", "object_keys(object(\"price\", close))",
     "Keys in deterministic insertion order."},
    {"object_values", RECORD, 1, "array", "object_values(object(\"price\", close))",
     "Values in deterministic insertion order."},
    {"object_size", RECORD, 1, "number", "object_size(object(\"price\", close))", "Number of fields."},
};

// 2^63 as a double: the first double past the int64 range.
constexpr double TWO63 = 9223372036854775808.0;

// Being noreturn, it can end a function that returns a value or a reference without a dummy return
// after it.
[[noreturn]] void fail(std::string message) { throw _error(std::move(message)); }

[[noreturn]] void too_many_nodes() { fail("Collection value exceeds 16384 nested nodes."); }

std::size_t chars_of(const std::string& text) {
  if (text.size() <= MAX_TEXT_CHARS) return text.size();  // never more characters than bytes
  // Text that is not valid UTF-8 is measured in bytes instead of characters.
  if (!text::is_valid_utf8(text)) return text.size();
  return text::length(text);
}

// Booleans are excluded, so array_sum rejects them and true never equals 1.
bool is_number(const Value& v) noexcept { return v.is_int() || v.is_double(); }

// Exact comparison of an integer with a double (no rounding of the integer).
int compare_int_double(std::int64_t i, double d) noexcept {
  // The double must not be NaN, which would pass both range checks and reach the cast. From 2^63
  // up it exceeds every int64.
  if (d >= TWO63) return -1;
  // The comparison is strict because -2^63 itself is a valid int64.
  if (d < -TWO63) return 1;
  // Whole parts are compared as integers and the fraction only breaks a tie. For -2 and -2.5 the
  // whole parts match, the double lies below its whole part, and the integer is the larger.
  // Likewise 9007199254740993 stays above 9007199254740992.0, which converting the integer to
  // double would lose.
  const double whole = std::trunc(d);
  const auto t = static_cast<std::int64_t>(whole);  // in range: checked above
  if (i != t) return i < t ? -1 : 1;
  if (d > whole) return -1;
  if (d < whole) return 1;
  return 0;
}

// -1, 0 or 1 for two finite numbers of either kind.
int compare_numbers(const Value& a, const Value& b) noexcept {
  if (const std::int64_t* x = a.if_int()) {
    if (const std::int64_t* y = b.if_int()) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    return compare_int_double(*x, *b.if_double());
  }
  const double x = *a.if_double();
  // Uses the mixed comparison with its operands swapped, so the sign is turned round.
  if (const std::int64_t* y = b.if_int()) return -compare_int_double(*y, x);
  const double y = *b.if_double();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The value must be a number; another kind would dereference a null pointer. Integers beyond 2^53
// may be rounded, so exact_sum is exact over the converted doubles.
double as_double(const Value& v) noexcept {
  if (const std::int64_t* i = v.if_int()) return static_cast<double>(*i);
  return *v.if_double();
}

// The correctly rounded sum of the exact sum of `values` (Shewchuk's partials
// with a final half-even correction, as math.fsum), or nullopt when an
// intermediate sum overflows or an input is not finite.
std::optional<double> exact_sum(const ValueList& values) {
  // Holds parts that do not overlap, smallest first, whose exact total is the sum of the values
  // read so far.
  std::vector<double> partials;
  for (const Value& item : values) {
    double x = as_double(item);
    if (!std::isfinite(x)) return std::nullopt;
    std::size_t kept = 0;
    // Each part is copied into y before its slot can be reused: kept never runs ahead of the
    // position being read.
    for (double y : partials) {
      // The error term below is exact only when x has the larger magnitude.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      // Recovers what rounding took from hi. For 1e16 + 1, hi is 1e16 and lo is 1, so adding -1e16
      // later still leaves 1.
      const double lo = y - (hi - x);
      if (lo != 0.0) partials[kept++] = lo;
      x = hi;
    }
    partials.resize(kept);
    // An overflow on the way ends the sum, even if later values would have brought it back into
    // range.
    if (!std::isfinite(x)) return std::nullopt;
    partials.push_back(x);
  }
  if (partials.empty()) return 0.0;
  std::size_t n = partials.size();
  double hi = partials[--n];
  double lo = 0.0;
  // Adds from the largest part down and stops at the first rounding error. The smaller parts left
  // over can then matter only if that rounding was a tie.
  while (n > 0) {
    const double x = hi;
    const double y = partials[--n];
    hi = x + y;
    const double yr = hi - x;
    lo = y - yr;
    if (lo != 0.0) break;
  }
  // When the rest of the partials pushes the same way as lo, the exact sum
  // lies past the halfway point lo marks: round away from hi's neighbour.
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    const double y = lo * 2.0;
    const double x = hi + y;
    const double yr = x - hi;
    // hi + 2 x lo gives back exactly 2 x lo only when lo was half a unit in the last place, that
    // is, when hi was rounded at a tie. Otherwise hi is already correct.
    if (y == yr) hi = x;
  }
  if (!std::isfinite(hi)) return std::nullopt;
  return hi;
}

constexpr std::string_view UNSUPPORTED_COLLECTION_FUNCTION = "Unsupported collection function.";

// The builtins named "array_...": the table's order keeps them together.
bool is_array_builtin(BuiltinId id) noexcept { return id >= BuiltinId::ArrayConcat && id <= BuiltinId::ArraySum; }

// The element type the result of an array builtin must keep: that of the
// typed input (the right one counts too for array_concat).
const OxleTypedArray* typed_input(BuiltinId id, std::span<const Value> values) {
  // The left input takes precedence. The right one decides only for array_concat with a plain left
  // array.
  if (!values.empty()) {
    if (const OxleTypedArray* t = values[0].if_typed_array()) return t;
  }
  if (id == BuiltinId::ArrayConcat && values.size() > 1) return values[1].if_typed_array();
  return nullptr;
}

// Rebuilt containers go through here last. Branches that return early, such as array_get and
// array_size, do not.
Value account(Value result, EvalBudget& budget) {
  return charge_value(result, &budget);
}

// Scalar answers return from within their branch; branches that fill `out` fall through to the
// shared end, which builds the array, applies the element type and charges the result.
Value evaluate_array_fn(BuiltinId id, std::span<const Value> values, EvalBudget& budget) {
  static const Value null_value;
  // An argument that was not given reads as null, which is how the default fallback of array_get
  // becomes null.
  const auto at = [&values](std::size_t i) -> const Value& { return i < values.size() ? values[i] : null_value; };
  const ValueList& items = _array(at(0));
  const std::size_t n = items.size();
  // Charged before the work and at least 1, so an operation on an empty array still costs a step.
  budget.charge(static_cast<std::int64_t>(std::max<std::size_t>(1, n)));

  ValueList out;
  if (id == BuiltinId::ArrayGet) {
    const std::int64_t index = _index(at(1));
    // _index has refused negative values, so the unsigned cast keeps the number. Reading past the
    // end gives the fallback: array_get(array(3, 5), 2) is null.
    if (static_cast<std::uint64_t>(index) >= n) return at(2);
    return items[static_cast<std::size_t>(index)];
  } else if (id == BuiltinId::ArraySize) {
    return Value(static_cast<std::int64_t>(n));
  } else if (id == BuiltinId::ArraySet) {
    const std::int64_t index = _index(at(1));
    // Unlike array_get, writing past the end is an error; array_set never grows the array.
    if (static_cast<std::uint64_t>(index) >= n) fail("array_set index is outside the existing array.");
    out = items;
    out[static_cast<std::size_t>(index)] = at(2);
  } else if (id == BuiltinId::ArrayPush) {
    // The copy assignment reuses this capacity, so the append after it needs no second allocation.
    out.reserve(n + 1);
    out = items;
    out.push_back(at(1));
  } else if (id == BuiltinId::ArrayPop) {
    // The test for an empty array avoids forming an iterator before the beginning.
    out.assign(items.begin(), items.end() - (n > 0 ? 1 : 0));
  } else if (id == BuiltinId::ArraySlice) {
    const std::int64_t start = _index(at(1));
    const std::int64_t end = at(2).is_null() ? static_cast<std::int64_t>(n) : _index(at(2));
    // The order is checked before clamping: on three elements, start 7 and end 5 fail, while start
    // 7 and end 9 both clamp to 3 and give an empty array.
    if (end < start) fail("array_slice end must not precede start.");
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(start), n));
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(end), n));
    out.assign(items.begin() + static_cast<std::ptrdiff_t>(from), items.begin() + static_cast<std::ptrdiff_t>(to));
  } else if (id == BuiltinId::ArrayConcat) {
    const ValueList& right = _array(at(1));
    const OxleTypedArray* lt = at(0).if_typed_array();
    const OxleTypedArray* rt = at(1).if_typed_array();
    // Only two typed arrays can conflict here. A typed and a plain one go on to the check_value
    // call at the end.
    if (lt != nullptr && rt != nullptr && lt->element_type() != rt->element_type()) {
      fail("array_concat requires invariant matching element types.");
    }
    if (n + right.size() > MAX_ITEMS) fail("Array exceeds 4096 elements.");  // before copying
    out.reserve(n + right.size());
    out = items;
    out.insert(out.end(), right.begin(), right.end());
  } else if (id == BuiltinId::ArrayReverse) {
    out.assign(items.rbegin(), items.rend());
  } else if (id == BuiltinId::ArraySort) {
    // Only an omitted argument means ascending; an explicit null is not Boolean and fails below.
    // The reference keeps the temporary false alive.
    const Value& descending = values.size() > 1 ? values[1] : Value(false);
    if (!descending.is_bool()) fail("array_sort descending must be Boolean.");
    // Both tests hold for an empty array, which therefore sorts to an empty array.
    const bool all_numbers = std::all_of(items.begin(), items.end(), is_number);
    const bool all_texts = std::all_of(items.begin(), items.end(), [](const Value& v) { return v.is_text(); });
    if (!all_numbers && !all_texts) fail("array_sort requires all numeric or all text elements without nulls.");
    out = items;
    const bool down = descending.as_bool();
    if (all_numbers) {
      std::stable_sort(out.begin(), out.end(), [down](const Value& a, const Value& b) {
        const int c = compare_numbers(a, b);
        // Descending order reverses the comparison instead of the result, so equal elements such
        // as 1 and 1.0 keep their original order in both directions.
        return down ? c > 0 : c < 0;
      });
    } else {
      // UTF-8 byte order is code point order.
      std::stable_sort(out.begin(), out.end(), [down](const Value& a, const Value& b) {
        return down ? *b.if_text() < *a.if_text() : *a.if_text() < *b.if_text();
      });
    }
  } else if (id == BuiltinId::ArraySum || id == BuiltinId::ArrayMean || id == BuiltinId::ArrayMin || id == BuiltinId::ArrayMax) {
    // The whole array is scanned before null is returned, so a text element after a null still
    // fails instead of being hidden by it.
    bool any_null = false;
    for (const Value& item : items) {
      if (item.is_null()) {
        any_null = true;
      } else if (!is_number(item)) {
        fail(std::string(builtin_name(id)) + " requires numeric elements.");
      }
    }
    if (any_null) return Value();
    // Reached only without nulls. An empty sum is 0.0, while the mean, minimum and maximum of
    // nothing are null.
    if (n == 0) return id == BuiltinId::ArraySum ? Value(0.0) : Value();
    if (id == BuiltinId::ArraySum || id == BuiltinId::ArrayMean) {
      // The sum is a double even for integer elements: array_sum(array(3, 5)) is 8.0 and
      // array_mean gives 4.0. A sum that overflows becomes null.
      const std::optional<double> sum = exact_sum(items);
      if (!sum) return Value();
      const double result = id == BuiltinId::ArraySum ? *sum : *sum / static_cast<double>(n);
      return std::isfinite(result) ? Value(result) : Value();
    }
    const bool want_min = id == BuiltinId::ArrayMin;
    const Value* best = &items[0];
    for (const Value& item : items) {
      const int c = compare_numbers(item, *best);
      // Strict comparisons keep the first of several equal elements, and the element is returned
      // in its own kind: array_min(array(1, 1.0)) is the integer 1.
      if (want_min ? c < 0 : c > 0) best = &item;
    }
    if (const double* d = best->if_double(); d != nullptr && !std::isfinite(*d)) return Value();
    return *best;
  } else if (id == BuiltinId::ArrayIndex || id == BuiltinId::ArrayContains) {
    std::int64_t found = -1;
    for (std::size_t i = 0; i < n; ++i) {
      // Uses the script's equality, so searching for 5.0 finds the integer 5.
      if (_equal(items[i], at(1))) {
        found = static_cast<std::int64_t>(i);
        break;
      }
    }
    if (id == BuiltinId::ArrayIndex) return Value(found);
    return Value(found >= 0);
  } else {
    fail("Unsupported collection function.");
  }

  Value result = make_array(std::move(out));
  // Reversing or slicing a typed array must not lose its element type, and an appended or replaced
  // element has to meet it. The new array therefore goes through check_value under a name such as
  // array<number>, and what that returns is used from here on.
  if (const OxleTypedArray* typed = typed_input(id, values)) {
    result = check_value(result, "array<" + typed->element_type() + ">", builtin_name(id), &budget);
  }
  return account(std::move(result), budget);
}

// Serves both structural and typed objects for reading. The key or the whole field list is taken
// by reference from the argument, and a change is made on a copy.
Value evaluate_object_fn(BuiltinId id, std::span<const Value> values, EvalBudget& budget) {
  static const Value null_value;
  const auto at = [&values](std::size_t i) -> const Value& { return i < values.size() ? values[i] : null_value; };
  const ObjectFields& fields = _object(at(0));
  budget.charge(static_cast<std::int64_t>(std::max<std::size_t>(1, fields.size())));
  // Typed objects are refused before the key is looked at, so the message is the same whether or
  // not the field exists.
  if ((id == BuiltinId::ObjectSet || id == BuiltinId::ObjectRemove) && at(0).is_typed_object()) {
    fail("Typed records update through their constructor or a method; structural mutation would break the schema.");
  }
  Value result;
  if (id == BuiltinId::Field || id == BuiltinId::ObjectSet || id == BuiltinId::ObjectRemove || id == BuiltinId::ObjectHas) {
    // The key is validated before the lookup, so an empty or non-text key is an error even where a
    // fallback is given.
    const std::string& key = _key(at(1));
    const Value* found = find_field(fields, key);
    if (id == BuiltinId::Field) {
      // A field that exists and holds null gives null; the fallback is for a missing key only.
      result = found ? *found : at(2);
    } else if (id == BuiltinId::ObjectHas) {
      result = Value(found != nullptr);
    } else if (id == BuiltinId::ObjectSet) {
      ObjectFields out = fields;
      bool replaced = false;
      for (ObjectField& f : out) {
        if (f.first == key) {
          f.second = at(2);
          replaced = true;
          // One match is enough, since build_object admits no duplicate keys and object_set
          // replaces instead of adding a second one.
          break;
        }
      }
      if (!replaced) out.emplace_back(key, at(2));
      result = make_object(std::move(out));
    } else {
      ObjectFields out;
      out.reserve(fields.size());
      for (const ObjectField& f : fields) {
        // An absent key filters nothing out, and the result is an equal copy.
        if (f.first != key) out.push_back(f);
      }
      result = make_object(std::move(out));
    }
  } else if (id == BuiltinId::ObjectKeys || id == BuiltinId::ObjectValues) {
    ValueList out;
    out.reserve(fields.size());
    // Keys and values come from the same walk, so index i of object_keys belongs to index i of
    // object_values.
    for (const ObjectField& f : fields) out.push_back(id == BuiltinId::ObjectKeys ? Value(f.first) : f.second);
    result = make_array(std::move(out));
  } else if (id == BuiltinId::ObjectSize) {
    return Value(static_cast<std::int64_t>(fields.size()));
  } else {
    fail("Unsupported object function.");
  }
  // Unlike array_get, a value read by field is charged here as a result too.
  return account(std::move(result), budget);
}

// Takes keys at even and values at odd positions. The fields keep the order of the arguments.
Value build_object(std::span<const Value> values, EvalBudget& budget) {
  if (values.size() % 2 != 0) fail("object requires text-key/value pairs.");
  ObjectFields fields;
  fields.reserve(values.size() / 2);
  // The views point into the text held by the arguments, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < values.size(); i += 2) {
    const std::string& key = _key(values[i]);
    // A repeated key is an error; the later value does not replace the earlier one.
    if (!seen.insert(key).second) fail("Object keys must be unique.");
    fields.emplace_back(key, values[i + 1]);
  }
  return account(make_object(std::move(fields)), budget);
}

bool is_typed_array_kind(std::string_view kind) { return array_element(kind).has_value(); }

}  // namespace

std::span<const CompositionDef> composition_defs() { return DEFS; }

const CompositionDef* find_composition(std::string_view name) noexcept {
  for (const CompositionDef& def : DEFS) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

const CompositionDef* find_composition(BuiltinId id) noexcept {
  // Built once on first use. Ids of builtins outside DEFS stay null, which the callers use to
  // recognise them.
  static const std::array<const CompositionDef*, BUILTIN_COUNT> rows = [] {
    std::array<const CompositionDef*, BUILTIN_COUNT> out{};
    for (const CompositionDef& def : DEFS) {
      if (const std::optional<BuiltinId> id = find_builtin_id(def.name)) out[static_cast<std::size_t>(*id)] = &def;
    }
    return out;
  }();
  return rows[static_cast<std::size_t>(id)];
}

OxleError _error(std::string message) { return OxleError(std::move(message)); }

// Counts nodes recursively and enforces the size, depth and content limits on the way. A scalar is
// 1, a container is 1 plus its contents, and an object adds 1 for each key. object("price", 3,
// "xs", array(1, 2)) counts 1 + (1 + 1) + (1 + 3) = 7.
std::int64_t _count(const Value& value, int depth) {
  // Taken before the depth check, so a reference may sit one level deeper than other values. What
  // it refers to is not walked.
  if (value.is_reference()) return 1;
  if (depth > MAX_COLLECTION_DEPTH) fail("Collection nesting exceeds " + std::to_string(MAX_COLLECTION_DEPTH) + ".");
  std::int64_t count = 0;
  switch (value.kind()) {
    case ValueKind::Color: return 3;
    case ValueKind::Array:
    case ValueKind::TypedArray: {
      const ValueList& items = *value.array_items();
      if (items.size() > MAX_ITEMS) fail("Array exceeds 4096 elements.");
      count = 1;
      for (const Value& item : items) {
        count += _count(item, depth + 1);
        // Checking after each element stops the walk soon after the limit is passed instead of
        // visiting the rest.
        if (count > MAX_VALUE_NODES) too_many_nodes();
      }
      break;
    }
    case ValueKind::Object:
    case ValueKind::TypedObject: {
      const ObjectFields& fields = *value.object_fields();
      if (fields.size() > MAX_ITEMS) fail("Object exceeds 4096 fields.");
      count = 1;
      for (const ObjectField& f : fields) {
        count += 1 + _count(f.second, depth + 1);
        if (count > MAX_VALUE_NODES) too_many_nodes();
      }
      break;
    }
    case ValueKind::Null:
    case ValueKind::Bool: return 1;
    case ValueKind::Text:
      if (chars_of(*value.if_text()) > MAX_TEXT_CHARS) fail("Collection text exceeds 4096 characters.");
      return 1;
    case ValueKind::Int: return 1;
    case ValueKind::Double:
      // NaN and the infinities fall through to the same refusal as host lists, maps and links.
      if (std::isfinite(*value.if_double())) return 1;
      [[fallthrough]];
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::Link:
      fail("Collections contain only finite scalar, null, array or object values.");
    case ValueKind::Reference: return 1;  // taken above, before the depth check
  }
  if (count > MAX_VALUE_NODES) too_many_nodes();
  return count;
}

// Equality as scripts see it, used by array_index and array_contains. Numbers compare by value
// across kinds, so 1 equals 1.0; otherwise the kinds must match, so a plain array never equals a
// typed one.
bool _equal(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) {
    const double* x = a.if_double();
    const double* y = b.if_double();
    // NaN equals nothing, itself included. It must be caught here because compare_numbers cannot
    // handle it.
    if ((x != nullptr && std::isnan(*x)) || (y != nullptr && std::isnan(*y))) return false;
    return compare_numbers(a, b) == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Array:
    case ValueKind::TypedArray: {
      // Two typed arrays with the same items but different element types are unequal, even when
      // both are empty.
      if (a.is_typed_array() && a.if_typed_array()->element_type() != b.if_typed_array()->element_type()) {
        return false;
      }
      const ValueList& x = *a.array_items();
      const ValueList& y = *b.array_items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Object:
    case ValueKind::TypedObject: {
      if (a.is_typed_object() && a.if_typed_object()->type_id() != b.if_typed_object()->type_id()) return false;
      const ObjectFields& x = *a.object_fields();
      const ObjectFields& y = *b.object_fields();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Fields are compared by position, so insertion order counts: object("a", 1, "b", 2)
        // differs from object("b", 2, "a", 1).
        if (x[i].first != y[i].first || !_equal(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Double:
    case ValueKind::Text:
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::Color:
    case ValueKind::Reference:
    case ValueKind::Link: return a == b;
  }
  return false;
}

// Returns a reference into the value for plain and typed arrays alike; it must not outlive the
// value that holds the items.
const ValueList& _array(const Value& value) {
  if (const ValueList* items = value.array_items()) return *items;
  fail("Expected an immutable array.");
}

const ObjectFields& _object(const Value& value) {
  if (const ObjectFields* fields = value.object_fields()) return *fields;
  fail("Expected an immutable object.");
}

// Whole doubles are accepted, so 2.0 is index 2. The values 2.5, -1 and true are refused. There is
// no upper bound here: the callers compare with the length.
std::int64_t _index(const Value& value) {
  if (const std::int64_t* i = value.if_int(); i != nullptr && *i >= 0) return *i;
  if (const double* d = value.if_double(); d != nullptr && std::isfinite(*d) && *d >= 0.0 && std::floor(*d) == *d) {
    // Range-checked before the cast; a whole number past int64 is past every
    // array's end, as INT64_MAX is.
    return *d < TWO63 ? static_cast<std::int64_t>(*d) : INT64_MAX;
  }
  fail("Array index must be a nonnegative integer.");
}

const std::string& _key(const Value& value) {
  const std::string* key = value.if_text();
  if (key == nullptr || key->empty() || chars_of(*key) > MAX_KEY_CHARS) {
    fail("Object keys must be nonempty text of at most 256 characters.");
  }
  return *key;
}

// The two constructors take their arguments as contents, so they are handled apart from the
// branches that expect a container first.
Value evaluate_composition(BuiltinId id, std::span<const Value> values, EvalBudget& budget) {
  switch (id) {
    case BuiltinId::Array:
      return account(make_array(ValueList(values.begin(), values.end())), budget);
    case BuiltinId::Object:
      return build_object(values, budget);
    case BuiltinId::ArrayConcat:
    case BuiltinId::ArrayContains:
    case BuiltinId::ArrayGet:
    case BuiltinId::ArrayIndex:
    case BuiltinId::ArrayMax:
    case BuiltinId::ArrayMean:
    case BuiltinId::ArrayMin:
    case BuiltinId::ArrayPop:
    case BuiltinId::ArrayPush:
    case BuiltinId::ArrayReverse:
    case BuiltinId::ArraySet:
    case BuiltinId::ArraySize:
    case BuiltinId::ArraySlice:
    case BuiltinId::ArraySort:
    case BuiltinId::ArraySum:
      return evaluate_array_fn(id, values, budget);
    case BuiltinId::Field:
    case BuiltinId::ObjectHas:
    case BuiltinId::ObjectKeys:
    case BuiltinId::ObjectRemove:
    case BuiltinId::ObjectSet:
    case BuiltinId::ObjectSize:
    case BuiltinId::ObjectValues:
      return evaluate_object_fn(id, values, budget);
    // Ids of builtins outside this group leave the switch and fail below.
    default:
      break;
  }
  fail(is_array_builtin(id) ? std::string(UNSUPPORTED_COLLECTION_FUNCTION) : "Unsupported object function.");
}

Value evaluate_composition(std::string_view name, std::span<const Value> values, EvalBudget& budget) {
  const std::optional<BuiltinId> id = find_builtin_id(name);
  // Unknown names and names of other builtins are refused here, before dispatch.
  if (!id || find_composition(*id) == nullptr) {
    fail(name.starts_with("array_") ? std::string(UNSUPPORTED_COLLECTION_FUNCTION) : "Unsupported object function.");
  }
  return evaluate_composition(*id, values, budget);
}

// Checks argument kinds and returns the result kind without evaluating anything. Most rules here
// only refuse what is certain to be wrong; doubtful cases are left to the checks at evaluation.
std::string infer_composition(BuiltinId id, std::span<const std::string> kinds,
                              const CompositionFail& fail_with) {
  const auto refuse = [&fail_with](const std::string& message) {
    // The callback gets the message first and may throw an error of its own. If it returns, the
    // throw below still ends the call, so code after refuse() can rely on the condition.
    if (fail_with) fail_with(message);
    throw _error(message);
  };
  const auto require = [&](std::size_t i, std::string_view accepted, std::string_view label) {
    // A missing argument is passed over; this function does not check the number of arguments.
    if (i >= kinds.size()) return;
    const std::string& kind = kinds[i];
    // "unknown" and "null" are let through because the kind of the actual value is not settled
    // yet.
    if (kind == accepted || kind == "unknown" || kind == "null") return;
    if (accepted == "array" && is_typed_array_kind(kind)) return;
    refuse(std::string(builtin_name(id)) + " " + std::string(label) + " requires " + std::string(accepted) + ".");
  };

  if (id == BuiltinId::Object) {
    if (kinds.size() % 2 != 0) refuse("object requires text-key/value pairs.");
    for (std::size_t i = 0; i < kinds.size(); i += 2) require(i, "text", "key");
  } else if (is_array_builtin(id)) {
    require(0, "array", "items");
    if (id == BuiltinId::ArrayConcat) require(1, "array", "right");
    if (id == BuiltinId::ArrayGet || id == BuiltinId::ArraySet || id == BuiltinId::ArraySlice) require(1, "number", "index");
    if (id == BuiltinId::ArraySlice) require(2, "number", "end");
    if (id == BuiltinId::ArraySort) require(1, "bool", "descending");
  } else if (id != BuiltinId::Array) {
    // What remains are the object builtins, which take the record as their first argument.
    require(0, "object", "record");
    if (id == BuiltinId::Field || id == BuiltinId::ObjectSet || id == BuiltinId::ObjectRemove || id == BuiltinId::ObjectHas) {
      require(1, "text", "key");
    }
  }

  // Set only when the first argument is a typed array; with a plain array the element checks below
  // are skipped.
  const std::optional<std::string_view> element =
      kinds.empty() ? std::nullopt : array_element(kinds[0]);
  if (element && is_array_builtin(id)) {
    // Zero means there is no element argument to check, since position 0 holds the array itself.
    const std::size_t value_at = id == BuiltinId::ArraySet ? 2 : (id == BuiltinId::ArrayPush ? 1 : 0);
    if (value_at != 0 && value_at < kinds.size() && !kind_accepts(kinds[value_at], *element)) {
      refuse(std::string(builtin_name(id)) + " requires element type " + std::string(*element) + "; got " + kinds[value_at] +
             ".");
    }
    if (id == BuiltinId::ArrayConcat && kinds.size() > 1) {
      const std::optional<std::string_view> right = array_element(kinds[1]);
      // A right side without an element type is accepted here and checked when the arrays are
      // joined.
      if (right && *right != *element) refuse("array_concat requires invariant matching element types.");
    }
    if (id == BuiltinId::ArraySet || id == BuiltinId::ArrayPush || id == BuiltinId::ArrayPop || id == BuiltinId::ArraySlice ||
        id == BuiltinId::ArrayConcat || id == BuiltinId::ArrayReverse || id == BuiltinId::ArraySort) {
      // These builtins return an array with the same element type as their input, so the more
      // exact kind is kept instead of the table's plain "array".
      return kinds[0];
    }
  }
  if (id == BuiltinId::ArrayConcat && kinds.size() > 1 && !kinds.empty() && kinds[0] == "array" &&
      is_typed_array_kind(kinds[1])) {
    // Mirrors typed_input(): joining a plain left array with a typed right one takes the right
    // one's type.
    return kinds[1];
  }
  const CompositionDef* def = find_composition(id);
  if (def == nullptr) refuse(std::string(UNSUPPORTED_COLLECTION_FUNCTION));
  return std::string(def->returns);
}


std::string infer_composition(std::string_view name, std::span<const std::string> kinds,
                              const CompositionFail& fail_with) {
  const std::optional<BuiltinId> id = find_builtin_id(name);
  if (!id || find_composition(*id) == nullptr) {
    // As in refuse(), the callback may throw its own error, and the next line covers the case
    // where it returns.
    if (fail_with) fail_with(std::string(UNSUPPORTED_COLLECTION_FUNCTION));
    throw _error(std::string(UNSUPPORTED_COLLECTION_FUNCTION));
  }
  return infer_composition(*id, kinds, fail_with);
}

}  // namespace vexlo::oxle

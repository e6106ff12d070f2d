#pragma once
// The runtime value of the Oxle evaluator: what an expression yields at one bar,
// what inputs, keeps and result maps hold.
//
// A Value is a tagged union (std::variant) of scalars and shared immutable
// payloads, so copying one is a tag plus at most a reference-count bump. Text,
// lists and maps are never changed once built; "changing" one builds a new one.
//
// Kinds are decided by the exact alternative held, never by what it converts to:
// a boolean is not a number here (the coercions decide where it counts as one),
// an integer is not a double, and a map is a map whatever keys it carries.
//
// Extension point: the version-2 value model adds colours, immutable arrays,
// typed arrays, structural and typed objects, reference handles and links as
// further alternatives. Each one is appended to Value::Storage and to ValueKind
// at the same position (ORDER VALUE KINDS: the two lists must stay in step; a
// static_assert checks the count). Every dispatch over values is a switch on
// ValueKind without `default:`, so -Wswitch names each place that must decide
// what a new kind means instead of letting a generic branch swallow it.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vexlo::oxle {

class Value;
class ValueMap;
using ValueList = std::vector<Value>;

// ORDER VALUE KINDS: same order as the alternatives of Value::Storage.
enum class ValueKind : std::uint8_t {
  Null,
  Bool,
  Int,     // whole number, 64-bit
  Double,  // IEEE binary64, NaN and infinities included
  Text,    // UTF-8
  List,    // host sequence: series, result lists
  Map,     // text keys in insertion order
};

// "null", "bool", "int", "float", "text", "list", "map".
std::string_view value_kind_name(ValueKind kind) noexcept;

class Value {
 public:
  // ORDER VALUE KINDS: same order as ValueKind.
  using Storage = std::variant<std::monostate,
                               bool,
                               std::int64_t,
                               double,
                               std::shared_ptr<const std::string>,
                               std::shared_ptr<const ValueList>,
                               std::shared_ptr<const ValueMap>>;

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}

  // Only a real bool makes a boolean: a pointer or an int never converts to one.
  template <class T>
    requires std::same_as<T, bool>
  Value(T b) noexcept : storage_(std::in_place_index<1>, b) {}

  // Any integer type except bool and the character types. An unsigned value past
  // the int64 range is refused (InvalidInputError) rather than wrapped.
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T i) : storage_(std::in_place_index<2>, checked_int(i)) {}

  Value(double d) noexcept : storage_(std::in_place_index<3>, d) {}
  Value(float) = delete;  // say which double is meant

  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(ValueList items);
  Value(ValueMap map);

  ValueKind kind() const noexcept { return static_cast<ValueKind>(storage_.index()); }
  std::string_view kind_name() const noexcept { return value_kind_name(kind()); }

  bool is_null() const noexcept { return kind() == ValueKind::Null; }
  bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
  bool is_int() const noexcept { return kind() == ValueKind::Int; }
  bool is_double() const noexcept { return kind() == ValueKind::Double; }
  bool is_text() const noexcept { return kind() == ValueKind::Text; }
  bool is_list() const noexcept { return kind() == ValueKind::List; }
  bool is_map() const noexcept { return kind() == ValueKind::Map; }
  // Int or Double. A boolean is not numeric here; see coercions.h for where it
  // counts as 1 or 0.
  bool is_numeric() const noexcept { return is_int() || is_double(); }

  // Checked access: TypeMismatchError naming both kinds when the kind differs.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;  // Double only; an Int is not silently widened
  const std::string& as_text() const;
  const ValueList& as_list() const;
  const ValueMap& as_map() const;

  // Unchecked views: nullptr when the kind differs.
  const bool* if_bool() const noexcept { return std::get_if<1>(&storage_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<2>(&storage_); }
  const double* if_double() const noexcept { return std::get_if<3>(&storage_); }
  const std::string* if_text() const noexcept;
  const ValueList* if_list() const noexcept;
  const ValueMap* if_map() const noexcept;

  const Storage& storage() const noexcept { return storage_; }

  // Structural and kind-exact: 1, 1.0 and true are three different values,
  // because they are written differently in every output. Doubles compare by
  // value, except that NaN equals NaN so that every value equals its copy.
  // Lists compare element by element; maps compare as key sets with equal
  // values, regardless of insertion order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  static std::int64_t checked_int(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(std::numeric_limits<std::int64_t>::max())) refuse_unsigned();
    }
    return static_cast<std::int64_t>(i);
  }
  [[noreturn]] static void refuse_unsigned();

  Storage storage_;
};

static_assert(std::variant_size_v<Value::Storage> == static_cast<std::size_t>(ValueKind::Map) + 1,
              "ValueKind and Value::Storage must list the same kinds in the same order");

// An immutable map from text keys to values that keeps insertion order. Built
// once from its entries; a key given twice keeps its first position and its last
// value (as assigning into a dictionary does). Lookups are linear for small maps
// and binary searches over a sorted index for larger ones.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  explicit ValueMap(std::vector<Entry> entries);
  ValueMap(std::initializer_list<Entry> entries);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // NotFoundError naming the key when it is absent.
  const Value& at(std::string_view key) const;

  // A new map with `key` set: replaced in place when present, appended otherwise.
  ValueMap with(std::string key, Value value) const;

  // Same key set and equal values; insertion order is not compared.
  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  void build_index();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> sorted_;  // entry positions by key; empty for small maps
};

// The multi-value result of a calc or builtin at one bar: the map
// {"_tuple": true, "values": [...]}. Coercions treat it as any other map.
Value make_tuple_value(ValueList values);
// The values of a tuple value (a map whose "_tuple" member is true and whose
// "values" member is a list), else nullptr.
const ValueList* tuple_items(const Value& value) noexcept;

// JSON form: null, boolean, integer (number_integer), double (number_float,
// NaN and infinities kept for the writer to refuse or name), string, array,
// object in insertion order.
nlohmann::ordered_json value_to_json(const Value& value);
// Reads JSON data: an integer stays an Int and a float stays a Double. A whole
// number past the int64 range (an unsigned above INT64_MAX) is refused with
// InvalidInputError, binary data with TypeMismatchError.
Value value_from_json(const nlohmann::ordered_json& json);

// Debug text (the JSON form, NaN and infinities by name), for test output.
std::ostream& operator<<(std::ostream& out, const Value& value);
// The same text inside record text forms (record_text of oxle/record.h finds
// these by argument-dependent lookup).
std::string record_value_text(const Value& value);
std::string record_value_text(const ValueMap& map);

}  // namespace vexlo::oxle

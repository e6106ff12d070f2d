#pragma once
// The validator layer of the request records: a model is a table of field
// descriptors (type, default, bounds, strict or lax number reading, nested
// model), a rule for undeclared keys, and optional normalisation before and
// final checks after the field checks. One mechanism for every model.
//
//   const ModelSpec SIZE{"SizeSpec", {text_field("type").choice({...}), ...}, ExtraKeys::Refuse};
//   ValidatedModel size = validate_model(SIZE, body);   // RequestValidationError
//
// Refusals are collected in order with their field paths ("size.value").
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace vexlo::foundation {

enum class FieldType { Text, Number, Integer, Bool, Mapping, List, Model, Any };
// Lax: numbers also from numeric text, integers also from integral floats;
// Strict: only a JSON number of the field's kind. Booleans are never numbers.
enum class NumberReading { Lax, Strict };
enum class ExtraKeys { Keep, Refuse };

struct ModelSpec;
struct ValidatedModel;

// A field's bound, kept as the kind of number it was written as: a whole
// number stays whole, so an integer field's limits compare and print exactly
// over the whole 64-bit range (a double holds no integer past 2^53 exactly,
// and INT64_MAX as a double is 2^63, which no int64 reaches).
class Bound {
 public:
  // Implicit, so that field tables read `range(1, 100)`.
  template <std::integral T>
  constexpr Bound(T value) noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        fraction_ = static_cast<double>(value);
        return;
      }
    }
    whole_ = true;
    integer_ = static_cast<std::int64_t>(value);
  }
  constexpr Bound(double value) noexcept : fraction_(value) {}

  bool is_whole() const noexcept { return whole_; }
  std::int64_t whole() const noexcept { return integer_; }  // when is_whole()
  double fraction() const noexcept { return fraction_; }   // when not is_whole()
  bool is_finite() const noexcept;
  // Where `value` lies relative to the bound, exactly (unordered for NaN).
  std::partial_ordering order(std::int64_t value) const noexcept;
  std::partial_ordering order(double value) const noexcept;
  // The bound as refusal messages print it.
  std::string text() const;

 private:
  bool whole_ = false;
  std::int64_t integer_ = 0;
  double fraction_ = 0.0;
};

struct FieldSpec {
  std::string name;  // the JSON name
  FieldType type = FieldType::Any;
  bool required = false;
  bool nullable = false;
  Json default_value;  // when absent and not required; a Model default is validated
  NumberReading reading = NumberReading::Lax;
  std::optional<Bound> ge, gt, le, lt;
  bool finite = false;  // a number's (a container's: its number items')
  std::vector<std::string> choices;  // Text: the allowed literals
  const ModelSpec* model = nullptr;  // Model
  // Mapping values and List items: their type (Any: unchecked), or a rule of
  // its own that returns the accepted value or throws InvalidInputError.
  FieldType item_type = FieldType::Any;
  std::function<Json(const Json&)> item_rule;
  std::optional<std::size_t> max_items;

  // Builders, so that a table reads as one line per field.
  FieldSpec& with_default(Json value) { default_value = std::move(value); return *this; }
  FieldSpec& or_null() { nullable = true; return *this; }
  FieldSpec& require() { required = true; return *this; }
  FieldSpec& strict() { reading = NumberReading::Strict; return *this; }
  FieldSpec& min(Bound v) { ge = v; return *this; }
  FieldSpec& above(Bound v) { gt = v; return *this; }
  FieldSpec& max(Bound v) { le = v; return *this; }
  FieldSpec& below(Bound v) { lt = v; return *this; }
  FieldSpec& finite_only() { finite = true; return *this; }
  FieldSpec& choice(std::vector<std::string> values) { choices = std::move(values); return *this; }
  FieldSpec& items(FieldType t) { item_type = t; return *this; }
  FieldSpec& items(std::function<Json(const Json&)> rule) { item_rule = std::move(rule); return *this; }
  FieldSpec& at_most(std::size_t n) { max_items = n; return *this; }
};

FieldSpec text_field(std::string name);
FieldSpec number_field(std::string name);
FieldSpec integer_field(std::string name);
FieldSpec bool_field(std::string name);
FieldSpec mapping_field(std::string name);
FieldSpec list_field(std::string name);
FieldSpec model_field(std::string name, const ModelSpec& model);
FieldSpec any_field(std::string name);

struct ModelSpec {
  std::string name;
  std::vector<FieldSpec> fields;
  ExtraKeys extra = ExtraKeys::Refuse;
  // Before the field checks, on a copy of the raw mapping (an absent body is
  // an empty one). May throw InvalidInputError.
  std::function<void(Json& raw)> normalize;
  // After the field checks passed. May change the record (mark what it fills
  // with `set`) and throw InvalidInputError.
  std::function<void(ValidatedModel& record)> finish;
};

// A validated record: every declared field in declaration order, then the kept
// extra keys in input order.
struct ValidatedModel {
  Json values = Json::object();
  std::vector<std::string> supplied;  // declared fields given in the input or set later

  const Json& operator[](std::string_view key) const;
  bool was_supplied(std::string_view key) const;
  void set(std::string_view key, Json value);
  // The record of a nested model field (its values are also in `values`).
  const ValidatedModel* nested(std::string_view key) const;

  std::vector<std::string> nested_names;
  std::vector<ValidatedModel> nested_records;
};

struct FieldError {
  std::string path;  // dotted; empty for the model as a whole
  std::string message;
  // The refusal raised by a rule of the model (a script error, say), so that
  // its details are not lost; null for the layer's own type and bound checks.
  std::exception_ptr cause{};
};

// The refusal of a request body: every field error in order. what() joins
// them as "path: message" ("message" alone for the model as a whole).
class RequestValidationError : public InvalidInputError {
 public:
  explicit RequestValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const noexcept { return errors_; }
  Json to_json() const;  // [{"loc": path, "msg": message}, ...]

 private:
  std::vector<FieldError> errors_;
};

ValidatedModel validate_model(const ModelSpec& spec, const Json& input);

}  // namespace vexlo::foundation

/*
 * Builds strict record models on top of the foundation validation layer, and writes the JSON
 * schema of those same models. A model is declared as a chain of field setters; each setter either
 * passes its limit to the layer's field spec or keeps it for a second pass here. Validation enters
 * through the layer, which gets a finish hook that runs this second pass first and the model's own
 * finish step after it. Schema output walks the same field list and gathers nested models by name
 * in one shared definitions object. Models refer to each other by address, so a nested model has
 * to outlive every field that names it.
 */
#include "research/records.h"

#include <algorithm>
#include <utility>

#include <cmath>

#include "common/errors.h"
#include "common/text.h"
#include "common/unicode_regex.h"

namespace vexlo::research {
namespace {

using foundation::FieldError;
using foundation::FieldSpec;
using foundation::FieldType;
using foundation::RequestValidationError;
using foundation::ValidatedModel;

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Item rules for the kinds the layer itself would convert (numbers from
// floats, flags from 0, 1 and yes/no texts).
Json strict_integer_item(const Json& value) {
  // An unsigned number above the signed 64-bit maximum is refused here, since reading it as a
  // signed integer would wrap to a negative value. So 3 passes, while 3.0 and 9223372036854775808
  // do not.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw InvalidInputError("Input should be a valid integer");
  }
  return value;
}

// Whole numbers are accepted and come back as doubles, so 3 becomes 3.0; texts and booleans are
// refused.
Json strict_fraction_item(const Json& value) {
  if (!value.is_number()) throw InvalidInputError("Input should be a valid number");
  return Json(value.get<double>());
}

Json strict_flag_item(const Json& value) {
  if (!value.is_boolean()) throw InvalidInputError("Input should be a valid boolean");
  return value;
}

// Joins with commas and a final "or": the values 1, 5, 15 give "Input should be 1, 5 or 15", and
// two values give "1 or 5".
std::string integer_choices(const std::vector<std::int64_t>& values) {
  std::string out = "Input should be ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

StrictField::StrictField(FieldSpec spec, Kind kind) : spec_(std::move(spec)), kind_(kind) {}

StrictField& StrictField::require() {
  spec_.require();
  return *this;
}

StrictField& StrictField::with_default(Json value) {
  spec_.with_default(std::move(value));
  return *this;
}

StrictField& StrictField::or_null() {
  spec_.or_null();
  return *this;
}

StrictField& StrictField::range(double low, double high) {
  spec_.min(low).max(high);
  return *this;
}

StrictField& StrictField::minimum(double low) {
  spec_.min(low);
  return *this;
}

StrictField& StrictField::maximum(double high) {
  spec_.max(high);
  return *this;
}

StrictField& StrictField::above(double low) {
  spec_.above(low);
  return *this;
}

StrictField& StrictField::below(double high) {
  spec_.below(high);
  return *this;
}

StrictField& StrictField::pattern(std::string regex) {
  // Compiled before the source text is moved into pattern_ on the next line; the text is kept for
  // the error message and the schema. Copies of the field share the one compiled expression.
  regex_ = std::make_shared<const UnicodeRegex>(regex, false);
  pattern_ = std::move(regex);
  return *this;
}

StrictField& StrictField::describe(std::string text) {
  description_ = std::move(text);
  return *this;
}

// Replaces only the generated type and limits in the schema; the checks made during validation do
// not change.
StrictField& StrictField::schema(Json core) {
  schema_ = std::move(core);
  return *this;
}

StrictField& StrictField::finite_only() {
  spec_.finite_only();
  return *this;
}

// The minimum is enforced in check_fields for every kind. The maximum is enforced there for texts
// only; for lists and mappings the layer's item limit takes it.
StrictField& StrictField::length(std::size_t low, std::size_t high) {
  min_length_ = low;
  if (kind_ == Kind::Text) {
    max_length_ = high;
  } else {
    spec_.at_most(high);
  }
  return *this;
}

// Also resets the minimum to 0, so calling this after length drops the lower limit set earlier.
StrictField& StrictField::at_most(std::size_t high) { return length(0, high); }

StrictField& StrictField::choice(std::vector<std::string> values) {
  spec_.choice(std::move(values));
  return *this;
}

// Kept here rather than in the layer's spec: check_fields compares the value with the list and the
// schema writes it as an enum.
StrictField& StrictField::one_of(std::vector<std::int64_t> values) {
  integers_ = std::move(values);
  return *this;
}

// Integer, fraction and flag items go through the strict item functions above, because naming the
// layer's own type would let it convert them. The other kinds use the layer's type directly.
StrictField& StrictField::of(Kind kind) {
  item_kind_ = kind;
  switch (kind) {
    case Kind::Text:
      spec_.items(FieldType::Text);
      break;
    case Kind::Integer:
      spec_.items(strict_integer_item);
      break;
    case Kind::Fraction:
      spec_.items(strict_fraction_item);
      break;
    case Kind::Flag:
      spec_.items(strict_flag_item);
      break;
    case Kind::Mapping:
      spec_.items(FieldType::Mapping);
      break;
    case Kind::List:
      spec_.items(FieldType::List);
      break;
    case Kind::Any:
      spec_.items(FieldType::Any);
      break;
  }
  return *this;
}

StrictField& StrictField::of(const Strict& model) {
  // Only the address is kept, here and in the closure below, so the model must live as long as
  // this field and its copies.
  item_model_ = &model;
  spec_.items([&model](const Json& value) -> Json {
    // The layer reads an absent body as an empty one; an item must be present.
    if (value.is_null()) throw InvalidInputError("Input should not be None");
    return model.complete(value);
  });
  return *this;
}

StrictField& StrictField::rule(FieldRule check) {
  rule_ = std::move(check);
  return *this;
}

StrictField text(std::string name) { return {foundation::text_field(std::move(name)), Kind::Text}; }
StrictField integer(std::string name) { return {foundation::integer_field(std::move(name)).strict(), Kind::Integer}; }
StrictField fraction(std::string name) { return {foundation::number_field(std::move(name)).strict(), Kind::Fraction}; }
// The layer's own flag reading also takes 0, 1 and yes/no texts, so a flag
// passes it as a plain value and its kind is checked here.
StrictField flag(std::string name) { return {foundation::any_field(std::move(name)), Kind::Flag}; }
StrictField mapping(std::string name) { return {foundation::mapping_field(std::move(name)), Kind::Mapping}; }
StrictField list(std::string name) { return {foundation::list_field(std::move(name)), Kind::List}; }
StrictField record(std::string name, const Strict& model) {
  StrictField field{foundation::model_field(std::move(name), model.spec()), Kind::Mapping};
  // The layer validates through the nested spec; this pointer is what lets the schema write a
  // reference to the model instead of a plain object.
  field.record_model_ = &model;
  return field;
}
StrictField any(std::string name) { return {foundation::any_field(std::move(name)), Kind::Any}; }

Strict::Strict(std::string name, std::vector<StrictField> fields, std::function<void(ValidatedModel&)> finish)
    : fields_(std::move(fields)), finish_(std::move(finish)) {
  spec_.name = std::move(name);
  for (const StrictField& field : fields_) spec_.fields.push_back(field.spec_);
  spec_.extra = foundation::ExtraKeys::Refuse;
  // The hook holds this object's address, so the model must stay where it was built for as long as
  // its spec is used. The caller's finish step runs only when check_fields has not thrown, so it
  // can rely on those limits.
  spec_.finish = [this](ValidatedModel& record) {
    check_fields(record);
    if (finish_) finish_(record);
  };
}

ValidatedModel Strict::validate(const Json& input) const { return foundation::validate_model(spec_, input); }

// Each field adds at most one error, because a failed check moves on to the next field. The errors
// of all fields are thrown together at the end.
void Strict::check_fields(ValidatedModel& record) const {
  std::vector<FieldError> errors;
  for (const StrictField& field : fields_) {
    const std::string& name = field.spec_.name;
    const Json& value = record[name];
    const auto refuse = [&](std::string message) { errors.push_back({name, std::move(message)}); };
    // A null skips all remaining checks, so a rule is never called with one. Flags need their own
    // test because they pass the layer as plain values: unless or_null was set, a flag left null
    // is refused, with one message for an explicit null and another for an absent key.
    if (value.is_null()) {
      if (field.kind_ == Kind::Flag && !field.spec_.nullable) {
        refuse(record.was_supplied(name) ? "Input should not be None" : "Field required");
      }
      continue;
    }
    if (field.kind_ == Kind::Flag && !value.is_boolean()) {
      refuse("Input should be a valid boolean");
      continue;
    }
    if (field.kind_ == Kind::Text && (field.min_length_ || field.max_length_)) {
      // The limits count characters, so bytes that do not form valid UTF-8 are refused before
      // counting.
      if (!text::is_valid_utf8(value.get_ref<const std::string&>())) {
        refuse("Input should be a valid string");
        continue;
      }
      const std::size_t n = text::length(value.get_ref<const std::string&>());
      if (field.min_length_ && n < *field.min_length_) {
        refuse("Input should have at least " + counted(*field.min_length_, "character", "characters"));
        continue;
      }
      if (field.max_length_ && n > *field.max_length_) {
        refuse("Input should have at most " + counted(*field.max_length_, "character", "characters"));
        continue;
      }
    }
    if (field.kind_ == Kind::Text && field.regex_) {
      // Anchored at the start; the whole text must be the match.
      const std::string& t = value.get_ref<const std::string&>();
      const auto match = field.regex_->match(t);
      // For example, [a-z]+ on "ab1" matches only "ab", 2 of 3 bytes, and is refused.
      if (!match || (*match)[0].size() != t.size()) {
        refuse("String should match pattern '" + field.pattern_ + "'");
        continue;
      }
    }
    // Only the minimum is tested, since length gave the maximum to the layer.
    if ((field.kind_ == Kind::List || field.kind_ == Kind::Mapping) && field.min_length_ &&
        value.size() < *field.min_length_) {
      refuse("Input should have at least " + counted(*field.min_length_, "item", "items"));
      continue;
    }
    if (!field.integers_.empty() &&
        std::none_of(field.integers_.begin(), field.integers_.end(),
                     [&](std::int64_t v) { return value.is_number_integer() && value.get<std::int64_t>() == v; })) {
      refuse(integer_choices(field.integers_));
      continue;
    }
    // Runs last, on a value that passed every check above; an empty answer means accepted.
    if (field.rule_) {
      if (std::optional<std::string> message = field.rule_(value)) refuse(std::move(*message));
    }
  }
  if (!errors.empty()) throw RequestValidationError(std::move(errors));
}

namespace {

const char* kind_type(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Fraction:
      return "number";
    case Kind::Flag:
      return "boolean";
    case Kind::Mapping:
      return "object";
    case Kind::List:
      return "array";
    case Kind::Any:
      // No type name is written for this kind, which leaves the schema open to any value.
      return nullptr;
  }
  return nullptr;
}

// An integer field's whole bound inside the 64-bit range is written as an
// integer; one past it (the largest 64-bit integer as a double is 2^63) stays
// the number it is.
Json bound(Kind kind, double v) {
  constexpr double INTEGER_END = 9223372036854775808.0;  // 2^63
  // The upper comparison is strict because casting 2^63 to a signed 64-bit integer is undefined,
  // while -2^63 fits. An integer field's bound of 100.0 is written as 100, and 0.5 stays 0.5.
  if (kind == Kind::Integer && v == std::floor(v) && v >= -INTEGER_END && v < INTEGER_END)
    return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

}  // namespace

Json Strict::object_schema(Json& defs) const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const StrictField& field : fields_) {
    properties[field.spec_.name] = property_schema(field, defs);
    // A null default counts as a default only if the field is nullable or of kind Any. Otherwise
    // the field is listed as required even when its spec does not say so.
    const bool has_default =
        !field.spec_.required && !(field.spec_.default_value.is_null() && !field.spec_.nullable &&
                                   field.kind_ != Kind::Any);
    if (!has_default) required.push_back(field.spec_.name);
  }
  Json schema = Json::object();
  // Mirrors the refusal of extra keys set in the constructor.
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = spec_.name;
  schema["type"] = "object";
  return schema;
}

Json Strict::property_schema(const StrictField& field, Json& defs) const {
  const FieldSpec& spec = field.spec_;
  const auto reference = [&defs](const Strict& model) {
    // Definitions are keyed by model name alone, so two different models reachable from one schema
    // must not share a name; the second would point at the first one's definition.
    if (!defs.contains(model.name())) {
      defs[model.name()] = Json::object();  // a placeholder first, so a cycle ends
      defs[model.name()] = model.object_schema(defs);
    }
    return Json{{"$ref", "#/$defs/" + model.name()}};
  };
  Json core = Json::object();
  // An explicit schema wins over a nested model, and either one replaces the generated limits
  // completely. Nullability, default and description are still added below.
  if (!field.schema_.is_null()) {
    core = field.schema_;
  } else if (field.record_model_ != nullptr) {
    core = reference(*field.record_model_);
  } else {
    if (const char* type = kind_type(field.kind_)) core["type"] = type;
    if (!spec.choices.empty()) core["enum"] = spec.choices;
    if (!field.integers_.empty()) core["enum"] = field.integers_;
    const bool counted_items = field.kind_ == Kind::List || field.kind_ == Kind::Mapping;
    const char* low_key = field.kind_ == Kind::Text ? "minLength" : field.kind_ == Kind::List ? "minItems" : "minProperties";
    const char* high_key = field.kind_ == Kind::Text ? "maxLength" : field.kind_ == Kind::List ? "maxItems" : "maxProperties";
    // A minimum of 0, as at_most sets, restricts nothing and is left out.
    if (field.min_length_ && *field.min_length_ > 0) core[low_key] = *field.min_length_;
    if (field.kind_ == Kind::Text && field.max_length_) core[high_key] = *field.max_length_;
    if (counted_items && spec.max_items) core[high_key] = *spec.max_items;
    // JSON has no infinity, so an infinite bound is omitted: a range from 0 to infinity writes
    // only the minimum.
    if (spec.ge && std::isfinite(*spec.ge)) core["minimum"] = bound(field.kind_, *spec.ge);
    if (spec.gt && std::isfinite(*spec.gt)) core["exclusiveMinimum"] = bound(field.kind_, *spec.gt);
    if (spec.le && std::isfinite(*spec.le)) core["maximum"] = bound(field.kind_, *spec.le);
    if (spec.lt && std::isfinite(*spec.lt)) core["exclusiveMaximum"] = bound(field.kind_, *spec.lt);
    if (!field.pattern_.empty()) core["pattern"] = field.pattern_;
    Json items;
    if (field.item_model_ != nullptr) {
      items = reference(*field.item_model_);
    } else if (field.item_kind_ && kind_type(*field.item_kind_) != nullptr) {
      items = Json{{"type", kind_type(*field.item_kind_)}};
    }
    // For a mapping the item schema describes its values, which JSON Schema puts under
    // additionalProperties; the keys stay free.
    if (!items.is_null()) core[field.kind_ == Kind::List ? "items" : "additionalProperties"] = std::move(items);
  }
  Json schema = Json::object();
  // Default and description sit beside anyOf, not inside it. A nullable integer with minimum 1 and
  // a null default gives anyOf of that integer and null, plus "default": null.
  if (spec.nullable) {
    schema["anyOf"] = Json::array({std::move(core), Json{{"type", "null"}}});
  } else {
    schema = std::move(core);
  }
  // Two defaults are hidden: a nested record's non-null default, and a null default on a field
  // that does not accept null.
  const bool default_shown = !spec.required && (field.record_model_ == nullptr || spec.default_value.is_null()) &&
                             !(spec.default_value.is_null() && !spec.nullable);
  if (default_shown) schema["default"] = spec.default_value;
  if (!field.description_.empty()) schema["description"] = field.description_;
  return schema;
}

Json Strict::json_schema() const {
  Json defs = Json::object();
  Json schema = object_schema(defs);
  if (!defs.empty()) {
    // Rebuilt so that $defs is inserted ahead of the other keys. The top model is written inline
    // and appears among the definitions only if something refers back to it.
    Json out = Json::object();
    out["$defs"] = std::move(defs);
    for (auto it = schema.begin(); it != schema.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  return schema;
}

// The length must be exactly count and uppercase digits are refused: "0af3" passes with a count of
// 4, "0AF3" does not.
bool is_lower_hex(std::string_view text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const Strict& research_strategy() {
  // Built once on first use and kept until the program ends, so other models can hold its address
  // as a nested record or item.
  static const Strict model{"ResearchStrategy",
                            {
                                text("code").require().length(1, MAX_CODE_CHARACTERS),
                                mapping("inputs").at_most(MAX_STRATEGY_INPUTS),
                                mapping("libraries").at_most(MAX_STRATEGY_LIBRARIES),
                                mapping("streamContextRefs").of(Kind::Text).at_most(MAX_STREAM_CONTEXT_REFS),
                            }};
  return model;
}

}  // namespace vexlo::research

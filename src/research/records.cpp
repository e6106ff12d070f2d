#include "research/records.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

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
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw InvalidInputError("Input should be a valid integer");
  }
  return value;
}

Json strict_fraction_item(const Json& value) {
  if (!value.is_number()) throw InvalidInputError("Input should be a valid number");
  return Json(value.get<double>());
}

Json strict_flag_item(const Json& value) {
  if (!value.is_boolean()) throw InvalidInputError("Input should be a valid boolean");
  return value;
}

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

StrictField& StrictField::finite_only() {
  spec_.finite_only();
  return *this;
}

StrictField& StrictField::length(std::size_t low, std::size_t high) {
  min_length_ = low;
  if (kind_ == Kind::Text) {
    max_length_ = high;
  } else {
    spec_.at_most(high);
  }
  return *this;
}

StrictField& StrictField::at_most(std::size_t high) { return length(0, high); }

StrictField& StrictField::choice(std::vector<std::string> values) {
  spec_.choice(std::move(values));
  return *this;
}

StrictField& StrictField::one_of(std::vector<std::int64_t> values) {
  integers_ = std::move(values);
  return *this;
}

StrictField& StrictField::of(Kind kind) {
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
  return {foundation::model_field(std::move(name), model.spec()), Kind::Mapping};
}
StrictField any(std::string name) { return {foundation::any_field(std::move(name)), Kind::Any}; }

Strict::Strict(std::string name, std::vector<StrictField> fields, std::function<void(ValidatedModel&)> finish)
    : fields_(std::move(fields)), finish_(std::move(finish)) {
  spec_.name = std::move(name);
  for (const StrictField& field : fields_) spec_.fields.push_back(field.spec_);
  spec_.extra = foundation::ExtraKeys::Refuse;
  spec_.finish = [this](ValidatedModel& record) {
    check_fields(record);
    if (finish_) finish_(record);
  };
}

ValidatedModel Strict::validate(const Json& input) const { return foundation::validate_model(spec_, input); }

void Strict::check_fields(ValidatedModel& record) const {
  std::vector<FieldError> errors;
  for (const StrictField& field : fields_) {
    const std::string& name = field.spec_.name;
    const Json& value = record[name];
    const auto refuse = [&](std::string message) { errors.push_back({name, std::move(message)}); };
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
    if (field.rule_) {
      if (std::optional<std::string> message = field.rule_(value)) refuse(std::move(*message));
    }
  }
  if (!errors.empty()) throw RequestValidationError(std::move(errors));
}

bool is_lower_hex(std::string_view text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const Strict& research_strategy() {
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

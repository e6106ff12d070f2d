#pragma once
// Strict records: the base of every request and record model of the research,
// paper-trading and alert services, over the request-model validator layer.
// Undeclared fields are refused at every level and values are never converted
// from one kind to another: a text field takes only text, an integer field only
// a whole JSON integer (not 2.0, not true), a fraction any number but no
// boolean, a flag only true or false, a mapping only an object and a list only
// an array. A validated record's `values` is its complete form: every declared
// field present, defaults filled in, nested records likewise.
//
//   static const Strict STRESS{"CostStress", {fraction("feeMultiplier").range(1, 10).with_default(2.0)}};
//   Json complete = STRESS.complete(body);   // foundation::RequestValidationError
//
// Refusals carry the dotted path of each failing field. Kind and numeric bound
// checks of one record are reported together; length, enumeration and own-rule
// checks of a record follow once its kinds are right.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "foundation/request_model.h"

namespace vexlo {
class UnicodeRegex;
}

namespace vexlo::research {

class Strict;

// The upper bound of an integer field that takes any positive 64-bit value
// (revisions, sequence numbers, times in milliseconds). A whole number, so the
// published schemas say 9223372036854775807, not 2^63.
inline constexpr std::int64_t NO_UPPER_BOUND = std::numeric_limits<std::int64_t>::max();

// The kinds of a list's items or a mapping's values.
enum class Kind { Text, Integer, Fraction, Flag, Mapping, List, Any };

// A rule of a field's own: the refusal message, or nothing when the value passes.
// Called only with a non-null value of the field's kind.
using FieldRule = std::function<std::optional<std::string>(const Json& value)>;

class StrictField {
 public:
  StrictField& require();
  StrictField& with_default(Json value);
  StrictField& or_null();
  // Numbers: inclusive bounds; finite_only also refuses NaN and the infinities.
  // A bound written as a whole number is kept as one (exact for integers).
  StrictField& range(foundation::Bound low, foundation::Bound high);
  // Single bounds: inclusive (minimum, maximum) or exclusive (above, below).
  StrictField& minimum(foundation::Bound low);
  StrictField& maximum(foundation::Bound high);
  StrictField& above(foundation::Bound low);
  StrictField& below(foundation::Bound high);
  StrictField& finite_only();
  // Texts count code points; lists and mappings count entries.
  StrictField& length(std::size_t low, std::size_t high);
  StrictField& at_most(std::size_t high);
  StrictField& choice(std::vector<std::string> values);  // a text enumeration
  StrictField& one_of(std::vector<std::int64_t> values);  // an integer enumeration
  // Lists and mappings: the kind of every item, or a strict record per item.
  StrictField& of(Kind kind);
  StrictField& of(const Strict& model);
  StrictField& rule(FieldRule check);
  // Texts: a regular expression that must match the whole text (a "$" before a
  // final line break does not end the text).
  StrictField& pattern(std::string regex);
  // The field's description in the record's JSON Schema.
  StrictField& describe(std::string text);
  // The field's JSON Schema in place of the one its kind and bounds give (for
  // a field whose own rule admits more than one kind); still wrapped for null.
  StrictField& schema(Json core);

 private:
  friend class Strict;
  friend StrictField text(std::string);
  friend StrictField integer(std::string);
  friend StrictField fraction(std::string);
  friend StrictField flag(std::string);
  friend StrictField mapping(std::string);
  friend StrictField list(std::string);
  friend StrictField record(std::string, const Strict&);
  friend StrictField any(std::string);

  StrictField(foundation::FieldSpec spec, Kind kind);

  foundation::FieldSpec spec_;
  Kind kind_;
  std::optional<std::size_t> min_length_, max_length_;
  std::vector<std::int64_t> integers_;
  FieldRule rule_;
  std::string pattern_;
  std::shared_ptr<const UnicodeRegex> regex_;
  std::string description_;
  Json schema_;
  // What the JSON Schema writer needs to know of items and nested records.
  std::optional<Kind> item_kind_;
  const Strict* item_model_ = nullptr;
  const Strict* record_model_ = nullptr;
};

StrictField text(std::string name);
StrictField integer(std::string name);
StrictField fraction(std::string name);
StrictField flag(std::string name);
StrictField mapping(std::string name);  // default: an empty mapping
StrictField list(std::string name);     // default: an empty list
StrictField record(std::string name, const Strict& model);  // default: the record's own defaults
StrictField any(std::string name);

// A strict record model. Build each once (a function-local static): fields of
// other models refer to it, so it is neither copied nor moved.
class Strict {
 public:
  // `finish` runs after every field check passed, on the complete record; it may
  // change it (`set`) and refuse with InvalidInputError or RequestValidationError.
  Strict(std::string name, std::vector<StrictField> fields,
         std::function<void(foundation::ValidatedModel&)> finish = nullptr);
  Strict(const Strict&) = delete;
  Strict& operator=(const Strict&) = delete;

  foundation::ValidatedModel validate(const Json& input) const;
  Json complete(const Json& input) const { return validate(input).values; }
  const foundation::ModelSpec& spec() const noexcept { return spec_; }
  const std::string& name() const noexcept { return spec_.name; }

  // The record's JSON Schema: an object schema with one property per field
  // (type, bounds, pattern, choices, default, description), the fields
  // without a default as "required", additionalProperties false, and nested
  // records as named definitions under "$defs" that the fields reference.
  // A nullable field is {"anyOf": [schema, {"type": "null"}]}.
  Json json_schema() const;

 private:
  Json property_schema(const StrictField& field, Json& defs) const;
  Json object_schema(Json& defs) const;
  void check_fields(foundation::ValidatedModel& record) const;

  std::vector<StrictField> fields_;
  std::function<void(foundation::ValidatedModel&)> finish_;
  foundation::ModelSpec spec_;
};

// Texts of exactly `count` characters from 0-9 and a-f (hex digests, snapshot ids).
bool is_lower_hex(std::string_view text, std::size_t count);

// The strategy reference of experiments, paper sessions and alerts:
// `code` (1 to 100,000 characters), `inputs` (at most 64), `libraries` (at
// most 32) and `streamContextRefs` (stream name to context snapshot id, at most 16).
inline constexpr std::size_t MAX_CODE_CHARACTERS = 100000;
inline constexpr std::size_t MAX_STRATEGY_INPUTS = 64;
inline constexpr std::size_t MAX_STRATEGY_LIBRARIES = 32;
inline constexpr std::size_t MAX_STREAM_CONTEXT_REFS = 16;
const Strict& research_strategy();

}  // namespace vexlo::research

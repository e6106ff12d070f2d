/*
 * Lets a stored evaluation be continued when rows are added, by proving that the old part is
 * unchanged and checking just the new part. same_values is the base: RowPrefix uses it to match
 * stored rows with incoming ones, and ProgramIdentity uses it to recognise inputs that already
 * passed. GrownSeries then lengthens stored columns in place and can cut them back, while
 * copy_result detaches a result's columns from the stored state. Identity state is written after
 * the step it vouches for, so a throw never leaves an unproven program or input marked as valid.
 */
#include "oxle/append/append_support.h"

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/canonical.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/semantics.h"
#include "oxle/core/errors.h"
#include "oxle/eval/program/candle_input.h"

namespace vexlo::oxle {

namespace {

// The rows validate_causal_data needs before the new ones: two, for the step
// the new rows' steps must equal.
constexpr std::size_t CLOCK_ROWS = 2;

bool same_lists(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_values(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool same_values(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    // Comparing bits keeps the test reflexive for NaN, which plain == would report as different
    // from itself, and separates 0.0 from -0.0.
    case ValueKind::Double:
      return std::bit_cast<std::uint64_t>(*a.if_double()) == std::bit_cast<std::uint64_t>(*b.if_double());
    case ValueKind::List: return same_lists(a.as_list(), b.as_list());
    case ValueKind::Map: {
      const ValueMap& x = a.as_map();
      const ValueMap& y = b.as_map();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // With equal sizes and unique keys, finding each key of x in y proves the key sets match, so
      // no pass over y is needed. Key order plays no part.
      for (const auto& [key, value] : x) {
        const Value* other = y.find(key);
        if (other == nullptr || !same_values(value, *other)) return false;
      }
      return true;
    }
    case ValueKind::Array:
    // Both tests must hold: the item pass adds the bitwise rule for doubles, and == adds whatever
    // else the array's own equality compares.
    case ValueKind::TypedArray: return same_lists(*a.array_items(), *b.array_items()) && a == b;
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Text:
    case ValueKind::Color:
    case ValueKind::Object:
    case ValueKind::TypedObject:
    case ValueKind::Reference:
    case ValueKind::Link: return a == b;
  }
  return false;
}

// A `first` at or past the end gives true, as no row is left to object.
bool all_rows_final(const ValueList& rows, std::size_t first) {
  for (std::size_t i = first; i < rows.size(); ++i) {
    const Value& row = rows[i];
    const ValueMap* map = row.if_map();
    if (map == nullptr) return false;
    const Value* final_flag = map->find("final");
    if (final_flag == nullptr || !final_flag->is_bool() || !final_flag->as_bool()) return false;
    if (const Value* partial = map->find("partial"); partial != nullptr && host_truthy(*partial)) return false;
    // A "complete" that is absent or not a bool is ignored, whereas "final" must be present and a
    // bool.
    if (const Value* complete = map->find("complete"); complete != nullptr && complete->is_bool() &&
                                                       !complete->as_bool()) {
      return false;
    }
  }
  return true;
}

bool no_contexts(const Value& contexts) {
  if (contexts.is_null()) return true;
  const ValueMap* map = contexts.if_map();
  return map != nullptr && map->empty();
}

namespace {

std::string key_of(Json program, const Value& source, const Value& inputs, const Value& contexts,
                   const nlohmann::ordered_json& engine) {
  Json key = Json::object();
  key["program"] = std::move(program);
  key["source"] = value_to_json(source);
  key["inputs"] = value_to_json(inputs);
  key["contexts"] = value_to_json(contexts);
  key["engine"] = engine;
  // The stable form writes non-finite numbers instead of refusing them, so any
  // program and inputs have a key.
  return canonical_sha256(key, CanonicalForm::Stable);
}

Value override_map(const Value& inputs) { return host_truthy(inputs) ? inputs : Value(ValueMap{}); }

std::string program_digest(const OxleProgram& program) {
  return canonical_sha256(to_json(program), CanonicalForm::Stable);
}

}  // namespace

std::string append_cache_key(const OxleProgram& program, const Value& source, const Value& inputs,
                             const Value& contexts, const nlohmann::ordered_json& engine) {
  return key_of(to_json(program), source, inputs, contexts, engine);
}

// For one program this key differs from the full-record overload's key, so entries stored under
// one form are not found under the other.
std::string append_cache_key(const std::string& program_digest, const Value& source, const Value& inputs,
                             const Value& contexts, const nlohmann::ordered_json& engine) {
  // Tagged, so a digest never reads as a program record.
  return key_of(Json{{"sha256", program_digest}}, source, inputs, contexts, engine);
}

bool ProgramIdentity::hold(const OxleProgram& program) {
  if (program_ && *program_ == program) return true;
  // Cleared first: a throwing digest leaves nothing held.
  program_.reset();
  valid_ = false;
  valid_inputs_.reset();
  digest_ = program_digest(program);
  // Set last, because a held program is what tells the next call that digest_ belongs to it.
  program_ = program;
  return false;
}

void ProgramIdentity::validate(const Value& inputs) {
  if (!valid_) {
    validate_program(*program_);
    valid_ = true;
  }
  // The raw inputs are compared and stored, not the map from override_map. Refused inputs throw
  // before the assignment, so the last accepted ones stay held.
  if (valid_inputs_ && same_values(*valid_inputs_, inputs)) return;
  (void)validate_inputs(*program_, override_map(inputs));
  valid_inputs_ = inputs;
}

RowPrefix::RowPrefix(const ValueList& rows) : rows_(rows) {
  maps_.reserve(rows_.size());
  for (const Value& row : rows_) maps_.push_back(row.if_map());
}

bool RowPrefix::starts(const ValueList& rows) const {
  if (rows.size() < rows_.size()) return false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const ValueMap* stored = maps_[i];
    // rows_ keeps the stored maps alive, so an equal address means the same map and not a new one
    // at a reused address. Non-map rows hold null and go to the full comparison.
    if (stored != nullptr && stored == rows[i].if_map()) continue;
    if (!same_values(rows_[i], rows[i])) return false;
  }
  return true;
}

void RowPrefix::extend(const ValueList& rows) {
  const std::size_t from = rows_.size();
  maps_.reserve(from + (rows.size() - from));  // so the pushes below cannot throw
  // With 3 rows held and 5 passed, the rows at 3 and 4 are added. A list shorter than the prefix
  // would break the range, so starts() must have accepted it.
  rows_.insert(rows_.end(), rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
  for (std::size_t i = from; i < rows_.size(); ++i) maps_.push_back(rows_[i].if_map());
}

void validate_appended_rows(const ValueList& rows, std::size_t covered) {
  if (covered < CLOCK_ROWS || covered > rows.size()) {
    validate_causal_data(rows);
    return;
  }
  // With 5 covered rows out of 7, the tail is rows 3 to 6: two old rows for the step and two new
  // ones.
  const ValueList tail(rows.begin() + static_cast<std::ptrdiff_t>(covered - CLOCK_ROWS), rows.end());
  try {
    validate_causal_data(tail);
  } catch (const OxleError&) {
    // The whole check gives the refusal with the index of the row at fault.
    validate_causal_data(rows);
    // Reached when the whole check accepts what the tail check refused; the tail's refusal then
    // stands.
    throw;
  }
}

GrownSeries::GrownSeries(std::vector<SeriesColumn>& series, std::size_t covered, std::size_t n)
    : series_(series), covered_(covered) {
  kinds_.reserve(series_.size());
  for (SeriesColumn& s : series_) {
    // Recorded before any write, since shrinking a column later does not undo a change of kind.
    kinds_.push_back(s.values.kind());
    s.values.resize(n);
  }
}

bool GrownSeries::rollback() noexcept {
  bool intact = true;
  for (std::size_t k = 0; k < series_.size(); ++k) {
    try {
      series_[k].values.resize(covered_);
    } catch (...) {
      // A failed resize is noted and the loop goes on, so the other columns are still cut back.
      // Letting it escape a noexcept function would end the process.
      intact = false;
    }
    intact = intact && series_[k].values.kind() == kinds_[k];
  }
  return intact;
}

OxleEvalResult copy_result(const OxleEvalResult& result, bool with_events) {
  OxleEvalResult out;
  out.name = result.name;
  out.version = result.version;
  out.kind = result.kind;
  out.inputs = result.inputs;
  out.series = result.series;
  out.signals = result.signals;
  out.alerts = result.alerts;
  if (with_events) out.events_by_index = result.events_by_index;
  out.panels = result.panels;
  out.data_contexts = result.data_contexts;
  out.initial_keeps = result.initial_keeps;
  // Copying at the present size adds no entries; it is done to give each column its own storage.
  for (SeriesColumn& s : out.series) s.values = s.values.copy_extended(s.values.size());
  for (FlagColumn& s : out.signals) s.values = s.values.copy_extended(s.values.size());
  for (FlagColumn& s : out.alerts) s.values = s.values.copy_extended(s.values.size());
  return out;
}

}  // namespace vexlo::oxle

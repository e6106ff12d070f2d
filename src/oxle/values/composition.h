#pragma once
// The composition builtins of version-2 scripts: immutable arrays and
// structural objects, the 24 builtins that build and read them, and the
// value-size accounting every collection-producing operation shares.
//
// The builtins are pure value transforms: every "update" returns a new value.
// The evaluator evaluates a call's arguments in the caller's context and hands
// the values to evaluate_composition(); semantic validation types a call with
// infer_composition().
//
// Version-1 scripts, the "<name> requires Oxle version 2." refusal, named
// arguments of array/object and argument binding are the evaluator's side.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {

class EvalBudget;

// The collection limits. In their own namespace because the reference cells
// have limits of the same names with other values.
namespace composition {
inline constexpr std::size_t MAX_ITEMS = 4096;               // elements of an array, fields of an object
inline constexpr int MAX_COLLECTION_DEPTH = 8;               // deepest nesting inside a collection
inline constexpr std::int64_t MAX_VALUE_NODES = 16384;       // nodes of one collection value
inline constexpr std::int64_t MAX_ALLOCATED_NODES = 1000000;  // nodes of all collection results of a run
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;          // characters of a text element
inline constexpr std::size_t MAX_KEY_CHARS = 256;            // characters of an object key
}  // namespace composition

// One row of the definition table. A parameter list of the single entry "*"
// takes any number of positional arguments. COMPOSITION_SIGNATURES is the
// (name, params, required) view of the table, COMPOSITION_DOCS the (name,
// returns, example, doc, versions) view; both keep the table's order.
struct CompositionDef {
  std::string_view name;
  std::span<const std::string_view> params;
  int required = 0;
  std::string_view returns;  // static result kind; "unknown" is any kind
  std::string_view example;
  std::string_view doc;
};
// The versions every composition builtin exists in.
inline constexpr std::string_view COMPOSITION_VERSIONS[] = {"2"};

std::span<const CompositionDef> composition_defs();
// The row of a lower-case name, nullptr when it is no composition builtin.
const CompositionDef* find_composition(std::string_view name) noexcept;
// The row of a builtin id, nullptr when it is no composition builtin.
const CompositionDef* find_composition(BuiltinId id) noexcept;

// Runs one builtin. `id` is a composition builtin's; `values` the evaluated
// arguments in parameter order (for array and object: every positional
// argument). Charges the input size before the work and the result's node
// count after it, and adds the count to the run's composition_nodes total.
// Failures are OxleErrors without a location; values never change.
Value evaluate_composition(BuiltinId id, std::span<const Value> values, EvalBudget& budget);
// The same by lower-case name, for callers that hold no id.
Value evaluate_composition(std::string_view name, std::span<const Value> values, EvalBudget& budget);

// The caller's error sink: called with a message, it raises.
using CompositionFail = std::function<void(const std::string& message)>;

// The static result kind of a call from its arguments' static kinds ("number",
// "bool", "text", "array", "array<E>", "object", "null", "unknown", ...).
// Refusals go to `fail`; should it return, an OxleError with the message is
// raised instead.
std::string infer_composition(BuiltinId id, std::span<const std::string> kinds,
                              const CompositionFail& fail);
// The same by lower-case name; a name that is no composition builtin is refused
// as "Unsupported collection function.".
std::string infer_composition(std::string_view name, std::span<const std::string> kinds,
                              const CompositionFail& fail);

// ---- Shared with the typed values -----------------------------------------------

// Node count of a value inside a collection, starting at `depth`, enforcing
// every value limit: a reference handle 1 (not inspected), a colour 3, an array
// 1 + its elements, an object 1 + (1 + value) per field, null, booleans, finite
// numbers and texts 1. Anything else (non-finite numbers, host lists and maps,
// tuple values, links) is refused.
std::int64_t _count(const Value& value, int depth = 0);

// Exact typed equality: numbers by value whatever their kind (a boolean is not
// a number: true is not 1), arrays and objects element by element (a typed one
// never equals an untyped one; typed arrays also compare element types, typed
// records type ids), everything else by its own equality.
bool _equal(const Value& a, const Value& b);

// Argument checks with the builtins' messages.
const ValueList& _array(const Value& value);         // an array, typed or not
const ObjectFields& _object(const Value& value);     // an object, typed or not
std::int64_t _index(const Value& value);             // nonnegative whole number; huge ones saturate
const std::string& _key(const Value& value);         // non-empty text of at most 256 characters

// An OxleError with the message and no location.
OxleError _error(std::string message);

}  // namespace vexlo::oxle

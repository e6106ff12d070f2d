#pragma once
// The one builtin-id table the evaluator dispatches on: an id for every builtin
// a script may call, the ordinary builtins of the signature table and the four
// reference-cell builtins. Names resolve to ids once, when a plan is built,
// never per bar. The rows are builtins.def's, in the byte order of the
// lower-case names; "barindex" is a second name of BarIndex.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexlo::oxle {

enum class BuiltinId : std::uint16_t {
#define OXLE_BUILTIN(id, name, family, doc, required, ...) id,
#include "oxle/core/builtins.def"
};

inline constexpr std::size_t BUILTIN_COUNT = 0
#define OXLE_BUILTIN(id, name, family, doc, required, ...) +1
#include "oxle/core/builtins.def"
    ;

// The evaluator family whose registration supplies a builtin's rule (one
// registration function each, in oxle/eval/builtins/). ORDER: Htf stays last;
// builtin_registry() registers every family up to it.
enum class BuiltinFamily : std::uint8_t {
  Conditional, ValueMath, BarTime, Calendar, Candle, Average, Extreme, Oscillator, Band, Collection,
  ReferenceCell, Registry, Fulcrum, Kq, Htf,
};

// The family that serves `id`.
BuiltinFamily builtin_family(BuiltinId id) noexcept;

// The id of a lower-cased builtin name, nothing for a name that is no builtin.
std::optional<BuiltinId> find_builtin_id(std::string_view lower_name) noexcept;

// The lower-case name of `id` (the first name where a builtin has two).
std::string_view builtin_name(BuiltinId id) noexcept;

}  // namespace vexlo::oxle

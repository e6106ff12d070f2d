#pragma once
// Typed colours and the six colour builtins of version-2 scripts.
//
// A colour keeps a dark-theme and a light-theme alternative (OxleColor in
// oxle/core/value.h); the renderer picks one when it paints, so evaluation never
// reads the application theme. Interpolation is straight (not premultiplied)
// interpolation of sRGB bytes, each channel rounded half up.
//
// evaluate_color() is the whole builtin on already-evaluated arguments; the
// evaluator's adapter binds the call (names compared in lower case, the
// builtin's name as the call name), evaluates each given argument at the bar in
// parameter order and hands the values over.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "oxle/core/builtin_ids.h"
#include "oxle/core/builtin_rows.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {

class EvalBudget;
struct OxleProgram;

// Draw-specification keys that may hold a colour, in this order.
inline constexpr std::array<std::string_view, 4> COLOR_FIELDS = {"color", "textColor", "backgroundColor",
                                                                 "borderColor"};

// Steps one colour call charges, before any argument check.
inline constexpr std::int64_t COLOR_CALL_STEPS = 8;

// The colour builtins: color_hex, color_rgb, color_mix, color_gradient,
// color_alpha, color_theme, in this order.
std::span<const BuiltinRow> colors_table();
// The row of a lower-case builtin name, nullptr when it is not a colour builtin.
const BuiltinRow* find_color_builtin(std::string_view name) noexcept;

// "transparent" (exactly) or "#" with 3, 6 or 8 hex digits of either case:
// three digits are doubled, six get alpha ff. Four digits and everything else
// fail with OxleError "color_hex requires #RGB, #RRGGBB, #RRGGBBAA or
// transparent.". Both alternatives get the colour. Memoised (512 entries,
// shared by all threads).
OxleColor hex_color(std::string_view text);

// The value as a double when it is a finite integer or double (a boolean is not
// a number here); else OxleError "<label> must be finite numeric.". The label is
// the builtin's name, a space and the argument's name.
double finite(const Value& value, std::string_view label);

// Red, green, blue and alpha (0..255) of a colour text "#rrggbbaa" (either
// case); InvalidInputError for any other text.
std::array<int, 4> rgba(std::string_view text);

// "#" and, per channel, the two lower-case hex digits of floor(channel + 0.5).
// Channels are clamped to 0..255 first (NaN counts as 0); the builtins only
// pass channels already in range.
std::string encode(const std::array<double, 4>& channels);

// Interpolates dark with dark and light with light: each channel becomes
// left x (1 - w) + right x w, written with encode(), w being `weight` clamped
// to 0..1 (NaN counts as 0; the builtins refuse it before). Memoised (512
// entries, shared by all threads).
OxleColor mix(OxleColor left, OxleColor right, double weight);

// The series names that the program's draw specifications use as colours: for
// each draw map of program.render and each key of COLOR_FIELDS, a non-empty
// map whose "type" is "series" gives its "series" text.
std::set<std::string> series_names(const OxleProgram& program);

// One colour builtin call. `name` is the lower-case builtin name; `args` holds
// one entry per parameter of its row, in parameter order, nullopt where the
// call gave no argument. A missing opacity of color_rgb is 1. Charges
// COLOR_CALL_STEPS, then: any given argument that is null gives null; otherwise
// the argument checks run with the builtin's messages and the colour is built.
// Returns an OxleColor or null. A name that is no colour builtin, or more
// arguments than parameters, is a RuntimeFailure (a caller fault).
Value evaluate_color(BuiltinId id, std::span<const std::optional<Value>> args, EvalBudget& budget);
// The same by lower-case name, for callers that hold no id.
Value evaluate_color(std::string_view name, std::span<const std::optional<Value>> args, EvalBudget& budget);

}  // namespace vexlo::oxle

/*
 * Evaluates the colour builtins on arguments that are already values. A call finds its row in
 * COLORS by id or by name, and evaluate_row charges the budget, lets a null argument win, then
 * switches on the row's position. The arithmetic works on 32-bit words holding red, green, blue
 * and alpha from the top byte down, and is done separately for the dark and light alternatives.
 * Parsed hex texts and mixed colours go through two process-wide memos guarded by mutexes.
 * series_names stands apart: it only scans a program's draw specifications.
 */
#include "oxle/values/color.h"

#include <array>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

namespace {

// The length of a parameter list is the limit on bound arguments in evaluate_row, and the
// color_rgb names also end up in error labels such as "color_rgb red".
constexpr std::string_view HEX_PARAMS[] = {"value"};
constexpr std::string_view RGB_PARAMS[] = {"red", "green", "blue", "opacity"};
constexpr std::string_view MIX_PARAMS[] = {"left", "right", "weight"};
constexpr std::string_view GRADIENT_PARAMS[] = {"value", "min", "max", "low", "high"};
constexpr std::string_view ALPHA_PARAMS[] = {"value", "opacity"};
constexpr std::string_view THEME_PARAMS[] = {"dark", "light"};
// evaluate_row does not read this text; it substitutes 1.0 itself when opacity is omitted, so the
// two must be changed together.
constexpr BuiltinDefault RGB_DEFAULTS[] = {{"opacity", "1"}};

// ORDER COLOR BUILTINS: the rows below and the ColorFn enum.
enum class ColorFn { Hex, Rgb, Mix, Gradient, Alpha, Theme };

// evaluate_row turns a row pointer into a ColorFn by subtracting the start of this array. A row
// must therefore be passed as a pointer into COLORS, never as a copy.
constexpr BuiltinRow COLORS[] = {
    {"color_hex", HEX_PARAMS, 1, {}, "color_hex(\"#8ED9F7\")",
     "Convert #RGB, #RRGGBB, #RRGGBBAA or transparent text to a typed colour. Invalid text rejects; null "
     "remains null."},
    {"color_rgb", RGB_PARAMS, 3, RGB_DEFAULTS, "color_rgb(142,217,247,0.8)",
     "Build a typed colour from integer sRGB channels 0..255 and opacity 0..1. Values outside these ranges "
     "reject. Null remains null."},
    {"color_mix", MIX_PARAMS, 3, {}, "color_mix(color_hex(\"#000000\"),color_hex(\"#FFFFFF\"),0.5)",
     "Interpolate typed colours using a weight clamped to 0..1. Straight sRGB-byte RGBA interpolation, "
     "round-half-up; not perceptual or premultiplied interpolation. Null remains null."},
    {"color_gradient", GRADIENT_PARAMS, 5, {},
     "color_gradient(rsi(close,14),0,100,color_hex(\"#F13C54\"),color_hex(\"#04B97D\"))",
     "Map a finite value to two typed endpoint colours. min must be less than max. Values outside the range "
     "clamp to the endpoint. Same RGBA interpolation as color_mix. Missing warmup remains null and suppresses "
     "paint."},
    {"color_alpha", ALPHA_PARAMS, 2, {}, "color_alpha(color_hex(\"#8ED9F7\"),0.2)",
     "Multiply the existing alpha of a typed colour by opacity 0..1. Does not replace or discard existing "
     "transparency. Null remains null."},
    {"color_theme", THEME_PARAMS, 2, {}, "color_theme(color_hex(\"#8ED9F7\"),color_hex(\"#09668F\"))",
     "Retain dark and light alternatives in one typed colour. Uses the dark alternative of the first argument "
     "and light alternative of the second. Painting selects the current app theme without recalculating Oxle; "
     "trading decisions cannot read the app theme."},
};

// The limit applies to each memo separately. put inserts first and evicts afterwards, so the 513th
// entry pushes out exactly one old entry.
constexpr std::size_t MEMO_CAPACITY = 512;

// A process cache: a least-recently-used memo shared by all threads, made on
// first use. Values are small and
// copied out, so nothing handed out can be invalidated by an eviction.
template <class Key, class Val, class Hash>
class SharedMemo {
 public:
  // A hit also reorders the list, so even a lookup needs the exclusive lock. The value is copied
  // out before the lock is released.
  std::optional<Val> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without allocating or moving it, so the iterators held by index_
    // stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Callers compute the value between find and put without holding the lock, so another thread may
  // have stored the same key meanwhile. That entry is then overwritten and moved to the front,
  // which keeps one list node per key.
  void put(const Key& key, const Val& val) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = val;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    // The node has to exist before the index can hold an iterator to it.
    order_.emplace_front(key, val);
    index_.emplace(key, order_.begin());
    if (order_.size() > MEMO_CAPACITY) {
      // The index entry goes first because its key is read from the node that the next line
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  // Guards order_ and index_ together; they must describe the same set of keys whenever the lock
  // is free.
  std::mutex mutex_;
  std::list<std::pair<Key, Val>> order_;  // most recent first
  std::unordered_map<Key, typename std::list<std::pair<Key, Val>>::iterator, Hash> index_;
};

// The weight is compared by its bit pattern. mix() clamps it first, so NaN never gets here and
// negative zero has already become plain zero.
struct MixKey {
  OxleColor left;
  OxleColor right;
  std::uint64_t weight_bits;
  bool operator==(const MixKey&) const = default;
};

// The running hash is shifted into each step, so that swapping left and right normally lands on a
// different hash.
struct MixKeyHash {
  std::size_t operator()(const MixKey& k) const noexcept {
    std::size_t h = k.left.hash();
    h ^= k.right.hash() + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(k.weight_bits) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Keyed by the text as written: "#fff" and "#FFF" take two entries with the same colour. The local
// static is initialised once even when several threads arrive together.
SharedMemo<std::string, OxleColor, std::hash<std::string>>& hex_memo() {
  static SharedMemo<std::string, OxleColor, std::hash<std::string>> memo;
  return memo;
}

SharedMemo<MixKey, OxleColor, MixKeyHash>& mix_memo() {
  static SharedMemo<MixKey, OxleColor, MixKeyHash> memo;
  return memo;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void bad_hex() { throw OxleError("color_hex requires #RGB, #RRGGBB, #RRGGBBAA or transparent."); }

// Builds the word digit by digit, four bits at a time. "#8ED" becomes 88, EE, DD and then alpha
// FF, giving 0x88EEDDFF.
std::uint32_t parse_hex(std::string_view text) {
  // Zero means all four channels are zero, so transparent is black with alpha 0.
  if (text == "transparent") return 0;
  if (text.empty() || text[0] != '#') bad_hex();
  const std::string_view digits = text.substr(1);
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) bad_hex();
  std::uint32_t out = 0;
  for (const char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) bad_hex();
    out = (out << 4) | static_cast<std::uint32_t>(d);
    if (digits.size() == 3) out = (out << 4) | static_cast<std::uint32_t>(d);
  }
  // Three and six digits have both filled 24 bits by now; the shift makes room for an opaque
  // alpha.
  if (digits.size() != 8) out = (out << 8) | 0xFFU;
  return out;
}

// floor(channel + 0.5), clamped to a byte.
std::uint32_t channel_byte(double channel) noexcept {
  if (!(channel > 0.0)) return 0;  // NaN too
  // Handling large values here keeps the cast below in range: what remains is under 255, so the
  // floor is at most 255. For example 127.5 gives 128 and 254.4 gives 254.
  if (channel >= 255.0) return 255;
  return static_cast<std::uint32_t>(std::floor(channel + 0.5));
}

// The first channel ends up in the top byte: {255, 0, 0, 255} gives 0xFF0000FF. unpack reads the
// same layout.
std::uint32_t pack(const std::array<double, 4>& channels) noexcept {
  std::uint32_t out = 0;
  for (const double c : channels) out = (out << 8) | channel_byte(c);
  return out;
}

std::array<double, 4> unpack(std::uint32_t rgba) noexcept {
  return {static_cast<double>((rgba >> 24) & 0xFFU), static_cast<double>((rgba >> 16) & 0xFFU),
          static_cast<double>((rgba >> 8) & 0xFFU), static_cast<double>(rgba & 0xFFU)};
}

// Alpha is interpolated like the other channels. Opaque black and opaque white at weight 0.5 give
// 127.5 per colour channel, rounded to 128, hence 0x808080FF.
std::uint32_t mix_rgba(std::uint32_t left, std::uint32_t right, double weight) noexcept {
  const std::array<double, 4> l = unpack(left);
  const std::array<double, 4> r = unpack(right);
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = l[i] * (1.0 - weight) + r[i] * weight;
  return pack(out);
}

// Only the low byte changes. Alpha 128 at opacity 0.2 is 25.6 and becomes 26.
std::uint32_t scale_alpha(std::uint32_t rgba, double opacity) noexcept {
  const double alpha = static_cast<double>(rgba & 0xFFU);
  return (rgba & 0xFFFFFF00U) | channel_byte(alpha * opacity);
}

// An omitted argument and an index past the end both read as null. The static gives that null a
// lifetime long enough to return by reference.
const Value& arg_at(std::span<const std::optional<Value>> args, std::size_t i) {
  static const Value null_value;
  return i < args.size() && args[i] ? *args[i] : null_value;
}

// Text is not converted implicitly. A given null has already ended the call, but an omitted colour
// arrives here as null and fails.
OxleColor typed_color(const Value& value, std::string_view name, std::string_view key) {
  if (const OxleColor* c = value.if_color()) return *c;
  throw OxleError(std::string(name) + " " + std::string(key) + " requires a typed colour; use color_hex for text.");
}

// Out-of-range opacity is an error, whereas the weight of mix() is clamped.
double opacity_of(const Value& value, std::string_view label) {
  const double opacity = finite(value, label);
  if (!(opacity >= 0.0 && opacity <= 1.0)) throw OxleError("Colour opacity must be between 0 and 1.");
  return opacity;
}

std::string label(std::string_view name, std::string_view param) {
  std::string out(name);
  out += ' ';
  out += param;
  return out;
}

}  // namespace

std::span<const BuiltinRow> colors_table() { return COLORS; }

const BuiltinRow* find_color_builtin(std::string_view name) noexcept {
  for (const BuiltinRow& row : COLORS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Invalid text throws inside parse_hex before put is reached, so only successful parses are
// remembered.
OxleColor hex_color(std::string_view text) {
  const std::string key(text);
  if (std::optional<OxleColor> hit = hex_memo().find(key)) return *hit;
  const OxleColor color = OxleColor::solid(parse_hex(text));
  hex_memo().put(key, color);
  return color;
}

// Integers need no finiteness test, but one beyond 2^53 may be rounded by the conversion.
double finite(const Value& value, std::string_view label) {
  if (const std::int64_t* i = value.if_int()) return static_cast<double>(*i);
  if (const double* d = value.if_double(); d != nullptr && std::isfinite(*d)) return *d;
  throw OxleError(std::string(label) + " must be finite numeric.");
}

// Channel i sits at characters 1 + 2i and 2 + 2i, so "#8ED9F7FF" gives 142, 217, 247 and 255.
std::array<int, 4> rgba(std::string_view text) {
  if (text.size() != 9 || text[0] != '#') throw InvalidInputError("Expected a colour text #rrggbbaa.");
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const int hi = hex_digit(text[1 + 2 * i]);
    const int lo = hex_digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) throw InvalidInputError("Expected a colour text #rrggbbaa.");
    out[i] = hi * 16 + lo;
  }
  return out;
}

std::string encode(const std::array<double, 4>& channels) { return rgba_text(pack(channels)); }

OxleColor mix(OxleColor left, OxleColor right, double weight) {
  // Clamping comes before the key is built, so weights 1 and 7 share one memo entry, as do 0.0 and
  // -0.0.
  if (!(weight > 0.0)) weight = 0.0;  // NaN too
  if (weight > 1.0) weight = 1.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &weight, sizeof bits);
  const MixKey key{left, right, bits};
  if (std::optional<OxleColor> hit = mix_memo().find(key)) return *hit;
  const OxleColor out(mix_rgba(left.dark_rgba(), right.dark_rgba(), weight),
                      mix_rgba(left.light_rgba(), right.light_rgba(), weight));
  mix_memo().put(key, out);
  return out;
}

// Entries of the wrong shape are skipped without an error. The set removes repeated names and
// returns them sorted.
std::set<std::string> series_names(const OxleProgram& program) {
  std::set<std::string> out;
  for (const Value& item : program.render) {
    const ValueMap* spec = item.if_map();
    if (spec == nullptr) continue;
    for (const std::string_view key : COLOR_FIELDS) {
      const Value* field = spec->find(key);
      const ValueMap* colour = field ? field->if_map() : nullptr;
      if (colour == nullptr || colour->empty()) continue;
      const Value* type = colour->find("type");
      const Value* series = colour->find("series");
      if (type && type->if_text() && *type->if_text() == "series" && series && series->if_text()) {
        out.insert(*series->if_text());
      }
    }
  }
  return out;
}

namespace {

// The row of each builtin id in the table, resolved once.
const BuiltinRow* color_row(BuiltinId id) {
  // Filled on first use. Ids that belong to no colour row keep a null pointer, which
  // evaluate_color reports.
  static const std::array<const BuiltinRow*, BUILTIN_COUNT> rows = [] {
    std::array<const BuiltinRow*, BUILTIN_COUNT> out{};
    for (const BuiltinRow& row : COLORS) {
      if (const std::optional<BuiltinId> id = find_builtin_id(row.name)) out[static_cast<std::size_t>(*id)] = &row;
    }
    return out;
  }();
  return rows[static_cast<std::size_t>(id)];
}

Value evaluate_row(const BuiltinRow* row, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const std::string_view name = row->name;
  if (args.size() > row->params.size()) throw RuntimeFailure("Too many bound arguments for " + std::string(name));
  const auto fn = static_cast<ColorFn>(row - COLORS);

  // Charged before the null and type checks, so calls that return null or fail cost the same.
  budget.charge(COLOR_CALL_STEPS);
  for (const std::optional<Value>& arg : args) {
    // Null wins over a wrong type elsewhere: color_mix(null, 5, 0.5) is null, not an error. An
    // omitted argument does not count as null here.
    if (arg && arg->is_null()) return Value();
  }
  const auto at = [&args](std::size_t i) -> const Value& { return arg_at(args, i); };

  switch (fn) {
    case ColorFn::Hex: {
      const std::string* text = at(0).if_text();
      if (text == nullptr) throw OxleError("color_hex requires text.");
      return Value(hex_color(*text));
    }
    case ColorFn::Theme: {
      const OxleColor dark = typed_color(at(0), name, "dark");
      const OxleColor light = typed_color(at(1), name, "light");
      // The light side of the first colour and the dark side of the second are dropped.
      return Value(OxleColor(dark.dark_rgba(), light.light_rgba()));
    }
    case ColorFn::Rgb: {
      std::array<double, 4> channels{};
      // All three channels are checked for being numeric before any range check, so a text blue is
      // reported ahead of a red of 300.
      for (std::size_t i = 0; i < 3; ++i) channels[i] = finite(at(i), label(name, row->params[i]));
      for (std::size_t i = 0; i < 3; ++i) {
        const double c = channels[i];
        // Whole doubles such as 142.0 pass; 142.5 does not.
        if (!(c >= 0.0 && c <= 255.0 && std::floor(c) == c)) {
          throw OxleError("color_rgb channels must be integers 0..255.");
        }
      }
      // Omission must be detected here, because at(3) would read as null and be refused by
      // finite().
      const bool opacity_given = args.size() > 3 && args[3].has_value();
      const double opacity = opacity_given ? opacity_of(at(3), label(name, "opacity")) : 1.0;
      channels[3] = opacity * 255.0;
      return Value(OxleColor::solid(pack(channels)));
    }
    case ColorFn::Alpha: {
      const OxleColor color = typed_color(at(0), name, "value");
      const double opacity = opacity_of(at(1), label(name, "opacity"));
      return Value(OxleColor(scale_alpha(color.dark_rgba(), opacity), scale_alpha(color.light_rgba(), opacity)));
    }
    case ColorFn::Mix: {
      const OxleColor left = typed_color(at(0), name, "left");
      const OxleColor right = typed_color(at(1), name, "right");
      const double weight = finite(at(2), label(name, "weight"));
      return Value(mix(left, right, weight));
    }
    case ColorFn::Gradient: {
      const OxleColor low = typed_color(at(3), name, "low");
      const OxleColor high = typed_color(at(4), name, "high");
      const double value = finite(at(0), label(name, "value"));
      const double lo = finite(at(1), label(name, "min"));
      const double hi = finite(at(2), label(name, "max"));
      if (!(lo < hi)) throw OxleError("color_gradient min must be less than max.");
      // Values on or outside the bounds return the endpoint unchanged, without rounding or a memo
      // lookup.
      if (value <= lo) return Value(low);
      if (value >= hi) return Value(high);
      double weight = (value - lo) / (hi - lo);
      // The range can overflow although both bounds are finite. With bounds -1.5e308 and 1.5e308,
      // halving each term first gives a finite divisor, and value 0 gets weight 0.5.
      if (std::isinf(hi - lo)) weight = (value / 2.0 - lo / 2.0) / (hi / 2.0 - lo / 2.0);
      return Value(mix(low, high, weight));
    }
  }
  throw RuntimeFailure("Not a colour builtin: " + std::string(name));
}

}  // namespace

Value evaluate_color(BuiltinId id, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const BuiltinRow* row = color_row(id);
  if (row == nullptr) throw RuntimeFailure("Not a colour builtin: " + std::string(builtin_name(id)));
  return evaluate_row(row, args, budget);
}

Value evaluate_color(std::string_view name, std::span<const std::optional<Value>> args, EvalBudget& budget) {
  const BuiltinRow* row = find_color_builtin(name);
  if (row == nullptr) throw RuntimeFailure("Not a colour builtin: " + std::string(name));
  return evaluate_row(row, args, budget);
}

}  // namespace vexlo::oxle

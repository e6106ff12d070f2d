#pragma once
// Immutable value records: the one mechanism every record of the language
// (expression nodes, tokens, program records, output records) is built on.
//
// A record is a plain aggregate in namespace vexlo::oxle that names itself and
// lists its fields in declaration order:
//
//   struct ExprIdent {
//     std::string name{};
//     std::optional<std::int64_t> line{};
//     std::optional<std::int64_t> col{};
//
//     static constexpr std::string_view record_name = "ExprIdent";
//     static constexpr auto record_fields() {
//       return std::make_tuple(field("name", &ExprIdent::name), field("line", &ExprIdent::line),
//                              field("col", &ExprIdent::col));
//     }
//   };
//
// Construction by position or by field name is aggregate initialisation
// (ExprIdent{"x"}, ExprIdent{.name = "x", .col = 3}). Give every member a
// default initialiser ({} at least): g++ -Wextra then accepts designated
// initialisers that leave members out. With that in place:
//   - for_each_field(r, f)      calls f(name, value) per field, in order;
//   - a == b                    structural equality over all fields, in order
//                               (found by ADL; do not declare your own ==);
//                               shared_ptr fields compare what they point to;
//   - with_member(r, &R::m, v)  copy with one member replaced (checked at compile time);
//   - with_field(r, "name", v)  copy with a field replaced by name (checked at run time);
//   - record_text(r)            "Name(field=value, ...)" for diagnostics.
// Records are immutable by convention: shared nodes are held as
// shared_ptr<const ...>, and every change is a copy. Field types that are not
// covered by the text overloads below (an enum, say) supply an ADL overload
// `std::string record_value_text(const T&)` in namespace vexlo::oxle.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vexlo::oxle {

template <class T, class M>
struct RecordField {
  std::string_view name;
  M T::*member;
  using record_type = T;
  using value_type = M;
};

template <class T, class M>
constexpr RecordField<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <Record R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(R::record_fields())>;

template <Record R>
constexpr std::array<std::string_view, field_count<R>> field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, field_count<R>>{f.name...}; },
                    R::record_fields());
}

template <Record R, class F>
constexpr void for_each_field(const R& r, F&& f) {
  std::apply([&](const auto&... fld) { (f(fld.name, r.*(fld.member)), ...); }, R::record_fields());
}

// --- structural equality -------------------------------------------------

template <class T>
bool record_value_equal(const T& a, const T& b);
template <class T>
bool record_value_equal(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b);
template <class T>
bool record_value_equal(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool record_value_equal(const std::vector<T>& a, const std::vector<T>& b);

template <Record R>
bool record_equal(const R& a, const R& b) {
  return std::apply(
      [&](const auto&... fld) { return (true && ... && record_value_equal(a.*(fld.member), b.*(fld.member))); },
      R::record_fields());
}

template <Record R>
bool operator==(const R& a, const R& b) {
  return record_equal(a, b);
}

template <class T>
bool record_value_equal(const T& a, const T& b) {
  return a == b;
}

template <class T>
bool record_value_equal(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

template <class T>
bool record_value_equal(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || record_value_equal(*a, *b);
}

template <class T>
bool record_value_equal(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!record_value_equal(a[i], b[i])) return false;
  }
  return true;
}

// --- copy with replacement -----------------------------------------------

template <Record R, class M, class V>
R with_member(const R& r, M R::*member, V&& value) {
  R copy = r;
  copy.*member = std::forward<V>(value);
  return copy;
}

// Fails with RuntimeFailure for an unknown field name or a value of a type the
// field cannot take: both are faults of the calling code, not of a script.
template <Record R, class V>
R with_field(const R& r, std::string_view name, V&& value) {
  R copy = r;
  bool found = false;
  std::apply(
      [&](const auto&... fld) {
        (
            [&] {
              if (found || fld.name != name) return;
              found = true;
              using M = typename std::decay_t<decltype(fld)>::value_type;
              if constexpr (std::is_assignable_v<M&, V&&>) {
                copy.*(fld.member) = std::forward<V>(value);
              } else {
                throw RuntimeFailure(std::string("Field ") + std::string(name) + " of " +
                                     std::string(R::record_name) + " cannot take this value");
              }
            }(),
            ...);
      },
      R::record_fields());
  if (!found) {
    throw RuntimeFailure(std::string(R::record_name) + " has no field " + std::string(name));
  }
  return copy;
}

// --- text form -----------------------------------------------------------

inline std::string record_value_text(const std::string& v) { return text::quote_repr(v); }
inline std::string record_value_text(double v) { return format_float(v); }
inline std::string record_value_text(bool v) { return v ? "true" : "false"; }
inline std::string record_value_text(std::int64_t v) { return std::to_string(v); }
inline std::string record_value_text(std::monostate) { return "null"; }

template <Record R>
std::string record_text(const R& r);
template <Record R>
std::string record_value_text(const R& r);
template <class T>
std::string record_value_text(const std::shared_ptr<const T>& v);
template <class T>
std::string record_value_text(const std::optional<T>& v);
template <class T>
std::string record_value_text(const std::vector<T>& v);
template <class... Ts>
std::string record_value_text(const std::variant<Ts...>& v);

template <Record R>
std::string record_text(const R& r) {
  std::string out(R::record_name);
  out += '(';
  bool first = true;
  for_each_field(r, [&](std::string_view name, const auto& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += record_value_text(value);
  });
  out += ')';
  return out;
}

template <Record R>
std::string record_value_text(const R& r) {
  return record_text(r);
}

template <class T>
std::string record_value_text(const std::shared_ptr<const T>& v) {
  return v ? record_value_text(*v) : std::string("null");
}

template <class T>
std::string record_value_text(const std::optional<T>& v) {
  return v ? record_value_text(*v) : std::string("null");
}

// "[a, b, ...]" of anything with size() and [].
template <class List>
std::string record_list_text(const List& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += record_value_text(v[i]);
  }
  out += ']';
  return out;
}

template <class T>
std::string record_value_text(const std::vector<T>& v) {
  return record_list_text(v);
}

template <class... Ts>
std::string record_value_text(const std::variant<Ts...>& v) {
  return std::visit([](const auto& x) { return record_value_text(x); }, v);
}

}  // namespace vexlo::oxle

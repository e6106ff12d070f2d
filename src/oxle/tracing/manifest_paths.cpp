/*
 * Follows a slash-separated path through the nested fields of a parsed program and hands back the
 * shared expression pointer it ends at. runtime_expr splits the path into a Walk, and step
 * recurses from the program downwards, choosing its branch at compile time from the static type of
 * the value in hand. The Walk carries the shared cursor, so a branch that consumes a component
 * moves it on for the deeper calls. The result comes back in Walk::found, and a mismatch leaves
 * through Walk::fail as NotFoundError.
 */
#include "oxle/tracing/manifest_paths.h"

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"

namespace vexlo::oxle {
namespace {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_not_compared : std::false_type {};
template <class T>
struct is_not_compared<NotCompared<T>> : std::true_type {};

// The parts are views into the caller's path, so a Walk must not outlive that string.
struct Walk {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  ExprPtr found;

  bool done() const { return at == parts.size(); }
  // Does no bounds check; step tests done() before each branch that consumes a component.
  std::string_view next() { return parts[at++]; }
  [[noreturn]] void fail(const std::string& why) const {
    throw NotFoundError("No program object at this path: " + why);
  }
  std::size_t index(std::size_t size) {
    std::string_view c = next();
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), value);
    // The whole component must be decimal digits: "1x" stops early, and "-1", an empty component
    // or an overflowing number yields an error code.
    if (ec != std::errc{} || end != c.data() + c.size()) fail("'" + std::string(c) + "' is no index");
    if (value >= size) fail("index " + std::string(c) + " out of range");
    return value;
  }
};

template <class T>
void step(const T& value, Walk& w) {
  if constexpr (std::is_same_v<T, ExprPtr>) {
    if (w.done()) {
      w.found = value;
      return;
    }
    if (!value) w.fail("absent expression");
    // Entering the node's variant consumes no component; the next one names a field of the record
    // inside.
    std::visit([&](const auto& record) { step(record, w); }, value->node);
  } else if constexpr (is_not_compared<T>::value) {
    step(value.value, w);
  } else if constexpr (is_optional<T>::value) {
    if (!value) w.fail("absent value");
    step(*value, w);
  } else if constexpr (is_pair<T>::value) {
    if (w.done()) w.fail("the path ends at a pair");
    if (w.index(2) == 0) {
      step(value.first, w);
    } else {
      step(value.second, w);
    }
  } else if constexpr (is_vector<T>::value) {
    if (w.done()) w.fail("the path ends at a list");
    using Item = typename T::value_type;
    if constexpr (std::is_same_v<Item, std::pair<std::string, OxleFunction>>) {
      // Calc functions are addressed by name.
      std::string_view name = w.next();
      for (const auto& [fn_name, fn] : value) {
        if (fn_name == name) return step(fn, w);
      }
      w.fail("no function '" + std::string(name) + "'");
    } else {
      step(value[w.index(value.size())], w);
    }
  } else if constexpr (Record<T>) {
    if (w.done()) w.fail("the path ends at a " + std::string(T::record_name) + " record");
    std::string_view component = w.next();
    if constexpr (std::is_same_v<T, OxleFunction>) {
      if (component == "returns") return step(value.return_exprs, w);
    }
    // for_each_field cannot be stopped, so the flag keeps later fields from stepping with a cursor
    // that has already moved.
    bool matched = false;
    for_each_field(value, [&](std::string_view name, const auto& field_value) {
      if (!matched && name == component) {
        matched = true;
        step(field_value, w);
      }
    });
    if (!matched) w.fail("no field '" + std::string(component) + "' on " + std::string(T::record_name));
  } else {
    w.fail("the path leads into a plain value");
  }
}

}  // namespace

ExprPtr runtime_expr(const OxleProgram& program, std::string_view path) {
  Walk w;
  std::size_t start = 0;
  // The "<=" keeps a trailing empty component: "derive/" splits into "derive" and "", and the
  // empty one then fails as an index.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    w.parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (path.empty()) w.fail("empty path");
  step(program, w);
  // Reached with nothing found when the path ends at an expression slot that holds null.
  if (!w.found) w.fail("'" + std::string(path) + "' is no expression");
  return w.found;
}

}  // namespace vexlo::oxle

/*
 * Replays each draw statement over the rows, bar by bar and in statement order within a bar,
 * against one list of live objects. Every spec is first resolved into a Statement that points at
 * its columns, so a missing series fails before the first bar runs. Replay::run then takes a
 * statement through its gate, identity, action checks and vertices, and changes the list last,
 * recording an event when a history is wanted. After the last bar the surviving objects are
 * grouped by owner and the size of the history is checked.
 */
#include "oxle/chart/object_states.h"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"

namespace vexlo::oxle {
namespace {

constexpr std::size_t MAX_OBJECT_ID_CHARS = 80;
constexpr std::size_t MIN_POLYLINE_VERTICES = 2;
constexpr std::string_view PROGRESS_STAGE = "Reconstructing drawing objects";

// A "when" value that fires the statement: nothing, false, 0 and empty text do
// not; a number that is not finite does not either.
bool fires(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int() != 0;
    // NaN compares unequal to 0.0, so without the finiteness test a gap in a numeric condition
    // would fire.
    case ValueKind::Double: return std::isfinite(v.as_double()) && v.as_double() != 0.0;
    case ValueKind::Text: return !v.as_text().empty();
    // The contents of these kinds are not looked at: an empty list fires too.
    case ValueKind::List:
    case ValueKind::Map:
    case ValueKind::Color:
    case ValueKind::Array:
    case ValueKind::TypedArray:
    case ValueKind::Object:
    case ValueKind::TypedObject:
    case ValueKind::Reference:
    case ValueKind::Link: return true;
  }
  return false;
}

// A finite number that is no boolean.
std::optional<double> coordinate(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_double() && std::isfinite(v.as_double())) return v.as_double();
  return std::nullopt;
}

// The items of a script array or of a host list.
const ValueList* items_of(const Value& v) noexcept {
  // The result points at items the value holds, so the value has to stay alive while they are
  // read; run keeps xs and ys as locals for this.
  if (const ValueList* items = v.array_items()) return items;
  return v.is_list() ? &v.as_list() : nullptr;
}

// Gives whole times back as integers, so 60000.0 becomes 60000. The bound lies below 2^53, where
// doubles still hold each integer exactly, and it keeps infinity, which equals its own truncation,
// away from the cast.
Value time_value(double t) {
  if (std::trunc(t) == t && std::fabs(t) < 9.0e15) return Value(static_cast<std::int64_t>(t));
  return Value(t);
}

// The time as a number for arithmetic, or nothing when the row is no map or its time does not
// convert. Replay::time_of returns the row's own value unconverted instead.
std::optional<double> row_time(const Value& row) {
  const ValueMap* map = row.if_map();
  if (map == nullptr) return std::nullopt;
  const Value* t = map->find("time");
  return t != nullptr ? _to_number(*t) : std::nullopt;
}

// The text of a spec member, or nothing.
std::optional<std::string> spec_text(const ValueMap& spec, std::string_view key) {
  const Value* v = spec.find(key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

// One statement with its series looked up once.
struct Statement {
  std::int64_t owner = 0;
  std::string kind;
  std::string action;
  std::optional<std::string> object_id;
  const Column* id_series = nullptr;
  // Set for each statement, deletes included, so run reads it without a null check.
  const Column* when = nullptr;
  std::vector<const Column*> coords;  // x1, y1, x2, y2 or xs, ys; empty for delete
  bool closed = false;
  // Points into the caller's style table, which must outlive the replay; null when the owner has
  // no dynamic colours.
  const std::vector<std::pair<std::string, Column>>* styles = nullptr;
};

const Column& series_column(const SeriesTable& series, const std::string& name) {
  const Column* column = series.find(name);
  if (column == nullptr) throw OxleError("Object references unavailable series: " + name);
  return *column;
}

Statement statement_of(std::int64_t owner, const ValueMap& spec, const SeriesTable& series,
                       const ObjectStyles* styles) {
  Statement s;
  s.owner = owner;
  s.kind = spec_text(spec, "objectKind").value_or("");
  s.action = spec_text(spec, "action").value_or("upsert");
  s.object_id = spec_text(spec, "objectId");
  // When a series is named here, run takes the identity from it on each firing bar and ignores the
  // fixed objectId.
  if (const auto name = spec_text(spec, "objectIdSeries")) s.id_series = &series_column(series, *name);
  s.when = &series_column(series, spec_text(spec, "when").value_or(""));
  // A delete needs only its gate and its identity, so coordinate series named in its spec are not
  // looked up and cannot fail.
  if (s.action != "delete") {
    static constexpr std::array<std::string_view, 4> PAIRS = {"x1", "y1", "x2", "y2"};
    static constexpr std::array<std::string_view, 2> LISTS = {"xs", "ys"};
    const bool polyline = s.kind == "polyline";
    for (std::string_view key : polyline ? std::span<const std::string_view>(LISTS)
                                         : std::span<const std::string_view>(PAIRS)) {
      s.coords.push_back(&series_column(series, spec_text(spec, key).value_or("")));
    }
  }
  if (const Value* c = spec.find("closed"); c != nullptr && c->is_bool()) s.closed = c->as_bool();
  if (styles != nullptr) {
    // There is no early exit, so if an owner is listed twice its last entry counts.
    for (const auto& [style_owner, fields] : *styles) {
      if (style_owner == owner) s.styles = &fields;
    }
  }
  return s;
}

// An object alive at the current bar. The id is its key across all statements; owner changes when
// another statement sets the same id.
struct LiveObject {
  std::string id;
  std::int64_t owner = 0;
  std::string kind;
  ValueMap geometry;
};

// Holds the live objects while the bars are played in ascending order. Ids stay unique in the list
// because run replaces an existing id in place and appends only new ones. Rows and options are
// kept by reference and must outlive the replay.
class Replay {
 public:
  Replay(const ValueList& rows, const ObjectStateOptions& options) : rows_(rows), options_(options) {
    // The bar step comes from the last two rows: times 120000 and 180000 give 60000. The default
    // stays when there are fewer rows or either time is not numeric. The step dates future
    // vertices and is published as timeframeMs.
    step_ = static_cast<double>(DEFAULT_BAR_STEP_MS);
    if (rows.size() >= 2) {
      const auto last = row_time(rows[rows.size() - 1]);
      const auto before = row_time(rows[rows.size() - 2]);
      if (last && before) step_ = *last - *before;
    }
  }

  void run(const Statement& s, std::size_t i) {
    // The gate comes first, so a bad identity or coordinate is an error only on bars where the
    // statement fires.
    if (!fires(s.when->at(i))) return;
    std::string id;
    if (s.id_series != nullptr) {
      const Value v = s.id_series->at(i);
      if (v.is_text()) id = v.as_text();
      if (!v.is_text() || id.empty() || text::length(id) > MAX_OBJECT_ID_CHARS) identity_error();
    } else {
      id = s.object_id.value_or("");
      if (id.empty() || text::length(id) > MAX_OBJECT_ID_CHARS) identity_error();
    }
    const std::size_t at = find(id);
    const bool live = at != NONE;
    // Deleting an id that is not alive does nothing and records nothing. Ownership is not
    // compared, so a statement may delete an object another one drew; the event then carries the
    // deleting statement's owner.
    if (s.action == "delete") {
      if (live) {
        record(ValueMap{{"time", time_of(i)}, {"owner", s.owner}, {"action", "delete"}, {"id", id}}, 0);
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return;
    }
    // These checks run before any coordinate is read, so a create on a live id fails even on a bar
    // whose coordinates are null. An upsert passes the first two in either case.
    if (s.action == "create" && live) throw OxleError("Object create identity already exists: " + id);
    if (s.action == "update" && !live) throw OxleError("Object update identity does not exist: " + id);
    if (live && live_[at].kind != s.kind) throw OxleError("Delete an object before changing its kind: " + id);

    std::vector<std::pair<Value, Value>> points;
    if (s.kind == "polyline") {
      const Value xs = s.coords[0]->at(i);
      const Value ys = s.coords[1]->at(i);
      // A null array skips the statement for this bar and leaves a live object as it was.
      if (xs.is_null() || ys.is_null()) return;
      const ValueList* x_items = items_of(xs);
      const ValueList* y_items = items_of(ys);
      if (x_items == nullptr || y_items == nullptr || x_items->size() != y_items->size() ||
          x_items->size() < MIN_POLYLINE_VERTICES || x_items->size() > MAX_VERTICES) {
        throw OxleError("Polyline xs/ys require equal arrays of 2\u201364 coordinates.");
      }
      for (std::size_t k = 0; k < x_items->size(); ++k) points.emplace_back((*x_items)[k], (*y_items)[k]);
    } else {
      // The columns lie as x1, y1, x2, y2, so k = 0 reads columns 0 and 1, and k = 1 reads columns
      // 2 and 3.
      for (std::size_t k = 0; k < 2; ++k) points.emplace_back(s.coords[2 * k]->at(i), s.coords[2 * k + 1]->at(i));
    }
    // One null coordinate skips the whole statement, and a live object keeps its former geometry.
    // This has to come before the conversion below, which would turn a null into an error.
    for (const auto& [x, y] : points) {
      if (x.is_null() || y.is_null()) return;
    }

    ValueMap vertices;
    std::vector<ValueMap::Entry> vertex_entries;
    vertex_entries.reserve(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      const auto x = coordinate(points[k].first);
      if (!x) throw OxleError("Object bar index must be a finite number.");
      const auto y = coordinate(points[k].second);
      if (!y) throw OxleError("Object price must be a finite number.");
      const double bar = static_cast<double>(i);
      // At bar 10 the index 510 passes, while 511, 2.5 and -1 fail. Testing the double first also
      // keeps the integer cast below in range.
      if (std::trunc(*x) != *x || *x < 0.0 || *x > bar + static_cast<double>(MAX_FUTURE_BARS)) {
        throw OxleError("Object bar indices must be integers from 0 through current bar + 500.");
      }
      const auto xi = static_cast<std::int64_t>(*x);
      Value time;
      // A vertex up to the current bar takes that row's own time. One ahead is extrapolated, even
      // if the row exists: at bar 10 with time 600000 and step 60000, index 13 gets 600000 + 3 *
      // 60000 = 780000. Without a numeric current time it gets null.
      if (xi <= static_cast<std::int64_t>(i)) {
        time = time_of(static_cast<std::size_t>(xi));
      } else {
        const auto current = row_time(rows_[i]);
        time = current ? time_value(*current + static_cast<double>(xi - static_cast<std::int64_t>(i)) * step_)
                       : Value();
      }
      vertex_entries.emplace_back(std::to_string(k), ValueMap{{"index", xi}, {"time", time}, {"value", *y}});
    }
    vertices = ValueMap(std::move(vertex_entries));

    // Only a new id counts against the bound, so with 128 objects alive an existing one can still
    // be moved.
    if (!live && live_.size() >= MAX_OBJECTS) {
      throw OxleLimitError("At most 128 active drawing objects; delete an object before creating another.");
    }
    std::vector<ValueMap::Entry> geometry{{"version", 1},
                                          {"kind", s.kind},
                                          {"id", id},
                                          {"vertices", vertices},
                                          {"closed", s.closed},
                                          {"timeframeMs", time_value(step_)}};
    if (s.styles != nullptr && !s.styles->empty()) {
      std::vector<ValueMap::Entry> colors;
      // Colours are sampled at the bar that sets the object, so a new colour alone makes the
      // geometry differ and records an event.
      for (const auto& [field, column] : *s.styles) colors.emplace_back(field, column.at(i));
      geometry.emplace_back("colors", ValueMap(std::move(colors)));
    }
    LiveObject next{id, s.owner, s.kind, ValueMap(std::move(geometry))};
    // Setting an object to what it already is records nothing, so an unchanged shape set again on
    // 300 bars costs one event. A change of owner counts as a change even with equal geometry.
    const bool changed = !live || live_[at].owner != next.owner || !(live_[at].geometry == next.geometry);
    if (changed) {
      record(ValueMap{{"time", time_of(i)}, {"owner", s.owner}, {"action", "upsert"}, {"id", id},
                      {"geometry", next.geometry}},
             points.size());
    }
    // Replacing in place keeps the object's position in the list, so the order stays that of
    // creation.
    if (live) {
      live_[at] = std::move(next);
    } else {
      live_.push_back(std::move(next));
    }
  }

  const std::vector<LiveObject>& live() const noexcept { return live_; }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  [[noreturn]] static void identity_error() {
    throw OxleError("Object identity must evaluate to text of 1\u201380 characters.");
  }

  // A linear search is enough here, since the list never grows past MAX_OBJECTS.
  std::size_t find(const std::string& id) const noexcept {
    for (std::size_t k = 0; k < live_.size(); ++k) {
      if (live_[k].id == id) return k;
    }
    return NONE;
  }

  Value time_of(std::size_t i) const {
    const ValueMap* map = rows_[i].if_map();
    const Value* t = map != nullptr ? map->find("time") : nullptr;
    return t != nullptr ? *t : Value();
  }

  // Without a history nothing is counted and the bounds do not apply. The vertex total runs over
  // all recorded upserts and is not lowered by deletes: 512 polylines of 64 vertices reach exactly
  // 32768, and the next recorded vertex throws. Likewise 2048 events fit and the next one fails.
  void record(ValueMap event, std::size_t vertex_count) {
    if (options_.history == nullptr) return;
    vertices_ += vertex_count;
    if (options_.history->size() >= MAX_HISTORY_EVENTS || vertices_ > MAX_HISTORY_VERTICES) {
      throw OxleLimitError(
          "Saved drawing-object replay exceeds 2,048 mutations or 32,768 vertices; use a shorter range or fewer "
          "object updates. The backtest remains available.");
    }
    options_.history->emplace_back(std::move(event));
  }

  const ValueList& rows_;
  const ObjectStateOptions& options_;
  double step_ = 0.0;
  std::size_t vertices_ = 0;
  std::vector<LiveObject> live_;
};

}  // namespace

std::vector<std::pair<std::int64_t, ValueMap>> object_states(const ObjectSpecs& specs, const ValueList& rows,
                                                             const SeriesTable& series,
                                                             const ObjectStateOptions& options) {
  std::vector<Statement> statements;
  // With no rows the specs are not resolved, so an unavailable series raises no error and each
  // owner ends with an empty map.
  if (!rows.empty()) {
    statements.reserve(specs.size());
    for (const auto& [owner, spec] : specs) statements.push_back(statement_of(owner, spec, series, options.styles));
  }
  Replay replay(rows, options);
  const auto bars = static_cast<std::int64_t>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto bar = static_cast<std::int64_t>(i);
    if (options.control && bar % OBJECT_PROGRESS_BARS == 0) options.control(PROGRESS_STAGE, bar, bars);
    for (const Statement& s : statements) replay.run(s, i);
  }

  std::vector<std::pair<std::int64_t, ValueMap>> out;
  for (const auto& [owner, spec] : specs) {
    // An owner may appear in several specs but gets one entry, placed where it first occurs.
    // Owners without live objects keep an empty map.
    bool seen = false;
    for (const auto& entry : out) seen = seen || entry.first == owner;
    if (!seen) out.emplace_back(owner, ValueMap{});
  }
  for (auto& [owner, objects] : out) {
    std::vector<ValueMap::Entry> entries;
    for (const LiveObject& object : replay.live()) {
      if (object.owner == owner) entries.emplace_back(object.id, object.geometry);
    }
    objects = ValueMap(std::move(entries));
  }
  if (options.history != nullptr) {
    // The size is known only once the replay has ended, so the events are already in the caller's
    // list when this throws.
    const std::string text = write_json(value_to_json(Value(*options.history)));
    if (text.size() > MAX_HISTORY_BYTES) {
      throw OxleLimitError(
          "Saved drawing-object replay exceeds 512 KiB; reduce object updates or vertices. The backtest remains "
          "available.");
    }
  }
  return out;
}

}  // namespace vexlo::oxle

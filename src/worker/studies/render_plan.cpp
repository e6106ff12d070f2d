/*
 * Converts the draw statements of a program into the JSON entries that a chart paints, reading
 * finished series instead of evaluating expressions. render_evaluated_visual checks the draw count
 * and the colour budget, converts typed colours through TypedColours, asks the caller's builder
 * for object geometry, and only then builds one entry per draw in statement order. Heat colours
 * come from heat_colors, which slides a window of rows over two counting trees. Faults are thrown,
 * so a caller gets a whole plan or none. The colour cache lasts for one request.
 */
#include "worker/studies/render_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/canonical.h"
#include "oxle/core/errors.h"
#include "oxle/values/color.h"

namespace vexlo::worker {
namespace {

using oxle::Column;
using oxle::OxleError;
using oxle::OxleLimitError;
using oxle::Value;
using oxle::ValueMap;

constexpr std::string_view HEAT_CELLS =
    "Oxle heat-color output exceeds the series-cell budget; narrow the data range or reduce heat draws.";
// Draw members that hold a series name; the plan replaces the name with an array of row values.
// Only textSeries lets text through.
constexpr std::string_view SERIES_KEYS[] = {"series", "seriesA", "seriesB", "when", "at", "textSeries"};
// Erased from an object entry, whose geometry is in objectState. The erasing must come before the
// series expansion, which would otherwise turn "when" into a row array.
constexpr std::string_view OBJECT_DROPPED[] = {"when", "x1", "x2", "y1", "y2", "xs", "ys", "objectIdSeries"};

// An integer input looked up by name, then by alias. The fallback is returned without clamping, so
// it must itself lie between minimum and maximum.
struct HeatParameter {
  std::string_view name;
  std::string_view alias;
  std::int64_t fallback;
  std::int64_t minimum;
  std::int64_t maximum;
};
// INT64_MAX leaves the length without an upper limit here; heat_colors caps the window by the row
// count.
constexpr HeatParameter HEAT_LENGTH{"heat_len", "heatLen", 50, 2, INT64_MAX};
constexpr HeatParameter HEAT_LEVELS{"heat_levels", "heatLevels", 3, 2, 15};
constexpr HeatParameter HEAT_THRESHOLD{"heat_thresh", "heatThresh", 3, 1, INT64_MAX};
constexpr int BULL_FROM[3] = {22, 163, 74};
constexpr int BULL_TO[3] = {9, 255, 0};
constexpr int BEAR_FROM[3] = {127, 29, 29};
constexpr int BEAR_TO[3] = {255, 0, 0};
// Touches above the threshold over which the colour runs from its FROM to its TO end.
constexpr double GRADIENT_TOUCH_SPAN = 10.0;
constexpr double BASE_OPACITY_OFFSET = 20.0;

// The control may be empty. With 256 rows per step, calls are made at rows 0, 256, 512 and so on.
void report(const Control& control, std::string_view stage, std::size_t done, std::size_t total) {
  if (control && done % PROGRESS_EVERY_ROWS == 0) control(stage, static_cast<double>(done), static_cast<double>(total));
}

// No result means that the name is not in the palette, which lets resolve_literal go on to the
// inputs.
std::optional<std::string_view> palette(std::string_view name) {
  if (name == "up" || name == "bull" || name == "signal_long") return "#04b97d";
  if (name == "down" || name == "bear" || name == "signal_short") return "#f13c54";
  if (name == "text") return "#94a3b8";
  return std::nullopt;
}

// Accepts 3 or 6 digits, and 8 only with allow_alpha. The unsigned char parameter matters because
// isxdigit is undefined for negative values.
bool hex_colour(std::string_view text, bool allow_alpha) {
  if (text.size() < 2 || text[0] != '#') return false;
  const auto digits = text.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return false;
  return digits.size() == 3 || digits.size() == 6 || (allow_alpha && digits.size() == 8);
}

// Treats an absent member and a null one alike. The pointer leads into the map, so it lasts no
// longer than the map does.
const Value* member(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// Gives empty text for an absent, null or non-text member, so callers can compare a type without
// checking first.
std::string text_member(const ValueMap& map, std::string_view key) {
  const Value* v = member(map, key);
  return v && v->is_text() ? v->as_text() : std::string();
}

// A literal colour by name: the palette first, then an input of that name,
// else the text itself.
std::string resolve_literal(const ValueMap& spec, const ValueMap& inputs, bool& had_value) {
  // had_value separates a missing value, which may take a default, from one that is not text,
  // which gives empty text and fails the later colour check. An input's text is not looked up in
  // the palette again: an input holding "bull" yields "bull", which is no hex colour and is
  // refused.
  const Value* value = member(spec, "value");
  had_value = value != nullptr;
  if (!value) return std::string();
  if (!value->is_text()) return std::string();
  const std::string& name = value->as_text();
  if (auto p = palette(name)) return std::string(*p);
  if (const Value* input = inputs.find(name)) return input->is_text() ? input->as_text() : std::string();
  return name;
}

// JSON has no NaN or infinity, so these become null, as do text and every other kind of value.
Json plot_value(const Value& v) {
  if (v.is_bool()) return *v.if_bool();
  if (v.is_int()) return *v.if_int();
  if (v.is_double() && std::isfinite(*v.if_double())) return *v.if_double();
  return nullptr;
}

// Text over the limit becomes null instead of being cut, so a shortened text is never shown as if
// it were whole.
Json text_value(const Value& v) {
  if (v.is_text()) return v.as_text().size() <= MAX_PLOT_TEXT ? Json(v.as_text()) : Json();
  return plot_value(v);
}

// The reference leads into the request's series map, which must outlive its use.
const Column& named_series(const RenderRequest& request, const std::string& name) {
  auto it = request.series.find(name);
  if (it == request.series.end()) throw OxleError("Draw references unavailable series: " + name);
  return it->second;
}

// The result has exactly `rows` items: a shorter column is padded with nulls and surplus values
// are ignored.
Json per_row(const Column& column, std::size_t rows, bool text) {
  Json out = Json::array();
  for (std::size_t i = 0; i < rows; ++i) {
    const Value v = i < column.size() ? column.at(i) : Value();
    out.push_back(text ? text_value(v) : plot_value(v));
  }
  return out;
}

bool colour_of_type(const ValueMap& draw, std::string_view field, std::string_view type) {
  const Value* spec = member(draw, field);
  return spec && spec->is_map() && text_member(spec->as_map(), "type") == type;
}

// An input that is present but not numeric is an error, not a reason to use the fallback.
std::int64_t read_heat_parameter(const ValueMap& inputs, const HeatParameter& p) {
  const Value* v = inputs.find(p.name);
  if (!v) v = inputs.find(p.alias);
  if (!v) return p.fallback;
  double x = 0.0;
  if (v->is_int()) {
    x = static_cast<double>(*v->if_int());
  } else if (v->is_double() && std::isfinite(*v->if_double())) {
    x = *v->if_double();
  } else {
    throw OxleError("Heat parameters must be finite numbers.");
  }
  // Converting a double outside the int64 range is undefined, so huge values are capped before the
  // cast. For the levels, 15.9 floors to 15 and 1.5 floors to 1, which is then raised to the
  // minimum of 2.
  const double floored = std::floor(x);
  auto n = floored >= 9.2e18 ? INT64_MAX : floored <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(floored);
  return std::clamp(n, p.minimum, p.maximum);
}

double number_at(const Json& row, const char* key) {
  const Json& v = row.at(key);
  return v.get<double>();
}

// A binary indexed tree of row counts per price rank, with both operations in logarithmic time.
// Positions start at 1: in add, position 0 would step by zero and the loop would not end.
class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : tree_(n + 1, 0) {}
  void add(std::size_t position, std::int64_t delta) {
    // The masked term is the lowest set bit. For position 6 it is 2, so add visits 6, 8, 16 and
    // onwards, while prefix visits 6 and then 4.
    for (; position < tree_.size(); position += position & (~position + 1)) tree_[position] += delta;
  }
  std::int64_t prefix(std::size_t position) const {
    std::int64_t sum = 0;
    for (; position > 0; position -= position & (~position + 1)) sum += tree_[position];
    return sum;
  }

 private:
  std::vector<std::int64_t> tree_;
};

// Blends both the colour and the opacity by touches. Bullish with 8 touches and threshold 3 gives
// t = 0.5 and alpha = 0.28, so the channels are 16, 209, 37 and the opacity is 0.28 + 0.72 * 0.5 =
// 0.64.
std::string heat_text(bool bullish, std::int64_t touches, std::int64_t threshold) {
  // Touches below the threshold would give a negative t; the clamp keeps them at the FROM colour.
  const double t = std::clamp(static_cast<double>(touches - threshold) / GRADIENT_TOUCH_SPAN, 0.0, 1.0);
  const double alpha = std::clamp((BASE_OPACITY_OFFSET + static_cast<double>(touches)) / 100.0, 0.0, 1.0);
  const int* from = bullish ? BULL_FROM : BEAR_FROM;
  const int* to = bullish ? BULL_TO : BEAR_TO;
  int channel[3];
  for (int c = 0; c < 3; ++c) {
    channel[c] = static_cast<int>(std::floor(from[c] + (to[c] - from[c]) * t + 0.5));
  }
  const double opacity = alpha + (1.0 - alpha) * t;
  return fmt::format("rgba({},{},{},{:.12g})", channel[0], channel[1], channel[2], opacity);
}

// Typed colour series converted once per name.
class TypedColours {
 public:
  explicit TypedColours(const RenderRequest& request) : request_(request) {}
  // The returned reference stays valid while other names are added, because std::map does not move
  // its nodes.
  const Json& get(const std::string& name) {
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    auto found = request_.series.find(name);
    const std::size_t rows = request_.rows.size();
    // Length must match the rows exactly here, unlike in per_row, which pads a short column.
    if (found == request_.series.end() || found->second.size() != rows) {
      throw OxleError("Drawing colour series is unavailable: " + name);
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < rows; ++i) {
      report(request_.control, "Preparing drawing colours", i, rows);
      const Value v = found->second.at(i);
      if (v.is_null()) {
        out.push_back(nullptr);
      } else if (v.is_color()) {
        out.push_back(oxle::value_to_json(v.as_color().visual()));
      } else {
        throw OxleError("Drawing colours require typed colour values; use color_hex for text.");
      }
    }
    return cache_.emplace(name, std::move(out)).first->second;
  }

 private:
  // Held by reference, so the request must outlive this object.
  const RenderRequest& request_;
  std::map<std::string, Json, std::less<>> cache_;
};

}  // namespace

// Each pair costs one cell per row, so callers multiply the count by the number of rows. A draw
// with two such colour members counts twice and literal colours cost nothing. Draws that are not
// maps are skipped here and rejected by render_evaluated_visual.
std::int64_t colour_cell_pairs(const oxle::OxleProgram& program) {
  std::int64_t pairs = 0;
  for (const Value& draw : program.render) {
    if (!draw.is_map()) continue;
    for (auto field : oxle::COLOR_FIELDS) {
      if (colour_of_type(draw.as_map(), field, "heat") || colour_of_type(draw.as_map(), field, "series")) ++pairs;
    }
  }
  return pairs;
}

// For each row this updates the window, picks the price level nearest to the value, counts the
// window's rows that span that level, and turns direction and count into a colour.
Json heat_colors(const Json& rows, const Column& values, const Column* direction, const ValueMap& inputs,
                 const Control& control) {
  const std::int64_t length = read_heat_parameter(inputs, HEAT_LENGTH);
  const std::int64_t levels = read_heat_parameter(inputs, HEAT_LEVELS);
  const std::int64_t threshold = read_heat_parameter(inputs, HEAT_THRESHOLD);
  const std::size_t n = rows.size();
  std::vector<double> lows(n), highs(n);
  for (std::size_t i = 0; i < n; ++i) {
    lows[i] = number_at(rows[i], "low");
    highs[i] = number_at(rows[i], "high");
  }
  // The distinct lows and highs in order. A price's place in this list is its tree position, so
  // the trees grow with the number of prices and not with their size.
  std::vector<double> ranks;
  ranks.reserve(2 * n);
  ranks.insert(ranks.end(), lows.begin(), lows.end());
  ranks.insert(ranks.end(), highs.begin(), highs.end());
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  auto rank_of = [&](double price) {
    // Tree positions start at 1, hence the added one. Every price passed in is in the list, so
    // lower_bound finds it exactly.
    return static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), price) - ranks.begin()) + 1;
  };
  Fenwick low_tree(ranks.size()), high_tree(ranks.size());
  // Row indexes, kept so that the front is the window's highest high or lowest low.
  std::deque<std::size_t> high_queue, low_queue;
  // With the threshold fixed for the call, the text depends only on direction and touches, so each
  // combination is formatted once.
  std::map<std::pair<bool, std::int64_t>, std::string> texts;
  // Rows before the first usable direction count as bullish.
  double previous_direction = 1.0;
  // Capping at n + 1 changes nothing for longer lengths, since no row then leaves the window.
  const auto window = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(n) + 1));

  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    report(control, "Coloring", i, n);
    // The row that falls out is removed so that the trees hold at most `window` rows. With a
    // window of 50, row 50 removes row 0 and leaves rows 1 to 50.
    if (i >= window) {
      low_tree.add(rank_of(lows[i - window]), -1);
      high_tree.add(rank_of(highs[i - window]), -1);
    }
    low_tree.add(rank_of(lows[i]), 1);
    high_tree.add(rank_of(highs[i]), 1);
    while (!high_queue.empty() && highs[high_queue.back()] <= highs[i]) high_queue.pop_back();
    while (!low_queue.empty() && lows[low_queue.back()] >= lows[i]) low_queue.pop_back();
    // Older rows with a less extreme or equal price were dropped just before, as this row outlasts
    // them. Pushing before the fronts are read also keeps both queues non-empty.
    high_queue.push_back(i);
    low_queue.push_back(i);
    // The test avoids unsigned underflow near the start: with a window of 50, row 10 gives 0 and
    // row 60 gives 11.
    const std::size_t first = i + 1 >= window ? i + 1 - window : 0;
    while (high_queue.front() < first) high_queue.pop_front();
    while (low_queue.front() < first) low_queue.pop_front();

    if (direction && i < direction->size()) {
      const Value d = direction->at(i);
      const double dv = d.is_int() ? static_cast<double>(*d.if_int()) : d.is_double() ? *d.if_double() : NAN;
      // A zero, missing, non-numeric or non-finite direction keeps the last usable one.
      if (std::isfinite(dv) && dv != 0.0) previous_direction = dv;
    }
    // Only exactly 1 is bullish; any other direction takes the bear colours.
    const bool bullish = previous_direction == 1.0;

    const Value v = i < values.size() ? values.at(i) : Value();
    const Json plotted = plot_value(v);
    const double high = highs[high_queue.front()];
    const double low = lows[low_queue.front()];
    // A flat window has no levels to choose from. The row has already entered the trees and
    // queues, so it still counts for later rows.
    if (!plotted.is_number() || high <= low) {
      out.push_back(nullptr);
      continue;
    }
    const double value = plotted.get<double>();
    // Levels start at the low and stop one step short of the high. For 100 to 130 with 3 levels
    // they are 100, 110 and 120, so a value of 118 picks 120.
    const double step = (high - low) / static_cast<double>(levels);
    double level = low;
    double best = std::fabs(value - low);
    for (std::int64_t k = 1; k < levels; ++k) {
      const double candidate = low + step * static_cast<double>(k);
      const double distance = std::fabs(value - candidate);
      // The strict comparison gives a tie to the lower level: 115 lies between 110 and 120 and
      // stays at 110.
      if (distance < best) {
        best = distance;
        level = candidate;
      }
    }
    // Rows whose low is at most the level, less those whose high is below it.
    const auto at_most = static_cast<std::size_t>(std::upper_bound(ranks.begin(), ranks.end(), level) - ranks.begin());
    const auto below = static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), level) - ranks.begin());
    // Take bars 100-105, 104-112 and 108-120 with level 110: three lows are at most 110 and one
    // high is below it, so two bars touch the level. This relies on each row's low not exceeding
    // its high.
    const std::int64_t touches = low_tree.prefix(at_most) - high_tree.prefix(below);
    auto key = std::make_pair(bullish, touches);
    auto it = texts.find(key);
    if (it == texts.end()) it = texts.emplace(key, heat_text(bullish, touches, threshold)).first;
    out.push_back(it->second);
  }
  return out;
}

// Only the upper draw limit is checked here, so a program without draws gives an empty plan.
Json render_evaluated_visual(const RenderRequest& request) {
  const auto& program = request.program;
  const std::size_t rows = request.rows.size();
  if (program.render.size() > MAX_PLOTS) throw OxleError("A chart indicator needs between 1 and 32 draw statements.");
  if (colour_cell_pairs(program) * static_cast<std::int64_t>(rows) > oxle::OXLE_MAX_SERIES_CELLS) {
    throw OxleLimitError(std::string(HEAT_CELLS));
  }
  TypedColours typed(request);
  // Converting these first makes a missing or wrongly typed colour series fail before the object
  // builder runs; the loop below then reads from the cache.
  for (const Value& draw : program.render) {
    if (!draw.is_map()) continue;
    for (auto field : oxle::COLOR_FIELDS) {
      if (colour_of_type(draw.as_map(), field, "series")) typed.get(text_member(member(draw.as_map(), field)->as_map(), "series"));
    }
  }
  ObjectStates objects;
  const bool any_object = std::any_of(program.render.begin(), program.render.end(), [](const Value& d) {
    return d.is_map() && text_member(d.as_map(), "type") == "object";
  });
  if (any_object) {
    if (!request.object_states) throw OxleError("Object drawings are unavailable in this build.");
    objects = request.object_states({program, request.rows, request.series, request.record_object_history});
  }
  std::string timeline_id;
  // One digest of the whole event list, shared by all object entries, ties them to the single
  // stored copy of the timeline.
  if (any_object && request.record_object_history) timeline_id = digest(objects.events);
  bool timeline_written = false;

  Json plan = Json::array();
  for (std::size_t position = 0; position < program.render.size(); ++position) {
    if (!program.render[position].is_map()) throw OxleError("Invalid saved visual draw.");
    const ValueMap& draw = program.render[position].as_map();
    const std::string type = text_member(draw, "type");
    Json entry = Json::object();
    // Null members are left out, so contains() further down means that the draw gave a value.
    for (const auto& [key, value] : draw) {
      if (!value.is_null()) entry[key] = oxle::value_to_json(value);
    }
    if (type == "label" && (text_member(draw, "labelStyle") == "signature" || text_member(draw, "labelStyle") == "minimal")) {
      // Read from the draw, because the entry's colour is later filled with the default and would
      // hide whether one was set.
      entry["labelCustomColor"] = member(draw, "color") != nullptr;
    }
    for (std::string_view field : {"textColor", "backgroundColor", "borderColor"}) {
      const Value* spec = member(draw, field);
      if (!spec) continue;
      // A spec that is not a map is treated as having no value, which ends in the error below.
      const ValueMap empty;
      const ValueMap& s = spec->is_map() ? spec->as_map() : empty;
      const std::string kind = text_member(s, "type");
      if (kind == "series") {
        entry[std::string(field)] = typed.get(text_member(s, "series"));
      } else if (kind == "heat") {
        throw OxleError(
            "Independent drawing colors require a hex literal, palette name or color input; heat() belongs in color=.");
      } else {
        bool had = false;
        const std::string text = resolve_literal(s, request.inputs, had);
        // Alpha digits and "transparent" are accepted for these three fields but not for the main
        // colour.
        if (!had || !(text == "transparent" || hex_colour(text, true))) {
          throw OxleError(
              "Independent drawing colors require hex colors, transparent, palette names or color inputs.");
        }
        entry[std::string(field)] = text;
      }
    }
    if (type == "object") {
      auto state = objects.states.find(position);
      entry["objectState"] = state == objects.states.end() ? Json::object() : state->second;
      entry["objectOwner"] = static_cast<std::int64_t>(position);
      if (request.record_object_history) {
        entry["objectTimelineId"] = timeline_id;
        // Only the first object entry carries the events; the others refer to them by
        // objectTimelineId.
        if (!timeline_written) {
          Json events = Json::object();
          if (objects.events.is_array()) {
            // Keyed by position instead of stored as an array, since merge_span in study.cpp
            // treats array members as row data.
            for (std::size_t k = 0; k < objects.events.size(); ++k) events[std::to_string(k)] = objects.events[k];
          }
          entry["objectTimeline"] = Json{{"version", 1}, {"events", std::move(events)}};
          timeline_written = true;
        }
      }
      const Value* id = member(draw, "objectId");
      // Without a text objectId the draw position is used, so the id changes when draws are
      // reordered.
      entry["id"] = "object:" + (id && id->is_text() ? id->as_text() : std::to_string(position));
      for (auto key : OBJECT_DROPPED) entry.erase(std::string(key));
    }
    for (auto key : SERIES_KEYS) {
      if (!entry.contains(std::string(key))) continue;
      const std::string name = text_member(draw, key);
      entry[std::string(key)] = per_row(named_series(request, name), rows, key == "textSeries");
    }
    // Needs the arrays made by the loop above. A row stays true only if its condition is true or
    // non-zero and its anchor has a value; without "at" every row becomes false.
    if ((type == "shape" || type == "label") && entry.contains("when")) {
      Json& when = entry["when"];
      const Json* at = entry.contains("at") ? &entry["at"] : nullptr;
      for (std::size_t i = 0; i < rows; ++i) {
        const Json& c = when[i];
        const bool holds = (c.is_boolean() && c.get<bool>()) || (c.is_number() && c.get<double>() != 0.0);
        when[i] = holds && at && !(*at)[i].is_null();
      }
    }
    // Only the part after the last dot counts, so "x.low" and "low" both align up. An align given
    // by the draw is kept.
    if (type == "label" && !member(draw, "align") && member(draw, "at")) {
      const std::string at = text_member(draw, "at");
      const auto dot = at.rfind('.');
      const std::string last = dot == std::string::npos ? at : at.substr(dot + 1);
      if (last == "low") entry["align"] = "up";
      if (last == "high") entry["align"] = "down";
    }
    const Value* colour = member(draw, "color");
    const ValueMap no_spec;
    const ValueMap& spec = colour && colour->is_map() ? colour->as_map() : no_spec;
    const std::string colour_type = text_member(spec, "type");
    if (colour && colour_type == "series") {
      if (type == "hline") {
        throw OxleError("A horizontal level has one colour; use a bar-indexed line for typed colour series.");
      }
      entry["color"] = typed.get(text_member(spec, "series"));
      entry["colorMode"] = "oxle-typed-color-1";
    } else if (colour && colour_type == "heat") {
      if (type == "hline") throw OxleError("A horizontal level has one color; heat() requires a bar-indexed draw.");
      // The direction comes from a named series, which must exist, or else from "trend_dir" if
      // there is one. With neither, heat_colors treats every row as bullish.
      const Column* dir = nullptr;
      if (const Value* d = member(spec, "dir"); d && d->is_text()) {
        dir = &named_series(request, d->as_text());
      } else if (auto it = request.series.find("trend_dir"); it != request.series.end()) {
        dir = &it->second;
      }
      entry["color"] = heat_colors(request.rows, named_series(request, text_member(spec, "series")), dir,
                                   request.inputs, request.control);
      entry["colorMode"] = "vexlo-heat-buckets-1";
    } else {
      bool had = false;
      std::string text = colour ? resolve_literal(spec, request.inputs, had) : std::string();
      // The default replaces only a missing value; one that was given but is unusable is refused
      // below.
      if (!had) text = DEFAULT_DRAW_COLOR;
      if (!hex_colour(text, false)) {
        throw OxleError("Local draw colors must be hex colors, color inputs or supported palette names.");
      }
      entry["color"] = text;
    }
    // The pane must be settled first because the default scale follows it: a draw outside "price"
    // gets "oxle".
    if (!entry.contains("pane")) entry["pane"] = program.overlay ? "price" : "oxle";
    if (!entry.contains("scale")) entry["scale"] = entry["pane"] == "price" ? "price" : "oxle";
    plan.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace vexlo::worker

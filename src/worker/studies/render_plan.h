#pragma once
// The study render plan: the draw statements of a program and the per-bar
// values of a finished evaluation, converted, checked and coloured into the
// entries the chart front-end paints (one entry per draw, in statement order).
//
//   Json plan = render_evaluated_visual({.program = slice, .rows = rows, .inputs = inputs,
//                                        .series = series});
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"
#include "oxle/syntax/program.h"
#include "worker/entries.h"

namespace vexlo::worker {

inline constexpr std::size_t MAX_PLOTS = 32;
inline constexpr std::string_view DEFAULT_DRAW_COLOR = "#60a5fa";
inline constexpr std::int64_t PROGRESS_EVERY_ROWS = 256;
inline constexpr std::size_t MAX_PLOT_TEXT = 256;

// Series name -> one value per row.
using SeriesValues = std::map<std::string, oxle::Column, std::less<>>;

// The object states of the object draws (geometry by object id at the last row,
// and with history the event list). The object-drawing services fill it in.
struct ObjectStateRequest {
  const oxle::OxleProgram& program;
  const Json& rows;
  const SeriesValues& series;
  bool record_history = false;
};
struct ObjectStates {
  std::map<std::size_t, Json> states;  // draw position -> object id -> geometry
  Json events;                         // the event list, when history is recorded
};
using ObjectStateBuilder = std::function<ObjectStates(const ObjectStateRequest&)>;

struct RenderRequest {
  const oxle::OxleProgram& program;
  const Json& rows;  // candles of the evaluated range, oldest first
  const oxle::ValueMap& inputs;
  const SeriesValues& series;
  Control control{};
  bool record_object_history = false;
  ObjectStateBuilder object_states{};  // required only when an object draw is present
};

// Raises OxleError / OxleLimitError with the user-facing messages of the checks.
Json render_evaluated_visual(const RenderRequest& request);

// Per-row heat colour ("rgba(...)") or null, from the trailing-window touch
// count of the price level nearest to each value.
Json heat_colors(const Json& rows, const oxle::Column& values, const oxle::Column* direction,
                 const oxle::ValueMap& inputs, const Control& control);

// The number of (draw, colour member) pairs with a "heat" or "series" colour.
std::int64_t colour_cell_pairs(const oxle::OxleProgram& program);

}  // namespace vexlo::worker

#pragma once
// Script-owned drawing objects replayed over evaluated bars: segments, rays,
// boxes and polylines that object draws create, move and delete bar by bar.
//
// Every call rebuilds the live objects from bar 0, so nothing survives from one
// evaluation into the next. Per bar the statements run in authored order; an
// object belongs to the statement that last set it. Script faults are
// OxleErrors, the object and history bounds OxleLimitErrors (a history bound
// says the backtest itself stays available: its caller drops only the
// drawing history).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxle/core/value.h"
#include "oxle/eval/core/column.h"
#include "oxle/eval/program/program_eval.h"

namespace vexlo::oxle {

inline constexpr std::array<std::string_view, 4> OBJECT_KINDS = {"segment", "ray", "box", "polyline"};
inline constexpr std::size_t MAX_OBJECTS = 128;          // alive at once
inline constexpr std::size_t MAX_VERTICES = 64;          // of one polyline
inline constexpr std::int64_t MAX_FUTURE_BARS = 500;     // a vertex past the current bar
inline constexpr std::size_t MAX_HISTORY_EVENTS = 2048;  // recorded mutations
inline constexpr std::size_t MAX_HISTORY_VERTICES = 32768;
inline constexpr std::size_t MAX_HISTORY_BYTES = 524288;  // compact JSON of the history
inline constexpr std::int64_t DEFAULT_BAR_STEP_MS = 60000;  // with fewer than two bars
inline constexpr std::int64_t OBJECT_PROGRESS_BARS = 256;

// (owner: the draw statement's index, its object draw specification as the
// draw parser gives it), in statement order.
using ObjectSpecs = std::vector<std::pair<std::int64_t, ValueMap>>;
// Per owner, the per-bar values of its dynamic colour fields.
using ObjectStyles = std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, Column>>>>;

struct ObjectStateOptions {
  EvalControl control{};  // ("Reconstructing drawing objects", bar, bars) every 256th bar
  // Receives the mutation events {time, owner, action, id[, geometry]} when set.
  ValueList* history = nullptr;
  const ObjectStyles* styles = nullptr;
};

// Per owner of `specs` (each once, in statement order), its live objects after
// the last bar: object id to geometry {version 1, kind, id, vertices ("0", "1",
// ... to {index, time, value}), closed, timeframeMs[, colors]}.
std::vector<std::pair<std::int64_t, ValueMap>> object_states(const ObjectSpecs& specs, const ValueList& rows,
                                                             const SeriesTable& series,
                                                             const ObjectStateOptions& options = {});

}  // namespace vexlo::oxle

#pragma once
// The pivot-levels strategy engine behind the Oxle builtin `fulcrum_signal_v1`.
// It selects the same entry bars, bar for bar, as the chart front-end's
// pivot-levels study, so server-side alerts fire where the chart draws arrows.
//
// The Oxle engine links these names and refuses to load without them: keep the
// names and the constant texts stable. The library is pure and stateless; every
// call may run concurrently with any other.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexlo::fulcrum {

// Engine identity: the builtin's name; part of the evaluator's cache key, so a
// changed engine never reuses a cached series. Read at run time from the library.
extern const std::string_view FULCRUM_ENGINE_VERSION;  // "fulcrum_signal_v1"
// The chart front-end's alert preset and study identifiers, and the chart types
// that show raw candles. Front-end contract only; nothing in the engine reads them.
extern const std::string_view FULCRUM_PRESET_ID;     // "fulcrumAlerts"
extern const std::string_view FULCRUM_INDICATOR_ID;  // "oxle:fulcrumAlerts"
extern const std::array<std::string_view, 8> FULCRUM_RAW_CHART_TYPES;  // unordered
// Clamp of the trailing history window, in rows.
extern const std::int64_t FULCRUM_HISTORY_MIN_BARS;  // 500
extern const std::int64_t FULCRUM_HISTORY_MAX_BARS;  // 2000

// Candle rows as columns; row i is element i of each column. A column shorter
// than `size`, and a NaN or infinite element, count as a missing value. Only
// time (bar open, epoch ms), high, low and close are read.
struct Candles {
  std::size_t size = 0;
  std::span<const double> time;
  std::span<const double> open;
  std::span<const double> high;
  std::span<const double> low;
  std::span<const double> close;
};

// Strategy parameters as the caller gives them; compute_fulcrum_entries
// normalises and clamps them. The integer parameters are doubles here because
// the engine does the truncation: NaN or infinity there fails the call.
struct FulcrumParams {
  std::string_view det_mode = "structure";  // "structure", "pivot" or "slope"
  double pivot_len = 5;                     // integer, 1..50
  double min_run = 1;                       // integer, 1..10
  double break_val = 0.0;                   // 0..100, multiple of ATR
  double reward_risk = 4.0;                 // 0.1..50
  double sl_buffer = 0.05;                  // 0..5, multiple of ATR
  bool stop_when_up = false;
  double max_losses_day = 0;                // integer, 0..20; 0 = no limit
  std::optional<double> timeframe_ms;       // bar interval; empty = infer from times
};

// One break arrow of the pivot-level engine: the bar whose close broke a level,
// and true for a long (broken resistance), false for a short.
struct PivotSignal {
  std::int64_t index = 0;
  bool up = false;

  friend bool operator==(const PivotSignal&, const PivotSignal&) = default;
};

// Parameters of the selection pass, used as given (no clamping).
struct SelectionParams {
  double reward_risk = 4.0;
  double sl_buffer = 0.05;
  bool stop_when_up = false;
  std::int64_t max_losses_day = 0;
};

// Rows of the trailing window the strategy evaluates for a bar interval: one day
// of bars, clamped to 500..2000. An empty, non-finite or non-positive interval
// counts as one minute.
std::int64_t fulcrum_history_bars(std::optional<double> timeframe_ms);

// Turns break signals (ascending bar order) into one-at-a-time trades with a stop
// beyond the signal bar and a target at `reward_risk` times the risk, honouring
// the daily gates. One element per row: 1 long entry, -1 short entry, 0 none.
// `atr` holds one value per row (NaN counts as 0); a shorter one is invalid input.
std::vector<int> select_fulcrum_entries(const Candles& rows,
                                        std::span<const PivotSignal> signals,
                                        std::span<const double> atr,
                                        const SelectionParams& params = {});

// The entry series of the strategy: one element per input row (1, -1 or 0). Only
// the trailing fulcrum_history_bars window is evaluated; older rows get 0.
// Throws InvalidInputError when an integer parameter is NaN or infinite (fewer
// than 3 rows return zeros without looking at the parameters).
std::vector<int> compute_fulcrum_entries(const Candles& rows, const FulcrumParams& params = {});

}  // namespace vexlo::fulcrum

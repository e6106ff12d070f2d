#pragma once
// Inner passes of the fulcrum engine, shared by its source files and reachable by
// its tests. Not part of the library's contract: callers use fulcrum.h.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fulcrum/fulcrum.h"

namespace vexlo::fulcrum {

inline constexpr double DAY_MS = 86400000.0;
inline constexpr double MINUTE_MS = 60000.0;
inline constexpr std::int64_t ATR_LEN = 14;
inline constexpr std::size_t SIGNAL_RETAIN = 200;
inline constexpr double SPACE_VAL = 2.0;
inline constexpr std::int64_t SIG_BARS = 1;
inline constexpr std::int64_t RM_BARS = 3;
inline constexpr double CLEAR_MIN = 60;
inline constexpr std::size_t MAX_LVLS = 40;
inline constexpr std::size_t SLOPE_LEN = 5;

// A candle value, or NaN when missing: past the end of a short column, or not
// finite. Every read of a row goes through this, so NaN is the one "missing".
inline double candle_value(std::span<const double> column, std::size_t i) noexcept {
  if (i >= column.size()) {
    return std::nan("");
  }
  const double v = column[i];
  return std::isfinite(v) ? v : std::nan("");
}

inline bool present(double v) noexcept { return !std::isnan(v); }

// An ATR element as the level and stop rules read it: missing counts as 0.
inline double atr_at(std::span<const double> atr, std::size_t i) noexcept {
  const double v = atr[i];
  return std::isnan(v) ? 0.0 : v;
}

// Rows `offset` to the end, as their own candle list.
Candles trailing_rows(const Candles& rows, std::size_t offset) noexcept;

// Median (upper middle for an even count) of the positive gaps between the
// truncated times of the first 20 rows; empty when no gap is usable.
std::optional<std::int64_t> _infer_timeframe_ms(const Candles& rows);

// Average true range with a value on every bar: the running mean of the true
// ranges until `length` bars, Wilder's recursion after. `length` must be >= 1.
std::vector<double> _compute_atr(const Candles& rows, std::int64_t length);

// A symmetric swing point: `length` bars on each side are strictly lower
// (higher) on the right and not higher (lower) on the left.
struct PivotRecord {
  std::int64_t index = 0;
  std::int64_t confirmation_index = 0;  // index + length: first bar it is known
  double price = 0.0;
  bool is_high = false;

  friend bool operator==(const PivotRecord&, const PivotRecord&) = default;
};
// Swing points in ascending index order, at most one per bar. A length below 1
// gives none.
std::vector<PivotRecord> _find_symmetric_pivots(const Candles& rows, std::int64_t length);

// Break signals of the pivot levels found by `det_mode` ("structure", "slope",
// "pivot"; any other text finds no level), alternating in direction, the latest
// SIGNAL_RETAIN of them in emission order. `atr` holds one value per row.
std::vector<PivotSignal> _pivot_signals(const Candles& rows, std::span<const double> atr,
                                        std::string_view det_mode, std::int64_t pivot_len,
                                        std::int64_t min_run, double break_val);

// select_fulcrum_entries writing into `out` (one element per row, zeroed by the caller).
void select_fulcrum_entries_into(const Candles& rows, std::span<const PivotSignal> signals,
                                 std::span<const double> atr, const SelectionParams& params,
                                 std::span<int> out);

}  // namespace vexlo::fulcrum

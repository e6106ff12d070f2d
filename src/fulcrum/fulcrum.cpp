// Identity constants, the history window and the entry point that chains the
// ATR, level-signal and selection passes over the trailing window.
#include "fulcrum/fulcrum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "fulcrum/engine.h"

namespace vexlo::fulcrum {

namespace {

constexpr std::string_view PRESET_ID = "fulcrumAlerts";
constexpr std::string_view INDICATOR_PREFIX = "oxle:";
constexpr std::string_view INDICATOR_ID = "oxle:fulcrumAlerts";
static_assert(INDICATOR_ID.substr(0, INDICATOR_PREFIX.size()) == INDICATOR_PREFIX &&
                  INDICATOR_ID.substr(INDICATOR_PREFIX.size()) == PRESET_ID,
              "the indicator id is the prefix joined to the preset id");

// Only the first rows are looked at: enough to outvote a gap or a duplicate.
constexpr std::size_t TIMEFRAME_PROBE_ROWS = 20;

// An integer parameter given as a double: truncated toward zero. A finite value
// past the int64 range saturates (the clamp that follows absorbs it); NaN and the
// infinities have no integer value and fail the call.
std::int64_t integer_parameter(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    throw InvalidInputError("Parameter " + std::string(name) + " must be a finite number.");
  }
  return saturating_int64(value);
}

std::int64_t clamp_integer(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return std::min(std::max(value, lo), hi);
}

// maxNum then minNum: NaN lands on the lower bound, infinities on the nearer one.
double clamp_float(double value, double lo, double hi) { return std::fmin(std::fmax(value, lo), hi); }

}  // namespace

const std::string_view FULCRUM_ENGINE_VERSION = "fulcrum_signal_v1";
const std::string_view FULCRUM_PRESET_ID = PRESET_ID;
const std::string_view FULCRUM_INDICATOR_ID = INDICATOR_ID;
const std::array<std::string_view, 8> FULCRUM_RAW_CHART_TYPES = {
    "candles", "hollow-candles", "volume-candles", "bars", "line", "area", "baseline", "step"};
const std::int64_t FULCRUM_HISTORY_MIN_BARS = 500;
const std::int64_t FULCRUM_HISTORY_MAX_BARS = 2000;

Candles trailing_rows(const Candles& rows, std::size_t offset) noexcept {
  auto cut = [&](std::span<const double> column) {
    return column.size() > offset ? column.subspan(offset) : std::span<const double>{};
  };
  Candles out;
  out.size = rows.size > offset ? rows.size - offset : 0;
  out.time = cut(rows.time);
  out.open = cut(rows.open);
  out.high = cut(rows.high);
  out.low = cut(rows.low);
  out.close = cut(rows.close);
  return out;
}

std::optional<std::int64_t> _infer_timeframe_ms(const Candles& rows) {
  const std::size_t m = std::min(rows.size, TIMEFRAME_PROBE_ROWS);
  std::array<std::int64_t, TIMEFRAME_PROBE_ROWS> gaps{};
  std::size_t count = 0;
  for (std::size_t i = 1; i < m; ++i) {
    const double before = candle_value(rows.time, i - 1);
    const double after = candle_value(rows.time, i);
    if (!present(before) || !present(after)) {
      continue;
    }
    // A time past the int64 range, or a gap that overflows, tells nothing usable.
    const auto a = checked_int64(before);
    const auto b = checked_int64(after);
    std::int64_t gap = 0;
    if (!a || !b || __builtin_sub_overflow(*b, *a, &gap)) {
      continue;
    }
    if (gap > 0) {
      gaps[count++] = gap;
    }
  }
  if (count == 0) {
    return std::nullopt;
  }
  std::sort(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(count));
  return gaps[count / 2];
}

std::int64_t fulcrum_history_bars(std::optional<double> timeframe_ms) {
  double resolved = MINUTE_MS;
  if (timeframe_ms && std::isfinite(*timeframe_ms) && *timeframe_ms > 0) {
    resolved = *timeframe_ms;
  }
  // Clamped as a double: a subnormal interval makes the quotient infinite, and
  // the clamp must come before the conversion to an integer.
  const double one_day = std::ceil(DAY_MS / resolved);
  const double bars = std::min(std::max(one_day, static_cast<double>(FULCRUM_HISTORY_MIN_BARS)),
                               static_cast<double>(FULCRUM_HISTORY_MAX_BARS));
  return static_cast<std::int64_t>(bars);
}

std::vector<int> compute_fulcrum_entries(const Candles& rows, const FulcrumParams& params) {
  const std::size_t n = rows.size;
  std::vector<int> entries(n, 0);
  if (n < 3) {
    return entries;
  }

  std::string_view det_mode = params.det_mode;
  if (det_mode != "structure" && det_mode != "pivot" && det_mode != "slope") {
    det_mode = "structure";
  }
  const std::int64_t pivot_len = clamp_integer(integer_parameter(params.pivot_len, "pivot_len"), 1, 50);
  const std::int64_t min_run = clamp_integer(integer_parameter(params.min_run, "min_run"), 1, 10);
  const double break_val = clamp_float(params.break_val, 0.0, 100.0);
  const double reward_risk = clamp_float(params.reward_risk, 0.1, 50.0);
  const double sl_buffer = clamp_float(params.sl_buffer, 0.0, 5.0);
  const std::int64_t max_losses_day =
      clamp_integer(integer_parameter(params.max_losses_day, "max_losses_day"), 0, 20);

  std::optional<double> timeframe_ms = params.timeframe_ms;
  if (!timeframe_ms) {
    if (const auto inferred = _infer_timeframe_ms(rows)) {
      timeframe_ms = static_cast<double>(*inferred);
    }
  }
  const auto history_bars = static_cast<std::size_t>(fulcrum_history_bars(timeframe_ms));

  // Only the trailing window reaches the strategy, so the chart study and the
  // alert evaluation agree however much older history either side holds.
  const std::size_t offset = n > history_bars ? n - history_bars : 0;
  const Candles active = trailing_rows(rows, offset);

  const std::vector<double> atr = _compute_atr(active, ATR_LEN);
  const std::vector<PivotSignal> signals =
      _pivot_signals(active, atr, det_mode, pivot_len, min_run, break_val);
  const SelectionParams selection{reward_risk, sl_buffer, params.stop_when_up, max_losses_day};
  select_fulcrum_entries_into(active, signals, atr, selection, std::span<int>(entries).subspan(offset));
  return entries;
}

}  // namespace vexlo::fulcrum

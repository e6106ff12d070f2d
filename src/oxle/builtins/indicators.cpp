#include "oxle/builtins/indicators.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- The table ------------------------------------------------------------------

constexpr std::string_view MISSING_TEXT =
    "Missing/nonfinite inputs suppress output; rolling windows require complete observations.";
constexpr std::string_view COST_TEXT =
    "O(history) for stateful indicators; O(history \xC3\x97 period) for rolling statistics; percentile "
    "additionally sorts each window.";
constexpr std::string_view ROLLING_WARMUP = "period complete source observations.";

constexpr std::array<std::string_view, 2> FACTOR_PERIOD{"factor", "period"};
constexpr std::array<std::string_view, 2> PERIOD_SMOOTHING{"period", "smoothing"};
constexpr std::array<std::string_view, 4> SOURCE_HIGH_LOW_PERIOD{"source", "high", "low", "period"};
constexpr std::array<std::string_view, 2> SOURCE_PERIOD{"source", "period"};
constexpr std::array<std::string_view, 1> SOURCE{"source"};
constexpr std::array<std::string_view, 3> SOURCE_PERIOD_OFFSET{"source", "period", "offset"};
constexpr std::array<std::string_view, 3> SOURCE_PERIOD_PERCENTAGE{"source", "period", "percentage"};
constexpr std::array<IndicatorDefault, 1> LINREG_DEFAULTS{{{"offset", "0"}}};

// Every row gets the same missing and cost texts; outputs default to 1 and
// defaults to none.
constexpr IndicatorSpec spec(Indicator id, std::string_view name, std::span<const std::string_view> params,
                             int required, std::string_view example, std::string_view doc,
                             std::string_view warmup, int outputs = 1,
                             std::span<const IndicatorDefault> defaults = {}) {
  return IndicatorSpec{id, name, params, required, example, doc, warmup, outputs, defaults, MISSING_TEXT,
                       COST_TEXT};
}

// ORDER INDICATORS: same order as enum Indicator.
constexpr std::array<IndicatorSpec, 10> ROWS{
    spec(Indicator::Supertrend, "supertrend", FACTOR_PERIOD, 2, "supertrend(3,10)",
         "Retained ATR trailing bands. Returns (trend, direction), +1 bullish and -1 bearish. Starts bullish "
         "at the first ATR; this direction convention is Oxle-specific.",
         "period contiguous OHLC observations; Wilder ATR seeded by their arithmetic mean.", 2),
    spec(Indicator::Dmi, "dmi", PERIOD_SMOOTHING, 2, "dmi(14,14)",
         "Returns (+DI, -DI, ADX), using mutually exclusive directional movement and Wilder smoothing. Flat "
         "ranges yield zero DI and DX.",
         "DI: period + 1 OHLC observations. ADX: period + smoothing observations.", 3),
    spec(Indicator::Adx, "adx", PERIOD_SMOOTHING, 2, "adx(14,14)",
         "ADX component of dmi(period,smoothing), using the same initialization.",
         "period + smoothing contiguous OHLC observations."),
    spec(Indicator::Stoch, "stoch", SOURCE_HIGH_LOW_PERIOD, 4, "stoch(close,high,low,14)",
         "100 \xC3\x97 (source - lowest(low)) / (highest(high) - lowest(low)). A zero-range window returns "
         "null; values are not silently clamped.",
         "period complete source/high/low observations."),
    spec(Indicator::Cci, "cci", SOURCE_PERIOD, 2, "cci((high+low+close)/3,20)",
         "Commodity channel index using the window mean and mean absolute deviation, scaled by 0.015. Zero "
         "deviation returns null.",
         ROLLING_WARMUP),
    spec(Indicator::Mfi, "mfi", SOURCE_PERIOD, 2, "mfi((high+low+close)/3,14)",
         "Money flow index using chart-context volume. Unchanged source contributes neither positive nor "
         "negative flow; no negative flow with positive flow yields 100; no flow yields null.",
         "period + 1 complete source observations and period valid volumes."),
    spec(Indicator::Obv, "obv", SOURCE, 1, "obv(close)",
         "On-balance volume, initially zero, adding/subtracting chart-context volume on rising/falling "
         "source. Missing input resets the segment; no fabricated volume.",
         "First finite source/volume starts a new segment at zero."),
    spec(Indicator::Linreg, "linreg", SOURCE_PERIOD_OFFSET, 2, "linreg(close,20)",
         "Least-squares line fitted to chronological indices 0..period-1, evaluated at period-1-offset. "
         "Nonnegative offsets do not read future bars; period 1 returns its source.",
         ROLLING_WARMUP, 1, LINREG_DEFAULTS),
    spec(Indicator::Percentile, "percentile", SOURCE_PERIOD_PERCENTAGE, 3, "percentile(close,20,50)",
         "Rolling percentile with linear interpolation at rank (period-1) \xC3\x97 percentage/100. "
         "Percentage must be 0..100.",
         ROLLING_WARMUP),
    spec(Indicator::PercentileNearestRank, "percentile_nearest_rank", SOURCE_PERIOD_PERCENTAGE, 3,
         "percentile_nearest_rank(close,20,50)",
         "Rolling percentile at max(1,ceil(period \xC3\x97 percentage/100)); percentage zero selects the "
         "minimum. Percentage must be 0..100.",
         ROLLING_WARMUP),
};

consteval bool rows_in_enum_order() {
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    if (static_cast<std::size_t>(ROWS[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "ROWS must follow the order of enum Indicator");

// ---- Parameter checks -------------------------------------------------------------

[[noreturn]] void fail_not_finite(Indicator which, std::string_view key) {
  throw OxleError(std::string(ROWS[static_cast<std::size_t>(which)].name) + " " + std::string(key) +
                  " must be a finite number.");
}

[[noreturn]] void fail_integer(Indicator which, std::string_view key, int minimum) {
  throw OxleError(std::string(ROWS[static_cast<std::size_t>(which)].name) + " " + std::string(key) +
                  " must be an integer >= " + std::to_string(minimum) + ".");
}

[[noreturn]] void fail_percentage(Indicator which) {
  throw OxleError(std::string(ROWS[static_cast<std::size_t>(which)].name) +
                  " percentage must be between 0 and 100.");
}

[[noreturn]] void fail_factor() { throw OxleError("supertrend factor must be positive."); }

// ORDER: the names of enum IndicatorParam, in its order.
constexpr std::array<std::string_view, 5> NUMERIC_PARAM_NAMES = {"period", "smoothing", "offset", "factor",
                                                                 "percentage"};

bool takes_param(Indicator which, std::string_view key) noexcept {
  const auto params = ROWS[static_cast<std::size_t>(which)].params;
  return std::find(params.begin(), params.end(), key) != params.end() && !is_series_param(which, key);
}

void check_whole(Indicator which, std::string_view key, std::int64_t value, int minimum) {
  if (value < minimum) fail_integer(which, key, minimum);
}

void check_percentage(Indicator which, double value) {
  if (!std::isfinite(value)) fail_not_finite(which, "percentage");
  if (!(value >= 0.0 && value <= 100.0)) fail_percentage(which);
}

void check_factor(double value) {
  if (!std::isfinite(value)) fail_not_finite(Indicator::Supertrend, "factor");
  if (!(value > 0.0)) fail_factor();
}

// The parameters calculate() reads, checked the same way a call's are, so a
// direct caller cannot reach a zero period or an unchecked percentage.
void check_params(Indicator which, const IndicatorParams& p) {
  switch (which) {
    case Indicator::Supertrend:
      check_factor(p.factor);
      check_whole(which, "period", p.period, 1);
      return;
    case Indicator::Dmi:
    case Indicator::Adx:
      check_whole(which, "period", p.period, 1);
      check_whole(which, "smoothing", p.smoothing, 1);
      return;
    case Indicator::Stoch:
    case Indicator::Cci:
    case Indicator::Mfi:
      check_whole(which, "period", p.period, 1);
      return;
    case Indicator::Obv:
      return;
    case Indicator::Linreg:
      check_whole(which, "period", p.period, 1);
      check_whole(which, "offset", p.offset, 0);
      return;
    case Indicator::Percentile:
    case Indicator::PercentileNearestRank:
      check_whole(which, "period", p.period, 1);
      check_percentage(which, p.percentage);
      return;
  }
}

// ---- Columns ----------------------------------------------------------------------

// A view of exactly n slots: the column itself, or a NaN-padded copy when the
// caller's column is shorter.
class InputColumn {
 public:
  InputColumn(std::span<const double> column, std::size_t n) {
    if (column.size() >= n) {
      view_ = column.first(n);
    } else {
      padded_.assign(n, NaN);
      std::copy(column.begin(), column.end(), padded_.begin());
      view_ = padded_;
    }
  }
  InputColumn(const InputColumn&) = delete;
  InputColumn& operator=(const InputColumn&) = delete;

  double operator[](std::size_t i) const noexcept { return view_[i]; }
  std::span<const double> view() const noexcept { return view_; }

 private:
  std::vector<double> padded_;
  std::span<const double> view_;
};

std::int64_t as_steps(std::size_t n) noexcept { return static_cast<std::int64_t>(n); }

// ---- Wilder smoothing --------------------------------------------------------------

// One smoother's state, fed one element at a time, so the stateful indicators
// run their passes fused over each bar without intermediate columns. Feeding a
// column through step() is exactly smooth().
class Wilder {
 public:
  explicit Wilder(std::int64_t period) noexcept
      : period_(period), p_(static_cast<double>(period)), keep_(static_cast<double>(period - 1)) {}

  // The smoothed value after `v`, NaN while there is none.
  double step(double v) noexcept {
    if (!std::isfinite(v)) return reset();
    if (!have_prior_) {
      total_ += v;
      ++count_;
      if (count_ < period_) return NaN;
      prior_ = total_ / p_;
      have_prior_ = true;
    } else {
      prior_ = (prior_ * keep_ + v) / p_;
    }
    if (!std::isfinite(prior_)) return reset();
    return prior_;
  }

 private:
  double reset() noexcept {
    count_ = 0;
    total_ = 0.0;
    have_prior_ = false;
    return NaN;
  }

  std::int64_t period_;
  double p_;
  double keep_;
  std::int64_t count_ = 0;
  double total_ = 0.0;
  bool have_prior_ = false;
  double prior_ = 0.0;
};

// ---- True range and directional movement -------------------------------------------

struct Movement {
  double true_range = NaN;
  double plus_dm = NaN;
  double minus_dm = NaN;
};

// Bar i's true range and movement. A bar with a missing high, low or close has
// none. Without a complete previous bar the true range is high - low when
// `keep_first` (supertrend), else none, so smoothing restarts there (dmi, adx);
// movement needs the previous bar either way.
[[gnu::always_inline]] inline Movement movement_at(const InputColumn& high, const InputColumn& low,
                                                   const InputColumn& close, std::size_t i, bool keep_first) noexcept {
  Movement m;
  const double h = high[i];
  const double l = low[i];
  const double c = close[i];
  if (!std::isfinite(h) || !std::isfinite(l) || !std::isfinite(c)) return m;
  const bool complete_previous =
      i > 0 && std::isfinite(high[i - 1]) && std::isfinite(low[i - 1]) && std::isfinite(close[i - 1]);
  if (!complete_previous) {
    if (keep_first) m.true_range = h - l;
    return m;
  }
  const double prev_close = close[i - 1];
  m.true_range = std::max(std::max(h - l, std::fabs(h - prev_close)), std::fabs(l - prev_close));
  const double up = h - high[i - 1];
  const double down = low[i - 1] - l;
  m.plus_dm = (up > 0.0 && up > down) ? up : 0.0;
  m.minus_dm = (down > 0.0 && down > up) ? down : 0.0;
  return m;
}

// ---- Stateful indicators ------------------------------------------------------------

// Passes: true range, ATR, bands; one step per bar each.
void supertrend(const InputColumn& high, const InputColumn& low, const InputColumn& close, std::size_t n,
                const IndicatorParams& p, EvalBudget& budget, IndicatorColumns& out) {
  budget.charge(3 * as_steps(n));
  std::vector<double>& trend = out[0];
  std::vector<double>& direction_out = out[1];
  Wilder atr(p.period);

  // Bands and previous close are set and cleared together, so one flag says
  // whether the retained state exists.
  bool have_state = false;
  double lower = 0.0;
  double upper = 0.0;
  double prev_close = 0.0;
  double direction = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = atr.step(movement_at(high, low, close, i, /*keep_first=*/true).true_range);
    if (std::isnan(a)) {
      have_state = false;
      direction = 1.0;
      continue;
    }
    const double mid = high[i] / 2.0 + low[i] / 2.0;
    const double raw_lower = mid - p.factor * a;
    const double raw_upper = mid + p.factor * a;
    if (!std::isfinite(raw_lower) || !std::isfinite(raw_upper)) {
      have_state = false;
      direction = 1.0;
      continue;
    }
    if (!have_state || raw_lower > lower || prev_close < lower) lower = raw_lower;
    if (!have_state || raw_upper < upper || prev_close > upper) upper = raw_upper;
    const double c = close[i];
    if (direction == 1.0) {
      if (c < lower) direction = -1.0;
    } else if (c > upper) {
      direction = 1.0;
    }
    trend[i] = direction == 1.0 ? lower : upper;
    direction_out[i] = direction;
    prev_close = c;
    have_state = true;
  }
}

// Passes: true range and movement, ATR, +DM and -DM smoothing, DI, ADX
// smoothing; one step per bar each.
void directional(const InputColumn& high, const InputColumn& low, const InputColumn& close, std::size_t n,
                 const IndicatorParams& p, EvalBudget& budget, std::vector<double>* plus_di_out,
                 std::vector<double>* minus_di_out, std::vector<double>& adx_out) {
  budget.charge(6 * as_steps(n));
  Wilder atr(p.period);
  Wilder plus(p.period);
  Wilder minus(p.period);
  Wilder adx(p.smoothing);
  for (std::size_t i = 0; i < n; ++i) {
    const Movement m = movement_at(high, low, close, i, /*keep_first=*/false);
    const double a = atr.step(m.true_range);
    const double sp = plus.step(m.plus_dm);
    const double sm = minus.step(m.minus_dm);
    double dx = NaN;
    if (!std::isnan(a) && !std::isnan(sp) && !std::isnan(sm)) {
      double pdi = 0.0;
      double mdi = 0.0;
      if (a != 0.0) {
        pdi = 100.0 * sp / a;
        mdi = 100.0 * sm / a;
      }
      if (std::isfinite(pdi) && std::isfinite(mdi)) {
        if (plus_di_out != nullptr) (*plus_di_out)[i] = pdi;
        if (minus_di_out != nullptr) (*minus_di_out)[i] = mdi;
        const double sum = pdi + mdi;
        dx = sum == 0.0 ? 0.0 : 100.0 * std::fabs(pdi - mdi) / sum;
      }
    }
    adx_out[i] = adx.step(dx);
  }
}

void obv(const InputColumn& source, const InputColumn& volume, std::size_t n, EvalBudget& budget,
         std::vector<double>& out) {
  budget.charge(as_steps(n));
  ObvState state;
  for (std::size_t i = 0; i < n; ++i) out[i] = state.step(source[i], volume[i]);
}

// ---- Rolling windows ------------------------------------------------------------------

// Calls value(start, i) for every complete window [start, i] (i from
// `first_end`) and stores the result when finite. incomplete(k) says whether bar
// k stops a window. Each window is charged for the bars it visits: all `period`
// when complete, else up to and including its first incomplete bar; a complete
// window `extra` steps more (the indicator's further passes over it).
template <class Incomplete, class ValueAt>
void rolling(std::size_t n, std::size_t period, std::size_t first_end, std::int64_t extra, EvalBudget& budget,
             std::vector<double>& out, Incomplete&& incomplete, ValueAt&& value) {
  // `bad` is the first incomplete bar at or after the window start (n when
  // none); it only moves forward, so the scan is O(n) for the whole series.
  std::size_t bad = first_end + 1 - period;
  while (bad < n && !incomplete(bad)) ++bad;
  for (std::size_t i = first_end; i < n; ++i) {
    const std::size_t start = i + 1 - period;
    if (bad < start) {
      bad = start;
      while (bad < n && !incomplete(bad)) ++bad;
    }
    if (bad <= i) {
      budget.charge(as_steps(bad - start + 1));
      continue;
    }
    budget.charge(as_steps(period) + extra);
    const double v = value(start, i);
    if (std::isfinite(v)) out[i] = v;
  }
}

double window_mean(const InputColumn& source, std::size_t start, std::size_t end, double period) {
  double total = 0.0;
  for (std::size_t k = start; k <= end; ++k) total += source[k];
  return total / period;
}

void stoch(const InputColumn& source, const InputColumn& high, const InputColumn& low, std::size_t n,
           std::size_t period, EvalBudget& budget, std::vector<double>& out) {
  if (period > n) return;
  const auto incomplete = [&](std::size_t k) {
    return !std::isfinite(source[k]) || !std::isfinite(high[k]) || !std::isfinite(low[k]);
  };
  rolling(n, period, period - 1, 0, budget, out, incomplete, [&](std::size_t start, std::size_t end) {
    // Strict comparisons keep the first of equal extremes, as a running max does.
    double highest = high[start];
    double lowest = low[start];
    for (std::size_t k = start + 1; k <= end; ++k) {
      if (high[k] > highest) highest = high[k];
      if (low[k] < lowest) lowest = low[k];
    }
    if (!(highest > lowest)) return NaN;
    return 100.0 * (source[end] - lowest) / (highest - lowest);
  });
}

void mfi(const InputColumn& source, const InputColumn& volume, std::size_t n, std::size_t period, EvalBudget& budget,
         std::vector<double>& out) {
  if (period >= n) return;
  // A bar is usable when it, its predecessor's source, its volume and its flow
  // are all finite; bar 0 has no predecessor and never is.
  const auto incomplete = [&](std::size_t k) {
    const double v = volume[k];
    return k == 0 || !std::isfinite(source[k]) || !std::isfinite(source[k - 1]) || !std::isfinite(v) || v < 0.0 ||
           !std::isfinite(source[k] * v);
  };
  rolling(n, period, period, 0, budget, out, incomplete, [&](std::size_t start, std::size_t end) {
    double positive = 0.0;
    double negative = 0.0;
    // Adding +0.0 for the side a bar does not feed leaves a sum unchanged (a sum
    // that starts at +0.0 is never -0.0), so the selects replace branches that
    // random data would mispredict.
    for (std::size_t k = start; k <= end; ++k) {
      const double f = source[k] * volume[k];
      positive += source[k] > source[k - 1] ? f : 0.0;
      negative += source[k] < source[k - 1] ? f : 0.0;
    }
    const double sum = positive + negative;
    if (sum == 0.0) return NaN;
    return 100.0 * positive / sum;
  });
}

bool nonfinite_at(const InputColumn& source, std::size_t k) noexcept { return !std::isfinite(source[k]); }

void cci(const InputColumn& source, std::size_t n, std::size_t period, EvalBudget& budget, std::vector<double>& out) {
  if (period > n) return;
  const double p = static_cast<double>(period);
  rolling(n, period, period - 1, 2 * as_steps(period), budget, out,
          [&](std::size_t k) { return nonfinite_at(source, k); }, [&](std::size_t start, std::size_t end) {
            const double mean = window_mean(source, start, end, p);
            double deviation = 0.0;
            for (std::size_t k = start; k <= end; ++k) deviation += std::fabs(source[k] - mean);
            deviation = deviation / p;
            if (deviation == 0.0) return NaN;
            return (source[end] - mean) / (0.015 * deviation);
          });
}

void linreg(const InputColumn& source, std::size_t n, std::size_t period, std::int64_t offset, EvalBudget& budget,
            std::vector<double>& out) {
  if (period > n) return;  // no window; also keeps the variance product below in range
  const double p = static_cast<double>(period);
  const double center = static_cast<double>(period - 1) / 2.0;
  // period x (period^2 - 1) / 12 as the correctly rounded quotient of the exact
  // integers: the product of three consecutive integers is a multiple of 6, so
  // it is (exact product / 6) rounded once, then halved exactly.
  const auto wide = static_cast<__int128>(period);
  const double variance = static_cast<double>(wide * (wide * wide - 1) / 6) * 0.5;
  // period - 1 - offset cannot overflow: period >= 1 and 0 <= offset <= INT64_MAX.
  const double at = static_cast<double>(static_cast<std::int64_t>(period) - 1 - offset) - center;
  rolling(n, period, period - 1, 2 * as_steps(period), budget, out,
          [&](std::size_t k) { return nonfinite_at(source, k); }, [&](std::size_t start, std::size_t end) {
            const double mean = window_mean(source, start, end, p);
            double covariance = 0.0;
            for (std::size_t k = start; k <= end; ++k) {
              covariance += (static_cast<double>(k - start) - center) * (source[k] - mean);
            }
            const double slope = variance == 0.0 ? 0.0 : covariance / variance;
            return mean + slope * at;
          });
}

// Window order for the percentiles: ascending, with -0.0 before +0.0 so that
// equal-comparing zeros have one defined order however the window was built.
bool total_less(double a, double b) noexcept {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

void percentile(Indicator which, const InputColumn& source, std::size_t n, std::size_t period, double percentage,
                EvalBudget& budget, std::vector<double>& out) {
  if (period > n) return;  // no window; also keeps the step and size arithmetic in range
  const auto sort_steps =
      as_steps(period) * std::max<std::int64_t>(1, std::bit_width(static_cast<std::uint64_t>(period - 1)));
  const double p = static_cast<double>(period);
  // 0 <= rank <= period - 1 for a percentage in 0..100; the positions are still
  // clamped into the window before the casts, in case rounding ever pushed one
  // past its end.
  const double last = static_cast<double>(period - 1);
  const double rank = static_cast<double>(period - 1) * percentage / 100.0;
  const auto lo = static_cast<std::size_t>(std::clamp(std::floor(rank), 0.0, last));
  const auto hi = static_cast<std::size_t>(std::clamp(std::ceil(rank), 0.0, last));
  const auto nearest = static_cast<std::size_t>(std::clamp(std::ceil(p * percentage / 100.0) - 1.0, 0.0, last));

  // The sorted window is kept from one complete window to the next (drop the
  // bar leaving, insert the bar entering); its contents are the same as a fresh
  // sort of the window.
  std::vector<double> sorted;
  sorted.reserve(period);
  std::size_t sorted_end = n;  // the window end `sorted` holds, n when none
  rolling(n, period, period - 1, sort_steps, budget, out, [&](std::size_t k) { return nonfinite_at(source, k); },
          [&](std::size_t start, std::size_t end) {
            if (sorted_end != n && sorted_end + 1 == end) {
              // The entering value takes the leaving one's slot and moves to its
              // place; equal values under total_less are identical bits, so the
              // result is the fresh sort exactly.
              const double entering = source[end];
              auto pos = static_cast<std::size_t>(
                  std::lower_bound(sorted.begin(), sorted.end(), source[start - 1], total_less) - sorted.begin());
              while (pos > 0 && total_less(entering, sorted[pos - 1])) {
                sorted[pos] = sorted[pos - 1];
                --pos;
              }
              while (pos + 1 < period && total_less(sorted[pos + 1], entering)) {
                sorted[pos] = sorted[pos + 1];
                ++pos;
              }
              sorted[pos] = entering;
            } else {
              const std::span<const double> window = source.view().subspan(start, period);
              sorted.assign(window.begin(), window.end());
              std::sort(sorted.begin(), sorted.end(), total_less);
            }
            sorted_end = end;
            if (which == Indicator::PercentileNearestRank) return sorted[nearest];
            return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
          });
}

std::size_t window_length(std::int64_t period) noexcept {
  // Checked >= 1 already; a period past any column length behaves as no window.
  return static_cast<std::uint64_t>(period) > std::numeric_limits<std::size_t>::max() / 2
             ? std::numeric_limits<std::size_t>::max() / 2
             : static_cast<std::size_t>(period);
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------

constinit const IndicatorTable INDICATORS{ROWS};

double ObvState::step(double s, double v) noexcept {
  if (!std::isfinite(s) || !std::isfinite(v) || v < 0.0) {
    have_prev_ = false;
    total_ = 0.0;
    return NaN;
  }
  if (have_prev_) {
    if (s > prev_) {
      total_ += v;
    } else if (s < prev_) {
      total_ -= v;
    }
  }
  if (!std::isfinite(total_)) {
    have_prev_ = false;
    total_ = 0.0;
    return NaN;
  }
  prev_ = s;
  have_prev_ = true;
  return total_;
}

const IndicatorSpec* IndicatorTable::find(std::string_view name) const noexcept {
  for (const IndicatorSpec& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool is_series_param(Indicator which, std::string_view param) noexcept {
  if (param == "source") return which != Indicator::Supertrend && which != Indicator::Dmi && which != Indicator::Adx;
  if (param == "high" || param == "low") return which == Indicator::Stoch;
  return false;
}

std::optional<IndicatorParam> numeric_param(Indicator which, std::string_view key) noexcept {
  if (!takes_param(which, key)) return std::nullopt;
  for (std::size_t i = 0; i < NUMERIC_PARAM_NAMES.size(); ++i) {
    if (NUMERIC_PARAM_NAMES[i] == key) return static_cast<IndicatorParam>(i);
  }
  return std::nullopt;
}

void set_numeric_param(Indicator which, std::string_view key, const Value& value, IndicatorParams& params) {
  const std::optional<IndicatorParam> param = numeric_param(which, key);
  if (!param) {
    throw InvalidInputError(std::string(ROWS[static_cast<std::size_t>(which)].name) +
                            " has no numeric parameter " + std::string(key));
  }
  set_numeric_param(which, *param, value, params);
}

void set_numeric_param(Indicator which, IndicatorParam param, const Value& value, IndicatorParams& params) {
  const std::string_view key = NUMERIC_PARAM_NAMES[static_cast<std::size_t>(param)];
  // Only an integer or a finite double is a number here; booleans are not.
  const std::int64_t* whole = value.if_int();
  const double* real = value.if_double();
  if (whole == nullptr && (real == nullptr || !std::isfinite(*real))) fail_not_finite(which, key);

  if (param == IndicatorParam::Period || param == IndicatorParam::Smoothing || param == IndicatorParam::Offset) {
    const int minimum = param == IndicatorParam::Offset ? 0 : 1;
    std::int64_t n = 0;
    if (whole != nullptr) {
      n = *whole;
    } else {
      // Range-checked before the cast; a whole number past int64 is refused.
      const std::optional<std::int64_t> cut = std::trunc(*real) == *real ? checked_int64(*real) : std::nullopt;
      if (!cut) fail_integer(which, key, minimum);
      n = *cut;
    }
    check_whole(which, key, n, minimum);
    (param == IndicatorParam::Period ? params.period
     : param == IndicatorParam::Smoothing ? params.smoothing
                                          : params.offset) = n;
    return;
  }
  const double number = whole != nullptr ? static_cast<double>(*whole) : *real;
  if (param == IndicatorParam::Percentage) {
    check_percentage(which, number);
    params.percentage = number;
  } else {
    check_factor(number);
    params.factor = number;
  }
}

double numeric_param_value(const IndicatorParams& params, IndicatorParam param) noexcept {
  switch (param) {
    case IndicatorParam::Period:
      return static_cast<double>(params.period);
    case IndicatorParam::Smoothing:
      return static_cast<double>(params.smoothing);
    case IndicatorParam::Offset:
      return static_cast<double>(params.offset);
    case IndicatorParam::Factor:
      return params.factor;
    case IndicatorParam::Percentage:
      return params.percentage;
  }
  return 0.0;
}

std::vector<double> smooth(std::span<const double> values, std::int64_t period, EvalBudget& budget) {
  if (period < 1) throw InvalidInputError("smoothing period must be at least 1");
  budget.charge(as_steps(values.size()));
  std::vector<double> out(values.size());
  Wilder state(period);
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = state.step(values[i]);
  return out;
}

IndicatorColumns calculate(Indicator which, const IndicatorInputs& series, const IndicatorParams& params,
                           EvalBudget& budget) {
  check_params(which, params);
  const IndicatorSpec& row = INDICATORS.at(which);
  const bool from_close = which == Indicator::Supertrend || which == Indicator::Dmi || which == Indicator::Adx;
  const std::size_t n = from_close ? series.close.size() : series.source.size();
  budget.charge(as_steps(n) * row.outputs);

  IndicatorColumns out(static_cast<std::size_t>(row.outputs));
  for (std::vector<double>& column : out) column.assign(n, NaN);
  const std::size_t period = window_length(params.period);

  switch (which) {
    case Indicator::Supertrend: {
      const InputColumn high(series.high, n), low(series.low, n), close(series.close, n);
      supertrend(high, low, close, n, params, budget, out);
      break;
    }
    case Indicator::Dmi: {
      const InputColumn high(series.high, n), low(series.low, n), close(series.close, n);
      directional(high, low, close, n, params, budget, &out[0], &out[1], out[2]);
      break;
    }
    case Indicator::Adx: {
      const InputColumn high(series.high, n), low(series.low, n), close(series.close, n);
      directional(high, low, close, n, params, budget, nullptr, nullptr, out[0]);
      break;
    }
    case Indicator::Stoch: {
      const InputColumn source(series.source, n), high(series.high, n), low(series.low, n);
      stoch(source, high, low, n, period, budget, out[0]);
      break;
    }
    case Indicator::Cci:
      cci(InputColumn(series.source, n), n, period, budget, out[0]);
      break;
    case Indicator::Mfi: {
      const InputColumn source(series.source, n), volume(series.volume, n);
      mfi(source, volume, n, period, budget, out[0]);
      break;
    }
    case Indicator::Obv: {
      const InputColumn source(series.source, n), volume(series.volume, n);
      obv(source, volume, n, budget, out[0]);
      break;
    }
    case Indicator::Linreg:
      linreg(InputColumn(series.source, n), n, period, params.offset, budget, out[0]);
      break;
    case Indicator::Percentile:
    case Indicator::PercentileNearestRank:
      percentile(which, InputColumn(series.source, n), n, period, params.percentage, budget, out[0]);
      break;
  }
  return out;
}

}  // namespace vexlo::oxle

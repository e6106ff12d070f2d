#pragma once
// The research indicators: supertrend, dmi, adx, stoch, cci, mfi, obv, linreg,
// percentile and percentile_nearest_rank.
//
// Each is computed over the whole chart at once by calculate(), a pure function
// of already-evaluated columns, and then read one bar at a time by the evaluator.
// Missing slots are NaN on the way in and on the way out. Every pass charges the
// run's step budget, so a long period on a long chart is refused by the budget
// instead of running unbounded.
//
// The arithmetic is plain IEEE binary64 in a fixed operation order (sums left to
// right, no running-sum shortcuts), so an incremental evaluation that repeats
// the same steps reproduces these columns bit for bit.
//
// The evaluator adapter (bind the call's arguments, check the numeric ones with
// set_numeric_param, key the result by name, the expression keys of the series
// arguments and the parameter values, pick the stable or state cache, fill
// missing high/low/close/volume from the chart, read the slot at the bar, and
// wrap several outputs as a tuple value) lives with the evaluator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexlo::oxle {

class EvalBudget;
class Value;

// ORDER INDICATORS: same order as the rows of INDICATORS.
enum class Indicator : std::uint8_t {
  Supertrend,
  Dmi,
  Adx,
  Stoch,
  Cci,
  Mfi,
  Obv,
  Linreg,
  Percentile,
  PercentileNearestRank,
};

// A parameter's default, as the text the table shows ("0").
struct IndicatorDefault {
  std::string_view param;
  std::string_view value;
};

// One row of INDICATORS. `params` lists the call's parameters in order; the
// first `required` of them must be given.
struct IndicatorSpec {
  Indicator id;
  std::string_view name;
  std::span<const std::string_view> params;
  int required;
  std::string_view example;
  std::string_view doc;
  std::string_view warmup;
  int outputs;
  std::span<const IndicatorDefault> defaults;
  std::string_view missing;
  std::string_view cost;
};

// The indicator table, in its defined order. Lookups take the lower-cased name;
// callers resolve a call's row once per node, not per bar.
class IndicatorTable {
 public:
  constexpr explicit IndicatorTable(std::span<const IndicatorSpec> rows) noexcept : rows_(rows) {}

  std::size_t size() const noexcept { return rows_.size(); }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // nullptr when `name` is no indicator.
  const IndicatorSpec* find(std::string_view name) const noexcept;
  const IndicatorSpec& at(Indicator which) const noexcept { return rows_[static_cast<std::size_t>(which)]; }

 private:
  std::span<const IndicatorSpec> rows_;
};

extern const IndicatorTable INDICATORS;

// First element of an indicator result's cache key, ahead of the name, the
// series arguments' expression keys and the numeric parameters.
inline constexpr std::string_view INDICATOR_CACHE_TAG = "research-indicator";

// The input columns. n is the length of `source`, or of `close` for supertrend,
// dmi and adx; a column shorter than n reads as missing past its end. Only the
// columns an indicator uses are read: high/low/close for supertrend, dmi and
// adx; source/high/low for stoch; source/volume for mfi and obv; source for the
// rest.
struct IndicatorInputs {
  std::span<const double> source{};
  std::span<const double> high{};
  std::span<const double> low{};
  std::span<const double> close{};
  std::span<const double> volume{};
};

// Numeric parameters; only the ones the indicator takes are read.
struct IndicatorParams {
  std::int64_t period = 0;     // >= 1
  std::int64_t smoothing = 0;  // >= 1
  std::int64_t offset = 0;     // >= 0
  double factor = 0.0;         // > 0
  double percentage = 0.0;     // 0..100
};

// One column per output (2 for supertrend: trend, direction; 3 for dmi: +DI,
// -DI, ADX; else 1), each with one slot per bar, NaN where there is no value.
using IndicatorColumns = std::vector<std::vector<double>>;

// Computes `which` over the whole series. Parameters outside their range raise
// the same OxleError as a call's argument check would; budget exhaustion raises
// the budget's OxleLimitError. Charges n x outputs up front, then one step per
// bar of every per-bar pass and one per visited window element (percentile
// windows a further period x max(1, ceil(log2 period)) for sorting). Each pass
// or window is charged as one charge.
IndicatorColumns calculate(Indicator which, const IndicatorInputs& series, const IndicatorParams& params,
                           EvalBudget& budget);

// On-balance volume one bar at a time: calculate() runs this step over every
// bar. `step` gives the value after the bar's source and volume (NaN where
// there is none).
class ObvState {
 public:
  double step(double source, double volume) noexcept;

 private:
  double total_ = 0.0;
  bool have_prev_ = false;
  double prev_ = 0.0;
};

// Wilder smoothing: a non-finite element resets and gives NaN; the first
// `period` finite elements seed the average with their arithmetic mean, then
// prior = (prior x (period - 1) + value) / period. Charges one step per element.
// `period` below 1 is refused (InvalidInputError).
std::vector<double> smooth(std::span<const double> values, std::int64_t period, EvalBudget& budget);

// True for the parameters that take a whole series (source, and high and low
// of stoch); every other parameter is numeric and evaluated at the bar.
bool is_series_param(Indicator which, std::string_view param) noexcept;

// Checks one evaluated numeric argument of a call and stores it: it must be an
// integer or finite double ("{name} {key} must be a finite number."); period
// and smoothing whole and >= 1, offset whole and >= 0 ("{name} {key} must be an
// integer >= {minimum}."); percentage within 0..100 ("{name} percentage must be
// between 0 and 100."); factor above 0 ("supertrend factor must be positive.").
// A whole number past the int64 range fails with the integer message. A key
// that is no numeric parameter of `which` is a caller fault (InvalidInputError).
void set_numeric_param(Indicator which, std::string_view key, const Value& value, IndicatorParams& params);

// The numeric parameters, by the field of IndicatorParams each sets.
enum class IndicatorParam : std::uint8_t { Period, Smoothing, Offset, Factor, Percentage };
// The numeric parameter `key` of `which`, resolved once per call site; nullopt
// for a series parameter or a name that is no parameter of `which`.
std::optional<IndicatorParam> numeric_param(Indicator which, std::string_view key) noexcept;
// set_numeric_param of a resolved parameter (numeric_param gave it for `which`).
void set_numeric_param(Indicator which, IndicatorParam param, const Value& value, IndicatorParams& params);
// The value set_numeric_param stored for `param`, as a number.
double numeric_param_value(const IndicatorParams& params, IndicatorParam param) noexcept;

}  // namespace vexlo::oxle

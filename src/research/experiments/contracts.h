#pragma once
// The versioned contracts of walk-forward research experiments and the pure
// calculations one experiment run is made of: the chronological fold plan, the
// cut of one fold partition with its warm-up, the coverage receipt of a
// partition, the training-only selection of a candidate, the seeded trade
// resampling of a test run and the cost-stress scaling of a configuration.
// Nothing here touches files, starts jobs or runs strategies; the experiment
// store and manager call it. Every refusal is an InvalidInputError whose
// message is the user-facing text (record validation: RequestValidationError).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/function_ref.h"
#include "common/json.h"
#include "research/records.h"

namespace vexlo::research {

// Written into frozen experiment definitions and verification records.
inline constexpr std::string_view EXPERIMENT_PROFILE = "oxle-research-experiment-1";
inline constexpr std::size_t MAX_TASKS = 512;     // simulations one experiment may plan
inline constexpr std::int64_t MAX_ROWS = 20000;   // candles per dataset; bound of every chronology bar count
inline constexpr std::int64_t MAX_WARMUP_BARS = 2000;
inline constexpr std::size_t MAX_FOLDS = 8;
inline constexpr std::size_t MAX_DATASETS = 8;
inline constexpr std::size_t MAX_CANDIDATES = 64;
inline constexpr std::size_t MAX_CONFIG_KEYS = 40;
inline constexpr std::size_t MAX_STRESSES = 8;
inline constexpr std::int64_t MAX_BOOTSTRAP_SAMPLES = 2000;
inline constexpr std::size_t MAX_RESAMPLED_TRADES = 10000;
inline constexpr std::size_t MAX_RESAMPLING_DRAWS = 2000000;

inline constexpr std::string_view BOUNDARY_CONTRACT = "flat-account-causal-past-warmup-1";
inline constexpr std::string_view RESAMPLING_PROFILE = "iid-net-trade-cash-bootstrap-1";

// The walk-forward layout in bars: `mode` ("split", "rolling", "anchored"),
// `trainBars`, `validationBars`, `testBars`, `stepBars` (null: validation plus
// test) and `warmupBars`.
const Strict& chronology();
// One cost-stress scenario: `feeMultiplier` and `slippageMultiplier`, 1 to 10.
const Strict& cost_stress();
// The experiment definition a client submits.
const Strict& experiment_spec();

// The fold plan of `count` candles: {windows, unusedTailBars, boundaryContract,
// warmupBars, aggregation}; each window {fold, train, validation, test} with
// spans as [start, end) index pairs. A plain mapping is validated first.
Json chronological_windows(std::int64_t count, const Json& chronology);

// A half-open range of candle indexes.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  // From a fold plan's two-element list.
  static Span from_json(const Json& pair);
};

struct Partition {
  Json candles;                   // deep copies, warm-up first
  std::size_t decision_start = 0; // index of the span's first candle in `candles`
  Json contexts;                  // the same names, each cut to the partition
};

// `dataset` is a resolved context snapshot ({timeframeMs, candles, ...});
// `contexts` maps stream names to context envelopes. Context candles are kept
// when they open no earlier than the first warm-up candle, are available by the
// close of the span's last bar and are not forming.
Partition partition_data(const Json& dataset, Span span, std::int64_t warmup, const Json& contexts);
Json partition_receipt(const Json& dataset, Span span, std::int64_t warmup);

// The training-only selection over run receipts in candidate order (each with
// `metrics`, `inputs`, `runId` and `coverage`): the highest finite `score`
// metric among runs with at least `minimum_trades` trades, the lowest
// candidate index on ties; or the "no-eligible-training-run" selection.
Json choose_training(const Json& receipts, std::string_view score, std::int64_t minimum_trades);

// The seeded IID resampling of a test run's trades (each `netPnl`, or `pnl`
// without one). `check_cancelled`, when given, runs before every 16th sample
// and stops the work by throwing; its error passes through unchanged.
Json bootstrap_trades(const Json& trades, double initial_capital, std::size_t samples, std::uint64_t seed,
                      FunctionRef<void()> check_cancelled = {});

// A deep copy of a broker-form configuration with `commission_pct` (and
// `commission_cash_per_order` when set) scaled by the fee multiplier and
// `slippage_pct` by the slippage multiplier of a CostStress mapping.
Json stress_config(const Json& config, const Json& stress);

}  // namespace vexlo::research

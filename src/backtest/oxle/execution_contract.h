#pragma once
// The execution contract of an Oxle backtest: the constant record that names
// the broker model behind a result's numbers, refined for account-reference
// programs, research windows, checkpoint runs and recorded observations; and
// the research window record with its digest.
//
//   Json contract = broker_execution_metadata("2", "next_open");
//   refine_contract_for_references(contract, /*recorded=*/false);
//
// Every refinement changes keys in place (a changed key keeps its place) and
// appends new keys after the base ones, in the order the steps run.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace vexlo::backtest::oxle_driver {

inline constexpr std::string_view HISTORICAL_BROKER_PROFILE = "oxle-historical-ohlcv-1";
inline constexpr std::string_view RECORDED_BROKER_PROFILE = "oxle-recorded-observation-broker-1";
inline constexpr std::string_view RESEARCH_WINDOW_PROFILE = "oxle-historical-partition-1";
inline constexpr std::string_view RECORDED_REFERENCE_PROFILE = "bar-cells-recorded-rollback-1";

// The historical closed-bar broker: 16 keys. OxleError "Unsupported broker
// execution model." for a model other than "next_open" and "same_close".
Json broker_execution_metadata(std::string_view language_version, std::string_view execution_model);

// An account-reference program: where and how often the reference cells commit.
void refine_contract_for_references(Json& contract, bool recorded);
// A checkpoint keeps its positions open at the last bar.
void refine_contract_for_checkpoint(Json& contract);
// A run over recorded observations: one evaluation per observation.
void refine_contract_for_recorded(Json& contract, std::int64_t seed_bars, std::int64_t observation_count);

// The research window of a historical run whose decisions start at
// `decision_start_index` (> 0): the bars before it are calculation only.
// The candle times are copied as the candles hold them.
Json research_window(const Json& candles, std::int64_t decision_start_index);

// "referenceState" of a result: the state itself, or in recorded runs the
// committed and visible states.
Json reference_state_section(const Json& visible, const Json& committed, bool recorded);

}  // namespace vexlo::backtest::oxle_driver

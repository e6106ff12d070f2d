#pragma once
// The argument models of the agent tools for scripts, compilation, charts,
// data, backtests, jobs, the language reference, permissions, comparisons and
// workflows, and the two functions that cut a candle window out of the
// owner's chart context. Each model is one strict record table: the same table
// validates a call and is published as the tool's input schema.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "research/records.h"

namespace vexlo::agent {

using research::Strict;
using research::StrictField;

inline constexpr const char* HEX32_PATTERN = "^[a-f0-9]{32}$";
inline constexpr const char* OPERATION_PATTERN = "^[A-Za-z0-9][A-Za-z0-9_-]{0,79}$";
inline constexpr const char* EXCHANGE_PATTERN = "^[a-z]{2,20}$";
inline constexpr const char* SYMBOL_PATTERN = "^[A-Za-z0-9][A-Za-z0-9_/-]{0,99}$";
inline constexpr const char* BAR_PATTERN = "^[1-9][0-9]?[mHD]$";
inline constexpr std::size_t MAX_INPUT_VALUES = 64;
inline constexpr std::size_t MAX_CONTEXT_REFS = 16;
inline constexpr std::size_t MAX_SOURCE_CHARACTERS = 100000;
inline constexpr std::size_t MAX_SNAPSHOT_CANDLES = 10000;
inline constexpr std::int64_t DEFAULT_TIMEFRAME_MS = 60000;

// Shared value shapes of every agent model.
StrictField hex32(std::string name);                // ids of scripts, jobs, workflows, actions, states, permissions
StrictField input_values(std::string name);         // at most 64 scalar entries: integers, numbers, flags, texts
StrictField operation_identity(std::string name);   // a workflow operation id
StrictField context_refs(std::string name);         // stream name to snapshot id, at most 16

const Strict& empty_model();
const Strict& read_model();
const Strict& compile_model();
const Strict& pine_mapping_model();
const Strict& pine_source_model();
const Strict& create_model();
const Strict& edit_model();
const Strict& context_acquire_model();
const Strict& chart_model();
const Strict& chart_read_model();
const Strict& chart_select_model();
const Strict& snapshot_range_model();
const Strict& backtest_model();
const Strict& job_model();
const Strict& run_inspect_model();
const Strict& oxle_reference_model();
const Strict& permission_model();
const Strict& compare_model();
const Strict& workflow_model();

// The candles of the chart context (`candles`, ordered, integer `time`) that a
// range names: all of them without a range (null or empty), the last
// `lastCandles`, or those from `startTime` to `endTime` inclusive, which must be
// the first and last kept times. A malformed range fails the range model
// (RequestValidationError); the rest fail with ActionError.
Json snapshot_window(const Json& context, const Json& range);
// The window, reduced to its best continuous run (the longest; the latest on
// equal length) unless a range was given with `continuous` false.
Json selected_candles(const Json& context, const Json& range);
// The best continuous run of a window of ordered candles `step` apart (at
// least two), else ActionError.
Json continuous_run(const Json& window, std::int64_t step);

}  // namespace vexlo::agent

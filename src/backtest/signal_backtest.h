#pragma once
// The signal-list backtest: two precomputed signal lists over a candle list, one
// netted position at a time (long or short), market entries with slippage and
// fees, per-side stop-loss and take-profit percentages, liquidation at the
// maintenance margin, funding per bar, reversal and pyramiding as configured,
// then the metrics record and the capital-depletion annotation. It serves every
// strategy type other than an Oxle program, in binary doubles only.
//
//   Signals s = build_signals(candles, strategy);
//   BacktestResult<double> r = run_backtest(candles, cfg, s.long_signals, s.short_signals);
//
// Under "next_open" a signal of bar i fills at bar i + 1's open, before that
// bar's stop test; a last-bar signal is dropped with a warning. Under
// "same_close" it fills at bar i's close, after bar i's equity sample.
#include <span>
#include <string_view>

#include "backtest/candles.h"
#include "backtest/config.h"
#include "backtest/result.h"
#include "backtest/signals.h"
#include "common/json.h"

namespace vexlo::backtest {

// Exit reasons of the signal-list backtest.
inline constexpr std::string_view REASON_STOP = "sl";
inline constexpr std::string_view REASON_TARGET = "tp";
inline constexpr std::string_view REASON_LIQUIDATION = "liq";
inline constexpr std::string_view REASON_REVERSE = "reverse";
inline constexpr std::string_view REASON_END = "end";

// Refuses, in this order, with InvalidInputError: an arithmetic_profile ("Exact
// financial arithmetic is Oxle-only"), a quantity_policy ("explicit-step-v1 is
// Oxle-only; EMA backtester does not support it"), candles _validate_candles
// refuses, fewer than 2 candles ("Need at least 2 candles to backtest"), an
// execution_model outside EXECUTION_MODELS ("Unsupported executionModel: 'x'
// (expected next_open or same_close)"). A bar beyond a signal list has no signal.
BacktestResult<double> run_backtest(std::span<const Candle> candles, const BacktestConfig& cfg,
                                    const SignalList& long_signals, const SignalList& short_signals);
BacktestResult<double> run_backtest(const Json& candles, const BacktestConfig& cfg, const SignalList& long_signals,
                                    const SignalList& short_signals);
// Stored columns, converted once and checked as candles_from_columns does.
BacktestResult<double> run_backtest(const CandleColumns& candles, const BacktestConfig& cfg,
                                    const SignalList& long_signals, const SignalList& short_signals);

namespace detail {
// The bar loop in the number type N, over candles and a configuration the checks
// above have passed. run_backtest is the only caller with user input; the Exact
// instantiation exists so that the cost of exact arithmetic in this loop can be
// measured beside the double path.
template <RunNumber N>
BacktestResult<N> run_signal_loop(std::span<const Candle> candles, const BacktestConfig& cfg,
                                  const SignalList& long_signals, const SignalList& short_signals);
}  // namespace detail

}  // namespace vexlo::backtest

// Long series worked side by side: averages whose rsi ratios are worked in
// parts, rules whose conditions' truth is worked in stretches and whose
// events are made in parts. The same result as worked alone and as bar by
// bar.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/side_threads.h"
#include "program_eval_fixture.h"
#include "result_compare.h"

namespace vexlo::oxle::testing {
namespace {

constexpr std::size_t BLOCK = 2048;  // the column path's block of bars

// `close > 100` true in runs that begin exactly at every even multiple of
// BLOCK (the bar before false) and run across every odd one, with short runs
// between: the truth's stretches, cut at block multiples, start on a rise
// and inside a run, whatever their number.
ValueList block_edge_candles(std::size_t n) {
  std::vector<double> closes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t block = i / BLOCK;
    const std::size_t at = i % BLOCK;
    bool up = at % 5 < 2;
    if (at < 40) up = true;
    if (at >= BLOCK - 40) up = block % 2 == 0;
    closes[i] = up ? 101.0 + static_cast<double>(i % 7) : 99.0 - static_cast<double>(i % 3);
  }
  return candles_of(closes);
}

OxleEvalResult evaluate_with(const OxleProgram& program, const ValueList& candles, std::size_t helpers,
                             bool columns) {
  // Back to the default however the evaluation ends.
  struct Helpers {
    explicit Helpers(std::size_t n) { set_side_threads(n, SideThreadsUse::always); }
    ~Helpers() { set_side_threads(DEFAULT_SIDE_THREADS); }
  } scope(helpers);
  OxleEvalOptions options;
  options.column_paths = columns;
  return evaluate_oxle(program, candles, options);
}

TEST(SideBySide, RulesGiveTheSameEventsAsAloneAndBarByBar) {
  constexpr std::size_t BARS = 70001;
  const ValueList candles = block_edge_candles(BARS);
  const OxleProgram program = program_of(
      "script(name='s', kind=strategy, version=1)\nbar:\n"
      "f = ema(close, 12)\nstrength = rsi(close, 14)\nr = atr(14)\n"
      "trade(when=close > 100 and close - open >= 0 and strength <= 100, enter=long, stop=close - 2 * r, tag='a')\n"
      "trade(when=close < 100, exit=long)\n");
  const OxleEvalResult apart = evaluate_with(program, candles, 3, true);
  const OxleEvalResult alone = evaluate_with(program, candles, 0, true);
  const OxleEvalResult by_bar = evaluate_with(program, candles, 3, false);
  expect_same_result(apart, alone);
  expect_same_result(apart, by_bar);
  // Enough events to be made in parts.
  EXPECT_GT(apart.events_by_index.events().size(), 8000U);
  for (std::size_t block = 1; block * BLOCK < BARS; ++block) {
    const EventList at = apart.events_by_index[block * BLOCK];
    const bool entered = !at.empty() && at.front().rule_id == 0;
    EXPECT_EQ(entered, block % 2 == 0) << block;
  }
}

// An sma's windows worked in parts: the same bits as alone and as with a
// poll (which keeps them in one pass), around NaN closes near and across the
// parts' bounds.
TEST(SideBySide, SmaWindowsInPartsGiveTheSameBits) {
  constexpr std::size_t BARS = 70001;
  std::vector<double> closes(BARS);
  for (std::size_t i = 0; i < BARS; ++i) closes[i] = 100.0 + std::sin(static_cast<double>(i) * 0.01) * 7.0;
  for (const std::size_t i : {150U, 17400U, 17499U, 17500U, 35001U, 52450U, 69990U}) closes[i] = NAN;
  const ValueList candles = candles_of(closes);
  const OxleProgram program =
      program_of("script(name='s', version=1)\nbar:\nlong_mean = sma(close, 200)\nshort_mean = sma(close, 3)\n");
  const OxleEvalResult apart = evaluate_with(program, candles, 3, true);
  const OxleEvalResult alone = evaluate_with(program, candles, 0, true);
  OxleEvalOptions polled;
  polled.control = [](std::optional<std::string_view>, std::optional<std::int64_t>, std::optional<std::int64_t>) {};
  const OxleEvalResult with_poll = evaluate_oxle(program, candles, polled);
  expect_same_result(apart, alone);
  expect_same_result(apart, with_poll);
}

// A budget that cannot hold the rules' steps runs out as it does alone.
TEST(SideBySide, RulesRunOutOfBudgetAsAlone) {
  constexpr std::size_t BARS = 40000;
  const ValueList candles = block_edge_candles(BARS);
  // Over 1,024 steps a bar: the budget ends inside the first rule's pass.
  std::string part = "(close";
  for (int k = 1; k < 100; ++k) part += " + close";
  part += ")";
  std::string sum = part;
  for (int k = 1; k < 6; ++k) sum += " + " + part;
  const OxleProgram program = program_of("script(name='s', kind=strategy, version=1)\nbar:\n"
                                         "trade(when=close > 100 and " + sum + " > 0, enter=long)\n"
                                         "trade(when=close < 100, exit=long)\n");
  std::vector<std::string> messages;
  for (const std::size_t helpers : {std::size_t{3}, std::size_t{0}}) {
    try {
      (void)evaluate_with(program, candles, helpers, true);
      messages.emplace_back("(no error)");
    } catch (const OxleLimitError& e) {
      messages.emplace_back(e.what());
    }
  }
  EXPECT_NE(messages[0], "(no error)");
  EXPECT_EQ(messages[0], messages[1]);
}

}  // namespace
}  // namespace vexlo::oxle::testing

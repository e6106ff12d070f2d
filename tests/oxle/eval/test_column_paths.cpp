// The whole-column paths change nothing: random programs give every column,
// signal, alert and event bit for bit alike with the column paths on and off,
// over candles with missing values, zero ranges and NaN; a budget that runs
// out does so at the same step with the same message and the same progress
// and poll calls; and the column forms serve only the builtins marked so.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "oxle/core/builtin_ids.h"
#include "evaluator_fixture.h"
#include "oxle/eval/core/builtin_call.h"
#include "oxle/eval/core/column_eval.h"
#include "program_eval_fixture.h"
#include "result_compare.h"

namespace vexlo::oxle {
namespace {

using namespace testing;

// Candles of a small walk with a missing close, a bar of zero range, a NaN
// close and a missing volume.
ValueList awkward_candles(std::size_t n) {
  ValueList rows;
  double price = 50.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = price;
    price += std::sin(static_cast<double>(i) * 1.3) * 2.0;
    std::vector<ValueMap::Entry> e{{"time", Value(static_cast<std::int64_t>(i) * MINUTE_MS)},
                                   {"open", Value(open)},
                                   {"high", Value(std::max(open, price) + 1.0)},
                                   {"low", Value(std::min(open, price) - 1.0)}};
    if (i % 17 == 5) {
      e.emplace_back("close", Value());
    } else if (i % 29 == 11) {
      e.emplace_back("close", Value(std::nan("")));
    } else {
      e.emplace_back("close", Value(price));
    }
    if (i % 13 == 3) {
      e[2].second = Value(open);  // high == low == open: a zero range
      e[3].second = Value(open);
    }
    if (i % 23 != 7) e.emplace_back("volume", Value(1.0 + static_cast<double>(i % 5)));
    rows.emplace_back(ValueMap(std::move(e)));
  }
  return rows;
}

// Programs of derives (most of them series calls, whose periods are literals,
// the input, or a series), a bool derive, signals, an alert and two rules.
class ProgramGenerator {
 public:
  // `truth_trees`: expressions also nest comparisons, and, or and not among
  // their arithmetic (and arithmetic over them), with infinities and signed
  // zeros among the leaves.
  explicit ProgramGenerator(std::uint32_t seed, bool truth_trees = false)
      : rng_(seed), side_(seed ^ 0x5bd1e995U), truth_trees_(truth_trees) {}

  std::string script() {
    std::string s = "script(name='r', kind=strategy, version=1)\nparam len = int(" + std::to_string(2 + roll(6)) +
                    ")\nbar:\n";
    names_ = {"close", "open", "high", "low", "volume"};
    // Most programs open with recursive averages over candle columns, which
    // the column path works side by side (drawn apart, so the rest of each
    // program stays as it was).
    for (int f = 0, count = average_count(); f < count; ++f) {
      const std::string name = "f" + std::to_string(f);
      s += name + " = " + stepped_average() + "\n";
      names_.push_back(name);
    }
    const int derives = 3 + roll(6);
    for (int d = 0; d < derives; ++d) {
      const std::string name = "d" + std::to_string(d);
      s += name + " = " + (roll(4) == 0 ? expr(2) : series_call(2)) + "\n";
      names_.push_back(name);
    }
    if (roll(3) == 0) s += "d0 = " + series_call(1) + "\n";  // a name assigned twice
    s += "flag b0 = " + condition(2) + "\n";
    s += "signal s0 = " + condition(2) + "\n";
    s += "signal s1 = " + condition(1) + "\n";
    s += "signal s2 = (lag(s2, 1) + prev(s2)) < 1 or " + condition(1) + "\n";  // reads its own finished bars
    s += "alert a0 = " + condition(1) + "\n";
    // Order values of every numeric kind, each worked at the rules' edges.
    s += "trade(when=s0, enter=long, order=limit, price=" + expr(2) + ", expire_after=" + expr(1) +
         ", stop=" + expr(2) + ", take=" + expr(1) + ", min_rr=" + expr(1) + ", min_stop_pct=" + expr(1) +
         ", max_stop_pct=" + expr(1) + ", tag='t')\n";
    s += "trade(when=" + condition(1) + ", exit=long)\n";
    s += "trade(when=" + condition(1) + ", enter=short, stop=" + expr(2) + ")\n";
    return s;
  }

 private:
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pick() { return names_[static_cast<std::size_t>(roll(static_cast<int>(names_.size())))]; }

  std::string period() {
    // Over long series a period that grows with the bar spends the budget.
    if (truth_trees_) return roll(3) == 0 ? "len" : std::to_string(1 + roll(9));
    switch (roll(5)) {
      case 0: return "len";
      case 1: return "1 + floor(bar_index() / 7)";  // changes from bar to bar
      default: return std::to_string(1 + roll(9));
    }
  }

  // A call of ema, rma, wilder, rsi or atr over a candle column with a
  // literal period, or now and then one that is not worked side by side.
  std::string stepped_average() {
    static constexpr const char* SOURCES[] = {"close", "open", "high", "low", "volume"};
    const auto side = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(side_); };
    const std::string source = SOURCES[side(5)];
    const std::string p = std::to_string(1 + side(9));
    switch (side(6)) {
      case 0: return "ema(" + source + ", " + p + ")";
      case 1: return "rma(" + source + ", " + p + ")";
      case 2: return "wilder(" + source + ", " + p + ")";
      case 3: return "rsi(" + source + ", " + p + ")";
      case 4: return "atr(" + p + ")";
      default: return "ema(" + source + " * 2, " + p + ")";
    }
  }
  int average_count() { return std::uniform_int_distribution<int>(0, 4)(side_); }

  std::string series_call(int depth) {
    const std::string x = roll(2) == 0 ? pick() : expr(depth);
    switch (roll(14)) {
      case 0: return "sma(" + x + ", " + period() + ")";
      case 1: return "ema(" + x + ", " + period() + ")";
      case 2: return "rsi(" + x + ", " + period() + ")";
      case 3: return "atr(" + period() + ")";
      case 4: return "stdev(" + x + ", " + period() + ")";
      case 5: return "sum(" + x + ", " + period() + ")";
      case 6: return "change(" + x + (roll(2) == 0 ? ")" : ", " + period() + ")");
      case 7: return "cum(" + x + ")";
      case 8: return "barssince(" + condition(1) + ")";
      case 9: return "wma(" + x + ", " + period() + ")";
      case 10: return "rma(" + x + ", " + period() + ")";
      case 11: return "roc(" + x + ", " + period() + ")";
      case 12: return "highest(" + x + ", " + period() + ")";
      default: return "count(" + condition(1) + ", " + period() + ")";
    }
  }

  std::string condition(int depth) {
    static constexpr const char* COMPARE[] = {" > ", " < ", " >= ", " <= ", " == ", " != "};
    const std::string c = expr(depth) + COMPARE[roll(6)] + expr(depth);
    switch (roll(4)) {
      case 0: return "(" + c + ") and (" + expr(depth) + " > " + pick() + ")";
      case 1: return "not (" + c + ")";
      default: return c;
    }
  }

  std::string expr(int depth) {
    if (truth_trees_) {
      if (depth == 0 && roll(4) == 0) return awkward_leaf();
      if (depth > 0 && roll(2) == 0) return truth_tree(depth);
    }
    if (depth == 0) {
      switch (roll(6)) {
        case 0: return std::to_string(roll(4));  // 0 divides by zero
        case 1: return "len";
        default: return pick();
      }
    }
    const auto sub = [&] { return expr(depth - 1); };
    switch (roll(15)) {
      case 0: return "(" + sub() + " + " + sub() + ")";
      case 1: return "(" + sub() + " - " + sub() + ")";
      case 2: return "(" + sub() + " * " + sub() + ")";
      case 3: return "(" + sub() + " / " + sub() + ")";
      case 4: return "lag(" + sub() + ", " + std::to_string(roll(3)) + ")";
      case 5: return "prev(" + sub() + (roll(2) == 0 ? ")" : ", " + sub() + ")");
      case 6: return "nz(" + sub() + (roll(2) == 0 ? ")" : ", " + std::to_string(roll(3)) + ")");
      case 11: return "coalesce(" + sub() + ", " + sub() + (roll(2) == 0 ? ")" : ", " + sub() + ")");
      case 12: return std::string(roll(2) == 0 ? "min(" : "max(") + sub() + ", " + sub() + ")";
      case 7: {
        const std::string test = sub() + " > " + sub();
        return "if(" + test + ", " + sub() + (roll(3) == 0 ? ")" : ", " + sub() + ")");
      }
      case 13: {
        static constexpr const char* ONE[] = {"abs(", "sqrt(", "log(", "ln(", "exp(", "round(", "floor(", "ceil("};
        return ONE[roll(8)] + sub() + ")";
      }
      case 14:
        return roll(2) == 0 ? "pow(" + sub() + ", " + sub() + ")"
                            : "clamp(" + sub() + ", " + sub() + ", " + sub() + ")";
      case 8: return "-" + sub();
      case 9: return series_call(depth - 1);
      default: return pick();
    }
  }

  std::string awkward_leaf() {
    static const std::string BIG = "1" + std::string(300, '0');
    switch (roll(4)) {
      case 0: return "-0.0";
      case 1: return "0.0";
      case 2: return "(" + pick() + " * " + BIG + " * " + BIG + ")";  // infinite where the name is not 0
      default: return "(-" + pick() + " * " + BIG + " * " + BIG + ")";
    }
  }

  // Comparisons, and, or and not over operands of any kind, and arithmetic
  // over such truths.
  std::string truth_tree(int depth) {
    static constexpr const char* ORDER[] = {" > ", " < ", " >= ", " <= "};
    const auto sub = [&] { return expr(depth - 1); };
    switch (roll(7)) {
      case 0:
      case 1: return "(" + sub() + ORDER[roll(4)] + sub() + ")";
      case 2: return "(" + sub() + " and " + sub() + ")";
      case 3: return "(" + sub() + " or " + sub() + ")";
      case 4: return "(not " + sub() + ")";
      case 5: return "(" + sub() + (roll(2) == 0 ? " * " : " - ") + "(" + sub() + ORDER[roll(4)] + sub() + "))";
      default: return "(" + sub() + (roll(2) == 0 ? " == " : " != ") + sub() + ")";
    }
  }

  std::mt19937 rng_;
  std::mt19937 side_;
  bool truth_trees_ = false;
  std::vector<std::string> names_;
};

struct Outcome {
  std::optional<OxleEvalResult> result;
  std::string error;
};

Outcome evaluate(const OxleProgram& program, const ValueList& candles, bool columns) {
  OxleEvalOptions options;
  options.column_paths = columns;
  try {
    return {evaluate_oxle(program, candles, options), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

// Each of `programs` random programs over `candles`, with the column paths on,
// off and bar by bar; `evaluated` counts those that evaluated.
void random_programs_agree(int programs, const ValueList& candles, bool truth_trees, std::uint32_t salt,
                           int& evaluated) {
  for (int p = 0; p < programs; ++p) {
    ProgramGenerator gen(static_cast<std::uint32_t>(7919 * p + 3) ^ salt, truth_trees);
    const std::string script = gen.script();
    SCOPED_TRACE(script);
    OxleProgram program;
    try {
      program = program_of(script);
    } catch (const std::exception&) {
      continue;
    }
    const Outcome on = evaluate(program, candles, true);
    const Outcome off = evaluate(program, candles, false);
    // The bar-ordered path works every statement at bar 0, then at bar 1 ...:
    // the same but where a name is assigned twice (a later bar then reads
    // the second assignment's entries).
    std::set<std::string> assigned;
    bool twice = false;
    for (const OxleAssignment& a : program.derive) {
      for (const std::string& name : a.names) twice = !assigned.insert(name).second || twice;
    }
    OxleProgram ordered = program;
    ordered.bar_ordered = true;
    const Outcome by_bar = twice ? Outcome{} : evaluate(ordered, candles, false);
    ASSERT_EQ(on.error, off.error);
    if (!twice) {
      ASSERT_EQ(on.error, by_bar.error);
    }
    ASSERT_EQ(on.result.has_value(), off.result.has_value());
    if (!on.result) continue;
    ++evaluated;
    expect_same_result(*on.result, *off.result);
    if (!twice) {
      ASSERT_TRUE(by_bar.result.has_value());
      expect_same_result(*on.result, *by_bar.result);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ColumnPaths, RandomProgramsGiveTheSameBitsBothWays) {
  constexpr int PROGRAMS = 160;
  int evaluated = 0;
  random_programs_agree(PROGRAMS, awkward_candles(160), false, 0, evaluated);
  // Most programs evaluate; a generator that stopped producing them tests nothing.
  EXPECT_GT(evaluated, PROGRAMS / 2);
}

// Trees of arithmetic, comparisons, and, or and not, worked block by block,
// over series longer than a block and not a whole number of blocks.
TEST(ColumnPaths, RandomTruthTreesOverLongSeriesGiveTheSameBitsBothWays) {
  constexpr int PROGRAMS = 24;
  int evaluated = 0;
  random_programs_agree(PROGRAMS, awkward_candles(4501), true, 0x9e3779b9U, evaluated);
  EXPECT_GT(evaluated, PROGRAMS / 2);
}

// The operator rules one by one, where they differ from plain arithmetic:
// missing and NaN operands, zero divisors, overflow to infinity, comparisons
// and equality across missing, NaN, infinities, booleans and whole numbers.
TEST(ColumnPaths, OperatorRulesAgreeOnAwkwardEntries) {
  const std::string big = "1" + std::string(300, '0');  // 1e300: two of them overflow a double
  const std::string cases[] = {
      "(close - open) / (high - low)", "close / 0", "close * " + big + " * " + big,
      "close * " + big + " * " + big + " > 0", "-(close * " + big + " * " + big + ")", "close == close",
      "close != close", "volume == volume", "close * " + big + " * " + big + " == high * " + big + " * " + big,
      "(close > open) == 1", "-(close > open)", "not close", "close and volume", "volume or 0", "len == 5",
      "close == 50", "time == 60000", "(close > open) + (volume >= 3)", "null == volume", "close >= null",
      "ema(close, 3) - sma(close, len)", "atr(len) / close",
      "lag(close, 2) - prev(open)", "(lag(close - open, 3) > 0) and (prev(close) < close)", "lag(close, 5) * 1",
      "lag(close, " + big + ") + 1", "prev(lag(volume, 2)) + 0", "lag(3, 1) + lag(null, 0)", "lag(close, 0) == close",
      "nz(close) + 1", "nz(prev(volume)) * 2", "nz(null) + 0", "nz(close / 0) - nz(lag(close, 3))",
      "if(close > open, close, volume) * 2", "if(close, high - low) + 0", "-if(volume > 2, close > open, null)",
      "if(volume > 2, if(close > open, 1, lag(close, 2)), close / 0) - 1", "lag(if(close > open, close, open), 2) + 1",
      "if(close > open, close * " + big + " * " + big + ", 0) == high * " + big + " * " + big,
      "if(close == close, close, 5) != close", "if(prev(close) > close, 1) and volume",
      "nz(volume, lag(close, 2), 7) + 1", "coalesce(close / 0, volume, prev(close)) * 2", "coalesce(close) - 1",
      "nz(null, close) == close", "min(close, open, volume) - max(high, close / 0)", "max(0, -0.0) + min(null)",
      "prev(close, volume) - prev(volume, if(close > open, 1))", "prev(close / 0, lag(close, 2)) * 1",
      "-min(close * " + big + " * " + big + ", 3)", "max(if(close > open, close), volume) > 2",
      "abs(open - close) + 1", "sqrt(close - 50) * 1", "sqrt(-1) + 0", "log(close - 50) - ln(volume)",
      "log(0) + ln(-0.0)", "exp(close * 1000) + 0", "exp(-close * 1000) == 0",
      "round(close / 3) - floor(close / 3) + ceil(-close / 3)", "round(-2.5) + round(2.5) * 10 + round(0.49999999999999994)",
      "floor(close * " + big + ") + ceil(volume * " + big + " * " + big + ")", "floor(close) == 50",
      "round(close * " + big + ") > 0", "pow(close, 400) + 1", "pow(-8, 1 / 3) + pow(0, -1) + pow(volume, 0.5)",
      "clamp(close, open, high) - 1", "clamp(close, high, low) + clamp(null, 1, 2) + clamp(volume, 0, close / 0)",
      "abs(lag(close, 2)) - sqrt(prev(volume))", "if(close > open, abs(close), floor(open)) * 1",
      "ema(close, 12) - ema(close, 26)", "lag(rsi(close, 3), 2) + if(close > open, sum(volume, 2), cum(close))",
      "(highest(close, len) - lowest(close, len)) / atr(len)", "barssince(close > open) * change(close)",
      // Comparisons and logic over signed zeros, infinities on both sides,
      // missing against NaN, whole numbers against doubles.
      "-0.0 == 0", "(close * 0) != -0.0", "not -0.0", "-0.0 or close / 0", "close * " + big + " * " + big + " or 0",
      "close * " + big + " * " + big + " >= high * " + big + " * " + big, "(close / 0) == (open / 0)",
      "close != close / 0", "(close / 0) != close * " + big + " * " + big, "len == 5.0", "(close > open) != 0.0",
      "not (close / 0) and not -(close * " + big + " * " + big + ")", "volume <= len and len > volume",
  };
  const ValueList awkward = awkward_candles(120);
  // Version 2 scripts give nz's zero where version 1 gives missing; they hold
  // candles to their contract, which the awkward ones break.
  const ValueList sound = rising_candles(120);
  std::size_t evaluated = 0;
  std::vector<std::pair<std::string, std::string>> runs;
  for (const char* version : {"1", "2"}) {
    for (const std::string& expr : cases) runs.emplace_back(version, expr);
  }
  for (const auto& [version, expr] : runs) {
    const std::string script = "script(name='o', version=" + version + ")\nparam len = int(5)\nbar:\nx = " + expr +
                               "\nflag y = " + expr + "\nsignal s = " + expr + "\nalert a = " + expr + "\n";
    SCOPED_TRACE(script);
    OxleProgram program;
    try {
      program = program_of(script);
    } catch (const std::exception& e) {
      ADD_FAILURE() << expr << ": " << e.what();
      continue;
    }
    const ValueList& candles = version == "1" ? awkward : sound;
    const Outcome on = evaluate(program, candles, true);
    const Outcome off = evaluate(program, candles, false);
    ASSERT_EQ(on.error, off.error) << expr;
    EXPECT_EQ(on.error, "") << expr;
    if (!on.result) continue;
    ++evaluated;
    expect_same_result(*on.result, *off.result);
  }
  EXPECT_EQ(evaluated, 2 * std::size(cases));
}

// Calls of every progress report and budget poll, in order.
using Call = std::tuple<std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>>;

// One evaluation with the column paths on, then off: each way's limit message
// ("(no error)" when none) and, when `reported`, its progress log.
struct BothWays {
  std::vector<std::string> messages;
  std::vector<std::vector<Call>> logs;
};

BothWays evaluate_both_ways(const OxleProgram& program, const ValueList& candles, bool reported = true) {
  BothWays out;
  for (const bool columns : {true, false}) {
    std::vector<Call> log;
    OxleEvalOptions options;
    options.column_paths = columns;
    if (reported) {
      options.control = [&log](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                               std::optional<std::int64_t> total) {
        log.emplace_back(stage ? std::optional<std::string>(*stage) : std::nullopt, done, total);
      };
    }
    try {
      (void)evaluate_oxle(program, candles, options);
      out.messages.emplace_back("(no error)");
    } catch (const OxleLimitError& e) {
      out.messages.emplace_back(e.what());
    }
    out.logs.push_back(std::move(log));
  }
  return out;
}

TEST(ColumnPaths, BudgetRunsOutAtTheSameStepBothWays) {
  // The first five derives charge 1,023 steps a bar, the column-form derive 2
  // a bar: 20,000 bars grant 20,480,000 steps, so the budget runs out at about
  // bar 10,000 of the last derive's pass.
  constexpr std::size_t BARS = 20000;
  std::string sum = "close";
  for (int k = 1; k < 128; ++k) sum += " + close";  // 255 nodes
  std::string script = "script(name='b', version=1)\nbar:\n";
  for (int k = 0; k < 4; ++k) script += "a" + std::to_string(k) + " = " + sum + "\n";
  script += "a4 = close + close\nb = ema(close, 10)\n";
  const OxleProgram program = program_of(script);
  const ValueList candles = rising_candles(BARS);
  const auto [messages, logs] = evaluate_both_ways(program, candles);
  EXPECT_NE(messages[0], "(no error)");
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(logs[0], logs[1]);
  // The last report is of the last pass, so the column-form derive ran out.
  std::optional<std::int64_t> last_done;
  for (const Call& c : logs[0]) {
    if (std::get<0>(c) == "Evaluating") last_done = std::get<1>(c);
  }
  ASSERT_TRUE(last_done.has_value());
  EXPECT_GT(*last_done, static_cast<std::int64_t>(5 * BARS));
}

// A derive takes the whole column it is served as its own, but never one that
// another name of the result already holds: results do not share entries.
TEST(ColumnPaths, DerivesServedOneColumnStillGetTheirOwn) {
  const OxleProgram program = program_of(
      "script(name='t', version=1)\nbar:\na = ema(close, 3)\nb = ema(close, 3)\nc = (close - open) / 2\n"
      "d = c\n");
  const OxleEvalResult r = evaluate(program, rising_candles(40), true).result.value();
  const Column& a = find_series(r, "a")->values;
  const Column& b = find_series(r, "b")->values;
  EXPECT_FALSE(same_column(a, b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(same_column(find_series(r, "c")->values, find_series(r, "d")->values));
  expect_same_result(r, evaluate(program, rising_candles(40), false).result.value());
}

// A derive nothing reads before it is complete gets its column only when its
// statement runs: the plain path then gives every column, kind included, as
// the bar-ordered path, which fills every name's column from the start.
TEST(ColumnPaths, DerivesPlacedLateMatchTheBarOrderedPath) {
  const std::string scripts[] = {
      "hh = close + 1\nx = hh - low\n",
      "a = ema(close, 3)\na = sma(close, 2)\nb = a * 2\n",
      "a = close > open\nb = a + 1\nflag f = close > open\ng = f\n",
      "t = time\nu = t + 1\nw = t\nw = close\n",
      "x = (close - open) / (high - low)\ny = prev(x) + lag(x, 2)\n",
      // Operands of every kind on the per-bar numeric path: whole numbers past
      // a double's exact range (a column of value cells), booleans, negations of missing and an overflow at the top
      // (an infinity stored) and inside (missing).
      "t = if(close > open, 9007199254740993, 2)\nu = t * 3 - -t\nv = -t + close\n",
      "a = close > open\nb = -a + a * 2\nc = time / 60000 - 1\nd = -(c - volume)\n",
      "big = close * 1" + std::string(300, '0') + "\nw = big * big\nz = -(w + 0) / big\n",
  };
  const ValueList candles = awkward_candles(60);
  for (const std::string& body : scripts) {
    SCOPED_TRACE(body);
    const OxleProgram plain = program_of("script(name='p', version=1)\nbar:\n" + body);
    OxleProgram ordered = plain;
    ordered.bar_ordered = true;
    for (const bool columns : {true, false}) {
      const Outcome a = evaluate(plain, candles, columns);
      const Outcome b = evaluate(ordered, candles, columns);
      ASSERT_EQ(a.error, "");
      ASSERT_EQ(b.error, "");
      expect_same_result(*a.result, *b.result);
    }
  }
}

// Two rules, the first with a condition of about 640 nodes; with `exhausts` a
// derive of about 480 more runs the budget of 20,000 bars out within the
// rules' stage. `extra` is appended to the first rule's arguments.
std::string heavy_rules_script(bool exhausts, const std::string& extra) {
  std::string sum = "close";
  for (int k = 1; k < 80; ++k) sum += " + close";  // 159 nodes
  const std::string part = "(" + sum + ")";
  const std::string derive = exhausts ? "x = " + part + " + " + part + " + " + part + "\n" : std::string();
  return "script(name='r', kind=strategy, version=1)\nbar:\n" + derive + "trade(when=" + part + " + " + part +
         " + " + part + " + " + part + " > 8000 and close > open, enter=long, stop=close - 2" + extra + ")\n" +
         "trade(when=(close - open) < 0, exit=long)\n";
}

// Rules whose conditions are whole columns charge the bars between rising
// edges at once: a budget that runs out inside the rules' stage does so both
// ways, and one that suffices gives the same events both ways.
TEST(ColumnPaths, RuleConditionsSpendTheBudgetAlikeBothWays) {
  // 20,000 bars grant 20,480,000 steps. The first rule's condition charges
  // about 640 steps a bar; the derive about 480 more exhausts the budget
  // within the rules' stage.
  constexpr std::size_t BARS = 20000;
  const ValueList candles = awkward_candles(BARS);
  for (const bool exhausts : {false, true}) {
    const OxleProgram program = program_of(heavy_rules_script(exhausts, ""));
    const Outcome on = evaluate(program, candles, true);
    const Outcome off = evaluate(program, candles, false);
    EXPECT_EQ(on.error, off.error) << exhausts;
    EXPECT_EQ(on.error.empty(), !exhausts) << on.error;
    if (!on.result || !off.result) continue;
    expect_same_result(*on.result, *off.result);
    EXPECT_GT(on.result->events_by_index.fired().size(), BARS / 10);
  }
}

// With progress reports (and the poll hook they bring) the rules' bars are
// still charged at once between reports: the reports, the budget's end and
// the events are those of bar by bar.
TEST(ColumnPaths, RuleConditionsReportProgressAlikeBothWays) {
  constexpr std::size_t BARS = 20000;
  const ValueList candles = awkward_candles(BARS);
  for (const bool exhausts : {false, true}) {
    SCOPED_TRACE(exhausts);
    const OxleProgram program = program_of(heavy_rules_script(exhausts, ", take=close * 1.5"));
    const auto [messages, logs] = evaluate_both_ways(program, candles);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0] == "(no error)", !exhausts);
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_GT(logs[0].size(), 2 * BARS / 512);  // the rules' passes reported
    if (exhausts) continue;
    std::vector<OxleEvalResult> results;
    for (const bool columns : {true, false}) {
      OxleEvalOptions options;
      options.column_paths = columns;
      options.control = [](std::optional<std::string_view>, std::optional<std::int64_t>, std::optional<std::int64_t>) {};
      results.push_back(evaluate_oxle(program, candles, options));
    }
    expect_same_result(results[0], results[1]);
    EXPECT_GT(results[0].events_by_index.fired().size(), BARS / 10);
  }
}

// A lag charges its operand only from the first bar it reaches back to: the
// budget runs out at the same bar, with the same progress reports, both ways.
TEST(ColumnPaths, LagsChargeTheirFirstBarsAlikeBothWays) {
  // Four derives charge 1,020 steps a bar (20,400,000 of the 20,480,000 the
  // bars grant); the lag derive 4 a bar, 9 from bar 4,000 on, so it runs out
  // at about bar 11,100 (at bar 8,900 were the first bars charged in full).
  constexpr std::size_t BARS = 20000;
  std::string sum = "close";
  for (int k = 1; k < 128; ++k) sum += " + close";
  std::string script = "script(name='l', version=1)\nbar:\n";
  for (int k = 0; k < 4; ++k) script += "a" + std::to_string(k) + " = " + sum + "\n";
  script += "x = lag(close + close + close, 4000) + 1\n";
  const OxleProgram program = program_of(script);
  const ValueList candles = rising_candles(BARS);
  const auto [messages, logs] = evaluate_both_ways(program, candles);
  EXPECT_NE(messages[0], "(no error)");
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(logs[0], logs[1]);
  std::optional<std::int64_t> last_done;
  for (const Call& c : logs[0]) {
    if (std::get<0>(c) == "Evaluating") last_done = std::get<1>(c);
  }
  ASSERT_TRUE(last_done.has_value());
  EXPECT_GT(*last_done, static_cast<std::int64_t>(4 * BARS + 10000));
  EXPECT_LT(*last_done, static_cast<std::int64_t>(4 * BARS + 11500));
}

// Where each bar charges the branch its if takes, the budget runs out at the
// same bar with the same message and progress both ways, with progress
// reports and without.
TEST(ColumnPaths, BranchesChargeTheBarsThatTakeThemAlikeBothWays) {
  constexpr std::size_t BARS = 20000;
  std::string sum = "close";
  for (int k = 1; k < 128; ++k) sum += " + close";
  // The first three derives charge 777 of the 1,024 steps each bar grants;
  // a bar taking the long branch 767 more, one taking the other a few.
  const std::string long_branch = "(" + sum + ") + (" + sum + ") + (" + sum + ")";
  const std::string scripts[] = {
      "x = if(close > open, " + long_branch + ", 1) + 1\n",
      "x = if(volume > 2, 1, if(close > open, " + long_branch + ")) * 2\nsignal s = if(close > open, " + long_branch +
          ") > 0\n",
  };
  const ValueList candles = awkward_candles(BARS);
  for (const std::string& body : scripts) {
    std::string script = "script(name='i', version=1)\nbar:\n";
    for (int k = 0; k < 3; ++k) script += "a" + std::to_string(k) + " = " + sum + " + close * 2\n";
    script += body;
    const OxleProgram program = program_of(script);
    for (const bool reported : {true, false}) {
      SCOPED_TRACE(body + (reported ? " reported" : " unreported"));
      const auto [messages, logs] = evaluate_both_ways(program, candles, reported);
      EXPECT_NE(messages[0], "(no error)");
      EXPECT_EQ(messages[0], messages[1]);
      EXPECT_EQ(logs[0], logs[1]);
    }
  }
}

// The forms whose steps follow the data are whole columns only for callers that
// charge them per bar, and their steps are those of the branches taken.
TEST(ColumnPaths, DataDependentFormsChargeTheNodesEachBarReaches) {
  Eval e({{"close", Column::from_values({Value(0.0), Value(2.0), Value()})}});
  const auto none = [](const std::string&) { return false; };
  const auto whole = [&](std::string_view text, bool data_steps) {
    return whole_column_of(e.parse(text), *e.ctx, none, data_steps);
  };
  struct Case {
    std::string_view text;
    std::vector<std::int64_t> steps;  // per bar, as the per-bar path charges them
  };
  const Case cases[] = {
      {"if(close > 1, close + close, 0) + 1", {7, 9, 7}},
      {"if(close > 1, close) * 2", {6, 7, 6}},
      {"coalesce(close, close + 1, 5) - 1", {4, 4, 8}},
      {"nz(close, 2) + 0", {4, 4, 5}},
      {"prev(close, close * 3) + 0", {6, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(whole(c.text, false).has_value());
    const std::optional<WholeColumn> w = whole(c.text, true);
    ASSERT_TRUE(w.has_value());
    std::int64_t total = 0;
    const ExprPtr node = e.parse(c.text);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::int64_t before = e.ctx->budget->remaining();
      (void)e.at(node, static_cast<std::int64_t>(i));
      EXPECT_EQ(before - e.ctx->budget->remaining(), c.steps[i]) << i;
      EXPECT_EQ(w->steps_at(static_cast<std::int64_t>(i)), c.steps[i]) << i;
      total += c.steps[i];
    }
    EXPECT_EQ(w->steps_over(0, 3), total);
    EXPECT_EQ(w->steps_over(1, 3), total - c.steps[0]);
  }
  // Every argument at every bar: the same steps at each bar, for every caller.
  const std::optional<WholeColumn> m = whole("min(close, 3) + max(close, close * 2)", false);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->uniform());
  EXPECT_EQ(m->steps, 9);
  // Value math and series calls over literals read the same at every bar.
  for (const std::string text : {"abs(close) + pow(close, 2) - clamp(close, 0, sqrt(close)) * round(log(close))",
                                 "ema(close, 2) - sma(close, 2)", "rsi(close, 2) + 1 > stdev(close, 2)"}) {
    SCOPED_TRACE(text);
    const std::optional<WholeColumn> v = whole(text, false);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->uniform());
    const ExprPtr node = e.parse(text);
    for (std::int64_t i = 0; i < 3; ++i) {
      const std::int64_t before = e.ctx->budget->remaining();
      (void)e.at(node, i);
      EXPECT_EQ(before - e.ctx->budget->remaining(), v->steps) << i;
    }
  }
  // A series argument that is not a plain complete column keeps the per-bar path.
  EXPECT_FALSE(whole("ema(close + 1, 2) - 1", false).has_value());
  EXPECT_FALSE(whole("ema(close, close) - 1", false).has_value());
  // Under a lag the branch's steps would fall bars later: per bar.
  EXPECT_FALSE(whole("lag(if(close > 1, close), 1) + 1", true).has_value());
}

// Fused trees of arithmetic, comparisons, and, or and not against the per-bar
// path, bar by bar: missing entries, NaN, both infinities and both signed
// zeros sit on the edges of the blocks the trees are worked in, over a
// series that ends inside a block.
TEST(ColumnPaths, FusedTruthTreesAgreeWithThePerBarPathAtBlockEdges) {
  constexpr std::size_t BARS = 4500;
  constexpr double INF = std::numeric_limits<double>::infinity();
  const std::size_t edges[] = {0, 1, 1023, 1024, 2046, 2047, 2048, 2049, 4094, 4095, 4096, 4097, 4498, 4499};
  // What an edge entry holds, in turn: missing, NaN, +inf, -inf, 0, -0.
  const auto column = [&](std::size_t turn, double scale) {
    std::vector<double> v(BARS);
    std::vector<std::uint8_t> missing(BARS, 0);
    for (std::size_t i = 0; i < BARS; ++i) v[i] = (static_cast<double>(i % 7) - 3.0) * scale;
    for (const std::size_t i : edges) {
      switch (turn++ % 6) {
        case 0: v[i] = NaN; missing[i] = 1; break;
        case 1: v[i] = NaN; break;
        case 2: v[i] = INF; break;
        case 3: v[i] = -INF; break;
        case 4: v[i] = 0.0; break;
        default: v[i] = -0.0; break;
      }
    }
    return Column::numbers(std::move(v), std::move(missing));
  };
  Eval e({{"x", column(0, 0.5)}, {"y", column(1, 1.5)}, {"z", column(3, 0.25)}});
  const auto none = [](const std::string&) { return false; };
  const std::string cases[] = {
      "x > y and z < 1", "(x > y) or not (z <= 0)", "not (x + y > z * 2)", "not not x", "not (x > y)",
      "x / y > z and y / x <= z or not z", "(x > 0) and (y > 0) and (z > 0) and (x + y + z < 3)",
      "x * y - z / x >= (y - x) / z", "(x - y) * (z >= 0) + (x < 0)", "(x and y) - (x or z)",
      "((x > y) + (y > z)) / ((z > x) - (x == y))", "-x > y or -y < -0.0", "(x == y) or (y != z) and x > 0",
      "lag(x, 3) > x and prev(y) < y", "ema(y, 3) > ema(y, 5) and z < 1", "x > 1 or 0 and -0.0 or null > x",
      "(x * 1" + std::string(300, '0') + " > y) and (y / 0 < x)",
      // More leaves holding columns of their own than one fused tree takes.
      "abs(x) + -y > abs(z) - -x and (abs(y) < -z or not abs(x - y))",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    e.ctx->budget = std::make_shared<EvalBudget>(static_cast<std::int64_t>(BARS));
    const ExprPtr node = e.parse(text);
    const std::optional<WholeColumn> w = whole_column_of(node, *e.ctx, none, false);
    ASSERT_TRUE(w.has_value());
    const ColumnView view = w->column.view();
    ASSERT_EQ(view.values.size(), BARS);
    for (std::size_t i = 0; i < BARS; ++i) {
      const auto bar = static_cast<std::int64_t>(i);
      Value v;
      EXPECT_EQ(e.steps([&] { v = e.at(node, bar); }), w->steps_at(bar)) << i;
      const bool gone = !view.missing.empty() && view.missing[i] != 0;
      if (const bool* b = v.if_bool()) {
        ASSERT_EQ(w->column.kind(), ColumnKind::Boolean) << i;
        EXPECT_FALSE(gone) << i;
        EXPECT_EQ(view.values[i], *b ? 1.0 : 0.0) << i;
      } else if (const double* d = v.if_double()) {
        ASSERT_EQ(w->column.kind(), ColumnKind::Number) << i;
        EXPECT_FALSE(gone) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(view.values[i]), std::bit_cast<std::uint64_t>(*d)) << i;
      } else {
        ASSERT_TRUE(v.is_null()) << i;
        ASSERT_EQ(w->column.kind(), ColumnKind::Number) << i;
        EXPECT_TRUE(gone) << i;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Fused trees take the scratch blocks an earlier tree on the thread left,
// entries and masks as it wrote them: each tree worked right after one whose
// every inner entry is missing gives the bits it gives on a thread of its own.
TEST(ColumnPaths, FusedTreesOverKeptScratchGiveTheBitsOfFreshScratch) {
  constexpr std::size_t BARS = 9000;  // several blocks, the last one short
  const auto columns = [] {
    std::vector<double> x(BARS);
    std::vector<double> z(BARS);
    std::vector<double> w(BARS);
    std::vector<std::uint8_t> w_missing(BARS, 0);
    for (std::size_t i = 0; i < BARS; ++i) {
      x[i] = std::sin(static_cast<double>(i) * 0.01) * 4.0;
      z[i] = 1.0 + static_cast<double>(i % 11) * 0.25;
      w[i] = static_cast<double>(i % 5) - 2.0;
      if (i >= 4096 && i < 4200) {
        w[i] = NaN;  // missing in one block only
        w_missing[i] = 1;
      }
    }
    std::vector<double> y(BARS, NaN);
    std::vector<std::uint8_t> y_missing(BARS, 1);
    return std::vector<SeriesTable::Entry>{{"x", Column::numbers(std::move(x))},
                                           {"z", Column::numbers(std::move(z))},
                                           {"w", Column::numbers(std::move(w), std::move(w_missing))},
                                           {"y", Column::numbers(std::move(y), std::move(y_missing))}};
  };
  const std::string spoiler = "(y + x) * (y - z) / (y * x) + (y - x) * (z + y) > (y / z) - (x * y)";
  const std::string cases[] = {
      "(x + z) * (x - z) > z / 2 and x * z < 3", "(x - z) * (z + x) + x / z", "not (x * z > z - x)",
      "(w + x) * (z - w) / (x - w) > (w * z) - x", "(x - w) * (w + z) + w / z",
  };
  const auto none = [](const std::string&) { return false; };
  const auto bits_of = [&](Eval& e, const std::string& text) {
    e.ctx->budget = std::make_shared<EvalBudget>(std::int64_t{1} << 40);
    const std::optional<WholeColumn> whole = whole_column_of(e.parse(text), *e.ctx, none, false);
    std::vector<std::uint64_t> out;
    if (!whole) return out;
    const ColumnView view = whole->column.view();
    for (std::size_t i = 0; i < view.values.size(); ++i) {
      const bool gone = !view.missing.empty() && view.missing[i] != 0;
      out.push_back(gone ? 1 : 0);
      out.push_back(gone ? 0 : std::bit_cast<std::uint64_t>(view.values[i]));
    }
    return out;
  };
  std::vector<std::vector<std::uint64_t>> fresh;
  for (const std::string& text : cases) {
    std::thread alone([&] {
      const std::vector<SeriesTable::Entry> made = columns();
      Eval e;
      for (const auto& [name, column] : made) e.series->set(name, column);
      e.ctx = std::make_unique<EvalContext>(e.series, e.in, Value("1"), "legacy-1");
      e.ctx->evaluator = &evaluate_expression;
      fresh.push_back(bits_of(e, text));
    });
    alone.join();
  }
  const std::vector<SeriesTable::Entry> made = columns();
  Eval e;
  for (const auto& [name, column] : made) e.series->set(name, column);
  e.ctx = std::make_unique<EvalContext>(e.series, e.in, Value("1"), "legacy-1");
  e.ctx->evaluator = &evaluate_expression;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k]);
    ASSERT_EQ(fresh[k].size(), 2 * BARS);
    ASSERT_EQ(bits_of(e, spoiler).size(), 2 * BARS);
    EXPECT_EQ(bits_of(e, cases[k]), fresh[k]);
  }
}

// The rules' truths an evaluation keeps are the conditions' own: for each
// rule whose edges came from its truth's blocks with steps that never follow
// the data, one entry per bar, 1 exactly where the condition's whole column
// holds a true entry, and the steps that column charges (without data steps);
// nothing for a number condition or one whose steps follow the data. Asking
// for them changes no part of the result, over a series worked in stretches.
TEST(ColumnPaths, KeptRuleTruthsAreTheConditionsOwnTruths) {
  constexpr std::size_t BARS = 20'000;
  const OxleProgram program = program_of(
      "script(name='k', kind=strategy, version=1)\nbar:\nf = ema(close, 5)\n"
      "trade(when=close > open and volume > 2, enter=long)\n"
      "trade(when=not (close >= f) or high == low, exit=long)\n"
      "trade(when=lag(close, 3) < f, enter=short)\n"
      "trade(when=if(close > open, close, open) > f, exit=short)\n"
      "trade(when=close - open, enter=long)\n"
      "trade(when=prev(close, open) > open, exit=long)\n");
  const ValueList candles = awkward_candles(BARS);
  std::vector<std::optional<KeptTruth>> kept;
  OxleEvalOptions options;
  options.kept_truths = &kept;
  const OxleEvalResult with = evaluate_oxle(program, candles, options);
  expect_same_result(with, evaluate(program, candles, true).result.value());

  auto series = std::make_shared<SeriesTable>();
  for (const SeriesColumn& column : with.series) series->set(column.name, column.values);
  auto inputs = std::make_shared<InputTable>();
  EvalContext ctx = build_eval_context(series, inputs, Value(program.version), program_semantics(program),
                                       std::make_shared<DataContextTable>());
  const auto none = [](const std::string&) { return false; };
  ASSERT_EQ(kept.size(), program.execute.size());
  const bool expected_kept[] = {true, true, true, false, false, false};
  for (std::size_t r = 0; r < kept.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(kept[r].has_value(), expected_kept[r]);
    if (!kept[r]) continue;
    const std::optional<WholeColumn> own = whole_column_of(program.execute[r].condition, ctx, none, false);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(kept[r]->whole.column.empty());
    EXPECT_EQ(kept[r]->whole.steps, own->steps);
    EXPECT_EQ(kept[r]->whole.later_steps, own->later_steps);
    EXPECT_TRUE(kept[r]->whole.chosen_steps.empty());
    const ColumnView view = own->column.view();
    ASSERT_EQ(kept[r]->bits.size(), BARS);
    ASSERT_EQ(view.size(), BARS);
    std::size_t differing = 0;
    std::size_t truths = 0;
    for (std::size_t i = 0; i < BARS; ++i) {
      const bool holds = view.values[i] != 0.0 && (view.missing.empty() || view.missing[i] == 0);
      differing += kept[r]->bits[i] == (holds ? 1 : 0) ? 0 : 1;
      truths += holds ? 1 : 0;
    }
    EXPECT_EQ(differing, 0U);
    EXPECT_GT(truths, 0U);
    EXPECT_LT(truths, BARS);
  }

  // Without the column paths there are no blocks: nothing is kept.
  OxleEvalOptions off = options;
  off.column_paths = false;
  (void)evaluate_oxle(program, candles, off);
  ASSERT_EQ(kept.size(), program.execute.size());
  for (const std::optional<KeptTruth>& truth : kept) EXPECT_FALSE(truth.has_value());
}

// A calc body's names read through to their bound expressions as numbers: its
// result is the inline expression's, which the column path works.
TEST(ColumnPaths, CalcBodiesGiveTheInlineExpressionsBits) {
  const OxleProgram program = program_of(
      "script(name='c', version=1)\nkeep n = 0\ncalc f(a, k):\n  b = a * k\n  c = -b + a / (k - 2)\n  return c\n"
      "bar:\nset n = n + 1\nt = if(close > open, 9007199254740993, -3)\n"
      "x = f(close, 2)\ny = -(close * 2) + close / (2 - 2)\n"
      "p = f(t, 3)\nq = -(t * 3) + t / (3 - 2)\nr = f(volume, n)\ns = -(volume * n) + volume / (n - 2)\n");
  const OxleEvalResult r = evaluate(program, awkward_candles(80), false).result.value();
  for (const auto& [calc, inline_form] : {std::pair{"x", "y"}, std::pair{"p", "q"}, std::pair{"r", "s"}}) {
    EXPECT_EQ(find_series(r, calc)->values, find_series(r, inline_form)->values) << calc;
  }
}

// Results of long runs reuse the storage of results dropped before them, and
// never the storage of one still held: no two columns share entries, and each
// run gives the bits of the first.
TEST(ColumnPaths, ResultsNeverShareStorage) {
  const OxleProgram program = program_of(
      "script(name='s', version=1)\nbar:\nx = (close - open) / (high - low)\ny = ema(close, 3) - ema(close, 5)\n"
      "z = abs(x) + sqrt(volume)\n");
  const ValueList candles = awkward_candles(9000);  // long enough for the storage to be kept
  const OxleEvalResult first = evaluate(program, candles, true).result.value();
  std::vector<std::optional<OxleEvalResult>> held;
  for (int run = 0; run < 3; ++run) {
    held.push_back(evaluate(program, candles, true).result);
    if (run == 1) held.front().reset();  // its storage is free for the next run
  }
  std::set<const double*> seen;
  for (const std::optional<OxleEvalResult>& r : held) {
    if (!r) continue;
    expect_same_result(*r, first);
    for (const SeriesColumn& c : r->series) {
      const double* data = c.values.view().values.data();
      if (data != nullptr) {
        EXPECT_TRUE(seen.insert(data).second) << c.name;
      }
    }
  }
  for (const SeriesColumn& c : first.series) {
    const double* data = c.values.view().values.data();
    if (data != nullptr) {
      EXPECT_TRUE(seen.insert(data).second) << c.name;
    }
  }
}

TEST(ColumnPaths, OnlyMarkedBuiltinsHaveAColumnForm) {
  const std::vector<BuiltinId> marked = {
      BuiltinId::Sma,  BuiltinId::Ma,    BuiltinId::Wma,    BuiltinId::Vwma,  BuiltinId::Swma,  BuiltinId::Alma,
      BuiltinId::Hma,  BuiltinId::Zlema, BuiltinId::Ema,    BuiltinId::Rma,   BuiltinId::Wilder, BuiltinId::Stdev,
      BuiltinId::Dev,  BuiltinId::Atr,   BuiltinId::Rsi,    BuiltinId::Sum,   BuiltinId::Change, BuiltinId::Roc,
      BuiltinId::Count, BuiltinId::Any,  BuiltinId::All,    BuiltinId::Barssince, BuiltinId::Cum};
  const BuiltinRegistry& registry = builtin_registry();
  for (std::size_t i = 0; i < BUILTIN_COUNT; ++i) {
    const auto id = static_cast<BuiltinId>(i);
    const BuiltinRule* rule = registry.find(id);
    const bool expected = std::find(marked.begin(), marked.end(), id) != marked.end();
    EXPECT_EQ(rule != nullptr && rule->column_form, expected) << builtin_name(id);
  }
}

}  // namespace
}  // namespace vexlo::oxle
